// What a render spends beside the instrument: the loudness meter every render with audio runs
// (libebur128's integrated loudness, the range and the true peak), per stereo frame, fed ten
// seconds of the instrument's own output at its defaults in the blocks the render tool uses.
#include "bench/playing_defaults.h"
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
    bench_support::PlayingDefaults defaults(rate, blockSize);
    Music music{ std::vector<float>(size_t(blocks * blockSize)),
                 std::vector<float>(size_t(blocks * blockSize)) };
    for (int b = -2 * blocks; b < blocks; ++b)
    {
        defaults.block();
        if (b >= 0)
        {
            std::copy(defaults.leftOut().begin(), defaults.leftOut().end(),
                      music.left.begin() + b * blockSize);
            std::copy(defaults.rightOut().begin(), defaults.rightOut().end(),
                      music.right.begin() + b * blockSize);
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
