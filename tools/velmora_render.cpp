// velmora-render: plays the real processor with a simulated host, block by block, faster than
// real time, and writes what it produced.
#include "engine/params.h"
#include "plugin/processor.h"
#include "tools/wav_writer.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <unistd.h>

namespace
{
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
    bool listParams = false;
    bool listPresets = false;
    juce::String formatRequest;
};

constexpr const char* usage =
    "usage: velmora-render [--seconds S] [--sample-rate R] [--block N] [--set ID=VALUE]...\n"
    "                      [--at SECONDS ID=VALUE]...\n"
    "                      [--host BPM] [--preset NAME|INDEX] [--state-in FILE]\n"
    "                      [--events FILE|-] [--midi FILE] [--wav FILE] [--state-out FILE]\n"
    "       velmora-render --list-params | --list-presets | --format ID=VALUE\n";

double parseNumber(const juce::String& option, const juce::String& text)
{
    const auto t = text.trim();
    char* end = nullptr;
    const double v = std::strtod(t.toRawUTF8(), &end);
    if (t.isEmpty() || end == nullptr || *end != 0 || !std::isfinite(v))
        throw UsageError{ option + ": '" + text + "' is not a number" };
    return v;
}

std::pair<juce::String, float> parseAssignment(const juce::String& option, const juce::String& text)
{
    if (!text.contains("="))
        throw UsageError{ option + ": expected ID=VALUE, got '" + text + "'" };
    const auto id = text.upToFirstOccurrenceOf("=", false, false).trim();
    if (qd::vel::Ix::find(id.toStdString()) < 0)
        throw UsageError{ option + ": unknown parameter id '" + id + "'" };
    return { id, float(parseNumber(option, text.fromFirstOccurrenceOf("=", false, false))) };
}

Options parse(const juce::StringArray& args)
{
    Options o;
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        const auto value = [&]() -> juce::String {
            if (i + 1 >= args.size())
                throw UsageError{ a + " needs a value" };
            return args[++i];
        };
        if (a == "--seconds")
        {
            o.seconds = parseNumber(a, value());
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
            const auto [id, v] = parseAssignment(a, value());
            o.timedSets.push_back({ seconds, id, v });
        }
        else if (a == "--host")
        {
            o.hostBpm = parseNumber(a, value());
            if (*o.hostBpm <= 0)
                throw UsageError{ "--host needs a positive tempo" };
        }
        else if (a == "--events")
            o.eventsPath = value();
        else if (a == "--midi")
            o.midiPath = value();
        else if (a == "--wav")
            o.wavPath = value();
        else if (a == "--preset")
            o.preset = value();
        else if (a == "--state-in")
            o.statePathIn = value();
        else if (a == "--state-out")
            o.statePathOut = value();
        else if (a == "--list-params")
            o.listParams = true;
        else if (a == "--list-presets")
            o.listPresets = true;
        else if (a == "--format")
        {
            const auto text = value();
            parseAssignment(a, text);
            o.formatRequest = text;
        }
        else
            throw UsageError{ "unknown option '" + a + "'" };
    }
    return o;
}

juce::String number(double v)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", v);
    return text;
}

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

/** A file written beside its target and moved into place only when complete. */
class PendingFile
{
public:
    explicit PendingFile(const juce::String& path) :
        target(juce::File::getCurrentWorkingDirectory().getChildFile(path)),
        temp(target.getSiblingFile("." + target.getFileName() + ".part"))
    {
    }
    ~PendingFile() { temp.deleteFile(); }

    juce::File tempFile() const { return temp; }
    juce::File targetFile() const { return target; }
    bool commit() { return temp.moveFileTo(target); }

private:
    juce::File target, temp;
};

struct Event
{
    juce::int64 sample;
    juce::uint8 status, data1, data2;
};

void writeEventLine(std::FILE* f, const Event& e)
{
    std::fprintf(f, "%lld\t%d\t%d\t%d\n", (long long)e.sample, e.status, e.data1, e.data2);
}

bool writeMidiFile(const juce::File& file, const std::vector<Event>& events, double sampleRate,
                   double bpm)
{
    juce::MidiFile midiFile;
    midiFile.setTicksPerQuarterNote(480);
    juce::MidiMessageSequence tempoTrack;
    tempoTrack.addEvent(juce::MidiMessage::tempoMetaEvent(int(std::lround(60000000.0 / bpm))), 0);
    midiFile.addTrack(tempoTrack);

    bool used[16] = {};
    for (const auto& e : events)
        used[e.status & 0x0F] = true;
    const double ticksPerSample = bpm / 60.0 * 480.0 / sampleRate;
    for (int channel = 0; channel < 16; ++channel)
    {
        if (!used[channel])
            continue;
        juce::MidiMessageSequence track;
        for (const auto& e : events)
            if ((e.status & 0x0F) == channel)
                track.addEvent(juce::MidiMessage(e.status, e.data1, e.data2),
                               double(std::llround(double(e.sample) * ticksPerSample)));
        midiFile.addTrack(track);
    }
    juce::FileOutputStream stream(file);
    if (!stream.openedOk())
        return false;
    stream.setPosition(0);
    stream.truncate();
    return midiFile.writeTo(stream, 1) && stream.getStatus().wasOk();
}

int fail(const juce::String& message)
{
    std::cerr << "velmora-render: " << message << std::endl;
    return 1;
}

int run(const Options& o)
{
    VelmoraProcessor processor;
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
        return 0;
    }
    if (o.formatRequest.isNotEmpty())
    {
        const auto [id, value] = parseAssignment("--format", o.formatRequest);
        std::cout << qd::vel::formatParam(table[size_t(qd::vel::Ix::find(id.toStdString()))], value)
                  << '\n';
        return 0;
    }
    const auto presetList = processor.getPresets();
    const auto& presets = *presetList;
    if (o.listPresets)
    {
        for (size_t i = 0; i < presets.size(); ++i)
            std::cout << i << '\t' << presets[i].category << '\t' << presets[i].name << '\n';
        return 0;
    }

    int presetIndex = -1;
    if (o.preset.isNotEmpty())
    {
        for (size_t i = 0; i < presets.size() && presetIndex < 0; ++i)
            if (presets[i].name == o.preset)
                presetIndex = int(i);
        if (presetIndex < 0 && o.preset.containsOnly("0123456789")
            && o.preset.getIntValue() < int(presets.size()))
            presetIndex = o.preset.getIntValue();
        if (presetIndex < 0)
            throw UsageError{ "unknown preset '" + o.preset + "'" };
    }

    juce::MemoryBlock stateIn;
    if (o.statePathIn.isNotEmpty()
        && !juce::File::getCurrentWorkingDirectory()
                .getChildFile(o.statePathIn)
                .loadFileAsData(stateIn))
        return fail("cannot read state file '" + o.statePathIn + "'");

    // Open every output first, so a bad path fails before any work. Everything is written to
    // temporary files beside the targets and moved into place only when all of them are done.
    std::optional<PendingFile> eventsFile, midiFile, wavFile, stateFile;
    const auto openPending = [](std::optional<PendingFile>& slot, const juce::String& path) {
        if (path.isEmpty() || path == "-")
            return true;
        slot.emplace(path);
        juce::FileOutputStream probe(slot->tempFile());
        return probe.openedOk();
    };
    for (auto [slot, path] : { std::pair{ &eventsFile, o.eventsPath },
                               { &midiFile, o.midiPath },
                               { &wavFile, o.wavPath },
                               { &stateFile, o.statePathOut } })
        if (!openPending(*slot, path))
            return fail("cannot write '" + path + "'");

    std::FILE* events = o.eventsPath == "-" ? stdout : nullptr;
    if (eventsFile)
        events = std::fopen(eventsFile->tempFile().getFullPathName().toRawUTF8(), "w");
    if (eventsFile && events == nullptr)
        return fail("cannot write '" + o.eventsPath + "'");
    qd::vel::WavWriter wav;
    if (wavFile
        && !wav.open(wavFile->tempFile().getFullPathName().toStdString(),
                     int(std::lround(o.sampleRate))))
        return fail("cannot write '" + o.wavPath + "': " + juce::String(wav.error()));

    if (o.statePathIn.isNotEmpty()
        && !processor.restoreState(stateIn.getData(), int(stateIn.getSize())))
        std::cerr << "velmora-render: warning: state file '" << o.statePathIn
                  << "' was not accepted; ignored" << std::endl;
    if (presetIndex >= 0)
        processor.loadPreset(presetIndex);
    processor.setValue("run", 1);
    for (const auto& [id, value] : o.sets)
        processor.setValue(id, value);

    std::optional<SimulatedHost> host;
    if (o.hostBpm)
    {
        host.emplace(*o.hostBpm);
        processor.setPlayHead(&*host);
    }
    processor.setPlayConfigDetails(0, 2, o.sampleRate, o.block);
    processor.prepareToPlay(o.sampleRate, o.block);

    const bool hostTempo = o.hostBpm && processor.getValue("clock") > 0.5f;
    const double bpm =
        juce::jmax(20.0, hostTempo ? *o.hostBpm : double(processor.getValue("tempo")));

    // Timed settings in time order; settings for one time keep the order they were given in.
    auto timedSets = o.timedSets;
    std::stable_sort(timedSets.begin(), timedSets.end(),
                     [](const TimedSet& a, const TimedSet& b) { return a.seconds < b.seconds; });
    size_t nextTimedSet = 0;

    juce::AudioBuffer<float> buffer(2, o.block);
    juce::MidiBuffer midi;
    std::vector<Event> allEvents;
    const auto total = juce::int64(std::llround(o.seconds * o.sampleRate));
    const bool progress = isatty(STDERR_FILENO) != 0;
    juce::int64 done = 0;
    int lastPercent = -1;
    bool stopped = false;

    while (!stopped)
    {
        const bool finalBlock = done >= total;
        // Applied at the first block that starts at or after its time.
        for (; nextTimedSet < timedSets.size()
               && double(done) >= timedSets[nextTimedSet].seconds * o.sampleRate;
             ++nextTimedSet)
            processor.setValue(timedSets[nextTimedSet].id, timedSets[nextTimedSet].value);
        if (finalBlock)
            processor.setValue("run", 0); // stop, as a host would, so every note gets its end
        const int n = finalBlock ? o.block : int(juce::jmin<juce::int64>(o.block, total - done));
        buffer.setSize(2, n, false, false, true);
        processor.processBlock(buffer, midi);
        for (const auto metadata : midi)
        {
            const auto* raw = metadata.data;
            Event e{ done + metadata.samplePosition, raw[0],
                     juce::uint8(metadata.numBytes > 1 ? raw[1] : 0),
                     juce::uint8(metadata.numBytes > 2 ? raw[2] : 0) };
            if (events != nullptr)
                writeEventLine(events, e);
            if (midiFile)
                allEvents.push_back(e);
        }
        if (wavFile && !wav.write(buffer.getReadPointer(0), buffer.getReadPointer(1), n))
            return fail("cannot write '" + o.wavPath + "': " + juce::String(wav.error()));
        if (host)
            host->advance(n, o.sampleRate);
        done += n;
        stopped = finalBlock;

        if (progress)
        {
            const int percent =
                int(100 * juce::jmin(done, total) / juce::jmax<juce::int64>(total, 1));
            if (percent != lastPercent)
            {
                lastPercent = percent;
                std::fprintf(stderr, "\r[%-40s] %3d%%",
                             std::string(size_t(percent * 40 / 100), '#').c_str(), percent);
            }
        }
    }
    if (progress)
        std::fprintf(stderr, "\n");

    if (eventsFile)
    {
        const bool ok = std::fflush(events) == 0 && std::ferror(events) == 0;
        std::fclose(events);
        if (!ok)
            return fail("cannot write '" + o.eventsPath + "'");
    }
    else if (events != nullptr)
        std::fflush(events);
    if (midiFile && !writeMidiFile(midiFile->tempFile(), allEvents, o.sampleRate, bpm))
        return fail("cannot write '" + o.midiPath + "'");
    if (wavFile && !wav.close())
        return fail("cannot write '" + o.wavPath + "': " + juce::String(wav.error()));
    if (stateFile)
    {
        juce::MemoryBlock state;
        processor.getStateInformation(state);
        if (!stateFile->tempFile().replaceWithData(state.getData(), state.getSize()))
            return fail("cannot write '" + o.statePathOut + "'");
    }
    for (auto* file : { &eventsFile, &midiFile, &wavFile, &stateFile })
        if (*file && !(*file)->commit())
            return fail("cannot write '" + (*file)->targetFile().getFullPathName() + "'");
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add(juce::String::fromUTF8(argv[i]));
    try
    {
        return run(parse(args));
    }
    catch (const UsageError& e)
    {
        std::cerr << "velmora-render: " << e.message << "\n" << usage;
        return 2;
    }
}
