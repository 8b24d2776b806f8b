// Golden music: five minutes of every factory preset and of the default settings, compared
// with what they played when the stored digests were written. A change that alters the music
// must be a decision: rewrite the digests with VELMORA_UPDATE_GOLDEN=1 and say why in the commit.
//
// Each stream is stored as its event count, a 64-bit digest and one check byte per event taken
// from a running hash, so that a mismatch names the first event that differs.
#include "plugin/processor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

using namespace qd::vel;

namespace
{
constexpr double sampleRate = 48000;
constexpr int blockSize = 512;
constexpr int seconds = 5 * 60;

struct Event
{
    int64_t sample;
    int status, data1, data2, lane;
};

std::string describe(const Event& e)
{
    char text[96];
    std::snprintf(text, sizeof(text), "sample %lld (%.3f s): %02X %d %d, lane %d",
                  (long long)e.sample, double(e.sample) / sampleRate, e.status, e.data1, e.data2,
                  e.lane);
    return text;
}

/** The events of five minutes of a preset (or the defaults, for -1), preview off. */
std::vector<Event> play(int preset, std::string& name)
{
    VelmoraProcessor processor;
    processor.setPlayConfigDetails(0, 2, sampleRate, blockSize);
    processor.prepareToPlay(sampleRate, blockSize);
    if (preset >= 0)
        processor.loadPreset(preset);
    processor.setValue("preview", 0);
    processor.setValue("run", 1);
    name = preset >= 0 ? processor.getPresetName().toStdString() : "(defaults)";

    std::vector<Event> events;
    juce::AudioBuffer<float> buffer(2, blockSize);
    juce::MidiBuffer midi;
    for (int64_t done = 0; done < int64_t(seconds * sampleRate); done += blockSize)
    {
        processor.processBlock(buffer, midi);
        for (const auto& e : processor.lastBlockEvents())
            events.push_back({ done + e.offset, e.status, e.data1, e.data2, e.lane });
    }
    return events;
}

struct Digest
{
    size_t count = 0;
    uint64_t hash = 0;
    std::string checks; // two hex digits per event

    static Digest of(const std::vector<Event>& events)
    {
        Digest d;
        d.count = events.size();
        uint64_t h = 14695981039346656037ull; // FNV-1a
        const auto mix = [&h](uint64_t v, int bytes) {
            for (int i = 0; i < bytes; ++i, v >>= 8)
                h = (h ^ (v & 0xFF)) * 1099511628211ull;
        };
        for (const auto& e : events)
        {
            mix(uint64_t(e.sample), 8);
            mix(uint64_t(e.status), 1);
            mix(uint64_t(e.data1), 1);
            mix(uint64_t(e.data2), 1);
            mix(uint64_t(e.lane), 1);
            char check[3];
            std::snprintf(check, sizeof(check), "%02x", unsigned((h ^ (h >> 32)) & 0xFF));
            d.checks += check;
        }
        d.hash = h;
        return d;
    }
};

std::string goldenPath()
{
    return std::string(VELMORA_SOURCE_DIR) + "/tests/golden/music_digests.txt";
}

std::map<std::string, Digest> readGolden()
{
    std::map<std::string, Digest> golden;
    std::ifstream file(goldenPath());
    std::string line;
    while (std::getline(file, line))
    {
        std::istringstream fields(line);
        std::string name, hash;
        Digest d;
        if (std::getline(fields, name, '\t') && fields >> d.count >> hash >> d.checks)
        {
            d.hash = std::stoull(hash, nullptr, 16);
            golden[name] = d;
        }
    }
    return golden;
}
} // namespace

TEST(GoldenMusic, EveryFactoryPresetAndTheDefaultsPlayAsStored)
{
    const bool update = std::getenv("VELMORA_UPDATE_GOLDEN") != nullptr;
    const auto golden = readGolden();
    ASSERT_TRUE(update || !golden.empty()) << "no digests in " << goldenPath();

    std::ostringstream rewritten;
    int factoryPresets = 0;
    const auto presets = VelmoraProcessor().getPresets();
    for (const auto& entry : *presets)
        factoryPresets += entry.factory ? 1 : 0;
    ASSERT_EQ(factoryPresets, 21);
    for (int preset = -1; preset < factoryPresets; ++preset)
    {
        std::string name;
        const auto events = play(preset, name);
        const auto digest = Digest::of(events);
        char hash[17];
        std::snprintf(hash, sizeof(hash), "%016llx", (unsigned long long)digest.hash);
        rewritten << name << '\t' << digest.count << '\t' << hash << '\t' << digest.checks
                  << '\n';
        if (update)
            continue;

        const auto stored = golden.find(name);
        ASSERT_NE(stored, golden.end()) << name << " has no stored digest";
        if (stored->second.hash == digest.hash && stored->second.count == digest.count)
            continue;
        const auto& was = stored->second.checks;
        size_t first = 0;
        while (first < digest.count && 2 * first + 1 < was.size()
               && was.compare(2 * first, 2, digest.checks, 2 * first, 2) == 0)
            ++first;
        ADD_FAILURE() << name << " plays differently from event " << first << " on ("
                      << stored->second.count << " events stored, " << digest.count
                      << " now); now: "
                      << (first < events.size() ? describe(events[first]) : "no event");
    }
    if (update)
    {
        std::ofstream(goldenPath()) << rewritten.str();
        std::cout << "rewrote " << goldenPath() << '\n';
    }
}
