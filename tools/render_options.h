#pragma once

// The command line of velmora-render: its options and their parsing, apart from the tool so
// the parser can be tested and fuzzed on its own.

#include <juce_core/juce_core.h>

#include <optional>
#include <utility>
#include <vector>

namespace qd::vel::render
{
/** A bad argument: status 2. */
struct UsageError
{
    juce::String message;
};

/** A parameter set to a plain value at a time, as a host's automation would. */
struct TimedSet
{
    double seconds;
    juce::String id;
    float value;
};

struct Options
{
    double seconds = 60;
    double sampleRate = 48000;
    int block = 512;
    std::vector<std::pair<juce::String, float>> sets;
    std::vector<TimedSet> timedSets;
    std::optional<double> hostBpm;
    juce::String eventsPath, midiPath, wavPath, statePathIn, statePathOut, preset;
    /** The folder of one audio and one MIDI file per lane; empty for none. */
    juce::String stemsDir;
    /** The stems' extension when it is not the mix's ("flac", ".ogg"); empty for the mix's. */
    juce::String stemsFormat;
    /** The lossy formats' quality, 0 to 10. */
    std::optional<double> quality;
    /** The integrated loudness to render the mix at, LUFS. */
    std::optional<double> loudness;
    /** Minutes to capture after the render (1, 2, 5 or 10); 0 for none. */
    int captureMinutes = 0;
    /** Where the capture goes; empty for the user's music folder's "Velmora". */
    juce::String captureDir;
    bool listParams = false;
    bool help = false;
    bool version = false;
    bool listPresets = false;
    juce::String formatRequest;
};

extern const char* const usage;
/** --help: what every option does. */
extern const char* const help;

/** The loudness targets --loudness accepts, LUFS. */
constexpr double minLoudness = -60, maxLoudness = -5;
/** The highest true peak a render brought to a loudness may reach, dBTP: headroom for the
    lossy encoders and the converters of the players. */
constexpr double maxTruePeak = -1;

/** The fastest tempo --host accepts, beats per minute. */
constexpr double maxHostBpm = 999;

/** One command-line argument as text; throws UsageError when its bytes are not UTF-8 (the
    framework's strings read past the end of a malformed sequence). */
juce::String argumentFromBytes(const char* bytes, size_t size);

/** The options of a command line; throws UsageError for a bad one. */
Options parse(const juce::StringArray& args);

/** ID=VALUE with a known id and a finite number; throws UsageError otherwise. */
std::pair<juce::String, float> parseAssignment(const juce::String& option,
                                               const juce::String& text);

/** A number in general notation ("%g"). */
juce::String number(double v);
} // namespace qd::vel::render
