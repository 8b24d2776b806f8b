/*
 * Tests the harmony functions through their public calls: the scale table and lookup by index, the
 * pitch classes of a scale in a key, note names, snapping a pitch to a set, the notes of a set
 * inside a range, and building chords from a scale degree with color and tension. The chord tests
 * compare each chord's root, pitch classes and name with fixed values. They also compare the
 * random generator's state before and after a build, to tell which settings take random draws.
 */
#include "engine/harmony.h"

#include <gtest/gtest.h>

using namespace qd::vel;
using V = std::vector<int>;

namespace
{
// Linear search of the scale table by name. An unknown name throws with that name as the message,
// so a misspelt scale stops the test instead of building from a wrong scale.
const Scale& scaleNamed(const char* name)
{
    for (const auto& s : scales())
        if (std::string(s.name) == name)
            return s;
    throw std::invalid_argument(name);
}
} // namespace

TEST(Scales, TableAndSelection)
{
    // The table holds 16 scales. Index -1 is expected to give Major (Ionian) and 16 to give Lydian
    // augmented, so indices outside the table must not wrap around.
    ASSERT_EQ(scales().size(), 16u);
    EXPECT_STREQ(scaleAt(2).name, "Dorian");
    EXPECT_STREQ(scaleAt(16).name, "Lydian augmented");
    EXPECT_STREQ(scaleAt(-1).name, "Major (Ionian)");
    // The key is added to each interval of the scale modulo 12, starting from the key. For
    // Dorian's 0 2 3 5 7 9 10 in key 2 that gives 2 4 5 7 9 11, and 12 becomes 0.
    EXPECT_EQ(scalePcs(scaleNamed("Dorian"), 2), (V{ 2, 4, 5, 7, 9, 11, 0 }));
    EXPECT_EQ(scalePcs(scaleNamed("Whole tone"), 0), (V{ 0, 2, 4, 6, 8, 10 }));
    // Pitches are reduced modulo 12 in both directions: 15 names pitch class 3, and -1 names pitch
    // class 11.
    EXPECT_STREQ(noteName(15), "Eb");
    EXPECT_STREQ(noteName(-1), "B");
}

TEST(PitchSets, SnapAndRange)
{
    EXPECT_EQ(snap(61, { 0, 4, 7 }), 60);
    EXPECT_EQ(snap(62, { 0, 4 }), 60) << "ties go to the lower note";
    EXPECT_EQ(snap(63, { 0, 4 }), 64);
    EXPECT_EQ(snap(50, {}), 50);
    EXPECT_EQ(snap(-1, { 0 }), 0);
    // Both ends of the range are included. A reversed range, or an empty set, gives no notes.
    EXPECT_EQ(notesInRange({ 0, 7 }, 55, 67), (V{ 55, 60, 67 }));
    EXPECT_TRUE(notesInRange({ 0, 7 }, 67, 55).empty());
    EXPECT_TRUE(notesInRange({}, 0, 127).empty());
}

TEST(Chords, Examples)
{
    struct Case
    {
        const char* scale;
        int key, degree;
        float color, tension;
        int root;
        V pcs;
        const char* name;
    };
    // Color sets how many notes are stacked: 0.2 gives a triad, 0.5 a seventh, 0.6 a ninth and 0.9
    // an eleventh. Degree 7 in a seven-note scale gives the same chord as degree 0.
    const Case cases[] = {
        { "Dorian", 2, 0, 0.5f, 0.2f, 2, { 2, 5, 9, 0 }, "Dm7" },
        { "Dorian", 2, 5, 0.2f, 0.2f, 11, { 11, 2, 5 }, "Bdim" },
        { "Dorian", 2, 5, 0.5f, 0.2f, 11, { 11, 2, 5, 9 }, "Bm7b5" },
        { "Major (Ionian)", 0, 4, 0.9f, 0.0f, 7, { 7, 11, 2, 5, 9, 0 }, "G11" },
        { "Major (Ionian)", 0, 0, 0.5f, 0.0f, 0, { 0, 4, 7, 11 }, "C7" },
        { "Major (Ionian)", 0, 1, 0.6f, 0.0f, 2, { 2, 5, 9, 0, 4 }, "Dm9" },
        { "Lydian augmented", 0, 0, 0.0f, 0.0f, 0, { 0, 4, 8 }, "C+" },
        { "Major pentatonic", 0, 0, 1.0f, 0.0f, 0, { 0, 4, 7, 2, 9 }, "C" },
        { "Major (Ionian)", 0, 7, 0.5f, 0.0f, 0, { 0, 4, 7, 11 }, "C7" },
    };
    for (const auto& c : cases)
    {
        Rng rng;
        rng.seed(99);
        const auto before = rng.state;
        const auto chord =
            buildChord(scaleNamed(c.scale), c.key, c.degree, c.color, c.tension, rng);
        EXPECT_EQ(chord.root, c.root) << c.name;
        EXPECT_EQ(chord.pcs, c.pcs) << c.name;
        EXPECT_EQ(chord.name, c.name);
        // With tension at 0.2 or below, a build must leave the generator exactly as it was seeded.
        EXPECT_EQ(rng.state, before) << c.name << ": low tension draws nothing";
    }
}

TEST(Chords, TensionDrawsAndMarksTheName)
{
    // Find seeds where the added-tension draw fails and succeeds: the star stays either way.
    bool sawPlain = false, sawMinorSecond = false;
    // 199 seeds are enough to reach both outcomes of the draw. With tension 0.6, the name keeps
    // its star whether or not pitch class 1 was added.
    for (uint32_t seed = 1; seed < 200; ++seed)
    {
        Rng rng;
        rng.seed(seed);
        const auto chord = buildChord(scaleNamed("Major pentatonic"), 0, 0, 0.0f, 0.6f, rng);
        EXPECT_EQ(chord.name, "C*");
        const bool hasMinorSecond =
            std::find(chord.pcs.begin(), chord.pcs.end(), 1) != chord.pcs.end();
        (hasMinorSecond ? sawMinorSecond : sawPlain) = true;
    }
    EXPECT_TRUE(sawPlain);
    EXPECT_TRUE(sawMinorSecond);
}

TEST(Chords, SuspensionReplacesTheThirdButKeepsTheQuality)
{
    bool sawSus2 = false, sawSus4 = false;
    for (uint32_t seed = 1; seed < 200; ++seed)
    {
        Rng rng;
        rng.seed(seed);
        // C major triad: tension 0.5 passes the suspension threshold but not the added tones.
        const auto chord = buildChord(scaleNamed("Major (Ionian)"), 0, 0, 0.0f, 0.5f, rng);
        EXPECT_EQ(chord.name, "C");
        ASSERT_EQ(chord.pcs.size(), 3u);
        // The middle note is 2 for sus2, 5 for sus4 and 4 for the plain major third. The test asks
        // for at least one of each suspension across the seeds.
        if (chord.pcs[1] == 2)
            sawSus2 = true;
        else if (chord.pcs[1] == 5)
            sawSus4 = true;
        else
            EXPECT_EQ(chord.pcs[1], 4);
    }
    EXPECT_TRUE(sawSus2 && sawSus4);
}

TEST(Chords, RebuildingInPlaceKeepsStorage)
{
    Rng rng;
    Chord chord;
    chord.pcs.reserve(12);
    const auto* storage = chord.pcs.data();
    // Chords of up to 12 notes, built at full color and high tension, must fit the capacity
    // reserved above. The build is done in place on the same Chord, so the buffer's address must
    // not change.
    for (int degree = 0; degree < 14; ++degree)
        buildChord(chord, scaleNamed("Harmonic minor"), 3, degree, 1.0f, 0.9f, rng);
    EXPECT_EQ(chord.pcs.data(), storage);
}
