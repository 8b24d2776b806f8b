// The voices sixteen to a vector, for processors with AVX-512 (F, DQ, VL and BW); built with
// those instructions (see voice_render.h).
#include "preview/voice_render.h"

namespace qd::vel::voice_paths
{
void renderSixteenWide(VELMORA_VOICE_ARGS)
{
    renderAll<16>(VELMORA_VOICE_NAMES);
}

void sinesSixteenWide(const float* turns, float* out, int n)
{
    sinesOfTurns<16>(turns, out, n);
}
} // namespace qd::vel::voice_paths
