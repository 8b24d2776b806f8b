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

// ---------------------------------------------------------------------------------------------
// Per-sample costs, as scripts/bench reports them. Every block is timed on its own and a low
// percentile kept: on a shared machine the mean measures the other processes as much as this
// code, while a block's fastest times are what the code costs.

#include "preview/preview_voices.h"

#include <chrono>

namespace
{
/** The time of one block below which a tenth of the measured blocks fall, in nanoseconds. */
class BlockTimes
{
public:
    template <typename Render>
    void time(Render&& render)
    {
        const auto start = std::chrono::steady_clock::now();
        render();
        times.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count());
    }

    double low() const
    {
        std::vector<double> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0.0 : sorted[sorted.size() / 10];
    }

private:
    std::vector<double> times;
};

struct HeldPreview
{
    HeldPreview(int voices, const std::vector<int>& roles) : left(blockSize), right(blockSize)
    {
        preview.prepare(sampleRate, blockSize + 64);
        holdNotes(preview, voices, roles, left, right);
    }

    void block()
    {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        preview.render(left.data(), right.data(), 0, blockSize, volume, reverbAmount);
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
    }

    Preview preview;
    std::vector<float> left, right;
};

/** The echo and the plate with no voice sounding, per stereo sample. */
void BM_PreviewEffectsPerSample(benchmark::State& state)
{
    HeldPreview effects(0, { Preview::drone });
    BlockTimes times;
    for (auto _ : state)
        times.time([&] { effects.block(); });
    const double ns = times.low() / blockSize;
    state.counters["ns_per_sample"] = ns;
    state.counters["cycles_per_sample"] = ns * 1e-9 * benchmark::CPUInfo::Get().cycles_per_second;
}

/** Forty held voices with the vectors limited to state.range(0) lanes, per voice and sample:
    the blocks of the same preview without voices are timed alongside and taken off. */
void voicesPerSample(benchmark::State& state, const std::vector<int>& roles)
{
    const int width = std::min(static_cast<int>(state.range(0)), qd::vel::widestVoiceVectors());
    qd::vel::limitVoiceVectors(width);
    constexpr int voices = 40;
    HeldPreview full(voices, roles);
    HeldPreview empty(0, roles);
    BlockTimes withVoices, without;
    for (auto _ : state)
    {
        withVoices.time([&] { full.block(); });
        without.time([&] { empty.block(); });
    }
    qd::vel::limitVoiceVectors(0);
    state.counters["width"] = width;
    state.counters["ns_per_voice_sample"] =
        std::max(0.0, withVoices.low() - without.low()) / (voices * blockSize);
}

void BM_PreviewSustainedVoicesPerSample(benchmark::State& state)
{
    voicesPerSample(state, { Preview::drone, Preview::pad, Preview::melody, Preview::bass });
}

void BM_PreviewFmVoicesPerSample(benchmark::State& state)
{
    voicesPerSample(state, { Preview::arp, Preview::cloud });
}

BENCHMARK(BM_PreviewEffectsPerSample)->Iterations(4000);
BENCHMARK(BM_PreviewSustainedVoicesPerSample)->Arg(16)->Arg(8)->Arg(4)->Iterations(2000);
BENCHMARK(BM_PreviewFmVoicesPerSample)->Arg(16)->Arg(8)->Arg(4)->Iterations(2000);
} // namespace
