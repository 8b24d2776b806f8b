// velmora-render: plays the instrument as the plug-in plays it in a host, block by block and
// faster than real time, and writes what it produced.
#include "connections/midi_file.h"
#include "connections/output_file.h"
#include "engine/instrument.h"
#include "engine/params.h"
#include "plugin/input_checks.h"
#include "plugin/processor.h"
#include "tools/audio_file.h"
#include "tools/loudness.h"
#include "tools/render_options.h"
#include "tools/stems.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <array>
#include <cmath>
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

/** A block's event as a host's MIDI buffer holds it: at a sample inside the block, with only
    the bytes its status byte calls for; none for an event without a status byte. */
std::optional<Event> hostEvent(const OutEvent& e, juce::int64 blockStart, int n)
{
    if (e.status < 0x80)
        return std::nullopt;
    const int bytes =
        std::min(int(e.size), juce::MidiMessage::getMessageLengthFromFirstByte(e.status));
    const int pos = juce::jlimit(0, juce::jmax(n - 1, 0), int(e.offset));
    return Event{ blockStart + pos, e.status, juce::uint8(bytes > 1 ? e.data1 : 0),
                  juce::uint8(bytes > 2 ? e.data2 : 0) };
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

/** The format of the mix's audio file: its extension's, WAV for a name without one (a device,
    a FIFO, the standard output); null for an extension no format has. */
const AudioFormat* mixFormat(const Options& o)
{
    const auto path = o.wavPath.toStdString();
    const auto name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (name.rfind('.') == std::string::npos || name.rfind('.') == 0)
        return audioFormatForExtension(".wav");
    return audioFormatFor(path);
}

/** The stems' format: --stems-format's, else the mix's. */
const AudioFormat* stemsFormat(const Options& o)
{
    if (o.stemsFormat.isNotEmpty())
        return audioFormatForExtension(o.stemsFormat.toStdString());
    return o.wavPath.isEmpty() ? audioFormatForExtension(".wav") : mixFormat(o);
}

/** Every output of the render, opened before any work so a bad path fails first. Each is
    written whole or not at all, and one that fails never discards another. */
class Outputs
{
public:
    Outputs(const Options& options, double bpm, std::optional<double> quality) :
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
            && !audio.open(o.wavPath.toStdString(), *mixFormat(o), int(std::lround(o.sampleRate)),
                           quality))
            throw FileError{ juce::String(audio.error()) };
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

    void addAudio(const float* left, const float* right, int n, float gain)
    {
        if (audio.isOpen() && !audio.write(left, right, n, gain))
            failures.add(juce::String(audio.error()));
    }

    /** Failures of other outputs, reported with this one's. */
    void addFailure(const std::string& failure) { failures.add(juce::String(failure)); }

    /** Completes every file and moves each into place; the ones that failed are reported
        together. */
    void finish(VelmoraProcessor& processor)
    {
        if (eventsFile && !(flushEvents() && eventsFile->commit()))
            failures.add(juce::String(eventsFile->error()));
        if (midiFile && !(midiWriter.writeTo(*midiFile) && midiFile->commit()))
            failures.add(juce::String(midiFile->error()));
        if (audio.isOpen() && !audio.close())
            failures.add(juce::String(audio.error()));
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
    AudioFileWriter audio;
    juce::StringArray failures;
};

/** Applies, in this order: the state file, the preset, Play, then the --set options. */
void configure(VelmoraProcessor& processor, const Options& o, const juce::MemoryBlock& stateIn,
               int presetIndex, bool quiet)
{
    if (o.statePathIn.isNotEmpty()
        && !processor.restoreState(stateIn.getData(), int(stateIn.getSize())) && !quiet)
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

/** One block as it was played: its MIDI events, the mix's sound and the settings it played
    with. */
struct PlayedBlock
{
    const std::vector<OutEvent>& events;
    const Settings& settings;
    const float* left;
    const float* right;
    int n;
    juce::int64 start;
    /** The closing block, which only ends the notes: its sound is not part of the render. */
    bool closing;
};

/** The instrument played as a host plays the plug-in: the processor's settings, the timed
    settings at their blocks, the simulated host's transport, then one block with Play off so
    every note gets its end. Each pass starts from a freshly configured processor, so every
    pass plays the same music. */
class Performance
{
public:
    Performance(VelmoraProcessor& settingsToUse, const Options& options, bool presetLoaded) :
        processor(settingsToUse), o(options), restart(presetLoaded),
        instrument(settingsToUse.instrumentToPlay()), left(size_t(options.block)),
        right(size_t(options.block)), values(params().size())
    {
        instrument.prepare(o.sampleRate, o.block);
        // Timed settings in time order; settings for one time keep the order they were given in.
        timedSets = o.timedSets;
        std::stable_sort(
            timedSets.begin(), timedSets.end(),
            [](const TimedSet& a, const TimedSet& b) { return a.seconds < b.seconds; });
    }

    /** Plays every block, handing each to `played`. */
    template <typename Played>
    void play(Played&& played)
    {
        const auto total = juce::int64(std::llround(o.seconds * o.sampleRate));
        Progress progress(total);
        size_t nextTimedSet = 0;
        BlockOutput output;
        for (juce::int64 done = 0;;)
        {
            const bool finalBlock = done >= total;
            bool changed = done == 0;
            // Applied at the first block that starts at or after its time.
            for (; nextTimedSet < timedSets.size()
                   && double(done) >= timedSets[nextTimedSet].seconds * o.sampleRate;
                 ++nextTimedSet, changed = true)
                processor.setValue(timedSets[nextTimedSet].id, timedSets[nextTimedSet].value);
            if (finalBlock)
                processor.setValue(Global::run, 0); // stop, as a host would
            if (changed || finalBlock)
                readValues();
            const int n =
                finalBlock ? o.block : int(juce::jmin<juce::int64>(o.block, total - done));

            BlockInput input;
            input.numSamples = n;
            input.values = values.data();
            input.transport = transport(done);
            input.restartSession = done == 0 && restart;
            output.left = left.data();
            output.right = right.data();
            {
                // As the plug-in plays its blocks.
                juce::ScopedNoDenormals noDenormals;
                instrument.process(input, output);
            }
            lastBpm = output.display.bpm;
            played(PlayedBlock{ output.events, instrument.settings(), left.data(), right.data(), n,
                                done, finalBlock });
            done += n;
            progress.update(done);
            if (finalBlock)
                return;
        }
    }

    const Instrument& played() const { return instrument; }
    /** The tempo the last block played at. */
    double bpm() const { return lastBpm; }

private:
    /** Every parameter's value as the processor holds it, in table order: what a block of the
        plug-in plays with. */
    void readValues()
    {
        const auto& table = params();
        for (size_t i = 0; i < table.size(); ++i)
            values[i] = processor.getValue(juce::String(table[i].id));
    }

    /** The host's play head at a block's first sample: playing from quarter note 0 at a fixed
        tempo; no host plays nothing. */
    Transport transport(juce::int64 sample) const
    {
        Transport t;
        if (o.hostBpm)
        {
            t.hostPlaying = true;
            t.hostBpm = *o.hostBpm;
            t.ppq = double(sample) / o.sampleRate * *o.hostBpm / 60.0;
        }
        return t;
    }

    VelmoraProcessor& processor;
    const Options& o;
    bool restart;
    Instrument& instrument;
    std::vector<TimedSet> timedSets;
    std::vector<float> left, right;
    std::vector<float> values;
    double lastBpm = 60;
};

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

/** The options about audio, checked before any work: status 2 for what cannot be written. */
void checkAudioOptions(const Options& o, juce::int64 frames)
{
    std::vector<const AudioFormat*> used;
    const auto check = [&](const juce::String& option, const juce::String& name,
                           const AudioFormat* format) {
        if (format == nullptr)
            throw UsageError{ option + ": no audio format for '" + name
                              + "' (the extension chooses one of " + juce::String(audioExtensions())
                              + ")" };
        const auto problem =
            audioFormatProblem(*format, int(std::lround(o.sampleRate)), uint64_t(frames));
        if (!problem.empty())
            throw UsageError{ option + ": " + juce::String(problem) + " (" + number(o.seconds)
                              + " s at " + number(o.sampleRate) + " Hz)" };
        used.push_back(format);
    };
    if (o.wavPath.isNotEmpty())
        check("--wav", o.wavPath, mixFormat(o));
    if (o.stemsDir.isNotEmpty())
        check(o.stemsFormat.isNotEmpty() ? "--stems-format" : "--stems",
              o.stemsFormat.isNotEmpty() ? o.stemsFormat : o.wavPath, stemsFormat(o));
    if (o.quality && std::none_of(used.begin(), used.end(), [](const AudioFormat* f) {
            return f->hasQuality;
        }))
        throw UsageError{ "--quality is for the lossy formats (.ogg, .opus, .mp3)" };
}

/** The folder --stems names, made when missing; a file there is a bad argument, and so is
    another output that a stem would overwrite (any lane's, whatever role it plays by then). */
void checkStemsFolder(const Options& o)
{
    const auto path = std::filesystem::path(o.stemsDir.toStdString());
    std::error_code error;
    if (std::filesystem::exists(path, error) && !std::filesystem::is_directory(path, error))
        throw UsageError{ "--stems: '" + o.stemsDir + "' is a file, not a folder" };
    const auto where = [](const juce::String& p) {
        std::error_code ignored;
        return std::filesystem::weakly_canonical(std::filesystem::absolute(p.toStdString()),
                                                 ignored);
    };
    const auto folder = where(o.stemsDir);
    const std::string extensions[] = { stemsFormat(o)->extension, ".mid" };
    for (const auto& output : { o.eventsPath, o.midiPath, o.wavPath, o.statePathOut })
    {
        if (output.isEmpty() || output == "-" || where(output).parent_path() != folder)
            continue;
        const auto name = where(output).filename().string();
        for (int lane = 0; lane < numLanes; ++lane)
            for (int role = 0; role < numRoles; ++role)
                for (const auto& extension : extensions)
                    if (name == Stems::nameOf(lane, Role(role)) + extension)
                        throw UsageError{ "two outputs write '" + output + "'" };
    }
}

void makeStemsFolder(const Options& o)
{
    std::error_code error;
    std::filesystem::create_directories(o.stemsDir.toStdString(), error);
    if (error)
        throw FileError{ "Could not write " + o.stemsDir + ": " + juce::String(error.message()) };
}

/** The lanes that may play in the render: on at the start, or switched on at a time. */
Stems::Setup stemsSetup(const Options& o, const VelmoraProcessor& processor, double bpm)
{
    Stems::Setup setup;
    setup.folder = o.stemsDir.toStdString();
    setup.format = stemsFormat(o);
    setup.quality = setup.format->hasQuality ? o.quality : std::nullopt;
    setup.sampleRate = o.sampleRate;
    setup.maximumBlock = o.block;
    setup.bpm = bpm;
    for (int lane = 0; lane < numLanes; ++lane)
    {
        setup.roles[size_t(lane)] = Role(std::lround(processor.getValue(lane, LaneKey::role)));
        setup.lanes[size_t(lane)] = processor.getValue(lane, LaneKey::on) > 0.5f;
        for (const auto& set : o.timedSets)
            if (Ix::find(set.id.toStdString()) == indexOf(lane, LaneKey::on) && set.value > 0.5f)
                setup.lanes[size_t(lane)] = true;
    }
    return setup;
}

juce::String decibels(double value, const char* unit)
{
    if (!std::isfinite(value))
        return juce::String("-inf ") + unit;
    return juce::String(value, 1) + " " + unit;
}

void printLoudness(const Loudness& m)
{
    std::cerr << "velmora-render: loudness " << decibels(m.integrated, "LUFS") << " integrated, "
              << decibels(m.range, "LU") << " range, " << decibels(m.truePeak, "dBTP")
              << " true peak" << std::endl;
}

/** A processor with the render's settings, as the first block finds them. */
std::unique_ptr<VelmoraProcessor>
configuredProcessor(const Options& o, const juce::MemoryBlock& stateIn, int presetIndex, bool quiet)
{
    auto processor = std::make_unique<VelmoraProcessor>();
    configure(*processor, o, stateIn, presetIndex, quiet);
    return processor;
}

/** The gain that brings the mix to --loudness: a first pass plays the render on `processor`
    and measures it, which the second pass then plays again, note for note, on a processor
    configured afresh. The gain stops where the true peak would pass -1 dBTP. */
float loudnessGain(const Options& o, VelmoraProcessor& processor, int presetIndex)
{
    LoudnessMeter meter(int(std::lround(o.sampleRate)));
    Performance(processor, o, presetIndex >= 0).play([&](const PlayedBlock& b) {
        if (!b.closing)
            meter.add(b.left, b.right, b.n);
    });
    const auto measured = meter.result();
    if (!std::isfinite(measured.integrated))
        throw UsageError{ "--loudness: the render is silent, so no gain reaches "
                          + number(*o.loudness) + " LUFS" };
    double gainDb = *o.loudness - measured.integrated;
    if (measured.truePeak + gainDb > maxTruePeak)
    {
        gainDb = maxTruePeak - measured.truePeak;
        std::cerr << "velmora-render: --loudness " << number(*o.loudness)
                  << ": the true peak would pass " << number(maxTruePeak)
                  << " dBTP, so the render stays at "
                  << decibels(measured.integrated + gainDb, "LUFS") << std::endl;
    }
    return float(std::pow(10.0, gainDb / 20.0));
}

int run(const Options& o)
{
    if (o.help || o.version)
    {
        std::cout << (o.help ? std::string(usage) + "\n" + help
                             : std::string("velmora-render ") + VELMORA_VERSION + "\n");
        return 0;
    }
    auto processor = std::make_unique<VelmoraProcessor>();
    for (const auto& warning : processor->presets().warnings())
        std::cerr << "velmora-render: warning: user preset " << warning << std::endl;
    if (printListing(o, *processor))
        return 0;
    const int presetIndex = findPreset(o, *processor);
    const auto frames = juce::int64(std::llround(o.seconds * o.sampleRate));
    checkAudioOptions(o, frames);
    if (o.stemsDir.isNotEmpty())
        checkStemsFolder(o);

    const auto stateIn =
        o.statePathIn.isNotEmpty() ? readStateFile(o.statePathIn) : juce::MemoryBlock();
    const auto folder = o.captureMinutes > 0 ? captureFolder(o) : juce::File();
    configure(*processor, o, stateIn, presetIndex, false);
    float gain = 1.0f;
    if (o.loudness)
    {
        // The second pass plays a processor as the first found its own: one at a time.
        gain = loudnessGain(o, *processor, presetIndex);
        processor.reset();
        processor = configuredProcessor(o, stateIn, presetIndex, true);
    }

    const bool hostTempo = o.hostBpm && processor->getValue(Global::clock) > 0.5f;
    const double bpm =
        juce::jmax(20.0, hostTempo ? *o.hostBpm : double(processor->getValue(Global::tempo)));
    const auto mix = o.wavPath.isNotEmpty() ? mixFormat(o) : nullptr;
    Outputs outputs(o, bpm, mix != nullptr && mix->hasQuality ? o.quality : std::nullopt);
    std::optional<Stems> stems;
    if (o.stemsDir.isNotEmpty())
    {
        makeStemsFolder(o);
        stems.emplace(stemsSetup(o, *processor, bpm));
        if (!stems->error().empty())
            throw FileError{ juce::String(stems->error()) };
    }
    const bool audio = o.wavPath.isNotEmpty() || stems;
    std::optional<LoudnessMeter> meter;
    if (audio)
        meter.emplace(int(std::lround(o.sampleRate)));

    Performance performance(*processor, o, presetIndex >= 0);
    performance.play([&](const PlayedBlock& b) {
        for (const auto& e : b.events)
            if (const auto event = hostEvent(e, b.start, b.n))
                outputs.add(*event);
        if (stems)
        {
            juce::ScopedNoDenormals noDenormals; // as the mix's synthesiser plays
            stems->play(b.events, b.settings, b.n, b.start, b.closing, gain);
        }
        if (!b.closing && audio)
        {
            outputs.addAudio(b.left, b.right, b.n, gain);
            meter->add(b.left, b.right, b.n, gain);
        }
    });
    if (stems)
    {
        std::vector<std::string> failures;
        stems->finish(failures);
        for (const auto& failure : failures)
            outputs.addFailure(failure);
    }
    outputs.finish(*processor);
    if (meter)
        printLoudness(meter->result());

    if (o.captureMinutes > 0)
    {
        // The export the editor's capture menu runs, into the folder asked for: the notes first,
        // then the tempo changes they were played at; with none held, the last block's tempo.
        const auto& store = performance.played().generator().captureNotes();
        const auto notes = store.latest();
        const auto result =
            capture::exportTo(folder, notes, o.captureMinutes,
                              capture::TempoMap(store.tempoChanges(), performance.bpm()));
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
