#include "engine/harmony.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qd::vel
{
const std::vector<Scale>& scales()
{
    static const std::vector<Scale> table{
        { "Major (Ionian)", { 0, 2, 4, 5, 7, 9, 11 } },
        { "Natural minor", { 0, 2, 3, 5, 7, 8, 10 } },
        { "Dorian", { 0, 2, 3, 5, 7, 9, 10 } },
        { "Phrygian", { 0, 1, 3, 5, 7, 8, 10 } },
        { "Lydian", { 0, 2, 4, 6, 7, 9, 11 } },
        { "Mixolydian", { 0, 2, 4, 5, 7, 9, 10 } },
        { "Locrian", { 0, 1, 3, 5, 6, 8, 10 } },
        { "Harmonic minor", { 0, 2, 3, 5, 7, 8, 11 } },
        { "Phrygian dominant", { 0, 1, 4, 5, 7, 8, 10 } },
        { "Double harmonic", { 0, 1, 4, 5, 7, 8, 11 } },
        { "Major pentatonic", { 0, 2, 4, 7, 9 } },
        { "Minor pentatonic", { 0, 3, 5, 7, 10 } },
        { "Hirajoshi", { 0, 2, 3, 7, 8 } },
        { "In-sen", { 0, 1, 5, 7, 10 } },
        { "Whole tone", { 0, 2, 4, 6, 8, 10 } },
        { "Lydian augmented", { 0, 2, 4, 6, 8, 9, 11 } },
    };
    return table;
}

const Scale& scaleAt(int index)
{
    const auto& table = scales();
    return table[size_t(std::clamp(index, 0, int(table.size()) - 1))];
}

void scalePcs(const Scale& s, int key, std::vector<int>& out)
{
    out.clear();
    for (int i : s.intervals)
        out.push_back(mod(key + i, 12));
}

std::vector<int> scalePcs(const Scale& s, int key)
{
    std::vector<int> out;
    scalePcs(s, key, out);
    return out;
}

bool containsPc(const std::vector<int>& pcs, int pc)
{
    return std::find(pcs.begin(), pcs.end(), pc) != pcs.end();
}

void notesInRange(const std::vector<int>& pcs, int lo, int hi, std::vector<int>& out)
{
    out.clear();
    for (int n = lo; n <= hi; ++n)
        if (containsPc(pcs, mod(n, 12)))
            out.push_back(n);
}

std::vector<int> notesInRange(const std::vector<int>& pcs, int lo, int hi)
{
    std::vector<int> out;
    notesInRange(pcs, lo, hi, out);
    return out;
}

int snap(int pitch, const std::vector<int>& pcs)
{
    if (pcs.empty())
        return pitch;
    for (int k = 0; k < 12; ++k)
    {
        if (containsPc(pcs, mod(pitch - k, 12)))
            return pitch - k;
        if (containsPc(pcs, mod(pitch + k, 12)))
            return pitch + k;
    }
    return pitch;
}

const char* noteName(int pc)
{
    static const char* const names[] = { "C",  "C#", "D",  "Eb", "E",  "F",
                                         "F#", "G",  "Ab", "A",  "Bb", "B" };
    return names[mod(pc, 12)];
}

int stepAbove(const Scale& scale, int k)
{
    const int n = int(scale.intervals.size());
    const int octaves = k >= 0 ? k / n : -((-k + n - 1) / n);
    return scale.intervals[size_t(mod(k, n))] + 12 * octaves;
}

namespace
{
/** A chord's tones in semitones above its root, in the order they were added. */
struct ChordTones
{
    std::array<int, 8> semitones{};
    size_t count = 0;

    void add(int tone) { semitones[count++] = tone; }
};

/** Semitones from scale step `degree` up to step `degree + steps`. */
int stepsAbove(const Scale& scale, int degree, int steps)
{
    return stepAbove(scale, degree + steps) - stepAbove(scale, degree);
}

/** Scales of six or seven notes: a triad in stacked thirds, a seventh, ninth and eleventh as
    the colour grows, and with some tension a second or fourth in place of the third. */
void stackThirds(ChordTones& tones, const Scale& scale, int degree, float color, float tension,
                 Rng& rng)
{
    tones.add(0);
    tones.add(stepsAbove(scale, degree, 2));
    tones.add(stepsAbove(scale, degree, 4));
    if (color > 0.3f)
        tones.add(stepsAbove(scale, degree, 6));
    if (color > 0.55f)
        tones.add(stepsAbove(scale, degree, 8));
    if (color > 0.85f)
        tones.add(stepsAbove(scale, degree, 10));
    if (tension > 0.25f && rng.uniform() < tension)
        tones.semitones[1] =
            rng.uniform() < 0.5f ? stepsAbove(scale, degree, 1) : stepsAbove(scale, degree, 3);
}

/** Five-note scales: every other step, the steps between added as the colour grows. */
void stackPentatonic(ChordTones& tones, const Scale& scale, int degree, float color)
{
    tones.add(0);
    tones.add(stepsAbove(scale, degree, 2));
    tones.add(stepsAbove(scale, degree, 3));
    if (color > 0.4f)
        tones.add(stepsAbove(scale, degree, 1));
    if (color > 0.75f)
        tones.add(stepsAbove(scale, degree, 4));
}

/** High tension adds the minor second and the tritone above the root, each by chance. */
void addTensions(ChordTones& tones, float tension, Rng& rng)
{
    if (tension > 0.55f && rng.uniform() < tension - 0.4f)
        tones.add(1);
    if (tension > 0.75f && rng.uniform() < tension - 0.6f)
        tones.add(6);
}

void collectPitchClasses(const ChordTones& tones, int root, std::vector<int>& pcs)
{
    pcs.clear();
    for (size_t i = 0; i < tones.count; ++i)
    {
        const int pc = mod(root + tones.semitones[i], 12);
        if (!containsPc(pcs, pc))
            pcs.push_back(pc);
    }
}

/** The chord symbol, from the scale's own third and fifth on the degree (a substituted third
    does not rename it) and the colour; a star marks added tensions. */
void nameChord(Chord& chord, const Scale& scale, int degree, float color, float tension)
{
    // Assembled in a fixed buffer: short chord symbols then stay inside the string's own small
    // storage.
    char name[24] = {};
    std::strcat(name, noteName(chord.root));
    if (scale.intervals.size() > 5)
    {
        const int third = mod(stepsAbove(scale, degree, 2), 12);
        const int fifth = mod(stepsAbove(scale, degree, 4), 12);
        if (third == 3 && fifth == 6)
            std::strcat(name, color > 0.3f ? "m7b5" : "dim");
        else
        {
            if (third == 3)
                std::strcat(name, "m");
            else if (fifth == 8 && third == 4)
                std::strcat(name, "+");
            if (color > 0.3f)
                std::strcat(name, color > 0.85f ? "11" : (color > 0.55f ? "9" : "7"));
        }
    }
    if (tension > 0.55f)
        std::strcat(name, "*");
    chord.name.assign(name);
}
} // namespace

void buildChord(Chord& out, const Scale& scale, int key, int degree, float color, float tension,
                Rng& rng)
{
    out.degree = degree;
    out.root = mod(key + stepAbove(scale, degree), 12);

    ChordTones tones;
    if (scale.intervals.size() > 5)
        stackThirds(tones, scale, degree, color, tension, rng);
    else
        stackPentatonic(tones, scale, degree, color);
    addTensions(tones, tension, rng);
    collectPitchClasses(tones, out.root, out.pcs);
    nameChord(out, scale, degree, color, tension);
}

Chord buildChord(const Scale& scale, int key, int degree, float color, float tension, Rng& rng)
{
    Chord c;
    buildChord(c, scale, key, degree, color, tension, rng);
    return c;
}
} // namespace qd::vel
