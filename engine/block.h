#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qd::vel
{
/** Where the beat clock was last tied to the sample clock: beats since then follow from the
    samples at this tempo. */
struct TempoAnchor
{
    double beat = 0;
    int64_t sample = 0;
    /** Below zero before the first block has anchored the clock. */
    double bpm = -1;
};

/** One audio block on the beat clock, handed to each step of the block so that none of them
    reads a value left over from an earlier block. */
struct Block
{
    /** Session sample of the block's first sample. */
    int64_t firstSample = 0;
    int samples = 1;
    double startBeat = 0;
    /** Beat just after the block's last sample. */
    double endBeat = 1;
    /** endBeat - startBeat. */
    double beats = 1;
    /** Tempo the block plays at, beats per minute. */
    double tempo = 60;
    double sampleRate = 48000;
    TempoAnchor anchor;
    /** Beats played while running before this block, over every run: a clock that never goes
        back (the beat clock restarts and jumps), on which captured notes keep the order they
        were heard in. */
    double playedBeat = 0;

    /** Session seconds at a beat of this block's clock. */
    double secondsAt(double beat) const
    {
        return (beat - anchor.beat) * 60.0 / std::max(anchor.bpm, 1.0)
               + double(anchor.sample) / sampleRate;
    }

    /** Sample offset of a beat from the block's first sample; may lie outside the block. */
    int offsetOf(double beat) const
    {
        // Measured from the tempo anchor rather than from the block start, so that a note on the
        // beat grid lands on its exact sample whatever the block size; the small allowance keeps
        // a position that is an integer in theory from rounding down to the sample before.
        const double fromAnchor =
            (beat - anchor.beat) * 60.0 * sampleRate / std::max(anchor.bpm, 1.0);
        return int(int64_t(std::floor(fromAnchor + 1e-6)) + anchor.sample - firstSample);
    }
};
} // namespace qd::vel
