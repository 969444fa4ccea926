// Element-wise operations, reductions and device-array helpers on the current device.
//
// Every array is a flat run of N floats in the memory of the calling thread's current device.
// The functors below are the kernel bodies: the CUDA backend runs them inside __global__
// kernels, the host backend in a parallel loop over all cores, so both compute the same thing.
#pragma once

#include "backend/gpuRuntime.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>

typedef enum {
    op_add = 0,
    op_sub = 1,
    op_mul = 2,
    op_div = 3,
    op_div_inv = 4,
    op_compound_add = 5,
    op_equal = 6,
    op_compound_mul = 7,
    op_sub_pos = 8,
    op_isnan = 9,
    op_isinf = 10,
    op_power = 11,
    op_threshold = 12
} elementwiseOpType;

typedef enum { red_add = 0, red_min = 1, red_max = 2 } reductionOpType;

// x is the first operand (the destination's own value in the in-place forms), y the second.
struct add_func {
    template <class T>
    TARVANE_HOST_DEVICE T operator()(T x, T y) const { return x + y; }
};
struct sub_func {
    template <class T>
    TARVANE_HOST_DEVICE T operator()(T x, T y) const { return x - y; }
};
struct mul_func {
    template <class T>
    TARVANE_HOST_DEVICE T operator()(T x, T y) const { return x * y; }
};
struct div_func {
    template <class T>
    TARVANE_HOST_DEVICE T operator()(T x, T y) const { return x / y; }
};
struct div_inv_func {
    template <class T>
    TARVANE_HOST_DEVICE T operator()(T x, T y) const { return y / x; }
};
struct equal_func {
    template <class T>
    TARVANE_HOST_DEVICE T operator()(T, T y) const { return y; }
};
// The comparison is false for a NaN operand, which therefore gives 0.
struct sub_pos_func {
    template <class T>
    TARVANE_HOST_DEVICE T operator()(T x, T y) const { return x > y ? T(x - y) : T(0); }
};
// Self-comparison tests for NaN the same way on host and device compilers.
struct isnan_func {
    template <class T>
    TARVANE_HOST_DEVICE T operator()(T x, T y) const { return x != x ? y : x; }
};
// |x| above the largest finite value: +inf and -inf alike; NaN compares false and is kept.
struct isinf_func {
    template <class T>
    TARVANE_HOST_DEVICE T operator()(T x, T y) const
    {
        return (x > T(FLT_MAX) || x < T(-FLT_MAX)) ? y : x;
    }
};
struct power_func {
    TARVANE_HOST_DEVICE float operator()(float x, float y) const { return powf(x, y); }
};
// NaN compares false and becomes the threshold.
struct threshold_func {
    template <class T>
    TARVANE_HOST_DEVICE T operator()(T x, T y) const { return x > y ? x : y; }
};
struct min_func {
    TARVANE_HOST_DEVICE float operator()(float x, float y) const { return fminf(x, y); }
};
struct max_func {
    TARVANE_HOST_DEVICE float operator()(float x, float y) const { return fmaxf(x, y); }
};

// The total-variation update of one element: the single-precision product lambda * b, then the
// subtraction, the 0.001 floor and the division in double. The floor is IEEE maxNum, in which a
// NaN operand loses: the comparison below is false for NaN and picks the floor, exactly as
// fmax(d, 0.001) would, but it vectorises where a call to fmax does not. -inf makes the divisor
// +inf.
TARVANE_HOST_DEVICE inline float tvRegElement(float a, float b, float lambda)
{
    const float product = lambda * b;
    const double d = 1.0 - static_cast<double>(product);
    const double divisor = d > 0.001 ? d : 0.001;
    return static_cast<float>(static_cast<double>(a) / divisor);
}

// Initial values of the reductions: the result before any data, and what lanes past the end of
// the data contribute. The maximum starts at the smallest positive normal float, so the maximum
// of data that is all <= 0 is that value (a stretch by max - min then never divides by zero).
constexpr float reductionInitialValue[3] = {0.0f, 3.4028235e38f, 1.1754944e-38f};

// Launch shape of the one-dimensional kernels: min(N, 256) threads, at most 65535 blocks.
constexpr std::uint64_t kernelMaxThreads = 256;
constexpr std::uint64_t kernelMaxBlocks = 65535;

// Calls visit(functor, compound) for the code when the form accepts it; returns false otherwise.
// One table per form, shared by both backends.
namespace elementwiseForms {

using plain = std::false_type;
using compound = std::true_type;

template <class Visit>
bool inPlaceScalar(int op, Visit&& visit)
{
    switch (op) {
    case op_add: visit(add_func(), plain()); return true;
    case op_sub: visit(sub_func(), plain()); return true;
    case op_mul: visit(mul_func(), plain()); return true;
    case op_div: visit(div_func(), plain()); return true;
    case op_equal: visit(equal_func(), plain()); return true;
    case op_sub_pos: visit(sub_pos_func(), plain()); return true;
    case op_isnan: visit(isnan_func(), plain()); return true;
    case op_isinf: visit(isinf_func(), plain()); return true;
    case op_power: visit(power_func(), plain()); return true;
    case op_threshold: visit(threshold_func(), plain()); return true;
    default: return false;
    }
}

template <class Visit>
bool inPlaceArray(int op, Visit&& visit)
{
    switch (op) {
    case op_add: visit(add_func(), plain()); return true;
    case op_sub: visit(sub_func(), plain()); return true;
    case op_mul: visit(mul_func(), plain()); return true;
    case op_div: visit(div_func(), plain()); return true;
    case op_div_inv: visit(div_inv_func(), plain()); return true;
    case op_equal: visit(equal_func(), plain()); return true;
    case op_sub_pos: visit(sub_pos_func(), plain()); return true;
    default: return false;
    }
}

// Both out-of-place forms accept the same codes.
template <class Visit>
bool outOfPlace(int op, Visit&& visit)
{
    switch (op) {
    case op_add: visit(add_func(), plain()); return true;
    case op_sub: visit(sub_func(), plain()); return true;
    case op_mul: visit(mul_func(), plain()); return true;
    case op_div: visit(div_func(), plain()); return true;
    case op_compound_add: visit(add_func(), compound()); return true;
    case op_compound_mul: visit(mul_func(), compound()); return true;
    case op_sub_pos: visit(sub_pos_func(), plain()); return true;
    default: return false;
    }
}

}  // namespace elementwiseForms

// In place with a scalar: A[i] = F(A[i], b).
void elementwiseOperationInPlace(float* A, float b, std::uint64_t N, int op);
// In place with an array: A[i] = F(A[i], B[i]).
void elementwiseOperationInPlace(float* A, const float* B, std::uint64_t N, int op);
// Out of place with a scalar: C[i] = F(a, B[i]); codes 5 and 7 add to C[i].
void elementwiseOperationOutOfPlace(float* C, float a, const float* B, std::uint64_t N, int op);
// Out of place with two arrays: C[i] = F(A[i], B[i]); codes 5 and 7 add to C[i].
void elementwiseOperationOutOfPlace(float* C, const float* A, const float* B, std::uint64_t N, int op);
// A[i] = A[i] / max(1 - lambda * B[i], 0.001), see tvRegElement.
void elementwiseOperationInPlace_TVreg(float* A, const float* B, std::uint64_t N, float lambda);

float* allocateDeviceArray(std::uint64_t N);
void copyArrayHostToDevice(const float* host, float* device, std::uint64_t N);
void copyArrayDeviceToHost(float* host, const float* device, std::uint64_t N);
void freeDeviceArray(float* device);

// Sum, minimum or maximum (reductionOpType) of N floats: per-256 tree in every block, block
// results folded on the host in block order. Synchronous.
float reductionOperation(const float* A, std::uint64_t N, int op);

// Tree reduction of the 256-element block b of a run of n elements, in the order the GPU kernel
// uses: lanes past n hold init; stride 128, 64, ..., 1, lane t combining t and t + s.
template <class F>
inline float reduceBlockOf256(const float* A, std::uint64_t n, std::uint64_t b, F f, float init)
{
    float lanes[kernelMaxThreads];
    const std::uint64_t first = b * kernelMaxThreads;
    for (std::uint64_t t = 0; t < kernelMaxThreads; ++t)
        lanes[t] = first + t < n ? A[first + t] : init;
    for (std::uint64_t s = kernelMaxThreads / 2; s > 0; s >>= 1)
        for (std::uint64_t t = 0; t < s; ++t)
            lanes[t] = f(lanes[t], lanes[t + s]);
    return lanes[0];
}

#if defined(TARVANE_HAVE_CUDA)
// CUDA launches (commonCUDA.cu). The codes are already checked against the form.
namespace commonCUDA_cuda {
void inPlaceScalar(float* A, float b, std::uint64_t N, int op);
void inPlaceArray(float* A, const float* B, std::uint64_t N, int op);
void outOfPlaceScalar(float* C, float a, const float* B, std::uint64_t N, int op);
void outOfPlaceArrays(float* C, const float* A, const float* B, std::uint64_t N, int op);
void tvReg(float* A, const float* B, std::uint64_t N, float lambda);
// One reduction pass over n elements from A into numBlocks partial results on the host.
void reductionPass(const float* A, std::uint64_t n, int op, float* partialDevice, float* partialHost,
                   std::uint64_t numBlocks);
float* allocatePinnedHost(std::uint64_t N);
void freePinnedHost(float* host);
}  // namespace commonCUDA_cuda
#endif
