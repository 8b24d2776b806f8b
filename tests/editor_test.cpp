// The editor window in a real window on the test display: page switching, the status line, the
// preset menu, mood buttons, the save dialog through the processor's real save, the capture menu
// and its chip, and the outputs page with no devices and with fake ones.

#include "plugin/processor.h"
#include "tests/fake_midi_devices.h"
#include "tests/test_support.h"
#include "tests/ui_test_support.h"
#include "ui/editor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <sys/stat.h>

using namespace qd::vel;
using namespace qd::vel::ui;

using namespace qd::vel::ui;
using ui_testing::Desk;
using ui_testing::near;

namespace
{
/** A user preset folder of the test's own, so saves never touch the user's. */
struct OwnConfig
{
    // A unique temporary path that the constructor turns into a directory; the destructor removes
    // it with everything in it.
    juce::TemporaryFile folder;
    // The value XDG_CONFIG_HOME had before the test, put back by the destructor.
    juce::String previous;
    OwnConfig()
    {
        folder.getFile().createDirectory();
        previous = juce::SystemStats::getEnvironmentVariable("XDG_CONFIG_HOME", {});
        // The last argument of 1 overwrites any value already set, so the user preset folder that
        // presets() finds lies inside the temporary folder and not the user's own.
        setenv("XDG_CONFIG_HOME", folder.getFile().getFullPathName().toRawUTF8(), 1);
    }
    ~OwnConfig()
    {
        // The old value goes back before the folder is deleted, so nothing later resolves a path
        // into a folder that no longer exists.
        setenv("XDG_CONFIG_HOME", previous.toRawUTF8(), 1);
        // Everything is made writable again, recursively, so a test that left part of the folder
        // read-only cannot stop the recursive delete.
        folder.getFile().setReadOnly(false, true);
        folder.getFile().deleteRecursively();
    }
    // Asked anew on each call rather than stored, so it always follows the environment as it is
    // now.
    juce::File presets() const { return PresetLibrary::systemUserFolder(); }
};

// Members are built in the order declared: the preset folder is redirected before the processor
// exists, and the editor, declared last, is destroyed first.
struct EditorTest : ::testing::Test
{
    OwnConfig config;
    VelmoraProcessor proc;
    std::unique_ptr<VelmoraEditor> editor;

    // Replaces any editor already open; tests that need injected behaviour (clock, devices,
    // capture) pass their own services, others get EditorServices::none().
    void open(EditorServices services = EditorServices::none())
    {
        editor = std::make_unique<VelmoraEditor>(proc, std::move(services));
    }
    void TearDown() override
    {
        // The editor goes first, then pending messages are drained while the processor and the
        // preset folder still exist.
        editor.reset();
        ui_testing::drain();
    }
};

/** The sub-menus of a menu with the ids of their items. */
std::vector<std::pair<juce::String, std::vector<int>>> subMenus(const juce::PopupMenu& menu)
{
    // One entry per top-level item, in menu order: its text and the item ids of its sub-menu.
    std::vector<std::pair<juce::String, std::vector<int>>> out;
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
    {
        auto& item = it.getItem();
        std::vector<int> ids;
        // Only one level is walked; a top-level item with no sub-menu yields an empty id list.
        if (item.subMenu != nullptr)
            for (juce::PopupMenu::MenuItemIterator sub(*item.subMenu); sub.next();)
                ids.push_back(sub.getItem().itemID);
        out.emplace_back(item.text, ids);
    }
    return out;
}
} // namespace

// ---- Pages and the Advanced button's memory

TEST_F(EditorTest, ShowPageClampsAndAdvancedRemembersTheAdvancedPage)
{
    // A new editor opens on the Simple page with the Advanced tabs hidden.
    open();
    EXPECT_EQ(editor->currentPage(), 0);
    EXPECT_TRUE(editor->simplePage.isVisible());
    EXPECT_FALSE(editor->lanesTab.isVisible());

    // Each case starts on page `from`, performs `act`, and names the page it must end on; `what`
    // labels the failures.
    const struct
    {
        int from;
        std::function<void(VelmoraEditor&)> act;
        int page;
        const char* what;
    } cases[] = {
        { 0, [](VelmoraEditor& e) { e.showPage(7); }, 3, "above the range" },
        { 2, [](VelmoraEditor& e) { e.showPage(-2); }, 0, "below the range" },
        { 0, [](VelmoraEditor& e) { e.advancedButton.onClick(); }, 1, "Advanced from Simple" },
        { 2, [](VelmoraEditor& e) { e.advancedButton.onClick(); }, 2, "Advanced on page 2" },
        { 3, [](VelmoraEditor& e) { e.simpleButton.onClick(); }, 0, "Simple" },
        { 0, [](VelmoraEditor& e) { e.harmonyTab.onClick(); }, 2, "the harmony tab" },
        { 1, [](VelmoraEditor& e) { e.outputsTab.onClick(); }, 3, "the outputs tab" },
    };
    // Every case sets its starting page first, so no case depends on the one before. Worked:
    // showPage(7) clamps to 3, showPage(-2) to 0, Advanced from Simple goes to Lanes (1), and
    // Advanced on Harmony (2) stays on 2.
    for (const auto& c : cases)
    {
        editor->showPage(c.from);
        c.act(*editor);
        const int p = editor->currentPage();
        EXPECT_EQ(p, c.page) << c.what;
        // Indexed by page number, so only the page at index p may be visible.
        const Page* pages[] = { &editor->simplePage, &editor->lanesPage, &editor->harmonyPage,
                                &editor->outputsPage };
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(pages[i]->isVisible(), i == p) << c.what << ", page " << i;
        // Simple is toggled only on page 0, Advanced on every other page.
        EXPECT_EQ(editor->simpleButton.getToggleState(), p == 0) << c.what;
        EXPECT_EQ(editor->advancedButton.getToggleState(), p != 0) << c.what;
        // Tab t stands for page t + 1; the tabs show on every Advanced page and only the current
        // one is toggled.
        const juce::TextButton* tabs[] = { &editor->lanesTab, &editor->harmonyTab,
                                           &editor->outputsTab };
        for (int t = 0; t < 3; ++t)
        {
            EXPECT_EQ(tabs[t]->isVisible(), p != 0) << c.what;
            EXPECT_EQ(tabs[t]->getToggleState(), p == t + 1) << c.what;
        }
        // In canvas units the Simple page starts right under the 64-unit top bar, the Advanced
        // pages lower to leave room for the tab row, and all end at 790, above the message line.
        EXPECT_EQ(pages[p]->getY(), p == 0 ? 64 : 108) << c.what;
        EXPECT_EQ(pages[p]->getBottom(), 790) << c.what;
    }
}

TEST_F(EditorTest, ClickingAnOrbitSelectsItsLaneOnTheLanesPage)
{
    open();
    // The orbit view reports lanes by index, so 3 is the fourth lane; the click both switches to
    // the Lanes page and selects it there.
    editor->simplePage.view->onLaneClicked(3);
    EXPECT_EQ(editor->currentPage(), 1);
    EXPECT_EQ(editor->lanesPage.selectedLane, 3);
}

TEST_F(EditorTest, TheLogoReturnsToTheSimplePage)
{
    open();
    // The editor is shown in a window at the canvas's own size, so window points and canvas units
    // coincide.
    Desk desk(*editor, 1320, 820);
    editor->showPage(2);
    // A real click in the top-left corner of the top bar, where the logo is drawn.
    desk.click({ 60, 30 });
    EXPECT_EQ(editor->currentPage(), 0);
}

TEST_F(EditorTest, TheCanvasScalesWithTheWindowAndKeepsItsProportions)
{
    open();
    // The window keeps the canvas's 1320:820 ratio between half and one and a half times its size:
    // 660×410 up to 1980×1230.
    auto* constrainer = editor->getConstrainer();
    ASSERT_NE(constrainer, nullptr);
    EXPECT_TRUE(editor->isResizable());
    EXPECT_DOUBLE_EQ(constrainer->getFixedAspectRatio(), 1320.0 / 820.0);
    EXPECT_EQ(constrainer->getMinimumWidth(), 660);
    EXPECT_EQ(constrainer->getMaximumWidth(), 1980);
    EXPECT_EQ(constrainer->getMinimumHeight(), 410);
    EXPECT_EQ(constrainer->getMaximumHeight(), 1230);
    // A new editor opens at 0.85 scale: 1320 × 0.85 = 1122 and 820 × 0.85 = 697.
    EXPECT_EQ(editor->getWidth(), 1122);
    EXPECT_EQ(editor->getHeight(), 697);

    // Each width gets the height that keeps the ratio, e.g. 660 gives 410 and 1122 gives 697.
    for (int width : { 660, 1122, 1320, 1980 })
    {
        editor->setSize(width, int(width * 820.0 / 1320.0));
        const float scale = float(width) / 1320.0f;
        // The backdrop stays 1320×820 in its own units and only its transform scales it, so its
        // far corner must land on the window's size, e.g. (660, 410) at half scale.
        const auto corner =
            juce::Point<float>(1320.0f, 820.0f).transformedBy(editor->backdrop.getTransform());
        EXPECT_NEAR(corner.x, 1320.0f * scale, 0.01f) << width;
        EXPECT_NEAR(corner.y, 820.0f * scale, 0.01f) << width;
        EXPECT_EQ(editor->backdrop.getWidth(), 1320);
        EXPECT_EQ(editor->backdrop.getHeight(), 820);
    }
}

TEST_F(EditorTest, HelpShowsInTheMessageLineAndAFlashHidesItUntilItEnds)
{
    open();
    Desk desk(*editor, 1320, 820);
    // Hover help sets the text of the message line.
    editor->helpLine.show("Density: how many notes");
    EXPECT_EQ(editor->helpText, "Density: how many notes");
    // A flash sets a deadline; while it runs the flash text is shown in place of the help.
    editor->flash("Saved somewhere");
    EXPECT_NE(editor->flashUntil, 0u);
    // A poll before the deadline leaves the flash running.
    editor->timerCallback();
    EXPECT_NE(editor->flashUntil, 0u) << "six seconds have not passed";

    // The deadline is moved instead of waiting six seconds.
    editor->flashUntil = juce::Time::getMillisecondCounter() - 1;
    editor->timerCallback();
    // An ended flash clears its deadline to 0, and the help text that lay under it is still there.
    EXPECT_EQ(editor->flashUntil, 0u);
    EXPECT_EQ(editor->helpText, "Density: how many notes");
}

// ---- The audio device of the standalone application

// The watch alone, on an injected clock: each step hands it the block count seen at a time.
TEST(AudioDeviceWatch, SaysNoDeviceOnceTheBlockCountStandsStillForTwoSeconds)
{
    // One look at the watch: the block count and the clock at that moment, and the answer expected
    // from update() and from noDevice() afterwards.
    struct Step
    {
        juce::uint32 blocks, nowMs;
        bool noDevice;
        const char* what;
    };
    // 500 ms before the 32-bit millisecond counter wraps, so wrap + 1999 and wrap + 2000 fall
    // after zero; unsigned arithmetic makes wrap + 2000 equal 1499, still exactly two seconds
    // later.
    const auto wrap = std::numeric_limits<juce::uint32>::max() - 500; // the clock wraps around
    // Run 1: the threshold is exactly 2000 ms (1999 is not enough), and any new count clears the
    // notice. Run 2: the counts keep changing, so gaps of 1500 and 1900 ms never trigger. Run 3:
    // elapsed time is measured across the clock's wrap. Run 4: a count going from the maximum to 0
    // counts as a change, and 0 then standing still from 1500 to 3500 triggers.
    const std::vector<std::vector<Step>> runs = {
        { { 0, 0, false, "the first look" },
          { 0, 1999, false, "a device may still be opening" },
          { 0, 2000, true, "no block for two seconds" },
          { 0, 60000, true, "nor later" },
          { 1, 60100, false, "a device opened" },
          { 9, 61000, false, "and plays" },
          { 9, 62999, false, "a short pause, as when switching devices" },
          { 9, 63000, true, "the device stopped" } },
        { { 5, 1000, false, "blocks played before the editor opened" },
          { 6, 2500, false, "and go on" },
          { 7, 4400, false, "each count is new" } },
        { { 3, wrap, false, "just before the clock wraps" },
          { 3, wrap + 1999, false, "across the wrap" },
          { 3, wrap + 2000, true, "two seconds across the wrap" } },
        { { std::numeric_limits<juce::uint32>::max(), 0, false, "the count wraps too" },
          { 0, 1500, false, "to 0" },
          { 0, 3500, true, "and then stands still" } },
    };
    for (const auto& run : runs)
    {
        // A fresh watch for each run, so no run inherits the state of the one before.
        AudioDeviceWatch watch;
        // A watch that has not looked yet never claims that no device plays.
        EXPECT_FALSE(watch.noDevice()) << "before the first look";
        for (const auto& step : run)
        {
            // The value update() returns must match what noDevice() reports afterwards.
            EXPECT_EQ(watch.update(step.blocks, step.nowMs), step.noDevice) << step.what;
            EXPECT_EQ(watch.noDevice(), step.noDevice) << step.what;
        }
    }
}

namespace
{
/** Plays one block as an audio device would. */
void playOneBlock(VelmoraProcessor& proc)
{
    // Stereo and 256 samples, the block size given to prepareToPlay, with no incoming MIDI; each
    // call advances the processor's block count once.
    juce::AudioBuffer<float> buffer(2, 256);
    juce::MidiBuffer midi;
    proc.processBlock(buffer, midi);
}
} // namespace

// In the standalone application the message line says so while no device plays the blocks,
// gives way to a message and to hover help, and goes once a device plays; in a plug-in host,
// which may pause the blocks whenever it likes, it never shows.
TEST_F(EditorTest, TheStandaloneSaysWhenNoAudioDevicePlays)
{
    // Prepared first, so the blocks played later are valid.
    proc.prepareToPlay(48000, 256);
    juce::uint32 now = 1000;
    EditorServices services = EditorServices::none();
    // The editor takes its time from this injected clock, so tickAt can jump the time forward and
    // then poll at once.
    services.nowMs = [&now] { return now; };
    const auto tickAt = [&](juce::uint32 ms) {
        now = ms;
        editor->timerCallback();
    };

    // In a plug-in host: no notice, however long the blocks stay away.
    open(services);
    tickAt(1000);
    // Even 59 seconds with no block shows nothing.
    tickAt(60000);
    EXPECT_EQ(editor->messageText(), "");
    // The same services are reused for a second editor, this time with the watch on.
    editor.reset();

    services.watchAudioDevice = true;
    open(services);
    Desk desk(*editor, 1320, 820);
    // The first poll is the watch's first look; 2900 is 1900 ms later, below the two-second
    // threshold.
    tickAt(1000);
    EXPECT_EQ(editor->messageText(), "");
    tickAt(2900);
    EXPECT_EQ(editor->messageText(), "") << "a device may still be opening";

    // From here on every repaint the editor asks for is recorded.
    ui_testing::RepaintRequests requests(*editor);
    // Exactly 2000 ms after the first look, with no block played, the notice appears.
    tickAt(3000);
    EXPECT_EQ(editor->messageText(), "No audio device: choose one in Options");
    // The message line's area is given in canvas units and mapped into the editor's coordinates,
    // as the recorded requests are.
    const auto messageLine = editor->getLocalArea(&editor->backdrop, editor->messageArea);
    ASSERT_FALSE(requests.areas().empty()) << "the notice was never asked to be drawn";
    // Every repaint asked for must fall within the message line, so the notice redraws nothing
    // else.
    for (const auto& area : requests.areas())
        EXPECT_TRUE(messageLine.contains(area)) << area.toString();
    // Drawn in the sun's colour, as a message is, at the start of the line.
    const auto image = ui_testing::snapshot(editor->backdrop, "editor_no_audio_device");
    bool sunText = false;
    for (int x = 14; x < 60 && !sunText; ++x)
        for (int y = 795; y < 815 && !sunText; ++y)
            sunText = near(image.getPixelAt(x, y), col::sun, 40);
    EXPECT_TRUE(sunText);

    // Hover help takes the line's place while the pointer is over a control, and the notice comes
    // back once the help is cleared.
    editor->helpLine.show("Density: how many notes");
    EXPECT_EQ(editor->messageText(), "Density: how many notes");
    editor->helpLine.show({});
    EXPECT_EQ(editor->messageText(), "No audio device: choose one in Options");
    // A flash takes precedence over the notice too; setting its deadline to 0 ends it, so the
    // checks below see only the watch.
    editor->flash("Saved somewhere");
    EXPECT_EQ(editor->messageText(), "Saved somewhere");
    editor->flashUntil = 0;

    requests.clear();
    // One block changes the count, so the next poll clears the notice and asks for a repaint to
    // remove it.
    playOneBlock(proc);
    tickAt(3100);
    EXPECT_EQ(editor->messageText(), "") << "a device plays";
    EXPECT_FALSE(requests.areas().empty()) << "the notice was never asked to go";
    // At 4000 the count has stood still only 900 ms; the block played then keeps the watch at rest
    // at 5000 too.
    tickAt(4000);
    playOneBlock(proc);
    tickAt(5000);
    EXPECT_EQ(editor->messageText(), "");
}

namespace
{
/** The centre of `c` in the editor's window, whatever the canvas's scale. */
juce::Point<float> centreOf(VelmoraEditor& editor, juce::Component& c)
{
    // The point is mapped through the backdrop's transform, so it is a window point at any editor
    // size.
    return editor.getLocalPoint(&c, c.getLocalBounds().getCentre().toFloat());
}
} // namespace

// Two instances, two editors: each hover reaches the message line of its own editor only, and
// closing one leaves the other's help working.
TEST_F(EditorTest, EachEditorShowsTheHelpOfItsOwnControls)
{
    // A second, independent processor, with its editor on default services.
    VelmoraProcessor otherProc;
    open();
    auto other = std::make_unique<VelmoraEditor>(otherProc);
    // Side by side at their smallest: the framework asks the X server whether a point of a window
    // is covered by another, so overlapping windows would hide each other's controls.
    Desk desk(*editor, 660, 410);
    // At 660×410 both windows are half scale; moving the second to x 700 keeps the 660-wide
    // windows apart.
    Desk otherDesk(*other, 660, 410);
    otherDesk.backdrop().setTopLeftPosition(700, 0);
    ui_testing::drain();
    // Each editor has its own help line, so help cannot be routed through a shared one.
    ASSERT_NE(&editor->helpLine, &other->helpLine);

    const juce::String tempoHelp = "Tempo: only when the clock is Free or the host is stopped";
    const juce::String densityHelp = "Density: how many notes: from a few to a lot";
    // On the Simple page, box 2 is tempo and knob 0 is density, as the help texts expected below
    // show.
    auto* tempo = editor->simplePage.boxes[2];
    auto* otherTempo = other->simplePage.boxes[2];
    auto* otherDensity = other->simplePage.knobs[0];

    desk.move(centreOf(*editor, *tempo));
    EXPECT_EQ(editor->helpText, tempoHelp);
    // Hovering in the first window leaves the second window's help empty.
    EXPECT_EQ(other->helpText, "");

    otherDesk.move(centreOf(*other, *otherDensity));
    EXPECT_EQ(other->helpText, densityHelp);
    // Only checked as not equal: the first editor's own help may have changed once the pointer
    // left it, but the density help must not reach it.
    EXPECT_NE(editor->helpText, densityHelp);

    // The Lanes page's controls too, in the other window.
    other->showPage(1);
    // Cells are indexed as key × 8 + lane, so this is the Role row of lane index 5, named Lane 6.
    auto* cell = other->lanesPage.cells[size_t(int(LaneKey::role) * 8 + 5)];
    otherDesk.move(centreOf(*other, *cell));
    EXPECT_EQ(other->helpText, "Lane 6 Role: drone, pad, melody, arpeggio, cloud, bass or pulse");
    EXPECT_NE(editor->helpText, other->helpText);
    // Back to the Simple page, so that the tempo box hovered below is showing.
    other->showPage(0);

    editor.reset();
    ui_testing::drain();
    // The other editor's help callback must still be set after the first editor is destroyed.
    EXPECT_TRUE(other->helpLine.onHelp) << "closing one editor silenced the other";
    otherDesk.move(centreOf(*other, *otherTempo));
    EXPECT_EQ(other->helpText, tempoHelp);
    // At half scale, window point (50, 402) is canvas point (100, 804), inside the message line,
    // where no control gives help, so the help clears.
    otherDesk.move({ 50, 402 }); // the message line itself: no control
    EXPECT_EQ(other->helpText, "");
}

// ---- Pages

TEST(PageTexts, RoleNamesWrapAroundTheSevenRoles)
{
    // Role values wrap modulo seven and drop their fraction: 2.9 gives index 2 (Melody), 9 gives
    // 2, −1 gives 6 (Pulse) and 7 gives 0 (Drone), in the order drone, pad, melody, arpeggio,
    // cloud, bass, pulse.
    const struct
    {
        float value;
        const char* name;
    } cases[] = { { 0, "Drone" },  { 2.9f, "Melody" }, { 6, "Pulse" },
                  { 9, "Melody" }, { -1, "Pulse" },    { 7, "Drone" } };
    for (const auto& c : cases)
        EXPECT_EQ(roleText(c.value), juce::String(c.name)) << c.value;
    EXPECT_EQ(moodDescription("Sleep"), "Very sparse, fading out over the session");
    // The User category has no description and yields an empty string.
    EXPECT_EQ(moodDescription("User"), "");
}

TEST_F(EditorTest, LanesTableRowsFollowThePageHeight)
{
    open();
    auto& lanes = editor->lanesPage;
    // One cell for each key in each of the eight lanes.
    ASSERT_EQ(lanes.cells.size(), size_t(LaneKey::count) * 8u);
    const struct
    {
        int height, rowHeight;
    } cases[] = { { 682, 18 }, { 900, 22 } };
    // Cells are 134 wide with columns 140 apart from x 176, and rows start at y 52 with a pitch of
    // rowHeight + 2. The loop_beats row is row 11, so at height 682 lane index 3's cell is at
    // (596, 272), and at height 900 it is at (596, 316).
    for (const auto& c : cases)
    {
        lanes.setSize(1320, c.height);
        EXPECT_EQ(lanes.cellWidth, 134);
        EXPECT_EQ(lanes.rowHeight, c.rowHeight) << c.height;
        const auto cell = lanes.cells[size_t(int(LaneKey::loop_beats) * 8 + 3)]->getBounds();
        EXPECT_EQ(cell, juce::Rectangle<int>(176 + 140 * 3, 52 + (c.rowHeight + 2) * 11, 134,
                                             c.rowHeight))
            << c.height;
    }
    // The cell is a ParamBox named with the 1-based lane number, bound to lane index 3's own
    // parameter and drawn in that lane's colour.
    auto* cell = dynamic_cast<ParamBox*>(lanes.cells[size_t(int(LaneKey::loop_beats) * 8 + 3)]);
    EXPECT_EQ(cell->name, "Lane 4 Loop Length");
    EXPECT_EQ(cell->param, &proc.parameter(3, LaneKey::loop_beats));
    EXPECT_EQ(cell->colour, col::lane(3));
}

// The Lanes page is built from the table: every lane row of the table has a showing value box in
// every lane's column, labelled with the row's name and giving the row's help on hover.
TEST_F(EditorTest, EveryLaneRowOfTheTableHasAShowingControlOnTheLanesPage)
{
    open();
    Desk desk(*editor, 1320, 820);
    // The Lanes page is shown so its boxes count as showing.
    editor->showPage(1);
    auto& lanes = editor->lanesPage;
    // One row label for each key.
    ASSERT_EQ(lanes.labels.size(), int(LaneKey::count));

    std::vector<ParamBox*> boxes;
    // Only direct children that are value boxes are collected, which is where each parameter is
    // looked up.
    for (auto* child : lanes.getChildren())
        if (auto* box = dynamic_cast<ParamBox*>(child))
            boxes.push_back(box);

    for (int k = 0; k < int(LaneKey::count); ++k)
    {
        const auto key = LaneKey(k);
        // The label is lane 0's parameter name without its "Lane 1 " prefix, e.g. "Lane 1 Loop
        // Length" gives "Loop Length".
        const auto& row = params()[size_t(indexOf(0, key))];
        SCOPED_TRACE(keyText(key));
        EXPECT_EQ(lanes.labels[k],
                  juce::String(row.name).fromFirstOccurrenceOf("Lane 1 ", false, false));
        // The first, a middle and the last lane.
        for (int lane : { 0, 3, 7 })
        {
            auto& parameter = proc.parameter(lane, key);
            // Each parameter must be bound to exactly one box: none missing and none doubled.
            const auto found = std::count_if(boxes.begin(), boxes.end(),
                                             [&](ParamBox* b) { return b->param == &parameter; });
            ASSERT_EQ(found, 1) << "lane " << lane + 1;
            auto* box = *std::find_if(boxes.begin(), boxes.end(),
                                      [&](ParamBox* b) { return b->param == &parameter; });
            EXPECT_TRUE(box->isShowing()) << "lane " << lane + 1;
            EXPECT_FALSE(box->getBounds().isEmpty()) << "lane " << lane + 1;
            EXPECT_TRUE(lanes.getLocalBounds().contains(box->getBounds())) << "lane " << lane + 1;
            const auto& def = params()[size_t(indexOf(lane, key))];
            EXPECT_EQ(box->name, juce::String(def.name));

            desk.move(centreOf(*editor, *box));
            // Hover help is the parameter's name followed by ": " and its help, or the bare name
            // when it has no help.
            EXPECT_EQ(editor->helpText, def.help.empty()
                                            ? juce::String(def.name)
                                            : juce::String(def.name + ": " + def.help));
        }
    }
}

TEST(LanesPageRows, KeepTheirLabelsAndHelpTexts)
{
    const struct
    {
        LaneKey key;
        const char* label;
        const char* help;
    } cases[] = {
        { LaneKey::on, "On", "" },
        { LaneKey::role, "Role", "drone, pad, melody, arpeggio, cloud, bass or pulse" },
        { LaneKey::loop_beats, "Loop Length",
          "beats; prime numbers (13, 17, 23...) keep lanes out of sync for a long time" },
        { LaneKey::eu_pulses, "Euclid Pulses", "0 = random hits by density" },
        { LaneKey::cc, "CC Number", "a slow curve on this controller (74 is often the filter)" },
        { LaneKey::drift, "Drift", "slow pitch bend wander, like an analog oscillator" },
    };
    for (const auto& c : cases)
    {
        // The row label is independent of the lane, and every lane's parameter carries the same
        // help text for the row.
        EXPECT_EQ(LanesPage::rowLabel(c.key), juce::String(c.label));
        for (int lane = 0; lane < numLanes; ++lane)
            EXPECT_EQ(params()[size_t(indexOf(lane, c.key))].help, c.help)
                << keyText(c.key) << " of lane " << lane + 1;
    }
}

TEST_F(EditorTest, NewVariationStaysWithinOneTo9998)
{
    open();
    // The seed is drawn at random, so 300 clicks give the range's limits many chances to show.
    for (int i = 0; i < 300; ++i)
    {
        editor->simplePage.newVariation->onClick();
        const float seed = proc.getValue(Global::seed);
        // Both ends are inclusive: 1 up to 9998.
        ASSERT_GE(seed, 1.0f);
        ASSERT_LE(seed, 9998.0f);
    }
}

// ---- Status line

TEST(EditorStatus, TextFormats)
{
    const struct
    {
        bool running, ended;
        float seconds, session, breath;
        const char* text;
    } cases[] = {
        { false, false, 0, 0, 0, "Stopped" },
        { false, true, 300, 0, 0, "Session finished" },
        { true, false, 65.9f, 0, 0, "Playing  1:05" },
        { true, false, 600, 0, 0, "Playing  10:00" },
        { true, false, 187, 20, 6, "Playing  3:07 / 20:00   breathing 6 per minute" },
        { false, false, 0, 20, 6, "Stopped / 20:00   breathing 6 per minute" },
        { false, false, 0, 0, 0.5f, "Stopped" },
        { false, false, 0, 0.9f, 4.7f, "Stopped   breathing 4 per minute" },
    };
    for (const auto& c : cases)
    {
        // Only running, ended and seconds are set; the session length and breath rate come in as
        // arguments.
        qd::vel::GeneratorDisplay d;
        d.running = c.running;
        d.ended = c.ended;
        d.seconds = c.seconds;
        EXPECT_EQ(VelmoraEditor::statusText(d, c.session, c.breath), juce::String(c.text));
    }
}

TEST_F(EditorTest, FirstTickSetsPlayAndTheStatusFollowsTheParameters)
{
    open();
    // The play button has no text until the first poll fills it.
    EXPECT_TRUE(editor->playButton.getButtonText().isEmpty());
    editor->timerCallback();
    EXPECT_EQ(editor->playButton.getButtonText(), "Play");
    // The preset button shows the processor's preset name.
    EXPECT_EQ(editor->presetButton.getButtonText(), proc.getPresetName());

    proc.setValue(Global::session, 20);
    proc.setValue(Global::breath, 6);
    // The form without arguments reads the session and breath parameters from the processor
    // itself.
    EXPECT_EQ(editor->statusText(), "Stopped / 20:00   breathing 6 per minute");
    // Play sets the run parameter; the next poll turns the button into Stop and toggles it on.
    editor->playButton.onClick();
    editor->timerCallback();
    EXPECT_EQ(proc.getValue(Global::run), 1.0f);
    EXPECT_EQ(editor->playButton.getButtonText(), "Stop");
    EXPECT_TRUE(editor->playButton.getToggleState());
}

// The editor polls at 8 Hz, but asks to repaint only what changed: nothing while nothing
// changes, and only the status line when the status text does. What is counted is the repaint
// requests the editor makes, in the window's coordinates; the exposures the X server sends for
// the window now and then are no part of it, so every change must come out clean.
TEST_F(EditorTest, PollingRepaintsOnlyWhatChanged)
{
    open();
    Desk desk(*editor, 1320, 820);
    editor->showPage(1); // the lanes page shows no control of the session settings
    // The first poll fills the top bar's texts; whether the editor's own timer has polled yet
    // depends on the machine, so the test polls once itself before counting.
    editor->timerCallback();
    ui_testing::drain();
    // Anything still waiting to be painted is painted before the counting starts.
    desk.paintNow(); // the page as shown, before counting
    ui_testing::RepaintRequests requests(*editor);
    // Eight polls are one second at 8 Hz; each is followed by a drain so its repaints are
    // recorded.
    const auto requestsOfEightTicks = [&] {
        requests.clear();
        for (int tick = 0; tick < 8; ++tick)
        {
            editor->timerCallback();
            ui_testing::drain();
        }
        return requests.areas();
    };
    const auto describe = [](const std::vector<juce::Rectangle<int>>& areas) {
        std::string text;
        for (const auto& a : areas)
            text += " " + a.toString().toStdString();
        return text;
    };

    const auto idle = requestsOfEightTicks();
    EXPECT_TRUE(idle.empty()) << "an idle editor asked for" << describe(idle);

    // Each change of the status text repaints the status area alone.
    const auto statusArea = editor->getLocalArea(
        &editor->backdrop,
        juce::Rectangle<int>(0, 0, 1320, 64).withLeft(editor->playButton.getRight()));
    // Each value differs from the one before, so every step changes the status text.
    for (const float minutes : { 20.0f, 30.0f, 40.0f })
    {
        proc.setValue(Global::session, minutes);
        const auto asked = requestsOfEightTicks();
        ASSERT_FALSE(asked.empty()) << "the new status text was never asked for, " << minutes;
        for (const auto& area : asked)
            EXPECT_TRUE(statusArea.contains(area))
                << "a change to " << minutes << " minutes asked for " << area.toString()
                << ", beyond the status area " << statusArea.toString();
        // A second idle second after the change asks for nothing, since the text no longer
        // changes.
        EXPECT_TRUE(requestsOfEightTicks().empty()) << "and then nothing more, " << minutes;
    }
}

// ---- Presets

TEST_F(EditorTest, PresetMenuGroupsByMoodThenUser)
{
    // Saved before the editor opens, into the fixture's own folder, so the User group holds
    // exactly this preset.
    ASSERT_TRUE(proc.saveUserPreset("Mine").existsAsFile());
    open();
    const auto list = proc.getPresets();
    // Menu item ids are the list index plus one.
    const auto menus = subMenus(editor->presetMenu());

    // The moods in the order moods() gives them, then User last.
    juce::StringArray expected = moods();
    expected.add("User");
    ASSERT_EQ(menus.size(), size_t(expected.size()));
    size_t listed = 0;
    for (size_t m = 0; m < menus.size(); ++m)
    {
        EXPECT_EQ(menus[m].first, expected[int(m)]);
        int previous = 0;
        for (int id : menus[m].second)
        {
            // The ids must be valid list positions, match the group's category and rise within a
            // group, so no preset appears twice.
            ASSERT_GE(id, 1);
            ASSERT_LE(id, int(list->size()));
            EXPECT_EQ((*list)[size_t(id - 1)].category, menus[m].first);
            EXPECT_GT(id, previous) << "list order within a mood";
            previous = id;
        }
        listed += menus[m].second.size();
    }
    // With no preset doubled, the counts matching means every preset appears exactly once.
    EXPECT_EQ(listed, list->size());
    // The fresh folder holds only the preset saved above.
    ASSERT_EQ(menus.back().second.size(), 1u);
    EXPECT_EQ((*list)[size_t(menus.back().second[0] - 1)].name, "Mine");
}

TEST_F(EditorTest, ArrowsWrapAroundAndKeepPlaying)
{
    open();
    // At least two presets, or wrapping around would not be tested.
    const int count = int(proc.getPresets()->size());
    ASSERT_GT(count, 1);
    const struct
    {
        int from;
        int direction;
        int to;
        bool playing;
    } cases[] = { { 0, -1, count - 1, true }, { count - 1, 1, 0, false }, { 3, 1, 4, true } };
    for (const auto& c : cases)
    {
        proc.loadPreset(c.from);
        proc.setValue(Global::run, c.playing ? 1.0f : 0.0f);
        (c.direction < 0 ? editor->prevButton : editor->nextButton).onClick();
        EXPECT_EQ(proc.getCurrentProgram(), c.to);
        EXPECT_EQ(proc.getValue(Global::run), c.playing ? 1.0f : 0.0f);
    }
}

TEST_F(EditorTest, MoodButtonLoadsItsFirstPresetAndKeepsPlay)
{
    open();
    Desk desk(*editor, 1320, 820);
    const auto list = proc.getPresets();
    for (bool playing : { true, false })
        for (const char* mood : { "Sleep", "Focus" })
        {
            // The list indices of the mood's presets, in list order.
            std::vector<int> ofMood;
            for (size_t i = 0; i < list->size(); ++i)
                if ((*list)[i].category == mood)
                    ofMood.push_back(int(i));
            ASSERT_FALSE(ofMood.empty()) << mood;

            proc.setValue(Global::run, playing ? 1.0f : 0.0f);
            auto& buttons = editor->simplePage.moodButtons;
            // The mood's button is found by its text.
            auto* button = *std::find_if(buttons.begin(), buttons.end(),
                                         [&](auto* b) { return b->getButtonText() == mood; });
            // Through the window: the button's centre in canvas units is also a window point
            // at this size.
            desk.click(button->getBounds().getCentre().toFloat() + juce::Point<float>(0, 64));
            ui_testing::drain();

            EXPECT_EQ(proc.getCurrentProgram(), ofMood.front()) << mood;
            EXPECT_EQ(proc.getValue(Global::run), playing ? 1.0f : 0.0f) << mood;
            // The page's rows list the indices of the chosen mood's presets.
            EXPECT_EQ(editor->simplePage.rows, ofMood) << mood;
            for (auto* b : buttons)
                EXPECT_EQ(b->getToggleState(), b->getButtonText() == mood) << mood;
        }
    // Snapshot after the last click, Focus while stopped.
    ui_testing::snapshot(*editor, "editor_simple_page");
}

TEST_F(EditorTest, SaveDialogSavesUnderTheTrimmedNameThroughTheProcessor)
{
    open();
    const struct
    {
        const char* typed;
        int result;
        const char* file; // nullptr: nothing is written
        const char* name;
    } cases[] = {
        { "  Night walk  ", 1, "Night walk.json", "Night walk" },
        { "   ", 1, nullptr, nullptr },
        { "Dusk", 0, nullptr, nullptr },
        { "a:b?", 1, "ab.json", "a:b?" },
    };
    for (const auto& c : cases)
    {
        // The folder is emptied for each case, so the single file found afterwards is this case's
        // save.
        config.presets().deleteRecursively();
        // The dialog opens as the current modal component without blocking, so the test can find
        // it and fill it in.
        editor->savePreset();
        auto* dialog =
            dynamic_cast<juce::AlertWindow*>(juce::Component::getCurrentlyModalComponent());
        ASSERT_NE(dialog, nullptr) << c.typed;
        EXPECT_EQ(dialog->getName(), "Save preset");
        auto* field = dialog->getTextEditor("name");
        ASSERT_NE(field, nullptr);
        // The field starts with the current preset name, which after the first case is "Night
        // walk".
        EXPECT_EQ(field->getText(), proc.getPresetName()) << "pre-filled";
        field->setText(c.typed);
        if (c.result == 1 && c.file != nullptr && juce::String(c.file) == "ab.json")
            ui_testing::snapshot(*dialog, "editor_save_dialog");
        // Closes the dialog as if a button had been pressed: 1 for Save, 0 for Cancel; the drain
        // delivers the result to the editor.
        dialog->exitModalState(c.result);
        ui_testing::drain();
        EXPECT_EQ(juce::Component::getCurrentlyModalComponent(), nullptr);

        const auto files = config.presets().findChildFiles(juce::File::findFiles, false, "*.json");
        if (c.file == nullptr)
        {
            EXPECT_TRUE(files.isEmpty()) << c.typed;
            continue;
        }
        ASSERT_EQ(files.size(), 1) << c.typed;
        EXPECT_EQ(files[0].getFileName(), c.file);
        EXPECT_EQ(proc.getPresetName(), c.name);
        const auto list = proc.getPresets();
        // After a save the current program is the saved preset, in the User group.
        EXPECT_EQ((*list)[size_t(proc.getCurrentProgram())].category, "User");
    }
}

TEST_F(EditorTest, ClosingTheEditorClosesAnOpenSaveDialogWithoutSaving)
{
    open();
    // The save button opens the same modal dialog.
    editor->saveButton.onClick();
    ASSERT_NE(juce::Component::getCurrentlyModalComponent(), nullptr);
    // The editor is destroyed while its dialog is still open.
    editor.reset();
    ui_testing::drain();
    EXPECT_EQ(juce::Component::getCurrentlyModalComponent(), nullptr);
    // Nothing may be saved: either the folder does not exist or it holds no file.
    EXPECT_FALSE(config.presets().isDirectory()
                 && config.presets().getNumberOfChildFiles(juce::File::findFiles) > 0);
}

// ---- Capture

TEST_F(EditorTest, CaptureMenuOffersOneToTenMinutes)
{
    const struct
    {
        int id;
        const char* text;
    } expected[] = { { 1, "Last minute" },
                     { 2, "Last 2 minutes" },
                     { 5, "Last 5 minutes" },
                     { 10, "Last 10 minutes" } };
    size_t i = 0;
    // Item ids equal the minutes each item captures.
    const auto menu = VelmoraEditor::captureMenu();
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next(); ++i)
    {
        // Checked before indexing, so an extra item fails rather than reading past the table.
        ASSERT_LT(i, std::size(expected));
        EXPECT_EQ(it.getItem().itemID, expected[i].id);
        EXPECT_EQ(it.getItem().text, expected[i].text);
    }
    // Exactly four items, no fewer.
    EXPECT_EQ(i, std::size(expected));
}

TEST_F(EditorTest, CaptureWritesAFileAndShowsItsChipOrSaysNothingToCapture)
{
    // A unique path, made into the folder the capture service writes into.
    juce::TemporaryFile out;
    const auto folder = out.getFile();
    folder.createDirectory();
    // Records each minute count the editor passes to the service.
    std::vector<int> asked;
    EditorServices services = EditorServices::none();
    // Writes like the real export: a file in the folder, or nothing when the folder cannot be
    // written.
    services.captureMidi = [&](int minutes, juce::String& failure) {
        asked.push_back(minutes);
        const auto f = folder.getChildFile("velmora-" + juce::String(minutes) + ".mid");
        if (minutes == 10)
        {
            failure = "Could not write " + f.getFullPathName() + ": disk full";
            return juce::File();
        }
        return f.replaceWithText("MThd") ? f : juce::File();
    };
    open(services);
    Desk desk(*editor, 1320, 820);

    // 0 is a dismissed menu: the service is not called and nothing is flashed.
    editor->captureMinutes(0);
    EXPECT_TRUE(asked.empty()) << "a dismissed menu exports nothing";
    EXPECT_TRUE(editor->flashText.isEmpty());

    editor->captureMinutes(2);
    ASSERT_EQ(asked, std::vector<int>{ 2 });
    const auto written = folder.getChildFile("velmora-2.mid");
    ASSERT_TRUE(written.existsAsFile());
    // A successful capture keeps the file's path, flashes "Saved " with it for the flash period,
    // and shows a chip to drag the file from.
    EXPECT_EQ(editor->lastCapture, written.getFullPathName());
    EXPECT_EQ(editor->flashText, "Saved " + written.getFullPathName());
    EXPECT_NE(editor->flashUntil, 0u);
    EXPECT_TRUE(editor->hasDragChip());
    desk.paintNow();
    auto image = ui_testing::snapshot(*editor, "editor_capture_chip");
    // A pixel inside the chip's area must be close to the chip's colour.
    EXPECT_TRUE(near(image.getPixelAt(1030, 796), juce::Colour(0xff191c39u)))
        << image.getPixelAt(1030, 796).toDisplayString(true);
    // In editor coordinates at scale 1, on the message line's row near the right edge.
    EXPECT_EQ(editor->dragArea, juce::Rectangle<int>(1020, 794, 286, 22));

    // A folder that cannot be written: the old capture stays and the message says why.
    folder.setReadOnly(true, true);
    // Some accounts can still write to a read-only folder, so the failing case runs only when a
    // probe file cannot be created.
    const bool canStillWrite = folder.getChildFile("probe").create().wasOk();
    folder.getChildFile("probe").deleteFile();
    if (!canStillWrite)
    {
        editor->captureMinutes(5);
        // With no reason given, the standard message is flashed and the earlier capture stays.
        EXPECT_EQ(editor->flashText, VelmoraEditor::nothingToCapture);
        EXPECT_EQ(editor->lastCapture, written.getFullPathName());
    }
    // Writable again for the captures below and for the folder's removal.
    folder.setReadOnly(false, true);

    // An export that fails says what failed, and the last capture stays draggable.
    editor->captureMinutes(10);
    // A reason from the service is flashed word for word.
    EXPECT_EQ(editor->flashText, "Could not write "
                                     + folder.getChildFile("velmora-10.mid").getFullPathName()
                                     + ": disk full");
    EXPECT_EQ(editor->lastCapture, written.getFullPathName());
    EXPECT_TRUE(editor->hasDragChip());

    // The default services never have anything to capture.
    EditorServices none = EditorServices::none();
    juce::String failure;
    // The default service returns an empty File and leaves the failure text empty.
    EXPECT_EQ(none.captureMidi(1, failure), juce::File());
    EXPECT_TRUE(failure.isEmpty());

    // The chip goes when its file does. Its area is worked out as the editor paints: a
    // snapshot paints now, where a window's paint waits for the X server.
    written.deleteFile();
    // The chip is tied to the file's existence, so it goes as soon as the file is deleted.
    EXPECT_FALSE(editor->hasDragChip());
    ui_testing::snapshot(*editor, "editor_capture_chip_gone");
    // The snapshot paints now, which recomputes the drag area as empty.
    EXPECT_TRUE(editor->dragArea.isEmpty());
}

TEST_F(EditorTest, DefaultServicesSayThereIsNothingToCapture)
{
    open();
    // With the default services any minute count ends with the standard message, and no capture or
    // chip is left.
    editor->captureMinutes(10);
    EXPECT_EQ(editor->flashText, "Nothing to capture yet: press Play first");
    EXPECT_TRUE(editor->lastCapture.isEmpty());
    EXPECT_FALSE(editor->hasDragChip());
}

// ---- Outputs page

namespace
{
juce::MidiDeviceInfo device(const char* name, const char* id)
{
    // Builds device info from a name and an identifier.
    return juce::MidiDeviceInfo(name, id);
}

/** What a device box shows: its item, or its text for no item. */
juce::String shownText(const juce::ComboBox& box)
{
    // An id of 0 means no item is selected, and the box shows its text for that state instead.
    return box.getSelectedId() != 0 ? box.getText() : box.getTextWhenNothingSelected();
}
} // namespace

TEST_F(EditorTest, OutputsPageWithoutDevicesOffersOnlyTheDaw)
{
    open();
    Desk desk(*editor, 1320, 820);
    editor->showPage(3);
    // Every lane's device box.
    for (auto& box : editor->outputsPage.deviceBoxes)
    {
        // With no devices the only item is "DAW only", and it is selected.
        ASSERT_EQ(box.getNumItems(), 1);
        EXPECT_EQ(box.getItemText(0), "DAW only");
        EXPECT_EQ(box.getSelectedItemIndex(), 0);
    }
    desk.paintNow();
    ui_testing::snapshot(*editor, "editor_outputs_page");
}

TEST_F(EditorTest, OutputsPageListsFakeDevicesAndRoutesLanes)
{
    // The nameless device sits in the middle of the list, so dropping it must also keep the order
    // of the others.
    juce::Array<juce::MidiDeviceInfo> devices{ device("Synth A", "id-a"), device("", "id-blank"),
                                               device("Synth B", "id-b") };
    // Lane index 2 goes to a listed device that this processor cannot reach, lane index 4 to one
    // not listed at all.
    proc.setLanePort(2, "id-b");
    proc.setLanePort(4, "id-gone");
    EditorServices services = EditorServices::none();
    // Captured by reference, so devices added to the array later are listed at the next check.
    services.listDevices = [&] { return devices; };
    open(services);
    auto& page = editor->outputsPage;

    for (int lane = 0; lane < 8; ++lane)
    {
        auto& box = page.deviceBoxes[size_t(lane)];
        // "DAW only" at index 0, then the two named devices.
        ASSERT_EQ(box.getNumItems(), 3) << "the nameless device is left out";
        EXPECT_EQ(box.getItemText(1), "Synth A");
        EXPECT_EQ(box.getItemText(2), "Synth B");
        // This processor reaches the system's devices, where "id-b" and "id-gone" are not.
        const bool notConnected = lane == 2 || lane == 4;
        // A not-connected lane selects nothing, so its text for no item shows, and it is dimmed;
        // every other lane selects "DAW only".
        EXPECT_EQ(box.getSelectedItemIndex(), notConnected ? -1 : 0) << lane;
        EXPECT_EQ(box.getAlpha() < 1.0f, notConnected) << lane;
    }
    EXPECT_EQ(shownText(page.deviceBoxes[2]), "Synth B (not connected)");
    // A device that is not listed is named by its identifier in quotes.
    EXPECT_EQ(shownText(page.deviceBoxes[4]), "the device \"id-gone\" (not connected)");

    // Choosing a device routes the lane to its identifier; "DAW only" clears it.
    page.deviceBoxes[0].setSelectedItemIndex(1, juce::sendNotificationSync);
    EXPECT_EQ(proc.getLanePort(0), "id-a");
    // Index 0 is "DAW only", which clears the lane's port.
    page.deviceBoxes[2].setSelectedItemIndex(0, juce::sendNotificationSync);
    EXPECT_EQ(proc.getLanePort(2), "");

    // Every lane follows lane 1.
    page.sendAllButton.onClick();
    ui_testing::drain();
    for (int lane = 0; lane < 8; ++lane)
        EXPECT_EQ(proc.getLanePort(lane), "id-a") << lane;

    // With lane 1 on the DAW only, nothing changes.
    page.deviceBoxes[0].setSelectedItemIndex(0, juce::sendNotificationSync);
    // Lane 1 is now on "DAW only", so sending to all leaves every other lane's port as it was.
    page.sendAllButton.onClick();
    ui_testing::drain();
    EXPECT_EQ(proc.getLanePort(1), "id-a");

    // A device plugged in later shows at the next check.
    devices.add(device("Synth C", "id-c"));
    // The page's periodic check lists the devices again; Synth C becomes the fourth item of every
    // box.
    page.timerCallback();
    EXPECT_EQ(page.deviceBoxes[5].getNumItems(), 4);
    EXPECT_EQ(page.deviceBoxes[5].getItemText(3), "Synth C");
}

TEST(OutputsPagePorts, ALaneThatReachesNoDeviceIsDimmedSaysWhyAndPlaysWhenTheDeviceIsBack)
{
    // A plain test with no fixture, so it redirects the preset folder itself.
    OwnConfig config;
    // The processor opens its ports through these fake devices.
    auto devices = std::make_shared<testing_support::FakeMidiDevices>(3); // A, B and C
    VelmoraProcessor proc(devices);
    // C is unplugged before lane index 2 is routed to it.
    devices->unplug("id-C");
    proc.setLanePort(0, "id-A");
    proc.setLanePort(2, "id-C"); // as a restored state whose device is not plugged in
    EditorServices services = EditorServices::none();
    // The device boxes list whatever the fake devices hold at each check; the lambda's own copy of
    // the pointer keeps them alive.
    services.listDevices = [devices] {
        juce::Array<juce::MidiDeviceInfo> list;
        for (const auto& d : devices->list())
            list.add(juce::MidiDeviceInfo(d.name, d.identifier));
        return list;
    };
    auto editor = std::make_unique<VelmoraEditor>(proc, services);
    Desk desk(*editor, 1320, 820);
    editor->showPage(3);
    auto& page = editor->outputsPage;
    auto& lane3 = page.deviceBoxes[2];
    // Moving away first makes each hover a fresh entry, so the help is set anew.
    const auto hover = [&](juce::Component& c) {
        desk.move({ 10, 10 });
        desk.move(centreOf(*editor, c));
        return editor->helpText;
    };

    // Boxes show the devices by name; a connected lane is not dimmed.
    EXPECT_EQ(shownText(page.deviceBoxes[0]), "A");
    EXPECT_EQ(page.deviceBoxes[0].getAlpha(), 1.0f);
    EXPECT_LT(lane3.getAlpha(), 1.0f) << "dimmed";
    EXPECT_TRUE(shownText(lane3).endsWith("(not connected)")) << shownText(lane3);
    // The help explains why the lane is not connected, naming the device by its identifier.
    EXPECT_TRUE(hover(lane3).startsWith("Lane 3 is not connected: the device \"id-C\" is not "
                                        "present"))
        << editor->helpText;
    // The box's tooltip is the same text as its help.
    EXPECT_EQ(lane3.getTooltip(), editor->helpText);
    ui_testing::snapshot(*editor, "editor_outputs_not_connected");

    // Plugged in: the periodic check connects it, and the message line says so.
    devices->plugIn("id-C");
    // A slot of 0 or more means the lane plays to its device, −1 that it does not.
    page.timerCallback();
    EXPECT_GE(proc.getLaneSlot(2), 0) << "the lane plays to its device";
    EXPECT_EQ(shownText(lane3), "C");
    EXPECT_EQ(lane3.getAlpha(), 1.0f);
    EXPECT_EQ(editor->flashText, "Lane 3 plays to C again");
    // Once connected, the help says the lane also plays to the device.
    EXPECT_EQ(hover(lane3), "Lane 3 also plays to C");

    // Unplugged while playing to it, then back by "Rescan ports".
    devices->unplug("id-C");
    // The check notices the device going: the slot becomes −1, the box is dimmed, and the message
    // gives the reason.
    page.timerCallback();
    EXPECT_EQ(proc.getLaneSlot(2), -1);
    EXPECT_EQ(shownText(lane3), "C (not connected)");
    EXPECT_LT(lane3.getAlpha(), 1.0f);
    EXPECT_EQ(editor->flashText, "Lane 3 is not connected: C was unplugged");
    EXPECT_TRUE(hover(lane3).startsWith("Lane 3 is not connected: C was unplugged"))
        << editor->helpText;
    devices->plugIn("id-C");
    // triggerClick posts the click asynchronously, so the drain delivers it before the checks.
    page.rescanButton.triggerClick();
    ui_testing::drain();
    EXPECT_GE(proc.getLaneSlot(2), 0);
    EXPECT_EQ(lane3.getAlpha(), 1.0f);

    // Chosen, but it does not open.
    devices->setFailing("id-B", true);
    // Index 2 is B ("DAW only", A, B); opening fails, so the lane stays unconnected and the
    // message says why.
    page.deviceBoxes[1].setSelectedItemIndex(2, juce::sendNotificationSync);
    EXPECT_EQ(proc.getLaneSlot(1), -1);
    EXPECT_EQ(shownText(page.deviceBoxes[1]), "B (not connected)");
    EXPECT_EQ(editor->flashText, "Lane 2 is not connected: B could not be opened");
    devices->setFailing("id-B", false);
    // With the failure cleared, the next check opens the device again.
    page.timerCallback();
    EXPECT_GE(proc.getLaneSlot(1), 0) << "tried again at the next check";

    // The editor is closed and pending messages drained while the processor and the fake devices
    // still exist.
    editor.reset();
    ui_testing::drain();
}
