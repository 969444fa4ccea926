#include "pipeline/seriesResults.h"

#include "backend/error.h"
#include "pipeline/slabParts.h"
#include "views/formatText.h"
#include "vxs_atomic_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

std::string fingerprintPath(const std::string& resultPath) { return resultPath + ".fingerprint"; }

}  // namespace

std::string resultFingerprint(const runParameters& p)
{
    std::string text = "series result\n";
    for (int j = 0; j < p.numViews; ++j) {
        text += fileIdentity(p.imgFilename[j]) + "\n" + fileIdentity(p.psfFilename[j]) + "\n";
        for (double a : p.affine.empty() ? std::vector<double>(p.A[j].begin(), p.A[j].end())
                                         : std::vector<double>(p.affine[j].begin(), p.affine[j].end()))
            text += formatText(" %a", a);
        text += p.psfInViewFrame[j] ? " view\n" : " output\n";
    }
    text += formatText("numIter %d lambdaTV %a imBackground %a weightThreshold %a update %d fftPlanning %d frame %d",
                       p.numIter, static_cast<double>(p.lambdaTV), static_cast<double>(p.imBackground),
                       static_cast<double>(p.weightThreshold), static_cast<int>(p.update),
                       static_cast<int>(p.fftPlanning), static_cast<int>(p.frame));
    if (p.outputBox)
        text += formatText(" box %a %a %a %lld %lld %lld", p.outputBox->origin[0], p.outputBox->origin[1],
                           p.outputBox->origin[2], static_cast<long long>(p.outputBox->extents[0]),
                           static_cast<long long>(p.outputBox->extents[1]),
                           static_cast<long long>(p.outputBox->extents[2]));
    if (p.output)
        text += formatText(" output %s", tarvane::elementTypeName(p.output->type));
    return settingsFingerprint(text);
}

bool isFinishedResult(const std::string& resultPath, const std::string& fingerprint)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(resultPath, ec))
        return false;
    std::ifstream in(fingerprintPath(resultPath));
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return kept == fingerprint + "\n";
}

void markFinishedResult(const std::string& resultPath, const std::string& fingerprint)
{
    vxs_atomicFile out;
    const std::string text = fingerprint + "\n";
    if (!out.open(fingerprintPath(resultPath)) ||
        std::fwrite(text.data(), 1, text.size(), out.file()) != text.size() || !out.commit())
        throw tarvane::error(tarvane::statusVolumeWrite, "ERROR: cannot write " + fingerprintPath(resultPath));
}
