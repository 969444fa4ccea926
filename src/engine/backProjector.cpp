/*
 * Measures the band in which a view's spectrum carries signal and builds from it an inverse filter
 * that fades out beyond that band. wienerButterworthKernel takes the three cut-offs from
 * otfCutoff, evaluates the filter at each stored frequency and divides by its value at frequency
 * 0. Arithmetic is in double precision; only the result is rounded to float.
 */
#include "engine/backProjector.h"

#include <cmath>
#include <complex>

namespace {

// Signed frequency of index i along an axis of extent n, in cycles per voxel.
double frequency(std::uint64_t i, std::uint32_t n)
{
    // The upper half of the indices holds negative frequencies: for n = 8, index 4 gives 0.5 and
    // index 5 gives -3 / 8.
    const double signedIndex = i <= n / 2 ? double(i) : double(i) - double(n);
    return signedIndex / double(n);
}

// Where the magnitudes m (at frequencies i / n, i = 0, 1, ...) first fall to level.
double cutoffAlong(const std::vector<double>& m, std::uint32_t n, double level)
{
    for (std::size_t i = 1; i < m.size(); ++i)
        if (m[i] <= level) {
            // With level 0.01, magnitudes 0.03 and 0.005 at i = 2 and 3 give t = 0.8, a cut-off of
            // 2.8 / n.
            const double t = (m[i - 1] - level) / (m[i - 1] - m[i]);
            return (double(i) - 1.0 + t) / double(n);
        }
    // An axis of extent 1 also ends here; its only frequency is 0, so it adds nothing to r2.
    return 0.5;
}

}  // namespace

std::array<double, 3> otfCutoff(const float* otf, const std::uint32_t dims[3])
{
    const std::uint64_t nx = dims[0] / 2 + 1;
    auto magnitude = [&](std::uint64_t x, std::uint64_t y, std::uint64_t z) {
        const std::uint64_t i = x + nx * (y + std::uint64_t(dims[1]) * z);
        return std::hypot(double(otf[2 * i]), double(otf[2 * i + 1]));
    };
    const double level = otfSupportLevel * magnitude(0, 0, 0);
    std::array<double, 3> cutoff{};
    for (int a = 0; a < 3; ++a) {
        std::vector<double> m;
        for (std::uint64_t i = 0; i <= dims[a] / 2; ++i)
            m.push_back(magnitude(a == 0 ? i : 0, a == 1 ? i : 0, a == 2 ? i : 0));
        cutoff[a] = cutoffAlong(m, dims[a], level);
    }
    return cutoff;
}

std::vector<float> wienerButterworthKernel(const float* otf, const std::uint32_t dims[3],
                                           const backProjectorSettings& settings)
{
    const std::array<double, 3> kc = otfCutoff(otf, dims);
    const double eps2 = 1.0 / (settings.butterworthBeta * settings.butterworthBeta) - 1.0;
    const std::uint64_t nx = dims[0] / 2 + 1;
    auto value = [&](std::uint64_t i, std::uint64_t x, std::uint64_t y, std::uint64_t z) {
        const std::complex<double> h(otf[2 * i], otf[2 * i + 1]);
        const double rx = frequency(x, dims[0]) / kc[0], ry = frequency(y, dims[1]) / kc[1],
                     rz = frequency(z, dims[2]) / kc[2];
        const double r2 = rx * rx + ry * ry + rz * rz;
        // At r2 = 1 the power is 1 whatever the order, leaving 1 / sqrt(1 + eps2) = beta.
        const double lowPass = 1.0 / std::sqrt(1.0 + eps2 * std::pow(r2, settings.butterworthOrder));
        return std::conj(h) / (std::norm(h) + settings.wienerAlpha) * lowPass;
    };
    const std::complex<double> dc = value(0, 0, 0, 0);
    std::vector<float> kernel(2 * nx * dims[1] * dims[2]);
    // Advances with the loops, so it must follow the layout x + nx * (y + dims[1] * z).
    std::uint64_t i = 0;
    for (std::uint64_t z = 0; z < dims[2]; ++z)
        for (std::uint64_t y = 0; y < dims[1]; ++y)
            for (std::uint64_t x = 0; x < nx; ++x, ++i) {
                const std::complex<double> b = value(i, x, y, z) / dc;
                kernel[2 * i] = float(b.real());
                kernel[2 * i + 1] = float(b.imag());
            }
    return kernel;
}
