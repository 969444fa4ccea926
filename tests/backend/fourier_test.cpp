/*
 * Checks the Fourier building blocks on each backend against results worked out on the host:
 * spectral products, the placement of a PSF in a block, and forward and inverse plans. The plan
 * tests share one path: a repeatable volume is packed at the start of a larger buffer, transformed
 * in place, read back and compared by relative error. Neither transform normalises, so expected
 * values carry the voxel count unless a spectral product has divided it out. The convolution test
 * joins the parts in the order they depend on: place, transform, multiply, invert.
 */
#include "backend/fftPlan.h"
#include "engine/multiviewDeconvolutionKernels.h"

#include <gtest/gtest.h>

#include "backendTest.h"
#include "statusOf.h"

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct extents {
    std::uint32_t d[3];
    // The first factor is widened before multiplying, so the product is formed in 64 bits and does
    // not overflow at 32.
    std::uint64_t voxels() const { return std::uint64_t(d[0]) * d[1] * d[2]; }
};

// Odd and even x extents, and degenerate y/z axes.
const extents shapes[] = {{{7, 6, 5}}, {{8, 5, 4}}, {{9, 1, 1}}, {{6, 4, 1}}};

// Repeatable values from -0.3 up to just under 0.7, different for each seed. With seed 1 the first
// is 2654435762 % 1009 = 940, giving 940 / 1009 - 0.3, about 0.632.
std::vector<float> pattern(std::uint64_t n, unsigned seed)
{
    std::vector<float> v(n);
    for (std::uint64_t i = 0; i < n; ++i)
        v[i] = float(((i + 1) * (2654435761u + seed)) % 1009) / 1009.0f - 0.3f;
    return v;
}

// Walks the length of want, so got may be longer: the padding behind the voxels of a plan's buffer
// is ignored. want must not be all zeros, or the division has no meaningful result.
double relativeL2(const std::vector<float>& got, const std::vector<double>& want)
{
    double num = 0, den = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        num += (got[i] - want[i]) * (got[i] - want[i]);
        den += want[i] * want[i];
    }
    return std::sqrt(num / den);
}

// A spectrum buffer of a plan on the device, holding input at its start and zeros after it.
std::unique_ptr<deviceArray> bufferHolding(const fftPlan& plan, const std::vector<float>& input)
{
    // The buffer is larger than the volume because the spectrum replaces the voxels in place: 7 x
    // 6 x 5 has 210 voxels but 270 floats.
    std::vector<float> values(plan.bufferFloats(), 0.0f);
    std::copy(input.begin(), input.end(), values.begin());
    return std::make_unique<deviceArray>(values);
}

class SpectralProducts : public backendTest {};
class FftShift : public backendTest {};
class FftPlan : public backendTest {};

}  // namespace

TARVANE_INSTANTIATE_PER_BACKEND(SpectralProducts);
TARVANE_INSTANTIATE_PER_BACKEND(FftShift);
TARVANE_INSTANTIATE_PER_BACKEND(FftPlan);

TEST_P(SpectralProducts, ProductAndConjugateProduct)
{
    // (1, 0) * (0, 1) * 0.5 and its conjugate form; a second element with all parts nonzero.
    const std::vector<float> a = {1, 0, 2, -3}, b = {0, 1, 0.5f, 4};
    // C starts at -1, a value no expected result has, so an element left unwritten shows. The
    // count passed below is 2 complex elements, not 4 floats.
    deviceArray A(a), B(b), C(std::vector<float>(4, -1.0f));
    modulateAndNormalize_outOfPlace(C.data(), A.data(), B.data(), 2, 0.5f);
    // By hand: (2 - 3i)(0.5 + 4i) * 0.5 = 6.5 + 3.25i, and with the second factor conjugated -5.5
    // - 4.75i. Swapping which factor is conjugated would flip the imaginary sign.
    const std::complex<double> a1(2, -3), b1(0.5, 4);
    const std::complex<double> product = a1 * b1 * 0.5, conjProduct = a1 * std::conj(b1) * 0.5;
    EXPECT_EQ(C.read(), (std::vector<float>{0, 0.5f, float(product.real()), float(product.imag())}));
    EXPECT_EQ(A.read(), a);  // inputs untouched
    EXPECT_EQ(B.read(), b);

    modulateAndNormalize_conj(A.data(), B.data(), 2, 0.5f);
    EXPECT_EQ(A.read(), (std::vector<float>{0, -0.5f, float(conjProduct.real()), float(conjProduct.imag())}));

    // The conjugate product overwrote A, so its input is restored before the plain in-place form,
    // which must equal the out-of-place result exactly.
    A.write(a);
    modulateAndNormalize(A.data(), B.data(), 2, 0.5f);
    EXPECT_EQ(A.read(), C.read());
}

TEST_P(FftShift, PlacesTheCentreOnVoxelZero)
{
    // On each axis, index i goes to (i - extent / 2) modulo the block extent. In the first case
    // value 1 moves from 0 to -2, which wraps to 8. In the last the centre is (1, 1), so value 1
    // at (0, 0) lands on row 2, column 3, which is element 11.
    struct Case {
        int k[3];   // PSF extents, slowest first
        int im[3];  // block extents, slowest first
        std::vector<float> psf;
        std::vector<float> want;
    } cases[] = {
        // 5 x 1 x 1 in 10 x 1 x 1: centre index 2.
        {{1, 1, 5}, {1, 1, 10}, {1, 2, 3, 4, 5}, {3, 4, 5, 0, 0, 0, 0, 0, 1, 2}},
        // Even extent 4: centre index 2.
        {{1, 1, 4}, {1, 1, 6}, {1, 2, 3, 4}, {3, 4, 0, 0, 1, 2}},
        // The PSF fills the block exactly along x.
        {{1, 1, 3}, {1, 1, 3}, {1, 2, 3}, {2, 3, 1}},
        // 2 x 3 (y, x) PSF in a 3 x 4 block: rows wrap as well as columns.
        {{1, 2, 3}, {1, 3, 4}, {1, 2, 3, 4, 5, 6}, {5, 6, 0, 4, 0, 0, 0, 0, 2, 3, 0, 1}},
    };
    for (const Case& c : cases) {
        deviceArray psf(c.psf), dst(std::vector<float>(c.want.size(), 0.0f));
        fftShift(psf.data(), dst.data(), c.k[0], c.k[1], c.k[2], c.im[0], c.im[1], c.im[2]);
        EXPECT_EQ(dst.read(), c.want);
    }

    // 3 x 3 x 3 with all weight on (1, 1, 1): a single 1 at voxel 0 of a 4 x 5 x 6 block.
    std::vector<float> centred(27, 0.0f), want(120, 0.0f);
    // x runs fastest, so (1, 1, 1) is element 1 + 3 * (1 + 3) = 13, the middle of the 27.
    centred[1 + 3 * (1 + 3 * 1)] = 1.0f;
    want[0] = 1.0f;
    deviceArray psf(centred), dst(std::vector<float>(120, 0.0f));
    fftShift(psf.data(), dst.data(), 3, 3, 3, 4, 5, 6);
    EXPECT_EQ(dst.read(), want);
}

TEST_P(FftShift, RefusesAPsfLargerThanTheBlock)
{
    deviceArray psf(std::vector<float>(12, 1.0f)), dst(std::vector<float>(10, 0.0f));
    // The block is 1 x 2 x 5, slowest first. The three PSFs exceed it along x, y and z in turn,
    // each with 12 voxels so that the source array fits its extents.
    for (const auto& k : {std::vector<int>{1, 1, 12}, std::vector<int>{1, 4, 3}, std::vector<int>{2, 2, 3}}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(statusOf([&] { fftShift(psf.data(), dst.data(), k[0], k[1], k[2], 1, 2, 5); }),
                  tarvane::exitCode(tarvane::status::failure));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("ERROR: fftShiftKernel: PSF of ", 0), 0u) << out;
        EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
        // The refusal must come before any write: the destination still holds its zeros.
        EXPECT_EQ(dst.read(), std::vector<float>(10, 0.0f));
    }
}

// The forward transform against a direct double-precision DFT: checks the half-spectrum layout.
TEST_P(FftPlan, ForwardMatchesDirectTransform)
{
    for (const extents& e : shapes) {
        // A real input needs only d0 / 2 + 1 coefficients along x, as the others are conjugates: 4
        // for an extent of 7, 5 for 8.
        const int d0 = int(e.d[0]), d1 = int(e.d[1]), d2 = int(e.d[2]), h = d0 / 2 + 1;
        fftPlan plan(e.d);
        // This is d0 + 2 floats per row. An even d0 fills them exactly with coefficients, while an
        // odd one needs d0 + 1 and leaves a surplus at the buffer's end.
        ASSERT_EQ(plan.bufferFloats(), e.voxels() + 2 * std::uint64_t(d1) * d2);
        const std::vector<float> input = pattern(e.voxels(), 1);
        const auto device = bufferHolding(plan, input);
        plan.forward(device->data());
        const std::vector<float> buffer = device->read();

        const double tau = 2 * M_PI;
        double maxError = 0, scale = 0;
        for (int kz = 0; kz < d2; ++kz)
            for (int ky = 0; ky < d1; ++ky)
                for (int kx = 0; kx < h; ++kx) {
                    std::complex<double> sum = 0;
                    for (int z = 0; z < d2; ++z)
                        for (int y = 0; y < d1; ++y)
                            for (int x = 0; x < d0; ++x)
                                sum += double(input[x + d0 * (y + d1 * z)]) *
                                       std::polar(1.0, -tau * (double(kx) * x / d0 + double(ky) * y / d1 +
                                                                double(kz) * z / d2));
                    // Coefficients are interleaved real and imaginary parts, packed h to a row
                    // with kx fastest. For 7 x 6 x 5, (kx, ky, kz) = (1, 2, 0) starts at float 2 *
                    // (1 + 4 * 2) = 18.
                    const std::size_t at = 2 * (kx + std::size_t(h) * (ky + std::size_t(d1) * kz));
                    maxError = std::max(maxError, std::abs(sum - std::complex<double>(buffer[at], buffer[at + 1])));
                    scale = std::max(scale, std::abs(sum));
                }
        // The error is measured against the largest coefficient, since single ones can be near
        // zero and would make their own relative error meaningless.
        EXPECT_LT(maxError, 1e-5 * scale) << d0 << "x" << d1 << "x" << d2;
    }
}

TEST_P(FftPlan, RoundTripScalesByVoxelCount)
{
    for (const extents& e : shapes) {
        fftPlan plan(e.d);
        const std::vector<float> input = pattern(e.voxels(), 2);
        const auto buffer = bufferHolding(plan, input);
        plan.forward(buffer->data());
        plan.inverse(buffer->data());
        std::vector<double> want(input.begin(), input.end());
        for (double& w : want)
            w *= double(e.voxels());
        EXPECT_LT(relativeL2(buffer->read(), want), 1e-6) << e.d[0] << "x" << e.d[1] << "x" << e.d[2];
    }
}

// Buffers whose alignment differs from the one the plan was made for still transform correctly.
// Device arrays are aligned; one float past the start of one is not.
TEST_P(FftPlan, MisalignedBuffer)
{
    const extents e{{8, 5, 4}};
    fftPlan plan(e.d);
    const std::vector<float> input = pattern(e.voxels(), 3);
    // One extra float leaves room for the whole buffer after the shift by one.
    std::vector<float> values(plan.bufferFloats() + 1, 0.0f);
    std::copy(input.begin(), input.end(), values.begin() + 1);
    deviceArray storage(values);
    const auto aligned = bufferHolding(plan, input);
    plan.forward(storage.data() + 1);
    plan.forward(aligned->data());
    const std::vector<float> shifted = storage.read(), want = aligned->read();
    // With an even x extent the 200 floats are exactly the 5 x 5 x 4 complex coefficients, so no
    // surplus is compared.
    for (std::uint64_t i = 0; i < plan.bufferFloats(); ++i)
        EXPECT_NEAR(shifted[i + 1], want[i], 1e-4f) << i;
}

// Circular convolution and correlation through plan, placement and spectral products, against a
// direct double-precision loop.
TEST_P(FftPlan, CircularConvolutionAndCorrelation)
{
    const int k[3] = {2, 3, 3};  // PSF extents slowest first: even z extent, odd y and x
    for (const extents& e : shapes) {
        const int d0 = int(e.d[0]), d1 = int(e.d[1]), d2 = int(e.d[2]);
        // The PSF has to fit the block, so the shapes with a z extent of 1 are left out; x is at
        // least 6 in the table and needs no test.
        if (d1 < k[1] || d2 < k[0])
            continue;
        fftPlan plan(e.d);
        const std::uint64_t Nr = plan.bufferFloats();
        const std::int64_t Nc = std::int64_t(plan.complexCount());
        const std::vector<float> image = pattern(e.voxels(), 4), psf = pattern(18, 5);

        deviceArray psfVoxels(psf), psfSpectrum(std::vector<float>(Nr, 0.0f)), result(Nr);
        const auto imageSpectrum = bufferHolding(plan, image);
        // The PSF must be placed before its transform; a centre off voxel 0 would shift the
        // results. The extents go in slowest first, the reverse of the plan's order.
        fftShift(psfVoxels.data(), psfSpectrum.data(), k[0], k[1], k[2], d2, d1, d0);
        plan.forward(psfSpectrum.data());
        plan.forward(imageSpectrum->data());

        // The out-of-place product comes first because the conjugate product below overwrites the
        // image spectrum. The factor 1 / voxels cancels the growth of the unnormalised round trip.
        modulateAndNormalize_outOfPlace(result.data(), imageSpectrum->data(), psfSpectrum.data(), Nc,
                                        1.0f / float(e.voxels()));
        plan.inverse(result.data());
        modulateAndNormalize_conj(imageSpectrum->data(), psfSpectrum.data(), Nc, 1.0f / float(e.voxels()));
        plan.inverse(imageSpectrum->data());

        std::vector<double> convolution(e.voxels(), 0.0), correlation(e.voxels(), 0.0);
        // The remainder of a negative number is negative in C++, so n is added: wrap(-1, 7) is 6.
        auto wrap = [](int v, int n) { return ((v % n) + n) % n; };
        for (int z = 0; z < d2; ++z)
            for (int y = 0; y < d1; ++y)
                for (int x = 0; x < d0; ++x)
                    for (int pz = 0; pz < k[0]; ++pz)
                        for (int py = 0; py < k[1]; ++py)
                            for (int px = 0; px < k[2]; ++px) {
                                // Offsets from the PSF centre (index extent / 2 on every axis).
                                const int ox = px - k[2] / 2, oy = py - k[1] / 2, oz = pz - k[0] / 2;
                                const double p = psf[px + k[2] * (py + k[1] * pz)];
                                const std::size_t out = x + std::size_t(d0) * (y + std::size_t(d1) * z);
                                // Convolution reads the image at x - o and correlation at x + o.
                                // With d0 = 7, x = 0 and px = 0 the offset is -1, so they read
                                // voxels 1 and 6.
                                convolution[out] +=
                                    p * image[wrap(x - ox, d0) + d0 * (wrap(y - oy, d1) + d1 * wrap(z - oz, d2))];
                                correlation[out] +=
                                    p * image[wrap(x + ox, d0) + d0 * (wrap(y + oy, d1) + d1 * wrap(z + oz, d2))];
                            }
        EXPECT_LT(relativeL2(result.read(), convolution), 1e-5) << d0 << "x" << d1 << "x" << d2;
        EXPECT_LT(relativeL2(imageSpectrum->read(), correlation), 1e-5) << d0 << "x" << d1 << "x" << d2;
    }
}

// Plans made and run from several threads at once: one plan shared by several threads, and per
// thread a pair of plans of one extent (one per direction, sharing their scratch).
TEST_P(FftPlan, ConcurrentPlanningAndExecution)
{
    const extents e{{16, 12, 10}};
    const std::vector<float> input = pattern(e.voxels(), 6);
    fftPlan shared(e.d);
    std::vector<std::unique_ptr<deviceArray>> buffers;
    for (int t = 0; t < 6; ++t)
        buffers.push_back(bufferHolding(shared, input));
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while threads run. Each thread works on
    // its own buffer: even ones make their own plans, odd ones use the shared plan.
    for (std::size_t t = 0; t < buffers.size(); ++t)
        threads.emplace_back([&, t] {
            gpu::scopedBackend backend(GetParam());
            if (t % 2 == 0) {
                fftPlan forwardPlan(e.d), inversePlan(e.d);
                for (int r = 0; r < 5; ++r) {
                    forwardPlan.forward(buffers[t]->data());
                    inversePlan.inverse(buffers[t]->data());
                }
            } else {
                for (int r = 0; r < 5; ++r) {
                    shared.forward(buffers[t]->data());
                    shared.inverse(buffers[t]->data());
                }
            }
        });
    for (std::thread& t : threads)
        t.join();
    // Each of the five round trips multiplies by 1920 voxels, about 2.6e16 in total, which a float
    // still holds.
    const double factor = std::pow(double(e.voxels()), 5);
    for (const auto& b : buffers) {
        std::vector<double> want(input.begin(), input.end());
        for (double& w : want)
            w *= factor;
        EXPECT_LT(relativeL2(b->read(), want), 1e-5);
    }
}

// Plans of one extent made on one thread share their scratch; interleaving transforms of two
// volumes through them must not mix the volumes.
TEST_P(FftPlan, PlansSharingAScratchKeepVolumesApart)
{
    const extents e{{9, 6, 4}};
    fftPlan first(e.d), second(e.d);
    const std::vector<float> a = pattern(e.voxels(), 7), b = pattern(e.voxels(), 8);
    const auto bufferA = bufferHolding(first, a), bufferB = bufferHolding(first, b);
    // Both forward transforms run before either inverse, and the inverses swap plans. A volume's
    // data left behind in the shared scratch would be overwritten by the other and show in the
    // comparison.
    first.forward(bufferA->data());
    second.forward(bufferB->data());
    second.inverse(bufferA->data());
    first.inverse(bufferB->data());
    for (const auto& [got, want] : {std::make_pair(bufferA.get(), &a), std::make_pair(bufferB.get(), &b)}) {
        std::vector<double> scaled(want->begin(), want->end());
        for (double& w : scaled)
            w *= double(e.voxels());
        EXPECT_LT(relativeL2(got->read(), scaled), 1e-6);
    }
}
