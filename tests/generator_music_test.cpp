// The music: reproducibility, block-size invariance, roles, progression, loops, expression and
// the shape of a session.
#include "engine/generator.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

using namespace qd::vel;
using namespace testing_support;

namespace
{
Values lanesOff(Values s = {})
{
    for (int n = 1; n <= 8; ++n)
        s.emplace("l" + std::to_string(n) + "_on", 0);
    return s;
}

Values everyLaneOn(Values s = {})
{
    for (int n = 1; n <= 8; ++n)
        s["l" + std::to_string(n) + "_on"] = 1;
    return s;
}

std::vector<Ev> notesOn(const std::vector<Ev>& events, int channel = -1)
{
    std::vector<Ev> result;
    for (const auto& e : events)
        if (e.isNoteOn() && (channel < 0 || e.channel() == channel))
            result.push_back(e);
    return result;
}

std::vector<OutEvent> block(Generator& gen, int n = 512)
{
    std::vector<OutEvent> out;
    out.reserve(Generator::outCapacity);
    gen.process(n, false, 0, 120, out);
    return out;
}

/** A started generator with these settings (first block run). */
void started(Generator& gen, const Values& s)
{
    configure(gen, s);
    block(gen, 1);
}

std::vector<std::tuple<int, int, int>> noteKeys(const std::vector<Ev>& events)
{
    std::vector<std::tuple<int, int, int>> keys;
    for (const auto& e : notesOn(events))
        keys.emplace_back(e.channel(), e.data1, e.data2);
    return keys;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Properties of the whole

TEST(Music, SameSettingsPlayTheSameMusicAndAnotherVariationDiffers)
{
    const auto s = everyLaneOn({ { "l2_cc", 74 }, { "l1_drift", 10 } });
    const auto a = render(s, 300);
    const auto b = render(s, 300);
    ASSERT_GT(notesOn(a).size(), 100u);
    EXPECT_EQ(a, b);

    auto other = s;
    other["seed"] = 2;
    EXPECT_NE(noteKeys(render(other, 300)), noteKeys(a));
}

TEST(Music, StoppingAndStartingReplaysFromTheBeginning)
{
    // Without fades, whose session clock keeps running across a stop.
    const Values s = everyLaneOn({ { "fade_in", 0 } });
    Generator gen;
    configure(gen, s);
    const auto first = runFree(gen, 120, 512);
    configure(gen, lanesOff({ { "run", 0 } }));
    runFree(gen, 512.0 / 48000, 512);
    configure(gen, s);
    const auto again = runFree(gen, 120, 512);

    const auto a = notesOn(first);
    const auto b = notesOn(again);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
    {
        EXPECT_EQ(a[i].sample, b[i].sample);
        EXPECT_EQ(a[i].status, b[i].status);
        EXPECT_EQ(a[i].data1, b[i].data1);
        EXPECT_EQ(a[i].data2, b[i].data2);
    }
}

TEST(Music, BlockSizeDoesNotChangeTheMusic)
{
    const auto s = everyLaneOn({ { "l2_cc", 74 },
                                 { "l3_drift", 15 },
                                 { "breath", 6 },
                                 { "l4_rate", 4 },
                                 { "l7_rate", 3 } });
    auto notesAt = [&](int blockSize) {
        auto notes = notesOn(render(s, 240, blockSize));
        // Grouped by note, then in time: onsets may differ by one sample of rounding, which
        // could swap two nearby notes if they were ordered by time alone.
        std::sort(notes.begin(), notes.end(), [](const Ev& x, const Ev& y) {
            return std::tie(x.status, x.data1, x.data2, x.sample)
                   < std::tie(y.status, y.data1, y.data2, y.sample);
        });
        return notes;
    };
    const auto reference = notesAt(512);
    ASSERT_GT(reference.size(), 300u);
    for (int blockSize : { 64, 4096 })
    {
        const auto other = notesAt(blockSize);
        ASSERT_EQ(other.size(), reference.size()) << blockSize;
        for (size_t i = 0; i < other.size(); ++i)
        {
            EXPECT_NEAR(double(other[i].sample), double(reference[i].sample), 1.0) << blockSize;
            EXPECT_EQ(other[i].status, reference[i].status);
            EXPECT_EQ(other[i].data1, reference[i].data1);
            EXPECT_EQ(other[i].data2, reference[i].data2);
        }
    }
}

TEST(Music, NothingHangsThroughStopsJumpsSwitchesAndTheEnd)
{
    Generator gen;
    std::vector<Ev> events;
    int64_t now = 0;
    auto play = [&](const Values& s, int blocks, bool host = false, double ppq = 0) {
        configure(gen, s);
        std::vector<OutEvent> out;
        for (int b = 0; b < blocks; ++b)
        {
            gen.process(512, host, ppq, 90, out);
            for (const auto& e : out)
                events.push_back({ now + e.offset, e.status, e.data1, e.data2, e.lane });
            now += 512;
            ppq += 512 * 90.0 / 60 / 48000;
        }
        return ppq;
    };
    const auto s = everyLaneOn({ { "l1_echoes", 6 }, { "l6_echoes", 4 } });
    play(s, 1500);
    play(lanesOff(s), 300); // every lane switched off
    play(s, 1500);
    play({ { "run", 0 } }, 2); // stopped
    double ppq = play(s, 1500, true, 10.0);
    ppq = play(s, 1500, true, ppq + 7.0); // relocated
    gen.out.clear();
    gen.allNotesOff(0);
    for (const auto& e : gen.out)
        events.push_back({ now, e.status, e.data1, e.data2, e.lane });
    play(s, 500, true, ppq);
    auto ending = s;
    ending["session"] = 1;
    play(ending, 6000); // the session ends within these blocks
    EXPECT_TRUE(gen.sessionEnded);
    EXPECT_EQ(hangingNotes(events), 0);
    for (auto& channel : gen.held)
        for (int tag : channel)
            EXPECT_EQ(tag, 0);
}

TEST(Music, TwentyMinutesAtTheDefaultsUseTheDefaultLanesChannels)
{
    std::set<int> channels;
    for (const auto& e : notesOn(render({}, 1200, 4096)))
        channels.insert(e.channel() + 1);
    EXPECT_EQ(channels, (std::set<int>{ 1, 2, 3, 5, 6 }));

    channels.clear();
    for (const auto& e : notesOn(render(everyLaneOn(), 600, 4096)))
        channels.insert(e.channel() + 1);
    EXPECT_EQ(channels, (std::set<int>{ 1, 2, 3, 4, 5, 6, 7, 8 }));
}

// ---------------------------------------------------------------------------------------------
// Progression

TEST(Progression, ChordLengthFromMotionAndBreathing)
{
    struct Case
    {
        float chordBeats, motion, breath;
        double bpm, expected;
    };
    const Case cases[] = {
        { 16, 0.5f, 0, 60, 16 },  { 16, 1.0f, 0, 60, 8 }, { 16, 0.0f, 0, 60, 32 },
        { 16, 0.5f, 6, 60, 20 },  { 2, 1.0f, 0, 60, 2 },  { 4, 0.5f, 6, 60, 10 },
        { 16, 0.5f, 6, 120, 20 },
    };
    for (const auto& c : cases)
    {
        Generator gen;
        configure(
            gen,
            { { "chord_beats", c.chordBeats }, { "motion", c.motion }, { "breath", c.breath } });
        gen.bpm = c.bpm;
        EXPECT_DOUBLE_EQ(gen.chordLength(), c.expected) << c.chordBeats << " " << c.motion;
    }
}

TEST(Progression, TwoChordsAlternateTonicAndSixth)
{
    struct Case
    {
        int scale;
        int other;
        const char* tonic;
        const char* second;
    };
    for (const Case& c : { Case{ 2, 5, "Dm7", "Bm7b5" }, Case{ 11, 3, "D", "G" } })
    {
        Generator gen;
        started(gen, lanesOff({ { "progression", 2 }, { "scale", float(c.scale) } }));
        EXPECT_EQ(gen.chord.name, c.tonic);
        for (int i = 0; i < 6; ++i)
        {
            gen.changeChord(gen.nextChordBeat);
            EXPECT_EQ(gen.degree, i % 2 == 0 ? c.other : 0);
            if (c.scale == 2)
            {
                EXPECT_EQ(gen.chord.name, i % 2 == 0 ? c.second : c.tonic);
            }
        }
    }
}

TEST(Progression, DroneStaysAndVisitsBriefly)
{
    for (int scale : { 0, 10 })
    {
        Generator gen;
        started(gen, lanesOff({ { "progression", 1 }, { "scale", float(scale) } }));
        int stays = 0;
        std::set<int> visited;
        for (int i = 0; i < 2000; ++i)
        {
            const int before = gen.degree;
            gen.changeChord(gen.nextChordBeat);
            stays += gen.degree == before ? 1 : 0;
            if (before != 0)
            {
                EXPECT_TRUE(gen.degree == before || gen.degree == 0) << "stays or goes home";
            }
            visited.insert(gen.degree);
        }
        EXPECT_NEAR(stays / 2000.0, 0.85, 0.04);
        EXPECT_EQ(visited, scale == 0 ? (std::set<int>{ 0, 3, 4 }) : (std::set<int>{ 0, 2 }));
    }
}

TEST(Progression, SlowWalkAvoidsChordsWithoutAFifthUnlessTense)
{
    auto diminishedShare = [](float tension) {
        Generator gen;
        started(gen, lanesOff({ { "scale", 0 }, { "tension", tension }, { "key", 0 } }));
        int diminished = 0;
        for (int i = 0; i < 3000; ++i)
        {
            gen.changeChord(gen.nextChordBeat);
            diminished += gen.degree == 6 ? 1 : 0;
        }
        return diminished / 3000.0;
    };
    EXPECT_LT(diminishedShare(0.2f), 0.001);
    EXPECT_GT(diminishedShare(0.5f), 0.05);
}

TEST(Progression, FiveNoteScalesTakeTheFirstCandidate)
{
    // One attempt draws three numbers; a pentatonic triad at low tension draws none.
    Generator gen;
    started(gen, lanesOff({ { "scale", 10 }, { "color", 0 } }));
    for (int i = 0; i < 50; ++i)
    {
        Rng expected = gen.rng;
        for (int d = 0; d < 3; ++d)
            expected.uniform();
        gen.changeChord(gen.nextChordBeat);
        ASSERT_EQ(gen.rng.state, expected.state);
    }
}

TEST(Progression, ChordChangeRestartsDronePadAndBassButNotLoops)
{
    Generator gen;
    started(
        gen,
        lanesOff(
            { { "l1_on", 1 }, { "l2_on", 1 }, { "l3_on", 1 }, { "l6_on", 1 }, { "l2_loop", 1 } }));
    for (auto& s : gen.laneState)
        s.nextBeat = 1000;
    gen.changeChord(40);
    EXPECT_EQ(gen.laneState[0].nextBeat, 40);
    EXPECT_EQ(gen.laneState[1].nextBeat, 1000) << "looping pad";
    EXPECT_EQ(gen.laneState[2].nextBeat, 1000) << "melody";
    EXPECT_EQ(gen.laneState[5].nextBeat, 40);
    EXPECT_EQ(gen.chordStart, 40);
    EXPECT_EQ(gen.nextChordBeat, 40 + gen.chordBeats);
}

TEST(Progression, FollowerAdoptsTheLeadChordOnce)
{
    Generator gen;
    started(gen, lanesOff({ { "l1_on", 1 }, { "l3_on", 1 } }));
    gen.linkFollow = true;
    gen.linkChord.serial = 7;
    gen.linkChord.root = 9;
    gen.linkChord.mask = (1 << 9) | (1 << 0) | (1 << 4);
    gen.linkChord.chordStart = 2;
    gen.linkChord.chordLen = 12;
    std::strcpy(gen.linkChord.name, "Am");
    for (auto& s : gen.laneState)
        s.nextBeat = 1000;
    const int serialBefore = gen.chordSerial;
    block(gen);
    EXPECT_EQ(gen.chord.root, 9);
    EXPECT_EQ(gen.chord.pcs, (std::vector<int>{ 9, 0, 4 }));
    EXPECT_EQ(gen.chord.name, "Am");
    EXPECT_EQ(gen.chordSerial, serialBefore);
    EXPECT_DOUBLE_EQ(gen.chordBeats, 12);
    EXPECT_LT(gen.laneState[0].nextBeat, 1000) << "the drone replayed at the block start";
    EXPECT_EQ(gen.laneState[2].nextBeat, 1000);

    gen.laneState[0].nextBeat = 1000;
    block(gen);
    EXPECT_EQ(gen.laneState[0].nextBeat, 1000) << "the same serial is not adopted twice";
    // Without a change from the lead, the horizon keeps moving ahead of the clock.
    for (int i = 0; i < 2000; ++i)
        block(gen);
    EXPECT_GT(gen.nextChordBeat, gen.blockStart + gen.blockBeats);
}

// ---------------------------------------------------------------------------------------------
// Roles

TEST(Roles, DensityRegisterAndVelocityRules)
{
    Generator gen;
    configure(gen, { { "density", 0 } });
    LaneParams lane;
    lane.density = 1;
    EXPECT_FLOAT_EQ(gen.densityFactor(lane), 0.5f);
    configure(gen, { { "density", 1 } });
    EXPECT_FLOAT_EQ(gen.densityFactor(lane), 1.0f);
    configure(gen, { { "density", 1 }, { "gentle", 1 } });
    EXPECT_FLOAT_EQ(gen.densityFactor(lane), 0.7f);

    configure(gen, {});
    lane.role = Role::Cloud;
    lane.range = 4;
    auto reg = gen.registerOf(lane);
    EXPECT_EQ(reg.hi, reg.lo + 4);
    lane.octave = 3;
    lane.range = 19;
    reg = gen.registerOf(lane);
    EXPECT_EQ(reg.lo, 115 - 9 > 115 ? 115 : 115 - 9);
    configure(gen, { { "gentle", 1 } });
    reg = gen.registerOf(lane);
    EXPECT_EQ(reg.hi, 88);
    EXPECT_LT(reg.hi, reg.lo) << "an empty register";

    // A Bass note at velocity 0.6 with no randomness and no fades: 0.6 * 0.85 -> 65.
    configure(gen, { { "fade_in", 0 } });
    LaneParams bass;
    bass.role = Role::Bass;
    bass.velocity = 0.6f;
    bass.vel_rand = 0;
    Generator::LaneState state;
    EXPECT_EQ(gen.velocityFor(bass, state, 1.0f), 65);

    configure(gen, { { "gentle", 1 }, { "level", 1 }, { "fade_in", 0 } });
    bass.velocity = 1;
    bass.vel_rand = 1;
    for (int i = 0; i < 200; ++i)
        EXPECT_LE(gen.velocityFor(bass, state, 1.1f), 92);
}

TEST(Roles, AllowedPitchClassesAndFifths)
{
    Generator gen;
    started(gen, lanesOff());
    LaneParams lane;
    lane.follow = Follow::Chord;
    EXPECT_EQ(gen.allowed(lane), gen.chord.pcs);
    lane.follow = Follow::Scale;
    EXPECT_EQ(gen.allowed(lane), scalePcs(scaleAt(2), 2));
    lane.follow = Follow::Root;
    EXPECT_EQ(gen.allowed(lane), (std::vector<int>{ gen.chord.root, gen.chord.pcs[2] }));
    gen.chord.pcs = { 2, 9 };
    EXPECT_EQ(gen.allowed(lane), (std::vector<int>{ 2 })) << "a two-note chord: only the root";

    // D Dorian: B has no perfect fifth in the scale (F natural), so B -> F, a tritone.
    EXPECT_EQ(gen.fifthOf(50), 57);
    EXPECT_EQ(gen.fifthOf(59), 65);
}

TEST(Roles, ArpPatterns)
{
    Rng rng;
    std::vector<int> upDown, up, down;
    for (int c = 0; c < 8; ++c)
    {
        upDown.push_back(Generator::arpPatternIndex(ArpPattern::UpDown, c, 4, rng));
        up.push_back(Generator::arpPatternIndex(ArpPattern::Up, c, 3, rng));
        down.push_back(Generator::arpPatternIndex(ArpPattern::Down, c, 3, rng));
        EXPECT_EQ(Generator::arpPatternIndex(ArpPattern::UpDown, c, 1, rng), 0);
        const int random = Generator::arpPatternIndex(ArpPattern::Random, c, 5, rng);
        EXPECT_TRUE(random >= 0 && random < 5);
    }
    EXPECT_EQ(upDown, (std::vector<int>{ 0, 1, 2, 3, 2, 1, 0, 1 }));
    EXPECT_EQ(up, (std::vector<int>{ 0, 1, 2, 0, 1, 2, 0, 1 }));
    EXPECT_EQ(down, (std::vector<int>{ 2, 1, 0, 2, 1, 0, 2, 1 }));
}

TEST(Roles, EuclideanPulses)
{
    struct Case
    {
        int steps, pulses, rotation;
        std::vector<int> hits;
    };
    const Case cases[] = {
        { 8, 3, 0, { 0, 3, 6 } },
        { 8, 3, 1, { 2, 5, 7 } },
        { 4, 9, 0, { 0, 1, 2, 3, 4, 5, 6, 7 } }, // more pulses than steps: every step
    };
    for (const auto& c : cases)
    {
        // A Pulse lane on whole beats at 60 BPM, one beat per second.
        const auto events = render(lanesOff({ { "l7_on", 1 },
                                              { "l7_rate", 1 },
                                              { "humanize", 0 },
                                              { "l7_eu_steps", float(c.steps) },
                                              { "l7_eu_pulses", float(c.pulses) },
                                              { "l7_eu_rot", float(c.rotation) } }),
                                   7.99);
        std::vector<int> beats;
        for (const auto& e : notesOn(events))
            beats.push_back(int((e.sample + 24000) / 48000));
        EXPECT_EQ(beats, c.hits) << c.steps << "/" << c.pulses << " rot " << c.rotation;
    }
}

TEST(Roles, PadVoiceLeadingMovesLeastAndKeepsTheRoot)
{
    std::vector<uint8_t> taken;
    std::vector<int> voicing;
    // D minor (D F A C) to G (G B D F) within 48..72: each voice moves to its nearest tone.
    const auto candidates = notesInRange({ 7, 11, 2, 5 }, 48, 72);
    Generator::voiceLead({ 50, 53, 57, 60 }, candidates, 4, 7, 48, taken, voicing);
    std::sort(voicing.begin(), voicing.end());
    EXPECT_EQ(voicing, (std::vector<int>{ 50, 53, 55, 59 }));

    // Without the root among the nearest notes, the lowest note becomes the root below it.
    voicing.clear();
    Generator::voiceLead({ 60, 64 }, notesInRange({ 0, 4, 9 }, 48, 72), 2, 9, 48, taken, voicing);
    std::sort(voicing.begin(), voicing.end());
    EXPECT_EQ(voicing, (std::vector<int>{ 57, 64 }));
}

TEST(Roles, BassPlaysTwiceInALongDenseChord)
{
    Generator gen;
    started(gen, lanesOff({ { "l6_on", 1 },
                            { "humanize", 0 },
                            { "density", 1 },
                            { "l6_density", 0.8f },
                            { "chord_beats", 12 } }));
    gen.out.clear();
    const double t0 = gen.chordStart;
    gen.eventBeat = t0;
    gen.generate(5, t0);
    EXPECT_DOUBLE_EQ(gen.laneState[5].nextBeat, t0 + 6);
    gen.eventBeat = t0 + 6;
    gen.generate(5, t0 + 6);
    EXPECT_DOUBLE_EQ(gen.laneState[5].nextBeat, gen.nextChordBeat);
    int ons = 0;
    for (const auto& p : gen.pending)
        ons += p.isOn;
    EXPECT_EQ(ons, 2);
}

TEST(Roles, GentleModeKeepsItSoftAndLow)
{
    auto s =
        everyLaneOn({ { "gentle", 1 }, { "level", 1 }, { "brightness", 1 }, { "tension", 1 } });
    for (int n = 1; n <= 8; ++n)
    {
        s["l" + std::to_string(n) + "_velocity"] = 1;
        s["l" + std::to_string(n) + "_range"] = 48;
    }
    Generator gen;
    configure(gen, s);
    const auto events = runFree(gen, 300, 512);
    ASSERT_FALSE(notesOn(events).empty());
    for (const auto& e : notesOn(events))
    {
        EXPECT_LE(e.data2, 92);
        EXPECT_LE(e.data1, 88 + 12) << "a drone may add the octave above its register";
    }
    for (const auto& lane : gen.lanes)
        EXPECT_LE(gen.registerOf(lane).hi, 88);
    EXPECT_FALSE(gen.chord.name.empty());
    EXPECT_EQ(gen.chordTension(), 0.3f);
}

// ---------------------------------------------------------------------------------------------
// Loops

TEST(Loops, RecordOnePassThenRepeatIt)
{
    // Following the scale, replayed notes keep their recorded pitches exactly.
    const auto s = lanesOff({ { "l3_on", 1 },
                              { "l3_loop", 1 },
                              { "l3_loop_beats", 13 },
                              { "l3_mutate", 0 },
                              { "l3_density", 1 },
                              { "humanize", 0 },
                              { "l3_follow", 1 },
                              { "l3_echoes", 0 },
                              { "progression", 1 },
                              { "chord_beats", 64 },
                              { "motion", 0.5f },
                              { "fade_in", 0 } });
    Generator gen;
    configure(gen, s);
    const auto notes = notesOn(runFree(gen, 50, 512));
    std::vector<std::pair<int64_t, int>> pass[3];
    for (const auto& n : notes)
    {
        const int64_t passIndex = n.sample / (13 * 48000);
        if (passIndex < 3)
            pass[passIndex].push_back({ n.sample - passIndex * 13 * 48000, n.data1 });
    }
    ASSERT_GT(pass[0].size(), 5u);
    for (int p : { 1, 2 }) // the first replay starts at t0 + 13, the second at t0 + 26
    {
        ASSERT_EQ(pass[p].size(), pass[0].size()) << p;
        for (size_t i = 0; i < pass[0].size(); ++i)
        {
            EXPECT_NEAR(double(pass[p][i].first), double(pass[0][i].first), 1.0);
            EXPECT_EQ(pass[p][i].second, pass[0][i].second);
        }
    }
}

TEST(Loops, ReplayIsFittedToTheNewChord)
{
    Generator gen;
    started(gen, lanesOff({ { "l3_on", 1 },
                            { "l3_loop", 1 },
                            { "humanize", 0 },
                            { "l3_mutate", 0 },
                            { "fade_in", 0 },
                            { "l3_echoes", 0 } }));
    auto& s = gen.laneState[2];
    s.recording = false;
    s.loopWasOn = true;
    s.loopStart = gen.blockStart + 2;
    s.events = { { 0.0, 60, 80, 1.0 }, { 1.0, 62, 80, 1.0 }, { 2.0, 65, 80, 1.0 } };
    s.nextBeat = s.loopStart;
    // The chord of the moment: A minor.
    gen.chord.root = 9;
    gen.chord.pcs = { 9, 0, 4 };
    gen.nextChordBeat = 1e6;
    std::vector<int> played;
    for (int b = 0; b < 400; ++b)
        for (const auto& e : block(gen))
            if ((e.status & 0xF0) == 0x90)
                played.push_back(e.data1);
    ASSERT_GE(played.size(), 3u);
    EXPECT_EQ(std::vector<int>(played.begin(), played.begin() + 3),
              (std::vector<int>{ 60, 60, 64 }));
    EXPECT_EQ(s.events[1].pitch, 62) << "the stored loop is untouched";
}

TEST(Loops, AnEmptyPassRecordsAgain)
{
    Generator gen;
    started(
        gen,
        lanesOff({ { "l5_on", 1 }, { "l5_loop", 1 }, { "l5_loop_beats", 4 }, { "l5_prob", 0 } }));
    for (int b = 0; b < 3000; ++b)
        block(gen);
    EXPECT_TRUE(gen.laneState[4].recording);
    EXPECT_TRUE(gen.laneState[4].events.empty());
    EXPECT_GT(gen.laneState[4].loopStart, 4.0 * 5);
}

TEST(Loops, MutationChangesTheStoredLoopAtTheExpectedRate)
{
    Generator gen;
    started(gen,
            lanesOff({ { "l3_on", 1 }, { "l3_loop", 1 }, { "l3_mutate", 1 }, { "humanize", 0 } }));
    auto& s = gen.laneState[2];
    s.recording = false;
    s.loopWasOn = true;
    s.events.assign(200, Generator::LoopEv{ 1.0, 62, 100, 0.5 });
    s.loopStart = gen.blockStart;
    s.nextBeat = gen.blockStart + 1;
    for (int i = 0; i < 200; ++i)
        gen.playLoopEvent(2, s.nextBeat);
    int changed = 0;
    for (const auto& e : s.events)
        changed += (e.pitch != 62 || e.velocity != 100 || e.offset != 1.0) ? 1 : 0;
    EXPECT_NEAR(changed / 200.0, 0.5 * 0.95, 0.12) << "half of the notes, minus unchanged snaps";
}

TEST(Loops, SwitchingLoopOnWhilePlayingStartsThePassNow)
{
    Generator gen;
    configure(gen, lanesOff({ { "l3_on", 1 }, { "l3_loop", 0 }, { "l3_density", 1 } }));
    for (int b = 0; b < 3000; ++b)
        block(gen);
    configure(gen, lanesOff({ { "l3_on", 1 }, { "l3_loop", 1 }, { "l3_density", 1 } }));
    const auto out = block(gen);
    int burst = 0;
    for (const auto& e : out)
        burst += (e.status & 0xF0) == 0x90 ? 1 : 0;
    EXPECT_LE(burst, 1) << "no catching up on passes in the past";
    EXPECT_TRUE(gen.laneState[2].recording);
    EXPECT_DOUBLE_EQ(gen.laneState[2].loopStart, gen.blockStart);
}

// ---------------------------------------------------------------------------------------------
// Expression

TEST(Expression, EchoesFallAndStop)
{
    struct Case
    {
        float decay;
        int velocity;
        std::vector<int> velocities;
    };
    const Case cases[] = { { 0.55f, 100, { 100, 55, 30, 17 } }, { 0.05f, 60, { 60 } } };
    for (const auto& c : cases)
    {
        Generator gen;
        started(gen,
                lanesOff({ { "l1_echoes", 3 }, { "l1_echo_decay", c.decay }, { "humanize", 0 } }));
        const double b = gen.blockStart;
        gen.note(0, b, 60, c.velocity, 0.5);
        std::vector<int> velocities;
        std::vector<double> starts, lengths;
        for (const auto& p : gen.pending)
            if (p.isOn)
            {
                velocities.push_back(p.velocity);
                starts.push_back(p.beat - b);
            }
        EXPECT_EQ(velocities, c.velocities);
        for (size_t k = 0; k < starts.size(); ++k)
            EXPECT_NEAR(starts[k], 0.75 * double(k), 1e-12);
    }
    // An echo lasts no longer than its note.
    Generator gen;
    started(gen, lanesOff({ { "l1_echoes", 1 }, { "l1_echo_time", 2 }, { "humanize", 0 } }));
    gen.note(0, gen.blockStart, 60, 100, 0.5);
    ASSERT_EQ(gen.pending.size(), 4u);
    EXPECT_DOUBLE_EQ(gen.pending[3].beat - gen.pending[2].beat, 0.5);
}

TEST(Expression, SineControllerCurveSpansItsRange)
{
    struct Case
    {
        float centre;
        int minimum, maximum;
    };
    for (const Case& c : { Case{ 0.5f, 0, 127 }, Case{ 1.0f, 64, 127 } })
    {
        const auto events = render(lanesOff({ { "l2_on", 1 },
                                              { "l2_cc", 74 },
                                              { "l2_cc_beats", 4 },
                                              { "l2_cc_depth", 1 },
                                              { "l2_cc_center", c.centre } }),
                                   8);
        int lo = 127, hi = 0, at127 = 0, count = 0;
        for (const auto& e : onlyType(events, 0xB0))
        {
            ASSERT_EQ(e.status, 0xB1);
            if (e.data1 != 74)
                continue;
            lo = std::min(lo, e.data2);
            hi = std::max(hi, e.data2);
            at127 += e.data2 == 127 ? 1 : 0;
            ++count;
        }
        EXPECT_EQ(lo, c.minimum);
        EXPECT_EQ(hi, c.maximum);
        if (c.centre == 1.0f)
        {
            EXPECT_LE(at127, 2) << "sits at 127 for half the period and is sent once per stay";
        }
    }
    EXPECT_TRUE(onlyType(render(lanesOff({ { "l2_on", 1 }, { "fade_in", 0 } }), 4), 0xB0).empty());
}

TEST(Expression, TuningByPitchBendFor432Hz)
{
    const auto events =
        render(lanesOff({ { "l1_on", 1 }, { "tune_bend", 1 }, { "ref_pitch", 432 } }), 10);
    const auto bends = onlyType(events, 0xE0);
    ASSERT_EQ(bends.size(), 1u) << "sent once, then only on a change";
    EXPECT_EQ(bends[0].data1 | (bends[0].data2 << 7), 6891);
    EXPECT_EQ(bends[0].sample, 0);
    EXPECT_TRUE(onlyType(render(lanesOff({ { "l1_on", 1 } }), 10), 0xE0).empty());
}

TEST(Expression, PitchDriftWandersAroundTheCentre)
{
    const auto bends =
        onlyType(render(lanesOff({ { "l1_on", 1 }, { "l1_drift", 50 } }), 120), 0xE0);
    ASSERT_GT(bends.size(), 20u);
    for (const auto& e : bends)
    {
        const int value = e.data1 | (e.data2 << 7);
        EXPECT_NEAR(value, 8192, 8191 * 0.5 * 4 * 50 / 200.0);
    }
}

// ---------------------------------------------------------------------------------------------
// Session shape

TEST(Session, BreathingCurve)
{
    Generator gen;
    configure(gen, { { "breath", 6 } });
    EXPECT_NEAR(gen.breathAt(0), 0, 1e-6);
    EXPECT_NEAR(gen.breathAt(4), 1, 1e-6);
    EXPECT_NEAR(gen.breathAt(7), 0.5, 1e-6);
    EXPECT_NEAR(gen.breathAt(10), 0, 1e-6);
    configure(gen, { { "breath", 0 } });
    EXPECT_EQ(gen.breathAt(3), 0.5f);
}

TEST(Session, FadeGainsAndTheirCc7)
{
    Generator gen;
    configure(gen, { { "fade_in", 20 } });
    EXPECT_FLOAT_EQ(gen.fadeIn(10), 0.5f);
    EXPECT_FLOAT_EQ(gen.fadeOut(10), 1.0f) << "endless sessions never fade out";
    configure(gen, { { "fade_in", 0 }, { "session", 1 }, { "fade_out", 300 } });
    EXPECT_FLOAT_EQ(gen.fadeOut(0), 0.2f);
    EXPECT_FLOAT_EQ(gen.fadeIn(0), 1.0f);

    // CC7 on every active lane: 100 at full level, following fade-in and fade-out.
    const auto events = render({ { "fade_in", 20 } }, 12);
    std::map<int, std::vector<Ev>> perChannel;
    for (const auto& e : onlyType(events, 0xB0))
        if (e.data1 == 7)
            perChannel[e.channel()].push_back(e);
    EXPECT_EQ(perChannel.size(), 5u);
    for (const auto& [channel, cc] : perChannel)
    {
        // Sent on changes only: the value in force at 10 s is the last one sent by then.
        const auto after =
            std::find_if(cc.begin(), cc.end(), [](const Ev& e) { return e.sample > 480000; });
        ASSERT_NE(after, cc.begin());
        EXPECT_EQ(std::prev(after)->data2, 50);
        EXPECT_EQ(cc.front().data2, 0);
        EXPECT_EQ(cc.back().data2, 60);
    }
}

TEST(Session, EndsAfterItsLengthWithFallingVolume)
{
    Generator gen;
    configure(gen, { { "session", 1 }, { "fade_in", 0 } });
    std::vector<OutEvent> out;
    int64_t done = 0;
    std::vector<int> volume;
    bool ended = false;
    while (!ended && done < 48000 * 70)
    {
        gen.process(512, false, 0, 120, out);
        done += 512;
        ended = gen.sessionEnded;
        for (const auto& e : out)
        {
            if (ended)
            {
                EXPECT_EQ(e.status & 0xF0, 0x80) << "the last block only ends notes";
                EXPECT_EQ(e.offset, 511);
            }
            else if ((e.status & 0xF0) == 0xB0 && e.data1 == 7 && (e.status & 0x0F) == 0)
                volume.push_back(e.data2);
        }
    }
    ASSERT_TRUE(ended);
    EXPECT_GE(done, 48000 * 60);
    EXPECT_LT(done - 512, 48000 * 60);
    EXPECT_TRUE(gen.display.ended);
    EXPECT_FALSE(gen.display.running);
    ASSERT_FALSE(volume.empty());
    EXPECT_EQ(volume.front(), 100);
    EXPECT_TRUE(std::is_sorted(volume.rbegin(), volume.rend())) << "falling";
    EXPECT_LE(volume.back(), 1);

    gen.process(512, false, 0, 120, out);
    EXPECT_TRUE(out.empty()) << "silent until the session restarts";
    gen.restartSession();
    gen.process(512, false, 0, 120, out);
    EXPECT_TRUE(gen.started);
}
