#include "pipeline/driverArguments.h"

#include <climits>
#include <string>
#include <vector>

int atoiValue(const char* text)
{
    if (text == nullptr)
        return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    return static_cast<int>(value);
}

driverArguments parseDriverArguments(int argc, const char* const* argv, const std::string& defaultParameterFile)
{
    driverArguments args;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--check") {
            positional.push_back(argv[i]);
            continue;
        }
        args.check = true;
        if (i + 1 < argc)
            positional.insert(positional.begin(), argv[++i]);
    }
    args.parameterFile = !positional.empty() ? positional[0] : defaultParameterFile;
    if (positional.size() > 1)
        args.maxGPUs = atoiValue(positional[1].c_str());
    return args;
}

std::string driverHelpText(const std::string& program, const std::string& purpose,
                           const std::string& defaultParameterFile)
{
    const bool slabs = program == "tarvane_slabs";
    return "Usage: " + program + " [parameterFile [maxGPUs]]" +
           (slabs ? " [--weights [--view i]] [--slabs a-b] [--assemble] [--plan]" : "") + "\n"
           "       " + program + " --check parameterFile [maxGPUs]\n"
           "       " + program + " --help | --version\n" +
           purpose +
           "\n"
           "Arguments:\n"
           "  parameterFile  the XML parameter file (default: " + defaultParameterFile +
           " in the working directory)\n"
           "  maxGPUs        use only the first maxGPUs GPUs; 0, negative or absent: every usable one. Without\n"
           "                 a CUDA GPU the program runs on all CPU cores.\n"
           "  --check        read the views' headers and the PSFs only and print the output frame, every view's\n"
           "                 footprint, the PSFs' centring, the blocks, the memory both programs need beside the\n"
           "                 limits, and the deconvolution's time from an FFT timing; WARNING lines for suspicious\n"
           "                 values. Status 0 when the run can start, else the status the run would end with.\n"
           "\n"
           "Parameter file (element and attribute names in any letter case):\n"
           "  <document>\n"
           "    <view imgFilename=\"view0.tif\" psfFilename=\"psf0.tif\" A=\"1 0 0 0 0 1 0 0 0 0 2 0 0 0 0 1\"/>\n"
           "    <view .../>                     one per view; view 0 is the reference\n"
           "    <deconvolution numIter=\"40\"/>  optional\n"
           "    <output file=\"fused.tif\"/>     optional\n"
           "  </document>\n"
           "  view           imgFilename      the view: a vxs file or a TIFF stack (told apart by content),\n"
           "                                  any integer or float element type\n"
           "                 psfFilename      its PSF, sampled like the reference frame, centred\n"
           "                 A                16 numbers: the 4 x 4 affine matrix, row by row, that maps the\n"
           "                                  view's voxel positions (1-based, x and y exchanged) to the\n"
           "                                  reference frame's; view 0's is the identity with the z scale\n"
           "                                  (z spacing / xy spacing) as its 11th number\n"
           "                 affine           instead of A (every view the same): 12 numbers, the 3 x 4 matrix\n"
           "                                  row by row that maps the view's 0-based voxel (x, y, z) to world\n"
           "                                  (x, y, z) in output voxels, as registration tools write it\n"
           "                 psfFrame         output (default): the PSF is sampled like the output frame;\n"
           "                                  view: like its view, resampled by the view's matrix\n"
           "  deconvolution  numIter          40      Lucy-Richardson iterations\n"
           "                 lambdaTV         0.0001  total-variation weight, 0 for none\n"
           "                 imBackground     100     background subtracted from the views (their units)\n"
           "                 weightThreshold  0       floor of the contrast weights (0 to 1)\n"
           "                 blockZsize       -1      output planes per slab" +
           std::string(slabs ? " (required)\n" : " (tarvane_slabs only)\n") +
           "                 saveAsUINT16     1       0: default result as raw float32 (tarvane only)\n"
           "                 prefix           empty   text in the default result name\n"
           "                 verbose          0       above 0: debug volumes beside the parameter file\n"
           "                 psfFrame         output  every view's psfFrame (a view's own overrides it)\n"
           "  output         file                     the result: .tif/.tiff (an ImageJ stack) or .vxs\n"
           "                 type             float32 or uint16 (scaled from the result's range to\n"
           "                                          0-16384; the scaling is kept in the file)\n"
           "                 frame            view0   with affine: view0 (view 0's box of the world) or union\n"
           "                                          (every view's; allowed without file)\n"
           "  Relative paths are looked up in the working directory, then in the parameter file's folder;\n"
           "  an output found in neither is written to the parameter file's folder.\n"
           "\n"
           "Result: with <output>, the output frame (view 0's x and y extents, its z extent times the z\n"
           "scale) with its voxel size (view 0's, z divided by the z scale). Without it, beside view 0:\n"
           "<imgFilename of view 0>_tarvane_<prefix>_iter<numIter>_lambdaTV<lambdaTV x 1e6>.vxs, 16-bit\n"
           "scaled" +
           std::string(slabs ? "" : " (.raw float32 with saveAsUINT16=\"0\")") +
           ", in extents padded to FFT-friendly sizes.\n"
           "\n"
           "Exit status (the README lists every one):\n"
           "  0    the result is written\n"
           "  1    no usable device, or a device error\n"
           "  2    a view or PSF cannot be read, or a matrix is singular" +
           std::string(slabs ? "; blockZsize missing or not above 0\n" : "\n") +
           "  3    the output cannot be written, or the z scale gives no usable depth" +
           std::string(slabs ? ";\n       blockZsize too short for the PSFs' overlap\n" : "\n") +
           "  9    not enough memory\n"
           "  255  an unusable command line or parameter file\n";
}
