/*
 * Builds the host's parameters from the engine's parameter table and carries whole sets of values
 * from writers to the audio thread. apply() snaps a set to each parameter's range, publishes it
 * through `sets`, then pushes changed values to the host one by one and last records its serial in
 * `written`. forBlock() reads the host parameters but overrides them with the newest published set
 * until `written` shows every parameter holds it, so a block never mixes two sets.
 */
#include "plugin/parameter_values.h"

#include "engine/params.h"

namespace qd::vel
{
juce::AudioProcessorValueTreeState::ParameterLayout ParameterValues::createLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const auto& def : qd::vel::params())
    {
        const juce::ParameterID pid{ juce::String(def.id), 1 };
        const juce::String name(def.name);
        const auto text = [&def](float v, int) {
            return juce::String(qd::vel::formatParam(def, v));
        };
        if (def.isChoice())
        {
            juce::StringArray choices;
            for (const auto& choice : def.choiceNames())
                choices.add(choice);
            // The default choice is counted from the table's minimum: with min 1 and default 3 the
            // third choice, index 2, is selected.
            layout.add(std::make_unique<juce::AudioParameterChoice>(pid, name, choices,
                                                                    int(def.def - def.min)));
        }
        else if (def.isInteger())
        {
            layout.add(std::make_unique<juce::AudioParameterInt>(
                pid, name, int(def.min), int(def.max), int(def.def),
                juce::AudioParameterIntAttributes().withStringFromValueFunction(text)));
        }
        else
        {
            // Interval 0 leaves the range continuous and skew 1 keeps it linear.
            layout.add(std::make_unique<juce::AudioParameterFloat>(
                pid, name, juce::NormalisableRange<float>(def.min, def.max, 0.0f, 1.0f), def.def,
                juce::AudioParameterFloatAttributes().withStringFromValueFunction(text)));
        }
    }
    return layout;
}

ParameterValues::ParameterValues(juce::AudioProcessorValueTreeState& parameters) :
    sets([](ValueSet& set) { set.values.assign(params().size(), 0.0f); })
{
    for (const auto& def : params())
    {
        const juce::String id(def.id);
        hostParameters.push_back(parameters.getParameter(id));
        raw.push_back(parameters.getRawParameterValue(id));
        jassert(hostParameters.back() != nullptr && raw.back() != nullptr);
    }
    snapshot.assign(raw.size(), 0.0f);
}

std::vector<float> ParameterValues::current() const
{
    std::vector<float> values(raw.size());
    for (size_t i = 0; i < raw.size(); ++i)
        values[i] = raw[i]->load();
    return values;
}

void ParameterValues::set(int index, float plainValue)
{
    auto& param = parameter(index);
    param.setValueNotifyingHost(param.convertTo0to1(plainValue));
}

void ParameterValues::apply(const std::vector<float>& values, Scope scope)
{
    // Serialises writers, so two calls never fill the writer slot together or interleave their
    // serials.
    const juce::ScopedLock lock(writers);
    ValueSet& record = sets.writerSlot();
    const auto& table = params();
    for (size_t i = 0; i < table.size(); ++i)
    {
        auto& param = parameter(int(i)); // the value it will hold: its range clamps and snaps it
        record.values[i] = param.convertFrom0to1(param.convertTo0to1(values[i]));
    }
    record.serial = ++serial;
    // Only a preset's settings ask for a restart; forBlock() restarts once it takes a set at least
    // this new.
    if (scope == Scope::PresetSettings)
        restartRequested.store(record.serial, std::memory_order_release);
    sets.publish();

    // Tells the host, and listeners such as the editor's controls, of every change.
    for (size_t i = 0; i < table.size(); ++i)
        if ((scope == Scope::WholeState || !table[i].noPreset)
            && record.values[i] != raw[i]->load())
            set(int(i), record.values[i]);
    // Stored only after every parameter has been set, so a reader that sees this serial finds all
    // of them in place.
    written.store(record.serial, std::memory_order_release);
}

const float* ParameterValues::forBlock(bool& restartSession)
{
    // Which set has reached every parameter, read before the parameters themselves: a set
    // whose writing is still under way is used whole instead of the parameters.
    const uint32_t done = written.load(std::memory_order_acquire);
    for (size_t i = 0; i < raw.size(); ++i)
        snapshot[i] = raw[i]->load(std::memory_order_acquire);

    restartSession = false;
    if (const ValueSet* set = sets.take())
    {
        incoming = set;
        const uint32_t restart = restartRequested.load(std::memory_order_acquire);
        if (restart > restartDone && set->serial >= restart)
        {
            restartSession = true;
            restartDone = restart;
        }
    }
    if (incoming == nullptr)
        return snapshot.data();
    // With `written` at 5 and the incoming set at 6, the set's values replace the snapshot; once
    // `written` reaches 6 the parameters alone are used.
    if (done >= incoming->serial)
        incoming = nullptr; // the parameters hold the whole set now
    else
        std::copy(incoming->values.begin(), incoming->values.end(), snapshot.begin());
    return snapshot.data();
}
} // namespace qd::vel
