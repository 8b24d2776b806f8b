/*
 * Tests AudioFileWriter and the format lookup by writing into a private temporary directory and
 * reading the results back. WAV output is checked byte by byte: header fields, 24-bit
 * little-endian samples, clamping and buffering across uneven writes. The other formats are
 * decoded again through readSoundFile and compared with the WAV encoding or, when lossy, only by
 * rate, channels and rough length. Failure paths must report an error and leave no temporary file
 * behind, which leftovers() checks. The loudness meter and the true-peak measurement are fed
 * generated sines of known level.
 */
#include "tests/sound_file.h"
#include "tools/audio_file.h"
#include "tools/loudness.h"

#include <sndfile.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using qd::vel::AudioFileWriter;
using qd::vel::audioFormatFor;

// Dereferences the lookup for a ".wav" name, so it depends on that lookup never returning null;
// the last writer test checks the lookups.
const qd::vel::AudioFormat& wav()
{
    return *audioFormatFor("x.wav");
}

/** A fresh, empty directory per test, removed again afterwards. */
class AudioFileWriterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name alone may repeat across instances, so the fixture's address is added to
        // keep directories apart.
        dir = fs::temp_directory_path()
              / ("velmora_wav_" + std::string(info->name()) + "_"
                 + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        // Clearing first means a directory left by an interrupted earlier run does not leak files
        // into this test.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }

    void TearDown() override { fs::remove_all(dir); }

    std::string pathOf(const std::string& name) const { return (dir / name).string(); }

    static std::vector<unsigned char> readAll(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        // A file that cannot be opened yields an empty vector, so the size assertions fail instead
        // of reading out of range.
        return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    }

    /** Names of everything left in the test directory. */
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path dir;
};

std::uint32_t le16(const std::vector<unsigned char>& b, size_t at)
{
    return b[at] | (b[at + 1] << 8);
}

std::uint32_t le32(const std::vector<unsigned char>& b, size_t at)
{
    // Little-endian: the low half comes first, so bytes 44 AC 00 00 give 0xAC44, which is 44100.
    return le16(b, at) | (le16(b, at + 2) << 16);
}

std::int32_t pcm24(const std::vector<unsigned char>& b, size_t at)
{
    const std::uint32_t raw = b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
    // Shifting left puts bit 23 into the sign bit and the arithmetic right shift copies it down:
    // bytes 00 00 C0 give 0xC00000, then -0x400000.
    return static_cast<std::int32_t>(raw << 8) >> 8; // sign-extend
}

std::string text(const std::vector<unsigned char>& b, size_t at)
{
    return std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4);
}

TEST_F(AudioFileWriterTest, HeaderDescribesTwentyFourBitStereoPcmOfTheWrittenLength)
{
    const std::string path = pathOf("take.wav");
    const std::vector<float> left(1000, 0.1f);
    const std::vector<float> right(1000, -0.1f);
    AudioFileWriter writer;
    ASSERT_TRUE(writer.open(path, wav(), 44100)) << writer.error();
    ASSERT_TRUE(writer.write(left.data(), right.data(), 1000));
    ASSERT_TRUE(writer.close()) << writer.error();

    const auto b = readAll(path);
    // 1000 stereo frames of 3 bytes per sample make 6000 data bytes after a 44-byte header with no
    // other chunks.
    ASSERT_EQ(b.size(), 44u + 6000u);
    EXPECT_EQ(text(b, 0), "RIFF");
    // The RIFF size counts everything after its own 8 bytes: 4 for "WAVE", 24 for the fmt chunk
    // and 8 for the data header, so 36 plus the samples.
    EXPECT_EQ(le32(b, 4), 36u + 6000u);
    EXPECT_EQ(text(b, 8), "WAVE");
    EXPECT_EQ(text(b, 12), "fmt ");
    EXPECT_EQ(le32(b, 16), 16u);
    EXPECT_EQ(le16(b, 20), 1u); // PCM
    EXPECT_EQ(le16(b, 22), 2u); // stereo
    EXPECT_EQ(le32(b, 24), 44100u);
    // Byte rate is the rate times the block size, and a block is 2 channels of 3 bytes.
    EXPECT_EQ(le32(b, 28), 44100u * 6u);
    EXPECT_EQ(le16(b, 32), 6u);
    EXPECT_EQ(le16(b, 34), 24u);
    EXPECT_EQ(text(b, 36), "data");
    EXPECT_EQ(le32(b, 40), 6000u);
    EXPECT_EQ(leftovers(), std::vector<std::string>{ "take.wav" }) << "no temporary remains";
}

struct SampleCase
{
    float sample;
    // The signed 24-bit value the left sample must become.
    std::int32_t stored;
};

class AudioFileSamples : public AudioFileWriterTest,
                         public ::testing::WithParamInterface<SampleCase>
{
};

TEST_P(AudioFileSamples, AreStoredAsClampedLittleEndianTwentyFourBit)
{
    const SampleCase c = GetParam();
    const std::string path = pathOf("one.wav");
    const float right = 0.25f; // a second, known value shows the channel order
    AudioFileWriter writer;
    ASSERT_TRUE(writer.open(path, wav(), 48000));
    ASSERT_TRUE(writer.write(&c.sample, &right, 1));
    ASSERT_TRUE(writer.close());

    const auto b = readAll(path);
    // One frame: the 44-byte header plus 6 sample bytes.
    ASSERT_EQ(b.size(), 50u);
    // Viewed unsigned, a negative value splits into its two's-complement bytes: -0x400000 is
    // stored as 00 00 C0.
    const auto bits = static_cast<std::uint32_t>(c.stored);
    EXPECT_EQ(b[44], bits & 0xFF);
    EXPECT_EQ(b[45], (bits >> 8) & 0xFF);
    EXPECT_EQ(b[46], (bits >> 16) & 0xFF);
    EXPECT_EQ(pcm24(b, 47), 2097152); // 0.25 x (2^23 - 1), rounded
}

// Full scale maps to 0x7FFFFF in both directions, so -1 gives -0x7FFFFF; values past full scale
// and infinity clamp, NaN becomes 0, and 1/8388607 is the smallest step, 1.
INSTANTIATE_TEST_SUITE_P(
    Values, AudioFileSamples,
    ::testing::Values(SampleCase{ 0.0f, 0 }, SampleCase{ 0.5f, 0x400000 },
                      SampleCase{ -0.5f, -0x400000 }, SampleCase{ 1.0f, 0x7FFFFF },
                      SampleCase{ -1.0f, -0x7FFFFF }, SampleCase{ 1.0f / 8388607.0f, 1 },
                      SampleCase{ 2.0f, 0x7FFFFF }, SampleCase{ -3.0f, -0x7FFFFF },
                      SampleCase{ std::numeric_limits<float>::infinity(), 0x7FFFFF },
                      SampleCase{ std::numeric_limits<float>::quiet_NaN(), 0 }));

TEST_F(AudioFileWriterTest, LongRecordingsSurviveTheInternalBufferIntact)
{
    // Uneven pieces that cross the writer's buffer boundary at different places.
    const int total = 20000;
    std::vector<float> left(total);
    std::vector<float> right(total);
    for (int i = 0; i < total; ++i)
    {
        left[static_cast<size_t>(i)] = std::sin(i * 0.01f) * 0.9f;
        right[static_cast<size_t>(i)] = static_cast<float>(i) / total * 2.0f - 1.0f;
    }
    const std::string path = pathOf("long.wav");
    AudioFileWriter writer;
    ASSERT_TRUE(writer.open(path, wav(), 48000));
    int done = 0;
    // The pieces add up to 20000 and include a zero-length write, which must also succeed.
    for (const int piece : { 1, 1023, 1024, 5000, 7, 0, 12945 })
    {
        ASSERT_TRUE(writer.write(left.data() + done, right.data() + done, piece));
        done += piece;
    }
    ASSERT_EQ(done, total);
    ASSERT_TRUE(writer.close());

    const auto b = readAll(path);
    ASSERT_EQ(b.size(), 44u + 6u * total);
    int mismatches = 0;
    for (int i = 0; i < total; ++i)
    {
        const size_t at = 44 + 6 * static_cast<size_t>(i);
        // Comparing against toPcm24 makes this test about buffering, not about the conversion rule
        // checked above.
        mismatches += pcm24(b, at) != AudioFileWriter::toPcm24(left[static_cast<size_t>(i)]);
        mismatches += pcm24(b, at + 3) != AudioFileWriter::toPcm24(right[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(AudioFileWriterTest, AFileThatCannotBeCreatedIsReported)
{
    AudioFileWriter writer;
    // The parent directories do not exist and open does not create them.
    EXPECT_FALSE(writer.open(pathOf("missing/dir/take.wav"), wav(), 48000));
    EXPECT_FALSE(writer.error().empty());
    EXPECT_FALSE(writer.isOpen());
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(AudioFileWriterTest, AFolderInTheWayIsReportedAndLeftAlone)
{
    const std::string path = pathOf("taken.wav");
    // A directory with a file inside sits at the target path; a failed open must not remove or
    // replace it.
    fs::create_directories(path);
    std::ofstream(path + "/keep") << "x";
    AudioFileWriter writer;
    EXPECT_FALSE(writer.open(path, wav(), 48000));
    EXPECT_FALSE(writer.error().empty());
    EXPECT_EQ(leftovers(), std::vector<std::string>{ "taken.wav" });
    EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(AudioFileWriterTest, AnUnfinishedRecordingLeavesNoFileBehind)
{
    const float sample = 0.1f;
    {
        AudioFileWriter dropped;
        ASSERT_TRUE(dropped.open(pathOf("dropped.wav"), wav(), 48000));
        ASSERT_TRUE(dropped.write(&sample, &sample, 1));
        EXPECT_FALSE(leftovers().empty()) << "the recording goes to a temporary while it runs";
    }
    // The check at the end covers both writers: one destroyed without close and one aborted leave
    // no file.
    AudioFileWriter aborted;
    ASSERT_TRUE(aborted.open(pathOf("aborted.wav"), wav(), 48000));
    aborted.abort();
    EXPECT_FALSE(aborted.isOpen());
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(AudioFileWriterTest, MisuseIsRefusedWithoutHarmingARecording)
{
    const float sample = 0.5f;
    AudioFileWriter writer;
    EXPECT_FALSE(writer.write(&sample, &sample, 1));
    EXPECT_FALSE(writer.close());
    // Each refused open leaves the writer closed, which the successful open below needs.
    EXPECT_FALSE(writer.open(pathOf("bad_rate.wav"), wav(), 0));
    EXPECT_FALSE(writer.open(pathOf("bad_rate.opus"), *audioFormatFor("x.opus"), 44100));

    ASSERT_TRUE(writer.open(pathOf("first.wav"), wav(), 48000));
    // A second open while a recording runs is refused and must not touch the first.
    EXPECT_FALSE(writer.open(pathOf("second.wav"), wav(), 48000));
    EXPECT_FALSE(writer.error().empty());
    ASSERT_TRUE(writer.write(&sample, &sample, 1)) << "the first recording goes on";
    ASSERT_TRUE(writer.close());
    EXPECT_EQ(leftovers(), std::vector<std::string>{ "first.wav" });
    // The write refused before any open is not counted; only the frame of first.wav is.
    EXPECT_EQ(writer.framesWritten(), 1u);
}
} // namespace

namespace
{
/** What libsndfile reads back from a file: its rate, channels, frames and samples. */
struct ReadBack
{
    int rate = 0, channels = 0;
    long long frames = 0;
    // Dividing by 256 moves a value back to 24 bits, for example 0x40000000 to 0x400000.
    std::vector<int> samples; // interleaved, 24-bit values in the top bits of each int
};

ReadBack readBack(const std::string& path)
{
    auto sound = testing_support::readSoundFile<int>(path);
    return { sound.rate, sound.channels, (long long)sound.frames(), std::move(sound.samples) };
}
} // namespace

TEST_F(AudioFileWriterTest, EveryExtensionWritesItsFormatWhichReadsBackAsWritten)
{
    // A second of a falling tone, written in uneven pieces, at half its level.
    const int total = 48000;
    std::vector<float> left(total), right(total);
    for (int i = 0; i < total; ++i)
    {
        left[size_t(i)] = 0.8f * std::sin(float(i) * 0.03f);
        right[size_t(i)] = 0.6f * std::sin(float(i) * 0.05f);
    }
    // exact marks lossless formats, compared sample by sample; .ogg and .opus both land in the Ogg
    // container.
    const struct
    {
        const char* name;
        int sndfileType;
        bool exact;
    } cases[] = {
        { "take.wav", SF_FORMAT_WAV, true },   { "take.FLAC", SF_FORMAT_FLAC, true },
        { "take.ogg", SF_FORMAT_OGG, false },  { "take.opus", SF_FORMAT_OGG, false },
        { "take.mp3", SF_FORMAT_MPEG, false },
    };
    for (const auto& c : cases)
    {
        const auto* format = audioFormatFor(c.name);
        ASSERT_NE(format, nullptr) << c.name;
        EXPECT_EQ(format->sndfileFormat & SF_FORMAT_TYPEMASK, c.sndfileType) << c.name;
        AudioFileWriter writer;
        // A quality of 5 is passed only to formats that take one.
        ASSERT_TRUE(writer.open(pathOf(c.name), *format, 48000,
                                format->hasQuality ? std::optional<double>(5) : std::nullopt))
            << c.name << ": " << writer.error();
        for (int done = 0; done < total;)
        {
            // Piece sizes vary with the position: 5000 first, then 5000 + 5000 % 7 = 5002, and min
            // trims the last piece.
            const int piece = std::min(total - done, 5000 + done % 7);
            // The fourth argument scales the samples, so the comparison below multiplies by 0.5 as
            // well.
            ASSERT_TRUE(writer.write(left.data() + done, right.data() + done, piece, 0.5f))
                << c.name << ": " << writer.error();
            done += piece;
        }
        ASSERT_TRUE(writer.close()) << c.name << ": " << writer.error();

        const auto r = readBack(pathOf(c.name));
        EXPECT_EQ(r.rate, 48000) << c.name;
        EXPECT_EQ(r.channels, 2) << c.name;
        if (!c.exact)
        {
            // Encoders pad to their frames; a decoder may keep some of it.
            EXPECT_NEAR(double(r.frames), double(total), 2000.0) << c.name;
            continue;
        }
        ASSERT_EQ(r.frames, total) << c.name;
        int mismatches = 0;
        for (int i = 0; i < total; ++i)
        {
            mismatches +=
                r.samples[size_t(2 * i)] / 256 != AudioFileWriter::toPcm24(left[size_t(i)] * 0.5f);
            mismatches += r.samples[size_t(2 * i + 1)] / 256
                          != AudioFileWriter::toPcm24(right[size_t(i)] * 0.5f);
        }
        EXPECT_EQ(mismatches, 0) << c.name << ": every sample stored as the WAV stores it";
    }
    // One finished file per case and nothing else.
    EXPECT_EQ(leftovers().size(), std::size(cases)) << "no temporary remains";

    // Rejected: an unknown extension, no extension, a bare ".wav", an extra suffix, and an
    // extension that belongs to a directory.
    for (const char* unknown : { "take.aiff", "take", ".wav", "take.wav.part", "dir.flac/take" })
        EXPECT_EQ(audioFormatFor(unknown), nullptr) << unknown;
    EXPECT_EQ(qd::vel::audioFormatForExtension("flac"), audioFormatFor("a.flac"));
    EXPECT_NE(qd::vel::audioFormatProblem(*audioFormatFor("a.mp3"), 96000, 1), "");
    // 2^30 frames of 6 bytes make 6 GiB, more than the 32-bit RIFF size fields can hold; FLAC with
    // 2^34 frames passes.
    EXPECT_NE(qd::vel::audioFormatProblem(wav(), 48000, 1ull << 30), "") << "past 4 GB";
    EXPECT_EQ(qd::vel::audioFormatProblem(*audioFormatFor("a.flac"), 192000, 1ull << 34), "");
}

TEST(LoudnessMeter, ASineMeasuresItsLevelAndItsPeakBetweenTheSamples)
{
    // A 1 kHz sine at -20 dBFS in both channels is -20 LUFS, steady, with its peak on samples.
    const double pi = 3.14159265358979323846;
    // 20 seconds at 48 kHz; amplitude 0.1 is 20·log10(0.1) = -20 dBFS.
    std::vector<float> tone(48000 * 20);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = float(0.1 * std::sin(2 * pi * 1000 * double(i) / 48000));
    qd::vel::LoudnessMeter meter(48000);
    for (size_t done = 0; done < tone.size(); done += 512)
        meter.add(tone.data() + done, tone.data() + done, 512);
    const auto steady = meter.result();
    EXPECT_NEAR(steady.integrated, -20.0, 0.1); // counted in bins of 0.1 LU
    EXPECT_NEAR(steady.range, 0.0, 0.05);
    // At 48 samples per cycle, sample 12 falls on the crest, so the sample peak equals the true
    // peak.
    EXPECT_NEAR(steady.truePeak, -20.0, 0.05);

    // A quarter of the rate, sampled 45 degrees off its crests: the samples reach 0.354, the
    // signal 0.5. It comes after a quieter stretch, which the peak search passes by.
    std::vector<float> quiet(24000), loud(48000);
    for (size_t i = 0; i < quiet.size(); ++i)
        quiet[i] = float(0.2 * std::sin(2 * pi * 1000 * double(i) / 48000));
    for (size_t i = 0; i < loud.size(); ++i)
        loud[i] = float(0.5 * std::sin(pi / 2 * double(i) + pi / 4));
    qd::vel::TruePeak peak(48000);
    for (const auto* part : { &quiet, &loud })
    {
        std::vector<float> interleaved;
        for (const float sample : *part)
            interleaved.insert(interleaved.end(), { sample, -sample });
        // 700-frame pieces end on shorter ones: 200 frames for the quiet part, 400 for the loud.
        for (size_t done = 0; done < part->size(); done += 700)
            peak.add(interleaved.data() + 2 * done,
                     int(std::min<size_t>(700, part->size() - done)));
    }
    // 2% of 0.5 is 0.01, and 20·log10(1.02) ≈ 0.17 dB, inside the 0.2 dB named.
    EXPECT_NEAR(peak.peak(), 0.5, 0.5 * 0.02) << "within 0.2 dB";
}
