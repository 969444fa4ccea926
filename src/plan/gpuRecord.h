// One usable device of a run.
#pragma once

#include <cstdint>
#include <string>

struct GPUrecord {
    std::uint64_t mem = 0;                      // total device memory in bytes
    std::int32_t devCUDA = -1;                  // device ordinal
    std::string devName;
    std::uint32_t maxSizeDimBlockPartition = 0; // block length along the partition dimension; 0 until sized
};
