#pragma once
// The X display of a test program that opens windows. Under CTest it is the one Xvfb that the
// run's fixture started (tests/xvfb_fixture.sh) and named in the file VELMORA_DISPLAY_FILE names:
// starting a server for every test case cost more than most cases. A program run by hand starts
// a private virtual display (Xvfb) of its own instead: started before the framework, stopped
// when the program ends, even when a test crashes it.

#include <string>

#include <sys/types.h>

namespace test_display
{
class VirtualDisplay
{
public:
    VirtualDisplay() = default;
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    ~VirtualDisplay();

    /** Starts Xvfb with one 1600 x 1200 screen and returns its display name (":N"), or "" when
        it did not come up. Main thread, before the framework starts. */
    std::string start();

private:
    pid_t pid = -1;
};

/** For a test program's main: unless gtest only lists the tests, points DISPLAY at the run's
    shared display when VELMORA_DISPLAY_FILE names one, otherwise starts `display` and points
    DISPLAY at it; then takes X errors as a host does. False, with the reason on stderr, when
    there is no display. Main thread, before the framework starts. */
bool useTestDisplay(VirtualDisplay& display, int argc, char** argv);
} // namespace test_display
