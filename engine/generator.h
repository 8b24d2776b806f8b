#pragma once

#include "engine/harmony.h"
#include "engine/params.h"
#include "engine/rng.h"

#include <array>
#include <cstdint>
#include <vector>

namespace qd::vel
{
/** One 3-byte MIDI event of a block. */
struct OutEvent
{
    int32_t offset = 0;
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    uint8_t size = 3;
    uint8_t lane = 255;
};

struct CaptureNote
{
    double onBeat = 0;
    uint8_t channel = 0;
    uint8_t pitch = 0;
    uint8_t velocity = 0;
    float length = 0;
};

/** The harmony a Lead instance publishes and a Follower adopts. */
struct LinkChord
{
    int32_t key = 0;
    int32_t scale = 0;
    int32_t root = 0;
    uint16_t mask = 0;
    int32_t serial = 0;
    double chordStart = 0;
    double chordLen = 16;
    char name[16] = {};
};

/** What the editor shows of the last running block; read without synchronisation. */
struct GeneratorDisplay
{
    float lanePhase[numLanes] = {};
    float laneActivity[numLanes] = {};
    float ccLevel[numLanes] = {};
    float breathLevel = 0.5f;
    float seconds = 0;
    float fade = 1;
    float chordProgress = 0;
    bool running = false;
    bool ended = false;
    char chordName[16] = {};
    /** Tempo in use, beats per minute. */
    double bpm = 60;
};

class Generator
{
public:
    /** Fixed capacities: the audio thread never grows a list beyond them. */
    static constexpr size_t pendingCapacity = 4096;
    static constexpr size_t outCapacity = 4096;
    static constexpr size_t captureCapacity = 8192;
    static constexpr size_t loopCapacity = 2048;
    static constexpr int maxEventsPerBlock = 512;

    struct Pending
    {
        double beat;
        uint8_t isOn;
        uint8_t channel;
        uint8_t pitch;
        uint8_t velocity;
        uint8_t lane;
        int32_t tag;
    };

    struct LoopEv
    {
        /** Beats after the start of a pass; always inside the loop length it was recorded at. */
        double offset;
        int pitch;
        int velocity;
        double length;
        /** Replay passes to let go by before this note first plays again: a note recorded past
            the end of its pass (a rolled pad chord) is still sounding from the recording. */
        int wait = 0;
    };

    struct LaneState
    {
        bool active = false;
        bool recording = false;
        double nextBeat = 0;
        double loopStart = 0;
        double restUntil = 0;
        double startBeat = 0;
        int lastPitch = -1;
        int phraseLeft = 0;
        int step = 0;
        int arpIndex = 0;
        int activeNotes = 0;
        int playIndex = 0;
        /** Replay passes begun since the recording ended. */
        int pass = 0;
        std::vector<int> voicing;
        std::vector<LoopEv> events;
        Rng rng;
        Rng rng2;
        float ccDrift = 0.5f;
        float bend = 0;
        float bendTarget = 0;
        int lastCc = -1;
        int lastBend = -1;
        int lastVolume = -1;
        float swell = 0;
        /** The lane's `loop` setting as it was last seen, to notice it being switched on. */
        bool loopWasOn = false;

        /** Back to the start values, keeping the lists' storage. */
        void reset();
    };

    Generator();

    /** The settings the next block plays with. Audio thread, between blocks. */
    void applySettings(const Settings& settings);

    LaneParams lanes[numLanes];
    GlobalParams globals;
    GeneratorDisplay display;
    std::vector<CaptureNote> captureNotes;
    int captureCount = 0;
    double displayBpm = 60;
    bool linkFollow = false;
    LinkChord linkChord;
    double sampleRate = 48000;

    double nextBlockBeat = 0;
    double blockStart = 0;
    double blockBeats = 1;
    double bpm = 60;
    int blockSamples = 1;
    bool started = false;
    bool sessionEnded = false;
    double sessionSeconds = 0;
    float fadeGain = 1;
    int64_t sampleCount = 0;
    int64_t anchorSample = 0;
    double anchorBeat = 0;
    double anchorBpm = -1;
    double eventBeat = 0;
    LaneState laneState[numLanes];
    Rng rng;
    Chord chord;
    int degree = 0;
    double chordStart = 0;
    double nextChordBeat = 0;
    double chordBeats = 16;
    std::vector<Pending> pending;
    std::vector<OutEvent> out;
    int32_t held[16][128] = {};
    uint8_t heldLane[16][128] = {};
    int32_t nextTag = 1;
    int32_t chordSerial = 0;
    int32_t lastLinkSerial = 0;

    // ---- frame
    void process(int numSamples, bool hostPlaying, double ppq, double hostBpm,
                 std::vector<OutEvent>& dest);
    void push(int offset, int status, int data1, int data2, int lane);
    void allNotesOff(int offset);
    void emitPending(double upTo);
    void note(int lane, double beat, int pitch, int velocity, double length);
    void playOrRecord(int lane, double beat, int pitch, int velocity, double length);

    /** A new sample rate: the beat and the session time carry on from where they were. */
    void setSampleRate(double newSampleRate);

    /** Restarts the session clock, as loading a preset does. */
    void restartSession();

    /** Session seconds at beat b. */
    double sessionTimeOf(double beat) const;

    /** Notes dropped because the pending queue was full (zero in every normal use). */
    int droppedNotes = 0;
    /** Most pending entries ever queued at once. */
    size_t pendingHighWater = 0;

    // ---- roles
    void generate(int lane, double t);
    int velocityFor(const LaneParams& lane, LaneState& state, float accent);
    std::vector<int> allowed(const LaneParams& lane) const;
    int fifthOf(int pitch) const;

    struct Register
    {
        int lo;
        int hi;
    };
    Register registerOf(const LaneParams& lane) const;

    /** Index into m arpeggio notes for the counter'th step of a pattern (Up, Down, Up-down,
        Random; Random draws from rng). */
    static int arpPatternIndex(ArpPattern pattern, int counter, int m, Rng& rng);

    /** Moves a pad voicing to new candidate notes with the least motion, keeping the root. */
    static void voiceLead(const std::vector<int>& previous, const std::vector<int>& candidates,
                          int voices, int root, int lo, std::vector<uint8_t>& taken,
                          std::vector<int>& voicing);
    float densityFactor(const LaneParams& lane) const;

    // ---- loops
    void finishRecording(int lane, double t);
    void playLoopEvent(int lane, double t);
    void followLoopSwitch(int lane);
    double loopLength(int lane) const;
    /** Moves `playIndex` to the next note of the pass that plays and schedules it, or the end of
        the pass; never earlier than `t`. */
    void scheduleNextLoopNote(int lane, double t);
    /** The first pass boundary of the lane's loop at or after `t` (but at least one pass on). */
    double nextPassStart(int lane, double t) const;

    // ---- progression
    double chordLength() const;
    float chordTension() const;
    void buildCurrentChord();
    void changeChord(double c);
    void adoptLinkChord();

    // ---- expression
    double humanizeOffset(LaneState& state);
    void queueEchoes(int lane, double on, int pitch, int velocity, double length, int channel);
    void controllerCurve(int lane, int offset, double tickBeat, double tickSeconds);
    void pitchDrift(int lane, int offset, double tuneCents);
    double tuningCents() const;

    // ---- session shape
    float breathAt(double seconds) const;
    float fadeIn(double seconds) const;
    float fadeOut(double seconds) const;
    void volumeFade(int lane, int offset, double tickSeconds);
    bool updateSession();

private:
    void start(bool hostMode, double ppq);
    void switchLanes();
    void runScheduler(double blockEnd);
    void laneEvent(int lane, double c);
    void controlTicks(int numSamples, int64_t firstSample);
    void neutralControllers(int lane, int offset);
    bool fadesVolume() const;
    bool bendsPitch(const LaneParams& lane) const;
    int sampleOffsetOf(double beat) const;
    double pendingOffBeat(int32_t tag, size_t from) const;
    void publishDisplay(double blockEnd);
    void stopLane(int lane);
    void playPad(int lane, double t, float df, float lenF, int lo, int hi);
    void playMelody(int lane, double t, float df, float lenF, int lo, int hi);
    void playPattern(int lane, double t, float df, float lenF, int lo, int hi);
    void sortPending();
    void sortOut();
    bool queueNote(double on, int channel, int pitch, int velocity, int lane, double length);
    bool outHasRoomFor(int events) const;
    const std::vector<int>& allowedInto(const LaneParams& lane, std::vector<int>& dest) const;
    const std::vector<int>& currentScalePcs() const;

    int heldCount = 0;
    /** Absolute sample of the note-on sounding at each channel and pitch, to merge two notes
        that start on one sample instead of sending a note that ends where it begins. */
    int64_t heldOnSample[16][128] = {};
    /** `sampleCount` at the first sample of the current block. */
    int64_t blockFirstSample = 0;
    /** Beat just after the block's last sample. */
    double blockEndBeat = 0;
    // Scratch lists with their room reserved up front, so note choice allocates nothing.
    mutable std::vector<int> scratchScale;
    mutable std::vector<int> scratchAllowed;
    std::vector<int> scratchNotes;
    std::vector<int> scratchVoicing;
    std::vector<uint8_t> scratchTaken;
};
} // namespace qd::vel
