/*
 * Builds parameter snapshots, engine settings and configured generators for engine tests from a
 * map of parameter ids to values. It then runs a generator in fixed-size blocks and collects its
 * output as events at absolute sample positions. The last helpers check those events: notes left
 * sounding, filtering by message type, and the most note-ons at one sample.
 */
#include "tests/test_support.h"

#include <map>
#include <set>
#include <stdexcept>

namespace testing_support
{
std::vector<float> snapshotWith(const Values& settings)
{
    auto values = qd::vel::defaultValues();
    // Turns run on before the overrides, so a test can still switch it off through the map.
    values[size_t(qd::vel::Ix::find("run"))] = 1;
    for (const auto& [id, value] : settings)
    {
        const int index = qd::vel::Ix::find(id);
        // An id outside the table throws std::invalid_argument instead of writing outside the
        // vector.
        if (index < 0)
            throw std::invalid_argument("unknown parameter " + id);
        values[size_t(index)] = value;
    }
    return values;
}

qd::vel::Settings settingsWith(const Values& settings)
{
    qd::vel::Settings applied;
    qd::vel::applyParams(snapshotWith(settings).data(), applied);
    return applied;
}

void configure(qd::vel::Generator& gen, const Values& settings, double sampleRate)
{
    gen.setSampleRate(sampleRate);
    gen.applySettings(settingsWith(settings));
}

std::vector<Ev> runFree(qd::vel::Generator& gen, double seconds, int block)
{
    std::vector<Ev> events;
    std::vector<qd::vel::OutEvent> out;
    out.reserve(qd::vel::Generator::outCapacity);
    // The length is truncated to whole samples. At 48 kHz with blocks of 512, one second is 93
    // full blocks and a last one of 384.
    const auto total = int64_t(seconds * gen.getSampleRate());
    for (int64_t done = 0; done < total;)
    {
        const int n = int(std::min<int64_t>(block, total - done));
        gen.process(n, {}, out);
        for (const auto& e : out)
            events.push_back({ done + e.offset, e.status, e.data1, e.data2, e.lane });
        done += n;
    }
    return events;
}

std::vector<Ev> render(const Values& settings, double seconds, int block)
{
    qd::vel::Generator gen;
    configure(gen, settings);
    return runFree(gen, seconds, block);
}

int hangingNotes(const std::vector<Ev>& events)
{
    // A multiset, so the same pitch on the same channel can be held more than once.
    std::multiset<std::pair<int, int>> sounding;
    for (const auto& e : events)
    {
        if (e.isNoteOn())
            sounding.insert({ e.channel(), e.data1 });
        else if (e.isNoteOff())
        {
            auto it = sounding.find({ e.channel(), e.data1 });
            // A note-off with no matching note-on is ignored, never counted.
            if (it != sounding.end())
                sounding.erase(it);
        }
    }
    return int(sounding.size());
}

std::vector<Ev> onlyType(const std::vector<Ev>& events, int type)
{
    std::vector<Ev> result;
    for (const auto& e : events)
        if (e.type() == type)
            result.push_back(e);
    return result;
}
int mostNoteOnsAtOneSample(const std::vector<Ev>& events)
{
    std::map<std::pair<int64_t, int>, int> count;
    int most = 0;
    for (const auto& e : events)
        if (e.isNoteOn())
            most = std::max(most, ++count[{ e.sample, e.channel() }]);
    return most;
}
} // namespace testing_support
