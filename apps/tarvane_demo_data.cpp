// Writes a synthetic four-view dataset with its parameter file (see the help text below).
// Views are viewX x viewY x viewX/2 (z sampled at twice the xy spacing); the reference frame
// and the ground truth are viewX x viewY x viewX.
#include "backend/error.h"
#include "demo/demoDataset.h"
#include "standardOptions.h"
#include "views/volumeFile.h"
#include "vxs_atomic_file.h"
#include "vxs_imageIO.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

const programHelp help{
    "tarvane_demo_data",
    "Usage: tarvane_demo_data [outputDirectory [viewX [viewY]]] [--psf-frame output|view] [--bigstitcher]\n"
    "                         [--beads]\n"
    "       tarvane_demo_data --help | --version\n"
    "Writes a synthetic four-view dataset for trying the programs out: a specimen of beads and hollow\n"
    "shells seen by four views turned by 0, 90, 180 and 270 degrees about y.\n"
    "  outputDirectory  where the files go, created when missing (default: demo_data)\n"
    "  viewX, viewY     view extents in voxels, up to 4096; viewX even and at least 26 (default 128;\n"
    "                   viewY defaults to viewX)\n"
    "  --psf-frame      output (default): each PSF sampled like the output frame; view: as each view\n"
    "                   records it from a bead (its own sampling and orientation, voxel size 1 x 1 x 2),\n"
    "                   with psfFrame=\"view\" in parameters.xml\n"
    "  --bigstitcher    writes a BigStitcher project instead: 2 time points x 2 channels x 4 angles\n"
    "  --beads          writes beads.tif instead: isolated point beads seen through the demo's PSF in a\n"
    "                   view's sampling, for tarvane_psf, and that PSF as beads_truth.tif\n"
    "Files: view<i>.vxs (16-bit, viewX x viewY x viewX/2, voxel size 1 x 1 x 2), psf<i>.vxs (float,\n"
    "each view's PSF, voxel size 1 x 1 x 1), groundTruth.vxs (the specimen in the reference frame,\n"
    "viewX x viewY x viewX) and parameters.xml naming them by absolute path. With --bigstitcher:\n"
    "spim_TL<t>_Ch<488|561>_Angle<0|90|180|270>.tif (16-bit TIFF stacks), psf_Angle<a>.tif (each\n"
    "angle's PSF in its view's sampling), dataset.xml (the project: a rotation and translation after\n"
    "the calibration per view, the PSF entries, a bounding box \"specimen\") and fusion.xml (every time\n"
    "point and channel into fused_t<t>_c<c>.tif).\n"
    "Exit status: 0 written, 1 wrong arguments or a directory that cannot be made, 2 a file that\n"
    "cannot be written, 9 not enough memory.\n",
    tarvane::status::failure};

// Accepts a whole decimal number from 1 to 4096 and leaves value untouched otherwise. "128"
// passes; "128x" stops at the x, an empty text has no digits, and "0" and "5000" are out of range,
// so all four are refused.
bool parseExtent(const char* text, std::int64_t& value)
{
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise reject a good number.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v <= 0 || v > 4096)
        return false;
    value = v;
    return true;
}

// dataType 1: unsigned 16-bit, 8: 32-bit float; bzip2 blocks. zSpacing: the voxel's z size in units
// of its x and y size.
void writeVolume(const std::string& path, const void* data, const std::int64_t dims[3], int dataType, float zSpacing)
{
    // The extents are padded to the five dimensions the header takes, with 1 for the two that are
    // not used.
    vxs_imageIO io(path);
    const std::uint32_t dims5[5] = {static_cast<std::uint32_t>(dims[0]), static_cast<std::uint32_t>(dims[1]),
                                    static_cast<std::uint32_t>(dims[2]), 1, 1};
    const float voxelSize[5] = {1.0f, 1.0f, zSpacing, 1.0f, 1.0f};
    io.header.setFields(dims5, dataType, voxelSize, nullptr, 1, nullptr, 2);
    // A positive code counts as failure; it is passed on in the message.
    if (const int code = io.writeImage(data, -1); code > 0)
        tarvane::fail(tarvane::status::unusableInput, "ERROR: writing ", path, " failed with code ", code);
}

// The conditions run in order and stop at the first failure, so the text is committed under its
// final name only after it was written in full.
void writeText(const std::string& path, const std::string& text)
{
    vxs_atomicFile out;
    if (!out.open(path) || std::fwrite(text.data(), 1, text.size(), out.file()) != text.size() || !out.commit())
        tarvane::fail(tarvane::status::unusableInput, "ERROR: cannot write ", path);
}

// Every volume written here is given a z voxel size of 2, so the callers pass only data in a
// view's sampling: view counts, bead counts and view-frame PSFs.
void writeTiff(const std::string& path, const float* values, const std::int64_t dims[3], tarvane::elementType type)
{
    tarvane::volumeInfo layout;
    layout.type = type;
    for (int d = 0; d < 3; ++d)
        layout.dims[d] = static_cast<std::uint32_t>(dims[d]);
    layout.voxelSize[2] = 2.0f;
    layout.voxelSizeStated = true;  // as the demo's vxs views state it
    // The qualified name picks the library's function, which takes the float values along with the
    // layout, rather than the writeVolume above.
    tarvane::writeVolume(path, layout, values);
}

// The demo views as a BigStitcher project: each (time point, channel) a specimen of its own.
void writeBigStitcherProject(demoDatasetSettings settings, const std::filesystem::path& dir)
{
    constexpr int timepoints = 2, channels = 2;
    // Kept aside because settings.seed is overwritten for each specimen; adding to the changed
    // seed would make the offsets pile up.
    const std::uint32_t seed = settings.seed;
    demoDataset data;
    for (int t = 0; t < timepoints; ++t)
        for (int c = 0; c < channels; ++c) {
            std::cout << "Generating time point " << t << ", channel " << c << ": " << settings.numViews
                      << " views of " << settings.viewX << " x " << settings.viewY << " x " << settings.viewX / 2
                      << " voxels" << std::endl;
            // Each pair gets a seed of its own: time point 1, channel 1 uses seed + 1001, so the
            // specimens differ while repeated runs use the same seeds.
            settings.seed = seed + static_cast<std::uint32_t>(1000 * t + c);
            makeDemoDataset(settings, data);
            // The index gives the angle in the file name: views 0 to 3 become 0, 90, 180 and 270
            // degrees.
            for (std::size_t a = 0; a < data.views.size(); ++a)
                writeTiff((dir / ("spim_TL" + std::to_string(t) + "_Ch" + demoChannelName(c) + "_Angle" +
                                  std::to_string(90 * a) + ".tif"))
                              .string(),
                          data.views[a].data(), data.viewDims, tarvane::elementType::uint16);
        }
    // Uses the data left by the last time point and channel. The PSF files carry only the angle in
    // their names, so one set serves them all, and each holds the same viewPsf array.
    for (std::size_t a = 0; a < data.views.size(); ++a)
        writeTiff((dir / ("psf_Angle" + std::to_string(90 * a) + ".tif")).string(), data.viewPsf.data(),
                  data.viewPsfDims, tarvane::elementType::float32);
    // The project and fusion files come after the image stacks.
    writeText((dir / "dataset.xml").string(), demoBigStitcherProject(data, timepoints, channels));
    writeText((dir / "fusion.xml").string(), demoBigStitcherFusion(settings.background));
    std::cout << "Wrote a BigStitcher project of " << timepoints << " time points x " << channels << " channels x "
              << data.views.size() << " angles to " << dir.string() << std::endl;
    std::cout << "Parameter file: " << (dir / "fusion.xml").string() << std::endl;
}

// The whole program; main reports what escapes it.
int writeDemoData(int argc, char** argv)
{
    // Settles --help, --version and unknown options before any directory is made. The loop below
    // therefore meets only the known options and plain arguments.
    if (const std::optional<int> answered = answerStandardOptions(help, argc, argv, {"--psf-frame"}, {"--bigstitcher", "--beads"}))
        return *answered;
    std::vector<const char*> positional;
    bool viewFramePsfs = false, bigStitcher = false, beads = false;
    for (int i = 1; i < argc; ++i) {
        // The conditional expression selects which of the two variables is set to true.
        if (std::string(argv[i]) == "--bigstitcher" || std::string(argv[i]) == "--beads") {
            (std::string(argv[i]) == "--beads" ? beads : bigStitcher) = true;
            continue;
        }
        if (std::string(argv[i]) != "--psf-frame") {
            positional.push_back(argv[i]);
            continue;
        }
        // A missing value becomes an empty text, which fails the comparison below and gets the
        // same message as a wrong one.
        const std::string frame = i + 1 < argc ? argv[++i] : "";
        if (frame != "view" && frame != "output")
            return refuseCommandLine(help, "--psf-frame takes output or view");
        viewFramePsfs = frame == "view";
    }
    const std::size_t given = positional.size();
    std::string outDir = given > 0 ? positional[0] : "demo_data";
    demoDatasetSettings settings;
    // A position that was not given is not parsed, so the defaults in settings remain for it.
    if ((given > 1 && !parseExtent(positional[1], settings.viewX)) ||
        (given > 2 && !parseExtent(positional[2], settings.viewY)))
        return refuseCommandLine(help, "extents must be positive integers up to 4096");
    // With "out 256" the views become 256 x 256; with "out 256 128" both extents were parsed above
    // and viewY stays 128.
    if (given == 2)  // one extent given: square views
        settings.viewY = settings.viewX;

    // The error code keeps a failed creation from throwing, but the call to absolute overwrites
    // it. The is_directory test is what catches a directory that was not created, while one that
    // already exists is accepted.
    std::error_code ec;
    std::filesystem::create_directories(outDir, ec);
    // The file names in parameters.xml are built from this path, so they stay valid when a program
    // is started from another folder.
    const std::filesystem::path dir = std::filesystem::absolute(outDir, ec);
    if (ec || !std::filesystem::is_directory(dir))
        tarvane::fail(tarvane::status::failure, "ERROR: cannot create the output directory ", outDir);

    // The project is tested first, so it wins when --beads is given as well. Both branches return
    // before viewFramePsfs is read, so --psf-frame has no effect on them.
    if (bigStitcher) {
        writeBigStitcherProject(settings, dir);
        return 0;
    }
    // The bead view comes with its own PSF, written beside it as the truth to compare an estimate
    // with.
    if (beads) {
        const demoBeadView view = makeDemoBeadView(settings);
        writeTiff((dir / "beads.tif").string(), view.counts.data(), view.dims, tarvane::elementType::uint16);
        writeTiff((dir / "beads_truth.tif").string(), view.psf.data(), view.psfDims, tarvane::elementType::float32);
        std::cout << "Wrote " << view.beads << " beads in " << (dir / "beads.tif").string() << " and their PSF in "
                  << (dir / "beads_truth.tif").string() << std::endl;
        return 0;
    }
    std::cout << "Generating " << settings.numViews << " views of " << settings.viewX << " x " << settings.viewY
              << " x " << settings.viewX / 2 << " voxels" << std::endl;
    demoDataset data;
    makeDemoDataset(settings, data);

    std::vector<std::string> viewFiles, psfFiles;
    // The names are collected in view order, so that entry i of both lists belongs to view i when
    // the parameter file is made.
    for (std::size_t i = 0; i < data.views.size(); i++) {
        viewFiles.push_back((dir / ("view" + std::to_string(i) + ".vxs")).string());
        psfFiles.push_back((dir / ("psf" + std::to_string(i) + ".vxs")).string());
        // The views are held as floats. Converting them drops any fraction and is defined only for
        // values that fit 16 bits, 0 to 65535.
        std::vector<std::uint16_t> counts(data.views[i].begin(), data.views[i].end());
        // In the view frame every view gets the same PSF array, with the views' z spacing of 2. In
        // the output frame each view has its own, sampled evenly with spacing 1.
        if (viewFramePsfs)
            writeVolume(psfFiles[i], data.viewPsf.data(), data.viewPsfDims, 8, 2.0f);
        else
            writeVolume(psfFiles[i], data.psfs[i].data(), data.psfDims, 8, 1.0f);
        writeVolume(viewFiles[i], counts.data(), data.viewDims, 1, 2.0f);
    }
    // Spacing 1 in z, unlike the views: the reference frame has viewX planes where a view has
    // viewX / 2.
    writeVolume((dir / "groundTruth.vxs").string(), data.groundTruth.data(), data.refDims, 8, 1.0f);

    const std::string paramFile = (dir / "parameters.xml").string();
    // Made last, after the volumes it names have been written. It also receives viewFramePsfs, so
    // its description of the PSFs agrees with the choice made in the loop above.
    const std::string xml = demoParameterFile(data, viewFiles, psfFiles, settings.background, viewFramePsfs);
    vxs_atomicFile out;
    if (!out.open(paramFile) || std::fwrite(xml.data(), 1, xml.size(), out.file()) != xml.size() || !out.commit())
        tarvane::fail(tarvane::status::unusableInput, "ERROR: cannot write ", paramFile);
    std::cout << "Wrote views, PSFs and ground truth (" << data.refDims[0] << " x " << data.refDims[1] << " x "
              << data.refDims[2] << ", reference frame) to " << dir.string() << std::endl;
    std::cout << "Parameter file: " << paramFile << std::endl;
    return 0;
}

}  // namespace

// Failures raised while generating or writing are reported here and turned into the exit status;
// refused arguments come back as a plain return value.
int main(int argc, char** argv)
{
    return tarvane::runReportingErrors([&] { return writeDemoData(argc, argv); });
}
