// The music: reproducibility, block-size invariance, roles, progression, loops, expression and
// the shape of a session.
#include "engine/generator.h"
#include "engine/roles.h"
#include "engine/session_shape.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

using namespace qd::vel;
using namespace testing_support;

namespace
{
// Adds l1_on to l8_on as 0 with emplace, which leaves a key already in s unchanged. A caller's
// l3_on = 1 therefore survives, and every other lane is off.
Values lanesOff(Values s = {})
{
    for (int n = 1; n <= 8; ++n)
        s.emplace("l" + std::to_string(n) + "_on", 0);
    return s;
}

// Uses operator[] instead, so every lane is forced on even where s switched it off.
Values everyLaneOn(Values s = {})
{
    for (int n = 1; n <= 8; ++n)
        s["l" + std::to_string(n) + "_on"] = 1;
    return s;
}

// Keeps only note-ons, optionally of one 0-based channel; the default of -1 keeps every channel.
std::vector<Ev> notesOn(const std::vector<Ev>& events, int channel = -1)
{
    std::vector<Ev> result;
    for (const auto& e : events)
        if (e.isNoteOn() && (channel < 0 || e.channel() == channel))
            result.push_back(e);
    return result;
}

// One block with a default Transport, the free-running case.
std::vector<OutEvent> block(Generator& gen, int n = 512)
{
    std::vector<OutEvent> out;
    out.reserve(Generator::outCapacity);
    gen.process(n, {}, out);
    return out;
}

/** Note-ons of one lane in a block. */
std::vector<OutEvent> laneNoteOns(const std::vector<OutEvent>& out, int lane)
{
    std::vector<OutEvent> ons;
    for (const auto& e : out)
        if ((e.status & 0xF0) == 0x90 && e.lane == lane)
            ons.push_back(e);
    return ons;
}

/** A progression started with these settings at beat 0 and 60 BPM. */
ChordProgression startedProgression(const GlobalParams& globals)
{
    ChordProgression progression;
    progression.start(globals, 0, 60);
    return progression;
}

/** The note-ons of the pass'th pass of a loop of `passBeats` at 60 BPM, as (offset, pitch). */
std::vector<std::pair<int64_t, int>> passOf(const std::vector<Ev>& notes, int pass, int passBeats)
{
    // At 60 BPM one beat is 48000 samples. With 8-beat passes, a note at sample 400000 falls in
    // pass 1 (400000 / 384000) at offset 16000.
    const int64_t length = int64_t(passBeats) * 48000;
    std::vector<std::pair<int64_t, int>> result;
    for (const auto& n : notes)
        if (n.sample / length == pass)
            result.push_back({ n.sample - pass * length, n.data1 });
    return result;
}

// Reduces note-ons to (channel, pitch, velocity) with the time dropped, so two renders compare by
// what was played, not when.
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
    // Lane 2's controller 74 and lane 1's drift are on, so controller and bend events enter the
    // comparison too.
    const auto s = everyLaneOn({ { "l2_cc", 74 }, { "l1_drift", 10 } });
    const auto a = render(s, 300);
    const auto b = render(s, 300);
    ASSERT_GT(notesOn(a).size(), 100u);
    // Two renders of the same settings must agree event for event, timing included.
    EXPECT_EQ(a, b);

    auto other = s;
    // Only the seed differs, and the played notes must change with it.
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
    // The stop sets run to 0 with every lane off and holds it for a single 512-sample block.
    configure(gen, lanesOff({ { "run", 0 } }));
    runFree(gen, 512.0 / 48000, 512);
    configure(gen, s);
    // After run is set on again, the next two minutes must repeat the first two note for note, so
    // the restart must begin the music afresh.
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
    // 512 is the reference. Block sizes of 64 and 4096 must give the same notes, each within one
    // sample.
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
    // Drives one generator through free play, every lane off, a stop, host play, a host
    // relocation, allNotesOff and a session end. Each event is logged at an absolute sample time,
    // and hangingNotes must find no unmatched note-on.
    Generator gen;
    std::vector<Ev> events;
    int64_t now = 0;
    // Applies the settings and runs blocks of 512 samples at 90 BPM, stamping each event with now
    // plus its offset. It returns ppq advanced by 0.016 beats a block, so a later call can
    // continue from there or jump.
    auto play = [&](const Values& s, int blocks, bool host = false, double ppq = 0) {
        configure(gen, s);
        std::vector<OutEvent> out;
        for (int b = 0; b < blocks; ++b)
        {
            gen.process(512, Transport{ host, ppq, 90 }, out);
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
    // Host play from beat 10. The next call resumes 7 beats further on, a relocation well past a
    // quarter beat.
    double ppq = play(s, 1500, true, 10.0);
    ppq = play(s, 1500, true, ppq + 7.0); // relocated
    std::vector<OutEvent> offs;
    // The note-offs are logged at now, where the next block begins.
    gen.allNotesOff(offs);
    for (const auto& e : offs)
        events.push_back({ now, e.status, e.data1, e.data2, e.lane });
    play(s, 500, true, ppq);
    auto ending = s;
    ending["session"] = 1;
    // 6000 blocks of 512 samples is 64 seconds, longer than the one-minute session checked in the
    // Session tests.
    play(ending, 6000); // the session ends within these blocks
    EXPECT_TRUE(gen.isSessionEnded());
    EXPECT_EQ(hangingNotes(events), 0);
    // No channel and pitch may keep a held tag once the session has ended.
    for (int channel = 0; channel < 16; ++channel)
        for (int pitch = 0; pitch < 128; ++pitch)
            EXPECT_EQ(gen.notes().heldTag(channel, pitch), 0);
}

TEST(Music, TwentyMinutesAtTheDefaultsUseTheDefaultLanesChannels)
{
    std::set<int> channels;
    // Twenty minutes at the defaults in 4096-sample blocks; channel() is 0-based, hence the + 1.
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
    // At motion 0.5 chord_beats is kept, motion 1 halves 16 to 8 and motion 0 doubles it to 32.
    // Breath 6 takes 16 to 20 and 4 to 10. 2 beats at motion 1 stays 2 rather than 1, and 120 BPM
    // gives the same 20 beats as 60 BPM.
    const Case cases[] = {
        { 16, 0.5f, 0, 60, 16 },  { 16, 1.0f, 0, 60, 8 }, { 16, 0.0f, 0, 60, 32 },
        { 16, 0.5f, 6, 60, 20 },  { 2, 1.0f, 0, 60, 2 },  { 4, 0.5f, 6, 60, 10 },
        { 16, 0.5f, 6, 120, 20 },
    };
    for (const auto& c : cases)
    {
        const auto globals =
            settingsWith(
                { { "chord_beats", c.chordBeats }, { "motion", c.motion }, { "breath", c.breath } })
                .globals;
        EXPECT_DOUBLE_EQ(ChordProgression::chordLength(globals, c.bpm), c.expected)
            << c.chordBeats << " " << c.motion;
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
    // Progression 2 alternates between degree 0 and one other degree. Each change is taken at
    // nextChordBeat(); even-numbered changes go to the other degree and odd ones return to 0.
    // Chord names are checked only for scale 2.
    for (const Case& c : { Case{ 2, 5, "Dm7", "Bm7b5" }, Case{ 11, 3, "D", "G" } })
    {
        const auto globals =
            settingsWith({ { "progression", 2 }, { "scale", float(c.scale) } }).globals;
        auto progression = startedProgression(globals);
        EXPECT_EQ(progression.chord().name, c.tonic);
        for (int i = 0; i < 6; ++i)
        {
            progression.change(globals, progression.nextChordBeat(), 60);
            EXPECT_EQ(progression.degree(), i % 2 == 0 ? c.other : 0);
            if (c.scale == 2)
            {
                EXPECT_EQ(progression.chord().name, i % 2 == 0 ? c.second : c.tonic);
            }
        }
    }
}

TEST(Progression, DroneStaysAndVisitsBriefly)
{
    for (int scale : { 0, 10 })
    {
        const auto globals =
            settingsWith({ { "progression", 1 }, { "scale", float(scale) } }).globals;
        auto progression = startedProgression(globals);
        int stays = 0;
        std::set<int> visited;
        // 2000 changes at progression 1. About 85% of them keep the degree, and a chord away from
        // degree 0 may only stay or return to it. The degrees visited depend on the scale: 0, 3
        // and 4 for scale 0, and 0 and 2 for scale 10.
        for (int i = 0; i < 2000; ++i)
        {
            const int before = progression.degree();
            progression.change(globals, progression.nextChordBeat(), 60);
            const int after = progression.degree();
            stays += after == before ? 1 : 0;
            if (before != 0)
            {
                EXPECT_TRUE(after == before || after == 0) << "stays or goes home";
            }
            visited.insert(after);
        }
        EXPECT_NEAR(stays / 2000.0, 0.85, 0.04);
        EXPECT_EQ(visited, scale == 0 ? (std::set<int>{ 0, 3, 4 }) : (std::set<int>{ 0, 2 }));
    }
}

TEST(Progression, SlowWalkAvoidsChordsWithoutAFifthUnlessTense)
{
    // Counts how often degree 6 comes up in 3000 changes in scale 0, key 0. At tension 0.2 the
    // share must stay below 0.1%; at 0.5 it must exceed 5%.
    auto diminishedShare = [](float tension) {
        const auto globals =
            settingsWith({ { "scale", 0 }, { "tension", tension }, { "key", 0 } }).globals;
        auto progression = startedProgression(globals);
        int diminished = 0;
        for (int i = 0; i < 3000; ++i)
        {
            progression.change(globals, progression.nextChordBeat(), 60);
            diminished += progression.degree() == 6 ? 1 : 0;
        }
        return diminished / 3000.0;
    };
    EXPECT_LT(diminishedShare(0.2f), 0.001);
    EXPECT_GT(diminishedShare(0.5f), 0.05);
}

TEST(Progression, FiveNoteScalesTakeTheFirstCandidate)
{
    // One attempt draws three numbers; a pentatonic triad at low tension draws none.
    const auto globals = settingsWith({ { "scale", 10 }, { "color", 0 } }).globals;
    auto progression = startedProgression(globals);
    for (int i = 0; i < 50; ++i)
    {
        // A copy of the progression's generator, advanced by three draws, predicts the state after
        // one change. Equal states mean that exactly one attempt of three draws was made and its
        // candidate taken.
        Rng expected = progression.random();
        for (int d = 0; d < 3; ++d)
            expected.uniform();
        progression.change(globals, progression.nextChordBeat(), 60);
        ASSERT_EQ(progression.random().state, expected.state);
    }
}

TEST(Progression, ChordChangeRestartsDronePadAndBassButNotLoops)
{
    // A sparse Cloud lane waits far beyond the next chord change; its role is then switched.
    // At the change, a Drone, Pad or Bass plays at once; a looping lane and the other roles
    // keep their time.
    struct Case
    {
        float role;
        float loop;
        bool restarts;
    };
    // Roles 0, 1 and 5 must play at the change. Role 2, and role 0 with loop on, must keep their
    // scheduled beat.
    const Case cases[] = {
        { 0, 0, true }, { 1, 0, true }, { 5, 0, true }, { 2, 0, false }, { 0, 1, false }
    };
    for (const auto& c : cases)
    {
        // Lane 1 starts as role 4 at density 0 with global density 0, so its next note lands far
        // ahead; humanize 0 keeps beats exact.
        Values s = lanesOff({ { "l1_on", 1 },
                              { "l1_role", 4 },
                              { "l1_density", 0 },
                              { "l1_loop", c.loop },
                              { "l1_loop_beats", 128 },
                              { "density", 0 },
                              { "chord_beats", 16 },
                              { "humanize", 0 },
                              { "fade_in", 0 } });
        Generator gen;
        configure(gen, s);
        double far = 0;
        // Runs up to 100000 blocks, until the lane's next beat is more than 4 beats past the
        // coming chord change.
        for (int b = 0; b < 100000; ++b)
        {
            block(gen);
            far = gen.laneState(0).nextBeat;
            if (far > gen.nextChordBeat() + 4)
                break;
        }
        ASSERT_GT(far, gen.nextChordBeat() + 4) << "a lane waiting beyond the chord change";
        const double change = gen.nextChordBeat();
        const int serial = gen.chordSerial();

        // Only the role changes. The non-restart cases check that the lane's schedule survives
        // this configure.
        s["l1_role"] = c.role;
        configure(gen, s);
        int notesAfterChange = 0;
        while (gen.blockStart() + gen.blockBeats() < change + 3)
        {
            const auto ons = laneNoteOns(block(gen), 0);
            for (const auto& e : ons)
            {
                // The absolute sample of a note-on: the block's start beat times 48000 samples per
                // beat at 60 BPM, plus the event offset.
                const int64_t sample = int64_t(std::llround(gen.blockStart() * 48000)) + e.offset;
                EXPECT_GE(sample, int64_t(change * 48000)) << "nothing before the change";
                ++notesAfterChange;
            }
        }
        // Exactly one chord change happened; it starts at the recorded beat and lasts
        // chordBeats().
        ASSERT_EQ(gen.chordSerial(), serial + 1);
        EXPECT_EQ(gen.chordStart(), change);
        EXPECT_EQ(gen.nextChordBeat(), change + gen.chordBeats());
        if (c.restarts)
        {
            EXPECT_GT(notesAfterChange, 0) << "role " << c.role;
        }
        else
        {
            EXPECT_EQ(notesAfterChange, 0) << "role " << c.role << " loop " << c.loop;
            EXPECT_EQ(gen.laneState(0).nextBeat, far);
        }
    }
}

TEST(Progression, FollowerAdoptsTheLeadChordOnce)
{
    Generator gen;
    configure(gen, lanesOff({ { "l1_on", 1 }, { "l3_on", 1 }, { "humanize", 0 } }));
    // A moment when the melody's next note lies beyond the next two blocks and the drone waits
    // for the next chord.
    for (int b = 0; b < 100000; ++b)
    {
        // Skips the first 100 blocks, then stops at a block after which lane 3's next note lies
        // more than three blocks ahead.
        block(gen);
        const double end = gen.blockStart() + gen.blockBeats();
        if (b > 100 && gen.laneState(2).nextBeat > end + 3 * gen.blockBeats())
            break;
    }
    const double melodyNext = gen.laneState(2).nextBeat;
    ASSERT_GT(melodyNext, gen.blockStart() + 3 * gen.blockBeats());
    ASSERT_GT(gen.laneState(0).nextBeat, gen.blockStart() + 3 * gen.blockBeats());

    // A lead chord of pitch classes 9, 0 and 4 with serial 7, starting at beat 2 and 12 beats
    // long; its name is copied into the fixed name buffer.
    LinkChord lead;
    lead.serial = 7;
    lead.root = 9;
    lead.mask = (1 << 9) | (1 << 0) | (1 << 4);
    lead.chordStart = 2;
    lead.chordLen = 12;
    std::strcpy(lead.name, "Am");
    const int serialBefore = gen.chordSerial();
    // Adopting the lead's chord must leave this generator's own serial unchanged, replay the drone
    // at once on root 9 and leave the melody's schedule alone.
    gen.followLead(&lead);
    const auto adopted = laneNoteOns(block(gen), 0);
    EXPECT_EQ(gen.chord().root, 9);
    EXPECT_EQ(gen.chord().pcs, (std::vector<int>{ 9, 0, 4 }));
    EXPECT_EQ(gen.chord().name, "Am");
    EXPECT_EQ(gen.chordSerial(), serialBefore);
    EXPECT_DOUBLE_EQ(gen.chordBeats(), 12);
    EXPECT_DOUBLE_EQ(gen.chordStart(), 2);
    ASSERT_FALSE(adopted.empty());
    EXPECT_EQ(adopted[0].offset, 0) << "the drone replayed at the block start";
    EXPECT_EQ(adopted[0].data1 % 12, 9) << "on the lead's root";
    EXPECT_EQ(gen.laneState(2).nextBeat, melodyNext) << "the melody keeps its time";

    const double droneNext = gen.laneState(0).nextBeat;
    gen.followLead(&lead);
    EXPECT_TRUE(laneNoteOns(block(gen), 0).empty()) << "the same serial is not adopted twice";
    EXPECT_EQ(gen.laneState(0).nextBeat, droneNext);

    // Without a change from the lead, no chord of its own and the horizon keeps moving ahead of
    // the clock.
    for (int i = 0; i < 2000; ++i)
    {
        gen.followLead(&lead);
        block(gen);
    }
    EXPECT_EQ(gen.chordSerial(), serialBefore);
    EXPECT_EQ(gen.chord().name, "Am");
    EXPECT_GT(gen.nextChordBeat(), gen.blockStart() + gen.blockBeats());
}

TEST(Progression, AFollowerPlaysTheChordsItsLeadPublishes)
{
    Generator lead, follower;
    // The lead changes chord every 4 beats in scale 7, key 5. The follower is set to 16-beat
    // chords but must still match the lead's root, pitch classes, name and start after every
    // block.
    configure(lead, { { "chord_beats", 4 }, { "scale", 7 }, { "key", 5 } });
    configure(follower, { { "chord_beats", 16 } });
    std::set<std::string> names;
    for (int b = 0; b < 6000; ++b)
    {
        block(lead);
        const LinkChord published = lead.leadChord();
        EXPECT_EQ(published.key, 5);
        EXPECT_EQ(published.scale, 7);
        EXPECT_EQ(published.serial, lead.chordSerial());
        follower.followLead(&published);
        block(follower);

        const auto& mine = follower.chord();
        const auto& theirs = lead.chord();
        ASSERT_EQ(mine.root, theirs.root) << "block " << b;
        // Pitch classes are compared as sets, so their order does not matter.
        ASSERT_EQ(std::set<int>(mine.pcs.begin(), mine.pcs.end()),
                  std::set<int>(theirs.pcs.begin(), theirs.pcs.end()));
        ASSERT_EQ(mine.name, theirs.name);
        EXPECT_DOUBLE_EQ(follower.chordStart(), lead.chordStart());
        names.insert(mine.name);
    }
    EXPECT_GT(names.size(), 2u) << "the chords changed on the way";
}

// ---------------------------------------------------------------------------------------------
// Roles

TEST(Roles, DensityRegisterAndVelocityRules)
{
    LaneParams lane;
    lane.density = 1;
    // At lane density 1: global density 0 gives 0.5, density 1 gives 1, and gentle brings it down
    // to 0.7.
    EXPECT_FLOAT_EQ(densityFactor(lane, settingsWith({ { "density", 0 } }).globals), 0.5f);
    EXPECT_FLOAT_EQ(densityFactor(lane, settingsWith({ { "density", 1 } }).globals), 1.0f);
    EXPECT_FLOAT_EQ(
        densityFactor(lane, settingsWith({ { "density", 1 }, { "gentle", 1 } }).globals), 0.7f);

    const auto plain = settingsWith({}).globals;
    lane.role = Role::Cloud;
    lane.range = 4;
    auto reg = registerOf(lane, plain);
    // A range of 4 spans hi = lo + 4.
    EXPECT_EQ(reg.hi, reg.lo + 4);
    lane.octave = 3;
    lane.range = 19;
    reg = registerOf(lane, plain);
    // 79 plus three octaves is 115; less 19 / 2 = 9 in integer division, that gives 106.
    EXPECT_EQ(reg.lo, 106) << "the Cloud's centre 79 three octaves up, less half the range";
    reg = registerOf(lane, settingsWith({ { "gentle", 1 } }).globals);
    // Gentle caps the top at 88, which lies below the register's low end here.
    EXPECT_EQ(reg.hi, 88);
    EXPECT_LT(reg.hi, reg.lo) << "an empty register";

    // A Bass note at velocity 0.6 with no randomness and no fades: 0.6 * 0.85 -> 65.
    LaneParams bass;
    bass.role = Role::Bass;
    bass.velocity = 0.6f;
    bass.vel_rand = 0;
    Rng rng;
    EXPECT_EQ(velocityFor(bass, settingsWith({ { "fade_in", 0 } }).globals, rng, 1.0f, 0), 65);

    const auto gentle = settingsWith({ { "gentle", 1 }, { "level", 1 }, { "fade_in", 0 } }).globals;
    bass.velocity = 1;
    bass.vel_rand = 1;
    // Full velocity, full randomness and an accent of 1.1 must still stay at or below 92 in gentle
    // mode, over 200 draws.
    for (int i = 0; i < 200; ++i)
        EXPECT_LE(velocityFor(bass, gentle, rng, 1.1f, 0), 92);
}

TEST(Roles, AllowedPitchClassesAndFifths)
{
    // The tonic chord of D Dorian, the defaults' key and scale.
    const auto globals = settingsWith({}).globals;
    Rng rng;
    Chord chord = buildChord(scaleAt(2), 2, 0, globals.color, globals.tension, rng);
    ASSERT_EQ(chord.name, "Dm7");
    std::vector<int> pcs;
    LaneParams lane;
    lane.follow = Follow::Chord;
    // Chord returns the chord's pitch classes, Scale returns the D Dorian scale, and Root returns
    // the root and fifth, 2 and 9.
    EXPECT_EQ(allowedPcs(lane, globals, chord, pcs), chord.pcs);
    lane.follow = Follow::Scale;
    EXPECT_EQ(allowedPcs(lane, globals, chord, pcs), scalePcs(scaleAt(2), 2));
    lane.follow = Follow::Root;
    EXPECT_EQ(allowedPcs(lane, globals, chord, pcs), (std::vector<int>{ 2, 9 }));
    chord.pcs = { 2, 9 };
    EXPECT_EQ(allowedPcs(lane, globals, chord, pcs), (std::vector<int>{ 2 }))
        << "a two-note chord: only the root";

    // D Dorian: B has no perfect fifth in the scale (F natural), so B -> F, a tritone.
    const auto dorian = scalePcs(scaleAt(2), 2);
    // 50 + 7 = 57 is A, which is in the scale. For 59, 59 + 7 = 66 is F sharp, outside D Dorian,
    // and 65 is expected.
    EXPECT_EQ(fifthOf(50, dorian), 57);
    EXPECT_EQ(fifthOf(59, dorian), 65);
}

TEST(Roles, ArpPatterns)
{
    Rng rng;
    std::vector<int> upDown, up, down;
    // For step counter c: UpDown over 4 notes bounces 0 to 3 and back with period 6, Up and Down
    // over 3 wrap every 3 steps, one note always gives 0, and Random stays in range.
    for (int c = 0; c < 8; ++c)
    {
        upDown.push_back(arpPatternIndex(ArpPattern::UpDown, c, 4, rng));
        up.push_back(arpPatternIndex(ArpPattern::Up, c, 3, rng));
        down.push_back(arpPatternIndex(ArpPattern::Down, c, 3, rng));
        EXPECT_EQ(arpPatternIndex(ArpPattern::UpDown, c, 1, rng), 0);
        const int random = arpPatternIndex(ArpPattern::Random, c, 5, rng);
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
    // From D F A C (50, 53, 57, 60), D and F stay, A moves down to G 55 and C down to B 59.
    voiceLead({ 50, 53, 57, 60 }, candidates, 4, 7, 48, taken, voicing);
    std::sort(voicing.begin(), voicing.end());
    EXPECT_EQ(voicing, (std::vector<int>{ 50, 53, 55, 59 }));

    // Without the root among the nearest notes, the lowest note becomes the root below it.
    voicing.clear();
    // From C and E, the lowest voice 60 drops to 57 and 64 stays.
    voiceLead({ 60, 64 }, notesInRange({ 0, 4, 9 }, 48, 72), 2, 9, 48, taken, voicing);
    std::sort(voicing.begin(), voicing.end());
    EXPECT_EQ(voicing, (std::vector<int>{ 57, 64 }));
}

TEST(Roles, BassPlaysTwiceInALongDenseChord)
{
    // Chords of 12 beats at 60 BPM: a dense bass plays at the change and half way through.
    const auto events = render(lanesOff({ { "l6_on", 1 },
                                          { "humanize", 0 },
                                          { "density", 1 },
                                          { "l6_density", 0.8f },
                                          { "chord_beats", 12 } }),
                               24.5);
    std::vector<int64_t> onsets;
    for (const auto& e : notesOn(events))
        onsets.push_back(e.sample);
    // At 60 BPM, 6 beats is 288000 samples, so 24.5 seconds holds five onsets.
    EXPECT_EQ(onsets, (std::vector<int64_t>{ 0, 6 * 48000, 12 * 48000, 18 * 48000, 24 * 48000 }));
}

TEST(Roles, GentleModeKeepsItSoftAndLow)
{
    // Every lane is on at full velocity with a 48-semitone range, and level, brightness and
    // tension are at 1. Velocities must still stay at 92 or below and pitches within 88 plus an
    // octave.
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
    const auto settings = settingsWith(s);
    for (const auto& lane : settings.lanes)
        EXPECT_LE(registerOf(lane, settings.globals).hi, 88);
    EXPECT_FALSE(gen.chord().name.empty());
    // Gentle caps the effective tension at 0.3 although the setting is 1.
    EXPECT_EQ(ChordProgression::tension(settings.globals), 0.3f);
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
        // A 13-beat pass is 624000 samples; notes from the fourth pass on are ignored.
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
            // Replayed onsets may be off by one sample of rounding; pitches must be exact.
            EXPECT_NEAR(double(pass[p][i].first), double(pass[0][i].first), 1.0);
            EXPECT_EQ(pass[p][i].second, pass[0][i].second);
        }
    }
}

TEST(Loops, ReplayIsFittedToTheNewChord)
{
    // An Arp records an 8-beat pass of Dm7 tones (D F A C); chords of 32 beats alternate Dm7
    // and Bm7b5 (B D F A). Under Bm7b5 a replayed C becomes the B a semitone below (or an
    // octave above that, to stay in the register), the rest is unchanged; back under Dm7 the
    // pass plays as recorded: the stored loop is untouched.
    const auto s = lanesOff({ { "l4_on", 1 },
                              { "l4_role", 3 },
                              { "l4_loop", 1 },
                              { "l4_loop_beats", 8 },
                              { "l4_mutate", 0 },
                              { "l4_density", 1 },
                              { "l4_echoes", 0 },
                              { "l4_range", 24 },
                              { "humanize", 0 },
                              { "fade_in", 0 },
                              { "progression", 2 },
                              { "chord_beats", 32 } });
    Generator gen;
    configure(gen, s);
    const auto notes = notesOn(runFree(gen, 72, 512));
    const auto recorded = passOf(notes, 0, 8);
    ASSERT_GT(recorded.size(), 8u);
    // Counts recorded notes of pitch class 0, so that the fitting below is actually exercised.
    int cs = 0;
    for (const auto& [offset, pitch] : recorded)
    {
        EXPECT_TRUE(std::set<int>({ 2, 5, 9, 0 }).count(pitch % 12)) << pitch;
        cs += pitch % 12 == 0 ? 1 : 0;
    }
    ASSERT_GT(cs, 0) << "the pass holds a C to fit";

    const auto underBm7b5 = passOf(notes, 4, 8); // beats 32 to 40
    const auto underDm7 = passOf(notes, 8, 8);   // beats 64 to 72
    ASSERT_EQ(underBm7b5.size(), recorded.size());
    ASSERT_EQ(underDm7, recorded);
    const auto& stored = gen.laneState(3).events;
    ASSERT_EQ(stored.size(), recorded.size());
    for (size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ(stored[i].pitch, recorded[i].second) << "the stored loop is untouched";
    for (size_t i = 0; i < recorded.size(); ++i)
    {
        const int was = recorded[i].second;
        const int now = underBm7b5[i].second;
        EXPECT_NEAR(double(underBm7b5[i].first), double(recorded[i].first), 1.0);
        if (was % 12 == 0)
        {
            // A recorded 60 must become 59, or 71 an octave above.
            EXPECT_TRUE(now == was - 1 || now == was + 11) << was << " -> " << now;
        }
        else
        {
            EXPECT_EQ(now, was);
        }
    }
}

TEST(Loops, AnEmptyPassRecordsAgain)
{
    Generator gen;
    configure(
        gen,
        lanesOff({ { "l5_on", 1 }, { "l5_loop", 1 }, { "l5_loop_beats", 4 }, { "l5_prob", 0 } }));
    // With prob 0 the lane records nothing. 3000 blocks is 32 seconds, 32 beats at 60 BPM. The
    // lane must still be recording an empty pass, with its loop start past beat 20.
    for (int b = 0; b < 3000; ++b)
        block(gen);
    EXPECT_TRUE(gen.laneState(4).recording);
    EXPECT_TRUE(gen.laneState(4).events.empty());
    EXPECT_GT(gen.laneState(4).loopStart, 4.0 * 5);
}

TEST(Loops, MutationChangesTheStoredLoopAtTheExpectedRate)
{
    // An Arp in eighths records 200 notes in a 25-beat pass; at Mutate 1 and the middle Motion
    // each replayed note mutates with a chance of one half, and the change stays in the loop.
    // After exactly one replay pass about half of the notes differ (a pitch moved by a step that
    // snaps back to the chord tone it came from shows no change).
    for (const float mutate : { 1.0f, 0.0f })
    {
        Generator gen;
        configure(gen, lanesOff({ { "l4_on", 1 },
                                  { "l4_role", 3 },
                                  { "l4_rate", 4 },
                                  { "l4_loop", 1 },
                                  { "l4_loop_beats", 25 },
                                  { "l4_mutate", mutate },
                                  { "l4_density", 1 },
                                  { "l4_echoes", 0 },
                                  { "humanize", 0 } }));
        // A reference to the live lane state, so the loops below see each block's changes.
        const auto& lane = gen.laneState(3);
        block(gen);
        ASSERT_TRUE(lane.recording);
        while (lane.recording)
            block(gen);
        const auto recorded = lane.events;
        // Rate 4 is an eighth of a beat, so 25 beats hold 25 * 8 = 200 notes.
        ASSERT_EQ(recorded.size(), 200u);
        while (lane.pass == 0)
            block(gen);
        ASSERT_EQ(lane.pass, 1) << "one replay pass done";

        int changed = 0;
        for (size_t i = 0; i < recorded.size(); ++i)
        {
            const auto& was = recorded[i];
            const auto& now = lane.events[i];
            changed +=
                (now.pitch != was.pitch || now.velocity != was.velocity || now.offset != was.offset)
                    ? 1
                    : 0;
        }
        if (mutate > 0)
        {
            // Expected share 0.5 * 0.95 = 0.475, within 0.12.
            EXPECT_NEAR(changed / 200.0, 0.5 * 0.95, 0.12)
                << "half of the notes, minus unchanged snaps";
        }
        else
        {
            EXPECT_EQ(changed, 0);
        }
    }
}

TEST(Loops, SwitchingLoopOnWhilePlayingStartsThePassNow)
{
    Generator gen;
    configure(gen, lanesOff({ { "l3_on", 1 }, { "l3_loop", 0 }, { "l3_density", 1 } }));
    for (int b = 0; b < 3000; ++b)
        block(gen);
    // The same lane after 3000 blocks without a loop. Its pass must start at this block and not
    // catch up on passes in the past.
    configure(gen, lanesOff({ { "l3_on", 1 }, { "l3_loop", 1 }, { "l3_density", 1 } }));
    const auto out = block(gen);
    int burst = 0;
    for (const auto& e : out)
        burst += (e.status & 0xF0) == 0x90 ? 1 : 0;
    EXPECT_LE(burst, 1) << "no catching up on passes in the past";
    EXPECT_TRUE(gen.laneState(2).recording);
    EXPECT_DOUBLE_EQ(gen.laneState(2).loopStart, gen.blockStart());
}

// ---------------------------------------------------------------------------------------------
// Expression

TEST(Expression, EchoesFallAndStop)
{
    // One Pulse note every 32 beats at 60 BPM, its velocity set by the lane's Velocity (at
    // Level 1, an accent of 1.1 on the first step, no spread and no fades). Its echoes follow
    // every 0.75 beats, each quieter by the decay, until one would fall below 4.
    struct Case
    {
        float decay;
        float laneVelocity;
        std::vector<int> velocities;
    };
    // The lane velocity is chosen so that 1.1 * 127 * v gives exactly 100 or 60. With decay 0.55,
    // 100 falls to 55, then 30.25 rounds to 30 and 16.6 rounds to 17. With decay 0.05, 60 would
    // give 3, below 4, so no echo sounds.
    const Case cases[] = { { 0.55f, 100 / (1.1f * 127), { 100, 55, 30, 17 } },
                           { 0.05f, 60 / (1.1f * 127), { 60 } } };
    for (const auto& c : cases)
    {
        const auto events = render(lanesOff({ { "l7_on", 1 },
                                              { "l7_rate", 0 },
                                              { "l7_eu_steps", 16 },
                                              { "l7_eu_pulses", 1 },
                                              { "l7_velocity", c.laneVelocity },
                                              { "l7_vel_rand", 0 },
                                              { "l7_echoes", 3 },
                                              { "l7_echo_decay", c.decay },
                                              { "level", 1 },
                                              { "fade_in", 0 },
                                              { "humanize", 0 } }),
                                   10);
        std::vector<int> velocities;
        for (const auto& e : notesOn(events))
        {
            // 36000 samples is 0.75 beats at 60 BPM.
            EXPECT_EQ(e.sample, int64_t(velocities.size()) * 36000) << "0.75 beats apart";
            velocities.push_back(e.data2);
        }
        EXPECT_EQ(velocities, c.velocities);
    }

    // An echo lasts no longer than its note: a note of 2 beats with echoes 4 beats apart.
    const auto events = render(lanesOff({ { "l7_on", 1 },
                                          { "l7_rate", 0 },
                                          { "l7_eu_steps", 16 },
                                          { "l7_eu_pulses", 1 },
                                          { "l7_echoes", 1 },
                                          { "l7_echo_time", 4 },
                                          { "humanize", 0 } }),
                               10);
    std::vector<int64_t> ons, offs;
    for (const auto& e : events)
    {
        if (e.isNoteOn())
            ons.push_back(e.sample);
        else if (e.isNoteOff())
            offs.push_back(e.sample);
    }
    ASSERT_EQ(ons.size(), 2u);
    ASSERT_EQ(offs.size(), 2u);
    // The note lasts 2 beats, 96000 samples; its echo starts 4 beats later and lasts the same 2
    // beats.
    EXPECT_EQ(offs[0] - ons[0], 2 * 48000);
    EXPECT_EQ(ons[1] - ons[0], 4 * 48000);
    EXPECT_EQ(offs[1] - ons[1], 2 * 48000);
}

TEST(Expression, SineControllerCurveSpansItsRange)
{
    struct Case
    {
        float centre;
        int minimum, maximum;
    };
    // A 4-beat sine on controller 74 of lane 2, status 0xB1. Centre 0.5 spans 0 to 127; centre 1
    // keeps it between 64 and 127.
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
    // Lane 2 without l2_cc and with fade_in 0 sends no controller at all.
    EXPECT_TRUE(onlyType(render(lanesOff({ { "l2_on", 1 }, { "fade_in", 0 } }), 4), 0xB0).empty());
}

TEST(Expression, TuningByPitchBendFor432Hz)
{
    const auto events =
        render(lanesOff({ { "l1_on", 1 }, { "tune_bend", 1 }, { "ref_pitch", 432 } }), 10);
    const auto bends = onlyType(events, 0xE0);
    ASSERT_EQ(bends.size(), 1u) << "sent once, then only on a change";
    // The 14-bit bend is rebuilt from data1, the low 7 bits, and data2, the high 7.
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
        // The tolerance is 8191 * 0.5 * 4 * 50 / 200 = 4095.5 around the centre, 8192.
        EXPECT_NEAR(value, 8192, 8191 * 0.5 * 4 * 50 / 200.0);
    }
}

// ---------------------------------------------------------------------------------------------
// Session shape

TEST(Session, BreathingCurve)
{
    const auto breathing = settingsWith({ { "breath", 6 } }).globals;
    // Breath 6 rises from 0 at 0 to 1 at 4, is 0.5 at 7 and 0 again at 10; breath 0 holds 0.5.
    EXPECT_NEAR(breathAt(breathing, 0), 0, 1e-6);
    EXPECT_NEAR(breathAt(breathing, 4), 1, 1e-6);
    EXPECT_NEAR(breathAt(breathing, 7), 0.5, 1e-6);
    EXPECT_NEAR(breathAt(breathing, 10), 0, 1e-6);
    EXPECT_EQ(breathAt(settingsWith({ { "breath", 0 } }).globals, 3), 0.5f);
}

TEST(Session, FadeGainsAndTheirCc7)
{
    const auto fading = settingsWith({ { "fade_in", 20 } }).globals;
    // A fade-in of 20 seconds is halfway at 10; an ending session with fade_out 300 starts its
    // fade-out gain at 0.2.
    EXPECT_FLOAT_EQ(fadeIn(fading, 10), 0.5f);
    EXPECT_FLOAT_EQ(fadeOut(fading, 10), 1.0f) << "endless sessions never fade out";
    const auto ending =
        settingsWith({ { "fade_in", 0 }, { "session", 1 }, { "fade_out", 300 } }).globals;
    EXPECT_FLOAT_EQ(fadeOut(ending, 0), 0.2f);
    EXPECT_FLOAT_EQ(fadeIn(ending, 0), 1.0f);

    // CC7 on every active lane: 100 at full level, following fade-in and fade-out.
    const auto events = render({ { "fade_in", 20 } }, 12);
    std::map<int, std::vector<Ev>> perChannel;
    for (const auto& e : onlyType(events, 0xB0))
        if (e.data1 == 7)
            perChannel[e.channel()].push_back(e);
    // One channel for each of the five default lanes.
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
    // The 70-second cap makes a session that never ends fail the assert instead of looping
    // forever.
    while (!ended && done < 48000 * 70)
    {
        gen.process(512, {}, out);
        done += 512;
        ended = gen.isSessionEnded();
        for (const auto& e : out)
        {
            if (ended)
            {
                EXPECT_EQ(e.status & 0xF0, 0x80) << "the last block only ends notes";
                // The ending block sends only note-offs, all at its last offset, 511.
                EXPECT_EQ(e.offset, 511);
            }
            else if ((e.status & 0xF0) == 0xB0 && e.data1 == 7 && (e.status & 0x0F) == 0)
                volume.push_back(e.data2);
        }
    }
    ASSERT_TRUE(ended);
    // The end falls in the block that crosses 60 seconds.
    EXPECT_GE(done, 48000 * 60);
    EXPECT_LT(done - 512, 48000 * 60);
    EXPECT_TRUE(gen.display().ended);
    EXPECT_FALSE(gen.display().running);
    ASSERT_FALSE(volume.empty());
    EXPECT_EQ(volume.front(), 100);
    EXPECT_TRUE(std::is_sorted(volume.rbegin(), volume.rend())) << "falling";
    EXPECT_LE(volume.back(), 1);

    // After the end, blocks stay empty until restartSession() is called.
    gen.process(512, {}, out);
    EXPECT_TRUE(out.empty()) << "silent until the session restarts";
    gen.restartSession();
    gen.process(512, {}, out);
    EXPECT_TRUE(gen.isStarted());
}
