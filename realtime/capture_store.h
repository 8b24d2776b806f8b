#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace qd::vel
{
/** One note of the capture store, for the MIDI capture export. */
struct CaptureNote
{
    double onBeat = 0;
    /** MIDI channel 1..16. */
    uint8_t channel = 0;
    uint8_t pitch = 0;
    uint8_t velocity = 0;
    /** Beats. */
    float length = 0;
};

/** The most recent notes the generator played, kept so a passage can be saved after it was
    heard. One writer (the audio thread) that never waits; readers on any thread that never
    copy a half-written note.

    Each slot carries a stamp naming the note it holds: 2i + 1 while note i is being written
    into it, 2i + 2 once note i is complete. A reader accepts a slot only when the stamp names
    the note it asked for both before and after copying it, so a note overwritten by a later
    one (after the ring wrapped round) is reported as gone instead of being mixed with it. */
class CaptureStore
{
public:
    static constexpr size_t capacity = 8192;

    /** Allocates and clears every slot. Any thread, before the store is shared. */
    CaptureStore() : slots(new Slot[capacity]) {}

    /** Stores the next note, overwriting the oldest once the ring is full. The writer's
        thread only (the audio thread); wait-free, no allocation. */
    void write(const CaptureNote& note)
    {
        const uint64_t index = written.load(std::memory_order_relaxed);
        Slot& slot = slots[index % capacity];
        slot.stamp.store(2 * index + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        uint64_t onBits = 0;
        uint32_t lengthBits = 0;
        std::memcpy(&onBits, &note.onBeat, sizeof(onBits));
        std::memcpy(&lengthBits, &note.length, sizeof(lengthBits));
        slot.onBeat.store(onBits, std::memory_order_relaxed);
        slot.rest.store(uint64_t(note.channel) | uint64_t(note.pitch) << 8
                            | uint64_t(note.velocity) << 16 | uint64_t(lengthBits) << 32,
                        std::memory_order_relaxed);
        slot.stamp.store(2 * index + 2, std::memory_order_release);
        written.store(index + 1, std::memory_order_release);
    }

    /** Notes ever written; every note below this count was complete when it was read. Any
        thread. */
    uint64_t count() const { return written.load(std::memory_order_acquire); }

    /** Copies note `index` (counted from the first note ever written) into `note`; false when
        it is not held (not written yet, or overwritten before or while it was copied). Any
        thread; never waits. */
    bool read(uint64_t index, CaptureNote& note) const
    {
        const Slot& slot = slots[index % capacity];
        const uint64_t complete = 2 * index + 2;
        if (slot.stamp.load(std::memory_order_acquire) != complete)
            return false;
        const uint64_t onBits = slot.onBeat.load(std::memory_order_relaxed);
        const uint64_t rest = slot.rest.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.stamp.load(std::memory_order_relaxed) != complete)
            return false;
        std::memcpy(&note.onBeat, &onBits, sizeof(onBits));
        note.channel = uint8_t(rest);
        note.pitch = uint8_t(rest >> 8);
        note.velocity = uint8_t(rest >> 16);
        const auto lengthBits = uint32_t(rest >> 32);
        std::memcpy(&note.length, &lengthBits, sizeof(lengthBits));
        return true;
    }

    /** The notes still held, oldest first: at most the newest `capacity` notes, without those
        the writer overwrote while they were being copied. Any thread; allocates. */
    std::vector<CaptureNote> latest() const
    {
        const uint64_t end = count();
        const uint64_t first = end > capacity ? end - capacity : 0;
        std::vector<CaptureNote> notes;
        notes.reserve(size_t(end - first));
        CaptureNote note;
        for (uint64_t i = first; i < end; ++i)
            if (read(i, note))
                notes.push_back(note);
        return notes;
    }

private:
    struct Slot
    {
        std::atomic<uint64_t> stamp{ 0 };
        std::atomic<uint64_t> onBeat{ 0 };
        std::atomic<uint64_t> rest{ 0 };
    };

    std::unique_ptr<Slot[]> slots;
    std::atomic<uint64_t> written{ 0 };
};
} // namespace qd::vel
