#include "plugin/state_codec.h"

#include "engine/params.h"
#include "plugin/input_checks.h"
#include "plugin/preset_library.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstdlib>

namespace qd::vel
{
namespace
{
constexpr juce::uint32 stateMagic = 0x21324356; // "VC2!"
const juce::Identifier rootType{ "Velmora" }, paramType{ "PARAM" }, idKey{ "id" },
    valueKey{ "value" }, presetNameKey{ "presetName" }, programKey{ "program" },
    portsKey{ "ports" };

/** A tree we can restore from: at least one parameter of ours among its children. */
bool holdsParameters(const juce::XmlElement& root)
{
    for (const auto* child : root.getChildIterator())
        if (child->hasTagName(paramType.toString())
            && Ix::find(child->getStringAttribute(idKey.toString()).toStdString()) >= 0)
            return true;
    return false;
}

/** A value as a finite number, or nothing for anything else ("abc", "", "true", "0x10", NaN):
    a value that is not a number keeps the setting as it was rather than taking its minimum. */
std::optional<float> numberIn(const juce::String& text)
{
    const auto trimmed = text.trim();
    if (trimmed.isEmpty() || !trimmed.containsOnly("0123456789+-.eE"))
        return std::nullopt;
    const auto utf8 = trimmed.toStdString();
    char* end = nullptr;
    const double value = std::strtod(utf8.c_str(), &end);
    if (end != utf8.c_str() + utf8.size() || !std::isfinite(float(value)))
        return std::nullopt;
    return float(value);
}

/** The lanes' device identifiers, one a line: read no further than the lanes go, and an
    identifier longer than any device's is taken for none. */
juce::StringArray lanePortsIn(const juce::String& text)
{
    constexpr int maxIdentifierLength = 512;
    juce::StringArray ports;
    auto rest = text.getCharPointer();
    while (ports.size() < numLanes && !rest.isEmpty())
    {
        const auto start = rest;
        while (!rest.isEmpty() && *rest != '\n' && *rest != '\r')
            ++rest;
        const auto line = juce::String(start, rest);
        ports.add(line.length() <= maxIdentifierLength ? line : juce::String());
        if (*rest == '\r')
            ++rest;
        if (*rest == '\n')
            ++rest;
    }
    return ports;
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

    // Read straight from the elements: only what the plug-in knows is taken, whatever else a
    // blob carries.
    InstanceState state;
    state.values = std::move(current);
    const auto& table = params();
    for (const auto* child : xml->getChildWithTagNameIterator(paramType.toString()))
    {
        const int index = Ix::find(child->getStringAttribute(idKey.toString()).toStdString());
        if (index < 0 || size_t(index) >= state.values.size())
            continue;
        if (!child->hasAttribute(valueKey.toString()))
            state.values[size_t(index)] = table[size_t(index)].def;
        else if (const auto value = numberIn(child->getStringAttribute(valueKey.toString())))
            state.values[size_t(index)] = *value;
    }
    state.presetName =
        xml->hasAttribute(presetNameKey.toString())
            ? PresetLibrary::cleanName(xml->getStringAttribute(presetNameKey.toString()))
            : juce::String("Init");
    const auto program = numberIn(xml->getStringAttribute(programKey.toString(), "0"));
    state.program = program && *program >= 0 && *program < 1.0e6f ? int(*program) : -1;
    state.lanePorts = lanePortsIn(xml->getStringAttribute(portsKey.toString()));
    return state;
}
} // namespace qd::vel
