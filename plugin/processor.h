#pragma once

#include "connections/capture.h"
#include "connections/direct_midi.h"
#include "connections/link.h"
#include "connections/midi_devices.h"
#include "engine/instrument.h"
#include "plugin/parameter_values.h"
#include "plugin/preset_library.h"
#include "realtime/published.h"
#include "realtime/spsc_ring.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>

namespace qd::vel
{
/** A played note-on on its way from the audio thread to the orbit view. */
struct ViewNote
{
    int lane = 0;
    int note = 0;
    int velocity = 0;
};
/** The note-ons for the orbit view; holds at most 511. */
using ViewNoteQueue = SpscRing<ViewNote, 512>;

/** One instance of the plug-in: a thin shell around the `Instrument` that turns the host's
    parameters into the values each block plays with, writes the host's MIDI, and feeds the
    direct MIDI outputs, the link between instances, the capture and the editor.

    Thread rules: processBlock runs on the audio thread and never locks, waits or allocates;
    everything else runs on the message thread unless its comment says otherwise. Presets and
    saved states reach the audio thread as one complete set of values, applied at one block
    boundary. */
class VelmoraProcessor : public juce::AudioProcessor
{
public:
    using PresetEntry = qd::vel::PresetEntry;
    using PresetList = qd::vel::PresetList;

    /** The system's MIDI devices and the user's preset folder: the plug-in as a host loads it.
        Message thread. */
    VelmoraProcessor();
    /** The lanes' direct outputs reach `midiDevices` (a test's fake) and are sent on
        `directClock`'s time, which also stamps each block; user presets come from
        `userPresetFolder`, none when it is not given. Message thread. */
    explicit VelmoraProcessor(std::shared_ptr<MidiDevices> midiDevices,
                              juce::File userPresetFolder = {},
                              std::shared_ptr<SenderClock> directClock = SenderClock::real());
    /** Message thread. */
    ~VelmoraProcessor() override;

    const juce::String getName() const override { return "Velmora"; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    bool isMidiEffect() const override { return false; }
    double getTailLengthSeconds() const override { return 8.0; }
    /** The plug-in formats and the standalone application link the editor; elsewhere (the
        render tool, tests) there is none. */
    bool hasEditor() const override;
    /** Message thread. */
    juce::AudioProcessorEditor* createEditor() override;

    /** Message thread, while the host calls no block (the host's contract). */
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    /** Audio thread. */
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    /** Any thread. */
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    /** Program interface: any thread but the audio thread (hosts call it from several). */
    int getNumPrograms() override;
    int getCurrentProgram() override { return currentProgram; }
    void setCurrentProgram(int index) override { loadPreset(index); }
    const juce::String getProgramName(int index) override;
    void changeProgramName(int, const juce::String&) override {}

    /** Any thread but the audio thread. */
    void getStateInformation(juce::MemoryBlock& destData) override;
    /** Any thread but the audio thread; the host is told of the changes through the
        parameters. */
    void setStateInformation(const void* data, int sizeInBytes) override;
    /** Restores a state blob; false when the blob was rejected and nothing changed. Any thread
        but the audio thread. */
    bool restoreState(const void* data, int sizeInBytes);

    /** Sets one parameter to a plain value, notifying the host. Message thread. */
    void setValue(Global id, float plainValue) { values.set(indexOf(id), plainValue); }
    void setValue(int lane, LaneKey key, float plainValue)
    {
        values.set(indexOf(lane, key), plainValue);
    }
    /** Sets one parameter by id to a plain value, notifying the host; unknown ids do nothing
        (ids typed by a user, as the render tool's). Message thread. */
    void setValue(const juce::String& id, float plainValue);
    /** A parameter's current plain value. Any thread. */
    float getValue(Global id) const { return values.get(indexOf(id)); }
    float getValue(int lane, LaneKey key) const { return values.get(indexOf(lane, key)); }
    /** The current plain value of a parameter by id, or 0 for an unknown id. Any thread. */
    float getValue(const juce::String& id) const;
    /** The host parameter with this id, or null. Message thread. */
    juce::RangedAudioParameter* parameterById(const juce::String& id) const
    {
        return apvts.getParameter(id);
    }
    /** The host parameter of a row of the table. Message thread. */
    juce::RangedAudioParameter& parameter(Global id) const { return values.parameter(indexOf(id)); }
    juce::RangedAudioParameter& parameter(int lane, LaneKey key) const
    {
        return values.parameter(indexOf(lane, key));
    }

    /** Applies preset `index` of the list as one unit and keeps playing: the session and its
        fades start over. Message thread. */
    void loadPreset(int index);
    /** The preset library. Any thread but the audio thread. */
    const PresetLibrary& presets() const { return library; }
    /** The preset list as it is now; the caller keeps its copy. Any thread but the audio
        thread. */
    std::shared_ptr<const PresetList> getPresets() const { return library.list(); }
    /** Reads the user preset folder again. Message thread. */
    void rescanUserPresets() { library.rescan(); }
    /** Saves the current settings as a user preset; the editor's save dialog calls this.
        Returns the file written, or an empty File when it could not be written. Message
        thread. */
    juce::File saveUserPreset(const juce::String& typedName);

    /** Any thread but the audio thread. */
    juce::String getPresetName() const { return *std::atomic_load(&presetName); }
    /** Any thread but the audio thread. */
    void setPresetName(const juce::String& name);

    /** The editor's refresh, run on the message thread after a preset load or state restore.
        Message thread; cleared (an empty function) when the editor closes. */
    void setStateChangedCallback(std::function<void()> callback);
    /** The next block sends note-offs for everything and All Notes Off on every channel. Any
        thread. */
    void requestAllNotesOff() { allOffRequested.store(true); }

    // ---- What the editor reads

    /** The generator's display record of the last block, copied whole. Any thread. */
    GeneratorDisplay getDisplay() const { return display.read(); }
    /** The next note-on for the orbit view; false when none waits. The view's timer only. */
    bool popViewNote(ViewNote& note) { return viewNotes.pop(note); }
    /** How many blocks have been played since construction (wrapping around): when it stands
        still, no audio device is playing this instance. Any thread. */
    juce::uint32 blocksPlayed() const { return blockCount.load(std::memory_order_relaxed); }

    // ---- Connections: direct MIDI outputs, capture

    /** The device identifier each lane asked for ("" = host only), kept even when the device
        did not open. Any thread but the audio thread. */
    juce::String getLanePort(int lane) const;
    /** Sends lane `lane` (0-7) straight to the MIDI output device with this identifier too, or
        to none for "". Message thread. */
    void setLanePort(int lane, const juce::String& deviceIdentifier);
    /** The slot of the open device lane `lane` sends to, or -1 when it sends to none (no
        device chosen, or it did not open). Any thread. */
    int getLaneSlot(int lane) const { return directMidi.lanePort(lane); }
    /** Whether lane `lane` reaches the device it chose, and if not, why. Any thread but the
        audio thread. */
    DirectMidi::Connection getLaneConnection(int lane) const { return directMidi.connection(lane); }
    /** Counts the changes of the lanes' devices and connections. Any thread. */
    uint32_t getLaneConnectionChanges() const { return directMidi.connectionChanges(); }
    /** Stops sending to devices that have gone and connects the lanes whose devices are back;
        true when some lane changed. Message thread. */
    bool checkMidiOutputs() { return directMidi.checkDevices(); }
    /** The MIDI output devices present now, for the user to choose from. Message thread. */
    std::vector<MidiDeviceEntry> getMidiOutputs() const { return midiDevices->list(); }

    /** Writes the notes of the last `minutes` minutes played (1, 2, 5 or 10 in the editor's
        menu) as a Standard MIDI File into `folder`, by default the user's music folder's
        "Velmora". The result names the file, or says why there is none; on failure no file is
        left behind. Nothing happens for 0 minutes (the menu dismissed). Message thread. */
    capture::Result captureMidi(int minutes, const juce::File& folder = capture::defaultFolder());

    // ---- For tools, tests and benchmarks that run the blocks themselves: the thread that runs
    // the blocks.

    /** The events of the last block. */
    const std::vector<OutEvent>& lastBlockEvents() const { return output.events; }
    /** Every parameter's value as the last block used it, in table order. */
    const float* blockValues() const { return playedValues; }
    /** The instrument: the settings of the last block, the generator and the preview. */
    const Instrument& instrument() const { return core; }
    /** The instrument for a tool that plays its blocks itself instead of processBlock (the
        render tool), with the processor holding only the settings: one instrument, not two. */
    Instrument& instrumentToPlay() { return core; }

private:
    friend class juce::WeakReference<VelmoraProcessor>;
    juce::WeakReference<VelmoraProcessor>::Master masterReference;

    /** Runs onStateChanged on the message thread: at once when called there, else posted, and
        then only if this processor still exists. Any thread. */
    void notifyStateChanged();
    /** The host's transport at the block's start. Audio thread. */
    Transport hostTransport() const;
    /** Counts this instance among the Leads or not; in Follow mode reads the Lead's harmony
        into `lead` and returns it, else null. Audio thread. */
    const LinkChord* receiveLink(const float* blockValues, LinkChord& lead);
    /** Every event of the block into the host's MIDI, the direct outputs and the orbit view.
        Audio thread. */
    void sendEvents(juce::MidiBuffer& midi, int numSamples, double blockStartMs);
    /** Hands the host's MIDI buffer the storage reserved for it. Audio thread. */
    void takeReservedMidiStorage(juce::MidiBuffer& midi);

    juce::AudioProcessorValueTreeState apvts;
    ParameterValues values;
    PresetLibrary library;
    std::shared_ptr<MidiDevices> midiDevices;
    std::shared_ptr<SenderClock> directClock;
    DirectMidi directMidi;
    ViewNoteQueue viewNotes;
    std::function<void()> onStateChanged;
    Instrument core;
    BlockOutput output;
    const float* playedValues = nullptr;
    Published<GeneratorDisplay> display;
    MidiClock midiClock;

    std::shared_ptr<const juce::String> presetName;
    std::atomic<int> currentProgram{ 0 };
    juce::MidiBuffer hostMidiStorage; // reserved in prepareToPlay, handed to the host's buffer
    bool hostMidiStorageReady = false;
    double sampleRate = 48000;
    std::atomic<bool> allOffRequested{ false };
    std::atomic<juce::uint32> blockCount{ 0 };
    /** The link mode the previous block applied. Audio thread; and the destructor, which takes
        a Lead out of the count. */
    LinkMode linkMode = LinkMode::Off;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VelmoraProcessor)
};
} // namespace qd::vel
