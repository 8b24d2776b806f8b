#pragma once

#include <algorithm>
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
    /** The onset on the playing clock: beats played while running, over every run of the
        instance. It never goes back, whatever the beat clock does (a stop and a new start, a
        host rewinding or looping), so the notes stay in the order they were heard. */
    double onBeat = 0;
    /** MIDI channel 1..16; 0 for a note taken back (see CaptureStore::forgetFrom). */
    uint8_t channel = 0;
    uint8_t pitch = 0;
    uint8_t velocity = 0;
    /** Beats. */
    float length = 0;
};

/** From this beat of the playing clock on, the music played at `bpm`. */
struct TempoChange
{
    double atBeat = 0;
    double bpm = 60;
};

/** A ring of records for one writer that never waits and readers on any thread that never
    copy a half-written record. `Packing` turns a record into words (`Packing::Words`,
    `Packing::pack`) and back (`Packing::unpack`).

    Each slot carries a stamp naming the record it holds: 2i + 1 while record i is being
    written into it, 2i + 2 once record i is complete. A reader accepts a slot only when the
    stamp names the record it asked for both before and after copying it, so a record
    overwritten by a later one (after the ring wrapped round) is reported as gone instead of
    being mixed with it. */
template <typename Record, typename Packing, size_t Capacity>
class StampedRing
{
public:
    static constexpr size_t capacity = Capacity;
    using Words = typename Packing::Words;

    /** Allocates and clears every slot. Any thread, before the ring is shared. */
    StampedRing() : slots(new Slot[capacity]) {}

    /** Stores the next record, overwriting the oldest once the ring is full. The writer's
        thread only; wait-free, no allocation. */
    void write(const Record& record)
    {
        const uint64_t index = written.load(std::memory_order_relaxed);
        fill(index, record);
        written.store(index + 1, std::memory_order_release);
    }

    /** Records ever written; every record below this count was complete when it was read. Any
        thread. */
    uint64_t count() const { return written.load(std::memory_order_acquire); }

    /** Writes record `index` again, when the ring still holds it; a reader copying it meanwhile
        reports it as gone. The writer's thread only; wait-free. */
    void rewrite(uint64_t index, const Record& record)
    {
        const uint64_t end = written.load(std::memory_order_relaxed);
        if (index >= end || end - index > capacity)
            return;
        fill(index, record);
    }

    /** Copies record `index` (counted from the first ever written); false when it is not held
        (not written yet, or overwritten before or while it was copied). Any thread; never
        waits. */
    bool read(uint64_t index, Record& record) const
    {
        const Slot& slot = slots[index % capacity];
        const uint64_t complete = 2 * index + 2;
        if (slot.stamp.load(std::memory_order_acquire) != complete)
            return false;
        Words words;
        for (size_t w = 0; w < words.size(); ++w)
            words[w] = slot.words[w].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.stamp.load(std::memory_order_relaxed) != complete)
            return false;
        record = Packing::unpack(words);
        return true;
    }

    /** The records still held, oldest first: at most the newest `capacity`, without those the
        writer overwrote while they were being copied. Any thread; allocates. */
    std::vector<Record> latest() const
    {
        const uint64_t end = count();
        const uint64_t first = end > capacity ? end - capacity : 0;
        std::vector<Record> records;
        records.reserve(size_t(end - first));
        Record record;
        for (uint64_t i = first; i < end; ++i)
            if (read(i, record))
                records.push_back(record);
        return records;
    }

private:
    struct Slot
    {
        std::atomic<uint64_t> stamp{ 0 };
        std::array<std::atomic<uint64_t>, std::tuple_size_v<Words>> words{};
    };

    /** Puts record `index` into its slot, stamped as being written until it is complete. The
        writer's thread only. */
    void fill(uint64_t index, const Record& record)
    {
        Slot& slot = slots[index % capacity];
        slot.stamp.store(2 * index + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        const Words words = Packing::pack(record);
        for (size_t w = 0; w < words.size(); ++w)
            slot.words[w].store(words[w], std::memory_order_relaxed);
        slot.stamp.store(2 * index + 2, std::memory_order_release);
    }

    std::unique_ptr<Slot[]> slots;
    std::atomic<uint64_t> written{ 0 };
};

namespace capture_packing
{
inline uint64_t bitsOf(double value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

inline double doubleOf(uint64_t bits)
{
    double value = 0;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

struct Note
{
    using Words = std::array<uint64_t, 2>;
    static Words pack(const CaptureNote& n)
    {
        uint32_t lengthBits = 0;
        std::memcpy(&lengthBits, &n.length, sizeof(lengthBits));
        return { bitsOf(n.onBeat), uint64_t(n.channel) | uint64_t(n.pitch) << 8
                                       | uint64_t(n.velocity) << 16 | uint64_t(lengthBits) << 32 };
    }
    static CaptureNote unpack(const Words& words)
    {
        CaptureNote n;
        n.onBeat = doubleOf(words[0]);
        n.channel = uint8_t(words[1]);
        n.pitch = uint8_t(words[1] >> 8);
        n.velocity = uint8_t(words[1] >> 16);
        const auto lengthBits = uint32_t(words[1] >> 32);
        std::memcpy(&n.length, &lengthBits, sizeof(lengthBits));
        return n;
    }
};

struct Tempo
{
    using Words = std::array<uint64_t, 2>;
    static Words pack(const TempoChange& t) { return { bitsOf(t.atBeat), bitsOf(t.bpm) }; }
    static TempoChange unpack(const Words& words)
    {
        return { doubleOf(words[0]), doubleOf(words[1]) };
    }
};
} // namespace capture_packing

/** The most recent notes the generator played and the tempo changes they were played with,
    kept so a passage can be saved after it was heard. One writer (the audio thread) that never
    waits; readers on any thread that never copy a half-written record (see StampedRing). */
class CaptureStore
{
public:
    static constexpr size_t capacity = 8192;
    /** Tempo changes held: a tempo that changes in every block (a host's ramp) keeps the last
        few tens of seconds of it; earlier notes then take the oldest tempo still held. */
    static constexpr size_t tempoCapacity = 4096;

    /** Allocates and clears every slot. Any thread, before the store is shared. */
    CaptureStore() = default;

    /** Stores the next note, overwriting the oldest once the ring is full. The writer's
        thread only (the audio thread); wait-free, no allocation. */
    void write(const CaptureNote& note) { notes.write(note); }

    /** Records that the music plays at a new tempo from a beat of the playing clock on, before
        any note from there on is written. The writer's thread only; wait-free. */
    void changeTempo(const TempoChange& change) { tempos.write(change); }

    /** Notes ever written; every note below this count was complete when it was read. Any
        thread. */
    uint64_t count() const { return notes.count(); }

    /** Copies note `index` (counted from the first note ever written) into `note`; false when
        it is not held (not written yet, or overwritten before or while it was copied). Any
        thread; never waits. */
    bool read(uint64_t index, CaptureNote& note) const { return notes.read(index, note); }

    /** Takes back the notes among the newest `newest` whose onset lies at or after `onBeat`:
        they were scheduled but never began, because the music stopped or jumped first. They
        stay in the ring with channel 0. The writer's thread only; wait-free. */
    void forgetFrom(double onBeat, size_t newest)
    {
        const uint64_t end = notes.count();
        const uint64_t first = end - std::min<uint64_t>({ end, newest, capacity });
        CaptureNote note;
        for (uint64_t i = first; i < end; ++i)
            if (notes.read(i, note) && note.channel != 0 && note.onBeat >= onBeat)
            {
                note.channel = 0;
                notes.rewrite(i, note);
            }
    }

    /** The notes still held, oldest first: at most the newest `capacity` notes, without those
        the writer overwrote while they were being copied and those taken back. Any thread;
        allocates. */
    std::vector<CaptureNote> latest() const
    {
        auto held = notes.latest();
        held.erase(std::remove_if(held.begin(), held.end(),
                                  [](const CaptureNote& n) { return n.channel == 0; }),
                   held.end());
        return held;
    }

    /** The tempo changes still held, oldest first. Any thread; allocates. */
    std::vector<TempoChange> tempoChanges() const { return tempos.latest(); }

private:
    StampedRing<CaptureNote, capture_packing::Note, capacity> notes;
    StampedRing<TempoChange, capture_packing::Tempo, tempoCapacity> tempos;
};
} // namespace qd::vel
