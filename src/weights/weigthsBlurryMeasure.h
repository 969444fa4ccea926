// Contrast weights: a per-voxel measure of how sharp a view is, from the Shannon entropy of the
// 8 x 8 block DCT of every z plane, smoothed with an anisotropic Gaussian, stretched to 0 ... 1,
// raised to a power and floored at a threshold.
#pragma once

#include <cstdint>

// Exponent of the weights.
constexpr float weightPower = 3.0f;

// Entropy radius of the DCT coefficients that take part in the measure.
constexpr float contrastEntropyRadius = 6.0f;

// Smoothing of the entropy map: sigma 7.5 voxels in x and y, 7.5 / anisotropyZ in z, each
// truncated at radius ceil(5 sigma).
void contrastSmoothingKernel(float anisotropyZ, float sigma[3], int radius[3]);

// Per-plane entropy map of a device volume W x H x P (x fastest) into scratch (same extents).
// Every whole 8 x 8 tile of a plane gets the entropy of its DCT (NaN for a tile whose low-frequency
// coefficients are all 0); pixels outside whole tiles take the value of the nearest tile. A plane
// narrower or shorter than one tile has no sharpness to measure and gets 0 everywhere.
void contrastEntropyMap(float* scratch, const float* in, std::int64_t W, std::int64_t H, std::int64_t P);

// The weights in two steps, for views that arrive plane range by plane range. contrastPlanes: the
// entropy map of P planes of in, flat tiles at 0, smoothed along x and y, into planes (work: P
// more planes); each plane on its own, so planes made in any ranges equal the whole volume's.
// contrastDepth: the smoothing along z of planes first ... end - 1 of P such planes into the same
// planes of out, the P planes standing for the whole view: where a plane's smoothing reaches
// beyond them it sees their end planes repeated, as at the ends of the view.
void contrastPlanes(float* planes, float* work, const float* in, std::int64_t W, std::int64_t H, std::int64_t P,
                    float anisotropyZ);
void contrastDepth(float* out, const float* planes, std::int64_t W, std::int64_t H, std::int64_t P, float anisotropyZ,
                   std::int64_t first, std::int64_t end);

// Contrast weights of the device volume in into the device volume out (same extents, dims[0..2],
// x fastest). With normalize the smoothed map is stretched to 0 ... 1, raised to power (unless 1)
// and floored at threshold (when above 0). ndims below 3 treats the volume as one plane.
void computeContrastWeights(float* out, const float* in, const std::int64_t dims[3], int ndims, float anisotropyZ,
                            bool normalize, float power, float threshold);

// The stretch of computeContrastWeights on n device weights whose minimum is mn and maximum mx: to
// 0 ... 1, raised to power (unless 1), floored at threshold (when above 0). Weights computed in
// slabs are stretched slab by slab with the range of the whole volume.
void stretchContrastWeights(float* w, std::uint64_t n, float mn, float mx, float power, float threshold);

// Side of the square tiles whose sharpness the contrast weights measure.
int contrastTileSize();
// Whether a volume of these extents has planes that hold a whole tile: otherwise its contrast
// cannot be measured and its weights are undefined.
bool contrastMeasurable(const std::int64_t extents[3]);
