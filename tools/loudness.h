#pragma once

#include <ebur128.h>

#include <array>

namespace qd::vel
{
/** What a stereo recording measures by EBU R128 (ITU-R BS.1770). */
struct Loudness
{
    /** Integrated loudness, LUFS; minus infinity for silence. */
    double integrated = 0;
    /** Loudness range, LU. */
    double range = 0;
    /** The higher true peak of the two channels, dBTP; minus infinity for silence. */
    double truePeak = 0;
};

/** Measures a stereo recording as it streams past, with libebur128. Its memory is fixed
    however long the recording: the gated blocks are counted in histograms of 0.1 LU.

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
    Loudness result() const;

private:
    static constexpr int chunkFrames = 1024;
    ebur128_state* state = nullptr;
    std::array<float, 2 * chunkFrames> frames{};
};
} // namespace qd::vel
