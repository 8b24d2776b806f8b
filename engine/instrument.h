#pragma once

#include "engine/generator.h"
#include "preview/preview.h"

#include <vector>

namespace qd::vel
{
/** Everything one block needs from outside the instrument. */
struct BlockInput
{
    int numSamples = 0;
    /** One plain value per row of the parameter table, in table order. */
    const float* values = nullptr;
    Transport transport;
    /** The Lead's harmony when this instance follows one; null otherwise. A Lead that has
        built no chord yet (serial 0) is not followed. */
    const LinkChord* lead = nullptr;
    /** A preset was loaded: fades and session start over before this block. */
    bool restartSession = false;
    /** Instead of playing: note-offs for everything, All Notes Off and All Sound Off on every
        channel, and the preview silenced. */
    bool allNotesOff = false;
};

/** Everything one block produces. The caller keeps one and hands it to every block, so its
    lists keep their room. */
struct BlockOutput
{
    /** Room for the most events a block can carry, so that no block allocates. */
    BlockOutput() { events.reserve(Generator::outCapacity); }

    /** The block's MIDI, ordered by sample offset. */
    std::vector<OutEvent> events;
    /** The caller's stereo buffers of numSamples each, cleared and filled with the preview's
        sound; with no right channel the preview stays silent. */
    float* left = nullptr;
    float* right = nullptr;
    /** What the editor shows of the block. */
    GeneratorDisplay display;
    /** The harmony to publish when this instance leads. */
    LinkChord leadChord;
    /** The music runs after this block, at this tempo (what MIDI clock out follows). */
    bool running = false;
    double tempo = 60;
};

/** Plays one block's events on a preview synthesiser: it renders up to each event's sample,
    then the event starts or releases a voice with the role its lane has in `settings`. `lane`
    keeps one lane's notes (a lane-less All Notes Off or All Sound Off still releases every
    voice); `anyLane` keeps every lane's. Adds to left and right over samples 0..n - 1. Whatever
    thread owns the synthesiser; on the audio thread it allocates nothing. */
constexpr int anyLane = -1;
void playOnPreview(Preview& synth, const Settings& settings, const std::vector<OutEvent>& events,
                   int lane, float* left, float* right, int n);

/** The whole instrument without a host: the settings, the generator, the preview synthesiser
    and the mapping of the generator's events to preview voices, behind one call per block.

    Threads: the owner calls `process` on its audio thread; it never allocates, locks or waits.
    `prepare` and the views follow the generator's rules: resting, or the audio thread. */
class Instrument
{
public:
    /** Ready for 48 kHz. Any thread. */
    Instrument();

    /** A new sample rate and longest block: the music carries on, the preview starts afresh.
        Resting (prepareToPlay). */
    void prepare(double sampleRate, int maximumBlockSize);

    /** Plays one block. Audio thread. */
    void process(const BlockInput& input, BlockOutput& output);

    // ---- Views: the audio thread, or another thread while it rests; the capture store any
    // thread (see Generator).
    const Generator& generator() const { return music; }
    const Preview& preview() const { return synth; }
    /** The settings of the last block. */
    const Settings& settings() const { return current; }

private:
    void readSettings(const BlockInput& input);
    void playAllNotesOff(std::vector<OutEvent>& events);
    void renderPreview(const BlockInput& input, BlockOutput& output);

    Generator music;
    Preview synth;
    Settings current;
    Settings fromValues;           // what the last values read set, before a lead's key
    std::vector<float> lastValues; // those values
    bool valuesRead = false;
};
} // namespace qd::vel
