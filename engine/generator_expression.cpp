// Expression: humanized timing, echoes, controller curves and pitch drift.
#include "engine/generator.h"

#include <algorithm>
#include <cmath>

namespace qd::vel
{
double Generator::humanizeOffset(LaneState& state)
{
    // Normally distributed, with a standard deviation of half the setting, in beats.
    return state.rng.gauss() * globals.humanize * 0.001 * bpm / 60.0 * 0.5;
}

void Generator::queueEchoes(int lane, double on, int pitch, int velocity, double length,
                            int channel)
{
    const LaneParams& L = lanes[lane];
    const double spacing = mfac(globals.space) * double(L.echo_time);
    float gain = 1;
    for (int k = 1; k <= L.echoes; ++k)
    {
        gain *= L.echo_decay;
        const int echoVelocity = int(std::lroundf(gain * float(velocity)));
        if (echoVelocity < 4)
            return;
        const double start = on + spacing * k;
        if (!queueNote(start, channel, pitch, echoVelocity, lane,
                       std::min(double(L.echo_time), length)))
            return;
    }
}

void Generator::controllerCurve(int lane, int offset, double tickBeat, double tickSeconds)
{
    const LaneParams& L = lanes[lane];
    auto& s = laneState[lane];
    double x = 0;
    switch (L.cc_shape)
    {
        case CcShape::Swell: // swell: rises while the lane sounds, falls while it is silent
            s.swell += (float(s.activeNotes > 0 ? 1 : 0) - s.swell) * 0.05f;
            x = s.swell * 2.0 - 1.0;
            break;
        case CcShape::Breath: x = breathAt(tickSeconds) * 2.0 - 1.0; break;
        case CcShape::Drift:
            s.ccDrift =
                std::clamp(s.ccDrift + s.rng2.gauss() * 0.02f * mfac(globals.motion), 0.0f, 1.0f);
            x = s.ccDrift * 2.0 - 1.0;
            break;
        case CcShape::Sine: // locked to the beat position
            x = std::sin(2.0 * 3.14159265358979323846
                         * std::fmod(tickBeat / std::max(double(L.cc_beats), 1.0), 1.0));
            break;
    }
    const int value = std::clamp(
        int(std::lroundf((L.cc_depth * 0.5f * float(x) + L.cc_center) * 127.0f)), 0, 127);
    display.ccLevel[lane] = float(value) / 127.0f;
    if (value != s.lastCc && outHasRoomFor(1))
    {
        push(offset, 0xB0 | (std::clamp(L.channel, 1, 16) - 1), std::min(L.cc, 127), value, lane);
        s.lastCc = value;
    }
}

double Generator::tuningCents() const
{
    return globals.tune_bend ? 1200.0 * std::log2(double(globals.ref_pitch) / 440.0) : 0.0;
}

void Generator::pitchDrift(int lane, int offset, double tuneCents)
{
    const LaneParams& L = lanes[lane];
    auto& s = laneState[lane];
    if (s.rng2.uniform() < 0.027f)
        s.bendTarget = s.rng2.gauss() * 0.5f;
    s.bend += (s.bendTarget - s.bend) * 0.027f;

    const double cents = double(s.bend) * L.drift + tuneCents;
    const int value = std::clamp(
        int(std::lround(cents / (semitones(globals.bend_range) * 100.0) * 8191.0 + 8192.0)), 0,
        16383);
    // Steps of one are not worth a message; the first value always goes out.
    const bool changed = s.lastBend < 0 || std::abs(value - s.lastBend) > 1;
    if (changed && outHasRoomFor(1))
    {
        push(offset, 0xE0 | (std::clamp(L.channel, 1, 16) - 1), value & 0x7F, value >> 7, lane);
        s.lastBend = value;
    }
}
} // namespace qd::vel
