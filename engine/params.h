#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <vector>

namespace qd::vel
{
class Generator;

/** One host parameter: everything the host, presets, the engine and the editor know about it. */
struct PDef
{
    juce::String id;
    juce::String name;
    int steps = 0; // choices, max - min + 1 for integers, 0 for continuous values
    float min = 0.0f;
    float max = 1.0f;
    float def = 0.0f;
    juce::String choices; // "A|B|C" for a choice parameter, empty otherwise
    juce::String unit;    // suffix with its leading space, e.g. " BPM"
    bool noPreset = false;

    bool isChoice() const { return choices.isNotEmpty(); }
    bool isInteger() const { return !isChoice() && steps > 0; }
};

struct LaneDefault
{
    bool on;
    int role;
    int channel;
    float density;
    bool loop;
    float loopBeats;
    int echoes;
};

constexpr int numLanes = 8;
constexpr int numGlobalParams = 31;
constexpr int numLaneParams = 29;
constexpr int numParams = numGlobalParams + numLanes * numLaneParams;

/** The whole parameter table, built once, in host order. */
const std::vector<PDef>& params();

const std::array<LaneDefault, numLanes>& laneDefaults();

/** The lane keys in table order ("on", "role", ..., "drift"). */
const std::array<const char*, numLaneParams>& laneKeys();

juce::String formatParam(const PDef& def, float value);

/** Synth pitch-bend ranges in semitones, matching the choices of `bend_range`. */
constexpr std::array<int, 5> BR{ 2, 3, 12, 24, 48 };

/** Table position of every parameter, so the audio thread never looks an id up. */
struct Ix
{
    struct Lane
    {
        int on, role, channel, octave, range, density, length, velocity, vel_rand, prob, loop,
            loop_beats, mutate, rate, eu_steps, eu_pulses, eu_rot, arp, echoes, echo_time,
            echo_decay, follow, voices, cc, cc_shape, cc_beats, cc_depth, cc_center, drift;
    };

    int run, clock, run_stopped, tempo, key, scale, density, motion, space, brightness, tension,
        chord_beats, color, progression, seed, breath, session, fade_in, fade_out, gentle, fade_cc7,
        humanize, level, ref_pitch, tune_bend, bend_range, preview, preview_vol, preview_rev,
        clock_out, link;
    std::array<Lane, numLanes> lane;

    static const Ix& get();

    /** Position of `id` in the table, or -1. */
    static int find(const juce::String& id);
};

struct LaneParams
{
    bool on = false;
    int role = 0;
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
    int rate = 2;
    int eu_steps = 8;
    int eu_pulses = 0;
    int eu_rot = 0;
    int arp = 2;
    int echoes = 0;
    float echo_time = 0.75f;
    float echo_decay = 0.55f;
    int follow = 0;
    int voices = 4;
    int cc = -1;
    int cc_shape = 0;
    float cc_beats = 16.0f;
    float cc_depth = 0.4f;
    float cc_center = 0.5f;
    float drift = 0.0f;
};

struct GlobalParams
{
    bool run = false;
    bool clock = true;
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
    int progression = 0;
    int seed = 1;
    float breath = 0.0f;
    float session = 0.0f;
    float fade_in = 20.0f;
    float fade_out = 60.0f;
    bool gentle = false;
    bool fade_cc7 = true;
    float ref_pitch = 440.0f;
    int bendRange = 2;
    bool tune_bend = false;
    float humanize = 8.0f;
    float level = 0.85f;
};

/** Copies one block's parameter snapshot (one value per table position) into the generator. */
void applyParams(const float* values, Generator& gen);

/** The table's default values in table order. */
std::vector<float> defaultValues();
} // namespace qd::vel
