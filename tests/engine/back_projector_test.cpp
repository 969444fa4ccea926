#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <algorithm>
#include <complex>
#include <cstdint>
#include <vector>

#include "engine/backProjector.h"

namespace {

// A Gaussian PSF (sigmas along x, y, z) centred on voxel 0 of a block, circularly, and its half
// spectrum by a direct DFT in double precision.
struct otfCase {
    std::uint32_t dims[3];
    double sigma[3];
};

std::vector<float> directHalfSpectrum(const otfCase& c)
{
    const std::uint32_t* d = c.dims;
    std::vector<double> psf(std::size_t(d[0]) * d[1] * d[2]);
    double sum = 0.0;
    for (std::uint32_t z = 0; z < d[2]; ++z)
        for (std::uint32_t y = 0; y < d[1]; ++y)
            for (std::uint32_t x = 0; x < d[0]; ++x) {
                const double u[3] = {x <= d[0] / 2 ? double(x) : double(x) - d[0],
                                     y <= d[1] / 2 ? double(y) : double(y) - d[1],
                                     z <= d[2] / 2 ? double(z) : double(z) - d[2]};
                double e = 0.0;
                for (int a = 0; a < 3; ++a)
                    e += u[a] * u[a] / (c.sigma[a] * c.sigma[a]);
                psf[x + d[0] * (y + std::size_t(d[1]) * z)] = std::exp(-0.5 * e);
                sum += std::exp(-0.5 * e);
            }
    const std::uint32_t nx = d[0] / 2 + 1;
    std::vector<float> spectrum(2 * std::size_t(nx) * d[1] * d[2]);
    std::size_t i = 0;
    for (std::uint32_t kz = 0; kz < d[2]; ++kz)
        for (std::uint32_t ky = 0; ky < d[1]; ++ky)
            for (std::uint32_t kx = 0; kx < nx; ++kx, ++i) {
                std::complex<double> s = 0.0;
                for (std::uint32_t z = 0; z < d[2]; ++z)
                    for (std::uint32_t y = 0; y < d[1]; ++y)
                        for (std::uint32_t x = 0; x < d[0]; ++x) {
                            const double phase = -2.0 * M_PI *
                                                 (double(kx) * x / d[0] + double(ky) * y / d[1] + double(kz) * z / d[2]);
                            s += psf[x + d[0] * (y + std::size_t(d[1]) * z)] / sum *
                                 std::complex<double>(std::cos(phase), std::sin(phase));
                        }
                spectrum[2 * i] = float(s.real());
                spectrum[2 * i + 1] = float(s.imag());
            }
    return spectrum;
}

// The back projector of symmetric PSFs of different widths per axis: real and even (the PSF is),
// gain 1 at frequency 0, and along each axis the Wiener filter times a low-pass that is above beta
// just below the axis's cut-off, below it just above, and follows 1 / sqrt(1 + eps^2 r^(2n))
// elsewhere; the cut-off itself where the OTF along that axis crosses otfSupportLevel, found here
// from the Gaussian OTF exp(-2 pi^2 sigma^2 k^2) of the continuous PSF (sampling moves it a little).
TEST(BackProjector, WienerButterworthKernelMatchesItsDefinition)
{
    const backProjectorSettings settings{backProjectorKind::wienerButterworth, 0.002, 0.005, 6};
    for (const otfCase& c : {otfCase{{16, 12, 20}, {0.9, 1.1, 2.5}}, otfCase{{20, 16, 10}, {2.0, 1.4, 1.2}}}) {
        const std::vector<float> otf = directHalfSpectrum(c);
        const std::vector<float> kernel = wienerButterworthKernel(otf.data(), c.dims, settings);
        ASSERT_EQ(kernel.size(), otf.size());
        const std::uint32_t nx = c.dims[0] / 2 + 1;
        auto at = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
            const std::size_t i = x + nx * (y + std::size_t(c.dims[1]) * z);
            return std::complex<double>(kernel[2 * i], kernel[2 * i + 1]);
        };
        auto otfAt = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
            const std::size_t i = x + nx * (y + std::size_t(c.dims[1]) * z);
            return double(otf[2 * i]);
        };
        EXPECT_NEAR(at(0, 0, 0).real(), 1.0, 1e-6);
        for (std::uint32_t z = 0; z < c.dims[2]; ++z)
            for (std::uint32_t y = 0; y < c.dims[1]; ++y)
                for (std::uint32_t x = 0; x < nx; ++x) {
                    ASSERT_NEAR(at(x, y, z).imag(), 0.0, 1e-5) << x << " " << y << " " << z;
                    const std::uint32_t my = (c.dims[1] - y) % c.dims[1], mz = (c.dims[2] - z) % c.dims[2];
                    ASSERT_NEAR(at(x, y, z).real(), at(x, my, mz).real(), 1e-6) << x << " " << y << " " << z;
                }
        const double eps2 = 1.0 / (settings.butterworthBeta * settings.butterworthBeta) - 1.0;
        const double wienerAt0 = 1.0 / (1.0 + settings.wienerAlpha);
        for (int a = 0; a < 3; ++a) {
            const std::array<double, 3> kc = otfCutoff(otf.data(), c.dims);
            const double analytic = std::min(0.5, std::sqrt(-std::log(otfSupportLevel) / 2.0) / (M_PI * c.sigma[a]));
            EXPECT_NEAR(kc[a], analytic, 0.03) << "axis " << a;
            for (std::uint32_t i = 1; i <= c.dims[a] / 2; ++i) {
                const std::uint32_t x = a == 0 ? i : 0, y = a == 1 ? i : 0, z = a == 2 ? i : 0;
                const double h = otfAt(x, y, z);
                const double lowPass = at(x, y, z).real() / (h / (h * h + settings.wienerAlpha) / wienerAt0);
                const double r = double(i) / c.dims[a] / kc[a];
                EXPECT_NEAR(lowPass, 1.0 / std::sqrt(1.0 + eps2 * std::pow(r, 2 * settings.butterworthOrder)),
                            1e-4 + 1e-3 * lowPass)
                    << "axis " << a << " frequency " << i;
                if (r < 0.999) {
                    EXPECT_GT(lowPass, settings.butterworthBeta);
                } else if (r > 1.001) {
                    EXPECT_LT(lowPass, settings.butterworthBeta);
                }
            }
        }
    }
}

}  // namespace
