#pragma once

#include "preview/preview.h"

#include <cstddef>
#include <cstdint>

namespace qd::vel
{
/** Floats of scratch that renderVoices needs for stretches of up to n samples. */
size_t voiceScratchSize(int n);

/** Adds n samples of every active voice to three buses (which the caller has cleared): the
    left and right mix heard at once (each voice's dry sound plus `reverb` times its send) and
    the mono send that feeds the echo and the plate. Released voices that have died away end.
    `fading` are stolen voices on their way out: each is shaped by its fade ramp and ends when
    the ramp reaches 0. `position` counts the samples rendered since the voices were set up;
    it fixes where the vibrato's sine is computed afresh, so that rendering in pieces computes
    what rendering in one go does.

    Voices are computed four, eight or sixteen at a time with the vector unit: voices of one
    timbre family share a group and each lane of a group holds one voice, so every voice is
    computed exactly as it would be alone; only the order in which their samples are summed
    depends on the grouping. `width` 4, 8 or 16 asks for at most that vector width (8 needs
    AVX2, 16 AVX-512; a width the processor lacks falls back to the next narrower); 0 takes the
    widest available. */
void renderVoices(Preview::Voice* voices, int count, Preview::Voice* fading, int fadingCount,
                  float vibratoInc, float reverb, std::uint32_t position, float* scratch,
                  float* mixL, float* mixR, float* send, int n, int width = 0);

/** The widest vectors renderVoices uses on this processor: 4, 8 or 16. */
int widestVoiceVectors();

/** For tests and benchmarks, which must hear and time each vector width: renderVoices with
    `width` 0 (as every Preview renders) then takes at most `width` lanes, 4, 8 or 16; 0 lifts
    the limit. Any thread, while no preview renders. */
void limitVoiceVectors(int width);

/** out[i] = sin(2 pi turns[i]), to about 1e-7; out may be turns. Computed with the vectors
    renderVoices would take, to the same values on every width. Any thread. */
void sineOfTurns(const float* turns, float* out, int n);
} // namespace qd::vel
