#pragma once

#include "connections/midi_file.h"
#include "engine/instrument.h"
#include "tools/audio_file.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qd::vel
{
/** Every lane on its own: for each lane that plays a note, an audio file of that lane alone
    and a MIDI file of its events, named "Lane 3 Melody.flac" and "Lane 3 Melody.mid".

    A lane's sound is its own preview synthesiser (voices, echo, plate and output stage, as the
    mix has them) fed with exactly the lane's events of the mix's blocks: the music is made once.
    A lane plays from the first sample, silent until its first note, so its echo and plate are
    where the mix's are. Files go to temporary names as the render runs and appear whole at the
    end; the files of a lane that never played are dropped.

    Threads: the thread that renders, one at a time. */
class Stems
{
public:
    struct Setup
    {
        std::string folder;
        const AudioFormat* format = nullptr;
        std::optional<double> quality;
        double sampleRate = 48000;
        int maximumBlock = 512;
        double bpm = 60;
        /** The lanes that may play: on at the start or switched on later. */
        std::array<bool, numLanes> lanes{};
        /** Each lane's role at the start, which names its files. */
        std::array<Role, numLanes> roles{};
    };

    /** Opens the audio files; check `error` (empty when all opened). */
    explicit Stems(const Setup& setup);

    /** What opening or writing met, or empty. */
    const std::string& error() const { return problem; }

    /** One block of the mix: its events (`settings` as it played them) and its length;
        `blockStart` is its first sample. `gain` scales the sound written. */
    void play(const std::vector<OutEvent>& events, const Settings& settings, int n,
              int64_t blockStart, bool finalBlock, float gain);

    /** Completes the files of every lane that played; failures join `failures`. */
    void finish(std::vector<std::string>& failures);

    /** "Lane 3 Melody": the files' name without their extension. */
    static std::string nameOf(int lane, Role role);

private:
    struct Lane
    {
        int number = 0;
        std::string name;
        Preview synth;
        AudioFileWriter audio;
        std::unique_ptr<MidiFileWriter> midi;
        bool played = false;
    };

    Setup setup;
    std::vector<std::unique_ptr<Lane>> lanes;
    std::vector<float> left, right;
    std::string problem;
};
} // namespace qd::vel
