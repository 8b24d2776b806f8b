#include "engine/generator.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

using namespace qd::vel;
using namespace testing_support;

namespace
{
Values allLanesOff()
{
    Values s{ { "humanize", 0 } };
    for (int n = 1; n <= 8; ++n)
        s["l" + std::to_string(n) + "_on"] = 0;
    return s;
}

/** A started generator with every lane off, so notes can be placed by hand. */
void startSilent(Generator& gen, Values extra = {})
{
    auto s = allLanesOff();
    for (const auto& [k, v] : extra)
        s[k] = v;
    configure(gen, s);
    std::vector<OutEvent> out;
    gen.process(480, false, 0, 120, out);
    gen.eventBeat = gen.blockStart;
}

std::vector<OutEvent> emitAll(Generator& gen, double upTo)
{
    gen.out.clear();
    gen.emitPending(upTo);
    return gen.out;
}

std::vector<OutEvent> block(Generator& gen, int n, bool playing = false, double ppq = 0,
                            double bpm = 120)
{
    std::vector<OutEvent> out;
    out.reserve(Generator::outCapacity);
    gen.process(n, playing, ppq, bpm, out);
    return out;
}

int countType(const std::vector<OutEvent>& out, int type)
{
    int count = 0;
    for (const auto& e : out)
        count += (e.status & 0xF0) == type ? 1 : 0;
    return count;
}
} // namespace

TEST(Rng, SeedingAndRanges)
{
    Rng a, b;
    a.seed(0);
    b.seed(1);
    EXPECT_EQ(a.state, b.state) << "seed 0 counts as 1";
    for (int i = 0; i < 10000; ++i)
    {
        const float u = a.uniform();
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
        ASSERT_TRUE(std::isfinite(a.gauss()));
    }
    EXPECT_FLOAT_EQ(mfac(0), 0.5f);
    EXPECT_FLOAT_EQ(mfac(0.5f), 1.0f);
    EXPECT_FLOAT_EQ(mfac(1), 2.0f);
}

TEST(PendingQueue, NoteOffBeforeNoteOnAtTheSameBeat)
{
    Generator gen;
    startSilent(gen, { { "l1_on", 0 } });
    const double b = gen.blockStart + 0.5;
    gen.note(0, b, 60, 100, 1.0);
    gen.note(0, b + 1.0, 60, 90, 1.0); // starts exactly when the first ends
    const auto out = emitAll(gen, b + 10);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].status, 0x90);
    EXPECT_EQ(out[1].status, 0x80) << "the first note ends before the second starts";
    EXPECT_EQ(out[2].status, 0x90);
    EXPECT_EQ(out[2].data2, 90);
    EXPECT_EQ(out[3].status, 0x80);
}

TEST(PendingQueue, RetriggerAcrossLanesSharingAChannel)
{
    Generator gen;
    startSilent(gen, { { "l2_channel", 1 } });
    const double b = gen.blockStart;
    gen.note(0, b, 64, 100, 2.0);
    gen.note(1, b + 1.0, 64, 80, 2.0);
    const auto out = emitAll(gen, b + 10);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].status, 0x90);
    EXPECT_EQ(out[0].lane, 0);
    // The second note cuts the first: its note-off carries the first note's lane.
    EXPECT_EQ(out[1].status, 0x80);
    EXPECT_EQ(out[1].lane, 0);
    EXPECT_EQ(out[2].status, 0x90);
    EXPECT_EQ(out[2].lane, 1);
    // The first note's own note-off (beat b + 2) is dropped; the second ends at b + 3.
    EXPECT_EQ(out[3].status, 0x80);
    EXPECT_EQ(out[3].lane, 1);
    EXPECT_EQ(gen.held[0][64], 0);
}

TEST(PendingQueue, RejectsUnplayableNotes)
{
    Generator gen;
    startSilent(gen);
    gen.note(0, gen.blockStart, 128, 100, 1.0);
    gen.note(0, gen.blockStart, -1, 100, 1.0);
    gen.note(0, gen.blockStart, 60, 100, 0.0);
    EXPECT_TRUE(gen.pending.empty());
}

TEST(PendingQueue, FullQueueDropsWholeNotesAndNeverHangs)
{
    Generator gen;
    startSilent(gen, { { "l1_echoes", 8 }, { "l1_echo_decay", 0.95f } });
    const double b = gen.blockStart;
    for (int i = 0; i < 2000; ++i)
        gen.note(0, b + i * 0.001, 20 + i % 100, 100, 50.0);
    EXPECT_LE(gen.pending.size(), Generator::pendingCapacity);
    EXPECT_GT(gen.droppedNotes, 0);
    EXPECT_EQ(gen.pending.capacity(), Generator::pendingCapacity) << "the queue never grew";

    std::vector<Ev> events;
    for (int round = 0; round < 20; ++round)
        for (const auto& e : emitAll(gen, b + 10 * (round + 1)))
            events.push_back({ 0, e.status, e.data1, e.data2, e.lane });
    EXPECT_EQ(hangingNotes(events), 0);
    EXPECT_TRUE(gen.pending.empty());
}

TEST(Frame, OneSampleBlocksPutEverythingAtOffsetZero)
{
    Generator gen;
    configure(gen, { { "fade_in", 5 } });
    std::vector<OutEvent> out;
    int events = 0;
    for (int i = 0; i < 48000 * 3; ++i)
    {
        gen.process(1, false, 0, 120, out);
        for (const auto& e : out)
        {
            ASSERT_EQ(e.offset, 0);
            ++events;
        }
    }
    EXPECT_GT(events, 0);
}

TEST(Frame, ControlTicksLieAtAbsoluteSamplePositions)
{
    // The CC7 fade runs at every third tick: 10 per second at floor(k * R / 30).
    const Values s{ { "fade_in", 30 } };
    for (int blockSize : { 1, 100, 512, 4096 })
    {
        const auto cc7 = onlyType(render(s, 3, blockSize), 0xB0);
        ASSERT_FALSE(cc7.empty());
        for (const auto& e : cc7)
        {
            ASSERT_EQ(e.data1, 7);
            const int64_t k = (e.sample * 30 + 47999) / 48000;
            EXPECT_EQ(k * 48000 / 30, e.sample) << "block " << blockSize;
            EXPECT_EQ(k % 3, 0);
        }
    }
}

TEST(Frame, HostRelocationBeyondAQuarterBeatRestartsTheLanes)
{
    for (const double jump : { 0.3, 0.2 })
    {
        Generator gen;
        configure(gen, { { "humanize", 0 } });
        const double bpm = 120;
        const double beatsPerBlock = 512 * bpm / 60 / 48000;
        double ppq = 0;
        for (int i = 0; i < 400; ++i, ppq += beatsPerBlock)
            block(gen, 512, true, ppq, bpm);
        ASSERT_GT(gen.laneState[0].activeNotes, 0) << "the drone sounds";
        const double droneStart = gen.laneState[0].startBeat;

        const auto out = block(gen, 512, true, ppq + jump, bpm);
        int offsAtZero = 0;
        for (const auto& e : out)
            offsAtZero += (e.status & 0xF0) == 0x80 && e.offset == 0 ? 1 : 0;
        if (jump > 0.25)
        {
            EXPECT_GT(offsAtZero, 0);
            EXPECT_DOUBLE_EQ(gen.laneState[0].startBeat, ppq + jump);
            EXPECT_DOUBLE_EQ(gen.chordStart, ppq + jump);
        }
        else
        {
            EXPECT_EQ(offsAtZero, 0);
            EXPECT_DOUBLE_EQ(gen.laneState[0].startBeat, droneStart);
            EXPECT_DOUBLE_EQ(gen.blockStart, ppq + jump) << "followed smoothly";
        }
    }
}

TEST(Frame, FreeTempoChangeKeepsTheBeatContinuous)
{
    Generator gen;
    configure(gen, {});
    for (int i = 0; i < 100; ++i)
        block(gen, 512);
    const double expectedStart = gen.nextBlockBeat;
    configure(gen, { { "tempo", 90 } });
    block(gen, 512);
    EXPECT_NEAR(gen.blockStart, expectedStart, 1e-9);
    EXPECT_NEAR(gen.blockBeats, 512 * 90.0 / 60.0 / 48000.0, 1e-12);
    block(gen, 512);
    EXPECT_NEAR(gen.blockStart, expectedStart + 512 * 90.0 / 60.0 / 48000.0, 1e-9);
}

TEST(Frame, HostStopContinuesInFreeTime)
{
    Generator gen;
    configure(gen, { { "tempo", 100 } });
    double ppq = 0;
    const double beatsPerBlock = 512 * 100.0 / 60 / 48000;
    for (int i = 0; i < 50; ++i, ppq += beatsPerBlock)
        block(gen, 512, true, ppq, 100);
    block(gen, 512, false, 0, 120); // host stopped, "Play With Host Stopped" on
    EXPECT_NEAR(gen.blockStart, ppq, 1e-9);
    EXPECT_TRUE(gen.started);
}

TEST(Frame, PlayOffEndsEverySoundingNoteAtOnce)
{
    Generator gen;
    configure(gen, {});
    for (int i = 0; i < 2000; ++i)
        block(gen, 512);
    int sounding = 0;
    for (auto& channel : gen.held)
        for (int tag : channel)
            sounding += tag != 0 ? 1 : 0;
    ASSERT_GT(sounding, 0);

    configure(gen, { { "run", 0 } });
    const auto out = block(gen, 512);
    EXPECT_EQ(countType(out, 0x80), sounding);
    for (const auto& e : out)
        EXPECT_EQ(e.offset, 0);
    EXPECT_TRUE(gen.pending.empty());
    EXPECT_FALSE(gen.started);
    EXPECT_FALSE(gen.display.running);
    EXPECT_TRUE(block(gen, 512).empty());
}

TEST(Frame, HostStoppedWithoutPlayWhenStoppedHalts)
{
    Generator gen;
    configure(gen, { { "run_stopped", 0 } });
    EXPECT_TRUE(block(gen, 512, false).empty());
    EXPECT_FALSE(gen.started);
    block(gen, 512, true, 0, 120);
    EXPECT_TRUE(gen.started);
}

TEST(Frame, SchedulerHandlesAtMost512EventsPerBlock)
{
    Values s{ { "humanize", 0 } };
    for (int n = 1; n <= 8; ++n)
    {
        const auto lane = "l" + std::to_string(n) + "_";
        s[lane + "on"] = 1;
        s[lane + "role"] = 6; // Pulse
        s[lane + "rate"] = 4; // 1/8 beat
        s[lane + "eu_pulses"] = 8;
        s[lane + "loop"] = 0;
        s[lane + "echoes"] = 0;
    }
    Generator gen;
    configure(gen, s);
    // 10 seconds at 60 BPM: 80 events per lane, 640 in all, in one block.
    auto out = block(gen, 480000);
    EXPECT_EQ(countType(out, 0x90), 512);
    double earliest = 1e9;
    for (const auto& lane : gen.laneState)
        earliest = std::min(earliest, lane.nextBeat);
    EXPECT_LT(earliest, gen.blockStart + gen.blockBeats) << "events left for the next block";

    // The leftovers are played in the next block, starting at its first sample.
    out = block(gen, 4800);
    ASSERT_FALSE(out.empty());
    int atZero = 0;
    for (const auto& e : out)
        atZero += (e.status & 0xF0) == 0x90 && e.offset == 0 ? 1 : 0;
    EXPECT_GT(atZero, 100);
}

TEST(Frame, LaneSwitchedOffEndsItsNotesOnly)
{
    Generator gen;
    configure(gen, {});
    for (int i = 0; i < 1000; ++i)
        block(gen, 512);
    ASSERT_GT(gen.laneState[0].activeNotes, 0);
    const int otherLanes = gen.laneState[1].activeNotes;
    configure(gen, { { "l1_on", 0 } });
    const auto out = block(gen, 512);
    for (const auto& e : out)
    {
        if ((e.status & 0xF0) == 0x80 && e.offset == 0 && e.lane == 0)
        {
            EXPECT_EQ(e.status & 0x0F, 0);
        }
    }
    for (const auto& p : gen.pending)
    {
        EXPECT_NE(p.lane, 0);
    }
    EXPECT_EQ(gen.laneState[0].activeNotes, 0);
    EXPECT_FALSE(gen.laneState[0].active);
    EXPECT_EQ(gen.laneState[1].activeNotes > 0, otherLanes > 0);
}

TEST(Frame, DisplayIsPublishedWhileRunning)
{
    Generator gen;
    configure(gen, {});
    for (int i = 0; i < 100; ++i)
        block(gen, 512);
    EXPECT_TRUE(gen.display.running);
    EXPECT_FALSE(gen.display.ended);
    EXPECT_NEAR(gen.display.seconds, 100 * 512 / 48000.0, 1e-4);
    EXPECT_STREQ(gen.display.chordName, gen.chord.name.c_str());
    for (float phase : gen.display.lanePhase)
    {
        EXPECT_GE(phase, 0.0f);
        EXPECT_LT(phase, 1.0f);
    }
}
