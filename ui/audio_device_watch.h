#pragma once

// Whether an audio device plays the instance, told from the processor's count of played blocks.
// The standalone application plays through an audio device of its own; when none opened (no
// sound card, a device that is gone, a JACK server that is not running) it merely looks
// stopped, so the editor says why. A count that stands still for a while is the one sign that
// covers every way of having no device, one that opened and then stopped delivering blocks too.

#include <juce_core/juce_core.h>

namespace qd::vel::ui
{
class AudioDeviceWatch
{
public:
    /** Longer than a device takes to open when the application starts or the user switches
        devices, so that neither shows the notice. */
    static constexpr juce::uint32 patienceMs = 2000;

    /** Takes the processor's block count as seen at `nowMs` (a millisecond clock that may wrap
        around, as the framework's does). Returns true while no device plays: the count has
        stood still for patienceMs or longer. Message thread. */
    bool update(juce::uint32 blocks, juce::uint32 nowMs)
    {
        if (!seen || blocks != lastBlocks)
        {
            seen = true;
            lastBlocks = blocks;
            lastChangeMs = nowMs;
        }
        missing = nowMs - lastChangeMs >= patienceMs;
        return missing;
    }

    /** The last update's answer; false before the first. Message thread. */
    bool noDevice() const { return missing; }

private:
    bool seen = false;
    bool missing = false;
    juce::uint32 lastBlocks = 0;
    juce::uint32 lastChangeMs = 0;
};
} // namespace qd::vel::ui
