#pragma once

#include "engine/harmony.h"
#include "engine/params.h"
#include "engine/rng.h"

#include <cstdint>

namespace qd::vel
{
/** The harmony a Lead instance publishes and a Follower adopts. */
struct LinkChord
{
    int32_t key = 0;
    int32_t scale = 0;
    int32_t root = 0;
    /** Bit p set for every pitch class p of the chord. */
    uint16_t mask = 0;
    /** The Lead's chord serial number; 0 while it has built no chord. */
    int32_t serial = 0;
    double chordStart = 0;
    double chordLen = 16;
    char name[16] = {};
};

/** The chord progression: the chord sounding now, when it began and when the next one comes,
    and how the next one is chosen (or taken from a Lead). Every chord choice is a draw from its
    own random source, seeded from the Variation at each start.

    Audio thread only, inside the generator that owns it; its views may be read by other threads
    only while the audio thread rests. */
class ChordProgression
{
public:
    ChordProgression();

    /** How long a chord lasts at these settings and tempo: the Chord Length scaled by Motion,
        rounded to whole breaths while breathing, at least 2 beats. */
    static double chordLength(const GlobalParams& globals, double tempo);
    /** The tension chords are built with: gentle mode keeps it low. */
    static float tension(const GlobalParams& globals);

    /** A new run: seeds the chord choice from the Variation and builds the tonic's chord,
        starting at `beat`. */
    void start(const GlobalParams& globals, double beat, double tempo);
    /** Moves on to the next chord at `beat`. */
    void change(const GlobalParams& globals, double beat, double tempo);
    /** The host jumped: the chord goes on, starting again at `beat`. */
    void restartAt(double beat, double length);
    /** Takes the Lead's chord if it is one not taken yet; true when it was taken. The chord ends
        where the Lead's does, but never before half a beat after `blockStart`. */
    bool adopt(const LinkChord& lead, double blockStart);
    /** While following, no chord change of its own falls inside the block ending at `blockEnd`:
        the next one moves a chord's length beyond it. */
    void holdBeyond(double blockEnd);
    /** The harmony to publish as a Lead, with the key and scale of these settings. */
    LinkChord leadChord(const GlobalParams& globals) const;

    const Chord& chord() const { return current; }
    /** The scale degree the progression stands on; a Lead's chord adopted meanwhile does not
        move it. */
    int degree() const { return currentDegree; }
    double chordStart() const { return startBeat; }
    double nextChordBeat() const { return changeBeat; }
    double chordBeats() const { return lengthBeats; }
    /** Chords built since the progression was created. */
    int chordSerial() const { return serial; }
    /** The random source of the chord choice, to check the order of its draws. */
    const Rng& random() const { return rng; }

private:
    int nextDegree(const GlobalParams& globals);
    int slowWalk(const GlobalParams& globals, const Scale& scale);
    void build(const GlobalParams& globals);
    void beginChord(double beat, double length);

    Rng rng;
    Chord current;
    int currentDegree = 0;
    double startBeat = 0;
    double changeBeat = 0;
    double lengthBeats = 16;
    int32_t serial = 0;
    int32_t lastLeadSerial = 0;
};
} // namespace qd::vel
