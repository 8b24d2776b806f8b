// The voices eight to a vector, for processors with AVX2 and FMA; built with those instructions
// (see voice_render.h).
#include "preview/voice_render.h"

namespace qd::vel::voice_paths
{
void renderEightWide(VELMORA_VOICE_ARGS)
{
    renderAll<8>(VELMORA_VOICE_NAMES);
}

void sinesEightWide(const float* turns, float* out, int n)
{
    sinesOfTurns<8>(turns, out, n);
}
} // namespace qd::vel::voice_paths
