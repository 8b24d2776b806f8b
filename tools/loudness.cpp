#include "tools/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace qd::vel
{
LoudnessMeter::LoudnessMeter(int sampleRate) :
    state(ebur128_init(2, (unsigned long)sampleRate,
                       EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK
                           | EBUR128_MODE_HISTOGRAM))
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
        ebur128_add_frames_float(state, frames.data(), size_t(count));
        done += count;
    }
}

Loudness LoudnessMeter::result() const
{
    Loudness measured;
    ebur128_loudness_global(state, &measured.integrated);
    ebur128_loudness_range(state, &measured.range);
    double peak = 0;
    for (unsigned channel = 0; channel < 2; ++channel)
    {
        double channelPeak = 0;
        ebur128_true_peak(state, channel, &channelPeak);
        peak = std::max(peak, channelPeak);
    }
    measured.truePeak =
        peak > 0 ? 20.0 * std::log10(peak) : -std::numeric_limits<double>::infinity();
    return measured;
}
} // namespace qd::vel
