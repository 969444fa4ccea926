/*
 * Turns an operation code known only at run time into a kernel typed on its functor, so the choice
 * is made once per call and not per element. The element-wise entry points go through two
 * templates whose operand type selects the scalar or the array form. Reductions run in passes of
 * bounded size, and their block results are folded here on the host. No state is kept between
 * calls.
 */
#include "backend/commonCUDA.h"

#include <algorithm>
#include <vector>

#include "backend/error.h"

namespace {

const char* const sourceFile = "src/commonCUDA";

[[noreturn]] void refuseUnsupportedElementwise()
{
    throw tarvane::error(tarvane::status::failure, "ERROR: elementwiseOperationInPlace: operation not supported");
}

template <class Operand>
void inPlace(float* A, Operand b, std::uint64_t N, int op)
{
    // The lambda runs at most once, in the matching case, and an unlisted code returns false
    // before any launch, so A is untouched when the throw follows. The accepted codes depend on
    // Operand: op_power needs a scalar, op_div_inv an array.
    const bool accepted = elementwiseForms::inPlace<Operand>(op, [&](auto f, auto) {
        gpu::forEach(N, elementwiseOperationInPlace_kernel<decltype(f), Operand>{A, b, f}, {sourceFile, __LINE__});
    });
    if (!accepted)
        refuseUnsupportedElementwise();
}

template <class Operand>
void outOfPlace(float* C, Operand a, const float* B, std::uint64_t N, int op)
{
    const bool accepted = elementwiseForms::outOfPlace(op, [&](auto f, auto compound) {
        using kernel = elementwiseOperationOutOfPlace_kernel<decltype(f), Operand, decltype(compound)::value>;
        gpu::forEach(N, kernel{C, a, B, f}, {sourceFile, __LINE__});
    });
    if (!accepted)
        refuseUnsupportedElementwise();
}

}  // namespace

// N = 0 launches nothing (the dispatch returns first): the launch shape would divide by zero.

void elementwiseOperationInPlace(float* A, float b, std::uint64_t N, int op)
{
    inPlace(A, b, N, op);
}

void elementwiseOperationInPlace(float* A, const float* B, std::uint64_t N, int op)
{
    inPlace(A, B, N, op);
}

void elementwiseOperationOutOfPlace(float* C, float a, const float* B, std::uint64_t N, int op)
{
    outOfPlace(C, a, B, N, op);
}

void elementwiseOperationOutOfPlace(float* C, const float* A, const float* B, std::uint64_t N, int op)
{
    outOfPlace(C, A, B, N, op);
}

void elementwiseOperationInPlace_TVreg(float* A, const float* B, std::uint64_t N, float lambda)
{
    gpu::forEach(N, elementwiseOperationInPlace__TVreg_kernel{A, B, lambda}, {sourceFile, __LINE__});
}

void copyArrayHostToDevice(const float* host, float* device, std::uint64_t N)
{
    // The runtime call takes the destination first, the reverse of this function's order, and
    // counts bytes.
    gpu::copyHostToDevice(device, host, N * sizeof(float), sourceFile, __LINE__);
}

void copyArrayDeviceToHost(float* host, const float* device, std::uint64_t N)
{
    gpu::copyDeviceToHost(host, device, N * sizeof(float), sourceFile, __LINE__);
}

namespace {

// The passes of one reduction: each reduces up to numBlocks blocks of 256 and folds all numBlocks
// partial results into result in block order, the sum as result + partial, the minimum and
// maximum as combine(partial, result).
template <class Combine>
float reduceInPasses(const float* A, std::uint64_t N, int op, Combine combine, std::uint64_t numBlocks)
{
    // op indexes the table directly, so it must already be a valid reduction code; the switch in
    // reductionOperation ensures that.
    const float init = reductionInitialValue[op];
    // At the cap of 65535 blocks a pass covers 16776960 elements, so N = 16777000 needs a second
    // pass for the last 40.
    const std::uint64_t passLength = numBlocks * gpu::kernelMaxThreads;
    std::vector<float> partial(numBlocks);
    float result = init;
    for (std::uint64_t offset = 0; offset < N; offset += passLength) {
        // A short last pass keeps numBlocks; blocks past the data yield init, which leaves result
        // unchanged.
        gpu::reduceBlocks(A + offset, std::min(N - offset, passLength), combine, init, partial.data(), numBlocks,
                          {sourceFile, __LINE__});
        for (const float p : partial)
            result = op == red_add ? combine(result, p) : combine(p, result);
    }
    return result;
}

}  // namespace

float reductionOperation(const float* A, std::uint64_t N, int op)
{
    // Rounds up to whole blocks: 257 elements need 2. N = 0 gives no blocks and no pass, so the
    // initial value is returned.
    const std::uint64_t numBlocks = std::min<std::uint64_t>((N + 255) >> 8, gpu::kernelMaxBlocks);
    switch (op) {
    case red_add: return reduceInPasses(A, N, op, add_func(), numBlocks);
    case red_min: return reduceInPasses(A, N, op, min_func(), numBlocks);
    case red_max: return reduceInPasses(A, N, op, max_func(), numBlocks);
    default:
        throw tarvane::error(tarvane::status::failure, "ERROR: reductionOperation: operation not supported");
    }
}
