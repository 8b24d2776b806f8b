#pragma once

// An audio file as libsndfile reads it back, for the tests of what the render tool writes.

#include <sndfile.h>

#include <string>
#include <type_traits>
#include <vector>

namespace testing_support
{
/** Interleaved samples as T: int (24-bit values in the top bits of each) or float (-1 to 1). */
template <typename T>
struct SoundFile
{
    int rate = 0, channels = 0;
    std::vector<T> samples;
    size_t frames() const { return channels > 0 ? samples.size() / size_t(channels) : 0; }
};

/** The whole file; empty (rate 0) when libsndfile cannot open it. */
template <typename T>
SoundFile<T> readSoundFile(const std::string& path)
{
    SoundFile<T> sound;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return sound;
    sound.rate = info.samplerate;
    sound.channels = info.channels;
    constexpr sf_count_t chunkFrames = 8192;
    std::vector<T> chunk(size_t(info.channels) * size_t(chunkFrames));
    const auto read = [&] {
        if constexpr (std::is_same_v<T, int>)
            return sf_readf_int(file, chunk.data(), chunkFrames);
        else
            return sf_readf_float(file, chunk.data(), chunkFrames);
    };
    for (sf_count_t got; (got = read()) > 0;)
        sound.samples.insert(sound.samples.end(), chunk.begin(),
                             chunk.begin() + got * info.channels);
    sf_close(file);
    return sound;
}
} // namespace testing_support
