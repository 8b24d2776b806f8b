// Main of the editor's component tests: they draw into real windows, so the program starts a
// private virtual X display for itself and points the framework at it.

#include "tests/virtual_display.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

int main(int argc, char** argv)
{
    test_display::VirtualDisplay display;
    if (!test_display::useVirtualDisplay(display, argc, argv))
        return 1;

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
