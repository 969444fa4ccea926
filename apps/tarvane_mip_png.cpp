// tarvane_mip_png: orthogonal maximum-intensity projections of volumes, side by side, as one PNG.
//
// Each volume becomes one panel: the xy projection, the xz projection below it and the zy
// projection to its right. All panels share one intensity scale (the smallest value of all volumes
// black, the largest white), so they can be compared; a panel may carry a label above it.
#include "backend/error.h"
#include "labelFont.h"
#include "projectionPicture.h"
#include "standardOptions.h"
#include "views/volumeFile.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {


const programHelp help{
    "tarvane_mip_png",
    "Usage: tarvane_mip_png <output.png> [--label TEXT] <volume> [[--label TEXT] <volume> ...]\n"
    "       tarvane_mip_png --help | --version\n"
    "Draws orthogonal maximum-intensity projections of 3D volumes side by side into one 8-bit grey PNG:\n"
    "per volume a panel with the xy projection, the xz projection below it and the zy projection to\n"
    "its right. All panels share one intensity scale: the smallest value of all volumes is black, the\n"
    "largest white.\n"
    "  <output.png>   the picture to write\n"
    "  <volume>       a vxs file or a TIFF stack (told apart by content), any element type\n"
    "  --label TEXT   a label drawn above the panel of the volume that follows (letters, digits,\n"
    "                 space and , . - _ ( ) : /; letters are drawn in lower case)\n"
    "Exit status: 0 written, 2 wrong arguments, a volume that cannot be read or a PNG that cannot be\n"
    "written, 9 not enough memory.\n",
    tarvane::status::unusableInput};

volume readVolume(const std::string& path)
{
    tarvane::volumeReader reader(path);
    const tarvane::volumeInfo& info = reader.info();
    volume v;
    v.nx = info.dims[0];
    v.ny = info.dims[1];
    v.nz = info.dims[2];
    v.values.resize(static_cast<std::size_t>(info.planeElements() * info.dims[2]));
    reader.readPlanes(0, info.dims[2], v.values.data());
    return v;
}

// The whole program; main reports what escapes it.
int drawProjections(int argc, char** argv)
{
    if (const std::optional<int> answered = answerStandardOptions(help, argc, argv, {"--label"}))
        return *answered;
    std::string output;
    std::vector<volume> volumes;
    std::string label;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--label") {
            if (i + 1 == argc)
                return refuseCommandLine(help, "--label needs a text");
            label = argv[++i];
            for (char c : label)
                if (glyphOf(c) == nullptr)
                    return refuseCommandLine(help, std::string("the labels cannot show the character '") + c + "'");
        } else if (output.empty()) {
            output = arg;
        } else {
            volumes.push_back(readVolume(arg));
            volumes.back().label = label;
            label.clear();
        }
    }
    if (volumes.empty())
        return refuseCommandLine(help, "an output picture and at least one volume are needed");

    int width = 0, height = 0;
    writeProjectionPicture(output, volumes, width, height);
    std::printf("Wrote %s (%d x %d)\n", output.c_str(), width, height);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return tarvane::runReportingErrors([&] { return drawProjections(argc, argv); });
}
