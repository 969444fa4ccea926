// In-place 3D real-to-complex and complex-to-real transforms of one block extent.
//
// The buffer holds Nr = nVox + 2 * d1 * d2 floats. As real data it is a packed volume of nVox
// floats (x fastest, no row padding); as spectral data the half spectrum of that volume,
// d2 * d1 * (d0 / 2 + 1) complex values with the halved x frequency fastest. Both transforms are
// unnormalised: forward then inverse multiplies by nVox.
//
// The plan belongs to the calling thread's current device when it is made: cuFFT on a GPU,
// FFTW (single precision, on the host threads of hostThreads.h) on the host. Neither library transforms
// packed rows in place, so each plan keeps a scratch spectrum of the block and transforms
// through it (on the host in two passes, one each way, so no copy is needed). The transforms are
// planned, and the scratch allocated, on first use; plans of one extent made by one thread share
// their scratch.
//
// How hard FFTW plans (cuFFT has no such choice): estimated from a cost model, or measured by
// timing candidate algorithms on this machine. Measured plans are kept as FFTW "wisdom" in a
// per-user cache file keyed by machine ($XDG_CACHE_HOME/tarvane/, else ~/.cache/tarvane/), so each
// size is measured once per machine; see fftWisdom.h. A size the file lacks is transformed with
// estimated plans by the process that finds it missing, and measured when it is done.
#pragma once

#include <cstdint>

#include "backend/deviceArray.h"
#include <memory>
#include <mutex>
#include <optional>
#include <string>

enum class fftPlanningRigor { estimate, measure, patient };

// The rigor named "estimate", "measure" or "patient"; nothing for any other text.
std::optional<fftPlanningRigor> fftPlanningRigorNamed(const std::string& name);

// The rigor plans are made with: TARVANE_FFT_PLANNING when it names one (it overrides the
// program's choice, so that scripts and tests can fix it for every run), else `chosen`. A value
// that names none is ignored after one "WARNING: " line.
fftPlanningRigor effectiveFftPlanning(fftPlanningRigor chosen);

// The plans' work array: one half spectrum of the block on the current device. Plans of the
// same extents made by one thread share it (the engine holds one plan per direction, and
// transforms one at a time anyway); transforms through a shared scratch take turns.
struct fftScratch {
    std::mutex transforming;
    std::uint64_t floats = 0;
    // Allocated on first use, on the device current then; call with `transforming` held.
    float* get();

private:
    gpu::deviceArray<float> data;
};

// Whether this process transforms extents dims with estimated FFTW plans although `rigor` asks for
// measured ones, because the wisdom file had none when it first planned them; they are measured
// for later runs when the process is done with them (see fftPlan.cpp).
bool fftPlansAwaitMeasuring(const std::uint32_t dims[3], fftPlanningRigor rigor);

namespace gpu {
class fftTransform;
// Bytes of work area the current backend's FFT library needs beside the buffers for transforms
// of block extents dims (x fastest): cuFFT's estimate on a GPU, 0 on the host. Block sizing counts
// it as device memory taken.
std::uint64_t fftWorkAreaBytes(const std::uint32_t dims[3]);
}  // namespace gpu

class fftPlan {
public:
    // dims: block extents, x fastest. rigor is subject to effectiveFftPlanning.
    explicit fftPlan(const std::uint32_t dims[3], fftPlanningRigor rigor = fftPlanningRigor::measure);
    ~fftPlan();
    fftPlan(const fftPlan&) = delete;
    fftPlan& operator=(const fftPlan&) = delete;

    // R2C in place: nVox packed reals in, half spectrum out.
    void forward(float* buffer);
    // C2R in place: half spectrum in, nVox packed reals out, scaled by nVox.
    void inverse(float* buffer);

    std::uint64_t voxels() const { return nVox; }
    // Nr: floats of one spectrum buffer.
    std::uint64_t bufferFloats() const { return nVox + 2 * std::uint64_t(dims[1]) * dims[2]; }
    // Nc = Nr / 2: complex values the spectral kernels walk.
    std::uint64_t complexCount() const { return bufferFloats() / 2; }

private:
    std::uint32_t dims[3];
    std::uint64_t nVox;
    std::unique_ptr<gpu::fftTransform> transform;
    std::shared_ptr<fftScratch> scratch;
};
