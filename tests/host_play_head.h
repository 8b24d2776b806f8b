// A host's play head for tests that drive the processor as a host would.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace testing_support
{
/** Playing or not, at a tempo, at the position the test moves it to. Test thread. */
struct HostPlayHead : juce::AudioPlayHead
{
    bool playing = false;
    double bpm = 120;
    double ppq = 0;

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying(playing);
        info.setBpm(bpm);
        info.setPpqPosition(ppq);
        return info;
    }
};
} // namespace testing_support
