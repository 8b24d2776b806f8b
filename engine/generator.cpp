// The frame: the beat and session clocks, starting and stopping, the scheduler of chord changes
// and lane events, note scheduling and the control ticks.
#include "engine/generator.h"

#include "engine/session_shape.h"
#include "engine/util.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qd::vel
{
namespace
{
/** Roles that sound every chord: they play again as soon as the chord changes. */
bool soundsEveryChord(Role role)
{
    return role == Role::Drone || role == Role::Pad || role == Role::Bass;
}
} // namespace

// Returns a lane to idle. clear() keeps the room that the constructor reserved in voicing and
// events.
void Generator::LaneState::reset()
{
    active = false;
    recording = false;
    nextBeat = loopStart = restUntil = startBeat = 0;
    lastPitch = -1;
    phraseLeft = step = arpIndex = playIndex = pass = 0;
    voicing.clear();
    events.clear();
    ccDrift = 0.5f;
    bend = bendTarget = 0;
    // -1 means no value has been sent yet; neutralControllers only resets a controller whose last
    // value is 0 or more.
    lastCc = lastBend = lastVolume = -1;
    swell = 0;
    loopWasOn = false;
}

// Reserves the scratch buffers and each lane's buffers up front, so that filling them up to these
// sizes later does not allocate.
Generator::Generator()
{
    scratchScale.reserve(12);
    scratchAllowed.reserve(12);
    scratchNotes.reserve(128);
    scratchVoicing.reserve(128);
    scratchTaken.reserve(128);
    for (auto& state : states)
    {
        state.voicing.reserve(128);
        state.events.reserve(loopCapacity);
        state.reset();
    }
}

void Generator::applySettings(const Settings& settings)
{
    std::copy(std::begin(settings.lanes), std::end(settings.lanes), std::begin(lanes));
    globals = settings.globals;
}

// Rejects zero, negative and NaN rates, since !(x > 0) is true for all three. The session clock is
// rescaled so that it keeps its time: 48000 samples at 48000 Hz become 96000 at 96000 Hz, still
// one second. The anchor's bpm is kept.
void Generator::setSampleRate(double newSampleRate)
{
    if (!(newSampleRate > 0) || newSampleRate == rate)
        return;
    // Sample counts mean other times at the new rate: rescale the session clock and anchor the
    // beat clock where the next block starts, so the music goes on from where it was.
    samplesPlayed = int64_t(std::llround(double(samplesPlayed) * newSampleRate / rate));
    sessionTime = double(samplesPlayed) / newSampleRate;
    anchor.sample = samplesPlayed;
    anchor.beat = nextBlockBeat;
    rate = newSampleRate;
}

// Sets only the session clock back to zero. The beat clock goes on from nextBlockBeat, and
// clearing sessionEnded lets shouldRun pass again.
void Generator::restartSession()
{
    sessionEnded = false;
    sessionTime = 0;
    samplesPlayed = 0;
    anchor.sample = 0;
    anchor.beat = nextBlockBeat;
}

// A null lead stops following; runScheduler then goes back to its own progression.nextChordBeat().
void Generator::followLead(const LinkChord* leadChord)
{
    following = leadChord != nullptr;
    if (following)
        lead = *leadChord;
}

LinkChord Generator::leadChord() const
{
    return progression.leadChord(globals);
}

// Appends to `out` rather than replacing it as copyOutput does. Captured notes from playedBeats on
// are dropped first, because they will not be heard.
void Generator::allNotesOff(std::vector<OutEvent>& out)
{
    queue.startOutput(1);
    forgetUnheard(playedBeats);
    queue.allNotesOff(0);
    out.insert(out.end(), queue.output().begin(), queue.output().end());
}

void Generator::copyOutput(std::vector<OutEvent>& dest) const
{
    dest.assign(queue.output().begin(), queue.output().end());
}

// ---------------------------------------------------------------------------------------------
// Notes

void Generator::note(const LaneEvent& event, double beat, int pitch, int velocity, double length)
{
    if (!NoteQueue::playable(pitch, length))
        return; // before the humanize draw: a note not played draws nothing
    auto& state = states[event.lane];
    double on = beat;
    if (globals.humanize > 0)
        on += humanizeOffset(state, event.block.tempo);
    on = std::max(on, event.beat); // a note never starts before the event that made it

    const int channel = midiChannel(lanes[event.lane].channel);
    velocity = std::clamp(velocity, 0, 127);
    if (!queue.add(on, channel, pitch, velocity, event.lane, length))
        return; // the queue is full: the note goes whole, echoes included

    capturePlayed(event.block, on, channel, pitch, velocity, length);
    queueEchoes(event.lane, on, pitch, velocity, length, channel);
}

void Generator::capturePlayed(const Block& block, double onBeat, int channel, int pitch,
                              int velocity, double length)
{
    CaptureNote stored;
    // Moves the note onto the clock that never goes back. With playedBeat 100, startBeat 8 and
    // onBeat 8.5, it is stored at 100.5.
    stored.onBeat = block.playedBeat + (onBeat - block.startBeat);
    // Stored one higher than the channel used in the status bytes.
    stored.channel = uint8_t(channel + 1);
    stored.pitch = uint8_t(pitch);
    stored.velocity = uint8_t(velocity);
    stored.length = float(length);
    captured.write(stored);
}

void Generator::forgetUnheard(double playedBeat)
{
    captured.forgetFrom(playedBeat, unheardScan);
}

// Records a change only when the tempo moves by more than 1e-9. The change is keyed on the played
// beat, so that captured notes and tempos share a clock.
void Generator::captureTempo(const Block& block)
{
    if (std::abs(block.tempo - capturedTempo) <= 1e-9)
        return;
    capturedTempo = block.tempo;
    captured.changeTempo({ block.playedBeat, block.tempo });
}

// ---------------------------------------------------------------------------------------------
// The block

void Generator::process(int numSamples, const Transport& transport, std::vector<OutEvent>& out)
{
    // Runs before any early return, so that a halted or ended block still hands out what halt or
    // endSession queued.
    queue.startOutput(numSamples);
    if (!shouldRun(transport))
    {
        halt();
        copyOutput(out);
        return;
    }

    // A Host clock that is not playing, such as one allowed by run_stopped, runs at the free
    // tempo. Whichever source is used, the tempo is never below 20 BPM.
    const bool hostMode = globals.clock == Clock::Host && transport.hostPlaying;
    const double tempo = std::max(hostMode ? transport.hostBpm : double(globals.tempo), 20.0);
    // The length of the first chord depends on the tempo, so the start builds it at the block's
    // tempo: a restart then replays exactly the first run.
    if (!started)
        start(hostMode ? transport.ppq : 0, tempo);
    if (hostMode)
        followHost(transport.ppq, tempo);
    else
        followFreeTempo(tempo);
    // Runs after the anchor is set for this block, so that the block's beats follow the tempo just
    // chosen.
    const Block block = advanceClock(numSamples, tempo);
    captureTempo(block);

    // sessionTime now stands at the block's end, so a session that runs out inside this block ends
    // here. Notes captured from this block's start on are forgotten.
    if (sessionRunsOut())
    {
        forgetUnheard(block.playedBeat);
        endSession(numSamples);
        copyOutput(out);
        return;
    }
    if (following)
        followLeadChord(block);

    // The lanes are switched first, so that a lane just turned on starts at this block's beat
    // before the scheduler looks at it.
    switchLanes(block);
    runScheduler(block);
    controlTicks(block);
    // Emits the notes left between the last control tick and the block's end. controlTicks has
    // already emitted up to each of its ticks.
    queue.emitUpTo(block.endBeat, block);
    queue.sortOutput();
    // The next block uses this value to spot a host jump and to anchor a tempo change.
    nextBlockBeat = block.endBeat;
    publishDisplay(block, fadeGainAt(sessionTime));
    copyOutput(out);
}

// With run_stopped, a Host clock keeps running while the host is stopped. An ended session never
// runs until restartSession.
bool Generator::shouldRun(const Transport& transport) const
{
    return globals.run
           && (globals.clock == Clock::Free || transport.hostPlaying || globals.run_stopped)
           && !sessionEnded;
}

// Acts once per stop, because started is cleared. Inactive lanes are started again by switchLanes
// at the first block after the restart.
void Generator::halt()
{
    if (started)
    {
        forgetUnheard(playedBeats);
        queue.allNotesOff(0);
        started = false;
        for (auto& state : states)
            state.active = false;
    }
    displayed.running = false;
}

void Generator::start(double beat, double tempo)
{
    started = true;
    nextBlockBeat = beat;
    // Forces followFreeTempo to anchor afresh, since any tempo of 20 or more differs from -1.
    anchor.bpm = -1;

    // Seeds each lane's generators only from the seed and the lane index, so that a start with the
    // same seed replays the same run.
    const auto seed = uint32_t(globals.seed);
    for (uint32_t i = 0; i < uint32_t(numLanes); ++i)
    {
        auto& state = states[i];
        state.reset();
        state.rng.seed((seed * 7919u + i * 104729u) * 0x9E3779B1u + 0xEEDA8EB6u);
        state.rng2.seed((seed * 6271u + i * 15485863u) * 0x9E3779B1u + 0xAAE3BBE0u);
    }
    progression.start(globals, nextBlockBeat, tempo);
    queue.clear();
}

void Generator::followHost(double ppq, double tempo)
{
    // Drifts of up to a quarter beat are taken as the host's own clock. For example, expecting
    // beat 16 and getting 16.1 only re-anchors, while getting 32 restarts the lanes.
    if (std::abs(ppq - nextBlockBeat) > 0.25)
    {
        // The host jumped: everything stops, the lanes start again at the new position and the
        // chord goes on from there.
        forgetUnheard(playedBeats);
        queue.allNotesOff(0);
        for (auto& state : states)
        {
            state.active = false;
            state.nextBeat = ppq;
        }
        progression.restartAt(ppq, ChordProgression::chordLength(globals, tempo));
    }
    // The anchor is tied to the host position every block, so that rounding never builds up.
    anchor = { ppq, samplesPlayed, tempo };
}

void Generator::followFreeTempo(double tempo)
{
    // A new tempo bends nothing already played: the clock is anchored where the block starts.
    if (std::abs(tempo - anchor.bpm) > 1e-9)
        anchor = { nextBlockBeat, samplesPlayed, tempo };
}

// Beats are measured from the anchor, not added block by block. With an anchor at beat 4, sample
// 0, 120 BPM and 48000 Hz, sample 24000 is beat 5, and a 480-sample block ends at beat 5.02.
Block Generator::advanceClock(int numSamples, double tempo)
{
    Block block;
    block.firstSample = samplesPlayed;
    block.samples = numSamples;
    block.tempo = tempo;
    block.sampleRate = rate;
    block.anchor = anchor;
    block.startBeat = anchor.beat + tempo * double(samplesPlayed - anchor.sample) / 60.0 / rate;
    block.endBeat =
        anchor.beat + tempo * double(samplesPlayed + numSamples - anchor.sample) / 60.0 / rate;
    block.beats = block.endBeat - block.startBeat;
    block.playedBeat = playedBeats;
    lastBlock = block;

    playedBeats += block.beats;
    samplesPlayed += numSamples;
    sessionTime = double(samplesPlayed) / rate;
    return block;
}

void Generator::endSession(int numSamples)
{
    sessionEnded = true;
    // The note-offs go at the block's last sample, after anything this block played. sessionEnded
    // keeps shouldRun false until restartSession.
    queue.allNotesOff(numSamples - 1);
    started = false;
    displayed.running = false;
    displayed.ended = true;
    for (auto& state : states)
        state.active = false;
}

void Generator::followLeadChord(const Block& block)
{
    // Only a chord that was newly adopted restarts the lanes that sound every chord.
    if (progression.adopt(lead, block.startBeat))
        restartChordLanes(block.startBeat);
    progression.holdBeyond(block.endBeat);
}

void Generator::switchLanes(const Block& block)
{
    for (int lane = 0; lane < numLanes; ++lane)
    {
        auto& state = states[lane];
        // A lane turned on starts at this block with no voicing or events, and records its first
        // pass when it loops.
        if (lanes[lane].on && !state.active)
        {
            state.active = true;
            state.nextBeat = state.loopStart = state.startBeat = block.startBeat;
            state.voicing.clear();
            state.events.clear();
            state.recording = lanes[lane].loop;
            state.loopWasOn = lanes[lane].loop;
        }
        else if (!lanes[lane].on && state.active)
        {
            queue.stopLane(lane);
            state.active = false;
        }
        else if (state.active)
            followLoopSwitch(lane, block.startBeat);
    }
}

void Generator::runScheduler(const Block& block)
{
    // The cap bounds the work done in one block; events still due keep their nextBeat and run in
    // the next block. A following generator leaves chord changes to the lead, so its chord beat is
    // 1e300.
    for (int iteration = 0; iteration < maxEventsPerBlock; ++iteration)
    {
        // The earliest of the next chord change and the lanes' next events; ties go to the
        // chord change, then to the lowest lane.
        double beat = following ? 1e300 : progression.nextChordBeat();
        int lane = -1;
        for (int i = 0; i < numLanes; ++i)
            if (lanes[i].on && beat > states[i].nextBeat)
            {
                beat = states[i].nextBeat;
                lane = i;
            }
        if (beat >= block.endBeat)
            return;
        if (lane < 0)
            changeChord(beat, block);
        else
            laneEvent({ lane, beat, block });
    }
}

void Generator::changeChord(double beat, const Block& block)
{
    progression.change(globals, beat, block.tempo);
    restartChordLanes(beat);
}

void Generator::restartChordLanes(double beat)
{
    // Looping lanes are left out, so that a recorded loop keeps its own timing across chord
    // changes.
    for (int lane = 0; lane < numLanes; ++lane)
        if (lanes[lane].on && !lanes[lane].loop && soundsEveryChord(lanes[lane].role))
            states[lane].nextBeat = beat;
}

double Generator::loopLength(int lane) const
{
    // A loop is never shorter than 2 beats, whatever loop_beats holds.
    return std::max(double(lanes[lane].loop_beats), 2.0);
}

void Generator::laneEvent(const LaneEvent& event)
{
    auto& state = states[event.lane];
    const double length = loopLength(event.lane);
    const bool loops = lanes[event.lane].loop;
    // When a recording pass has reached its end, the loop is finished; after that, looping lanes
    // play back what they recorded instead of generating.
    if (loops && state.recording && event.beat >= state.loopStart + length)
    {
        finishRecording(event.lane, event.beat);
        return;
    }
    if (loops && !state.recording)
    {
        playLoopEvent(event);
        return;
    }
    generate(event);
    // The lane's next event lies later whatever the role did, and a recording lane comes back
    // at the end of its pass.
    if (loops && state.recording)
        state.nextBeat = std::min(state.nextBeat, state.loopStart + length);
    // Forces the lane forward by at least a sixteenth of a beat, so that the scheduler cannot meet
    // the same event again at the same beat.
    if (state.nextBeat <= event.beat)
        state.nextBeat = event.beat + 0.0625;
}

void Generator::controlTicks(const Block& block)
{
    // 30 ticks a second at absolute sample positions, whatever the block size.
    const int64_t ticksRate = std::max<int64_t>(1, std::llround(rate));
    const int64_t endSample = block.firstSample + block.samples;
    const double tune = tuningCents();
    // Starts at the first tick at or after the block's first sample. At 48000 Hz the ticks fall
    // every 1600 samples, so from sample 1000 the first one is k = 1, at sample 1600.
    for (int64_t k = (30 * block.firstSample + ticksRate - 1) / ticksRate;; ++k)
    {
        const int64_t tickSample = k * ticksRate / 30;
        if (tickSample >= endSample)
            break;
        if (tickSample < block.firstSample)
            continue;
        const int offset = int(tickSample - block.firstSample);
        const double tickBeat =
            block.startBeat + offset * block.beats / double(block.samples >= 2 ? block.samples : 1);
        const double tickSeconds = double(tickSample) / rate;

        // The notes due by the tick go out before its controller messages.
        queue.emitUpTo(tickBeat, block);
        for (int lane = 0; lane < numLanes; ++lane)
        {
            if (!lanes[lane].on)
                continue;
            if (lanes[lane].cc >= 0)
                controllerCurve(lane, offset, tickBeat, tickSeconds);
            // Pitch drift runs on every second tick and volume on every third: 15 and 10 times a
            // second.
            if (k % 2 == 0 && bendsPitch(lanes[lane]))
                pitchDrift(lane, offset, tune);
            if (k % 3 == 0 && fadesVolume())
                volumeFade(lane, offset, tickSeconds);
            neutralControllers(lane, offset);
        }
    }
}

bool Generator::fadesVolume() const
{
    return globals.fade_cc7 && (globals.fade_in > 0 || globals.session > 0);
}

bool Generator::bendsPitch(const LaneParams& lane) const
{
    return lane.drift > 0 || globals.tune_bend;
}

void Generator::neutralControllers(int lane, int offset)
{
    // A fade or a bend that stops would otherwise leave the user's synth quiet or out of tune:
    // its neutral value goes out once, and the next start of the feature sends afresh.
    auto& state = states[lane];
    const int channel = midiChannel(lanes[lane].channel);
    if (!fadesVolume() && state.lastVolume >= 0 && queue.outHasRoomFor(1))
    {
        // 100 is the neutral volume sent here.
        if (state.lastVolume != 100)
            queue.push(offset, 0xB0 | channel, 7, 100, lane);
        state.lastVolume = -1;
    }
    if (!bendsPitch(lanes[lane]) && state.lastBend >= 0 && queue.outHasRoomFor(1))
    {
        // The 14-bit bend centre, 8192, is sent as LSB 0 and MSB 64.
        if (state.lastBend != 8192)
            queue.push(offset, 0xE0 | channel, 0, 64, lane);
        state.lastBend = -1;
    }
}

void Generator::publishDisplay(const Block& block, float fade)
{
    for (int lane = 0; lane < numLanes; ++lane)
    {
        const auto& state = states[lane];
        const double reference = lanes[lane].loop ? state.loopStart : state.startBeat;
        // Adding 10 loops keeps the fmod argument positive for a reference up to 10 loops ahead of
        // the block, so the phase stays within 0 to 1.
        displayed.lanePhase[lane] =
            float(std::fmod((block.endBeat - reference) / loopLength(lane) + 10.0, 1.0));
        // Activity follows the number of sounding notes, a third per note, and otherwise decays by
        // 0.92 each block.
        displayed.laneActivity[lane] =
            std::max(float(queue.sounding(lane)) / 3.0f, displayed.laneActivity[lane] * 0.92f);
    }
    displayed.breathLevel = breathAt(globals, sessionTime);
    displayed.seconds = float(sessionTime);
    displayed.fade = fade;
    displayed.chordProgress =
        float(std::clamp((block.endBeat - chordStart()) / std::max(chordBeats(), 1.0), 0.0, 1.0));
    displayed.running = true;
    displayed.ended = sessionEnded;
    displayed.bpm = block.tempo;
    // Copies a name that is too long only in part and always terminates it.
    std::strncpy(displayed.chordName, chord().name.c_str(), sizeof(displayed.chordName) - 1);
    displayed.chordName[sizeof(displayed.chordName) - 1] = 0;
}
} // namespace qd::vel
