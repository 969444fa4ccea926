/*
 * Runs one fusion as three steps that pass their data on through part files: contrast weights per
 * view, deconvolved slabs, and the assembled result. Because each step looks for its input on disk
 * and checks it against descriptions made from the run plan, the steps can run in one process or
 * in several, but in this order. Parts that are already there and match are reused, which is how a
 * stopped run resumes. The assembly reads the slabs back plane by plane, marks the result complete
 * and only then removes the part folder.
 */
#include "pipeline/slabJobs.h"

#include <malloc.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "backend/error.h"
#include "pipeline/driverArguments.h"
#include "pipeline/driverSteps.h"
#include "pipeline/processClock.h"
#include "pipeline/progressReporter.h"
#include "pipeline/seriesResults.h"
#include "pipeline/slabParts.h"
#include "pipeline/slabScheduler.h"
#include "pipeline/streamedWeights.h"
#include "views/formatText.h"
#include "views/resultOutput.h"
#include "views/volumeFile.h"

namespace {


// A count written with digits only, or -1.
std::int64_t countFrom(const std::string& text)
{
    // Nine digits at most keep the value at or below 999999999, so std::stoll cannot overflow and
    // the cast to int for --view loses nothing. Signs, blanks and empty text give -1, which the
    // callers treat as a refusal.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoll(text);
}

}  // namespace

// The threshold of 1 << 20 is 1 MiB; setting it by hand also turns off the rising default. Call
// this before worker threads start, since the arena limit holds back new arenas but does not take
// away those already made.
void useSlabJobHeap()
{
    // Buffers of a slab or of a range of weight planes come and go for every view and slab. Mapped
    // each on its own, they go back to the system when released; the heap's default, a threshold
    // that rises with the largest buffer freed, keeps them in a heap that only grows. And one heap
    // for all threads: a thread's own would reserve 64 MiB of address space, which counts against
    // an address-space limit (ulimit -v) while holding next to nothing, as the workers allocate
    // little.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_ARENA_MAX, 1);
}

// Returns an empty string on success, else the message for the user. The caller's options are
// assigned only at the end, so a refused command line leaves them as they were, while positional
// may by then be partly filled. Words that are not known options, misspelled ones included, land
// in positional after the program name.
std::string parseSlabJobOptions(int argc, const char* const* argv, slabJobOptions& options,
                                std::vector<const char*>& positional)
{
    slabJobOptions o;
    bool viewGiven = false;
    positional.assign(argv, argv + std::min(argc, 1));
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool valueFollows = i + 1 < argc;
        if (arg == "--weights") {
            o.weights = true;
        } else if (arg == "--view") {
            // The increment of i consumes the value, so it is not read as an option of its own. A
            // missing value becomes -1 and is refused like a malformed one.
            o.view = valueFollows ? static_cast<int>(countFrom(argv[++i])) : -1;
            if (o.view < 0)
                return "--view needs a view number";
            viewGiven = true;
        } else if (arg == "--slabs") {
            const std::string range = valueFollows ? argv[++i] : "";
            const std::size_t dash = range.find('-');
            o.slabs = true;
            // "3-7" gives 3 and 7, and "5" without a dash gives 5 for both. An open end such as
            // "3-" or "-3" leaves an empty half, which countFrom turns into -1, so the check below
            // refuses it.
            o.firstSlab = countFrom(range.substr(0, dash));
            o.lastSlab = dash == std::string::npos ? o.firstSlab : countFrom(range.substr(dash + 1));
            if (o.firstSlab < 0 || o.lastSlab < o.firstSlab)
                return "--slabs needs a range of slab numbers a-b with a <= b, not \"" + range + "\"";
        } else if (arg == "--pair") {
            o.pair = valueFollows ? countFrom(argv[++i]) : -1;
            if (o.pair < 0)
                return "--pair needs the number of a (time point, channel) pair";
        } else if (arg == "--assemble") {
            o.assemble = true;
        } else if (arg == "--plan") {
            o.plan = true;
        } else {
            positional.push_back(argv[i]);
        }
    }
    // Tested after the loop so that --view may stand before or after --weights.
    if (viewGiven && !o.weights)
        return "--view goes with --weights";
    options = o;
    return "";
}

std::string slabJobHelpText()
{
    return "\n"
           "Steps, each of which may run as a process of its own (all three in order when none is given):\n"
           "  --weights [--view i]  the contrast weights of every view (or of view i) into part files\n"
           "  --slabs a-b           deconvolve slabs a to b (numbered from 0; --slabs a for one) into part files\n"
           "  --assemble            the result from the slabs' part files\n"
           "  --plan                print the numbers of views and slabs and the memory of each job, nothing else\n"
           "  --pair k              of a dataset series, pair k only (numbered from 0 in the order --check lists\n"
           "                        them); --plan of a series prints the number of pairs and the first one's plan\n"
           "Part files live in <result>.parts beside the result and go once it is written; complete ones\n"
           "from an earlier run with the same settings and inputs are reused, so a stopped run resumes.\n";
}

namespace {

// The part files of a run and what each must be.
struct runParts {
    // Removed as a whole after the assembly, with everything in it.
    std::string folder;
    std::vector<partDescription> weights;  // per view
    std::vector<partDescription> slabs;    // per slab
};

// Paths, dimensions and texts follow from the plan and the result path alone, so separate
// processes with the same plan expect the same parts. The text of each part carries a fingerprint,
// which ties the file to the settings it was made from.
runParts describeParts(const runPlan& plan, const std::string& resultPath)
{
    runParts parts;
    parts.folder = partFolderOf(resultPath);
    for (std::size_t j = 0; j < plan.viewExtents.size(); ++j) {
        const volumeExtents& view = plan.viewExtents[j];
        parts.weights.push_back({weightsPartPath(parts.folder, static_cast<int>(j)),
                                 {static_cast<std::uint32_t>(view[0]), static_cast<std::uint32_t>(view[1]),
                                  static_cast<std::uint32_t>(view[2])},
                                 formatText("tarvane weights of view %zu, settings %s", j,
                                            plan.weightsFingerprints[j].c_str())});
    }
    for (std::size_t s = 0; s < plan.slabs.size(); ++s) {
        const zSlab& slab = plan.slabs[s].slab;
        // The bounds of the slab go into its fingerprint because its number alone does not say
        // which planes it covers: when the volume is cut differently, slab 2 is another piece and
        // an older part for it must not match.
        const std::string settings =
            plan.resultFingerprint + formatText("\nplanes %lld to %lld, claims %lld to %lld",
                                                static_cast<long long>(slab.lowerBound),
                                                static_cast<long long>(slab.upperBound),
                                                static_cast<long long>(slab.zStart), static_cast<long long>(slab.zNext));
        // The z size counts the claimed planes only. The other planes of a slab are needed while
        // it is deconvolved, but are not stored.
        parts.slabs.push_back({slabPartPath(parts.folder, static_cast<int>(s)),
                               {static_cast<std::uint32_t>(plan.outDims[0]), static_cast<std::uint32_t>(plan.outDims[1]),
                                static_cast<std::uint32_t>(slab.numClaimed())},
                               formatText("tarvane slab %zu, settings %s", s, settingsFingerprint(settings).c_str())});
    }
    return parts;
}

// Handles views first to last, both included. The weights go straight to the part file and are not
// handed back in memory; computeSlabs finds them by path.
void computeWeights(fusionRun& r, const runParts& parts, int first, int last)
{
    const runParameters& p = r.parameters;
    const weightSettings settings{p.anisotropyZ, p.weightThreshold};
    for (int j = first; j <= last; ++j) {
        const partDescription& part = parts.weights[j];
        if (isCompletePart(part)) {
            std::cout << "Reusing the weights of view " << j << " from " << part.path << std::endl;
            continue;
        }
        const std::int64_t t = readClockTicks();
        std::cout << "Calculating constrast weights for view " << j << " in GPU" << std::endl;
        writeStreamedWeights(viewFilesOf(p, j), part.path, part.metadata, settings, r.devices.deviceWithMostMemory(),
                             streamedWeightsSlabPlanes(p.anisotropyZ));
        printTook(t);
    }
}

[[noreturn]] void missingPart(const std::string& what, const partDescription& part, const std::string& remedy)
{
    tarvane::fail(tarvane::status::unusableInput, "ERROR: ", what,
                  " has no complete part file from these settings and inputs: ", part.path, " (", remedy, ")");
}

// Deconvolves slabs first to last, both included, and writes the claimed planes of each. The
// weights of all views are checked before the first slab, so a missing file stops the step before
// any slab is worked on, even when the slabs themselves could be reused.
void computeSlabs(fusionRun& r, const std::string& parameterFile, const runParts& parts, std::int64_t first,
                  std::int64_t last)
{
    std::vector<std::string> weightFiles;
    for (std::size_t j = 0; j < parts.weights.size(); ++j) {
        if (!isCompletePart(parts.weights[j]))
            missingPart("the weights of view " + std::to_string(j), parts.weights[j], "run --weights first");
        weightFiles.push_back(parts.weights[j].path);
    }
    const runPlan& plan = r.plan;
    const std::int64_t plane = plan.outDims[0] * plan.outDims[1];
    progressReporter progress("Slabs", static_cast<double>(last - first + 1));
    for (std::int64_t s = first; s <= last; ++s) {
        const partDescription& part = parts.slabs[s];
        const zSlab& slab = plan.slabs[s].slab;
        // Progress counts slabs from 1 while the options and the notes count from 0: s = 3 of 10
        // slabs reads "slab 4 of 10".
        const std::string done = "slab " + std::to_string(s + 1) + " of " + std::to_string(plan.slabs.size());
        if (isIntactPart(part)) {
            progress.note("Reusing slab " + std::to_string(s) + " from " + part.path);
            progress.advance(1.0, done + " reused", true);
            continue;
        }
        deconvolveSlab(r, weightFiles, parameterFile, static_cast<int>(s));
        // Skips the guard planes and the planes ahead of the claimed ones. With a guard of 2, a
        // blockOffset of 10 and planes of 512 x 512, the part starts 12 * 262144 = 3145728 values
        // into J; its described dimensions say how much follows.
        writePart(part, r.result.J.get() + (r.plan.slabGuard + slab.blockOffset) * plane);
        // Releases the slab's volume once it is on disk, so that it is not held beside the next
        // one.
        r.result.J.reset();
        progress.advance(1.0, done + " done", true);
    }
}

// The claimed planes of the slabs, read part by part.
class assembledPlanes {
public:
    // Keeps references only, so the parts and the plan must outlive this object.
    assembledPlanes(const runParts& parts, const runPlan& plan) : parts_(parts), plan_(plan) {}

    // Fills out with planes z0 up to but not including z1, one after the other, across as many
    // slabs as needed. With claims 0 to 40 and 40 to 80, a request for 30 to 50 reads planes 30 to
    // 40 of the first part, moves out on by 10 planes, then reads planes 0 to 10 of the second.
    void operator()(std::uint32_t z0, std::uint32_t z1, float* out)
    {
        const std::uint64_t plane = static_cast<std::uint64_t>(plan_.outDims[0] * plan_.outDims[1]);
        for (std::int64_t z = z0; z < z1;) {
            // The search starts at the slab used last, so requests in rising z take a step or
            // none. It relies on claims that follow each other without gaps and on z lying below
            // the last slab's zNext, as the loops do not check the index.
            std::size_t s = current_;
            while (plan_.slabs[s].slab.zNext <= z)
                ++s;
            while (plan_.slabs[s].slab.zStart > z)
                --s;
            // The file stays open between calls and is replaced only when another slab is needed.
            // The test of reader_ covers the first call, where s may already equal current_.
            if (!reader_ || s != current_) {
                current_ = s;
                reader_ = std::make_unique<tarvane::volumeReader>(parts_.slabs[s].path);
            }
            const zSlab& slab = plan_.slabs[s].slab;
            const std::int64_t end = std::min<std::int64_t>(z1, slab.zNext);
            // Planes in a part count from its first claimed plane, hence the subtraction of
            // zStart.
            reader_->readPlanes(static_cast<std::uint32_t>(z - slab.zStart), static_cast<std::uint32_t>(end - slab.zStart),
                                out);
            out += plane * static_cast<std::uint64_t>(end - z);
            z = end;
        }
    }

private:
    const runParts& parts_;
    const runPlan& plan_;
    // The slab whose part reader_ has open, and the starting point of the next search.
    std::size_t current_ = 0;
    std::unique_ptr<tarvane::volumeReader> reader_;
};

// The one place where the format of the assembled result is chosen: the file of the output
// element when the parameter file has one, else a 16-bit vxs file scaled from the result's range,
// as the whole-volume driver writes them.
void writeAssembledResult(const fusionRun& r, const std::string& resultPath, const runParts& parts)
{
    const runPlan& plan = r.plan;
    const std::uint32_t dims[3] = {static_cast<std::uint32_t>(plan.outDims[0]),
                                   static_cast<std::uint32_t>(plan.outDims[1]),
                                   static_cast<std::uint32_t>(plan.outDims[2])};
    // Passed on with std::ref because the unique_ptr member makes the class impossible to copy,
    // and so that the open reader is kept from call to call. It lives until the write calls below
    // have returned.
    assembledPlanes planes(parts, plan);
    if (r.parameters.output)
        writeOutputFile(r, std::ref(planes), dims);
    else
        reportResultWrite(resultPath,
                          [&] { writeVolumeUINT16(resultPath, std::ref(planes), dims, resultUINT16scale); });
}

// The parts, then the mark that the result is complete; leftovers only cost disk space.
void removeParts(const std::string& resultPath, const runParts& parts)
{
    std::error_code ignored;
    // The folder goes before the mark: while parts are going, the mark is what tells assemble that
    // the result is already complete.
    std::filesystem::remove_all(parts.folder, ignored);
    forgetFinishedResult(resultPath);
}

// The result is marked complete while its parts are removed, so that a run stopped during the
// removal is finished by the next --assemble instead of failing on the parts it had removed.
void assemble(const fusionRun& r, const std::string& resultPath, const runParts& parts)
{
    const std::string fingerprint = resultFingerprint(r.parameters);
    // All slabs are checked before anything is written, so a missing one leaves an existing result
    // untouched. The mark is consulted only when a part is missing; with all parts intact the
    // result is written again.
    for (std::size_t s = 0; s < parts.slabs.size(); ++s)
        if (!isIntactPart(parts.slabs[s])) {
            if (isFinishedResult(resultPath, fingerprint)) {
                std::cout << "Kept " << resultPath << " (assembled earlier from the same inputs and settings)"
                          << std::endl;
                removeParts(resultPath, parts);
                return;
            }
            missingPart("slab " + std::to_string(s), parts.slabs[s],
                               "run --slabs " + std::to_string(s) + " first");
        }
    writeAssembledResult(r, resultPath, parts);
    // Must stay between the writing and the removal. Earlier it would vouch for an unfinished
    // result, and later a stop during the removal would leave neither all the parts nor a mark.
    markFinishedResult(resultPath, fingerprint);
    removeParts(resultPath, parts);
}

}  // namespace

void runSlabJobs(fusionRun& r, const std::string& parameterFile, const std::string& resultPath,
                 const slabJobOptions& options)
{
    const runParameters& p = r.parameters;
    const runPlan& plan = r.plan;
    const std::int64_t numSlabs = static_cast<std::int64_t>(plan.slabs.size());
    // Returns before the part folder is made, so asking for the plan leaves nothing on disk.
    if (options.plan) {
        std::cout << "views " << p.numViews << "\nslabs " << numSlabs << "\nmemory --weights "
                  << plan.slabJobs.weights.total() << "\nmemory --slabs " << plan.slabJobs.slab.total()
                  << "\nmemory --assemble " << plan.slabJobs.assembly.total() << std::endl;
        return;
    }
    if (options.view >= p.numViews) {
        tarvane::fail(tarvane::status::refusedParameters, "ERROR: --view ", options.view, " asked of a run of ",
                      p.numViews, " views");
    }
    // A negative lastSlab stands for the last slab of the plan, which is known only here and not
    // while the options are parsed.
    const std::int64_t lastSlab = options.lastSlab < 0 ? numSlabs - 1 : options.lastSlab;
    if (lastSlab >= numSlabs) {
        tarvane::fail(tarvane::status::refusedParameters, "ERROR: --slabs up to ", lastSlab, " asked of a run of ",
                      numSlabs, " slabs (0 to ", numSlabs - 1, ")");
    }

    const runParts parts = describeParts(plan, resultPath);
    std::error_code error;
    std::filesystem::create_directories(parts.folder, error);
    // The error code decides, not the return value: create_directories also returns false when the
    // folder is already there, the usual case on resuming.
    if (error) {
        tarvane::fail(tarvane::status::refusedData, "ERROR: cannot make the folder of the part files ", parts.folder,
                      ": ", error.message());
    }
    if (options.runs(options.weights)) {
        // With --view 2 both ends are 2 and one view is computed; with no view given the range is
        // 0 to numViews - 1.
        const bool one = options.view >= 0;
        computeWeights(r, parts, one ? options.view : 0, one ? options.view : p.numViews - 1);
    }
    if (options.runs(options.slabs))
        computeSlabs(r, parameterFile, parts, options.firstSlab, lastSlab);
    // Comes last because it needs the part of every slab, including those made by other processes;
    // it stops with the number of the first one missing.
    if (options.runs(options.assemble))
        assemble(r, resultPath, parts);
}
