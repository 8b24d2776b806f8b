// The preset list: factory presets built in, user presets from a folder, reading and saving.
#include "plugin/preset_library.h"

#include "BinaryData.h"
#include "connections/output_file.h"
#include "engine/params.h"
#include "plugin/input_checks.h"

#include <cstring>
#include <sys/stat.h>

namespace qd::vel
{
namespace
{
// Resource names pass when they look like "p07_lush_json": the two characters after the leading
// "p" must be digits. The length check comes before the characters at 1 and 2 are read.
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
    struct stat info
    {
    };
    // stat follows a symbolic link, so a link to a regular file passes. A directory, pipe or
    // device fails, and so does a file that vanished after the folder was listed.
    if (::stat(file.getFullPathName().toRawUTF8(), &info) != 0 || !S_ISREG(info.st_mode))
        return "not a regular file";
#endif
    // The size is asked only of a regular file. Shifting right by 10 divides by 1024 and rounds
    // down, so the message can state a little less than the real limit.
    if (file.getSize() > juce::int64(input_checks::maxPresetBytes))
        return "larger than " + juce::String(input_checks::maxPresetBytes >> 10) + " KB";
    return {};
}

} // namespace

juce::String PresetLibrary::cleanName(const juce::String& text)
{
    // The cut counts characters, not bytes, and the loop stops at maxNameLength. So text past the
    // limit is never copied, however long the string is.
    juce::MemoryOutputStream utf8;
    int length = 0;
    for (auto p = text.getCharPointer(); !p.isEmpty() && length < PresetLibrary::maxNameLength;
         ++length)
    {
        const auto c = p.getAndAdvance();
        // Covers C0 controls, DEL and the C1 range 0x80–0x9f. For example, "Bass\tLead\n" becomes
        // "Bass Lead " and then, after trim, "Bass Lead". A name made only of controls ends up
        // empty.
        const bool control = c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0);
        utf8.appendUTF8Char(control ? juce::juce_wchar(' ') : c);
    }
    return utf8.toUTF8().trim();
}

namespace
{

/** A preset value as a number: numbers, booleans and numeric text; anything else counts as
    not given, so the parameter takes its default rather than an arbitrary zero. */
std::optional<double> presetNumber(const juce::var& v)
{
    if (v.isBool())
        return bool(v) ? 1.0 : 0.0;
    if (v.isInt() || v.isInt64() || v.isDouble())
    {
        const double d = double(v);
        // Infinity or NaN stored as a number counts as not given, the same as an unreadable value.
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (v.isString())
    {
        const auto text = v.toString().trim();
        // The character filter keeps words such as "on" from reading as 0 through getDoubleValue.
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

namespace
{
PresetList factoryPresets()
{
    juce::StringArray names;
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
        if (isFactoryResourceName(BinaryData::namedResourceList[i]))
            names.add(BinaryData::namedResourceList[i]);
    // The sort ignores case, and the two-digit prefix fixes the factory order whatever order the
    // resource table lists them in: "p02_..." comes before "p10_...".
    names.sort(true);

    PresetList list;
    for (const auto& resource : names)
    {
        int size = 0;
        const char* bytes = BinaryData::getNamedResource(resource.toRawUTF8(), size);
        // A missing or empty resource parses to a void var. The entry is still added, named after
        // the resource and with an empty category.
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
    return list;
}
} // namespace

PresetLibrary::PresetLibrary(juce::File userFolder) : folder(std::move(userFolder))
{
    // Factory presets come first, then user presets. Both the list and its warnings are published
    // together through replace.
    auto list = std::make_shared<PresetList>(factoryPresets());
    auto problems = std::make_shared<juce::StringArray>();
    appendUserPresets(*list, *problems);
    replace(std::move(list), std::move(problems));
}

juce::File PresetLibrary::systemUserFolder()
{
#if JUCE_MAC
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
        .getChildFile("Application Support/Brenvik/Velmora/Presets");
#elif JUCE_LINUX || JUCE_BSD
    // "Application Support" means nothing here; settings live under the XDG config folder.
    auto base = juce::SystemStats::getEnvironmentVariable("XDG_CONFIG_HOME", {});
    // XDG_CONFIG_HOME counts only when it is an absolute path. A relative or unset value falls
    // back to ~/.config, as the XDG base-directory rules ask.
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

void PresetLibrary::appendUserPresets(PresetList& list, juce::StringArray& problems) const
{
    // A default-constructed File means this library has no user folder, so only factory presets
    // are listed.
    if (folder == juce::File() || !folder.isDirectory())
        return;

    // The search is not recursive. Sorting by full path, ignoring case, gives the same order on
    // file systems that list children differently.
    auto files = folder.findChildFiles(juce::File::findFiles, false, "*.json");
    std::sort(files.begin(), files.end(), [](const juce::File& a, const juce::File& b) {
        return a.getFullPathName().compareIgnoreCase(b.getFullPathName()) < 0;
    });

    for (const auto& file : files)
    {
        // This check runs before loadFileAsData, so a pipe is never opened for reading.
        const auto problem = problemWithPresetFile(file);
        if (problem.isNotEmpty())
        {
            // The file name is cleaned too, since each warning is shown as one line of text.
            problems.add(cleanName(file.getFileName()) + ": " + problem + "; skipped");
            continue;
        }
        juce::MemoryBlock bytes;
        // This reason stands only when loading fails. Every path where readUserPreset returns
        // nothing overwrites it with its own reason.
        juce::String skippedBecause = "cannot be read";
        if (file.loadFileAsData(bytes))
            if (auto entry = readUserPreset(std::move(bytes), file, skippedBecause))
            {
                list.push_back(*entry);
                continue;
            }
        problems.add(cleanName(file.getFileName()) + ": " + skippedBecause + "; skipped");
    }
}
std::optional<PresetEntry> PresetLibrary::readUserPreset(juce::MemoryBlock bytes,
                                                         const juce::File& file,
                                                         juce::String& problem)
{
    // A NUL would end the text early and lose the whole file: it reads as a space. An editor's
    // byte-order mark says only that the file is UTF-8.
    auto* chars = static_cast<char*>(bytes.getData());
    std::replace(chars, chars + bytes.getSize(), '\0', ' ');
    // The mark is removed after the NUL pass. The pointer is fetched again below because the block
    // has changed, and the old pointer is not relied on.
    if (bytes.getSize() >= 3 && std::memcmp(chars, "\xEF\xBB\xBF", 3) == 0)
        bytes.removeSection(0, 3);
    chars = static_cast<char*>(bytes.getData());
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
    juce::var data;
    const auto parsed =
        juce::JSON::parse(juce::String::fromUTF8(chars, int(bytes.getSize())), data);
    // Parsing with a Result lets the parser's message reach the warning. A valid array or number
    // is still rejected as not a JSON object.
    if (parsed.failed() || !isJsonObject(data))
    {
        problem =
            parsed.failed() ? "not JSON (" + parsed.getErrorMessage() + ")" : "not a JSON object";
        return std::nullopt;
    }
    PresetEntry entry;
    entry.name = cleanName(data["name"].isString() ? data["name"].toString()
                                                   : file.getFileNameWithoutExtension());
    // A "name" that cleans to nothing, such as "   ", falls back to the file's name without its
    // extension.
    if (entry.name.isEmpty())
        entry.name = cleanName(file.getFileNameWithoutExtension());
    // User presets always land in "User", whatever category the file names.
    entry.category = "User";
    entry.data = data;
    entry.factory = false;
    entry.file = file;
    return entry;
}

std::vector<float> PresetLibrary::presetValues(const PresetEntry& entry, std::vector<float> values)
{
    const auto params = entry.data["params"];
    // When "params" is missing or is not an object, every lookup below returns nothing.
    const bool hasParams = isJsonObject(params);
    return qd::vel::presetValues(std::move(values),
                                 [&](const std::string& id) -> std::optional<double> {
                                     const juce::Identifier key(id);
                                     // A key that is present but unreadable also gives nothing,
                                     // through presetNumber, just as an absent key does.
                                     if (hasParams && params.hasProperty(key))
                                         return presetNumber(params[key]);
                                     return std::nullopt;
                                 });
}

void PresetLibrary::replace(std::shared_ptr<const PresetList> list,
                            std::shared_ptr<const juce::StringArray> problems)
{
    // Each pointer is swapped atomically, so a reader still holding the old list or warnings keeps
    // them alive.
    std::atomic_store(&skipped, std::move(problems));
    std::atomic_store(&presets, std::move(list));
}

void PresetLibrary::rescan()
{
    auto next = std::make_shared<PresetList>();
    // Factory entries are copied from the current list rather than parsed again from the
    // resources.
    for (const auto& entry : *list())
        if (entry.factory)
            next->push_back(entry);
    auto problems = std::make_shared<juce::StringArray>();
    appendUserPresets(*next, *problems);
    replace(std::move(next), std::move(problems));
}

juce::File PresetLibrary::save(const juce::String& typedName, const std::vector<float>& values)
{
    const auto name = typedName.trim();
    // With no user folder the call returns at once, without rescanning.
    if (name.isEmpty() || folder == juce::File())
        return {};
    folder.createDirectory();

    // Held by reference-counted pointers from the start, so nothing leaks on any path.
    juce::DynamicObject::Ptr settings(new juce::DynamicObject());
    const auto& table = params();
    // The loop stops at the shorter of the table and `values`. A value within 0.0001 of its
    // default is left out: with a default of 0.5, 0.50005 is not written.
    for (size_t i = 0; i < table.size() && i < values.size(); ++i)
        if (!table[i].noPreset && std::abs(values[i] - table[i].def) > 0.0001f)
            settings->setProperty(juce::Identifier(table[i].id), double(values[i]));
    juce::DynamicObject::Ptr root(new juce::DynamicObject());
    root->setProperty("name", name);
    root->setProperty("category", "User");
    root->setProperty("params", juce::var(settings.get()));

    // Two typed names that become the same legal file name share one file, and the later save
    // replaces the earlier one.
    const auto file = folder.getChildFile(juce::File::createLegalFileName(name) + ".json");
    OutputFile out(file.getFullPathName().toStdString());
    // The JSON is written across several lines, with CRLF line endings.
    const auto text = juce::JSON::toString(juce::var(root.get()), false).replace("\n", "\r\n");
    // The directory is checked again because the result of createDirectory is ignored.
    // Short-circuiting skips the write and commit when the directory is missing.
    const bool written = folder.isDirectory() && out.write(text.toStdString()) && out.commit();
    // The rescan also runs after a failed write, so the list matches the folder either way.
    rescan();
    return written ? file : juce::File();
}

int PresetLibrary::indexOf(const juce::File& file) const
{
    const auto presetList = list();
    for (size_t i = 0; i < presetList->size(); ++i)
        if (!(*presetList)[i].factory
            && (*presetList)[i].file.getFullPathName().equalsIgnoreCase(file.getFullPathName()))
            return int(i);
    return -1;
}
} // namespace qd::vel
