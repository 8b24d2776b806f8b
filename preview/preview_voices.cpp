#include "preview/preview_voices.h"

#include "preview/voice_render.h"

#include <algorithm>
#include <atomic>

namespace qd::vel
{
namespace voice_paths
{
void renderFourWide(VELMORA_VOICE_ARGS)
{
    renderAll<4>(VELMORA_VOICE_NAMES);
}

void sinesFourWide(const float* turns, float* out, int n)
{
    sinesOfTurns<4>(turns, out, n);
}
} // namespace voice_paths

namespace
{
// The widest vectors a render may take (0 = any), which tests and benchmarks lower.
std::atomic<int> voiceVectorLimit{ 0 };

#if VELMORA_WIDE_VOICES
// Asked once, before any audio thread runs: a function-local static would be initialised,
// behind a guard, inside the first render. Both wider builds fuse multiplies and adds.
const int widestAvailable = [] {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("fma"))
        return 4;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")
        && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw"))
        return 16;
    return __builtin_cpu_supports("avx2") ? 8 : 4;
}();
#endif
} // namespace

size_t voiceScratchSize(int n)
{
    // Three buses of the widest vector per sample of a stretch, plus room to align them.
    return static_cast<size_t>(std::min(std::max(n, 1), busStretch)) * busCount * maxWidth
           + maxWidth;
}

void limitVoiceVectors(int width)
{
    voiceVectorLimit.store(width, std::memory_order_relaxed);
}

namespace
{
/** The widest vectors to take when asked for at most `width` (0: no limit of the caller's). */
int widestToTake(int width)
{
    if (width == 0)
        width = voiceVectorLimit.load(std::memory_order_relaxed);
#if VELMORA_WIDE_VOICES
    return width == 0 ? widestAvailable : std::min(width, widestAvailable);
#else
    return 4;
#endif
}
} // namespace

void renderVoices(VELMORA_VOICE_ARGS, int width)
{
    using namespace voice_paths;
#if VELMORA_WIDE_VOICES
    const int widest = widestToTake(width);
    if (widest >= 16)
    {
        renderSixteenWide(VELMORA_VOICE_NAMES);
        return;
    }
    if (widest >= 8)
    {
        renderEightWide(VELMORA_VOICE_NAMES);
        return;
    }
#endif
    renderFourWide(VELMORA_VOICE_NAMES);
}

void sineOfTurns(const float* turns, float* out, int n)
{
    using namespace voice_paths;
#if VELMORA_WIDE_VOICES
    const int widest = widestToTake(0);
    if (widest >= 16)
    {
        sinesSixteenWide(turns, out, n);
        return;
    }
    if (widest >= 8)
    {
        sinesEightWide(turns, out, n);
        return;
    }
#endif
    sinesFourWide(turns, out, n);
}

int widestVoiceVectors()
{
#if VELMORA_WIDE_VOICES
    return widestAvailable;
#else
    return 4;
#endif
}
} // namespace qd::vel
