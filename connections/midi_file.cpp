#include "connections/midi_file.h"

#include <cmath>

namespace qd::vel
{
MidiFileBuilder::MidiFileBuilder(double bpm) : tempo(bpm > 0 && std::isfinite(bpm) ? bpm : 60.0) {}

void MidiFileBuilder::add(double tick, juce::uint8 status, juce::uint8 data1, juce::uint8 data2)
{
    channels[status & 0x0F].addEvent(juce::MidiMessage(status, data1, data2), tick);
}

juce::MidiFile MidiFileBuilder::build(bool endRepeatedNotes) const
{
    juce::MidiFile file;
    file.setTicksPerQuarterNote(ticksPerBeat);
    juce::MidiMessageSequence tempoTrack;
    tempoTrack.addEvent(juce::MidiMessage::tempoMetaEvent(int(std::lround(60000000.0 / tempo))), 0);
    file.addTrack(tempoTrack);
    for (auto channel : channels)
    {
        if (channel.getNumEvents() == 0)
            continue;
        if (endRepeatedNotes)
            channel.updateMatchedPairs();
        file.addTrack(channel);
    }
    return file;
}
} // namespace qd::vel
