#pragma once

#include "engine/generator.h"
#include "engine/preview.h"
#include "engine/published.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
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

    VelmoraProcessor();
    ~VelmoraProcessor() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    const juce::String getName() const override { return "Velmora"; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    bool isMidiEffect() const override { return false; }
    double getTailLengthSeconds() const override { return 8.0; }
    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override;

    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int, const juce::String&) override {}

    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    /** Restores a state blob; false when the blob was rejected and nothing changed. */
    bool restoreState(const void* data, int sizeInBytes);

    /** Sets one parameter by id to a plain value, notifying the host; unknown ids do nothing. */
    void setValue(const juce::String& id, float plainValue);
    /** The current plain value of a parameter, or 0 for an unknown id. */
    float getValue(const juce::String& id) const;

    void loadPreset(int index);
    void rescanUserPresets();
    /** Saves the current settings as a user preset; the editor's save dialog calls this.
        Returns the file written, or an empty File when it could not be written. */
    juce::File saveUserPreset(const juce::String& typedName);
    static juce::File userPresetFolder();
    const std::vector<PresetEntry>& getPresets() const { return presets; }

    juce::String getPresetName() const;
    void setPresetName(const juce::String& name);

    /** Runs fn on the message thread: at once when called there, else posted, and then only if
        this processor still exists. */
    void notifyUi(std::function<void()>& fn);
    void requestAllNotesOff() { allOffRequested.store(true); }

    // ---- What the editor reads

    /** The generator's display record of the last block, copied whole. Any thread. */
    qd::vel::GeneratorDisplay getDisplay() const { return display.read(); }
    /** The next note-on for the orbit view; false when none waits. The view's timer only. */
    bool popViewNote(ViewNote& note) { return viewNotes.pop(note); }
    /** The host parameter with this id, or null. Message thread. */
    juce::RangedAudioParameter* getParameter(const juce::String& id) const
    {
        return apvts.getParameter(id);
    }

    /** The device identifier each lane asked for ("" = host only). */
    juce::String getLanePort(int lane) const;
    void setLanePort(int lane, const juce::String& deviceIdentifier);

    juce::AudioProcessorValueTreeState apvts;
    ViewNoteQueue viewNotes;
    std::function<void()> onStateChanged;
    qd::vel::Generator generator;
    qd::vel::Preview preview;

    const std::vector<qd::vel::OutEvent>& lastBlockEvents() const { return blockEvents; }

private:
    friend class juce::WeakReference<VelmoraProcessor>;
    juce::WeakReference<VelmoraProcessor>::Master masterReference;

    void readFactoryPresets();
    void routeEvents(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, int numSamples,
                     double blockStartMs);

    std::shared_ptr<const juce::String> presetName;
    qd::vel::Published<qd::vel::GeneratorDisplay> display;
    std::vector<std::atomic<float>*> rawValues;
    std::vector<float> snapshot;
    qd::vel::Settings settings;
    std::vector<qd::vel::OutEvent> blockEvents;
    double sampleRate = 48000;
    std::atomic<bool> allOffRequested{ false };
    std::atomic<bool> sessionRestartRequested{ false };
    bool clockWasRunning = false;
    double clockBeats = 0;
    int linkMode = 0;
    std::vector<PresetEntry> presets;
    std::atomic<int> currentProgram{ 0 };
    std::array<juce::String, qd::vel::numLanes> lanePorts;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VelmoraProcessor)
};
