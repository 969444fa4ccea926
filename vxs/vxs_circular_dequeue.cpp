/*
 * Ring buffer whose indices and count change only under indexMutex, while slot contents are filled
 * and read outside it. This relies on one producer pairing acquireWriteSlot with commitWriteSlot,
 * and one consumer pairing frontSlot with releaseFrontSlot.
 */
#include "vxs_circular_dequeue.h"

vxs_circular_dequeue::vxs_circular_dequeue(int64_t slotSize_, int32_t capacity_)
    : slots(new char[size_t(slotSize_) * size_t(capacity_)]), slotSize(slotSize_),
      capacity(capacity_)
{
}

char* vxs_circular_dequeue::acquireWriteSlot()
{
    std::unique_lock<std::mutex> lock(indexMutex);
    slotFreed.wait(lock, [this] { return count < capacity; });
    return slots.get() + int64_t(back) * slotSize;
}

void vxs_circular_dequeue::commitWriteSlot()
{
    std::lock_guard<std::mutex> lock(indexMutex);
    // Wraps at the end: with capacity 4, slot 3 is followed by 0.
    back = back + 1 == capacity ? 0 : back + 1;
    count++;
}

char* vxs_circular_dequeue::frontSlot()
{
    std::lock_guard<std::mutex> lock(indexMutex);
    return count > 0 ? slots.get() + int64_t(front) * slotSize : nullptr;
}

void vxs_circular_dequeue::releaseFrontSlot()
{
    {
        std::lock_guard<std::mutex> lock(indexMutex);
        if (count < 1)
            return;
        count--;
        front = front + 1 == capacity ? 0 : front + 1;
    }
    slotFreed.notify_all();
}
