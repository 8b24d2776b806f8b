/*
 * Builds the host parameter table from two declared row lists: the global rows once, then every
 * lane row repeated for each of numLanes lanes, each row carrying an apply function that writes a
 * float into Settings. params() builds the table once on first use. buildTable aborts unless each
 * row stands at its typed id's position, and it fills the scale choices from the scale table. The
 * rest works from the finished table: formatting a value as text, finding indices by id, applying
 * a value array to Settings, snapping values to host steps, and filling values from a preset or
 * from defaults.
 */
#include "engine/params.h"

#include "engine/harmony.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <type_traits>

namespace qd::vel
{
namespace
{
using Apply = void (*)(Settings&, int, float);

// Integer and choice values arrive as floats: whole numbers are rounded half away from zero.
template <class T>
void assign(T& field, float v)
{
    // A bool is true when the rounded value is nonzero, so 0.4 gives false and 0.5 or -0.6 give
    // true; an enum receives the rounded number as its underlying value.
    if constexpr (std::is_same_v<T, bool>)
        field = std::lroundf(v) != 0;
    else if constexpr (std::is_same_v<T, float>)
        field = v;
    else if constexpr (std::is_same_v<T, int> || std::is_enum_v<T>)
        field = T(std::lroundf(v));
}

// Member is a pointer to a GlobalParams field, so each field gets its own plain function that fits
// the Apply pointer type; the lane argument is ignored.
template <auto Member>
void toGlobal(Settings& s, int, float v)
{
    assign(s.globals.*Member, v);
}

template <auto Member>
void toLane(Settings& s, int lane, float v)
{
    // The lane index comes from applyParams as the row's lane, at least 0.
    assign(s.lanes[lane].*Member, v);
}

/** One row of the table as it is declared; lane rows are repeated for every lane. */
struct Row
{
    /** The id (a global's) or key (a lane's), and its position among its kind's rows. */
    const char* key;
    // buildTable requires this to equal the row's index in its list.
    int position;
    const char* name;
    ParamKind kind;
    // Plain values in the row's own unit; lane rows may have their default replaced per lane
    // through laneDefault.
    float min, max, def;
    const char* unit;
    const char* choices;
    // Selects how formatParam turns a value into text.
    ValueText text;
    // True for instance settings, which presetValues leaves at their current value.
    bool noPreset;
    Apply apply;
    /** The lane's own default, where lanes differ. */
    float (*laneDefault)(const LaneDefault&) = nullptr;
    /** The hover help of the row's controls. */
    const char* help = "";
};

// One more than the number of bars: "Off|On" gives 2 and "Stopped|Playing|Other" would give 3.
int countChoices(const char* choices)
{
    return int(std::count(choices, choices + std::char_traits<char>::length(choices), '|')) + 1;
}

/** A row's id and position from its typed id, so that the typed ids and the rows cannot drift
    apart (buildTable checks that every row stands at its id's position). */
struct Key
{
    const char* text;
    int position;
    // These constructors take part in implicit conversion, so choice, integer and continuous
    // accept either a Global or a LaneKey.
    Key(Global id) : text(idText(id)), position(int(id)) {}
    Key(LaneKey key) : text(keyText(key)), position(int(key)) {}
};

Row choice(Key key, const char* name, const char* choices, float def, bool noPreset, Apply apply)
{
    // A choice runs from 0 to one less than its count, so "Off|On" gives 0..1 and the bend range
    // list gives 0..4.
    return { key.text, key.position,
             name,     ParamKind::Choice,
             0,        float(countChoices(choices) - 1),
             def,      "",
             choices,  ValueText::Choice,
             noPreset, apply };
}

Row integer(Key key, const char* name, int min, int max, int def, const char* unit, Apply apply,
            ValueText text = ValueText::Number, bool noPreset = false)
{
    return { key.text, key.position, name, ParamKind::Integer, float(min), float(max), float(def),
             unit,     "",           text, noPreset,           apply };
}

Row continuous(Key key, const char* name, float min, float max, float def, const char* unit,
               Apply apply, bool noPreset = false)
{
    // An empty unit shows as a percentage and any other unit as a decimal: Density shows "50 %",
    // Tempo shows "60 BPM".
    const auto text = *unit == 0 ? ValueText::Percent : ValueText::Decimal;
    return { key.text, key.position, name, ParamKind::Continuous, min, max, def, unit, "",
             text,     noPreset,     apply };
}

Row perLane(Row row, float (*laneDefault)(const LaneDefault&))
{
    // buildTable calls this function with each lane's LaneDefault in place of the shared default.
    row.laneDefault = laneDefault;
    return row;
}

/** A row with the hover help the editor shows for its controls. */
Row helped(Row row, const char* help)
{
    row.help = help;
    return row;
}

// preset and instance fill the noPreset argument: instance rows are skipped by presetValues,
// preset rows are set by it.
constexpr const char* offOn = "Off|On";
constexpr bool preset = false;
constexpr bool instance = true; // a setting of the instance, which presets leave alone

const std::vector<Row>& globalRows()
{
    using G = GlobalParams;
    // Built on the first call; the order must match Global's enumerators or buildTable aborts.
    static const std::vector<Row> rows{
        choice(Global::run, "Play", "Stopped|Playing", 0, instance, toGlobal<&G::run>),
        choice(Global::clock, "Clock", "Free|Host", 1, instance, toGlobal<&G::clock>),
        choice(Global::run_stopped, "Play With Host Stopped", offOn, 1, instance,
               toGlobal<&G::run_stopped>),
        continuous(Global::tempo, "Tempo", 20, 140, 60, " BPM", toGlobal<&G::tempo>),
        choice(Global::key, "Key", "C|C#|D|Eb|E|F|F#|G|Ab|A|Bb|B", 2, preset, toGlobal<&G::key>),
        choice(Global::scale, "Scale", "", 2, preset, toGlobal<&G::scale>), // names from the scales
        continuous(Global::density, "Density", 0, 1, 0.5f, "", toGlobal<&G::density>),
        continuous(Global::motion, "Motion", 0, 1, 0.5f, "", toGlobal<&G::motion>),
        continuous(Global::space, "Space", 0, 1, 0.5f, "", toGlobal<&G::space>),
        continuous(Global::brightness, "Brightness", 0, 1, 0.5f, "", toGlobal<&G::brightness>),
        continuous(Global::tension, "Tension", 0, 1, 0.2f, "", toGlobal<&G::tension>),
        integer(Global::chord_beats, "Chord Length", 2, 64, 16, " beats",
                toGlobal<&G::chord_beats>),
        continuous(Global::color, "Chord Color", 0, 1, 0.5f, "", toGlobal<&G::color>),
        choice(Global::progression, "Progression", "Slow walk|Drone|Two chords", 0, preset,
               toGlobal<&G::progression>),
        integer(Global::seed, "Variation", 1, 9999, 1, "", toGlobal<&G::seed>),
        integer(Global::breath, "Breathing", 0, 12, 0, " /min", toGlobal<&G::breath>,
                ValueText::BreathRate),
        integer(Global::session, "Session", 0, 120, 0, " min", toGlobal<&G::session>,
                ValueText::SessionLength),
        continuous(Global::fade_in, "Fade In", 0, 120, 20, " s", toGlobal<&G::fade_in>),
        continuous(Global::fade_out, "Fade Out", 0, 300, 60, " s", toGlobal<&G::fade_out>),
        choice(Global::gentle, "Gentle", offOn, 0, preset, toGlobal<&G::gentle>),
        choice(Global::fade_cc7, "Fade With CC7", offOn, 1, preset, toGlobal<&G::fade_cc7>),
        continuous(Global::humanize, "Humanize", 0, 30, 8, " ms", toGlobal<&G::humanize>),
        continuous(Global::level, "Level", 0, 1, 0.85f, "", toGlobal<&G::level>, instance),
        continuous(Global::ref_pitch, "Reference Pitch", 415, 466, 440, " Hz",
                   toGlobal<&G::ref_pitch>, instance),
        choice(Global::tune_bend, "Tune By Pitch Bend", offOn, 0, instance,
               toGlobal<&G::tune_bend>),
        choice(Global::bend_range, "Synth Bend Range", "2|3|12|24|48", 0, instance,
               toGlobal<&G::bend_range>),
        choice(Global::preview, "Preview Sound", offOn, 1, instance, toGlobal<&G::preview>),
        continuous(Global::preview_vol, "Preview Volume", 0, 1, 0.6f, "", toGlobal<&G::preview_vol>,
                   instance),
        continuous(Global::preview_rev, "Preview Reverb", 0, 1, 0.6f, "", toGlobal<&G::preview_rev>,
                   instance),
        choice(Global::clock_out, "MIDI Clock Out", offOn, 0, instance, toGlobal<&G::clock_out>),
        choice(Global::link, "Link", "Off|Lead|Follow", 0, instance, toGlobal<&G::link>),
    };
    return rows;
}

// A lane row's help is the hover help of its controls on the Lanes page, which is built from these
// rows: a new lane row shows there with its help and nothing more to do.
const std::vector<Row>& laneRows()
{
    using L = LaneParams;
    using D = LaneDefault;
    // Same rule as the global rows: the order must match LaneKey's enumerators.
    static const std::vector<Row> rows{
        perLane(choice(LaneKey::on, "On", offOn, 0, preset, toLane<&L::on>),
                [](const D& d) { return d.on ? 1.0f : 0.0f; }),
        helped(perLane(choice(LaneKey::role, "Role", "Drone|Pad|Melody|Arp|Cloud|Bass|Pulse", 0,
                              preset, toLane<&L::role>),
                       [](const D& d) { return float(d.role); }),
               "drone, pad, melody, arpeggio, cloud, bass or pulse"),
        perLane(integer(LaneKey::channel, "Channel", 1, 16, 1, "", toLane<&L::channel>),
                [](const D& d) { return float(d.channel); }),
        integer(LaneKey::octave, "Octave", -3, 3, 0, "", toLane<&L::octave>,
                ValueText::SignedNumber),
        helped(integer(LaneKey::range, "Range", 4, 48, 19, " st", toLane<&L::range>),
               "how far notes may spread, in semitones"),
        perLane(continuous(LaneKey::density, "Density", 0, 1, 0.5f, "", toLane<&L::density>),
                [](const D& d) { return d.density; }),
        helped(continuous(LaneKey::length, "Length", 0, 1, 0.5f, "", toLane<&L::length>),
               "note length"),
        continuous(LaneKey::velocity, "Velocity", 0, 1, 0.6f, "", toLane<&L::velocity>),
        continuous(LaneKey::vel_rand, "Velocity Random", 0, 1, 0.25f, "", toLane<&L::vel_rand>),
        helped(continuous(LaneKey::prob, "Probability", 0, 1, 1, "", toLane<&L::prob>),
               "chance that each note plays"),
        helped(perLane(choice(LaneKey::loop, "Loop", offOn, 0, preset, toLane<&L::loop>),
                       [](const D& d) { return d.loop ? 1.0f : 0.0f; }),
               "record a phrase and repeat it (Ambrel's tape loops); different lengths per lane "
               "rarely line up"),
        helped(perLane(integer(LaneKey::loop_beats, "Loop Length", 2, 128, 23, " beats",
                               toLane<&L::loop_beats>),
                       [](const D& d) { return d.loopBeats; }),
               "beats; prime numbers (13, 17, 23...) keep lanes out of sync for a long time"),
        helped(continuous(LaneKey::mutate, "Mutate", 0, 1, 0.15f, "", toLane<&L::mutate>),
               "chance that a looped note changes each pass"),
        helped(choice(LaneKey::rate, "Rate", "2|1|1/2|1/4|1/8", 2, preset, toLane<&L::rate>),
               "step length for arpeggio and pulse"),
        integer(LaneKey::eu_steps, "Euclid Steps", 1, 32, 8, "", toLane<&L::eu_steps>),
        helped(integer(LaneKey::eu_pulses, "Euclid Pulses", 0, 32, 0, "", toLane<&L::eu_pulses>),
               "0 = random hits by density"),
        integer(LaneKey::eu_rot, "Euclid Rotate", 0, 31, 0, "", toLane<&L::eu_rot>),
        choice(LaneKey::arp, "Arp Pattern", "Up|Down|Up-down|Random", 2, preset, toLane<&L::arp>),
        helped(perLane(integer(LaneKey::echoes, "Echoes", 0, 8, 0, "", toLane<&L::echoes>),
                       [](const D& d) { return float(d.echoes); }),
               "MIDI repeats with falling velocity"),
        continuous(LaneKey::echo_time, "Echo Time", 0.125f, 4, 0.75f, " beats",
                   toLane<&L::echo_time>),
        continuous(LaneKey::echo_decay, "Echo Decay", 0, 0.95f, 0.55f, "", toLane<&L::echo_decay>),
        helped(choice(LaneKey::follow, "Follow", "Chord|Scale|Root", 0, preset, toLane<&L::follow>),
               "chord tones, any scale tone, or root and fifth"),
        helped(integer(LaneKey::voices, "Voices", 1, 8, 4, "", toLane<&L::voices>),
               "notes per pad chord"),
        helped(integer(LaneKey::cc, "CC Number", -1, 127, -1, "", toLane<&L::cc>,
                       ValueText::ControllerNumber),
               "a slow curve on this controller (74 is often the filter)"),
        helped(choice(LaneKey::cc_shape, "CC Shape", "Sine|Drift|Breath|Swell", 0, preset,
                      toLane<&L::cc_shape>),
               "sine, random drift, breathing, or swell with the notes"),
        integer(LaneKey::cc_beats, "CC Period", 1, 128, 16, " beats", toLane<&L::cc_beats>),
        continuous(LaneKey::cc_depth, "CC Depth", 0, 1, 0.4f, "", toLane<&L::cc_depth>),
        continuous(LaneKey::cc_center, "CC Center", 0, 1, 0.5f, "", toLane<&L::cc_center>),
        helped(continuous(LaneKey::drift, "Drift", 0, 50, 0, " cents", toLane<&L::drift>),
               "slow pitch bend wander, like an analog oscillator"),
    };
    return rows;
}

PDef definitionOf(const Row& row)
{
    PDef d;
    d.id = row.key;
    d.name = row.name;
    d.kind = row.kind;
    d.min = row.min;
    d.max = row.max;
    d.def = row.def;
    d.unit = row.unit;
    d.choices = row.choices;
    d.noPreset = row.noPreset;
    d.text = row.text;
    d.apply = row.apply;
    d.help = row.help;
    // Integer and choice rows count their whole values: Channel 1..16 has 16 steps, Octave -3..3
    // has 7, and a continuous row has 0.
    d.steps = row.kind == ParamKind::Continuous ? 0 : int(std::lround(row.max - row.min)) + 1;
    return d;
}

std::vector<PDef> buildTable()
{
    std::vector<PDef> t;
    // True only when the list has exactly count rows and row i declares position i.
    const auto inPlace = [](const std::vector<Row>& rows, int count) {
        bool ok = int(rows.size()) == count;
        for (size_t i = 0; ok && i < rows.size(); ++i)
            ok = rows[i].position == int(i);
        return ok;
    };
    if (!inPlace(globalRows(), int(Global::count)) || !inPlace(laneRows(), int(LaneKey::count)))
        std::abort(); // a row out of its typed id's place: the host layout would be wrong
    for (const auto& row : globalRows())
        t.push_back(definitionOf(row));

    // The scale choices are the scale table's names, however many it has.
    auto& scale = t[size_t(indexOf(Global::scale))];
    scale.choices.clear();
    for (const auto& s : scales())
        scale.choices += (scale.choices.empty() ? "" : "|") + std::string(s.name);
    // With N scale names the row takes values 0..N-1.
    scale.steps = int(scales().size());
    scale.max = float(scale.steps - 1);

    // Lane rows follow the global rows lane by lane, so lane n's block starts at
    // globalParamCount() + n * laneParamCount().
    for (int n = 0; n < numLanes; ++n)
    {
        const auto& lane = laneDefaults()[size_t(n)];
        const std::string number = std::to_string(n + 1);
        for (const auto& row : laneRows())
        {
            PDef d = definitionOf(row);
            // For lane index 0 and a key k this gives the id "l1_" followed by k and the name
            // "Lane 1 " followed by the row's name.
            d.id = "l" + number + "_" + row.key;
            d.name = "Lane " + number + " " + row.name;
            d.lane = n;
            if (row.laneDefault != nullptr)
                d.def = row.laneDefault(lane);
            t.push_back(std::move(d));
        }
    }
    return t;
}

std::string generalNotation(double v)
{
    char text[32];
    // %g keeps up to six significant digits and drops trailing zeros: 60 gives "60" and 440.5
    // gives "440.5".
    std::snprintf(text, sizeof(text), "%g", v);
    return text;
}

std::string fixed(double v, int decimals)
{
    char text[48];
    std::snprintf(text, sizeof(text), "%.*f", decimals, v);
    return text;
}
} // namespace

const char* idText(Global id)
{
// Stringizes each entry of the parameter list macro, so the names come out in the same order as
// the enumerators built from that list.
#define VELMORA_NAME(name) #name,
    static const char* const names[] = { VELMORA_GLOBAL_PARAMETERS(VELMORA_NAME) };
    // An id outside the range is clamped to the first or last name.
    return names[std::clamp(int(id), 0, int(Global::count) - 1)];
}

const char* keyText(LaneKey key)
{
    static const char* const names[] = { VELMORA_LANE_PARAMETERS(VELMORA_NAME) };
#undef VELMORA_NAME
    return names[std::clamp(int(key), 0, int(LaneKey::count) - 1)];
}

int semitones(BendRange range)
{
    // Same order as the "2|3|12|24|48" choices of the bend range row, so choice index 2 gives 12
    // semitones.
    static constexpr int table[] = { 2, 3, 12, 24, 48 };
    return table[std::clamp(int(range), 0, 4)];
}

std::vector<std::string> PDef::choiceNames() const
{
    std::vector<std::string> names;
    if (choices.empty())
        return names;
    size_t start = 0;
    // Splits at each bar: "Off|On" gives "Off" and "On", and "a||b" gives an empty middle name.
    for (size_t bar; (bar = choices.find('|', start)) != std::string::npos; start = bar + 1)
        names.push_back(choices.substr(start, bar - start));
    names.push_back(choices.substr(start));
    return names;
}

const std::vector<PDef>& params()
{
    // Built once, on the first call; C++ initialises a function-local static only once even when
    // several threads call at the same time.
    static const std::vector<PDef> table = buildTable();
    return table;
}

int laneParamCount()
{
    return int(laneRows().size());
}

int globalParamCount()
{
    return int(globalRows().size());
}

const std::array<LaneDefault, numLanes>& laneDefaults()
{
    // One entry per lane, in lane order; buildTable passes entry n to the perLane functions for
    // lane n's defaults.
    static const std::array<LaneDefault, numLanes> rows{ {
        { true, Role::Drone, 1, 0.5f, false, 23, 0 },
        { true, Role::Pad, 2, 0.5f, false, 29, 0 },
        { true, Role::Melody, 3, 0.35f, true, 17, 1 },
        { false, Role::Arp, 4, 0.4f, true, 13, 0 },
        { true, Role::Cloud, 5, 0.3f, false, 31, 3 },
        { true, Role::Bass, 6, 0.4f, false, 37, 0 },
        { false, Role::Pulse, 7, 0.5f, false, 19, 0 },
        { false, Role::Cloud, 8, 0.2f, true, 41, 2 },
    } };
    return rows;
}

std::string formatParam(const PDef& def, float v)
{
    const int r = int(std::lroundf(v));
    switch (def.text)
    {
        case ValueText::Choice:
        {
            const auto names = def.choiceNames();
            // The index counts from the row's minimum and is clamped to the step range: on the Key
            // row 2.4 gives 2, "D"; an index past the list gives empty text.
            const int i = std::clamp(int(std::lroundf(v - def.min)), 0, std::max(def.steps - 1, 0));
            return i < int(names.size()) ? names[size_t(i)] : std::string();
        }
        // -1 shows "Off" and 74 shows "CC 74".
        case ValueText::ControllerNumber: return r < 0 ? "Off" : "CC " + std::to_string(r);
        case ValueText::SessionLength: return r == 0 ? "Endless" : std::to_string(r) + " min";
        case ValueText::BreathRate: return r == 0 ? "Off" : std::to_string(r) + " /min";
        // Positive values get a plus sign: 2 shows "+2", 0 shows "0" and -2 shows "-2".
        case ValueText::SignedNumber: return (r > 0 ? "+" : "") + std::to_string(r);
        case ValueText::Number: return std::to_string(r) + def.unit;
        // 0.85 shows "85 %".
        case ValueText::Percent: return std::to_string(std::lroundf(v * 100.0f)) + " %";
        case ValueText::Decimal:
        {
            // Decimals depend on the row's maximum: Tempo (max 140) prints with %g as "60 BPM",
            // Humanize (max 30) as "8.0 ms", Echo Time (max 4) as "0.75 beats".
            const int decimals = def.max > 50 ? 0 : (def.max > 5 ? 1 : 2);
            return (decimals == 0 ? generalNotation(double(v)) : fixed(double(v), decimals))
                   + def.unit;
        }
    }
    return {};
}

// A linear search over the whole table; -1 when no id matches.
int Ix::find(std::string_view id)
{
    const auto& table = params();
    for (size_t p = 0; p < table.size(); ++p)
        if (table[p].id == id)
            return int(p);
    return -1;
}

int Ix::lane(int lane, std::string_view key)
{
    if (lane < 0 || lane >= numLanes)
        return -1;
    // Matches the bare key text, then computes the index for that lane through indexOf.
    for (int k = 0; k < int(LaneKey::count); ++k)
        if (key == keyText(LaneKey(k)))
            return indexOf(lane, LaneKey(k));
    return -1;
}

// values must hold one value per table row, in table order.
void applyParams(const float* values, Settings& settings)
{
    const auto& table = params();
    for (size_t p = 0; p < table.size(); ++p)
    {
        const PDef& d = table[p];
        // A choice outside its list would be a value no enum names: keep it on the list.
        const float v = d.isChoice() ? std::clamp(values[p], d.min, d.max) : values[p];
        // A negative lane is passed as 0, which toGlobal ignores.
        d.apply(settings, std::max(d.lane, 0), v);
    }
}

float PDef::hostValue(float plain) const
{
    // The same float steps as the host parameter's range: snap, to 0..1, back, snap again.
    const auto clamp = [](float lo, float hi, float v) {
        return v <= lo ? lo : (v >= hi ? hi : v);
    };
    const auto whole = [&](float v) { return float(std::nearbyint(double(clamp(min, max, v)))); };
    const auto snap = [&](float v) {
        return kind == ParamKind::Continuous ? clamp(min, max, v) : whole(v);
    };
    // Maps the snapped value to 0..1 the way the host's normalized range does, and clamps it
    // there.
    const float proportion = clamp(0.0f, 1.0f, (snap(plain) - min) / (max - min));
    // Example on Octave (-3..3): plain 1.6 snaps to 2, gives a proportion of 5/6, comes back near
    // 2 and snaps again to exactly 2; Tempo 200 clamps to 140 and returns 140.
    const float back = kind == ParamKind::Continuous
                           ? min + (max - min) * proportion
                           : clamp(min, max, proportion * (max - min) + min);
    return snap(back);
}

std::vector<float>
presetValues(std::vector<float> values,
             const std::function<std::optional<double>(const std::string&)>& given)
{
    const auto& table = params();
    // Only as many entries as both the table and the given values have; values past the table stay
    // as they are.
    for (size_t i = 0; i < table.size() && i < values.size(); ++i)
        if (!table[i].noPreset) // instance settings keep their values
            values[i] = float(given(table[i].id).value_or(table[i].def));
    return values;
}

std::vector<float> defaultValues()
{
    std::vector<float> values;
    // One value per table row, in table order, so the result fits applyParams and presetValues.
    for (const auto& p : params())
        values.push_back(p.def);
    return values;
}

const char* roleName(Role role)
{
    static const char* const names[] = {
        "Drone", "Pad", "Melody", "Arp", "Cloud", "Bass", "Pulse"
    };
    // A role outside the range is clamped to the first or last name.
    return names[std::clamp(int(role), 0, numRoles - 1)];
}

int roleCenter(Role role)
{
    static const int centres[] = { 43, 60, 69, 72, 79, 36, 60 };
    // Indexed in the same role order as roleName, with out-of-range roles clamped.
    return centres[std::clamp(int(role), 0, numRoles - 1)];
}
} // namespace qd::vel
