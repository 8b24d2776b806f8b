// The one main of every test program. Before any test runs it gives the program a home of its
// own (tests/private_home.h), so no test reads or writes the developer's own presets or music.
//
// Built three ways (compile definitions of the executable):
//  - plain, for the engine's tests, which need nothing of the framework;
//  - VELMORA_TEST_FRAMEWORK: the framework (and its message manager) exists for the run;
//  - VELMORA_TEST_DISPLAY as well: the program draws into windows on an X display, the one the
//    test run's Xvfb fixture started (see tests/xvfb_fixture.sh), or, run by hand outside CTest,
//    a private one of its own.

#include "tests/private_home.h"

#include <gtest/gtest.h>

#if VELMORA_TEST_FRAMEWORK
#include <juce_events/juce_events.h>
#endif
#if VELMORA_TEST_DISPLAY
#include "tests/virtual_display.h"
#endif

int main(int argc, char** argv)
{
    // Made before anything reads the environment: the framework caches nothing of it yet.
    testing_support::PrivateHome home;

#if VELMORA_TEST_DISPLAY
    test_display::VirtualDisplay ownDisplay;
    if (!test_display::useTestDisplay(ownDisplay, argc, argv))
        return 1;
#endif

    int result = 0;
    {
#if VELMORA_TEST_FRAMEWORK
        // The processor and its parameters expect the framework's message manager to exist.
        juce::ScopedJuceInitialiser_GUI juce;
#endif
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
