#include "plugin/link.h"

#include <algorithm>
#include <cmath>
#include <cstring>

LinkHub& LinkHub::get()
{
    static LinkHub hub;
    return hub;
}

bool LinkHub::publish(const qd::vel::LinkChord& chord)
{
    uint64_t buffer[words] = {};
    std::memcpy(buffer, &chord, sizeof(chord));

    uint32_t s = sequence.load(std::memory_order_relaxed);
    if ((s & 1u) != 0 || !sequence.compare_exchange_strong(s, s + 1, std::memory_order_relaxed))
        return false; // another Lead is writing: its record stands, ours comes next block
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < words; ++i)
        published[i].store(buffer[i], std::memory_order_relaxed);
    sequence.store(s + 2, std::memory_order_release);
    return true;
}

bool LinkHub::read(qd::vel::LinkChord& chord) const
{
    uint64_t buffer[words];
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        const uint32_t before = sequence.load(std::memory_order_acquire);
        if ((before & 1u) != 0)
            continue;
        for (size_t i = 0; i < words; ++i)
            buffer[i] = published[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence.load(std::memory_order_relaxed) != before)
            continue;
        std::memcpy(&chord, buffer, sizeof(chord));
        return true;
    }
    return false;
}

void MidiClock::block(bool running, bool on, double bpm, double sampleRate, int numSamples,
                      double blockStartMs, DirectMidi& out)
{
    constexpr uint8_t start = 0xFA, pulse = 0xF8, stop = 0xFC;
    if (on && out.anyPortInUse() && sampleRate > 0)
    {
        // The tempo the generator plays at, which never goes below 20 BPM.
        const double beatsPerSample = std::max(bpm, 20.0) / 60.0 / sampleRate;
        const double msPerSample = 1000.0 / sampleRate;
        if (running)
        {
            if (!clockWasRunning)
            {
                out.sendToPortsInUse(start, blockStartMs);
                clockBeats = 0;
            }
            const double first = clockBeats;
            const double end = first + numSamples * beatsPerSample;
            // Pulses counted in whole 24ths of a beat, so they do not drift over a long run. A
            // pulse exactly at the block's end belongs to the next block; the small allowance
            // (a millionth of a pulse) keeps rounding from sending such a pulse in both blocks
            // or in neither. A block never queues more pulses than the queue holds.
            constexpr double allowance = 1e-6;
            const double firstPulse = std::ceil(first * 24.0 - allowance);
            for (double p = firstPulse;
                 p < end * 24.0 - allowance && p - firstPulse < DirectMidi::queueSize; p += 1.0)
                out.sendToPortsInUse(pulse, blockStartMs
                                                + (p / 24.0 - first) / beatsPerSample * msPerSample);
            clockBeats = end;
        }
        else if (clockWasRunning)
            out.sendToPortsInUse(stop, blockStartMs); // the position stays where it stopped
    }
    clockWasRunning = running;
}
