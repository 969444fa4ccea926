#include "backend/fftPlan.h"

#include "backend/deviceBackend.h"
#include "backend/error.h"
#include "backend/fftWisdom.h"
#include "backend/gpuRuntime.h"
#include "backend/hostThreads.h"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>

namespace {

const char* const sourceFile = "src/fftPlan.cpp";

// FFTW's planner keeps global state: plans are made and destroyed, and its wisdom handled, one at
// a time. Execution with the new-array functions is thread-safe and needs no lock.
std::mutex& plannerMutex()
{
    static std::mutex mutex;
    return mutex;
}

// FFTW's parallel loops: its jobs run on the host threads of the kernels.
void runFftwJobs(void* (*job)(char*), char* jobData, std::size_t jobBytes, int jobs, void*)
{
    gpu::runOnHostThreads(jobs, [=](std::int64_t j) { job(jobData + jobBytes * static_cast<std::size_t>(j)); });
}

void initialiseThreadsOnce()
{
    static const bool initialised = [] {
        if (fftwf_init_threads() == 0)
            return false;
        fftwf_threads_set_callback(runFftwJobs, nullptr);
        return true;
    }();
    if (!initialised)
        gpu::fatalRuntimeError("FFTW could not start its threads", sourceFile, __LINE__);
}

// Measuring pays: on an 8-core host the measured forward and inverse transforms of a 256^3 block
// took half the time of the estimated ones, and a deconvolution performs hundreds of them. The
// measuring itself (seconds to a minute per size) is paid once per size and machine, through the
// wisdom file, and never up front: a process that finds no measured plans for a size in the file
// transforms that size with estimated plans throughout and measures them for the file when it is
// done with them (see measureForLaterRuns). Measured plans may pick other algorithms than
// estimated ones (or than another measurement), so results differ between the rigors at rounding
// level; with the same wisdom file, repeated runs give the same result to the bit.
unsigned rigorFlags(fftPlanningRigor rigor)
{
    switch (rigor) {
    case fftPlanningRigor::estimate:
        return FFTW_ESTIMATE;
    case fftPlanningRigor::patient:
        return FFTW_PATIENT;
    case fftPlanningRigor::measure:
        break;
    }
    return FFTW_MEASURE;
}

const char* rigorWords(fftPlanningRigor rigor)
{
    return rigor == fftPlanningRigor::patient ? "measured patiently" : "measured";
}

}  // namespace

std::optional<fftPlanningRigor> fftPlanningRigorNamed(const std::string& name)
{
    if (name == "estimate")
        return fftPlanningRigor::estimate;
    if (name == "measure")
        return fftPlanningRigor::measure;
    if (name == "patient")
        return fftPlanningRigor::patient;
    return std::nullopt;
}

fftPlanningRigor effectiveFftPlanning(fftPlanningRigor chosen)
{
    const char* setting = std::getenv("TARVANE_FFT_PLANNING");
    if (setting == nullptr)
        return chosen;
    if (const std::optional<fftPlanningRigor> named = fftPlanningRigorNamed(setting))
        return *named;
    static std::once_flag warned;
    std::call_once(warned, [setting] {
        tarvane::warn(tarvane::textOf("TARVANE_FFT_PLANNING=", setting,
                                      " is not estimate, measure or patient; it is ignored"));
    });
    return chosen;
}

namespace {

// Measuring at the end of a process's use of a size may add this share of the time the plans were
// in use, or the floor when one is set, whichever is longer; a measurement that would take longer
// is abandoned (FFTW's time limit) and the size stays estimated until a longer run measures it.
// So a first run is never more than a tenth slower than one with estimated plans, short runs too.
constexpr double measuringShareOfUse = 0.1;

// Measuring a size takes the time of at least this many of its estimated transforms (40 to 160
// measured here at 128^3 and 256^3): with less time left it is not tried. FFTW reads its clock
// only between candidates, and a try that cannot finish overran a tenth of a 256^3 run on a loaded
// machine by several times.
constexpr double leastMeasuringInTransforms = 30;

// The floor: TARVANE_FFT_MEASURING_SECONDS when it is a number of seconds, else none (a floor
// would add more than the tenth to runs shorter than ten times it).
double measuringFloorSeconds()
{
    constexpr double standard = 0.0;
    const char* setting = std::getenv("TARVANE_FFT_MEASURING_SECONDS");
    if (setting == nullptr)
        return standard;
    char* end = nullptr;
    const double seconds = std::strtod(setting, &end);
    if (end != setting && *end == '\0' && seconds >= 0 && seconds <= 1e6)
        return seconds;
    static std::once_flag warned;
    std::call_once(warned, [setting] {
        tarvane::warn(tarvane::textOf("TARVANE_FFT_MEASURING_SECONDS=", setting,
                                      " is not a number of seconds; it is ignored"));
    });
    return standard;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using sizeKey = std::array<int, 4>;  // extents and rigor

// Sizes this process transforms with estimated plans because the wisdom file had no measured
// ones when it first planned them: it keeps to them, so that all of a run's transforms of a size
// are alike. Under the planner's lock.
std::set<sizeKey>& sizesEstimatedHere()
{
    static std::set<sizeKey> sizes;
    return sizes;
}

// FFTW cannot transform packed rows in place, so each transform is split at the plan's scratch
// spectrum (h = d0 / 2 + 1 complex values per row) into its x pass and its y-z pass, one on
// each side of the scratch, and the result lands in the buffer without any copy:
//   forward: x pass R2C, buffer (packed rows of d0) -> scratch (rows of h);
//            y-z pass C2C, scratch -> buffer, over all h columns at once;
//   inverse: y-z pass C2C, buffer -> scratch; x pass C2R, scratch -> buffer (packed rows).
//
// Plans are made per direction on first use: a plan object used for one direction only (one
// object per direction, as the engine holds them) never pays for the other. Measured plans come
// from the wisdom file when it has both directions; otherwise the size is estimated here, and
// measured for later runs when the object is destroyed: both directions at once, so that a size
// is measured in one go (and announced in one line). Buffers whose SIMD alignment differs from
// the planning arrays get plans of their own.
class fftwTransform final : public gpu::fftTransform {
public:
    fftwTransform(const std::uint32_t dims[3], fftPlanningRigor rigor)
        : d0(int(dims[0])), d1(int(dims[1])), d2(int(dims[2])), h(d0 / 2 + 1), rigor(effectiveFftPlanning(rigor))
    {
    }

    ~fftwTransform() override
    {
        std::lock_guard<std::mutex> lock(plannerMutex());
        for (passes* p : {&forwardPasses[0], &forwardPasses[1], &inversePasses[0], &inversePasses[1]})
            destroy(*p);
        if (estimatedSince)
            measureForLaterRuns(std::chrono::steady_clock::now() - *estimatedSince);
    }

    void forward(float* buffer, float* scratch) override
    {
        const passes& p = passesFor(true, buffer, scratch);
        fftwf_complex* const spectrum = reinterpret_cast<fftwf_complex*>(scratch);
        const auto start = std::chrono::steady_clock::now();
        fftwf_execute_dft_r2c(p.x, buffer, spectrum);
        fftwf_execute_dft(p.yz, spectrum, reinterpret_cast<fftwf_complex*>(buffer));
        countTransform(start);
    }

    void inverse(float* buffer, float* scratch) override
    {
        const passes& p = passesFor(false, buffer, scratch);
        fftwf_complex* const spectrum = reinterpret_cast<fftwf_complex*>(scratch);
        const auto start = std::chrono::steady_clock::now();
        fftwf_execute_dft(p.yz, reinterpret_cast<fftwf_complex*>(buffer), spectrum);
        fftwf_execute_dft_c2r(p.x, spectrum, buffer);
        countTransform(start);
    }

private:
    struct passes {
        fftwf_plan x = nullptr;
        fftwf_plan yz = nullptr;
    };

    // Where planning may write: a real (or complex) array of the buffer's alignment and the scratch.
    struct planningArrays {
        float* real;
        fftwf_complex* scratch;
        unsigned alignmentFlag;
    };

    int d0, d1, d2, h;
    fftPlanningRigor rigor;
    // [aligned, unaligned]
    passes forwardPasses[2], inversePasses[2];
    // When this object first planned the size with estimates although measured plans were asked
    // for: it then measures them for later runs when destroyed.
    std::optional<std::chrono::steady_clock::time_point> estimatedSince;
    // The transforms this object performed and their time: what one costs here, now.
    std::atomic<std::int64_t> transformCount{0}, transformNanoseconds{0};
    bool alignmentUsed[2] = {false, false};

    sizeKey key() const { return {d0, d1, d2, int(rigor)}; }

    void countTransform(std::chrono::steady_clock::time_point start)
    {
        transformNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - start).count();
        ++transformCount;
    }

    // The mean time of this object's transforms; 0 before the first.
    double secondsPerTransform() const
    {
        const std::int64_t count = transformCount.load();
        return count > 0 ? 1e-9 * double(transformNanoseconds.load()) / double(count) : 0.0;
    }

    static void destroy(passes& p)
    {
        for (fftwf_plan* plan : {&p.x, &p.yz})
            if (*plan != nullptr) {
                fftwf_destroy_plan(*plan);
                *plan = nullptr;
            }
    }

    // The passes of one direction for this buffer; made on first use. Called with the scratch's
    // `transforming` held.
    const passes& passesFor(bool forward, const float* buffer, float* scratchFloats)
    {
        const int unaligned = fftwf_alignment_of(const_cast<float*>(buffer)) != 0 ? 1 : 0;
        passes& p = forward ? forwardPasses[unaligned] : inversePasses[unaligned];
        if (p.x != nullptr)
            return p;

        std::lock_guard<std::mutex> lock(plannerMutex());
        initialiseThreadsOnce();
        fftwf_plan_with_nthreads(vxsProcessThreadCount());
        // Planning may overwrite its arrays: plan on a temporary buffer, never on the caller's.
        float* planningBuffer = fftwf_alloc_real(2 * std::size_t(h) * d1 * d2 + 2);
        if (planningBuffer == nullptr)
            gpu::fatalRuntimeError("out of memory", sourceFile, __LINE__);
        const planningArrays arrays{planningBuffer + unaligned, reinterpret_cast<fftwf_complex*>(scratchFloats),
                                    unaligned ? FFTW_UNALIGNED : 0u};
        alignmentUsed[unaligned] = true;
        if (rigor == fftPlanningRigor::estimate || !planFromKeptWisdom(unaligned, arrays)) {
            // Estimates depend on nothing measured: measured wisdom left in the planner would
            // otherwise stand in for them.
            fftwf_forget_wisdom();
            plan(p, forward, arrays, FFTW_ESTIMATE);
        }
        fftwf_free(planningBuffer);
        if (p.x == nullptr || p.yz == nullptr)
            gpu::fatalRuntimeError("FFTW could not plan the transform", sourceFile, __LINE__);
        return p;
    }

    // Both directions, when the planner's wisdom has all of their passes; otherwise none.
    bool planFromWisdom(int unaligned, const planningArrays& arrays, unsigned flags)
    {
        passes both[2];
        if (!planFromWisdom(arrays, flags, both))
            return false;
        forwardPasses[unaligned] = both[0];
        inversePasses[unaligned] = both[1];
        return true;
    }

    // Both directions into made (forward, inverse), when the planner's wisdom has all of their
    // passes; otherwise none.
    bool planFromWisdom(const planningArrays& arrays, unsigned flags, passes made[2])
    {
        passes& f = made[0];
        passes& i = made[1];
        plan(f, true, arrays, flags | FFTW_WISDOM_ONLY);
        plan(i, false, arrays, flags | FFTW_WISDOM_ONLY);
        if (f.x != nullptr && f.yz != nullptr && i.x != nullptr && i.yz != nullptr)
            return true;
        destroy(f);
        destroy(i);
        return false;
    }

    // Both passes of one direction; null plans when FFTW made none (with FFTW_WISDOM_ONLY: no
    // wisdom for them).
    void plan(passes& p, bool forward, const planningArrays& a, unsigned rigorFlag) const
    {
        const unsigned flags = rigorFlag | FFTW_DESTROY_INPUT | a.alignmentFlag;
        fftwf_complex* const complexArray = reinterpret_cast<fftwf_complex*>(a.real);
        const fftw_iodim xAxis{d0, 1, 1};
        const fftw_iodim packedRowsToSpectrum{d1 * d2, d0, h};
        const fftw_iodim spectrumToPackedRows{d1 * d2, h, d0};
        const fftw_iodim yzAxes[2] = {{d2, d1 * h, d1 * h}, {d1, h, h}};
        const fftw_iodim columns{h, 1, 1};
        if (forward) {
            p.x = fftwf_plan_guru_dft_r2c(1, &xAxis, 1, &packedRowsToSpectrum, a.real, a.scratch, flags);
            p.yz = fftwf_plan_guru_dft(2, yzAxes, 1, &columns, a.scratch, complexArray, FFTW_FORWARD, flags);
        } else {
            p.yz = fftwf_plan_guru_dft(2, yzAxes, 1, &columns, complexArray, a.scratch, FFTW_BACKWARD, flags);
            p.x = fftwf_plan_guru_dft_c2r(1, &xAxis, 1, &spectrumToPackedRows, a.scratch, a.real, flags);
        }
    }

    // Both directions from the wisdom FFTW holds, else from the wisdom file, unless this process
    // estimates the size; false (and the size estimated here from now on) when neither has them.
    bool planFromKeptWisdom(int unaligned, const planningArrays& arrays)
    {
        if (sizesEstimatedHere().count(key()) != 0)
            return false;
        const unsigned flags = rigorFlags(rigor);
        if (planFromWisdom(unaligned, arrays, flags))
            return true;
        fftWisdomSession::importFile();
        if (planFromWisdom(unaligned, arrays, flags))
            return true;
        sizesEstimatedHere().insert(key());
        if (!estimatedSince)
            estimatedSince = std::chrono::steady_clock::now();
        return false;
    }

    // Measures both directions of the alignments this object used for the wisdom file, unless
    // another process or object has: within a tenth of `inUse` (the measuring floor at least),
    // else not at all, so that a run never pays more than that for its later runs. Called with the
    // planner's lock held; this process's own transforms keep their estimated plans.
    void measureForLaterRuns(std::chrono::steady_clock::duration inUse)
    {
        const double budget =
            std::max(measuringFloorSeconds(), measuringShareOfUse * std::chrono::duration<double>(inUse).count());
        const unsigned flags = rigorFlags(rigor);
        float* planningBuffer = fftwf_alloc_real(2 * std::size_t(h) * d1 * d2 + 2);
        fftwf_complex* planningScratch = fftwf_alloc_complex(std::size_t(h) * d1 * d2);
        if (planningBuffer == nullptr || planningScratch == nullptr) {
            // Too little memory to measure now; a later run measures.
            fftwf_free(planningBuffer);
            fftwf_free(planningScratch);
            return;
        }
        fftWisdomSession wisdom;
        const auto start = std::chrono::steady_clock::now();
        bool measured = true, found = true;
        for (int unaligned = 0; unaligned < 2 && measured; ++unaligned) {
            if (!alignmentUsed[unaligned])
                continue;
            const planningArrays arrays{planningBuffer + unaligned, planningScratch, unaligned ? FFTW_UNALIGNED : 0u};
            passes made[2];
            if (!planFromWisdom(arrays, flags, made)) {
                found = false;
                for (int direction = 0; direction < 2 && measured; ++direction) {
                    const double left = budget - secondsSince(start);
                    if (left <= 0 || left < leastMeasuringInTransforms * secondsPerTransform()) {
                        measured = false;
                        break;
                    }
                    // FFTW looks at its clock between candidates only, and a candidate's timing
                    // can run on past the limit (by half of it for a 256^3 pass on a loaded
                    // machine): it gets half.
                    fftwf_set_timelimit(left / 2);
                    plan(made[direction], direction == 0, arrays, flags);
                    measured = secondsSince(start) < budget;
                }
                fftwf_set_timelimit(FFTW_NO_TIMELIMIT);
                // FFTW falls back to estimated plans when its time runs out, says nothing and
                // keeps no wisdom for them, at times within milliseconds: only plans the wisdom
                // now holds in full were measured (else a cache lacking them was "measured" again
                // by every run, which went on estimating).
                destroy(made[0]);
                destroy(made[1]);
                measured = measured && planFromWisdom(arrays, flags, made);
            }
            destroy(made[0]);
            destroy(made[1]);
        }
        fftwf_free(planningBuffer);
        fftwf_free(planningScratch);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (found) {
            // Another process measured the size meanwhile.
        } else if (measured) {
            std::cout << "Planning FFTs for " << d0 << "x" << d1 << "x" << d2 << " (" << rigorWords(rigor)
                      << ", once per size on this machine) took " << took.count() << " ms" << std::endl;
            wisdom.save();
        } else {
            std::cout << "FFT plans for " << d0 << "x" << d1 << "x" << d2 << " stay estimated: measuring them takes "
                      << "longer than a tenth of this run; a longer run, or one with TARVANE_FFT_MEASURING_SECONDS=120, "
                      << "measures them" << std::endl;
        }
        // Wisdom of an abandoned measurement would stand in for a real one; the file still has
        // what it had.
        fftwf_forget_wisdom();
    }
};

}  // namespace

bool fftPlansAwaitMeasuring(const std::uint32_t dims[3], fftPlanningRigor rigor)
{
    std::lock_guard<std::mutex> lock(plannerMutex());
    return sizesEstimatedHere().count({int(dims[0]), int(dims[1]), int(dims[2]), int(effectiveFftPlanning(rigor))}) != 0;
}

namespace gpu {

std::unique_ptr<fftTransform> makeFftwTransform(const std::uint32_t dims[3], fftPlanningRigor rigor)
{
    return std::make_unique<fftwTransform>(dims, rigor);
}

std::uint64_t fftWorkAreaBytes(const std::uint32_t dims[3])
{
    return threadBackend().fftWorkAreaBytes(dims);
}

}  // namespace gpu

float* fftScratch::get()
{
    if (data.data() == nullptr)
        data = gpu::deviceArray<float>(floats, sourceFile, __LINE__);
    return data.data();
}

namespace {

// The scratch of this thread's live plans for the extents on the current device, or a new one.
std::shared_ptr<fftScratch> scratchFor(const std::uint32_t dims[3])
{
    using key = std::array<std::int64_t, 5>;
    thread_local std::map<key, std::weak_ptr<fftScratch>> live;
    const key k{dims[0], dims[1], dims[2], gpu::currentDevice(), int(gpu::currentBackend())};
    std::shared_ptr<fftScratch> found = live[k].lock();
    if (found == nullptr) {
        found = std::make_shared<fftScratch>();
        found->floats = 2 * std::uint64_t(dims[0] / 2 + 1) * dims[1] * dims[2];
        live[k] = found;
    }
    return found;
}

}  // namespace

fftPlan::fftPlan(const std::uint32_t extents[3], fftPlanningRigor rigor) : dims{extents[0], extents[1], extents[2]}
{
    nVox = std::uint64_t(dims[0]) * dims[1] * dims[2];
    scratch = scratchFor(dims);
    transform = gpu::threadBackend().makeFft(dims, rigor);
}

fftPlan::~fftPlan() = default;

void fftPlan::forward(float* buffer)
{
    std::lock_guard<std::mutex> lock(scratch->transforming);
    transform->forward(buffer, scratch->get());
}

void fftPlan::inverse(float* buffer)
{
    std::lock_guard<std::mutex> lock(scratch->transforming);
    transform->inverse(buffer, scratch->get());
}
