#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "statusOf.h"
#include "plan/runParameters.h"
#include "scratchDirectory.h"

namespace {

const char* kIdentity = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";

std::string view(const std::string& img, const std::string& psf, const std::string& a)
{
    return "<view imgFilename=\"" + img + "\" psfFilename=\"" + psf + "\" A=\"" + a + "\"/>\n";
}

std::string document(const std::string& body)
{
    return "<?xml version=\"1.0\"?>\n<document>\n" + body + "</document>\n";
}

class parameterFile : public ::testing::Test {
protected:
    scratchDirectory dir;

    // Reads `xml` into `ctl`; returns the status and keeps standard output in `out`.
    int read(runParameters& ctl, const std::string& xml)
    {
        const std::string path = dir.write("p.xml", xml);
        ::testing::internal::CaptureStdout();
        const int status = statusOf([&] { readParameterFile(path, ctl); });
        out = ::testing::internal::GetCapturedStdout();
        return status;
    }
    // The settings of a file with one view and a deconvolution element of these attributes, which
    // must be read with these lines of output (none by default).
    runParameters accepted(const std::string& attributes, const std::string& lines = "")
    {
        runParameters ctl;
        EXPECT_EQ(read(ctl, document(view("a", "b", kIdentity) + "<deconvolution " + attributes + "/>")), 0)
            << attributes << "\n" << out;
        EXPECT_EQ(out, lines) << attributes;
        return ctl;
    }
    std::string out;
};

TEST_F(parameterFile, viewsWithoutDeconvolutionKeepDefaults)
{
    runParameters ctl;
    ASSERT_EQ(read(ctl, document(view("a.vxs", "pa.vxs", "1 0 0 0 0 1 0 0 0 0 3 0 0 0 0 1") +
                                 view("dir/b.vxs", "pb.vxs", "0 1 0 5 1 0 0 0 0 0 1 0 0 0 0 1"))),
              0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(ctl.numViews, 2);
    EXPECT_EQ(ctl.imgFilename, (std::vector<std::string>{"a.vxs", "dir/b.vxs"}));
    EXPECT_EQ(ctl.psfFilename, (std::vector<std::string>{"pa.vxs", "pb.vxs"}));
    ASSERT_EQ(ctl.A.size(), 2u);
    EXPECT_EQ(ctl.A[1], (std::vector<float>{0, 1, 0, 5, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(ctl.numIter, 40);
    EXPECT_FLOAT_EQ(ctl.lambdaTV, 0.0001f);
    EXPECT_FLOAT_EQ(ctl.imBackground, 100.0f);
    EXPECT_EQ(ctl.blockZsize, -1);
    EXPECT_EQ(ctl.verbose, 0);
    EXPECT_EQ(ctl.prefix, "");
    EXPECT_EQ(ctl.weightThreshold, 0.0f);
    EXPECT_TRUE(ctl.saveAsUINT16);
    EXPECT_EQ(ctl.update, deconvolutionUpdate::standard);
    EXPECT_EQ(ctl.anisotropyZ, 3.0f);
}

TEST_F(parameterFile, allSettingsAndLetterCase)
{
    runParameters ctl;
    const std::string xml =
        "<DOCUMENT>\n"
        "  <Deconvolution NUMITER=\"12\" imbackground=\"50.5\" LambdaTV=\"-0.5\" verbose=\"1\"\n"
        "     blockzsize=\"128\" saveASuint16=\"0\" WEIGHTTHRESHOLD=\"0.1\" Prefix=\"run 1\" other=\"x\"\n"
        "     UPDATE=\"sequential\"/>\n"
        "  <deconvolution numIter=\"7\"/>\n"  // only the first one counts
        "  <VIEW IMGFILENAME=\"v0.vxs\" PsfFileName=\"p0.vxs\" a=\"" +
        std::string(kIdentity) + "\"/>\n</DOCUMENT>\n";
    ASSERT_EQ(read(ctl, xml), 0) << out;
    EXPECT_EQ(out.rfind("WARNING: unknown attribute other of deconvolution is ignored (closest known name: ", 0), 0u)
        << out;
    EXPECT_EQ(ctl.numViews, 1);
    EXPECT_EQ(ctl.imgFilename[0], "v0.vxs");
    EXPECT_EQ(ctl.psfFilename[0], "p0.vxs");
    EXPECT_EQ(ctl.numIter, 12);
    EXPECT_FLOAT_EQ(ctl.imBackground, 50.5f);
    EXPECT_EQ(ctl.lambdaTV, -0.5f);  // negative: total variation off
    EXPECT_EQ(ctl.verbose, 1);
    EXPECT_EQ(ctl.blockZsize, 128);
    EXPECT_FALSE(ctl.saveAsUINT16);
    EXPECT_FLOAT_EQ(ctl.weightThreshold, 0.1f);
    EXPECT_EQ(ctl.prefix, "run 1");
    EXPECT_EQ(ctl.update, deconvolutionUpdate::sequential);
}

TEST_F(parameterFile, saveAsUINT16IsTrueForAnyNonZeroNumber)
{
    const struct {
        const char* text;
        bool expected;
    } cases[] = {{"0", false}, {"2", true}, {"-1", true}, {"0.0", false}, {"1", true}};
    for (const auto& c : cases) {
        runParameters ctl;
        ASSERT_EQ(read(ctl, document(view("a", "b", kIdentity) + "<deconvolution saveAsUINT16=\"" +
                                     c.text + "\"/>")),
                  0);
        EXPECT_EQ(ctl.saveAsUINT16, c.expected) << c.text;
    }
}

TEST_F(parameterFile, fftPlanningNamesARigorOrIsRefused)
{
    const struct {
        const char* attribute;
        int status;
        fftPlanningRigor expected;
    } cases[] = {{"", 0, fftPlanningRigor::measure},
                 {" fftPlanning=\"estimate\"", 0, fftPlanningRigor::estimate},
                 {" FFTPLANNING=\"measure\"", 0, fftPlanningRigor::measure},
                 {" fftPlanning=\"patient\"", 0, fftPlanningRigor::patient},
                 {" fftPlanning=\"Estimate\"", 255, fftPlanningRigor::measure},
                 {" fftPlanning=\"\"", 255, fftPlanningRigor::measure},
                 {" fftPlanning=\"exhaustive\"", 255, fftPlanningRigor::measure}};
    for (const auto& c : cases) {
        runParameters ctl;
        EXPECT_EQ(read(ctl, document(view("a", "b", kIdentity) + "<deconvolution" + c.attribute + "/>")), c.status)
            << c.attribute;
        EXPECT_EQ(ctl.fftPlanning, c.expected) << c.attribute;
        if (c.status != 0) {
            EXPECT_EQ(out.rfind("ERROR: deconvolution attribute fftPlanning must be estimate, measure or patient: '", 0),
                      0u)
                << out;
        }
    }
}

// overlap and guard: auto or planes; blockPlanes: planes, 1 or more. A refusal names the setting.
TEST_F(parameterFile, cutSettingsAreAutoOrPlanes)
{
    const struct {
        const char* attribute;
        int status;
        std::int32_t overlap, guard, blockPlanes;
        const char* refusal;
    } cases[] = {
        {"", 0, automaticPlanes, automaticPlanes, 0, ""},
        {" overlap=\"auto\" guard=\"auto\"", 0, automaticPlanes, automaticPlanes, 0, ""},
        {" overlap=\"24\" guard=\"0\" blockPlanes=\"128\"", 0, 24, 0, 128, ""},
        {" overlap=\"wide\"", 255, automaticPlanes, automaticPlanes, 0,
         "ERROR: deconvolution attribute overlap must be auto or a whole number of planes, 0 or more: 'wide'\n"},
        {" guard=\"-1\"", 255, automaticPlanes, automaticPlanes, 0,
         "ERROR: deconvolution attribute guard must be auto or a whole number of planes, 0 or more: '-1'\n"},
        {" overlap=\"2.5\"", 255, automaticPlanes, automaticPlanes, 0,
         "ERROR: deconvolution attribute overlap must be auto or a whole number of planes, 0 or more: '2.5'\n"},
        {" blockPlanes=\"0\"", 255, automaticPlanes, automaticPlanes, 0,
         "ERROR: deconvolution attribute blockPlanes must be 1 or more: '0'\n"},
        {" blockPlanes=\"auto\"", 255, automaticPlanes, automaticPlanes, 0,
         "ERROR: deconvolution attribute blockPlanes holds no number: 'auto'\n"},
    };
    for (const auto& c : cases) {
        runParameters ctl;
        EXPECT_EQ(read(ctl, document(view("a", "b", kIdentity) + "<deconvolution" + c.attribute + "/>")), c.status)
            << c.attribute;
        if (c.status != 0) {
            EXPECT_NE(out.find(c.refusal), std::string::npos) << out;
            continue;
        }
        EXPECT_EQ(ctl.overlap, c.overlap) << c.attribute;
        EXPECT_EQ(ctl.guard, c.guard) << c.attribute;
        EXPECT_EQ(ctl.blockPlanes, c.blockPlanes) << c.attribute;
    }
}

TEST_F(parameterFile, emptyPrefixAndEmptyDeconvolutionKeepDefaults)
{
    runParameters ctl;
    ASSERT_EQ(read(ctl, document(view("a", "b", kIdentity) + "<deconvolution prefix=\"\"/>")), 0);
    EXPECT_EQ(ctl.prefix, "");
    EXPECT_EQ(ctl.numIter, 40);
}

TEST_F(parameterFile, viewOrderIgnoresOtherElementsAndPlacement)
{
    runParameters ctl;
    const std::string xml = document("<deconvolution numIter=\"3\"/>\n" + view("v0", "p0", kIdentity) +
                                     "<comment text=\"x\"><view imgFilename=\"nested\"/></comment>\n" +
                                     "<!-- <view imgFilename=\"commented\"/> -->\n" +
                                     view("v1", "p1", kIdentity) + "<deconvolution numIter=\"9\"/>\n" +
                                     view("v2", "p2", kIdentity));
    ASSERT_EQ(read(ctl, xml), 0) << out;
    EXPECT_EQ(ctl.numViews, 3);
    EXPECT_EQ(ctl.imgFilename, (std::vector<std::string>{"v0", "v1", "v2"}));
    EXPECT_EQ(ctl.psfFilename, (std::vector<std::string>{"p0", "p1", "p2"}));
    EXPECT_EQ(ctl.numIter, 3);
}

// Independent check of the matrix test: entry-wise, all but entry 10 within 0.001.
TEST(anisotropyZfromAffine, firstIdentityWithZScale)
{
    const std::vector<float> scaled = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2.5f, 0, 0, 0, 0, 1};
    auto with = [&](int k, float v, float z) {
        std::vector<float> a = scaled;
        a[k] = v;
        a[10] = z;
        return a;
    };
    const struct {
        const char* what;
        std::vector<std::vector<float>> A;
        float expected;
    } cases[] = {
        {"z scale of view 0", {scaled}, 2.5f},
        {"0.0005 off still matches", {with(3, 0.0005f, 2.5f)}, 2.5f},
        {"0.0005 off a diagonal one", {with(15, 1.0005f, 2.5f)}, 2.5f},
        {"0.002 off: next view is used", {with(1, 0.002f, 2.5f), with(0, 1.0f, 4.0f)}, 4.0f},
        {"translation breaks the match", {with(12, 10.0f, 2.5f)}, 1.0f},
        {"no match at all", {with(1, 0.002f, 2.5f), with(5, 0.9f, 3.0f)}, 1.0f},
        {"no views", {}, 1.0f},
        {"negative z scale", {with(0, 1.0f, -2.0f)}, -2.0f},
    };
    for (const auto& c : cases)
        EXPECT_EQ(anisotropyZfromAffine(c.A), c.expected) << c.what;
}

// Settings the run cannot use are refused with one line before anything is read.
TEST_F(parameterFile, refusals)
{
    const std::string good = view("a", "b", kIdentity);
    const struct {
        std::string xml;
        std::string message;
    } cases[] = {
        {document(good + "<view psfFilename=\"b\" A=\"" + kIdentity + "\"/>"),
         "ERROR: view 1 has no imgFilename attribute\n"},
        {document("<view imgFilename=\"a\" A=\"" + std::string(kIdentity) + "\"/>"),
         "ERROR: view 0 has no psfFilename attribute\n"},
        {document("<view imgFilename=\"a\" psfFilename=\"b\"/>"), "ERROR: view 0 has no A attribute (nor affine)\n"},
        {document(view("a", "b", "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0")),
         "ERROR: view 0: A must hold 16 numbers, it holds 15\n"},
        {document(view("a", "b", std::string(kIdentity) + " 7")),
         "ERROR: view 0: A must hold 16 numbers, it holds 17\n"},
        {document(view("a", "b", "1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1")),
         "ERROR: view 0 attribute A holds no number: '1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1'\n"},
        {document(good + view("a", "b", "1 0 0 0 0 1 0 0 0 0 1 12abc 0 0 0 1")),
         "ERROR: view 1 attribute A holds no number: '12abc'\n"},
        {document(view("a", "b", "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 nan")),
         "ERROR: view 0 attribute A holds no number: 'nan'\n"},
        {document(view("a", "b", "1 0 0 inf 0 1 0 0 0 0 1 0 0 0 0 1")),
         "ERROR: view 0 attribute A must hold finite numbers: 'inf'\n"},
        {document(view("a", "b", "1 0 0 0 0 1 0 0 0 0 1e39 0 0 0 0 1")),  // beyond float
         "ERROR: view 0 attribute A must hold finite numbers: '1e39'\n"},
        {document(good + "<deconvolution numIter=\"inf\"/>"),
         "ERROR: deconvolution attribute numIter must hold a whole number: 'inf'\n"},
        {document(good + "<deconvolution numIter=\"1.9\"/>"),
         "ERROR: deconvolution attribute numIter must hold a whole number: '1.9'\n"},
        {document(good + "<deconvolution numIter=\"12 99\"/>"),
         "ERROR: deconvolution attribute numIter holds no number: '12 99'\n"},
        {document(good + "<deconvolution numIter=\"-5\"/>"),
         "ERROR: deconvolution attribute numIter must be 0 or more: '-5'\n"},
        {document(good + "<deconvolution saveAsUINT16=\"0.9\"/>"),
         "ERROR: deconvolution attribute saveAsUINT16 must hold a whole number: '0.9'\n"},
        {document(good + "<deconvolution blockZsize=\"3e9\"/>"),
         "ERROR: deconvolution attribute blockZsize must hold a whole number: '3e9'\n"},
        {document(good + "<deconvolution imBackground=\"100counts\"/>"),
         "ERROR: deconvolution attribute imBackground holds no number: '100counts'\n"},
        {document(good + "<deconvolution imBackground=\"inf\"/>"),
         "ERROR: deconvolution attribute imBackground must be finite: 'inf'\n"},
        {document(good + "<deconvolution imBackground=\"1e39\"/>"),
         "ERROR: deconvolution attribute imBackground must be finite: '1e39'\n"},
        {document(good + "<deconvolution lambdaTV=\"0,0001\"/>"),
         "ERROR: deconvolution attribute lambdaTV holds no number: '0,0001'\n"},
        {document(good + "<deconvolution lambdaTV=\"0.17\"/>"),
         "ERROR: deconvolution attribute lambdaTV must be finite and below 1/6: '0.17'\n"},
        {document(good + "<deconvolution lambdaTV=\"1e30\"/>"),
         "ERROR: deconvolution attribute lambdaTV must be finite and below 1/6: '1e30'\n"},
        {document(good + "<deconvolution lambdaTV=\"-inf\"/>"),
         "ERROR: deconvolution attribute lambdaTV must be finite and below 1/6: '-inf'\n"},
        {document(good + "<deconvolution weightThreshold=\"inf\"/>"),
         "ERROR: deconvolution attribute weightThreshold must be finite and within [0, 1]: 'inf'\n"},
        {document(good + "<deconvolution weightThreshold=\"-0.1\"/>"),
         "ERROR: deconvolution attribute weightThreshold must be finite and within [0, 1]: '-0.1'\n"},
        {document(good + "<deconvolution weightThreshold=\"1.5\"/>"),
         "ERROR: deconvolution attribute weightThreshold must be finite and within [0, 1]: '1.5'\n"},
        {document(good + "<deconvolution lambdaTV=\"abc\"/>"),
         "ERROR: deconvolution attribute lambdaTV holds no number: 'abc'\n"},
        {document(good + "<deconvolution blockZsize=\"\"/>"),
         "ERROR: deconvolution attribute blockZsize holds no number: ''\n"},
        {document(good + "<deconvolution weightThreshold=\"nan\"/>"),
         "ERROR: deconvolution attribute weightThreshold holds no number: 'nan'\n"},
        {document(good + "<deconvolution update=\"Sequential\"/>"),
         "ERROR: deconvolution attribute update is neither standard nor sequential: 'Sequential'\n"},
        {document(good + "<deconvolution backProjector=\"wiener\"/>"),
         "ERROR: deconvolution attribute backProjector must be matched or wiener-butterworth: 'wiener'\n"},
        {document(good + "<deconvolution numIter=\"Auto\"/>"),
         "ERROR: deconvolution attribute numIter holds no number: 'Auto'\n"},
    };
    for (const auto& c : cases) {
        runParameters ctl;
        EXPECT_EQ(read(ctl, c.xml), 255) << c.xml;
        EXPECT_EQ(out, c.message) << c.xml;
    }

    runParameters ctl;
    const std::string path = dir.path() + "/p.xml";
    EXPECT_EQ(read(ctl, document("<deconvolution numIter=\"3\"/>")), 255);
    EXPECT_EQ(out, "ERROR: parameter file " + path + " has no view element\n");
}

// The update, the back projector and the iterations they run: a count given stays, without one
// the path's default applies, numIter="auto" runs to at most twice that default.
TEST_F(parameterFile, iterationsFollowTheUpdateAndBackProjector)
{
    const struct {
        const char* attributes;
        deconvolutionUpdate update;
        backProjectorKind backProjector;
        bool automatic;
        std::int32_t numIter;
        const char* lines = "";
    } cases[] = {
        {"", deconvolutionUpdate::standard, backProjectorKind::matched, false, 40},
        {"update=\"sequential\"", deconvolutionUpdate::sequential, backProjectorKind::matched, false, 12},
        {"backProjector=\"wiener-butterworth\"", deconvolutionUpdate::standard, backProjectorKind::wienerButterworth,
         false, 20},
        {"update=\"sequential\" backProjector=\"wiener-butterworth\"", deconvolutionUpdate::sequential,
         backProjectorKind::wienerButterworth, false, 10,
         "WARNING: update sequential with backProjector wiener-butterworth diverged on low-count test data (about 15 "
         "photons at the brightest voxel); on such data use the matched back projector\n"},
        {"update=\"sequential\" numIter=\"7\"", deconvolutionUpdate::sequential, backProjectorKind::matched, false, 7},
        {"backProjector=\"matched\" numIter=\"0\"", deconvolutionUpdate::standard, backProjectorKind::matched, false,
         0},
        {"numIter=\"auto\"", deconvolutionUpdate::standard, backProjectorKind::matched, true, 80},
        {"numIter=\"auto\" update=\"sequential\"", deconvolutionUpdate::sequential, backProjectorKind::matched, true,
         24},
    };
    for (const auto& c : cases) {
        const runParameters ctl = accepted(c.attributes, c.lines);
        EXPECT_EQ(ctl.update, c.update) << c.attributes;
        EXPECT_EQ(ctl.backProjection.kind, c.backProjector) << c.attributes;
        EXPECT_EQ(ctl.numIterAuto, c.automatic) << c.attributes;
        EXPECT_EQ(ctl.numIter, c.numIter) << c.attributes;
    }
}

// Numbers at the edges of what each setting takes.
TEST_F(parameterFile, boundaryValuesAreAccepted)
{
    const struct {
        const char* attributes;
        std::int32_t numIter;
        float lambdaTV;
        float weightThreshold;
    } cases[] = {
        {"numIter=\"40.0\"", 40, 0.0001f, 0.0f},
        {"numIter=\"4e1\"", 40, 0.0001f, 0.0f},
        {"numIter=\" 0 \"", 0, 0.0001f, 0.0f},
        {"lambdaTV=\"0.1666\"", 40, 0.1666f, 0.0f},
        {"lambdaTV=\"-1e30\"", 40, -1e30f, 0.0f},
        {"weightThreshold=\"1\"", 40, 0.0001f, 1.0f},
    };
    for (const auto& c : cases) {
        const runParameters ctl = accepted(c.attributes);
        EXPECT_EQ(ctl.numIter, c.numIter) << c.attributes;
        EXPECT_EQ(ctl.lambdaTV, c.lambdaTV) << c.attributes;
        EXPECT_EQ(ctl.weightThreshold, c.weightThreshold) << c.attributes;
    }
}

// Unknown names and a view 0 that does not give the z scale are warned about; the run goes on.
TEST_F(parameterFile, warnings)
{
    const std::string z2 = "1 0 0 0 0 1 0 0 0 0 2 0 0 0 0 1";
    const std::string turned = "0 0 1 0 0 1 0 0 -1 0 0 0 0 0 0 1";
    const struct {
        std::string body;
        std::string lines;
        float anisotropyZ;
    } cases[] = {
        {view("a", "b", z2) + "<deconvolutoin numIter=\"3\"/>",
         "WARNING: unknown element deconvolutoin of document is ignored (closest known name: deconvolution)\n", 2.0f},
        {view("a", "b", z2) + "<deconvolution numIterations=\"1\"/>",
         "WARNING: unknown attribute numIterations of deconvolution is ignored (closest known name: numIter)\n", 2.0f},
        {"<view imgFilename=\"a\" psfFilname=\"x\" psfFilename=\"b\" A=\"" + z2 + "\"/>",
         "WARNING: unknown attribute psfFilname of view 0 is ignored (closest known name: psfFilename)\n", 2.0f},
        {view("a", "b", z2) + "<output file=\"r.tif\" tipe=\"uint16\"/>",
         "WARNING: unknown attribute tipe of output is ignored (closest known name: type)\n", 2.0f},
        // Names other parts of the programs read, in any letter case.
        {"<view imgFilename=\"a\" psfFilename=\"b\" A=\"" + z2 + "\" PSFframe=\"view\"/>" +
             "<deconvolution fftPlanning=\"estimate\" update=\"standard\" psfFrame=\"output\"/><OUTPUT file=\"r.tif\" type=\"uint16\" frame=\"view0\"/>",
         "", 2.0f},
        {view("a", "b", turned) + view("c", "d", z2),
         "WARNING: the matrix of view 0 is not a pure z scale (the identity apart from entry 10); the z scale of "
         "the output frame is taken from view 1: 2\n",
         2.0f},
        {view("a", "b", turned),
         "WARNING: the matrix of view 0 is not a pure z scale (the identity apart from entry 10); the z scale of "
         "the output frame falls back to 1\n",
         1.0f},
    };
    for (const auto& c : cases) {
        runParameters ctl;
        ASSERT_EQ(read(ctl, document(c.body)), 0) << c.body << "\n" << out;
        EXPECT_EQ(out, c.lines) << c.body;
        EXPECT_EQ(ctl.anisotropyZ, c.anisotropyZ) << c.body;
        EXPECT_EQ(ctl.numIter, 40) << c.body;  // misspelt settings are not read
    }
}

std::string worldView(const std::string& img, const std::string& affine, const std::string& more = "")
{
    return "<view imgFilename=\"" + img + "\" psfFilename=\"p" + img + "\" affine=\"" + affine + "\"" + more + "/>\n";
}

// Registrations in the world convention, the PSF frame and the output frame.
TEST_F(parameterFile, affinePsfFrameAndOutputFrame)
{
    const std::string z2 = "1 0 0 0  0 1 0 0  0 0 2 0";
    const std::string turned = "0 0 2 1  0 1 0 0  -1 0 0 126";
    runParameters ctl;
    ASSERT_EQ(read(ctl, document(worldView("a", z2) + worldView("b", turned + " 0 0 0 1", " psfFrame=\"output\"") +
                                 "<deconvolution psfFrame=\"view\"/><output frame=\"union\"/>")),
              0)
        << out;
    EXPECT_EQ(out, "");  // view 0 need not be a pure z scale here: it carries its own calibration
    ASSERT_TRUE(ctl.worldMatrices());
    EXPECT_EQ(ctl.affine[1], (worldMatrix{0, 0, 2, 1, 0, 1, 0, 0, -1, 0, 0, 126}));
    EXPECT_EQ(ctl.A.size(), 2u);  // made when the frame is placed
    EXPECT_EQ(ctl.psfInViewFrame, (std::vector<bool>{true, false}));
    EXPECT_EQ(ctl.frame, outputFrameKind::unionOfViews);
    EXPECT_FALSE(ctl.output.has_value());  // the frame alone keeps the default result name
    EXPECT_EQ(ctl.anisotropyZ, 2.0f);
    double L[3][3];
    linearPartInFrame(ctl, 1, L);
    EXPECT_EQ(L[0][2], 2.0);
    EXPECT_EQ(L[2][0], -1.0);

    runParameters withA;
    ASSERT_EQ(read(withA, document(view("a", "b", "1 0 0 0 0 0 2 0 0 -1 0 129 0 0 0 1"))), 0);
    EXPECT_EQ(withA.psfInViewFrame, (std::vector<bool>{false}));
    linearPartInFrame(withA, 0, L);  // A's y, x, z rows and columns back in x, y, z order
    EXPECT_EQ(L[0][2], 2.0);
    EXPECT_EQ(L[2][0], -1.0);
    EXPECT_EQ(L[1][1], 1.0);

    const struct {
        std::string body;
        std::string message;
    } refusals[] = {
        {"<view imgFilename=\"a\" psfFilename=\"b\" A=\"" + std::string(kIdentity) + "\" affine=\"" + z2 + "\"/>",
         "ERROR: view 0 gives both A and affine; give one of them\n"},
        {view("a", "b", kIdentity) + worldView("c", z2),
         "ERROR: view 1 gives affine but view 0 gives A; every view must give the same one\n"},
        {worldView("a", z2) + view("c", "d", kIdentity),
         "ERROR: view 1 gives A but view 0 gives affine; every view must give the same one\n"},
        {worldView("a", "1 0 0 0 0 1 0 0 0 0 2"),
         "ERROR: view 0: affine must hold 12 numbers (a 3 x 4 matrix, or 16 ending in 0 0 0 1), it holds 11\n"},
        {worldView("a", z2 + " 0 0 1 1"),
         "ERROR: view 0: affine must hold 12 numbers (a 3 x 4 matrix, or 16 ending in 0 0 0 1), it holds 16\n"},
        {worldView("a", "1 0 0 0 0 1 0 0 0 0 2 x"), "ERROR: view 0 attribute affine holds no number: 'x'\n"},
        {view("a", "b", z2), "ERROR: view 0: A must hold 16 numbers, it holds 12; 12 numbers are a 3 x 4 matrix in "
                             "the world convention: give them as affine\n"},
        {worldView("a", z2, " psfFrame=\"own\""), "ERROR: view 0 attribute psfFrame must be view or output: 'own'\n"},
        {worldView("a", z2) + "<deconvolution psfFrame=\"views\"/>",
         "ERROR: deconvolution attribute psfFrame must be view or output: 'views'\n"},
        {worldView("a", z2) + "<output frame=\"all\"/>", "ERROR: output frame 'all' must be view0 or union\n"},
        {view("a", "b", kIdentity) + "<output frame=\"union\"/>",
         "ERROR: output frame union needs the views' affine matrices (A maps into view 0's frame)\n"},
        {worldView("a", z2) + "<output frame=\"union\" type=\"uint16\"/>", "ERROR: output element has no file attribute\n"},
    };
    for (const auto& c : refusals) {
        runParameters refused;
        EXPECT_EQ(read(refused, document(c.body)), 255) << c.body;
        EXPECT_EQ(out, c.message) << c.body;
    }
}

} // namespace
