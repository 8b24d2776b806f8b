#pragma once

#include "engine/harmony.h"
#include "engine/params.h"
#include "engine/rng.h"

#include <cstdint>
#include <vector>

// The note choices the lane roles share, as functions of their inputs. Any thread: they touch
// nothing but their arguments.
namespace qd::vel
{
/** The notes a lane may play, lowest and highest. Empty when hi < lo. */
struct Register
{
    int lo;
    int hi;
};

/** The lane's Density scaled by the global Density, 0 to 1; at most 0.7 in gentle mode. */
float densityFactor(const LaneParams& lane, const GlobalParams& globals);

/** The lane's register: its role's centre moved by Octave and Brightness, Range wide; gentle
    mode keeps it at or below 88. */
Register registerOf(const LaneParams& lane, const GlobalParams& globals);

/** The pitch classes a lane may play under `chord`: those of the chord, of the scale, or the
    root and the chord's third tone, as the lane's Follow says. Written into `dest`, which is
    returned. */
const std::vector<int>& allowedPcs(const LaneParams& lane, const GlobalParams& globals,
                                   const Chord& chord, std::vector<int>& dest);

/** The fifth above `pitch` in a scale of these pitch classes: the perfect fifth, else the
    diminished, else the augmented one, else the perfect fifth outside the scale. */
int fifthOf(int pitch, const std::vector<int>& scalePcs);

/** A note's velocity 1..127 at `seconds` of session time: the lane's Velocity with its random
    spread (one draw from `rng`), times `accent`, Brightness, Level, the fades and, for drones
    and pads while breathing, the breath. */
/** A velocity as Gentle mode lets it through: loud notes are capped. */
int gentleVelocity(const GlobalParams& globals, int velocity);

int velocityFor(const LaneParams& lane, const GlobalParams& globals, Rng& rng, float accent,
                double seconds);

/** Index into `m` arpeggio notes for the counter'th step of a pattern (Up, Down, Up-down, or
    Random, which draws from `rng`). */
int arpPatternIndex(ArpPattern pattern, int counter, int m, Rng& rng);

/** Moves a pad voicing to new candidate notes with the least motion, keeping the root. */
void voiceLead(const std::vector<int>& previous, const std::vector<int>& candidates, int voices,
               int root, int lo, std::vector<uint8_t>& taken, std::vector<int>& voicing);
} // namespace qd::vel
