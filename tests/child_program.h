// Programs a test starts (the standalone application, a JACK server and its tools), each
// stopped by its process id when the test ends, whether it passed or failed.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support
{
/** Asks `done` every 50 ms for up to `seconds`; true as soon as it says so. The deadlines are
    generous, for a loaded machine: they only end a run that never gets there. Test thread. */
bool waitUntil(const std::function<bool()>& done, double seconds);

/** A program the test starts. It is stopped by its process id when the test ends, passed or
    failed: asked with SIGTERM, and killed when it has not ended within five seconds. Should the
    test program itself die, the kernel ends the program too (PR_SET_PDEATHSIG). Its output goes
    to `log`. Test thread. */
class Program
{
public:
    Program(const std::vector<std::string>& command, const juce::File& log);
    ~Program() { stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return pid > 0; }

    /** True until the program has ended. */
    bool running();

    /** The program's exit status once it has ended by itself within `seconds`; nothing when it
        is still running then. */
    std::optional<int> waitForExit(double seconds);

    /** Asks the program to end (SIGTERM) and kills it when it has not within five seconds. */
    void stop();

private:
    void reap(int options);

    pid_t pid = -1;
    int status = 0;
    bool ended = false;
};
} // namespace testing_support
