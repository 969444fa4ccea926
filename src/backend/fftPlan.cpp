#include "backend/fftPlan.h"

#include "backend/deviceBackend.h"
#include "backend/gpuRuntime.h"

#include <fftw3.h>
#include <omp.h>

#include <array>
#include <map>

namespace {

const char* const sourceFile = "src/fftPlan.cpp";

// FFTW's planner keeps global state: plans are made and destroyed one at a time. Execution with
// the new-array functions is thread-safe and needs no lock.
std::mutex& plannerMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Estimated plans: measuring these block-sized plans took seconds to minutes on a busy host
// and gave transforms within a few percent of the estimated ones, so it never paid for itself
// within one run. Nothing is kept between runs (no wisdom file).
constexpr unsigned planningFlags = FFTW_ESTIMATE | FFTW_DESTROY_INPUT;

void initialiseThreadsOnce()
{
    static const bool initialised = fftwf_init_threads() != 0;
    if (!initialised)
        gpu::fatalRuntimeError("FFTW could not start its threads", sourceFile, __LINE__);
}

}  // namespace

namespace {

// FFTW cannot transform packed rows in place, so each transform is split at the plan's scratch
// spectrum (h = d0 / 2 + 1 complex values per row) into its x pass and its y-z pass, one on
// each side of the scratch, and the result lands in the buffer without any copy:
//   forward: x pass R2C, buffer (packed rows of d0) -> scratch (rows of h);
//            y-z pass C2C, scratch -> buffer, over all h columns at once;
//   inverse: y-z pass C2C, buffer -> scratch; x pass C2R, scratch -> buffer (packed rows).
//
// Each direction is planned on its first use: a plan object used for one direction only (one
// object per direction, as the engine holds them) never pays for planning the other. Buffers
// whose SIMD alignment differs from the planning arrays get plans of their own.
class fftwTransform final : public gpu::fftTransform {
public:
    explicit fftwTransform(const std::uint32_t dims[3])
        : d0(int(dims[0])), d1(int(dims[1])), d2(int(dims[2])), h(d0 / 2 + 1)
    {
    }

    ~fftwTransform() override
    {
        std::lock_guard<std::mutex> lock(plannerMutex());
        for (const passes* p : {&forwardPasses[0], &forwardPasses[1], &inversePasses[0], &inversePasses[1]})
            for (fftwf_plan plan : {p->x, p->yz})
                if (plan != nullptr)
                    fftwf_destroy_plan(plan);
    }

    void forward(float* buffer, float* scratch) override
    {
        const passes& p = passesFor(true, buffer, scratch);
        fftwf_complex* const spectrum = reinterpret_cast<fftwf_complex*>(scratch);
        fftwf_execute_dft_r2c(p.x, buffer, spectrum);
        fftwf_execute_dft(p.yz, spectrum, reinterpret_cast<fftwf_complex*>(buffer));
    }

    void inverse(float* buffer, float* scratch) override
    {
        const passes& p = passesFor(false, buffer, scratch);
        fftwf_complex* const spectrum = reinterpret_cast<fftwf_complex*>(scratch);
        fftwf_execute_dft(p.yz, reinterpret_cast<fftwf_complex*>(buffer), spectrum);
        fftwf_execute_dft_c2r(p.x, spectrum, buffer);
    }

private:
    struct passes {
        fftwf_plan x = nullptr;
        fftwf_plan yz = nullptr;
    };

    int d0, d1, d2, h;
    // [aligned, unaligned]
    passes forwardPasses[2], inversePasses[2];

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
        fftwf_complex* scratch = reinterpret_cast<fftwf_complex*>(scratchFloats);
        // Planning may overwrite its arrays: plan on a temporary buffer, never on the caller's.
        float* planningBuffer = fftwf_alloc_real(2 * std::size_t(h) * d1 * d2 + 2);
        if (planningBuffer == nullptr)
            gpu::fatalRuntimeError("out of memory", sourceFile, __LINE__);
        float* planningReal = planningBuffer + unaligned;
        fftwf_complex* planningComplex = reinterpret_cast<fftwf_complex*>(planningReal);
        const unsigned flags = planningFlags | (unaligned ? FFTW_UNALIGNED : 0u);

        const fftw_iodim xAxis{d0, 1, 1};
        const fftw_iodim packedRowsToSpectrum{d1 * d2, d0, h};
        const fftw_iodim spectrumToPackedRows{d1 * d2, h, d0};
        const fftw_iodim yzAxes[2] = {{d2, d1 * h, d1 * h}, {d1, h, h}};
        const fftw_iodim columns{h, 1, 1};
        fftwf_plan_with_nthreads(omp_get_max_threads());
        if (forward) {
            p.x = fftwf_plan_guru_dft_r2c(1, &xAxis, 1, &packedRowsToSpectrum, planningReal, scratch, flags);
            p.yz = fftwf_plan_guru_dft(2, yzAxes, 1, &columns, scratch, planningComplex, FFTW_FORWARD, flags);
        } else {
            p.yz = fftwf_plan_guru_dft(2, yzAxes, 1, &columns, planningComplex, scratch, FFTW_BACKWARD, flags);
            p.x = fftwf_plan_guru_dft_c2r(1, &xAxis, 1, &spectrumToPackedRows, scratch, planningReal, flags);
        }
        fftwf_free(planningBuffer);
        if (p.x == nullptr || p.yz == nullptr)
            gpu::fatalRuntimeError("FFTW could not plan the transform", sourceFile, __LINE__);
        return p;
    }
};

}  // namespace

namespace gpu {

std::unique_ptr<fftTransform> makeFftwTransform(const std::uint32_t dims[3])
{
    return std::make_unique<fftwTransform>(dims);
}

std::uint64_t fftWorkAreaBytes(const std::uint32_t dims[3])
{
    return threadBackend().fftWorkAreaBytes(dims);
}

}  // namespace gpu

float* fftScratch::get()
{
    if (data == nullptr)
        data = static_cast<float*>(gpu::deviceMalloc(floats * sizeof(float), sourceFile, __LINE__));
    return data;
}

fftScratch::~fftScratch()
{
    gpu::deviceFree(data, sourceFile, __LINE__);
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

fftPlan::fftPlan(const std::uint32_t extents[3]) : dims{extents[0], extents[1], extents[2]}
{
    nVox = std::uint64_t(dims[0]) * dims[1] * dims[2];
    scratch = scratchFor(dims);
    transform = gpu::threadBackend().makeFft(dims);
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
