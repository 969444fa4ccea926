// Built for a CPU with fused multiply-add (see CMakeLists.txt): the host kernels must still round
// the product and the sum separately, as the GPU code (built with --fmad=false) does.
#include "backend/commonCUDA.h"
#include "backend/deviceArray.h"

#include <gtest/gtest.h>

#include <vector>

TEST(HostKernels, RoundProductAndSumSeparately)
{
    if (!__builtin_cpu_supports("fma"))
        GTEST_SKIP() << "this CPU has no fused multiply-add";
    gpu::scopedBackend host(gpu::backendKind::host);
    // a * a = 1 + 2^-11 + 2^-24 rounds to 1 + 2^-11 (a tie, to even), so c + a * a is 0 when the
    // product is rounded first and 2^-24 when it is fused.
    const float a = 1.0f + 0x1p-12f, c = -(1.0f + 0x1p-11f);
    // Long enough for the vectorised loop and the pool, plus a remainder.
    const std::size_t n = (std::size_t(1) << 16) + 3;
    const std::vector<float> as(n, a);
    std::vector<float> cs(n, c);
    const gpu::deviceArray<float> A(n, __FILE__, __LINE__), C(n, __FILE__, __LINE__);
    copyArrayHostToDevice(as.data(), A.data(), n);
    copyArrayHostToDevice(cs.data(), C.data(), n);
    gpu::forEach(n, elementwiseOperationOutOfPlace_kernel<mul_func, const float*, true>{C.data(), A.data(), A.data(), {}},
                 {__FILE__, __LINE__});
    copyArrayDeviceToHost(cs.data(), C.data(), n);
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(cs[i], 0.0f) << "element " << i << " was computed with a fused multiply-add";
}
