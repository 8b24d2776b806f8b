#pragma once

// What connects an instance beyond its own MIDI stream: the harmony shared between instances in
// one process (LinkHub), and the MIDI clock sent to the direct outputs (MidiClock).

#include "connections/direct_midi.h"
#include "engine/progression.h"
#include "realtime/published.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <type_traits>

namespace qd::vel
{
/** The harmony instances in one host process share: how many instances lead, and the record
    the Leads publish (key, scale, current chord) for the Followers. One per process.

    Readers never wait and never see half a record: a sequence counter is odd while a record is
    being written, and a reader checks it before and after copying.

    Two Leads in one process: a Lead claims the record by moving the counter from even to odd
    with a compare-and-swap. A Lead that finds it odd (another Lead is writing at this moment)
    or changed under it skips its publication for this block and publishes again in its next
    one. So writes never interleave, no writer ever waits, and a Follower gets whichever
    complete record was written last. */
class LinkHub
{
public:
    /** The process's hub, zero at first use. Any thread. */
    static LinkHub& get();

    /** Number of instances whose applied link mode is Lead; changed only by atomic increment
        and decrement. */
    std::atomic<int> leaders{ 0 };

    /** Publishes a Lead's harmony; false when another Lead was writing and this one skipped.
        A Lead's audio thread; wait-free. */
    bool publish(const qd::vel::LinkChord& chord);

    /** Copies the last complete record, trying at most four times; false when every try met
        a write in progress. A Follower's audio thread; never waits. */
    bool read(qd::vel::LinkChord& chord) const;

private:
    Published<LinkChord> record;
};

/** MIDI clock out: Start when the music starts, 24 pulses per beat at their exact sample times,
    Stop when it stops, to every direct port in use once. A device that joins while the music
    runs (clock out switched on, a lane given a port, a device opened again) is told the song
    position of the next sixteenth and Continue on it, then gets the pulses from there. The
    clock state belongs to one instance's audio thread. */
class MidiClock
{
public:
    /** One block of `numSamples` samples starting at `blockStartMs` on the high-resolution
        millisecond clock. `running`: the generator runs after this block; `on`: clock out is
        switched on; `bpm`: the tempo the block played at. Nothing is sent while the clock is
        off or no lane has a port, but the position follows the music all the same; switched
        off while the music runs, the devices that followed get Stop. Audio thread; never
        waits or allocates. */
    void block(bool running, bool on, double bpm, double sampleRate, int numSamples,
               double blockStartMs, DirectMidi& out);

    /** The clock's position in beats since the music started. The audio thread. */
    double beats() const { return clockBeats; }

private:
    /** The distinct device slots the lanes send to, each with its count of openings. */
    struct Ports
    {
        int count = 0;
        int slot[DirectMidi::numSlots] = {};
        uint32_t opening[DirectMidi::numSlots] = {};
    };
    /** A slot's device that follows the clock: which opening of the slot, and the first
        pulse it gets. */
    struct Follower
    {
        uint32_t opening = 0;
        double fromPulse = 0;
    };

    static Ports portsInUse(const DirectMidi& out);
    void stopFollowers(const Ports& ports, double timeMs, DirectMidi& out);

    bool clockWasRunning = false;
    double clockBeats = 0;
    std::array<Follower, DirectMidi::numSlots> followers{};
};
} // namespace qd::vel
