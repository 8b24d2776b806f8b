#pragma once

#include "connections/output_file.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qd::vel
{
/** One channel message of a MIDI file at its tick. */
struct MidiFileEvent
{
    int64_t tick = 0;
    uint8_t status = 0, data1 = 0, data2 = 0;
};

/** Writes a Standard MIDI File as Velmora writes them, for the capture export and the render
    tool: format 1, 480 ticks per quarter note, a tempo track, then one track per MIDI channel
    that has events, in channel order. Each channel's track is spooled to an anonymous
    temporary file as its events arrive, so memory stays flat however long the render.

    Threads: one thread at a time, never the audio thread (it writes to disk). */
class MidiFileWriter
{
public:
    static constexpr int ticksPerBeat = 480;

    /** A file at this tempo from its start; one that is not a positive number plays at
        60 BPM. */
    explicit MidiFileWriter(double bpm);
    ~MidiFileWriter();
    MidiFileWriter(const MidiFileWriter&) = delete;
    MidiFileWriter& operator=(const MidiFileWriter&) = delete;

    /** The file plays at `bpm` from `tick` on, until the next change: a tempo event in the
        tempo track. Changes come in tick order; one that is not a positive number is left
        out. */
    void changeTempo(int64_t tick, double bpm);

    /** Appends a message to the track of its channel; a tick earlier than the track's last one
        is written at that last one. */
    void add(const MidiFileEvent& event);

    /** The whole file into `out`; false when a write failed or the spool could not be
        written, and `out` says why. */
    bool writeTo(OutputFile& out);

    /** Channel messages sorted by tick (stable), with a note that starts again before it ended
        ended right there, as a sequencer pairs them. Any thread. */
    static std::vector<MidiFileEvent> pairNotes(std::vector<MidiFileEvent> events);

private:
    struct Track
    {
        std::FILE* spool = nullptr;
        int64_t lastTick = 0;
        uint8_t lastStatus = 0;
        bool empty = true;
    };
    void put(Track& track, const uint8_t* bytes, size_t size);

    struct TempoEvent
    {
        int64_t tick;
        double bpm;
    };
    std::vector<uint8_t> tempoTrack() const;

    std::vector<TempoEvent> tempos;
    Track tracks[16];
    bool spoolFailed = false;
    std::string problem;
};
} // namespace qd::vel
