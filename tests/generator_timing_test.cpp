// Exact timing: loop passes that never fall into the past, onsets on their exact samples, a new
// sample rate that continues the music, and controllers that are put back when their feature
// stops.
#include "engine/generator.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace qd::vel;
using namespace testing_support;

namespace
{
// Block boundaries for every block size tried below (64, 512 and 4096 samples).
constexpr int64_t boundary = 4096;

Values onlyLanes(std::initializer_list<int> on, Values s = {})
{
    for (int n = 1; n <= 8; ++n)
        s.emplace("l" + std::to_string(n) + "_on", 0);
    for (int n : on)
        s["l" + std::to_string(n) + "_on"] = 1;
    s.emplace("humanize", 0);
    return s;
}

/** Values that change at one sample position, which must be a block boundary. */
struct Change
{
    int64_t sample;
    Values settings;
};

std::vector<Ev> renderWithChanges(Values settings, const std::vector<Change>& changes,
                                  double seconds, int block)
{
    Generator gen;
    configure(gen, settings);
    std::vector<Ev> events;
    std::vector<OutEvent> out;
    out.reserve(Generator::outCapacity);
    // A whole number of the largest blocks, so every block size renders the same stretch.
    const auto total = (int64_t(seconds * 48000) + boundary - 1) / boundary * boundary;
    for (int64_t done = 0; done < total; done += block)
    {
        for (const auto& change : changes)
            if (change.sample == done)
            {
                for (const auto& [id, value] : change.settings)
                    settings[id] = value;
                configure(gen, settings);
            }
        gen.process(block, {}, out);
        for (const auto& e : out)
            events.push_back({ done + e.offset, e.status, e.data1, e.data2, e.lane });
    }
    settings["run"] = 0; // stopped at the end, so every note gets its note-off
    configure(gen, settings);
    gen.process(block, {}, out);
    for (const auto& e : out)
        events.push_back({ total + e.offset, e.status, e.data1, e.data2, e.lane });
    return events;
}

std::string firstStack(const std::vector<Ev>& events)
{
    std::map<std::pair<int64_t, int>, int> count;
    for (const auto& e : events)
        if (e.isNoteOn() && ++count[{ e.sample, e.channel() }] > 1)
            return "first at sample " + std::to_string(e.sample) + " ("
                   + std::to_string(double(e.sample) / 48000) + " s)";
    return {};
}

/** Notes whose note-off falls on the very sample of their note-on. */
int notesOfNoLength(const std::vector<Ev>& events)
{
    std::map<std::pair<int, int>, int64_t> onAt;
    int count = 0;
    for (const auto& e : events)
    {
        const auto key = std::make_pair(e.channel(), e.data1);
        if (e.isNoteOn())
            onAt[key] = e.sample;
        else if (e.isNoteOff())
        {
            auto it = onAt.find(key);
            if (it != onAt.end() && it->second == e.sample)
                ++count;
            onAt.erase(key);
        }
    }
    return count;
}

std::vector<Ev> sortedNoteOns(const std::vector<Ev>& events)
{
    std::vector<Ev> notes;
    for (const auto& e : events)
        if (e.isNoteOn())
            notes.push_back(e);
    std::sort(notes.begin(), notes.end(), [](const Ev& x, const Ev& y) {
        return std::tie(x.status, x.data1, x.data2, x.sample)
               < std::tie(y.status, y.data1, y.data2, y.sample);
    });
    return notes;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Loops

struct LoopCase
{
    const char* name;
    Values settings;
    std::vector<Change> changes;
    double seconds;
    /** Most note-ons one sample may hold: a mutating loop may move notes of one pass together. */
    int mostAtOnce = 1;
};

void PrintTo(const LoopCase& c, std::ostream* os)
{
    *os << c.name;
}

class LoopTiming : public ::testing::TestWithParam<LoopCase>
{
};

TEST_P(LoopTiming, PassesNeverStackAndEveryBlockSizePlaysTheSameNotes)
{
    const auto& c = GetParam();
    std::vector<Ev> reference;
    for (int block : { 512, 64, 4096 })
    {
        const auto events = renderWithChanges(c.settings, c.changes, c.seconds, block);
        ASSERT_GT(sortedNoteOns(events).size(), 10u);
        EXPECT_LE(mostNoteOnsAtOneSample(events), c.mostAtOnce)
            << "a pass played in the past, block " << block << "\n" << firstStack(events);
        EXPECT_EQ(notesOfNoLength(events), 0) << "block " << block;
        EXPECT_EQ(hangingNotes(events), 0) << "block " << block;

        const auto notes = sortedNoteOns(events);
        if (reference.empty())
        {
            reference = notes;
            continue;
        }
        ASSERT_EQ(notes.size(), reference.size()) << "block " << block;
        for (size_t i = 0; i < notes.size(); ++i)
        {
            ASSERT_NEAR(double(notes[i].sample), double(reference[i].sample), 1.0)
                << "block " << block << ", note " << i;
            ASSERT_EQ(notes[i].data1, reference[i].data1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loops, LoopTiming,
    ::testing::Values(
        // A pad waiting 32 beats for its next chord when its 5-beat loop is switched on.
        LoopCase{ "PadWaitingForItsChord",
                  onlyLanes({ 2 }, { { "chord_beats", 32 }, { "l2_loop_beats", 5 } }),
                  { { 37 * boundary, { { "l2_loop", 1 } } } },
                  120 },
        // Rolled pad chords recorded past the end of a 13-beat loop.
        LoopCase{ "PadRollPastTheEnd",
                  onlyLanes({ 2 }, { { "l2_loop", 1 },
                                     { "l2_loop_beats", 13 },
                                     { "chord_beats", 4 },
                                     { "space", 1 },
                                     { "l2_length", 1 } }),
                  {},
                  120 },
        // A 128-beat loop shortened to 2 beats 8 s into its first replay, which ends at 64 s.
        LoopCase{ "ShortenedWhileReplaying",
                  onlyLanes({ 3 }, { { "tempo", 240 },
                                     { "l3_loop", 1 },
                                     { "l3_loop_beats", 128 },
                                     { "l3_density", 1 } }),
                  { { 469 * boundary, { { "l3_loop_beats", 2 } } } },
                  90 },
        // A mutating two-beat pulse loop, whose notes meet on one sample.
        LoopCase{ "MutatingPulse",
                  onlyLanes({ 1 }, { { "l1_role", 6 },
                                     { "l1_loop", 1 },
                                     { "l1_loop_beats", 2 },
                                     { "l1_mutate", 0.69f },
                                     { "l1_density", 1 },
                                     { "motion", 1 } }),
                  {},
                  600,
                  8 }),
    [](const auto& param) { return std::string(param.param.name); });

TEST(Loops, RolledNotesPastTheEndWaitAndTheNextPassStartsOnTime)
{
    // Every replay pass starts on the 13-beat grid, and the rolled notes that reach past the
    // end of the recorded pass sound late in each pass instead of pushing the next one back.
    const auto s = onlyLanes({ 2 }, { { "l2_loop", 1 },
                                      { "l2_loop_beats", 13 },
                                      { "chord_beats", 4 },
                                      { "l2_length", 1 },
                                      { "l2_mutate", 0 },
                                      { "fade_in", 0 },
                                      { "progression", 1 } });
    const auto events = renderWithChanges(s, {}, 13 * 6, 512);
    const int64_t pass = 13 * 48000;
    std::vector<std::vector<int64_t>> onsets(6);
    for (const auto& e : events)
        if (e.isNoteOn())
            onsets[size_t(e.sample / pass)].push_back(e.sample % pass);
    // From the third pass on, every pass holds the same onsets as the one before it.
    ASSERT_FALSE(onsets[3].empty());
    for (size_t p = 3; p < 5; ++p)
    {
        ASSERT_EQ(onsets[p].size(), onsets[2].size()) << p;
        for (size_t i = 0; i < onsets[p].size(); ++i)
            EXPECT_NEAR(double(onsets[p][i]), double(onsets[2][i]), 1.0) << p;
    }
}

// ---------------------------------------------------------------------------------------------
// Onsets

TEST(Onsets, NotesOnTheBeatGridLandOnTheirExactSampleInEveryBlockSize)
{
    // An arpeggio in eighths at 72 BPM: every note lies on a multiple of 20 000 samples.
    const auto s = onlyLanes({ 4 }, { { "tempo", 72 }, { "l4_rate", 2 }, { "l4_density", 1 } });
    for (int block : { 1000, 512, 441, 64, 4096 })
    {
        const auto notes = sortedNoteOns(renderWithChanges(s, {}, 30, block));
        ASSERT_GT(notes.size(), 20u) << block;
        int offGrid = 0;
        for (const auto& n : notes)
            offGrid += n.sample % 20000 != 0 ? 1 : 0;
        EXPECT_EQ(offGrid, 0) << "block " << block;
    }
}

// ---------------------------------------------------------------------------------------------
// A new sample rate

TEST(SampleRate, ANewRateContinuesTheBeatAndTheSession)
{
    struct Case
    {
        double from, to, after;
    };
    for (const auto c : { Case{ 48000, 44100, 200 }, Case{ 48000, 24000, 200 },
                          Case{ 48000, 96000, 120 } })
    {
        Generator gen;
        configure(gen, {}, c.from);
        std::vector<OutEvent> out;
        out.reserve(Generator::outCapacity);
        const auto blocks = int64_t(c.after * c.from / 512);
        for (int64_t b = 0; b < blocks; ++b)
            gen.process(512, {}, out);
        const double beatBefore = gen.blockStart() + gen.blockBeats();
        const double secondsBefore = gen.sessionSeconds();

        gen.setSampleRate(c.to);
        int mostNoteOns = 0;
        int notesInNextMinute = 0;
        for (int64_t b = 0; b < int64_t(60 * c.to / 512); ++b)
        {
            gen.process(512, {}, out);
            if (b == 0)
            {
                EXPECT_NEAR(gen.blockStart(), beatBefore, 1e-9) << c.to;
                EXPECT_NEAR(gen.sessionSeconds(), secondsBefore + 512 / c.to, 1e-4) << c.to;
            }
            int noteOns = 0;
            for (const auto& e : out)
                noteOns += (e.status & 0xF0) == 0x90 ? 1 : 0;
            mostNoteOns = std::max(mostNoteOns, noteOns);
            notesInNextMinute += noteOns;
        }
        EXPECT_LE(mostNoteOns, 4) << "no burst after the change to " << c.to;
        EXPECT_GT(notesInNextMinute, 10) << "no silence after the change to " << c.to;
    }
}

// ---------------------------------------------------------------------------------------------
// Controllers put back when their feature stops

TEST(Controllers, AStoppedFadeOrBendLeavesTheSynthAtItsNeutralValue)
{
    struct Case
    {
        const char* name;
        Values before;
        Values after;
        int status;   // 0xB0 for CC 7, 0xE0 for pitch bend
        int neutral2; // the neutral value's second data byte
    };
    const Case cases[] = {
        { "fade in set to 0", { { "fade_in", 60 }, { "fade_cc7", 1 } }, { { "fade_in", 0 } }, 0xB0,
          100 },
        { "fade with CC7 off", { { "fade_in", 60 }, { "fade_cc7", 1 } }, { { "fade_cc7", 0 } },
          0xB0, 100 },
        { "drift off", { { "l1_drift", 40 } }, { { "l1_drift", 0 } }, 0xE0, 64 },
        { "tuning by bend off",
          { { "tune_bend", 1 }, { "ref_pitch", 432 } },
          { { "tune_bend", 0 } },
          0xE0,
          64 },
    };
    const int64_t switchAt = 5 * boundary * 5; // about 2.1 s
    for (const auto& c : cases)
    {
        const auto events = renderWithChanges(onlyLanes({ 1 }, c.before),
                                              { { switchAt, c.after } }, 10, 512);
        std::vector<Ev> after;
        for (const auto& e : events)
            if (e.sample >= switchAt && e.type() == c.status && (c.status != 0xB0 || e.data1 == 7))
                after.push_back(e);
        ASSERT_EQ(after.size(), 1u) << c.name << ": the neutral value, once";
        EXPECT_EQ(after[0].data2, c.neutral2) << c.name;
        if (c.status == 0xE0)
        {
            EXPECT_EQ(after[0].data1, 0) << c.name;
        }
    }
}
