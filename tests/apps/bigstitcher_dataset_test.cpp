// BigStitcher projects as input: transform chains in the project's order fuse exactly like the same
// registrations written by hand as affine; every loader reads the same values; refusals are one line
// and a status.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <hdf5.h>

#include <cstring>

#include "dataset/bigStitcherDataset.h"
#include "demoViews.h"
#include "plan/runPlan.h"
#include "programRun.h"
#include "scratchDirectory.h"
#include "views/volumeFile.h"

namespace {

using matrix = std::array<double, 12>;

matrix times(const matrix& a, const matrix& b)
{
    matrix m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            m[4 * r + c] = c == 3 ? a[4 * r + 3] : 0.0;
            for (int k = 0; k < 3; ++k)
                m[4 * r + c] += a[4 * r + k] * b[4 * k + c];
        }
    return m;
}

std::string text(const matrix& m)
{
    std::ostringstream out;
    for (double v : m)
        out << v << " ";
    return out.str();
}

// The demo's world matrices for views of 32 x 32 x 16 (as demoWorldViews writes them).
matrix demoWorld(int i)
{
    const matrix w[4] = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0},
                         {0, 0, 2, 1, 0, 1, 0, 0, -1, 0, 0, 30},
                         {-1, 0, 0, 31, 0, 1, 0, 0, 0, 0, -2, 29},
                         {0, 0, -2, 30, 0, 1, 0, 0, 1, 0, 0, -1}};
    return w[i];
}

const matrix calibration = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0};
// demoWorld(i) without its calibration: demoWorld(i) = registration(i) calibration.
matrix registration(int i)
{
    matrix r = demoWorld(i);
    for (int row = 0; row < 3; ++row)
        r[4 * row + 2] /= 2;
    return r;
}

// A project of the four demo views (angles 0-3, channel 0), one file each, with the chain of each
// view, loader and extra elements as given.
std::string project(const std::vector<std::vector<matrix>>& chains, const std::string& loader,
                    const std::string& timepoints = "<Timepoints type=\"pattern\"><integerpattern>0</integerpattern></Timepoints>",
                    const std::string& extra = "")
{
    std::ostringstream x;
    x << "<?xml version=\"1.0\"?>\n<SpimData version=\"0.2\">\n<BasePath type=\"relative\">.</BasePath>\n"
      << "<SequenceDescription>\n" << loader << "\n<ViewSetups>\n";
    for (int i = 0; i < 4; ++i)
        x << "<ViewSetup><id>" << i << "</id><name>" << i << "</name><size>32 32 16</size><voxelSize><unit>um</unit>"
          << "<size>1 1 2</size></voxelSize><attributes><illumination>0</illumination><channel>0</channel>"
          << "<tile>0</tile><angle>" << i << "</angle></attributes></ViewSetup>\n";
    x << "<Attributes name=\"channel\"><Channel><id>0</id><name>488</name></Channel></Attributes>\n"
      << "<Attributes name=\"angle\">";
    for (int i = 0; i < 4; ++i)
        x << "<Angle><id>" << i << "</id><name>" << 90 * i << "</name></Angle>";
    x << "</Attributes>\n</ViewSetups>\n" << timepoints << "\n</SequenceDescription>\n<ViewRegistrations>\n";
    for (int i = 0; i < 4; ++i) {
        x << "<ViewRegistration timepoint=\"0\" setup=\"" << i << "\">";
        for (const matrix& m : chains[i])
            x << "<ViewTransform type=\"affine\"><Name>step</Name><affine>" << text(m) << "</affine></ViewTransform>";
        x << "</ViewRegistration>\n";
    }
    x << "</ViewRegistrations>\n" << extra << "</SpimData>\n";
    return x.str();
}

// One file per setup: ANGLE in pattern stands for the setup's id times step.
std::string fileList(const std::string& pattern, int step = 1)
{
    std::string files = "<ImageLoader format=\"spimreconstruction.filelist\"><files>";
    for (int i = 0; i < 4; ++i)
        files += "<FileMapping view_setup=\"" + std::to_string(i) + "\" timepoint=\"0\" series=\"0\" channel=\"0\">"
                 "<file type=\"relative\">" + std::regex_replace(pattern, std::regex("ANGLE"), std::to_string(step * i)) +
                 "</file></FileMapping>";
    return files + "</files></ImageLoader>";
}

const std::string demoFiles = fileList("viewANGLE.vxs");

std::string fusionWithDataset(const std::string& extra = "", const std::string& selection = "timepoints=\"0\"",
                              const std::string& output = "  <output file=\"fused.tif\"/>\n")
{
    std::string text = "<?xml version=\"1.0\"?>\n<document>\n  <dataset file=\"dataset.xml\" " + selection + "/>\n";
    for (int i = 0; i < 4; ++i)
        text += "  <psf angle=\"" + std::to_string(i) + "\" channel=\"0\" file=\"psf" + std::to_string(i) + ".vxs\"/>\n";
    return text + "  <deconvolution numIter=\"2\"/>\n" + output + extra + "</document>\n";
}

struct chainCase {
    const char* name;
    std::vector<matrix> (*chain)(int view);
};

class DatasetRegistrations : public testing::TestWithParam<chainCase> {};

// The demo fused with its views given by hand as affine, against the same views read from a
// project whose chains multiply (head first) to those matrices: the same result, bit for bit.
TEST_P(DatasetRegistrations, FuseLikeTheHandWrittenAffine)
{
    scratchDirectory dir;
    demoData(dir, {"32", "32", "--psf-frame", "view"});
    std::string byHand = demoWithViews(dir, demoWorldViews(32), "numIter=\"2\" psfFrame=\"view\"");
    byHand = std::regex_replace(byHand, std::regex("</document>"), "  <output file=\"byhand.tif\"/>\n</document>");
    const programRun reference = runProgram(TARVANE_EXECUTABLE, {dir.write("byhand.xml", byHand)}, dir.path());
    ASSERT_EQ(reference.status, 0) << reference.out;

    std::vector<std::vector<matrix>> chains;
    for (int i = 0; i < 4; ++i)
        chains.push_back(GetParam().chain(i));
    dir.write("dataset.xml", project(chains, demoFiles));
    const programRun fused = runProgram(TARVANE_EXECUTABLE, {dir.write("fusion.xml", fusionWithDataset())}, dir.path());
    ASSERT_EQ(fused.status, 0) << fused.out;
    EXPECT_NE(fused.out.find("  view 3: setup 3, "), std::string::npos) << fused.out;
    const std::string a = readWholeFile(dir.path() + "/byhand.tif"), b = readWholeFile(dir.path() + "/fused.tif");
    EXPECT_GT(a.size(), 32u * 32 * 32 * 4);
    EXPECT_TRUE(a == b) << "the results differ";
}

INSTANTIATE_TEST_SUITE_P(
    Chains, DatasetRegistrations,
    testing::Values(
        chainCase{"OneTransform", [](int i) { return std::vector<matrix>{demoWorld(i)}; }},
        chainCase{"CalibrationThenRotationAndTranslation",
                  [](int i) { return std::vector<matrix>{registration(i), calibration}; }},
        // A quarter turn about z, then its inverse folded into the registration: three transforms.
        chainCase{"SeveralRegistrations",
                  [](int i) {
                      const matrix turn = {0, -1, 0, 5, 1, 0, 0, -3, 0, 0, 1, 2};
                      const matrix back = {0, 1, 0, 3, -1, 0, 0, 5, 0, 0, 1, -2};
                      return std::vector<matrix>{turn, times(back, registration(i)), calibration};
                  }},
        // Calibrated to a world unit of half the xy voxel, then scaled back by one half.
        chainCase{"AnisotropicCalibration",
                  [](int i) {
                      matrix doubled = registration(i);
                      for (int row = 0; row < 3; ++row)
                          doubled[4 * row + 3] *= 2;
                      return std::vector<matrix>{{0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0.5, 0}, doubled,
                                                 {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 4, 0}};
                  }}),
    [](const testing::TestParamInfo<chainCase>& info) { return info.param.name; });

struct loaderCase {
    const char* name;
    std::string loader;
    std::string file;  // the view of time point 0, angle 1 (setup 1)
};

class DatasetLoaders : public testing::TestWithParam<loaderCase> {};

// 16-bit values across the whole range, 32768 and above included (BigDataViewer's int16 storage
// turns them negative).
std::vector<std::uint16_t> loaderTestValues()
{
    std::vector<std::uint16_t> v(6 * 5 * 4);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<std::uint16_t>(i * 557 + (i % 3) * 32768);
    return v;
}

// The values as BigDataViewer writes them: an int16 dataset t00000/s01/0/cells of dimensions (z, y, x).
void writeBdvHdf5(const std::string& path, const std::vector<std::uint16_t>& values)
{
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t groups = H5Pcreate(H5P_LINK_CREATE);
    H5Pset_create_intermediate_group(groups, 1);
    const hsize_t dims[3] = {4, 5, 6};
    const hid_t space = H5Screate_simple(3, dims, nullptr);
    const hid_t set = H5Dcreate2(file, "t00000/s01/0/cells", H5T_STD_I16LE, space, groups, H5P_DEFAULT, H5P_DEFAULT);
    std::vector<std::int16_t> stored(values.size());
    std::memcpy(stored.data(), values.data(), values.size() * 2);
    EXPECT_GE(H5Dwrite(set, H5T_NATIVE_INT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, stored.data()), 0);
    H5Dclose(set);
    H5Sclose(space);
    H5Pclose(groups);
    H5Fclose(file);
}

// The view of setup 1 as each loader finds it: the same values through a file list, the file-name
// patterns and BigDataViewer HDF5.
TEST_P(DatasetLoaders, ReadTheSameValues)
{
    scratchDirectory dir;
    const std::vector<std::uint16_t> values = loaderTestValues();
    tarvane::volumeInfo layout;
    layout.type = tarvane::elementType::uint16;
    layout.dims[0] = 6;
    layout.dims[1] = 5;
    layout.dims[2] = 4;
    const std::vector<float> asFloat(values.begin(), values.end());
    for (const char* name : {"spim_TL0_Ch488_Angle90.tif", "spim_TL000_Angle090.tif", "sub/v_1.tif"}) {
        std::filesystem::create_directories(std::filesystem::path(dir.path() + "/" + name).parent_path());
        tarvane::writeVolume(dir.path() + "/" + name, layout, asFloat.data());
    }
    writeBdvHdf5(dir.path() + "/dataset.h5", values);
    const std::string xml = dir.write("dataset.xml", project(std::vector<std::vector<matrix>>(4, {calibration}),
                                                             GetParam().loader));
    const tarvane::bigStitcherDataset dataset(xml);
    tarvane::datasetSelection angle1;
    angle1.angles = std::set<int>{1};
    const std::vector<tarvane::datasetView> views = dataset.views(0, 0, angle1);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].imageFile, dir.path() + "/" + GetParam().file);
    EXPECT_EQ(views[0].setup, 1);

    // Fingerprints of results name the file's size and time, also of an HDF5 dataset's file.
    EXPECT_EQ(inputFileIdentity(views[0].imageFile).find("(missing)"), std::string::npos);
    tarvane::volumeReader reader(views[0].imageFile);
    EXPECT_EQ(reader.info().type, tarvane::elementType::uint16);
    EXPECT_EQ(reader.info().dims[0], 6u);
    EXPECT_EQ(reader.info().dims[2], 4u);
    std::vector<float> read(values.size());
    reader.readPlanes(0, 4, read.data());
    EXPECT_EQ(read, asFloat);
    const std::uint32_t lower[3] = {1, 2, 1}, upper[3] = {4, 5, 3};
    std::vector<float> region(3 * 3 * 2);
    reader.readRegion(lower, upper, region.data());
    EXPECT_EQ(region[0], asFloat[1 + 6 * (2 + 5 * 1)]);
    EXPECT_EQ(region.back(), asFloat[3 + 6 * (4 + 5 * 2)]);
}

INSTANTIATE_TEST_SUITE_P(
    Loaders, DatasetLoaders,
    testing::Values(
        loaderCase{"FileList", fileList("spim_TL0_Ch488_AngleANGLE.tif", 90), "spim_TL0_Ch488_Angle90.tif"},
        loaderCase{"StackIJPattern",
                   "<ImageLoader format=\"spimreconstruction.stack.ij\"><imagedirectory type=\"relative\">.</imagedirectory>"
                   "<filePattern>spim_TL{t}_Ch{c}_Angle{a}.tif</filePattern><layoutTimepoints>1</layoutTimepoints>"
                   "<layoutChannels>1</layoutChannels><layoutAngles>1</layoutAngles></ImageLoader>",
                   "spim_TL0_Ch488_Angle90.tif"},
        loaderCase{"StackLociPaddedPattern",
                   "<ImageLoader format=\"spimreconstruction.stack.loci\"><imagedirectory type=\"relative\">.</imagedirectory>"
                   "<filePattern>spim_TL{ttt}_Angle{aaa}.tif</filePattern></ImageLoader>",
                   "spim_TL000_Angle090.tif"},
        loaderCase{"FileListInAFolder", fileList("sub/v_ANGLE.tif"), "sub/v_1.tif"},
        loaderCase{"BdvHdf5", "<ImageLoader format=\"bdv.hdf5\"><hdf5 type=\"relative\">dataset.h5</hdf5></ImageLoader>",
                   "dataset.h5#t00000/s01/0/cells"}),
    [](const testing::TestParamInfo<loaderCase>& info) { return info.param.name; });

struct refusalCase {
    const char* name;
    std::string dataset;    // the project's text
    std::string selection;  // the dataset element's attributes besides file
    int status;
    const char* line;
    std::string extra = "";  // more elements of the parameter file
    std::string output = "  <output file=\"fused.tif\"/>\n";
};

class DatasetRefusals : public testing::TestWithParam<refusalCase> {};

TEST_P(DatasetRefusals, OneLineAndAStatus)
{
    scratchDirectory dir;
    demoData(dir, {"32", "32", "--psf-frame", "view"});
    dir.write("dataset.xml", GetParam().dataset);
    const programRun r =
        runProgram(TARVANE_EXECUTABLE,
                   {dir.write("fusion.xml", fusionWithDataset(GetParam().extra, GetParam().selection, GetParam().output))},
                   dir.path());
    EXPECT_EQ(r.status, GetParam().status) << r.out;
    const std::size_t line = r.out.find(GetParam().line);
    ASSERT_NE(line, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ERROR: ", line + 1), std::string::npos) << r.out;
}

std::vector<std::vector<matrix>> demoChains()
{
    std::vector<std::vector<matrix>> chains;
    for (int i = 0; i < 4; ++i)
        chains.push_back({registration(i), calibration});
    return chains;
}

std::vector<std::vector<matrix>> singularChains()
{
    std::vector<std::vector<matrix>> chains = demoChains();
    chains[2].insert(chains[2].begin(), matrix{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    return chains;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DatasetRefusals,
    testing::Values(
        refusalCase{"MissingViewFile", project(demoChains(), fileList("nowhere_ANGLE.tif")), "timepoints=\"0\"", 255,
                    "ERROR: the image file "},
        refusalCase{"UnknownLoader",
                    project(demoChains(), "<ImageLoader format=\"bdv.n5\"><n5 type=\"relative\">d.n5</n5></ImageLoader>"),
                    "timepoints=\"0\"", 255, "image loader 'bdv.n5' cannot be read"},
        refusalCase{"TimePointNotInTheDataset", project(demoChains(), demoFiles), "timepoints=\"3\"", 255,
                    "ERROR: time point 3 is not in "},
        refusalCase{"ChainNotInvertible", project(singularChains(), demoFiles), "timepoints=\"0\"", 2,
                    "ERROR: the registration of time point 0, setup 2 in "},
        refusalCase{"SeveralTimePoints",
                    project(demoChains(), demoFiles,
                            "<Timepoints type=\"range\"><first>0</first><last>1</last></Timepoints>"),
                    "timepoints=\"all\"", 255, "ERROR: the dataset selection holds 2 (time point, channel) pairs"},
        refusalCase{"BadSelection", project(demoChains(), demoFiles), "timepoints=\"0-\"", 255,
                    "ERROR: dataset attribute timepoints must be all or ids and ranges such as 0-3,7: '0-'"},
        refusalCase{"PsfOfSeveralAngles", project(demoChains(), demoFiles), "timepoints=\"0\"", 255,
                    "ERROR: psf element 4 must name one angle and one channel by id: angle='0-1' channel='0'",
                    "  <psf angle=\"0-1\" channel=\"0\" file=\"psf0.vxs\"/>\n"},
        refusalCase{"NoOutputFile", project(demoChains(), demoFiles), "timepoints=\"0\"", 255,
                    "ERROR: a dataset run needs an output element with a file, such as "
                    "<output file=\"fused_t{t}_c{c}.tif\"/>",
                    "", ""},
        refusalCase{"ViewsBesideADataset", project(demoChains(), demoFiles), "timepoints=\"0\"", 255,
                    "ERROR: a parameter file gives its views either as view elements or by a dataset element, not both",
                    "  <view imgFilename=\"view0.vxs\" psfFilename=\"psf0.vxs\" affine=\"1 0 0 0 0 1 0 0 0 0 2 0\"/>\n"}),
    [](const testing::TestParamInfo<refusalCase>& info) { return info.param.name; });

}  // namespace

namespace {

// The demo's project of 2 time points x 2 channels fused in one run: each result equals the single
// run of its (time point, channel) bit for bit; a rerun keeps the finished results and fuses only
// those a stopped run left unfinished or that other settings made.
TEST(DatasetSeries, FusesEveryPairLikeSingleRunsAndResumes)
{
    scratchDirectory dir;
    demoData(dir, {"32", "--bigstitcher"});
    const std::string fusion = std::regex_replace(readWholeFile(dir.path() + "/fusion.xml"),
                                                  std::regex("numIter=\"40\""), "numIter=\"2\"");
    dir.write("fusion.xml", fusion);
    const programRun series = runProgram(TARVANE_EXECUTABLE, {"fusion.xml"}, dir.path());
    ASSERT_EQ(series.status, 0) << series.out;
    EXPECT_NE(series.out.find("Time point 1, channel 1: 4 of 4"), std::string::npos) << series.out;

    for (int t = 0; t < 2; ++t)
        for (int c = 0; c < 2; ++c) {
            const std::string pair = "t" + std::to_string(t) + "_c" + std::to_string(c);
            std::string single = std::regex_replace(fusion, std::regex("timepoints=\"all\" channels=\"all\""),
                                                    "timepoints=\"" + std::to_string(t) + "\" channels=\"" +
                                                        std::to_string(c) + "\"");
            single = std::regex_replace(single, std::regex("fused_t\\{t\\}_c\\{c\\}"), "single_" + pair);
            const programRun one = runProgram(TARVANE_EXECUTABLE, {dir.write("single.xml", single)}, dir.path());
            ASSERT_EQ(one.status, 0) << one.out;
            const std::string a = readWholeFile(dir.path() + "/fused_" + pair + ".tif");
            EXPECT_GT(a.size(), 32u * 32 * 32 * 4) << pair;
            EXPECT_TRUE(a == readWholeFile(dir.path() + "/single_" + pair + ".tif")) << pair << " differs";
        }

    // A run stopped while fusing (t 1, c 0) left no result; one stopped before recording (t 0, c 1)
    // as finished left its result without a fingerprint.
    std::filesystem::remove(dir.path() + "/fused_t1_c0.tif");
    std::filesystem::remove(dir.path() + "/fused_t1_c0.tif.fingerprint");
    std::filesystem::remove(dir.path() + "/fused_t0_c1.tif.fingerprint");
    const programRun resumed = runProgram(TARVANE_EXECUTABLE, {"fusion.xml"}, dir.path());
    ASSERT_EQ(resumed.status, 0) << resumed.out;
    EXPECT_EQ(countOccurrences(resumed.out, ", kept fused_t"), 2u) << resumed.out;
    EXPECT_EQ(countOccurrences(resumed.out, "Writing result to"), 2u) << resumed.out;
    EXPECT_NE(resumed.out.find("Writing result to fused_t1_c0.tif"), std::string::npos) << resumed.out;
    EXPECT_NE(resumed.out.find("Writing result to fused_t0_c1.tif"), std::string::npos) << resumed.out;
    EXPECT_TRUE(readWholeFile(dir.path() + "/fused_t1_c0.tif") == readWholeFile(dir.path() + "/single_t1_c0.tif"));

    // Other settings: nothing is kept.
    dir.write("fusion.xml", std::regex_replace(fusion, std::regex("numIter=\"2\""), "numIter=\"1\""));
    const programRun changed = runProgram(TARVANE_EXECUTABLE, {"fusion.xml"}, dir.path());
    ASSERT_EQ(changed.status, 0) << changed.out;
    EXPECT_EQ(countOccurrences(changed.out, ", kept "), 0u) << changed.out;
    EXPECT_EQ(countOccurrences(changed.out, "Writing result to"), 4u) << changed.out;
}

}  // namespace

namespace {

// The project's bounding box as the output frame: the demo's box "specimen" is view 0's frame, so
// the result equals the default frame's bit for bit; a box the project does not have is refused.
TEST(DatasetBoundingBox, IsTheOutputFrame)
{
    scratchDirectory dir;
    demoData(dir, {"32", "--bigstitcher"});
    auto fusion = [&](const std::string& output) {
        return std::regex_replace(
            std::regex_replace(readWholeFile(dir.path() + "/fusion.xml"), std::regex("numIter=\"40\""), "numIter=\"2\""),
            std::regex("timepoints=\"all\" channels=\"all\"/>\n(.|\n)*<output [^>]*>"),
            "timepoints=\"1\" channels=\"0\"/>\n  <deconvolution numIter=\"2\"/>\n  " + output);
    };
    const programRun view0 =
        runProgram(TARVANE_EXECUTABLE, {dir.write("a.xml", fusion("<output file=\"view0.tif\"/>"))}, dir.path());
    ASSERT_EQ(view0.status, 0) << view0.out;
    const programRun box = runProgram(
        TARVANE_EXECUTABLE, {dir.write("b.xml", fusion("<output file=\"box.tif\" frame=\"box\" box=\"specimen\"/>"))},
        dir.path());
    ASSERT_EQ(box.status, 0) << box.out;
    EXPECT_NE(box.out.find("Output frame: 32 x 32 x 32 voxels, voxel 0 at world (0, 0, -1)"), std::string::npos)
        << box.out;
    EXPECT_TRUE(readWholeFile(dir.path() + "/view0.tif") == readWholeFile(dir.path() + "/box.tif"));

    const programRun unknown = runProgram(
        TARVANE_EXECUTABLE, {dir.write("c.xml", fusion("<output file=\"c.tif\" frame=\"box\" box=\"cells\"/>"))},
        dir.path());
    EXPECT_EQ(unknown.status, 255);
    EXPECT_NE(unknown.out.find("has no bounding box named 'cells' (its boxes: specimen)\n"), std::string::npos)
        << unknown.out;
}

}  // namespace

namespace {

// A project of the four demo angles, each lit from two sides: illumination 0 the demo's view,
// illumination 1 another image of it (bright<a>.vxs); the chain of setup 4 + a is shifted by
// shiftAngle2 along x for angle 2.
std::string twoIlluminations(double shiftAngle2 = 0)
{
    std::ostringstream x;
    x << "<?xml version=\"1.0\"?>\n<SpimData version=\"0.2\">\n<BasePath type=\"relative\">.</BasePath>\n"
      << "<SequenceDescription>\n<ImageLoader format=\"spimreconstruction.filelist\"><files>";
    for (int s = 0; s < 8; ++s)
        x << "<FileMapping view_setup=\"" << s << "\" timepoint=\"0\" series=\"0\" channel=\"0\"><file type=\"relative\">"
          << (s < 4 ? "view" : "bright") << s % 4 << ".vxs</file></FileMapping>";
    x << "</files></ImageLoader>\n<ViewSetups>\n";
    for (int s = 0; s < 8; ++s)
        x << "<ViewSetup><id>" << s << "</id><size>32 32 16</size><voxelSize><unit>um</unit><size>1 1 2</size>"
          << "</voxelSize><attributes><illumination>" << s / 4 << "</illumination><channel>0</channel><tile>0</tile>"
          << "<angle>" << s % 4 << "</angle></attributes></ViewSetup>\n";
    x << "</ViewSetups>\n<Timepoints type=\"pattern\"><integerpattern>0</integerpattern></Timepoints>\n"
      << "</SequenceDescription>\n<ViewRegistrations>\n";
    for (int s = 0; s < 8; ++s) {
        matrix r = registration(s % 4);
        if (s == 6)
            r[3] += shiftAngle2;
        x << "<ViewRegistration timepoint=\"0\" setup=\"" << s << "\"><ViewTransform type=\"affine\"><affine>"
          << text(r) << "</affine></ViewTransform><ViewTransform type=\"affine\"><affine>" << text(calibration)
          << "</affine></ViewTransform></ViewRegistration>\n";
    }
    x << "</ViewRegistrations>\n</SpimData>\n";
    return x.str();
}

// illuminations="fuse": each angle's two illuminations are one view, their mean; the fusion equals,
// bit for bit, the views given by hand as that mean (computed here in float) with their affine.
// Illuminations registered differently are refused.
TEST(DatasetIlluminations, FuseAsTheMeanOfTheirImages)
{
    scratchDirectory dir;
    demoData(dir, {"32", "32", "--psf-frame", "view"});
    std::string views;
    for (int a = 0; a < 4; ++a) {
        tarvane::volumeReader demo(dir.path() + "/view" + std::to_string(a) + ".vxs");
        tarvane::volumeInfo layout = demo.info();
        std::vector<float> first(std::size_t(layout.dims[0]) * layout.dims[1] * layout.dims[2]);
        demo.readPlanes(0, layout.dims[2], first.data());
        std::vector<float> second(first.size()), mean(first.size());
        for (std::size_t i = 0; i < first.size(); ++i) {
            second[i] = 0.5f * first[i] + static_cast<float>(37 + i % 11);
            mean[i] = (first[i] + second[i]) / 2.0f;
        }
        layout.type = tarvane::elementType::float32;
        layout.metadata.clear();
        tarvane::writeVolume(dir.path() + "/bright" + std::to_string(a) + ".vxs", layout, second.data());
        tarvane::writeVolume(dir.path() + "/mean" + std::to_string(a) + ".vxs", layout, mean.data());
    }
    std::string byHand = demoWithViews(dir, std::regex_replace(demoWorldViews(32), std::regex("\"view"), "\"mean"),
                                       "numIter=\"2\" psfFrame=\"view\"");
    byHand = std::regex_replace(byHand, std::regex("</document>"), "  <output file=\"byhand.tif\"/>\n</document>");
    const programRun reference = runProgram(TARVANE_EXECUTABLE, {dir.write("byhand.xml", byHand)}, dir.path());
    ASSERT_EQ(reference.status, 0) << reference.out;

    dir.write("dataset.xml", twoIlluminations());
    const std::string fusion = fusionWithDataset("", "timepoints=\"0\" illuminations=\"fuse\"");
    const programRun fused = runProgram(TARVANE_EXECUTABLE, {dir.write("fusion.xml", fusion)}, dir.path());
    ASSERT_EQ(fused.status, 0) << fused.out;
    EXPECT_NE(fused.out.find("  view 2: setup 2, view2.vxs and setup 6, bright2.vxs (their mean)\n"), std::string::npos)
        << fused.out;
    EXPECT_EQ(fused.out.find("  view 4"), std::string::npos) << fused.out;
    const std::string a = readWholeFile(dir.path() + "/byhand.tif"), b = readWholeFile(dir.path() + "/fused.tif");
    EXPECT_GT(a.size(), 32u * 32 * 32 * 4);
    EXPECT_TRUE(a == b) << "the results differ";

    // Without fuse, eight views of their own.
    const programRun separate = runProgram(
        TARVANE_EXECUTABLE, {"--check", dir.write("all.xml", fusionWithDataset("", "timepoints=\"0\""))}, dir.path());
    EXPECT_EQ(separate.status, 0) << separate.out;
    EXPECT_NE(separate.out.find("  view 7: setup 7, bright3.vxs\n"), std::string::npos) << separate.out;

    dir.write("dataset.xml", twoIlluminations(1.0));
    const programRun refused = runProgram(TARVANE_EXECUTABLE, {"fusion.xml"}, dir.path());
    EXPECT_EQ(refused.status, 255) << refused.out;
    const std::size_t line = refused.out.find(
        "ERROR: the illuminations of angle 2 (setups 2 and 6) at time point 0 differ in registration in dataset.xml; "
        "illuminations=\"fuse\" averages illuminations of one size registered alike: give illuminations=\"all\" to "
        "fuse each as a view of its own\n");
    ASSERT_NE(line, std::string::npos) << refused.out;
    EXPECT_EQ(refused.out.find("ERROR: ", line + 1), std::string::npos) << refused.out;
}

}  // namespace
