#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace qd::vel
{
/** A record written by one thread and read whole by others: a sequence counter around a copy
    kept in atomic words. The writer never waits; a reader that meets a write in progress reads
    again, so it never sees half of one record and half of the next. */
template <class T>
class Published
{
    static_assert(std::is_trivially_copyable_v<T>);
    static constexpr size_t words = (sizeof(T) + sizeof(uint64_t) - 1) / sizeof(uint64_t);

public:
    Published() { publish(T{}); }

    /** The writer's thread only (one writer). Wait-free. */
    void publish(const T& value)
    {
        uint64_t buffer[words] = {};
        std::memcpy(buffer, &value, sizeof(T));
        const uint32_t s = sequence.load(std::memory_order_relaxed);
        sequence.store(s + 1, std::memory_order_relaxed); // odd: a write is in progress
        std::atomic_thread_fence(std::memory_order_release);
        for (size_t i = 0; i < words; ++i)
            data[i].store(buffer[i], std::memory_order_relaxed);
        sequence.store(s + 2, std::memory_order_release);
    }

    /** Any thread. */
    T read() const
    {
        uint64_t buffer[words];
        for (;;)
        {
            const uint32_t before = sequence.load(std::memory_order_acquire);
            if ((before & 1u) != 0)
                continue;
            for (size_t i = 0; i < words; ++i)
                buffer[i] = data[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence.load(std::memory_order_relaxed) == before)
                break;
        }
        T value;
        std::memcpy(&value, buffer, sizeof(T));
        return value;
    }

private:
    std::atomic<uint32_t> sequence{ 0 };
    std::array<std::atomic<uint64_t>, words> data{};
};
} // namespace qd::vel
