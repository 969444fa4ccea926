#pragma once
// Fixed ring of equal slots between one compressor thread (producer) and the block writer
// (consumer). The producer waits while the ring is full, so it runs at most one ring ahead.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class vxs_circular_dequeue {
public:
    std::condition_variable slotFreed;
    std::mutex indexMutex;
    std::unique_ptr<char[]> slots;
    int64_t slotSize;
    int32_t capacity;
    int32_t front = 0;
    int32_t back = 0;
    int32_t count = 0;

    vxs_circular_dequeue(int64_t slotSize, int32_t capacity);
    vxs_circular_dequeue(const vxs_circular_dequeue&) = delete;
    vxs_circular_dequeue& operator=(const vxs_circular_dequeue&) = delete;

    // The slot to fill next; waits while the ring is full. Not visible to frontSlot until
    // commitWriteSlot.
    char* acquireWriteSlot();
    void commitWriteSlot();
    // Oldest filled slot, or null when the ring is empty.
    char* frontSlot();
    void releaseFrontSlot();
};
