// Tape loops: a lane records one pass of what it plays, then repeats it, fitted to the chord of
// the moment and mutating a little on every pass.
#include "engine/generator.h"

#include <algorithm>
#include <cmath>

namespace qd::vel
{
void Generator::playOrRecord(int lane, double beat, int pitch, int velocity, double length)
{
    auto& s = laneState[lane];
    if (lanes[lane].loop && s.recording && s.events.size() < s.events.capacity())
        s.events.push_back({ beat - s.loopStart, pitch, velocity, length });
    note(lane, beat, pitch, velocity, length);
}

double Generator::nextPassStart(int lane, double t) const
{
    // Passes keep to their grid: a lane that reaches the end of a pass late (its length was
    // shortened, or it waited for a chord) skips the passes that lie in the past instead of
    // replaying them all at once.
    const auto& s = laneState[lane];
    const double len = loopLength(lane);
    const double passes = std::max(1.0, std::ceil((t - s.loopStart) / len - 1e-9));
    return s.loopStart + passes * len;
}

void Generator::finishRecording(int lane, double t)
{
    auto& s = laneState[lane];
    const double len = loopLength(lane);
    const double recordedStart = s.loopStart;
    s.recording = false;
    s.playIndex = 0;
    s.pass = 0;
    s.loopStart = nextPassStart(lane, t);

    // Each note keeps its place inside the pass. A note recorded past the end of the pass (a
    // rolled pad chord) is still sounding from the recording in the first replays, so it waits
    // that many passes instead of pushing the next pass back.
    const int passesLate = int(std::lround((s.loopStart - recordedStart) / len)) - 1;
    auto& ev = s.events;
    for (auto& e : ev)
    {
        const double whole = std::floor(std::max(e.offset, 0.0) / len);
        e.offset = std::clamp(std::max(e.offset, 0.0) - whole * len, 0.0, len - 1e-9);
        e.wait = std::max(int(whole) - passesLate, 0);
    }

    // Stable insertion sort by offset, then pitch: in place, and nearly linear because the
    // notes were recorded almost in time order.
    for (size_t i = 1; i < ev.size(); ++i)
    {
        const LoopEv e = ev[i];
        size_t j = i;
        while (j > 0
               && (ev[j - 1].offset > e.offset
                   || (ev[j - 1].offset == e.offset && ev[j - 1].pitch > e.pitch)))
        {
            ev[j] = ev[j - 1];
            --j;
        }
        ev[j] = e;
    }

    if (ev.empty())
    {
        s.recording = true; // nothing was played this pass: record the next one instead
        s.nextBeat = s.loopStart;
    }
    else
        scheduleNextLoopNote(lane, t);
}

void Generator::scheduleNextLoopNote(int lane, double t)
{
    auto& s = laneState[lane];
    const double len = loopLength(lane);
    // Notes outside the loop as it is now (its length was shortened) and notes still waiting
    // for their first replay stay silent in this pass; they are kept for later.
    const auto plays = [&](const LoopEv& e) { return e.wait <= s.pass && e.offset < len; };
    while (s.playIndex < int(s.events.size()) && !plays(s.events[size_t(s.playIndex)]))
        ++s.playIndex;
    const double next =
        s.playIndex < int(s.events.size()) ? s.events[size_t(s.playIndex)].offset : len;
    // A timing mutation can move a note before the one just played; it then follows at once
    // instead of lying in the past, where its onset would depend on the host's block size.
    s.nextBeat = std::max(s.loopStart + next, t);
}

void Generator::playLoopEvent(int lane, double t)
{
    const LaneParams& L = lanes[lane];
    auto& s = laneState[lane];
    const double len = loopLength(lane);

    if (s.events.empty())
    {
        s.loopStart = nextPassStart(lane, t);
        s.playIndex = 0;
        s.recording = true;
        s.nextBeat = s.loopStart;
        return;
    }
    if (s.playIndex >= int(s.events.size()))
    {
        s.loopStart = nextPassStart(lane, t);
        s.playIndex = 0;
        s.pass = std::min(s.pass + 1, 1 << 20);
        scheduleNextLoopNote(lane, t);
        return;
    }
    const LoopEv& due = s.events[size_t(s.playIndex)];
    if (due.wait > s.pass || due.offset >= len)
    {
        scheduleNextLoopNote(lane, t); // the loop was shortened since this note was scheduled
        return;
    }

    LoopEv& e = s.events[size_t(s.playIndex++)];
    const float mutation = mfac(globals.motion) * L.mutate * 0.5f;
    if (s.rng.uniform() < mutation)
    {
        // The change is written into the loop and stays for every later pass.
        const float kind = s.rng.uniform();
        if (kind < 0.6f)
            e.pitch = snap(e.pitch + int(std::floor(s.rng.uniform() * 7.0f)) - 3,
                           allowedInto(L, scratchAllowed));
        else if (kind < 0.8f)
            e.velocity = std::max(e.velocity / 2, 1);
        else
            e.offset = std::clamp(e.offset + (s.rng.uniform() - 0.5) * 0.5, 0.0, len - 0.01);
    }

    // Fit the stored pitch to the chord and register of the moment without changing the loop.
    int p = snap(e.pitch, allowedInto(L, scratchAllowed));
    const auto reg = registerOf(L);
    while (p > reg.hi && p >= 12)
        p -= 12;
    while (p < reg.lo && p <= 115)
        p += 12;

    if (L.prob > s.rng.uniform())
    {
        const double e0 = sessionTimeOf(t);
        const float gain = fadeIn(e0) * fadeOut(e0) * 0.65f + 0.35f;
        const int velocity = std::clamp(int(std::lroundf(gain * float(e.velocity))), 1, 127);
        note(lane, s.loopStart + e.offset, p, velocity, e.length);
    }
    scheduleNextLoopNote(lane, t);
}

void Generator::followLoopSwitch(int lane)
{
    auto& s = laneState[lane];
    const bool loopOn = lanes[lane].loop;
    if (loopOn && !s.loopWasOn)
    {
        // Switched on while the lane plays: the loop starts now. Keeping the old start would
        // replay every pass that lies in the past as one burst at the start of this block.
        s.loopStart = blockStart;
        if (s.recording || s.events.empty())
        {
            s.recording = true;
            s.events.clear();
            // A lane waiting for its next chord must still come back at the end of the pass.
            s.nextBeat = std::min(s.nextBeat, s.loopStart + loopLength(lane));
        }
        else
        {
            // An old loop resumes: nothing of its recording still sounds, so no note waits.
            s.playIndex = 0;
            s.pass = 1 << 20;
            scheduleNextLoopNote(lane, blockStart);
        }
    }
    s.loopWasOn = loopOn;
}
} // namespace qd::vel
