// velmora-render: plays the real processor with a simulated host, block by block, faster than
// real time, and writes what it produced.
#include "connections/midi_file.h"
#include "connections/output_file.h"
#include "engine/params.h"
#include "plugin/input_checks.h"
#include "plugin/processor.h"
#include "tools/render_options.h"
#include "tools/wav_writer.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace qd::vel;
using namespace qd::vel::render;

/** A play head that plays from quarter note 0 at a fixed tempo. */
class SimulatedHost : public juce::AudioPlayHead
{
public:
    explicit SimulatedHost(double bpmToUse) : bpm(bpmToUse) {}

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying(true);
        info.setBpm(bpm);
        info.setPpqPosition(ppq);
        info.setTimeInSamples(samples);
        return info;
    }

    void advance(int numSamples, double sampleRate)
    {
        samples += numSamples;
        ppq = double(samples) / sampleRate * bpm / 60.0;
    }

private:
    double bpm;
    double ppq = 0;
    juce::int64 samples = 0;
};

/** A failure to read or write a file: status 1. */
struct FileError
{
    juce::String message;
};

struct Event
{
    juce::int64 sample;
    juce::uint8 status, data1, data2;
};

/** Prints what --list-params, --list-presets or --format ask for; false when none was asked. */
bool printListing(const Options& o, const VelmoraProcessor& processor)
{
    const auto& table = qd::vel::params();
    if (o.listParams)
    {
        for (size_t p = 0; p < table.size(); ++p)
        {
            const auto& d = table[p];
            std::cout << p << '\t' << d.id << '\t' << d.name << '\t' << number(d.min) << '\t'
                      << number(d.max) << '\t' << number(d.def) << '\t'
                      << qd::vel::formatParam(d, d.def) << '\n';
        }
        return true;
    }
    if (o.formatRequest.isNotEmpty())
    {
        // The text of the value the parameter would really take.
        const auto [id, value] = parseAssignment("--format", o.formatRequest);
        const auto& def = table[size_t(qd::vel::Ix::find(id.toStdString()))];
        std::cout << qd::vel::formatParam(def, def.hostValue(value)) << '\n';
        return true;
    }
    if (o.listPresets)
    {
        const auto presets = processor.getPresets();
        for (size_t i = 0; i < presets->size(); ++i)
            std::cout << i << '\t' << (*presets)[i].category << '\t' << (*presets)[i].name << '\n';
        return true;
    }
    return false;
}

/** The list index of --preset; -1 when none was given. Whole numbers are list positions, as
    --list-presets shows them, so every preset can be reached by one; a name is looked up among
    the factory presets first, then the user's, and "User/NAME" reaches a user preset that has a
    factory preset's name. */
int findPreset(const Options& o, const VelmoraProcessor& processor)
{
    if (o.preset.isEmpty())
        return -1;
    const auto presets = processor.getPresets();
    if (o.preset.containsOnly("0123456789"))
    {
        if (o.preset.length() < 9 && o.preset.getIntValue() < int(presets->size()))
            return o.preset.getIntValue();
        throw UsageError{ "no preset " + o.preset + " (there are " + juce::String(presets->size())
                          + ")" };
    }
    const bool userOnly = o.preset.startsWith("User/");
    const auto name = userOnly ? o.preset.fromFirstOccurrenceOf("/", false, false) : o.preset;
    for (const bool factory : { true, false })
        for (size_t i = 0; i < presets->size(); ++i)
            if ((*presets)[i].factory == factory && (*presets)[i].name == name
                && !(userOnly && factory))
                return int(i);
    throw UsageError{ "unknown preset '" + o.preset + "'" };
}

/** Every output of the render, opened before any work so a bad path fails first. Each is
    written whole or not at all, and one that fails never discards another. */
class Outputs
{
public:
    Outputs(const Options& options, juce::int64 frames, double bpm) :
        o(options), midiWriter(bpm), midiBpm(bpm)
    {
        refuseSharedTargets();
        for (auto [slot, path] : { std::pair{ &eventsFile, o.eventsPath },
                                   { &midiFile, o.midiPath },
                                   { &stateFile, o.statePathOut } })
            if (path.isNotEmpty())
            {
                slot->emplace(path.toStdString());
                if (!(*slot)->isOpen())
                    throw FileError{ juce::String((*slot)->error()) };
            }
        if (o.wavPath.isNotEmpty()
            && !wav.open(o.wavPath.toStdString(), int(std::lround(o.sampleRate)), uint64_t(frames)))
            throw FileError{ juce::String(wav.error()) };
    }

    void add(const Event& e)
    {
        if (eventsFile)
        {
            char line[64];
            const int n = std::snprintf(line, sizeof(line), "%lld\t%d\t%d\t%d\n",
                                        (long long)e.sample, e.status, e.data1, e.data2);
            eventText.append(line, size_t(n));
            if (eventText.size() >= 1 << 16)
                flushEvents();
        }
        if (midiFile)
            midiWriter.add(
                { std::llround(double(e.sample) * ticksPerSample()), e.status, e.data1, e.data2 });
    }

    void addAudio(const juce::AudioBuffer<float>& buffer, int n)
    {
        if (wav.isOpen() && !wav.write(buffer.getReadPointer(0), buffer.getReadPointer(1), n))
            failures.add(juce::String(wav.error()));
    }

    /** Completes every file and moves each into place; the ones that failed are reported
        together. */
    void finish(VelmoraProcessor& processor)
    {
        if (eventsFile && !(flushEvents() && eventsFile->commit()))
            failures.add(juce::String(eventsFile->error()));
        if (midiFile && !(midiWriter.writeTo(*midiFile) && midiFile->commit()))
            failures.add(juce::String(midiFile->error()));
        if (wav.isOpen() && !wav.close())
            failures.add(juce::String(wav.error()));
        if (stateFile)
        {
            juce::MemoryBlock state;
            processor.getStateInformation(state);
            if (!(stateFile->write(state.getData(), state.getSize()) && stateFile->commit()))
                failures.add(juce::String(stateFile->error()));
        }
        if (!failures.isEmpty())
            throw FileError{ failures.joinIntoString("\nvelmora-render: ") };
    }

private:
    /** Two outputs on one file would write over each other. */
    void refuseSharedTargets() const
    {
        std::vector<std::string> used;
        for (const auto& path : { o.eventsPath, o.midiPath, o.wavPath, o.statePathOut })
        {
            if (path.isEmpty())
                continue;
            std::error_code ignored;
            const auto where = path == "-"
                                   ? std::string("-")
                                   : std::filesystem::weakly_canonical(
                                         std::filesystem::absolute(path.toStdString()), ignored)
                                         .string();
            if (std::find(used.begin(), used.end(), where) != used.end())
                throw UsageError{ "two outputs write '" + path + "'" };
            used.push_back(where);
        }
    }

    bool flushEvents()
    {
        const bool ok = eventsFile->write(eventText);
        eventText.clear();
        return ok;
    }

    double ticksPerSample() const
    {
        return midiBpm / 60.0 * MidiFileWriter::ticksPerBeat / o.sampleRate;
    }

    const Options& o;
    std::optional<OutputFile> eventsFile, midiFile, stateFile;
    std::string eventText;
    MidiFileWriter midiWriter;
    double midiBpm;
    WavWriter wav;
    juce::StringArray failures;
};

/** Applies, in this order: the state file, the preset, Play, then the --set options. */
void configure(VelmoraProcessor& processor, const Options& o, const juce::MemoryBlock& stateIn,
               int presetIndex)
{
    if (o.statePathIn.isNotEmpty()
        && !processor.restoreState(stateIn.getData(), int(stateIn.getSize())))
        std::cerr << "velmora-render: warning: state file '" << o.statePathIn
                  << "' was not accepted; ignored" << std::endl;
    if (presetIndex >= 0)
        processor.loadPreset(presetIndex);
    processor.setValue(Global::run, 1);
    for (const auto& [id, value] : o.sets)
        processor.setValue(id, value);
}

/** A progress bar on a terminal. */
class Progress
{
public:
    explicit Progress(juce::int64 totalSamples) :
        total(juce::jmax<juce::int64>(totalSamples, 1)), shown(isatty(STDERR_FILENO) != 0)
    {
    }
    ~Progress()
    {
        if (shown)
            std::fprintf(stderr, "\n");
    }
    void update(juce::int64 done)
    {
        const int percent = int(100 * juce::jmin(done, total) / total);
        if (!shown || percent == lastPercent)
            return;
        lastPercent = percent;
        std::fprintf(stderr, "\r[%-40s] %3d%%",
                     std::string(size_t(percent * 40 / 100), '#').c_str(), percent);
    }

private:
    juce::int64 total;
    bool shown;
    int lastPercent = -1;
};

/** Plays the blocks, with the timed settings at their blocks, then one block with Play off so
    every note gets its end. */
void renderBlocks(VelmoraProcessor& processor, const Options& o, Outputs& outputs,
                  SimulatedHost* host)
{
    // Timed settings in time order; settings for one time keep the order they were given in.
    auto timedSets = o.timedSets;
    std::stable_sort(timedSets.begin(), timedSets.end(),
                     [](const TimedSet& a, const TimedSet& b) { return a.seconds < b.seconds; });
    size_t nextTimedSet = 0;

    juce::AudioBuffer<float> buffer(2, o.block);
    juce::MidiBuffer midi;
    const auto total = juce::int64(std::llround(o.seconds * o.sampleRate));
    Progress progress(total);
    for (juce::int64 done = 0;;)
    {
        const bool finalBlock = done >= total;
        // Applied at the first block that starts at or after its time.
        for (; nextTimedSet < timedSets.size()
               && double(done) >= timedSets[nextTimedSet].seconds * o.sampleRate;
             ++nextTimedSet)
            processor.setValue(timedSets[nextTimedSet].id, timedSets[nextTimedSet].value);
        if (finalBlock)
            processor.setValue(Global::run, 0); // stop, as a host would
        const int n = finalBlock ? o.block : int(juce::jmin<juce::int64>(o.block, total - done));
        buffer.setSize(2, n, false, false, true);
        processor.processBlock(buffer, midi);
        for (const auto metadata : midi)
        {
            const auto* raw = metadata.data;
            outputs.add({ done + metadata.samplePosition, raw[0],
                          juce::uint8(metadata.numBytes > 1 ? raw[1] : 0),
                          juce::uint8(metadata.numBytes > 2 ? raw[2] : 0) });
        }
        if (!finalBlock) // the closing block only ends the notes: the audio is as long as asked
            outputs.addAudio(buffer, n);
        if (host != nullptr)
            host->advance(n, o.sampleRate);
        done += n;
        progress.update(done);
        if (finalBlock)
            return;
    }
}

/** The state file's bytes, read no further than a state may be long. */
juce::MemoryBlock readStateFile(const juce::String& path)
{
    std::FILE* in = std::fopen(path.toRawUTF8(), "rb");
    if (in == nullptr)
        throw FileError{ "cannot read state file '" + path + "'" };
    juce::MemoryBlock bytes;
    std::array<char, 65536> chunk;
    for (size_t got; bytes.getSize() <= input_checks::maxStateBytes
                     && (got = std::fread(chunk.data(), 1, chunk.size(), in)) > 0;)
        bytes.append(chunk.data(), got);
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed)
        throw FileError{ "cannot read state file '" + path + "'" };
    return bytes; // one larger than a state may be is refused by the restore
}

/** The capture's folder, found writable before the render rather than after it: the folder,
    or the nearest folder above it that exists when it is still to be made. */
juce::File captureFolder(const Options& o)
{
    const auto folder = o.captureDir.isEmpty()
                            ? capture::defaultFolder()
                            : juce::File::getCurrentWorkingDirectory().getChildFile(o.captureDir);
    auto existing = folder;
    while (!existing.exists() && existing != existing.getParentDirectory())
        existing = existing.getParentDirectory();
    if (!existing.isDirectory()
        || ::access(existing.getFullPathName().toRawUTF8(), W_OK | X_OK) != 0)
        throw FileError{
            "Could not write "
            + capture::numberedName(folder, juce::Time::getCurrentTime(), 1).getFullPathName()
            + ": " + juce::String(existing.isDirectory() ? std::strerror(errno) : "Not a directory")
        };
    return folder;
}

/** An interrupted render leaves no temporary file behind. */
void removeTemporariesOnSignals()
{
    for (const int signal : { SIGINT, SIGTERM })
        std::signal(signal, [](int caught) {
            OutputFile::removeTemporaries();
            std::signal(caught, SIG_DFL);
            std::raise(caught);
        });
}

int run(const Options& o)
{
    if (o.help || o.version)
    {
        std::cout << (o.help ? std::string(usage) + "\n" + help
                             : std::string("velmora-render ") + VELMORA_VERSION + "\n");
        return 0;
    }
    VelmoraProcessor processor;
    for (const auto& warning : processor.presets().warnings())
        std::cerr << "velmora-render: warning: user preset " << warning << std::endl;
    if (printListing(o, processor))
        return 0;
    const int presetIndex = findPreset(o, processor);
    const auto frames = juce::int64(std::llround(o.seconds * o.sampleRate));
    if (o.wavPath.isNotEmpty() && uint64_t(frames) > WavWriter::maxFrames)
        throw UsageError{ "--wav: " + number(o.seconds) + " s is more than a WAV file holds at "
                          + number(o.sampleRate) + " Hz" };

    const auto stateIn =
        o.statePathIn.isNotEmpty() ? readStateFile(o.statePathIn) : juce::MemoryBlock();
    const auto folder = o.captureMinutes > 0 ? captureFolder(o) : juce::File();
    configure(processor, o, stateIn, presetIndex);

    std::optional<SimulatedHost> host;
    if (o.hostBpm)
    {
        host.emplace(*o.hostBpm);
        processor.setPlayHead(&*host);
    }
    processor.setPlayConfigDetails(0, 2, o.sampleRate, o.block);
    processor.prepareToPlay(o.sampleRate, o.block);

    const bool hostTempo = o.hostBpm && processor.getValue(Global::clock) > 0.5f;
    const double bpm =
        juce::jmax(20.0, hostTempo ? *o.hostBpm : double(processor.getValue(Global::tempo)));
    Outputs outputs(o, frames, bpm);
    renderBlocks(processor, o, outputs, host ? &*host : nullptr);
    outputs.finish(processor);

    if (o.captureMinutes > 0)
    {
        // The export the editor's capture menu runs, into the folder asked for.
        const auto result = processor.captureMidi(o.captureMinutes, folder);
        if (!result.file)
            throw FileError{ result.message };
        std::cout << result.file->getFullPathName() << std::endl;
    }
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    try
    {
        juce::StringArray args;
        for (int i = 1; i < argc; ++i)
            args.add(argumentFromBytes(argv[i], std::strlen(argv[i])));
        removeTemporariesOnSignals();
        return run(parse(args));
    }
    catch (const UsageError& e)
    {
        std::cerr << "velmora-render: " << e.message << "\n" << usage;
        return 2;
    }
    catch (const FileError& e)
    {
        std::cerr << "velmora-render: " << e.message << std::endl;
        return 1;
    }
}
