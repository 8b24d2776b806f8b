#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace qd::vel
{
/** A record written by one thread and read whole by others: a sequence counter around a copy
    kept in atomic words. The counter is odd while a write is in progress; a reader checks it
    before and after copying, so it never sees half of one record and half of the next.
    Writers never wait. */
template <class T>
class Published
{
    static_assert(std::is_trivially_copyable_v<T>);
    static constexpr size_t words = (sizeof(T) + sizeof(uint64_t) - 1) / sizeof(uint64_t);

public:
    Published() { publish(T{}); }

    /** Publishes a record. The one writer's thread; wait-free. */
    void publish(const T& value)
    {
        const uint32_t s = sequence.load(std::memory_order_relaxed);
        sequence.store(s + 1, std::memory_order_relaxed);
        store(value, s);
    }

    /** Publishes a record where several threads may write: the writer claims the record by
        moving the counter from even to odd. False when another writer held it at that moment;
        this one then skipped, and its record stands. Any writer's thread; wait-free. */
    bool tryPublish(const T& value)
    {
        uint32_t s = sequence.load(std::memory_order_relaxed);
        if ((s & 1u) != 0 || !sequence.compare_exchange_strong(s, s + 1, std::memory_order_relaxed))
            return false;
        store(value, s);
        return true;
    }

    /** The last complete record, read again while a write is under way. Any thread. */
    T read() const
    {
        T value;
        while (!tryRead(value))
        {
        }
        return value;
    }

    /** Copies the last complete record; false when the read met a write in progress. Any
        thread; wait-free. */
    bool tryRead(T& value) const
    {
        uint64_t buffer[words];
        const uint32_t before = sequence.load(std::memory_order_acquire);
        if ((before & 1u) != 0)
            return false;
        for (size_t i = 0; i < words; ++i)
            buffer[i] = data[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence.load(std::memory_order_relaxed) != before)
            return false;
        std::memcpy(&value, buffer, sizeof(T));
        return true;
    }

private:
    /** Writes the words of a claimed record (the counter at s + 1) and releases it. */
    void store(const T& value, uint32_t s)
    {
        uint64_t buffer[words] = {};
        std::memcpy(buffer, &value, sizeof(T));
        std::atomic_thread_fence(std::memory_order_release);
        for (size_t i = 0; i < words; ++i)
            data[i].store(buffer[i], std::memory_order_relaxed);
        sequence.store(s + 2, std::memory_order_release);
    }

    std::atomic<uint32_t> sequence{ 0 };
    std::array<std::atomic<uint64_t>, words> data{};
};
} // namespace qd::vel
