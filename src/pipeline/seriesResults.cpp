#include "pipeline/seriesResults.h"

#include "backend/error.h"
#include "plan/runPlan.h"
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
    std::string text = "series " + resultInputsText(p, inputFileIdentity);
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
        throw tarvane::error(tarvane::status::refusedData, "ERROR: cannot write " + fingerprintPath(resultPath));
}

void forgetFinishedResult(const std::string& resultPath)
{
    std::error_code ignored;  // a mark left behind only names a result that is complete
    std::filesystem::remove(fingerprintPath(resultPath), ignored);
}
