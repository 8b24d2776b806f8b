// Tape loops: a lane records one pass of what it plays, then repeats it, fitted to the chord of
// the moment and mutating a little on every pass.
#include "engine/generator.h"
#include "engine/roles.h"

#include "engine/session_shape.h"
#include "engine/util.h"

#include <algorithm>
#include <cmath>

namespace qd::vel
{
double Generator::nextPassStart(int lane, double beat) const
{
    // Passes keep to their grid: a lane that reaches the end of a pass late (its length was
    // shortened, or it waited for a chord) skips the passes that lie in the past instead of
    // replaying them all at once.
    const auto& state = states[lane];
    const double length = loopLength(lane);
    const double passes = std::max(1.0, std::ceil((beat - state.loopStart) / length - 1e-9));
    return state.loopStart + passes * length;
}

void Generator::finishRecording(int lane, double beat)
{
    auto& state = states[lane];
    const double length = loopLength(lane);
    const double recordedStart = state.loopStart;
    state.recording = false;
    state.playIndex = 0;
    state.pass = 0;
    state.loopStart = nextPassStart(lane, beat);

    // Each note keeps its place inside the pass. A note recorded past the end of the pass (a
    // rolled pad chord) is still sounding from the recording in the first replays, so it waits
    // that many passes instead of pushing the next pass back.
    const int passesLate = int(std::lround((state.loopStart - recordedStart) / length)) - 1;
    auto& events = state.events;
    for (auto& e : events)
    {
        const double whole = std::floor(std::max(e.offset, 0.0) / length);
        e.offset = std::clamp(std::max(e.offset, 0.0) - whole * length, 0.0, length - 1e-9);
        e.wait = std::max(int(whole) - passesLate, 0);
    }
    // By offset, then pitch; the notes were recorded almost in time order.
    insertionSort(events.begin(), events.end(), [](const LoopEv& a, const LoopEv& b) {
        return a.offset < b.offset || (a.offset == b.offset && a.pitch < b.pitch);
    });

    if (events.empty())
    {
        state.recording = true; // nothing was played this pass: record the next one instead
        state.nextBeat = state.loopStart;
    }
    else
        scheduleNextLoopNote(lane, beat);
}

void Generator::scheduleNextLoopNote(int lane, double beat)
{
    auto& state = states[lane];
    const double length = loopLength(lane);
    // Notes outside the loop as it is now (its length was shortened) and notes still waiting
    // for their first replay stay silent in this pass; they are kept for later.
    const auto plays = [&](const LoopEv& e) { return e.wait <= state.pass && e.offset < length; };
    while (state.playIndex < int(state.events.size())
           && !plays(state.events[size_t(state.playIndex)]))
        ++state.playIndex;
    const double next = state.playIndex < int(state.events.size())
                            ? state.events[size_t(state.playIndex)].offset
                            : length;
    // A timing mutation can move a note before the one just played; it then follows at once
    // instead of lying in the past, where its onset would depend on the host's block size.
    state.nextBeat = std::max(state.loopStart + next, beat);
}

void Generator::playLoopEvent(const LaneEvent& event)
{
    const LaneParams& lane = lanes[event.lane];
    auto& state = states[event.lane];
    const double beat = event.beat;
    const double length = loopLength(event.lane);

    if (state.events.empty())
    {
        state.loopStart = nextPassStart(event.lane, beat);
        state.playIndex = 0;
        state.recording = true;
        state.nextBeat = state.loopStart;
        return;
    }
    if (state.playIndex >= int(state.events.size()))
    {
        state.loopStart = nextPassStart(event.lane, beat);
        state.playIndex = 0;
        state.pass = std::min(state.pass + 1, 1 << 20);
        scheduleNextLoopNote(event.lane, beat);
        return;
    }
    const LoopEv& due = state.events[size_t(state.playIndex)];
    if (due.wait > state.pass || due.offset >= length)
    {
        scheduleNextLoopNote(event.lane, beat); // the loop was shortened since this was scheduled
        return;
    }

    LoopEv& e = state.events[size_t(state.playIndex++)];
    const float mutation = mfac(globals.motion) * lane.mutate * 0.5f;
    if (state.rng.uniform() < mutation)
    {
        // The change is written into the loop and stays for every later pass.
        const float kind = state.rng.uniform();
        if (kind < 0.6f)
            e.pitch =
                snap(e.pitch + int(std::floor(state.rng.uniform() * 7.0f)) - 3, allowedFor(lane));
        else if (kind < 0.8f)
            // Softer, then back: a loop that plays through the night keeps its dynamics
            // instead of halving towards silence.
            e.velocity = e.velocity == e.generated ? std::max(e.velocity / 2, 1) : e.generated;
        else
            e.offset = std::clamp(e.offset + (state.rng.uniform() - 0.5) * 0.5, 0.0, length - 0.01);
    }

    // Fit the stored pitch to the chord and register of the moment without changing the loop.
    int pitch = snap(e.pitch, allowedFor(lane));
    const Register reg = registerOf(lane, globals);
    while (pitch > reg.hi && pitch >= 12)
        pitch -= 12;
    while (pitch < reg.lo && pitch <= 115)
        pitch += 12;

    if (lane.prob > state.rng.uniform())
    {
        const double seconds = event.block.secondsAt(beat);
        const float gain = velocityFade(globals, seconds);
        const int faded = int(std::lroundf(gain * float(e.velocity)));
        const int velocity = std::clamp(gentleVelocity(globals, faded), 1, 127);
        note(event, state.loopStart + e.offset, pitch, velocity, e.length);
    }
    scheduleNextLoopNote(event.lane, beat);
}

void Generator::followLoopSwitch(int lane, double blockStart)
{
    auto& state = states[lane];
    const bool loopOn = lanes[lane].loop;
    if (loopOn && !state.loopWasOn)
    {
        // Switched on while the lane plays: the loop starts now. Keeping the old start would
        // replay every pass that lies in the past as one burst at the start of this block.
        state.loopStart = blockStart;
        if (state.recording || state.events.empty())
        {
            state.recording = true;
            state.events.clear();
            // A lane waiting for its next chord must still come back at the end of the pass.
            state.nextBeat = std::min(state.nextBeat, state.loopStart + loopLength(lane));
        }
        else
        {
            // An old loop resumes: nothing of its recording still sounds, so no note waits.
            state.playIndex = 0;
            state.pass = 1 << 20;
            scheduleNextLoopNote(lane, blockStart);
        }
    }
    state.loopWasOn = loopOn;
}
} // namespace qd::vel
