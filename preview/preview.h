#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qd::vel
{
/** The built-in stereo synthesiser that makes the generated notes audible on their own.

    One simple timbre per lane role, an equal-power pan per lane, a ping-pong echo and a plate
    reverb on a shared send bus, and a soft-clipping output stage. Everything the audio thread
    touches is sized in prepare(); voiceStart, voiceRelease, releaseAll, silence and render never
    allocate, lock or wait. A default-constructed Preview is already prepared for 48 kHz. */
class Preview
{
public:
    static constexpr int numVoices = 40;
    /** Extra voices that only play out the short fade of a stolen voice. */
    static constexpr int numFadeVoices = 8;
    /** How long a stolen voice takes to fade out: long enough not to click, short enough that
        the voice is gone before the ear follows it. */
    static constexpr double stealFadeSeconds = 0.005;

    /** Timbres by lane role number; any other number plays as `pulse`. */
    enum Role
    {
        drone = 0,
        pad = 1,
        melody = 2,
        arp = 3,
        cloud = 4,
        bass = 5,
        pulse = 6
    };

    struct Voice
    {
        bool active = false;
        bool gate = false; // key held; cleared by the note-off
        int lane = 0;
        int role = 0;
        int note = 0;
        float velocity = 0.0f; // MIDI velocity / 127
        float env = 0.0f;
        float attackRate = 0.0f;
        float releaseRate = 0.0f;
        float sustain = 1.0f;   // 0 for the percussive roles
        float decayRate = 0.0f; // towards `sustain` after the attack; 0 = none
        float phase1 = 0.0f;
        float phase2 = 0.0f;
        float phase3 = 0.0f;
        float inc1 = 0.0f;
        float inc2 = 0.0f;
        float inc3 = 0.0f;
        float lp1 = 0.0f;
        float lp2 = 0.0f;
        float filterCoef = 0.0f;
        float fmIndex = 0.0f;
        float fmIndexDecay = 0.0f;
        float glide = 0.0f; // pitch-sweep amount (Pulse)
        float gainL = 0.0f;
        float gainR = 0.0f;
        float send = 0.0f;  // echo and reverb send level
        float stage = 0.0f; // 0 during the attack, 1 after it
        std::uint32_t serial = 0;
        // A stolen voice's fade: a ramp from 1 down to 0 by fadeStep per sample, which shapes
        // its level smoothly to silence. fadeStep 0 = the voice is not fading.
        float fade = 1.0f;
        float fadeStep = 0.0f;
        // The sine a timbre takes of one of its phases (phase3 for the Melody vibrato, phase2
        // for the FM modulator), carried from sample to sample as a rotation: sin and cos of
        // 2 pi phase, and the turn of one sample as a cos and sin.
        float rotorSin = 0.0f;
        float rotorCos = 1.0f;
        float rotorTurnCos = 1.0f;
        float rotorTurnSin = 0.0f;
    };

    /** Prepared for 48 kHz and 128-sample stretches. Message thread. */
    Preview();

    /** Sizes every buffer and line for this rate and block length, clears them and ends all
        voices. scratchLength is the longest stretch render() is given in one call; longer
        stretches are still rendered, in pieces. Allocates, so never while audio is rendered:
        the thread the host calls prepareToPlay on, usually the message thread. */
    void prepare(double sampleRate, int scratchLength);

    /** Starts a note on a free voice, or on the oldest one, which then fades out quickly on a
        voice of its own instead of stopping dead. Audio thread. */
    void voiceStart(int lane, int role, int note, int velocity);
    /** Releases every sounding, held voice of this lane and note. Audio thread. */
    void voiceRelease(int lane, int note);
    /** Releases every held voice. Audio thread. */
    void releaseAll();
    /** Ends every voice at once and empties the echo and reverb. Audio thread. */
    void silence();

    /** Adds samples startSample..endSample - 1 to both channels. volume and reverb are 0 to 1.
        Audio thread. */
    void render(float* left, float* right, int startSample, int endSample, float volume,
                float reverb);

    /** The voices, for inspection. Whatever thread calls the others, or any while they rest. */
    const std::array<Voice, numVoices>& voices() const { return voiceBank; }
    /** The voices playing out the fades of stolen ones. Like voices(). */
    const std::array<Voice, numFadeVoices>& fadingVoices() const { return fadeBank; }
    /** Any thread. */
    float getSampleRate() const { return sampleRate; }
    /** Any thread. */
    int getScratchLength() const { return scratchLength; }
    /** The echo time in samples, on its way from 0.375 s to 0.62 s after prepare(). The thread
        that renders, or any while it rests. */
    double getEchoTime() const { return echo.getDelay(); }

private:
    /** A circular line, read and written a stretch of samples at a time. A delay of k means
        the value written k samples before the one about to be written. The start of the ring
        is stored again after its end, so that a run of values read at once lies in one piece:
        reads are plain array loops with no wrap-around inside them. */
    class DelayLine
    {
    public:
        /** The longest run read or written at once. */
        static constexpr int longestRun = 256;

        /** Room for delays of up to length - 1 samples. */
        void resize(int length);
        void clear();

        // For delays of at least the stretch's length: reads see only what was written before
        // the stretch, as sample-by-sample processing would.
        /** p[i] = the value at delay k before the i-th of the next writes (i < longestRun);
            valid until the next write. Right after write(..., n), past(n - 1 + k)[i] is the
            value at delay k right after the i-th of those writes. */
        const float* past(int k) const
        {
            return buffer.data() + static_cast<std::size_t>((writeIndex - k) & mask);
        }
        /** out[i] = the value at delay delays[i] before the i-th of the next n writes, with
            linear interpolation; every delay below length - 1. */
        void readInterpolated(const float* delays, float* out, int n) const;
        /** readInterpolated with the same delay for every sample. */
        void readFixed(double delay, float* out, int n) const;
        void write(const float* in, int n);

    private:
        // How much of the ring's start is kept again after its end: the longest run a read
        // may take from one place.
        static constexpr int spill = 2 * longestRun;

        std::vector<float> buffer; // the ring, then a copy of its first `spill` values
        int size = 2;
        int mask = 1;
        int writeIndex = 0;
    };

    /** Count one-pole recursions y[i] = keep * y[i - 1] + x[i] that run side by side. They
        are computed eight samples at a time as prefix sums, with the eight-sample blocks
        counted from prepare(): a block cut by the end of a stretch is finished by the next, so
        rendering in pieces computes exactly what rendering in one go does. */
    template <std::size_t Count>
    class Recursions
    {
    public:
        static constexpr int block = 8;

        void clear();
        /** x[c][i] becomes y[i] of recursion c; n <= DelayLine::longestRun. */
        void run(float* const (&x)[Count], float keep, int n);
        /** The last y of recursion c. */
        float last(std::size_t c) const { return lastValue[c]; }

    private:
        // y just before the block under way, and that block's inputs so far.
        std::array<float, Count> blockStart{};
        std::array<std::array<float, static_cast<std::size_t>(block)>, Count> pending{};
        int filled = 0;
        std::array<float, Count> lastValue{};
    };

    /** Schroeder allpass as used throughout the plate: v = x - g z, y = z + g v. */
    class Allpass
    {
    public:
        void prepare(int delaySamples, float coefficient, int extraLength = 0);
        void clear() { line.clear(); }
        int length() const { return delay; }
        /** x[i] becomes the output of the next n samples; needs n <= length(). */
        void process(float* x, int n);
        /** The same with a moving delay (the tank's modulated allpasses), delays[i] for the
            i-th sample. */
        void processWithDelays(float* x, const float* delays, int n);
        const DelayLine& delayLine() const { return line; }

    private:
        void feed(float* x, const float* delayed, int n);

        DelayLine line;
        int delay = 1;
        float g = 0.0f;
    };

    /** A fixed delay that can also be read at taps inside it. */
    class Delay
    {
    public:
        void prepare(int delaySamples);
        void clear() { line.clear(); }
        int length() const { return delay; }
        /** The outputs of the next n samples, then their inputs; needs n <= length(). The
            outputs stay valid until the write. */
        const float* outputs() const { return line.past(delay); }
        void write(const float* in, int n) { line.write(in, n); }
        const DelayLine& delayLine() const { return line; }

    private:
        DelayLine line;
        int delay = 1;
    };

    /** A pair of one-pole lowpasses (left and right) in trapezoidal (zero-delay feedback)
        form. */
    class TptLowpass
    {
    public:
        void prepare(double cutoffHz, double sr);
        void clear() { states.clear(); }
        /** left[i] and right[i] become the outputs of the next n samples;
            n <= PlateReverb::maxStretch. */
        void process(float* left, float* right, int n);

    private:
        // With G = g / (1 + g) each state moves as s' = (1 - 2G) s + 2G x, and each output is
        // the mean of the states before and after its sample.
        float keep = 1.0f; // 1 - 2G
        float take = 0.0f; // 2G
        Recursions<2> states;
    };

    class PingPongEcho
    {
    public:
        void prepare(double sr);
        void clear();
        /** Feeds the mono send into the echo and writes the echoes to the two effect buses. */
        void process(const float* send, float* effectL, float* effectR, int n);
        double getDelay() const { return delaySamples; }

    private:
        DelayLine lineL;
        DelayLine lineR;
        double delaySamples = 0.0; // smoothed echo time
        double targetDelay = 0.0;
        double smoothing = 0.0;
        TptLowpass lowpass;
        TptLowpass highpassStage; // its lowpass, subtracted from the input
    };

    class PlateReverb
    {
    public:
        void prepare(double sr);
        void clear();
        /** Feeds the mono send and the echoes into the plate and adds its output to the effect
            buses. */
        void process(const float* send, float* effectL, float* effectR, int n);

        /** The longest stretch the plate computes stage by stage. */
        static constexpr int maxStretch = DelayLine::longestRun;

    private:
        void processStretch(const float* send, float* effectL, float* effectR, int n);

        struct Taps
        {
            int left4217a, left4217b, left2656, left3163, left4453, left1800, left3720;
            int right4453a, right4453b, right1800, right3720, right4217, right2656, right3163;
        };

        DelayLine predelayLine;
        int predelay = 1;
        Recursions<1> bandwidthFilter;
        std::array<Allpass, 4> inputDiffusers;
        // The tank's two halves, each named by its lengths at 29761 Hz: a modulated allpass,
        // a delay, a damping lowpass, an allpass and a delay whose end feeds the other half.
        Recursions<2> damping; // left and right
        Allpass modulatedL;    // 672
        Delay delay4453;
        Allpass allpass1800;
        Delay delay3720;
        Allpass modulatedR; // 908
        Delay delay4217;
        Allpass allpass2656;
        Delay delay3163;
        float lfoPhase = 0.0f;
        float lfoInc = 0.0f;
        float excursion = 0.0f;
        // Every path through the plate is delayed by at least this many samples, so a stretch
        // this long can be computed one stage at a time.
        int stretch = 1;
        Taps taps{};
    };

    void renderChunk(float* left, float* right, int n, float volume, float reverb);
    /** The output stage: the dry mix (which holds the dry sound and `reverb` times the voices'
        sends) and `reverb` times the rest of the wet bus, the effects', soft-clipped at `drive`
        and added to left and right. */
    static void addOutput(const float* mixL, const float* mixR, const float* effectL,
                          const float* effectR, float drive, float reverb, float* left,
                          float* right, int n);
    int chooseVoiceSlot() const;
    void fadeOut(const Voice& stolen);

    float sampleRate = 48000.0f;
    float vibratoInc = 0.0f;
    int scratchLength = 0;
    std::array<Voice, numVoices> voiceBank{};
    std::array<Voice, numFadeVoices> fadeBank{};
    float fadeStep = 0.0f;
    std::uint32_t startCounter = 0;
    std::uint32_t renderedSamples = 0; // since prepare(); wraps harmlessly
    // The buses of one stretch. The wet bus of the sound is carried in parts: the voices' sends
    // go straight into mixL and mixR (scaled by the reverb amount) and, as one mono send, into
    // the echo and the plate, whose outputs collect in effectL and effectR.
    std::vector<float> mixL;
    std::vector<float> mixR;
    std::vector<float> send;
    std::vector<float> effectL;
    std::vector<float> effectR;
    std::vector<float> voiceScratch;
    PingPongEcho echo;
    PlateReverb plate;
};
} // namespace qd::vel
