// View container: padding, extents bookkeeping, device round trips and running out of memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <unistd.h>
#include <vector>

#include "backend/error.h"
#include "backend/gpuRuntime.h"
#include "statusOf.h"
#include "views/multiviewImage.h"
#include "warp/affineTransform.h"

namespace {

std::vector<float> iota(std::size_t n)
{
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

// Independent reference: element-wise placement by coordinates.
void expectPadded(const float* out, const float src[4])
{
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x) {
                const bool inside = x < 2 && y < 2 && z < 1;
                EXPECT_EQ(out[x + 3 * (y + 3 * z)], inside ? src[x + 2 * y] : 0.0f) << x << y << z;
            }
}

// The container's form (32-bit extents, refusals) and the warp's, which it is built on.
TEST(multiviewImage, padArrayWithZerosAndPlaceAtOrigin)
{
    const float src[4] = {1, 2, 3, 4};
    const std::uint32_t oldDims[3] = {2, 2, 1};
    const std::uint32_t newDims[3] = {3, 3, 2};
    const std::unique_ptr<float[]> out = padArrayWithZeros(src, oldDims, newDims, 3);
    ASSERT_NE(out, nullptr);
    expectPadded(out.get(), src);

    const std::int64_t from[3] = {2, 2, 1};
    const std::int64_t to[3] = {3, 3, 2};
    std::vector<float> placed(18, -1.0f);
    placeAtOrigin(src, from, placed.data(), to);
    expectPadded(placed.data(), src);

    const std::uint32_t smaller[3] = {1, 2, 1};
    testing::internal::CaptureStdout();
    EXPECT_EQ(statusOf([&] { padArrayWithZeros(src, oldDims, smaller, 3); }),
              tarvane::exitCode(tarvane::status::refusedData));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: padArrayWithZeros: new dimensions are smaller than current dimensions\n");

    const std::uint32_t one[3] = {1, 1, 1};
    try {
        padArrayWithZeros(src, one, one, 2);
        ADD_FAILURE() << "two dimensions were padded";
    } catch (const tarvane::error& e) {
        EXPECT_EQ(e.status(), tarvane::status::refusedData);
        EXPECT_STREQ(e.what(), "ERROR: padArrayWithZeros: function not ready for other values of ndims except for 3");
    }
}

TEST(multiviewImage, padViewKeepsViewWhenRefused)
{
    const std::vector<float> src = iota(2 * 2 * 1);
    multiviewImage<float> c;
    c.resize(1);
    const std::int64_t d[3] = {2, 2, 1};
    c.setImage(0, src.data(), d);
    const float* before = c.host(0);

    const std::uint32_t smaller[3] = {2, 1, 1};
    testing::internal::CaptureStdout();
    EXPECT_EQ(statusOf([&] { c.padView(0, smaller); }), tarvane::exitCode(tarvane::status::refusedData));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.host(0), before);
    EXPECT_EQ(c.dims(0).dims[1], 2);

    const std::uint32_t larger[3] = {3, 2, 2};
    c.padView(0, larger);
    EXPECT_EQ(c.numElements(0), 12u);
    EXPECT_EQ(c.host(0)[3], 2.0f);  // (0, 1, 0) moved to the wider row
    EXPECT_EQ(c.host(0)[2], 0.0f);
}

// A container with one view per given volume, filled with setImage.
void fill(multiviewImage<float>& c, const std::vector<std::vector<std::int64_t>>& extents)
{
    c.resize(extents.size());
    for (std::size_t i = 0; i < extents.size(); ++i) {
        const std::vector<float> values = iota(extents[i][0] * extents[i][1] * extents[i][2]);
        c.setImage(i, values.data(), extents[i].data());
    }
}

// A host-backend device array that is the host array follows whichever array the view holds, and
// copies between the two are skipped; a device array of its own ends that.
TEST(multiviewImage, hostArrayAsDeviceArray)
{
    multiviewImage<float> c;
    c.resize(1);
    const std::int64_t d[3] = {2, 2, 1};
    const std::vector<float> src = iota(4);
    c.setImage(0, src.data(), d);
    c.useHostAsDevice(0);
    EXPECT_EQ(c.device(0), c.host(0));
    c.copyHostToDevice(0);
    c.copyDeviceToHost(0);
    EXPECT_EQ(std::vector<float>(c.host(0), c.host(0) + 4), src);

    const std::uint32_t larger[3] = {3, 2, 1};
    c.padView(0, larger);
    EXPECT_EQ(c.device(0), c.host(0)) << "the padded array";
    c.deallocateHost(0);
    EXPECT_EQ(c.device(0), nullptr);

    c.allocateHost(0, 6);
    c.allocateDevice(0, 6);
    EXPECT_NE(c.device(0), c.host(0));
}

// A view handed over keeps its array (no copy) and extents; the donor keeps its extents only.
TEST(multiviewImage, takeHostMovesTheArray)
{
    multiviewImage<float> donor, taker;
    donor.resize(2);
    taker.resize(1);
    const std::int64_t d[3] = {3, 2, 1};
    const std::vector<float> src = iota(6);
    donor.setImage(1, src.data(), d);
    const float* array = donor.host(1);
    taker.takeHost(0, donor, 1);
    EXPECT_EQ(taker.host(0), array);
    EXPECT_EQ(taker.numElements(0), 6u);
    EXPECT_EQ(donor.host(1), nullptr);
    EXPECT_EQ(donor.numElements(1), 6u);
}

TEST(multiviewImage, extentsBookkeeping)
{
    multiviewImage<float> c;
    EXPECT_EQ(c.numElements(0), 0u);
    c.resize(1);
    EXPECT_EQ(c.numBytes(0), 0u);  // ndims 0
    EXPECT_EQ(c.host(0), nullptr);
    EXPECT_EQ(c.device(0), nullptr);

    fill(c, {{4, 3, 2}, {2, 2, 2}});
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c.numElements(0), 24u);
    EXPECT_EQ(c.numBytes(1), 32u);
    EXPECT_EQ(c.host(0)[23], 23.0f);

    // Growing keeps the views there are; shrinking releases the others.
    c.resize(3);
    EXPECT_EQ(c.numElements(1), 8u);
    EXPECT_EQ(c.host(1)[7], 7.0f);
    EXPECT_EQ(c.numElements(2), 0u);
    c.resize(1);
    EXPECT_EQ(c.size(), 1u);
    EXPECT_EQ(c.host(1), nullptr);
    EXPECT_EQ(c.numElements(1), 0u);

    c.clear();
    c.clear();
    EXPECT_EQ(c.size(), 0u);
    EXPECT_EQ(c.numElements(0), 0u);  // the records go with the arrays
    const std::vector<float> values = iota(8);
    const std::int64_t d[3] = {2, 2, 2};
    c.setImage(0, values.data(), d);  // no view after clear(): nothing happens
    EXPECT_EQ(c.size(), 0u);
}

TEST(multiviewImage, deviceRoundTripInElements)
{
    multiviewImage<float> c;
    fill(c, {{5, 4, 3}});
    const std::vector<float> src(c.host(0), c.host(0) + 60);
    c.allocateDevice(0, c.numElements(0));
    ASSERT_NE(c.device(0), nullptr);
    c.copyHostToDevice(0);
    std::fill(c.host(0), c.host(0) + 60, -1.0f);
    c.copyDeviceToHost(0);
    EXPECT_EQ(std::vector<float>(c.host(0), c.host(0) + 60), src);
    c.allocateDevice(0, 2);  // replaces the old array
    c.deallocateDevice(0);
    EXPECT_EQ(c.device(0), nullptr);
    c.deallocateDevice(5);  // past the end: nothing
    c.allocateHost(5, 3);
    EXPECT_EQ(c.size(), 1u);
    c.deallocateHost(0);
    EXPECT_EQ(c.host(0), nullptr);
    c.allocateDevice(0, 4);
    c.clear();  // releases the device array too
    EXPECT_EQ(c.device(0), nullptr);
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator aborts on its own instead
// Host arrays that cannot be had end in the project's memory error, naming the volume.
TEST(multiviewImage, hostArrayBeyondMemoryIsNotEnoughMemory)
{
    multiviewImage<float> c("weights of view");
    c.resize(3);
    const std::uint64_t n = std::uint64_t(1) << 61;  // 8 EiB of floats
    try {
        c.allocateHost(2, n);
        ADD_FAILURE() << "an array of 2^61 floats was allocated";
    } catch (const tarvane::error& e) {
        EXPECT_EQ(e.status(), tarvane::status::notEnoughMemory);
        const std::string line = "ERROR: not enough memory: weights of view 2 needed " + std::to_string(n * 4) +
                                 " bytes, available ";
        EXPECT_EQ(std::string(e.what()).substr(0, line.size()), line);
    }
    EXPECT_EQ(c.host(2), nullptr);
}

// A failed device allocation on the host device is not enough memory for a device array.
TEST(multiviewImage, FailedDeviceAllocationIsNotEnoughMemory)
{
    gpu::scopedBackend host(gpu::backendKind::host);
    multiviewImage<float> c;
    c.resize(1);
    try {
        c.allocateDevice(0, std::uint64_t(1) << 58);
        ADD_FAILURE() << "2^60 bytes were allocated";
    } catch (const tarvane::error& e) {
        EXPECT_EQ(e.status(), tarvane::status::notEnoughMemory);
        EXPECT_STREQ(e.what(), "ERROR: not enough memory: device array needed 1152921504606846976 bytes");
    }
    EXPECT_EQ(c.device(0), nullptr);
}
#endif

TEST(multiviewImage, applyAffineTransformationReplacesTheView)
{
    multiviewImage<float> c;
    fill(c, {{4, 5, 3}});
    const std::vector<float> src(c.host(0), c.host(0) + 60);

    // Translation entry A[3] moves the volume along y, and the frame grows to 6 x 7 x 3.
    float A[16] = {1, 0, 0, 2, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const std::int64_t out[3] = {6, 7, 3};
    c.applyAffineTransformation(0, out, A, 1);
    EXPECT_EQ(c.dims(0).ndims, 3);
    EXPECT_EQ(c.numElements(0), 6u * 7 * 3);
    for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 6; ++x) {
                const bool inside = x < 4 && y >= 2 && y - 2 < 5;
                const float want = inside ? src[x + 4 * ((y - 2) + 5 * z)] : 0.0f;
                ASSERT_NEAR(c.host(0)[x + 6 * (y + 7 * z)], want, 1e-4f) << x << " " << y << " " << z;
            }

    // A frame smaller than the view is refused and the view stays as it was.
    const float* before = c.host(0);
    const std::int64_t smaller[3] = {6, 7, 2};
    testing::internal::CaptureStdout();
    EXPECT_EQ(statusOf([&] { c.applyAffineTransformation(0, smaller, A, 3); }),
              tarvane::exitCode(tarvane::status::unusableInput));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.host(0), before);
    EXPECT_EQ(c.dims(0).dims[2], 3);
    c.applyAffineTransformation(1, out, A, 3);  // no view 1: nothing
}

}  // namespace
