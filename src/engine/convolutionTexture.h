// Separable 3D convolution: one 1-D kernel per axis, applied as passes along x, y and z, and the
// Gaussian smoothing and gradient operations built from them.
//
// A kernel of radius R has 2R + 1 taps, at most MAX_KERNEL_LENGTH; tap k (-R <= k <= R) is entry
// R + k. Each pass takes its kernel as an argument (a GPU receives it with the launch), so
// threads filtering on one device at the same time never share taps. The passes run on the
// calling thread's current device.
//
// Volumes are device arrays of W * H * D floats, x fastest. Positions outside the volume are
// clamped to the nearest edge element of the line.
#pragma once

#include <cstdint>

#define MAX_KERNEL_LENGTH 200

struct viewDims;

enum convolutionAxis : int { convolutionAxisX = 0, convolutionAxisY = 1, convolutionAxisZ = 2 };


struct convolutionKernel1D {
    float taps[MAX_KERNEL_LENGTH] = {};
    int radius = 0;
    // Copies the 2 * radius + 1 taps. More than MAX_KERNEL_LENGTH of them throw tarvane::error with
    // tarvane::status::kernelTooLong and "ERROR: setConvolutionKernel : kernel length <2R + 1> is too long.
    // Change variable MAX_KERNEL_LENGTH and recompile code".
    convolutionKernel1D(const float* taps, int radius);
};

// dst = s, dst += s, dst += s * s for the pass along x (rows), y (columns) and z (depth).
void convolutionRowsGPU(float* dst, const float* src, int W, int H, int D, const convolutionKernel1D& kernel);
void convolutionRowsGPU_add(float* dst, const float* src, int W, int H, int D, const convolutionKernel1D& kernel);
void convolutionRowsGPU_square(float* dst, const float* src, int W, int H, int D, const convolutionKernel1D& kernel);
void convolutionColumnsGPU(float* dst, const float* src, int W, int H, int D, const convolutionKernel1D& kernel);
void convolutionColumnsGPU_add(float* dst, const float* src, int W, int H, int D, const convolutionKernel1D& kernel);
void convolutionColumnsGPU_square(float* dst, const float* src, int W, int H, int D,
                                  const convolutionKernel1D& kernel);
void convolutionDepthGPU(float* dst, const float* src, int W, int H, int D, const convolutionKernel1D& kernel);
void convolutionDepthGPU_add(float* dst, const float* src, int W, int H, int D, const convolutionKernel1D& kernel);
void convolutionDepthGPU_square(float* dst, const float* src, int W, int H, int D, const convolutionKernel1D& kernel);

// Anisotropic Gaussian smoothing, one sigma and radius per axis. The result is in dst; src is
// overwritten with the volume smoothed along x and y.
void gaussianSmooth3D(float* src, float* dst, const viewDims& dims, const float sigma[3], const int radius[3]);
void gaussianSmooth3D(float* src, float* dst, int W, int H, int D, const float sigma[3], const int radius[3]);
// The same in two steps, for volumes that arrive plane range by plane range: the passes along x
// and y, which keep planes apart (src into dst through work; dst may be src), and the pass along
// z of the planes first ... end - 1 of D planes only, their sources clamped at the ends of the D
// planes as in the pass over all of them (dst's other planes are left as they are).
void gaussianSmoothPlanes(float* dst, const float* src, float* work, int W, int H, int D, const float sigma[3],
                          const int radius[3]);
void gaussianSmoothDepth(float* dst, const float* src, int W, int H, int D, const float sigma[3], const int radius[3],
                         int first, int end);

// The total-variation term of J: dst = the sum over the axes of the central difference (next
// minus previous element, edges clamped) of g / |g| along that axis, twice the divergence of the
// normalised gradient. g's components are 1-D derivative-of-Gaussian filters of J along one axis
// each, |g| = sqrt(gx^2 + gy^2 + gz^2). Four passes: the three filters (the last one normalising)
// and the differences. gx, gy and gz are work volumes that end holding the components of g / |g|.
// J is unchanged. Where |g| is 0 (J flat over the filters' reach) g / |g| is taken as 0.
void normalizedGradientDivergence3D(const float* J, float* gx, float* gy, float* gz, float* dst,
                                    const viewDims& dims, float sigma, int radius);
void normalizedGradientDivergence3D(const float* J, float* gx, float* gy, float* gz, float* dst, int W, int H,
                                    int D, float sigma, int radius);
