#include "engine/preview_voices.h"

#include "engine/util.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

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
constexpr float twoPi = float(2 * pi);
constexpr int maxWidth = 8;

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

/** Phases stay in [0, 1); they are never negative, so dropping the whole part wraps them. */
template <typename V, typename M>
VELMORA_INLINE V advancePhase(V phase, V inc)
{
    phase += inc;
    return phase - wholePart<V, M>(phase);
}

/** True when any lane of the mask is set. */
template <typename M>
VELMORA_INLINE bool any(M mask)
{
#if defined(__x86_64__)
    typedef std::int32_t Half __attribute__((vector_size(16)));
    Half bits;
    std::memcpy(&bits, &mask, sizeof(Half));
    if constexpr (sizeof(M) == 2 * sizeof(Half))
    {
        Half high;
        std::memcpy(&high, reinterpret_cast<const char*>(&mask) + sizeof(Half), sizeof(Half));
        bits |= high;
    }
    return _mm_movemask_ps(reinterpret_cast<__m128>(bits)) != 0;
#else
    std::int32_t bits = 0;
    for (size_t k = 0; k < sizeof(M) / sizeof(std::int32_t); ++k)
        bits |= mask[k];
    return bits != 0;
#endif
}

/** sin(2 pi turns), to about 1e-7, for arguments of moderate size. */
template <typename V, typename M>
VELMORA_INLINE V sinTurns(V turns)
{
    const V half = select<V, M>(turns < splat<V>(0.0f), splat<V>(-0.5f), splat<V>(0.5f));
    V p = turns - wholePart<V, M>(turns + half); // -0.5 .. 0.5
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

template <typename V, typename M>
VELMORA_INLINE V triangle(V phase)
{
    return absolute<V, M>(phase - 0.5f) * 4.0f - 1.0f;
}

/** A sawtooth whose jump is smoothed by a PolyBLEP residual, against aliasing. */
template <typename V, typename M>
VELMORA_INLINE V saw(V phase, V inc, V invInc)
{
    const V naive = phase * 2.0f - 1.0f;
    const M afterJump = phase < inc;
    const M beforeJump = phase > 1.0f - inc;
    // The residual is zero except within one sample of the jump, which is rare for every lane
    // at once: most samples skip it.
    if (!any(afterJump | beforeJump))
        return naive;
    const V rising = phase * invInc;
    const V falling = (phase - 1.0f) * invInc;
    V blep = select<V, M>(beforeJump, falling * falling + falling + falling + 1.0f, splat<V>(0.0f));
    blep = select<V, M>(afterJump, rising + rising - rising * rising - 1.0f, blep);
    return naive - blep;
}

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
    V gainL{}, gainR{}, send{}, level{};
    V triMix{}, saw1Mix{}, saw2Mix{};

    VELMORA_INLINE void load()
    {
        for (int k = 0; k < count; ++k)
        {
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
            gainL[k] = v.gainL;
            gainR[k] = v.gainR;
            send[k] = v.send;
            level[k] = v.velocity * 0.75f + 0.25f;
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
        }
    }
};

/** The sum of a vector's lanes, added pairwise (halves first). */
template <typename V>
VELMORA_INLINE float laneSum(V v)
{
    typedef float Half __attribute__((vector_size(16)));
    Half h;
    std::memcpy(&h, &v, sizeof(Half));
    if constexpr (sizeof(V) == 2 * sizeof(Half))
    {
        Half high;
        std::memcpy(&high, reinterpret_cast<const char*>(&v) + sizeof(Half), sizeof(Half));
        h += high;
    }
    return (h[0] + h[1]) + (h[2] + h[3]);
}

/** Renders one group for n samples into the per-lane buses. The running state lives in local
    variables so that it stays in registers; the family is fixed at compile time. */
template <Family family, int W>
VELMORA_INLINE void renderGroup(Group<W>& g, float vibratoInc, typename Lanes<W>::V* buses, int n,
                                bool firstGroup)
{
    using V = typename Lanes<W>::V;
    using M = typename Lanes<W>::M;
    V env = g.env, stage = g.stage, phase1 = g.phase1, phase2 = g.phase2, phase3 = g.phase3;
    V lp1 = g.lp1, lp2 = g.lp2, fmIndex = g.fmIndex, glide = g.glide;
    M alive = g.alive;
    const M gate = g.gate;
    const V attackKeep = 1.0f - g.attackRate, attackStep = g.attackRate * 1.02f;
    const V decayKeep = 1.0f - g.decayRate, decayStep = g.decayRate * g.sustain;
    const V releaseKeep = 1.0f - g.releaseRate;
    const M decays = g.decayRate > splat<V>(0.0f);
    const V filterKeep = 1.0f - g.filterCoef, filterCoef = g.filterCoef;
    const V indexKeep = 1.0f - g.fmIndexDecay;
    const V left = g.gainL * g.level, right = g.gainR * g.level, send = g.send;
    const V one = splat<V>(1.0f);

    int i = 0;
    for (; i < n && any(alive); ++i)
    {
        // Envelope: the attack rises towards 1.02 until it reaches 1, then a held note decays
        // towards its sustain level; a released voice ends once it has fallen below -80 dB.
        const M attacking = gate & (stage < one);
        V attack = env * attackKeep + attackStep;
        const M reached = attacking & (attack >= one);
        attack = select<V, M>(reached, one, attack);
        stage = select<V, M>(reached, one, stage);
        const V held =
            select<V, M>(decays & ~attacking, flushTiny<V, M>(env * decayKeep + decayStep), env);
        V released = env * releaseKeep;
        alive &= ~(~gate & (released < splat<V>(0.0001f)));
        released = select<V, M>(decays, released * decayKeep, released);
        env = select<V, M>(gate, select<V, M>(attacking, attack, held), released);

        V o;
        if constexpr (family == subtractive)
        {
            phase1 = advancePhase<V, M>(phase1, g.inc1);
            phase2 = advancePhase<V, M>(phase2, g.inc2);
            phase3 = advancePhase<V, M>(phase3, g.inc3);
            const V x = g.triMix * triangle<V, M>(phase3)
                        + g.saw1Mix * saw<V, M>(phase1, g.inc1, g.invInc1)
                        + g.saw2Mix * saw<V, M>(phase2, g.inc2, g.invInc2);
            lp1 = lp1 * filterKeep + x * filterCoef;
            lp2 = lp2 * filterKeep + lp1 * filterCoef;
            o = lp2 * 0.55f;
        }
        else if constexpr (family == fm)
        {
            // Two operators; the modulation index falls away like a struck bell's.
            fmIndex = flushTiny<V, M>(fmIndex * indexKeep);
            phase1 = advancePhase<V, M>(phase1, g.inc1);
            phase2 = advancePhase<V, M>(phase2, g.inc2);
            o = sinTurns<V, M>(sinTurns<V, M>(phase2) * fmIndex * (1.0f / twoPi) + phase1) * 0.5f;
        }
        else if constexpr (family == vibrato)
        {
            // The 5.1 Hz vibrato sets in once the attack is over.
            phase3 = advancePhase<V, M>(phase3, splat<V>(vibratoInc));
            const V depth =
                select<V, M>(stage < one, stage, one) * sinTurns<V, M>(phase3) * 0.003f + 1.0f;
            phase1 = advancePhase<V, M>(phase1, depth * g.inc1);
            lp1 = lp1 * filterKeep + triangle<V, M>(phase1) * filterCoef;
            o = lp1 * 0.7f;
        }
        else
        {
            // A sine that starts 2.5 times higher and drops onto its pitch.
            glide = flushTiny<V, M>(glide * 0.9992f);
            phase1 = advancePhase<V, M>(phase1, (glide * 1.5f + 1.0f) * g.inc1);
            o = sinTurns<V, M>(phase1) * 0.6f;
        }

        const V s = keepWhere<V, M>(alive, env * o);
        V* bus = buses + 4 * i;
        const V l = left * s;
        const V r = right * s;
        if (firstGroup) // the first group writes the buses, so they need no clearing beforehand
        {
            bus[0] = l;
            bus[1] = r;
            bus[2] = l * send;
            bus[3] = r * send;
        }
        else
        {
            bus[0] += l;
            bus[1] += r;
            bus[2] += l * send;
            bus[3] += r * send;
        }
    }
    if (firstGroup && i < n)
        std::memset(static_cast<void*>(buses + 4 * i), 0,
                    sizeof(V) * static_cast<size_t>(n - i) * 4);

    g.env = env;
    g.stage = stage;
    g.phase1 = phase1;
    g.phase2 = phase2;
    g.phase3 = phase3;
    g.lp1 = lp1;
    g.lp2 = lp2;
    g.fmIndex = fmIndex;
    g.glide = glide;
    g.alive = alive;
}

template <int W>
VELMORA_INLINE void renderAll(std::array<Preview::Voice, Preview::numVoices>& voices,
                              float vibratoInc, float* scratch, float* dryL, float* dryR,
                              float* wetL, float* wetR, int n)
{
    using V = typename Lanes<W>::V;
    // Per sample, a W-lane sum for each bus, reduced to single samples at the end.
    while (reinterpret_cast<std::uintptr_t>(scratch) % sizeof(V) != 0)
        ++scratch;
    V* buses = reinterpret_cast<V*>(scratch); // dryL, dryR, wetL, wetR of sample i at 4i ..

    Preview::Voice* members[families][Preview::numVoices];
    int memberCount[families] = {};
    for (auto& voice : voices)
        if (voice.active)
        {
            const Family f = familyOf(voice.role);
            members[f][memberCount[f]++] = &voice;
        }

    bool firstGroup = true;
    for (int f = 0; f < families; ++f)
        for (int first = 0; first < memberCount[f]; first += W)
        {
            Group<W> g;
            g.count = std::min(W, memberCount[f] - first);
            std::copy_n(members[f] + first, g.count, g.voices);
            g.load();
            switch (f)
            {
                case subtractive:
                    renderGroup<subtractive>(g, vibratoInc, buses, n, firstGroup);
                    break;
                case fm: renderGroup<fm>(g, vibratoInc, buses, n, firstGroup); break;
                case vibrato: renderGroup<vibrato>(g, vibratoInc, buses, n, firstGroup); break;
                default: renderGroup<sweep>(g, vibratoInc, buses, n, firstGroup); break;
            }
            g.store();
            firstGroup = false;
        }
    if (firstGroup)
        return; // no voice sounds

    float* targets[4] = { dryL, dryR, wetL, wetR };
    for (int i = 0; i < n; ++i)
        for (int b = 0; b < 4; ++b)
        {
            const V sum = buses[4 * i + b];
            targets[b][i] += laneSum(sum);
        }
}

void renderFourWide(std::array<Preview::Voice, Preview::numVoices>& voices, float vibratoInc,
                    float* scratch, float* dryL, float* dryR, float* wetL, float* wetR, int n)
{
    renderAll<4>(voices, vibratoInc, scratch, dryL, dryR, wetL, wetR, n);
}

#if defined(__GNUC__) && defined(__x86_64__)
#define VELMORA_WIDE_VOICES 1
// Processors with AVX2 and FMA take eight voices per instruction, with fused arithmetic.
__attribute__((target("avx2,fma"))) void
renderEightWide(std::array<Preview::Voice, Preview::numVoices>& voices, float vibratoInc,
                float* scratch, float* dryL, float* dryR, float* wetL, float* wetR, int n)
{
    renderAll<8>(voices, vibratoInc, scratch, dryL, dryR, wetL, wetR, n);
}

bool hasWideVectors()
{
    static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return wide;
}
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
    // Four buses of one vector per sample, plus room to align the first vector.
    return static_cast<size_t>(std::max(n, 1)) * 4 * maxWidth + maxWidth;
}

void renderVoices(std::array<Preview::Voice, Preview::numVoices>& voices, float vibratoInc,
                  float* scratch, float* dryL, float* dryR, float* wetL, float* wetR, int n,
                  int width)
{
#if VELMORA_WIDE_VOICES
    if (width != 4 && hasWideVectors())
    {
        renderEightWide(voices, vibratoInc, scratch, dryL, dryR, wetL, wetR, n);
        return;
    }
#endif
    renderFourWide(voices, vibratoInc, scratch, dryL, dryR, wetL, wetR, n);
}
} // namespace qd::vel
