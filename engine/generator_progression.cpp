// Harmonic motion: how long a chord lasts, which chord comes next, and following a Lead.
#include "engine/generator.h"

#include <algorithm>
#include <cmath>

namespace qd::vel
{
namespace
{
// Lanes with these roles play once per chord, so a chord change brings their next event forward to
// the change.
bool soundsEveryChord(Role role)
{
    return role == Role::Drone || role == Role::Pad || role == Role::Bass;
}

// True when the note four scale steps above the degree lies seven semitones above it, modulo 12.
bool hasPerfectFifth(const Scale& scale, int degree)
{
    return mod(stepAbove(scale, degree + 4) - stepAbove(scale, degree), 12) == 7;
}

// Weighted pick: u1 is scaled to the sum of the weights (15.8 + 3 × motion), and the first step
// whose running sum reaches it wins. At motion 0, u1 = 0.1 gives x = 1.58, so the step is 3. The
// final 0 covers float rounding at u1 near 1.
int slowWalkStep(float u1, float motion)
{
    const int steps[] = { 3, -3, 4, -4, 2, -2, 1, -1, 5, 0 };
    const float weights[] = { 3.0f, 2.5f,          2.0f,          2.0f,          1.6f,
                              1.8f, motion + 0.9f, motion + 1.0f, motion + 0.4f, 0.6f };
    float total = 0;
    for (float w : weights)
        total += w;
    const float x = u1 * total;
    float running = 0;
    for (size_t i = 0; i < std::size(weights); ++i)
    {
        running += weights[i];
        if (running >= x)
            return steps[i];
    }
    return 0;
}
} // namespace

double Generator::chordLength() const
{
    // More motion shortens the chords.
    double base = double(globals.chord_beats) / mfac(globals.motion);
    if (globals.breath > 0)
    {
        // Chords last whole breaths.
        const double beatsPerBreath = (60.0 / globals.breath) * bpm / 60.0;
        base = std::max(std::round(base / beatsPerBreath), 1.0) * beatsPerBreath;
    }
    // Chords always last at least two beats.
    return std::max(base, 2.0);
}

float Generator::chordTension() const
{
    return globals.gentle ? std::min(globals.tension, 0.3f) : globals.tension;
}

void Generator::buildCurrentChord()
{
    buildChord(chord, scaleAt(globals.scale), globals.key, degree, globals.color, chordTension(),
               rng);
}

void Generator::changeChord(double c)
{
    ++chordSerial;
    const Scale& scale = scaleAt(globals.scale);
    const int n = int(scale.intervals.size());

    switch (globals.progression)
    {
        case Progression::TwoChords: // two chords: the tonic and the sixth degree (the fourth of a five-note scale)
            // Alternates between the tonic and the other chord: degree 5 when the scale has six or
            // more notes, else degree 3.
            degree = degree != 0 ? 0 : (n >= 6 ? 5 : 3);
            break;
        case Progression::Drone: // drone: stay, with brief visits to the fourth or fifth degree
            if (rng.uniform() < 0.85f)
                break;
            if (degree != 0)
                degree = 0;
            else if (n < 6)
                degree = 2;
            else
                degree = rng.uniform() < 0.5f ? 3 : 4;
            break;
        case Progression::SlowWalk:
        {
            const float tension = chordTension();
            int candidate = degree;
            // Up to eight draws. A draw is accepted when the scale is small, the candidate has a
            // perfect fifth, or the tension is at least 0.5. Otherwise the eighth candidate
            // stands.
            for (int attempt = 0; attempt < 8; ++attempt)
            {
                rng.uniform(); // drawn to keep the sequence of draws; it decides nothing
                candidate = mod(degree + slowWalkStep(rng.uniform(), globals.motion), n);
                // Low motion pulls back home more often: at motion 0, 18% of draws become the
                // tonic.
                if (rng.uniform() < (1.0f - globals.motion) * 0.18f)
                    candidate = 0;
                if (n < 6 || hasPerfectFifth(scale, candidate) || tension >= 0.5f)
                    break;
            }
            degree = candidate;
            break;
        }
    }

    buildCurrentChord();
    chordStart = c;
    chordBeats = chordLength();
    // The next change is fixed here; chord lanes that are not looping restart at c.
    nextChordBeat = c + chordBeats;
    for (int i = 0; i < numLanes; ++i)
        if (lanes[i].on && !lanes[i].loop && soundsEveryChord(lanes[i].role))
            laneState[i].nextBeat = c;
}

void Generator::adoptLinkChord()
{
    // Serial 0 stands for no Lead chord, and a serial already adopted is ignored, so each Lead
    // chord is taken once.
    if (linkChord.serial == 0 || linkChord.serial == lastLinkSerial)
        return;
    lastLinkSerial = linkChord.serial;

    chord.degree = 0;
    chord.root = mod(linkChord.root, 12);
    chord.pcs.clear();
    chord.pcs.push_back(chord.root);
    // The root comes first in pcs, then the other pitch classes of the mask in rising order.
    for (int pc = 0; pc < 12; ++pc)
        if (pc != chord.root && (linkChord.mask >> pc) & 1)
            chord.pcs.push_back(pc);
    char name[sizeof(linkChord.name)];
    std::copy(std::begin(linkChord.name), std::end(linkChord.name), name);
    // The copied name always ends with a terminator, even if the Lead filled every byte.
    name[sizeof(name) - 1] = 0;
    chord.name.assign(name);

    chordStart = linkChord.chordStart;
    chordBeats = std::max(linkChord.chordLen, 1.0);
    // A Lead chord whose end already lies in the past schedules the next change half a beat into
    // this block, not at a past beat.
    nextChordBeat = std::max(chordStart + chordBeats, blockStart + 0.5);
    for (int i = 0; i < numLanes; ++i)
        if (lanes[i].on && !lanes[i].loop && soundsEveryChord(lanes[i].role))
            laneState[i].nextBeat = blockStart;
}
} // namespace qd::vel
