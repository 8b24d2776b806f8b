#include "connections/link.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qd::vel
{
LinkHub& LinkHub::get()
{
    static LinkHub hub;
    return hub;
}

bool LinkHub::publish(const LinkChord& chord)
{
    return record.tryPublish(chord);
}

bool LinkHub::read(LinkChord& chord) const
{
    for (int attempt = 0; attempt < 4; ++attempt)
        if (record.tryRead(chord))
            return true;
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
                out.sendToPortsInUse(
                    pulse, blockStartMs + (p / 24.0 - first) / beatsPerSample * msPerSample);
            clockBeats = end;
        }
        else if (clockWasRunning)
            out.sendToPortsInUse(stop, blockStartMs); // the position stays where it stopped
    }
    clockWasRunning = running;
}
} // namespace qd::vel
