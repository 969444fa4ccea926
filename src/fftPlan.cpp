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

// Measuring pays for the many transforms of one block; tiny blocks transform faster than they
// measure. Nothing is kept between runs (no wisdom file).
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

// The transform is split at the scratch spectrum (h = d0 / 2 + 1 complex values per row):
//   forward: x pass R2C, buffer (packed rows of d0) -> scratch (rows of h);
//            y-z pass C2C, scratch -> buffer, over all h columns at once;
//   inverse: y-z pass C2C, buffer -> scratch; x pass C2R, scratch -> buffer (packed rows).
struct fftPlan::hostState {
    fftwf_complex* scratch = nullptr;
    fftwf_plan xForward = nullptr, yzForward = nullptr, yzInverse = nullptr, xInverse = nullptr;
    // Plans for buffers whose SIMD alignment differs from the planning arrays; made on demand.
    hostState* unaligned = nullptr;

    hostState(const std::uint32_t dims[3], unsigned flags, fftwf_complex* sharedScratch)
    {
        const int d0 = int(dims[0]), d1 = int(dims[1]), d2 = int(dims[2]);
        const int h = d0 / 2 + 1;
        const std::size_t complexValues = std::size_t(h) * d1 * d2;
        scratch = sharedScratch != nullptr ? sharedScratch : fftwf_alloc_complex(complexValues);
        // Planning may overwrite its arrays: plan on a temporary buffer, never on the caller's.
        fftwf_complex* planningBuffer = fftwf_alloc_complex(complexValues + 1);
        float* planningReal = reinterpret_cast<float*>(planningBuffer);
        if (flags & FFTW_UNALIGNED)
            planningReal += 1;  // a buffer of another alignment than the planning arrays

        fftwf_plan_with_nthreads(omp_get_max_threads());
        const fftw_iodim xRows{d1 * d2, d0, h};
        const fftw_iodim xRowsInverse{d1 * d2, h, d0};
        const fftw_iodim xAxis{d0, 1, 1};
        const fftw_iodim yzAxes[2] = {{d2, d1 * h, d1 * h}, {d1, h, h}};
        const fftw_iodim columns{h, 1, 1};
        fftwf_complex* const planningComplex = reinterpret_cast<fftwf_complex*>(planningReal);

        xForward = checked(fftwf_plan_guru_dft_r2c(1, &xAxis, 1, &xRows, planningReal, scratch, flags), __LINE__);
        yzForward = checked(fftwf_plan_guru_dft(2, yzAxes, 1, &columns, scratch, planningComplex, FFTW_FORWARD, flags),
                            __LINE__);
        yzInverse = checked(fftwf_plan_guru_dft(2, yzAxes, 1, &columns, planningComplex, scratch, FFTW_BACKWARD, flags),
                            __LINE__);
        xInverse = checked(fftwf_plan_guru_dft_c2r(1, &xAxis, 1, &xRowsInverse, scratch, planningReal, flags), __LINE__);
        fftwf_free(planningBuffer);
    }

    void destroy(bool ownsScratch)
    {
        if (unaligned != nullptr) {
            unaligned->destroy(false);
            delete unaligned;
        }
        for (fftwf_plan plan : {xForward, yzForward, yzInverse, xInverse})
            fftwf_destroy_plan(plan);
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
    fftwf_execute_dft_r2c(plans->xForward, buffer, plans->scratch);
    fftwf_execute_dft(plans->yzForward, plans->scratch, reinterpret_cast<fftwf_complex*>(buffer));
}

void fftPlan::inverse(float* buffer)
{
    std::lock_guard<std::mutex> lock(executing);
#if defined(TARVANE_HAVE_CUDA)
    if (cuda != nullptr)
        return fftPlan_cuda::inverse(cuda, buffer);
#endif
    hostState* plans = plansFor(host, dims, buffer);
    fftwf_execute_dft(plans->yzInverse, reinterpret_cast<fftwf_complex*>(buffer), plans->scratch);
    fftwf_execute_dft_c2r(plans->xInverse, plans->scratch, buffer);
}
