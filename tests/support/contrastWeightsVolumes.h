// Test volumes for the contrast weights and their weights computed directly on the current device.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "backend/deviceArray.h"
#include "backend/gpuRuntime.h"
#include "weights/weigthsBlurryMeasure.h"

// A volume with sharp noise on one side and a smooth ramp on the other, so that the weights span
// their range, plus an all-zero corner region.
inline std::vector<float> testVolume(const std::int64_t dims[3], unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(0.0f, 400.0f);
    std::vector<float> v(dims[0] * dims[1] * dims[2]);
    for (std::int64_t z = 0; z < dims[2]; ++z)
        for (std::int64_t y = 0; y < dims[1]; ++y)
            for (std::int64_t x = 0; x < dims[0]; ++x) {
                float value = x < dims[0] / 2 ? 100.0f + noise(rng) : 100.0f + 3.0f * x + 0.5f * y + z;
                if (x < 8 && y < 8)
                    value = 0.0f;
                v[x + dims[0] * (y + dims[1] * z)] = value;
            }
    return v;
}

inline std::vector<float> weightsOf(const std::vector<float>& volume, const std::int64_t dims[3], float anisotropyZ,
                                    float threshold)
{
    const std::size_t bytes = volume.size() * sizeof(float);
    const gpu::deviceArray<float> inArray(volume.size(), __FILE__, __LINE__), outArray(volume.size(), __FILE__, __LINE__);
    float* in = inArray.data();
    float* out = outArray.data();
    gpu::copyHostToDevice(in, volume.data(), bytes, __FILE__, __LINE__);
    computeContrastWeights(out, in, dims, 3, anisotropyZ, true, weightPower, threshold);
    std::vector<float> w(volume.size());
    gpu::copyDeviceToHost(w.data(), out, bytes, __FILE__, __LINE__);
    return w;
}
