// The shape of a session in time: breathing, fades, the end, and the CC7 fade.
#include "engine/generator.h"

#include "engine/session_shape.h"
#include "engine/util.h"

#include <algorithm>
#include <cmath>

namespace qd::vel
{
// Maps elapsed seconds to the session's shape: a breathing curve, fade-in and fade-out gains, the
// session's end, and a CC7 volume that follows both fades. The fade gains multiply, so either one
// scales the other. The session length is in minutes, while time and the fade lengths are in
// seconds.
float breathAt(const GlobalParams& globals, double seconds)
{
    if (globals.breath <= 0)
        return 0.5f;
    // Breaths per minute times minutes elapsed, keeping only the fraction: breath 12 at 2.5 s
    // gives phase 0.5. Negative time counts as zero.
    const double phase = std::fmod(globals.breath * std::max(seconds, 0.0) / 60.0, 1.0);
    if (phase < 0.4)
        return float(0.5 - 0.5 * std::cos(pi * phase / 0.4)); // inhale over 40 % of the breath
    // Exhale over the remaining 60 %, falling from 1 back to 0; phase 0.5 gives 0.5 + 0.5·cos(π/6)
    // ≈ 0.93.
    return float(0.5 + 0.5 * std::cos(pi * (phase - 0.4) / 0.6));
}

float fadeIn(const GlobalParams& globals, double seconds)
{
    if (globals.fade_in <= 0)
        return 1.0f;
    return float(std::clamp(seconds / globals.fade_in, 0.0, 1.0));
}

float fadeOut(const GlobalParams& globals, double seconds)
{
    if (globals.session <= 0 || globals.fade_out <= 0)
        return 1.0f;
    // Seconds left divided by the fade length: a session of 10, fade_out 30 s, at 585 s gives (600
    // - 585) / 30 = 0.5.
    return float(std::clamp((globals.session * 60.0 - seconds) / globals.fade_out, 0.0, 1.0));
}

float velocityFade(const GlobalParams& globals, double seconds)
{
    // Keeps velocity between 0.35, when fully faded, and 1.0.
    return fadeIn(globals, seconds) * fadeOut(globals, seconds) * 0.65f + 0.35f;
}

float Generator::fadeGainAt(double seconds) const
{
    return globals.session > 0 ? fadeIn(globals, seconds) * fadeOut(globals, seconds)
                               : fadeIn(globals, seconds);
}

bool Generator::sessionRunsOut() const
{
    return globals.session > 0 && sessionTime >= globals.session * 60.0;
}

void Generator::volumeFade(int lane, int offset, double tickSeconds)
{
    auto& state = states[lane];
    const int value = std::clamp(
        int(std::lroundf(fadeIn(globals, tickSeconds) * fadeOut(globals, tickSeconds) * 100.0f)), 0,
        127);
    // Sent only on a change. With a full queue lastVolume stays as it was, so the next tick tries
    // again.
    if (value != state.lastVolume && queue.outHasRoomFor(1))
    {
        queue.push(offset, 0xB0 | midiChannel(lanes[lane].channel), 7, value, lane);
        state.lastVolume = value;
    }
}
} // namespace qd::vel
