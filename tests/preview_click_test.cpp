// Listens for clicks in a long, dense preview render the way an ear finds them: a click is a
// burst of energy high above the notes' own spectrum, in a few milliseconds, far above what the
// same frequencies carried just before.

#include "preview/preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace
{
using qd::vel::Preview;

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

/** One second-order section in direct form, in double so that the detector adds no noise. */
struct Biquad
{
    double b0, b1, b2, a1, a2;
    double z1 = 0.0, z2 = 0.0;

    double process(double x)
    {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

Biquad highpass(double hz, double q)
{
    const double w = 2.0 * 3.141592653589793 * hz / sampleRate;
    const double alpha = std::sin(w) / (2.0 * q);
    const double c = std::cos(w);
    const double a0 = 1.0 + alpha;
    return { (1.0 + c) / 2.0 / a0, -(1.0 + c) / a0, (1.0 + c) / 2.0 / a0, -2.0 * c / a0,
             (1.0 - alpha) / a0 };
}

struct Click
{
    int sample;   // where the window starts
    double ratio; // its energy over the running median
};

/** Windows whose energy above 12 kHz stands far above the median of the second before. The
    notes below are all filtered saws: what they have up there is the faint, steady top of
    their own spectrum, which the median follows. */
std::vector<Click> findClicks(const std::vector<float>& mono)
{
    // Fourth-order Butterworth: two sections with the Q of its pole pairs.
    Biquad first = highpass(12000.0, 0.5411961);
    Biquad second = highpass(12000.0, 1.3065630);
    constexpr int window = 256; // 5.3 ms, long enough to hold many saw cycles of a dense mix
    std::vector<double> energy;
    double sum = 0.0;
    for (size_t i = 0; i < mono.size(); ++i)
    {
        const double y = second.process(first.process(mono[i]));
        sum += y * y;
        if ((i + 1) % window == 0)
        {
            energy.push_back(sum);
            sum = 0.0;
        }
    }

    constexpr int history = 188;     // a second of windows
    constexpr double louder = 100.0; // 20 dB above the running median
    // The first seconds, while the mix builds up from silence, have no steady background yet.
    const size_t settled = static_cast<size_t>(5.0 * sampleRate / window);
    std::vector<Click> clicks;
    std::vector<double> recent;
    for (size_t w = settled; w < energy.size(); ++w)
    {
        recent.assign(energy.begin() + static_cast<long>(w - history),
                      energy.begin() + static_cast<long>(w));
        std::nth_element(recent.begin(), recent.begin() + history / 2, recent.end());
        const double median = recent[history / 2];
        if (energy[w] > louder * median)
            clicks.push_back({ static_cast<int>(w) * window, energy[w] / std::max(median, 1e-30) });
    }
    return clicks;
}

/** A deterministic generator, so that the render is the same on every run. */
struct TestRng
{
    std::uint32_t state = 0x2545f491u;

    int below(int n)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<int>(state % static_cast<std::uint32_t>(n));
    }
};

struct Held
{
    int lane, note, releaseAt;
};

/** A minute of drones, pads and basses arriving every few hundred milliseconds and held for a
    second or three; their long releases keep all voices busy, so most new notes steal one.
    With cutAt >= 0 every voice is cut off dead at that sample. */
std::vector<float> denseRender(int& steals, int cutAt = -1)
{
    Preview preview;
    preview.prepare(sampleRate, blockSize + 64);
    TestRng rng;
    const int total = static_cast<int>(60.0 * sampleRate);
    std::vector<float> left(static_cast<size_t>(total)), right(static_cast<size_t>(total));
    std::vector<Held> held;
    const int roles[] = { Preview::drone, Preview::melody, Preview::bass };
    int nextStart = 0;
    steals = 0;

    for (int start = 0; start < total; start += blockSize)
    {
        const int end = std::min(total, start + blockSize);
        int cursor = start;
        auto renderTo = [&](int pos) {
            if (pos > cursor)
                preview.render(left.data(), right.data(), cursor, pos, 0.35f, 0.0f);
            cursor = std::max(cursor, pos);
        };
        for (auto h = held.begin(); h != held.end();)
            if (h->releaseAt < end)
            {
                renderTo(h->releaseAt);
                preview.voiceRelease(h->lane, h->note);
                h = held.erase(h);
            }
            else
                ++h;
        if (cutAt >= start && cutAt < end)
        {
            renderTo(cutAt);
            preview.silence();
        }
        while (nextStart < end)
        {
            renderTo(nextStart);
            const auto& voices = preview.voices();
            steals +=
                std::all_of(voices.begin(), voices.end(), [](const auto& v) { return v.active; });
            const int lane = rng.below(8);
            const int note = 36 + rng.below(36);
            preview.voiceStart(lane, roles[rng.below(3)], note, 20 + rng.below(60));
            held.push_back(
                { lane, note, nextStart + static_cast<int>(sampleRate) * (1 + rng.below(3)) });
            nextStart += static_cast<int>(sampleRate * (0.1 + 0.3 * rng.below(100) / 100.0));
        }
        renderTo(end);
    }

    std::vector<float> mono(static_cast<size_t>(total));
    for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = 0.5f * (left[i] + right[i]);
    return mono;
}

TEST(PreviewClicks, StealingVoicesInADenseRenderMakesNoClick)
{
    int steals = 0;
    const auto mono = denseRender(steals);
    ASSERT_GT(steals, 100) << "the render was meant to steal voices all the time";

    const auto clicks = findClicks(mono);
    for (size_t i = 0; i < std::min<size_t>(clicks.size(), 10); ++i)
        ADD_FAILURE() << "click at sample " << clicks[i].sample << " ("
                      << clicks[i].sample / sampleRate << " s), "
                      << 10.0 * std::log10(clicks[i].ratio) << " dB above the running median";
    EXPECT_EQ(clicks.size(), 0u);
}

TEST(PreviewClicks, TheDetectorHearsVoicesThatStopDead)
{
    // The same render with every voice cut off in the middle of its sound: the detector must
    // hear that, or its silence above would prove nothing.
    int steals = 0;
    const int cut = static_cast<int>(30.0 * sampleRate) + 17;
    const auto clicks = findClicks(denseRender(steals, cut));
    EXPECT_TRUE(std::any_of(clicks.begin(), clicks.end(),
                            [&](const Click& c) { return std::abs(c.sample - cut) <= 256; }));
}
} // namespace
