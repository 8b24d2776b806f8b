#include "engine/params.h"

#include "engine/generator.h"
#include "engine/harmony.h"

#include <cmath>
#include <cstdio>

namespace qd::vel
{
namespace
{
PDef choice(const char* id, const char* name, const char* choices, float def, bool noPreset)
{
    const auto count = juce::StringArray::fromTokens(choices, "|", "").size();
    return { id, name, count, 0.0f, float(count - 1), def, choices, {}, noPreset };
}

PDef integer(const char* id, const char* name, int min, int max, int def, const char* unit = "")
{
    return { id, name, max - min + 1, float(min), float(max), float(def), {}, unit, false };
}

PDef continuous(const char* id, const char* name, float min, float max, float def,
                const char* unit = "", bool noPreset = false)
{
    return { id, name, 0, min, max, def, {}, unit, noPreset };
}

juce::String scaleChoices()
{
    juce::StringArray names;
    for (const auto& s : scales())
        names.add(s.name);
    return names.joinIntoString("|");
}

void appendGlobals(std::vector<PDef>& t)
{
    const char* offOn = "Off|On";
    t.push_back(choice("run", "Play", "Stopped|Playing", 0, true));
    t.push_back(choice("clock", "Clock", "Free|Host", 1, true));
    t.push_back(choice("run_stopped", "Play With Host Stopped", offOn, 1, true));
    t.push_back(continuous("tempo", "Tempo", 20, 140, 60, " BPM"));
    t.push_back(choice("key", "Key", "C|C#|D|Eb|E|F|F#|G|Ab|A|Bb|B", 2, false));

    PDef scale = choice("scale", "Scale", "", 2, false);
    scale.choices = scaleChoices();
    scale.steps = int(scales().size());
    scale.max = float(scale.steps - 1);
    t.push_back(scale);

    t.push_back(continuous("density", "Density", 0, 1, 0.5f));
    t.push_back(continuous("motion", "Motion", 0, 1, 0.5f));
    t.push_back(continuous("space", "Space", 0, 1, 0.5f));
    t.push_back(continuous("brightness", "Brightness", 0, 1, 0.5f));
    t.push_back(continuous("tension", "Tension", 0, 1, 0.2f));
    t.push_back(integer("chord_beats", "Chord Length", 2, 64, 16, " beats"));
    t.push_back(continuous("color", "Chord Color", 0, 1, 0.5f));
    t.push_back(choice("progression", "Progression", "Slow walk|Drone|Two chords", 0, false));
    t.push_back(integer("seed", "Variation", 1, 9999, 1));
    t.push_back(integer("breath", "Breathing", 0, 12, 0, " /min"));
    t.push_back(integer("session", "Session", 0, 120, 0, " min"));
    t.push_back(continuous("fade_in", "Fade In", 0, 120, 20, " s"));
    t.push_back(continuous("fade_out", "Fade Out", 0, 300, 60, " s"));
    t.push_back(choice("gentle", "Gentle", offOn, 0, false));
    t.push_back(choice("fade_cc7", "Fade With CC7", offOn, 1, false));
    t.push_back(continuous("humanize", "Humanize", 0, 30, 8, " ms"));
    t.push_back(continuous("level", "Level", 0, 1, 0.85f, "", true));
    t.push_back(continuous("ref_pitch", "Reference Pitch", 415, 466, 440, " Hz", true));
    t.push_back(choice("tune_bend", "Tune By Pitch Bend", offOn, 0, true));
    t.push_back(choice("bend_range", "Synth Bend Range", "2|3|12|24|48", 0, true));
    t.push_back(choice("preview", "Preview Sound", offOn, 1, true));
    t.push_back(continuous("preview_vol", "Preview Volume", 0, 1, 0.6f, "", true));
    t.push_back(continuous("preview_rev", "Preview Reverb", 0, 1, 0.6f, "", true));
    t.push_back(choice("clock_out", "MIDI Clock Out", offOn, 0, true));
    t.push_back(choice("link", "Link", "Off|Lead|Follow", 0, true));
}

/** The 29 lane records with their constant defaults; the per-lane ones are filled in later. */
std::vector<PDef> laneTemplate()
{
    const char* offOn = "Off|On";
    return {
        choice("on", "On", offOn, 0, false),
        choice("role", "Role", "Drone|Pad|Melody|Arp|Cloud|Bass|Pulse", 0, false),
        integer("channel", "Channel", 1, 16, 1),
        integer("octave", "Octave", -3, 3, 0),
        integer("range", "Range", 4, 48, 19, " st"),
        continuous("density", "Density", 0, 1, 0.5f),
        continuous("length", "Length", 0, 1, 0.5f),
        continuous("velocity", "Velocity", 0, 1, 0.6f),
        continuous("vel_rand", "Velocity Random", 0, 1, 0.25f),
        continuous("prob", "Probability", 0, 1, 1),
        choice("loop", "Loop", offOn, 0, false),
        integer("loop_beats", "Loop Length", 2, 128, 23, " beats"),
        continuous("mutate", "Mutate", 0, 1, 0.15f),
        choice("rate", "Rate", "2|1|1/2|1/4|1/8", 2, false),
        integer("eu_steps", "Euclid Steps", 1, 32, 8),
        integer("eu_pulses", "Euclid Pulses", 0, 32, 0),
        integer("eu_rot", "Euclid Rotate", 0, 31, 0),
        choice("arp", "Arp Pattern", "Up|Down|Up-down|Random", 2, false),
        integer("echoes", "Echoes", 0, 8, 0),
        continuous("echo_time", "Echo Time", 0.125f, 4, 0.75f, " beats"),
        continuous("echo_decay", "Echo Decay", 0, 0.95f, 0.55f),
        choice("follow", "Follow", "Chord|Scale|Root", 0, false),
        integer("voices", "Voices", 1, 8, 4),
        integer("cc", "CC Number", -1, 127, -1),
        choice("cc_shape", "CC Shape", "Sine|Drift|Breath|Swell", 0, false),
        integer("cc_beats", "CC Period", 1, 128, 16, " beats"),
        continuous("cc_depth", "CC Depth", 0, 1, 0.4f),
        continuous("cc_center", "CC Center", 0, 1, 0.5f),
        continuous("drift", "Drift", 0, 50, 0, " cents"),
    };
}

float laneDefaultFor(const juce::String& key, const LaneDefault& row, float constant)
{
    if (key == "on")
        return row.on ? 1.0f : 0.0f;
    if (key == "role")
        return float(row.role);
    if (key == "channel")
        return float(row.channel);
    if (key == "density")
        return row.density;
    if (key == "loop")
        return row.loop ? 1.0f : 0.0f;
    if (key == "loop_beats")
        return row.loopBeats;
    if (key == "echoes")
        return float(row.echoes);
    return constant;
}

std::vector<PDef> buildTable()
{
    std::vector<PDef> t;
    t.reserve(numParams);
    appendGlobals(t);
    const auto lane = laneTemplate();
    for (int n = 1; n <= numLanes; ++n)
    {
        const auto& row = laneDefaults()[size_t(n - 1)];
        const juce::String idPrefix = "l" + juce::String(n) + "_";
        const juce::String namePrefix = "Lane " + juce::String(n) + " ";
        for (const auto& key : lane)
        {
            PDef d = key;
            d.id = idPrefix + key.id;
            d.name = namePrefix + key.name;
            d.def = laneDefaultFor(key.id, row, key.def);
            t.push_back(d);
        }
    }
    jassert(int(t.size()) == numParams);
    return t;
}

juce::String generalNotation(double v)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", v);
    return text;
}
} // namespace

const std::vector<PDef>& params()
{
    static const std::vector<PDef> table = buildTable();
    return table;
}

const std::array<LaneDefault, numLanes>& laneDefaults()
{
    static const std::array<LaneDefault, numLanes> rows{ {
        { true, 0, 1, 0.5f, false, 23, 0 },
        { true, 1, 2, 0.5f, false, 29, 0 },
        { true, 2, 3, 0.35f, true, 17, 1 },
        { false, 3, 4, 0.4f, true, 13, 0 },
        { true, 4, 5, 0.3f, false, 31, 3 },
        { true, 5, 6, 0.4f, false, 37, 0 },
        { false, 6, 7, 0.5f, false, 19, 0 },
        { false, 4, 8, 0.2f, true, 41, 2 },
    } };
    return rows;
}

const std::array<const char*, numLaneParams>& laneKeys()
{
    static const std::array<const char*, numLaneParams> keys{
        "on",       "role",      "channel",    "octave",    "range",  "density",
        "length",   "velocity",  "vel_rand",   "prob",      "loop",   "loop_beats",
        "mutate",   "rate",      "eu_steps",   "eu_pulses", "eu_rot", "arp",
        "echoes",   "echo_time", "echo_decay", "follow",    "voices", "cc",
        "cc_shape", "cc_beats",  "cc_depth",   "cc_center", "drift",
    };
    return keys;
}

juce::String formatParam(const PDef& def, float v)
{
    if (def.isChoice())
    {
        const auto names = juce::StringArray::fromTokens(def.choices, "|", "");
        const int i = juce::jlimit(0, juce::jmax(def.steps - 1, 0), int(std::lroundf(v - def.min)));
        return i < names.size() ? names[i] : juce::String();
    }
    const int r = int(std::lroundf(v));
    if (def.id.endsWith("cc"))
        return r < 0 ? juce::String("Off") : "CC " + juce::String(r);
    if (def.id == "session")
        return r == 0 ? juce::String("Endless") : juce::String(r) + " min";
    if (def.id == "breath")
        return r == 0 ? juce::String("Off") : juce::String(r) + " /min";
    if (def.id.endsWith("octave"))
        return r > 0 ? "+" + juce::String(r) : juce::String(r);
    if (def.steps > 0)
        return juce::String(r) + def.unit;
    if (def.unit.isEmpty())
        return juce::String(std::lroundf(v * 100.0f)) + " %";

    const int decimals = def.max > 50 ? 0 : (def.max > 5 ? 1 : 2);
    if (decimals == 0)
        return generalNotation(double(v)) + def.unit;
    return juce::String(double(v), decimals) + def.unit;
}

int Ix::find(const juce::String& id)
{
    const auto& table = params();
    for (size_t p = 0; p < table.size(); ++p)
        if (table[p].id == id)
            return int(p);
    return -1;
}

const Ix& Ix::get()
{
    static const Ix ix = [] {
        Ix x{};
        int* globals[] = { &x.run,         &x.clock,       &x.run_stopped, &x.tempo,
                           &x.key,         &x.scale,       &x.density,     &x.motion,
                           &x.space,       &x.brightness,  &x.tension,     &x.chord_beats,
                           &x.color,       &x.progression, &x.seed,        &x.breath,
                           &x.session,     &x.fade_in,     &x.fade_out,    &x.gentle,
                           &x.fade_cc7,    &x.humanize,    &x.level,       &x.ref_pitch,
                           &x.tune_bend,   &x.bend_range,  &x.preview,     &x.preview_vol,
                           &x.preview_rev, &x.clock_out,   &x.link };
        static_assert(sizeof(globals) / sizeof(globals[0]) == numGlobalParams);
        for (int g = 0; g < numGlobalParams; ++g)
            *globals[g] = find(params()[size_t(g)].id);

        for (int n = 0; n < numLanes; ++n)
        {
            // Lane records are plain runs of ints in key order, so the keys index them directly.
            auto* fields = reinterpret_cast<int*>(&x.lane[size_t(n)]);
            static_assert(sizeof(Lane) == numLaneParams * sizeof(int));
            for (int k = 0; k < numLaneParams; ++k)
                fields[k] = find("l" + juce::String(n + 1) + "_" + laneKeys()[size_t(k)]);
        }
        return x;
    }();
    return ix;
}

void applyParams(const float* v, Generator& gen)
{
    const auto& ix = Ix::get();
    const auto flag = [v](int i) { return std::lroundf(v[i]) != 0; };
    const auto whole = [v](int i) { return int(std::lroundf(v[i])); };

    auto& g = gen.globals;
    g.run = flag(ix.run);
    g.clock = flag(ix.clock);
    g.run_stopped = flag(ix.run_stopped);
    g.tempo = v[ix.tempo];
    g.key = whole(ix.key);
    g.scale = whole(ix.scale);
    g.density = v[ix.density];
    g.motion = v[ix.motion];
    g.space = v[ix.space];
    g.brightness = v[ix.brightness];
    g.tension = v[ix.tension];
    g.chord_beats = v[ix.chord_beats];
    g.color = v[ix.color];
    g.progression = whole(ix.progression);
    g.seed = whole(ix.seed);
    g.breath = v[ix.breath];
    g.session = v[ix.session];
    g.fade_in = v[ix.fade_in];
    g.fade_out = v[ix.fade_out];
    g.gentle = flag(ix.gentle);
    g.fade_cc7 = flag(ix.fade_cc7);
    g.ref_pitch = v[ix.ref_pitch];
    g.bendRange = BR[size_t(juce::jlimit(0, 4, whole(ix.bend_range)))];
    g.tune_bend = flag(ix.tune_bend);
    g.humanize = v[ix.humanize];
    g.level = v[ix.level];

    for (size_t n = 0; n < size_t(numLanes); ++n)
    {
        const auto& x = ix.lane[n];
        auto& l = gen.lanes[n];
        l.on = flag(x.on);
        l.role = whole(x.role);
        l.channel = whole(x.channel);
        l.octave = whole(x.octave);
        l.range = whole(x.range);
        l.density = v[x.density];
        l.length = v[x.length];
        l.velocity = v[x.velocity];
        l.vel_rand = v[x.vel_rand];
        l.prob = v[x.prob];
        l.loop = flag(x.loop);
        l.loop_beats = v[x.loop_beats];
        l.mutate = v[x.mutate];
        l.rate = whole(x.rate);
        l.eu_steps = whole(x.eu_steps);
        l.eu_pulses = whole(x.eu_pulses);
        l.eu_rot = whole(x.eu_rot);
        l.arp = whole(x.arp);
        l.echoes = whole(x.echoes);
        l.echo_time = v[x.echo_time];
        l.echo_decay = v[x.echo_decay];
        l.follow = whole(x.follow);
        l.voices = whole(x.voices);
        l.cc = whole(x.cc);
        l.cc_shape = whole(x.cc_shape);
        l.cc_beats = v[x.cc_beats];
        l.cc_depth = v[x.cc_depth];
        l.cc_center = v[x.cc_center];
        l.drift = v[x.drift];
    }
}

std::vector<float> defaultValues()
{
    std::vector<float> values;
    for (const auto& p : params())
        values.push_back(p.def);
    return values;
}
} // namespace qd::vel
