#pragma once

#include <array>
#include <atomic>

namespace qd::vel
{
/** Hands complete records from a writer to the audio thread without locks, waits or
    allocation: the writer fills a slot of its own and swaps it in; the reader swaps the newest
    one out and keeps it until the next. Three slots, so neither side ever waits for the other.
    One writer at a time (writers serialise among themselves), one reader. */
template <class Record>
class HandOff
{
public:
    /** Every slot set up once (for example sized), before either thread uses it. */
    template <class Setup>
    explicit HandOff(Setup&& setup)
    {
        for (auto& slot : slots)
            setup(slot);
    }

    /** The slot the writer fills next. Writer's thread. */
    Record& writerSlot() { return slots[writerIndex]; }

    /** Makes the filled slot the newest record. Writer's thread. */
    void publish()
    {
        writerIndex =
            middle.exchange(writerIndex | freshBit, std::memory_order_acq_rel) & indexMask;
    }

    /** The newest record published since the last call, or null. Reader's thread; the record
        stays the reader's until its next call. */
    const Record* take()
    {
        if ((middle.load(std::memory_order_acquire) & freshBit) == 0)
            return nullptr;
        readerIndex = middle.exchange(readerIndex, std::memory_order_acq_rel) & indexMask;
        return &slots[readerIndex];
    }

private:
    static constexpr unsigned indexMask = 3, freshBit = 4;
    std::array<Record, 3> slots;
    unsigned writerIndex = 0;
    unsigned readerIndex = 1;
    std::atomic<unsigned> middle{ 2 };
};
} // namespace qd::vel
