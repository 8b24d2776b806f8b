// The standalone application end to end, on the test run's display: started with the snapshot
// variables it writes a 2640 x 1640 picture of each page, and started plainly its window can be
// resized by its corner. The pictures stay in the build's test-artefacts folder for a person to
// look at.

#include "tests/child_program.h"
#include "tests/screen_picture.h"
#include "tests/ui_test_support.h"
#include "tests/x_screen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using testing_support::Program;
using testing_support::waitUntil;
using ui_testing::near;
using ui_testing::over;

namespace
{
const juce::Colour background{ 0xff0a0b16u };
const juce::Colour topBar{ 0xff111329u };
const juce::Colour panelFill{ 0xff111329u };
const juce::Colour lane1{ 0xff7fd1c7u };

/** Runs the application until it has written `picture`, then ends it. */
juce::Image runSnapshot(const juce::File& picture, int page, const juce::File& home)
{
    picture.deleteFile();
    setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
    setenv("XDG_CONFIG_HOME", home.getChildFile(".config").getFullPathName().toRawUTF8(), 1);
    setenv("VELMORA_SNAPSHOT", picture.getFullPathName().toRawUTF8(), 1);
    setenv("VELMORA_PRESET", "0", 1);
    setenv("VELMORA_PAGE", std::to_string(page).c_str(), 1);
    setenv("VELMORA_RUN", "0", 1);
    setenv("VELMORA_WAIT", "1", 1);

    Program app({ VELMORA_STANDALONE_PATH }, home.getChildFile("standalone.log"));
    if (!app.started())
        return {};
    // The application never quits by itself: the test waits for the picture and then ends it.
    // The application writes it under another name and renames it into place, so once the
    // file is there it is complete. The deadline is generous, for a loaded machine; it only
    // ends a run whose application never writes.
    bool complete = false;
    for (int tries = 0; tries < 3000 && !complete && app.running(); ++tries)
    {
        complete = picture.existsAsFile();
        if (!complete)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    app.stop();
    return complete ? juce::ImageFileFormat::loadFrom(picture) : juce::Image();
}
} // namespace

TEST(StandaloneSnapshot, EveryPageIsDrawnAtTwiceTheCanvasSize)
{
    juce::TemporaryFile homeFolder;
    const auto home = homeFolder.getFile();
    home.createDirectory();
    const juce::File folder(VELMORA_ARTEFACT_DIR);
    folder.createDirectory();

    for (int page = 0; page < 4; ++page)
    {
        const auto picture = folder.getChildFile("standalone_page" + juce::String(page) + ".png");
        const auto image = runSnapshot(picture, page, home);
        ASSERT_TRUE(image.isValid()) << "page " << page;
        EXPECT_EQ(image.getWidth(), 2640);
        EXPECT_EQ(image.getHeight(), 1640);
        // Canvas units are two pixels each.
        EXPECT_TRUE(near(image.getPixelAt(2 * 420, 2 * 6), topBar))
            << image.getPixelAt(840, 12).toDisplayString(true);
        EXPECT_TRUE(near(image.getPixelAt(2 * 5, 2 * 805), background))
            << image.getPixelAt(10, 1610).toDisplayString(true);
        EXPECT_TRUE(near(image.getPixelAt(2 * 5, 2 * 400), background))
            << image.getPixelAt(10, 800).toDisplayString(true);
        if (page == 1)
        {
            // Lane 1's dot in the header of the lanes table, over the panel.
            const auto expected = over(panelFill, lane1.withAlpha(0.8f));
            EXPECT_TRUE(near(image.getPixelAt(2 * 181, 2 * 141), expected, 4))
                << image.getPixelAt(362, 282).toDisplayString(true);
        }
    }
    home.deleteRecursively();
}

namespace
{
/** Asks `done` every 50 ms for up to `seconds`; true as soon as it says so. */
juce::Rectangle<int> bounds(const x_screen::Area& a)
{
    return { a.x, a.y, a.width, a.height };
}
} // namespace

// The standalone application's window: the user drags its bottom-right corner wider, and the
// editor inside grows at its own proportions and fills the window.
TEST(StandaloneWindow, DraggingTheCornerResizesItAndTheEditorKeepsItsProportions)
{
    juce::TemporaryFile homeFolder;
    const auto home = homeFolder.getFile();
    home.createDirectory();
    setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
    setenv("XDG_CONFIG_HOME", home.getChildFile(".config").getFullPathName().toRawUTF8(), 1);
    unsetenv("VELMORA_SNAPSHOT");

    Program app({ VELMORA_STANDALONE_PATH }, home.getChildFile("standalone.log"));
    ASSERT_TRUE(app.started());
    x_screen::Area before;
    ASSERT_TRUE(waitUntil([&] { return x_screen::findWindow("Velmora", before); }, 60));

    // The window's frame around the editor, which opens at 1122 x 697: its side and bottom
    // borders are alike, the title bar is at the top.
    const int frameWidth = before.width - 1122, frameHeight = before.height - 697;
    const int border = frameWidth / 2;
    const auto editorOnScreen = [&](const x_screen::Area& window) {
        return juce::Rectangle<int>(window.x + border, window.y + frameHeight - border,
                                    window.width - frameWidth, window.height - frameHeight);
    };
    /** The screen at a point of the canvas, for the editor shown in `editor`. */
    const auto canvasPixel = [](juce::Rectangle<int> editor, int x, int y) {
        const double scale = editor.getWidth() / 1320.0;
        return x_screen::pixel(editor.getX() + int(x * scale), editor.getY() + int(y * scale));
    };
    const auto top = int64_t(topBar.getARGB() & 0xffffff);
    const auto canvas = int64_t(background.getARGB() & 0xffffff);
    ASSERT_TRUE(waitUntil([&] { return canvasPixel(editorOnScreen(before), 420, 6) == top; }, 30))
        << "the editor does not show in the window's expected place";
    screen_picture::keep(bounds(before), "standalone_window_before");

    const juce::Point<int> corner(before.x + before.width - 3, before.y + before.height - 3);
    x_screen::drag(corner.x, corner.y, corner.x + 200, corner.y,
                   [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
    // How far the window follows the pointer before the release depends on how fast the
    // application keeps up; it must grow, and settle at the editor's proportions. What is
    // polled is what the X server reports of the window (its attributes and its pixels), until
    // it shows the new size twice in a row; the deadline is generous, for a loaded machine.
    x_screen::Area after, last;
    EXPECT_TRUE(waitUntil(
        [&] {
            last = after;
            return x_screen::findWindow("Velmora", after) && after.width > before.width + 50
                   && after.width == last.width && after.height == last.height
                   && canvasPixel(editorOnScreen(after), 1315, 6) == top
                   && canvasPixel(editorOnScreen(after), 5, 805) == canvas;
        },
        120))
        << "window " << after.width << " x " << after.height << ", right end of the top bar "
        << canvasPixel(editorOnScreen(after), 1315, 6);
    const auto editor = editorOnScreen(after);
    EXPECT_NEAR(double(editor.getWidth()) / editor.getHeight(), 1320.0 / 820.0, 0.01)
        << editor.getWidth() << " x " << editor.getHeight();
    screen_picture::keep(bounds(after), "standalone_window_after");
    app.stop();
    home.deleteRecursively();
}
