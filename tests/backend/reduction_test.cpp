/*
 * Checks the sum, minimum and maximum of a float array on each backend against a model on the
 * host. The model repeats the order of the float operations, not just the mathematics, so sums can
 * be compared for equality. The other tests pin the initial values that show in results, empty
 * input, and the error for an unknown operation code.
 */
#include "backend/commonCUDA.h"
#include "backend/error.h"

#include <gtest/gtest.h>

#include "backendTest.h"
#include "statusOf.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

// Independent model of the reduction: a pairwise tree over blocks of 256 padded with the initial
// value, block results folded in order, in passes of at most 65535 blocks.
float modelReduction(const std::vector<float>& a, int op)
{
    // Indexed by the operation code, so the order must follow the values of red_add, red_min and
    // red_max.
    const float init[] = {0.0f, 3.4028235e38f, 1.1754944e-38f};
    auto combine = [op](float x, float y) {
        return op == red_add ? x + y : op == red_min ? std::fmin(x, y) : std::fmax(x, y);
    };
    const std::uint64_t n = a.size();
    // Rounded up and capped: 1000 elements make 4 blocks. A later pass walks the same number of
    // blocks, those past the end holding just initial values.
    const std::uint64_t blocks = std::min<std::uint64_t>((n + 255) / 256, 65535);
    float result = init[op];
    for (std::uint64_t offset = 0; offset < n; offset += blocks * 256) {
        for (std::uint64_t b = 0; b < blocks; ++b) {
            std::vector<float> lanes(256);
            for (std::uint64_t t = 0; t < 256; ++t) {
                const std::uint64_t i = offset + b * 256 + t;
                lanes[t] = (b * 256 + t < blocks * 256 && i < n) ? a[i] : init[op];
            }
            // Each round folds the upper half onto the lower, so lane 0 meets lane 128, then 64,
            // down to 1. Another pairing would round sums differently.
            for (std::size_t width = 256; width > 1; width /= 2)
                for (std::size_t t = 0; t < width / 2; ++t)
                    lanes[t] = combine(lanes[t], lanes[t + width / 2]);
            result = op == red_add ? result + lanes[0] : combine(lanes[0], result);
        }
    }
    return result;
}

class Reduction : public backendTest {};

}  // namespace

TARVANE_INSTANTIATE_PER_BACKEND(Reduction);

TEST_P(Reduction, MatchesTheBlockTreeModel)
{
    // A single element, one full block, a partly filled last block, and one element more than a
    // pass can hold, which forces a second pass.
    for (std::uint64_t n : {std::uint64_t(1), std::uint64_t(256), std::uint64_t(1000),
                            std::uint64_t(65535) * 256 + 1}) {
        std::vector<float> a(n);
        // Values of mixed magnitude so that summation order shows in the result.
        for (std::uint64_t i = 0; i < n; ++i)
            a[i] = float((i * 2654435761u) % 1000003) * 1e-3f - 300.0f;
        deviceArray A(a);
        for (int op : {red_add, red_min, red_max}) {
            const float got = reductionOperation(A.data(), n, op);
            EXPECT_EQ(got, modelReduction(a, op)) << "n " << n << " op " << op;
        }
    }
}

TEST_P(Reduction, InitialValuesShowThrough)
{
    const float inf = std::numeric_limits<float>::infinity();
    deviceArray zeros(std::vector<float>(300, 0.0f)), negatives(std::vector<float>{-1.0f, -5.0f}),
        infinities(std::vector<float>(3, inf)), one(std::vector<float>{7.5f});
    // The maximum starts from a small positive number, so zeros or negatives return that number
    // and not their own largest element. Likewise the minimum of infinities is the finite start
    // value.
    EXPECT_EQ(reductionOperation(zeros.data(), zeros.size(), red_max), 1.1754944e-38f);
    EXPECT_EQ(reductionOperation(negatives.data(), negatives.size(), red_max), 1.1754944e-38f);
    EXPECT_EQ(reductionOperation(infinities.data(), infinities.size(), red_min), 3.4028235e38f);
    EXPECT_EQ(reductionOperation(one.data(), 1, red_add), 7.5f);
    EXPECT_EQ(reductionOperation(one.data(), 1, red_min), 7.5f);
    // With a count of zero a null pointer is accepted and the initial value comes back.
    EXPECT_EQ(reductionOperation(nullptr, 0, red_add), 0.0f);
    EXPECT_EQ(reductionOperation(nullptr, 0, red_min), 3.4028235e38f);
    EXPECT_EQ(reductionOperation(nullptr, 0, red_max), 1.1754944e-38f);
}

TEST_P(Reduction, UnsupportedCodeIsOneError)
{
    deviceArray a(std::vector<float>(65535 * 256 + 1, 1.0f));
    const std::string line = "ERROR: reductionOperation: operation not supported\n";
    // The first case is long enough for two passes, the second has no elements; each must still
    // print the line exactly once.
    for (const auto& [n, op] : {std::pair<std::uint64_t, int>{a.size(), 3}, {0, -1}}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(statusOf([&] { reductionOperation(a.data(), n, op); }),
                  tarvane::exitCode(tarvane::status::failure));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), line) << "code " << op;  // once, whatever the passes
    }
}
