// Separable 3D convolution: one 1-D kernel per axis, applied as passes along x, y and z, and the
// Gaussian smoothing and gradient operations built from them.
//
// Each device holds three tap arrays (x, y, z) of up to MAX_KERNEL_LENGTH floats. A kernel of
// radius R has 2R + 1 taps; tap k (-R <= k <= R) is entry R + k. setConvolutionKernel loads one
// array on the calling thread's current device; the passes run on that device and read it, so
// loading and filtering must happen on one thread per device.
//
// Volumes are device arrays of W * H * D floats, x fastest. Positions outside the volume are
// clamped to the nearest edge element of the line.
#pragma once

#include <cstdint>

#define MAX_KERNEL_LENGTH 200

struct viewDims;

enum convolutionAxis : int { convolutionAxisX = 0, convolutionAxisY = 1, convolutionAxisZ = 2 };

// Copies length taps into the array of the given axis. More than MAX_KERNEL_LENGTH taps end the
// program with exit code 10.
void setConvolutionKernel(int axis, const float* taps, int length);

// dst = s, dst += s, dst += s * s for the pass along x (rows), y (columns) and z (depth).
void convolutionRowsGPU(float* dst, const float* src, int W, int H, int D, int R);
void convolutionRowsGPU_add(float* dst, const float* src, int W, int H, int D, int R);
void convolutionRowsGPU_square(float* dst, const float* src, int W, int H, int D, int R);
void convolutionColumnsGPU(float* dst, const float* src, int W, int H, int D, int R);
void convolutionColumnsGPU_add(float* dst, const float* src, int W, int H, int D, int R);
void convolutionColumnsGPU_square(float* dst, const float* src, int W, int H, int D, int R);
void convolutionDepthGPU(float* dst, const float* src, int W, int H, int D, int R);
void convolutionDepthGPU_add(float* dst, const float* src, int W, int H, int D, int R);
void convolutionDepthGPU_square(float* dst, const float* src, int W, int H, int D, int R);

// Anisotropic Gaussian smoothing, one sigma and radius per axis. The result is in dst; src is
// overwritten with the volume smoothed along x and y.
void gaussianSmooth3D(float* src, float* dst, const viewDims& dims, const float sigma[3], const int radius[3]);
void gaussianSmooth3D(float* src, float* dst, int W, int H, int D, const float sigma[3], const int radius[3]);

// dst = sqrt(dx^2 + dy^2 + dz^2), each term a 1-D derivative-of-Gaussian along one axis.
void gradientMagnitude3D(const float* src, float* dst, const viewDims& dims, float sigma, int radius);
void gradientMagnitude3D(const float* src, float* dst, int W, int H, int D, float sigma, int radius);

// dst = sum over the axes of the central difference (next minus previous element) of
// (derivative-of-Gaussian of J along the axis) / gradMag. That is twice the divergence of the
// normalised gradient field. J and gradMag are unchanged; scratch ends holding the z term.
// Where gradMag is 0 the result is NaN or infinite; callers deal with it.
void normalizedGradientDivergence3D(const float* J, const float* gradMag, float* scratch, float* dst,
                                    const viewDims& dims, float sigma, int radius);
void normalizedGradientDivergence3D(const float* J, const float* gradMag, float* scratch, float* dst, int W,
                                    int H, int D, float sigma, int radius);

#if defined(TARVANE_HAVE_CUDA)
// CUDA side of the module (convolutionTexture.cu); called by the dispatching functions above when
// the current device is a GPU.
namespace convolutionCUDA {
void setKernel(int axis, const float* taps, int length);
// form: 0 plain, 1 add, 2 square
void launchPass(int axis, int form, float* dst, const float* src, int W, int H, int D, int R);
void squareRootInPlace(float* a, std::uint64_t n, int checkLine);
void divideInPlace(float* a, const float* b, std::uint64_t n, int checkLine);
}  // namespace convolutionCUDA
#endif
