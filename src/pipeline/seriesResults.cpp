/*
 * Decides for each run of a series whether its result on disk can be kept, and fuses the rest one
 * after the other. A result counts as finished only through its mark, a small file beside it
 * holding the fingerprint of its inputs and settings, so the mark has to be written after the
 * result and never before. The pair loop looks for a marked part first, then for the pair in an
 * older joined file, and calls the given fusion function last. When a 5D file is asked for, the
 * parts are joined and removed at the end.
 */
#include "pipeline/seriesResults.h"

#include "backend/error.h"
#include "pipeline/driverSteps.h"
#include "pipeline/processClock.h"
#include "plan/datasetViews.h"
#include "plan/runPlan.h"
#include "views/formatText.h"
#include "views/seriesVolume.h"
#include "vxs_atomic_file.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

namespace {

std::string fingerprintPath(const std::string& resultPath) { return resultPath + ".fingerprint"; }

}  // namespace

// The element type is added only for a run with an output element, so the same inputs written as
// another type give another fingerprint and the older result is not kept.
std::string resultFingerprint(const runParameters& p)
{
    std::string text = "series " + resultInputsText(p, inputFileIdentity);
    if (p.output)
        text += formatText(" output %s", tarvane::elementTypeName(p.output->type));
    return settingsFingerprint(text);
}

// Every doubt counts as unfinished: a file system error makes is_regular_file return false, and a
// fingerprint file that cannot be opened reads as empty text, which never equals a text ending in
// a newline.
bool isFinishedResult(const std::string& resultPath, const std::string& fingerprint)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(resultPath, ec))
        return false;
    std::ifstream in(fingerprintPath(resultPath));
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return kept == fingerprint + "\n";
}

// The newline written here is part of what isFinishedResult compares, so both must change
// together. Failing to open, a short write and a failed commit all throw, which ends the run
// although the result itself is there.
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

namespace {

std::vector<std::string> linesOf(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The 5D file from its parts, marked with the pairs' fingerprints; then the parts go.
void joinParts(const std::string& volume, const std::vector<std::pair<int, int>>& series,
               const std::vector<std::string>& fingerprints)
{
    std::vector<std::string> parts;
    std::string text;
    std::set<int> timepoints, channels;
    for (std::size_t k = 0; k < series.size(); ++k) {
        parts.push_back(seriesPartName(volume, series[k].first, series[k].second));
        // Newlines go between the fingerprints only, since markFinishedResult adds the last one.
        // Three pairs give "f0\nf1\nf2" here and three lines in the file, the count that
        // fuseDatasetSeries compares with the number of pairs.
        text += fingerprints[k] + (k + 1 < series.size() ? "\n" : "");
        timepoints.insert(series[k].first);
        channels.insert(series[k].second);
    }
    const std::int64_t t = readClockTicks();
    std::cout << "Writing the series to " << volume << " (" << timepoints.size() << " time points x "
              << channels.size() << " channels)" << std::endl;
    tarvane::joinSeriesVolume(parts, static_cast<std::uint32_t>(channels.size()),
                              static_cast<std::uint32_t>(timepoints.size()), volume);
    // Parts are removed only after the joined file and its mark are written; if either step
    // throws, the loop below is not reached.
    markFinishedResult(volume, text);
    for (const std::string& part : parts) {
        std::error_code ignored;  // a part left behind only costs disk space
        std::filesystem::remove(part, ignored);
        forgetFinishedResult(part);
    }
    printTook(t);
}

}  // namespace

void fuseDatasetSeries(const std::string& parameterFile, const std::vector<std::pair<int, int>>& series,
                       const std::function<void(fusionRun&)>& fusePair)
{
    const std::int64_t start = readClockTicks();
    std::size_t computed = 0;
    std::string volume;
    std::vector<std::string> fingerprints(series.size());
    // Pairs a finished 5D file holds already: kept when it holds every pair, else fused again.
    std::vector<std::size_t> inVolume;
    std::vector<std::string> volumeLines;
    auto fuse = [&](std::size_t k) {
        const auto [timepoint, channel] = series[k];
        fusionRun r;
        r.parameters.datasetPair = series[k];
        readParameters(r, parameterFile);
        fingerprints[k] = resultFingerprint(r.parameters);
        const std::string& result = r.parameters.output->file;
        // The first pair alone sets the name of the 5D file, and the lines of its older
        // fingerprint file are read here, before any pair is compared with them.
        if (k == 0 && !r.parameters.seriesVolume.empty()) {
            volume = r.parameters.seriesVolume;
            std::error_code ec;
            if (std::filesystem::is_regular_file(volume, ec))
                volumeLines = linesOf(volume + ".fingerprint");
        }
        // A part that cannot join the first stops the series at once, not after the last pair.
        auto joinable = [&] {
            // The first part may not exist, as when pair 0 was found in the older 5D file; there
            // is then nothing to compare with.
            const std::string first = volume.empty() ? "" : seriesPartName(volume, series[0].first, series[0].second);
            std::error_code ec;
            if (k > 0 && !first.empty() && std::filesystem::is_regular_file(first, ec))
                tarvane::requireJoinableParts(result, first);
        };
        std::cout << "Time point " << timepoint << ", channel " << channel << ": " << k + 1 << " of " << series.size();
        if (isFinishedResult(result, fingerprints[k])) {
            std::cout << ", kept " << result << " (finished earlier from the same inputs and settings)" << std::endl;
            joinable();
            return;
        }
        // Pair k is taken from the older 5D file only if all pairs before it were too, so inVolume
        // holds 0 to k - 1 without gaps. One fused or kept part ends this for the pairs that
        // follow.
        if (volumeLines.size() == series.size() && volumeLines[k] == fingerprints[k] && computed == 0 &&
            inVolume.size() == k) {
            std::cout << ", in " << volume << " (finished earlier from the same inputs and settings)" << std::endl;
            inVolume.push_back(k);
            return;
        }
        if (computed > 0) {
            // The pairs still to fuse at the mean time of those fused so far.
            const double secondsPerPair = (readClockTicks() - start) / 1e7 / static_cast<double>(computed);
            std::cout << ", about " << static_cast<long long>(secondsPerPair * static_cast<double>(series.size() - k))
                      << " s left";
        }
        std::cout << std::endl;
        fusePair(r);
        markFinishedResult(result, fingerprints[k]);
        ++computed;
        joinable();
    };
    for (std::size_t k = 0; k < series.size(); ++k)
        fuse(k);
    if (volume.empty() || inVolume.size() == series.size())
        return;
    // The 5D file held only some of the pairs as they are now: those are fused again for the new one.
    volumeLines.clear();
    // Each k in inVolume is below its size, so the test inVolume.size() == k fails for all of
    // them: they are fused, and the vector does not grow while this loop walks it.
    for (const std::size_t k : inVolume)
        fuse(k);
    joinParts(volume, series, fingerprints);
}
