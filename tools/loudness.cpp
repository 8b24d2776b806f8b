#include "tools/loudness.h"

#include <algorithm>
#include <cmath>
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
} // namespace

LoudnessMeter::LoudnessMeter(int sampleRate) :
    state(ebur128_init(2, (unsigned long)sampleRate,
                       EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM)),
    pieceFrames(std::max(1, sampleRate / 10)), shortTerms(size_t(100.0 / step)) // up to +30 LUFS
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
    for (int done = 0; done < n;)
    {
        const int count = std::min(chunkFrames, n - done);
        for (int i = 0; i < count; ++i)
        {
            frames[size_t(2 * i)] = left[done + i] * gain;
            frames[size_t(2 * i + 1)] = right[done + i] * gain;
        }
        addFrames(frames.data(), count);
        done += count;
    }
}

void LoudnessMeter::addFrames(const float* interleaved, int count)
{
    // Fed up to each 100 ms boundary, where the window's last piece is read.
    while (count > 0)
    {
        const int piece = std::min(count, pieceFrames - framesInPiece);
        ebur128_add_frames_float(state, interleaved, size_t(piece));
        interleaved += 2 * piece;
        count -= piece;
        framesInPiece += piece;
        if (framesInPiece == pieceFrames)
        {
            framesInPiece = 0;
            pieceEnded();
        }
    }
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

Loudness LoudnessMeter::result() const
{
    Loudness measured;
    ebur128_loudness_global(state, &measured.integrated);
    measured.range = loudnessRange();
    double peak = 0;
    for (unsigned channel = 0; channel < 2; ++channel)
    {
        double channelPeak = 0;
        ebur128_true_peak(state, channel, &channelPeak);
        peak = std::max(peak, channelPeak);
    }
    measured.truePeak = peak > 0 ? 20.0 * std::log10(peak) : minusInfinity;
    return measured;
}
} // namespace qd::vel
