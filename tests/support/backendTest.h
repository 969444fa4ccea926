// Tests written once and run on every backend: the host always, CUDA when the machine has a usable
// GPU (skipped otherwise), with their data in real device arrays of the backend under test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/deviceArray.h"
#include "backend/gpuRuntime.h"

// A run of floats in the memory of the calling thread's current device, filled from and read back
// into host vectors.
class deviceArray {
public:
    explicit deviceArray(std::size_t n) : array_(n, __FILE__, __LINE__) {}
    explicit deviceArray(const std::vector<float>& values) : deviceArray(values.size()) { write(values); }

    float* data() { return array_.data(); }
    std::size_t size() const { return array_.size(); }
    void write(const std::vector<float>& values)
    {
        gpu::copyHostToDevice(array_.data(), values.data(), values.size() * sizeof(float), __FILE__, __LINE__);
    }
    std::vector<float> read() const
    {
        std::vector<float> values(array_.size());
        gpu::copyDeviceToHost(values.data(), array_.data(), array_.size() * sizeof(float), __FILE__, __LINE__);
        return values;
    }

private:
    gpu::deviceArray<float> array_;
};

// Fixture of a test run per backend; the test body runs on GetParam().
class backendTest : public testing::TestWithParam<gpu::backendKind> {
protected:
    void SetUp() override
    {
        // The one-time device announcement must not land in a captured message.
        if (GetParam() == gpu::backendKind::cuda && gpu::deviceListKind() != gpu::backendKind::cuda)
            GTEST_SKIP() << "no usable CUDA GPU";
        backend.emplace(GetParam());
    }

private:
    std::optional<gpu::scopedBackend> backend;
};

inline std::string backendName(const testing::TestParamInfo<gpu::backendKind>& info)
{
    return info.param == gpu::backendKind::host ? "Host" : "Cuda";
}

#define TARVANE_INSTANTIATE_PER_BACKEND(suite)                                                                  \
    INSTANTIATE_TEST_SUITE_P(Backends, suite, testing::Values(gpu::backendKind::host, gpu::backendKind::cuda), \
                             backendName)
