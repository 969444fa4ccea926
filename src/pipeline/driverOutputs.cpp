#include "pipeline/driverOutputs.h"

#include "plan/zSlabPartition.h"
#include "views/resultFileName.h"

std::string debugViewName(const std::string& parameterFile, int j)
{
    return parameterFile + "_debug_img_" + std::to_string(j) + ".vxs";
}

std::vector<std::string> wholeVolumeOutputs(const runParameters& p, const std::string& parameterFile)
{
    const std::string baseName = resultBaseName(p.imgFilename[0], p.prefix, p.numIter, p.lambdaTV);
    std::vector<std::string> names;
    if (p.output)
        names = {p.output->file};
    else if (p.saveAsUINT16)
        names = {baseName + ".vxs"};
    else
        names = {baseName + ".raw", baseName + ".raw.txt"};
    if (!p.seriesVolume.empty())
        names.push_back(p.seriesVolume);
    for (int j = 0; p.verbose > 0 && j < p.numViews; ++j)
        names.push_back(debugViewName(parameterFile, j));
    return names;
}

std::string slabResultName(const runParameters& p)
{
    return p.output ? p.output->file : resultBaseName(p.imgFilename[0], p.prefix, p.numIter, p.lambdaTV) + ".vxs";
}

std::vector<std::string> slabOutputs(const runParameters& p, const std::string& parameterFile, std::size_t numSlabs)
{
    std::vector<std::string> names = {slabResultName(p)};
    if (!p.seriesVolume.empty())
        names.push_back(p.seriesVolume);
    for (std::size_t s = 0; p.verbose > 0 && s < numSlabs; ++s)
        for (int j = 0; j < p.numViews; ++j)
            for (const char* kind : {"img", "weigths"})
                names.push_back(slabDebugFileName(parameterFile, kind, j, static_cast<int>(s)));
    return names;
}
