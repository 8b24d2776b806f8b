#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

namespace qd::vel
{
/** A MIDI output device of the operating system as the user picks it: what it is called and
    the identifier that opens it again (stable across runs, stored in the plug-in state). */
struct MidiDeviceEntry
{
    juce::String name;
    juce::String identifier;
};

/** An open MIDI output device. */
class MidiPort
{
public:
    virtual ~MidiPort() = default;
    /** Sends one message of `size` bytes (1 to 3) at once. The thread that owns the port (the
        direct-MIDI sender); never the audio thread, since a device may block. */
    virtual void sendNow(const juce::uint8* bytes, int size) = 0;
};

/** The operating system's MIDI output devices: all the plug-in needs of them. Behind it sits
    the framework's juce::MidiOutput (MidiDevices::system()); tests put a recording fake in its
    place. */
class MidiDevices
{
public:
    virtual ~MidiDevices() = default;
    /** The output devices present now. Message thread. */
    virtual std::vector<MidiDeviceEntry> list() = 0;
    /** Opens the device with this identifier; null when it is not there or does not open.
        Message thread. */
    virtual std::unique_ptr<MidiPort> open(const juce::String& identifier) = 0;

    /** The operating system's devices through the framework. Any thread. */
    static std::shared_ptr<MidiDevices> system();
};
} // namespace qd::vel
