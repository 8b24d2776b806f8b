// velmora-render: plays the real processor with a simulated host, block by block, faster than
// real time, and writes what it produced.
#include "connections/midi_file.h"
#include "engine/params.h"
#include "plugin/processor.h"
#include "tools/render_options.h"
#include "tools/wav_writer.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

/** Where an output goes. A regular file (or a new one) is written beside itself and moved into
    place only when complete, so a failure leaves nothing behind. Anything else (a pipe, a
    device such as /dev/null) is written straight through; a symbolic link is followed to its
    target, which is written the same way. */
class OutputFile
{
public:
    explicit OutputFile(const juce::String& path) : target(resolve(path))
    {
        struct stat info{};
        const bool exists = ::stat(target.getFullPathName().toRawUTF8(), &info) == 0;
        direct = exists && !S_ISREG(info.st_mode);
        if (!direct)
            temp = target.getSiblingFile("." + target.getFileName() + ".part");
    }
    ~OutputFile()
    {
        if (!direct)
            temp.deleteFile();
    }

    /** The file to write into now. */
    juce::File writeTo() const { return direct ? target : temp; }
    juce::File targetFile() const { return target; }
    bool commit() { return direct || temp.moveFileTo(target); }

    /** The path an output really writes, links followed, to notice two outputs on one file. */
    static juce::File resolve(const juce::String& path)
    {
        auto file = juce::File::getCurrentWorkingDirectory().getChildFile(path);
        for (int hops = 0; hops < 32 && file.isSymbolicLink(); ++hops)
            file = file.getLinkedTarget();
        return file;
    }

private:
    juce::File target, temp;
    bool direct = false;
};

struct Event
{
    juce::int64 sample;
    juce::uint8 status, data1, data2;
};

bool writeMidiFile(const juce::File& file, const std::vector<Event>& events, double sampleRate,
                   double bpm)
{
    MidiFileBuilder midiFile(bpm);
    const double ticksPerSample = bpm / 60.0 * MidiFileBuilder::ticksPerBeat / sampleRate;
    for (const auto& e : events)
        midiFile.add(double(std::llround(double(e.sample) * ticksPerSample)), e.status, e.data1,
                     e.data2);
    juce::FileOutputStream stream(file);
    if (!stream.openedOk())
        return false;
    stream.setPosition(0);
    stream.truncate();
    return midiFile.build(false).writeTo(stream, 1) && stream.getStatus().wasOk();
}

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
        const auto [id, value] = parseAssignment("--format", o.formatRequest);
        std::cout << qd::vel::formatParam(table[size_t(qd::vel::Ix::find(id.toStdString()))], value)
                  << '\n';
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

/** The list index of --preset, by exact name or by index; -1 when none was given. */
int findPreset(const Options& o, const VelmoraProcessor& processor)
{
    if (o.preset.isEmpty())
        return -1;
    const auto presets = processor.getPresets();
    for (size_t i = 0; i < presets->size(); ++i)
        if ((*presets)[i].name == o.preset)
            return int(i);
    if (o.preset.containsOnly("0123456789") && o.preset.length() < 9
        && o.preset.getIntValue() < int(presets->size()))
        return o.preset.getIntValue();
    throw UsageError{ "unknown preset '" + o.preset + "'" };
}

/** Every output of the render, opened before any work so a bad path fails first. */
class Outputs
{
public:
    explicit Outputs(const Options& options) : o(options)
    {
        std::vector<juce::File> used;
        for (auto [slot, path] : { std::pair{ &eventsFile, o.eventsPath },
                                   { &midiFile, o.midiPath },
                                   { &wavFile, o.wavPath },
                                   { &stateFile, o.statePathOut } })
        {
            if (path.isEmpty() || path == "-")
                continue;
            const auto file = OutputFile::resolve(path);
            if (std::find(used.begin(), used.end(), file) != used.end())
                throw UsageError{ "two outputs write '" + path + "'" };
            used.push_back(file);
            slot->emplace(path);
        }
        for (auto [slot, path] : { std::pair{ &midiFile, o.midiPath },
                                   { &stateFile, o.statePathOut } })
            if (*slot && !juce::FileOutputStream((*slot)->writeTo()).openedOk())
                throw FileError{ "cannot write '" + path + "'" };

        events = o.eventsPath == "-" ? stdout : nullptr;
        if (eventsFile)
            events = std::fopen(eventsFile->writeTo().getFullPathName().toRawUTF8(), "w");
        if (eventsFile && events == nullptr)
            throw FileError{ "cannot write '" + o.eventsPath + "'" };
        if (wavFile
            && !wav.open(wavFile->writeTo().getFullPathName().toStdString(),
                         int(std::lround(o.sampleRate))))
            throw FileError{ "cannot write '" + o.wavPath + "': " + juce::String(wav.error()) };
    }

    ~Outputs()
    {
        if (events != nullptr && events != stdout)
            std::fclose(events);
    }

    void add(const Event& e)
    {
        if (events != nullptr)
            std::fprintf(events, "%lld\t%d\t%d\t%d\n", (long long)e.sample, e.status, e.data1,
                         e.data2);
        if (midiFile)
            midiEvents.push_back(e);
    }

    void addAudio(const juce::AudioBuffer<float>& buffer, int n)
    {
        if (wavFile && !wav.write(buffer.getReadPointer(0), buffer.getReadPointer(1), n))
            throw FileError{ "cannot write '" + o.wavPath + "': " + juce::String(wav.error()) };
    }

    /** Completes every file and moves them into place together. */
    void finish(VelmoraProcessor& processor, double bpm)
    {
        if (events != nullptr)
        {
            const bool ok = std::fflush(events) == 0 && std::ferror(events) == 0;
            if (events != stdout)
                std::fclose(events);
            events = nullptr;
            if (!ok)
                throw FileError{ "cannot write '" + o.eventsPath + "'" };
        }
        if (midiFile && !writeMidiFile(midiFile->writeTo(), midiEvents, o.sampleRate, bpm))
            throw FileError{ "cannot write '" + o.midiPath + "'" };
        if (wavFile && !wav.close())
            throw FileError{ "cannot write '" + o.wavPath + "': " + juce::String(wav.error()) };
        if (stateFile)
        {
            juce::MemoryBlock state;
            processor.getStateInformation(state);
            if (!stateFile->writeTo().replaceWithData(state.getData(), state.getSize()))
                throw FileError{ "cannot write '" + o.statePathOut + "'" };
        }
        for (auto* file : { &eventsFile, &midiFile, &wavFile, &stateFile })
            if (*file && !(*file)->commit())
                throw FileError{ "cannot write '" + (*file)->targetFile().getFullPathName() + "'" };
    }

private:
    const Options& o;
    std::optional<OutputFile> eventsFile, midiFile, wavFile, stateFile;
    std::FILE* events = nullptr;
    qd::vel::WavWriter wav;
    std::vector<Event> midiEvents;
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
        std::fprintf(stderr, "\r[%-40s] %3d%%", std::string(size_t(percent * 40 / 100), '#').c_str(),
                     percent);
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
        outputs.addAudio(buffer, n);
        if (host != nullptr)
            host->advance(n, o.sampleRate);
        done += n;
        progress.update(done);
        if (finalBlock)
            return;
    }
}

int run(const Options& o)
{
    VelmoraProcessor processor;
    for (const auto& warning : processor.presets().warnings())
        std::cerr << "velmora-render: warning: user preset " << warning << std::endl;
    if (printListing(o, processor))
        return 0;
    const int presetIndex = findPreset(o, processor);

    juce::MemoryBlock stateIn;
    if (o.statePathIn.isNotEmpty()
        && !juce::File::getCurrentWorkingDirectory()
                .getChildFile(o.statePathIn)
                .loadFileAsData(stateIn))
        throw FileError{ "cannot read state file '" + o.statePathIn + "'" };

    Outputs outputs(o);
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
    renderBlocks(processor, o, outputs, host ? &*host : nullptr);
    outputs.finish(processor, bpm);

    if (o.captureMinutes > 0)
    {
        // The export the editor's capture menu runs, into the folder asked for.
        const auto folder = o.captureDir.isEmpty()
                                ? capture::defaultFolder()
                                : juce::File::getCurrentWorkingDirectory().getChildFile(o.captureDir);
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
