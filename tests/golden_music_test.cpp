// Golden music: five minutes of every factory preset and of the default settings, compared
// with what they played when the stored digests were written. A change that alters the music
// must be a decision: rewrite the digests with VELMORA_UPDATE_GOLDEN=1 and say why in the commit.
//
// Each stream is stored as its event count, a 64-bit digest and one check byte per event taken
// from a running hash, so that a mismatch names the first event that differs.
#include "engine/instrument.h"
#include "factory_presets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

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

/** The events of five minutes of a preset (or the defaults, for null), preview off: a new
    instrument with the preset loaded, as a host's new instance plays it. */
std::vector<Event> play(const testing_support::FactoryPreset* preset)
{
    qd::vel::Instrument instrument;
    instrument.prepare(sampleRate, blockSize);
    const auto values = testing_support::factoryPresetValues(preset);

    std::vector<Event> events;
    qd::vel::BlockOutput output;
    qd::vel::BlockInput input;
    input.numSamples = blockSize;
    input.values = values.data();
    input.restartSession = preset != nullptr; // loading a preset starts a new session
    for (int64_t done = 0; done < int64_t(seconds * sampleRate); done += blockSize)
    {
        instrument.process(input, output);
        input.restartSession = false;
        for (const auto& e : output.events)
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
    const auto presets = testing_support::factoryPresets();
    ASSERT_EQ(presets.size(), 21u);
    for (int preset = -1; preset < int(presets.size()); ++preset)
    {
        const auto* chosen = preset >= 0 ? &presets[size_t(preset)] : nullptr;
        const std::string name = chosen != nullptr ? chosen->name : "(defaults)";
        const auto events = play(chosen);
        const auto digest = Digest::of(events);
        char hash[17];
        std::snprintf(hash, sizeof(hash), "%016llx", (unsigned long long)digest.hash);
        rewritten << name << '\t' << digest.count << '\t' << hash << '\t' << digest.checks << '\n';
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
