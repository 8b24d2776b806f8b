/*
 * Encodes stereo float audio through libsndfile into the formats of a table keyed by extension:
 * 24-bit PCM WAV or FLAC, Ogg Vorbis, Opus or MP3. AudioFileWriter::open checks the rate, creates
 * the target OutputFile, plus a scratch file when the target writes through, and gives libsndfile
 * virtual-I/O callbacks over a Sink that tracks position and length. write converts frames into a
 * chunk buffer and sends each full chunk to the encoder. close sends the rest, finishes the
 * encoder, copies any scratch file to the target and commits it. Any failure goes through fail,
 * which records the message and calls abort.
 */
#include "tools/audio_file.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qd::vel
{
namespace
{
// ±1 maps to ±8388607, so -8388608 is never produced.
constexpr std::int32_t pcmMax = 8388607; // 2^23 - 1; the scale is symmetric around zero

const std::array<AudioFormat, 5>& formats()
{
    static const std::array<AudioFormat, 5> table{ {
        { ".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, true, false },
        { ".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, true, false },
        { ".ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false, true },
        { ".opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, false, true },
        { ".mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, false, true },
    } };
    // Built once and kept, so the pointers that audioFormatForExtension returns stay valid.
    return table;
}

/** The sample within [-1, 1]; NaN is silence. */
float clamped(float sample)
{
    // Comparisons written so that a NaN falls through to silence.
    if (sample >= 1.0f)
        return 1.0f;
    if (sample <= -1.0f)
        return -1.0f;
    // Only NaN is unequal to itself.
    return sample == sample ? sample : 0.0f;
}

/** Four frames as toPcm24 stores them, times 256 (the library takes the top 24 bits of each
    32-bit integer), interleaved into out: the same arithmetic four samples at a time. */
void pcm24Frames(const float* left, const float* right, float gain, std::int32_t* out)
{
#if defined(__SSE2__)
    const auto channel = [gain](const float* samples) {
        // One lane per sample: four samples of one channel, each multiplied by the gain.
        __m128 x = _mm_mul_ps(_mm_loadu_ps(samples), _mm_set1_ps(gain));
        // Clamped into [-1, 1] with a NaN kept through both, then made silence.
        x = _mm_min_ps(_mm_set1_ps(1.0f), _mm_max_ps(_mm_set1_ps(-1.0f), x));
        // The ordered compare is all ones except in NaN lanes, so the AND turns NaN into 0.
        x = _mm_and_ps(x, _mm_cmpord_ps(x, x));
        // Scaled in double, where it is exact, and rounded half away from zero.
        const auto rounded = [](__m128d d) {
            const __m128d scaled = _mm_mul_pd(d, _mm_set1_pd(pcmMax));
            // Gives 0.5 with the sample's sign, so truncation rounds half away from zero; e.g.
            // -4194303.5 - 0.5 truncates to -4194304.
            const __m128d half = _mm_or_pd(_mm_and_pd(scaled, _mm_set1_pd(-0.0)), _mm_set1_pd(0.5));
            return _mm_cvttpd_epi32(_mm_add_pd(scaled, half));
        };
        // The low two floats widened to double; movehl brings the high two down for the second
        // call.
        const __m128i low = rounded(_mm_cvtps_pd(x));
        const __m128i high = rounded(_mm_cvtps_pd(_mm_movehl_ps(x, x)));
        // Each conversion fills two lanes; the two pairs are joined, then shifted left 8, which
        // multiplies by 256.
        return _mm_slli_epi32(_mm_unpacklo_epi64(low, high), 8);
    };
    const __m128i l = channel(left), r = channel(right);
    // Interleaves the channels as L0 R0 L1 R1, then L2 R2 L3 R3.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi32(l, r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi32(l, r));
#else
    for (int i = 0; i < 4; ++i)
    {
        // Without SSE2, the scalar conversion does the same work.
        out[2 * i] = AudioFileWriter::toPcm24(left[i] * gain) * 256;
        out[2 * i + 1] = AudioFileWriter::toPcm24(right[i] * gain) * 256;
    }
#endif
}

std::string lowerCase(std::string text)
{
    for (auto& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string rateList(std::initializer_list<int> rates)
{
    std::string text;
    for (const int rate : rates)
        text += (text.empty() ? "" : ", ") + std::to_string(rate);
    return text;
}

// libsndfile's view of the file being encoded into.
sf_count_t sinkLength(void* user)
{
    // The length is the furthest byte ever written, not the position.
    return sf_count_t(static_cast<AudioFileWriter::Sink*>(user)->length);
}

sf_count_t sinkSeek(sf_count_t offset, int whence, void* user)
{
    auto& sink = *static_cast<AudioFileWriter::Sink*>(user);
    // SEEK_SET seeks from zero; other origins add to the current position or the length.
    const long long base = whence == SEEK_CUR   ? (long long)sink.position
                           : whence == SEEK_END ? (long long)sink.length
                                                : 0;
    // Seeks before the start are refused; seeks past the end are allowed and do not change the
    // length.
    if (base + offset < 0)
        return -1;
    sink.position = (unsigned long long)(base + offset);
    return sf_count_t(sink.position);
}

sf_count_t sinkRead(void* data, sf_count_t count, void* user)
{
    auto& sink = *static_cast<AudioFileWriter::Sink*>(user);
    const auto got = sink.file->readAt(data, size_t(count), sink.position);
    // A failed or empty read reports 0 bytes to libsndfile and leaves the position alone.
    if (got <= 0)
        return 0;
    sink.position += (unsigned long long)got;
    return sf_count_t(got);
}

sf_count_t sinkWrite(const void* data, sf_count_t count, void* user)
{
    auto& sink = *static_cast<AudioFileWriter::Sink*>(user);
    // A failed write reports 0 bytes, which libsndfile sees as a short write.
    if (!sink.file->writeAt(data, size_t(count), sink.position))
        return 0;
    sink.position += (unsigned long long)count;
    // Rewriting earlier bytes, such as a header, leaves the length as it is.
    sink.length = std::max(sink.length, sink.position);
    return count;
}

sf_count_t sinkTell(void* user)
{
    return sf_count_t(static_cast<AudioFileWriter::Sink*>(user)->position);
}

SF_VIRTUAL_IO sinkCalls{ sinkLength, sinkSeek, sinkRead, sinkWrite, sinkTell };

std::string scratchFolder()
{
    const char* folder = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    return folder != nullptr && *folder != 0 ? folder : "/tmp";
}
} // namespace

const AudioFormat* audioFormatForExtension(std::string extension)
{
    // "WAV", "wav" and ".wav" all become ".wav".
    extension = lowerCase(extension);
    if (extension.empty() || extension.front() != '.')
        extension.insert(0, ".");
    for (const auto& format : formats())
        if (extension == format.extension)
            return &format;
    return nullptr;
}

const AudioFormat* audioFormatFor(const std::string& path)
{
    // Only the last path component counts, so dots in folder names are ignored.
    const auto name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    const auto dot = name.rfind('.');
    // A name with no dot, or with only a leading one such as ".wav", has no extension.
    return dot == std::string::npos || dot == 0 ? nullptr
                                                : audioFormatForExtension(name.substr(dot));
}

std::string audioExtensions()
{
    std::string text;
    for (const auto& format : formats())
        text += (text.empty() ? "" : ", ") + std::string(format.extension);
    return text;
}

std::string audioFormatProblem(const AudioFormat& format, int sampleRate, std::uint64_t frames)
{
    const std::string name = format.extension;
    const auto oneOf = [&](std::initializer_list<int> rates) {
        return std::find(rates.begin(), rates.end(), sampleRate) != rates.end()
                   ? std::string()
                   : name + " takes the sample rates " + rateList(rates) + " Hz";
    };
    // The submask selects the codec, for the lossy formats' sample-rate rules.
    switch (format.sndfileFormat & SF_FORMAT_SUBMASK)
    {
        case SF_FORMAT_OPUS: return oneOf({ 8000, 12000, 16000, 24000, 48000 });
        case SF_FORMAT_MPEG_LAYER_III:
            return oneOf({ 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000 });
        case SF_FORMAT_VORBIS:
            return sampleRate >= 8000 && sampleRate <= 192000
                       ? std::string()
                       : name + " takes sample rates from 8000 to 192000 Hz";
        default: break;
    }
    if ((format.sndfileFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC && sampleRate > 655350)
        return name + " takes sample rates up to 655350 Hz";
    // A WAV file's sizes are 32-bit.
    if ((format.sndfileFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV
        && frames > (0xFFFFFFFFull - 36u) / 6u)
        return "more than a " + name + " file holds (4 GB)";
    return {};
}

AudioFileWriter::AudioFileWriter() = default;

AudioFileWriter::~AudioFileWriter()
{
    abort();
}

std::int32_t AudioFileWriter::toPcm24(float sample)
{
    // Halves away from zero, as lround would, without a library call per sample.
    const double scaled = static_cast<double>(clamped(sample)) * pcmMax;
    return static_cast<std::int32_t>(scaled < 0.0 ? scaled - 0.5 : scaled + 0.5);
}

bool AudioFileWriter::open(const std::string& path, const AudioFormat& audioFormat, int sampleRate,
                           std::optional<double> quality)
{
    // Not routed through fail, which would abort the recording in progress.
    if (file != nullptr)
    {
        // Refused without touching the recording in progress.
        lastError = "a file is already open";
        return false;
    }
    lastError.clear();
    if (sampleRate <= 0)
        return fail("invalid sample rate " + std::to_string(sampleRate));
    // Passes 0 frames, so only the rate rules apply here.
    if (const auto problem = audioFormatProblem(audioFormat, sampleRate, 0); !problem.empty())
        return fail(problem);
    format = &audioFormat;
    frames = 0;
    pending = 0;
    // Space for one chunk of stereo frames in the type the format takes.
    if (format->pcm24)
        integers.resize(2 * size_t(chunkFrames));
    else
        floats.resize(2 * size_t(chunkFrames));
    target = std::make_unique<OutputFile>(path);
    if (!target->isOpen())
        return failFromFile();
    if (target->writesThrough())
    {
        // The encoder writes into this scratch file instead, which close copies to the target.
        scratch = std::make_unique<OutputFile>(scratchFolder() + "/velmora-audio");
        if (!scratch->isOpen())
            return fail("Could not write " + path + ": " + scratch->reason());
    }
    // The encoder starts at position 0 of an empty file.
    sink = { scratch ? scratch.get() : target.get(), 0, 0 };

    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 2;
    info.format = audioFormat.sndfileFormat;
    file = sf_open_virtual(&sinkCalls, SFM_WRITE, &info, &sink);
    // An error the target recorded explains more than the library's general message.
    if (file == nullptr)
        return target->error().empty()
                   ? fail("Could not write " + path + ": " + sf_strerror(nullptr))
                   : failFromFile();
    if (audioFormat.hasQuality && quality)
    {
        // Quality runs from 0 to 10 and the library's from 0 to 1; e.g. 7 gives 0.7 and 15 is
        // limited to 1.
        double level = std::clamp(*quality / 10.0, 0.0, 1.0);
        int variable = SF_BITRATE_MODE_VARIABLE;
        if ((audioFormat.sndfileFormat & SF_FORMAT_SUBMASK) == SF_FORMAT_MPEG_LAYER_III)
            sf_command(file, SFC_SET_BITRATE_MODE, &variable, sizeof(variable));
        sf_command(file, SFC_SET_VBR_ENCODING_QUALITY, &level, sizeof(level));
    }
    return true;
}

bool AudioFileWriter::write(const float* left, const float* right, int n, float gain)
{
    if (file == nullptr)
        return fail("no file is open");
    if (left == nullptr || right == nullptr || n < 0)
        return fail("invalid samples");
    for (int done = 0; done < n;)
    {
        // Limited by the room left in the chunk and the frames left to write; e.g. 3 free and 10
        // to go gives 3, which fills the chunk.
        const int count = std::min(chunkFrames - pending, n - done);
        if (format->pcm24)
        {
            // Rounded here rather than by the library, so every sample is stored as it always
            // was; the library takes the top 24 bits of each 32-bit integer.
            int* to = integers.data() + 2 * pending;
            int i = 0;
            // Groups of four go through the vector path; the rest follow one at a time.
            for (; i + 4 <= count; i += 4)
                pcm24Frames(left + done + i, right + done + i, gain, to + 2 * i);
            for (; i < count; ++i)
            {
                to[2 * i] = toPcm24(left[done + i] * gain) * 256;
                to[2 * i + 1] = toPcm24(right[done + i] * gain) * 256;
            }
        }
        else
        {
            float* to = floats.data() + 2 * pending;
            for (int i = 0; i < count; ++i)
            {
                to[2 * i] = clamped(left[done + i] * gain);
                to[2 * i + 1] = clamped(right[done + i] * gain);
            }
        }
        pending += count;
        done += count;
        // Counts frames as they are buffered, before the encoder has them.
        frames += std::uint64_t(count);
        // Only a full chunk is sent; a partial one waits for the next write or for close.
        if (pending == chunkFrames && !writePending())
            return failFromFile();
    }
    return true;
}

bool AudioFileWriter::writePending()
{
    const sf_count_t written = format->pcm24 ? sf_writef_int(file, integers.data(), pending)
                                             : sf_writef_float(file, floats.data(), pending);
    const bool whole = written == pending;
    // Emptied even after a short write, which has already failed the recording.
    pending = 0;
    return whole;
}

bool AudioFileWriter::close()
{
    if (file == nullptr)
        return fail("no file is open");
    // Buffered frames must reach the encoder before sf_close finishes the file.
    if (!writePending())
        return failFromFile();
    const int status = sf_close(file);
    file = nullptr;
    // A write error recorded by the sink's file fails the close even when libsndfile reports none.
    if (status != 0 || !sink.file->isOpen())
        return failFromFile();
    // The scratch file is copied before the target is committed.
    if (scratch && !copyScratchToTarget())
        return false;
    if (!target->commit())
        return failFromFile();
    target.reset();
    return true;
}

void AudioFileWriter::abort()
{
    if (file != nullptr)
        sf_close(file); // into a file that is dropped next
    file = nullptr;
    scratch.reset();
    target.reset(); // its temporary file goes with it
}

bool AudioFileWriter::fail(const std::string& message)
{
    lastError = message;
    abort();
    return false;
}

bool AudioFileWriter::failFromFile()
{
    // The most specific message wins: the target's error, then the scratch file's, then the
    // encoder's.
    if (target && !target->error().empty())
        return fail(target->error());
    if (scratch && !scratch->error().empty())
        return fail("Could not write " + target->path() + ": " + scratch->reason());
    // Read before fail, because abort closes the encoder and clears file.
    const std::string why = file != nullptr ? sf_strerror(file) : "the encoder failed";
    return fail("Could not write " + (target ? target->path() : std::string("the audio file"))
                + ": " + why);
}

bool AudioFileWriter::copyScratchToTarget()
{
    std::array<char, 65536> chunk;
    // Copies exactly the encoded length in 64 KiB pieces; an early empty read means the scratch
    // file is shorter.
    for (unsigned long long at = 0; at < sink.length;)
    {
        const auto got = scratch->readAt(chunk.data(), chunk.size(), at);
        if (got <= 0)
            return fail("Could not write " + target->path()
                        + ": its scratch file could not be read");
        if (!target->write(chunk.data(), size_t(got)))
            return failFromFile();
        at += (unsigned long long)got;
    }
    // Dropped once its bytes are in the target.
    scratch.reset();
    return true;
}
} // namespace qd::vel
