#include "pipeline/streamedWeights.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "backend/commonCUDA.h"
#include "backend/error.h"
#include "backend/gpuRuntime.h"
#include "plan/zSlabPartition.h"
#include "views/volumeFile.h"
#include "weights/weigthsBlurryMeasure.h"

namespace {

const char* const moduleSource = "src/pipeline/streamedWeights";

}  // namespace

void writeStreamedWeights(const std::vector<std::string>& viewFiles, const std::string& weightsFile, const std::string& metadata,
                          const weightSettings& settings, int devCUDA, std::int64_t planesPerSlab)
{
    gpu::setCurrentDevice(devCUDA, moduleSource, __LINE__);
    tarvane::volumeReader view(viewFiles);
    tarvane::volumeInfo layout = view.info();
    const std::uint64_t Q = layout.planeElements();
    const std::int64_t Z = layout.dims[2];

    const std::vector<zSlab> slabs = weightsSlabs(Z, settings.anisotropyZ, planesPerSlab);
    const std::uint64_t bufferValues = static_cast<std::uint64_t>(streamedWeightsPlanesRead(Z, settings.anisotropyZ, planesPerSlab)) * Q;
    const std::unique_ptr<float[]> planes = tarvane::allocateHostArray<float>(bufferValues, "planes of a view");
    const gpu::deviceArray<float> in(bufferValues, moduleSource, __LINE__), out(bufferValues, moduleSource, __LINE__);

    // The unstretched weights of slab s in out, its stored planes from out + blockOffset * Q.
    auto computeSlab = [&](const zSlab& s) {
        view.readPlanes(static_cast<std::uint32_t>(s.lowerBound), static_cast<std::uint32_t>(s.upperBound + 1),
                        planes.get());
        copyArrayHostToDevice(planes.get(), in.data(), static_cast<std::uint64_t>(s.numPlanes()) * Q);
        const std::int64_t dims[3] = {layout.dims[0], layout.dims[1], s.numPlanes()};
        computeContrastWeights(out.data(), in.data(), dims, 3, settings.anisotropyZ, false, 1.0f, 0.0f);
        return out.data() + s.blockOffset * Q;
    };

    // The reductions start where a reduction over the whole view would.
    float mn = reductionInitialValue[red_min], mx = reductionInitialValue[red_max];
    for (const zSlab& s : slabs) {
        const float* stored = computeSlab(s);
        const std::uint64_t n = static_cast<std::uint64_t>(s.numClaimed()) * Q;
        mn = std::fmin(mn, reductionOperation(stored, n, red_min));
        mx = std::fmax(mx, reductionOperation(stored, n, red_max));
    }

    layout.format = tarvane::volumeFormat::vxs;
    layout.type = tarvane::elementType::float32;
    layout.metadata = metadata;
    tarvane::volumeWriter writer(weightsFile, layout, tarvane::volumeCompression::none);
    for (const zSlab& s : slabs) {
        float* stored = computeSlab(s);
        const std::uint64_t n = static_cast<std::uint64_t>(s.numClaimed()) * Q;
        stretchContrastWeights(stored, n, mn, mx, weightPower, settings.threshold);
        copyArrayDeviceToHost(planes.get(), stored, n);
        writer.writePlanes(planes.get(), static_cast<std::uint32_t>(s.numClaimed()));
    }
    writer.finish();
}
