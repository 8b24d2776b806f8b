// Expression: humanized timing, echoes, controller curves and pitch drift.
#include "engine/generator.h"

#include "engine/session_shape.h"
#include "engine/util.h"

#include <algorithm>
#include <cmath>

namespace qd::vel
{
// Converts the humanize setting from milliseconds to beats: ms × 0.001 gives seconds, and × tempo
// / 60 gives beats. With humanize 20 at 120 bpm the spread is 0.02 × 2 × 0.5 = 0.02 beats.
double Generator::humanizeOffset(LaneState& state, double tempo) const
{
    // Normally distributed, with a standard deviation of half the setting, in beats.
    return state.rng.gauss() * globals.humanize * 0.001 * tempo / 60.0 * 0.5;
}

// Echo k lands k × spacing beats after the note, and its gain is echo_decay raised to the power k.
// Each echo lasts no longer than echo_time. Velocity 100 with decay 0.5 gives 50, 25, 13 and 6;
// the fifth echo would be 3, so it ends there.
void Generator::queueEchoes(int lane, double on, int pitch, int velocity, double length,
                            int channel)
{
    const LaneParams& settings = lanes[lane];
    const double spacing = mfac(globals.space) * double(settings.echo_time);
    float gain = 1;
    for (int k = 1; k <= settings.echoes; ++k)
    {
        gain *= settings.echo_decay;
        const int echoVelocity = int(std::lroundf(gain * float(velocity)));
        if (echoVelocity < 4)
            return; // inaudible from here on
        const double start = on + spacing * k;
        // A full queue ends the echoes; the later ones would have been softer anyway.
        if (!queue.add(start, channel, pitch, echoVelocity, lane,
                       std::min(double(settings.echo_time), length)))
            return;
    }
}

// Makes x in -1..1 from the lane's shape and maps it to a CC value of (depth × 0.5 × x + center) ×
// 127. Depth 0.5, center 0.5 and x = 1 give 95.25, sent as 95.
void Generator::controllerCurve(int lane, int offset, double tickBeat, double tickSeconds)
{
    const LaneParams& settings = lanes[lane];
    auto& state = states[lane];
    double x = 0; // -1 .. 1
    switch (settings.cc_shape)
    {
        case CcShape::Swell: // rises while the lane sounds, falls while it is silent
            // One-pole smoothing: each tick closes 5% of the gap towards 1 while notes sound, or
            // towards 0 while none do.
            state.swell += (float(queue.sounding(lane) > 0 ? 1 : 0) - state.swell) * 0.05f;
            x = state.swell * 2.0 - 1.0;
            break;
        case CcShape::Breath: x = breathAt(globals, tickSeconds) * 2.0 - 1.0; break;
        case CcShape::Drift:
            // A random walk held inside 0..1; more motion gives bigger steps.
            state.ccDrift = std::clamp(
                state.ccDrift + state.rng2.gauss() * 0.02f * mfac(globals.motion), 0.0f, 1.0f);
            x = state.ccDrift * 2.0 - 1.0;
            break;
        case CcShape::Sine: // locked to the beat position
            x = std::sin(2.0 * pi
                         * std::fmod(tickBeat / std::max(double(settings.cc_beats), 1.0), 1.0));
            break;
    }
    const int value = std::clamp(
        int(std::lroundf((settings.cc_depth * 0.5f * float(x) + settings.cc_center) * 127.0f)), 0,
        127);
    displayed.ccLevel[lane] = float(value) / 127.0f;
    // lastCc starts at -1, so the first value always goes out. When the queue is full, lastCc
    // stays as it was and the value is tried again on the next tick.
    if (value != state.lastCc && queue.outHasRoomFor(1))
    {
        queue.push(offset, 0xB0 | midiChannel(settings.channel), std::min(settings.cc, 127), value,
                   lane);
        state.lastCc = value;
    }
}

// A reference of 432 Hz gives 1200 × log2(432/440), about -31.8 cents.
double Generator::tuningCents() const
{
    return globals.tune_bend ? 1200.0 * std::log2(double(globals.ref_pitch) / 440.0) : 0.0;
}

void Generator::pitchDrift(int lane, int offset, double tuneCents)
{
    const LaneParams& settings = lanes[lane];
    auto& state = states[lane];
    // About one tick in 37 picks a new target; the bend then eases 2.7% of the way towards it on
    // each tick.
    if (state.rng2.uniform() < 0.027f)
        state.bendTarget = state.rng2.gauss() * 0.5f;
    state.bend += (state.bendTarget - state.bend) * 0.027f;

    const double cents = double(state.bend) * settings.drift + tuneCents;
    // Cents become a 14-bit bend centred on 8192. At a range of 200 cents, -31.8 cents gives 8192
    // - 1301 = 6891.
    const int value = std::clamp(
        int(std::lround(cents / (semitones(globals.bend_range) * 100.0) * 8191.0 + 8192.0)), 0,
        16383);
    // Steps of one are not worth a message; the first value always goes out.
    const bool changed = state.lastBend < 0 || std::abs(value - state.lastBend) > 1;
    if (changed && queue.outHasRoomFor(1))
    {
        // Pitch bend carries its low 7 bits first, then its high 7 bits.
        queue.push(offset, 0xE0 | midiChannel(settings.channel), value & 0x7F, value >> 7, lane);
        state.lastBend = value;
    }
}
} // namespace qd::vel
