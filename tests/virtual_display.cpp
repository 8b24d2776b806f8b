#include "tests/virtual_display.h"

#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_display
{
std::string VirtualDisplay::start()
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t parent = getpid();
    pid = fork();
    if (pid < 0)
        return {};
    if (pid == 0)
    {
        // The server must not outlive the tests, whatever way they end.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(1);
        close(fds[0]);
        const int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0)
        {
            dup2(quiet, STDOUT_FILENO);
            dup2(quiet, STDERR_FILENO);
        }
        const std::string fd = std::to_string(fds[1]);
        // -displayfd: the server picks a free display number itself and writes it when ready.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{ fds[0], POLLIN, 0 };
    while (poll(&p, 1, 20000) > 0)
    {
        char c = 0;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    return number.empty() ? std::string() : ":" + number;
}

VirtualDisplay::~VirtualDisplay()
{
    if (pid > 0)
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

namespace
{
/** Xlib's own error handler ends the program at the first protocol error. A plug-in host puts
    its handler in place before it loads a plug-in, and without a window manager the framework
    asks for window properties whose names the server does not know, which fails harmlessly. So
    the tests do what a host does: they take the errors and go on. */
void tolerateXErrors()
{
    using Handler = int (*)(void*, void*);
    using SetHandler = Handler (*)(Handler);
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
    if (x11 == nullptr)
        return;
    if (auto set = reinterpret_cast<SetHandler>(dlsym(x11, "XSetErrorHandler")))
        set([](void*, void*) { return 0; });
}
/** The server starts with the pointer in the middle of the screen, over the windows the tests
    open, where it would make the framework deliver hover events of its own at unforeseeable
    times. The tests move the pointer themselves: it starts in the bottom-right corner. */
void parkPointer()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return;
    const Window root = DefaultRootWindow(display);
    XWindowAttributes screen{};
    XGetWindowAttributes(display, root, &screen);
    XWarpPointer(display, None, root, 0, 0, 0, 0, screen.width - 1, screen.height - 1);
    XSync(display, False);
    XCloseDisplay(display);
}
} // namespace

bool useTestDisplay(VirtualDisplay& display, int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0)
            return true;

    std::string name;
    if (const char* file = std::getenv("VELMORA_DISPLAY_FILE"); file != nullptr && *file != 0)
    {
        // The fixture writes the file only once its server answers.
        if (FILE* f = std::fopen(file, "r"))
        {
            char line[64] = {};
            if (std::fgets(line, sizeof(line), f) != nullptr)
                name = line;
            std::fclose(f);
        }
        while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
            name.pop_back();
        if (name.empty())
        {
            std::fprintf(stderr, "no display in %s: the Xvfb fixture did not run or failed\n",
                         file);
            return false;
        }
    }
    else
    {
        name = display.start();
        if (name.empty())
        {
            std::fprintf(stderr, "Xvfb did not start: these tests need it (scripts/deps)\n");
            return false;
        }
    }
    setenv("DISPLAY", name.c_str(), 1);
    parkPointer();
    tolerateXErrors();
    return true;
}
} // namespace test_display
