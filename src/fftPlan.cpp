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

fftwf_plan checked(fftwf_plan plan, int line)
{
    if (plan == nullptr)
        gpu::fatalRuntimeError("FFTW could not plan the transform", sourceFile, line);
    return plan;
}

}  // namespace

// FFTW's out-of-place real transforms read and write packed rows, so each transform goes
// between the caller's buffer and the plan's scratch spectrum, and the spectrum is copied across
// on all cores: forward R2C buffer -> scratch, then scratch -> buffer; inverse buffer ->
// scratch, then C2R scratch -> buffer.
struct fftPlan::hostState {
    fftwf_complex* scratch = nullptr;
    std::uint64_t spectrumFloats = 0;
    fftwf_plan r2c = nullptr, c2r = nullptr;
    // Plans for buffers whose SIMD alignment differs from the planning arrays; made on demand.
    hostState* unaligned = nullptr;

    hostState(const std::uint32_t dims[3], unsigned flags, fftwf_complex* sharedScratch)
    {
        const int n[3] = {int(dims[2]), int(dims[1]), int(dims[0])};
        const std::size_t complexValues = std::size_t(dims[0] / 2 + 1) * dims[1] * dims[2];
        spectrumFloats = 2 * complexValues;
        scratch = sharedScratch != nullptr ? sharedScratch : fftwf_alloc_complex(complexValues);
        // Planning may overwrite its arrays: plan on a temporary buffer, never on the caller's.
        float* planningBuffer = fftwf_alloc_real(spectrumFloats + 1);
        float* planningReal = planningBuffer + ((flags & FFTW_UNALIGNED) ? 1 : 0);

        fftwf_plan_with_nthreads(omp_get_max_threads());
        fftwf_set_timelimit(measuringSecondsPerPlan);
        r2c = checked(fftwf_plan_dft_r2c(3, n, planningReal, scratch, flags), __LINE__);
        c2r = checked(fftwf_plan_dft_c2r(3, n, scratch, planningReal, flags), __LINE__);
        fftwf_free(planningBuffer);
    }

    void destroy(bool ownsScratch)
    {
        if (unaligned != nullptr) {
            unaligned->destroy(false);
            delete unaligned;
        }
        fftwf_destroy_plan(r2c);
        fftwf_destroy_plan(c2r);
        if (ownsScratch)
            fftwf_free(scratch);
    }
};

namespace {

void initialiseThreadsOnce()
{
    static const bool initialised = fftwf_init_threads() != 0;
    if (!initialised)
        gpu::fatalRuntimeError("FFTW could not start its threads", sourceFile, __LINE__);
}

}  // namespace

fftPlan::fftPlan(const std::uint32_t extents[3]) : dims{extents[0], extents[1], extents[2]}
{
    nVox = std::uint64_t(dims[0]) * dims[1] * dims[2];
#if defined(TARVANE_HAVE_CUDA)
    if (gpu::currentBackend() == gpu::backendKind::cuda) {
        cuda = fftPlan_cuda::create(dims);
        return;
    }
#endif
    std::lock_guard<std::mutex> lock(plannerMutex());
    initialiseThreadsOnce();
    host = new hostState(dims, planningFlags(nVox), nullptr);
}

fftPlan::~fftPlan()
{
#if defined(TARVANE_HAVE_CUDA)
    if (cuda != nullptr)
        fftPlan_cuda::destroy(cuda);
#endif
    if (host != nullptr) {
        std::lock_guard<std::mutex> lock(plannerMutex());
        host->destroy(true);
        delete host;
    }
}

namespace {

void copyFloats(float* to, const float* from, std::uint64_t n)
{
    gpu::parallelForElements(n, [=](std::uint64_t i) { to[i] = from[i]; });
}

bool alignedLikePlanning(const float* buffer)
{
    return fftwf_alignment_of(const_cast<float*>(buffer)) == 0;
}

}  // namespace

// Returns the plan set for the buffer's alignment; the caller holds `executing`.
static fftPlan::hostState* plansFor(fftPlan::hostState* host, const std::uint32_t dims[3], const float* buffer)
{
    if (alignedLikePlanning(buffer))
        return host;
    if (host->unaligned == nullptr) {
        std::lock_guard<std::mutex> lock(plannerMutex());
        host->unaligned = new fftPlan::hostState(dims, FFTW_ESTIMATE | FFTW_DESTROY_INPUT | FFTW_UNALIGNED,
                                                 host->scratch);
    }
    return host->unaligned;
}

void fftPlan::forward(float* buffer)
{
    std::lock_guard<std::mutex> lock(executing);
#if defined(TARVANE_HAVE_CUDA)
    if (cuda != nullptr)
        return fftPlan_cuda::forward(cuda, buffer);
#endif
    hostState* plans = plansFor(host, dims, buffer);
    fftwf_execute_dft_r2c(plans->r2c, buffer, plans->scratch);
    copyFloats(buffer, reinterpret_cast<const float*>(plans->scratch), plans->spectrumFloats);
}

void fftPlan::inverse(float* buffer)
{
    std::lock_guard<std::mutex> lock(executing);
#if defined(TARVANE_HAVE_CUDA)
    if (cuda != nullptr)
        return fftPlan_cuda::inverse(cuda, buffer);
#endif
    hostState* plans = plansFor(host, dims, buffer);
    copyFloats(reinterpret_cast<float*>(plans->scratch), buffer, plans->spectrumFloats);
    fftwf_execute_dft_c2r(plans->c2r, plans->scratch, buffer);
}
