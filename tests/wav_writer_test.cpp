/*
 * Tests WavWriter end to end: each test opens a recording with a sample rate and a promised frame
 * count, writes left and right float frames, closes it, then reads the bytes back. The checks
 * cover the 44-byte header, the 24-bit little-endian samples, clamping, writes that cross the
 * internal buffer, and refusals. Every test gets its own empty directory, so leftovers() shows
 * exactly which files the writer left behind, including temporaries. The helpers le16, le32, pcm24
 * and text decode the file at fixed byte offsets.
 */
#include "tools/wav_writer.h"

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
using qd::vel::WavWriter;

/** A fresh, empty directory per test, removed again afterwards. */
class WavWriterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name plus the fixture's address makes a directory name for this fixture that no
        // other live fixture shares.
        dir = fs::temp_directory_path()
              / ("velmora_wav_" + std::string(info->name()) + "_"
                 + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        // Clears whatever an earlier run with the same name left, so leftovers() starts from
        // nothing.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }

    void TearDown() override { fs::remove_all(dir); }

    std::string pathOf(const std::string& name) const { return (dir / name).string(); }

    static std::vector<unsigned char> readAll(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        // A file that cannot be opened reads as an empty vector, which the size assertions then
        // catch.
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
    // Returned as 32-bit so that le32 can shift the upper half by 16 without losing bits.
    return b[at] | (b[at + 1] << 8);
}

std::uint32_t le32(const std::vector<unsigned char>& b, size_t at)
{
    // Example: the bytes 70 17 00 00 decode as 0x1770 = 6000.
    return le16(b, at) | (le16(b, at + 2) << 16);
}

std::int32_t pcm24(const std::vector<unsigned char>& b, size_t at)
{
    const std::uint32_t raw = b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
    // Moves the 24-bit value to the top and shifts it back arithmetically; e.g. bytes 01 00 C0
    // give raw 0xC00001, read as -0x3FFFFF.
    return static_cast<std::int32_t>(raw << 8) >> 8; // sign-extend
}

std::string text(const std::vector<unsigned char>& b, size_t at)
{
    // Four bytes as text, enough for a RIFF chunk id.
    return std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4);
}

TEST_F(WavWriterTest, HeaderDescribesTwentyFourBitStereoPcmOfTheWrittenLength)
{
    const std::string path = pathOf("take.wav");
    const std::vector<float> left(1000, 0.1f);
    const std::vector<float> right(1000, -0.1f);
    WavWriter writer;
    ASSERT_TRUE(writer.open(path, 44100, 1000)) << writer.error();
    ASSERT_TRUE(writer.write(left.data(), right.data(), 1000));
    ASSERT_TRUE(writer.close()) << writer.error();

    const auto b = readAll(path);
    // 1000 frames × 2 channels × 3 bytes = 6000 data bytes after the 44-byte header.
    ASSERT_EQ(b.size(), 44u + 6000u);
    EXPECT_EQ(text(b, 0), "RIFF");
    // The RIFF size counts everything after its own 8 bytes: the 36 remaining header bytes plus
    // the data.
    EXPECT_EQ(le32(b, 4), 36u + 6000u);
    EXPECT_EQ(text(b, 8), "WAVE");
    EXPECT_EQ(text(b, 12), "fmt ");
    EXPECT_EQ(le32(b, 16), 16u);
    EXPECT_EQ(le16(b, 20), 1u); // PCM
    EXPECT_EQ(le16(b, 22), 2u); // stereo
    EXPECT_EQ(le32(b, 24), 44100u);
    // Bytes per second are the rate times the 6-byte block of one stereo frame.
    EXPECT_EQ(le32(b, 28), 44100u * 6u);
    EXPECT_EQ(le16(b, 32), 6u);
    EXPECT_EQ(le16(b, 34), 24u);
    EXPECT_EQ(text(b, 36), "data");
    EXPECT_EQ(le32(b, 40), 6000u);
    EXPECT_EQ(leftovers(), std::vector<std::string>{ "take.wav" }) << "no temporary remains";
}

// One input sample and the signed 24-bit integer it must be stored as.
struct SampleCase
{
    float sample;
    std::int32_t stored;
};

class WavWriterSamples : public WavWriterTest, public ::testing::WithParamInterface<SampleCase>
{
};

TEST_P(WavWriterSamples, AreStoredAsClampedLittleEndianTwentyFourBit)
{
    const SampleCase c = GetParam();
    const std::string path = pathOf("one.wav");
    const float right = 0.25f; // a second, known value shows the channel order
    WavWriter writer;
    ASSERT_TRUE(writer.open(path, 48000, 1));
    ASSERT_TRUE(writer.write(&c.sample, &right, 1));
    ASSERT_TRUE(writer.close());

    const auto b = readAll(path);
    // A single frame: 44 header bytes plus 3 bytes per channel.
    ASSERT_EQ(b.size(), 50u);
    // Viewed as unsigned so negative values compare as two's-complement bytes; e.g. -0x400000 is
    // 0xFFC00000, stored as 00 00 C0.
    const auto bits = static_cast<std::uint32_t>(c.stored);
    EXPECT_EQ(b[44], bits & 0xFF);
    EXPECT_EQ(b[45], (bits >> 8) & 0xFF);
    EXPECT_EQ(b[46], (bits >> 16) & 0xFF);
    // The right channel follows the left one's 3 bytes; 0.25 × 8388607 = 2097151.75, rounded to
    // 2097152.
    EXPECT_EQ(pcm24(b, 47), 2097152); // 0.25 x (2^23 - 1), rounded
}

// 0.5 × 8388607 = 4194303.5 rounds away from zero to 0x400000; values past ±1, infinity included,
// clamp to ±0x7FFFFF, and NaN stores silence.
INSTANTIATE_TEST_SUITE_P(
    Values, WavWriterSamples,
    ::testing::Values(SampleCase{ 0.0f, 0 }, SampleCase{ 0.5f, 0x400000 },
                      SampleCase{ -0.5f, -0x400000 }, SampleCase{ 1.0f, 0x7FFFFF },
                      SampleCase{ -1.0f, -0x7FFFFF }, SampleCase{ 1.0f / 8388607.0f, 1 },
                      SampleCase{ 2.0f, 0x7FFFFF }, SampleCase{ -3.0f, -0x7FFFFF },
                      SampleCase{ std::numeric_limits<float>::infinity(), 0x7FFFFF },
                      SampleCase{ std::numeric_limits<float>::quiet_NaN(), 0 }));

TEST_F(WavWriterTest, LongRecordingsSurviveTheInternalBufferIntact)
{
    // Uneven pieces that cross the writer's buffer boundary at different places.
    const int total = 20000;
    std::vector<float> left(total);
    std::vector<float> right(total);
    for (int i = 0; i < total; ++i)
    {
        // A sine within ±0.9 for the left channel.
        left[static_cast<size_t>(i)] = std::sin(i * 0.01f) * 0.9f;
        // A ramp from -1 up towards 1, so each frame's right value is distinct.
        right[static_cast<size_t>(i)] = static_cast<float>(i) / total * 2.0f - 1.0f;
    }
    const std::string path = pathOf("long.wav");
    WavWriter writer;
    ASSERT_TRUE(writer.open(path, 48000, total));
    int done = 0;
    // The pieces add up to 20000; the zero-length write must succeed and change nothing.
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
        // Compared with toPcm24 itself, so this checks buffering and channel order rather than
        // rounding.
        mismatches += pcm24(b, at) != WavWriter::toPcm24(left[static_cast<size_t>(i)]);
        mismatches += pcm24(b, at + 3) != WavWriter::toPcm24(right[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(WavWriterTest, AFileThatCannotBeCreatedIsReported)
{
    WavWriter writer;
    // The parent folders do not exist, so creating the file fails.
    EXPECT_FALSE(writer.open(pathOf("missing/dir/take.wav"), 48000, 1));
    EXPECT_FALSE(writer.error().empty());
    EXPECT_FALSE(writer.isOpen());
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(WavWriterTest, AFolderInTheWayIsReportedAndLeftAlone)
{
    const std::string path = pathOf("taken.wav");
    // A non-empty folder holds the target name; open must fail without removing it.
    fs::create_directories(path);
    std::ofstream(path + "/keep") << "x";
    WavWriter writer;
    EXPECT_FALSE(writer.open(path, 48000, 1));
    EXPECT_FALSE(writer.error().empty());
    EXPECT_EQ(leftovers(), std::vector<std::string>{ "taken.wav" });
    EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(WavWriterTest, ARecordingKeepsToTheLengthItsHeaderGives)
{
    // The header goes first, with the length promised: a recording that stops short or runs
    // over would describe the wrong length, so it leaves no file.
    const float samples[3] = { 0.1f, 0.2f, 0.3f };
    WavWriter shortOne;
    ASSERT_TRUE(shortOne.open(pathOf("short.wav"), 48000, 3));
    ASSERT_TRUE(shortOne.write(samples, samples, 2));
    // Two frames of the three promised, so close refuses.
    EXPECT_FALSE(shortOne.close());
    WavWriter longOne;
    ASSERT_TRUE(longOne.open(pathOf("long.wav"), 48000, 2));
    // Three frames where two were promised is refused at write time.
    EXPECT_FALSE(longOne.write(samples, samples, 3));
    EXPECT_TRUE(leftovers().empty());
    WavWriter tooLong;
    // A length past maxFrames is refused before any file is made.
    EXPECT_FALSE(tooLong.open(pathOf("huge.wav"), 48000, WavWriter::maxFrames + 1));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(WavWriterTest, AnUnfinishedRecordingLeavesNoFileBehind)
{
    const float sample = 0.1f;
    {
        // Destroyed at the end of this scope without close.
        WavWriter dropped;
        ASSERT_TRUE(dropped.open(pathOf("dropped.wav"), 48000, 1));
        ASSERT_TRUE(dropped.write(&sample, &sample, 1));
        EXPECT_FALSE(leftovers().empty()) << "the recording goes to a temporary while it runs";
    }
    WavWriter aborted;
    ASSERT_TRUE(aborted.open(pathOf("aborted.wav"), 48000, 1));
    // abort drops the temporary without writing the file.
    aborted.abort();
    EXPECT_FALSE(aborted.isOpen());
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(WavWriterTest, MisuseIsRefusedWithoutHarmingARecording)
{
    const float sample = 0.5f;
    WavWriter writer;
    // Neither write nor close works before open.
    EXPECT_FALSE(writer.write(&sample, &sample, 1));
    EXPECT_FALSE(writer.close());
    EXPECT_FALSE(writer.open(pathOf("bad_rate.wav"), 0, 1));

    ASSERT_TRUE(writer.open(pathOf("first.wav"), 48000, 1));
    // A second open while recording fails but leaves the first recording open.
    EXPECT_FALSE(writer.open(pathOf("second.wav"), 48000, 1));
    EXPECT_FALSE(writer.error().empty());
    ASSERT_TRUE(writer.write(&sample, &sample, 1)) << "the first recording goes on";
    ASSERT_TRUE(writer.close());
    EXPECT_EQ(leftovers(), std::vector<std::string>{ "first.wav" });
    // framesWritten counts the frames of the finished recording.
    EXPECT_EQ(writer.framesWritten(), 1u);
}
} // namespace
