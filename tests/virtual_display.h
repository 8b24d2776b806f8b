#pragma once
// A private virtual X display (Xvfb) for a test program that opens windows: started before the
// framework, stopped when the program ends, even when a test crashes it. Two test programs
// running at once each get a display of their own.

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

/** For a test program's main: unless gtest only lists the tests, starts `display`, points
    DISPLAY at it and takes X errors as a host does. False, with the reason on stderr, when the
    display did not start. */
bool useVirtualDisplay(VirtualDisplay& display, int argc, char** argv);
} // namespace test_display
