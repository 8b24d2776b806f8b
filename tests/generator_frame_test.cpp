/*
 * Checks how the generator frames its output in blocks. The tests cover where events land within a
 * block, how the beat clock follows or ignores the host transport, and how stopping, switching
 * lanes off and all-notes-off end sounding notes. Each test builds a Generator, applies settings
 * through configure() and drives it with process() calls of fixed size. It then inspects the
 * returned OutEvent list and accessors such as blockStart(), blockBeats(), laneState() and
 * notes(). The helpers wrap one process() call and count events by their MIDI status nibble.
 */
#include "engine/generator.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

using namespace qd::vel;
using namespace testing_support;

namespace
{
// Runs one process() call of n samples with a Transport built from playing, ppq and bpm and
// returns its events. The list is reserved to Generator::outCapacity first. The defaults describe
// a stopped host at 120 BPM.
std::vector<OutEvent> block(Generator& gen, int n, bool playing = false, double ppq = 0,
                            double bpm = 120)
{
    std::vector<OutEvent> out;
    out.reserve(Generator::outCapacity);
    gen.process(n, Transport{ playing, ppq, bpm }, out);
    return out;
}

// Counts events whose status high nibble equals type, so 0x90 counts note-ons on every channel: a
// status of 0x93 masks to 0x90.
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
    // Draws 10000 values from each distribution; the ASSERTs stop at the first value outside [0,
    // 1) or the first non-finite gauss() instead of flooding the log.
    for (int i = 0; i < 10000; ++i)
    {
        const float u = a.uniform();
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
        ASSERT_TRUE(std::isfinite(a.gauss()));
    }
    // mfac gives 0.5, 1 and 2 at 0, 0.5 and 1: a factor of one at the middle that halves at 0 and
    // doubles at 1.
    EXPECT_FLOAT_EQ(mfac(0), 0.5f);
    EXPECT_FLOAT_EQ(mfac(0.5f), 1.0f);
    EXPECT_FLOAT_EQ(mfac(1), 2.0f);
}

TEST(Frame, OneSampleBlocksPutEverythingAtOffsetZero)
{
    Generator gen;
    configure(gen, { { "fade_in", 5 } });
    std::vector<OutEvent> out;
    int events = 0;
    // 48000 * 3 one-sample calls cover three seconds at 48000 samples a second, each with a
    // default-constructed Transport.
    for (int i = 0; i < 48000 * 3; ++i)
    {
        gen.process(1, {}, out);
        for (const auto& e : out)
        {
            ASSERT_EQ(e.offset, 0);
            ++events;
        }
    }
    // Guards against passing vacuously when no event is produced at all.
    EXPECT_GT(events, 0);
}

TEST(Frame, ControlTicksLieAtAbsoluteSamplePositions)
{
    // The CC7 fade runs at every third tick: 10 per second at floor(k * R / 30).
    const Values s{ { "fade_in", 30 } };
    // The same render at block sizes from 1 to 4096 must put every CC7 on the same absolute grid,
    // so tick positions may not depend on where blocks begin.
    for (int blockSize : { 1, 100, 512, 4096 })
    {
        const auto cc7 = onlyType(render(s, 3, blockSize), 0xB0);
        ASSERT_FALSE(cc7.empty());
        for (const auto& e : cc7)
        {
            ASSERT_EQ(e.data1, 7);
            // k is the tick index rounded up. Sample 4800 gives (144000 + 47999) / 48000 = 3, and
            // 3 * 48000 / 30 = 4800 returns exactly, so a sample off the grid fails the next
            // check.
            const int64_t k = (e.sample * 30 + 47999) / 48000;
            EXPECT_EQ(k * 48000 / 30, e.sample) << "block " << blockSize;
            // Only ticks 0, 3, 6 and so on carry CC7, which is one every tenth of a second.
            EXPECT_EQ(k % 3, 0);
        }
    }
}

TEST(Frame, HostRelocationBeyondAQuarterBeatRestartsTheLanes)
{
    // A jump of 0.3 beats exceeds the quarter-beat limit and must restart the lanes at the new
    // position. A jump of 0.2 must be followed without a restart.
    for (const double jump : { 0.3, 0.2 })
    {
        Generator gen;
        configure(gen, { { "humanize", 0 } });
        const double bpm = 120;
        // At 120 BPM a 512-sample block is 1024 / 48000 ≈ 0.02133 beats. ppq advances by exactly
        // that, so the host looks continuous for all 400 blocks.
        const double beatsPerBlock = 512 * bpm / 60 / 48000;
        double ppq = 0;
        for (int i = 0; i < 400; ++i, ppq += beatsPerBlock)
            block(gen, 512, true, ppq, bpm);
        ASSERT_GT(gen.notes().sounding(0), 0) << "the drone sounds";
        const double droneStart = gen.laneState(0).startBeat;

        const auto out = block(gen, 512, true, ppq + jump, bpm);
        int offsAtZero = 0;
        for (const auto& e : out)
            offsAtZero += (e.status & 0xF0) == 0x80 && e.offset == 0 ? 1 : 0;
        if (jump > 0.25)
        {
            EXPECT_GT(offsAtZero, 0);
            EXPECT_DOUBLE_EQ(gen.laneState(0).startBeat, ppq + jump);
            EXPECT_DOUBLE_EQ(gen.chordStart(), ppq + jump);
        }
        else
        {
            EXPECT_EQ(offsAtZero, 0);
            EXPECT_DOUBLE_EQ(gen.laneState(0).startBeat, droneStart);
            EXPECT_DOUBLE_EQ(gen.blockStart(), ppq + jump) << "followed smoothly";
        }
    }
}

TEST(Frame, FreeTempoChangeKeepsTheBeatContinuous)
{
    Generator gen;
    configure(gen, {});
    for (int i = 0; i < 100; ++i)
        block(gen, 512);
    // The beat where the last block at the default tempo ended, and so where the next block must
    // begin.
    const double expectedStart = gen.blockStart() + gen.blockBeats();
    configure(gen, { { "tempo", 90 } });
    block(gen, 512);
    EXPECT_NEAR(gen.blockStart(), expectedStart, 1e-9);
    // 512 * 90 / 60 / 48000 = 0.016 beats per block at the new tempo.
    EXPECT_NEAR(gen.blockBeats(), 512 * 90.0 / 60.0 / 48000.0, 1e-12);
    block(gen, 512);
    EXPECT_NEAR(gen.blockStart(), expectedStart + 512 * 90.0 / 60.0 / 48000.0, 1e-9);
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
    // After the loop, ppq is already one block past the last host block's start, which is where
    // that block ended.
    EXPECT_NEAR(gen.blockStart(), ppq, 1e-9);
    EXPECT_TRUE(gen.isStarted());
}

TEST(Frame, PlayOffEndsEverySoundingNoteAtOnce)
{
    Generator gen;
    configure(gen, {});
    for (int i = 0; i < 2000; ++i)
        block(gen, 512);
    // Counted before stopping so the note-offs can be matched one for one.
    const int sounding = gen.notes().soundingTotal();
    ASSERT_GT(sounding, 0);

    configure(gen, { { "run", 0 } });
    const auto out = block(gen, 512);
    EXPECT_EQ(countType(out, 0x80), sounding);
    for (const auto& e : out)
        EXPECT_EQ(e.offset, 0);
    EXPECT_TRUE(gen.notes().pendingEvents().empty());
    EXPECT_FALSE(gen.isStarted());
    EXPECT_FALSE(gen.display().running);
    // Once stopped, later blocks emit nothing.
    EXPECT_TRUE(block(gen, 512).empty());
}

TEST(Frame, HostStoppedWithoutPlayWhenStoppedHalts)
{
    Generator gen;
    // With run_stopped at 0, a stopped host gives silence and no start; the first block with the
    // host playing starts the generator.
    configure(gen, { { "run_stopped", 0 } });
    EXPECT_TRUE(block(gen, 512, false).empty());
    EXPECT_FALSE(gen.isStarted());
    block(gen, 512, true, 0, 120);
    EXPECT_TRUE(gen.isStarted());
}

TEST(Frame, SchedulerHandlesAtMost512EventsPerBlock)
{
    Values s{ { "humanize", 0 } };
    for (int n = 1; n <= 8; ++n)
    {
        // Setting keys are 1-based, from l1_ to l8_, while laneState() and OutEvent::lane count
        // from 0.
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
    // Of the 640 due note-ons, only 512 go out in this block.
    EXPECT_EQ(countType(out, 0x90), 512);
    double earliest = 1e9;
    for (int lane = 0; lane < numLanes; ++lane)
        earliest = std::min(earliest, gen.laneState(lane).nextBeat);
    EXPECT_LT(earliest, gen.blockStart() + gen.blockBeats()) << "events left for the next block";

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
    ASSERT_GT(gen.notes().sounding(0), 0);
    const int otherLanes = gen.notes().sounding(1);
    configure(gen, { { "l1_on", 0 } });
    const auto out = block(gen, 512);
    for (const auto& e : out)
    {
        // Lane 0's note-offs at the block start must carry channel nibble 0.
        if ((e.status & 0xF0) == 0x80 && e.offset == 0 && e.lane == 0)
        {
            EXPECT_EQ(e.status & 0x0F, 0);
        }
    }
    for (const auto& p : gen.notes().pendingEvents())
    {
        EXPECT_NE(p.lane, 0);
    }
    EXPECT_EQ(gen.notes().sounding(0), 0);
    EXPECT_FALSE(gen.laneState(0).active);
    // Compares only whether lane 1 still sounds, since its count may change during the block.
    EXPECT_EQ(gen.notes().sounding(1) > 0, otherLanes > 0);
}

TEST(Frame, DisplayIsPublishedWhileRunning)
{
    Generator gen;
    configure(gen, {});
    for (int i = 0; i < 100; ++i)
        block(gen, 512);
    EXPECT_TRUE(gen.display().running);
    EXPECT_FALSE(gen.display().ended);
    // 100 blocks of 512 samples is 51200 / 48000 ≈ 1.067 seconds; 60 is the default tempo.
    EXPECT_NEAR(gen.display().seconds, 100 * 512 / 48000.0, 1e-4);
    EXPECT_STREQ(gen.display().chordName, gen.chord().name.c_str());
    EXPECT_DOUBLE_EQ(gen.display().bpm, 60);
    for (float phase : gen.display().lanePhase)
    {
        EXPECT_GE(phase, 0.0f);
        EXPECT_LT(phase, 1.0f);
    }
}

TEST(Frame, AllNotesOffEndsTheSoundingNotesWithoutMovingTheClock)
{
    Generator gen;
    // Eight echoes on lane 5 keep events queued, so clearing the queue is tested too.
    configure(gen, { { "l5_echoes", 8 } });
    for (int i = 0; i < 2000; ++i)
        block(gen, 512);
    const int sounding = gen.notes().soundingTotal();
    ASSERT_GT(sounding, 0);
    ASSERT_FALSE(gen.notes().pendingEvents().empty());
    const auto samples = gen.sampleCount();
    const double nextStart = gen.blockStart() + gen.blockBeats();

    std::vector<OutEvent> out(1); // the note-offs come after what the list holds
    gen.allNotesOff(out);
    // The one entry already in the list, plus one note-off per sounding note.
    ASSERT_EQ(int(out.size()), 1 + sounding);
    for (size_t i = 1; i < out.size(); ++i)
    {
        EXPECT_EQ(out[i].status & 0xF0, 0x80);
        EXPECT_EQ(out[i].offset, 0);
        EXPECT_LT(out[i].lane, numLanes);
    }
    EXPECT_EQ(gen.notes().soundingTotal(), 0);
    EXPECT_TRUE(gen.notes().pendingEvents().empty());
    EXPECT_EQ(gen.sampleCount(), samples);

    EXPECT_EQ(countType(block(gen, 512), 0x80), 0) << "nothing is ended twice";
    EXPECT_NEAR(gen.blockStart(), nextStart, 1e-9) << "the clock goes on where it was";
}
