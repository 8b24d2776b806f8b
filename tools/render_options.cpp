/*
 * Turns velmora-render's command line into an Options value and throws UsageError, carrying the
 * message to show, for the first bad argument. parse walks the arguments once. Each option reads
 * its value through a lambda that consumes the next argument, and numbers, ID=VALUE pairs and
 * output paths go through shared checks. Checks between options come after the loop, so they hold
 * whatever order the options were given in. argumentFromBytes checks each raw argument before it
 * becomes a string.
 */
#include "tools/render_options.h"

#include "engine/params.h"
#include "plugin/input_checks.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace qd::vel::render
{
const char* const usage =
    "usage: velmora-render [--seconds S] [--sample-rate R] [--block N] [--set ID=VALUE]...\n"
    "                      [--at SECONDS ID=VALUE]...\n"
    "                      [--host BPM] [--preset INDEX|NAME] [--state-in FILE]\n"
    "                      [--events FILE] [--midi FILE] [--wav FILE] [--state-out FILE]\n"
    "                      [--stems DIR [--stems-format EXT]] [--quality Q] [--loudness LUFS]\n"
    "                      [--capture MINUTES [--capture-dir DIR]]\n"
    "       velmora-render --list-params | --list-presets | --format ID=VALUE\n"
    "       velmora-render --help | --version\n";

// The ranges quoted here are the ones parse enforces: sample rate 1000 to 1536000, host 1 to
// maxHostBpm, quality 0 to 10, loudness minLoudness to maxLoudness, capture 1, 2, 5 or 10.
const char* const help =
    "Plays Velmora with a simulated host, faster than real time, and writes what it played.\n"
    "\n"
    "  --seconds S            length to render (default 60)\n"
    "  --sample-rate R        sample rate, 1000 to 1536000 (default 48000)\n"
    "  --block N              samples per block (default 512)\n"
    "  --set ID=VALUE         a parameter's plain value before the first block (repeatable)\n"
    "  --at SECONDS ID=VALUE  a parameter's value from the first block at or after SECONDS\n"
    "  --preset INDEX|NAME    a preset: its position in --list-presets, or its name (factory\n"
    "                         presets first; User/NAME for a user preset)\n"
    "  --state-in FILE        restore a saved plug-in state first\n"
    "  --host BPM             a host playing at BPM (1 to 999) from the start\n"
    "  --events FILE          every MIDI event, one a line: sample, status, data1, data2\n"
    "  --midi FILE            the same as a Standard MIDI File\n"
    "  --wav FILE             the preview's sound in the format of FILE's extension: .wav\n"
    "                         (24-bit, also for a name without one), .flac (24-bit), .ogg\n"
    "                         (Vorbis), .opus or .mp3\n"
    "  --audio FILE           the same as --wav\n"
    "  --stems DIR            for each lane that plays, its sound alone (\"Lane 1 Drone.flac\")\n"
    "                         and its MIDI (\"Lane 1 Drone.mid\") in the folder DIR\n"
    "  --stems-format EXT     the stems' format, when not the one of --wav (default .wav)\n"
    "  --quality Q            quality of .ogg, .opus and .mp3, 0 to 10 (higher is better)\n"
    "  --loudness LUFS        render the mix at this integrated loudness, -60 to -5, with a\n"
    "                         true peak of at most -1 dBTP (renders twice)\n"
    "  --state-out FILE       the plug-in state after the render\n"
    "  --capture MINUTES      save the last 1, 2, 5 or 10 minutes of notes as a MIDI file\n"
    "  --capture-dir DIR      the folder for --capture (default: Velmora in your music folder)\n"
    "  --list-params          every parameter, its range and default\n"
    "  --list-presets         every preset with its position and category\n"
    "  --format ID=VALUE      the text the parameter shows for that value\n"
    "  --help                 this text\n"
    "  --version              the version\n"
    "\n"
    "An output FILE of - is the standard output. A render with sound reports the mix's\n"
    "integrated loudness, loudness range and true peak (EBU R128) on the standard error.\n"
    "Status: 0 done, 1 a file could not be read or written, 2 a bad argument.\n";

juce::String number(double v)
{
    // %g prints at most six significant digits, so 999 gives "999" and 1e16 gives "1e+16". 32
    // bytes hold any double in that form, the longest being about 13 characters such as
    // "-1.79769e+308".
    char text[32];
    std::snprintf(text, sizeof(text), "%g", v);
    return text;
}

double parseNumber(const juce::String& option, const juce::String& text)
{
    // Surrounding spaces are trimmed before strtod, but the error message quotes the text as it
    // was given.
    const auto t = text.trim();
    char* end = nullptr;
    const double v = std::strtod(t.toRawUTF8(), &end);
    // The number must use up the whole trimmed text: "12abc" stops at 'a' and is refused. An empty
    // text is refused. "inf" and "nan" parse, but they fail the isfinite test.
    if (t.isEmpty() || end == nullptr || *end != 0 || !std::isfinite(v))
        throw UsageError{ option + ": '" + text + "' is not a number" };
    return v;
}

std::pair<juce::String, float> parseAssignment(const juce::String& option, const juce::String& text)
{
    // Only the first '=' splits the text, so in "gain=1=2" the value is "1=2", which parseNumber
    // then refuses.
    if (!text.contains("="))
        throw UsageError{ option + ": expected ID=VALUE, got '" + text + "'" };
    const auto id = text.upToFirstOccurrenceOf("=", false, false).trim();
    // A negative index from the parameter lookup means no parameter has this trimmed id.
    if (qd::vel::Ix::find(id.toStdString()) < 0)
        throw UsageError{ option + ": unknown parameter id '" + id + "'" };
    return { id, float(parseNumber(option, text.fromFirstOccurrenceOf("=", false, false))) };
}

juce::String argumentFromBytes(const char* bytes, size_t size)
{
    // fromUTF8 takes an int length, so a longer argument is refused before the conversion.
    // Malformed bytes are refused before the framework's string reads them.
    if (size > size_t(std::numeric_limits<int>::max()) || !input_checks::isStrictUtf8(bytes, size))
        throw UsageError{ "an argument is not UTF-8 text" };
    return juce::String::fromUTF8(bytes, int(size));
}

namespace
{
/** An output's path: "-" is the standard output; an empty one is refused rather than ignored. */
juce::String outputPath(const juce::String& option, const juce::String& path)
{
    // Only an empty path is refused here; "-" passes through unchanged and means the standard
    // output.
    if (path.isEmpty())
        throw UsageError{ option + " needs a file name ('-' for the standard output)" };
    return path;
}
} // namespace

Options parse(const juce::StringArray& args)
{
    // A single-valued option given twice keeps its last value. --set and --at collect every
    // occurrence, in order.
    Options o;
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        // Calling value() moves i past the option's value, so the loop does not read it again as
        // an option. An option in last place has no value and is refused.
        const auto value = [&]() -> juce::String {
            if (i + 1 >= args.size())
                throw UsageError{ a + " needs a value" };
            return args[++i];
        };
        if (a == "--seconds")
        {
            o.seconds = parseNumber(a, value());
            // Zero and negatives are refused; NaN never gets here, because parseNumber refuses it.
            if (o.seconds <= 0)
                throw UsageError{ "--seconds must be positive" };
        }
        else if (a == "--sample-rate")
        {
            o.sampleRate = parseNumber(a, value());
            if (o.sampleRate < 1000 || o.sampleRate > 1536000)
                throw UsageError{ "--sample-rate must lie between 1000 and 1536000" };
        }
        else if (a == "--block")
        {
            const double b = parseNumber(a, value());
            // b != floor(b) refuses fractions such as 512.5. The upper limit of 2^20 keeps int(b)
            // in range.
            if (b < 1 || b != std::floor(b) || b > 1 << 20)
                throw UsageError{ "--block must be a positive whole number of samples" };
            o.block = int(b);
        }
        else if (a == "--set")
            o.sets.push_back(parseAssignment(a, value()));
        else if (a == "--at")
        {
            const double seconds = parseNumber(a, value());
            if (seconds < 0)
                throw UsageError{ "--at needs a time of 0 seconds or more" };
            // --at takes two arguments in order: the time first, then ID=VALUE, each read through
            // value().
            const auto [id, v] = parseAssignment(a, value());
            o.timedSets.push_back({ seconds, id, v });
        }
        else if (a == "--host")
        {
            o.hostBpm = parseNumber(a, value());
            // The tempi a host can send: beyond them notes would shrink to nothing.
            if (*o.hostBpm < 1 || *o.hostBpm > maxHostBpm)
                throw UsageError{ "--host needs a tempo from 1 to " + number(maxHostBpm) + " BPM" };
        }
        else if (a == "--events")
            o.eventsPath = outputPath(a, value());
        else if (a == "--midi")
            o.midiPath = outputPath(a, value());
        else if (a == "--wav" || a == "--audio")
            o.wavPath = outputPath(a, value());
        else if (a == "--stems")
        {
            o.stemsDir = value();
            // An explicit empty argument is refused here; it would otherwise look the same as "no
            // stems".
            if (o.stemsDir.isEmpty())
                throw UsageError{ "--stems needs a folder" };
        }
        else if (a == "--stems-format")
        {
            o.stemsFormat = value();
            if (o.stemsFormat.isEmpty())
                throw UsageError{ "--stems-format needs an extension (flac, ogg, ...)" };
        }
        else if (a == "--quality")
        {
            o.quality = parseNumber(a, value());
            if (*o.quality < 0 || *o.quality > 10)
                throw UsageError{ "--quality takes 0 to 10" };
        }
        else if (a == "--loudness")
        {
            o.loudness = parseNumber(a, value());
            if (*o.loudness < minLoudness || *o.loudness > maxLoudness)
                throw UsageError{ "--loudness takes " + number(minLoudness) + " to "
                                  + number(maxLoudness) + " LUFS" };
        }
        else if (a == "--preset")
            o.preset = value();
        else if (a == "--state-in")
            o.statePathIn = value();
        else if (a == "--state-out")
            o.statePathOut = outputPath(a, value());
        else if (a == "--capture")
        {
            const double minutes = parseNumber(a, value());
            // Compared as doubles, so "1.0" is accepted and "1.5" refused. The accepted values
            // convert to int exactly.
            if (minutes != 1 && minutes != 2 && minutes != 5 && minutes != 10)
                throw UsageError{ "--capture takes 1, 2, 5 or 10 minutes" };
            o.captureMinutes = int(minutes);
        }
        else if (a == "--capture-dir")
        {
            o.captureDir = value();
            if (o.captureDir.isEmpty())
                throw UsageError{ "--capture-dir needs a folder" };
        }
        else if (a == "--list-params")
            o.listParams = true;
        else if (a == "--help")
            o.help = true;
        else if (a == "--version")
            o.version = true;
        else if (a == "--list-presets")
            o.listPresets = true;
        else if (a == "--format")
        {
            const auto text = value();
            // The pair returned is dropped: the call only checks the text, and the text is stored
            // as it was given.
            parseAssignment(a, text);
            o.formatRequest = text;
        }
        else
            throw UsageError{ "unknown option '" + a + "'" };
    }
    // With no --capture, captureMinutes stays 0, so a capture folder alone is a usage error.
    if (o.captureDir.isNotEmpty() && o.captureMinutes == 0)
        throw UsageError{ "--capture-dir needs --capture" };
    if (o.stemsFormat.isNotEmpty() && o.stemsDir.isEmpty())
        throw UsageError{ "--stems-format needs --stems" };
    // Loudness and quality act only on audio output, either the mix file or the stems.
    const bool audio = o.wavPath.isNotEmpty() || o.stemsDir.isNotEmpty();
    if (o.loudness && !audio)
        throw UsageError{ "--loudness needs a sound to measure: --wav or --stems" };
    if (o.quality && !audio)
        throw UsageError{ "--quality needs --wav or --stems" };
    // Samples are counted exactly up to 2^53; a longer render could never end.
    if (o.seconds * o.sampleRate > 9.0e15)
        throw UsageError{ "--seconds: " + number(o.seconds) + " s is more than can be rendered" };
    return o;
}
} // namespace qd::vel::render
