#include "pipeline/streamedWeights.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "backend/commonCUDA.h"
#include "backend/error.h"
#include "backend/gpuRuntime.h"
#include "views/volumeFile.h"
#include "weights/weigthsBlurryMeasure.h"

std::vector<weightsSlab> planWeightsSlabs(std::int64_t Z, std::int64_t planesPerSlab, std::int64_t halo)
{
    std::vector<weightsSlab> slabs;
    for (std::int64_t g = 0; g < Z && planesPerSlab > 0;) {
        const std::int64_t pre = std::min(g, halo);
        weightsSlab s;
        s.lower = g - pre;
        s.first = g;
        s.end = std::min(Z, g + planesPerSlab + halo - pre);
        s.upper = std::min(s.end + halo, Z);
        slabs.push_back(s);
        g = s.end;
    }
    return slabs;
}

std::int64_t streamedWeightsSlabPlanes(float anisotropyZ)
{
    float sigma[3];
    int radius[3];
    contrastSmoothingKernel(anisotropyZ, sigma, radius);
    return std::max<std::int64_t>(8, 2 * std::int64_t(radius[2]));
}

namespace {

// The z radius of the smoothing itself: a stored plane sees exactly the planes it sees in the
// whole view.
std::vector<weightsSlab> weightsSlabsOf(std::int64_t Z, float anisotropyZ, std::int64_t planesPerSlab)
{
    float sigma[3];
    int radius[3];
    contrastSmoothingKernel(anisotropyZ, sigma, radius);
    return planWeightsSlabs(Z, planesPerSlab, radius[2]);
}

std::int64_t largestPlanesRead(const std::vector<weightsSlab>& slabs)
{
    std::int64_t largest = 0;
    for (const weightsSlab& s : slabs)
        largest = std::max(largest, s.planesRead());
    return largest;
}

}  // namespace

std::int64_t streamedWeightsPlanesRead(std::int64_t Z, float anisotropyZ, std::int64_t planesPerSlab)
{
    return largestPlanesRead(weightsSlabsOf(Z, anisotropyZ, planesPerSlab));
}

namespace {

const char* const moduleSource = "src/pipeline/streamedWeights";

// Device arrays of the slab loop, released on every way out.
struct deviceArray {
    float* data;
    explicit deviceArray(std::uint64_t n) : data(allocateDeviceArray(n)) {}
    ~deviceArray() { freeDeviceArray(data); }
    deviceArray(const deviceArray&) = delete;
    deviceArray& operator=(const deviceArray&) = delete;
};

}  // namespace

void writeStreamedWeights(const std::string& viewFile, const std::string& weightsFile, const std::string& metadata,
                          const weightSettings& settings, int devCUDA, std::int64_t planesPerSlab)
{
    gpu::setCurrentDevice(devCUDA, moduleSource, __LINE__);
    tarvane::volumeReader view(viewFile);
    tarvane::volumeInfo layout = view.info();
    const std::uint64_t Q = layout.planeElements();
    const std::int64_t Z = layout.dims[2];

    const std::vector<weightsSlab> slabs = weightsSlabsOf(Z, settings.anisotropyZ, planesPerSlab);
    const std::uint64_t bufferValues = static_cast<std::uint64_t>(largestPlanesRead(slabs)) * Q;
    const std::unique_ptr<float[]> planes = tarvane::allocateHostArray<float>(bufferValues, "planes of a view");
    const deviceArray in(bufferValues), out(bufferValues);

    // The unstretched weights of slab s in out, its stored planes from out + (first - lower) * Q.
    auto computeSlab = [&](const weightsSlab& s) {
        view.readPlanes(static_cast<std::uint32_t>(s.lower), static_cast<std::uint32_t>(s.upper), planes.get());
        copyArrayHostToDevice(planes.get(), in.data, static_cast<std::uint64_t>(s.planesRead()) * Q);
        const std::int64_t dims[3] = {layout.dims[0], layout.dims[1], s.planesRead()};
        computeContrastWeights(out.data, in.data, dims, 3, settings.anisotropyZ, false, 1.0f, 0.0f);
        return out.data + (s.first - s.lower) * Q;
    };

    // The reductions start where a reduction over the whole view would.
    float mn = reductionInitialValue[red_min], mx = reductionInitialValue[red_max];
    for (const weightsSlab& s : slabs) {
        const float* stored = computeSlab(s);
        const std::uint64_t n = static_cast<std::uint64_t>(s.planesStored()) * Q;
        mn = std::fmin(mn, reductionOperation(stored, n, red_min));
        mx = std::fmax(mx, reductionOperation(stored, n, red_max));
    }

    layout.format = tarvane::volumeFormat::vxs;
    layout.type = tarvane::elementType::float32;
    layout.metadata = metadata;
    tarvane::volumeWriter writer(weightsFile, layout, tarvane::volumeCompression::none);
    for (const weightsSlab& s : slabs) {
        float* stored = computeSlab(s);
        const std::uint64_t n = static_cast<std::uint64_t>(s.planesStored()) * Q;
        stretchContrastWeights(stored, n, mn, mx, weightPower, settings.threshold);
        copyArrayDeviceToHost(planes.get(), stored, n);
        writer.writePlanes(planes.get(), static_cast<std::uint32_t>(s.planesStored()));
    }
    writer.finish();
}
