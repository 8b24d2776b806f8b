// The drag chip hands the last MIDI capture to another application through the desktop's own
// drag and drop protocol. The pointer is moved and pressed through the X server, as a hand on
// the mouse would; the other application is a program of its own with a window that takes
// dropped files, as a DAW's track area does.

#include "plugin/processor.h"
#include "tests/test_support.h"
#include "tests/ui_test_support.h"
#include "tests/x_screen.h"
#include "ui/editor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qd::vel;
using namespace qd::vel::ui;

using namespace qd::vel::ui;
using ui_testing::Desk;

namespace
{
/** Delivers messages for `ms` milliseconds, or until `done` says so. */
void pump(int ms, const std::function<bool()>& done = {})
{
    const auto end = juce::Time::getMillisecondCounter() + juce::uint32(ms);
    while (juce::Time::getMillisecondCounter() < end && !(done && done()))
    {
        ui_testing::drain();
        juce::Thread::sleep(5);
    }
}

/** The other application: a window at `area` of the screen in a process of its own, which
    reports what it receives line by line. */
class DropTarget
{
public:
    explicit DropTarget(juce::Rectangle<int> area)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0)
        {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            const auto arg = [](int v) { return std::to_string(v); };
            execl(VELMORA_DROP_TARGET, VELMORA_DROP_TARGET, arg(area.getX()).c_str(),
                  arg(area.getY()).c_str(), arg(area.getWidth()).c_str(),
                  arg(area.getHeight()).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        output = fds[0];
    }

    ~DropTarget()
    {
        if (output >= 0)
            close(output);
        if (pid > 0)
        {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

    /** The first line from the target starting with `prefix`, without it, or "(none)" when none
        came within `ms` milliseconds; delivers this program's messages meanwhile. */
    std::string waitFor(const std::string& prefix, int ms)
    {
        std::string found = "(none)";
        pump(ms, [&] {
            readAvailable();
            for (size_t end; (end = pending.find('\n')) != std::string::npos;)
            {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line.rfind(prefix, 0) == 0)
                {
                    found = line.substr(prefix.size());
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    void readAvailable()
    {
        pollfd p{ output, POLLIN, 0 };
        char buffer[4096];
        while (output >= 0 && poll(&p, 1, 0) > 0)
        {
            const auto n = read(output, buffer, sizeof buffer);
            if (n <= 0)
                break;
            pending.append(buffer, size_t(n));
        }
    }

    pid_t pid = -1;
    int output = -1;
    std::string pending;
};

struct DragCase
{
    const char* name;
    juce::Point<int> start; // on the editor's canvas, shown at one unit per pixel
    bool keepFile;
    bool dropsTheFile;
};

const DragCase dragCases[] = {
    { "from the chip", { 1163, 805 }, true, true },
    { "from the chip's left end", { 1022, 797 }, true, true },
    { "from the message line beside the chip", { 900, 805 }, true, false },
    { "from the chip of a capture deleted since", { 1163, 805 }, false, false },
};
} // namespace

TEST(EditorDrag, TheChipDragsTheLastCaptureIntoAnotherApplication)
{
    const juce::Rectangle<int> targetArea(1360, 100, 200, 200);
    for (const auto& c : dragCases)
    {
        SCOPED_TRACE(c.name);
        juce::TemporaryFile folderName;
        const auto folder = folderName.getFile();
        folder.createDirectory();
        // A space in the name: the file travels as a URI.
        const auto capture = folder.getChildFile("velmora 2026-12-12 21-30.mid");
        ASSERT_TRUE(capture.replaceWithText("MThd"));

        VelmoraProcessor proc;
        EditorServices services = EditorServices::none();
        services.captureMidi = [&](int, juce::String&) { return capture; };
        VelmoraEditor editor(proc, services);
        Desk desk(editor, 1320, 820);
        editor.captureMinutes(1);
        ASSERT_TRUE(editor.hasDragChip());
        if (!c.keepFile)
            capture.deleteFile();
        editor.backdrop.repaint();
        desk.paintNow();

        DropTarget target(targetArea);
        ASSERT_EQ(target.waitFor("ready", 10000), "");
        const auto from = editor.localPointToGlobal(c.start), to = targetArea.getCentre();
        x_screen::drag(from.x, from.y, to.x, to.y, [](int ms) { pump(ms); });
        // A drop is waited for generously, for a loaded machine; where none may come, the
        // target is given two seconds to show one that should not.
        const auto dropped = target.waitFor("drop ", c.dropsTheFile ? 60000 : 2000);

        if (c.dropsTheFile)
        {
            EXPECT_EQ(juce::URL(dropped).getLocalFile(), capture) << dropped;
            EXPECT_TRUE(capture.existsAsFile()) << "the drag copies, it never moves the file";
        }
        else
        {
            EXPECT_EQ(dropped, "(none)");
        }
        folder.deleteRecursively();
    }
}
