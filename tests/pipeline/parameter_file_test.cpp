#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/runParameters.h"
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
        const int status = readParameterFile(path, ctl);
        out = ::testing::internal::GetCapturedStdout();
        return status;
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
        "  <Deconvolution NUMITER=\"12 99\" imbackground=\"50.5\" LambdaTV=\"-inf\" verbose=\"1\"\n"
        "     blockzsize=\"128\" saveASuint16=\"0\" WEIGHTTHRESHOLD=\"0.1\" Prefix=\"run 1\" other=\"x\"\n"
        "     UPDATE=\"sequential\"/>\n"
        "  <deconvolution numIter=\"7\"/>\n"  // only the first one counts
        "  <VIEW IMGFILENAME=\"v0.vxs\" PsfFileName=\"p0.vxs\" a=\"" +
        std::string(kIdentity) + "\"/>\n</DOCUMENT>\n";
    ASSERT_EQ(read(ctl, xml), 0) << out;
    EXPECT_EQ(ctl.numViews, 1);
    EXPECT_EQ(ctl.imgFilename[0], "v0.vxs");
    EXPECT_EQ(ctl.psfFilename[0], "p0.vxs");
    EXPECT_EQ(ctl.numIter, 12);
    EXPECT_FLOAT_EQ(ctl.imBackground, 50.5f);
    EXPECT_EQ(ctl.lambdaTV, -std::numeric_limits<float>::infinity());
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
    } cases[] = {{"0", false}, {"2", true}, {"-1", true}, {"0.9", false}, {"1", true}};
    for (const auto& c : cases) {
        runParameters ctl;
        ASSERT_EQ(read(ctl, document(view("a", "b", kIdentity) + "<deconvolution saveAsUINT16=\"" +
                                     c.text + "\"/>")),
                  0);
        EXPECT_EQ(ctl.saveAsUINT16, c.expected) << c.text;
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
        {document("<view imgFilename=\"a\" psfFilename=\"b\"/>"), "ERROR: view 0 has no A attribute\n"},
        {document(view("a", "b", "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0")),
         "ERROR: view 0: A must hold 16 numbers, it holds 15\n"},
        {document(view("a", "b", std::string(kIdentity) + " 7")),
         "ERROR: view 0: A must hold 16 numbers, it holds 17\n"},
        {document(view("a", "b", "1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1")),
         "ERROR: view 0: A must hold 16 numbers, it holds 1\n"},
        {document(good + "<deconvolution numIter=\"inf\"/>"),
         "ERROR: deconvolution attribute numIter holds no number: 'inf'\n"},
        {document(good + "<deconvolution lambdaTV=\"abc\"/>"),
         "ERROR: deconvolution attribute lambdaTV holds no number: 'abc'\n"},
        {document(good + "<deconvolution blockZsize=\"\"/>"),
         "ERROR: deconvolution attribute blockZsize holds no number: ''\n"},
        {document(good + "<deconvolution weightThreshold=\"nan\"/>"),
         "ERROR: deconvolution attribute weightThreshold holds no number: 'nan'\n"},
        {document(good + "<deconvolution update=\"Sequential\"/>"),
         "ERROR: deconvolution attribute update is neither standard nor sequential: 'Sequential'\n"},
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

} // namespace
