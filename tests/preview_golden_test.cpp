// Golden audio: 20 s of the preview's sound for a few presets, played through the instrument and
// compared with a stored reference, on each vector width the voices can be rendered with. The
// synthesiser is tuned for speed; this is what keeps the sound as it was while it is. A change
// that alters the sound must be a decision: rewrite the reference with VELMORA_UPDATE_GOLDEN=1
// and say why in the commit.
//
// The reference is small: for each 50 ms window and channel three measures (below), and a
// sample every millisecond of the first second, all in millionths.
#include "engine/instrument.h"
#include "factory_presets.h"
#include "preview/preview_voices.h"
#include "tests/voice_width.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{
constexpr double sampleRate = 48000;
constexpr int blockSize = 512;
constexpr int seconds = 20;
constexpr int windowLength = 2400; // 50 ms
constexpr int headLength = 48000;  // the first second, where the first notes start,
constexpr int headStep = 48;       // is kept a sample every millisecond
constexpr double unit = 1.0e-6;    // the reference is stored in millionths

// How far a rendered value may lie from the reference. Summing the voices in another order (the
// vector widths group them differently) or reassociating a filter's arithmetic moves a sample by
// a few float roundings, under 1e-6 even after the echo and plate have recirculated it: they
// lose energy on every pass, so rounding errors do not grow (the three widths agree with one
// another to the storage's own rounding, 5e-7). 1e-4 (-80 dB below full scale,
// about three steps of a 16-bit file) is far beyond that, and far below what anyone hears
// through the music; a change one can hear is larger: a 0.1 dB change of level moves the
// louder presets' samples by 1e-3, and a note a cent off or a sample late moves them more.
// The window measures below move by at most about the difference's RMS in the window, so the
// same bound applies to them.
constexpr double bound = 1.0e-4;

struct Case
{
    const char* preset;
    float volume;
    float reverb;
};

// Between them these play every timbre family through both effects at their hardest.
const Case cases[] = {
    { "Starfield", 0.6f, 0.6f },   // FM: an Arp and two Cloud lanes
    { "Study Rain", 0.6f, 1.0f },  // heavy echo: the Cloud lanes send the most, reverb at full
    { "First Light", 1.0f, 1.0f }, // the plate at full under drone, pad, melody and bass
    { "Deep Work", 0.6f, 0.6f },   // the Pulse sweep and the bass
};

struct Stereo
{
    std::vector<float> left, right;
};

/** Twenty seconds of a case's preview through a new instrument with its preset loaded. */
Stereo render(const Case& c)
{
    using namespace qd::vel;
    const auto presets = testing_support::factoryPresets();
    const testing_support::FactoryPreset* preset = nullptr;
    for (const auto& p : presets)
        if (p.name == c.preset)
            preset = &p;
    EXPECT_NE(preset, nullptr) << c.preset;
    auto values = testing_support::factoryPresetValues(preset);
    const auto set = [&values](Global id, float plain) {
        values[size_t(indexOf(id))] = params()[size_t(indexOf(id))].hostValue(plain);
    };
    set(Global::preview, 1);
    set(Global::preview_vol, c.volume);
    set(Global::preview_rev, c.reverb);

    Instrument instrument;
    instrument.prepare(sampleRate, blockSize);
    Stereo out;
    const size_t total = size_t(seconds * sampleRate);
    out.left.resize(total);
    out.right.resize(total);
    BlockInput input;
    input.numSamples = blockSize;
    input.values = values.data();
    input.restartSession = true; // loading a preset starts a new session
    BlockOutput output;
    for (size_t done = 0; done + blockSize <= total; done += blockSize)
    {
        output.left = out.left.data() + done;
        output.right = out.right.data() + done;
        instrument.process(input, output);
        input.restartSession = false;
    }
    return out;
}

/** Plus or minus one by sample index, the same every run: a fixed noise to correlate with. */
double probe(size_t i)
{
    uint32_t h = uint32_t(i) * 2654435761u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    return (h & 1) != 0 ? 1.0 : -1.0;
}

/** Per 50 ms window of one channel: its RMS (level), the RMS of its sample-to-sample steps
    (brightness, and any click), and its correlation with a fixed noise scaled by the square root
    of the window (the waveform itself: a shift or a detune changes it at the same level). */
std::vector<double> windowMeasures(const std::vector<float>& x)
{
    std::vector<double> measures;
    for (size_t start = 0; start + windowLength <= x.size(); start += windowLength)
    {
        double level = 0, steps = 0, shape = 0;
        for (size_t i = start; i < start + windowLength; ++i)
        {
            const double previous = i > 0 ? x[i - 1] : 0.0;
            level += double(x[i]) * x[i];
            steps += (x[i] - previous) * (x[i] - previous);
            shape += probe(i) * x[i];
        }
        measures.push_back(std::sqrt(level / windowLength));
        measures.push_back(std::sqrt(steps / windowLength));
        measures.push_back(shape / std::sqrt(double(windowLength)));
    }
    return measures;
}

/** What is stored of one case: named rows of values. */
using Fingerprint = std::map<std::string, std::vector<double>>;

Fingerprint fingerprintOf(const Stereo& s)
{
    Fingerprint f;
    f["windows left"] = windowMeasures(s.left);
    f["windows right"] = windowMeasures(s.right);
    for (size_t i = 0; i < headLength; i += headStep)
    {
        f["start left"].push_back(s.left[i]);
        f["start right"].push_back(s.right[i]);
    }
    return f;
}

std::string referencePath()
{
    return std::string(VELMORA_SOURCE_DIR) + "/tests/golden/preview_audio.txt";
}

/** Case name -> fingerprint. Each line: the case, a tab, the row name, a tab, the values in
    millionths, each but the first as its difference from the one before (the sound changes
    little from one sample to the next, so the file stays small). */
std::map<std::string, Fingerprint> readReference()
{
    std::map<std::string, Fingerprint> reference;
    std::ifstream file(referencePath());
    std::string line;
    while (std::getline(file, line))
    {
        std::istringstream fields(line);
        std::string name, row;
        if (line.empty() || line[0] == '#' || !std::getline(fields, name, '\t')
            || !std::getline(fields, row, '\t'))
            continue;
        auto& values = reference[name][row];
        long long value = 0, step = 0;
        while (fields >> step)
            values.push_back(double(value += step) * unit);
    }
    return reference;
}

void writeReference(const std::map<std::string, Fingerprint>& reference)
{
    std::ofstream file(referencePath());
    file << "# The preview's sound, written by preview_golden_test with VELMORA_UPDATE_GOLDEN=1.\n";
    for (const auto& [name, fingerprint] : reference)
        for (const auto& [row, values] : fingerprint)
        {
            file << name << '\t' << row << '\t';
            long long previous = 0;
            for (size_t i = 0; i < values.size(); ++i)
            {
                const long long value = std::llround(values[i] / unit);
                file << (i > 0 ? " " : "") << value - previous;
                previous = value;
            }
            file << '\n';
        }
}

/** Where `actual` first leaves the reference by more than the bound, or an empty text. */
std::string firstDeparture(const Fingerprint& reference, const Fingerprint& actual)
{
    for (const auto& [row, expected] : reference)
    {
        const auto found = actual.find(row);
        if (found == actual.end() || found->second.size() != expected.size())
            return row + ": another length";
        const auto& values = found->second;
        for (size_t i = 0; i < values.size(); ++i)
            if (!(std::fabs(values[i] - expected[i]) <= bound))
            {
                const bool windows = row.rfind("windows", 0) == 0;
                std::ostringstream where;
                where << row << ": ";
                if (windows)
                    where << "window at " << double(i / 3) * windowLength / sampleRate
                          << " s, measure " << i % 3;
                else
                    where << "sample " << i * headStep;
                where << " is " << values[i] << ", stored " << expected[i];
                return where.str();
            }
    }
    return {};
}

class PreviewGoldenAudio : public ::testing::TestWithParam<int>
{
};

TEST_P(PreviewGoldenAudio, EachCaseSoundsAsStored)
{
    const int width = GetParam();
    if (width > qd::vel::widestVoiceVectors())
        GTEST_SKIP() << "this processor has no " << width << "-wide vectors";
    const VoiceWidth limit(width);
    const bool update = std::getenv("VELMORA_UPDATE_GOLDEN") != nullptr;
    auto reference = readReference();
    ASSERT_TRUE(update || !reference.empty()) << "no reference in " << referencePath();

    for (const auto& c : cases)
    {
        const auto fingerprint = fingerprintOf(render(c));
        if (update)
        {
            reference[c.preset] = fingerprint;
            continue;
        }
        const auto stored = reference.find(c.preset);
        ASSERT_NE(stored, reference.end()) << c.preset << " has no reference";
        const auto departure = firstDeparture(stored->second, fingerprint);
        EXPECT_EQ(departure, "") << c.preset << " sounds different, " << width << " wide";
    }
    if (update)
        writeReference(reference);
}

// The widest first, so that an update writes what the widest path renders and the narrower
// ones are then held to it.
INSTANTIATE_TEST_SUITE_P(VectorWidths, PreviewGoldenAudio, ::testing::Values(16, 8, 4),
                         [](const auto& info) { return std::to_string(info.param) + "Wide"; });

struct AudibleChange
{
    const char* name;
    const char* what;
    void (*apply)(Stereo&);
};

void louderByATenthOfADecibel(Stereo& s)
{
    // About the smallest change of loudness anyone hears.
    const float gain = float(std::pow(10.0, 0.1 / 20));
    for (auto* channel : { &s.left, &s.right })
        for (float& x : *channel)
            x *= gain;
}

void oneSampleLate(Stereo& s)
{
    for (auto* channel : { &s.left, &s.right })
        channel->insert(channel->begin(), channel->back()), channel->pop_back();
}

void aQuietClickAtTenSeconds(Stereo& s)
{
    s.left[size_t(10 * sampleRate)] += 0.01f; // -40 dB, for one sample
}

class PreviewGoldenAudioBound : public ::testing::TestWithParam<AudibleChange>
{
};

TEST_P(PreviewGoldenAudioBound, ASmallAudibleChangeDeparts)
{
    const auto reference = readReference();
    for (const auto& c : cases)
    {
        const auto stored = reference.find(c.preset);
        ASSERT_NE(stored, reference.end());
        Stereo changed = render(c);
        GetParam().apply(changed);
        EXPECT_NE(firstDeparture(stored->second, fingerprintOf(changed)), "")
            << c.preset << ": " << GetParam().what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PreviewGoldenAudioBound,
    ::testing::Values(AudibleChange{ "Louder", "louder by 0.1 dB", louderByATenthOfADecibel },
                      AudibleChange{ "Late", "one sample late", oneSampleLate },
                      AudibleChange{ "Click", "a -40 dB click", aQuietClickAtTenSeconds }),
    [](const auto& info) { return std::string(info.param.name); });
} // namespace
