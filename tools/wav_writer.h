#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qd::vel
{
/** Streams a 24-bit PCM stereo WAV file to disk.

    The samples go to "<path>.part" first; only close() gives the file its final name, after
    the header sizes are filled in. Whatever fails, or a writer destroyed before close(), removes
    the temporary, so a half-written file never appears under the real name. Memory use is fixed:
    samples pass through one small buffer however long the recording. */
class WavWriter
{
public:
    static constexpr int bytesPerFrame = 6; // two channels of three bytes
    static constexpr int headerBytes = 44;

    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool open(const std::string& path, int sampleRate);
    /** Appends n frames; samples are clamped to [-1, 1] (NaN is written as 0). */
    bool write(const float* left, const float* right, int n);
    /** Completes the header and moves the file into place. */
    bool close();
    /** Drops the recording and its temporary file. */
    void abort();

    bool isOpen() const { return file != nullptr; }
    const std::string& error() const { return lastError; }
    std::uint64_t framesWritten() const { return frames; }

    /** The signed 24-bit value a sample is stored as. */
    static std::int32_t toPcm24(float sample);

private:
    bool fail(const std::string& message);
    bool flushBuffer();
    bool writeHeader(std::uint32_t dataBytes);

    std::FILE* file = nullptr;
    std::string finalPath;
    std::string tempPath;
    std::string lastError;
    int rate = 0;
    std::uint64_t frames = 0;
    std::array<unsigned char, 1024 * bytesPerFrame> buffer{};
    size_t buffered = 0;
};
} // namespace qd::vel
