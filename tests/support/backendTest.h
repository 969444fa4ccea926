// Tests written once and run on every backend: the host always, CUDA when the machine has a usable
// GPU (skipped otherwise), with their data in real device arrays of the backend under test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/gpuRuntime.h"

// A run of floats in the memory of the calling thread's current device; freed on the same backend.
class deviceArray {
public:
    explicit deviceArray(std::size_t n) : size_(n), data_(allocate(n)) {}
    explicit deviceArray(const std::vector<float>& values) : deviceArray(values.size()) { write(values); }
    ~deviceArray() { gpu::deviceFree(data_, __FILE__, __LINE__); }
    deviceArray(const deviceArray&) = delete;
    deviceArray& operator=(const deviceArray&) = delete;

    float* data() { return data_; }
    std::size_t size() const { return size_; }
    void write(const std::vector<float>& values)
    {
        gpu::copyHostToDevice(data_, values.data(), values.size() * sizeof(float), __FILE__, __LINE__);
    }
    std::vector<float> read() const
    {
        std::vector<float> values(size_);
        gpu::copyDeviceToHost(values.data(), data_, size_ * sizeof(float), __FILE__, __LINE__);
        return values;
    }

private:
    static float* allocate(std::size_t n)
    {
        return static_cast<float*>(gpu::deviceMalloc(n * sizeof(float), __FILE__, __LINE__));
    }
    std::size_t size_;
    float* data_;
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
