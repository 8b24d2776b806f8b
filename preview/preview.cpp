#include "preview/preview.h"

#include "preview/preview_voices.h"
#include "preview/vector_builds.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

// The eight-wide helpers below are inlined where they are used; the warning about passing wide
// vectors by value between functions does not apply to them.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qd::vel
{
namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr double twoPi = 2 * pi;

// Below this a decaying state is inaudible by a wide margin (-400 dB); setting it to zero keeps
// long tails and held percussive notes out of the slow denormal range when the host has not
// switched flush-to-zero on.
constexpr float tinyLevel = 1.0e-20f;

// Both soft clippers are driven at most this hard; the rational tanh below reaches 1 there.
constexpr float clipLimit = 4.97f;

float flushTiny(float x)
{
    return std::fabs(x) < tinyLevel ? 0.0f : x;
}

#if defined(__x86_64__) || defined(_M_X64)
/** Denormals flushed to zero while the preview renders, whatever the host has set: the lines
    and filters then need no test of their own against the slow denormal range. */
class FlushDenormals
{
public:
    FlushDenormals() : saved(_mm_getcsr()) { _mm_setcsr(saved | flushBits); }
    ~FlushDenormals() { _mm_setcsr(saved); }
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

    static constexpr bool active = true;

private:
    static constexpr unsigned flushBits = 0x8040; // flush to zero, denormals are zero
    unsigned saved;
};
#else
class FlushDenormals
{
public:
    static constexpr bool active = false;
};
#endif

/** A value about to be stored in a line or a filter state: where denormals are flushed in
    hardware as it is, no test is needed. */
float settle(float x)
{
    if constexpr (FlushDenormals::active)
        return x;
    else
        return flushTiny(x);
}

float clampDrive(float x)
{
    // Written so that a NaN fails the second test and ends up at a finite limit.
    x = x < -clipLimit ? -clipLimit : x;
    return x <= clipLimit ? x : clipLimit;
}

/** Padé approximant of tanh, accurate to about 1e-4 on |x| <= 4.97 and monotonic there. */
float rationalTanh(float x)
{
    const float x2 = x * x;
    const float num = ((x2 + 378.0f) * x2 + 17325.0f) * x2 + 135135.0f;
    const float den = ((28.0f * x2 + 3150.0f) * x2 + 62370.0f) * x2 + 135135.0f;
    return x * num / den;
}

// Four samples at a time with the vector unit every processor has, for the loops the compiler
// will not vectorise by itself (it keeps the soft clipper's clamp as a branch). Lane by lane
// the arithmetic is exactly the scalar functions' above.
typedef float Four __attribute__((vector_size(16)));
typedef std::int32_t FourMask __attribute__((vector_size(16)));

/** A vector of `V` from unaligned floats, and back. */
template <typename V>
V load(const float* p)
{
    V v;
    std::memcpy(&v, p, sizeof(V));
    return v;
}

template <typename V>
void store(float* p, V v)
{
    std::memcpy(p, &v, sizeof(V));
}

Four selectFour(FourMask mask, Four a, Four b)
{
    return reinterpret_cast<Four>((reinterpret_cast<FourMask>(a) & mask)
                                  | (reinterpret_cast<FourMask>(b) & ~mask));
}

/** rationalTanh(clampDrive(x)) for four values. */
Four softClipFour(Four x)
{
    const Four limit = Four{} + clipLimit;
    x = selectFour(x < -limit, -limit, x);
    x = selectFour(x <= limit, x, limit);
    const Four x2 = x * x;
    const Four num = ((x2 + 378.0f) * x2 + 17325.0f) * x2 + 135135.0f;
    const Four den = ((28.0f * x2 + 3150.0f) * x2 + 62370.0f) * x2 + 135135.0f;
    return x * num / den;
}

typedef float Eight __attribute__((vector_size(32)));

/** Per-sample coefficient of a one-pole approach that takes `seconds` as its time constant. */
float rate(double seconds, double sampleRate)
{
    return static_cast<float>(1.0 - std::exp(-1.0 / std::max(seconds * sampleRate, 1.0)));
}

float unitRange(float x)
{
    // A NaN fails both comparisons and is treated as 0.
    return x > 0.0f ? std::min(x, 1.0f) : 0.0f;
}

struct RoleSound
{
    double attack;
    double release;
    float sustain;
    double decay;      // 0 = no decay after the attack
    double filterBase; // Hz, before the velocity scaling
    float send;
    float fmIndex;
    double modRatio;   // frequency of the second oscillator relative to the note
    double indexDecay; // seconds; 0 when there is no FM
    float glide;
};

const RoleSound& soundFor(int role)
{
    static constexpr RoleSound sounds[] = {
        { 3.0, 6.0, 1.0f, 0.0, 520.0, 0.55f, 0.0f, 1.0042, 0.0, 0.0f },    // Drone
        { 1.6, 4.0, 1.0f, 0.0, 1500.0, 0.6f, 0.0f, 1.0042, 0.0, 0.0f },    // Pad
        { 0.06, 1.4, 1.0f, 0.0, 2600.0, 0.45f, 0.0f, 1.0042, 0.0, 0.0f },  // Melody
        { 0.004, 2.2, 0.0f, 1.8, 3000.0, 0.5f, 2.2f, 3.5, 0.6, 0.0f },     // Arp
        { 0.02, 2.5, 0.0f, 2.5, 3000.0, 0.75f, 0.8f, 2.0, 0.3, 0.0f },     // Cloud
        { 0.25, 2.0, 1.0f, 0.0, 380.0, 0.2f, 0.0f, 1.0042, 0.0, 0.0f },    // Bass
        { 0.003, 0.5, 0.0f, 0.35, 3000.0, 0.3f, 0.0f, 1.0042, 0.0, 1.0f }, // Pulse and others
    };
    const bool known = role >= Preview::drone && role <= Preview::pulse;
    return sounds[known ? role : Preview::pulse];
}

} // namespace

// ---------------------------------------------------------------------------------------------
// One-pole recursions

template <std::size_t Count>
void Preview::Recursions<Count>::clear()
{
    *this = Recursions{};
}

template <std::size_t Count>
void Preview::Recursions<Count>::run(float* const (&x)[Count], float keep, int n)
{
    // Within a block: y[j] = sum over i <= j of keep^(j - i) x[i], plus keep^(j + 1) times the
    // value before the block, formed in three doubling steps. Lane j depends only on inputs
    // 0..j, so a block not yet full is computed with zeros for the inputs still to come, and
    // computed again, with the same arithmetic, once they have come.
    const float keep2 = keep * keep, keep4 = keep2 * keep2;
    const Eight powers = { keep,         keep2,         keep2 * keep,         keep4,
                           keep4 * keep, keep4 * keep2, keep4 * keep2 * keep, keep4 * keep4 };
    const Eight zero{};
    const auto scan = [&](Eight y, float before) {
        y += keep * __builtin_shufflevector(zero, y, 0, 8, 9, 10, 11, 12, 13, 14);
        y += keep2 * __builtin_shufflevector(zero, y, 0, 1, 8, 9, 10, 11, 12, 13);
        y += keep4 * __builtin_shufflevector(zero, y, 0, 1, 2, 3, 8, 9, 10, 11);
        return y + powers * before;
    };
    // A block left unfinished by the last stretch, or cut short by this one.
    const auto partial = [&](int done, int count) {
        const int first = filled;
        for (size_t c = 0; c < Count; ++c)
        {
            auto& inputs = pending[c];
            std::copy_n(x[c] + done, count, inputs.begin() + first);
            std::fill(inputs.begin() + first + count, inputs.end(), 0.0f);
            const Eight y = scan(load<Eight>(inputs.data()), blockStart[c]);
            for (int j = 0; j < count; ++j)
                x[c][done + j] = y[first + j];
            lastValue[c] = y[first + count - 1];
            if (first + count == block)
                blockStart[c] = settle(y[block - 1]);
        }
        filled = (first + count) % block;
    };
    int done = 0;
    if (filled > 0)
    {
        done = std::min(block - filled, n);
        partial(0, done);
    }
    for (; done + block <= n; done += block)
        for (size_t c = 0; c < Count; ++c)
        {
            const Eight y = scan(load<Eight>(x[c] + done), blockStart[c]);
            store(x[c] + done, y);
            blockStart[c] = settle(y[block - 1]);
            lastValue[c] = y[block - 1];
        }
    if (done < n)
        partial(done, n - done);
}

// ---------------------------------------------------------------------------------------------
// Delay building blocks

void Preview::DelayLine::resize(int length)
{
    // A power-of-two size turns every wrap-around into a mask; a run read from the far end
    // of the ring carries on into the copy of its start.
    size = 2;
    while (size < length + longestRun)
        size *= 2;
    buffer.assign(static_cast<size_t>(size + spill), 0.0f);
    mask = size - 1;
    writeIndex = 0;
}

void Preview::DelayLine::clear()
{
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    writeIndex = 0;
}

void Preview::DelayLine::readInterpolated(const float* delays, float* out, int n) const
{
    int nearest = static_cast<int>(delays[0]), farthest = nearest;
    for (int i = 1; i < n; ++i)
    {
        nearest = std::min(nearest, static_cast<int>(delays[i]));
        farthest = std::max(farthest, static_cast<int>(delays[i]));
    }
    if (farthest - nearest <= 1 && n + 2 < spill)
    {
        // A slowly moving delay (the plate's modulated allpasses) spans two whole samples at
        // most within a stretch: each read is one of two neighbouring runs, chosen per sample,
        // which vectorises where indexed reads would not.
        const float* run = past(farthest + 1);
        for (int i = 0; i < n; ++i)
        {
            const int whole = static_cast<int>(delays[i]);
            const float frac = delays[i] - static_cast<float>(whole);
            const bool far = whole == farthest;
            const float newer = far ? run[i + 1] : run[i + 2];
            const float older = far ? run[i] : run[i + 1];
            out[i] = newer + frac * (older - newer);
        }
        return;
    }
    if (farthest - nearest + n < spill)
    {
        // Relative to the run at the farthest delay, every read lies in one piece.
        const float* run = past(farthest + 1);
        for (int i = 0; i < n; ++i)
        {
            const int whole = static_cast<int>(delays[i]);
            const float frac = delays[i] - static_cast<float>(whole);
            const float newer = run[farthest + 1 + i - whole];
            const float older = run[farthest + i - whole];
            out[i] = newer + frac * (older - newer);
        }
        return;
    }
    // A delay that sweeps further within one stretch (the echo time in its first glide) wraps
    // each read by itself.
    for (int i = 0; i < n; ++i)
    {
        const int whole = static_cast<int>(delays[i]);
        const float frac = delays[i] - static_cast<float>(whole);
        const float newer = buffer[static_cast<size_t>((writeIndex + i - whole) & mask)];
        const float older = buffer[static_cast<size_t>((writeIndex + i - whole - 1) & mask)];
        out[i] = newer + frac * (older - newer);
    }
}

void Preview::DelayLine::readFixed(double delay, float* out, int n) const
{
    // The same arithmetic as readInterpolated, with the split of the delay done once.
    const int whole = static_cast<int>(static_cast<float>(delay));
    const float frac = static_cast<float>(delay) - static_cast<float>(whole);
    const float* older = past(whole + 1);
    for (int i = 0; i < n; ++i)
        out[i] = older[i + 1] + frac * (older[i] - older[i + 1]);
}

void Preview::DelayLine::write(const float* in, int n)
{
    float* data = buffer.data();
    const int head = std::min(n, size - writeIndex);
    for (int i = 0; i < head; ++i)
        data[writeIndex + i] = settle(in[i]);
    for (int i = head; i < n; ++i)
        data[i - head] = settle(in[i]);
    // The start of the ring again after its end, for the runs that cross it.
    if (writeIndex < spill)
        std::copy_n(data + writeIndex, std::min(head, spill - writeIndex),
                    data + size + writeIndex);
    std::copy_n(data, std::min(n - head, spill), data + size);
    writeIndex = (writeIndex + n) & mask;
}

void Preview::Allpass::process(float* x, int n)
{
    feed(x, line.past(delay), n);
}

void Preview::Allpass::processWithDelays(float* x, const float* delays, int n)
{
    float delayed[PlateReverb::maxStretch];
    line.readInterpolated(delays, delayed, n);
    feed(x, delayed, n);
}

void Preview::Allpass::feed(float* x, const float* delayed, int n)
{
    float v[PlateReverb::maxStretch];
    for (int i = 0; i < n; ++i)
    {
        v[i] = x[i] - g * delayed[i];
        x[i] = delayed[i] + g * v[i];
    }
    line.write(v, n);
}

void Preview::Allpass::prepare(int delaySamples, float coefficient, int extraLength)
{
    delay = std::max(delaySamples, 1);
    g = coefficient;
    line.resize(delay + extraLength + 2);
}

void Preview::Delay::prepare(int delaySamples)
{
    delay = std::max(delaySamples, 1);
    line.resize(delay + 2);
}

void Preview::TptLowpass::prepare(double cutoffHz, double sr)
{
    const double g = std::tan(pi * std::min(cutoffHz, 0.45 * sr) / sr);
    keep = static_cast<float>(1.0 - 2.0 * g / (1.0 + g));
    take = static_cast<float>(2.0 * g / (1.0 + g));
    states.clear();
}

void Preview::TptLowpass::process(float* left, float* right, int n)
{
    float statesL[PlateReverb::maxStretch + 1], statesR[PlateReverb::maxStretch + 1];
    statesL[0] = states.last(0);
    statesR[0] = states.last(1);
    for (int i = 0; i < n; ++i)
    {
        statesL[i + 1] = take * left[i];
        statesR[i + 1] = take * right[i];
    }
    states.run({ statesL + 1, statesR + 1 }, keep, n);
    for (int i = 0; i < n; ++i)
    {
        left[i] = 0.5f * (statesL[i] + statesL[i + 1]);
        right[i] = 0.5f * (statesR[i] + statesR[i + 1]);
    }
}

// ---------------------------------------------------------------------------------------------
// Ping-pong echo

void Preview::PingPongEcho::prepare(double sr)
{
    const int length = static_cast<int>(std::floor(4.1 * sr)) + 4;
    lineL.resize(length);
    lineR.resize(length);
    delaySamples = 0.375 * sr;
    targetDelay = std::clamp(0.62 * sr, 4.0, 4.0 * sr);
    smoothing = std::exp(-1.0 / std::max(0.08 * sr, 1.0));
    lowpass.prepare(4335.0, sr);
    highpassStage.prepare(90.0, sr);
    clear();
}

void Preview::PingPongEcho::clear()
{
    lineL.clear();
    lineR.clear();
    lowpass.clear();
    highpassStage.clear();
}

VELMORA_EACH_VECTOR_WIDTH void Preview::PingPongEcho::process(const float* send, float* effectL,
                                                              float* effectR, int n)
{
    // Stage by stage over stretches shorter than the echo time, which computes exactly what
    // sample-by-sample processing would.
    constexpr int most = PlateReverb::maxStretch;
    for (int start = 0; start < n;)
    {
        const int limit = std::min(n - start, most);
        float echoL[most], echoR[most];
        int count = 0;
        if (delaySamples == targetDelay)
        {
            // The echo time has arrived (in double it does, within seconds) and stays: every
            // read of the stretch is the same distance back.
            count = std::min(limit, static_cast<int>(targetDelay));
            lineL.readFixed(delaySamples, echoL, count);
            lineR.readFixed(delaySamples, echoR, count);
        }
        else
        {
            float delays[most];
            while (count < limit)
            {
                // In float the step towards the target would round to nothing a few samples
                // short of it, and the echo would never reach its time.
                double next = (delaySamples - targetDelay) * smoothing + targetDelay;
                // Rounding stalls even a double glide, a few nanosamples short; a millionth
                // of a sample from the target, it has arrived.
                if (std::fabs(next - targetDelay) < 1.0e-6)
                    next = targetDelay;
                // Each read must reach back before the stretch (the echo time is far longer
                // than a stretch at any real rate, but the stretch ends early if it were not).
                if (count > 0 && static_cast<int>(next) <= count)
                    break;
                delaySamples = next;
                delays[count++] = static_cast<float>(next);
            }
            lineL.readInterpolated(delays, echoL, count);
            lineR.readInterpolated(delays, echoR, count);
        }

        // Only the left line takes the send; each line feeds the other, so repeats alternate
        // between the sides.
        float inL[most], inR[most];
        const float* in = send + start;
        float* el = effectL + start;
        float* er = effectR + start;
        for (int i = 0; i < count; ++i)
        {
            inL[i] = in[i] + 0.38f * echoR[i];
            inR[i] = 0.38f * echoL[i];
            el[i] = 0.35f * echoL[i];
            er[i] = 0.35f * echoR[i];
        }
        // What goes back into a line is darker and without rumble on every pass, and softly
        // limited so that the feedback can never run away.
        float lowL[most], lowR[most];
        lowpass.process(inL, inR, count);
        std::copy_n(inL, count, lowL);
        std::copy_n(inR, count, lowR);
        highpassStage.process(lowL, lowR, count);
        for (int i = 0; i < count; ++i)
        {
            inL[i] -= lowL[i];
            inR[i] -= lowR[i];
        }
        int i = 0;
        for (; i + 4 <= count; i += 4)
        {
            store(inL + i, 1.25f * softClipFour(0.8f * load<Four>(inL + i)));
            store(inR + i, 1.25f * softClipFour(0.8f * load<Four>(inR + i)));
        }
        for (; i < count; ++i)
        {
            inL[i] = 1.25f * rationalTanh(clampDrive(0.8f * inL[i]));
            inR[i] = 1.25f * rationalTanh(clampDrive(0.8f * inR[i]));
        }
        lineL.write(inL, count);
        lineR.write(inR, count);
        start += count;
    }
}

// ---------------------------------------------------------------------------------------------
// Plate reverb (Dattorro's figure-of-eight tank; lengths are given at his 29761 Hz)

void Preview::PlateReverb::prepare(double sr)
{
    const double k = sr / 29761.0;
    auto scaled = [k](int samples) {
        return std::max(1, static_cast<int>(std::lround(samples * k)));
    };

    predelay = std::max(1, static_cast<int>(std::floor(0.012 * sr)));
    predelayLine.resize(static_cast<int>(std::floor(0.1 * sr)) + 4);

    inputDiffusers[0].prepare(scaled(142), 0.75f);
    inputDiffusers[1].prepare(scaled(107), 0.75f);
    inputDiffusers[2].prepare(scaled(379), 0.625f);
    inputDiffusers[3].prepare(scaled(277), 0.625f);

    excursion = static_cast<float>(16.0 * k);
    const int room = static_cast<int>(std::ceil(excursion)) + 2;
    // The tank's first allpasses have the opposite sign to all the others.
    modulatedL.prepare(scaled(672), -0.7f, room);
    modulatedR.prepare(scaled(908), -0.7f, room);
    delay4453.prepare(scaled(4453));
    delay4217.prepare(scaled(4217));
    allpass1800.prepare(scaled(1800), 0.5f);
    allpass2656.prepare(scaled(2656), 0.5f);
    delay3720.prepare(scaled(3720));
    delay3163.prepare(scaled(3163));

    lfoInc = static_cast<float>(1.0 / sr);

    int shortest = std::min({ predelay, modulatedL.length() - room, modulatedR.length() - room,
                              allpass1800.length(), allpass2656.length(), delay4453.length(),
                              delay4217.length(), delay3720.length(), delay3163.length() });
    for (const auto& diffuser : inputDiffusers)
        shortest = std::min(shortest, diffuser.length());
    stretch = std::clamp(shortest, 1, maxStretch);

    // Each output takes most of its taps from the opposite half of the tank, as in the published
    // design, which keeps the two outputs decorrelated.
    auto within = [k](int position, int length) {
        return std::min(std::max(1, static_cast<int>(std::lround(position * k))), length);
    };
    taps.left4217a = within(266, delay4217.length());
    taps.left4217b = within(2974, delay4217.length());
    taps.left2656 = within(1913, allpass2656.length());
    taps.left3163 = within(1996, delay3163.length());
    taps.left4453 = within(1990, delay4453.length());
    taps.left1800 = within(187, allpass1800.length());
    taps.left3720 = within(1066, delay3720.length());
    taps.right4453a = within(353, delay4453.length());
    taps.right4453b = within(3627, delay4453.length());
    taps.right1800 = within(1228, allpass1800.length());
    taps.right3720 = within(2673, delay3720.length());
    taps.right4217 = within(2111, delay4217.length());
    taps.right2656 = within(335, allpass2656.length());
    taps.right3163 = within(121, delay3163.length());

    clear();
}

void Preview::PlateReverb::clear()
{
    predelayLine.clear();
    bandwidthFilter.clear();
    for (auto& diffuser : inputDiffusers)
        diffuser.clear();
    modulatedL.clear();
    delay4453.clear();
    damping.clear();
    allpass1800.clear();
    delay3720.clear();
    modulatedR.clear();
    delay4217.clear();
    allpass2656.clear();
    delay3163.clear();
    lfoPhase = 0.0f;
}

VELMORA_EACH_VECTOR_WIDTH void Preview::PlateReverb::process(const float* send, float* effectL,
                                                             float* effectR, int n)
{
    for (int start = 0; start < n; start += stretch)
        processStretch(send + start, effectL + start, effectR + start,
                       std::min(stretch, n - start));
}

void Preview::PlateReverb::processStretch(const float* send, float* effectL, float* effectR, int n)
{
    // Each stage runs over the whole stretch before the next: every delay is at least the
    // stretch long, so this computes exactly what sample-by-sample processing would.
    constexpr float bandwidth = 0.9995f;
    constexpr float dampingGain = 1.0f - 0.4625f;
    constexpr float decay = 0.915f;
    constexpr float outputGain = 0.42f;
    constexpr int most = maxStretch;

    // The one-pole filters (bandwidth and both dampings) run as recursions over the stretch:
    // each takes its input's share here, then adds the share of its last value.
    float input[most], diffused[most];
    const float* predelayed = predelayLine.past(predelay);
    for (int i = 0; i < n; ++i)
    {
        input[i] = send[i] + (effectL[i] + effectR[i]) * 0.5f; // the wet bus, in mono
        diffused[i] = bandwidth * predelayed[i];
    }
    predelayLine.write(input, n);
    bandwidthFilter.run({ diffused }, 1.0f - bandwidth, n);

    // Each damping's input is what its long delay puts out; the delay is written further on.
    float afterL[most], afterR[most], delaysL[most], delaysR[most];
    const float* endL = delay4453.outputs();
    const float* endR = delay4217.outputs();
    for (int i = 0; i < n; ++i)
    {
        afterL[i] = dampingGain * endL[i];
        afterR[i] = dampingGain * endR[i];
    }
    damping.run({ afterL, afterR }, 1.0f - dampingGain, n);
    for (int i = 0; i < n; ++i)
    {
        afterL[i] *= decay;
        afterR[i] *= decay;
    }
    for (int i = 0; i < n; ++i)
    {
        delaysL[i] = lfoPhase;
        lfoPhase += lfoInc;
        lfoPhase = lfoPhase >= 1.0f ? lfoPhase - 1.0f : lfoPhase;
    }
    for (auto& diffuser : inputDiffusers)
        diffuser.process(diffused, n);
    sineOfTurns(delaysL, delaysL, n);
    const float baseL = static_cast<float>(modulatedL.length());
    const float baseR = static_cast<float>(modulatedR.length());
    for (int i = 0; i < n; ++i)
    {
        const float lfo = delaysL[i] * excursion;
        delaysL[i] = baseL + lfo;
        delaysR[i] = baseR - lfo;
    }

    // Both tails are read before either half writes, so the cross-feed is symmetric.
    float tailL[most], tailR[most];
    std::copy_n(delay3720.outputs(), n, tailL);
    std::copy_n(delay3163.outputs(), n, tailR);

    const auto half = [&](float* x, const float* otherTail, const float* delays, Allpass& modulated,
                          Delay& longDelay, float* damped, Allpass& allpass, Delay& tail) {
        for (int i = 0; i < n; ++i)
            x[i] = diffused[i] + decay * otherTail[i];
        modulated.processWithDelays(x, delays, n);
        longDelay.write(x, n);
        allpass.process(damped, n);
        tail.write(damped, n);
    };
    float x[most];
    half(x, tailR, delaysL, modulatedL, delay4453, afterL, allpass1800, delay3720);
    half(x, tailL, delaysR, modulatedR, delay4217, afterR, allpass2656, delay3163);

    // The taps of the values just written, each output summed in one pass.
    const auto tap = [n](const DelayLine& line, int k) { return line.past(n - 1 + k); };
    const float* l1 = tap(delay4217.delayLine(), taps.left4217a);
    const float* l2 = tap(delay4217.delayLine(), taps.left4217b);
    const float* l3 = tap(allpass2656.delayLine(), taps.left2656);
    const float* l4 = tap(delay3163.delayLine(), taps.left3163);
    const float* l5 = tap(delay4453.delayLine(), taps.left4453);
    const float* l6 = tap(allpass1800.delayLine(), taps.left1800);
    const float* l7 = tap(delay3720.delayLine(), taps.left3720);
    const float* r1 = tap(delay4453.delayLine(), taps.right4453a);
    const float* r2 = tap(delay4453.delayLine(), taps.right4453b);
    const float* r3 = tap(allpass1800.delayLine(), taps.right1800);
    const float* r4 = tap(delay3720.delayLine(), taps.right3720);
    const float* r5 = tap(delay4217.delayLine(), taps.right4217);
    const float* r6 = tap(allpass2656.delayLine(), taps.right2656);
    const float* r7 = tap(delay3163.delayLine(), taps.right3163);
    // Summed into local arrays first: the compiler can tell those from the lines, so the loops
    // vectorise without checking the many pointers against one another.
    float outL[most], outR[most];
    for (int i = 0; i < n; ++i)
        outL[i] = (((((l1[i] + l2[i]) - l3[i]) + l4[i]) - l5[i]) - l6[i]) - l7[i];
    for (int i = 0; i < n; ++i)
        outR[i] = (((((r1[i] + r2[i]) - r3[i]) + r4[i]) - r5[i]) - r6[i]) - r7[i];
    for (int i = 0; i < n; ++i)
    {
        effectL[i] += outputGain * outL[i];
        effectR[i] += outputGain * outR[i];
    }
}

// ---------------------------------------------------------------------------------------------
// Preview

Preview::Preview()
{
    prepare(48000.0, 128);
}

void Preview::prepare(double newSampleRate, int newScratchLength)
{
    // A host that reports no usable rate gets the default rather than a division by zero.
    const double sr =
        std::isfinite(newSampleRate) && newSampleRate >= 1000.0 ? newSampleRate : 48000.0;
    sampleRate = static_cast<float>(sr);
    vibratoInc = static_cast<float>(5.1 / sr);
    scratchLength = std::max(newScratchLength, 1);
    for (auto* scratch : { &mixL, &mixR, &send, &effectL, &effectR })
        scratch->assign(static_cast<size_t>(scratchLength), 0.0f);
    voiceScratch.assign(voiceScratchSize(scratchLength), 0.0f);
    echo.prepare(sr);
    plate.prepare(sr);
    fadeStep = static_cast<float>(1.0 / std::max(stealFadeSeconds * sr, 1.0));
    renderedSamples = 0;
    for (auto& voice : voiceBank)
        voice.active = false;
    for (auto& voice : fadeBank)
        voice.active = false;
}

int Preview::chooseVoiceSlot() const
{
    int oldest = 0;
    std::uint32_t oldestSerial = voiceBank[0].serial;
    for (int i = 0; i < numVoices; ++i)
    {
        const Voice& v = voiceBank[static_cast<size_t>(i)];
        if (!v.active)
            return i;
        if (v.serial < oldestSerial)
        {
            oldest = i;
            oldestSerial = v.serial;
        }
    }
    return oldest;
}

void Preview::fadeOut(const Voice& stolen)
{
    // A free fade voice, or else the one nearest the end of its fade, which is the quietest
    // to cut short.
    Voice* slot = &fadeBank[0];
    for (auto& f : fadeBank)
    {
        if (!f.active)
        {
            slot = &f;
            break;
        }
        if (f.fade < slot->fade)
            slot = &f;
    }
    *slot = stolen;
    slot->fade = 1.0f;
    slot->fadeStep = fadeStep;
}

void Preview::voiceStart(int lane, int role, int note, int velocity)
{
    Voice& v = voiceBank[static_cast<size_t>(chooseVoiceSlot())];
    // Stopping a sounding voice dead would click: it fades out on a voice of its own instead,
    // while the new note starts here at once.
    if (v.active)
        fadeOut(v);
    const RoleSound& sound = soundFor(role);
    const double sr = sampleRate;

    v = Voice{};
    v.active = true;
    v.gate = true;
    v.lane = lane;
    v.role = role;
    v.note = std::clamp(note, 0, 127);
    v.velocity = static_cast<float>(std::clamp(velocity, 0, 127)) / 127.0f;
    v.serial = ++startCounter;

    // Lanes 1 to 8 spread from left to right, never fully to one side.
    const float pan = std::clamp((static_cast<float>(lane) - 3.5f) * 0.25f, -1.0f, 1.0f) * 0.7f;
    v.gainL = std::sqrt((1.0f - pan) * 0.5f);
    v.gainR = std::sqrt((1.0f + pan) * 0.5f);

    const double hz = 440.0 * std::pow(2.0, (v.note - 69) / 12.0);
    v.inc1 = static_cast<float>(hz / sr);
    v.inc2 = static_cast<float>(hz * sound.modRatio / sr);
    v.inc3 = static_cast<float>(hz * 0.5 / sr);
    // The phase whose sine the voice turns on sample by sample: the vibrato's or the FM
    // modulator's.
    const double turn =
        twoPi * (role == melody ? vibratoInc : (sound.fmIndex > 0.0f ? v.inc2 : 0.0f));
    v.rotorTurnCos = static_cast<float>(std::cos(turn));
    v.rotorTurnSin = static_cast<float>(std::sin(turn));

    v.attackRate = rate(sound.attack, sr);
    v.releaseRate = rate(sound.release, sr);
    v.sustain = sound.sustain;
    v.decayRate = sound.decay > 0.0 ? rate(sound.decay, sr) : 0.0f;
    v.fmIndex = sound.fmIndex;
    v.fmIndexDecay = sound.indexDecay > 0.0 ? rate(sound.indexDecay, sr) : 0.0f;
    v.glide = sound.glide;
    v.send = sound.send;

    // Louder notes are brighter.
    const double cutoff = std::min(0.4 * sr, (v.velocity * 0.6 + 0.6) * sound.filterBase);
    v.filterCoef = static_cast<float>(1.0 - std::exp(-twoPi * cutoff / sr));
}

void Preview::voiceRelease(int lane, int note)
{
    for (auto& v : voiceBank)
        if (v.active && v.gate && v.lane == lane && v.note == note)
            v.gate = false;
}

void Preview::releaseAll()
{
    for (auto& v : voiceBank)
        v.gate = false;
}

void Preview::silence()
{
    for (auto& v : voiceBank)
        v.active = false;
    for (auto& v : fadeBank)
        v.active = false;
    echo.clear();
    plate.clear();
}

void Preview::render(float* left, float* right, int startSample, int endSample, float volume,
                     float reverb)
{
    if (left == nullptr || right == nullptr)
        return;
    volume = unitRange(volume);
    reverb = unitRange(reverb);
    const FlushDenormals flushDenormals;
    // The scratch buffers hold one block; a longer stretch is rendered piece by piece, which
    // gives the same samples because everything below runs sample by sample.
    for (int start = std::max(startSample, 0); start < endSample;)
    {
        const int n = std::min(endSample - start, scratchLength);
        renderChunk(left + start, right + start, n, volume, reverb);
        start += n;
    }
}

VELMORA_EACH_VECTOR_WIDTH void Preview::addOutput(const float* mixL, const float* mixR,
                                                  const float* effectL, const float* effectR,
                                                  float drive, float reverb, float* left,
                                                  float* right, int n)
{
    int i = 0;
    for (; i + 4 <= n; i += 4)
    {
        const Four l =
            softClipFour(drive * (load<Four>(mixL + i) + reverb * load<Four>(effectL + i)));
        const Four r =
            softClipFour(drive * (load<Four>(mixR + i) + reverb * load<Four>(effectR + i)));
        store(left + i, load<Four>(left + i) + l / 0.9f);
        store(right + i, load<Four>(right + i) + r / 0.9f);
    }
    for (; i < n; ++i)
    {
        left[i] += rationalTanh(clampDrive(drive * (mixL[i] + reverb * effectL[i]))) / 0.9f;
        right[i] += rationalTanh(clampDrive(drive * (mixR[i] + reverb * effectR[i]))) / 0.9f;
    }
}

void Preview::renderChunk(float* left, float* right, int n, float volume, float reverb)
{
    std::fill_n(mixL.begin(), n, 0.0f);
    std::fill_n(mixR.begin(), n, 0.0f);
    std::fill_n(send.begin(), n, 0.0f);

    renderVoices(voiceBank.data(), numVoices, fadeBank.data(), numFadeVoices, vibratoInc, reverb,
                 renderedSamples, voiceScratch.data(), mixL.data(), mixR.data(), send.data(), n);
    renderedSamples += static_cast<std::uint32_t>(n);

    // The echo and reverb run even at reverb 0, so turning the amount up reveals a tail that
    // is already there instead of starting one.
    echo.process(send.data(), effectL.data(), effectR.data(), n);
    plate.process(send.data(), effectL.data(), effectR.data(), n);

    addOutput(mixL.data(), mixR.data(), effectL.data(), effectR.data(), 0.9f * volume, reverb, left,
              right, n);
}

} // namespace qd::vel
