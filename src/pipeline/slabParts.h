// Part files of a fusion run in pieces (the weights of each view, the deconvolved planes of each
// slab): where they live, the settings they were computed with, and whether a file found from an
// earlier run can be reused.
//
// The parts of the result <resultPath> live in the folder "<resultPath>.parts" beside it. Every
// part is written under a temporary name and renamed when complete, and carries in its metadata
// text a fingerprint of everything it was computed from (settings, matrices, and the size and
// modification time of every input file), so a part is reused only when it is whole and was made
// from the same inputs.
#pragma once

#include <cstdint>
#include <string>

// "<resultPath>.parts"
std::string partFolderOf(const std::string& resultPath);
// "<folder>/weights_view<view>.vxs" and "<folder>/slab_<slab>.vxs"
std::string weightsPartPath(const std::string& folder, int view);
std::string slabPartPath(const std::string& folder, int slab);

// Identity of an input file for a fingerprint: its path, size and modification time (of the HDF5
// file, for a dataset inside one).
std::string fileIdentity(const std::string& path);

// 64-bit FNV-1a hash of a text as 16 hexadecimal digits.
std::string settingsFingerprint(const std::string& text);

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

// Writes planes (description.dims[2] planes) as the part, atomically. Parts are raw float vxs:
// compressing floats costs more time than the disk space it saves on files that live for one run.
void writePart(const partDescription& description, const float* planes);
