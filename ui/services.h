#pragma once

// What the editor needs from the world outside the processor: the system's MIDI output devices
// and the export of the last minutes of notes as a MIDI file. The editor reaches both only through
// this record, so the device layer and the export can be replaced as a whole, and tests hand in
// fake devices and a fake export without touching the operating system.

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>

namespace qd::vel::ui
{
struct EditorServices
{
    /** The MIDI output devices available now, in the system's order. Called on the message
        thread, at most every few seconds. */
    std::function<juce::Array<juce::MidiDeviceInfo>()> listDevices;

    /** Writes the notes of the last `minutes` minutes as a MIDI file and returns it; returns an
        empty File when nothing was written, with `failure` saying what failed for the user, or
        left empty when nothing has played yet. Called on the message thread. */
    std::function<juce::File(int minutes, juce::String& failure)> captureMidi;

    /** Set in the standalone application, which plays through an audio device of its own: the
        editor then tells the user when no device plays. A plug-in host may stop an instance's
        blocks whenever it likes (a stopped transport, a track put to sleep), so there it stays
        unset. */
    bool watchAudioDevice = false;
    /** The millisecond clock of that watch: the framework's millisecond counter, or a test's.
        Called on the message thread. */
    std::function<juce::uint32()> nowMs = [] { return juce::Time::getMillisecondCounter(); };

    /** Lists no devices and writes nothing, so every capture reports that there is nothing to
        capture yet. Any thread. */
    static EditorServices none();
};
} // namespace qd::vel::ui
