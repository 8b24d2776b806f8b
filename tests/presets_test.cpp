/*
 * Tests the processor's preset list against a scratch user folder: factory presets come first in a
 * fixed order, then readable JSON files from the user folder, while files that are broken, hostile
 * or unreadable are left out and named in warnings. Loading a preset sets every parameter not
 * marked noPreset, from the file or else its default, clamps bad values and restarts the session;
 * saving writes the non-default keys to a user file and makes it the current program. The Presets
 * fixture points XDG_CONFIG_HOME at a temporary folder in SetUp and restores it in TearDown, so
 * processors made inside a test see only that folder.
 */
#include "engine/params.h"
#include "plugin/processor.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace qd::vel;

namespace
{
/** Points the user preset folder at a fresh scratch folder for each test. */
class Presets : public ::testing::Test
{
protected:
    // Gives a fresh path that SetUp turns into the directory used as the config root.
    juce::TemporaryFile scratch;
    juce::File config;
    juce::String previousConfig;

    void SetUp() override
    {
        config = scratch.getFile();
        config.createDirectory();
        // The old value is kept for TearDown; processors made after this read and write presets
        // under the new root.
        previousConfig = juce::SystemStats::getEnvironmentVariable("XDG_CONFIG_HOME", {});
        setenv("XDG_CONFIG_HOME", config.getFullPathName().toRawUTF8(), 1);
    }

    void TearDown() override
    {
        // Put back before the folder is deleted, so later tests see the earlier environment.
        setenv("XDG_CONFIG_HOME", previousConfig.toRawUTF8(), 1);
        config.deleteRecursively();
    }

    // The user preset folder the processor uses, under the config root; saved files land here.
    juce::File folder() const { return config.getChildFile("Brenvik/Velmora/Presets"); }

    void writeUserFile(const juce::String& name, const juce::String& text)
    {
        folder().createDirectory();
        // ASSERT inside a void helper only returns from the helper, so a failed write is reported
        // but the test goes on.
        ASSERT_TRUE(folder().getChildFile(name).replaceWithText(text));
    }

    // The position of the first entry with that name, or -1; this is the program number loadPreset
    // and setCurrentProgram take.
    static int indexOf(VelmoraProcessor& p, const juce::String& name)
    {
        const auto& list = *p.getPresets();
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].name == name)
                return int(i);
        return -1;
    }

    // Sets each parameter to its maximum so a later load shows what it changed: noPreset entries
    // must still read max.
    static void changeEverything(VelmoraProcessor& p)
    {
        for (const auto& def : qd::vel::params())
            p.setValue(def.id, def.max);
    }
};

// The factory presets in list order, three to each mood category.
const char* const factoryNames[] = {
    "First Light", "Tape Loops",  "Slow Tide",     "Undertow",     "Catacomb",   "Black Lake",
    "Om Field",    "Tanpura",     "Monolith",      "Night Garden", "Deep Sleep", "Lullaby Stars",
    "Breath Six",  "Slow Breath", "Singing Bowls", "Deep Work",    "Study Rain", "Flow State",
    "Orbiting",    "Aurora",      "Starfield",
};
} // namespace

TEST_F(Presets, FactoryPresetsComeFirstInOrderThenUserFiles)
{
    // Bee's file gives a category, but user entries are listed as User whatever the file says.
    writeUserFile("b.json", R"({"name": "Bee", "category": "Ambient", "params": {}})");
    writeUserFile("A.json", R"({"params": {"tempo": 99}})");
    VelmoraProcessor p;
    const auto& list = *p.getPresets();
    // The 21 factory presets plus the two user files.
    ASSERT_EQ(list.size(), 23u);
    for (size_t i = 0; i < 21; ++i)
    {
        EXPECT_EQ(list[i].name, factoryNames[i]);
        EXPECT_TRUE(list[i].factory);
    }
    const char* moods[] = { "Ambient",    "Dark Ambient", "Drone",    "Sleep",
                            "Meditation", "Focus",        "Celestial" };
    for (size_t i = 0; i < 21; ++i)
        EXPECT_EQ(list[i].category, moods[i / 3]);
    // A.json has no name field, so the file name is used, and it sorts before b.json because case
    // is ignored.
    EXPECT_EQ(list[21].name, "A") << "named after its file; sorted by path ignoring case";
    EXPECT_EQ(list[22].name, "Bee");
    EXPECT_EQ(list[22].category, "User") << "whatever the file says";
    EXPECT_EQ(p.getNumPrograms(), 23);
    EXPECT_EQ(p.getProgramName(0), "First Light");
    // Any program number outside 0 to 22 gives the name Init.
    EXPECT_EQ(p.getProgramName(23), "Init");
    EXPECT_EQ(p.getProgramName(-1), "Init");
}

TEST_F(Presets, BrokenUserFilesAreNotListed)
{
    // Each of these must be left out: not an object, cut off, empty, the wrong extension, in a
    // subfolder, and a link to nothing.
    writeUserFile("array.json", "[1, 2, 3]");
    writeUserFile("broken.json", "{\"name\": \"Broken\", ");
    writeUserFile("empty.json", "");
    writeUserFile("notes.txt", R"({"name": "Not a preset file"})");
    folder().getChildFile("sub").createDirectory();
    folder().getChildFile("sub/inner.json").replaceWithText(R"({"name": "Inner"})");
    // A file that vanishes between listing and reading: a link to nothing.
    ASSERT_TRUE(config.getChildFile("nowhere.json")
                    .createSymbolicLink(folder().getChildFile("gone.json"), true));
    writeUserFile("good.json", R"({"name": "Good"})");
    VelmoraProcessor p;
    juce::StringArray users;
    for (const auto& e : *p.getPresets())
        if (!e.factory)
            users.add(e.name);
    EXPECT_EQ(users.joinIntoString(","), "Good");
}

TEST_F(Presets, LoadingSetsEveryPresetParameterAndNothingElse)
{
    VelmoraProcessor p;
    changeEverything(p);
    // Deep Sleep is the eleventh factory preset, index 10.
    const int deepSleep = indexOf(p, "Deep Sleep");
    ASSERT_EQ(deepSleep, 10);
    p.loadPreset(deepSleep);

    EXPECT_EQ(p.getValue(Global::gentle), 1);
    EXPECT_EQ(p.getValue(Global::session), 60);
    EXPECT_EQ(p.getValue(Global::fade_in), 90);
    EXPECT_EQ(p.getValue(Global::fade_out), 300);
    EXPECT_EQ(p.getValue(Global::tempo), 46);
    // seed is not noPreset, so the load moved it from its maximum back to 1.
    EXPECT_EQ(p.getValue(Global::seed), 1) << "no factory preset names a variation";
    // getValue takes a zero-based lane, so n - 1 is lane n; lanes 3 to 8 are off in this preset.
    for (int n = 3; n <= 8; ++n)
        EXPECT_EQ(p.getValue(n - 1, LaneKey::on), 0);
    EXPECT_EQ(p.getValue(0, LaneKey::loop), 0) << "unmentioned: back to its default";
    EXPECT_EQ(p.getValue(2, LaneKey::loop_beats), 17);
    // Every noPreset entry still holds the maximum changeEverything gave it.
    for (const auto& def : qd::vel::params())
    {
        if (def.noPreset)
        {
            EXPECT_EQ(p.getValue(def.id), def.max)
                << def.id << " is the instance's, not the preset's";
        }
    }
    EXPECT_EQ(p.getPresetName(), "Deep Sleep");
    EXPECT_EQ(p.getCurrentProgram(), deepSleep);
}

TEST_F(Presets, LoadingRestartsTheSession)
{
    VelmoraProcessor p;
    // A stereo output at 48 kHz in 512-sample blocks, prepared so that processBlock advances the
    // generator.
    p.setPlayConfigDetails(0, 2, 48000, 512);
    p.prepareToPlay(48000, 512);
    p.setValue(Global::session, 1);
    p.setValue(Global::run, 1);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    // 5700 blocks of 512 samples at 48 kHz is about 60.8 s, just past a one-minute session, so the
    // session ends inside the loop.
    for (int b = 0; b < 5700 && !p.instrument().generator().isSessionEnded(); ++b)
        p.processBlock(buffer, midi);
    ASSERT_TRUE(p.instrument().generator().isSessionEnded());

    p.loadPreset(indexOf(p, "Breath Six"));
    p.processBlock(buffer, midi);
    EXPECT_FALSE(p.instrument().generator().isSessionEnded());
    EXPECT_TRUE(p.instrument().generator().isStarted()) << "a finished session plays again";
    // A count of exactly one block shows the generator restarted from zero rather than carrying
    // on.
    EXPECT_EQ(p.instrument().generator().sampleCount(), 512);
}

TEST_F(Presets, BadValuesInAPresetFile)
{
    // Each key tests one kind of bad value: out of range, a boolean, numeric text, other text,
    // null, an unknown id, a fraction of a choice, an array, and instance settings.
    writeUserFile("odd.json", R"({"name": "Odd", "params": {
        "tempo": 1000, "density": -3, "gentle": true, "l1_on": false, "seed": "42",
        "key": "eleven", "session": null, "no_such_id": 5, "run": 1, "level": 0.1,
        "l2_role": 3.6, "color": [1, 2]}})");
    VelmoraProcessor p;
    p.setValue(Global::key, 5);
    p.loadPreset(indexOf(p, "Odd"));
    // 1000 is clamped to the top of tempo's range and -3 to the bottom of density's; true and
    // false read as 1 and 0.
    EXPECT_EQ(p.getValue(Global::tempo), 140) << "clamped";
    EXPECT_EQ(p.getValue(Global::density), 0);
    EXPECT_EQ(p.getValue(Global::gentle), 1);
    EXPECT_EQ(p.getValue(0, LaneKey::on), 0);
    EXPECT_EQ(p.getValue(Global::seed), 42) << "numeric text";
    // key was set to 5 first, so 2 can only come from the default.
    EXPECT_EQ(p.getValue(Global::key), 2) << "text that is no number: the default";
    EXPECT_EQ(p.getValue(Global::session), 0);
    EXPECT_EQ(p.getValue(Global::color), 0.5f);
    // 3.6 rounds to the nearest choice, 4.
    EXPECT_EQ(p.getValue(1, LaneKey::role), 4) << "the nearest legal choice";
    // run and level are named in the file but keep the instance's values.
    EXPECT_EQ(p.getValue(Global::run), 0) << "instance settings are never loaded";
    EXPECT_EQ(p.getValue(Global::level), 0.85f);
}

TEST_F(Presets, MissingOrWrongParamsLoadDefaults)
{
    // A file without params and one whose params is a string both load as all defaults.
    writeUserFile("none.json", R"({"name": "None"})");
    writeUserFile("text.json", R"({"name": "Text", "params": "tempo=90"})");
    VelmoraProcessor p;
    for (const char* name : { "None", "Text" })
    {
        changeEverything(p);
        p.loadPreset(indexOf(p, name));
        for (const auto& def : qd::vel::params())
            EXPECT_EQ(p.getValue(def.id), def.noPreset ? def.max : def.def)
                << name << " " << def.id;
        EXPECT_EQ(p.getPresetName(), name);
    }
}

TEST_F(Presets, OutOfRangeProgramsChangeNothing)
{
    VelmoraProcessor p;
    p.setValue(Global::tempo, 77);
    // getNumPrograms is one past the last index, so it is out of range too; each bad number leaves
    // the program, the values and the name as they were.
    for (int bad : { -1, p.getNumPrograms(), 1000 })
    {
        p.setCurrentProgram(bad);
        EXPECT_EQ(p.getCurrentProgram(), 0);
        EXPECT_EQ(p.getValue(Global::tempo), 77);
        EXPECT_EQ(p.getPresetName(), "Init");
    }
    // Program 3 is Undertow, the fourth factory preset.
    p.setCurrentProgram(3);
    EXPECT_EQ(p.getPresetName(), "Undertow");
}

TEST_F(Presets, SavingAfterLoadingWritesTheFactoryFilesNonDefaultKeys)
{
    VelmoraProcessor p;
    const int index = indexOf(p, "Tanpura");
    p.loadPreset(index);
    const auto file = p.saveUserPreset("Tanpura copy");
    ASSERT_TRUE(file.existsAsFile());

    // The factory preset's own params object, read from the list entry.
    const auto factory = (*p.getPresets())[size_t(index)].data["params"];
    std::set<juce::String> expected;
    for (const auto& prop : factory.getDynamicObject()->getProperties())
    {
        const auto& def =
            qd::vel::params()[size_t(qd::vel::Ix::find(prop.name.toString().toStdString()))];
        // expected holds the keys whose value differs from the default by more than 0.0001; the
        // saved file must write exactly these, with the factory values.
        if (std::abs(float(double(prop.value)) - def.def) > 0.0001f)
            expected.insert(prop.name.toString());
    }
    const auto saved = juce::JSON::parse(file);
    std::set<juce::String> written;
    for (const auto& prop : saved["params"].getDynamicObject()->getProperties())
    {
        written.insert(prop.name.toString());
        EXPECT_FLOAT_EQ(float(double(prop.value)), float(double(factory[prop.name])));
    }
    EXPECT_EQ(written, expected);
    EXPECT_EQ(saved["name"].toString(), "Tanpura copy");
    EXPECT_EQ(saved["category"].toString(), "User");
    // The saved file uses CRLF line ends.
    EXPECT_TRUE(file.loadFileAsString().contains("\r\n"));
}

TEST_F(Presets, SaveNamesAndTheNewCurrentProgram)
{
    VelmoraProcessor p;
    p.setValue(Global::seed, 321);
    // The name is trimmed; the slash stays in the preset name, but the file name goes through
    // createLegalFileName.
    const auto file = p.saveUserPreset("  Night/Walk  ");
    EXPECT_EQ(file.getFileName(), juce::File::createLegalFileName("Night/Walk") + ".json");
    EXPECT_EQ(file.getParentDirectory(), folder());
    EXPECT_EQ(p.getPresetName(), "Night/Walk");
    const int index = p.getCurrentProgram();
    // With only factory presets before it, the new file is the first user entry, index 21.
    ASSERT_EQ(index, 21);
    EXPECT_EQ((*p.getPresets())[21].name, "Night/Walk");
    EXPECT_EQ((*p.getPresets())[21].category, "User");

    // A variation saved with the preset comes back with it; saving again replaces the file.
    p.setValue(Global::seed, 1);
    // Loading the saved preset brings its seed back, though seed was changed to 1 just before.
    p.loadPreset(index);
    EXPECT_EQ(p.getValue(Global::seed), 321);
    p.setValue(Global::tempo, 100);
    // Saving under the same name replaces the file, so the count stays 22.
    p.saveUserPreset("Night/Walk");
    EXPECT_EQ(p.getNumPrograms(), 22);

    // A name that trims to nothing returns an empty File and adds no entry.
    EXPECT_EQ(p.saveUserPreset("   "), juce::File());
    EXPECT_EQ(p.getNumPrograms(), 22) << "an empty name saves nothing";
}

TEST_F(Presets, AFolderThatCannotBeCreatedSavesNothingButKeepsTheName)
{
    // The config folder is a file: nothing can be created under it.
    config.deleteRecursively();
    // With a plain file where the config folder should be, the preset folder cannot be created, so
    // the save fails.
    ASSERT_TRUE(config.replaceWithText("not a folder"));
    VelmoraProcessor p;
    p.setCurrentProgram(2);
    EXPECT_EQ(p.saveUserPreset("Lost"), juce::File());
    // The name is taken though nothing was written, while the current program and the count stay
    // as they were.
    EXPECT_EQ(p.getPresetName(), "Lost");
    EXPECT_EQ(p.getCurrentProgram(), 2);
    EXPECT_EQ(p.getNumPrograms(), 21);
    // Removes the plain file, so TearDown's deleteRecursively finds nothing there.
    config.deleteFile();
}

TEST_F(Presets, StateChangeCallbackRunsOnLoadAndSave)
{
    VelmoraProcessor p;
    int calls = 0;
    // Calls are counted only after the message queue is drained, as they may arrive through it;
    // one load and one save give one call each.
    p.setStateChangedCallback([&calls] { ++calls; });
    p.loadPreset(1);
    p.saveUserPreset("Mine");
    testing_support::drainMessages();
    EXPECT_EQ(calls, 2);
}

// ---------------------------------------------------------------------------------------------
// Hostile files in the user preset folder: none may crash, hang or slow down an instance as it
// is created, and each is named in a warning.

TEST_F(Presets, HostileFilesAreSkippedAndNamed)
{
    // Hostile inputs: 100000 nested brackets, 100000 keys, a number too large for 64 bits, over a
    // megabyte of padding, and a named pipe, whose open for reading blocks while no writer opens
    // it.
    const auto nested = std::string(100000, '[') + std::string(100000, ']');
    std::string manyKeys = "{\"name\":\"Keys\",\"params\":{";
    for (int i = 0; i < 100000; ++i)
        manyKeys += "\"k" + std::to_string(i) + "\":1,";
    manyKeys += "\"tempo\":70}}";
    writeUserFile("deep.json", "{\"name\":\"Deep\",\"x\":" + nested + "}");
    writeUserFile("keys.json", manyKeys);
    writeUserFile("long.json",
                  "{\"name\":\"Long\",\"params\":{\"seed\":123456789012345678901234}}");
    writeUserFile("huge.json", "{\"name\":\"Huge\",\"pad\":\"" + std::string(1100000, 'x') + "\"}");
    ASSERT_EQ(::mkfifo(folder().getChildFile("pipe.json").getFullPathName().toRawUTF8(), 0600), 0);
    writeUserFile("fine.json", "{\"name\":\"Fine\",\"params\":{\"tempo\":70}}");

    VelmoraProcessor p; // returns: the pipe is not read
    const auto names = [&p] {
        juce::StringArray result;
        for (const auto& e : *p.getPresets())
            if (!e.factory)
                result.add(e.name);
        return result;
    }();
    // Only Fine is listed; each skipped file must be named in the warnings.
    EXPECT_EQ(names, juce::StringArray("Fine"));
    const auto warnings = p.presets().warnings().joinIntoString("\n");
    for (const char* file : { "deep.json", "keys.json", "long.json", "huge.json", "pipe.json" })
        EXPECT_TRUE(warnings.contains(file)) << file << " in\n" << warnings;
}

TEST_F(Presets, NamesAreOneLineOfText)
{
    struct Case
    {
        const char* file;
        const char* json;
        const char* listed;
    };
    // A name that is not text lists as the file name without its extension; line breaks and tabs
    // become spaces.
    const Case cases[] = {
        { "object.json", "{\"name\":{\"a\":1}}", "object" },
        { "number.json", "{\"name\":42}", "number" },
        { "lines.json", "{\"name\":\"Two\\nLines\\tand a tab\"}", "Two Lines and a tab" },
    };
    for (const auto& c : cases)
        writeUserFile(c.file, c.json);
    // A NUL inside the name must not make the file vanish.
    folder().getChildFile("nul.json").replaceWithData("{\"name\":\"A\0B\"}", 14);

    VelmoraProcessor p;
    juce::StringArray names;
    for (const auto& e : *p.getPresets())
        if (!e.factory)
            names.add(e.name);
    for (const auto& c : cases)
        EXPECT_TRUE(names.contains(c.listed)) << c.file << ": " << names.joinIntoString("|");
    // The NUL is one of the 14 bytes written, and it lists as a space, so the file still appears.
    EXPECT_TRUE(names.contains("A B")) << names.joinIntoString("|");
}

TEST_F(Presets, EverySkippedFileIsNamedWithItsReason)
{
    struct Case
    {
        const char* file;
        std::string bytes;
        const char* reason;
    };
    // Each file is written as raw bytes, so the Latin-1 byte and the invalid NaN reach the reader
    // unchanged; big.json passes 1 << 20 bytes with its padding alone.
    const Case cases[] = {
        { "nan.json", R"({"name":"N","params":{"tempo":NaN}})", "not JSON" },
        { "truncated.json", R"({"name":"T","params":{"tempo":7)", "cut short" },
        { "array.json", "[1, 2, 3]", "not a JSON object" },
        { "text.json", "\"just a string\"", "not JSON" },
        { "latin1.json", "{\"name\":\"caf\xe9\"}", "not UTF-8" },
        { "big.json", "{\"pad\":\"" + std::string(1u << 20, ' ') + "\"}", "larger than" },
    };
    folder().createDirectory();
    for (const auto& c : cases)
        folder().getChildFile(c.file).replaceWithData(c.bytes.data(), c.bytes.size());
    const bool root = ::geteuid() == 0; // root reads any file, whatever its permissions
    if (!root)
    {
        // Mode 0 takes away read permission, which only stops a user other than root.
        writeUserFile("locked.json", R"({"name":"Locked"})");
        ::chmod(folder().getChildFile("locked.json").getFullPathName().toRawUTF8(), 0);
    }

    VelmoraProcessor p;
    const auto warnings = p.presets().warnings();
    // A file's warning is the line that starts with its name, a colon and a space, followed by the
    // reason.
    const auto warningFor = [&warnings](const juce::String& file) {
        for (const auto& line : warnings)
            if (line.startsWith(file + ": "))
                return line;
        return juce::String();
    };
    for (const auto& c : cases)
        EXPECT_TRUE(warningFor(c.file).contains(c.reason))
            << c.file << ": " << warnings.joinIntoString("\n");
    if (!root)
    {
        EXPECT_TRUE(warnings.joinIntoString("\n").contains("locked.json: cannot be read"));
    }
}

TEST_F(Presets, AByteOrderMarkLongNamesAndStrangeFileNamesStillMakeOneShortLine)
{
    // Three UTF-8 byte order mark bytes come before the brace; the file must still load under its
    // own name.
    const std::string bom = "\xEF\xBB\xBF{\"name\":\"Marked\",\"params\":{\"tempo\":70}}";
    folder().createDirectory();
    folder().getChildFile("bom.json").replaceWithData(bom.data(), bom.size());
    // A 60000-character name must be cut to maxNameLength.
    writeUserFile("long.json", "{\"name\":\"" + juce::String::repeatedString("n", 60000) + "\"}");
    // A file name with a newline and an escape sequence, with no name field, must still list as
    // one line.
    writeUserFile("two\nlines\x1b[31m.json", "{\"params\":{}}");

    VelmoraProcessor p;
    juce::StringArray names;
    for (const auto& e : *p.getPresets())
        if (!e.factory)
            names.add(e.name);
    EXPECT_TRUE(names.contains("Marked")) << names.joinIntoString("|");
    for (const auto& name : names)
    {
        // Every user name fits maxNameLength and holds no line break or escape character.
        EXPECT_LE(name.length(), PresetLibrary::maxNameLength);
        EXPECT_FALSE(name.containsAnyOf("\n\r\x1b")) << name;
    }
    // All three files are listed: the checks above limit how a name looks, not whether its file
    // appears.
    EXPECT_EQ(names.size(), 3);
}
