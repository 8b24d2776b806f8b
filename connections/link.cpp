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

namespace
{
constexpr uint8_t startByte = 0xFA, continueByte = 0xFB, stopByte = 0xFC, pulseByte = 0xF8,
                  songPositionByte = 0xF2;
/** Pulses counted in whole 24ths of a beat, so they do not drift over a long run. A pulse
    exactly at a block's end belongs to the next block; this allowance (a millionth of a pulse)
    keeps rounding from sending such a pulse in both blocks or in neither. */
constexpr double allowance = 1e-6;
} // namespace

MidiClock::Ports MidiClock::portsInUse(const DirectMidi& out)
{
    Ports ports;
    for (int lane = 0; lane < numLanes; ++lane)
    {
        const int slot = out.lanePort(lane);
        if (slot < 0 || slot >= DirectMidi::numSlots)
            continue;
        bool listed = false;
        for (int i = 0; i < ports.count; ++i)
            listed = listed || ports.slot[i] == slot;
        if (!listed)
        {
            ports.slot[ports.count] = slot;
            ports.opening[ports.count] = out.slotOpenings(slot);
            ++ports.count;
        }
    }
    return ports;
}

void MidiClock::stopFollowers(const Ports& ports, double timeMs, DirectMidi& out)
{
    for (int i = 0; i < ports.count; ++i)
        if (followers[size_t(ports.slot[i])].opening == ports.opening[i])
            out.sendToSlot(ports.slot[i], &stopByte, 1, timeMs);
    followers = {};
}

void MidiClock::block(bool running, bool on, double bpm, double sampleRate, int numSamples,
                      double blockStartMs, DirectMidi& out)
{
    const auto ports = portsInUse(out);
    if (!running || !on || !(sampleRate > 0))
    {
        // Stopped, or clock out switched off while the music runs: what followed the clock
        // stops with it rather than hanging on its last pulse.
        stopFollowers(ports, blockStartMs, out);
        if (!running)
        {
            clockWasRunning = false;
            return; // the position stays where it stopped
        }
    }
    if (!clockWasRunning)
        clockBeats = 0;
    const bool starting = !clockWasRunning;
    clockWasRunning = true;
    // The position moves whenever the music runs, sent or not, so a device joining later is
    // told where the music is.
    const double beatsPerSample = std::max(bpm, 20.0) / 60.0 / std::max(sampleRate, 1.0);
    const double first = clockBeats;
    const double end = first + numSamples * beatsPerSample;
    clockBeats = end;
    if (!on || !(sampleRate > 0))
        return;

    const double msPerSample = 1000.0 / sampleRate;
    const auto timeOf = [&](double pulse) {
        return blockStartMs + (pulse / 24.0 - first) / beatsPerSample * msPerSample;
    };
    const double firstPulse = std::ceil(first * 24.0 - allowance);
    for (int i = 0; i < ports.count; ++i)
    {
        auto& follower = followers[size_t(ports.slot[i])];
        if (follower.opening == ports.opening[i])
            continue;
        if (starting)
        {
            out.sendToSlot(ports.slot[i], &startByte, 1, blockStartMs);
            follower = { ports.opening[i], firstPulse };
            continue;
        }
        // Joining a song that plays: as a host starting mid-song does, the position of the next
        // sixteenth and Continue on it, and the pulses from there. A sixteenth after this block
        // waits for the block it falls in.
        const double sixteenth = std::ceil(first * 4.0 - allowance);
        const double pulse = sixteenth * 6.0;
        if (pulse >= end * 24.0 - allowance)
            continue;
        // Positions count sixteenths in 14 bits; past that they wrap round, which keeps the
        // bars in step (16384 sixteenths are 1024 bars of 4/4).
        const auto position = uint32_t(std::fmod(sixteenth, 16384.0));
        const uint8_t pointer[] = { songPositionByte, uint8_t(position & 0x7F),
                                    uint8_t(position >> 7) };
        out.sendToSlot(ports.slot[i], pointer, 3, timeOf(pulse));
        out.sendToSlot(ports.slot[i], &continueByte, 1, timeOf(pulse));
        follower = { ports.opening[i], pulse };
    }

    // A block never queues more pulses than the queue holds.
    for (double p = firstPulse;
         p < end * 24.0 - allowance && p - firstPulse < DirectMidi::queueSize; p += 1.0)
        for (int i = 0; i < ports.count; ++i)
        {
            const auto& follower = followers[size_t(ports.slot[i])];
            if (follower.opening == ports.opening[i] && follower.fromPulse <= p)
                out.sendToSlot(ports.slot[i], &pulseByte, 1, timeOf(p));
        }
}
} // namespace qd::vel
