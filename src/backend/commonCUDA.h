// Element-wise operations, reductions and device-array helpers on the current device.
//
// Every array is a flat run of N floats in the memory of the calling thread's current device.
// The _func functors are the operations, the _kernel functors the kernels that apply them to
// every element; both backends run the same kernels through the dispatch (dispatch.h).
#pragma once

#include "backend/deviceArray.h"
#include "backend/dispatch.h"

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

// The operand of a form: a scalar used at every index, or an array read at index i.
TARVANE_HOST_DEVICE inline float operandAt(float value, std::uint64_t) { return value; }
TARVANE_HOST_DEVICE inline float operandAt(const float* array, std::uint64_t i) { return array[i]; }

// A[i] = F(A[i], b) or F(A[i], B[i]).
template <class F, class Operand>
struct elementwiseOperationInPlace_kernel {
    float* A;
    Operand b;
    F f;
    TARVANE_HOST_DEVICE void operator()(std::uint64_t i) const { A[i] = f(A[i], operandAt(b, i)); }
};

// C[i] = F(a, B[i]) or F(A[i], B[i]); compound (codes 5 and 7): C[i] + F(...).
template <class F, class Operand, bool compound = false>
struct elementwiseOperationOutOfPlace_kernel {
    float* C;
    Operand a;
    const float* B;
    F f;
    TARVANE_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        if constexpr (compound)
            C[i] = C[i] + f(operandAt(a, i), B[i]);
        else
            C[i] = f(operandAt(a, i), B[i]);
    }
};

struct elementwiseOperationInPlace__TVreg_kernel {
    float* A;
    const float* B;
    float lambda;
    TARVANE_HOST_DEVICE void operator()(std::uint64_t i) const { A[i] = tvRegElement(A[i], B[i], lambda); }
};

// The codes each form accepts, with their functors: X(code, functor, compound). One table per
// form, read by the dispatch below and by the CUDA instantiations (commonCUDA.cu).
#define TARVANE_IN_PLACE_SCALAR_CODES(X)                                                                   \
    X(op_add, add_func, false) X(op_sub, sub_func, false) X(op_mul, mul_func, false) X(op_div, div_func, false) \
    X(op_equal, equal_func, false) X(op_sub_pos, sub_pos_func, false) X(op_isnan, isnan_func, false)             \
    X(op_isinf, isinf_func, false) X(op_power, power_func, false) X(op_threshold, threshold_func, false)
#define TARVANE_IN_PLACE_ARRAY_CODES(X)                                                                    \
    X(op_add, add_func, false) X(op_sub, sub_func, false) X(op_mul, mul_func, false) X(op_div, div_func, false) \
    X(op_div_inv, div_inv_func, false) X(op_equal, equal_func, false) X(op_sub_pos, sub_pos_func, false)
// Both out-of-place forms accept the same codes.
#define TARVANE_OUT_OF_PLACE_CODES(X)                                                                      \
    X(op_add, add_func, false) X(op_sub, sub_func, false) X(op_mul, mul_func, false) X(op_div, div_func, false) \
    X(op_compound_add, add_func, true) X(op_compound_mul, mul_func, true) X(op_sub_pos, sub_pos_func, false)

// Calls visit(functor, compound) for the code when the form accepts it; returns false otherwise.
namespace elementwiseForms {

template <bool compound>
using form = std::integral_constant<bool, compound>;

#define TARVANE_VISIT_CODE(code, functor, compound) \
    case code:                                       \
        visit(functor(), form<compound>());          \
        return true;

// The in-place form of the operand: a scalar (float) or an array (const float*).
template <class Operand, class Visit>
bool inPlace(int op, Visit&& visit)
{
    if constexpr (std::is_same_v<Operand, float>) {
        switch (op) {
            TARVANE_IN_PLACE_SCALAR_CODES(TARVANE_VISIT_CODE)
        default: return false;
        }
    } else {
        switch (op) {
            TARVANE_IN_PLACE_ARRAY_CODES(TARVANE_VISIT_CODE)
        default: return false;
        }
    }
}

template <class Visit>
bool outOfPlace(int op, Visit&& visit)
{
    switch (op) {
        TARVANE_OUT_OF_PLACE_CODES(TARVANE_VISIT_CODE)
    default: return false;
    }
}

#undef TARVANE_VISIT_CODE

}  // namespace elementwiseForms

// An op code a form does not support throws tarvane::error (status::failure) and changes nothing.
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

// Copies of N floats between a host array and a device array (gpu::deviceArray).
void copyArrayHostToDevice(const float* host, float* device, std::uint64_t N);
void copyArrayDeviceToHost(float* host, const float* device, std::uint64_t N);

// Sum, minimum or maximum (reductionOpType) of N floats: per-256 tree in every block, block
// results folded on the host in block order. Synchronous. Another code throws tarvane::error
// (status::failure).
float reductionOperation(const float* A, std::uint64_t N, int op);
