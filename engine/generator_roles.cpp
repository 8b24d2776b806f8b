// What a lane plays at one of its events: the seven roles and the note choices they share.
#include "engine/generator.h"

#include <algorithm>
#include <cmath>

namespace qd::vel
{
namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr double arpRates[] = { 2, 1, 0.5, 0.25, 0.125 };
constexpr double melodyDurations[] = { 0.5, 1, 1, 1.5, 2, 2, 3, 4 };

/** Lowest note at or above `from` with pitch class `pc`. */
int lowestFrom(int from, int pc)
{
    return from + mod(pc - from, 12);
}
} // namespace

const std::vector<int>& Generator::currentScalePcs() const
{
    scalePcs(scaleAt(globals.scale), globals.key, scratchScale);
    return scratchScale;
}

const std::vector<int>& Generator::allowedInto(const LaneParams& lane, std::vector<int>& dest) const
{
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

std::vector<int> Generator::allowed(const LaneParams& lane) const
{
    std::vector<int> pcs;
    allowedInto(lane, pcs);
    return pcs;
}

int Generator::fifthOf(int p) const
{
    const auto& pcs = currentScalePcs();
    for (int interval : { 7, 6, 8 })
        if (containsPc(pcs, mod(p + interval, 12)))
            return p + interval;
    return p + 7;
}

float Generator::densityFactor(const LaneParams& lane) const
{
    const float df = std::clamp(mfac(globals.density) * lane.density, 0.0f, 1.0f);
    return globals.gentle ? std::min(df, 0.7f) : df;
}

Generator::Register Generator::registerOf(const LaneParams& lane) const
{
    const int shift = int(std::lroundf((globals.brightness - 0.5f) * 14.0f));
    const int centre = lane.octave * 12 + roleCenter(lane.role);
    int lo = shift + centre - lane.range / 2;
    lo = std::max(std::min(lo, 115), 12);
    const int hi = std::min(lo + std::max(lane.range, 4), globals.gentle ? 88 : 120);
    return { lo, hi };
}

int Generator::velocityFor(const LaneParams& lane, LaneState& state, float accent)
{
    const float u = state.rng.uniform();
    const double e = sessionTimeOf(eventBeat);
    const float fi = fadeIn(e);
    const float fo = fadeOut(e);
    float v = ((2.0f * u - 1.0f) * (lane.vel_rand * 0.6f) + 1.0f) * (accent * lane.velocity)
              * (globals.brightness * 0.5f + 0.75f);
    v = v * globals.level * (fi * fo * 0.65f + 0.35f); // fades never go below 35 % of the level
    if (globals.breath > 0 && (lane.role == Role::Drone || lane.role == Role::Pad))
        v = v * (breathAt(e) * 0.3f + 0.85f);
    int velocity = int(std::lroundf(v * 127.0f));
    if (globals.gentle)
        velocity = std::min(velocity, 92);
    return std::clamp(velocity, 1, 127);
}

void Generator::generate(int lane, double t)
{
    const LaneParams& L = lanes[lane];
    LaneState& S = laneState[lane];
    const float df = densityFactor(L);
    const float lenF = mfac(globals.space) * L.length;
    const auto& A = allowedInto(L, scratchAllowed);
    const auto [lo, hi] = registerOf(L);

    switch (L.role)
    {
        case Role::Drone:
        {
            const double length = nextChordBeat - t + 1 + lenF * 3; // outlasts the chord
            const int p0 = lowestFrom(lo, chord.root);
            int notes[3] = { p0, -1, -1 };
            int count = 1;
            if (df > 0.35f)
                notes[count++] = fifthOf(p0);
            if (df > 0.7f)
                notes[count++] = p0 + 12;
            for (int k = 0; k < count; ++k)
            {
                if (notes[k] > hi + 12)
                    continue;
                if (L.prob > S.rng.uniform())
                    playOrRecord(lane, t + k * 0.05, notes[k], velocityFor(L, S, 0.9f), length);
            }
            S.nextBeat = std::min(t + std::max(double(L.loop_beats), 8.0), nextChordBeat);
            break;
        }
        case Role::Pad: playPad(lane, t, df, lenF, lo, hi); break;
        case Role::Melody: playMelody(lane, t, df, lenF, lo, hi); break;
        case Role::Arp:
        case Role::Pulse: playPattern(lane, t, df, lenF, lo, hi); break;
        case Role::Cloud:
        {
            const double g = 16.0 - 15.0 * df;
            const double bf =
                globals.breath > 0 ? 1.5 - breathAt(sessionTimeOf(t)) : 1.0; // gaps breathe
            notesInRange(A, lo, hi, scratchNotes);
            if (!scratchNotes.empty() && L.prob > S.rng.uniform())
            {
                const auto& N = scratchNotes;
                const int note = N[size_t(std::floor(float(N.size()) * S.rng.uniform()))];
                const float accent = S.rng.uniform() * 0.5f + 0.7f;
                const int velocity = velocityFor(L, S, accent);
                const double length = S.rng.uniform() * lenF * 2.5 + 0.4;
                playOrRecord(lane, t, note, velocity, length);
            }
            const double u = std::max(double(S.rng.uniform()), 0.0001);
            S.nextBeat = t + std::max(-std::log(u) * bf * g, 0.25);
            break;
        }
        default: // Bass, and any role out of range
        {
            int p = lowestFrom(lo, chord.root);
            if (p > hi)
                p -= 12;
            if (t >= chordStart + 0.5 && df - 0.3f > S.rng.uniform())
                p = fifthOf(p);
            const double d = nextChordBeat - t;
            double step = d;
            if (df > 0.5f && t < chordStart + 0.5 && d > 4)
                step = d * 0.5; // dense basses play twice in long chords
            if (L.prob > S.rng.uniform())
                playOrRecord(lane, t, p, velocityFor(L, S, 1.0f), (lenF * 0.5 + 0.5) * step);
            S.nextBeat = step < d ? t + step : nextChordBeat;
            break;
        }
    }
}

void Generator::playPad(int lane, double t, float df, float lenF, int lo, int hi)
{
    const LaneParams& L = lanes[lane];
    LaneState& S = laneState[lane];
    const int voices = std::clamp(int(std::lroundf((df * 0.6f + 0.6f) * float(L.voices))), 1, 8);
    auto& C = scratchNotes;
    notesInRange(chord.pcs, lo, hi, C); // a pad always voices the chord itself
    auto& voicing = scratchVoicing;
    voicing.clear();

    if (!C.empty() && S.voicing.empty())
    {
        voicing.push_back(lowestFrom(lo, chord.root));
        for (size_t i = 1; i <= 31 && int(voicing.size()) < voices; ++i)
        {
            const int pc = chord.pcs[i % chord.pcs.size()];
            int k = lowestFrom(voicing.back() + 1, pc);
            if (S.rng.uniform() < 0.3f && k + 12 <= hi)
                k += 12;
            if (k > hi)
                break;
            voicing.push_back(k);
        }
    }
    else if (!C.empty())
        voiceLead(S.voicing, C, voices, chord.root, lo, scratchTaken, voicing);
    std::sort(voicing.begin(), voicing.end());
    voicing.erase(std::unique(voicing.begin(), voicing.end()), voicing.end());
    S.voicing.assign(voicing.begin(), voicing.end());

    // The notes roll in over up to 2.5 x lenF beats and all end shortly after the next change.
    const double padLength = nextChordBeat - t + 0.5 + lenF * 2;
    for (int note : S.voicing)
    {
        if (!(L.prob > S.rng.uniform()))
            continue;
        const double s = S.rng.uniform() * lenF * 2.5;
        playOrRecord(lane, t + s, note, velocityFor(L, S, 0.8f), std::max(padLength - s, 0.5));
    }
    S.nextBeat = nextChordBeat;
}

void Generator::voiceLead(const std::vector<int>& previous, const std::vector<int>& candidates,
                          int voices, int root, int lo, std::vector<uint8_t>& taken,
                          std::vector<int>& voicing)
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
        int rootNote = *lowest - 1 - mod(*lowest - 1 - root, 12);
        if (rootNote < lo)
            rootNote += 12;
        *lowest = rootNote;
    }

    for (size_t c = 0; c < candidates.size() && int(voicing.size()) < voices; ++c)
        if (!taken[c])
        {
            taken[c] = 1;
            voicing.push_back(candidates[c]);
        }
}

void Generator::playMelody(int lane, double t, float df, float lenF, int lo, int hi)
{
    const LaneParams& L = lanes[lane];
    LaneState& S = laneState[lane];
    if (S.restUntil > t)
    {
        S.nextBeat = S.restUntil;
        return;
    }
    if (S.phraseLeft <= 0)
    {
        S.phraseLeft = 3 + int(std::floor(S.rng.uniform() * (std::floor(df * 6.0f) + 1.0f)));
        if (globals.breath > 0)
        {
            // A new phrase waits for the start of an exhale.
            const double beatsPerBreath = (60.0 / globals.breath) * bpm / 60.0;
            const double ph =
                std::fmod(std::max(sessionTimeOf(t), 0.0) * globals.breath / 60.0, 1.0);
            const double wait = ((ph < 0.4 ? 0.4 : 1.4) - ph) * beatsPerBreath;
            if (wait > 0.25)
            {
                S.nextBeat = t + wait;
                return;
            }
        }
    }

    const int i = std::clamp(
        int(std::floor((1.0f - df) * 5.0f)) + int(std::floor(S.rng.uniform() * 3.0f)), 0, 7);
    const double dur = (lenF * 0.8 + 0.6) * melodyDurations[i];

    int p = 0;
    if (S.lastPitch < 0)
        p = snap((lo + hi) / 2, scratchAllowed);
    else
    {
        const float leapChance = globals.gentle ? 0.05f : globals.motion * 0.3f + 0.12f;
        const float u1 = S.rng.uniform();
        const float u2 = S.rng.uniform();
        int steps = 0;
        if (u1 < leapChance)
            steps = int(std::floor(u2 * 9.0f)) - 4;
        else
        {
            const float u3 = S.rng.uniform();
            steps = (int(std::floor(u2 * 3.0f)) - 1) * (int(std::floor(u3 * 2.0f)) + 1);
        }
        const auto& scale = currentScalePcs();
        const int direction = steps < 0 ? -1 : 1;
        p = S.lastPitch;
        for (int s = 0; s < std::abs(steps); ++s)
        {
            do
                p += direction;
            while (!containsPc(scale, mod(p, 12)));
        }
        if (i >= 4 && L.follow == Follow::Chord)
            p = snap(p, chord.pcs);
        if (p < lo)
            p += 12;
        if (p > hi)
            p -= 12;
    }

    S.lastPitch = p;
    const float accent = float(std::sin(S.phraseLeft * pi / 6.0) * 0.3 + 0.85);
    if (L.prob > S.rng.uniform())
        playOrRecord(lane, t, p, velocityFor(L, S, accent), (lenF * 0.6 + 0.7) * dur);

    S.nextBeat = t + dur;
    const int before = S.phraseLeft--;
    if (before <= 1)
        S.restUntil = t + dur + mfac(globals.space) * (1.0f - df) * 8.0f + S.rng.uniform() * 4.0f;
}

void Generator::playPattern(int lane, double t, float df, float lenF, int lo, int hi)
{
    const LaneParams& L = lanes[lane];
    LaneState& S = laneState[lane];
    const double step = arpRates[std::clamp(int(L.rate), 0, 4)];
    const int n = std::max(L.eu_steps, 1);
    const int pos = mod(S.step + L.eu_rot, n);

    bool hit = false;
    if (L.eu_pulses > 0)
    {
        const int k = std::min(L.eu_pulses, n);
        hit = (k * pos) % n < k; // k pulses spread evenly over n steps
    }
    else
        hit = S.rng.uniform() < df * 0.75f + 0.25f;

    if (hit && L.prob > S.rng.uniform())
    {
        int note = 0;
        if (L.role == Role::Pulse)
        {
            const int mid = (lo + hi) / 2;
            const int fifth = mod(fifthOf(chord.root), 12);
            for (int d = 0; d < 128; ++d)
            {
                const int below = mid - d;
                const int above = mid + d;
                if (mod(below, 12) == chord.root || mod(below, 12) == fifth)
                {
                    note = below;
                    break;
                }
                if (mod(above, 12) == chord.root || mod(above, 12) == fifth)
                {
                    note = above;
                    break;
                }
            }
        }
        else
        {
            auto& N = scratchNotes;
            notesInRange(scratchAllowed, lo, hi, N);
            if (N.empty())
                N.push_back(snap((lo + hi) / 2, scratchAllowed));
            note = N[size_t(arpPatternIndex(L.arp, S.arpIndex, int(N.size()), S.rng))];
            S.arpIndex += 1;
        }
        playOrRecord(lane, t, note, velocityFor(L, S, pos == 0 ? 1.1f : 0.9f),
                     (lenF * 1.4 + 0.3) * step);
    }
    S.step += 1;
    S.nextBeat = t + step;
}

int Generator::arpPatternIndex(ArpPattern pattern, int counter, int m, Rng& rng)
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
            index = r < m ? r : q - r;
            break;
        }
        case ArpPattern::Random: index = int(std::floor(float(m) * rng.uniform())); break;
    }
    return std::clamp(index, 0, m - 1);
}
} // namespace qd::vel
