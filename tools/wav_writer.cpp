/*
 * Writes a stereo 24-bit PCM WAV file whose length is fixed when it opens. open() checks the rate
 * and frame count, opens an OutputFile and writes the complete 44-byte header at once with its
 * final sizes. write() turns float samples into little-endian 24-bit pairs in a fixed buffer, and
 * the buffer goes to the OutputFile each time it fills. close() flushes the buffer, checks that
 * exactly the promised frames arrived, then commits the file. Every failure goes through fail(),
 * which records the message and calls abort(), so after any error the writer is closed and must be
 * opened again.
 */
#include "tools/wav_writer.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qd::vel
{
namespace
{
// This is the scale factor in toPcm24, so 1.0 becomes 8388607 and -1.0 becomes -8388607; the value
// -8388608 is never produced.
constexpr std::int32_t pcmMax = 8388607; // 2^23 - 1; the scale is symmetric around zero

void putLe16(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}

// Writes the low 16 bits, then the high 16, giving four little-endian bytes: 0x00012345 becomes 45
// 23 01 00.
void putLe32(unsigned char* p, std::uint32_t v)
{
    putLe16(p, v & 0xFFFF);
    putLe16(p + 2, v >> 16);
}

void putPcm24(unsigned char* p, std::int32_t v)
{
    // The cast to unsigned keeps the two's-complement bits, so the three low bytes of a negative
    // value carry its sign: -1 is written as FF FF FF.
    const auto bits = static_cast<std::uint32_t>(v);
    p[0] = static_cast<unsigned char>(bits & 0xFF);
    p[1] = static_cast<unsigned char>((bits >> 8) & 0xFF);
    p[2] = static_cast<unsigned char>((bits >> 16) & 0xFF);
}

} // namespace

WavWriter::~WavWriter()
{
    // Destroying a writer that is still open drops the recording as abort() does, so nothing is
    // committed.
    abort();
}

std::int32_t WavWriter::toPcm24(float sample)
{
    // Comparisons written so that a NaN falls through to silence.
    float clamped = 0.0f;
    if (sample >= 1.0f)
        clamped = 1.0f;
    else if (sample <= -1.0f)
        clamped = -1.0f;
    else if (sample == sample)
        clamped = sample;
    // Halves away from zero, as lround would, without a library call per sample.
    const double scaled = static_cast<double>(clamped) * pcmMax;
    // Adding or subtracting 0.5 before truncation rounds to nearest, halves away from zero. For
    // example, 0.5 scales to 4194303.5 and becomes 4194304, while -0.5 gives -4194303.5 - 0.5,
    // which truncates to -4194304.
    return static_cast<std::int32_t>(scaled < 0.0 ? scaled - 0.5 : scaled + 0.5);
}

bool WavWriter::open(const std::string& path, int sampleRate, std::uint64_t frameCount)
{
    if (out != nullptr)
    {
        // Refused without touching the recording in progress.
        lastError = "a file is already open";
        return false;
    }
    // The error is cleared only after the already-open check, so a refused call leaves its own
    // message in error().
    lastError.clear();
    if (sampleRate <= 0)
        return fail("invalid sample rate " + std::to_string(sampleRate));
    if (frameCount > maxFrames)
        return fail("recording too long for a WAV file");
    rate = sampleRate;
    // The counters start over for the new recording before the file is opened.
    frames = 0;
    promised = frameCount;
    buffered = 0;
    out = std::make_unique<OutputFile>(path);
    if (!out->isOpen())
        return fail(out->error());
    // The header's sizes are computed from `promised`, which is why the frame count must be known
    // here and was checked against maxFrames above.
    return writeHeader();
}

bool WavWriter::write(const float* left, const float* right, int n)
{
    if (out == nullptr)
        return fail("no file is open");
    if (left == nullptr || right == nullptr || n < 0)
        return fail("invalid samples");
    // This check runs before any sample is buffered, so an oversized call writes nothing, and
    // fail() closes the writer.
    if (frames + static_cast<std::uint64_t>(n) > promised)
        return fail("more samples than the recording's length");

    for (int i = 0; i < n; ++i)
    {
        // The buffer is flushed when the next 6-byte frame would not fit. It holds 1024 frames, so
        // a 3000-frame call flushes twice and leaves 952 frames buffered.
        if (buffered + bytesPerFrame > buffer.size() && !flushBuffer())
            return false;
        unsigned char* frame = buffer.data() + buffered;
        putPcm24(frame, toPcm24(left[i]));
        putPcm24(frame + 3, toPcm24(right[i]));
        buffered += bytesPerFrame;
    }
    // Only calls that complete are counted. A flush that fails midway returns before this line,
    // and by then fail() has already closed the writer.
    frames += static_cast<std::uint64_t>(n);
    return true;
}

bool WavWriter::close()
{
    if (out == nullptr)
        return fail("no file is open");
    if (!flushBuffer())
        return false;
    // This check runs after the flush, so a short recording is dropped rather than committed under
    // a header that promises more data.
    if (frames != promised)
        return fail("the recording stopped short of its length");
    if (!out->commit())
        return fail(out->error());
    out.reset();
    return true;
}

void WavWriter::abort()
{
    out.reset(); // its temporary file goes with it
    buffered = 0;
}

bool WavWriter::fail(const std::string& message)
{
    lastError = message;
    abort();
    return false;
}

bool WavWriter::flushBuffer()
{
    if (buffered > 0 && !out->write(buffer.data(), buffered))
        return fail(out->error());
    buffered = 0;
    return true;
}

bool WavWriter::writeHeader()
{
    // The product fits in 32 bits because open() limited `promised` to maxFrames.
    const auto dataBytes = static_cast<std::uint32_t>(promised * bytesPerFrame);
    std::array<unsigned char, headerBytes> h{};
    std::memcpy(h.data(), "RIFF", 4);
    // The RIFF size counts everything after its own 8 bytes: the remaining 36 header bytes plus
    // the sample data.
    putLe32(h.data() + 4, 36u + dataBytes);
    std::memcpy(h.data() + 8, "WAVE", 4);
    std::memcpy(h.data() + 12, "fmt ", 4);
    putLe32(h.data() + 16, 16); // size of the format chunk
    putLe16(h.data() + 20, 1);  // integer PCM
    putLe16(h.data() + 22, 2);  // channels
    putLe32(h.data() + 24, static_cast<std::uint32_t>(rate));
    // Byte rate is frames per second times 6 bytes per frame; at 48000 Hz that is 288000.
    putLe32(h.data() + 28, static_cast<std::uint32_t>(rate) * bytesPerFrame);
    putLe16(h.data() + 32, bytesPerFrame);
    putLe16(h.data() + 34, 24); // bits per sample
    std::memcpy(h.data() + 36, "data", 4);
    putLe32(h.data() + 40, dataBytes);
    if (!out->write(h.data(), h.size()))
        return fail(out->error());
    return true;
}
} // namespace qd::vel
