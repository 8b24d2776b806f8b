#pragma once

#include "connections/output_file.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace qd::vel
{
/** Streams a 24-bit PCM stereo WAV file of a length known in advance.

    The header, with its final sizes, goes first, so the file can also stream to a pipe or a
    device. The samples go through an OutputFile: only close() gives a regular file its name,
    once every promised frame is written; whatever fails, or a writer destroyed before close(),
    leaves no file and an existing one untouched. Memory use is fixed: samples pass through one
    small buffer however long the recording.

    Threads: one thread at a time, never the audio thread (it writes to disk). */
class WavWriter
{
public:
    static constexpr int bytesPerFrame = 6; // two channels of three bytes
    static constexpr int headerBytes = 44;

    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    /** The most frames a WAV file can describe: its sizes are 32-bit. */
    static constexpr std::uint64_t maxFrames = (0xFFFFFFFFull - 36u) / bytesPerFrame;

    /** Starts a recording of exactly `frames` frames. */
    bool open(const std::string& path, int sampleRate, std::uint64_t frames);
    /** Appends n frames; samples are clamped to [-1, 1] (NaN is written as 0). */
    bool write(const float* left, const float* right, int n);
    /** Completes the file and moves it into place; fails when fewer frames were written than
        promised. */
    bool close();
    /** Drops the recording and its temporary file. */
    void abort();

    bool isOpen() const { return out != nullptr; }
    const std::string& error() const { return lastError; }
    std::uint64_t framesWritten() const { return frames; }

    /** The signed 24-bit value a sample is stored as. */
    static std::int32_t toPcm24(float sample);

private:
    bool fail(const std::string& message);
    bool flushBuffer();
    bool writeHeader();

    std::unique_ptr<OutputFile> out;
    std::string lastError;
    int rate = 0;
    std::uint64_t frames = 0;
    std::uint64_t promised = 0;
    std::array<unsigned char, 1024 * bytesPerFrame> buffer{};
    size_t buffered = 0;
};
} // namespace qd::vel
