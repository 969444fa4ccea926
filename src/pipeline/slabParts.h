// Part files of a fusion run in pieces (the weights of each view, the deconvolved planes of each
// slab): where they live, the settings they were computed with, and whether a file found from an
// earlier run can be reused.
//
// The parts of the result <resultPath> live in the folder "<resultPath>.parts" beside it. Every
// part is written under a temporary name and renamed when complete, and carries in its metadata
// text the run plan's fingerprint of everything it was computed from (settings, matrices, and the
// identity of every input file), so a part is reused only when it is whole and was made from the
// same inputs. Slab parts carry a checksum of their values as well, checked before they are used.
#pragma once

#include <cstdint>
#include <string>

// "<resultPath>.parts"
std::string partFolderOf(const std::string& resultPath);
// "<folder>/weights_view<view>.vxs" and "<folder>/slab_<slab>.vxs"
std::string weightsPartPath(const std::string& folder, int view);
std::string slabPartPath(const std::string& folder, int slab);

// What a part must be to stand for its piece of the run.
struct partDescription {
    std::string path;
    std::uint32_t dims[3];
    std::string metadata;  // the part's kind, index and settings fingerprint
};

// True when description.path holds a whole float32 vxs volume of the extents and metadata text
// described: its header reads, its blocks end exactly at the end of the file, and its metadata
// matches (a part of other settings or inputs does not).
bool isCompletePart(const partDescription& description);

// isCompletePart, and the values read back from the file hash to the checksum writePart stored in
// its metadata: a part altered on disk is never used.
bool isIntactPart(const partDescription& description);

// Writes planes (description.dims[2] planes) as the part, atomically, with a checksum of the values
// after the description's metadata. Parts are raw float vxs: compressing floats costs more time
// than the disk space it saves on files that live for one run.
void writePart(const partDescription& description, const float* planes);
