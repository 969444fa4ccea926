#include "backend/commonCUDA.h"
#include "backend/error.h"

#include <gtest/gtest.h>

#include "backendTest.h"
#include "statusOf.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

const float inf = std::numeric_limits<float>::infinity();
const float qnan = std::numeric_limits<float>::quiet_NaN();
const char* const unsupportedMessage = "ERROR: elementwiseOperationInPlace: operation not supported\n";

// Operands that hit the special cases: signed zeros, infinities, NaN, equal values.
const std::vector<float> xs = {2.0f, -3.0f, 0.0f, 5.0f, inf, -inf, qnan, 1.5f, 0.0f, 4.0f};
const std::vector<float> ys = {4.0f, 0.0f, 0.0f, 5.0f, 1.0f, 2.0f, 1.0f, qnan, -0.0f, 0.5f};

// The operation of each code written out independently, in double where that is exact.
float reference(int op, float x, float y)
{
    switch (op) {
    case op_add: return x + y;
    case op_sub: return x - y;
    case op_mul: return x * y;
    case op_div: return x / y;
    case op_div_inv: return y / x;
    case op_equal: return y;
    case op_sub_pos: return (std::isnan(x) || std::isnan(y) || !(x > y)) ? 0.0f : x - y;
    case op_isnan: return std::isnan(x) ? y : x;
    case op_isinf: return std::isinf(x) ? y : x;
    case op_power: return std::pow(x, y);
    case op_threshold: return (std::isnan(x) || std::isnan(y)) ? y : std::max(x, y);
    }
    ADD_FAILURE() << "no reference for code " << op;
    return 0.0f;
}

bool sameFloat(float a, float b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

void expectSame(const std::vector<float>& got, const std::vector<float>& want, const std::string& what)
{
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(sameFloat(got[i], want[i])) << what << " at " << i << ": got " << got[i] << ", want " << want[i];
}

std::vector<int> allCodes()
{
    std::vector<int> codes;
    for (int op = -1; op <= 13; ++op)
        codes.push_back(op);
    return codes;
}

bool contains(const std::vector<int>& set, int op)
{
    for (int c : set)
        if (c == op)
            return true;
    return false;
}

class Elementwise : public backendTest {};
class DeviceArrays : public backendTest {};

}  // namespace

TARVANE_INSTANTIATE_PER_BACKEND(Elementwise);
TARVANE_INSTANTIATE_PER_BACKEND(DeviceArrays);

// Every code through every form: accepted codes compute the reference, others are refused with
// one error line and leave the destination untouched.
TEST_P(Elementwise, EveryCodeInEveryForm)
{
    const std::vector<int> inPlaceScalar = {0, 1, 2, 3, 6, 8, 9, 10, 11, 12};
    const std::vector<int> inPlaceArray = {0, 1, 2, 3, 4, 6, 8};
    const std::vector<int> outOfPlace = {0, 1, 2, 3, 5, 7, 8};
    const float scalars[] = {0.0f, 2.0f, -inf, qnan};
    const std::size_t n = xs.size();
    const std::vector<float> start(n, 7.0f);  // destination contents the compound codes add to
    deviceArray A(n), C(n), X(xs), Y(ys);

    for (int op : allCodes()) {
        const std::string tag = "code " + std::to_string(op);
        auto baseOp = [&](int code) { return code == op_compound_add ? op_add : code == op_compound_mul ? op_mul : code; };
        const bool isCompound = op == op_compound_add || op == op_compound_mul;

        for (float b : scalars) {
            A.write(xs);
            testing::internal::CaptureStdout();
            statusOf([&] { elementwiseOperationInPlace(A.data(), b, n, op); });
            const std::string out = testing::internal::GetCapturedStdout();
            std::vector<float> want = xs;
            if (contains(inPlaceScalar, op))
                for (std::size_t i = 0; i < n; ++i)
                    want[i] = reference(op, xs[i], b);
            EXPECT_EQ(out, contains(inPlaceScalar, op) ? "" : unsupportedMessage) << tag;
            expectSame(A.read(), want, tag + " in place, scalar " + std::to_string(b));

            C.write(start);
            testing::internal::CaptureStdout();
            statusOf([&] { elementwiseOperationOutOfPlace(C.data(), b, Y.data(), n, op); });
            EXPECT_EQ(testing::internal::GetCapturedStdout(), contains(outOfPlace, op) ? "" : unsupportedMessage);
            want = start;
            if (contains(outOfPlace, op))
                for (std::size_t i = 0; i < n; ++i)
                    want[i] = isCompound ? start[i] + reference(baseOp(op), b, ys[i]) : reference(op, b, ys[i]);
            expectSame(C.read(), want, tag + " out of place, scalar " + std::to_string(b));
        }

        A.write(xs);
        testing::internal::CaptureStdout();
        statusOf([&] { elementwiseOperationInPlace(A.data(), Y.data(), n, op); });
        EXPECT_EQ(testing::internal::GetCapturedStdout(), contains(inPlaceArray, op) ? "" : unsupportedMessage);
        std::vector<float> want = xs;
        if (contains(inPlaceArray, op))
            for (std::size_t i = 0; i < n; ++i)
                want[i] = reference(op, xs[i], ys[i]);
        expectSame(A.read(), want, tag + " in place, array");

        C.write(start);
        testing::internal::CaptureStdout();
        statusOf([&] { elementwiseOperationOutOfPlace(C.data(), X.data(), Y.data(), n, op); });
        EXPECT_EQ(testing::internal::GetCapturedStdout(), contains(outOfPlace, op) ? "" : unsupportedMessage);
        want = start;
        if (contains(outOfPlace, op))
            for (std::size_t i = 0; i < n; ++i)
                want[i] = isCompound ? start[i] + reference(baseOp(op), xs[i], ys[i]) : reference(op, xs[i], ys[i]);
        expectSame(C.read(), want, tag + " out of place, arrays");
    }
}

TEST_P(Elementwise, SpecialValues)
{
    // Division by signed zero and 0/0; sub_pos and threshold with NaN; isinf of both signs.
    struct Case {
        int op;
        float x, y, want;
    } cases[] = {
        {op_div, 1.0f, 0.0f, inf},      {op_div, 1.0f, -0.0f, -inf},    {op_div, 0.0f, 0.0f, qnan},
        {op_sub_pos, qnan, 1.0f, 0.0f},  {op_sub_pos, 1.0f, qnan, 0.0f},  {op_sub_pos, 3.0f, 3.0f, 0.0f},
        {op_threshold, qnan, 0.2f, 0.2f}, {op_threshold, 0.2f, 0.2f, 0.2f}, {op_isinf, -inf, 0.0f, 0.0f},
        {op_isinf, inf, 0.0f, 0.0f},    {op_isinf, qnan, 0.0f, qnan},     {op_isnan, qnan, 0.0f, 0.0f},
        {op_power, 0.0f, 0.0f, 1.0f},   {op_power, -8.0f, 1.0f / 3.0f, qnan},
    };
    deviceArray a(1);
    for (const Case& c : cases) {
        a.write({c.x});
        elementwiseOperationInPlace(a.data(), c.y, 1, c.op);
        const float got = a.read()[0];
        EXPECT_TRUE(sameFloat(got, c.want)) << "code " << c.op << " on " << c.x << ", " << c.y << ": " << got;
    }
}

// Lengths around one block and past one full grid: the grid-stride loop must reach the end.
TEST_P(Elementwise, CoversEveryElementAtAnyLength)
{
    for (std::uint64_t n : {std::uint64_t(1), std::uint64_t(255), std::uint64_t(256), std::uint64_t(257),
                            std::uint64_t(65535) * 256 + 1}) {
        deviceArray a(std::vector<float>(n, 1.0f)), b(std::vector<float>(n, 2.0f));
        elementwiseOperationInPlace(a.data(), b.data(), n, op_add);
        const std::vector<float> sum = a.read();
        EXPECT_EQ(std::count(sum.begin(), sum.end(), 3.0f), std::int64_t(n)) << n;
    }
    deviceArray untouched(std::vector<float>{4.0f});
    elementwiseOperationInPlace(untouched.data(), 1.0f, 0, op_add);
    EXPECT_EQ(untouched.read()[0], 4.0f);
}

TEST_P(Elementwise, TotalVariationUpdateFloorsTheDivisor)
{
    struct Case {
        float a, b, lambda, want;
    } cases[] = {
        {2.0f, 0.5f, 1.0f, 4.0f},                 // 2 / (1 - 0.5)
        {1.0f, 0.999f, 1.0f, 1000.0f},            // 1 - 0.999 is below the floor
        {1.0f, 5.0f, 1.0f, 1000.0f},              // negative divisor floored
        {1.0f, qnan, 0.5f, 1000.0f},               // NaN loses to the floor
        {1.0f, inf, 0.5f, 1000.0f},
        {3.0f, -inf, 0.5f, 0.0f},                 // divisor +inf
        {1.0f, -1.0f, 0.002f, float(1.0 / (1.0 - double(0.002f * -1.0f)))},
    };
    deviceArray A(1), B(1);
    for (const Case& c : cases) {
        A.write({c.a});
        B.write({c.b});
        elementwiseOperationInPlace_TVreg(A.data(), B.data(), 1, c.lambda);
        const float a = A.read()[0];
        // Independent computation: single-precision product, double divisor with the floor.
        const double product = double(c.lambda * c.b);
        const double divisor = std::isnan(product) ? 0.001 : std::max(1.0 - product, 0.001);
        EXPECT_EQ(a, float(double(c.a) / divisor)) << c.a << ", " << c.b << ", " << c.lambda;
        EXPECT_FLOAT_EQ(a, c.want);
    }
}

TEST_P(DeviceArrays, RoundTripThroughTheDevice)
{
    const std::vector<float> host = {1.0f, -2.0f, qnan, inf};
    const gpu::deviceArray<float> device(host.size(), __FILE__, __LINE__);
    copyArrayHostToDevice(host.data(), device.data(), host.size());
    std::vector<float> back(host.size(), 0.0f);
    copyArrayDeviceToHost(back.data(), device.data(), host.size());
    expectSame(back, host, "round trip");
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator aborts on its own instead
// On the host backend device memory is host memory: running out of it is not enough memory for a
// device array (a GPU's out-of-memory is a runtime error line of its own).
TEST(HostDeviceArrays, OutOfMemoryThrowsNotEnoughMemory)
{
    gpu::scopedBackend host(gpu::backendKind::host);
    try {
        const gpu::deviceArray<float> huge(std::uint64_t(1) << 60, __FILE__, __LINE__);
        ADD_FAILURE() << "2^62 bytes were allocated";
    } catch (const tarvane::error& e) {
        EXPECT_EQ(e.status(), tarvane::status::notEnoughMemory);
        EXPECT_STREQ(e.what(), "ERROR: not enough memory: device array needed 4611686018427387904 bytes");
    }
}
#endif
