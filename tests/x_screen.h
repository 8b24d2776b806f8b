#pragma once
// The X server of the test display as a user meets it: the colours on the screen, whichever
// process drew them, and the pointer moved and pressed through the server's test extension, so
// that every window sees the same events a hand on the mouse would make.

#include <cstdint>
#include <functional>
#include <vector>

namespace x_screen
{
/** The colours of a w x h area of the screen from (x, y), row by row, each 0xRRGGBB; empty
    when the display cannot be read. Any thread; opens a connection of its own. */
std::vector<uint32_t> area(int x, int y, int w, int h);

/** The colour at (x, y) of the screen as 0xRRGGBB, or -1 when the display cannot be read. Any
    thread. */
int64_t pixel(int x, int y);

struct Area
{
    int x = 0, y = 0, width = 0, height = 0;
};

/** Where the shown top-level windows titled `title` lie on the screen, bottom one first. Any
    thread. */
std::vector<Area> findWindows(const char* title);

/** Where the shown top-level window titled `title` lies on the screen (the bottom one when
    several have that title); false when there is none. Any thread. */
bool findWindow(const char* title, Area& area);

/** Moves the pointer to (x, y) of the screen. Any thread. */
void movePointer(int x, int y);

/** Presses (down) or releases the first mouse button where the pointer is. Any thread. */
void firstButton(bool down);

/** A drag with the first button as a hand makes it: presses at (fromX, fromY), moves a few
    pixels, goes to (toX, toY) in small steps and releases there. `wait(ms)` runs between the
    steps, for the windows to take them in (a test that owns windows delivers its messages
    there). Any thread. */
void drag(int fromX, int fromY, int toX, int toY, const std::function<void(int ms)>& wait);
} // namespace x_screen
