/*
 * Exercises qd::vel::Preview, a polyphonic synth playing notes on lanes 0 to 7 through an echo and
 * a plate reverb, by driving it the way an audio processor does. Each test calls prepare once,
 * then interleaves voiceStart, voiceRelease, releaseAll and silence with render calls over sample
 * ranges of caller-owned stereo buffers. Small helpers build buffers, render whole stretches and
 * wait until every voice has ended, while a seeded xorshift generator makes the random event
 * streams repeat exactly. The tests read voice state through voices() and fadingVoices() to check
 * stealing, panning, filter coefficients and oscillator phase, and read the audio to check
 * envelopes, levels, tails, bounds and sample timing. The last two tests compare the four-, eight-
 * and sixteen-wide voice renderers directly.
 */
#include "preview/preview.h"
#include "tests/allocation_counter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

namespace
{
using qd::vel::Preview;

// Used for the expected one-pole coefficients and as the reference for the sine checks below.
constexpr double pi = 3.141592653589793;
constexpr double sr48k = 48000.0;
// Block length of most renders; the preview is mostly prepared with blockSize + 64, so a full
// block always fits the size given to prepare.
constexpr int blockSize = 512;

// The largest value one render call can add to a cleared sample.
// The output stage's soft clipper never exceeds 1, so no sample goes beyond 1 / 0.9.
const float outputBound = 1.0f / 0.9f + 1.0e-6f;

// Two equal-length float channels owned by the test; render writes into them by index range, and
// peak reads them back.
struct Stereo
{
    // Both channels start zero-filled because vector value-initialises its floats, which allZero
    // and the untouched-range checks rely on.
    explicit Stereo(int length) :
        left(static_cast<size_t>(length)), right(static_cast<size_t>(length))
    {
    }

    // Zeroes the channels in place, so one block can be reused; render adds to what is already
    // there, so a reused block must be cleared first.
    void clear()
    {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
    }

    // Largest absolute sample over [from, to) in either channel; an empty or reversed range
    // returns 0.
    float peak(int from, int to) const
    {
        float p = 0.0f;
        for (int i = from; i < to; ++i)
            p = std::max({ p, std::fabs(left[static_cast<size_t>(i)]),
                           std::fabs(right[static_cast<size_t>(i)]) });
        return p;
    }

    float peak() const { return peak(0, static_cast<int>(left.size())); }

    std::vector<float> left;
    std::vector<float> right;
};

/** Renders `seconds` of audio block by block into one long buffer. */
Stereo renderSeconds(Preview& preview, double seconds, float volume, float reverb)
{
    // total truncates seconds times rate, e.g. 0.25 s at 44100 Hz gives 11025 samples: 21 full
    // blocks (10752 samples) and a last block of 273, because each range end is clamped to total.
    // Every call renders into the one long buffer at its own offset, so the ranges never overlap.
    const int total = static_cast<int>(seconds * preview.getSampleRate());
    Stereo out(total);
    for (int start = 0; start < total; start += blockSize)
        preview.render(out.left.data(), out.right.data(), start, std::min(total, start + blockSize),
                       volume, reverb);
    return out;
}

/** Renders block by block until no voice is active any more; false if that takes too long. */
bool renderUntilAllVoicesEnd(Preview& preview, float volume, float reverb)
{
    // The block is never cleared between calls, because its contents are thrown away and only
    // voice state matters here. 20000 blocks of 512 samples is about 213 seconds at 48 kHz, after
    // which the voices count as never ending.
    Stereo block(blockSize);
    for (int i = 0; i < 20000; ++i)
    {
        // Checked before each render, so a preview with no active voice returns true without
        // rendering anything.
        const auto& voices = preview.voices();
        if (std::none_of(voices.begin(), voices.end(), [](const auto& v) { return v.active; }))
            return true;
        preview.render(block.left.data(), block.right.data(), 0, blockSize, volume, reverb);
    }
    return false;
}

// True only if every sample of both channels is exactly zero; used where silence must be exact,
// not merely quiet.
bool allZero(const Stereo& s)
{
    auto zero = [](float x) { return x == 0.0f; };
    return std::all_of(s.left.begin(), s.left.end(), zero)
           && std::all_of(s.right.begin(), s.right.end(), zero);
}

/** A small deterministic generator so that the dense tests are reproducible. */
struct TestRng
{
    // Each test builds its own TestRng from this seed, so every run draws the same sequence.
    std::uint32_t state = 0x12345678u;

    // One xorshift32 step: three shift-and-xor operations on the 32-bit state, whose result is
    // also the returned value.
    std::uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }

    // A value in [0, n) taken by remainder, so n must be positive; e.g. rng.below(101) / 100 gives
    // volumes in steps of 0.01 from 0 to 1.
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }
};

// ---------------------------------------------------------------------------------------------
// Voice allocation

TEST(PreviewVoices, FortyNotesTakeTheVoicesInOrderAndTheFortyFirstStealsTheEarliest)
{
    // Notes 30, 31, ... go to lanes 0 to 7 in turn, so voice i ends up holding note 30 + i and
    // every voice is busy before the extra notes arrive.
    Preview preview;
    preview.prepare(sr48k, blockSize + 64);
    for (int i = 0; i < Preview::numVoices; ++i)
        preview.voiceStart(i % 8, Preview::pad, 30 + i, 100);

    const auto& voices = preview.voices();
    for (int i = 0; i < Preview::numVoices; ++i)
    {
        EXPECT_TRUE(voices[static_cast<size_t>(i)].active);
        EXPECT_EQ(voices[static_cast<size_t>(i)].note, 30 + i);
    }

    // Each further note takes the voice that started earliest, not simply the first slot again.
    for (int extra = 0; extra < 3; ++extra)
    {
        preview.voiceStart(5, Preview::melody, 100 + extra, 64);
        // voices refers to the preview's own array, so it already shows each steal; extra note k
        // must land in slot k because slots 0, 1 and 2 hold the three earliest starts in that
        // order.
        const auto& stolen = voices[static_cast<size_t>(extra)];
        EXPECT_EQ(stolen.note, 100 + extra);
        EXPECT_EQ(stolen.lane, 5);
        EXPECT_EQ(stolen.role, Preview::melody);
        EXPECT_TRUE(stolen.gate);
        EXPECT_EQ(stolen.env, 0.0f) << "a stolen voice restarts from silence";
    }
    // The remaining voices keep their original notes, so each new note steals exactly one voice.
    for (int i = 3; i < Preview::numVoices; ++i)
        EXPECT_EQ(voices[static_cast<size_t>(i)].note, 30 + i) << "voice " << i;
}

TEST(PreviewVoices, AStolenVoiceFadesOutWithinAFewMillisecondsOnAVoiceOfItsOwn)
{
    Preview preview;
    preview.prepare(sr48k, blockSize + 64);
    for (int i = 0; i < Preview::numVoices; ++i)
        preview.voiceStart(i % 8, Preview::pad, 30 + i, 100);
    // One second of rendering gives voice 0 a nonzero envelope and advanced phases, so the
    // comparison with the fading copy means something.
    renderSeconds(preview, 1.0, 0.6f, 0.6f);
    // A copy, not a reference, because the steal on the next call overwrites voice 0.
    const Preview::Voice before = preview.voices()[0];

    preview.voiceStart(5, Preview::melody, 100, 64);
    const auto& fading = preview.fadingVoices();
    const auto playing =
        std::count_if(fading.begin(), fading.end(), [](const auto& v) { return v.active; });
    ASSERT_EQ(playing, 1);
    // fade refers into the fading array, so its fields follow the later renders.
    const Preview::Voice& fade = fading[0];
    EXPECT_EQ(fade.note, 30) << "the stolen note goes on sounding where it was";
    EXPECT_EQ(fade.env, before.env);
    EXPECT_EQ(fade.phase1, before.phase1);

    // Still there just before the fade's end, gone just after it.
    const double fadeSeconds = Preview::stealFadeSeconds;
    Stereo out(blockSize);
    // Two samples short of the fade length in samples: the fading voice must still be active
    // there, with its fade level under 0.01, and the four-sample render that follows crosses the
    // end.
    const int almost = static_cast<int>(fadeSeconds * sr48k) - 2;
    preview.render(out.left.data(), out.right.data(), 0, almost, 0.6f, 0.6f);
    EXPECT_TRUE(fade.active);
    EXPECT_LT(fade.fade, 0.01f);
    preview.render(out.left.data(), out.right.data(), almost, almost + 4, 0.6f, 0.6f);
    EXPECT_FALSE(fade.active);
    EXPECT_TRUE(preview.voices()[0].active) << "the new note plays on";

    // More steals at once than there are fade voices: the furthest faded one makes room.
    for (int i = 0; i < Preview::numFadeVoices + 3; ++i)
        preview.voiceStart(1, Preview::pad, 60 + i, 100);
    // After the burst of numFadeVoices + 3 steals every fade slot is busy; silence must then end
    // fading voices as well as held ones.
    EXPECT_TRUE(std::all_of(fading.begin(), fading.end(), [](const auto& v) { return v.active; }));
    preview.silence();
    EXPECT_TRUE(std::none_of(fading.begin(), fading.end(), [](const auto& v) { return v.active; }));
}

TEST(PreviewVoices, AFreeVoiceIsTakenBeforeAnyIsStolen)
{
    Preview preview;
    preview.prepare(sr48k, blockSize + 64);
    for (int i = 0; i < Preview::numVoices; ++i)
        preview.voiceStart(i % 8, Preview::pulse, 30 + i, 100);

    // Lane 7 and note 37 match only voice 7, since 7 % 8 = 7 and 30 + 7 = 37.
    preview.voiceRelease(7, 37); // voice 7; the others stay held
    // Three seconds let voice 7's release run out and free its slot while the held pulse voices
    // are still active.
    renderSeconds(preview, 3.0, 0.6f, 0.6f);
    ASSERT_FALSE(preview.voices()[7].active);
    ASSERT_TRUE(preview.voices()[6].active);

    // The start lands in free slot 7 even though voice 0 has the oldest start.
    preview.voiceStart(0, Preview::pad, 90, 100);
    EXPECT_EQ(preview.voices()[7].note, 90);
    EXPECT_EQ(preview.voices()[0].note, 30) << "nothing was stolen while a voice was free";

    // No voice is free now, and voice 0 holds the oldest start because voice 7 was restarted most
    // recently.
    preview.voiceStart(0, Preview::pad, 91, 100);
    EXPECT_EQ(preview.voices()[0].note, 91) << "then the earliest start goes first";
}

TEST(PreviewVoices, NoteOffReleasesOnlyItsOwnLaneAndNote)
{
    Preview preview;
    preview.prepare(sr48k, blockSize + 64);
    preview.voiceStart(2, Preview::pad, 60, 100); // 0
    preview.voiceStart(3, Preview::pad, 60, 100); // 1: same note, other lane
    preview.voiceStart(2, Preview::pad, 62, 100); // 2: same lane, other note
    preview.voiceStart(2, Preview::pad, 60, 90);  // 3: the same lane and note again

    // Both voices 0 and 3 match lane 2 and note 60, and both lose their gate, so a release affects
    // every matching voice, not just one.
    preview.voiceRelease(2, 60);
    const auto& voices = preview.voices();
    EXPECT_FALSE(voices[0].gate);
    EXPECT_TRUE(voices[1].gate);
    EXPECT_TRUE(voices[2].gate);
    EXPECT_FALSE(voices[3].gate);
    EXPECT_TRUE(voices[0].active) << "a released voice sounds on through its release";

    // releaseAll drops every gate whatever its lane or note.
    preview.releaseAll();
    for (const auto& v : voices)
        EXPECT_FALSE(v.gate);
}

// ---------------------------------------------------------------------------------------------
// Voice set-up

struct FilterCase
{
    // One parameter row: the role, velocity and sample rate, and the cutoff in Hz the voice's
    // one-pole lowpass should get.
    int role;
    int velocity;
    double sampleRate;
    double cutoffHz;
};

class PreviewFilter : public ::testing::TestWithParam<FilterCase>
{
};

TEST_P(PreviewFilter, CutoffFollowsRoleVelocityAndTheRateLimit)
{
    const FilterCase c = GetParam();
    Preview preview;
    preview.prepare(c.sampleRate, 256);
    preview.voiceStart(0, c.role, 60, c.velocity);
    // One-pole lowpass coefficient 1 - exp(-2 pi fc / fs); e.g. 1800 Hz at 48 kHz gives 1 -
    // exp(-0.2356), about 0.210.
    const double expected = 1.0 - std::exp(-2.0 * pi * c.cutoffHz / c.sampleRate);
    EXPECT_NEAR(preview.voices()[0].filterCoef, expected, 1.0e-6);
}

// The rows imply a velocity factor of 0.6 + 0.6 × velocity / 127 applied to a per-role base
// frequency: 0.6 at velocity 0 (drone, 312 Hz), 1.2 at 127 (pad 1800 Hz, pulse 3600 Hz) and about
// 0.902 at 64 (bass, about 343 Hz). They also imply a ceiling of 0.4 times the sample rate.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewFilter,
    ::testing::Values(FilterCase{ Preview::pad, 127, 48000.0, 1800.0 },
                      FilterCase{ Preview::drone, 0, 48000.0, 0.6 * 520.0 },
                      FilterCase{ Preview::bass, 64, 44100.0, (64.0 / 127.0 * 0.6 + 0.6) * 380.0 },
                      // 1.2 x 3000 Hz lies above 0.4 x 8000 Hz, so the limit applies.
                      FilterCase{ Preview::arp, 127, 8000.0, 3200.0 },
                      // An unknown role plays with the Pulse timbre.
                      FilterCase{ 9, 127, 48000.0, 3600.0 }));

TEST(PreviewVoices, LanesSpreadFromLeftToRightAtConstantPower)
{
    Preview preview;
    preview.prepare(sr48k, 256);
    // One pad note per lane on a fresh preview, so voice index equals lane in the checks below.
    for (int lane = 0; lane < 8; ++lane)
        preview.voiceStart(lane, Preview::pad, 60, 100);
    const auto& voices = preview.voices();
    for (int lane = 0; lane < 8; ++lane)
    {
        const auto& v = voices[static_cast<size_t>(lane)];
        // Constant power: gainL² + gainR² must be 1 on every lane, while gainR rises strictly from
        // lane 0 to lane 7.
        EXPECT_NEAR(v.gainL * v.gainL + v.gainR * v.gainR, 1.0f, 1.0e-6f);
        if (lane > 0)
        {
            EXPECT_GT(v.gainR, voices[static_cast<size_t>(lane - 1)].gainR);
        }
    }
    EXPECT_GT(voices[0].gainL, voices[0].gainR);
    EXPECT_GT(voices[0].gainR, 0.0f) << "no lane is panned hard to one side";
}

// ---------------------------------------------------------------------------------------------
// Envelopes

struct HeldCase
{
    // The role to test, and whether a held note must fall below 1/1000 of its early peak or stay
    // above half of it.
    int role;
    bool diesAway;
};

class PreviewHeldNote : public ::testing::TestWithParam<HeldCase>
{
};

TEST_P(PreviewHeldNote, PercussiveRolesDieAwayWhileSustainingRolesHold)
{
    const HeldCase c = GetParam();
    Preview preview;
    preview.prepare(sr48k, blockSize + 64);
    preview.voiceStart(3, c.role, 60, 110);
    // Reverb 0 keeps the echo and plate out of the output, so the peaks come from the dry voice
    // alone.
    const Stereo out = renderSeconds(preview, 30.0, 1.0f, 0.0f);

    const int rate = static_cast<int>(sr48k);
    // Early is the peak of the first four seconds and late that of the last of thirty; a dying
    // role must drop by 60 dB in between.
    const float early = out.peak(0, 4 * rate);
    const float late = out.peak(29 * rate, 30 * rate);
    ASSERT_GT(early, 0.01f);
    if (c.diesAway)
        EXPECT_LT(late, early * 1.0e-3f);
    else
        EXPECT_GT(late, early * 0.5f);
}

// Arp, cloud and pulse must die away while held; drone, pad, melody and bass must sustain.
INSTANTIATE_TEST_SUITE_P(
    Roles, PreviewHeldNote,
    ::testing::Values(HeldCase{ Preview::drone, false }, HeldCase{ Preview::pad, false },
                      HeldCase{ Preview::melody, false }, HeldCase{ Preview::arp, true },
                      HeldCase{ Preview::cloud, true }, HeldCase{ Preview::bass, false },
                      HeldCase{ Preview::pulse, true }));

TEST(PreviewVoices, AReleasedVoiceEndsAndFreesItsSlot)
{
    Preview preview;
    preview.prepare(sr48k, blockSize + 64);
    preview.voiceStart(1, Preview::melody, 64, 100);
    // Half a second lets the envelope rise, so the release starts from a sounding note.
    renderSeconds(preview, 0.5, 0.6f, 0.6f);
    preview.voiceRelease(1, 64);
    EXPECT_TRUE(renderUntilAllVoicesEnd(preview, 0.6f, 0.6f));
}

// ---------------------------------------------------------------------------------------------
// Output levels: volume, reverb amount, silence

TEST(PreviewOutput, VolumeZeroIsExactSilence)
{
    Preview preview;
    preview.prepare(sr48k, blockSize + 64);
    for (int role = 0; role < 7; ++role)
        preview.voiceStart(role, role, 48 + role * 5, 127);
    // Even with reverb at 1 every sample is exactly zero, so volume 0 silences the wet path as
    // well as the dry one.
    EXPECT_TRUE(allZero(renderSeconds(preview, 3.0, 0.0f, 1.0f)));
}

TEST(PreviewOutput, ReverbZeroLeavesOnlyTheDrySoundThoughTheTailKeepsRinging)
{
    Preview preview;
    preview.prepare(sr48k, blockSize + 64);
    preview.voiceStart(4, Preview::arp, 76, 120);
    renderSeconds(preview, 0.2, 0.8f, 0.0f);
    preview.voiceRelease(4, 76);
    // Waits for the arp's release to finish, so the check below hears the dry path alone.
    ASSERT_TRUE(renderUntilAllVoicesEnd(preview, 0.8f, 0.0f));

    // The dry voice has ended: at reverb 0 nothing is heard ...
    EXPECT_TRUE(allZero(renderSeconds(preview, 0.5, 0.8f, 0.0f)));
    // ... although the echo and the plate went on ringing all along.
    EXPECT_GT(renderSeconds(preview, 0.5, 0.8f, 0.6f).peak(), 1.0e-4f);
}

TEST(PreviewOutput, EchoAndReverbTailsDieAwayAfterTheVoicesEnd)
{
    Preview preview;
    preview.prepare(sr48k, blockSize + 64);
    // Short notes, so that the tail is still strong when the last voice has ended.
    for (int lane = 0; lane < 8; ++lane)
        preview.voiceStart(lane, Preview::pulse, 36 + lane * 6, 127);
    // Reference level while all eight pulse notes sound through full echo and reverb.
    const float playing = renderSeconds(preview, 0.3, 1.0f, 1.0f).peak();
    preview.releaseAll();
    ASSERT_TRUE(renderUntilAllVoicesEnd(preview, 1.0f, 1.0f));

    // Both feedback loops lose energy on every pass: after a minute nothing is left.
    const Stereo tail = renderSeconds(preview, 60.0, 1.0f, 1.0f);
    const int rate = static_cast<int>(sr48k);
    // The first second of tail must stay above -60 dB of the playing peak, and the last second of
    // the minute must fall below -120 dB.
    EXPECT_GT(tail.peak(0, rate), playing * 1.0e-3f) << "there was a tail to begin with";
    EXPECT_LT(tail.peak(59 * rate, 60 * rate), playing * 1.0e-6f);
}

TEST(PreviewOutput, SilenceEndsVoicesAndTailsBeforeTheNextSample)
{
    Preview preview;
    preview.prepare(sr48k, blockSize + 64);
    for (int lane = 0; lane < 8; ++lane)
        preview.voiceStart(lane, lane % 7, 40 + lane * 4, 120);
    // Two seconds fill the echo and reverb with a loud tail, so silence has real state to clear.
    ASSERT_GT(renderSeconds(preview, 2.0, 0.8f, 0.6f).peak(), 0.05f);

    preview.silence();
    for (const auto& v : preview.voices())
        EXPECT_FALSE(v.active);
    // Even at full volume and reverb the next two seconds are exact zeros, so no tail survives the
    // call.
    EXPECT_TRUE(allZero(renderSeconds(preview, 2.0, 1.0f, 1.0f)));

    // And it plays again afterwards.
    preview.voiceStart(0, Preview::melody, 69, 100);
    EXPECT_GT(renderSeconds(preview, 0.5, 0.8f, 0.6f).peak(), 0.05f);
}

// ---------------------------------------------------------------------------------------------
// Sines carried from sample to sample

struct RotorCase
{
    // The role whose rotor is checked, and the sample rate to prepare with.
    int role;
    double sampleRate;
};

class PreviewRotor : public ::testing::TestWithParam<RotorCase>
{
};

TEST_P(PreviewRotor, StaysOnTheSineOfItsPhaseThroughALongNote)
{
    // The Melody vibrato's sine and the FM modulator's are turned on by a rotation each sample;
    // they must stay on sin(2 pi phase) however long the note and however the render is cut.
    const RotorCase c = GetParam();
    Preview preview;
    preview.prepare(c.sampleRate, blockSize + 64);
    preview.voiceStart(2, c.role, 81, 110);
    // Voice 0 is the only one started, and the reference shows its state after each render.
    const Preview::Voice& v = preview.voices()[0];
    Stereo block(blockSize);
    TestRng rng;
    double worst = 0.0;
    // A long sample count, e.g. 1,920,000 for 20 s at 96 kHz.
    const long total = static_cast<long>(20.0 * c.sampleRate);
    for (long done = 0; done < total;)
    {
        const int n = 1 + rng.below(blockSize); // cut anywhere, also off the 64-sample grid
        preview.render(block.left.data(), block.right.data(), 0, n, 0.6f, 0.6f);
        done += n;
        // Melody's rotor follows phase3 and the other roles' follows phase2; sine and cosine are
        // both checked after every cut.
        const double phase = c.role == Preview::melody ? v.phase3 : v.phase2;
        worst = std::max(worst, std::fabs(v.rotorSin - std::sin(2.0 * pi * phase)));
        worst = std::max(worst, std::fabs(v.rotorCos - std::cos(2.0 * pi * phase)));
    }
    ASSERT_TRUE(v.active);
    EXPECT_LT(worst, 1.0e-5);
}

INSTANTIATE_TEST_SUITE_P(RolesAndRates, PreviewRotor,
                         ::testing::Values(RotorCase{ Preview::melody, 48000.0 },
                                           RotorCase{ Preview::melody, 44100.0 },
                                           RotorCase{ Preview::arp, 48000.0 },
                                           RotorCase{ Preview::cloud, 96000.0 }));

// ---------------------------------------------------------------------------------------------
// Echo time

class PreviewEchoTime : public ::testing::TestWithParam<double>
{
};

TEST_P(PreviewEchoTime, GlidesFromItsStartAndSettlesExactlyOnItsTarget)
{
    const double rate = GetParam();
    Preview preview;
    preview.prepare(rate, blockSize + 64);
    // The echo starts at 0.375 s in samples (18000 at 48 kHz) and glides toward 0.62 s (29760 at
    // 48 kHz).
    EXPECT_DOUBLE_EQ(preview.getEchoTime(), 0.375 * rate);

    // A time constant of 80 ms: after a quarter of a second it is well on its way ...
    renderSeconds(preview, 0.25, 0.6f, 0.6f);
    const double target = 0.62 * rate;
    // With an 80 ms time constant, 0.25 s leaves exp(-3.125), about 4.4 %, of the distance, so
    // more than 90 % must be covered: above 28584 samples at 48 kHz.
    EXPECT_GT(preview.getEchoTime(), 0.375 * rate + 0.9 * (target - 0.375 * rate));
    EXPECT_LT(preview.getEchoTime(), target);
    // ... and a few seconds later it has arrived, not stalled a few samples short.
    renderSeconds(preview, 4.0, 0.6f, 0.6f);
    // Exact equality: the glide must land on the target, not approach it forever.
    EXPECT_EQ(preview.getEchoTime(), target);
}

INSTANTIATE_TEST_SUITE_P(SampleRates, PreviewEchoTime,
                         ::testing::Values(44100.0, 48000.0, 96000.0));

// ---------------------------------------------------------------------------------------------
// Robustness

class PreviewDense : public ::testing::TestWithParam<double>
{
};

TEST_P(PreviewDense, EverySampleStaysFiniteAndWithinTheOutputBound)
{
    const double sampleRate = GetParam();
    Preview preview;
    preview.prepare(sampleRate, blockSize + 64);
    TestRng rng;
    Stereo block(blockSize);
    int mostActive = 0;
    // Covers 20 seconds, e.g. 312 blocks at 8 kHz or 3750 at 96 kHz.
    const int blocks = static_cast<int>(20.0 * sampleRate / blockSize);

    for (int b = 0; b < blocks; ++b)
    {
        // Cleared every block because render adds into the buffer and the bound is checked for
        // each block alone.
        block.clear();
        // Loud, at the top of both ranges most of the time, the way a dense session drives it.
        const float volume = b % 4 == 0 ? rng.below(101) / 100.0f : 1.0f;
        const float reverb = b % 3 == 0 ? rng.below(101) / 100.0f : 1.0f;
        int cursor = 0;
        for (int e = rng.below(5); e > 0; --e)
        {
            // pos never falls below cursor, so the ranges rendered between zero to four events
            // ascend and, with the final render, cover the whole block.
            const int pos = std::max(cursor, rng.below(blockSize));
            preview.render(block.left.data(), block.right.data(), cursor, pos, volume, reverb);
            cursor = pos;
            const int lane = rng.below(8);
            const int note = rng.below(128);
            if (rng.below(3) == 0)
                preview.voiceRelease(lane, note);
            else
                preview.voiceStart(lane, rng.below(8), note, 1 + rng.below(127));
        }
        // About one block in 200 releases every voice at once.
        if (rng.below(200) == 0)
            preview.releaseAll();
        preview.render(block.left.data(), block.right.data(), cursor, blockSize, volume, reverb);

        for (int i = 0; i < blockSize; ++i)
        {
            const float l = block.left[static_cast<size_t>(i)];
            const float r = block.right[static_cast<size_t>(i)];
            ASSERT_TRUE(std::isfinite(l) && std::isfinite(r)) << "block " << b << " sample " << i;
            ASSERT_LE(std::fabs(l), outputBound) << "block " << b << " sample " << i;
            ASSERT_LE(std::fabs(r), outputBound) << "block " << b << " sample " << i;
        }
        const auto& voices = preview.voices();
        mostActive = std::max(
            mostActive, static_cast<int>(std::count_if(voices.begin(), voices.end(),
                                                       [](const auto& v) { return v.active; })));
    }
    EXPECT_EQ(mostActive, Preview::numVoices) << "the render was meant to use every voice";
}

INSTANTIATE_TEST_SUITE_P(SampleRates, PreviewDense, ::testing::Values(8000.0, 48000.0, 96000.0));

TEST(PreviewRobustness, OutOfRangeArgumentsStayHarmless)
{
    Preview preview; // not prepared: plays at 48 kHz with a short scratch
    EXPECT_EQ(preview.getSampleRate(), 48000.0f);
    // Negative lane, role and note with velocity 400; the next start uses lane 12, role 99, note
    // 300 and velocity -5. Each must be accepted without harm.
    preview.voiceStart(-3, -1, -20, 400);
    preview.voiceStart(12, 99, 300, -5);
    preview.voiceStart(0, Preview::pulse, 127, 127);

    Stereo out(1024);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN volume and reverb over samples 100 to 900 must still leave the output finite.
    preview.render(out.left.data(), out.right.data(), 100, 900, nan, nan);
    preview.render(out.left.data(), out.right.data(), 900, 800, 1.0f, 1.0f); // empty range
    preview.render(out.left.data(), out.right.data(), -50, 0, 1.0f, 1.0f);   // nothing before 0
    // Null channel pointers must be tolerated.
    preview.render(nullptr, nullptr, 0, 1024, 1.0f, 1.0f);

    EXPECT_EQ(out.peak(0, 100), 0.0f) << "nothing outside the asked range is touched";
    EXPECT_EQ(out.peak(900, 1024), 0.0f);
    EXPECT_TRUE(std::isfinite(out.peak()));

    preview.render(out.left.data(), out.right.data(), 0, 1024, 5.0f, -2.0f); // clamped to 1, 0
    EXPECT_TRUE(std::isfinite(out.peak()));
    EXPECT_GT(out.peak(), 0.0f);

    // Rate 0 and block size 0 must fall back to 48 kHz, and the preview must still play.
    preview.prepare(0.0, 0); // a host without a usable rate
    EXPECT_EQ(preview.getSampleRate(), 48000.0f);
    preview.voiceStart(0, Preview::melody, 69, 100);
    out.clear();
    preview.render(out.left.data(), out.right.data(), 0, 1024, 0.6f, 0.6f);
    EXPECT_GT(out.peak(), 0.0f);
    EXPECT_LE(out.peak(), outputBound);
}

// ---------------------------------------------------------------------------------------------
// Sample accuracy

struct Event
{
    int block;
    int offset;
    bool on;
    int lane;
    int role;
    int note;
};

// A fresh default-seeded TestRng on each call gives both previews in the timing test the same
// list. Offsets rise within a block and stop at blockSize - 1; two events in three are note-ons;
// roles run 0 to 6 and notes 48 to 71.
std::vector<Event> eventScript(int blocks)
{
    TestRng rng;
    std::vector<Event> events;
    for (int b = 0; b < blocks; ++b)
    {
        int offset = 0;
        for (int e = rng.below(4); e > 0; --e)
        {
            offset = std::min(blockSize - 1, offset + rng.below(blockSize / 2));
            events.push_back(
                { b, offset, rng.below(3) != 0, rng.below(8), rng.below(7), 48 + rng.below(24) });
        }
    }
    return events;
}

/** Plays the script the way the processor does, rendering up to each event; `extraCuts`
    additionally splits the stretches between events at random points. */
Stereo playScript(Preview& preview, const std::vector<Event>& events, int blocks, bool extraCuts)
{
    // Each block renders into its own slice of the long buffers through left and right.
    Stereo out(blocks * blockSize);
    // A separate generator, so drawing cut points does not shift the event script.
    TestRng cuts{ 0x9e3779b9u };
    size_t next = 0;
    for (int b = 0; b < blocks; ++b)
    {
        float* left = out.left.data() + b * blockSize;
        float* right = out.right.data() + b * blockSize;
        int cursor = 0;
        auto renderTo = [&](int pos) {
            while (extraCuts && cursor < pos)
            {
                // below(40) can return 0, making cut equal to cursor and the render empty; the
                // loop then simply draws again.
                const int cut = std::min(pos, cursor + cuts.below(40));
                preview.render(left, right, cursor, cut, 0.7f, 0.6f);
                cursor = cut;
            }
            // Only the uncut path gets here with cursor below pos, since the cutting loop stops
            // exactly at pos.
            if (pos > cursor)
                preview.render(left, right, cursor, pos, 0.7f, 0.6f);
            // max keeps cursor in place when several events share one offset.
            cursor = std::max(cursor, pos);
        };
        for (; next < events.size() && events[next].block == b; ++next)
        {
            const Event& e = events[next];
            renderTo(e.offset);
            if (e.on)
                preview.voiceStart(e.lane, e.role, e.note, 100);
            else
                preview.voiceRelease(e.lane, e.note);
        }
        renderTo(blockSize);
    }
    return out;
}

TEST(PreviewTiming, RenderingInPiecesEqualsRenderingInOneGo)
{
    const int blocks = 200;
    const auto events = eventScript(blocks);
    Preview whole;
    whole.prepare(sr48k, 128); // whole stretches longer than this are rendered in pieces inside
    Preview pieces;
    pieces.prepare(sr48k, blockSize + 64);

    const Stereo a = playScript(whole, events, blocks, false);
    const Stereo b = playScript(pieces, events, blocks, true);
    ASSERT_GT(a.peak(), 0.01f);
    int mismatches = 0;
    for (size_t i = 0; i < a.left.size(); ++i)
        mismatches += (a.left[i] != b.left[i]) + (a.right[i] != b.right[i]);
    EXPECT_EQ(mismatches, 0);
}

TEST(PreviewTiming, AVoiceStartsOnTheSampleOfItsEvent)
{
    Preview preview;
    preview.prepare(sr48k, blockSize + 64);
    Stereo block(blockSize);
    // Reverb 0 leaves only the dry voice audible; the first 100 samples, before any voice starts,
    // must be zero.
    preview.render(block.left.data(), block.right.data(), 0, 100, 0.8f, 0.0f);
    preview.voiceStart(0, Preview::pulse, 60, 100);
    preview.render(block.left.data(), block.right.data(), 100, blockSize, 0.8f, 0.0f);
    EXPECT_EQ(block.peak(0, 100), 0.0f);
    // The voice sounds on the very sample where it was started, with no delay to a block or grid
    // boundary.
    EXPECT_NE(block.left[100], 0.0f);
}

// ---------------------------------------------------------------------------------------------
// The audio thread's calls never allocate

TEST(PreviewRealtime, NoAllocationAfterPrepare)
{
    Preview preview;
    preview.prepare(44100.0, blockSize + 64);
    Stereo block(blockSize);
    TestRng rng;

    // Created after prepare, so only allocations made inside the loop are counted.
    testing_support::AllocationCounter allocations;
    for (int b = 0; b < 400; ++b)
    {
        for (int e = 0; e < 3; ++e)
        {
            const int lane = rng.below(8);
            const int note = 40 + rng.below(40);
            preview.voiceStart(lane, rng.below(7), note, 1 + rng.below(127));
            preview.voiceRelease(rng.below(8), 40 + rng.below(40));
        }
        preview.render(block.left.data(), block.right.data(), 0, 200, 0.6f, 0.6f);
        preview.render(block.left.data(), block.right.data(), 200, blockSize, 0.6f, 0.6f);
        // Every 50th block releases all voices, and every 150th silences everything, so those
        // paths run too.
        if (b % 50 == 0)
            preview.releaseAll();
        if (b % 150 == 0)
            preview.silence();
    }
    EXPECT_EQ(allocations.count(), 0);
}
} // namespace

// ---------------------------------------------------------------------------------------------
// The voice renderer has a four-, an eight- and a sixteen-wide build; all must make the same
// sound, whichever the processor runs.

#include "preview/preview_voices.h"
#include "tests/voice_width.h"

TEST(PreviewVoiceWidths, EveryWidthComputesTheSameSines)
{
    // Whole vectors and a shorter rest (2910 values), across every quadrant and the turns
    // where a quadrant ends.
    std::vector<float> turns;
    // 2901 turns from -1.45 to 1.45 in steps of 0.001, nudged by 1e-4 × (i % 7) so that most
    // values sit off the grid; i % 7 is negative for negative i.
    for (int i = -1450; i <= 1450; ++i)
        turns.push_back(float(i) / 1000.0f + 1.0e-4f * float(i % 7));
    // Exact quarter turns, where one quadrant ends and the next begins.
    for (const float t : { -1.25f, -0.75f, -0.5f, -0.25f, 0.0f, 0.25f, 0.5f, 0.75f, 1.0f })
        turns.push_back(t);
    std::vector<std::vector<float>> sines;
    // Adds one row of sines per width the loop visits, 4, 8 and then 16, up to
    // widestVoiceVectors().
    for (int w = 4; w <= qd::vel::widestVoiceVectors(); w *= 2)
    {
        // limit lives for this iteration only, spanning the sineOfTurns call.
        const VoiceWidth limit(w);
        sines.emplace_back(turns.size());
        qd::vel::sineOfTurns(turns.data(), sines.back().data(), int(turns.size()));
    }
    for (size_t i = 0; i < turns.size(); ++i)
    {
        // The four-wide row must lie within 2e-7 of the double-precision sine, and every wider row
        // must equal it bit for bit; 4 << w prints row w's width.
        EXPECT_NEAR(sines[0][i], std::sin(2 * M_PI * double(turns[i])), 2e-7) << turns[i];
        for (size_t w = 1; w < sines.size(); ++w)
            EXPECT_EQ(sines[0][i], sines[w][i]) << (4 << w) << " wide, turns " << turns[i];
    }
}

TEST(PreviewVoiceWidths, FourEightAndSixteenWideRenderTheSameVoices)
{
    qd::vel::Preview preview;
    preview.prepare(48000.0, 512);
    for (int i = 0; i < 45; ++i) // every role, several of each, some released, five stolen
    {
        // Lanes i % 8, roles i % 7, notes 30 + 2i and velocities 20 + 3i; every third note is
        // released again.
        preview.voiceStart(i % 8, i % 7, 30 + 2 * i, 20 + 3 * i);
        if (i % 3 == 0)
            preview.voiceRelease(i % 8, 30 + 2 * i);
    }
    const int n = 512;
    std::vector<float> scratch(qd::vel::voiceScratchSize(n));
    std::vector<int> widths;
    for (int w = 4; w <= qd::vel::widestVoiceVectors(); w *= 2)
        widths.push_back(w);
    if (widths.size() < 2)
        GTEST_SKIP() << "this processor has only the four-wide build";

    // Each width gets its own copy of the voice and fading arrays from the same start, so outputs
    // can only differ if the widths compute differently.
    std::vector<std::array<Preview::Voice, Preview::numVoices>> voices(widths.size(),
                                                                       preview.voices());
    std::vector<std::array<Preview::Voice, Preview::numFadeVoices>> fading(widths.size(),
                                                                           preview.fadingVoices());
    // Three planes of n floats, passed as o[0], o[n] and o[2n], cleared before each block.
    std::vector<std::vector<float>> out(widths.size(), std::vector<float>(3 * n));
    for (int block = 0; block < 200; ++block)
    {
        for (size_t w = 0; w < widths.size(); ++w)
        {
            auto& o = out[w];
            std::fill(o.begin(), o.end(), 0.0f);
            qd::vel::renderVoices(voices[w].data(), Preview::numVoices, fading[w].data(),
                                  Preview::numFadeVoices, 5.1f / 48000, 0.6f,
                                  static_cast<std::uint32_t>(block * n), scratch.data(), &o[0],
                                  &o[n], &o[2 * n], n, widths[w]);
        }
        // Within each block, every wider build must match the four-wide output within 1e-6 on all
        // three planes.
        for (size_t w = 1; w < widths.size(); ++w)
            for (size_t i = 0; i < out[0].size(); ++i)
                ASSERT_NEAR(out[0][i], out[w][i], 1e-6f)
                    << widths[w] << " wide, block " << block << " sample " << i;
    }
    // After 200 blocks the widths must also agree on which voices have ended.
    for (size_t w = 1; w < widths.size(); ++w)
        for (size_t v = 0; v < Preview::numVoices; ++v)
            EXPECT_EQ(voices[0][v].active, voices[w][v].active)
                << widths[w] << " wide, voice " << v;
}
