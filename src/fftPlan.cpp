#include "fftPlan.h"

#include "gpuRuntime.h"

#include <fftw3.h>
#include <omp.h>

namespace {

const char* const sourceFile = "src/fftPlan.cpp";

// FFTW's planner keeps global state: plans are made and destroyed one at a time. Execution with
// the new-array functions is thread-safe and needs no lock.
std::mutex& plannerMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Measuring finds faster plans for the many transforms of one block, but an unbounded search
// of a large block can take longer than the whole run: it is capped per plan. Tiny blocks
// transform faster than they measure. Nothing is kept between runs (no wisdom file).
constexpr double measuringSecondsPerPlan = 2.0;

unsigned planningFlags(std::uint64_t nVox)
{
    return (nVox >= (std::uint64_t(1) << 15) ? FFTW_MEASURE : FFTW_ESTIMATE) | FFTW_DESTROY_INPUT;
}

void initialiseThreadsOnce()
{
    static const bool initialised = fftwf_init_threads() != 0;
    if (!initialised)
        gpu::fatalRuntimeError("FFTW could not start its threads", sourceFile, __LINE__);
}

void copyFloats(float* to, const float* from, std::uint64_t n)
{
    gpu::parallelForElements(n, [=](std::uint64_t i) { to[i] = from[i]; });
}

}  // namespace

// FFTW's out-of-place real transforms read and write packed rows, so each transform goes
// between the caller's buffer and the plan's scratch spectrum, and the spectrum is copied across
// on all cores: forward R2C buffer -> scratch, then scratch -> buffer; inverse buffer ->
// scratch, then C2R scratch -> buffer.
//
// Each direction is planned on its first use: a plan object used for one direction only (one
// object per direction, as the engine holds them) never pays for planning the other. Buffers
// whose SIMD alignment differs from the planning arrays get plans of their own.
struct fftPlan::hostState {
    int n[3];  // extents slowest first, as FFTW takes them
    std::uint64_t spectrumFloats;
    unsigned flags;
    fftwf_complex* scratch = nullptr;
    // [aligned, unaligned]
    fftwf_plan r2c[2] = {nullptr, nullptr};
    fftwf_plan c2r[2] = {nullptr, nullptr};

    hostState(const std::uint32_t dims[3], std::uint64_t nVox)
        : n{int(dims[2]), int(dims[1]), int(dims[0])},
          spectrumFloats(2 * std::uint64_t(dims[0] / 2 + 1) * dims[1] * dims[2]),
          flags(planningFlags(nVox))
    {
    }

    ~hostState()
    {
        std::lock_guard<std::mutex> lock(plannerMutex());
        for (fftwf_plan plan : {r2c[0], r2c[1], c2r[0], c2r[1]})
            if (plan != nullptr)
                fftwf_destroy_plan(plan);
        fftwf_free(scratch);
    }

    // The plan of one direction for this buffer; made on first use. Called under `executing`.
    fftwf_plan planFor(bool forward, const float* buffer)
    {
        const int unaligned = fftwf_alignment_of(const_cast<float*>(buffer)) != 0 ? 1 : 0;
        fftwf_plan& plan = forward ? r2c[unaligned] : c2r[unaligned];
        if (plan != nullptr)
            return plan;

        std::lock_guard<std::mutex> lock(plannerMutex());
        initialiseThreadsOnce();
        if (scratch == nullptr)
            scratch = fftwf_alloc_complex(spectrumFloats / 2);
        // Planning may overwrite its arrays: plan on a temporary buffer, never on the caller's.
        float* planningBuffer = fftwf_alloc_real(spectrumFloats + 1);
        if (scratch == nullptr || planningBuffer == nullptr)
            gpu::fatalRuntimeError("out of memory", sourceFile, __LINE__);
        float* planningReal = planningBuffer + unaligned;
        const unsigned planFlags = unaligned ? (FFTW_ESTIMATE | FFTW_DESTROY_INPUT | FFTW_UNALIGNED) : flags;
        fftwf_plan_with_nthreads(omp_get_max_threads());
        fftwf_set_timelimit(measuringSecondsPerPlan);
        plan = forward ? fftwf_plan_dft_r2c(3, n, planningReal, scratch, planFlags)
                       : fftwf_plan_dft_c2r(3, n, scratch, planningReal, planFlags);
        fftwf_free(planningBuffer);
        if (plan == nullptr)
            gpu::fatalRuntimeError("FFTW could not plan the transform", sourceFile, __LINE__);
        return plan;
    }
};

fftPlan::fftPlan(const std::uint32_t extents[3]) : dims{extents[0], extents[1], extents[2]}
{
    nVox = std::uint64_t(dims[0]) * dims[1] * dims[2];
#if defined(TARVANE_HAVE_CUDA)
    if (gpu::currentBackend() == gpu::backendKind::cuda) {
        cuda = fftPlan_cuda::create(dims);
        return;
    }
#endif
    host = new hostState(dims, nVox);
}

fftPlan::~fftPlan()
{
#if defined(TARVANE_HAVE_CUDA)
    if (cuda != nullptr)
        fftPlan_cuda::destroy(cuda);
#endif
    delete host;
}

void fftPlan::forward(float* buffer)
{
    std::lock_guard<std::mutex> lock(executing);
#if defined(TARVANE_HAVE_CUDA)
    if (cuda != nullptr)
        return fftPlan_cuda::forward(cuda, buffer);
#endif
    // Planning allocates the scratch: plan before reading it.
    fftwf_plan plan = host->planFor(true, buffer);
    fftwf_execute_dft_r2c(plan, buffer, host->scratch);
    copyFloats(buffer, reinterpret_cast<const float*>(host->scratch), host->spectrumFloats);
}

void fftPlan::inverse(float* buffer)
{
    std::lock_guard<std::mutex> lock(executing);
#if defined(TARVANE_HAVE_CUDA)
    if (cuda != nullptr)
        return fftPlan_cuda::inverse(cuda, buffer);
#endif
    fftwf_plan plan = host->planFor(false, buffer);
    copyFloats(reinterpret_cast<float*>(host->scratch), buffer, host->spectrumFloats);
    fftwf_execute_dft_c2r(plan, host->scratch, buffer);
}
