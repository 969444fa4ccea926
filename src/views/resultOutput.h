// Writing the fused result: a 16-bit vxs volume scaled from its own range, with the scaling in the
// file's metadata text so the float values can be recovered.
#pragma once

#include <cstdint>
#include <string>

// Writes data (dims[0] x dims[1] x dims[2] floats, x fastest) to filename as unsigned 16-bit values
// (data - Imin) * scale / (Imax - Imin), bzip2 blocks, with the metadata text
// "scale=...;Imin=...;Imax=..."; a stored value s converts back as Imin + s * (Imax - Imin) / scale.
// A constant volume is stored as zeros. Returns 0, or the writer's status after printing what failed
// (without an end of line).
int writeVolumeUINT16(const std::string& filename, const float* data, const std::uint32_t dims[3], float scale);

// The line printed (without an end of line) for a failed volume write of the given status.
const char* volumeWriteFailureText(int status);
