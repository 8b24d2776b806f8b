#include "tools/loudness.h"

#include "preview/vector_builds.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace qd::vel
{
namespace
{
constexpr double minusInfinity = -std::numeric_limits<double>::infinity();

/** BS.1770's loudness of a mean square and back. */
double loudnessOf(double energy)
{
    return energy > 0 ? 10.0 * std::log10(energy) - 0.691 : minusInfinity;
}

double energyOf(double loudness)
{
    return std::isfinite(loudness) ? std::pow(10.0, (loudness + 0.691) / 10.0) : 0.0;
}
/** The largest |x[i]|, as the largest bit pattern without the sign: for floats that are not
    NaN that orders as their values do, and an integer maximum is one the compiler vectorises. */
float largestMagnitude(const float* x, int n)
{
    std::uint32_t largest = 0;
    for (int i = 0; i < n; ++i)
    {
        std::uint32_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        largest = std::max(largest, bits & 0x7fffffffu);
    }
    float magnitude;
    std::memcpy(&magnitude, &largest, sizeof magnitude);
    return magnitude;
}
} // namespace

TruePeak::TruePeak(int sampleRate) : factor(sampleRate < 96000 ? 4 : sampleRate < 192000 ? 2 : 1)
{
    // A sinc through the input's Nyquist frequency under a Hann window; each tap goes to the
    // phase of the oversampled signal it makes, at the age of the input sample it weighs.
    span = (taps - 1) / factor + 1;
    kernels.assign(size_t(factor * span), 0.0f);
    for (int j = 0; j < taps; ++j)
    {
        const double m = double(j) - double(taps - 1) / 2.0;
        const double x = m * M_PI / double(factor);
        double c = std::abs(m) > 1e-9 ? std::sin(x) / x : 1.0;
        c *= 0.5 * (1.0 - std::cos(2.0 * M_PI * double(j) / double(taps - 1)));
        // Stored oldest sample first, so that a phase is a dot product with the line.
        kernels[size_t((j % factor) * span + span - 1 - j / factor)] = float(c);
    }
    gain = 0;
    for (int phase = 0; phase < factor; ++phase)
    {
        double sum = 0;
        for (int k = 0; k < span; ++k)
            sum += std::abs(kernels[size_t(phase * span + k)]);
        gain = std::max(gain, sum);
    }
    for (auto& line : lines)
        line.assign(size_t(span - 1 + maxFrames), 0.0f);
}

// Defined before its first use: a function built for several instruction sets must be.
VELMORA_EACH_VECTOR_WIDTH void TruePeak::addChannel(std::vector<float>& line, const float* samples,
                                                    int count)
{
    // The line holds the span - 1 samples before these, then these.
    float* input = line.data() + span - 1;
    for (int i = 0; i < count; ++i)
        input[i] = samples[2 * i];
    for (int first = 0; first < count; first += stretch)
    {
        const int n = std::min(stretch, count - first);
        // The largest sample the stretch's interpolated values are made of: a stretch that
        // cannot reach the peak found so far is passed by.
        const float largest = largestMagnitude(line.data() + first, n + span - 1);
        highest = std::max(highest, double(largest));
        if (double(largest) * gain <= highest)
            continue;
        for (int phase = 0; phase < factor; ++phase)
        {
            // Tap by tap for all the stretch's values at once, each value summed in the order
            // it would be alone: the loop over values is one the compiler vectorises. A whole
            // stretch every time, so that its values stay in registers: the line always holds a
            // whole stretch from `first`, and the values beyond n are not looked at.
            const float* kernel = kernels.data() + phase * span;
            std::array<float, stretch> values{};
            for (int k = 0; k < span; ++k)
            {
                const float weight = kernel[k];
                const float* from = line.data() + first + k;
                for (int i = 0; i < stretch; ++i)
                    values[size_t(i)] += weight * from[i];
            }
            highest = std::max(highest, double(largestMagnitude(values.data(), n)));
        }
    }
    std::copy(line.begin() + count, line.begin() + count + span - 1, line.begin());
}

void TruePeak::add(const float* interleaved, int frames)
{
    for (int done = 0; done < frames;)
    {
        const int count = std::min(maxFrames, frames - done);
        for (size_t channel = 0; channel < 2; ++channel)
            addChannel(lines[channel], interleaved + 2 * done + int(channel), count);
        done += count;
    }
}

LoudnessMeter::LoudnessMeter(int sampleRate) :
    state(ebur128_init(2, (unsigned long)sampleRate, EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM)),
    pieceFrames(std::max(1, sampleRate / 10)), shortTerms(size_t(100.0 / step)), // up to +30 LUFS
    frames(size_t(2 * pieceFrames)), truePeak(sampleRate)
{
    if (state == nullptr)
        throw std::bad_alloc();
}

LoudnessMeter::~LoudnessMeter()
{
    ebur128_destroy(&state);
}

void LoudnessMeter::add(const float* left, const float* right, int n, float gain)
{
    // Gathered into whole 100 ms pieces: libebur128 takes long runs of frames at a lower cost
    // per frame, and each piece's end is where the window's last piece is read.
    for (int done = 0; done < n;)
    {
        const int count = std::min(n - done, pieceFrames - framesInPiece);
        float* to = frames.data() + 2 * framesInPiece;
        for (int i = 0; i < count; ++i)
        {
            to[2 * i] = left[done + i] * gain;
            to[2 * i + 1] = right[done + i] * gain;
        }
        framesInPiece += count;
        done += count;
        if (framesInPiece == pieceFrames)
        {
            measureGathered();
            pieceEnded();
        }
    }
}

void LoudnessMeter::measureGathered()
{
    ebur128_add_frames_float(state, frames.data(), size_t(framesInPiece));
    truePeak.add(frames.data(), framesInPiece);
    framesInPiece = 0;
}

void LoudnessMeter::pieceEnded()
{
    double piece = minusInfinity;
    ebur128_loudness_window(state, 100, &piece);
    pieces[size_t(piecesSeen % piecesPerShortTerm)] = energyOf(piece);
    ++piecesSeen;
    // The first short-term loudness after 3 s, then one a second: windows overlapping by 2/3.
    if (piecesSeen < piecesPerShortTerm || (piecesSeen - piecesPerShortTerm) % piecesPerHop != 0)
        return;
    double energy = 0;
    for (const double e : pieces)
        energy += e;
    energy /= piecesPerShortTerm;
    const double loudness = loudnessOf(energy);
    if (!(loudness >= lowest)) // the absolute gate
        return;
    const auto bin = std::min(size_t((loudness - lowest) / step), shortTerms.size() - 1);
    ++shortTerms[bin];
    gatedEnergy += energy;
    ++gatedCount;
}

double LoudnessMeter::loudnessRange() const
{
    if (gatedCount == 0)
        return 0;
    // The relative gate lies 20 LU below the mean of the short-term values above -70 LUFS; the
    // range spans the 10th to the 95th percentile of those above it.
    const double relativeGate = loudnessOf(gatedEnergy / double(gatedCount)) - 20.0;
    const auto first = size_t(std::max(0.0, std::ceil((relativeGate - lowest) / step)));
    std::uint64_t kept = 0;
    for (size_t bin = first; bin < shortTerms.size(); ++bin)
        kept += shortTerms[bin];
    if (kept == 0)
        return 0;
    const auto percentile = [&](double fraction) {
        const auto rank = std::uint64_t(double(kept - 1) * fraction + 0.5);
        std::uint64_t below = 0;
        for (size_t bin = first; bin < shortTerms.size(); ++bin)
        {
            below += shortTerms[bin];
            if (below > rank)
                return lowest + (double(bin) + 0.5) * step;
        }
        return lowest + double(shortTerms.size()) * step;
    };
    return percentile(0.95) - percentile(0.10);
}

Loudness LoudnessMeter::result()
{
    measureGathered(); // a last piece shorter than 100 ms
    Loudness measured;
    ebur128_loudness_global(state, &measured.integrated);
    measured.range = loudnessRange();
    const double peak = truePeak.peak();
    measured.truePeak = peak > 0 ? 20.0 * std::log10(peak) : minusInfinity;
    return measured;
}
} // namespace qd::vel
