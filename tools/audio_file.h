#pragma once

#include "connections/output_file.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sf_private_tag;

namespace qd::vel
{
/** A format the render tool writes audio in, chosen by the file name's extension. */
struct AudioFormat
{
    /** Lower case, with its dot: ".flac". */
    const char* extension;
    /** The format as libsndfile numbers it. */
    int sndfileFormat;
    /** Stored as 24-bit integers (WAV, FLAC); the others are encoded from floats. */
    bool pcm24;
    /** Lossy, with a --quality from 0 to 10. */
    bool hasQuality;
};

/** The format for a file name by its extension (any case); null when none is known. Any
    thread. */
const AudioFormat* audioFormatFor(const std::string& path);
/** The same for an extension given alone, with or without its dot ("flac", ".ogg"). */
const AudioFormat* audioFormatForExtension(std::string extension);
/** ".wav, .flac, .ogg, .opus, .mp3": for messages. */
std::string audioExtensions();
/** Why `format` cannot hold `frames` frames at `sampleRate`, or empty when it can. Any
    thread. */
std::string audioFormatProblem(const AudioFormat& format, int sampleRate, std::uint64_t frames);

/** Streams stereo audio into a file through libsndfile, in any of the formats above.

    The encoder writes into an OutputFile, so a regular file appears whole under its name only
    once close() succeeded, and anything else (a failure, a writer destroyed first) leaves no
    file and an existing one untouched. Encoders come back to complete their headers, so a
    target that cannot be rewound (the standard output, a FIFO, a device) is encoded into a
    nameless scratch file in the temporary folder and copied to it by close(). Memory use is
    fixed however long the recording.

    Threads: one thread at a time, never the audio thread (it writes to disk). */
class AudioFileWriter
{
public:
    AudioFileWriter();
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    /** Starts a recording; `quality` (0 to 10, higher is better) only for a lossy format. */
    bool open(const std::string& path, const AudioFormat& format, int sampleRate,
              std::optional<double> quality = std::nullopt);
    /** Appends n frames, each sample times `gain`; samples are clamped to [-1, 1] and NaN is
        written as 0. */
    bool write(const float* left, const float* right, int n, float gain = 1.0f);
    /** Completes the file and moves it into place. */
    bool close();
    /** Drops the recording and its temporary files. */
    void abort();

    bool isOpen() const { return file != nullptr; }
    const std::string& error() const { return lastError; }
    std::uint64_t framesWritten() const { return frames; }

    /** The signed 24-bit value a sample is stored as in WAV and FLAC: clamped, scaled by
        2^23 - 1 and rounded half away from zero. */
    static std::int32_t toPcm24(float sample);

    /** What libsndfile reads and writes through: the file being encoded into. */
    struct Sink
    {
        OutputFile* file = nullptr;
        unsigned long long position = 0;
        unsigned long long length = 0;
    };

private:
    bool fail(const std::string& message);
    bool failFromFile();
    bool copyScratchToTarget();

    bool writePending();

    /** Frames go to the library this many at a time: each of its writes is a system call. */
    static constexpr int chunkFrames = 8192;

    std::unique_ptr<OutputFile> target;
    std::unique_ptr<OutputFile> scratch; // when the target cannot be rewound
    Sink sink;
    sf_private_tag* file = nullptr;
    const AudioFormat* format = nullptr;
    std::string lastError;
    std::uint64_t frames = 0;
    int pending = 0;           // frames converted, not yet given to the library
    std::vector<int> integers; // interleaved, for the formats stored as integers
    std::vector<float> floats; // interleaved, for the others
};
} // namespace qd::vel
