// The low-latency budget: what a musician playing with 64-sample buffers at 48 kHz needs is not
// a good average but no block ever late. A block lasts 1333 us; the whole instance (generator,
// preview with echo and reverb, MIDI routing) must stay far inside it, the very first block after
// prepareToPlay included, since that is where lazy set-up work would show.
//
// Every block is timed. On a shared or virtual machine a block now and then takes milliseconds
// because the processor was taken away from the thread, which no code can prevent; the clock
// cannot tell that from slow code. The same deterministic session is therefore played three
// times from scratch and each block counts with its fastest time: a block that is slow in all
// three runs is slow code, one slow in a single run was interrupted.
//
// Counters, in microseconds: mean_us (of the per-block best times), worst_us (the slowest block
// by its best time), first_us (the first block after prepareToPlay, by its best time) and
// worst_any_run_us (the slowest block of any run, interruptions included); voices is the mean
// number of preview voices sounding.
#include "plugin/processor.h"
#include "preview/preview.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

using namespace qd::vel;

namespace
{
constexpr double rate = 48000;
constexpr int blockSize = 64;
constexpr int warmBlocks = 15000;      // 20 s, until every lane sounds and the voices are full
constexpr int measuredBlocks = 100000; // 133 s of audio after that
constexpr int totalBlocks = warmBlocks + measuredBlocks;
constexpr int runs = 3;

/** Something that plays block after block from a fresh start; block(b) renders block b and
    returns the number of preview voices sounding. */
template <typename Session>
void measure(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    std::vector<double> best(totalBlocks, 1e300);
    double worstAnyRun = 0, voices = 0;
    for (auto _ : state)
        for (int run = 0; run < runs; ++run)
        {
            Session session;
            for (int b = 0; b < totalBlocks; ++b)
            {
                const auto start = Clock::now();
                const int sounding = session.block(b);
                const double us =
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count();
                best[size_t(b)] = std::min(best[size_t(b)], us);
                worstAnyRun = std::max(worstAnyRun, us);
                if (run == 0 && b >= warmBlocks)
                    voices += sounding;
            }
        }
    double sum = 0, worst = 0;
    for (int b = warmBlocks; b < totalBlocks; ++b)
        sum += best[size_t(b)];
    for (double t : best)
        worst = std::max(worst, t);
    state.counters["mean_us"] = sum / measuredBlocks;
    state.counters["worst_us"] = worst;
    state.counters["first_us"] = best[0];
    state.counters["worst_any_run_us"] = worstAnyRun;
    state.counters["voices"] = voices / measuredBlocks;
}

int soundingVoices(const qd::vel::Preview& preview)
{
    const auto& bank = preview.voices();
    return int(std::count_if(bank.begin(), bank.end(), [](const auto& v) { return v.active; }));
}

/** A whole instance at its most demanding: every lane on at full density with eight echoes, the
    preview on with echo and reverb. */
struct DenseInstance
{
    DenseInstance() : buffer(2, blockSize)
    {
        processor.setPlayConfigDetails(0, 2, rate, blockSize);
        processor.setValue(Global::run, 1);
        processor.setValue(Global::density, 1);
        processor.setValue(Global::preview, 1);
        processor.setValue(Global::preview_rev, 0.6f);
        for (int lane = 0; lane < numLanes; ++lane)
        {
            processor.setValue(lane, LaneKey::on, 1);
            processor.setValue(lane, LaneKey::density, 1);
            processor.setValue(lane, LaneKey::echoes, 8);
        }
        processor.prepareToPlay(rate, blockSize);
    }

    int block(int)
    {
        processor.processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
        return soundingVoices(processor.instrument().preview());
    }

    VelmoraProcessor processor;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
};

void ProcessBlock64Samples(benchmark::State& state)
{
    measure<DenseInstance>(state);
}
BENCHMARK(ProcessBlock64Samples)->Iterations(1)->Unit(benchmark::kMillisecond);

/** The preview alone, fed a note about every 20 ms (any role, held one to three seconds), which
    keeps all its voices busy and steals one for nearly every new note. */
struct BusyPreview
{
    struct Held
    {
        int lane, note, releaseBlock;
    };

    BusyPreview() : left(blockSize), right(blockSize)
    {
        preview.prepare(rate, 128); // what the processor asks for with 64-sample blocks
        held.reserve(4096);
    }

    int below(int n)
    {
        seed = seed * 1664525u + 1013904223u;
        return int((seed >> 8) % std::uint32_t(n));
    }

    int block(int b)
    {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        int cursor = 0;
        if (below(15) == 0)
        {
            cursor = below(blockSize);
            preview.render(left.data(), right.data(), 0, cursor, 0.6f, 0.6f);
            const int lane = below(8), note = 36 + below(48);
            preview.voiceStart(lane, below(7), note, 40 + below(80));
            held.push_back({ lane, note, b + 750 + below(1500) });
        }
        for (size_t h = 0; h < held.size();)
            if (held[h].releaseBlock == b)
            {
                preview.voiceRelease(held[h].lane, held[h].note);
                held[h] = held.back();
                held.pop_back();
            }
            else
                ++h;
        preview.render(left.data(), right.data(), cursor, blockSize, 0.6f, 0.6f);
        benchmark::DoNotOptimize(left.data());
        return soundingVoices(preview);
    }

    qd::vel::Preview preview;
    std::vector<float> left, right;
    std::vector<Held> held;
    std::uint32_t seed = 12345;
};

void PreviewRender64Samples(benchmark::State& state)
{
    measure<BusyPreview>(state);
}
BENCHMARK(PreviewRender64Samples)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace
