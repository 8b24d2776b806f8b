#pragma once

#include "engine/generator.h"
#include "engine/preview.h"
#include "engine/published.h"
#include "plugin/capture.h"
#include "plugin/direct_midi.h"
#include "plugin/handoff.h"
#include "plugin/link.h"
#include "plugin/midi_devices.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

/** A played note-on on its way from the audio thread to the orbit view. */
struct ViewNote
{
    int lane = 0;
    int note = 0;
    int velocity = 0;
};

/** Fixed single-producer single-consumer ring of view notes; holds at most 511 records. */
class ViewNoteQueue
{
public:
    static constexpr int capacity = 512;

    bool push(const ViewNote& n);
    bool pop(ViewNote& n);

private:
    juce::AbstractFifo fifo{ capacity };
    std::array<ViewNote, capacity> slots;
};

/** One instance of the plug-in: the parameters, the generator, the preview and the preset
    list. Thread rules: processBlock runs on the audio thread and never locks, waits or
    allocates; everything else runs on the message thread unless its comment says otherwise.
    Presets and saved states reach the audio thread as one complete set of values, applied at
    one block boundary. */
class VelmoraProcessor : public juce::AudioProcessor
{
public:
    struct PresetEntry
    {
        juce::String name;
        juce::String category;
        juce::var data;
        bool factory = false;
        juce::File file;
    };
    using PresetList = std::vector<PresetEntry>;

    /** Message thread. The lanes' direct outputs reach the operating system's MIDI devices. */
    VelmoraProcessor();
    /** Message thread. The lanes' direct outputs reach `midiDevices` instead (a test's fake). */
    explicit VelmoraProcessor(std::shared_ptr<MidiDevices> midiDevices);
    /** Message thread. */
    ~VelmoraProcessor() override;

    /** The host parameters, one per row of the parameter table. Any thread. */
    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    const juce::String getName() const override { return "Velmora"; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    bool isMidiEffect() const override { return false; }
    double getTailLengthSeconds() const override { return 8.0; }
    bool hasEditor() const override { return true; }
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
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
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

    /** Sets one parameter by id to a plain value, notifying the host; unknown ids do nothing.
        Message thread. */
    void setValue(const juce::String& id, float plainValue);
    /** The current plain value of a parameter, or 0 for an unknown id. Any thread. */
    float getValue(const juce::String& id) const;

    /** Applies preset `index` of the list as one unit. Message thread. */
    void loadPreset(int index);
    /** Reads the user preset folder again and replaces the list as a whole. Message thread. */
    void rescanUserPresets();
    /** Saves the current settings as a user preset; the editor's save dialog calls this.
        Returns the file written, or an empty File when it could not be written. Message
        thread. */
    juce::File saveUserPreset(const juce::String& typedName);
    /** Any thread. */
    static juce::File userPresetFolder();
    /** A user preset file's entry, or nothing when it is not a preset; `problem` says why a
        file that looks like one is skipped. Any thread. */
    static std::optional<PresetEntry> readUserPreset(juce::MemoryBlock bytes,
                                                     const juce::File& file,
                                                     juce::String& problem);
    /** `values` with a preset's settings applied: missing or unreadable ones take their
        defaults, instance settings stay. Any thread. */
    static std::vector<float> presetValues(const PresetEntry& entry, std::vector<float> values);
    /** The preset list as it is now; the caller keeps its copy however the list changes. Any
        thread but the audio thread. */
    std::shared_ptr<const PresetList> getPresets() const;
    /** The user preset files the last scan skipped, each with its reason. Any thread but the
        audio thread. */
    juce::StringArray getPresetWarnings() const;

    /** Any thread but the audio thread. */
    juce::String getPresetName() const;
    /** Any thread but the audio thread. */
    void setPresetName(const juce::String& name);

    /** The editor's refresh, run on the message thread after a preset load or state restore.
        Message thread; cleared (an empty function) when the editor closes. */
    void setStateChangedCallback(std::function<void()> callback);
    /** Runs fn on the message thread: at once when called there, else posted, and then only if
        this processor still exists; fn must be a member of this processor, read when the
        message is delivered. Any thread. */
    void notifyUi(std::function<void()>& fn);
    /** The next block sends note-offs for everything and All Notes Off on every channel. Any
        thread. */
    void requestAllNotesOff() { allOffRequested.store(true); }

    // ---- What the editor reads

    /** The generator's display record of the last block, copied whole. Any thread. */
    qd::vel::GeneratorDisplay getDisplay() const { return display.read(); }
    /** The next note-on for the orbit view; false when none waits. The view's timer only. */
    bool popViewNote(ViewNote& note) { return viewNotes.pop(note); }
    /** The host parameter with this id, or null. Message thread. */
    juce::RangedAudioParameter* parameterById(const juce::String& id) const
    {
        return apvts.getParameter(id);
    }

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
    /** The MIDI output devices present now, for the user to choose from. Message thread. */
    std::vector<MidiDeviceEntry> getMidiOutputs() const { return midiDevices->list(); }

    /** Writes the notes of the last `minutes` minutes played (1, 2, 5 or 10 in the editor's
        menu) as a Standard MIDI File into `folder`, by default the user's music folder's
        "Velmora". The result names the file, or says why there is none; on failure no file is
        left behind and there is no new file to offer, so the editor keeps offering the previous
        capture. Nothing happens for 0 minutes (the menu dismissed). Message thread. */
    capture::Result captureMidi(int minutes, const juce::File& folder = capture::defaultFolder());

    /** The events of the last block, for tools and tests that run the blocks themselves. The
        thread that runs the blocks. */
    const std::vector<qd::vel::OutEvent>& lastBlockEvents() const { return blockEvents; }
    /** Every parameter's value as the last block used it, in table order. The thread that runs
        the blocks. */
    const std::vector<float>& blockValues() const { return snapshot; }
    /** The generator, read-only, for tools and tests that run the blocks themselves. The
        thread that runs the blocks. */
    const qd::vel::Generator& engine() const { return generator; }
    /** The preview synthesiser, read-only, for tools and benchmarks that run the blocks
        themselves. The thread that runs the blocks. */
    const qd::vel::Preview& previewSynth() const { return preview; }

private:
    friend class juce::WeakReference<VelmoraProcessor>;
    juce::WeakReference<VelmoraProcessor>::Master masterReference;

    /** A complete set of plain values on its way to the audio thread. */
    struct ValueSet
    {
        std::vector<float> values;
        uint32_t serial = 0;
    };

    void readFactoryPresets(PresetList& list) const;
    void appendUserPresets(PresetList& list, juce::StringArray& warnings) const;
    void setPresets(std::shared_ptr<const PresetList> list,
                    std::shared_ptr<const juce::StringArray> warnings);
    /** Sends `values` to the audio thread as one unit, then sets the parameters and so tells
        the host. Message thread (or the host's state thread). */
    void applyValueSet(const std::vector<float>& values, bool restartSession,
                       const std::function<void()>& writeParameters);
    /** Every parameter's plain value now. */
    std::vector<float> currentValues() const;
    void takeSnapshot();
    void routeEvents(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, int numSamples,
                     double blockStartMs);
    /** Before the generator runs: counts this instance among the Leads or not, and in Follow
        mode hands it the Lead's harmony. Audio thread. */
    void receiveLink();

    juce::AudioProcessorValueTreeState apvts;
    std::shared_ptr<MidiDevices> midiDevices;
    DirectMidi directMidi;
    ViewNoteQueue viewNotes;
    std::function<void()> onStateChanged;
    qd::vel::Generator generator;
    qd::vel::Preview preview;

    std::shared_ptr<const juce::String> presetName;
    qd::vel::Published<qd::vel::GeneratorDisplay> display;
    std::vector<std::atomic<float>*> rawValues;
    std::vector<float> snapshot;
    qd::vel::Settings settings;
    std::vector<qd::vel::OutEvent> blockEvents;
    juce::MidiBuffer hostMidiStorage; // reserved in prepareToPlay, handed to the host's buffer
    bool hostMidiStorageReady = false;
    double sampleRate = 48000;
    std::atomic<bool> allOffRequested{ false };

    juce::CriticalSection valueSetWriters; // never taken by the audio thread
    HandOff<ValueSet> valueSets;
    uint32_t valueSetSerial = 0;                  // writers only, under the lock
    std::atomic<uint32_t> valueSetWritten{ 0 };   // every parameter of this set has its value
    std::atomic<uint32_t> restartRequested{ 0 };  // the set that restarts the session
    const ValueSet* incomingValues = nullptr;     // audio thread
    uint32_t restartDone = 0;                     // audio thread

    MidiClock midiClock;                          // audio thread
    /** The link mode the previous block applied: 0 Off, 1 Lead, 2 Follow. Audio thread; and
        the destructor, which takes a Lead out of the count. */
    int linkMode = 0;
    std::shared_ptr<const PresetList> presets;
    std::shared_ptr<const juce::StringArray> presetWarnings;
    std::atomic<int> currentProgram{ 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VelmoraProcessor)
};
