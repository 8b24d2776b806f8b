#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <optional>
#include <vector>

namespace qd::vel
{
/** One entry of the preset list. */
struct PresetEntry
{
    juce::String name;
    juce::String category;
    juce::var data;
    bool factory = false;
    /** The file of a user preset; none for a factory preset. */
    juce::File file;
};
using PresetList = std::vector<PresetEntry>;

/** The presets an instance offers: the factory presets built in, then the user presets found
    in a folder its owner names. The list and its warnings are replaced as a whole, so a reader
    on another thread keeps the list it has however the library changes. */
class PresetLibrary
{
public:
    /** The longest preset name kept, in characters; the rest of a longer one is cut. */
    static constexpr int maxNameLength = 100;

    /** Reads the factory presets and the user presets in `userFolder` (none when it is not
        given). Message thread. */
    explicit PresetLibrary(juce::File userFolder);

    /** Where this user keeps presets on this system: on Linux below $XDG_CONFIG_HOME (or
        ~/.config), elsewhere below the application-data folder. Any thread. */
    static juce::File systemUserFolder();

    /** The folder of the user presets; none when the library has no user presets. Any thread. */
    const juce::File& userFolder() const { return folder; }
    /** The list as it is now. Any thread but the audio thread. */
    std::shared_ptr<const PresetList> list() const { return std::atomic_load(&presets); }
    /** The user preset files the last scan skipped, each with its reason. Any thread but the
        audio thread. */
    juce::StringArray warnings() const { return *std::atomic_load(&skipped); }

    /** Reads the user folder again. Message thread. */
    void rescan();
    /** Writes `values` (table order) as the user preset `name`, leaving out instance settings
        and values at their defaults, then rescans. Returns the file written, or none when it
        could not be written (or the name is empty). Message thread. */
    juce::File save(const juce::String& name, const std::vector<float>& values);
    /** The list position of the user preset in `file`, or -1. Any thread but the audio thread. */
    int indexOf(const juce::File& file) const;

    /** A user preset file's entry, or nothing when it is not a preset; `problem` says why a
        file that looks like one is skipped. Any thread. */
    static std::optional<PresetEntry> readUserPreset(juce::MemoryBlock bytes,
                                                     const juce::File& file, juce::String& problem);
    /** A name as one short line of text: control characters (line breaks, tabs, escapes that
        would reach a terminal) become spaces, and a name longer than `maxNameLength` is cut.
        Linear in the name's length, however long a file made it. Any thread. */
    static juce::String cleanName(const juce::String& text);
    /** `values` with the preset's settings applied: missing or unreadable ones take their
        defaults, instance settings stay. Any thread. */
    static std::vector<float> presetValues(const PresetEntry& entry, std::vector<float> values);

private:
    void appendUserPresets(PresetList& list, juce::StringArray& problems) const;
    void replace(std::shared_ptr<const PresetList> list,
                 std::shared_ptr<const juce::StringArray> problems);

    juce::File folder;
    std::shared_ptr<const PresetList> presets;
    std::shared_ptr<const juce::StringArray> skipped;
};
} // namespace qd::vel
