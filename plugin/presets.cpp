// The preset list (factory presets built in, user presets from the user's folder), loading and
// saving presets, and the host's program interface.
#include "plugin/processor.h"

#include "BinaryData.h"
#include "engine/params.h"
#include "plugin/input_checks.h"

#include <sys/stat.h>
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

/** Why a file in the preset folder is not read at all: only regular files of a bounded size
    are (a pipe named *.json would block the reader forever). */
juce::String problemWithPresetFile(const juce::File& file)
{
#if JUCE_WINDOWS
    if (!file.existsAsFile())
        return "not a regular file";
#else
    struct stat info{};
    if (::stat(file.getFullPathName().toRawUTF8(), &info) != 0 || !S_ISREG(info.st_mode))
        return "not a regular file";
#endif
    if (file.getSize() > juce::int64(input_checks::maxPresetBytes))
        return "larger than " + juce::String(input_checks::maxPresetBytes >> 20) + " MB";
    return {};
}

/** A name as one line of text: control characters (line breaks, tabs, NUL) become spaces. */
juce::String oneLine(const juce::String& text)
{
    juce::String result;
    for (auto c : text)
        result += juce::CharacterFunctions::isPrintable(c) || c >= 0x80 ? c : juce::juce_wchar(' ');
    return result;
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

void VelmoraProcessor::readFactoryPresets(PresetList& list) const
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
        list.push_back(entry);
    }
}

void VelmoraProcessor::appendUserPresets(PresetList& list, juce::StringArray& warnings) const
{
    const auto folder = userPresetFolder();
    if (!folder.isDirectory())
        return;

    auto files = folder.findChildFiles(juce::File::findFiles, false, "*.json");
    std::sort(files.begin(), files.end(), [](const juce::File& a, const juce::File& b) {
        return a.getFullPathName().compareIgnoreCase(b.getFullPathName()) < 0;
    });

    for (const auto& file : files)
    {
        const auto problem = problemWithPresetFile(file);
        if (problem.isNotEmpty())
        {
            warnings.add(file.getFileName() + ": " + problem + "; skipped");
            continue;
        }
        juce::MemoryBlock bytes;
        if (!file.loadFileAsData(bytes))
            continue; // gone since the folder was read
        juce::String skipped;
        if (auto entry = readUserPreset(std::move(bytes), file, skipped))
            list.push_back(*entry);
        else if (skipped.isNotEmpty())
            warnings.add(file.getFileName() + ": " + skipped + "; skipped");
    }
}

std::optional<VelmoraProcessor::PresetEntry>
VelmoraProcessor::readUserPreset(juce::MemoryBlock bytes, const juce::File& file,
                                 juce::String& problem)
{
    // A NUL would end the text early and lose the whole file: it reads as a space.
    auto* chars = static_cast<char*>(bytes.getData());
    std::replace(chars, chars + bytes.getSize(), '\0', ' ');
    // Bytes that are not UTF-8 become characters the framework's JSON reader takes for digits.
    if (!input_checks::isStrictUtf8(chars, bytes.getSize()))
    {
        problem = "not UTF-8 text";
        return std::nullopt;
    }
    const auto check = input_checks::problemWithJson(chars, bytes.getSize());
    if (!check.empty())
    {
        problem = check;
        return std::nullopt;
    }
    const auto data = juce::JSON::parse(juce::String::fromUTF8(chars, int(bytes.getSize())));
    if (!isJsonObject(data))
        return std::nullopt;
    PresetEntry entry;
    entry.name = data["name"].isString() ? oneLine(data["name"].toString())
                                         : file.getFileNameWithoutExtension();
    entry.category = "User";
    entry.data = data;
    entry.factory = false;
    entry.file = file;
    return entry;
}

std::vector<float> VelmoraProcessor::presetValues(const PresetEntry& entry,
                                                  std::vector<float> values)
{
    const auto params = entry.data["params"];
    const bool hasParams = isJsonObject(params);
    const auto& table = qd::vel::params();
    for (size_t i = 0; i < table.size() && i < values.size(); ++i)
    {
        const auto& def = table[i];
        if (def.noPreset)
            continue; // instance settings keep their values
        const juce::Identifier id(def.id);
        double value = def.def;
        if (hasParams && params.hasProperty(id))
            value = presetNumber(params[id]).value_or(def.def);
        values[i] = float(value);
    }
    return values;
}

void VelmoraProcessor::setPresets(std::shared_ptr<const PresetList> list,
                                  std::shared_ptr<const juce::StringArray> warnings)
{
    std::atomic_store(&presetWarnings, std::move(warnings));
    std::atomic_store(&presets, std::move(list));
}

juce::StringArray VelmoraProcessor::getPresetWarnings() const
{
    return *std::atomic_load(&presetWarnings);
}

std::shared_ptr<const VelmoraProcessor::PresetList> VelmoraProcessor::getPresets() const
{
    return std::atomic_load(&presets);
}

void VelmoraProcessor::rescanUserPresets()
{
    // A new list replaces the old as a whole: a reader on another thread keeps the one it has.
    auto list = std::make_shared<PresetList>();
    for (const auto& entry : *getPresets())
        if (entry.factory)
            list->push_back(entry);
    auto warnings = std::make_shared<juce::StringArray>();
    appendUserPresets(*list, *warnings);
    setPresets(std::move(list), std::move(warnings));
}

void VelmoraProcessor::loadPreset(int index)
{
    const auto list = getPresets();
    if (!juce::isPositiveAndBelow(index, int(list->size())))
        return;
    const auto& entry = (*list)[size_t(index)];

    // The whole preset is built first and reaches the audio thread as one set of values.
    const auto values = presetValues(entry, currentValues());
    const auto& table = qd::vel::params();
    currentProgram = index;
    applyValueSet(values, true, [this, &values, &table] {
        for (size_t i = 0; i < table.size(); ++i)
            if (!table[i].noPreset)
                if (auto* param = apvts.getParameter(juce::String(table[i].id)))
                    param->setValueNotifyingHost(param->convertTo0to1(values[i]));
    });
    setPresetName(entry.name);
    notifyUi(onStateChanged);
}

juce::File VelmoraProcessor::saveUserPreset(const juce::String& typedName)
{
    const auto name = typedName.trim();
    if (name.isEmpty())
        return {};

    const auto folder = userPresetFolder();
    folder.createDirectory();

    // Held by reference-counted pointers from the start, so nothing leaks on any path.
    juce::DynamicObject::Ptr values(new juce::DynamicObject());
    for (const auto& def : qd::vel::params())
    {
        const float value = getValue(def.id);
        if (!def.noPreset && std::abs(value - def.def) > 0.0001f)
            values->setProperty(juce::Identifier(def.id), double(value));
    }
    juce::DynamicObject::Ptr root(new juce::DynamicObject());
    root->setProperty("name", name);
    root->setProperty("category", "User");
    root->setProperty("params", juce::var(values.get()));

    const auto file = folder.getChildFile(juce::File::createLegalFileName(name) + ".json");
    const bool written =
        folder.isDirectory()
        && file.replaceWithText(juce::JSON::toString(juce::var(root.get()), false), false, false, "\r\n");

    rescanUserPresets();
    setPresetName(name);
    const auto list = getPresets();
    for (size_t i = 0; i < list->size(); ++i)
        if (!(*list)[i].factory
            && (*list)[i].file.getFullPathName().equalsIgnoreCase(file.getFullPathName()))
            currentProgram = int(i);
    notifyUi(onStateChanged);
    return written ? file : juce::File();
}

int VelmoraProcessor::getNumPrograms()
{
    return juce::jmax(1, int(getPresets()->size()));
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
    const auto list = getPresets();
    if (juce::isPositiveAndBelow(index, int(list->size())))
        return (*list)[size_t(index)].name;
    return "Init";
}
