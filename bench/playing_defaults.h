#pragma once

// The instrument at its defaults, playing, preview on: the music a render of the defaults makes,
// one block at a time.

#include "engine/instrument.h"

#include <algorithm>
#include <vector>

namespace bench_support
{
class PlayingDefaults
{
public:
    PlayingDefaults(double rate, int blockSize) :
        values(qd::vel::defaultValues()), left(size_t(blockSize)), right(size_t(blockSize))
    {
        values[size_t(qd::vel::indexOf(qd::vel::Global::run))] = 1;
        instrument.prepare(rate, blockSize);
        input.numSamples = blockSize;
        input.values = values.data();
        output.left = left.data();
        output.right = right.data();
    }

    /** Plays the next block into left() and right(), which the preview adds to: cleared first. */
    void block()
    {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        instrument.process(input, output);
    }

    const std::vector<float>& leftOut() const { return left; }
    const std::vector<float>& rightOut() const { return right; }

private:
    std::vector<float> values;
    qd::vel::Instrument instrument;
    std::vector<float> left, right;
    qd::vel::BlockInput input;
    qd::vel::BlockOutput output;
};
} // namespace bench_support
