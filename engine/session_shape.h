#pragma once

#include "engine/params.h"

// The shape of a session in time, as functions of the settings and the session time in seconds.
// Any thread: they touch nothing but their arguments.
namespace qd::vel
{
/** The breathing curve 0..1 (0.5 without breathing): rises over the first 40 % of a breath,
    falls over the rest. */
float breathAt(const GlobalParams& globals, double seconds);

/** Gain 0..1 of the fade-in. */
float fadeIn(const GlobalParams& globals, double seconds);

/** Gain 0..1 of the fade-out before the session's end; 1 in an endless session. */
float fadeOut(const GlobalParams& globals, double seconds);

/** What the fades do to a note's velocity: from 35 % at silence to 100 %. */
float velocityFade(const GlobalParams& globals, double seconds);
} // namespace qd::vel
