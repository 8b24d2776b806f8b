// A sleep session runs for hours: the loops must keep their dynamics all night, neither
// halving towards silence as they mutate nor keeping the fade-in's faint velocities.
#include "engine/instrument.h"
#include "factory_presets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace
{
using namespace qd::vel;

constexpr double sampleRate = 48000;
constexpr int blockSize = 1024;
// Six hours of 1024-sample blocks at 48 kHz is 1036800000 samples, which is exactly 1012500
// blocks.
constexpr int hours = 6;

// On a missing preset the test fails here, and an empty list is returned, which callers then stop
// on.
std::vector<float> firstLight()
{
    const auto presets = testing_support::factoryPresets();
    const auto chosen = std::find_if(presets.begin(), presets.end(),
                                     [](const auto& p) { return p.name == "First Light"; });
    EXPECT_NE(chosen, presets.end());
    return chosen != presets.end() ? testing_support::factoryPresetValues(&*chosen)
                                   : std::vector<float>();
}

/** Plays `seconds` of a new session and hands every note-on of a lane, with its time, to
    `noteOn`. */
void play(const std::vector<float>& values, double seconds,
          const std::function<void(double seconds, const OutEvent&)>& noteOn)
{
    // Each call plays a fresh instrument. The session restart is asked for in the first block
    // only. A note's time is the samples done before its block plus its offset within the block.
    Instrument instrument;
    instrument.prepare(sampleRate, blockSize);
    BlockInput input;
    input.numSamples = blockSize;
    input.values = values.data();
    input.restartSession = true;
    BlockOutput output;
    for (int64_t done = 0; done < int64_t(seconds * sampleRate); done += blockSize)
    {
        instrument.process(input, output);
        input.restartSession = false;
        for (const auto& e : output.events)
            if ((e.status & 0xF0) == 0x90 && e.data2 > 0 && e.lane < numLanes)
                noteOn(double(done + e.offset) / sampleRate, e);
    }
}

// Both the on and the loop values are read as switches, above 0.5 meaning set.
bool loops(const std::vector<float>& values, int lane)
{
    return values[size_t(indexOf(lane, LaneKey::on))] > 0.5f
           && values[size_t(indexOf(lane, LaneKey::loop))] > 0.5f;
}

// An empty mean reads as 0, so an hour without notes fails the checks that compare against the
// reference.
struct Mean
{
    double sum = 0;
    int count = 0;
    void add(double v) { sum += v, ++count; }
    double value() const { return count > 0 ? sum / count : 0; }
};
} // namespace

TEST(LongSession, LoopingLanesKeepTheirVelocityForSixHours)
{
    const auto values = firstLight();
    ASSERT_FALSE(values.empty());
    // The fade-in value is read as seconds, the unit of the note times it is compared with.
    const double fadeIn = values[size_t(indexOf(Global::fade_in))];
    Mean byHour[numLanes][hours], afterFadeIn[numLanes];
    play(values, hours * 3600.0, [&](double seconds, const OutEvent& e) {
        // A note's hour is its time divided by 3600, capped at the last hour. For example, a note
        // at 7300 s counts in the third hour, index 2.
        byHour[e.lane][std::min(int(seconds / 3600), hours - 1)].add(e.data2);
        if (seconds >= fadeIn && seconds < fadeIn + 3600)
            afterFadeIn[e.lane].add(e.data2);
    });

    int looping = 0;
    for (int lane = 0; lane < numLanes; ++lane)
    {
        if (!loops(values, lane))
            continue;
        ++looping;
        // Each hour's mean must stay strictly between half and double the mean of the first hour
        // after the fade-in.
        const double reference = afterFadeIn[lane].value();
        ASSERT_GT(reference, 0) << "lane " << lane + 1;
        std::printf("lane %d mean velocity by hour (first hour after the fade-in %.1f):", lane + 1,
                    reference);
        for (int hour = 0; hour < hours; ++hour)
        {
            const double mean = byHour[lane][hour].value();
            std::printf(" %.1f", mean);
            EXPECT_GT(mean, reference / 2) << "lane " << lane + 1 << ", hour " << hour + 1;
            EXPECT_LT(mean, reference * 2) << "lane " << lane + 1 << ", hour " << hour + 1;
        }
        std::printf("\n");
    }
    EXPECT_GT(looping, 0) << "First Light has no looping lane to watch";
}

TEST(LongSession, ALoopRecordedDuringTheFadeInPlaysAsLoudAfterIt)
{
    // The same unchanging loop (no mutation) under fade-ins of different lengths: once every
    // fade-in is over, the loop plays at the same velocities whenever it was recorded.
    auto values = firstLight();
    ASSERT_FALSE(values.empty());
    for (int lane = 0; lane < numLanes; ++lane)
        values[size_t(indexOf(lane, LaneKey::mutate))] = 0;
    double means[3] = {};
    // Fade-ins of 0, 20 and 120 seconds in 20-minute sessions. Only notes after minute 10 are
    // counted, well past the longest fade-in. The two fades must land within 10% of the run
    // without a fade.
    const float fadeIns[3] = { 0, 20, 120 };
    for (int i = 0; i < 3; ++i)
    {
        values[size_t(indexOf(Global::fade_in))] = fadeIns[i];
        Mean mean;
        play(values, 20 * 60, [&](double seconds, const OutEvent& e) {
            if (seconds >= 10 * 60 && loops(values, e.lane))
                mean.add(e.data2);
        });
        ASSERT_GT(mean.count, 0);
        means[i] = mean.value();
    }
    EXPECT_NEAR(means[1], means[0], means[0] * 0.1) << "fade-in of 20 s";
    EXPECT_NEAR(means[2], means[0], means[0] * 0.1) << "fade-in of 120 s";
}
