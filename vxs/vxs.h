#pragma once
/* Plain C entries of the vxs block image library: the only symbols the shared library exports.
 * Status codes: 0 success, positive on failure (see vxs_imageIO.h), each failure with one
 * "ERROR: " line on standard output. No exception leaves an entry: running out of memory or
 * threads gives code 7 (or no buffer from readVXSstack). */

#include <stdint.h>

#if defined(VXS_BUILDING_LIBRARY)
#define VXS_EXPORT __attribute__((visibility("default")))
#else
#define VXS_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the header of a vxs file. All outputs are required (6 when one is missing); they are left
 * untouched on failure. 2: the file cannot be opened, 4: its header is damaged. */
VXS_EXPORT int readVXSheader(const char* filename, uint32_t dims[5], int32_t* dataType,
                             float voxelSize[5], uint32_t blockSize[5], int32_t* compressionType,
                             char metadata[256]);

/* Reads the whole image into a buffer from malloc (release it with free), or returns NULL on
 * failure. dims and dataType are required; the last four outputs may be NULL. numThreads <= 0
 * uses as many threads as the process may run at once (its CPU affinity and cgroup quota, or
 * OMP_NUM_THREADS). */
VXS_EXPORT void* readVXSstack(const char* filename, uint32_t dims[5], int32_t* dataType,
                              int32_t numThreads, float voxelSize[5], uint32_t blockSize[5],
                              int32_t* compressionType, char metadata[256]);

/* Writes a whole image held in one buffer, x fastest. voxelSize, blockSize and metadata may be
 * NULL (1.0s, the default block for the element size, zero bytes). Returns the writer's code.
 * Every bad argument (unknown compression code 5; missing buffer or extents, extent 0, unknown
 * element code, oversized block 6) is refused before the file is touched, and a write that fails
 * later leaves a previous file of that name as it was. */
VXS_EXPORT int writeVXSstack(const void* image, const char* filename, const uint32_t dims[5],
                             int32_t dataType, int32_t numThreads, const float voxelSize[5],
                             const uint32_t blockSize[5], int32_t compressionType,
                             const char metadata[256]);

/* As writeVXSstack, from one buffer per plane of dims[0] * dims[1] elements: plane
 * z + dims[2] * (c + dims[3] * t), so dims[2] * dims[3] * dims[4] entries in all. */
VXS_EXPORT int writeVXSstackSlices(const void* const* planes, const char* filename,
                                   const uint32_t dims[5], int32_t dataType, int32_t numThreads,
                                   const float voxelSize[5], const uint32_t blockSize[5],
                                   int32_t compressionType, const char metadata[256]);

#ifdef __cplusplus
}
#endif
