// Volumes of the vxs files as 32-bit floats, whatever their element type.
#pragma once

#include <cstdint>

#include "vxs_imageIO.h"

// Elements of a file that readRegionAsFloat can deliver: 8-bit and 16-bit unsigned integers
// (codes 0 and 1, converted exactly) and every 4-byte type (taken bit for bit as floats).
bool readableAsFloat(const vxs_image_header& header);

// Reads region roi of the file whose header io has read into out (the region's number of elements,
// x fastest), converting as readableAsFloat says. Returns the reader's status.
int readRegionAsFloat(vxs_imageIO& io, const vxs_ROI& roi, float* out);
