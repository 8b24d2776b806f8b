// Every factory preset plays without dropping a note from the pending queue and leaves nothing
// hanging; the queue's high-water mark shows how much room the presets use.
#include "plugin/processor.h"

#include <gtest/gtest.h>

using namespace qd::vel;

TEST(FactoryPresets, PlayTenMinutesWithoutOverflowOrHangingNotes)
{
    VelmoraProcessor p;
    ASSERT_GE(p.getNumPrograms(), 21);
    size_t highest = 0;
    // Indices 0 to 20 load a preset. Index 21 skips loadPreset and so plays a fresh instance's
    // defaults.
    for (int preset = 0; preset < 22; ++preset)
    {
        VelmoraProcessor instance;
        instance.setPlayConfigDetails(0, 2, 48000, 512);
        instance.prepareToPlay(48000, 512);
        if (preset < 21)
            instance.loadPreset(preset);
        instance.setValue(Global::preview, 0);
        instance.setValue(Global::run, 1);
        juce::AudioBuffer<float> buffer(2, 512);
        juce::MidiBuffer midi;
        // 10 * 60 * 48000 / 512 = 56250 blocks of 512 samples at 48 kHz, which is ten minutes.
        for (int b = 0; b < 10 * 60 * 48000 / 512; ++b)
            instance.processBlock(buffer, midi);
        const auto& notes = instance.instrument().generator().notes();
        EXPECT_EQ(notes.droppedNotes(), 0) << instance.getPresetName();
        highest = std::max(highest, notes.highWater());
        std::cout << instance.getPresetName() << ": at most " << notes.highWater()
                  << " pending entries\n";

        // After run is turned off, one more block must leave no held tag on any of the 16 channels
        // and 128 pitches.
        instance.setValue(Global::run, 0);
        instance.processBlock(buffer, midi);
        for (int channel = 0; channel < 16; ++channel)
            for (int pitch = 0; pitch < 128; ++pitch)
                EXPECT_EQ(notes.heldTag(channel, pitch), 0);
    }
    // The largest high-water mark of any run must stay below a quarter of pendingCapacity.
    EXPECT_LT(highest, qd::vel::Generator::pendingCapacity / 4) << "plenty of headroom";
}
