#pragma once

// The parameter table: every setting of the system, declared once, with where its value lands in
// the engine's settings. The host layout, presets, state, value texts and the per-block transfer
// into the engine are all loops over this table.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd::vel
{
constexpr int numLanes = 8;
/** The lane of an event or record that no lane caused (all-notes-off, clock). */
constexpr uint8_t noLane = 255;

/** The ids of the global parameters in host order, and the keys of a lane's parameters (its
    ids are l<N>_<key>). Each is one row of the table; code names a parameter by these typed ids
    (`Global::tempo`, `LaneKey::loop_beats`), so a misspelt id does not compile. */
#define VELMORA_GLOBAL_PARAMETERS(X)                                                               \
    X(run)                                                                                         \
    X(clock)                                                                                       \
    X(run_stopped)                                                                                 \
    X(tempo)                                                                                       \
    X(key)                                                                                         \
    X(scale)                                                                                       \
    X(density)                                                                                     \
    X(motion)                                                                                      \
    X(space)                                                                                       \
    X(brightness)                                                                                  \
    X(tension)                                                                                     \
    X(chord_beats)                                                                                 \
    X(color)                                                                                       \
    X(progression)                                                                                 \
    X(seed)                                                                                        \
    X(breath)                                                                                      \
    X(session)                                                                                     \
    X(fade_in)                                                                                     \
    X(fade_out)                                                                                    \
    X(gentle)                                                                                      \
    X(fade_cc7)                                                                                    \
    X(humanize)                                                                                    \
    X(level)                                                                                       \
    X(ref_pitch)                                                                                   \
    X(tune_bend)                                                                                   \
    X(bend_range)                                                                                  \
    X(preview)                                                                                     \
    X(preview_vol)                                                                                 \
    X(preview_rev)                                                                                 \
    X(clock_out)                                                                                   \
    X(link)
#define VELMORA_LANE_PARAMETERS(X)                                                                 \
    X(on)                                                                                          \
    X(role)                                                                                        \
    X(channel)                                                                                     \
    X(octave)                                                                                      \
    X(range)                                                                                       \
    X(density)                                                                                     \
    X(length)                                                                                      \
    X(velocity)                                                                                    \
    X(vel_rand)                                                                                    \
    X(prob)                                                                                        \
    X(loop)                                                                                        \
    X(loop_beats)                                                                                  \
    X(mutate)                                                                                      \
    X(rate)                                                                                        \
    X(eu_steps)                                                                                    \
    X(eu_pulses)                                                                                   \
    X(eu_rot)                                                                                      \
    X(arp)                                                                                         \
    X(echoes)                                                                                      \
    X(echo_time)                                                                                   \
    X(echo_decay)                                                                                  \
    X(follow)                                                                                      \
    X(voices)                                                                                      \
    X(cc)                                                                                          \
    X(cc_shape)                                                                                    \
    X(cc_beats)                                                                                    \
    X(cc_depth)                                                                                    \
    X(cc_center)                                                                                   \
    X(drift)

#define VELMORA_ENUMERATOR(name) name,
enum class Global
{
    VELMORA_GLOBAL_PARAMETERS(VELMORA_ENUMERATOR) count
};
enum class LaneKey
{
    VELMORA_LANE_PARAMETERS(VELMORA_ENUMERATOR) count
};
#undef VELMORA_ENUMERATOR

/** The id of a global parameter, and the key of a lane parameter. Any thread. */
const char* idText(Global id);
const char* keyText(LaneKey key);

/** Table positions: the globals first, then each lane's rows in lane order. */
constexpr int indexOf(Global id)
{
    return int(id);
}
constexpr int indexOf(int lane, LaneKey key)
{
    return int(Global::count) + lane * int(LaneKey::count) + int(key);
}

enum class Role
{
    Drone,
    Pad,
    Melody,
    Arp,
    Cloud,
    Bass,
    Pulse
};
constexpr int numRoles = 7;

enum class Follow
{
    Chord,
    Scale,
    Root
};

enum class Progression
{
    SlowWalk,
    Drone,
    TwoChords
};

enum class ArpPattern
{
    Up,
    Down,
    UpDown,
    Random
};

/** Note values of the Arp and Pulse roles: 2 beats down to an eighth. */
enum class Rate
{
    Two,
    One,
    Half,
    Quarter,
    Eighth
};

enum class CcShape
{
    Sine,
    Drift,
    Breath,
    Swell
};

enum class Clock
{
    Free,
    Host
};

enum class LinkMode
{
    Off,
    Lead,
    Follow
};

/** The synth's pitch-bend range, as the `bend_range` choices list it. */
enum class BendRange
{
    Two,
    Three,
    Twelve,
    TwentyFour,
    FortyEight
};

/** Semitones of a bend range. */
int semitones(BendRange range);

/** The settings of one lane, as the engine reads them. */
struct LaneParams
{
    bool on = false;
    Role role = Role::Drone;
    int channel = 1;
    int octave = 0;
    int range = 19;
    float density = 0.5f;
    float length = 0.5f;
    float velocity = 0.6f;
    float vel_rand = 0.25f;
    float prob = 1.0f;
    bool loop = false;
    float loop_beats = 23.0f;
    float mutate = 0.15f;
    Rate rate = Rate::Half;
    int eu_steps = 8;
    int eu_pulses = 0;
    int eu_rot = 0;
    ArpPattern arp = ArpPattern::UpDown;
    int echoes = 0;
    float echo_time = 0.75f;
    float echo_decay = 0.55f;
    Follow follow = Follow::Chord;
    int voices = 4;
    int cc = -1;
    CcShape cc_shape = CcShape::Sine;
    float cc_beats = 16.0f;
    float cc_depth = 0.4f;
    float cc_center = 0.5f;
    float drift = 0.0f;
};

/** The global settings: those of the music, and those of the instance (preview, clock, link). */
struct GlobalParams
{
    bool run = false;
    Clock clock = Clock::Host;
    bool run_stopped = true;
    float tempo = 60.0f;
    int key = 2;
    int scale = 2;
    float density = 0.5f;
    float motion = 0.5f;
    float space = 0.5f;
    float brightness = 0.5f;
    float tension = 0.2f;
    float chord_beats = 16.0f;
    float color = 0.5f;
    Progression progression = Progression::SlowWalk;
    int seed = 1;
    float breath = 0.0f;
    float session = 0.0f;
    float fade_in = 20.0f;
    float fade_out = 60.0f;
    bool gentle = false;
    bool fade_cc7 = true;
    float humanize = 8.0f;
    float level = 0.85f;
    float ref_pitch = 440.0f;
    bool tune_bend = false;
    BendRange bend_range = BendRange::Two;
    bool preview = true;
    float preview_vol = 0.6f;
    float preview_rev = 0.6f;
    bool clock_out = false;
    LinkMode link = LinkMode::Off;
};

/** Everything one block plays with. */
struct Settings
{
    LaneParams lanes[numLanes];
    GlobalParams globals;
};

enum class ParamKind
{
    Choice,
    Integer,
    Continuous
};

/** How a value is written for the user. */
enum class ValueText
{
    Choice,           // the choice's name
    Number,           // a whole number and the unit
    Percent,          // 0 to 1 as a percentage
    Decimal,          // a continuous value with its unit, decimals by the size of the range
    ControllerNumber, // "Off" below 0, else "CC n"
    SessionLength,    // "Endless" for 0, else "n min"
    BreathRate,       // "Off" for 0, else "n /min"
    SignedNumber,     // "+n" above 0
};

/** One host parameter: everything the host, presets, the engine and the editor know about it. */
struct PDef
{
    std::string id;
    std::string name;
    ParamKind kind = ParamKind::Continuous;
    int steps = 0; // choices, max - min + 1 for integers, 0 for continuous values
    float min = 0.0f;
    float max = 1.0f;
    float def = 0.0f;
    std::string choices; // "A|B|C" for a choice parameter, empty otherwise
    std::string unit;    // suffix with its leading space, e.g. " BPM"
    bool noPreset = false;
    ValueText text = ValueText::Percent;
    int lane = -1; // 0..7 for a lane parameter
    /** What the setting does, in a few words for the editor's hover help; empty when the name
        says it all. Lane rows carry theirs here because the editor builds its Lanes page from
        the table; a global parameter's control is placed by hand with its own text. */
    std::string help;
    /** Stores a plain value into its field of the settings. */
    void (*apply)(Settings&, int lane, float value) = nullptr;

    /** The value the host parameter holds after being set to `plain`: clamped to the range,
        whole numbers rounded to even, and passed through the 0..1 range as the host does, so a
        value set here and one set through the host play alike. Any thread. */
    float hostValue(float plain) const;
    bool isChoice() const { return kind == ParamKind::Choice; }
    bool isInteger() const { return kind == ParamKind::Integer; }
    std::vector<std::string> choiceNames() const;
};

struct LaneDefault
{
    bool on;
    Role role;
    int channel;
    float density;
    bool loop;
    float loopBeats;
    int echoes;
};

/** The whole parameter table, built once, in host order. Any thread. */
const std::vector<PDef>& params();

/** Number of parameters of one lane. Any thread. */
int laneParamCount();

/** Number of global parameters; the lanes follow them in the table. Any thread. */
int globalParamCount();

const std::array<LaneDefault, numLanes>& laneDefaults();

/** The text shown for a plain value. Any thread. */
std::string formatParam(const PDef& def, float value);

/** Table positions by id; ids are looked up only off the audio thread. */
struct Ix
{
    /** Position of `id` in the table, or -1. Any thread. */
    static int find(std::string_view id);
    /** Position of lane parameter `key` of lane 0..7, or -1. Any thread. */
    static int lane(int lane, std::string_view key);
};

/** Copies one block's parameter snapshot (one value per table position) into the settings.
    Allocates nothing: the audio thread calls it once per block. */
void applyParams(const float* values, Settings& settings);

/** `values` (table order) with a preset applied: each setting the preset gives (`given` answers
    for an id) takes that value, each one it does not give or gives unreadably takes its default,
    and the instance's own settings keep theirs. Any thread. */
std::vector<float>
presetValues(std::vector<float> values,
             const std::function<std::optional<double>(const std::string&)>& given);

/** The table's default values in table order. Any thread. */
std::vector<float> defaultValues();

const char* roleName(Role role);
/** Middle of the role's register (MIDI note). */
int roleCenter(Role role);
} // namespace qd::vel
