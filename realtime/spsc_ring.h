#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qd::vel
{
/** A fixed ring from one producer thread to one consumer thread, without locks, waits or
    allocation: it holds at most Capacity - 1 records, and a record that does not fit is
    dropped. The storage lives inside the ring, so a large one belongs on the heap. */
template <class Record, size_t Capacity>
class SpscRing
{
    static_assert(Capacity >= 2);

public:
    static constexpr size_t capacity = Capacity;

    /** Appends a record; false when the ring is full and it was dropped. Producer's thread. */
    bool push(const Record& record)
    {
        const size_t write = writeIndex.load(std::memory_order_relaxed);
        const size_t next = (write + 1) % Capacity;
        if (next == readIndex.load(std::memory_order_acquire))
            return false;
        slots[write] = record;
        writeIndex.store(next, std::memory_order_release);
        return true;
    }

    /** Copies the oldest record without taking it; false when none waits. Consumer's thread. */
    bool peek(Record& record) const
    {
        const size_t read = readIndex.load(std::memory_order_relaxed);
        if (read == writeIndex.load(std::memory_order_acquire))
            return false;
        record = slots[read];
        return true;
    }

    /** Drops the oldest record, which `peek` returned. Consumer's thread. */
    void dropOldest()
    {
        const size_t read = readIndex.load(std::memory_order_relaxed);
        readIndex.store((read + 1) % Capacity, std::memory_order_release);
    }

    /** Takes the oldest record; false when none waits. Consumer's thread. */
    bool pop(Record& record)
    {
        if (!peek(record))
            return false;
        dropOldest();
        return true;
    }

private:
    std::array<Record, Capacity> slots{};
    std::atomic<size_t> readIndex{ 0 };
    std::atomic<size_t> writeIndex{ 0 };
};
} // namespace qd::vel
