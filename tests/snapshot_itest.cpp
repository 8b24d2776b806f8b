// The standalone application end to end: started on the test's own display with the snapshot
// variables, it writes a 2640 x 1640 picture of each page; the pictures stay in the build's
// test-artefacts folder for a person to look at.

#include "tests/ui_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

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

    juce::ChildProcess app;
    if (!app.start(juce::StringArray{ VELMORA_STANDALONE_PATH }, 0))
        return {};
    // The application never quits by itself: the test waits for a complete picture (generously,
    // for a loaded machine) and then ends it.
    // The picture is read only once its size has stopped changing, so never half-written.
    juce::int64 lastSize = -1;
    bool complete = false;
    for (int tries = 0; tries < 600 && !complete && app.isRunning(); ++tries)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto size = picture.existsAsFile() ? picture.getSize() : juce::int64(-1);
        complete = size > 0 && size == lastSize;
        lastSize = size;
    }
    app.kill();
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
        EXPECT_TRUE(near(image.getPixelAt(2 * 420, 2 * 6), topBar)) << image.getPixelAt(840, 12).toDisplayString(true);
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
