// Cost of the preview synthesiser per 512-sample block at 48 kHz, with echo and reverb on.
// The "rtf" counter is the real-time factor: block duration divided by the time it took, so
// 100 means one block is rendered in a hundredth of its playing time.

#include "preview/preview.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace
{
using qd::vel::Preview;

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr float volume = 0.6f;
constexpr float reverbAmount = 0.6f;

/** Holds `voices` notes of the given roles, spread over the lanes, past their attacks. */
void holdNotes(Preview& preview, int voices, const std::vector<int>& roles,
               std::vector<float>& left, std::vector<float>& right)
{
    for (int i = 0; i < voices; ++i)
        preview.voiceStart(i % 8, roles[static_cast<size_t>(i) % roles.size()], 36 + (i * 7) % 48,
                           70 + i % 50);
    // Four seconds, so that even the Drone attack is over and the echo and reverb are full.
    for (int b = 0; b < static_cast<int>(4.0 * sampleRate / blockSize); ++b)
        preview.render(left.data(), right.data(), 0, blockSize, volume, reverbAmount);
}

void renderBlocks(benchmark::State& state, const std::vector<int>& roles)
{
    const int voices = static_cast<int>(state.range(0));
    Preview preview;
    preview.prepare(sampleRate, blockSize + 64);
    std::vector<float> left(blockSize);
    std::vector<float> right(blockSize);
    holdNotes(preview, voices, roles, left, right);

    for (auto _ : state)
    {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        preview.render(left.data(), right.data(), 0, blockSize, volume, reverbAmount);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }

    const double blockSeconds = blockSize / sampleRate;
    state.counters["rtf"] =
        benchmark::Counter(blockSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

/** Sustaining timbres, so every voice keeps sounding for the whole measurement. */
void BM_PreviewSustainedVoices(benchmark::State& state)
{
    renderBlocks(state, { Preview::drone, Preview::pad, Preview::melody, Preview::bass });
}

/** The FM timbres (two sines per sample) held: the dearest voices there are. */
void BM_PreviewHeldFmVoices(benchmark::State& state)
{
    renderBlocks(state, { Preview::arp, Preview::cloud });
}

BENCHMARK(BM_PreviewSustainedVoices)->Arg(0)->Arg(10)->Arg(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreviewHeldFmVoices)->Arg(40)->Unit(benchmark::kMicrosecond);
} // namespace
