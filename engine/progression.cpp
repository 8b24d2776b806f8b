// Harmonic motion: how long a chord lasts, which chord comes next, and following a Lead.
#include "engine/progression.h"

#include <algorithm>
#include <cmath>

namespace qd::vel
{
namespace
{
// True when the step four degrees up lies seven semitones, modulo 12, above the degree's own step;
// steps reading 2 and 9, for example, give a perfect fifth.
bool hasPerfectFifth(const Scale& scale, int degree)
{
    return mod(stepAbove(scale, degree + 4) - stepAbove(scale, degree), 12) == 7;
}

/** The slow walk's step in scale degrees for a draw u: mostly thirds and fifths, seconds more
    often the more Motion there is. */
int slowWalkStep(float u, float motion)
{
    // Steps and weights pair by position. With Motion m the weights total 15.8 + 3m, so 17.3 at m
    // = 0.5, and more Motion favours seconds and the fifth-degree leap.
    const int steps[] = { 3, -3, 4, -4, 2, -2, 1, -1, 5, 0 };
    const float weights[] = { 3.0f, 2.5f,          2.0f,          2.0f,          1.6f,
                              1.8f, motion + 0.9f, motion + 1.0f, motion + 0.4f, 0.6f };
    float total = 0;
    for (float w : weights)
        total += w;
    // Picks the first step whose running weight reaches u times the total; u = 0 gives +3. The
    // final return 0 is reached only if u exceeds 1 or rounding leaves x above the sum.
    const float x = u * total;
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

ChordProgression::ChordProgression()
{
    current.pcs.reserve(12);
}

double ChordProgression::chordLength(const GlobalParams& globals, double tempo)
{
    // With breath on, beats per breath are tempo / breath. At 6 breaths a minute and 60 BPM that
    // is 10 beats, so a 16-beat base rounds to 2 breaths, 20 beats. Any result is at least 2
    // beats.
    double base = double(globals.chord_beats) / mfac(globals.motion);
    if (globals.breath > 0)
    {
        // Chords last whole breaths.
        const double beatsPerBreath = (60.0 / globals.breath) * tempo / 60.0;
        base = std::max(std::round(base / beatsPerBreath), 1.0) * beatsPerBreath;
    }
    return std::max(base, 2.0);
}

float ChordProgression::tension(const GlobalParams& globals)
{
    // Gentle mode caps tension at 0.3 for both the chord build and the slow walk's fifth check.
    return globals.gentle ? std::min(globals.tension, 0.3f) : globals.tension;
}

void ChordProgression::build(const GlobalParams& globals)
{
    buildChord(current, scaleAt(globals.scale), globals.key, currentDegree, globals.color,
               tension(globals), rng);
}

void ChordProgression::beginChord(double beat, double length)
{
    startBeat = beat;
    lengthBeats = length;
    changeBeat = startBeat + lengthBeats;
}

void ChordProgression::start(const GlobalParams& globals, double beat, double tempo)
{
    // The same seed gives the same draws, so a restart replays the same progression. The serial
    // rises so a follower sees a new chord, and clearing lastLeadSerial lets any later lead chord
    // be adopted.
    rng.seed(uint32_t(globals.seed) * 0x9E3779B1u + 0x6D2B79F5u);
    currentDegree = 0;
    build(globals);
    ++serial;
    lastLeadSerial = 0;
    beginChord(beat, chordLength(globals, tempo));
}

int ChordProgression::nextDegree(const GlobalParams& globals)
{
    const Scale& scale = scaleAt(globals.scale);
    const int n = int(scale.intervals.size());
    const int degree = currentDegree;
    switch (globals.progression)
    {
        case Progression::TwoChords:
            // The tonic and the sixth degree (the fourth of a five-note scale).
            return degree != 0 ? 0 : (n >= 6 ? 5 : 3);
        case Progression::Drone:
            // Stays, with brief visits to the fourth or fifth degree.
            if (rng.uniform() < 0.85f)
                return degree;
            if (degree != 0)
                return 0;
            if (n < 6)
                return 2;
            return rng.uniform() < 0.5f ? 3 : 4;
        case Progression::SlowWalk: return slowWalk(globals, scale);
    }
    return degree;
}

int ChordProgression::slowWalk(const GlobalParams& globals, const Scale& scale)
{
    // Below a tension of 0.5 a chord without a perfect fifth is avoided: up to eight tries.
    const int n = int(scale.intervals.size());
    const float chordTension = tension(globals);
    int candidate = currentDegree;
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        rng.uniform(); // drawn to keep the sequence of draws; it decides nothing
        candidate = mod(currentDegree + slowWalkStep(rng.uniform(), globals.motion), n);
        // The chance of falling back to the tonic is (1 - motion) * 0.18, so 9% at Motion 0.5.
        if (rng.uniform() < (1.0f - globals.motion) * 0.18f)
            candidate = 0;
        // After eight rejected tries the last candidate stands, even without a fifth.
        if (n < 6 || hasPerfectFifth(scale, candidate) || chordTension >= 0.5f)
            break;
    }
    return candidate;
}

void ChordProgression::change(const GlobalParams& globals, double beat, double tempo)
{
    ++serial;
    currentDegree = nextDegree(globals);
    build(globals);
    beginChord(beat, chordLength(globals, tempo));
}

void ChordProgression::restartAt(double beat, double length)
{
    startBeat = beat;
    changeBeat = beat + length;
}

bool ChordProgression::adopt(const LinkChord& lead, double blockStart)
{
    // Serial 0 means the lead has no chord; a repeated serial was already adopted.
    if (lead.serial == 0 || lead.serial == lastLeadSerial)
        return false;
    lastLeadSerial = lead.serial;

    current.degree = 0;
    current.root = mod(lead.root, 12);
    current.pcs.clear();
    current.pcs.push_back(current.root);
    // The root comes first in pcs, then the mask's other pitch classes in ascending order.
    for (int pc = 0; pc < 12; ++pc)
        if (pc != current.root && (lead.mask >> pc) & 1)
            current.pcs.push_back(pc);
    char name[sizeof(lead.name)];
    std::copy(std::begin(lead.name), std::end(lead.name), name);
    // Zeroing the last byte terminates the name even when the lead's buffer is full.
    name[sizeof(name) - 1] = 0;
    current.name.assign(name);

    startBeat = lead.chordStart;
    lengthBeats = std::max(lead.chordLen, 1.0);
    // The next change falls at least half a beat past the block start, even when the lead's chord
    // has already ended.
    changeBeat = std::max(startBeat + lengthBeats, blockStart + 0.5);
    return true;
}

void ChordProgression::holdBeyond(double blockEnd)
{
    // Only a change due inside the block is pushed, to one chord length past its end.
    if (changeBeat < blockEnd)
        changeBeat = blockEnd + lengthBeats;
}

LinkChord ChordProgression::leadChord(const GlobalParams& globals) const
{
    LinkChord lead;
    lead.key = globals.key;
    lead.scale = globals.scale;
    lead.root = current.root;
    for (int pc : current.pcs)
        lead.mask = uint16_t(lead.mask | (1u << mod(pc, 12)));
    lead.serial = serial;
    lead.chordStart = startBeat;
    lead.chordLen = lengthBeats;
    // One byte of lead.name is left for the terminator.
    const size_t length = std::min(current.name.size(), sizeof(lead.name) - 1);
    std::copy(current.name.begin(), current.name.begin() + std::ptrdiff_t(length), lead.name);
    return lead;
}
} // namespace qd::vel
