// End to end through the command-line tool: the real processor driven by a simulated host.
#include "engine/params.h"
#include "tests/test_support.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <tuple>

using testing_support::Ev;
using testing_support::mostNoteOnsAtOneSample;

namespace
{
// What run returns: the exit code, or -1 when the shell ended by a signal instead of exiting, and
// the text the tool wrote to standard output and standard error.
struct Result
{
    int status;
    std::string out;
    std::string err;
};

// Each test gets a fresh folder and runs the tool with that folder as its working directory, so
// relative output names in the arguments land inside it. After one or more runs, readEvents,
// linesOf and filesOtherThanOutput inspect what was left behind, and TearDown removes it all.
class RenderTool : public ::testing::Test
{
protected:
    juce::TemporaryFile scratch;
    juce::File dir;

    void SetUp() override
    {
        // The unique path held by scratch is used as a directory, so tests that write files with
        // the same names never share a folder.
        dir = scratch.getFile();
        dir.createDirectory();
    }
    // deleteRecursively removes every file the tool wrote, including any capture or stem folders.
    void TearDown() override { dir.deleteRecursively(); }

    // std::system hands the command to the shell, so args are pasted unquoted and split there as a
    // user's shell would. Quoted names like 'No Such Preset' stay one argument, and $(...) is
    // expanded. The redirect files sit inside dir, and their "std" prefix is what
    // filesOtherThanOutput skips.
    Result run(const std::string& args)
    {
        const auto out = dir.getChildFile("stdout.txt").getFullPathName().toStdString();
        const auto err = dir.getChildFile("stderr.txt").getFullPathName().toStdString();
        const std::string command = "cd '" + dir.getFullPathName().toStdString() + "' && '"
                                    + VELMORA_RENDER_PATH + "' " + args + " >'" + out + "' 2>'"
                                    + err + "'";
        // std::system returns a wait status, not the exit code. WIFEXITED tells a normal exit from
        // a signal, and WEXITSTATUS extracts the code, for example 2 for rejected arguments.
        const int raw = std::system(command.c_str());
        return { WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err) };
    }

    // When the file cannot be opened, nothing is copied and the result is an empty string, so a
    // missing log reads as empty output.
    static std::string slurp(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Reads the tool's events file as whitespace-separated groups of four numbers: sample, status,
    // data1 and data2, one event per group. It stops at the first group that fails to parse, and a
    // missing file gives an empty vector.
    std::vector<Ev> readEvents(const std::string& name)
    {
        std::vector<Ev> events;
        std::ifstream in(dir.getChildFile(name).getFullPathName().toStdString());
        // e is reused across groups. A trailing group that is only partly readable is never
        // pushed, because the while condition fails first.
        Ev e{};
        while (in >> e.sample >> e.status >> e.data1 >> e.data2)
            events.push_back(e);
        return events;
    }

    // Splits on line breaks and drops empty strings, so the final newline of the tool's output
    // does not count as a line.
    static juce::StringArray linesOf(const std::string& text)
    {
        juce::StringArray lines;
        lines.addLines(text);
        lines.removeEmptyStrings();
        return lines;
    }

    // Counts only top-level entries, files and folders alike, whose names do not start with "std".
    // A folder the tool created, such as caps, therefore counts as leftover output.
    int filesOtherThanOutput() const
    {
        int count = 0;
        // The false flag keeps the search out of subfolders, and "*" matches every name.
        for (const auto& f : dir.findChildFiles(juce::File::findFilesAndDirectories, false, "*"))
            count += f.getFileName().startsWith("std") ? 0 : 1;
        return count;
    }
};
} // namespace

// Ten minutes of the default settings, with only events and MIDI written. The checks are that
// channel one plays a drone, that no note is left sounding, and that the MIDI file agrees with the
// events, both through JUCE and through a separate reader.
TEST_F(RenderTool, TenMinutesOfDefaultsPlayTheDroneOnChannelOneWithEveryNoteEnded)
{
    // The MIDI is what is checked here: the preview's audio is not rendered.
    const auto r = run("--seconds 600 --set preview=0 --events events.txt --midi out.mid");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto events = readEvents("events.txt");
    ASSERT_FALSE(events.empty());
    int droneNotes = 0;
    for (const auto& e : events)
        droneNotes += e.isNoteOn() && e.channel() == 0 ? 1 : 0;
    EXPECT_GT(droneNotes, 10);
    EXPECT_EQ(testing_support::hangingNotes(events), 0);
    // Samples must never go backwards, though several events may share one sample.
    for (size_t i = 1; i < events.size(); ++i)
        ASSERT_LE(events[i - 1].sample, events[i].sample);

    // The MIDI file holds the same notes: a tempo track, then one track per channel used.
    juce::MidiFile midi;
    juce::FileInputStream stream(dir.getChildFile("out.mid"));
    ASSERT_TRUE(midi.readFrom(stream));
    // A positive time format is ticks per quarter note, and 480 is what both readers below expect.
    EXPECT_EQ(midi.getTimeFormat(), 480);
    std::set<int> channels;
    int noteOns = 0;
    for (const auto& e : events)
    {
        channels.insert(e.channel());
        noteOns += e.isNoteOn() ? 1 : 0;
    }
    // channels collects the channel of every event, not only note-ons, so a channel with only
    // controller events still needs a track of its own.
    ASSERT_EQ(midi.getNumTracks(), int(channels.size()) + 1);
    int fileNoteOns = 0;
    // Starts at track 1 to skip the tempo track, which carries no notes.
    for (int t = 1; t < midi.getNumTracks(); ++t)
        for (const auto* m : *midi.getTrack(t))
            fileNoteOns += m->message.isNoteOn() ? 1 : 0;
    EXPECT_EQ(fileNoteOns, noteOns);

    // An independent reader agrees: Debian's mido, which scripts/deps installs.
    const auto script = dir.getChildFile("count.py");
    // The script prints the file type, ticks per beat, track count and the number of note_on
    // messages with velocity above zero. Zero-velocity note-ons are note-offs, so they are left
    // out. With two channels and 250 note-ons the expected line is "1 480 3 250" and a newline.
    script.replaceWithText("import mido, sys\n"
                           "f = mido.MidiFile(sys.argv[1])\n"
                           "print(f.type, f.ticks_per_beat, len(f.tracks), sum(1 for t in f.tracks"
                           " for m in t if m.type == 'note_on' and m.velocity > 0))\n");
    // The exit code is 0 only when the import succeeds, and the import's error text is discarded.
    ASSERT_EQ(std::system("/usr/bin/python3 -c 'import mido' 2>/dev/null"), 0)
        << "Debian's python3-mido is missing: run scripts/deps";
    {
        const auto command = "/usr/bin/python3 '" + script.getFullPathName().toStdString() + "' '"
                             + dir.getChildFile("out.mid").getFullPathName().toStdString() + "'";
        std::string output;
        // If popen fails, output stays empty and the comparison below fails instead of the test
        // crashing.
        if (auto* pipe = popen(command.c_str(), "r"))
        {
            char buffer[256];
            // fgets reads at most 255 characters at a time, and appending each piece keeps longer
            // lines whole.
            while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
                output += buffer;
            pclose(pipe);
        }
        EXPECT_EQ(output, "1 480 " + std::to_string(channels.size() + 1) + " "
                              + std::to_string(noteOns) + "\n");
    }
}

// The same twenty seconds with the same host tempo, rendered in very small and very large blocks.
// The note-on times must not depend on how the audio is cut into blocks.
TEST_F(RenderTool, HostTempoAndBlockSizeOptions)
{
    ASSERT_EQ(run("--seconds 20 --host 90 --block 64 --events a.txt").status, 0);
    ASSERT_EQ(run("--seconds 20 --host 90 --block 4096 --events b.txt").status, 0);
    const auto a = readEvents("a.txt");
    const auto b = readEvents("b.txt");
    ASSERT_FALSE(a.empty());
    // The tool's last block (the stop) differs in length; compare the notes before it.
    std::vector<Ev> notesA, notesB;
    // 19 * 48000 is 19 s at 48 kHz, which leaves out the final second where the stop block falls.
    for (const auto& e : a)
        if (e.isNoteOn() && e.sample < 19 * 48000)
            notesA.push_back(e);
    for (const auto& e : b)
        if (e.isNoteOn() && e.sample < 19 * 48000)
            notesB.push_back(e);
    ASSERT_EQ(notesA.size(), notesB.size());
    // Notes are matched by position in the list and may differ by one sample, which allows for
    // rounding of times that land inside a block.
    for (size_t i = 0; i < notesA.size(); ++i)
        EXPECT_NEAR(double(notesA[i].sample), double(notesB[i].sample), 1.0);
}

// Each line of --list-params is tab-separated. For example, the tempo line holds index 3, id
// tempo, name Tempo, the numbers 20, 140 and 60, and the text "60 BPM" for the default.
TEST_F(RenderTool, ListsParametersAndFormatsValues)
{
    const auto r = run("--list-params");
    ASSERT_EQ(r.status, 0);
    const auto lines = linesOf(r.out);
    // One line per entry of params(). Adding a parameter changes the expected count automatically,
    // but it can shift the line checked by index 262.
    ASSERT_EQ(lines.size(), int(qd::vel::params().size()));
    EXPECT_EQ(lines[0], "0\trun\tPlay\t0\t1\t0\tStopped");
    EXPECT_EQ(lines[3], "3\ttempo\tTempo\t20\t140\t60\t60 BPM");
    EXPECT_EQ(lines[262], "262\tl8_drift\tLane 8 Drift\t0\t50\t0\t0.0 cents");

    // --format id=value prints the value's display text and a newline: 432 shows as "432 Hz", and
    // -1 for l4_cc shows as "Off".
    EXPECT_EQ(run("--format ref_pitch=432").out, "432 Hz\n");
    EXPECT_EQ(run("--format l4_cc=-1").out, "Off\n");
}

// Each invocation below must be rejected before anything is written. It must exit with 2, print a
// message prefixed "velmora-render: ", and leave no file beyond the two logs.
TEST_F(RenderTool, BadArgumentsFailWithStatusTwoAndWriteNothing)
{
    const char* bad[] = {
        "--seconds 0 --events e.txt",
        "--seconds abc --events e.txt",
        "--block -5 --events e.txt",
        "--set nope=1 --events e.txt",
        "--set tempo=fast --events e.txt",
        "--frobnicate",
        "--events",
        "--set tempo --events e.txt",
        "--preset 'No Such Preset' --events e.txt",
        "--at 5 --events e.txt",
        "--at -1 l2_loop=1 --events e.txt",
        "--at soon l2_loop=1 --events e.txt",
        "--at 3 nope=1 --events e.txt",
        "--at 3 tempo=fast --events e.txt",
        "--events x.txt --midi x.txt",
        "--midi ./x.mid --wav x.mid",
        "--seconds 1e300 --events e.txt",
        "--preset \"$(printf '\\376\\377x')\" --events e.txt", // not UTF-8
        "--capture 3 --events e.txt",
        "--capture --events e.txt",
        "--capture-dir caps --events e.txt",
        "--seconds 1 --wav out.aiff", // no format has this extension
        "--seconds 1 --wav out.wav --stems s --stems-format xyz",
        "--seconds 1 --stems-format flac --wav out.wav",  // a format for stems not asked for
        "--seconds 1 --sample-rate 44100 --wav out.opus", // Opus has no 44.1 kHz
        "--seconds 1 --quality 5 --wav out.flac",         // lossless: no quality
        "--seconds 1 --quality 11 --wav out.ogg",
        "--seconds 1 --loudness -16 --midi out.mid", // no sound to measure
        "--seconds 1 --loudness -70 --wav out.wav",  // targets from -60 to -5 LUFS
        "--seconds 1 --loudness -4 --wav out.wav",
        "--seconds 1 --loudness loud --wav out.wav",
        "--seconds 1 --stems stderr.txt", // a file, not a folder
        "--seconds 1 --stems ''",
        // A stem would write over another output: the mix, or a lane's notes under any role.
        "--seconds 1 --stems . --wav 'Lane 1 Drone.wav'",
        "--seconds 1 --stems s --stems-format flac --midi 's/../s/Lane 4 Pulse.mid'",
    };
    // All cases share one folder. A file left by one case would also make every later case fail
    // its filesOtherThanOutput check.
    for (const char* args : bad)
    {
        const auto r = run(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("velmora-render: "), std::string::npos) << args;
        EXPECT_EQ(filesOtherThanOutput(), 0) << args;
    }
}

// The folder missing/dir does not exist. Status 1 separates a failure while writing from the
// status 2 given for bad arguments. The error must name the path, and e.txt, which could have been
// written, must not be left either.
TEST_F(RenderTool, UnwritableOutputFailsWithStatusOneAndLeavesNoPartialFile)
{
    const auto r = run("--seconds 5 --events e.txt --midi missing/dir/out.mid");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing/dir/out.mid"), std::string::npos);
    EXPECT_EQ(filesOtherThanOutput(), 0);
}

// "--events -" sends the events to standard output. With run=0 nothing plays, so standard output
// stays empty.
TEST_F(RenderTool, PlayOffRendersSilence)
{
    const auto r = run("--seconds 5 --set run=0 --events -");
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.empty());
}

// Presets are listed as index, category and name. Loading "Monolith" by name and loading index 8
// must give the same channels.
TEST_F(RenderTool, ListsAndLoadsPresetsByNameOrIndex)
{
    const auto list = run("--list-presets");
    ASSERT_EQ(list.status, 0);
    const auto lines = linesOf(list.out);
    // At least 21 presets must be listed, so that index 10 and the later lookups exist.
    ASSERT_GE(lines.size(), 21);
    EXPECT_EQ(lines[0], "0\tAmbient\tFirst Light");
    EXPECT_EQ(lines[10], "10\tSleep\tDeep Sleep");

    // "Monolith" plays two drone lanes, on channels 1 and 2 only.
    for (const char* preset : { "Monolith", "8" })
    {
        // Each pass writes e.txt again, so the events read below belong to the preset of that
        // pass.
        ASSERT_EQ(run(std::string("--seconds 60 --set preview=0 --events e.txt --preset ") + preset)
                      .status,
                  0);
        std::set<int> channels;
        for (const auto& e : readEvents("e.txt"))
            if (e.isNoteOn())
                channels.insert(e.channel() + 1);
        EXPECT_EQ(channels, (std::set<int>{ 1, 2 })) << preset;
    }
}

// The first run saves a preset's state with a changed seed. The second loads it, changes tempo and
// saves again, so the last file must hold the preset, the seed and the new tempo together.
TEST_F(RenderTool, StateFilesComeBackAndSetsApplyLast)
{
    ASSERT_EQ(run("--seconds 1 --preset 'Deep Sleep' --set seed=77 --state-out s.bin").status, 0);
    const auto out = run("--seconds 1 --state-in s.bin --set tempo=90 --state-out t.bin");
    ASSERT_EQ(out.status, 0) << out.err;

    juce::MemoryBlock state;
    ASSERT_TRUE(dir.getChildFile("t.bin").loadFileAsData(state));
    // Parsing starts 8 bytes into the data, where the XML text begins, and it reads up to the
    // first zero byte.
    const auto xml =
        juce::parseXML(juce::String::fromUTF8(static_cast<const char*>(state.getData()) + 8));
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getStringAttribute("presetName"), "Deep Sleep");
    std::map<juce::String, double> values;
    for (auto* param : xml->getChildWithTagNameIterator("PARAM"))
        values[param->getStringAttribute("id")] = param->getDoubleAttribute("value");
    EXPECT_EQ(values["seed"], 77);
    // gentle is never set on the command line, so its value of 1 has to come from the saved "Deep
    // Sleep" preset.
    EXPECT_EQ(values["gentle"], 1);
    EXPECT_EQ(values["tempo"], 90);
    EXPECT_EQ(values["run"], 0) << "the render ends with a stop";

    // A state file the processor rejects is ignored with a warning, as a host would.
    ASSERT_TRUE(dir.getChildFile("bad.bin").replaceWithText("definitely not a state"));
    const auto bad = run("--seconds 1 --state-in bad.bin --events e.txt");
    EXPECT_EQ(bad.status, 0);
    EXPECT_NE(bad.err.find("warning"), std::string::npos);
    // A state file that does not exist is an error with status 1, unlike one that exists but is
    // rejected, which only warns.
    EXPECT_EQ(run("--seconds 1 --state-in missing.bin").status, 1);
}

// A session of 75 seconds with fade-in off and lane 2 sending CC 74. The test expects no notes
// after the first minute, CC 7 falling on five channels, CC 74 only on channel 2, and no note left
// sounding.
TEST_F(RenderTool, SessionEndsAfterAMinuteWithVolumeFallingOnEveryLane)
{
    ASSERT_EQ(run("--seconds 75 --set preview=0 --set session=1 --set fade_in=0 --set l2_cc=74 "
                  "--events e.txt")
                  .status,
              0);
    const auto events = readEvents("e.txt");
    std::map<int, std::vector<int>> volume;
    int lastNoteOn = 0;
    int cc74 = 0;
    for (const auto& e : events)
    {
        if (e.isNoteOn())
            lastNoteOn = int(e.sample);
        // 0xB0 is the control-change type, and controller 7 is channel volume. Each channel's
        // values are kept in the order they were sent.
        if (e.type() == 0xB0 && e.data1 == 7)
            volume[e.channel() + 1].push_back(e.data2);
        if (e.type() == 0xB0 && e.data1 == 74)
        {
            EXPECT_EQ(e.channel(), 1);
            ++cc74;
        }
    }
    EXPECT_LT(lastNoteOn, 60 * 48000);
    EXPECT_GT(cc74, 10) << "a slow curve on channel 2";
    EXPECT_EQ(volume.size(), 5u);
    for (const auto& [channel, values] : volume)
    {
        // Each channel's volume starts at 100 and ends at 1 or below. is_sorted over reverse
        // iterators checks that no value is higher than the one sent before it.
        EXPECT_EQ(values.front(), 100) << channel;
        EXPECT_LE(values.back(), 1) << channel;
        EXPECT_TRUE(std::is_sorted(values.rbegin(), values.rend())) << channel;
    }
    EXPECT_EQ(testing_support::hangingNotes(events), 0);
}

// Loop switched on part-way through a preset, then a timed setting checked against block
// boundaries.
TEST_F(RenderTool, AutomationOverTimeSwitchesALoopWithoutABurst)
{
    // "Black Lake" with the pad's loop switched on at 3 s: its rolled chords stay rolled.
    const auto r = run("--preset 'Black Lake' --seconds 120 --set preview=0 --at 3 l2_loop=1 "
                       "--events e.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto events = readEvents("e.txt");
    std::vector<Ev> pad;
    for (const auto& e : events)
        if (e.channel() == 1)
            pad.push_back(e);
    ASSERT_GT(pad.size(), 20u);
    // A result of 1 means no two pad note-ons share a sample, so switching the loop on did not
    // turn rolled chords into one burst.
    EXPECT_EQ(mostNoteOnsAtOneSample(pad), 1);

    // Settings given for a time take effect at the first block from that time on.
    const auto fade = run("--seconds 20 --set preview=0 --set fade_in=60 --at 10 fade_cc7=0 "
                          "--block 480 --events f.txt");
    ASSERT_EQ(fade.status, 0) << fade.err;
    // Each CC 7 event's sample goes into reset when its value is 100, and into lastFadeStep
    // otherwise, so each ends as the last such sample.
    int64_t lastFadeStep = -1, reset = -1;
    for (const auto& e : readEvents("f.txt"))
        if (e.type() == 0xB0 && e.data1 == 7)
            (e.data2 == 100 ? reset : lastFadeStep) = e.sample;
    // 480000 is 10 s at 48 kHz. Every fade step must come before it, and the reset to 100 must
    // come inside the first 480-sample block that starts at 10 s, which is samples 480000 to
    // 480479.
    EXPECT_LT(lastFadeStep, 480000);
    EXPECT_GE(reset, 480000);
    EXPECT_LT(reset, 480000 + 480);
}

// One looping lane, 13 beats long against 4-beat chords, with humanize off. It is rendered in
// three block sizes, and every size must play the same pitches at the same samples, to within one,
// with no two notes starting together.
TEST_F(RenderTool, RolledLoopPlaysTheSameNotesInEveryBlockSize)
{
    const std::string settings =
        "--seconds 120 --set preview=0 --set l1_on=0 --set l3_on=0 --set l5_on=0 --set l6_on=0 "
        "--set l2_loop=1 --set l2_loop_beats=13 --set chord_beats=4 --set space=1 "
        "--set l2_length=1 --set humanize=0 ";
    std::vector<Ev> reference;
    // The first size, 512, becomes the reference that 64 and 4096 are compared with.
    for (int block : { 512, 64, 4096 })
    {
        const auto r = run(settings + "--block " + std::to_string(block) + " --events e.txt");
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<Ev> notes;
        for (const auto& e : readEvents("e.txt"))
            if (e.isNoteOn())
                notes.push_back(e);
        EXPECT_EQ(mostNoteOnsAtOneSample(notes), 1) << "block " << block;
        // Sorting by pitch, then by sample, makes the comparison independent of the order in which
        // same-sample events were written.
        std::sort(notes.begin(), notes.end(), [](const Ev& a, const Ev& b) {
            return std::tie(a.data1, a.sample) < std::tie(b.data1, b.sample);
        });
        // On the first pass the reference is the list itself, so the comparisons that follow only
        // check it against itself.
        if (reference.empty())
            reference = notes;
        ASSERT_EQ(notes.size(), reference.size()) << "block " << block;
        for (size_t i = 0; i < notes.size(); ++i)
        {
            EXPECT_EQ(notes[i].data1, reference[i].data1) << "block " << block;
            EXPECT_NEAR(double(notes[i].sample), double(reference[i].sample), 1.0)
                << "block " << block;
        }
    }
}

// Outputs named by a symbolic link, a device and a FIFO must be written into, and each must keep
// its kind of file afterwards.
TEST_F(RenderTool, OutputsThatAreNotRegularFilesAreWrittenThrough)
{
    // A link is followed and its target written; the link stays a link.
    const auto target = dir.getChildFile("target.txt");
    ASSERT_TRUE(target.replaceWithText("old"));
    const auto link = dir.getChildFile("link.txt");
    // link becomes a symbolic link pointing at target, and true replaces anything already at that
    // name.
    ASSERT_TRUE(target.createSymbolicLink(link, true));
    auto r = run("--seconds 2 --set preview=0 --events link.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(link.isSymbolicLink());
    // A change from "old" shows the events went through the link into the target.
    EXPECT_NE(target.loadFileAsString(), "old");

    // A device stays the device.
    r = run("--seconds 2 --set preview=0 --events /dev/null");
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat info
    {
    };
    // /dev/null must still be a character device and must not have been replaced by a regular
    // file.
    ASSERT_EQ(::stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));

    // A pipe is written into, with a reader at the other end.
    const auto fifo = dir.getChildFile("pipe.txt").getFullPathName().toStdString();
    // The FIFO is created with owner-only read and write permission.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open for reading and writing, so that neither side's open blocks and the reader
    // sees the end once it is closed, whatever the tool does with the pipe.
    const int held = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    std::string received;
    // The reader copies everything until end of file. It cannot finish until held is closed,
    // because held also counts as a writer.
    std::thread reader([&] {
        std::ifstream in(fifo);
        std::stringstream s;
        s << in.rdbuf();
        received = s.str();
    });
    r = run("--seconds 2 --set preview=0 --events pipe.txt");
    ::close(held);
    // The join comes after close(held). Without the close, the reader would wait for end of file
    // forever.
    reader.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(received.empty());
    // The name must still be a FIFO, not a regular file put in its place.
    ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

namespace
{
/** What a Python script prints about a MIDI file, read with Debian's mido, as JSON. */
/** The options that turn every lane's echoes off: echoes are played but never captured. */
std::string everyLaneWithoutEchoes()
{
    // Builds " --set l1_echoes=0" through " --set l8_echoes=0". Each piece starts with a space so
    // the result can be appended to another option string.
    std::string options;
    for (int lane = 1; lane <= 8; ++lane)
        options += " --set l" + std::to_string(lane) + "_echoes=0";
    return options;
}

// Writes the script to read.py in scratchDir, runs it on midiFile and parses its standard output
// as JSON. If Python fails or prints nothing, the parse gives a var that is neither object nor
// array, which callers check with isObject or isArray.
juce::var readWithMido(const juce::File& midiFile, const juce::File& scratchDir, const char* script)
{
    const auto file = scratchDir.getChildFile("read.py");
    file.replaceWithText(script);
    const auto command = "/usr/bin/python3 '" + file.getFullPathName().toStdString() + "' '"
                         + midiFile.getFullPathName().toStdString() + "'";
    std::string output;
    if (auto* pipe = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
            output += buffer;
        pclose(pipe);
    }
    // The whole output is parsed as one JSON value, so the script must print exactly one.
    return juce::JSON::parse(juce::String(output));
}

/** The format, the tempos and, per track, the note-ons at their ticks. */
juce::var readWithMido(const juce::File& midiFile, const juce::File& scratchDir)
{
    // Tempos come from track 0. For each later track, delta times are summed into absolute ticks,
    // each sounding note-on is recorded as channel, note and tick, and the sorted set of channels
    // seen in that track is kept.
    return readWithMido(
        midiFile, scratchDir,
        "import json, mido, sys\n"
        "f = mido.MidiFile(sys.argv[1])\n"
        "tempos = [m.tempo for m in f.tracks[0] if m.type == 'set_tempo']\n"
        "notes = []\n"
        "channels = []\n"
        "for track in f.tracks[1:]:\n"
        "    tick = 0\n"
        "    seen = set()\n"
        "    for m in track:\n"
        "        tick += m.time\n"
        "        if m.type == 'note_on' and m.velocity > 0:\n"
        "            notes.append([m.channel, m.note, tick])\n"
        "            seen.add(m.channel)\n"
        "    channels.append(sorted(seen))\n"
        "print(json.dumps({'type': f.type, 'ticks': f.ticks_per_beat, 'tempos': tempos,\n"
        "                  'notes': notes, 'channels': channels}))\n");
}
} // namespace

// A 30-second render captured into caps, then read back with mido. Every played note must appear
// at its tick and on its channel, and a second capture in the same minute must get a numbered
// name.
TEST_F(RenderTool, CaptureWritesTheLastMinutesIntoTheFolderAsAnotherReaderSeesThem)
{
    ASSERT_EQ(std::system("/usr/bin/python3 -c 'import mido' 2>/dev/null"), 0)
        << "Debian's python3-mido is missing: run scripts/deps";
    // 30 s at 60 BPM lie inside the last minute; echoes are played but not captured.
    const std::string echoesOff = everyLaneWithoutEchoes();
    // --capture 1 with --capture-dir caps. The echo options are added so that every note played
    // should appear in the capture.
    const auto r = run("--seconds 30 --set preview=0 --set humanize=0" + echoesOff
                       + " --events e.txt --capture 1 --capture-dir caps");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = linesOf(r.out);
    // The tool prints exactly one line, the full path of the file it wrote.
    ASSERT_EQ(lines.size(), 1) << r.out;
    const juce::File written(lines[0]);
    EXPECT_EQ(written.getParentDirectory(), dir.getChildFile("caps"));
    // The name is "Velmora ", the date as four, two and two digits joined by hyphens, a space,
    // hours and minutes joined by a dot, then ".mid".
    EXPECT_TRUE(std::regex_match(written.getFileName().toStdString(),
                                 std::regex(R"(Velmora \d{4}-\d{2}-\d{2} \d{2}\.\d{2}\.mid)")))
        << written.getFileName();
    ASSERT_TRUE(written.existsAsFile());

    const auto file = readWithMido(written, dir);
    ASSERT_TRUE(file.isObject()) << "mido could not read " << written.getFullPathName();
    EXPECT_EQ(int(file["type"]), 1);
    EXPECT_EQ(int(file["ticks"]), 480);
    ASSERT_EQ(file["tempos"].size(), 1);
    // A MIDI tempo is microseconds per quarter note, so 1000000 is one beat per second.
    EXPECT_EQ(int(file["tempos"][0]), 1000000) << "60 BPM";

    // Every note played is in the file, on its channel, at its time from the first onset
    // (a tick is 100 samples at 60 BPM and 48 kHz), one track per channel.
    const auto events = readEvents("e.txt");
    std::multiset<std::tuple<int, int, int>> inFile;
    std::set<int> fileChannels;
    for (const auto& n : *file["notes"].getArray())
        inFile.insert({ int(n[0]), int(n[1]), int(n[2]) });
    for (const auto& track : *file["channels"].getArray())
    {
        // Each track must hold exactly one channel, and a false second from insert means a channel
        // appeared in two tracks.
        ASSERT_EQ(track.size(), 1) << "one channel per track";
        EXPECT_TRUE(fileChannels.insert(int(track[0])).second) << "one track per channel";
    }
    int64_t first = -1;
    std::tuple<int, int, int> firstNote;
    int played = 0;
    for (const auto& e : events)
    {
        if (!e.isNoteOn())
            continue;
        if (first < 0)
        {
            first = e.sample;
            // The first onset is tick 0 in the file, so its channel and pitch are kept to check
            // that exactly one such note sits at tick 0.
            firstNote = { e.channel(), e.data1, 0 };
        }
        ++played;
        // With one tick equal to 100 samples, a note 24050 samples after the first gives 240.5,
        // which lround makes 241. Accepting the tick on either side covers rounding made when the
        // file was written.
        const int tick = int(std::lround(double(e.sample - first) / 100.0));
        const bool found = inFile.count({ e.channel(), e.data1, tick }) > 0
                           || inFile.count({ e.channel(), e.data1, tick - 1 }) > 0
                           || inFile.count({ e.channel(), e.data1, tick + 1 }) > 0;
        EXPECT_TRUE(found) << "channel " << e.channel() + 1 << " note " << e.data1 << " at sample "
                           << e.sample;
        EXPECT_EQ(fileChannels.count(e.channel()), 1u);
    }
    EXPECT_GT(played, 10);
    // The file may hold more sounding notes than were counted here, but never fewer.
    EXPECT_GE(int(inFile.size()), played);
    EXPECT_EQ(inFile.count(firstNote), 1u) << "the first note at tick 0";

    // A second capture within the same minute takes the next number.
    const auto again = run("--seconds 5 --set preview=0 --capture 1 --capture-dir caps");
    ASSERT_EQ(again.status, 0) << again.err;
    const juce::File second(linesOf(again.out)[0]);
    EXPECT_TRUE(second.existsAsFile());
    // The first 24 characters are "Velmora ", the date and the hour and minute. If they match,
    // both captures fell in the same minute and the second must carry "(2)". If not, the minute
    // rolled over and the name is not checked.
    if (second.getFileName().substring(0, 24) == written.getFileName().substring(0, 24))
    {
        EXPECT_EQ(second.getFileName(), written.getFileNameWithoutExtension() + "(2).mid")
            << "same minute";
    }
    // The earlier capture must still exist after the second one is written.
    EXPECT_TRUE(written.existsAsFile());
}

TEST_F(RenderTool, CaptureWithNothingPlayedOrAnUnwritableFolderFailsWithStatusOne)
{
    // Nothing plays with run=0, so the capture fails with status 1, and the caps folder must not
    // be created.
    auto r = run("--seconds 5 --set run=0 --capture 2 --capture-dir caps");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Nothing to capture yet: press Play first"), std::string::npos) << r.err;
    EXPECT_FALSE(dir.getChildFile("caps").exists());

    // "taken" is a regular file, so it cannot be the capture folder. The error names the path the
    // file would have had inside it, the file's text must be unchanged, and no path is printed.
    ASSERT_TRUE(dir.getChildFile("taken").replaceWithText("a file, not a folder"));
    r = run("--seconds 5 --capture 5 --capture-dir taken");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Could not write "
                         + dir.getChildFile("taken").getFullPathName().toStdString() + "/Velmora "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(dir.getChildFile("taken").loadFileAsString(), "a file, not a folder");
    EXPECT_TRUE(r.out.empty()) << "no path printed";
}

TEST_F(RenderTool, CaptureAcrossATempoChangeKeepsEveryNoteWhereItWasPlayed)
{
    ASSERT_EQ(std::system("/usr/bin/python3 -c 'import mido' 2>/dev/null"), 0)
        << "Debian's python3-mido is missing: run scripts/deps";
    // A minute at 60 BPM, then one at 90: mido plays the file through its tempo track.
    const std::string echoesOff = everyLaneWithoutEchoes();
    // --at 60 tempo=90 switches tempo after one minute, and --capture 2 covers both minutes.
    const auto r = run("--seconds 120 --set preview=0 --set humanize=0 --set tempo=60" + echoesOff
                       + " --at 60 tempo=90 --events e.txt --capture 2 --capture-dir caps");
    ASSERT_EQ(r.status, 0) << r.err;
    // Iterating a mido MidiFile merges its tracks and gives each message's time in seconds, taken
    // from the tempo track. Summing those times gives each note's time since the start.
    const auto file = readWithMido(juce::File(linesOf(r.out)[0]), dir,
                                   "import json, mido, sys\n"
                                   "f = mido.MidiFile(sys.argv[1])\n"
                                   "now, notes = 0.0, []\n"
                                   "for m in f:\n"
                                   "    now += m.time\n"
                                   "    if m.type == 'note_on' and m.velocity > 0:\n"
                                   "        notes.append([m.channel, m.note, now])\n"
                                   "print(json.dumps(notes))\n");
    ASSERT_TRUE(file.isArray());
    std::multimap<std::pair<int, int>, double> inFile; // channel and pitch -> seconds
    for (const auto& n : *file.getArray())
        inFile.insert({ { int(n[0]), int(n[1]) }, double(n[2]) });

    // 60 / 90 / 480 is about 1.39 ms, the length of one tick at 90 BPM. It is the tighter bound,
    // and it is used across the whole file.
    const double tick = 60.0 / 90.0 / 480.0; // the shorter of the two tempos' ticks
    int64_t first = -1;
    int played = 0, afterTheChange = 0;
    for (const auto& e : readEvents("e.txt"))
    {
        if (!e.isNoteOn())
            continue;
        // The first onset is time zero, matching the file, whose first note plays at its start.
        first = first < 0 ? e.sample : first;
        const double seconds = double(e.sample - first) / 48000.0;
        // The nearest file time among all notes with the same channel and pitch is used. If there
        // are none, nearest stays at 1e9 and the check fails.
        const auto [from, to] = inFile.equal_range({ e.channel(), e.data1 });
        double nearest = 1e9;
        for (auto it = from; it != to; ++it)
            nearest = std::min(nearest, std::abs(it->second - seconds));
        EXPECT_LE(nearest, tick) << "channel " << e.channel() + 1 << " note " << e.data1
                                 << " played at " << seconds << " s";
        ++played;
        // 61 * 48000 counts notes from one second after the tempo change at 60 s, so the test
        // requires the part after the change to be checked as well.
        afterTheChange += e.sample >= 61 * 48000 ? 1 : 0;
    }
    EXPECT_GT(afterTheChange, 10);
    EXPECT_GE(int(inFile.size()), played);
}
