#pragma once

#include "engine/rng.h"

#include <string>
#include <vector>

namespace qd::vel
{
struct Scale
{
    const char* name;
    std::vector<int> intervals;
};

const std::vector<Scale>& scales();

/** The scale for a `scale` setting, with the index clamped into the table. */
const Scale& scaleAt(int index);

std::vector<int> scalePcs(const Scale& s, int key);
std::vector<int> notesInRange(const std::vector<int>& pcs, int lo, int hi);

/** In-place forms for the audio thread: they reuse the capacity of `out`. */
void scalePcs(const Scale& s, int key, std::vector<int>& out);
void notesInRange(const std::vector<int>& pcs, int lo, int hi, std::vector<int>& out);

int snap(int pitch, const std::vector<int>& pcs);
const char* noteName(int pc);
bool containsPc(const std::vector<int>& pcs, int pc);

/** Non-negative remainder. */
inline int mod(int a, int m)
{
    const int r = a % m;
    return r < 0 ? r + m : r;
}

struct Chord
{
    int degree = 0;
    int root = 0;
    std::vector<int> pcs;
    std::string name;
};

Chord buildChord(const Scale& scale, int key, int degree, float color, float tension, Rng& rng);

/** Builds into an existing chord, keeping its storage, so a chord change on the audio thread
    allocates nothing once `out.pcs` has room for twelve pitch classes. */
void buildChord(Chord& out, const Scale& scale, int key, int degree, float color, float tension,
                Rng& rng);

/** Semitones of scale step k above the tonic, octaves included. */
int stepAbove(const Scale& scale, int k);
} // namespace qd::vel
