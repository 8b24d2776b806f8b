// What a lane plays at one of its events: the seven roles and the note choices they share.
#include "engine/generator.h"

#include "engine/roles.h"
#include "engine/session_shape.h"
#include "engine/util.h"

#include <algorithm>
#include <cmath>

namespace qd::vel
{
namespace
{
// Step lengths in beats, picked by the lane's rate clamped to 0..4.
constexpr double arpRates[] = { 2, 1, 0.5, 0.25, 0.125 };
// Picked by durationIndex; lower density reaches the longer values at the end.
constexpr double melodyDurations[] = { 0.5, 1, 1, 1.5, 2, 2, 3, 4 };

/** Lowest note at or above `from` with pitch class `pc`. */
int lowestFrom(int from, int pc)
{
    // For from = 50 and pc = 0 this gives 50 + mod(-50, 12) = 50 + 10 = 60.
    return from + mod(pc - from, 12);
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Shared note choices

const std::vector<int>& allowedPcs(const LaneParams& lane, const GlobalParams& globals,
                                   const Chord& chord, std::vector<int>& dest)
{
    // Scale lanes may use every scale tone. Root lanes use the root plus pcs[2] when the chord has
    // more than two tones. Every other lane uses the chord tones. The result is written into dest
    // and returned.
    if (lane.follow == Follow::Scale)
        scalePcs(scaleAt(globals.scale), globals.key, dest);
    else if (lane.follow == Follow::Root)
    {
        dest.clear();
        dest.push_back(chord.root);
        if (chord.pcs.size() > 2)
            dest.push_back(chord.pcs[2]);
    }
    else
        dest.assign(chord.pcs.begin(), chord.pcs.end());
    return dest;
}

int fifthOf(int pitch, const std::vector<int>& scalePcs)
{
    // Tries the perfect, then the diminished, then the augmented fifth, keeping the first that is
    // in the scale; with none, the perfect fifth is used.
    for (int interval : { 7, 6, 8 })
        if (containsPc(scalePcs, mod(pitch + interval, 12)))
            return pitch + interval;
    return pitch + 7;
}

float densityFactor(const LaneParams& lane, const GlobalParams& globals)
{
    // Gentle mode caps density at 0.7.
    const float factor = std::clamp(mfac(globals.density) * lane.density, 0.0f, 1.0f);
    return globals.gentle ? std::min(factor, 0.7f) : factor;
}

Register registerOf(const LaneParams& lane, const GlobalParams& globals)
{
    // Brightness 0.5 leaves the register in place; brightness 1 lifts it 7 semitones, and
    // brightness 0 lowers it 7.
    const int shift = int(std::lroundf((globals.brightness - 0.5f) * 14.0f));
    const int centre = lane.octave * 12 + roleCenter(lane.role);
    int lo = shift + centre - lane.range / 2;
    lo = std::max(std::min(lo, 115), 12);
    // lo is held to 12..115. hi lies at least 4 semitones above lo and never exceeds 88 in gentle
    // mode, or 120 otherwise.
    const int hi = std::min(lo + std::max(lane.range, 4), globals.gentle ? 88 : 120);
    return { lo, hi };
}

int gentleVelocity(const GlobalParams& globals, int velocity)
{
    return globals.gentle ? std::min(velocity, 92) : velocity;
}

int velocityFor(const LaneParams& lane, const GlobalParams& globals, Rng& rng, float accent,
                double seconds)
{
    const float u = rng.uniform();
    // The random spread is ±0.6 × vel_rand around 1, and brightness scales the result from 0.75 to
    // 1.25. With u = 0.5, accent 1, lane velocity 0.8, brightness 0.5, level 1 and no fade, the
    // result is 0.8 × 127 = 101.6, sent as 102.
    float v = ((2.0f * u - 1.0f) * (lane.vel_rand * 0.6f) + 1.0f) * (accent * lane.velocity)
              * (globals.brightness * 0.5f + 0.75f);
    v = v * globals.level * velocityFade(globals, seconds);
    if (globals.breath > 0 && (lane.role == Role::Drone || lane.role == Role::Pad))
        v = v * (breathAt(globals, seconds) * 0.3f + 0.85f);
    return std::clamp(gentleVelocity(globals, int(std::lroundf(v * 127.0f))), 1, 127);
}

int arpPatternIndex(ArpPattern pattern, int counter, int m, Rng& rng)
{
    int index = 0;
    switch (pattern)
    {
        case ArpPattern::Up: index = counter % m; break;
        case ArpPattern::Down: index = m - 1 - counter % m; break;
        case ArpPattern::UpDown:
        {
            // Up and back down without repeating the ends: 0 1 2 3 2 1 0 1 ...
            const int q = std::max(2 * m - 2, 1);
            const int r = counter % q;
            // For m = 4, q = 6, so counters 0..5 give 0 1 2 3 2 1. For m = 1, q is held at 1, so
            // the index is always 0.
            index = r < m ? r : q - r;
            break;
        }
        case ArpPattern::Random: index = int(std::floor(float(m) * rng.uniform())); break;
    }
    // The clamp also keeps the Random index in range.
    return std::clamp(index, 0, m - 1);
}

// Appends to voicing, which the caller clears beforehand. Each previous note claims at most one
// candidate, and no more than `voices` are kept.
void voiceLead(const std::vector<int>& previous, const std::vector<int>& candidates, int voices,
               int root, int lo, std::vector<uint8_t>& taken, std::vector<int>& voicing)
{
    // Each previous note moves to the nearest free chord tone (the lower one on a tie).
    taken.assign(candidates.size(), 0);
    for (int note : previous)
    {
        if (int(voicing.size()) >= voices)
            break;
        int best = -1;
        for (size_t c = 0; c < candidates.size(); ++c)
        {
            const bool nearer =
                best < 0
                || std::abs(candidates[c] - note) < std::abs(candidates[size_t(best)] - note);
            if (!taken[c] && nearer)
                best = int(c);
        }
        if (best < 0)
            break;
        taken[size_t(best)] = 1;
        voicing.push_back(candidates[size_t(best)]);
    }

    // The root must be there: it replaces the lowest note, from below.
    const bool hasRoot =
        std::any_of(voicing.begin(), voicing.end(), [root](int n) { return mod(n, 12) == root; });
    if (!hasRoot && !voicing.empty())
    {
        auto lowest = std::min_element(voicing.begin(), voicing.end());
        // The highest note of the root's pitch class strictly below the lowest note. With a lowest
        // note of 52 and root 0: 51 - mod(51, 12) = 48. If that falls below lo, it moves up an
        // octave.
        int rootNote = *lowest - 1 - mod(*lowest - 1 - root, 12);
        if (rootNote < lo)
            rootNote += 12;
        *lowest = rootNote;
    }

    // Any voices still missing are filled from the free candidates, in candidate order.
    for (size_t c = 0; c < candidates.size() && int(voicing.size()) < voices; ++c)
        if (!taken[c])
        {
            taken[c] = 1;
            voicing.push_back(candidates[c]);
        }
}

// ---------------------------------------------------------------------------------------------
// The generator's use of them

const std::vector<int>& Generator::currentScalePcs() const
{
    // Fills the mutable scratch list. The reference stays valid only until the next call.
    scalePcs(scaleAt(globals.scale), globals.key, scratchScale);
    return scratchScale;
}

const std::vector<int>& Generator::allowedFor(const LaneParams& lane) const
{
    return allowedPcs(lane, globals, chord(), scratchAllowed);
}

int Generator::velocity(const LaneEvent& event, float accent)
{
    return velocityFor(lanes[event.lane], globals, states[event.lane].rng, accent,
                       event.block.secondsAt(event.beat));
}

void Generator::playOrRecord(const LaneEvent& event, double beat, int pitch, int velocity,
                             double length)
{
    auto& state = states[event.lane];
    // Recording stops silently once events is full, so recording never allocates. The offset is
    // counted from loopStart.
    if (lanes[event.lane].loop && state.recording && state.events.size() < state.events.capacity())
    {
        // Stored before the fades, so that a pass replayed later takes only the fades of its
        // own moment: a loop recorded while the session fades in does not stay faint for ever.
        const float fade = velocityFade(globals, event.block.secondsAt(event.beat));
        // Velocity 40 recorded at fade 0.5 is stored as 80.
        const int unfaded = std::clamp(int(std::lroundf(float(velocity) / fade)), 1, 127);
        state.events.push_back({ beat - state.loopStart, pitch, unfaded, length, 0, unfaded });
    }
    note(event, beat, pitch, velocity, length);
}

// ---------------------------------------------------------------------------------------------
// The roles

void Generator::generate(const LaneEvent& event)
{
    const LaneParams& lane = lanes[event.lane];
    const float density = densityFactor(lane, globals);
    const float lengthFactor = mfac(globals.space) * lane.length;
    // This has to run before the switch: the roles that pick from scratchAllowed (Cloud, Melody,
    // Arp) read what this call leaves there.
    allowedFor(lane); // into scratchAllowed, where the roles read it
    const Register reg = registerOf(lane, globals);

    switch (lane.role)
    {
        case Role::Drone: playDrone(event, density, lengthFactor, reg); break;
        case Role::Pad: playPad(event, density, lengthFactor, reg); break;
        case Role::Melody: playMelody(event, density, lengthFactor, reg); break;
        case Role::Arp:
        case Role::Pulse: playPattern(event, density, lengthFactor, reg); break;
        case Role::Cloud: playCloud(event, density, lengthFactor, reg); break;
        default: playBass(event, density, lengthFactor, reg); break; // and any role out of range
    }
}

void Generator::playDrone(const LaneEvent& event, float density, float lengthFactor, Register reg)
{
    const LaneParams& lane = lanes[event.lane];
    LaneState& state = states[event.lane];
    const double beat = event.beat;
    // The drone runs 1 + 3 × lengthFactor beats past the next chord change.
    const double length = nextChordBeat() - beat + 1 + lengthFactor * 3; // outlasts the chord
    const int root = lowestFrom(reg.lo, chord().root);
    int notes[3] = { root, -1, -1 };
    int count = 1;
    // Density above 0.35 adds the fifth, and above 0.7 it also adds the octave.
    if (density > 0.35f)
        notes[count++] = fifthOf(root, currentScalePcs());
    if (density > 0.7f)
        notes[count++] = root + 12;
    for (int k = 0; k < count; ++k)
    {
        // Notes more than an octave above the register's top are left out.
        if (notes[k] > reg.hi + 12)
            continue;
        if (lane.prob > state.rng.uniform())
            playOrRecord(event, beat + k * 0.05, notes[k], velocity(event, 0.9f), length);
    }
    // The next event comes at least 8 beats later (or loop_beats, if that is longer), but no later
    // than the chord change.
    state.nextBeat = std::min(beat + std::max(double(lane.loop_beats), 8.0), nextChordBeat());
}

void Generator::playCloud(const LaneEvent& event, float density, float lengthFactor, Register reg)
{
    const LaneParams& lane = lanes[event.lane];
    LaneState& state = states[event.lane];
    const double beat = event.beat;
    // The mean gap runs from 16 beats at density 0 down to 1 beat at density 1.
    const double gap = 16.0 - 15.0 * density;
    const double breathing = globals.breath > 0
                                 ? 1.5 - breathAt(globals, event.block.secondsAt(beat))
                                 : 1.0; // gaps breathe
    notesInRange(scratchAllowed, reg.lo, reg.hi, scratchNotes);
    if (!scratchNotes.empty() && lane.prob > state.rng.uniform())
    {
        const auto& candidates = scratchNotes;
        const int pitch =
            candidates[size_t(std::floor(float(candidates.size()) * state.rng.uniform()))];
        const float accent = state.rng.uniform() * 0.5f + 0.7f;
        const int noteVelocity = velocity(event, accent);
        const double length = state.rng.uniform() * lengthFactor * 2.5 + 0.4;
        playOrRecord(event, beat, pitch, noteVelocity, length);
    }
    const double u = std::max(double(state.rng.uniform()), 0.0001);
    // Gaps follow an exponential law (-log u × gap) and are never shorter than a quarter beat; u
    // is kept above zero so the log stays finite.
    state.nextBeat = beat + std::max(-std::log(u) * breathing * gap, 0.25);
}

void Generator::playBass(const LaneEvent& event, float density, float lengthFactor, Register reg)
{
    const LaneParams& lane = lanes[event.lane];
    LaneState& state = states[event.lane];
    const double beat = event.beat;
    int pitch = lowestFrom(reg.lo, chord().root);
    if (pitch > reg.hi)
        pitch -= 12;
    // From half a beat into the chord, the fifth plays with a chance of density - 0.3.
    if (beat >= chordStart() + 0.5 && density - 0.3f > state.rng.uniform())
        pitch = fifthOf(pitch, currentScalePcs());
    const double untilChange = nextChordBeat() - beat;
    double step = untilChange;
    // Example: an 8-beat chord at density 0.6 plays at the chord start and again 4 beats later.
    // That second event falls past chordStart + 0.5, so its step runs to the next chord.
    if (density > 0.5f && beat < chordStart() + 0.5 && untilChange > 4)
        step = untilChange * 0.5; // dense basses play twice in long chords
    if (lane.prob > state.rng.uniform())
        playOrRecord(event, beat, pitch, velocity(event, 1.0f), (lengthFactor * 0.5 + 0.5) * step);
    state.nextBeat = step < untilChange ? beat + step : nextChordBeat();
}

void Generator::playPad(const LaneEvent& event, float density, float lengthFactor, Register reg)
{
    const LaneParams& lane = lanes[event.lane];
    LaneState& state = states[event.lane];
    const double beat = event.beat;
    const Chord& current = chord();
    // Density 0 gives 0.6 × voices, and density 1 gives 1.2 × voices, clamped to 1..8. Four voices
    // at density 0.5 give 3.6, rounded to 4.
    const int voices =
        std::clamp(int(std::lroundf((density * 0.6f + 0.6f) * float(lane.voices))), 1, 8);
    auto& candidates = scratchNotes;
    notesInRange(current.pcs, reg.lo, reg.hi, candidates); // a pad always voices the chord itself
    auto& voicing = scratchVoicing;
    voicing.clear();

    if (!candidates.empty() && state.voicing.empty())
    {
        // The first chord: stacked up from the root, now and then an octave higher.
        voicing.push_back(lowestFrom(reg.lo, current.root));
        // Cycles through the chord tones from pcs[1], each pitch above the one before; at most 31
        // tries, and it stops at the register's top.
        for (size_t i = 1; i <= 31 && int(voicing.size()) < voices; ++i)
        {
            const int pc = current.pcs[i % current.pcs.size()];
            int pitch = lowestFrom(voicing.back() + 1, pc);
            if (state.rng.uniform() < 0.3f && pitch + 12 <= reg.hi)
                pitch += 12;
            if (pitch > reg.hi)
                break;
            voicing.push_back(pitch);
        }
    }
    else if (!candidates.empty())
        voiceLead(state.voicing, candidates, voices, current.root, reg.lo, scratchTaken, voicing);
    // Sorting and removing duplicates is needed because the root that voiceLead puts in place of
    // the lowest note can match a tone already in the voicing.
    std::sort(voicing.begin(), voicing.end());
    voicing.erase(std::unique(voicing.begin(), voicing.end()), voicing.end());
    state.voicing.assign(voicing.begin(), voicing.end());

    // The notes roll in over up to 2.5 x lengthFactor beats and all end shortly after the next
    // change.
    const double padLength = nextChordBeat() - beat + 0.5 + lengthFactor * 2;
    for (int pitch : state.voicing)
    {
        if (!(lane.prob > state.rng.uniform()))
            continue;
        const double roll = state.rng.uniform() * lengthFactor * 2.5;
        playOrRecord(event, beat + roll, pitch, velocity(event, 0.8f),
                     std::max(padLength - roll, 0.5));
    }
    state.nextBeat = nextChordBeat();
}

void Generator::playMelody(const LaneEvent& event, float density, float lengthFactor, Register reg)
{
    const LaneParams& lane = lanes[event.lane];
    LaneState& state = states[event.lane];
    const double beat = event.beat;
    // While resting, the lane sleeps until the rest ends.
    if (state.restUntil > beat)
    {
        state.nextBeat = state.restUntil;
        return;
    }
    if (state.phraseLeft <= 0)
    {
        // A phrase has 3 to 3 + floor(6 × density) notes.
        state.phraseLeft =
            3 + int(std::floor(state.rng.uniform() * (std::floor(density * 6.0f) + 1.0f)));
        if (globals.breath > 0)
        {
            // A new phrase waits for the start of an exhale.
            const double beatsPerBreath = (60.0 / globals.breath) * event.block.tempo / 60.0;
            const double phase =
                std::fmod(std::max(event.block.secondsAt(beat), 0.0) * globals.breath / 60.0, 1.0);
            // The wait runs to phase 0.4 of this breath, or of the next one if that point has
            // passed. At 10 beats per breath, phase 0.5 waits 0.9 × 10 = 9 beats.
            const double wait = ((phase < 0.4 ? 0.4 : 1.4) - phase) * beatsPerBreath;
            // A wait of a quarter beat or less is not taken. When the lane does wait, phraseLeft
            // is already set, so the next call plays without waiting again.
            if (wait > 0.25)
            {
                state.nextBeat = beat + wait;
                return;
            }
        }
    }

    // Density 1 gives index 0..2, and density 0 gives 5..7.
    const int durationIndex = std::clamp(int(std::floor((1.0f - density) * 5.0f))
                                             + int(std::floor(state.rng.uniform() * 3.0f)),
                                         0, 7);
    const double duration = (lengthFactor * 0.8 + 0.6) * melodyDurations[durationIndex];

    int pitch = 0;
    if (state.lastPitch < 0)
        pitch = snap((reg.lo + reg.hi) / 2, scratchAllowed);
    else
    {
        // Steps along the scale, now and then a leap.
        const float leapChance = globals.gentle ? 0.05f : globals.motion * 0.3f + 0.12f;
        const float u1 = state.rng.uniform();
        const float u2 = state.rng.uniform();
        int steps = 0;
        // A leap moves -4..4 scale steps. Otherwise the move is -1, 0 or 1, times 1 or 2.
        if (u1 < leapChance)
            steps = int(std::floor(u2 * 9.0f)) - 4;
        else
        {
            const float u3 = state.rng.uniform();
            steps = (int(std::floor(u2 * 3.0f)) - 1) * (int(std::floor(u3 * 2.0f)) + 1);
        }
        const auto& scale = currentScalePcs();
        const int direction = steps < 0 ? -1 : 1;
        pitch = state.lastPitch;
        for (int step = 0; step < std::abs(steps); ++step)
        {
            // Each step moves to the next scale tone, at least one semitone away.
            do
                pitch += direction;
            while (!containsPc(scale, mod(pitch, 12)));
        }
        if (durationIndex >= 4 && lane.follow == Follow::Chord)
            pitch = snap(pitch, chord().pcs); // long notes rest on a chord tone
        // Only one octave of correction is made, so a wide leap in a narrow register can still
        // land outside it.
        if (pitch < reg.lo)
            pitch += 12;
        if (pitch > reg.hi)
            pitch -= 12;
    }

    state.lastPitch = pitch;
    // The accent follows the notes left in the phrase: 3 left gives sin(π/2) × 0.3 + 0.85 = 1.15.
    const float accent = float(std::sin(state.phraseLeft * pi / 6.0) * 0.3 + 0.85);
    if (lane.prob > state.rng.uniform())
        playOrRecord(event, beat, pitch, velocity(event, accent),
                     (lengthFactor * 0.6 + 0.7) * duration);

    state.nextBeat = beat + duration;
    const int before = state.phraseLeft--;
    // After the phrase's last note the lane rests; less density and more space give a longer rest,
    // plus up to 4 random beats.
    if (before <= 1)
        state.restUntil = beat + duration + mfac(globals.space) * (1.0f - density) * 8.0f
                          + state.rng.uniform() * 4.0f;
}

void Generator::playPattern(const LaneEvent& event, float density, float lengthFactor, Register reg)
{
    const LaneParams& lane = lanes[event.lane];
    LaneState& state = states[event.lane];
    const double beat = event.beat;
    const double step = arpRates[std::clamp(int(lane.rate), 0, 4)];
    const int steps = std::max(lane.eu_steps, 1);
    const int position = mod(state.step + lane.eu_rot, steps);

    bool hit = false;
    if (lane.eu_pulses > 0)
    {
        const int pulses = std::min(lane.eu_pulses, steps);
        // With 3 pulses over 8 steps, positions 0, 3 and 6 hit.
        hit = (pulses * position) % steps < pulses; // pulses spread evenly over the steps
    }
    else
        hit = state.rng.uniform() < density * 0.75f + 0.25f;

    if (hit && lane.prob > state.rng.uniform())
    {
        const int pitch = lane.role == Role::Pulse ? pulsePitch(reg) : arpPitch(event, reg);
        // Position 0 of the pattern is accented.
        playOrRecord(event, beat, pitch, velocity(event, position == 0 ? 1.1f : 0.9f),
                     (lengthFactor * 1.4 + 0.3) * step);
    }
    state.step += 1;
    state.nextBeat = beat + step;
}

int Generator::pulsePitch(Register reg) const
{
    // The root or its fifth nearest the middle of the register, the lower one on a tie.
    const Chord& current = chord();
    const int middle = (reg.lo + reg.hi) / 2;
    const int fifth = mod(fifthOf(current.root, currentScalePcs()), 12);
    const auto fits = [&](int pitch) {
        return mod(pitch, 12) == current.root || mod(pitch, 12) == fifth;
    };
    // Searches outward from the middle and gives 0 when nothing matches within 128 semitones.
    for (int distance = 0; distance < 128; ++distance)
    {
        if (fits(middle - distance))
            return middle - distance;
        if (fits(middle + distance))
            return middle + distance;
    }
    return 0;
}

int Generator::arpPitch(const LaneEvent& event, Register reg)
{
    const LaneParams& lane = lanes[event.lane];
    LaneState& state = states[event.lane];
    auto& candidates = scratchNotes;
    notesInRange(scratchAllowed, reg.lo, reg.hi, candidates);
    // If the register holds no allowed note, the allowed note nearest the middle is used.
    if (candidates.empty())
        candidates.push_back(snap((reg.lo + reg.hi) / 2, scratchAllowed));
    const int index = arpPatternIndex(lane.arp, state.arpIndex, int(candidates.size()), state.rng);
    // The counter advances on every call, whether or not the note ends up playing.
    state.arpIndex += 1;
    return candidates[size_t(index)];
}
} // namespace qd::vel
