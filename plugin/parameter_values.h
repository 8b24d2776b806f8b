#pragma once

#include "realtime/handoff.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace qd::vel
{
/** The host parameters' plain values on their way to the audio thread. A block reads every
    value once; a preset load or a state restore hands over a complete set of values, which the
    next block uses whole, so no block ever plays half of one. */
class ParameterValues
{
public:
    /** What a complete set of values replaces. */
    enum class Scope
    {
        /** Every parameter (a state restore); the session plays on. */
        WholeState,
        /** The preset's settings, not the instance's own; fades and session start over. */
        PresetSettings
    };

    /** The host parameters, one per row of the parameter table. Any thread. */
    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    /** Binds one host parameter per row of the parameter table, in table order. Message
        thread. */
    explicit ParameterValues(juce::AudioProcessorValueTreeState& parameters);

    /** Every parameter's plain value now, in table order. Any thread. */
    std::vector<float> current() const;
    /** Parameter `index`'s plain value now. Any thread. */
    float get(int index) const { return raw[size_t(index)]->load(); }
    /** Sets parameter `index` to a plain value and tells the host. Message thread. */
    void set(int index, float plainValue);
    /** The host parameter of table row `index`. Any thread. */
    juce::RangedAudioParameter& parameter(int index) const
    {
        return *hostParameters[size_t(index)];
    }

    /** Hands `values` (table order) to the audio thread as one set, then writes the parameters
        in `scope`, which tells the host and the editor. Any thread but the audio thread;
        writers take turns. */
    void apply(const std::vector<float>& values, Scope scope);

    /** The values this block plays with, in table order; `restartSession` is set when a preset
        loaded since the last block asks for a new session. Audio thread; allocates nothing. */
    const float* forBlock(bool& restartSession);

private:
    /** A complete set of plain values on its way to the audio thread. */
    struct ValueSet
    {
        std::vector<float> values;
        uint32_t serial = 0;
    };

    std::vector<juce::RangedAudioParameter*> hostParameters;
    std::vector<std::atomic<float>*> raw;
    std::vector<float> snapshot; // audio thread

    juce::CriticalSection writers; // never taken by the audio thread
    HandOff<ValueSet> sets;
    uint32_t serial = 0;                         // writers only, under the lock
    std::atomic<uint32_t> written{ 0 };          // every parameter of this set has its value
    std::atomic<uint32_t> restartRequested{ 0 }; // the set that restarts the session
    const ValueSet* incoming = nullptr;          // audio thread
    uint32_t restartDone = 0;                    // audio thread
};
} // namespace qd::vel
