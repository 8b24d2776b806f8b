// The editor as a user sees it on the screen: every pop-up menu in the editor's colours, read back
// from the X server whichever window drew it.

#include "plugin/processor.h"
#include "tests/screen_picture.h"
#include "tests/test_support.h"
#include "tests/ui_test_support.h"
#include "tests/x_screen.h"
#include "ui/editor.h"
#include "ui/palette.h"

#include <gtest/gtest.h>

#include <map>

using namespace qd::vel;
using namespace qd::vel::ui;
using ui_testing::Desk;

namespace
{
/** Delivers messages until `done` says so; false when it did not within `seconds`, which only a
    fault makes happen. */
bool waitUntil(const std::function<bool()>& done, double seconds = 60)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;
    while (!done())
    {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return false;
        ui_testing::drain();
        juce::Thread::sleep(5);
    }
    return true;
}

juce::Rectangle<int> toRectangle(const x_screen::Area& a)
{
    return { a.x, a.y, a.width, a.height };
}

/** The colours of a screen area, 0xRRGGBB each. */
std::vector<uint32_t> coloursOf(juce::Rectangle<int> r)
{
    return x_screen::area(r.getX(), r.getY(), r.getWidth(), r.getHeight());
}

/** The colour most pixels have: a menu's background. */
uint32_t commonest(const std::vector<uint32_t>& colours)
{
    std::map<uint32_t, int> counts;
    for (auto c : colours)
        ++counts[c];
    uint32_t best = 0;
    int most = -1;
    for (auto [colour, count] : counts)
        if (count > most)
            std::tie(best, most) = std::tie(colour, count);
    return best;
}

int countNear(const std::vector<uint32_t>& colours, juce::Colour wanted)
{
    int n = 0;
    for (auto c : colours)
        n += ui_testing::near(juce::Colour(0xff000000u | c), wanted, 3) ? 1 : 0;
    return n;
}

/** The framework's component of the menu window shown at `area`, or null. */
juce::Component* menuAt(juce::Rectangle<int> area)
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = desktop.getComponent(i);
            c->getName() == "menu" && c->getScreenBounds().intersects(area))
            return c;
    return nullptr;
}

/** The screen area of the first item of the menu window at `area`. */
juce::Rectangle<int> firstItem(juce::Rectangle<int> area)
{
    if (auto* menu = menuAt(area))
        for (auto* child : menu->getChildren())
            if (child->isVisible() && !child->getBounds().isEmpty())
                return child->getScreenBounds();
    return {};
}

void click(juce::Point<int> p)
{
    x_screen::movePointer(p.x, p.y);
    x_screen::firstButton(true);
    x_screen::firstButton(false);
}

struct MenuCase
{
    const char* name;
    int page;
    std::function<juce::Component&(VelmoraEditor&)> opener;
    /** The first item opens a sub-menu when the pointer rests on it. */
    bool subMenu;
};
} // namespace

TEST(EditorLook, EveryMenuOpensInTheEditorsColours)
{
    const MenuCase cases[] = {
        { "preset", 0, [](VelmoraEditor& e) -> juce::Component& { return e.presetButton; }, true },
        { "capture", 0, [](VelmoraEditor& e) -> juce::Component& { return e.captureButton; },
          false },
        { "choice_box", 0,
          [](VelmoraEditor& e) -> juce::Component& { return *e.simplePage.boxes[1]; }, false },
        { "port_list", 3,
          [](VelmoraEditor& e) -> juce::Component& { return e.outputsPage.deviceBoxes[0]; },
          false },
    };
    const auto background = col::widget;
    const auto highlight = ui_testing::over(col::widget, col::violet.withAlpha(juce::uint8(0x59)));

    VelmoraProcessor proc;
    VelmoraEditor editor(proc);
    Desk desk(editor, 1320, 820);
    ASSERT_TRUE(desk.takeFocus()) << "a menu of a program in the background closes at once";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        editor.showPage(c.page);
        desk.paintNow();
        click(c.opener(editor).getScreenBounds().getCentre());
        ASSERT_TRUE(waitUntil([] { return !x_screen::findWindows("menu").empty(); }))
            << "no menu window appeared";

        // A hand resting on the first item lights it, and opens its sub-menu if it has one.
        const auto menuArea = toRectangle(x_screen::findWindows("menu").front());
        const auto item = firstItem(menuArea);
        ASSERT_FALSE(item.isEmpty());
        x_screen::movePointer(item.getCentreX(), item.getCentreY());
        const size_t windows = c.subMenu ? 2 : 1;
        ASSERT_TRUE(waitUntil([&] { return x_screen::findWindows("menu").size() == windows; }));

        auto shown = editor.getScreenBounds();
        for (const auto& window : x_screen::findWindows("menu"))
        {
            const auto area = toRectangle(window);
            shown = shown.getUnion(area);
            // Shown windows are painted a moment later: wait for the menu's own background.
            waitUntil(
                [&] { return commonest(coloursOf(area)) == (background.getARGB() & 0xffffff); },
                20);
            EXPECT_EQ(commonest(coloursOf(area)), background.getARGB() & 0xffffff)
                << "menu at " << area.toString();
        }
        waitUntil([&] { return countNear(coloursOf(item), highlight) > item.getWidth(); }, 20);
        EXPECT_GT(countNear(coloursOf(item), highlight), item.getWidth())
            << "the item under the pointer is lit in the editor's violet";
        screen_picture::keep(shown, juce::String("menu_") + c.name);

        juce::PopupMenu::dismissAllActiveMenus();
        ASSERT_TRUE(waitUntil([] { return x_screen::findWindows("menu").empty(); }));
    }
}

namespace
{
/** The area of `part` in the editor's window. */
juce::Rectangle<int> inWindow(VelmoraEditor& editor, juce::Component& part)
{
    return editor.getLocalArea(&part, part.getLocalBounds());
}

/** Pixels of `area` clearly brighter than the panel under them: drawn text. */
int textPixels(const juce::Image& image, juce::Rectangle<int> area)
{
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            n += image.getPixelAt(x, y).getBrightness() > col::panelFill.getBrightness() + 0.2f;
    return n;
}

/** The smallest and the largest window the editor allows. */
const int windowWidths[] = { VelmoraEditor::canvasWidth / 2, VelmoraEditor::canvasWidth * 3 / 2 };
} // namespace

TEST(EditorLook, TheOutputsPageNamesItsChannelColumn)
{
    VelmoraProcessor proc;
    VelmoraEditor editor(proc);
    Desk desk(editor, 1320, 820);
    editor.showPage(3);
    auto& page = editor.outputsPage;
    juce::Label* heading = nullptr;
    for (auto* child : page.getChildren())
        if (auto* label = dynamic_cast<juce::Label*>(child); label && label->getText() == "Channel")
            heading = label;
    ASSERT_NE(heading, nullptr) << "the channel boxes have no \"Channel\" label";

    for (int width : windowWidths)
    {
        SCOPED_TRACE(width);
        editor.setSize(width, width * VelmoraEditor::canvasHeight / VelmoraEditor::canvasWidth);
        EXPECT_TRUE(heading->isShowing());
        const auto area = heading->getBounds();
        const auto firstBox = page.channelBoxes[0]->getBounds();
        EXPECT_LE(area.getBottom(), firstBox.getY()) << "above the column";
        EXPECT_TRUE(area.getHorizontalRange().intersects(firstBox.getHorizontalRange()));
        for (auto* child : page.getChildren())
        {
            if (child == heading || !child->isVisible())
                continue;
            EXPECT_FALSE(area.intersects(child->getBounds()))
                << "covers " << child->getTitle() << " at " << child->getBounds().toString();
        }
        EXPECT_LE(heading->getFont().getStringWidthFloat("Channel"),
                  float(heading->getBorderSize().subtractedFrom(area).getWidth()));
        const auto image = ui_testing::snapshot(editor, "outputs_page_" + std::to_string(width));
        EXPECT_GT(textPixels(image, inWindow(editor, *heading)), 10) << "the label is drawn";
    }
}

namespace
{
/** Checks that the glyphs drawn inside `box` (pixels of the editor's window) are exactly those of
    `text` in `f`, each whole inside the box and inside the clip it was drawn into. */
void expectDrawnWhole(const std::vector<ui_testing::DrawnGlyph>& drawn, juce::Rectangle<int> box,
                      const juce::String& text, const juce::Font& f)
{
    std::vector<int> inBox;
    const auto area = box.toFloat().expanded(1.0f); // anti-aliasing may touch the edge
    for (const auto& d : drawn)
    {
        if (!box.toFloat().contains(d.area.getCentre()))
            continue;
        inBox.push_back(d.glyph);
        EXPECT_TRUE(area.contains(d.area)) << d.area.toString() << " leaves " << box.toString();
        EXPECT_TRUE(d.clip.expanded(1.0f).contains(d.area))
            << d.area.toString() << " is cut by the clip " << d.clip.toString();
    }
    EXPECT_EQ(inBox, ui_testing::glyphsOf(text, f)) << "\"" << text << "\" is not drawn whole";
}

/** An editor whose last capture is a file named `name`. */
struct EditorWithCapture
{
    explicit EditorWithCapture(const juce::String& name) : capture(folder.getChildFile(name))
    {
        folder.createDirectory();
        capture.replaceWithText("MThd");
        EditorServices services = EditorServices::none();
        services.captureMidi = [this](int, juce::String&) { return capture; };
        editor = std::make_unique<VelmoraEditor>(proc, services);
        editor->captureMinutes(1);
    }
    ~EditorWithCapture() { folder.deleteRecursively(); }

    juce::TemporaryFile folderName;
    const juce::File folder = folderName.getFile();
    const juce::File capture;
    VelmoraProcessor proc;
    std::unique_ptr<VelmoraEditor> editor;
};

GeneratorDisplay displayOf(bool running, bool ended, double seconds)
{
    GeneratorDisplay d{};
    d.running = running;
    d.ended = ended;
    d.seconds = seconds;
    return d;
}
} // namespace

TEST(EditorLook, TheLongestStatusAndChipShowWholeInTheSmallestAndLargestWindow)
{
    // The widest status lines: the longest session finished, or nearly over, and the fastest
    // breathing; and a day of endless play.
    const struct
    {
        const char* name;
        GeneratorDisplay display;
        float session, breath;
    } statuses[] = {
        { "finished", displayOf(false, true, 7200), 120, 12 },
        { "playing", displayOf(true, false, 7199), 120, 12 },
        { "endless", displayOf(true, false, 86399), 0, 12 },
    };
    // The longest name an export gets: a numbered one.
    EditorWithCapture with("Velmora 2026-12-31 23.59(12).mid");
    auto& editor = *with.editor;
    auto& proc = with.proc;
    const auto& capture = with.capture;
    const auto f = font(12.5f, false);

    for (int width : windowWidths)
        for (const auto& s : statuses)
        {
            SCOPED_TRACE(juce::String(width) + " " + s.name);
            editor.setSize(width, width * VelmoraEditor::canvasHeight / VelmoraEditor::canvasWidth);
            editor.readDisplay = [&s] { return s.display; };
            proc.setValue(Global::session, s.session);
            proc.setValue(Global::breath, s.breath);
            editor.timerCallback(); // the Play button and the preset's name, as when shown
            const auto drawn = ui_testing::drawnGlyphs(editor);
            ui_testing::snapshot(editor, "status_and_chip_" + std::to_string(width) + "_" + s.name);

            // The status's room: between the Play button and the preset arrows.
            const auto statusBox = juce::Rectangle<int>::leftTopRightBottom(
                editor.playButton.getRight(), 0, editor.prevButton.getX(), 64);
            expectDrawnWhole(drawn, editor.getLocalArea(&editor.backdrop, statusBox),
                             editor.statusText(), f);
            ASSERT_FALSE(editor.dragArea.isEmpty());
            expectDrawnWhole(drawn, editor.getLocalArea(&editor.backdrop, editor.dragArea),
                             "Drag " + capture.getFileName() + " into your DAW", f);
        }
}

TEST(EditorLook, ATextTooLongForItsBoxIsCutAtAWordAndShownWholeOnHover)
{
    EditorWithCapture with("Velmora the whole evening with the lights out and the windows open, "
                           "recorded on the night of the first snow.mid");
    auto& editor = *with.editor;
    const auto& capture = with.capture;
    Desk desk(editor, VelmoraEditor::canvasWidth, VelmoraEditor::canvasHeight);
    desk.paintNow();

    // The chip at its widest keeps its frame and cuts the name after a whole word.
    const auto whole = "Drag " + capture.getFileName() + " into your DAW";
    EXPECT_EQ(editor.dragArea.getWidth(), VelmoraEditor::maxChipWidth);
    const auto f = font(12.5f, false);
    std::vector<int> chipGlyphs;
    for (const auto& d : ui_testing::drawnGlyphs(editor))
        if (editor.dragArea.toFloat().contains(d.area.getCentre()))
            chipGlyphs.push_back(d.glyph);
    bool cutAtAWord = false;
    for (int end = 0; end < capture.getFileName().length(); ++end)
        if (capture.getFileName()[end] == ' ')
            cutAtAWord |= chipGlyphs
                          == ui_testing::glyphsOf("Drag " + capture.getFileName().substring(0, end)
                                                      + juce::String::fromUTF8("\xe2\x80\xa6")
                                                      + " into your DAW",
                                                  f);
    EXPECT_TRUE(cutAtAWord) << "the chip shows " << chipGlyphs.size() << " glyphs";

    // Hovering the chip shows the whole text in the help line; leaving it clears the line.
    desk.move(editor.dragArea.getCentre().toFloat());
    EXPECT_EQ(editor.helpText, whole);
    desk.paintNow();
    screen_picture::keep(editor.getScreenBounds(), "editor_long_chip_hovered");
    desk.move({ 600.0f, 40.0f }); // onto the preset button
    desk.move({ 700.0f, 805.0f });
    EXPECT_EQ(editor.helpText, "");

    // A message longer than its line is cut too, and whole in the line's tooltip.
    const juce::String message =
        "Saved "
        + with.folder.getChildFile(juce::String::repeatedString("a long folder name ", 8))
              .getChildFile(capture.getFileName())
              .getFullPathName();
    editor.flash(message);
    desk.paintNow();
    EXPECT_TRUE(editor.messageShown.shortened);
    EXPECT_EQ(editor.backdrop.tooltipAt(editor.messageArea.getCentre().withX(100)), message);
    EXPECT_EQ(editor.backdrop.tooltipAt({ 600, 30 }), "");
}

namespace
{
/** Sets every parameter to the value whose text is widest in a value box's font. */
void widestValues(VelmoraProcessor& proc)
{
    const auto f = font(13.5f, true);
    for (auto* p : proc.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(p);
        if (ranged == nullptr)
            continue;
        const int steps = juce::jlimit(2, 400, ranged->getNumSteps());
        float best = 0, widest = -1;
        for (int i = 0; i < steps; ++i)
        {
            const float v = float(i) / float(steps - 1);
            if (const float w = f.getStringWidthFloat(ranged->getText(v, 1024)); w > widest)
                std::tie(best, widest) = std::tie(v, w);
        }
        ranged->setValueNotifyingHost(best);
    }
}

/** Where the framework cut a text short with its own "...": three dots in a row. */
std::vector<juce::Rectangle<float>> cutShort(const std::vector<ui_testing::DrawnGlyph>& drawn)
{
    std::vector<juce::Rectangle<float>> cuts;
    int dots = 0;
    for (const auto& d : drawn)
    {
        dots = d.glyph == ui_testing::glyphsOf(".", d.font).front() ? dots + 1 : 0;
        if (dots == 3)
            cuts.push_back(d.area);
    }
    return cuts;
}
} // namespace

TEST(EditorLook, EveryPageDrawsItsWidestTextsWhole)
{
    VelmoraProcessor proc;
    widestValues(proc);
    // A user's preset name as long as one may be.
    const auto presetName =
        juce::String("An evening by the lake with the windows open and the first snow "
                     "falling on the dark water at last")
            .substring(0, PresetLibrary::maxNameLength);
    ASSERT_TRUE(proc.saveUserPreset(presetName).existsAsFile());
    VelmoraEditor editor(proc);
    // The simple page lists the presets of the current one's kind: the user's.
    ASSERT_EQ(editor.simplePage.getNumRows(), 1);
    for (int width : windowWidths)
        for (int page = 0; page < 4; ++page)
        {
            SCOPED_TRACE("page " + std::to_string(page) + " at " + std::to_string(width));
            editor.setSize(width, width * VelmoraEditor::canvasHeight / VelmoraEditor::canvasWidth);
            editor.showPage(page);
            editor.timerCallback();
            ui_testing::snapshot(editor, "widest_page" + std::to_string(page) + "_"
                                             + std::to_string(width));
            const auto drawn = ui_testing::drawnGlyphs(editor);
            for (const auto& d : drawn)
                EXPECT_TRUE(d.clip.expanded(1.0f).contains(d.area))
                    << d.area.toString() << " is cut by the clip " << d.clip.toString();
            for (const auto& cut : cutShort(drawn))
                ADD_FAILURE() << "a text is cut short at " << cut.toString();
            EXPECT_EQ(editor.presetButton.getTooltip(), presetName)
                << "the shortened name is whole on hover";
            EXPECT_EQ(editor.simplePage.getTooltipForRow(0), presetName);
        }
}
