#pragma once

#include "engine/block.h"
#include "engine/harmony.h"
#include "engine/note_queue.h"
#include "engine/params.h"
#include "engine/progression.h"
#include "engine/rng.h"
#include "engine/roles.h"
#include "realtime/capture_store.h"

#include <cstdint>
#include <vector>

namespace qd::vel
{
/** What the editor shows of the last running block. */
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

/** The host's transport at a block's first sample; the defaults stand for a host that gives no
    position. */
struct Transport
{
    bool hostPlaying = false;
    /** Position of the block's first sample in quarter notes. */
    double ppq = 0;
    double hostBpm = 120;
};

/** The generative engine: a beat clock, the lanes' events and chord changes on it, and the
    block's MIDI.

    Threads: the processor owns one and calls it on the audio thread, block by block. Functions
    marked "resting" may also be called on another thread while the audio thread does not run
    (for example during prepareToPlay). The views may be read on the audio thread, or on
    another thread only while the audio thread rests. */
class Generator
{
public:
    /** Fixed capacities: the audio thread never grows a list beyond them. */
    static constexpr size_t pendingCapacity = NoteQueue::pendingCapacity;
    static constexpr size_t outCapacity = NoteQueue::outCapacity;
    static constexpr size_t captureCapacity = CaptureStore::capacity;
    /** The newest captured notes looked at when the music stops or jumps: notes not yet begun
        are among the last few scheduled, far fewer than this. */
    static constexpr size_t unheardScan = 512;
    static constexpr size_t loopCapacity = 2048;
    static constexpr int maxEventsPerBlock = 512;

    /** One note of a lane's recorded loop. */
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
        /** The velocity it was generated with, before the fades; `velocity` moves away from it
            and back as the loop mutates. */
        int generated = 0;
    };

    /** The running state of one lane. */
    struct LaneState
    {
        /** The lane has been set up since it was last switched on. */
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

    /** Allocates every list the audio thread will use. Any thread. */
    Generator();

    /** A new sample rate: the beat and the session time carry on from where they were.
        Resting (prepareToPlay). */
    void setSampleRate(double sampleRate);

    /** The settings the next block plays with. Audio thread, before `process`; or resting. */
    void applySettings(const Settings& settings);

    /** Produces one block: on return `out` holds the block's events ordered by offset (events
        of one offset in the order they were made). `out` should have room for outCapacity
        events, so that nothing allocates. Audio thread. */
    void process(int numSamples, const Transport& transport, std::vector<OutEvent>& out);

    /** Appends a note-off at sample 0 for every sounding note to `out` and empties the pending
        notes; the clock does not move. Audio thread, between blocks. */
    void allNotesOff(std::vector<OutEvent>& out);

    /** Restarts the session clock, as loading a preset does; an ended session plays again.
        Audio thread, between blocks; or resting. */
    void restartSession();

    /** The Lead's harmony for the next block, or nullptr when not following. Audio thread,
        before `process`. */
    void followLead(const LinkChord* lead);

    /** The harmony to publish as a Lead: key, scale, the chord's root, pitch-class mask and
        name, its serial, start and length. Audio thread, after `process`. */
    LinkChord leadChord() const;

    // ---- Views: the audio thread, or another thread while it rests.

    /** The values of the last running block for the editor. */
    const GeneratorDisplay& display() const { return displayed; }
    /** The generator is running (started and neither stopped nor ended since). */
    bool isStarted() const { return started; }
    /** The session length ran out; `restartSession` clears it. */
    bool isSessionEnded() const { return sessionEnded; }
    /** Seconds played since the session began. */
    double sessionSeconds() const { return sessionTime; }
    double getSampleRate() const { return rate; }
    /** Samples played while running since the session began. */
    int64_t sampleCount() const { return samplesPlayed; }

    // ---- The capture store. Unlike the other views it may be read on any thread at any time,
    // while blocks run: it is written for that (see CaptureStore).

    /** The newest captureCapacity notes played. */
    const CaptureStore& captureNotes() const { return captured; }
    /** Notes ever written to the capture store. */
    uint64_t captureCount() const { return captured.count(); }

    // ---- Views for tests and diagnostics: the audio thread, or another thread while it rests.

    const LaneState& laneState(int lane) const { return states[lane]; }
    const Chord& chord() const { return progression.chord(); }
    int degree() const { return progression.degree(); }
    /** Beat of the first sample of the last running block. */
    double blockStart() const { return lastBlock.startBeat; }
    /** Length of the last running block in beats. */
    double blockBeats() const { return lastBlock.beats; }
    double chordStart() const { return progression.chordStart(); }
    double nextChordBeat() const { return progression.nextChordBeat(); }
    double chordBeats() const { return progression.chordBeats(); }
    int chordSerial() const { return progression.chordSerial(); }
    const NoteQueue& notes() const { return queue; }

private:
    /** A lane event being played: the lane, its beat, and the block it falls in. */
    struct LaneEvent
    {
        int lane;
        double beat;
        const Block& block;
    };

    // ---- The block's steps (generator.cpp)
    bool shouldRun(const Transport& transport) const;
    void halt();
    void start(double beat, double tempo);
    void followHost(double ppq, double tempo);
    void followFreeTempo(double tempo);
    Block advanceClock(int numSamples, double tempo);
    void endSession(int numSamples);
    void followLeadChord(const Block& block);
    void switchLanes(const Block& block);
    void runScheduler(const Block& block);
    void laneEvent(const LaneEvent& event);
    void changeChord(double beat, const Block& block);
    void restartChordLanes(double beat);
    void controlTicks(const Block& block);
    void neutralControllers(int lane, int offset);
    void publishDisplay(const Block& block, float fade);
    void copyOutput(std::vector<OutEvent>& dest) const;
    bool fadesVolume() const;
    bool bendsPitch(const LaneParams& lane) const;
    double loopLength(int lane) const;

    // ---- Notes (generator.cpp)
    void note(const LaneEvent& event, double beat, int pitch, int velocity, double length);
    void playOrRecord(const LaneEvent& event, double beat, int pitch, int velocity, double length);
    void capturePlayed(const Block& block, double onBeat, int channel, int pitch, int velocity,
                       double length);
    void captureTempo(const Block& block);
    /** Takes the notes that were scheduled to start at or after `playedBeat` out of the
        capture: the music stopped or jumped before they began. */
    void forgetUnheard(double playedBeat);

    // ---- Roles (generator_roles.cpp)
    void generate(const LaneEvent& event);
    void playDrone(const LaneEvent& event, float density, float lengthFactor, Register reg);
    void playPad(const LaneEvent& event, float density, float lengthFactor, Register reg);
    void playMelody(const LaneEvent& event, float density, float lengthFactor, Register reg);
    void playPattern(const LaneEvent& event, float density, float lengthFactor, Register reg);
    void playCloud(const LaneEvent& event, float density, float lengthFactor, Register reg);
    void playBass(const LaneEvent& event, float density, float lengthFactor, Register reg);
    int pulsePitch(Register reg) const;
    int arpPitch(const LaneEvent& event, Register reg);
    int velocity(const LaneEvent& event, float accent);
    const std::vector<int>& currentScalePcs() const;
    const std::vector<int>& allowedFor(const LaneParams& lane) const;

    // ---- Loops (generator_loops.cpp)
    void finishRecording(int lane, double beat);
    void playLoopEvent(const LaneEvent& event);
    void followLoopSwitch(int lane, double blockStart);
    /** Moves `playIndex` to the next note of the pass that plays and schedules it, or the end of
        the pass; never earlier than `beat`. */
    void scheduleNextLoopNote(int lane, double beat);
    /** The first pass boundary of the lane's loop at or after `beat` (but at least one pass
        on). */
    double nextPassStart(int lane, double beat) const;

    // ---- Expression (generator_expression.cpp)
    double humanizeOffset(LaneState& state, double tempo) const;
    void queueEchoes(int lane, double on, int pitch, int velocity, double length, int channel);
    void controllerCurve(int lane, int offset, double tickBeat, double tickSeconds);
    void pitchDrift(int lane, int offset, double tuneCents);
    double tuningCents() const;

    // ---- Session shape (generator_session.cpp)
    float fadeGainAt(double seconds) const;
    bool sessionRunsOut() const;
    void volumeFade(int lane, int offset, double tickSeconds);

    LaneParams lanes[numLanes];
    GlobalParams globals;
    GeneratorDisplay displayed;
    CaptureStore captured;
    bool following = false;
    LinkChord lead;
    double rate = 48000;

    bool started = false;
    bool sessionEnded = false;
    double sessionTime = 0;
    int64_t samplesPlayed = 0;
    /** Beat at which the next block is expected to start. */
    double nextBlockBeat = 0;
    /** Beats played while running, over every run (Block::playedBeat of the next block). */
    double playedBeats = 0;
    /** The tempo last written to the capture store; none yet below zero. */
    double capturedTempo = -1;
    TempoAnchor anchor;
    /** The last running block, kept for the views only. */
    Block lastBlock;

    LaneState states[numLanes];
    ChordProgression progression;
    NoteQueue queue;

    // Scratch lists with their room reserved up front, so note choice allocates nothing.
    mutable std::vector<int> scratchScale;
    mutable std::vector<int> scratchAllowed;
    std::vector<int> scratchNotes;
    std::vector<int> scratchVoicing;
    std::vector<uint8_t> scratchTaken;
};
} // namespace qd::vel
