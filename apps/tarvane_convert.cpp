// tarvane_convert: a volume from vxs or TIFF to vxs or TIFF, plane range by plane range, so that
// volumes larger than memory convert too.
#include "backend/error.h"
#include "pipeline/progressReporter.h"
#include "standardOptions.h"
#include "views/volumeFile.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Values held per plane range: the planes pass through as doubles, which hold every element
// type's values exactly except 64-bit integers beyond 2^53.
constexpr std::uint64_t rangeBytes = std::uint64_t(256) << 20;

const programHelp help{
    "tarvane_convert",
    "Usage: tarvane_convert <in> <out> [--type TYPE] [--codec CODEC]\n"
    "       tarvane_convert --help | --version\n"
    "Converts a volume between vxs and TIFF (and vxs to vxs, TIFF to TIFF), plane range by plane range.\n"
    "  <in>           a vxs file or a TIFF stack (ImageJ, OME-TIFF of one image, BigTIFF), told apart\n"
    "                 by their content\n"
    "  <out>          the output: vxs when it ends in .vxs, a TIFF stack that ImageJ opens with its\n"
    "                 voxel size when it ends in .tif or .tiff\n"
    "  --type TYPE    element type of the output: uint8, uint16, uint32, uint64, int8, int16, int32,\n"
    "                 int64, float32 or float64; values are converted by value, rounded to the nearest\n"
    "                 integer and clamped to the type's range (default: the input's type)\n"
    "  --codec CODEC  compression of the output: bzip2, zlib or none (default: bzip2 for vxs, none for\n"
    "                 TIFF, which has no bzip2)\n"
    "  --help         prints this text\n"
    "  --version      prints the program's version\n"
    "Exit status: 0 converted, 2 the input cannot be read, 3 the output cannot be written,\n"
    "9 not enough memory, 255 wrong arguments.\n",
    tarvane::status::refusedParameters};

// The reader and the writer are open together and share one buffer of doubles, so memory use
// depends on the range size and not on the number of planes in the volume.
void convert(const std::string& in, const std::string& out, std::optional<tarvane::elementType> type,
             std::optional<tarvane::volumeCompression> compression)
{
    tarvane::volumeReader reader(in);
    // The output starts from the input's layout, so whatever is not replaced below, such as the
    // extents, carries over.
    tarvane::volumeInfo layout = reader.info();
    layout.format = tarvane::outputFormatOf(out);
    layout.type = type.value_or(layout.type);
    // The default compression depends on the output format, so layout.format has to be set before
    // this line.
    tarvane::volumeWriter writer(out, layout, compression.value_or(tarvane::defaultCompression(layout.format)));

    const std::uint32_t planes = layout.dims[2];
    const std::uint64_t planeBytes = layout.planeElements() * sizeof(double);
    const std::uint32_t preferred = reader.preferredPlaneCount();
    // The range is a whole multiple of the reader's preferred count. With planes of 2048 x 2048,
    // 32 MiB as doubles, a preferred count of 1 gives 8 planes; a preferred count of 16 needs 512
    // MiB, the division yields 0, and the lower limit of 1 still takes all 16.
    const std::uint64_t perRange =
        preferred * std::max<std::uint64_t>(1, rangeBytes / (std::uint64_t(preferred) * planeBytes));
    // A volume with fewer planes than a full range needs a buffer for those planes only.
    const std::uint32_t rangePlanes = static_cast<std::uint32_t>(std::min<std::uint64_t>(perRange, planes));
    auto values = tarvane::allocateHostArray<double>(layout.planeElements() * rangePlanes, "the planes being converted");

    {
        // The enclosing block ends the progress display before the file is finished and the
        // closing line printed.
        progressReporter progress("Converting", planes);
        for (std::uint32_t z0 = 0; z0 < planes; z0 += rangePlanes) {
            // The last range may be shorter: 20 planes in ranges of 8 are passed on as 8, 8 and 4.
            const std::uint32_t z1 = std::min(planes, z0 + rangePlanes);
            reader.readPlanes(z0, z1, values.get());
            writer.writePlanes(values.get(), z1 - z0);
            progress.advance(z1 - z0, "plane " + std::to_string(z1) + " of " + std::to_string(planes));
        }
    }
    // Must follow the last writePlanes; the closing line is printed only once this has returned.
    writer.finish();
    std::cout << "Wrote " << out << " (" << layout.dims[0] << " x " << layout.dims[1] << " x " << planes << ", "
              << tarvane::elementTypeName(layout.type) << ")" << std::endl;
}

// Arguments are checked completely before convert opens any file. A repeated option keeps its last
// value.
int run(int argc, char** argv)
{
    if (const std::optional<int> answered = answerStandardOptions(help, argc, argv, {"--type", "--codec"}))
        return *answered;
    std::vector<std::string> files;
    std::optional<tarvane::elementType> type;
    std::optional<tarvane::volumeCompression> compression;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--type" || arg == "--codec") {
            // answerStandardOptions lets an option without its value pass, so the check is made
            // here, before argv is read beyond its last argument.
            if (i + 1 == argc)
                return refuseCommandLine(help, arg + " needs a value");
            const std::string value = argv[++i];
            // The assignment is part of the test: an unknown name yields an empty optional and is
            // refused, a known one stays in type for convert.
            if (arg == "--type" && !(type = tarvane::elementTypeNamed(value)))
                return refuseCommandLine(help, "unknown element type " + value);
            if (arg == "--codec" && !(compression = tarvane::volumeCompressionNamed(value)))
                return refuseCommandLine(help, "unknown codec " + value);
            continue;
        }
        // Unknown options were refused above, so what arrives here is a plain argument, including
        // a lone "-" or one like "-3".
        files.push_back(arg);
    }
    if (files.size() != 2)
        return refuseCommandLine(help, "an input and an output file are needed");
    convert(files[0], files[1], type, compression);
    return 0;
}

}  // namespace

// run's return value becomes the exit status, while errors thrown during the conversion are left
// to runReportingErrors.
int main(int argc, char** argv)
{
    return tarvane::runReportingErrors([&] { return run(argc, argv); });
}
