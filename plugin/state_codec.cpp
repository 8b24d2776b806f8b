#include "plugin/state_codec.h"

#include "engine/params.h"
#include "plugin/input_checks.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace qd::vel
{
namespace
{
constexpr juce::uint32 stateMagic = 0x21324356; // "VC2!"
const juce::Identifier rootType{ "Velmora" }, paramType{ "PARAM" }, idKey{ "id" },
    valueKey{ "value" }, presetNameKey{ "presetName" }, programKey{ "program" }, portsKey{ "ports" };

/** A tree we can restore from: at least one parameter of ours among its children. */
bool holdsParameters(const juce::XmlElement& root)
{
    for (const auto* child : root.getChildIterator())
        if (child->hasTagName(paramType.toString())
            && Ix::find(child->getStringAttribute(idKey.toString()).toStdString()) >= 0)
            return true;
    return false;
}

/** The XML text inside a blob, or nothing when the blob is not one of ours or not safe to
    parse. */
std::unique_ptr<juce::XmlElement> parseBlob(const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 8)
        return nullptr;
    const auto* bytes = static_cast<const juce::uint8*>(data);
    if (juce::ByteOrder::littleEndianInt(bytes) != stateMagic)
        return nullptr;
    const auto length = static_cast<juce::int32>(juce::ByteOrder::littleEndianInt(bytes + 4));
    if (length <= 0)
        return nullptr;
    const auto* xmlText = reinterpret_cast<const char*>(bytes + 8);
    const auto xmlSize = size_t(juce::jmin(int(length), sizeInBytes - 8));
    if (!input_checks::problemWithXml(xmlText, xmlSize).empty()
        || !input_checks::isStrictUtf8(xmlText, xmlSize))
        return nullptr; // too large, too deep, too costly to parse or not text: a bad blob
    return juce::parseXML(juce::String::fromUTF8(xmlText, int(xmlSize)));
}
} // namespace

juce::MemoryBlock StateCodec::encode(const InstanceState& state)
{
    juce::ValueTree tree(rootType);
    const auto& table = params();
    for (size_t i = 0; i < table.size() && i < state.values.size(); ++i)
    {
        juce::ValueTree param(paramType);
        param.setProperty(idKey, juce::String(table[i].id), nullptr);
        param.setProperty(valueKey, state.values[i], nullptr);
        tree.appendChild(param, nullptr);
    }
    tree.setProperty(presetNameKey, state.presetName, nullptr);
    tree.setProperty(programKey, state.program, nullptr);
    tree.setProperty(portsKey, state.lanePorts.joinIntoString("\n"), nullptr);

    juce::MemoryBlock blob;
    if (auto xml = tree.createXml())
        juce::AudioProcessor::copyXmlToBinary(*xml, blob);
    return blob;
}

std::optional<InstanceState> StateCodec::decode(const void* data, int sizeInBytes,
                                                std::vector<float> current)
{
    const auto xml = parseBlob(data, sizeInBytes);
    if (xml == nullptr || !holdsParameters(*xml))
        return std::nullopt; // restoring it would reset every setting to its default

    const auto tree = juce::ValueTree::fromXml(*xml);
    InstanceState state;
    state.values = std::move(current);
    const auto& table = params();
    for (const auto& child : tree)
    {
        const int index = child.hasType(paramType) ? Ix::find(child[idKey].toString().toStdString()) : -1;
        if (index < 0 || size_t(index) >= state.values.size())
            continue;
        const float value = child.hasProperty(valueKey) ? float(child[valueKey]) : table[size_t(index)].def;
        if (std::isfinite(value))
            state.values[size_t(index)] = value;
    }
    state.presetName = tree.hasProperty(presetNameKey) ? tree[presetNameKey].toString() : "Init";
    state.program = tree.hasProperty(programKey) ? int(tree[programKey]) : 0;
    const auto ports = tree[portsKey].toString();
    if (ports.isNotEmpty())
        state.lanePorts = juce::StringArray::fromLines(ports);
    return state;
}
} // namespace qd::vel
