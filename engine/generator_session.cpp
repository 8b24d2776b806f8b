// The shape of a session in time: breathing, fades, the end, and the CC7 fade.
#include "engine/generator.h"

#include <algorithm>
#include <cmath>

namespace qd::vel
{
float Generator::breathAt(double seconds) const
{
    if (globals.breath <= 0)
        return 0.5f;
    constexpr double pi = 3.14159265358979323846;
    const double ph = std::fmod(globals.breath * std::max(seconds, 0.0) / 60.0, 1.0);
    if (ph < 0.4)
        return float(0.5 - 0.5 * std::cos(pi * ph / 0.4)); // inhale over 40 % of the breath
    return float(0.5 + 0.5 * std::cos(pi * (ph - 0.4) / 0.6));
}

float Generator::fadeIn(double seconds) const
{
    if (globals.fade_in <= 0)
        return 1.0f;
    return float(std::clamp(seconds / globals.fade_in, 0.0, 1.0));
}

float Generator::fadeOut(double seconds) const
{
    if (globals.session <= 0 || globals.fade_out <= 0)
        return 1.0f;
    return float(std::clamp((globals.session * 60.0 - seconds) / globals.fade_out, 0.0, 1.0));
}

bool Generator::updateSession()
{
    const double e = sessionSeconds;
    fadeGain = globals.session > 0 ? fadeIn(e) * fadeOut(e) : fadeIn(e);
    return globals.session > 0 && e >= globals.session * 60.0;
}

void Generator::volumeFade(int lane, int offset, double tickSeconds)
{
    auto& s = laneState[lane];
    const int value =
        std::clamp(int(std::lroundf(fadeIn(tickSeconds) * fadeOut(tickSeconds) * 100.0f)), 0, 127);
    if (value != s.lastVolume && outHasRoomFor(1))
    {
        push(offset, 0xB0 | (std::clamp(lanes[lane].channel, 1, 16) - 1), 7, value, lane);
        s.lastVolume = value;
    }
}
} // namespace qd::vel
