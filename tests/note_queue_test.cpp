// The note bookkeeping: the pending queue's order, retriggers and merges of one pitch, the
// fixed capacities, and ending notes.
#include "engine/note_queue.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace qd::vel;
using namespace testing_support;

namespace
{
/** At 60 BPM and 48 kHz a beat is 48 000 samples. */
constexpr int samplesPerBeat = 48000;

/** `beats` beats from `startBeat`, on a clock anchored at beat 0, sample 0. */
Block blockAt(double startBeat, double beats)
{
    Block block;
    block.firstSample = int64_t(startBeat * samplesPerBeat);
    block.samples = int(beats * samplesPerBeat);
    block.startBeat = startBeat;
    block.endBeat = startBeat + beats;
    block.beats = beats;
    block.tempo = 60;
    block.sampleRate = 48000;
    block.anchor = { 0, 0, 60 };
    return block;
}

/** Emits everything due in one block and returns the block's events. */
std::vector<OutEvent> emitBlock(NoteQueue& queue, double startBeat, double beats)
{
    const Block block = blockAt(startBeat, beats);
    queue.startOutput(block.samples);
    queue.emitUpTo(block.endBeat, block);
    return queue.output();
}

/** The block's events at absolute sample positions. */
std::vector<Ev> absolute(const std::vector<OutEvent>& out, double startBeat)
{
    std::vector<Ev> events;
    for (const auto& e : out)
        events.push_back(
            { int64_t(startBeat * samplesPerBeat) + e.offset, e.status, e.data1, e.data2, e.lane });
    return events;
}
} // namespace

TEST(NoteQueue, NoteOffBeforeNoteOnAtTheSameBeat)
{
    NoteQueue queue;
    queue.add(1.5, 0, 60, 90, 0, 1.0); // added first, starts where the other ends
    queue.add(0.5, 0, 60, 100, 0, 1.0);
    const auto out = emitBlock(queue, 0, 10);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].status, 0x90);
    EXPECT_EQ(out[0].data2, 100);
    EXPECT_EQ(out[1].status, 0x80) << "the first note ends before the second starts";
    EXPECT_EQ(out[1].offset, out[2].offset);
    EXPECT_EQ(out[2].status, 0x90);
    EXPECT_EQ(out[2].data2, 90);
    EXPECT_EQ(out[3].status, 0x80);
    EXPECT_EQ(queue.soundingTotal(), 0);
}

TEST(NoteQueue, NotesOfOneBeatLeaveInTheOrderTheyWereQueued)
{
    NoteQueue queue;
    for (int pitch : { 64, 60, 67, 62 })
        queue.add(1.0, 0, pitch, 100, 0, 1.0);
    std::vector<int> ons, offs;
    for (const auto& e : emitBlock(queue, 0, 10))
        ((e.status & 0xF0) == 0x90 ? ons : offs).push_back(e.data1);
    EXPECT_EQ(ons, (std::vector<int>{ 64, 60, 67, 62 }));
    EXPECT_EQ(offs, (std::vector<int>{ 64, 60, 67, 62 }));
}

TEST(NoteQueue, RetriggerAcrossLanesSharingAChannel)
{
    NoteQueue queue;
    queue.add(0.0, 0, 64, 100, 0, 2.0);
    queue.add(1.0, 0, 64, 80, 1, 2.0);
    const auto out = emitBlock(queue, 0, 10);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].status, 0x90);
    EXPECT_EQ(out[0].lane, 0);
    // The second note cuts the first: its note-off carries the first note's lane, so that the
    // first lane's direct output and preview voice are released.
    EXPECT_EQ(out[1].status, 0x80);
    EXPECT_EQ(out[1].lane, 0);
    EXPECT_EQ(out[1].offset, samplesPerBeat);
    EXPECT_EQ(out[2].status, 0x90);
    EXPECT_EQ(out[2].lane, 1);
    // The first note's own note-off (beat 2) is dropped; the second ends at beat 3.
    EXPECT_EQ(out[3].status, 0x80);
    EXPECT_EQ(out[3].lane, 1);
    EXPECT_EQ(out[3].offset, 3 * samplesPerBeat);
    EXPECT_EQ(queue.heldTag(0, 64), 0);
}

TEST(NoteQueue, TwoNotesOfOnePitchOnOneSampleAreOneNote)
{
    // Whichever comes first in the queue, the merged note lasts as long as the longer one and
    // belongs to its lane.
    for (const bool longerFirst : { false, true })
    {
        NoteQueue queue;
        const int shortLane = 0, longLane = 1;
        if (longerFirst)
            queue.add(1.0, 2, 60, 100, longLane, 3.0);
        queue.add(1.0, 2, 60, 100, shortLane, 1.0);
        if (!longerFirst)
            queue.add(1.0, 2, 60, 100, longLane, 3.0);

        const auto first = emitBlock(queue, 0, 2);
        ASSERT_EQ(first.size(), 1u) << "one note-on, and no note of no length";
        EXPECT_EQ(first[0].status, 0x92);
        EXPECT_EQ(queue.sounding(longLane), 1);
        EXPECT_EQ(queue.sounding(shortLane), 0);

        const auto rest = emitBlock(queue, 2, 8);
        ASSERT_EQ(rest.size(), 1u);
        EXPECT_EQ(rest[0].status, 0x82);
        EXPECT_EQ(rest[0].lane, longLane);
        EXPECT_EQ(rest[0].offset, 2 * samplesPerBeat) << "at beat 4, the longer note's end";
        EXPECT_TRUE(queue.pendingEvents().empty());
    }
}

TEST(NoteQueue, RejectsUnplayableNotes)
{
    NoteQueue queue;
    EXPECT_FALSE(queue.add(0, 0, 128, 100, 0, 1.0));
    EXPECT_FALSE(queue.add(0, 0, -1, 100, 0, 1.0));
    EXPECT_FALSE(queue.add(0, 0, 60, 100, 0, 0.0));
    EXPECT_TRUE(queue.pendingEvents().empty());
    EXPECT_EQ(queue.droppedNotes(), 0) << "not played is not dropped";
}

TEST(NoteQueue, EventsLeaveInTimeOrderWhateverOrderTheyCameIn)
{
    // Notes added out of order between blocks, each on a pitch of its own, in 100 blocks of one
    // beat: every note comes out once, note-on before note-off, the block's events in time.
    NoteQueue queue;
    Rng rng;
    rng.seed(7);
    std::map<int, int64_t> onAt;
    std::map<int, int64_t> offAt;
    int added = 0;
    for (int beat = 0; beat < 100; ++beat)
    {
        for (int n = 0; n < 5 && added < 128; ++n, ++added)
        {
            const double on = beat + 1 + rng.uniform() * 20;
            ASSERT_TRUE(queue.add(on, 0, added, 100, 0, 0.1 + rng.uniform() * 10));
        }
        const auto events = absolute(emitBlock(queue, beat, 1), beat);
        for (size_t i = 0; i < events.size(); ++i)
        {
            const auto& e = events[i];
            if (i > 0)
            {
                EXPECT_LE(events[i - 1].sample, e.sample);
            }
            EXPECT_EQ(e.sample / samplesPerBeat, beat) << "inside its block";
            auto& at = e.isNoteOn() ? onAt : offAt;
            EXPECT_EQ(at.count(e.data1), 0u) << "once";
            at[e.data1] = e.sample;
        }
    }
    EXPECT_EQ(onAt.size(), 128u);
    EXPECT_EQ(offAt.size(), 128u);
    for (const auto& [pitch, sample] : onAt)
        EXPECT_LT(sample, offAt[pitch]);
    EXPECT_TRUE(queue.pendingEvents().empty());
}

TEST(NoteQueue, AnEventRoundingOntoTheNextBlockGoesOutThere)
{
    NoteQueue queue;
    const Block first = blockAt(0, 100.0 / samplesPerBeat); // 100 samples
    // A hair before the block's end in beats, but on its 100th sample.
    queue.add(first.endBeat - 1e-12, 0, 60, 100, 0, 1.0);
    queue.startOutput(first.samples);
    queue.emitUpTo(first.endBeat, first);
    EXPECT_TRUE(queue.output().empty());

    const auto next = emitBlock(queue, first.endBeat, 100.0 / samplesPerBeat);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].offset, 0);
}

TEST(NoteQueue, FullQueueDropsWholeNotesAndNeverHangs)
{
    NoteQueue queue;
    const int notes = 3000; // more than the queue's 2048 note-on and note-off pairs
    int accepted = 0;
    for (int i = 0; i < notes; ++i)
        accepted += queue.add(i * 0.001, i % 16, 20 + i % 100, 100, i % 8, 50.0) ? 1 : 0;
    EXPECT_EQ(accepted, int(NoteQueue::pendingCapacity / 2));
    EXPECT_EQ(queue.droppedNotes(), notes - accepted);
    EXPECT_EQ(queue.highWater(), NoteQueue::pendingCapacity);
    EXPECT_EQ(queue.pendingEvents().capacity(), NoteQueue::pendingCapacity) << "never grew";
    const auto ons = std::count_if(queue.pendingEvents().begin(), queue.pendingEvents().end(),
                                   [](const PendingNote& p) { return p.isOn != 0; });
    EXPECT_EQ(size_t(ons) * 2, queue.pendingEvents().size()) << "whole notes only";

    std::vector<Ev> events;
    for (int round = 0; round < 20; ++round)
    {
        for (const auto& e : absolute(emitBlock(queue, 10 * round, 10), 10 * round))
            events.push_back(e);
        EXPECT_LE(queue.output().size() + size_t(queue.soundingTotal())
                      + size_t(NoteQueue::controllerReserve),
                  NoteQueue::outCapacity)
            << "room for every note-off and an all-notes-off burst";
        EXPECT_EQ(queue.output().capacity(), NoteQueue::outCapacity);
    }
    EXPECT_EQ(hangingNotes(events), 0);
    EXPECT_TRUE(queue.pendingEvents().empty());
}

TEST(NoteQueue, StoppingALaneEndsItsNotesAndKeepsTheOthersInOrder)
{
    NoteQueue queue;
    for (int i = 0; i < 40; ++i)
        queue.add(i * 0.25, i % 4, 40 + i, 100, i % 4, 4.0);
    emitBlock(queue, 0, 2); // the first eight notes sound

    queue.startOutput(512);
    queue.stopLane(1);
    ASSERT_EQ(queue.output().size(), 2u);
    for (const auto& e : queue.output())
    {
        EXPECT_EQ(e.status, 0x81);
        EXPECT_EQ(e.lane, 1);
        EXPECT_EQ(e.offset, 0);
    }
    EXPECT_EQ(queue.sounding(1), 0);
    EXPECT_EQ(queue.sounding(0), 2);
    for (const auto& p : queue.pendingEvents())
        EXPECT_NE(p.lane, 1);

    const auto events = absolute(emitBlock(queue, 2, 40), 2);
    ASSERT_FALSE(events.empty());
    for (size_t i = 1; i < events.size(); ++i)
        EXPECT_LE(events[i - 1].sample, events[i].sample);
    for (const auto& e : events)
        EXPECT_NE(e.lane, 1);
    EXPECT_EQ(queue.soundingTotal(), 0);
}

TEST(NoteQueue, AllNotesOffEndsEverythingAndForgetsThePending)
{
    NoteQueue queue;
    for (int i = 0; i < 10; ++i)
        queue.add(i * 0.1, i % 3, 50 + i, 100, i % 3, 8.0);
    emitBlock(queue, 0, 0.55); // six notes sound
    ASSERT_EQ(queue.soundingTotal(), 6);

    queue.startOutput(64);
    queue.allNotesOff(63);
    ASSERT_EQ(queue.output().size(), 6u);
    for (const auto& e : queue.output())
    {
        EXPECT_EQ(e.status & 0xF0, 0x80);
        EXPECT_EQ(e.offset, 63);
    }
    EXPECT_TRUE(queue.pendingEvents().empty());
    for (int lane = 0; lane < 3; ++lane)
        EXPECT_EQ(queue.sounding(lane), 0);
    EXPECT_TRUE(emitBlock(queue, 0.55, 20).empty());
}
