// Saving and restoring an instance through the host's state blob.
#include "plugin/processor.h"

#include "engine/params.h"
#include "plugin/input_checks.h"

namespace
{
constexpr juce::uint32 stateMagic = 0x21324356; // "VC2!"

/** A tree we can restore from: at least one parameter of ours among its children. */
bool holdsParameters(const juce::ValueTree& tree)
{
    for (const auto& child : tree)
        if (child.hasType("PARAM") && qd::vel::Ix::find(child["id"].toString().toStdString()) >= 0)
            return true;
    return false;
}
} // namespace

void VelmoraProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    auto tree = apvts.copyState();
    tree.setProperty("presetName", getPresetName(), nullptr);
    tree.setProperty("program", getCurrentProgram(), nullptr);
    juce::StringArray ports;
    for (const auto& port : directMidi.laneDevices())
        ports.add(port);
    tree.setProperty("ports", ports.joinIntoString("\n"), nullptr);

    destData.reset();
    if (auto xml = tree.createXml())
        copyXmlToBinary(*xml, destData);
}

void VelmoraProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    restoreState(data, sizeInBytes);
}

bool VelmoraProcessor::restoreState(const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 8)
        return false;
    const auto* bytes = static_cast<const juce::uint8*>(data);
    if (juce::ByteOrder::littleEndianInt(bytes) != stateMagic)
        return false;
    const auto length = static_cast<juce::int32>(juce::ByteOrder::littleEndianInt(bytes + 4));
    if (length <= 0)
        return false;
    const auto* xmlText = reinterpret_cast<const char*>(bytes + 8);
    const auto xmlSize = size_t(juce::jmin(int(length), sizeInBytes - 8));
    if (!input_checks::problemWithXml(xmlText, xmlSize).empty()
        || !input_checks::isStrictUtf8(xmlText, xmlSize))
        return false; // too large, too deep, too costly to parse or not text: a bad blob
    const auto text = juce::String::fromUTF8(xmlText, int(xmlSize));
    const auto xml = juce::parseXML(text);
    if (xml == nullptr)
        return false;
    auto tree = juce::ValueTree::fromXml(*xml);
    if (!tree.isValid() || !holdsParameters(tree))
        return false; // not a parameter tree: restoring it would reset every setting to its default

    // A value that is not a finite number keeps the parameter's current value.
    for (auto child : tree)
        if (child.hasType("PARAM") && !std::isfinite(float(child["value"])))
            child.setProperty("value", getValue(child["id"].toString()), nullptr);

    setPresetName(tree.hasProperty("presetName") ? tree["presetName"].toString()
                                                 : juce::String("Init"));
    currentProgram = tree.hasProperty("program") ? int(tree["program"]) : 0;
    const auto portText = tree["ports"].toString();
    const auto ports =
        portText.isEmpty() ? juce::StringArray() : juce::StringArray::fromLines(portText);
    tree.removeProperty("presetName", nullptr);
    tree.removeProperty("program", nullptr);
    tree.removeProperty("ports", nullptr);

    // The restored values reach the audio thread as one set: a parameter the tree names takes
    // its value (or its default when the tree gives none); the others keep theirs.
    auto values = currentValues();
    const auto& table = qd::vel::params();
    for (const auto& child : tree)
    {
        if (!child.hasType("PARAM"))
            continue;
        const int index = qd::vel::Ix::find(child["id"].toString().toStdString());
        if (index >= 0)
            values[size_t(index)] = child.hasProperty("value") ? float(child["value"])
                                                               : table[size_t(index)].def;
    }
    applyValueSet(values, false, [this, &tree] { apvts.replaceState(tree); });

    // Devices are opened and closed on the message thread only.
    juce::WeakReference<VelmoraProcessor> self(this);
    juce::MessageManager::callAsync([self, ports] {
        if (auto* p = self.get())
            for (int lane = 0; lane < juce::jmin(ports.size(), qd::vel::numLanes); ++lane)
                p->setLanePort(lane, ports[lane]);
    });
    notifyUi(onStateChanged);
    return true;
}
