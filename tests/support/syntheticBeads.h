// Beads seen through a known anisotropic Gaussian PSF on a background with Poisson noise, and that
// PSF as a bead extraction should find it, computed from the formula.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

struct syntheticBead {
    std::array<double, 3> centre;  // voxels, x, y, z
    double photons;                // total signal above the background
};

struct syntheticBeadView {
    std::array<std::int64_t, 3> extents;
    std::array<double, 3> sigma;  // the PSF's deviations in voxels
    double background = 100.0;
    std::vector<syntheticBead> beads;

    // The PSF point-sampled at offset (dx, dy, dz) from its centre, integral 1.
    double psf(double dx, double dy, double dz) const
    {
        const double norm = std::pow(2.0 * M_PI, 1.5) * sigma[0] * sigma[1] * sigma[2];
        return std::exp(-0.5 * (dx * dx / (sigma[0] * sigma[0]) + dy * dy / (sigma[1] * sigma[1]) +
                                dz * dz / (sigma[2] * sigma[2]))) /
               norm;
    }

    // The view, every voxel a Poisson count of the background plus the beads (none when seed is 0),
    // each value clipped at clip.
    std::vector<float> render(unsigned seed, double clip = 1e30) const
    {
        std::vector<float> v(static_cast<std::size_t>(extents[0] * extents[1] * extents[2]));
        std::vector<double> mean(v.size(), background);
        for (const syntheticBead& b : beads) {
            std::int64_t lo[3], hi[3];
            for (int d = 0; d < 3; ++d) {
                lo[d] = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(b.centre[d] - 6 * sigma[d])));
                hi[d] = std::min<std::int64_t>(extents[d] - 1, static_cast<std::int64_t>(std::ceil(b.centre[d] + 6 * sigma[d])));
            }
            for (std::int64_t z = lo[2]; z <= hi[2]; ++z)
                for (std::int64_t y = lo[1]; y <= hi[1]; ++y)
                    for (std::int64_t x = lo[0]; x <= hi[0]; ++x)
                        mean[x + extents[0] * (y + extents[1] * z)] +=
                            b.photons * psf(x - b.centre[0], y - b.centre[1], z - b.centre[2]);
        }
        std::mt19937 rng(seed);
        for (std::size_t i = 0; i < v.size(); ++i) {
            const double value = seed == 0 ? mean[i] : std::poisson_distribution<std::int64_t>(mean[i])(rng);
            v[i] = static_cast<float>(std::min(value, clip));
        }
        return v;
    }

    // The PSF sampled on a centred box of odd extents, summing to 1.
    std::vector<double> psfOnBox(const std::array<std::int64_t, 3>& box) const
    {
        std::vector<double> values;
        double sum = 0.0;
        for (std::int64_t z = 0; z < box[2]; ++z)
            for (std::int64_t y = 0; y < box[1]; ++y)
                for (std::int64_t x = 0; x < box[0]; ++x) {
                    values.push_back(psf(x - box[0] / 2, y - box[1] / 2, z - box[2] / 2));
                    sum += values.back();
                }
        for (double& v : values)
            v /= sum;
        return values;
    }
};

// Beads on a grid of spacing apart voxels (count along each axis), first at first, each moved by
// a random sub-voxel offset and given a random brightness around photons.
inline std::vector<syntheticBead> beadGrid(const std::array<int, 3>& count, const std::array<double, 3>& first,
                                           const std::array<double, 3>& apart, double photons, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> offset(-0.5, 0.5), brightness(0.6, 1.4);
    std::vector<syntheticBead> beads;
    for (int k = 0; k < count[2]; ++k)
        for (int j = 0; j < count[1]; ++j)
            for (int i = 0; i < count[0]; ++i)
                beads.push_back({{first[0] + i * apart[0] + offset(rng), first[1] + j * apart[1] + offset(rng),
                                  first[2] + k * apart[2] + offset(rng)},
                                 photons * brightness(rng)});
    return beads;
}
