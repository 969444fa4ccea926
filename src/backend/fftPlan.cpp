#include "backend/fftPlan.h"

#include "backend/deviceBackend.h"
#include "backend/fftWisdom.h"
#include "backend/gpuRuntime.h"

#include <fftw3.h>
#include <omp.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>

namespace {

const char* const sourceFile = "src/fftPlan.cpp";

// FFTW's planner keeps global state: plans are made and destroyed, and its wisdom handled, one at
// a time. Execution with the new-array functions is thread-safe and needs no lock.
std::mutex& plannerMutex()
{
    static std::mutex mutex;
    return mutex;
}

void initialiseThreadsOnce()
{
    static const bool initialised = fftwf_init_threads() != 0;
    if (!initialised)
        gpu::fatalRuntimeError("FFTW could not start its threads", sourceFile, __LINE__);
}

// Measuring pays: on an 8-core host the measured forward and inverse transforms of a 256^3 block
// took half the time of the estimated ones, and a deconvolution performs hundreds of them. The
// measuring itself (seconds to a minute per size) is paid once per size and machine, through the
// wisdom file. Measured plans may pick other algorithms than estimated ones (or than another
// measurement), so results differ between the rigors at rounding level.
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
        std::cout << "WARNING: TARVANE_FFT_PLANNING=" << setting
                  << " is not estimate, measure or patient; it is ignored" << std::endl;
    });
    return chosen;
}

namespace {

// FFTW cannot transform packed rows in place, so each transform is split at the plan's scratch
// spectrum (h = d0 / 2 + 1 complex values per row) into its x pass and its y-z pass, one on
// each side of the scratch, and the result lands in the buffer without any copy:
//   forward: x pass R2C, buffer (packed rows of d0) -> scratch (rows of h);
//            y-z pass C2C, scratch -> buffer, over all h columns at once;
//   inverse: y-z pass C2C, buffer -> scratch; x pass C2R, scratch -> buffer (packed rows).
//
// Estimated plans are made per direction on first use: a plan object used for one direction only
// (one object per direction, as the engine holds them) never pays for the other. Measured plans
// come from the wisdom file when it has them; otherwise both directions are measured at once, so
// that a size is measured in one go (and announced in one line), and the object of the other
// direction then finds them there. Buffers whose SIMD alignment differs from the planning arrays
// get plans of their own.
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
    }

    void forward(float* buffer, float* scratch) override
    {
        const passes& p = passesFor(true, buffer, scratch);
        fftwf_complex* const spectrum = reinterpret_cast<fftwf_complex*>(scratch);
        // FFTW's threads are an OpenMP loop with the calling thread's team size.
        omp_set_num_threads(vxsProcessThreadCount());
        fftwf_execute_dft_r2c(p.x, buffer, spectrum);
        fftwf_execute_dft(p.yz, spectrum, reinterpret_cast<fftwf_complex*>(buffer));
    }

    void inverse(float* buffer, float* scratch) override
    {
        const passes& p = passesFor(false, buffer, scratch);
        fftwf_complex* const spectrum = reinterpret_cast<fftwf_complex*>(scratch);
        omp_set_num_threads(vxsProcessThreadCount());
        fftwf_execute_dft(p.yz, reinterpret_cast<fftwf_complex*>(buffer), spectrum);
        fftwf_execute_dft_c2r(p.x, spectrum, buffer);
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
        if (rigor == fftPlanningRigor::estimate) {
            // Estimates depend on nothing measured: measured wisdom left in the planner would
            // otherwise stand in for them.
            fftwf_forget_wisdom();
            plan(p, forward, arrays, FFTW_ESTIMATE);
        } else {
            planMeasured(unaligned, arrays);
        }
        fftwf_free(planningBuffer);
        if (p.x == nullptr || p.yz == nullptr)
            gpu::fatalRuntimeError("FFTW could not plan the transform", sourceFile, __LINE__);
        return p;
    }

    // Both directions, when the planner's wisdom has all of their passes; otherwise none.
    bool planFromWisdom(int unaligned, const planningArrays& arrays, unsigned flags)
    {
        passes& f = forwardPasses[unaligned];
        passes& i = inversePasses[unaligned];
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

    // Both directions from the wisdom FFTW holds, else from the wisdom file, else measured and
    // added to the file.
    void planMeasured(int unaligned, const planningArrays& arrays)
    {
        const unsigned flags = rigorFlags(rigor);
        if (planFromWisdom(unaligned, arrays, flags))
            return;
        fftWisdomSession wisdom;
        if (planFromWisdom(unaligned, arrays, flags))
            return;
        passes& f = forwardPasses[unaligned];
        passes& i = inversePasses[unaligned];
        const auto start = std::chrono::steady_clock::now();
        plan(f, true, arrays, flags);
        plan(i, false, arrays, flags);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::cout << "Planning FFTs for " << d0 << "x" << d1 << "x" << d2 << " (" << rigorWords(rigor)
                  << ", once per size on this machine) took " << took.count() << " ms" << std::endl;
        wisdom.save();
    }
};

}  // namespace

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
