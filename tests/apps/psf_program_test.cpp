// tarvane_psf as a user runs it: a 16-bit TIFF of beads gives a centred PSF file of sum 1 with the
// view's voxel size, the bead counts and the FWHM in voxels and micrometres, and a picture; refusals
// are one line and a status.
#include "programRun.h"
#include "scratchDirectory.h"
#include "syntheticBeads.h"
#include "views/volumeFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numeric>

namespace {

// 4 x 2 x 1 beads through a Gaussian of deviations 1.3, 1.6 and 2.2 voxels, in a file that states
// voxels of 0.4 x 0.4 x 2 um, or (stated false) no voxel size.
std::string writeBeadView(const scratchDirectory& dir, const std::string& name, bool beads, bool stated = true)
{
    syntheticBeadView view;
    view.extents = {96, 56, 40};
    view.sigma = {1.3, 1.6, 2.2};
    if (beads)
        view.beads = beadGrid({4, 2, 1}, {16.0, 16.0, 20.0}, {21.0, 24.0, 1.0}, 3e5, 3);
    const std::vector<float> values = view.render(3);
    tarvane::volumeInfo layout;
    layout.format = tarvane::volumeFormat::tiff;
    layout.type = tarvane::elementType::uint16;
    layout.dims[0] = 96;
    layout.dims[1] = 56;
    layout.dims[2] = 40;
    layout.voxelSize[0] = layout.voxelSize[1] = 0.4f;
    layout.voxelSize[2] = 2.0f;
    layout.voxelSizeStated = stated;
    const std::string path = dir.path() + "/" + name;
    tarvane::writeVolume(path, layout, values.data());
    return path;
}

TEST(PsfProgram, WritesACentredPsfOfSumOneWithTheViewsVoxelSize)
{
    scratchDirectory dir;
    writeBeadView(dir, "beads.tif", true);
    const programRun r = runProgram(TARVANE_PSF_EXECUTABLE, {"beads.tif", "psf.tif", "--png", "beads.png"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Beads: 8 found, 8 used, 0 rejected\n"), std::string::npos) << r.out;
    // FWHM 2.3548 sigma, within 5 %, in voxels and in micrometres of 0.4 x 0.4 x 2.
    double fwhm[3], um[3];
    const std::size_t line = r.out.find("PSF FWHM");
    ASSERT_NE(line, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + line,
                          "PSF FWHM x %lf voxels (%lf \xC2\xB5m), y %lf voxels (%lf \xC2\xB5m), z %lf voxels (%lf \xC2\xB5m)",
                          &fwhm[0], &um[0], &fwhm[1], &um[1], &fwhm[2], &um[2]),
              6)
        << r.out;
    const double sigma[3] = {1.3, 1.6, 2.2}, voxel[3] = {0.4, 0.4, 2.0};
    for (int d = 0; d < 3; ++d) {
        EXPECT_NEAR(fwhm[d], 2.35482 * sigma[d], 0.05 * 2.35482 * sigma[d]);
        EXPECT_NEAR(um[d], fwhm[d] * voxel[d], 0.01 * fwhm[d] * voxel[d]);
    }

    tarvane::volumeReader psf(dir.path() + "/psf.tif");
    const tarvane::volumeInfo& info = psf.info();
    std::vector<float> values(info.planeElements() * info.dims[2]);
    psf.readPlanes(0, info.dims[2], values.data());
    EXPECT_NEAR(std::accumulate(values.begin(), values.end(), 0.0), 1.0, 1e-5);
    const std::size_t centre = info.dims[0] / 2 + info.dims[0] * (info.dims[1] / 2 + info.dims[1] * (info.dims[2] / 2));
    EXPECT_EQ(std::max_element(values.begin(), values.end()) - values.begin(), static_cast<std::ptrdiff_t>(centre));
    for (int d = 0; d < 3; ++d)
        EXPECT_EQ(info.dims[d] % 2, 1u);
    EXPECT_FLOAT_EQ(info.voxelSize[0], 0.4f);
    EXPECT_FLOAT_EQ(info.voxelSize[2], 2.0f);
    EXPECT_EQ(readWholeFile(dir.path() + "/beads.png").substr(1, 3), "PNG");
}

// A view that states no voxel size is measured in its voxels only, and so is its PSF.
TEST(PsfProgram, AViewWithoutAVoxelSizeIsMeasuredInVoxels)
{
    scratchDirectory dir;
    writeBeadView(dir, "beads.tif", true, false);
    const programRun r = runProgram(TARVANE_PSF_EXECUTABLE, {"beads.tif", "psf.tif"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("(96 x 56 x 40 voxels, the file states no voxel size, uint16)"), std::string::npos)
        << r.out;
    double fwhm[3];
    const std::size_t line = r.out.find("PSF FWHM");
    ASSERT_NE(line, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + line, "PSF FWHM x %lf voxels, y %lf voxels, z %lf voxels\n", &fwhm[0],
                          &fwhm[1], &fwhm[2]),
              3)
        << r.out;
    EXPECT_EQ(r.out.find("\xC2\xB5m"), std::string::npos) << r.out;
    EXPECT_FALSE(tarvane::readVolumeInfo(dir.path() + "/psf.tif").voxelSizeStated);
}

// With a project: one PSF per angle (and channel) of the time point, and the psf elements naming them.
TEST(PsfProgram, OnePsfPerAngleOfADataset)
{
    scratchDirectory dir;
    writeBeadView(dir, "beads.tif", true);
    std::string setups, files;
    for (int a = 0; a < 2; ++a) {
        setups += "<ViewSetup><id>" + std::to_string(a) + "</id><size>96 56 40</size><attributes><illumination>0"
                  "</illumination><channel>0</channel><tile>0</tile><angle>" + std::to_string(a) +
                  "</angle></attributes></ViewSetup>";
        files += "<FileMapping view_setup=\"" + std::to_string(a) + "\" timepoint=\"3\" series=\"0\" channel=\"0\">"
                 "<file type=\"relative\">beads.tif</file></FileMapping>";
    }
    std::string registrations;
    for (int a = 0; a < 2; ++a)
        registrations += "<ViewRegistration timepoint=\"3\" setup=\"" + std::to_string(a) +
                         "\"><ViewTransform type=\"affine\"><affine>1 0 0 0 0 1 0 0 0 0 5 0</affine></ViewTransform>"
                         "</ViewRegistration>";
    dir.write("dataset.xml", "<SpimData><BasePath type=\"relative\">.</BasePath><SequenceDescription>"
                             "<ImageLoader format=\"spimreconstruction.filelist\"><files>" + files +
                                 "</files></ImageLoader><ViewSetups>" + setups +
                                 "</ViewSetups><Timepoints type=\"pattern\"><integerpattern>3</integerpattern>"
                                 "</Timepoints></SequenceDescription><ViewRegistrations>" + registrations +
                                 "</ViewRegistrations></SpimData>");
    const programRun r =
        runProgram(TARVANE_PSF_EXECUTABLE, {"--dataset", "dataset.xml", "--timepoint", "3", "psfs"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string elements = "  <psf angle=\"0\" channel=\"0\" file=\"psfs/psf_angle0_channel0.tif\"/>\n"
                                 "  <psf angle=\"1\" channel=\"0\" file=\"psfs/psf_angle1_channel0.tif\"/>\n";
    EXPECT_EQ(readWholeFile(dir.path() + "/psfs/psf_elements.xml"), elements);
    EXPECT_NE(r.out.find(elements), std::string::npos) << r.out;
    EXPECT_TRUE(readWholeFile(dir.path() + "/psfs/psf_angle0_channel0.tif") ==
                readWholeFile(dir.path() + "/psfs/psf_angle1_channel0.tif"));
    EXPECT_EQ(tarvane::readVolumeInfo(dir.path() + "/psfs/psf_angle1_channel0.tif").dims[2] % 2, 1u);

    const programRun missing =
        runProgram(TARVANE_PSF_EXECUTABLE, {"--dataset", "dataset.xml", "--timepoint", "4", "psfs"}, dir.path());
    EXPECT_EQ(missing.status, 255);
    EXPECT_NE(missing.out.find("ERROR: time point 4 is not in dataset.xml (its time points: 3)\n"), std::string::npos)
        << missing.out;
}

std::vector<float> wholeVolume(const std::string& path, tarvane::volumeInfo& info)
{
    tarvane::volumeReader reader(path);
    info = reader.info();
    std::vector<float> values(info.planeElements() * info.dims[2]);
    reader.readPlanes(0, info.dims[2], values.data());
    return values;
}

// The demo's bead view (tarvane_demo_data --beads) gives back the PSF it was made with, centred and
// within 5 % (relative L2, the truth padded with zeros to the measured box).
TEST(PsfProgram, DemoBeadsGiveTheirPsf)
{
    scratchDirectory dir;
    ASSERT_EQ(runProgram(DEMO_DATA_EXECUTABLE, {".", "96", "64", "--beads"}, dir.path()).status, 0);
    const programRun r = runProgram(TARVANE_PSF_EXECUTABLE, {"beads.tif", "psf.tif"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    tarvane::volumeInfo m, t;
    const std::vector<float> measured = wholeVolume(dir.path() + "/psf.tif", m);
    const std::vector<float> truth = wholeVolume(dir.path() + "/beads_truth.tif", t);
    double error = 0.0, norm = 0.0;
    for (std::uint32_t z = 0; z < m.dims[2]; ++z)
        for (std::uint32_t y = 0; y < m.dims[1]; ++y)
            for (std::uint32_t x = 0; x < m.dims[0]; ++x) {
                const std::int64_t tx = std::int64_t(x) - m.dims[0] / 2 + t.dims[0] / 2,
                                   ty = std::int64_t(y) - m.dims[1] / 2 + t.dims[1] / 2,
                                   tz = std::int64_t(z) - m.dims[2] / 2 + t.dims[2] / 2;
                const bool inside = tx >= 0 && ty >= 0 && tz >= 0 && tx < t.dims[0] && ty < t.dims[1] && tz < t.dims[2];
                const double truthValue = inside ? truth[tx + t.dims[0] * (ty + t.dims[1] * tz)] : 0.0;
                const double value = measured[x + m.dims[0] * (y + m.dims[1] * z)];
                error += (value - truthValue) * (value - truthValue);
                norm += truthValue * truthValue;
            }
    EXPECT_LE(std::sqrt(error / norm), 0.05);
}

struct psfRefusal {
    const char* name;
    bool beads;
    std::vector<std::string> args;
    int status;
    const char* line;
};

class PsfProgramRefusal : public testing::TestWithParam<psfRefusal> {};

TEST_P(PsfProgramRefusal, OneLineAndAStatus)
{
    scratchDirectory dir;
    writeBeadView(dir, "view.tif", GetParam().beads);
    const programRun r = runProgram(TARVANE_PSF_EXECUTABLE, GetParam().args, dir.path());
    EXPECT_EQ(r.status, GetParam().status) << r.out;
    const std::size_t line = r.out.find(GetParam().line);
    ASSERT_NE(line, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ERROR: ", line + 1), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/psf.tif"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PsfProgramRefusal,
    testing::Values(
        psfRefusal{"NoBead", false, {"view.tif", "psf.tif"}, 4, "ERROR: no bead can be used: 0 found (threshold"},
        psfRefusal{"EvenSize", true, {"view.tif", "psf.tif", "--size", "15", "16", "21"}, 255,
                   "ERROR: the PSF box extents must be odd and positive; 16 is not"},
        psfRefusal{"MissingView", true, {"none.tif", "psf.tif"}, 2, "ERROR: cannot read none.tif"},
        psfRefusal{"OutputIsTheView", true, {"view.tif", "./view.tif"}, 255,
                   "ERROR: the output ./view.tif is the view itself"},
        psfRefusal{"SizeWithoutNumbers", true, {"view.tif", "psf.tif", "--size", "15"}, 255,
                   "ERROR: --size needs 3 whole numbers"}),
    [](const testing::TestParamInfo<psfRefusal>& info) { return info.param.name; });

}  // namespace
