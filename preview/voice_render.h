#pragma once

// The voices' vector code. Each vector width's translation unit (preview_voices.cpp for four
// lanes, preview_voices_avx2.cpp for eight, preview_voices_avx512.cpp for sixteen) includes this
// and is compiled for that width's instruction set, so the helpers below may use its
// instructions directly. Everything here has internal linkage and calls no library function
// that could be compiled into these files out of line: a function compiled for a wider
// instruction set could otherwise stand in, at link time, for the plain build of the same
// function (tests/wide_voices_symbols.sh checks the wide objects).

#include "preview/preview.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The helpers below are always inlined into one of the entry points; the warning about passing
// wide vectors by value between functions does not apply to them.
#pragma GCC diagnostic ignored "-Wpsabi"

#define VELMORA_INLINE inline __attribute__((always_inline))

#define VELMORA_VOICE_ARGS                                                                         \
    Preview::Voice *voices, int count, Preview::Voice *fading, int fadingCount, float vibratoInc,  \
        float reverb, std::uint32_t position, float *scratch, float *mixL, float *mixR,            \
        float *send, int n
#define VELMORA_VOICE_NAMES                                                                        \
    voices, count, fading, fadingCount, vibratoInc, reverb, position, scratch, mixL, mixR, send, n

namespace qd::vel
{
namespace voice_paths
{
/** renderVoices with at most four, eight or sixteen lanes per vector; the wider ones exist only
    where the build has them, and run only on processors that have their instructions. */
void renderFourWide(VELMORA_VOICE_ARGS);
void renderEightWide(VELMORA_VOICE_ARGS);
void renderSixteenWide(VELMORA_VOICE_ARGS);

/** sineOfTurns with four, eight or sixteen lanes per vector; the same values on every width. */
void sinesFourWide(const float* turns, float* out, int n);
void sinesEightWide(const float* turns, float* out, int n);
void sinesSixteenWide(const float* turns, float* out, int n);

// The voices are rendered this many samples at a time (see renderAll).
constexpr int busStretch = 64;
// Mix left, mix right, mono send.
constexpr int busCount = 3;
constexpr int maxWidth = 16;
} // namespace voice_paths

namespace
{
using namespace voice_paths;

constexpr float twoPi = float(2 * 3.14159265358979323846);

VELMORA_INLINE int smaller(int a, int b)
{
    return a < b ? a : b;
}

VELMORA_INLINE float larger(float a, float b)
{
    return a > b ? a : b;
}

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

/** a < b ? a : b and a > b ? a : b, lane by lane. */
template <typename V, typename M>
VELMORA_INLINE V minimum(V a, V b)
{
#if defined(__AVX512F__)
    if constexpr (sizeof(V) == 64)
        // Every lane; the unmasked form trips a warning inside GCC 12's own header.
        return _mm512_mask_min_ps(a, __mmask16(0xffff), a, b);
#endif
#if defined(__AVX__)
    if constexpr (sizeof(V) == 32)
        return _mm256_min_ps(a, b);
#endif
#if defined(__x86_64__)
    if constexpr (sizeof(V) == 16)
        return _mm_min_ps(a, b);
#endif
    return select<V, M>(a < b, a, b);
}

template <typename V, typename M>
VELMORA_INLINE V maximum(V a, V b)
{
#if defined(__AVX512F__)
    if constexpr (sizeof(V) == 64)
        return _mm512_mask_max_ps(a, __mmask16(0xffff), a, b);
#endif
#if defined(__AVX__)
    if constexpr (sizeof(V) == 32)
        return _mm256_max_ps(a, b);
#endif
#if defined(__x86_64__)
    if constexpr (sizeof(V) == 16)
        return _mm_max_ps(a, b);
#endif
    return select<V, M>(a > b, a, b);
}

/** a * b + c, fused into one rounding where the instruction set has it. Only for values that
    are not fed back into themselves sample after sample: a recursion such as the envelope's,
    whose step is a millionth of its level, would drift by the different rounding, so the
    recursions keep their two roundings on every width. */
template <typename V>
VELMORA_INLINE V fused(V a, V b, V c)
{
#if defined(__AVX512F__)
    if constexpr (sizeof(V) == 64)
        return _mm512_fmadd_ps(a, b, c);
#endif
#if defined(__FMA__)
    if constexpr (sizeof(V) == 32)
        return _mm256_fmadd_ps(a, b, c);
    if constexpr (sizeof(V) == 16)
        return _mm_fmadd_ps(a, b, c);
#endif
    return a * b + c;
}

/** x - floor(x), for 0 <= x < 2 when `anyStep` is false and for any x >= 0 when it is true.
    Exact: the result is the phase wrapped into [0, 1). */
template <typename V, typename M>
VELMORA_INLINE V fractionOf(V x, bool anyStep)
{
#if defined(__AVX512DQ__)
    // One instruction: x minus x rounded down.
    constexpr int down = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;
    if constexpr (sizeof(V) == 64)
        return _mm512_reduce_ps(x, down);
#if defined(__AVX512VL__)
    if constexpr (sizeof(V) == 32)
        return _mm256_reduce_ps(x, down);
    if constexpr (sizeof(V) == 16)
        return _mm_reduce_ps(x, down);
#endif
#endif
    if (anyStep) // converted towards zero, which for x >= 0 is down
        return x - __builtin_convertvector(__builtin_convertvector(x, M), V);
    return x - keepWhere<V, M>(x >= splat<V>(1.0f), splat<V>(1.0f));
}

/** x minus the whole number nearest to it, in -0.5 .. 0.5, for |x| < 1.5. A tie may go either
    way: the sine of -0.5 and of 0.5 turns is the same. */
template <typename V, typename M>
VELMORA_INLINE V offNearestWhole(V x)
{
#if defined(__AVX512DQ__)
    constexpr int nearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    if constexpr (sizeof(V) == 64)
        return _mm512_reduce_ps(x, nearest);
#if defined(__AVX512VL__)
    if constexpr (sizeof(V) == 32)
        return _mm256_reduce_ps(x, nearest);
    if constexpr (sizeof(V) == 16)
        return _mm_reduce_ps(x, nearest);
#endif
#endif
    // By comparisons: converting to integers and back takes one busy port on some vector
    // units, comparing does not.
    const V one = splat<V>(1.0f);
    const V shifted = x + select<V, M>(x < splat<V>(0.0f), splat<V>(-0.5f), splat<V>(0.5f));
    return x - (keepWhere<V, M>(shifted >= one, one) - keepWhere<V, M>(shifted <= -one, one));
}

template <typename V>
VELMORA_INLINE V loadFrom(const float* p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V>
VELMORA_INLINE void storeTo(float* p, V v)
{
    std::memcpy(p, &v, sizeof v);
}

/** Tiny decaying values become zero, out of the slow denormal range (-400 dB). */
template <typename V, typename M>
VELMORA_INLINE V flushTiny(V x)
{
    return select<V, M>(absolute<V, M>(x) < splat<V>(1.0e-20f), splat<V>(0.0f), x);
}

/** True when any lane has its sign bit set: any lane of a mask (all bits set or none), or any
    negative lane of a vector of differences (see nearJump). */
template <typename M>
VELMORA_INLINE bool any(M mask)
{
#if defined(__AVX512DQ__)
    if constexpr (sizeof(M) == 64)
        return _mm512_movepi32_mask(reinterpret_cast<__m512i>(mask)) != 0;
#endif
#if defined(__AVX__)
    if constexpr (sizeof(M) == 32)
        return _mm256_movemask_ps(reinterpret_cast<__m256>(mask)) != 0;
#endif
#if defined(__x86_64__)
    if constexpr (sizeof(M) == 16)
        return _mm_movemask_ps(reinterpret_cast<__m128>(mask)) != 0;
#endif
    std::int32_t bits = 0;
    for (size_t k = 0; k < sizeof(M) / sizeof(std::int32_t); ++k)
        bits |= mask[k];
    return bits < 0;
}

/** True when a >= b in any lane. */
template <typename V, typename M>
VELMORA_INLINE bool anyAtLeast(V a, V b)
{
#if defined(__AVX512F__)
    if constexpr (sizeof(V) == 64)
        return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ) != 0;
#endif
    return any(M(a >= b));
}

/** How a sine may round: one that is only heard may fuse its steps; one that steers a phase
    (the vibrato's) keeps two roundings on every width, since another rounding would add up in
    the phase sample after sample. */
enum class Heard
{
    only,
    andSteers
};

/** sin(2 pi p) for p in -0.5 .. 0.5. */
template <typename V, typename M, Heard heard>
VELMORA_INLINE V sinHalfTurns(V p)
{
    p = select<V, M>(p > splat<V>(0.25f), 0.5f - p, p);
    p = select<V, M>(p < splat<V>(-0.25f), -0.5f - p, p);
    const V x = p * twoPi; // -pi/2 .. pi/2
    const V x2 = x * x;
    // The sine's Taylor series to x^11, ample for |x| <= pi / 2, by Horner's rule.
    if constexpr (heard == Heard::only)
    {
        V series = fused(x2, splat<V>(-1.0f / 39916800), splat<V>(1.0f / 362880));
        series = fused(x2, series, splat<V>(-1.0f / 5040));
        series = fused(x2, series, splat<V>(1.0f / 120));
        series = fused(x2, series, splat<V>(-1.0f / 6));
        return fused(x * x2, series, x);
    }
    else
    {
        V series = 1.0f / 362880 + x2 * (-1.0f / 39916800);
        series = -1.0f / 5040 + x2 * series;
        series = 1.0f / 120 + x2 * series;
        series = -1.0f / 6 + x2 * series;
        return x * (1.0f + x2 * series);
    }
}

/** sin(2 pi turns), to about 1e-7, for |turns| < 1.5. */
template <typename V, typename M, Heard heard = Heard::andSteers>
VELMORA_INLINE V sinTurns(V turns)
{
    return sinHalfTurns<V, M, heard>(offNearestWhole<V, M>(turns));
}

/** out[i] = sin(2 pi turns[i]), W at a time; out may be turns. Never fused, so that every
    width computes the same values. */
template <int W>
VELMORA_INLINE void sinesOfTurns(const float* turns, float* out, int n)
{
    using V = typename Lanes<W>::V;
    using M = typename Lanes<W>::M;
    int i = 0;
    for (; i + W <= n; i += W)
        storeTo(out + i, sinTurns<V, M>(loadFrom<V>(turns + i)));
    if (i < n)
    {
        const auto rest = sizeof(float) * static_cast<size_t>(n - i);
        V t{};
        std::memcpy(&t, turns + i, rest);
        const V s = sinTurns<V, M>(t);
        std::memcpy(out + i, &s, rest);
    }
}

/** Sign bits set in the lanes whose sawtooth is within one sample of its jump (phase < inc
    exactly when phase - inc is negative): every vector width tests these without building
    lane masks. untilJump is 1 - inc. */
template <typename V, typename M>
VELMORA_INLINE M nearJump(V phase, V inc, V untilJump)
{
    return reinterpret_cast<M>(phase - inc) | reinterpret_cast<M>(untilJump - phase);
}

/** The PolyBLEP residual a sawtooth 2 phase - 1 loses at its jump, against aliasing: with r the
    phase in steps (invInc = 1 / inc), a = r - 1 is the distance past the jump and
    b = r - (1 / inc - 1) = a - (invInc - 2) the distance before it. The residual is -a^2 in
    the step after the jump (a < 0), b^2 in the step before it (b > 0), 0 everywhere else. */
template <typename V, typename M>
VELMORA_INLINE V blepResidual(V phase, V invInc, V invIncLess2)
{
    const V zero = splat<V>(0.0f);
    const V a = fused(phase, invInc, splat<V>(-1.0f));
    const V past = minimum<V, M>(a, zero);
    const V before = maximum<V, M>(a - invIncLess2, zero);
    return fused(before, before, -(past * past));
}

/** What every group of one render stretch shares. */
struct Shared
{
    float vibratoInc = 0.0f;
    std::uint32_t position = 0; // samples rendered since prepare, at the stretch's start
};

// A rotor's sine is computed exactly on every sample whose position is a multiple of this,
// and by turning the last value on by one step in between. Decaying values are flushed on the
// same samples.
constexpr std::uint32_t syncEvery = 32;

enum Family
{
    subtractive, // drone, pad, bass
    fm,          // arp, cloud
    vibrato,     // melody
    sweep,       // pulse and any other role
    families
};

VELMORA_INLINE Family familyOf(int role)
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

/** Only the percussive timbres decay while held. */
constexpr bool decaysWhileHeld(Family family)
{
    return family == fm || family == sweep;
}

/** Each timbre's output level, which goes into the voices' bus weights. */
constexpr float levelOf(Family family)
{
    return family == subtractive ? 0.55f : family == fm ? 0.5f : family == vibrato ? 0.7f : 0.6f;
}

// A released voice ends below -80 dB; a held percussive one goes to zero below -400 dB.
constexpr float endLevel = 0.0001f;
constexpr float silentLevel = 1.0e-20f;

/** The largest float below x, for x > 0: level < x exactly when level <= below(x). */
VELMORA_INLINE float below(float x)
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    --bits;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

/** Each lane's envelope: level = level * keep * keepAlso + add, sample by sample, in its stage
    (attack, held, released). A stage ends where level * sign >= edge: an attack at 1, a
    release below -80 dB, a held percussive note below -400 dB; lanes that never change stage
    have an edge no level reaches. One multiply-add serves every stage, and the comparison
    that finds an ending is rarely true, so the few samples where a stage ends take a branch
    of their own. */
template <int W>
struct Envelope
{
    using V = typename Lanes<W>::V;
    using M = typename Lanes<W>::M;

    // keepAlso: a released percussive note's decay, which goes on under its release; else 1.
    V level{}, keep{}, keepAlso{}, add{}, sign{}, edge{};
    M rising{};   // lanes in their attack
    M released{}; // lanes whose key is up
    V stage{};    // 0 in the attack, 1 after it
};

/** The fields of up to W voices of one family, one vector per field. */
template <int W>
struct Group
{
    using V = typename Lanes<W>::V;
    using M = typename Lanes<W>::M;

    Preview::Voice* voices[static_cast<size_t>(W)] = {};
    int count = 0;
    M alive{};
    Envelope<W> envelope;
    V heldKeep{}, heldAdd{}, heldSign{}, heldEdge{}; // what an attack goes on to
    V phase1{}, phase2{}, phase3{}, inc1{}, inc2{}, inc3{}, invInc1{}, invInc2{};
    V invInc1Less2{}, invInc2Less2{};
    V lp1{}, lp2{}, filterCoef{}, fmIndex{}, fmIndexDecay{}, glide{};
    V mixLeft{}, mixRight{}, sendMono{};
    V fade{}, fadeStep{};
    V rotorSin{}, rotorCos{}, rotorTurnCos{}, rotorTurnSin{};
    float largestStep = 0.0f; // the largest phase step any lane can take in one sample
    // The subtractive timbre, a triangle an octave down under two saws, as one sum:
    // triangle = 4 |phase3 - 1/2| - 1 and saw = 2 phase - 1 - residual, each weighted and
    // times the filter's coefficient, with the constant terms gathered.
    V sawWeight1{}, sawWeight2{}, triangleWeight{}, constantPart{}, residualWeight1{},
        residualWeight2{};

    VELMORA_INLINE void load(float reverb, float level)
    {
        const float never = __builtin_inff();
        envelope.edge = splat<V>(never); // an empty lane never changes stage
        heldEdge = splat<V>(never);
        for (int k = 0; k < count; ++k)
        {
            if (voices[k] == nullptr)
                continue; // an empty lane: silent, and never alive
            const Preview::Voice& v = *voices[k];
            alive[k] = -1;
            loadEnvelope(k, v);
            phase1[k] = v.phase1;
            phase2[k] = v.phase2;
            phase3[k] = v.phase3;
            inc1[k] = v.inc1;
            inc2[k] = v.inc2;
            inc3[k] = v.inc3;
            invInc1[k] = v.inc1 > 0.0f ? 1.0f / v.inc1 : 0.0f;
            invInc2[k] = v.inc2 > 0.0f ? 1.0f / v.inc2 : 0.0f;
            invInc1Less2[k] = invInc1[k] - 2.0f;
            invInc2Less2[k] = invInc2[k] - 2.0f;
            lp1[k] = v.lp1;
            lp2[k] = v.lp2;
            filterCoef[k] = v.filterCoef;
            fmIndex[k] = v.fmIndex;
            fmIndexDecay[k] = v.fmIndexDecay;
            glide[k] = v.glide;
            // What one sample of the voice adds to the three buses: each side of the mix heard
            // at once (the dry sound plus `reverb` times the send, which the wet bus carries to
            // the output), and the mono send that feeds the echo and the plate.
            const float velocityLevel = v.velocity * 0.75f + 0.25f;
            const float left = v.gainL * velocityLevel, right = v.gainR * velocityLevel;
            mixLeft[k] = left * (1.0f + reverb * v.send) * level;
            mixRight[k] = right * (1.0f + reverb * v.send) * level;
            sendMono[k] = (left + right) * 0.5f * v.send * level;
            fade[k] = v.fade;
            fadeStep[k] = v.fadeStep;
            rotorSin[k] = v.rotorSin;
            rotorCos[k] = v.rotorCos;
            rotorTurnCos[k] = v.rotorTurnCos;
            rotorTurnSin[k] = v.rotorTurnSin;
            // Vibrato bends the step up by at most 0.3 %, the Pulse sweep by at most 2.5 times.
            largestStep = larger(largestStep, larger(v.inc1 * 2.5f, larger(v.inc2, v.inc3)));
            // Drone and pad: a triangle an octave down under two detuned saws; bass: mostly
            // the triangle with one saw.
            const float triangleMix =
                v.role == Preview::bass ? 0.9f : (v.role == Preview::drone ? 0.4f : 0.15f);
            const float saw1Mix = v.role == Preview::bass ? 0.4f : 0.5f;
            const float saw2Mix = v.role == Preview::bass ? 0.0f : 0.5f;
            const float c = v.filterCoef;
            sawWeight1[k] = 2.0f * saw1Mix * c;
            sawWeight2[k] = 2.0f * saw2Mix * c;
            triangleWeight[k] = 4.0f * triangleMix * c;
            constantPart[k] = -(saw1Mix + saw2Mix + triangleMix) * c;
            residualWeight1[k] = -saw1Mix * c;
            residualWeight2[k] = -saw2Mix * c;
        }
    }

    VELMORA_INLINE void loadEnvelope(int k, const Preview::Voice& v)
    {
        Envelope<W>& e = envelope;
        e.level[k] = v.env;
        e.stage[k] = v.stage;
        e.keepAlso[k] = 1.0f;
        // Held after the attack: decaying towards the sustain level, down to silence.
        const bool decays = v.decayRate > 0.0f;
        heldKeep[k] = decays ? 1.0f - v.decayRate : 1.0f;
        heldAdd[k] = decays ? v.decayRate * v.sustain : 0.0f;
        heldSign[k] = decays ? -1.0f : 0.0f;
        heldEdge[k] = decays ? -below(silentLevel) : __builtin_inff();
        if (!v.gate)
        {
            // Towards silence, and off below -80 dB; a percussive note goes on decaying too.
            e.released[k] = -1;
            e.keep[k] = 1.0f - v.releaseRate;
            e.keepAlso[k] = decays ? 1.0f - v.decayRate : 1.0f;
            e.add[k] = 0.0f;
            e.sign[k] = -1.0f;
            e.edge[k] = -below(endLevel);
        }
        else if (v.stage < 1.0f)
        {
            // Rising towards 1.02 until it reaches 1.
            e.rising[k] = -1;
            e.keep[k] = 1.0f - v.attackRate;
            e.add[k] = v.attackRate * 1.02f;
            e.sign[k] = 1.0f;
            e.edge[k] = 1.0f;
        }
        else
        {
            e.keep[k] = heldKeep[k];
            e.add[k] = heldAdd[k];
            e.sign[k] = heldSign[k];
            e.edge[k] = heldEdge[k];
        }
    }

    /** The lanes whose stage ended on this sample move on: an attack that reached 1 stays at
        1 and holds (or decays), a release below -80 dB ends its voice (taken out of `living`),
        and a held percussive note below -400 dB stays at 0. */
    VELMORA_INLINE void stageEnded(Envelope<W>& e, M& living) const
    {
        const M ended = e.level * e.sign >= e.edge;
        const M topped = ended & e.rising;
        const M fell = ended & ~e.rising;
        const V one = splat<V>(1.0f), zero = splat<V>(0.0f);
        e.level = select<V, M>(topped, one, select<V, M>(fell, zero, e.level));
        e.stage = select<V, M>(topped, one, e.stage);
        e.keep = select<V, M>(topped, heldKeep, select<V, M>(fell, zero, e.keep));
        e.add = select<V, M>(topped, heldAdd, select<V, M>(fell, zero, e.add));
        e.sign = select<V, M>(topped, heldSign, select<V, M>(fell, zero, e.sign));
        e.edge =
            select<V, M>(topped, heldEdge, select<V, M>(fell, splat<V>(__builtin_inff()), e.edge));
        e.rising &= ~topped;
        living &= ~(fell & e.released);
    }

    VELMORA_INLINE void store() const
    {
        for (int k = 0; k < count; ++k)
        {
            if (voices[k] == nullptr)
                continue;
            Preview::Voice& v = *voices[k];
            v.active = alive[k] != 0;
            v.env = envelope.level[k];
            v.stage = envelope.stage[k];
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

/** Renders one group for n samples into the per-lane buses: Stride lanes for each bus and
    sample, of which the group adds into the first W. The running state lives in local
    variables so that it stays in registers; the family is fixed at compile time. */
template <Family family, bool fading, bool anyStep, int W, int Stride>
VELMORA_INLINE void renderGroup(Group<W>& g, const Shared& shared, float* buses, int n,
                                bool firstGroup)
{
    using V = typename Lanes<W>::V;
    using M = typename Lanes<W>::M;

    // A group whose voices have all ended is skipped. A voice that ends during the stretch
    // stays in the loop till its end, silent at level 0: cheaper than asking every sample.
    if (!any(g.alive))
    {
        if (firstGroup) // the first group writes the buses, so they need no clearing beforehand
            std::memset(buses, 0, sizeof(float) * static_cast<size_t>(n * busCount * Stride));
        return;
    }

    Envelope<W> e = g.envelope;
    M alive = g.alive;
    V phase1 = g.phase1, phase2 = g.phase2, phase3 = g.phase3;
    V lp1 = g.lp1, lp2 = g.lp2, fmIndex = g.fmIndex, glide = g.glide;
    V fade = g.fade;
    const V fadeStep = g.fadeStep;
    V rotorSin = g.rotorSin, rotorCos = g.rotorCos;
    const V rotorTurnCos = g.rotorTurnCos, rotorTurnSin = g.rotorTurnSin;
    const V vibratoInc = splat<V>(shared.vibratoInc);
    const V filterKeep = 1.0f - g.filterCoef, filterCoef = g.filterCoef;
    const V indexKeep = 1.0f - g.fmIndexDecay;
    const V one = splat<V>(1.0f);
    // Copies in locals: the group's fields could alias the buses the loop writes, which would
    // make the compiler load them again after every store.
    const V mixLeft = g.mixLeft, mixRight = g.mixRight, sendMono = g.sendMono;
    const V inc1 = g.inc1, inc2 = g.inc2, inc3 = g.inc3, invInc1 = g.invInc1, invInc2 = g.invInc2;
    const V invInc1Less2 = g.invInc1Less2, invInc2Less2 = g.invInc2Less2;
    const V untilJump1 = 1.0f - inc1, untilJump2 = 1.0f - inc2;
    const V sawWeight1 = g.sawWeight1, sawWeight2 = g.sawWeight2, triangleWeight = g.triangleWeight,
            constantPart = g.constantPart;
    const V residualWeight1 = g.residualWeight1, residualWeight2 = g.residualWeight2;
    // The vibrato sets in once the attack is over: its depth is 0 until the stage is 1.
    V vibratoDepth = e.stage * 0.003f;

    // The sine of a phase that advances by a fixed step turns on by a fixed angle each sample:
    // a rotation, far cheaper than a sine, taken exactly from the phase on each sync so that
    // rounding never builds up (it stays below 1e-5).
    const auto turnRotor = [&](V phase, bool sync) {
        if (sync)
        {
            rotorSin = sinTurns<V, M>(phase);
            rotorCos = sinTurns<V, M>(phase + 0.25f);
        }
        else
        {
            const V turned = rotorSin * rotorTurnCos + rotorCos * rotorTurnSin;
            rotorCos = rotorCos * rotorTurnCos - rotorSin * rotorTurnSin;
            rotorSin = turned;
        }
    };

    for (int i = 0; i < n; ++i)
    {
        // Positions count from prepare(), so that rendering in pieces computes the same as
        // rendering in one go.
        const bool sync = (shared.position + static_cast<std::uint32_t>(i)) % syncEvery == 0;
        // The envelope's recursion keeps two roundings per step on every width (see fused).
        if constexpr (decaysWhileHeld(family))
            e.level = e.level * e.keep * e.keepAlso + e.add;
        else
            e.level = e.level * e.keep + e.add;
        if (__builtin_expect(anyAtLeast<V, M>(e.level * e.sign, e.edge), false))
        {
            g.stageEnded(e, alive);
            vibratoDepth = e.stage * 0.003f;
        }

        V o;
        if constexpr (family == subtractive)
        {
            phase1 = fractionOf<V, M>(phase1 + inc1, anyStep);
            phase2 = fractionOf<V, M>(phase2 + inc2, anyStep);
            phase3 = fractionOf<V, M>(phase3 + inc3, anyStep);
            V x = fused(sawWeight1, phase1, constantPart);
            x = fused(sawWeight2, phase2, x);
            x = fused(triangleWeight, absolute<V, M>(phase3 - 0.5f), x);
            // Both saws are exactly their naive ramps unless one is at its jump. Four or eight
            // lanes are rarely at it at once, so those test and mostly skip the residuals;
            // sixteen lanes often are, and compute them every time rather than mispredict.
            if (W >= 16
                || any(nearJump<V, M>(phase1, inc1, untilJump1)
                       | nearJump<V, M>(phase2, inc2, untilJump2)))
            {
                x = fused(residualWeight1, blepResidual<V, M>(phase1, invInc1, invInc1Less2), x);
                x = fused(residualWeight2, blepResidual<V, M>(phase2, invInc2, invInc2Less2), x);
            }
            // x is the oscillators' sum times the filter's coefficient already.
            lp1 = lp1 * filterKeep + x;
            lp2 = lp2 * filterKeep + lp1 * filterCoef;
            o = lp2;
        }
        else if constexpr (family == fm)
        {
            // Two operators; the modulation index falls away like a struck bell's.
            fmIndex *= indexKeep;
            if (sync)
                fmIndex = flushTiny<V, M>(fmIndex);
            phase1 = fractionOf<V, M>(phase1 + inc1, anyStep);
            phase2 = fractionOf<V, M>(phase2 + inc2, anyStep);
            turnRotor(phase2, sync); // sin(2 pi phase2)
            o = sinTurns<V, M, Heard::only>(
                fused(rotorSin * fmIndex, splat<V>(1.0f / twoPi), phase1));
        }
        else if constexpr (family == vibrato)
        {
            // The 5.1 Hz vibrato, under 1e-5 off its sine: a pitch error of 3e-8.
            phase3 = fractionOf<V, M>(phase3 + vibratoInc, anyStep);
            turnRotor(phase3, sync);
            // The phases' steps are never fused: a step rounded otherwise would shift the pitch.
            const V depth = rotorSin * vibratoDepth + one;
            phase1 = fractionOf<V, M>(phase1 + depth * inc1, anyStep);
            const V triangle = fused(absolute<V, M>(phase1 - 0.5f), splat<V>(4.0f), -one);
            lp1 = lp1 * filterKeep + triangle * filterCoef;
            o = lp1;
        }
        else
        {
            // A sine that starts 2.5 times higher and drops onto its pitch.
            glide *= 0.9992f;
            if (sync)
                glide = flushTiny<V, M>(glide);
            phase1 = fractionOf<V, M>(phase1 + (glide * 1.5f + one) * inc1, anyStep);
            o = sinTurns<V, M, Heard::only>(phase1);
        }

        V s = e.level * o;
        if constexpr (fading)
        {
            // A stolen voice: the ramp runs down to 0 and its smoothstep shapes the level, so
            // that the fade starts and ends without a corner.
            fade -= fadeStep;
            const M on = fade > splat<V>(0.0f);
            alive &= on;
            fade = keepWhere<V, M>(on, fade);
            s *= fade * fade * (3.0f - 2.0f * fade);
        }
        float* bus = buses + busCount * Stride * i;
        if (firstGroup) // the first group writes the buses, so they need no clearing beforehand
        {
            storeTo(bus, mixLeft * s);
            storeTo(bus + Stride, mixRight * s);
            storeTo(bus + 2 * Stride, sendMono * s);
        }
        else
        {
            storeTo(bus, fused(mixLeft, s, loadFrom<V>(bus)));
            storeTo(bus + Stride, fused(mixRight, s, loadFrom<V>(bus + Stride)));
            storeTo(bus + 2 * Stride, fused(sendMono, s, loadFrom<V>(bus + 2 * Stride)));
        }
    }

    g.envelope = e;
    g.alive = alive;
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
}

/** Per sample, a Wide-lane sum for each of the three buses (mix left, mix right, mono send of
    sample i at Wide * 3i ..), into which every group adds its lanes; reduced to single samples
    once every group has been added. */
template <int Wide>
struct BusSet
{
    float* buses = nullptr;
    bool untouched = true;
};

/** A group with what decides its code path, fixed for a whole render call. */
template <int W>
struct PlannedGroup
{
    Group<W> g;
    Family family = subtractive;
    bool fading = false;

    /** Takes up to W voices (null entries leave a lane empty) and loads them. */
    VELMORA_INLINE void plan(Family f, Preview::Voice* const* voices, int count, bool isFading,
                             float reverb)
    {
        family = f;
        fading = isFading;
        g.count = count;
        for (int k = 0; k < count; ++k)
            g.voices[k] = voices[k];
        g.load(reverb, levelOf(f));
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

template <Family family, int W, int Wide>
VELMORA_INLINE void renderPlannedOfFamily(PlannedGroup<W>& p, const Shared& shared,
                                          BusSet<Wide>& set, int n)
{
    // Phase steps of a whole cycle or more (notes near the sample rate, at very low rates)
    // need the general wrap.
    const bool anyStep = p.g.largestStep + shared.vibratoInc >= 0.999f;
    float* buses = set.buses;
    const bool first = set.untouched;
    if (anyStep && p.fading)
        renderGroup<family, true, true, W, Wide>(p.g, shared, buses, n, first);
    else if (anyStep)
        renderGroup<family, false, true, W, Wide>(p.g, shared, buses, n, first);
    else if (p.fading)
        renderGroup<family, true, false, W, Wide>(p.g, shared, buses, n, first);
    else
        renderGroup<family, false, false, W, Wide>(p.g, shared, buses, n, first);
}

/** Renders a group into the buses; only a group as wide as they are may be the first. */
template <int W, int Wide>
VELMORA_INLINE void renderPlanned(PlannedGroup<W>& p, const Shared& shared, BusSet<Wide>& set,
                                  int n)
{
    static_assert(W <= Wide);
    switch (p.family)
    {
        case subtractive: renderPlannedOfFamily<subtractive>(p, shared, set, n); break;
        case fm: renderPlannedOfFamily<fm>(p, shared, set, n); break;
        case vibrato: renderPlannedOfFamily<vibrato>(p, shared, set, n); break;
        default: renderPlannedOfFamily<sweep>(p, shared, set, n); break;
    }
    set.untouched = false;
}

/** The even (`part` 0) or the odd (`part` 1) lanes of a and b, one after the other. */
template <int part, typename V, std::size_t... I>
VELMORA_INLINE V everyOther(V a, V b, std::index_sequence<I...>)
{
    return __builtin_shufflevector(a, b, int(2 * I + part)...);
}

/** The sums of the lanes of W vectors, one sample's each, as one vector whose lane j is the sum
    of v[j]. Neighbouring lanes are added in pairs, step by step, so every sample's lanes are
    added in the same order. v is overwritten. */
template <int W, int count = W, typename V>
VELMORA_INLINE V sumLanes(V* v)
{
    constexpr auto lanes = std::make_index_sequence<W>{};
#pragma GCC unroll 16
    for (int k = 0; k < count / 2; ++k)
        v[k] = everyOther<0>(v[2 * k], v[2 * k + 1], lanes)
               + everyOther<1>(v[2 * k], v[2 * k + 1], lanes);
    if constexpr (count > 2)
        return sumLanes<W, count / 2>(v);
    else
        return v[0];
}

/** An eight-lane vector's lanes added down to four: its halves added. */
VELMORA_INLINE Lanes<4>::V foldToFour(Lanes<8>::V v)
{
    return __builtin_shufflevector(v, v, 0, 1, 2, 3) + __builtin_shufflevector(v, v, 4, 5, 6, 7);
}

VELMORA_INLINE Lanes<4>::V foldToFour(Lanes<4>::V v)
{
    return v;
}

/** Adds the lane sums of every bus to its target. Sixteen-lane buses are summed sixteen samples
    at a time by pairing steps, which the widest instruction set does one shuffle each; the
    narrower ones, whose shuffles cannot cross their halves in one go, four samples at a time,
    their lanes folded to four first. Samples past the stretch's end count as silence, so each
    sample is summed as it would be in a longer stretch. */
template <int Wide>
VELMORA_INLINE void addBuses(const BusSet<Wide>& set, float* const* targets, int n)
{
    constexpr int step = Wide == 16 ? 16 : 4;
    using V = typename Lanes<Wide>::V;
    using Sums = typename Lanes<step>::V;
    if (set.untouched)
        return;
    for (int i = 0; i < n; i += step)
        for (int b = 0; b < busCount; ++b)
        {
            const bool whole = i + step <= n;
            Sums v[step];
#pragma GCC unroll 16
            for (int p = 0; p < step; ++p)
            {
                const int sample = i + p;
                V lanes{};
                if (whole || sample < n)
                    lanes = loadFrom<V>(set.buses + (busCount * sample + b) * Wide);
                if constexpr (Wide == 16)
                    v[p] = lanes;
                else
                    v[p] = foldToFour(lanes);
            }
            const Sums sums = sumLanes<step>(v);
            if (whole)
                storeTo(targets[b] + i, loadFrom<Sums>(targets[b] + i) + sums);
            else
                for (int j = 0; j < n - i; ++j)
                    targets[b][i + j] += sums[j];
        }
}

/** Renders every active voice with vectors of up to Wide lanes: a family's voices fill groups
    of Wide lanes while more than half of one would be used, the rest narrower groups, so few
    lanes compute nothing. */
template <int Wide>
VELMORA_INLINE void renderAll(VELMORA_VOICE_ARGS)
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

    // Each family's held voices first, then its released ones. The order depends only on the
    // gates, which change between render calls, never inside one: rendering a stretch in
    // pieces groups the voices, and so adds them up, exactly as rendering it in one go.
    count = smaller(count, Preview::numVoices);
    Preview::Voice* members[families][Preview::numVoices];
    int memberCount[families] = {};
    for (int pass = 0; pass < 2; ++pass)
        for (int v = 0; v < count; ++v)
            if (voices[v].active && voices[v].gate == (pass == 0))
            {
                const Family f = familyOf(voices[v].role);
                members[f][memberCount[f]++] = &voices[v];
            }

    for (int f = 0; f < families; ++f)
        for (int first = 0; first < memberCount[f];)
        {
            const Family family = Family(f);
            const int left = memberCount[f] - first;
            if (left > Wide / 2 || Wide == 4)
            {
                const int take = smaller(left, Wide);
                wideGroups.add(wideCount++).plan(family, members[f] + first, take, false, reverb);
                first += take;
            }
            else if (left > 4)
            {
                const int take = smaller(left, Medium);
                mediumGroups.add(mediumCount++)
                    .plan(family, members[f] + first, take, false, reverb);
                first += take;
            }
            else
            {
                narrowGroups.add(narrowCount++)
                    .plan(family, members[f] + first, left, false, reverb);
                first += left;
            }
        }

    // Stolen voices fading out are few and brief: four-wide groups of their own, each voice in
    // the lane of its slot. A fade ends within a few milliseconds, often inside a render call;
    // were the survivors moved up to fill its lane, they would be added up in another order
    // from then on, and rendering in pieces would no longer equal rendering in one go.
    fadingCount = smaller(fadingCount, Preview::numFadeVoices);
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
                narrowGroups.add(narrowCount++).plan(Family(f), lanes, 4, true, reverb);
        }
    if (wideCount + mediumCount + narrowCount == 0)
        return;

    // A stretch at a time, short enough that the buses stay in the first level cache while all
    // the groups add into them. The narrower groups add into the first lanes of the wide buses.
    while (reinterpret_cast<std::uintptr_t>(scratch) % (4 * maxWidth) != 0)
        ++scratch;
    BusSet<Wide> set;
    set.buses = scratch;
    Shared shared;
    shared.vibratoInc = vibratoInc;
    for (int start = 0; start < n; start += busStretch)
    {
        const int m = smaller(busStretch, n - start);
        shared.position = position + static_cast<std::uint32_t>(start);
        set.untouched = true;
        for (int k = 0; k < wideCount; ++k)
            renderPlanned(wideGroups[k], shared, set, m);
        if (set.untouched)
        {
            std::memset(set.buses, 0, sizeof(float) * static_cast<size_t>(m * busCount * Wide));
            set.untouched = false;
        }
        for (int k = 0; k < mediumCount; ++k)
            renderPlanned(mediumGroups[k], shared, set, m);
        for (int k = 0; k < narrowCount; ++k)
            renderPlanned(narrowGroups[k], shared, set, m);
        float* const targets[busCount] = { mixL + start, mixR + start, send + start };
        addBuses(set, targets, m);
    }

    for (int k = 0; k < wideCount; ++k)
        wideGroups[k].g.store();
    for (int k = 0; k < mediumCount; ++k)
        mediumGroups[k].g.store();
    for (int k = 0; k < narrowCount; ++k)
        narrowGroups[k].g.store();
}
} // namespace
} // namespace qd::vel
