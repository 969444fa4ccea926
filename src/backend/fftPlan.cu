// cuFFT transforms of the CUDA backend (host twin: fftwTransform in fftPlan.cpp).
//
// cuFFT is loaded with dlopen when the machine has a GPU to use, not linked: the toolkit has no
// static cuFFT, and a program linked to the shared one would not start where it is missing (a CPU
// node without the toolkit), and would map its 265 MiB into every run, counted against every
// address-space limit, on the CPU too. The CUDA runtime is linked statically instead (the toolkit
// ships it so): it loads the driver by itself on first use, and the kernels need its registration.
//
// Current cuFFT
// pads the rows of in-place real transforms, so the transform runs out of place between the packed
// buffer and fftPlan's scratch spectrum on the device, and one device copy moves the result
// back. Each direction is planned on first use, so an object used for one direction holds one
// cuFFT plan.
#include "backend/cudaLaunch.cuh"
#include "backend/deviceBackend.h"
#include "backend/error.h"

#include <cuda_runtime.h>
#include <cufft.h>
#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace {

// The functions of cuFFT this backend calls, from the loaded library.
struct cufftLibrary {
    decltype(&cufftCreate) create = nullptr;
    decltype(&cufftDestroy) destroy = nullptr;
    decltype(&cufftMakePlanMany64) makePlanMany64 = nullptr;
    decltype(&cufftGetSizeMany64) getSizeMany64 = nullptr;
    decltype(&cufftExecR2C) execR2C = nullptr;
    decltype(&cufftExecC2R) execC2R = nullptr;
};

// Loaded once per process: by the library name (the loader's path), else from the toolkit the
// program was built with. failure holds dlopen's reason when neither has it.
struct cufftLoad {
    cufftLibrary functions;
    std::string failure;
};

template <class Function>
bool bind(void* library, const char* name, Function& function, std::string& failure)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (function == nullptr)
        failure = std::string(TARVANE_CUFFT_LIBRARY) + " has no " + name;
    return function != nullptr;
}

const cufftLoad& loadedCufft()
{
    static const cufftLoad load = [] {
        cufftLoad l;
        void* library = dlopen(TARVANE_CUFFT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* reason = dlerror();
            l.failure = reason != nullptr ? reason : "cannot be loaded";
            library = dlopen(TARVANE_CUFFT_LIBRARY_DIR "/" TARVANE_CUFFT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        }
        if (library == nullptr)
            return l;
        l.failure.clear();
        cufftLibrary& f = l.functions;
        if (!(bind(library, "cufftCreate", f.create, l.failure) && bind(library, "cufftDestroy", f.destroy, l.failure) &&
              bind(library, "cufftMakePlanMany64", f.makePlanMany64, l.failure) &&
              bind(library, "cufftGetSizeMany64", f.getSizeMany64, l.failure) &&
              bind(library, "cufftExecR2C", f.execR2C, l.failure) && bind(library, "cufftExecC2R", f.execC2R, l.failure)))
            l.functions = {};
        return l;
    }();
    return load;
}

// Only called once the backend exists, which it does only with cuFFT loaded.
const cufftLibrary& cufft()
{
    return loadedCufft().functions;
}

// cuFFT failures are reported under the deconvolution engine, whose transforms these are.
const char* const sourceFile = "src/multiviewDeconvolution";

// A failed cuFFT call may leave its runtime failure (a failed allocation) as the runtime's last
// error: it is taken here, so that it does not fail the next launch check.
void checkCufft(cufftResult result, int line)
{
    if (result == CUFFT_SUCCESS)
        return;
    cudaGetLastError();
    if (result == CUFFT_ALLOC_FAILED)
        throw tarvane::error(tarvane::status::notEnoughMemory,
                             "ERROR: not enough memory: the FFT plan's work area could not be allocated on the GPU");
    throw tarvane::error(tarvane::status::failure, "CU_FFT operation failed with result " + std::to_string(int(result)) + " in file " +
                                sourceFile + " at line " + std::to_string(line));
}

// The layouts of one block: extents slowest first, packed real rows, half-spectrum rows.
struct blockLayout {
    long long n[3];
    long long real[3];
    long long complex[3];

    explicit blockLayout(const std::uint32_t dims[3])
    {
        for (int axis = 0; axis < 3; ++axis)
            n[axis] = real[axis] = complex[axis] = dims[2 - axis];
        complex[2] = dims[0] / 2 + 1;
    }
    long long realDistance() const { return n[0] * n[1] * n[2]; }
    long long complexDistance() const { return complex[0] * complex[1] * complex[2]; }

    // Work area of a plan of one direction, made (cufftMakePlanMany64) or only estimated
    // (cufftGetSizeMany64) on plan, a handle from cufftCreate.
    std::size_t plan(cufftHandle plan, cufftType type, bool make)
    {
        const bool r2c = type == CUFFT_R2C;
        long long* in = r2c ? real : complex;
        long long* out = r2c ? complex : real;
        const long long inDistance = r2c ? realDistance() : complexDistance();
        const long long outDistance = r2c ? complexDistance() : realDistance();
        std::size_t workBytes = 0;
        if (make)
            checkCufft(cufft().makePlanMany64(plan, 3, n, in, 1, inDistance, out, 1, outDistance, type, 1, &workBytes),
                       __LINE__);
        else
            checkCufft(cufft().getSizeMany64(plan, 3, n, in, 1, inDistance, out, 1, outDistance, type, 1, &workBytes),
                       __LINE__);
        return workBytes;
    }
};

class cufftTransform final : public gpu::fftTransform {
public:
    explicit cufftTransform(const std::uint32_t dims[3]) : layout(dims)
    {
        spectrumBytes = std::size_t(layout.complexDistance()) * sizeof(cufftComplex);
    }

    // Destroying a plan can only fail on a device that is already lost, which the run has
    // reported where it happened; nothing more to do about it here.
    ~cufftTransform() override
    {
        for (const planHandle& plan : {c2r, r2c})
            if (plan.made)
                cufft().destroy(plan.handle);
        cudaGetLastError();
    }

    void forward(float* buffer, float* scratch) override
    {
        planned(r2c, CUFFT_R2C);
        checkCufft(cufft().execR2C(r2c.handle, buffer, reinterpret_cast<cufftComplex*>(scratch)), __LINE__);
        gpu::copyDeviceToDevice(buffer, scratch, spectrumBytes, sourceFile, __LINE__);
    }

    void inverse(float* buffer, float* scratch) override
    {
        planned(c2r, CUFFT_C2R);
        gpu::copyDeviceToDevice(scratch, buffer, spectrumBytes, sourceFile, __LINE__);
        checkCufft(cufft().execC2R(c2r.handle, reinterpret_cast<cufftComplex*>(scratch), buffer), __LINE__);
    }

private:
    blockLayout layout;
    std::size_t spectrumBytes = 0;
    struct planHandle {
        cufftHandle handle = 0;
        bool made = false;
    };
    planHandle r2c, c2r;

    // A handle whose plan could not be made is destroyed at once: a later call starts afresh.
    void planned(planHandle& plan, cufftType type)
    {
        if (plan.made)
            return;
        checkCufft(cufft().create(&plan.handle), __LINE__);
        try {
            layout.plan(plan.handle, type, true);
        } catch (...) {
            cufft().destroy(plan.handle);
            throw;
        }
        plan.made = true;
    }
};

}  // namespace

namespace gpu {

bool cufftLoaded(std::string& failure)
{
    failure = loadedCufft().failure;
    return failure.empty();
}

std::unique_ptr<fftTransform> makeCufftTransform(const std::uint32_t dims[3])
{
    return std::make_unique<cufftTransform>(dims);
}

std::uint64_t cufftWorkAreaBytes(const std::uint32_t dims[3])
{
    blockLayout layout(dims);
    cufftHandle plan = 0;
    checkCufft(cufft().create(&plan), __LINE__);
    // The handle goes on every way out.
    const std::unique_ptr<cufftHandle, void (*)(cufftHandle*)> destroyed(&plan, [](cufftHandle* h) {
        cufft().destroy(*h);
    });
    return std::max(layout.plan(plan, CUFFT_R2C, false), layout.plan(plan, CUFFT_C2R, false));
}

}  // namespace gpu
