// End to end through the command-line tool: the real processor driven by a simulated host.
#include "tests/test_support.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using testing_support::Ev;

namespace
{
struct Result
{
    int status;
    std::string out;
    std::string err;
};

class RenderTool : public ::testing::Test
{
protected:
    juce::TemporaryFile scratch;
    juce::File dir;

    void SetUp() override
    {
        dir = scratch.getFile();
        dir.createDirectory();
    }
    void TearDown() override { dir.deleteRecursively(); }

    Result run(const std::string& args)
    {
        const auto out = dir.getChildFile("stdout.txt").getFullPathName().toStdString();
        const auto err = dir.getChildFile("stderr.txt").getFullPathName().toStdString();
        const std::string command = "cd '" + dir.getFullPathName().toStdString() + "' && '"
                                    + VELMORA_RENDER_PATH + "' " + args + " >'" + out + "' 2>'"
                                    + err + "'";
        const int raw = std::system(command.c_str());
        return { WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err) };
    }

    static std::string slurp(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::vector<Ev> readEvents(const std::string& name)
    {
        std::vector<Ev> events;
        std::ifstream in(dir.getChildFile(name).getFullPathName().toStdString());
        Ev e{};
        while (in >> e.sample >> e.status >> e.data1 >> e.data2)
            events.push_back(e);
        return events;
    }

    int filesOtherThanOutput() const
    {
        int count = 0;
        for (const auto& f : dir.findChildFiles(juce::File::findFilesAndDirectories, false, "*"))
            count += f.getFileName().startsWith("std") ? 0 : 1;
        return count;
    }
};
} // namespace

TEST_F(RenderTool, TenMinutesOfDefaultsPlayTheDroneOnChannelOneWithEveryNoteEnded)
{
    const auto r = run("--seconds 600 --events events.txt --midi out.mid");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto events = readEvents("events.txt");
    ASSERT_FALSE(events.empty());
    int droneNotes = 0;
    for (const auto& e : events)
        droneNotes += e.isNoteOn() && e.channel() == 0 ? 1 : 0;
    EXPECT_GT(droneNotes, 10);
    EXPECT_EQ(testing_support::hangingNotes(events), 0);
    for (size_t i = 1; i < events.size(); ++i)
        ASSERT_LE(events[i - 1].sample, events[i].sample);

    // The MIDI file holds the same notes: a tempo track, then one track per channel used.
    juce::MidiFile midi;
    juce::FileInputStream stream(dir.getChildFile("out.mid"));
    ASSERT_TRUE(midi.readFrom(stream));
    EXPECT_EQ(midi.getTimeFormat(), 480);
    std::set<int> channels;
    int noteOns = 0;
    for (const auto& e : events)
    {
        channels.insert(e.channel());
        noteOns += e.isNoteOn() ? 1 : 0;
    }
    ASSERT_EQ(midi.getNumTracks(), int(channels.size()) + 1);
    int fileNoteOns = 0;
    for (int t = 1; t < midi.getNumTracks(); ++t)
        for (const auto* m : *midi.getTrack(t))
            fileNoteOns += m->message.isNoteOn() ? 1 : 0;
    EXPECT_EQ(fileNoteOns, noteOns);
}

TEST_F(RenderTool, HostTempoAndBlockSizeOptions)
{
    ASSERT_EQ(run("--seconds 20 --host 90 --block 64 --events a.txt").status, 0);
    ASSERT_EQ(run("--seconds 20 --host 90 --block 4096 --events b.txt").status, 0);
    const auto a = readEvents("a.txt");
    const auto b = readEvents("b.txt");
    ASSERT_FALSE(a.empty());
    // The tool's last block (the stop) differs in length; compare the notes before it.
    std::vector<Ev> notesA, notesB;
    for (const auto& e : a)
        if (e.isNoteOn() && e.sample < 19 * 48000)
            notesA.push_back(e);
    for (const auto& e : b)
        if (e.isNoteOn() && e.sample < 19 * 48000)
            notesB.push_back(e);
    ASSERT_EQ(notesA.size(), notesB.size());
    for (size_t i = 0; i < notesA.size(); ++i)
        EXPECT_NEAR(double(notesA[i].sample), double(notesB[i].sample), 1.0);
}

TEST_F(RenderTool, ListsParametersAndFormatsValues)
{
    const auto r = run("--list-params");
    ASSERT_EQ(r.status, 0);
    juce::StringArray lines;
    lines.addLines(r.out);
    lines.removeEmptyStrings();
    ASSERT_EQ(lines.size(), 263);
    EXPECT_EQ(lines[0], "0\trun\tPlay\t0\t1\t0\tStopped");
    EXPECT_EQ(lines[3], "3\ttempo\tTempo\t20\t140\t60\t60 BPM");
    EXPECT_EQ(lines[262], "262\tl8_drift\tLane 8 Drift\t0\t50\t0\t0.0 cents");

    EXPECT_EQ(run("--format ref_pitch=432").out, "432 Hz\n");
    EXPECT_EQ(run("--format l4_cc=-1").out, "Off\n");
}

TEST_F(RenderTool, BadArgumentsFailWithStatusTwoAndWriteNothing)
{
    const char* bad[] = {
        "--seconds 0 --events e.txt",      "--seconds abc --events e.txt",
        "--block -5 --events e.txt",       "--set nope=1 --events e.txt",
        "--set tempo=fast --events e.txt", "--frobnicate",
        "--events",                        "--set tempo --events e.txt",
        "--preset 'No Such Preset' --events e.txt",
    };
    for (const char* args : bad)
    {
        const auto r = run(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("velmora-render: "), std::string::npos) << args;
        EXPECT_EQ(filesOtherThanOutput(), 0) << args;
    }
}

TEST_F(RenderTool, UnwritableOutputFailsWithStatusOneAndLeavesNoPartialFile)
{
    const auto r = run("--seconds 5 --events e.txt --midi missing/dir/out.mid");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing/dir/out.mid"), std::string::npos);
    EXPECT_EQ(filesOtherThanOutput(), 0);
}

TEST_F(RenderTool, PlayOffRendersSilence)
{
    ASSERT_EQ(run("--seconds 5 --set run=0 --events - ").status, 0);
    EXPECT_TRUE(run("--seconds 5 --set run=0 --events -").out.empty());
}
