// What a render spends beside the instrument: the loudness meter every render with audio runs
// (libebur128's integrated loudness, the range and the true peak), per stereo frame, fed ten
// seconds of the instrument's own output at its defaults in the blocks the render tool uses.
#include "engine/instrument.h"
#include "tools/loudness.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
constexpr double rate = 48000;
constexpr int blockSize = 512;
constexpr int blocks = 10 * 48000 / blockSize;

struct Music
{
    std::vector<float> left, right;
};

/** Ten seconds of the defaults playing, from twenty seconds in, when every default lane sounds. */
Music tenSecondsOfMusic()
{
    auto values = qd::vel::defaultValues();
    values[size_t(qd::vel::indexOf(qd::vel::Global::run))] = 1;
    qd::vel::Instrument instrument;
    instrument.prepare(rate, blockSize);
    Music music{ std::vector<float>(size_t(blocks * blockSize)),
                 std::vector<float>(size_t(blocks * blockSize)) };
    std::vector<float> left(blockSize), right(blockSize);
    qd::vel::BlockInput input;
    input.numSamples = blockSize;
    input.values = values.data();
    qd::vel::BlockOutput output;
    output.left = left.data();
    output.right = right.data();
    for (int b = -2 * blocks; b < blocks; ++b)
    {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        instrument.process(input, output);
        if (b >= 0)
        {
            std::copy(left.begin(), left.end(), music.left.begin() + b * blockSize);
            std::copy(right.begin(), right.end(), music.right.begin() + b * blockSize);
        }
    }
    return music;
}

void BM_LoudnessMeterPerFrame(benchmark::State& state)
{
    const Music music = tenSecondsOfMusic();
    qd::vel::LoudnessMeter meter(static_cast<int>(rate));
    for (auto _ : state)
        for (int b = 0; b < blocks; ++b)
            meter.add(music.left.data() + b * blockSize, music.right.data() + b * blockSize,
                      blockSize);
    benchmark::DoNotOptimize(meter.result());
    // Seconds per billion frames: nanoseconds per frame.
    state.counters["ns_per_frame"] = benchmark::Counter(
        double(blocks) * blockSize * 1e-9,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoudnessMeterPerFrame)->Unit(benchmark::kMillisecond);
} // namespace
