// tarvane_psf: the PSF of a view measured from the beads in it, written in the view's own sampling
// (for psfFrame="view"), with what was found on the way.
#include "backend/error.h"
#include "dataset/bigStitcherDataset.h"
#include "projectionPicture.h"
#include "psf/beadPsf.h"
#include "standardOptions.h"
#include "views/volumeFile.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Rejected beads listed one per line; the rest are only counted.
constexpr std::size_t rejectedBeadsListed = 20;

// Turns a command line into one PSF measurement, or into one per angle and channel of a dataset.
// run parses the arguments into a psfCommand and hands it to measure, or to measureDataset, which
// calls measure with an adapted copy for each view it picks. measure reads the whole view as
// floats, has extractBeadPsf find and average the beads, reports what came out and writes the
// volume, then the optional picture. Wrong arguments end in a returned status, while later
// failures travel up to main as exceptions.
const programHelp help{
    "tarvane_psf",
    "Usage: tarvane_psf <view> <psf out> [--size X Y Z] [--threshold T] [--min-distance D | X Y Z]\n"
    "                   [--saturation V] [--png PICTURE.png]\n"
    "       tarvane_psf --dataset dataset.xml --timepoint T <folder> [options as above but --png]\n"
    "       tarvane_psf --help | --version\n"
    "Measures a view's PSF from the beads in it: local maxima above the background, used when isolated,\n"
    "not saturated and not at the border, centred to sub-voxel precision, averaged aligned at their\n"
    "centres (interpolated), background subtracted, normalised to sum 1. The PSF is written with odd\n"
    "extents, centred, sampled like the view (give it with psfFrame=\"view\").\n"
    "  <view>            the view: a vxs file or a TIFF stack, any element type\n"
    "  <psf out>         the PSF: .tif/.tiff or .vxs, 32-bit float, with the view's voxel size\n"
    "  --size X Y Z      odd extents of the PSF in voxels (default: 2 ceil(2 FWHM) + 1 along each axis\n"
    "                    from the median FWHM of the brightest beads)\n"
    "  --threshold T     the lightly smoothed value a bead's peak must exceed, in the view's units\n"
    "                    (default: the background plus the larger of 10 noise deviations and 2 % of\n"
    "                    the brightest bead's height)\n"
    "  --min-distance D  beads closer than D voxels along every axis (or X Y Z per axis) are not\n"
    "                    isolated (default: the PSF's extents)\n"
    "  --saturation V    values from V on are saturated (default: the largest value of the view's\n"
    "                    integer type; none for float views); a bead whose core holds the view's largest\n"
    "                    value twice (a clipped top) is saturated in any case\n"
    "  --png PICTURE     draws the PSF's three projections beside a few single beads\n"
    "  --dataset, --timepoint  one PSF per angle and channel of a BigStitcher project at time point T,\n"
    "                    from the view of the lowest setup id of each, written to\n"
    "                    <folder>/psf_angle<a>_channel<c>.tif; the psf elements naming them for the\n"
    "                    parameter file are printed and written to <folder>/psf_elements.xml\n"
    "Exit status: 0 written, 2 the view cannot be read or the picture not written, 3 the PSF cannot be\n"
    "written, 4 no bead can be used, 9 not enough memory, 255 wrong arguments.\n",
    tarvane::status::refusedParameters};

// Filled by run in one of two shapes: a single view leaves dataset empty and timepoint unset, a
// dataset run leaves view and picture empty. measureDataset sets view and out in a copy before
// each call of measure, which looks at neither dataset nor timepoint.
struct psfCommand {
    std::string view, out, picture;
    tarvane::beadPsfSettings settings;
    std::string dataset;  // with --dataset: the project, and out the folder
    // Optional rather than a plain int because 0 is a valid time point and must stay distinct from
    // an option that was not given.
    std::optional<int> timepoint;
};

// The text must be a number as a whole: "12" and "1e3" are accepted, "12abc" and an empty text
// give nothing.
std::optional<double> numberIn(const std::string& text)
{
    std::istringstream in(text);
    double value = 0.0;
    // Trailing white space is skipped before testing for the end, so that only real leftover
    // characters refuse the text.
    if (!(in >> value) || !(in >> std::ws).eof())
        return std::nullopt;
    return value;
}

// Goes through numberIn, so other spellings of a whole number pass too: "3.0" gives 3 and "1e2"
// gives 100.
std::optional<std::int64_t> wholeNumberIn(const std::string& text)
{
    const std::optional<double> value = numberIn(text);
    // The cast drops the fraction, so a value with one no longer equals itself: 2.5 becomes 2 and
    // is refused.
    if (!value || *value != static_cast<double>(static_cast<std::int64_t>(*value)))
        return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

// The largest value of an integer element type; nothing for floats.
std::optional<float> typeMaximum(tarvane::elementType type)
{
    using tarvane::elementType;
    // The limits of the 8 and 16-bit types are exact as floats, those of the wider types are
    // rounded: 4294967295 becomes 4294967296. The view is held as floats as well, so the limit has
    // the same precision as the voxels it is compared with.
    switch (type) {
    case elementType::uint8:
        return float(std::numeric_limits<std::uint8_t>::max());
    case elementType::uint16:
        return float(std::numeric_limits<std::uint16_t>::max());
    case elementType::uint32:
        return float(std::numeric_limits<std::uint32_t>::max());
    case elementType::uint64:
        return float(std::numeric_limits<std::uint64_t>::max());
    case elementType::int8:
        return float(std::numeric_limits<std::int8_t>::max());
    case elementType::int16:
        return float(std::numeric_limits<std::int16_t>::max());
    case elementType::int32:
        return float(std::numeric_limits<std::int32_t>::max());
    case elementType::int64:
        return float(std::numeric_limits<std::int64_t>::max());
    default:
        return std::nullopt;
    }
}

// In micrometres too when the view states its voxel size.
std::string fwhmText(double voxels, float voxelSize, bool stated)
{
    // A width of 0 or less is no measurement but the sign that none was found inside the PSF box,
    // so no number is printed.
    if (voxels <= 0.0)
        return "beyond the box";
    char text[80];
    // A width of 3.2 voxels at 0.2 per voxel reads "3.20 voxels (0.64 µm)"; without a stated voxel
    // size the second number would be meaningless and is left out.
    if (stated)
        std::snprintf(text, sizeof text, "%.2f voxels (%.3g \xC2\xB5m)", voxels, voxels * voxelSize);
    else
        std::snprintf(text, sizeof text, "%.2f voxels", voxels);
    return text;
}

// The PSF of command.view into command.out, with its picture when command.picture is set.
void measure(const psfCommand& command)
{
    tarvane::volumeReader reader(command.view);
    const tarvane::volumeInfo info = reader.info();
    const std::array<std::int64_t, 3> extents = {info.dims[0], info.dims[1], info.dims[2]};
    // The whole view is held at once as 32-bit floats, whatever its type in the file: 1000 x 1000
    // x 100 voxels take 400 MB.
    auto view = tarvane::allocateHostArray<float>(info.planeElements() * info.dims[2], "the view");
    reader.readPlanes(0, info.dims[2], view.get());
    std::cout << "Read " << command.view << " (" << extents[0] << " x " << extents[1] << " x " << extents[2]
              << " voxels";
    if (info.voxelSizeStated)
        std::cout << " of " << info.voxelSize[0] << " x " << info.voxelSize[1] << " x " << info.voxelSize[2]
                  << " \xC2\xB5m, ";
    else
        std::cout << ", the file states no voxel size, ";
    std::cout << tarvane::elementTypeName(info.type) << ")" << std::endl;

    // A copy, because the command is const and the saturation default depends on this view's
    // element type. In a dataset run each view thus gets the default of its own type.
    tarvane::beadPsfSettings settings = command.settings;
    // A limit given with --saturation wins. For float views typeMaximum returns nothing, so the
    // setting stays unset.
    if (!settings.saturation)
        settings.saturation = typeMaximum(info.type);
    const tarvane::beadPsf psf = tarvane::extractBeadPsf(view.get(), extents, settings);

    std::cout << "Background " << psf.background << ", noise " << psf.noise << " (smoothed), bead threshold "
              << psf.threshold << std::endl;
    // Counted before the list is printed, since the closing line of a shortened list needs the
    // number of rejected beads.
    std::size_t used = 0;
    for (const tarvane::bead& b : psf.beads)
        used += b.status == tarvane::beadStatus::used;
    std::cout << "Beads: " << psf.beads.size() << " found, " << used << " used, " << psf.beads.size() - used
              << " rejected" << std::endl;
    std::size_t listed = 0;
    for (const tarvane::bead& b : psf.beads) {
        if (b.status == tarvane::beadStatus::used)
            continue;
        // The comparison uses the count before the increment, so the 21st rejected bead triggers
        // the summary instead of its own line. With 23 rejected, 20 are listed and "3 more"
        // follows; with exactly 20 no summary appears.
        if (listed++ == rejectedBeadsListed) {
            std::cout << "  ... and " << psf.beads.size() - used - rejectedBeadsListed << " more rejected" << std::endl;
            break;
        }
        std::cout << "  bead at voxel (" << b.peak[0] << ", " << b.peak[1] << ", " << b.peak[2] << "), height "
                  << b.height << ": " << tarvane::beadStatusText(b.status) << std::endl;
    }
    std::cout << "PSF box " << psf.extents[0] << " x " << psf.extents[1] << " x " << psf.extents[2] << " voxels"
              << (psf.sizeFromBeads ? " (from the beads' FWHM; --size sets it)" : "") << std::endl;
    const bool stated = info.voxelSizeStated;
    std::cout << "PSF FWHM x " << fwhmText(psf.fwhm[0], info.voxelSize[0], stated) << ", y "
              << fwhmText(psf.fwhm[1], info.voxelSize[1], stated) << ", z "
              << fwhmText(psf.fwhm[2], info.voxelSize[2], stated) << std::endl;

    // The output takes its extents from the PSF but its voxel size from the view, since the PSF is
    // sampled like the view. The type must stay float32 to match the float values handed to
    // writeVolume.
    tarvane::volumeInfo layout;
    layout.format = tarvane::outputFormatOf(command.out);
    layout.type = tarvane::elementType::float32;
    for (int d = 0; d < 3; ++d) {
        layout.dims[d] = static_cast<std::uint32_t>(psf.extents[d]);
        layout.voxelSize[d] = info.voxelSize[d];
    }
    // Carried over with the sizes, so that a view without a stated voxel size does not yield a PSF
    // that claims one.
    layout.voxelSizeStated = info.voxelSizeStated;
    tarvane::writeVolume(command.out, layout, psf.values.data());
    std::cout << "Wrote " << command.out << std::endl;

    // Drawn only after the PSF is written, so a picture that fails leaves the PSF in place.
    if (!command.picture.empty()) {
        // Each voxel drawn as zoom x zoom pixels, so that a PSF of a few voxels shows.
        const std::int64_t zoom = std::max<std::int64_t>(1, 96 / (psf.extents[0] + psf.extents[2]));
        std::vector<volume> panels;
        // Enlarges one volume by repeating voxels and appends it to panels. Values must hold
        // psf.extents voxels with x fastest, for the averaged PSF and the single beads alike,
        // because the index is built from those extents.
        auto panel = [&](const std::vector<float>& values, const std::string& label) {
            volume v{zoom * psf.extents[0], zoom * psf.extents[1], zoom * psf.extents[2], {}, label};
            v.values.resize(static_cast<std::size_t>(v.nx * v.ny * v.nz));
            // Integer division maps each enlarged position back to its source voxel: with zoom 2,
            // positions 4 and 5 both read voxel 2. Extents of 15 in x and 33 in z give zoom 96 /
            // 48 = 2.
            for (std::int64_t z = 0; z < v.nz; ++z)
                for (std::int64_t y = 0; y < v.ny; ++y)
                    for (std::int64_t x = 0; x < v.nx; ++x)
                        v.values[x + v.nx * (y + v.ny * z)] =
                            values[x / zoom + psf.extents[0] * (y / zoom + psf.extents[1] * (z / zoom))];
            panels.push_back(std::move(v));
        };
        panel(psf.values, "psf");
        for (std::size_t k = 0; k < psf.singleBeads.size(); ++k)
            panel(psf.singleBeads[k], "bead " + std::to_string(k + 1));
        int width = 0, height = 0;
        writeProjectionPicture(command.picture, panels, width, height);
        std::cout << "Wrote " << command.picture << " (" << width << " x " << height << ")" << std::endl;
    }
}

// One PSF per (angle, channel) of a project's time point, each from the view of the lowest setup id
// of that angle and channel (the other illuminations and tiles see the same optics).
void measureDataset(const psfCommand& command)
{
    const tarvane::bigStitcherDataset project(command.dataset);
    tarvane::datasetSelection selection;
    // The dereference relies on run, which refuses a dataset command without a time point.
    selection.timepoints = std::set<int>{*command.timepoint};
    std::filesystem::create_directories(command.out);
    std::string elements;
    for (const auto& [timepoint, channel] : project.timepointChannels(selection)) {
        // Started anew for each channel, because the same angle needs a PSF of its own in every
        // channel.
        std::set<int> anglesDone;
        for (const tarvane::datasetView& v : project.views(timepoint, channel, selection)) {
            const auto setup = std::find_if(project.setups().begin(), project.setups().end(),
                                            [&](const tarvane::datasetSetup& s) { return s.id == v.setup; });
            const int angle = setup->attributes.at("angle");
            // insert reports false for an angle already seen, so the first view listed for an
            // angle is the one measured and its later views are skipped. Which setup is used
            // therefore depends on the order in which views() lists them.
            if (!anglesDone.insert(angle).second)
                continue;
            // Copies the user's settings unchanged into every measurement; only the input and
            // output paths differ.
            psfCommand one = command;
            one.view = v.imageFile;
            one.out = (std::filesystem::path(command.out) /
                       ("psf_angle" + std::to_string(angle) + "_channel" + std::to_string(channel) + ".tif"))
                          .string();
            std::cout << "Angle " << angle << ", channel " << channel << " (setup " << v.setup << ")" << std::endl;
            // Rethrown with the same status, so the exit code stays that of the original failure
            // while the message gains the angle and channel. The first failure ends the whole run:
            // PSFs written before it remain, but psf_elements.xml is not written.
            try {
                measure(one);
            } catch (const tarvane::error& e) {
                throw tarvane::error(e.status(), std::string(e.what()) + " (angle " + std::to_string(angle) +
                                                     ", channel " + std::to_string(channel) + ")");
            }
            // Added only once measure has returned, so each element names a PSF that was written.
            // The path is built on the folder as given, hence relative when the folder is.
            elements += "  <psf angle=\"" + std::to_string(angle) + "\" channel=\"" + std::to_string(channel) +
                        "\" file=\"" + one.out + "\"/>\n";
        }
    }
    const std::string listPath = (std::filesystem::path(command.out) / "psf_elements.xml").string();
    std::ofstream list(listPath);
    // The flush forces buffered text out before the test; without it a full disk could go
    // unnoticed until the stream closes, where no error is reported.
    if (!(list << elements) || !list.flush())
        throw tarvane::error(tarvane::status::refusedData, "ERROR: cannot write " + listPath);
    std::cout << "PSF elements for the parameter file (also in " << listPath << "):\n" << elements << std::flush;
}

// Reads count whole numbers after argv[i], advancing i; an empty text when they are there.
std::string takeWholeNumbers(int argc, char** argv, int& i, int count, std::array<std::int64_t, 3>& out)
{
    // Kept before i moves on, so that messages name the option and not one of its values.
    const std::string option = argv[i];
    for (int k = 0; k < count; ++k) {
        if (i + 1 == argc)
            return option + " needs " + std::to_string(count) + " whole numbers";
        // i ends on the last value taken, and the loop in run then steps to the next argument.
        const std::optional<std::int64_t> value = wholeNumberIn(argv[++i]);
        if (!value || *value < 1)
            return option + " needs whole numbers above 0, not '" + argv[i] + "'";
        out[k] = *value;
    }
    return "";
}

// Options and file names may come in any order, and an option given twice keeps its last value.
// Returns the exit status for refused arguments and 0 after a measurement; failures while
// measuring leave as exceptions.
int run(int argc, char** argv)
{
    if (const std::optional<int> answered =
            answerStandardOptions(help, argc, argv,
                                  {"--size", "--threshold", "--min-distance", "--saturation", "--png", "--dataset",
                                   "--timepoint"}))
        return *answered;
    psfCommand command;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--size") {
            std::array<std::int64_t, 3> size{};
            if (const std::string why = takeWholeNumbers(argc, argv, i, 3, size); !why.empty())
                return refuseCommandLine(help, why);
            command.settings.size = size;
        } else if (arg == "--min-distance") {
            // One distance for every axis, or three.
            std::array<std::int64_t, 3> distance{};
            // Three distances are assumed only when the second and third arguments are whole
            // numbers too, so "--min-distance 5 view.tif psf.tif" takes just the 5. Zero and
            // negative numbers count here, so "5 0 5" is refused by takeWholeNumbers instead of
            // the 0 being taken for a file name. The bound is tested first to keep argv within
            // range.
            const bool three = i + 3 < argc && wholeNumberIn(argv[i + 2]) && wholeNumberIn(argv[i + 3]);
            if (const std::string why = takeWholeNumbers(argc, argv, i, three ? 3 : 1, distance); !why.empty())
                return refuseCommandLine(help, why);
            if (!three)
                distance = {distance[0], distance[0], distance[0]};
            command.settings.minDistance = distance;
        } else if (arg == "--threshold" || arg == "--saturation") {
            const std::optional<double> value = i + 1 < argc ? numberIn(argv[i + 1]) : std::nullopt;
            if (!value || !std::isfinite(*value))
                return refuseCommandLine(help, arg + " needs a finite number");
            ++i;
            (arg == "--threshold" ? command.settings.threshold : command.settings.saturation) = static_cast<float>(*value);
        } else if (arg == "--dataset") {
            if (i + 1 == argc)
                return refuseCommandLine(help, "--dataset needs a dataset.xml");
            command.dataset = argv[++i];
        } else if (arg == "--timepoint") {
            const std::optional<std::int64_t> t = i + 1 < argc ? wholeNumberIn(argv[i + 1]) : std::nullopt;
            // The range is checked while the value is still 64 bits wide, because the cast below
            // narrows it to int.
            if (!t || *t < 0 || *t > std::numeric_limits<int>::max())
                return refuseCommandLine(help, "--timepoint needs a time point id");
            command.timepoint = static_cast<int>(*t);
            ++i;
        } else if (arg == "--png") {
            if (i + 1 == argc)
                return refuseCommandLine(help, "--png needs a file name");
            command.picture = argv[++i];
        } else {
            files.push_back(arg);
        }
    }
    // Either option alone selects the dataset mode, so that a missing partner is refused here
    // rather than the command being run as a single view.
    if (!command.dataset.empty() || command.timepoint) {
        if (command.dataset.empty() || !command.timepoint || files.size() != 1 || !command.picture.empty())
            return refuseCommandLine(help, "--dataset and --timepoint go together, with one output folder and no --png");
        command.out = files[0];
        measureDataset(command);
        return 0;
    }
    if (files.size() != 2)
        return refuseCommandLine(help, "a view and an output file are needed");
    command.view = files[0];
    command.out = files[1];
    // With the error code, an output that does not exist yet compares as different instead of
    // throwing. The files themselves are compared, not the texts, so "a.tif" and "./a.tif" count
    // as the same and the view is not overwritten by its own PSF.
    std::error_code ec;
    if (std::filesystem::equivalent(command.view, command.out, ec))
        return refuseCommandLine(help, "the output " + command.out + " is the view itself");
    measure(command);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return tarvane::runReportingErrors([&] { return run(argc, argv); });
}
