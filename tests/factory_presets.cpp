/*
 * Finds every .json file in the source tree's resources/presets folder, sorts the paths and parses
 * each one into a name and a map of numeric settings. PresetReader walks the text with a single
 * cursor `at`, skipping whitespace before each token. Only the top-level "name" and "params" keys
 * are kept; any other value is skipped. factoryPresetValues starts from the engine defaults and
 * overlays the preset's settings. It then forces preview off and run on, and passes every entry
 * through its parameter row's hostValue.
 */
#include "factory_presets.h"

#include "engine/params.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support
{
namespace
{
/** Just enough JSON for the preset files: objects, strings, numbers, true, false, null. */
class PresetReader
{
public:
    explicit PresetReader(std::string textToRead) : text(std::move(textToRead)) {}

    FactoryPreset read()
    {
        FactoryPreset preset;
        expect('{');
        while (!consume('}'))
        {
            const auto key = string();
            expect(':');
            if (key == "name")
                preset.name = string();
            else if (key == "params")
                readSettings(preset.settings);
            else
                skipValue();
            // Commas between members are optional, so both a trailing comma and a missing comma
            // are accepted.
            consume(',');
        }
        return preset;
    }

private:
    void readSettings(std::map<std::string, double>& settings)
    {
        expect('{');
        while (!consume('}'))
        {
            const auto id = string();
            expect(':');
            skipSpace();
            // The first character decides the boolean: 't' gives 1, otherwise 0. A number is read
            // by strtod without moving the cursor. For example, "cutoff": -12.5 stores -12.5, and
            // skipValue then stops at the following ','. Strings and objects add no entry.
            if (text.compare(at, 4, "true") == 0 || text.compare(at, 5, "false") == 0)
                settings[id] = text[at] == 't' ? 1 : 0;
            if (text[at] == '-' || std::isdigit(static_cast<unsigned char>(text[at])))
                settings[id] = std::strtod(text.c_str() + at, nullptr);
            skipValue();
            consume(',');
        }
    }

    void skipValue()
    {
        skipSpace();
        if (text[at] == '"')
            string();
        else if (text[at] == '{')
        {
            std::map<std::string, double> ignored;
            // A nested object reuses readSettings with a throwaway map, so its inner braces are
            // matched before reading resumes.
            readSettings(ignored);
        }
        else
            while (at < text.size()
                   && std::string(",}] \t\r\n").find(text[at]) == std::string::npos)
                ++at;
    }

    std::string string()
    {
        expect('"');
        std::string s;
        while (at < text.size() && text[at] != '"')
        {
            // A backslash makes the following character literal, so \" adds a quote instead of
            // ending the string.
            if (text[at] == '\\')
                ++at;
            s += text[at++];
        }
        // Steps past the closing quote.
        ++at;
        return s;
    }

    void skipSpace()
    {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
            ++at;
    }

    bool consume(char c)
    {
        skipSpace();
        if (at < text.size() && text[at] == c)
        {
            ++at;
            return true;
        }
        return false;
    }

    void expect(char c)
    {
        if (!consume(c))
            throw std::runtime_error(std::string("preset file: expected ") + c);
    }

    std::string text;
    size_t at = 0;
};
} // namespace

std::vector<FactoryPreset> factoryPresets()
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(VELMORA_SOURCE_DIR)
                                                                 + "/resources/presets"))
        if (entry.path().extension() == ".json")
            files.push_back(entry.path());
    // directory_iterator gives no fixed order, so the sort makes the order follow the file names.
    std::sort(files.begin(), files.end());

    std::vector<FactoryPreset> presets;
    for (const auto& file : files)
    {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        // A malformed file throws runtime_error out of factoryPresets.
        presets.push_back(PresetReader(text.str()).read());
    }
    return presets;
}

std::vector<float> factoryPresetValues(const FactoryPreset* preset)
{
    using namespace qd::vel;
    auto values = defaultValues();
    if (preset != nullptr)
        values = presetValues(
            std::move(values), [preset](const std::string& id) -> std::optional<double> {
                const auto found = preset->settings.find(id);
                return found != preset->settings.end() ? std::optional<double>(found->second)
                                                       : std::nullopt;
            });
    values[size_t(indexOf(Global::preview))] = 0;
    values[size_t(indexOf(Global::run))] = 1;
    const auto& table = params();
    // Every entry, default or from the preset, passes through its row's hostValue.
    for (size_t i = 0; i < table.size(); ++i)
        values[i] = table[i].hostValue(values[i]);
    return values;
}
} // namespace testing_support
