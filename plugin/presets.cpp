// The preset list (factory presets built in, user presets from the user's folder), loading and
// saving presets, and the host's program interface.
#include "plugin/processor.h"

#include "BinaryData.h"
#include "engine/params.h"

#include <optional>

namespace
{
bool isFactoryResourceName(const juce::String& name)
{
    return name.endsWith("_json") && name.startsWith("p") && name.length() > 2
           && juce::CharacterFunctions::isDigit(name[1])
           && juce::CharacterFunctions::isDigit(name[2]);
}

/** A JSON object proper: the framework's var counts arrays as objects too. */
bool isJsonObject(const juce::var& v)
{
    return v.getDynamicObject() != nullptr && !v.isArray();
}

/** A preset value as a number: numbers, booleans and numeric text; anything else counts as
    not given, so the parameter takes its default rather than an arbitrary zero. */
std::optional<double> presetNumber(const juce::var& v)
{
    if (v.isBool())
        return bool(v) ? 1.0 : 0.0;
    if (v.isInt() || v.isInt64() || v.isDouble())
    {
        const double d = double(v);
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (v.isString())
    {
        const auto text = v.toString().trim();
        if (text.isNotEmpty() && text.containsOnly("0123456789+-.eE"))
        {
            const double d = text.getDoubleValue();
            if (std::isfinite(d))
                return d;
        }
    }
    return std::nullopt;
}
} // namespace

juce::File VelmoraProcessor::userPresetFolder()
{
#if JUCE_MAC
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
        .getChildFile("Application Support/Brenvik/Velmora/Presets");
#elif JUCE_LINUX || JUCE_BSD
    // "Application Support" means nothing here; settings live under the XDG config folder.
    auto base = juce::SystemStats::getEnvironmentVariable("XDG_CONFIG_HOME", {});
    const auto config =
        juce::File::isAbsolutePath(base)
            ? juce::File(base)
            : juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(".config");
    return config.getChildFile("Brenvik/Velmora/Presets");
#else
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
        .getChildFile("Brenvik/Velmora/Presets");
#endif
}

void VelmoraProcessor::readFactoryPresets()
{
    juce::StringArray names;
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
        if (isFactoryResourceName(BinaryData::namedResourceList[i]))
            names.add(BinaryData::namedResourceList[i]);
    names.sort(true);

    for (const auto& resource : names)
    {
        int size = 0;
        const char* bytes = BinaryData::getNamedResource(resource.toRawUTF8(), size);
        const auto text =
            bytes != nullptr && size > 0 ? juce::String::fromUTF8(bytes, size) : juce::String();
        const auto data = juce::JSON::parse(text);
        PresetEntry entry;
        entry.name = data.hasProperty("name") ? data["name"].toString() : resource;
        entry.category =
            data.hasProperty("category") ? data["category"].toString() : juce::String();
        entry.data = data;
        entry.factory = true;
        presets.push_back(entry);
    }
}

void VelmoraProcessor::rescanUserPresets()
{
    presets.erase(std::remove_if(presets.begin(), presets.end(),
                                 [](const PresetEntry& e) { return !e.factory; }),
                  presets.end());
    const auto folder = userPresetFolder();
    if (!folder.isDirectory())
        return;

    auto files = folder.findChildFiles(juce::File::findFiles, false, "*");
    files.removeIf([](const juce::File& f) { return !f.getFileName().endsWith(".json"); });
    std::sort(files.begin(), files.end(), [](const juce::File& a, const juce::File& b) {
        return a.getFullPathName().compareIgnoreCase(b.getFullPathName()) < 0;
    });

    for (const auto& file : files)
    {
        const auto data =
            juce::JSON::parse(file.existsAsFile() ? file.loadFileAsString() : juce::String());
        if (!isJsonObject(data))
            continue;
        PresetEntry entry;
        entry.name =
            data.hasProperty("name") ? data["name"].toString() : file.getFileNameWithoutExtension();
        entry.category = "User";
        entry.data = data;
        entry.factory = false;
        entry.file = file;
        presets.push_back(entry);
    }
}

void VelmoraProcessor::loadPreset(int index)
{
    if (!juce::isPositiveAndBelow(index, int(presets.size())))
        return;
    currentProgram = index;
    const auto& entry = presets[size_t(index)];
    const auto params = entry.data["params"];
    const bool hasParams = isJsonObject(params);

    for (const auto& def : qd::vel::params())
    {
        if (def.noPreset)
            continue;
        double value = def.def;
        const juce::Identifier id(def.id);
        if (hasParams && params.hasProperty(id))
            value = presetNumber(params[id]).value_or(def.def);
        if (auto* param = apvts.getParameter(id.toString()))
            param->setValueNotifyingHost(param->convertTo0to1(float(value)));
    }
    setPresetName(entry.name);
    sessionRestartRequested.store(true); // fades and the session length start over
    notifyUi(onStateChanged);
}

juce::File VelmoraProcessor::saveUserPreset(const juce::String& typedName)
{
    const auto name = typedName.trim();
    if (name.isEmpty())
        return {};

    const auto folder = userPresetFolder();
    folder.createDirectory();

    auto* values = new juce::DynamicObject();
    for (const auto& def : qd::vel::params())
    {
        const float value = getValue(def.id);
        if (!def.noPreset && std::abs(value - def.def) > 0.0001f)
            values->setProperty(juce::Identifier(def.id), double(value));
    }
    auto* root = new juce::DynamicObject();
    root->setProperty("name", name);
    root->setProperty("category", "User");
    root->setProperty("params", juce::var(values));

    const auto file = folder.getChildFile(juce::File::createLegalFileName(name) + ".json");
    const bool written =
        folder.isDirectory()
        && file.replaceWithText(juce::JSON::toString(juce::var(root), false), false, false, "\r\n");

    rescanUserPresets();
    setPresetName(name);
    for (size_t i = 0; i < presets.size(); ++i)
        if (!presets[i].factory
            && presets[i].file.getFullPathName().equalsIgnoreCase(file.getFullPathName()))
            currentProgram = int(i);
    notifyUi(onStateChanged);
    return written ? file : juce::File();
}

int VelmoraProcessor::getNumPrograms()
{
    return juce::jmax(1, int(presets.size()));
}

int VelmoraProcessor::getCurrentProgram()
{
    return currentProgram;
}

void VelmoraProcessor::setCurrentProgram(int index)
{
    loadPreset(index);
}

const juce::String VelmoraProcessor::getProgramName(int index)
{
    if (juce::isPositiveAndBelow(index, int(presets.size())))
        return presets[size_t(index)].name;
    return "Init";
}
