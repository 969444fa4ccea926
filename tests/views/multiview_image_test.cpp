// View container: padding, extents bookkeeping and device round trips.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <numeric>
#include <unistd.h>
#include <vector>

#include "backend/error.h"
#include "backend/gpuRuntime.h"
#include "views/multiviewImage.h"

namespace {

std::vector<float> iota(std::size_t n)
{
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

// Independent reference: element-wise placement by coordinates.
template <class extentType>
void checkPadding()
{
    const float src[4] = {1, 2, 3, 4};
    const extentType oldDims[3] = {2, 2, 1};
    const extentType newDims[3] = {3, 3, 2};
    float* out = padArrayWithZeros(src, oldDims, newDims, 3);
    ASSERT_NE(out, nullptr);
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x) {
                const bool inside = x < 2 && y < 2 && z < 1;
                EXPECT_EQ(out[x + 3 * (y + 3 * z)], inside ? src[x + 2 * y] : 0.0f) << x << y << z;
            }
    delete[] out;

    const extentType smaller[3] = {1, 2, 1};
    testing::internal::CaptureStdout();
    EXPECT_EQ(padArrayWithZeros(src, oldDims, smaller, 3), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: padArrayWithZeros: new dimensions are smaller than current dimensions\n");
}

TEST(multiviewImage, padArrayWithZerosBothExtentForms)
{
    checkPadding<std::uint32_t>();
    checkPadding<std::int64_t>();
    const float src[1] = {1};
    const std::int64_t one[3] = {1, 1, 1};
    EXPECT_EXIT(padArrayWithZeros(src, one, one, 2), testing::ExitedWithCode(3), "");
}

TEST(multiviewImage, padViewKeepsViewWhenRefused)
{
    const std::vector<float> src = iota(2 * 2 * 1);
    multiviewImage<float> c;
    c.hostVec.resize(1);
    c.deviceVec.resize(1);
    c.dimsVec.resize(1);
    const std::int64_t d[3] = {2, 2, 1};
    c.setImage(0, src.data(), d);
    float* before = c.hostVec[0];

    const std::uint32_t smaller[3] = {2, 1, 1};
    testing::internal::CaptureStdout();
    EXPECT_GT(c.padView(0, smaller), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.hostVec[0], before);
    EXPECT_EQ(c.dimsVec[0].dims[1], 2);

    const std::uint32_t larger[3] = {3, 2, 2};
    EXPECT_EQ(c.padView(0, larger), 0);
    EXPECT_EQ(c.numElements(0), 12u);
    EXPECT_EQ(c.hostVec[0][3], 2.0f);  // (0, 1, 0) moved to the wider row
    EXPECT_EQ(c.hostVec[0][2], 0.0f);
}

// A container with one slot per given volume, filled with setImage.
void fill(multiviewImage<float>& c, const std::vector<std::vector<std::int64_t>>& extents)
{
    c.hostVec.resize(extents.size());
    c.deviceVec.resize(extents.size());
    for (std::size_t i = 0; i < extents.size(); ++i) {
        const std::vector<float> values = iota(extents[i][0] * extents[i][1] * extents[i][2]);
        c.setImage(i, values.data(), extents[i].data());
    }
}

TEST(multiviewImage, extentsBookkeeping)
{
    multiviewImage<float> c;
    EXPECT_EQ(c.numElements(0), 0u);
    c.dimsVec.resize(1);
    EXPECT_EQ(c.numBytes(0), 0u);  // ndims 0

    fill(c, {{4, 3, 2}, {2, 2, 2}});
    ASSERT_EQ(c.dimsVec.size(), 2u);  // setImage grows the records with the slots
    EXPECT_EQ(c.numElements(0), 24u);
    EXPECT_EQ(c.numBytes(1), 32u);
    EXPECT_EQ(c.hostVec[0][23], 23.0f);

    c.clear();
    c.clear();
    EXPECT_TRUE(c.hostVec.empty() && c.deviceVec.empty());
    EXPECT_EQ(c.numElements(1), 8u);  // records survive clear()
    const std::vector<float> values = iota(8);
    const std::int64_t d[3] = {2, 2, 2};
    c.setImage(0, values.data(), d);  // no slot after clear(): nothing happens
    EXPECT_TRUE(c.hostVec.empty());
}

TEST(multiviewImage, deviceRoundTrip)
{
    multiviewImage<float> c;
    fill(c, {{5, 4, 3}});
    const std::vector<float> src(c.hostVec[0], c.hostVec[0] + 60);
    c.allocateDevice(0, c.numBytes(0));
    ASSERT_NE(c.deviceVec[0], nullptr);
    c.copyHostToDevice(0);
    std::fill(c.hostVec[0], c.hostVec[0] + 60, -1.0f);
    c.copyDeviceToHost(0);
    EXPECT_EQ(std::vector<float>(c.hostVec[0], c.hostVec[0] + 60), src);
    c.allocateDevice(0, 8);  // replaces the old array
    c.deallocateDevice(0);
    EXPECT_EQ(c.deviceVec[0], nullptr);
    c.deallocateDevice(5);  // past the end: nothing
    c.allocateHost(5, 3);
    c.deallocateHost(0);
    EXPECT_EQ(c.hostVec[0], nullptr);
    c.allocateDevice(0, 16);
    c.clear();  // releases the device array too
    EXPECT_TRUE(c.deviceVec.empty());
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator aborts on its own instead
// A failed device allocation on the host device is not enough memory for a device array.
TEST(multiviewImage, FailedDeviceAllocationIsNotEnoughMemory)
{
    gpu::scopedBackend host(gpu::backendKind::host);
    multiviewImage<float> c;
    c.hostVec.resize(1, nullptr);
    c.deviceVec.resize(1, nullptr);
    c.dimsVec.resize(1);
    try {
        c.allocateDevice(0, std::uint64_t(1) << 60);
        ADD_FAILURE() << "2^60 bytes were allocated";
    } catch (const tarvane::error& e) {
        EXPECT_EQ(e.status(), tarvane::statusNotEnoughMemory);
        EXPECT_STREQ(e.what(), "ERROR: not enough memory: device array needed 1152921504606846976 bytes");
    }
    EXPECT_EQ(c.deviceVec[0], nullptr);
}
#endif

TEST(multiviewImage, applyAffineTransformationReplacesTheView)
{
    multiviewImage<float> c;
    fill(c, {{4, 5, 3}});
    const std::vector<float> src(c.hostVec[0], c.hostVec[0] + 60);

    // Translation entry A[3] moves the volume along y, and the frame grows to 6 x 7 x 3.
    float A[16] = {1, 0, 0, 2, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const std::int64_t out[3] = {6, 7, 3};
    ASSERT_EQ(c.applyAffineTransformation(0, out, A, 1), 0);
    EXPECT_EQ(c.dimsVec[0].ndims, 3);
    EXPECT_EQ(c.numElements(0), 6u * 7 * 3);
    for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 6; ++x) {
                const bool inside = x < 4 && y >= 2 && y - 2 < 5;
                const float want = inside ? src[x + 4 * ((y - 2) + 5 * z)] : 0.0f;
                ASSERT_NEAR(c.hostVec[0][x + 6 * (y + 7 * z)], want, 1e-4f) << x << " " << y << " " << z;
            }

    // A frame smaller than the view is refused and the view stays as it was.
    float* before = c.hostVec[0];
    const std::int64_t smaller[3] = {6, 7, 2};
    testing::internal::CaptureStdout();
    EXPECT_GT(c.applyAffineTransformation(0, smaller, A, 3), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.hostVec[0], before);
    EXPECT_EQ(c.dimsVec[0].dims[2], 3);
    EXPECT_EQ(c.applyAffineTransformation(1, out, A, 3), 0);  // no view 1: nothing
}

}  // namespace
