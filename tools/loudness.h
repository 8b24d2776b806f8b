#pragma once

#include <ebur128.h>

#include <array>
#include <cstdint>
#include <vector>

namespace qd::vel
{
/** What a stereo recording measures by EBU R128 (ITU-R BS.1770, EBU Tech 3342). */
struct Loudness
{
    /** Integrated loudness, LUFS; minus infinity for silence. */
    double integrated = 0;
    /** Loudness range, LU. */
    double range = 0;
    /** The higher true peak of the two channels, dBTP; minus infinity for silence. */
    double truePeak = 0;
};

/** The true peak of a stereo recording (ITU-R BS.1770 Annex 2): the highest magnitude of the
    signal oversampled 4 times below 96 kHz and twice below 192 kHz, by a polyphase windowed-sinc
    interpolator of 49 taps, as libebur128 builds it. A stretch whose samples cannot reach the
    peak found so far through the interpolator's gain is not interpolated: the peak comes at the
    cost of the loud stretches alone.

    Threads: one thread at a time. */
class TruePeak
{
public:
    explicit TruePeak(int sampleRate);
    /** Adds `frames` interleaved stereo frames. */
    void add(const float* interleaved, int frames);
    /** The highest magnitude so far, never below the highest sample. */
    double peak() const { return highest; }

private:
    void addChannel(std::vector<float>& line, const float* samples, int count);

    static constexpr int taps = 49;
    static constexpr int maxFrames = 1024;
    // The interpolator computes this many values of a phase at a time.
    static constexpr int stretch = 32;
    static_assert(maxFrames % stretch == 0);

    int factor = 1;
    /** Input samples each oversampled value is made of. */
    int span = 1;
    /** Per phase, the weights of its span of input samples, oldest first. */
    std::vector<float> kernels;
    /** The most an oversampled value can exceed the largest sample it is made of. */
    double gain = 1;
    std::array<std::vector<float>, 2> lines;
    double highest = 0;
};

/** Measures a stereo recording as it streams past. Its memory is small and fixed however long
    the recording: libebur128 measures the integrated loudness (its gated blocks counted in a
    histogram) over its 400 ms window, and TruePeak the true peak. The loudness range is taken here
   from 100 ms pieces of that window: libebur128's own would keep 3 s of audio as doubles, more than
    the rest of a render's memory grows by.

    Threads: one thread at a time (never the audio thread: it allocates as it starts). */
class LoudnessMeter
{
public:
    explicit LoudnessMeter(int sampleRate);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    /** Adds n frames, each sample times `gain`, as they are written. */
    void add(const float* left, const float* right, int n, float gain = 1.0f);
    /** What everything added so far measures. */
    Loudness result();

private:
    void measureGathered();
    void pieceEnded();
    double loudnessRange() const;

    /** A short-term loudness spans 30 pieces of 100 ms and is taken every 10. */
    static constexpr int piecesPerShortTerm = 30, piecesPerHop = 10;
    /** The short-term values above the absolute gate, in steps of 0.01 LU from -70 LUFS. */
    static constexpr double lowest = -70, step = 0.01;

    ebur128_state* state = nullptr;
    int pieceFrames = 1;
    int framesInPiece = 0;
    std::array<double, piecesPerShortTerm> pieces{}; // their mean squares, a ring
    int piecesSeen = 0;
    std::vector<std::uint32_t> shortTerms;
    double gatedEnergy = 0;
    std::uint64_t gatedCount = 0;
    std::vector<float> frames; // the piece being gathered, interleaved
    TruePeak truePeak;
};
} // namespace qd::vel
