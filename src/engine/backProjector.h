// The unmatched back projector of a view: in the frequency domain
//
//     B(k) = conj(H(k)) / (|H(k)|^2 + alpha) * 1 / sqrt(1 + eps^2 * r(k)^(2n)) / B(0),
//     r(k)^2 = (kx / kcx)^2 + (ky / kcy)^2 + (kz / kcz)^2,   eps = sqrt(1 / beta^2 - 1),
//
// H the view's OTF (the spectrum of its PSF, normalised to unit sum and centred on voxel 0), so
// that the low-pass has amplitude beta at the cut-off and B keeps the flux (B(0) = 1). The cut-off
// kc along each axis is where |H| along that frequency axis first falls to otfSupportLevel of
// |H(0)| (interpolated linearly; the Nyquist frequency 0.5 when it never does): an anisotropic
// PSF gets an anisotropic band.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/deconvolutionUpdate.h"

// Where the OTF's support ends, relative to its value at 0.
constexpr double otfSupportLevel = 0.01;

// Cut-off frequencies (cycles per voxel) along x, y and z of the half spectrum otf of a volume of
// extents dims (x fastest; d2 * d1 * (d0 / 2 + 1) complex values, x frequency fastest).
std::array<double, 3> otfCutoff(const float* otf, const std::uint32_t dims[3]);

// The back projector's half spectrum (same layout as otf) for the settings' alpha, beta and order.
std::vector<float> wienerButterworthKernel(const float* otf, const std::uint32_t dims[3],
                                           const backProjectorSettings& settings);
