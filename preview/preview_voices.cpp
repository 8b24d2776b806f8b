#include "preview/preview_voices.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

// The helpers below are always inlined into one of the two entry points; the warning about
// passing wide vectors by value between functions does not apply to them.
#pragma GCC diagnostic ignored "-Wpsabi"

#define VELMORA_INLINE inline __attribute__((always_inline))

namespace qd::vel
{
namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr float twoPi = float(2 * pi);
constexpr int maxWidth = 16;
// The voices are rendered this many samples at a time (see renderAll).
constexpr int busStretch = 64;
// Mix left, mix right, mono send.
constexpr int busCount = 3;

/** W floats, or W lane masks (0 or all bits set), in one vector. */
template <int W>
struct Lanes
{
    typedef float V __attribute__((vector_size(4 * W)));
    typedef std::int32_t M __attribute__((vector_size(4 * W)));
};

template <typename V>
VELMORA_INLINE V splat(float x)
{
    return V{} + x;
}

template <typename V, typename M>
VELMORA_INLINE V select(M mask, V a, V b)
{
    return reinterpret_cast<V>((reinterpret_cast<M>(a) & mask) | (reinterpret_cast<M>(b) & ~mask));
}

template <typename V, typename M>
VELMORA_INLINE V keepWhere(M mask, V x)
{
    return reinterpret_cast<V>(reinterpret_cast<M>(x) & mask);
}

template <typename V, typename M>
VELMORA_INLINE V absolute(V x)
{
    return reinterpret_cast<V>(reinterpret_cast<M>(x) & (M{} + 0x7fffffff));
}

template <typename V, typename M>
VELMORA_INLINE V wholePart(V x)
{
    return __builtin_convertvector(__builtin_convertvector(x, M), V); // towards zero
}

/** Tiny decaying values become zero, out of the slow denormal range (-400 dB). */
template <typename V, typename M>
VELMORA_INLINE V flushTiny(V x)
{
    return select<V, M>(absolute<V, M>(x) < splat<V>(1.0e-20f), splat<V>(0.0f), x);
}

/** wholePart for |x| < 2, by comparisons: converting to integers and back takes one busy port
    on some vector units, comparing does not. */
template <typename V, typename M>
VELMORA_INLINE V wholePartSmall(V x)
{
    const V one = splat<V>(1.0f);
    return keepWhere<V, M>(x >= one, one) - keepWhere<V, M>(x <= -one, one);
}

/** Phases stay in [0, 1); they are never negative, so dropping the whole part wraps them. A step
    below a whole cycle leaves less than 2, which wholePartSmall covers; `anyStep` takes steps
    of any size (notes near or above the sample rate, at very low rates). */
template <typename V, typename M>
VELMORA_INLINE V advancePhase(V phase, V inc, bool anyStep)
{
    phase += inc;
    if (anyStep)
        return phase - wholePart<V, M>(phase);
    return phase - keepWhere<V, M>(phase >= splat<V>(1.0f), splat<V>(1.0f));
}

/** True when any lane has its sign bit set: any lane of a mask (all bits set or none), or any
    negative lane of a vector of differences (see nearJump). */
template <typename M>
VELMORA_INLINE bool any(M mask)
{
#if defined(__x86_64__)
    typedef std::int32_t Quarter __attribute__((vector_size(16)));
    typedef std::int32_t Half __attribute__((vector_size(32)));
    Quarter bits;
    if constexpr (sizeof(M) == 64)
    {
        const Half half = __builtin_shufflevector(mask, mask, 0, 1, 2, 3, 4, 5, 6, 7)
                          | __builtin_shufflevector(mask, mask, 8, 9, 10, 11, 12, 13, 14, 15);
        bits = __builtin_shufflevector(half, half, 0, 1, 2, 3)
               | __builtin_shufflevector(half, half, 4, 5, 6, 7);
    }
    else if constexpr (sizeof(M) == 32)
        bits = __builtin_shufflevector(mask, mask, 0, 1, 2, 3)
               | __builtin_shufflevector(mask, mask, 4, 5, 6, 7);
    else
        bits = mask;
    return _mm_movemask_ps(reinterpret_cast<__m128>(bits)) != 0;
#else
    std::int32_t bits = 0;
    for (size_t k = 0; k < sizeof(M) / sizeof(std::int32_t); ++k)
        bits |= mask[k];
    return bits < 0;
#endif
}

/** sin(2 pi p) for p in -0.5 .. 0.5. */
template <typename V, typename M>
VELMORA_INLINE V sinHalfTurns(V p)
{
    p = select<V, M>(p > splat<V>(0.25f), 0.5f - p, p);
    p = select<V, M>(p < splat<V>(-0.25f), -0.5f - p, p);
    const V x = p * twoPi; // -pi/2 .. pi/2
    const V x2 = x * x;
    // The sine's Taylor series to x^11, ample for |x| <= pi / 2, by Horner's rule.
    V series = 1.0f / 362880 + x2 * (-1.0f / 39916800);
    series = -1.0f / 5040 + x2 * series;
    series = 1.0f / 120 + x2 * series;
    series = -1.0f / 6 + x2 * series;
    return x * (1.0f + x2 * series);
}

/** sin(2 pi turns), to about 1e-7, for |turns| < 1.5. */
template <typename V, typename M>
VELMORA_INLINE V sinTurns(V turns)
{
    const V half = select<V, M>(turns < splat<V>(0.0f), splat<V>(-0.5f), splat<V>(0.5f));
    return sinHalfTurns<V, M>(turns - wholePartSmall<V, M>(turns + half));
}

/** sinTurns of a phase in [0, 1), the same arithmetic with the tests that only negative or
    large turns need left out. */
template <typename V, typename M>
VELMORA_INLINE V sinOfPhase(V phase)
{
    const V one = splat<V>(1.0f);
    return sinHalfTurns<V, M>(phase - keepWhere<V, M>(phase + 0.5f >= one, one));
}

template <typename V, typename M>
VELMORA_INLINE V triangle(V phase)
{
    return absolute<V, M>(phase - 0.5f) * 4.0f - 1.0f;
}

/** Sign bits set in the lanes whose sawtooth is within one sample of its jump (phase < inc
    exactly when phase - inc is negative): every vector width tests these without building
    lane masks. untilJump is 1 - inc. */
template <typename V, typename M>
VELMORA_INLINE M nearJump(V phase, V inc, V untilJump)
{
    return reinterpret_cast<M>(phase - inc) | reinterpret_cast<M>(untilJump - phase);
}

/** A sawtooth whose jump is smoothed by a PolyBLEP residual, against aliasing; the residual is
    zero except in the lanes nearJump marks. */
template <typename V, typename M>
VELMORA_INLINE V saw(V phase, V inc, V invInc, V untilJump)
{
    const V naive = phase * 2.0f - 1.0f;
    const M afterJump = phase < inc;
    const M beforeJump = phase > untilJump;
    const V rising = phase * invInc;
    const V falling = (phase - 1.0f) * invInc;
    V blep = select<V, M>(beforeJump, falling * falling + falling + falling + 1.0f, splat<V>(0.0f));
    blep = select<V, M>(afterJump, rising + rising - rising * rising - 1.0f, blep);
    return naive - blep;
}

/** The same sawtooth in fewer steps, for vectors so wide that some lane is nearly always at
    its jump. With r the phase in steps (invInc = 1 / inc), a = r - 1 is the distance past the
    jump and b = r - (1 / inc - 1) the distance before it (a < 0 in the step after the jump,
    b > 0 in the step before it); the residual is -(a^2) or b^2 and 0 elsewhere: c |c| of the
    one that applies. */
template <typename V, typename M>
VELMORA_INLINE V sawEverywhere(V phase, V invInc)
{
    const V naive = phase * 2.0f - 1.0f;
    const V r = phase * invInc;
    const V past = r - 1.0f;
    V before = r - (invInc - 1.0f);
    before = select<V, M>(before > splat<V>(0.0f), before, splat<V>(0.0f));
    const V c = select<V, M>(past < splat<V>(0.0f), past, before);
    return naive - c * absolute<V, M>(c);
}

/** What every group of one render stretch shares. */
struct Shared
{
    float vibratoInc = 0.0f;
    std::uint32_t position = 0; // samples rendered since prepare, at the stretch's start
};

// A rotor's sine is computed exactly on every sample whose position is a multiple of this,
// and by turning the last value on by one step in between.
constexpr std::uint32_t rotorSyncEvery = 32;

enum Family
{
    subtractive, // drone, pad, bass
    fm,          // arp, cloud
    vibrato,     // melody
    sweep,       // pulse and any other role
    families
};

Family familyOf(int role)
{
    switch (role)
    {
        case Preview::drone:
        case Preview::pad:
        case Preview::bass: return subtractive;
        case Preview::arp:
        case Preview::cloud: return fm;
        case Preview::melody: return vibrato;
        default: return sweep;
    }
}

/** The fields of up to W voices of one family, one vector per field. */
template <int W>
struct Group
{
    using V = typename Lanes<W>::V;
    using M = typename Lanes<W>::M;

    Preview::Voice* voices[static_cast<size_t>(W)] = {};
    int count = 0;
    M gate{}, alive{};
    V env{}, stage{}, attackRate{}, releaseRate{}, sustain{}, decayRate{};
    V phase1{}, phase2{}, phase3{}, inc1{}, inc2{}, inc3{}, invInc1{}, invInc2{};
    V lp1{}, lp2{}, filterCoef{}, fmIndex{}, fmIndexDecay{}, glide{};
    V mixLeft{}, mixRight{}, sendMono{};
    V fade{}, fadeStep{};
    V rotorSin{}, rotorCos{}, rotorTurnCos{}, rotorTurnSin{};
    float largestStep = 0.0f; // the largest phase step any lane can take in one sample
    V triMix{}, saw1Mix{}, saw2Mix{};

    VELMORA_INLINE void load(float reverb)
    {
        for (int k = 0; k < count; ++k)
        {
            if (voices[k] == nullptr)
                continue; // an empty lane: silent, and never alive
            const Preview::Voice& v = *voices[k];
            gate[k] = v.gate ? -1 : 0;
            alive[k] = -1;
            env[k] = v.env;
            stage[k] = v.stage;
            attackRate[k] = v.attackRate;
            releaseRate[k] = v.releaseRate;
            sustain[k] = v.sustain;
            decayRate[k] = v.decayRate;
            phase1[k] = v.phase1;
            phase2[k] = v.phase2;
            phase3[k] = v.phase3;
            inc1[k] = v.inc1;
            inc2[k] = v.inc2;
            inc3[k] = v.inc3;
            invInc1[k] = v.inc1 > 0.0f ? 1.0f / v.inc1 : 0.0f;
            invInc2[k] = v.inc2 > 0.0f ? 1.0f / v.inc2 : 0.0f;
            lp1[k] = v.lp1;
            lp2[k] = v.lp2;
            filterCoef[k] = v.filterCoef;
            fmIndex[k] = v.fmIndex;
            fmIndexDecay[k] = v.fmIndexDecay;
            glide[k] = v.glide;
            // What one sample of the voice adds to the three buses: each side of the mix heard
            // at once (the dry sound plus `reverb` times the send, which the wet bus carries to
            // the output), and the mono send that feeds the echo and the plate.
            const float level = v.velocity * 0.75f + 0.25f;
            const float left = v.gainL * level, right = v.gainR * level;
            mixLeft[k] = left * (1.0f + reverb * v.send);
            mixRight[k] = right * (1.0f + reverb * v.send);
            sendMono[k] = (left + right) * 0.5f * v.send;
            fade[k] = v.fade;
            fadeStep[k] = v.fadeStep;
            rotorSin[k] = v.rotorSin;
            rotorCos[k] = v.rotorCos;
            rotorTurnCos[k] = v.rotorTurnCos;
            rotorTurnSin[k] = v.rotorTurnSin;
            // Vibrato bends the step up by at most 0.3 %, the Pulse sweep by at most 2.5 times.
            largestStep = std::max({ largestStep, v.inc1 * 2.5f, v.inc2, v.inc3 });
            // Drone and pad: a triangle an octave down under two detuned saws; bass: mostly
            // the triangle with one saw.
            triMix[k] = v.role == Preview::bass ? 0.9f : (v.role == Preview::drone ? 0.4f : 0.15f);
            saw1Mix[k] = v.role == Preview::bass ? 0.4f : 0.5f;
            saw2Mix[k] = v.role == Preview::bass ? 0.0f : 0.5f;
        }
    }

    VELMORA_INLINE void store() const
    {
        for (int k = 0; k < count; ++k)
        {
            if (voices[k] == nullptr)
                continue;
            Preview::Voice& v = *voices[k];
            v.active = alive[k] != 0;
            v.env = env[k];
            v.stage = stage[k];
            v.phase1 = phase1[k];
            v.phase2 = phase2[k];
            v.phase3 = phase3[k];
            v.lp1 = lp1[k];
            v.lp2 = lp2[k];
            v.fmIndex = fmIndex[k];
            v.glide = glide[k];
            v.fade = fade[k];
            v.rotorSin = rotorSin[k];
            v.rotorCos = rotorCos[k];
        }
    }
};

/** A vector's lanes added down to four, pairwise (quarters first). */
template <typename V>
VELMORA_INLINE Lanes<4>::V foldToFour(V v)
{
    using Four = Lanes<4>::V;
    constexpr size_t quarters = sizeof(V) / sizeof(Four);
    Four q[quarters];
    std::memcpy(q, &v, sizeof(V));
    if constexpr (quarters == 4)
        return (q[0] + q[1]) + (q[2] + q[3]);
    else if constexpr (quarters == 2)
        return q[0] + q[1];
    else
        return q[0];
}

/** What the envelopes of a whole group do during one render call (the gates cannot change
    within one). Most voices spend most of their time either held at full level or released;
    a group of only those takes a shorter path that computes exactly the same levels. */
enum EnvelopeMode
{
    anyStage, // attacks, decays and releases mixed
    steady,   // held after the attack without decay: the level stays where it is
    releasing // every key released
};

EnvelopeMode envelopeModeOf(const Preview::Voice& v)
{
    if (!v.gate)
        return releasing;
    return v.stage >= 1.0f && v.decayRate == 0.0f ? steady : anyStage;
}

/** Renders one group for n samples into the per-lane buses. The running state lives in local
    variables so that it stays in registers; the family is fixed at compile time. */
template <Family family, EnvelopeMode mode, bool fading, bool anyStep, int W>
VELMORA_INLINE void renderGroup(Group<W>& g, const Shared& shared, typename Lanes<W>::V* buses,
                                int n, bool firstGroup)
{
    using V = typename Lanes<W>::V;
    using M = typename Lanes<W>::M;
    V env = g.env, stage = g.stage, phase1 = g.phase1, phase2 = g.phase2, phase3 = g.phase3;
    V lp1 = g.lp1, lp2 = g.lp2, fmIndex = g.fmIndex, glide = g.glide;
    M alive = g.alive;
    V fade = g.fade;
    const V fadeStep = g.fadeStep;
    V rotorSin = g.rotorSin, rotorCos = g.rotorCos;
    const V rotorTurnCos = g.rotorTurnCos, rotorTurnSin = g.rotorTurnSin;
    const V vibratoInc = splat<V>(shared.vibratoInc);
    // The sine of a phase that advances by a fixed step turns on by a fixed angle each sample:
    // a rotation, far cheaper than a sine, taken exactly from the phase every 32 samples so
    // that rounding never builds up (it stays below 1e-5). The positions count from prepare(),
    // so rendering in pieces computes the same as rendering in one go.
    const auto turnRotor = [&](V phase, int i) {
        if (((shared.position + static_cast<std::uint32_t>(i)) % rotorSyncEvery) == 0)
        {
            const V whole = splat<V>(1.0f);
            V quarterOn = phase + 0.25f;
            quarterOn -= keepWhere<V, M>(quarterOn >= whole, whole);
            rotorSin = sinOfPhase<V, M>(phase);
            rotorCos = sinOfPhase<V, M>(quarterOn);
        }
        else
        {
            const V turned = rotorSin * rotorTurnCos + rotorCos * rotorTurnSin;
            rotorCos = rotorCos * rotorTurnCos - rotorSin * rotorTurnSin;
            rotorSin = turned;
        }
    };
    const M gate = g.gate;
    const V attackKeep = 1.0f - g.attackRate, attackStep = g.attackRate * 1.02f;
    const V decayKeep = 1.0f - g.decayRate, decayStep = g.decayRate * g.sustain;
    const V releaseKeep = 1.0f - g.releaseRate;
    const M decays = g.decayRate > splat<V>(0.0f);
    const V filterKeep = 1.0f - g.filterCoef, filterCoef = g.filterCoef;
    const V indexKeep = 1.0f - g.fmIndexDecay;
    // Each timbre's output level goes into the voices' bus weights.
    constexpr float level = family == subtractive ? 0.55f
                            : family == fm        ? 0.5f
                            : family == vibrato   ? 0.7f
                                                  : 0.6f;
    const V mixLeft = g.mixLeft * level, mixRight = g.mixRight * level;
    const V sendMono = g.sendMono * level;
    const V one = splat<V>(1.0f);
    // Copies in locals: the group's fields could alias the buses the loop writes, which would
    // make the compiler load them again after every store.
    const V inc1 = g.inc1, inc2 = g.inc2, inc3 = g.inc3, invInc1 = g.invInc1, invInc2 = g.invInc2;
    const V triMix = g.triMix, saw1Mix = g.saw1Mix, saw2Mix = g.saw2Mix;
    const V untilJump1 = 1.0f - inc1, untilJump2 = 1.0f - inc2;
    // Only the percussive timbres decay while held; for the others the decay terms vanish.
    constexpr bool mayDecay = family == fm || family == sweep;

    // A group whose voices have all ended is skipped. A voice that ends during the stretch
    // stays in the loop till its end, silenced by `alive`: cheaper than asking every sample.
    if (!any(alive))
    {
        if (firstGroup) // the first group writes the buses, so they need no clearing beforehand
            std::memset(static_cast<void*>(buses), 0,
                        sizeof(V) * static_cast<size_t>(n) * busCount);
        return;
    }
    for (int i = 0; i < n; ++i)
    {
        // Envelope: the attack rises towards 1.02 until it reaches 1, then a held note decays
        // towards its sustain level; a released voice ends once it has fallen below -80 dB.
        if constexpr (mode == releasing)
        {
            V released = env * releaseKeep;
            alive &= ~(released < splat<V>(0.0001f));
            if constexpr (mayDecay)
                released = select<V, M>(decays, released * decayKeep, released);
            env = released;
        }
        else if constexpr (mode == anyStage)
        {
            const M attacking = gate & (stage < one);
            V attack = env * attackKeep + attackStep;
            const M reached = attacking & (attack >= one);
            attack = select<V, M>(reached, one, attack);
            stage = select<V, M>(reached, one, stage);
            V held = env;
            if constexpr (mayDecay)
                held = select<V, M>(decays & ~attacking,
                                    flushTiny<V, M>(env * decayKeep + decayStep), env);
            V released = env * releaseKeep;
            alive &= ~(~gate & (released < splat<V>(0.0001f)));
            if constexpr (mayDecay)
                released = select<V, M>(decays, released * decayKeep, released);
            env = select<V, M>(gate, select<V, M>(attacking, attack, held), released);
        }

        V o;
        if constexpr (family == subtractive)
        {
            phase1 = advancePhase<V, M>(phase1, inc1, anyStep);
            phase2 = advancePhase<V, M>(phase2, inc2, anyStep);
            phase3 = advancePhase<V, M>(phase3, inc3, anyStep);
            // Both saws are exactly their naive ramps unless one is at its jump. Four or eight
            // lanes are rarely at it at once, so those test and mostly skip the residuals;
            // sixteen lanes often are, and compute them every time rather than mispredict.
            V saw1, saw2;
            if constexpr (W >= 16)
            {
                saw1 = sawEverywhere<V, M>(phase1, invInc1);
                saw2 = sawEverywhere<V, M>(phase2, invInc2);
            }
            else
            {
                saw1 = phase1 * 2.0f - 1.0f;
                saw2 = phase2 * 2.0f - 1.0f;
                if (any(nearJump<V, M>(phase1, inc1, untilJump1)
                        | nearJump<V, M>(phase2, inc2, untilJump2)))
                {
                    saw1 = saw<V, M>(phase1, inc1, invInc1, untilJump1);
                    saw2 = saw<V, M>(phase2, inc2, invInc2, untilJump2);
                }
            }
            const V x = triMix * triangle<V, M>(phase3) + saw1Mix * saw1 + saw2Mix * saw2;
            lp1 = lp1 * filterKeep + x * filterCoef;
            lp2 = lp2 * filterKeep + lp1 * filterCoef;
            o = lp2;
        }
        else if constexpr (family == fm)
        {
            // Two operators; the modulation index falls away like a struck bell's.
            fmIndex = flushTiny<V, M>(fmIndex * indexKeep);
            phase1 = advancePhase<V, M>(phase1, inc1, anyStep);
            phase2 = advancePhase<V, M>(phase2, inc2, anyStep);
            turnRotor(phase2, i); // sin(2 pi phase2)
            o = sinTurns<V, M>(rotorSin * fmIndex * (1.0f / twoPi) + phase1);
        }
        else if constexpr (family == vibrato)
        {
            // The 5.1 Hz vibrato sets in once the attack is over.
            phase3 = advancePhase<V, M>(phase3, vibratoInc, anyStep);
            turnRotor(phase3, i); // sin(2 pi phase3), to under 1e-5: a pitch error of 3e-8
            const V depth = select<V, M>(stage < one, stage, one) * rotorSin * 0.003f + 1.0f;
            phase1 = advancePhase<V, M>(phase1, depth * inc1, anyStep);
            lp1 = lp1 * filterKeep + triangle<V, M>(phase1) * filterCoef;
            o = lp1;
        }
        else
        {
            // A sine that starts 2.5 times higher and drops onto its pitch.
            glide = flushTiny<V, M>(glide * 0.9992f);
            phase1 = advancePhase<V, M>(phase1, (glide * 1.5f + 1.0f) * inc1, anyStep);
            o = sinOfPhase<V, M>(phase1);
        }

        V s = env * o;
        if constexpr (fading)
        {
            // A stolen voice: the ramp runs down to 0 and its smoothstep shapes the level, so
            // that the fade starts and ends without a corner.
            fade -= fadeStep;
            alive &= fade > splat<V>(0.0f);
            fade = keepWhere<V, M>(alive, fade);
            s *= fade * fade * (3.0f - 2.0f * fade);
        }
        s = keepWhere<V, M>(alive, s);
        V* bus = buses + busCount * i;
        if (firstGroup) // the first group writes the buses, so they need no clearing beforehand
        {
            bus[0] = mixLeft * s;
            bus[1] = mixRight * s;
            bus[2] = sendMono * s;
        }
        else
        {
            bus[0] += mixLeft * s;
            bus[1] += mixRight * s;
            bus[2] += sendMono * s;
        }
    }

    g.env = env;
    g.stage = stage;
    g.phase1 = phase1;
    g.phase2 = phase2;
    g.phase3 = phase3;
    g.lp1 = lp1;
    g.lp2 = lp2;
    g.fmIndex = fmIndex;
    g.glide = glide;
    g.fade = fade;
    g.rotorSin = rotorSin;
    g.rotorCos = rotorCos;
    g.alive = alive;
}

/** Per sample, a W-lane sum for each of the three buses (mix left, mix right, mono send of
    sample i at 3i ..), reduced to single samples once every group has been added. */
template <int W>
struct BusSet
{
    typename Lanes<W>::V* buses = nullptr;
    bool untouched = true;
};

/** A group with what decides its code path, fixed for a whole render call. */
template <int W>
struct PlannedGroup
{
    Group<W> g;
    int family = subtractive;
    bool fading = false;
    EnvelopeMode mode = anyStage;

    /** Takes up to W voices (null entries leave a lane empty) and loads them. */
    VELMORA_INLINE void plan(int f, Preview::Voice* const* voices, int count, bool isFading,
                             float reverb)
    {
        family = f;
        fading = isFading;
        g.count = count;
        std::copy_n(voices, count, g.voices);
        g.load(reverb);
        mode = anyStage;
        if (!fading)
        {
            mode = envelopeModeOf(*voices[0]);
            for (int k = 1; k < count; ++k)
                if (envelopeModeOf(*voices[k]) != mode)
                    mode = anyStage;
        }
    }
};

/** Uninitialised room for up to N planned groups. */
template <int W, size_t N>
struct GroupStore
{
    alignas(PlannedGroup<W>) unsigned char room[N][sizeof(PlannedGroup<W>)];

    /** Sets up group k (the next unused one) and returns it. */
    VELMORA_INLINE PlannedGroup<W>& add(int k) { return *new (room[k]) PlannedGroup<W>(); }
    VELMORA_INLINE PlannedGroup<W>& operator[](int k)
    {
        return *std::launder(reinterpret_cast<PlannedGroup<W>*>(room[k]));
    }
};

template <Family family, int W>
VELMORA_INLINE void renderPlannedOfFamily(PlannedGroup<W>& p, const Shared& shared, BusSet<W>& set,
                                          int n)
{
    // Phase steps of a whole cycle or more (notes near the sample rate, at very low rates)
    // need the general wrap; such rare groups take the general envelope path too.
    if (p.g.largestStep + shared.vibratoInc >= 0.999f)
    {
        if (p.fading)
            renderGroup<family, anyStage, true, true>(p.g, shared, set.buses, n, set.untouched);
        else
            renderGroup<family, anyStage, false, true>(p.g, shared, set.buses, n, set.untouched);
        return;
    }
    if (p.fading)
    {
        renderGroup<family, anyStage, true, false>(p.g, shared, set.buses, n, set.untouched);
        return;
    }
    switch (p.mode)
    {
        case steady:
            renderGroup<family, steady, false, false>(p.g, shared, set.buses, n, set.untouched);
            break;
        case releasing:
            renderGroup<family, releasing, false, false>(p.g, shared, set.buses, n, set.untouched);
            break;
        case anyStage:
            renderGroup<family, anyStage, false, false>(p.g, shared, set.buses, n, set.untouched);
            break;
    }
}

template <int W>
VELMORA_INLINE void renderPlanned(PlannedGroup<W>& p, const Shared& shared, BusSet<W>& set, int n)
{
    switch (p.family)
    {
        case subtractive: renderPlannedOfFamily<subtractive>(p, shared, set, n); break;
        case fm: renderPlannedOfFamily<fm>(p, shared, set, n); break;
        case vibrato: renderPlannedOfFamily<vibrato>(p, shared, set, n); break;
        default: renderPlannedOfFamily<sweep>(p, shared, set, n); break;
    }
    set.untouched = false;
}

/** The four lanes of bus b at sample i, summed over the bus sets in use. */
template <int Wide, int Medium>
VELMORA_INLINE Lanes<4>::V busLanes(const BusSet<Wide>& wide, const BusSet<Medium>& medium,
                                    const BusSet<4>& narrow, int i, int b)
{
    Lanes<4>::V sum{};
    if (!wide.untouched)
        sum = foldToFour(wide.buses[busCount * i + b]);
    if (!medium.untouched)
        sum += foldToFour(medium.buses[busCount * i + b]);
    if (!narrow.untouched)
        sum += narrow.buses[busCount * i + b];
    return sum;
}

/** Adds the lane sums of every bus to its target, four samples at a time: the four lane
    vectors of four samples are summed pairwise in one go, as (x0 + x1) + (x2 + x3) each. */
template <int Wide, int Medium>
VELMORA_INLINE void addBuses(const BusSet<Wide>& wide, const BusSet<Medium>& medium,
                             const BusSet<4>& narrow, float* const* targets, int n)
{
    using Four = Lanes<4>::V;
    if (wide.untouched && medium.untouched && narrow.untouched)
        return;
    int i = 0;
    for (; i + 4 <= n; i += 4)
        for (int b = 0; b < busCount; ++b)
        {
            const Four t0 = busLanes(wide, medium, narrow, i, b);
            const Four t1 = busLanes(wide, medium, narrow, i + 1, b);
            const Four t2 = busLanes(wide, medium, narrow, i + 2, b);
            const Four t3 = busLanes(wide, medium, narrow, i + 3, b);
            const Four p01 = __builtin_shufflevector(t0, t1, 0, 2, 4, 6)
                             + __builtin_shufflevector(t0, t1, 1, 3, 5, 7);
            const Four p23 = __builtin_shufflevector(t2, t3, 0, 2, 4, 6)
                             + __builtin_shufflevector(t2, t3, 1, 3, 5, 7);
            const Four sums = __builtin_shufflevector(p01, p23, 0, 2, 4, 6)
                              + __builtin_shufflevector(p01, p23, 1, 3, 5, 7);
            Four target;
            std::memcpy(&target, targets[b] + i, sizeof(Four));
            target += sums;
            std::memcpy(targets[b] + i, &target, sizeof(Four));
        }
    for (; i < n; ++i)
        for (int b = 0; b < busCount; ++b)
        {
            const Four t = busLanes(wide, medium, narrow, i, b);
            targets[b][i] += (t[0] + t[1]) + (t[2] + t[3]);
        }
}

/** Renders every active voice with vectors of up to Wide lanes: a family's voices fill groups
    of Wide lanes while more than half of one would be used, the rest narrower groups, so few
    lanes compute nothing. */
template <int Wide>
VELMORA_INLINE void renderAll(Preview::Voice* voices, int count, Preview::Voice* fading,
                              int fadingCount, float vibratoInc, float reverb,
                              std::uint32_t position, float* scratch, float* mixL, float* mixR,
                              float* send, int n)
{
    constexpr int Medium = Wide >= 16 ? 8 : 4;
    // Fading voices sit in the lanes of their slots, four slots to a group.
    constexpr int fadingGroups = (Preview::numFadeVoices + 3) / 4;
    constexpr size_t mostWide = Preview::numVoices / (Wide / 2 + 1) + families;
    constexpr size_t mostNarrow = families + families * fadingGroups;
    // Room for the most groups there can be, set up only as far as they are used: clearing
    // them all would cost more than rendering a short stretch.
    GroupStore<Wide, mostWide> wideGroups;
    GroupStore<Medium, families> mediumGroups;
    GroupStore<4, mostNarrow> narrowGroups;
    int wideCount = 0, mediumCount = 0, narrowCount = 0;

    // Each family's held voices first, then its released ones, so that released voices tend to
    // share groups and take the short envelope path. The order depends only on the gates,
    // which change between render calls, never inside one: rendering a stretch in pieces
    // groups the voices, and so adds them up, exactly as rendering it in one go.
    count = std::min(count, Preview::numVoices);
    Preview::Voice* members[families][Preview::numVoices];
    int memberCount[families] = {};
    for (const bool held : { true, false })
        for (int v = 0; v < count; ++v)
            if (voices[v].active && voices[v].gate == held)
            {
                const Family f = familyOf(voices[v].role);
                members[f][memberCount[f]++] = &voices[v];
            }

    for (int f = 0; f < families; ++f)
        for (int first = 0; first < memberCount[f];)
        {
            const int left = memberCount[f] - first;
            if (left > Wide / 2 || Wide == 4)
            {
                const int take = std::min(left, Wide);
                wideGroups.add(wideCount++).plan(f, members[f] + first, take, false, reverb);
                first += take;
            }
            else if (left > 4)
            {
                const int take = std::min(left, Medium);
                mediumGroups.add(mediumCount++).plan(f, members[f] + first, take, false, reverb);
                first += take;
            }
            else
            {
                narrowGroups.add(narrowCount++).plan(f, members[f] + first, left, false, reverb);
                first += left;
            }
        }

    // Stolen voices fading out are few and brief: four-wide groups of their own, each voice in
    // the lane of its slot. A fade ends within a few milliseconds, often inside a render call;
    // were the survivors moved up to fill its lane, they would be added up in another order
    // from then on, and rendering in pieces would no longer equal rendering in one go.
    fadingCount = std::min(fadingCount, Preview::numFadeVoices);
    for (int f = 0; f < families; ++f)
        for (int first = 0; first < fadingCount; first += 4)
        {
            Preview::Voice* lanes[4] = {};
            bool occupied = false;
            for (int k = 0; k < 4 && first + k < fadingCount; ++k)
            {
                Preview::Voice& v = fading[first + k];
                if (v.active && familyOf(v.role) == f)
                {
                    lanes[k] = &v;
                    occupied = true;
                }
            }
            if (occupied)
                narrowGroups.add(narrowCount++).plan(f, lanes, 4, true, reverb);
        }
    if (wideCount + mediumCount + narrowCount == 0)
        return;

    // A stretch at a time, short enough that every group's per-lane buses stay in the first
    // level cache while all the groups add into them.
    while (reinterpret_cast<std::uintptr_t>(scratch) % (4 * maxWidth) != 0)
        ++scratch;
    BusSet<Wide> wide;
    BusSet<Medium> medium;
    BusSet<4> narrow;
    wide.buses = reinterpret_cast<typename Lanes<Wide>::V*>(scratch);
    medium.buses =
        reinterpret_cast<typename Lanes<Medium>::V*>(scratch + busCount * Wide * busStretch);
    narrow.buses =
        reinterpret_cast<typename Lanes<4>::V*>(scratch + busCount * (Wide + Medium) * busStretch);
    Shared shared;
    shared.vibratoInc = vibratoInc;
    for (int start = 0; start < n; start += busStretch)
    {
        const int m = std::min(busStretch, n - start);
        shared.position = position + static_cast<std::uint32_t>(start);
        wide.untouched = medium.untouched = narrow.untouched = true;
        for (int k = 0; k < wideCount; ++k)
            renderPlanned(wideGroups[k], shared, wide, m);
        for (int k = 0; k < mediumCount; ++k)
            renderPlanned(mediumGroups[k], shared, medium, m);
        for (int k = 0; k < narrowCount; ++k)
            renderPlanned(narrowGroups[k], shared, narrow, m);
        float* const targets[busCount] = { mixL + start, mixR + start, send + start };
        addBuses(wide, medium, narrow, targets, m);
    }

    for (int k = 0; k < wideCount; ++k)
        wideGroups[k].g.store();
    for (int k = 0; k < mediumCount; ++k)
        mediumGroups[k].g.store();
    for (int k = 0; k < narrowCount; ++k)
        narrowGroups[k].g.store();
}

// The widest vectors a render may take (0 = any), which tests and benchmarks lower.
std::atomic<int> voiceVectorLimit{ 0 };

#define VELMORA_VOICE_ARGS                                                                         \
    Preview::Voice *voices, int count, Preview::Voice *fading, int fadingCount, float vibratoInc,  \
        float reverb, std::uint32_t position, float *scratch, float *mixL, float *mixR,            \
        float *send, int n
#define VELMORA_VOICE_NAMES                                                                        \
    voices, count, fading, fadingCount, vibratoInc, reverb, position, scratch, mixL, mixR, send, n

void renderFourWide(VELMORA_VOICE_ARGS)
{
    renderAll<4>(VELMORA_VOICE_NAMES);
}

#if defined(__GNUC__) && defined(__x86_64__)
#define VELMORA_WIDE_VOICES 1
// Processors with AVX2 take eight voices per instruction, those with AVX-512 sixteen. Neither
// fuses multiply and add (the build forbids contraction), so every width computes the same.
__attribute__((target("avx2"))) void renderEightWide(VELMORA_VOICE_ARGS)
{
    renderAll<8>(VELMORA_VOICE_NAMES);
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) void
renderSixteenWide(VELMORA_VOICE_ARGS)
{
    renderAll<16>(VELMORA_VOICE_NAMES);
}

// Asked once, before any audio thread runs: a function-local static would be initialised,
// behind a guard, inside the first render.
const int widestAvailable = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")
        && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw"))
        return 16;
    return __builtin_cpu_supports("avx2") ? 8 : 4;
}();
#endif
} // namespace

void sineOfTurns(const float* turns, float* out, int n)
{
    using V = Lanes<4>::V;
    using M = Lanes<4>::M;
    int i = 0;
    for (; i + 4 <= n; i += 4)
    {
        V t;
        std::memcpy(&t, turns + i, sizeof(V));
        const V s = sinTurns<V, M>(t);
        std::memcpy(out + i, &s, sizeof(V));
    }
    if (i < n)
    {
        V t{};
        std::memcpy(&t, turns + i, sizeof(float) * static_cast<size_t>(n - i));
        const V s = sinTurns<V, M>(t);
        std::memcpy(out + i, &s, sizeof(float) * static_cast<size_t>(n - i));
    }
}

size_t voiceScratchSize(int n)
{
    // Three buses of one vector per sample of a stretch for each of three widths, plus room to
    // align them.
    return static_cast<size_t>(std::min(std::max(n, 1), busStretch)) * busCount
               * (maxWidth + maxWidth / 2 + 4)
           + maxWidth;
}

void limitVoiceVectors(int width)
{
    voiceVectorLimit.store(width, std::memory_order_relaxed);
}

void renderVoices(VELMORA_VOICE_ARGS, int width)
{
    if (width == 0)
        width = voiceVectorLimit.load(std::memory_order_relaxed);
#if VELMORA_WIDE_VOICES
    const int widest = width == 0 ? widestAvailable : std::min(width, widestAvailable);
    if (widest >= 16)
    {
        renderSixteenWide(VELMORA_VOICE_NAMES);
        return;
    }
    if (widest >= 8)
    {
        renderEightWide(VELMORA_VOICE_NAMES);
        return;
    }
#endif
    renderFourWide(VELMORA_VOICE_NAMES);
}

int widestVoiceVectors()
{
#if VELMORA_WIDE_VOICES
    return widestAvailable;
#else
    return 4;
#endif
}
} // namespace qd::vel
