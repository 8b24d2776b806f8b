// The render tool's sound: every audio format read back by another program, the WAV as the
// instrument plays it, the stems against the mix, the loudness against ffmpeg's meter, and a
// catalogue rendered by GNU parallel.
#include "engine/instrument.h"
#include "tests/render_tool_folder.h"
#include "tests/sound_file.h"
#include "tests/test_support.h"
#include "tools/audio_file.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;

using testing_support::Result;
using testing_support::slurp;

/** A command's standard output and status. */
Result shell(const std::string& command)
{
    Result r{ -1, {}, {} };
    if (auto* pipe = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
            r.out += buffer;
        const int raw = pclose(pipe);
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    return r;
}

bool installed(const char* program)
{
    return shell(std::string("command -v ") + program + " >/dev/null 2>&1").status == 0;
}

/** Interleaved stereo samples of an audio file, as libsndfile reads them. */
testing_support::SoundFile<float> readSound(const fs::path& path)
{
    return testing_support::readSoundFile<float>(path.string());
}

/** What the tool reports of a render's loudness on its standard error. */
struct Reported
{
    double integrated = NAN, range = NAN, truePeak = NAN;
};

Reported reportedLoudness(const std::string& err)
{
    Reported r;
    std::smatch m;
    if (std::regex_search(
            err, m, std::regex(R"(loudness (\S+) LUFS integrated, (\S+) LU range, (\S+) dBTP)")))
        r = { std::stod(m[1]), std::stod(m[2]), std::stod(m[3]) };
    return r;
}

/** ffmpeg's EBU R128 meter on a file: integrated loudness, range and true peak. */
Reported ffmpegLoudness(const fs::path& path)
{
    const auto text = shell("ffmpeg -nostats -hide_banner -i '" + path.string()
                            + "' -af ebur128=peak=true -f null - 2>&1")
                          .out;
    const auto summary = text.substr(std::min(text.rfind("Summary:"), text.size()));
    Reported r;
    std::smatch m;
    if (std::regex_search(summary, m, std::regex(R"(I:\s+(\S+) LUFS)")))
        r.integrated = std::stod(m[1]);
    if (std::regex_search(summary, m, std::regex(R"(LRA:\s+(\S+) LU)")))
        r.range = std::stod(m[1]);
    if (std::regex_search(summary, m, std::regex(R"(Peak:\s+(\S+) dBFS)")))
        r.truePeak = std::stod(m[1]);
    return r;
}

class RenderAudio : public testing_support::RenderToolFolder
{
};
} // namespace

TEST_F(RenderAudio, EveryExtensionRendersItsFormatAsFfmpegReadsIt)
{
    ASSERT_TRUE(installed("ffprobe")) << "Debian's ffmpeg is missing: run scripts/deps";
    const struct
    {
        const char* name;
        const char* codec;
        double slack; // seconds an encoder may pad the end with
    } formats[] = {
        { "ten.wav", "pcm_s24le", 0 }, { "ten.flac", "flac", 0 },  { "ten.ogg", "vorbis", 0.05 },
        { "ten.opus", "opus", 0.05 },  { "ten.mp3", "mp3", 0.05 },
    };
    for (const auto& f : formats)
    {
        const auto r = run(std::string("--seconds 10 --preset 'First Light' --wav ") + f.name
                           + (f.slack > 0 ? " --quality 6" : ""));
        ASSERT_EQ(r.status, 0) << f.name << ": " << r.err;
        const auto probe = shell("ffprobe -v error -show_entries "
                                 "stream=codec_name,sample_rate,channels,duration -of "
                                 "default=noprint_wrappers=1 '"
                                 + (dir / f.name).string() + "'")
                               .out;
        EXPECT_NE(probe.find(std::string("codec_name=") + f.codec), std::string::npos)
            << f.name << ": " << probe;
        EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << f.name << ": " << probe;
        EXPECT_NE(probe.find("channels=2"), std::string::npos) << f.name << ": " << probe;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(probe, m, std::regex(R"(duration=(\S+))"))) << probe;
        EXPECT_GE(std::stod(m[1]), 10.0) << f.name;
        EXPECT_LE(std::stod(m[1]), 10.0 + f.slack) << f.name;
        EXPECT_FALSE(std::isnan(reportedLoudness(r.err).integrated)) << f.name << ": " << r.err;
    }
    // Another sample rate, where the format has it.
    ASSERT_EQ(run("--seconds 2 --sample-rate 44100 --wav low.mp3").status, 0);
    EXPECT_NE(shell("ffprobe -v error -show_entries stream=sample_rate '"
                    + (dir / "low.mp3").string() + "'")
                  .out.find("sample_rate=44100"),
              std::string::npos);
}

TEST_F(RenderAudio, TheWavHoldsTheInstrumentsSoundAsEveryWavBeforeItAndTheFlacTheSame)
{
    // The instrument alone, at its defaults with Play on, in the tool's blocks; each sample is
    // stored as the WAV files have always stored them.
    const int block = 512, frames = 10 * 48000;
    const auto values = testing_support::snapshotWith({});
    qd::vel::Instrument instrument;
    instrument.prepare(48000, block);
    qd::vel::BlockOutput output;
    std::vector<float> left(block), right(block);
    std::vector<int32_t> expected;
    for (int done = 0; done < frames; done += block)
    {
        qd::vel::BlockInput input;
        input.numSamples = std::min(block, frames - done);
        input.values = values.data();
        output.left = left.data();
        output.right = right.data();
        instrument.process(input, output);
        for (int i = 0; i < input.numSamples; ++i)
        {
            expected.push_back(qd::vel::AudioFileWriter::toPcm24(left[size_t(i)]));
            expected.push_back(qd::vel::AudioFileWriter::toPcm24(right[size_t(i)]));
        }
    }

    ASSERT_EQ(run("--seconds 10 --wav ten.wav --stems stems --stems-format flac").status, 0);
    const auto wav = slurp(dir / "ten.wav");
    ASSERT_EQ(wav.size(), 44 + expected.size() * 3) << "a 44-byte header, then the samples";
    size_t differing = 0;
    for (size_t i = 0; i < expected.size(); ++i)
    {
        const auto* p = reinterpret_cast<const unsigned char*>(wav.data()) + 44 + 3 * i;
        const int32_t stored = int32_t(uint32_t(p[0] | p[1] << 8 | p[2] << 16) << 8) >> 8;
        differing += stored != expected[i] ? 1 : 0;
    }
    EXPECT_EQ(differing, 0u) << "of " << expected.size() << " samples";

    // The FLAC of the same render decodes to the same samples.
    ASSERT_EQ(run("--seconds 10 --wav ten.flac").status, 0);
    const auto a = readSound(dir / "ten.wav"), b = readSound(dir / "ten.flac");
    ASSERT_EQ(a.frames(), size_t(frames));
    EXPECT_TRUE(a.samples == b.samples) << "FLAC holds the WAV's samples";
}

namespace
{
/** The note-ons of a MIDI file as Debian's mido reads them: channel, note and tick. */
std::multiset<std::tuple<int, int, int>> notesOf(const fs::path& midi)
{
    const auto text = shell("/usr/bin/python3 -c 'import mido, sys\n"
                            "for t in mido.MidiFile(sys.argv[1]).tracks[1:]:\n"
                            "    tick = 0\n"
                            "    for m in t:\n"
                            "        tick += m.time\n"
                            "        if m.type == \"note_on\" and m.velocity > 0:\n"
                            "            print(m.channel, m.note, tick)\n' '"
                            + midi.string() + "'")
                          .out;
    std::multiset<std::tuple<int, int, int>> notes;
    std::istringstream lines(text);
    for (int channel, note, tick; lines >> channel >> note >> tick;)
        notes.insert({ channel, note, tick });
    return notes;
}
} // namespace

TEST_F(RenderAudio, EachLaneThatPlaysHasAStemOfItsSoundAndItsNotesWhichAddUpToTheMix)
{
    ASSERT_EQ(shell("/usr/bin/python3 -c 'import mido' 2>/dev/null").status, 0)
        << "Debian's python3-mido is missing: run scripts/deps";
    // The defaults, a lane switched on during the render and one switched off before it.
    const auto r = run("--seconds 40 --set l2_on=0 --at 12 l4_on=1 --wav mix.wav --midi mix.mid "
                       "--stems stems");
    ASSERT_EQ(r.status, 0) << r.err;

    // One audio and one MIDI file for each lane that played a note.
    const auto mixNotes = notesOf(dir / "mix.mid");
    std::set<int> playing;
    for (const auto& [channel, note, tick] : mixNotes)
        playing.insert(channel);
    std::map<int, std::string> stems;
    for (const auto& entry : fs::directory_iterator(dir / "stems"))
    {
        const auto name = entry.path().stem().string();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(
            name, m, std::regex(R"(Lane (\d) (Drone|Pad|Melody|Arp|Cloud|Bass|Pulse))")))
            << name;
        stems[std::stoi(m[1]) - 1] = name;
    }
    ASSERT_EQ(stems.size(), playing.size());
    EXPECT_EQ(stems.count(1), 0u) << "lane 2 is off";
    EXPECT_EQ(stems.count(3), 1u) << "lane 4 came in at 12 s";

    // Each lane's MIDI holds that lane's notes, on its channel; together, every note of the mix.
    std::multiset<std::tuple<int, int, int>> together;
    for (const auto& [lane, name] : stems)
    {
        ASSERT_TRUE(fs::exists(dir / "stems" / (name + ".wav"))) << name;
        const auto notes = notesOf(dir / "stems" / (name + ".mid"));
        EXPECT_FALSE(notes.empty()) << name;
        for (const auto& note : notes)
        {
            EXPECT_EQ(std::get<0>(note), lane) << name << ": the defaults play lane N on channel N";
            together.insert(note);
        }
    }
    EXPECT_TRUE(together == mixNotes)
        << together.size() << " notes in the stems, " << mixNotes.size() << " in the mix";

    // The stems add up to the mix but for the soft clippers of the output stages and the echoes,
    // which shape a lane alone differently from all lanes together: at the default level the
    // difference measured 27 dB below the mix, single samples up to 0.2 apart where the mix is
    // loudest (the README says so).
    const auto mix = readSound(dir / "mix.wav");
    std::vector<double> sum(mix.samples.size(), 0.0);
    for (const auto& [lane, name] : stems)
    {
        const auto stem = readSound(dir / "stems" / (name + ".wav"));
        ASSERT_EQ(stem.samples.size(), mix.samples.size()) << name;
        for (size_t i = 0; i < sum.size(); ++i)
            sum[i] += stem.samples[i];
    }
    double difference = 0, level = 0, peak = 0;
    for (size_t i = 0; i < sum.size(); ++i)
    {
        const double d = sum[i] - mix.samples[i];
        difference += d * d;
        level += double(mix.samples[i]) * mix.samples[i];
        peak = std::max(peak, std::abs(d));
    }
    const double belowMixDb = 10 * std::log10(difference / level);
    std::printf("stems' sum against the mix: %.1f dB below it, a sample at most %.5f apart\n",
                belowMixDb, peak);
    EXPECT_LT(belowMixDb, -24.0);
    EXPECT_LT(peak, 0.25);
}

TEST_F(RenderAudio, LoudnessAgreesWithFfmpegAndReachesTheTarget)
{
    ASSERT_TRUE(installed("ffmpeg")) << "Debian's ffmpeg is missing: run scripts/deps";
    // Five minutes: the integrated loudness gates over its 400 ms blocks, the range over 3 s.
    auto r = run("--seconds 300 --preset 'First Light' --wav plain.flac");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto ours = reportedLoudness(r.err);
    const auto theirs = ffmpegLoudness(dir / "plain.flac");
    std::printf("velmora-render: %.2f LUFS, %.2f LU, %.2f dBTP; ffmpeg: %.2f LUFS, %.2f LU, "
                "%.2f dBTP\n",
                ours.integrated, ours.range, ours.truePeak, theirs.integrated, theirs.range,
                theirs.truePeak);
    EXPECT_NEAR(ours.integrated, theirs.integrated, 0.2);
    EXPECT_NEAR(ours.range, theirs.range, 1.0);
    EXPECT_NEAR(ours.truePeak, theirs.truePeak, 0.5);

    r = run("--seconds 300 --preset 'First Light' --loudness -16 --wav target.flac");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(reportedLoudness(r.err).integrated, -16, 0.1) << r.err;
    const auto landed = ffmpegLoudness(dir / "target.flac");
    std::printf("--loudness -16: ffmpeg measures %.2f LUFS, %.2f dBTP\n", landed.integrated,
                landed.truePeak);
    EXPECT_NEAR(landed.integrated, -16, 0.1);
    EXPECT_LE(landed.truePeak, -1 + 0.1);
}

TEST_F(RenderAudio, ATargetTheTruePeakWouldPassIsLoweredAndSaysSo)
{
    const auto r = run("--seconds 20 --preset 'First Light' --loudness -6 --wav loud.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the true peak would pass -1 dBTP"), std::string::npos) << r.err;
    const auto measured = reportedLoudness(r.err);
    EXPECT_LT(measured.integrated, -6.5);
    EXPECT_NEAR(measured.truePeak, -1.0, 0.1);
    // A render that is silent has no gain that reaches a loudness.
    EXPECT_EQ(run("--seconds 5 --set run=0 --loudness -16 --wav quiet.wav").status, 2);
    EXPECT_FALSE(fs::exists(dir / "quiet.wav"));
}

TEST_F(RenderAudio, ACatalogueRenderedByGnuParallelEqualsEachRenderMadeAlone)
{
    ASSERT_TRUE(installed("parallel")) << "Debian's parallel is missing: run scripts/deps";
    const std::string render = std::string("'") + VELMORA_RENDER_PATH + "'";
    const auto batch = shell("cd '" + dir.string()
                             + "' && parallel --will-cite --jobs 4 "
                               "--halt now,fail=1 "
                             + render
                             + " --seconds 8 --preset {1} --set "
                               "seed={2} --wav batch-{1}-{2}.flac --midi batch-{1}-{2}.mid "
                               "::: 0 10 ::: 1 2 2>&1");
    ASSERT_EQ(batch.status, 0) << batch.out;
    for (const char* job : { "0-1", "0-2", "10-1", "10-2" })
    {
        const std::string preset = std::string(job).substr(0, std::string(job).find('-'));
        const std::string seed = std::string(job).substr(std::string(job).find('-') + 1);
        ASSERT_EQ(run("--seconds 8 --preset " + preset + " --set seed=" + seed
                      + " --wav alone.flac --midi alone.mid")
                      .status,
                  0);
        for (const char* extension : { ".flac", ".mid" })
            EXPECT_TRUE(slurp(dir / (std::string("batch-") + job + extension))
                        == slurp(dir / (std::string("alone") + extension)))
                << job << extension;
    }
    EXPECT_FALSE(slurp(dir / "batch-0-1.mid") == slurp(dir / "batch-0-2.mid"))
        << "each job plays its own Variation";
}
