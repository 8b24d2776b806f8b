// A sleep session runs for hours: the loops must keep their dynamics all night, neither
// halving towards silence as they mutate nor keeping the fade-in's faint velocities.
#include "engine/instrument.h"
#include "factory_presets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace
{
constexpr double sampleRate = 48000;
constexpr int blockSize = 1024;
constexpr int hours = 6;

struct HourlyVelocity
{
    double sum[hours] = {};
    int count[hours] = {};
    double sumAfterFadeIn = 0;
    int countAfterFadeIn = 0;
};
} // namespace

TEST(LongSession, LoopingLanesKeepTheirVelocityForSixHours)
{
    using namespace qd::vel;
    const auto presets = testing_support::factoryPresets();
    const auto chosen = std::find_if(presets.begin(), presets.end(),
                                     [](const auto& p) { return p.name == "First Light"; });
    ASSERT_NE(chosen, presets.end());
    const auto values = testing_support::factoryPresetValues(&*chosen);
    const double fadeIn = values[size_t(indexOf(Global::fade_in))];

    Instrument instrument;
    instrument.prepare(sampleRate, blockSize);
    BlockInput input;
    input.numSamples = blockSize;
    input.values = values.data();
    input.restartSession = true;
    BlockOutput output;
    HourlyVelocity lanes[numLanes];
    for (int64_t done = 0; done < int64_t(hours * 3600 * sampleRate); done += blockSize)
    {
        instrument.process(input, output);
        input.restartSession = false;
        for (const auto& e : output.events)
        {
            if ((e.status & 0xF0) != 0x90 || e.data2 == 0 || e.lane >= numLanes)
                continue;
            const double seconds = double(done + e.offset) / sampleRate;
            auto& lane = lanes[e.lane];
            const int hour = std::min(int(seconds / 3600), hours - 1);
            lane.sum[hour] += e.data2;
            ++lane.count[hour];
            if (seconds >= fadeIn && seconds < fadeIn + 3600)
            {
                lane.sumAfterFadeIn += e.data2;
                ++lane.countAfterFadeIn;
            }
        }
    }

    int looping = 0;
    for (int lane = 0; lane < numLanes; ++lane)
    {
        if (values[size_t(indexOf(lane, LaneKey::on))] < 0.5f
            || values[size_t(indexOf(lane, LaneKey::loop))] < 0.5f)
            continue;
        ++looping;
        const auto& v = lanes[lane];
        ASSERT_GT(v.countAfterFadeIn, 0) << "lane " << lane + 1;
        const double reference = v.sumAfterFadeIn / v.countAfterFadeIn;
        std::printf("lane %d mean velocity by hour (first hour after the fade-in %.1f):", lane + 1,
                    reference);
        for (int hour = 0; hour < hours; ++hour)
        {
            ASSERT_GT(v.count[hour], 0) << "lane " << lane + 1 << " fell silent in hour " << hour + 1;
            const double mean = v.sum[hour] / v.count[hour];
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
    using namespace qd::vel;
    const auto presets = testing_support::factoryPresets();
    const auto chosen = std::find_if(presets.begin(), presets.end(),
                                     [](const auto& p) { return p.name == "First Light"; });
    ASSERT_NE(chosen, presets.end());
    double means[3] = {};
    const float fadeIns[3] = { 0, 20, 120 };
    for (int i = 0; i < 3; ++i)
    {
        auto values = testing_support::factoryPresetValues(&*chosen);
        values[size_t(indexOf(Global::fade_in))] = fadeIns[i];
        for (int lane = 0; lane < numLanes; ++lane)
            values[size_t(indexOf(lane, LaneKey::mutate))] = 0;
        Instrument instrument;
        instrument.prepare(sampleRate, blockSize);
        BlockInput input;
        input.numSamples = blockSize;
        input.values = values.data();
        BlockOutput output;
        double sum = 0;
        int count = 0;
        for (int64_t done = 0; done < int64_t(20 * 60 * sampleRate); done += blockSize)
        {
            instrument.process(input, output);
            for (const auto& e : output.events)
                if ((e.status & 0xF0) == 0x90 && e.data2 > 0
                    && values[size_t(indexOf(e.lane % numLanes, LaneKey::loop))] > 0.5f
                    && done >= int64_t(10 * 60 * sampleRate))
                {
                    sum += e.data2;
                    ++count;
                }
        }
        ASSERT_GT(count, 0);
        means[i] = sum / count;
    }
    EXPECT_NEAR(means[1], means[0], means[0] * 0.1) << "fade-in of 20 s";
    EXPECT_NEAR(means[2], means[0], means[0] * 0.1) << "fade-in of 120 s";
}
