/*
 * Reads the screen's colours and drives the pointer through the XTest extension for interface
 * tests. Each function opens its own display connection through connect(), and the unique_ptr
 * closes it when the function returns, so calls share no Xlib state. findWindows looks only at the
 * root window's direct children and matches their names byte for byte. drag builds a hand-like
 * gesture from movePointer and firstButton, with a caller-given wait between steps.
 */
#include "tests/x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstring>
#include <memory>

namespace x_screen
{
namespace
{
// The deleter that makes a Connection close its display on every return path.
struct CloseDisplay
{
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using Connection = std::unique_ptr<Display, CloseDisplay>;

Connection connect()
{
    // A null display name means the DISPLAY environment variable; on failure the Connection is
    // empty.
    return Connection(XOpenDisplay(nullptr));
}
} // namespace

std::vector<uint32_t> area(int x, int y, int w, int h)
{
    const auto display = connect();
    if (display == nullptr)
        return {};
    XImage* image = XGetImage(display.get(), DefaultRootWindow(display.get()), x, y, unsigned(w),
                              unsigned(h), AllPlanes, ZPixmap);
    // No image means the area could not be read, reported as an empty result.
    if (image == nullptr)
        return {};
    std::vector<uint32_t> colours;
    colours.reserve(size_t(w) * size_t(h));
    for (int row = 0; row < h; ++row)
        for (int column = 0; column < w; ++column)
            colours.push_back(uint32_t(XGetPixel(image, column, row) & 0xffffff));
    XDestroyImage(image);
    return colours;
}

int64_t pixel(int x, int y)
{
    const auto colours = area(x, y, 1, 1);
    // -1 keeps "unreadable" apart from black, which is 0.
    return colours.empty() ? -1 : int64_t(colours[0]);
}

std::vector<Area> findWindows(const char* title)
{
    const auto display = connect();
    if (display == nullptr)
        return {};
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // Only the root's direct children are listed, in stacking order from bottom to top.
    if (XQueryTree(display.get(), DefaultRootWindow(display.get()), &root, &parent, &children,
                   &count)
        == 0)
        return {};
    std::vector<Area> found;
    for (unsigned i = 0; i < count; ++i) // bottom to top
    {
        // The name's bytes as they stand, whether the window gave them as Latin-1 or UTF-8.
        XTextProperty name{};
        XWindowAttributes attributes{};
        if (XGetWMName(display.get(), children[i], &name) != 0 && name.value != nullptr)
        {
            // The length is checked first so memcmp never reads past the name; the match is exact,
            // with no terminator in the property.
            if (std::strlen(title) == name.nitems
                && std::memcmp(name.value, title, name.nitems) == 0
                && XGetWindowAttributes(display.get(), children[i], &attributes) != 0
                && attributes.map_state == IsViewable)
                found.push_back(
                    { attributes.x, attributes.y, attributes.width, attributes.height });
            XFree(name.value);
        }
    }
    // The child list is freed only when XQueryTree handed one out.
    if (children != nullptr)
        XFree(children);
    return found;
}

bool findWindow(const char* title, Area& area)
{
    const auto found = findWindows(title);
    if (found.empty())
        return false;
    // The first match is the bottom-most window with that title.
    area = found.front();
    return true;
}

void movePointer(int x, int y)
{
    if (const auto display = connect())
    {
        // Screen -1 asks XTest for the screen the pointer is on.
        XTestFakeMotionEvent(display.get(), -1, x, y, CurrentTime);
        // Waits until the server has handled the event, so the pointer has moved when this
        // returns.
        XSync(display.get(), False);
    }
}

void firstButton(bool down)
{
    if (const auto display = connect())
    {
        XTestFakeButtonEvent(display.get(), 1, down ? True : False, CurrentTime);
        XSync(display.get(), False);
    }
}
void drag(int fromX, int fromY, int toX, int toY, const std::function<void(int ms)>& wait)
{
    movePointer(fromX, fromY);
    wait(100);
    firstButton(true);
    wait(100);
    // A hand starts a drag with a small movement near where it pressed.
    for (int i = 1; i <= 3; ++i)
    {
        // Three 2-pixel steps to the right, ending 6 pixels from the press.
        movePointer(fromX + 2 * i, fromY);
        wait(20);
    }
    constexpr int steps = 30;
    for (int i = 1; i <= steps; ++i)
    {
        // Integer steps that land exactly on the target at i = steps; e.g. from 100 to 400, step
        // 10 gives 100 + 300 × 10 / 30 = 200.
        movePointer(fromX + (toX - fromX) * i / steps, fromY + (toY - fromY) * i / steps);
        wait(20);
    }
    wait(100);
    firstButton(false);
}
} // namespace x_screen
