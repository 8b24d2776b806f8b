#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace qd::vel
{
/** A Standard MIDI File as Velmora writes them, for the capture export and the render tool:
    format 1, 480 ticks per quarter note, a tempo track, then one track per MIDI channel that
    has events, in channel order. */
class MidiFileBuilder
{
public:
    static constexpr int ticksPerBeat = 480;

    /** A file at this tempo; one that is not a positive number plays at 60 BPM. */
    explicit MidiFileBuilder(double bpm);

    /** One channel message at a tick, on the track of its channel. */
    void add(double tick, juce::uint8 status, juce::uint8 data1, juce::uint8 data2);

    /** The file. With `endRepeatedNotes`, a pitch that starts again before it ended ends
        there. */
    juce::MidiFile build(bool endRepeatedNotes) const;

private:
    double tempo;
    juce::MidiMessageSequence channels[16];
};
} // namespace qd::vel
