// The cost of one audio block, in time and as a real-time factor (block duration / time).
#include "bench/playing_defaults.h"
#include "engine/generator.h"

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace qd::vel;

namespace
{
constexpr double rate = 48000;
constexpr int blockSize = 512;

void reportRealTime(benchmark::State& state)
{
    // Seconds of audio per second of work: the block's duration over the mean time per block.
    state.counters["rtf"] =
        benchmark::Counter(blockSize / rate, benchmark::Counter::kIsIterationInvariantRate);
}

/** One block of the whole instrument at its defaults, playing, preview on: what a host's block
    costs less the plug-in shell's copying. */
void InstrumentDefaults(benchmark::State& state)
{
    bench_support::PlayingDefaults defaults(rate, blockSize);
    for (int warm = 0; warm < 2000; ++warm) // 20 s in: every default lane sounds
        defaults.block();
    for (auto _ : state)
    {
        defaults.block();
        benchmark::DoNotOptimize(defaults.leftOut().data());
    }
    reportRealTime(state);
}
BENCHMARK(InstrumentDefaults);

/** A generator playing, preview off, every lane on at density 1 with eight echoes, and these
    settings for every lane (LaneKey::rate sets l1_rate to l8_rate). */
void configureDense(qd::vel::Generator& gen,
                    std::initializer_list<std::pair<qd::vel::LaneKey, float>> laneSettings = {})
{
    auto values = qd::vel::defaultValues();
    using qd::vel::Global, qd::vel::LaneKey, qd::vel::indexOf;
    values[size_t(indexOf(Global::run))] = 1;
    values[size_t(indexOf(Global::density))] = 1;
    values[size_t(indexOf(Global::preview))] = 0;
    for (int lane = 0; lane < qd::vel::numLanes; ++lane)
    {
        values[size_t(indexOf(lane, LaneKey::on))] = 1;
        values[size_t(indexOf(lane, LaneKey::density))] = 1;
        values[size_t(indexOf(lane, LaneKey::echoes))] = 8;
        for (const auto& [key, value] : laneSettings)
            values[size_t(indexOf(lane, key))] = value;
    }
    qd::vel::Settings settings;
    qd::vel::applyParams(values.data(), settings);
    gen.applySettings(settings);
    gen.setSampleRate(rate);
}

/** The generator alone in a dense configuration: every lane on, density 1, eight echoes. */
void GeneratorDense(benchmark::State& state)
{
    qd::vel::Generator gen;
    configureDense(gen);
    std::vector<qd::vel::OutEvent> out;
    out.reserve(qd::vel::Generator::outCapacity);
    for (int warm = 0; warm < 2000; ++warm)
        gen.process(blockSize, {}, out);
    double events = 0;
    for (auto _ : state)
    {
        gen.process(blockSize, {}, out);
        events += double(out.size());
    }
    reportRealTime(state);
    state.counters["events/block"] = benchmark::Counter(events, benchmark::Counter::kAvgIterations);
}
BENCHMARK(GeneratorDense);
} // namespace

namespace
{
/** The generator alone with every lane an Arp in eighths, eight echoes of four beats decaying
    by 0.95 at density 1, in 64-sample blocks: the pending queue holds thousands of notes, and
    every control tick and block end takes the due ones from its front. */
void GeneratorEchoHeavy(benchmark::State& state)
{
    constexpr int block = 64;
    qd::vel::Generator gen;
    configureDense(gen, { { qd::vel::LaneKey::role, float(qd::vel::Role::Arp) },
                          { qd::vel::LaneKey::rate, 4 }, // 1/8 beat
                          { qd::vel::LaneKey::echo_decay, 0.95f },
                          { qd::vel::LaneKey::echo_time, 4 } });
    std::vector<qd::vel::OutEvent> out;
    out.reserve(qd::vel::Generator::outCapacity);
    // A minute in, the echoes of the first notes have all been queued: the queue is full. The
    // events of that minute are counted and hashed, to show that a change of speed did not
    // change the music.
    uint32_t digest = 2166136261u; // FNV-1a
    size_t minuteEvents = 0;
    for (int warm = 0; warm < int(60 * rate) / block; ++warm)
    {
        gen.process(block, {}, out);
        for (const auto& e : out)
        {
            const uint32_t bytes[] = { uint32_t(warm * block + e.offset), e.status, e.data1,
                                       e.data2, e.lane };
            for (uint32_t value : bytes)
                digest = (digest ^ value) * 16777619u;
        }
        minuteEvents += out.size();
    }
    char label[64];
    std::snprintf(label, sizeof(label), "first minute: %zu events, digest %08x", minuteEvents,
                  unsigned(digest));
    state.SetLabel(label);
    double events = 0;
    for (auto _ : state)
    {
        gen.process(block, {}, out);
        events += double(out.size());
    }
    state.counters["rtf"] =
        benchmark::Counter(block / rate, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["events/block"] = benchmark::Counter(events, benchmark::Counter::kAvgIterations);
    state.counters["pending"] = double(gen.notes().highWater());
}
BENCHMARK(GeneratorEchoHeavy);
} // namespace
