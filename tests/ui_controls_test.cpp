// The value boxes, orbit knobs, panels, hover help and the look of the framework's buttons, in
// real windows, driven by mouse events through the window's peer and bound to the processor's
// real parameters.

#include "plugin/processor.h"
#include "tests/ui_test_support.h"
#include "ui/controls.h"
#include "ui/look_and_feel.h"
#include "ui/page.h"
#include "ui/palette.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <type_traits>

using namespace qd::vel;
using namespace qd::vel::ui;

using namespace qd::vel::ui;
using ui_testing::Desk;
using ui_testing::near;
using ui_testing::over;

namespace
{
const juce::Colour canvas{ 0xff0a0b16u };
const juce::ModifierKeys shift{ juce::ModifierKeys::shiftModifier };

struct Controls : ::testing::Test
{
    VelmoraProcessor proc;
    /** The help line the controls report to, as an editor's would; it keeps what it was told. */
    HelpLine helpLine;
    std::vector<juce::String> help;

    Controls()
    {
        helpLine.onHelp = [this](const juce::String& text) { help.push_back(text); };
    }

    float value(ParamRef ref) { return ref.valueIn(proc); }

    /** Sets a parameter from a thread that is not the message thread, as a host's automation
        does, and lets the message thread deliver the change. */
    void automate(ParamRef ref, float plain)
    {
        auto* p = &ref.of(proc);
        std::thread host([p, plain] { p->setValueNotifyingHost(p->convertTo0to1(plain)); });
        host.join();
        ui_testing::drain();
    }
};

/** A control that counts its paints, to tell which events make it draw. */
template <class Base>
struct Counting : Base
{
    using Base::Base;
    void paint(juce::Graphics& g) override
    {
        ++paints;
        Base::paint(g);
    }
    int paints = 0;
};
} // namespace

// ---- Colours with computed alpha

TEST(Palette, FractionalAlphaIsClampedAndRounded)
{
    const struct
    {
        float alpha;
        int byte;
    } cases[] = { { -0.5f, 0 },    { 0.0f, 0 },   { 0.002f, 1 }, { 0.5f, 128 },       { 0.12f, 31 },
                  { 0.999f, 255 }, { 1.0f, 255 }, { 3.0f, 255 }, { std::nanf(""), 0 } };
    for (const auto& c : cases)
    {
        const auto colour = col::withAlpha(col::lane(2), c.alpha);
        EXPECT_EQ(colour.getAlpha(), c.byte) << c.alpha;
        EXPECT_EQ(colour.withAlpha(juce::uint8(255)), col::lane(2)) << c.alpha;
    }
    EXPECT_EQ(col::lane(8), col::lane(0));
    EXPECT_EQ(col::lane(-1), col::lane(7));
}

// ---- Value boxes

TEST_F(Controls, ToggleSwitchesOnClickAndWheelAndShowsItsAccent)
{
    const ParamRef lane1On(0, LaneKey::on);
    ParamBox box(proc, helpLine, lane1On, "Lane 1", "switch the lane on or off", false);
    box.colour = col::lane(0);
    ASSERT_TRUE(box.isToggle());
    Desk desk(box, 90, 30);
    ui_testing::HostLog host(*box.param);
    const juce::Point<float> centre{ 45, 15 };
    ASSERT_EQ(value(lane1On), 1.0f); // lane 1 starts on

    auto on = ui_testing::snapshot(desk.backdrop(), "parambox_toggle_on");
    // Filled with the accent at alpha 0x38 and outlined in the accent: look at the fill below
    // the text and the left outline.
    EXPECT_PRED3(near, on.getPixelAt(45, 26),
                 over(canvas, col::lane(0).withAlpha(juce::uint8(0x38))), 3);
    EXPECT_PRED3(near, on.getPixelAt(0, 15), col::lane(0), 3);

    desk.click(centre);
    EXPECT_EQ(value(lane1On), 0.0f);
    desk.click(centre);
    EXPECT_EQ(value(lane1On), 1.0f);
    EXPECT_EQ(host.begins, 2); // every click a complete gesture
    EXPECT_EQ(host.ends, 2);

    const struct
    {
        float delta;
        float expected;
    } notches[] = {
        { 1.0f, 1.0f }, { -1.0f, 0.0f }, { 0.0f, 0.0f }, { -1.0f, 0.0f }, { 1.0f, 1.0f }
    };
    for (const auto& n : notches)
    {
        desk.wheel(centre, n.delta);
        EXPECT_EQ(value(lane1On), n.expected) << "after a notch of " << n.delta;
    }

    proc.setValue(0, LaneKey::on, 0);
    desk.leave();
    auto off = ui_testing::snapshot(desk.backdrop(), "parambox_toggle_off");
    EXPECT_PRED3(near, off.getPixelAt(45, 26), canvas, 3);
    EXPECT_PRED3(near, off.getPixelAt(0, 15), col::border, 3);
}

TEST_F(Controls, MenuBoxOffersEveryChoiceAndSetsThePickedOne)
{
    const ParamRef rate(0, LaneKey::rate);
    ParamBox box(proc, helpLine, rate, "Rate", "step length for arpeggio and pulse", true);
    ASSERT_TRUE(box.isMenu());
    Desk desk(box, 120, 50);
    ui_testing::HostLog host(*box.param);
    const juce::Point<float> centre{ 60, 33 };
    ASSERT_EQ(value(rate), 2.0f); // "1/2"

    std::vector<std::pair<juce::String, bool>> items;
    const auto menuOfChoices = box.choiceMenu();
    for (juce::PopupMenu::MenuItemIterator it(menuOfChoices); it.next();)
        items.push_back({ it.getItem().text, it.getItem().isTicked });
    const std::vector<std::pair<juce::String, bool>> expected{
        { "2", false }, { "1", false }, { "1/2", true }, { "1/4", false }, { "1/8", false }
    };
    EXPECT_EQ(items, expected);

    auto image = ui_testing::snapshot(desk.backdrop(), "parambox_menu");
    // The small triangle of a menu, 11 pixels left of the right edge, in the dim colour.
    EXPECT_PRED3(near, image.getPixelAt(109, 32), col::dim, 4);

    ASSERT_TRUE(desk.takeFocus()) << "the window never got the keyboard focus";
    // A click opens the menu; a dismissed menu changes nothing.
    desk.click(centre);
    ASSERT_TRUE(juce::PopupMenu::dismissAllActiveMenus());
    ui_testing::drain();
    EXPECT_EQ(value(rate), 2.0f);
    EXPECT_EQ(host.changes, 0);

    // Opened again, the fourth item ("1/4") is picked with the keyboard.
    desk.click(centre);
    juce::Component* menu = nullptr;
    for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
        if (auto* c = juce::Desktop::getInstance().getComponent(i); c->getName() == "menu")
            menu = c;
    ASSERT_NE(menu, nullptr);
    for (int i = 0; i < 4; ++i)
        menu->keyPressed(juce::KeyPress(juce::KeyPress::downKey));
    menu->keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
    ui_testing::drain();
    EXPECT_EQ(value(rate), 3.0f);
    EXPECT_EQ(host.begins, 1);
    EXPECT_EQ(host.ends, 1);

    // The wheel moves one choice per notch and stops at the ends.
    proc.setValue(0, LaneKey::rate, 0);
    const float deltas[] = { -1, 1, 0.5f, 1, 1, 1, 1, -1 };
    const float expectedAfter[] = { 0, 1, 2, 3, 4, 4, 4, 3 };
    for (int i = 0; i < 8; ++i)
    {
        desk.wheel(centre, deltas[i]);
        EXPECT_EQ(value(rate), expectedAfter[i]) << "notch " << i;
    }
}

TEST_F(Controls, AValueTooLongForItsBoxIsCutAtAWordAndShownWholeOnHover)
{
    // The scale box of the simple page, as wide as it is laid out there.
    ParamBox box(proc, helpLine, Global::scale, "Scale", "", true);
    Desk desk(box, 106, 44);
    const int index = box.choice->choices.indexOf("Phrygian dominant");
    ASSERT_GE(index, 0);
    proc.setValue(Global::scale, float(index));
    desk.paintNow();

    std::vector<int> value;
    for (const auto& d : ui_testing::drawnGlyphs(box))
        if (d.area.getY() > 16.0f) // below the name
            value.push_back(d.glyph);
    const auto f = font(13.5f, true);
    EXPECT_EQ(value, ui_testing::glyphsOf(juce::String::fromUTF8("Phrygian\xe2\x80\xa6"), f));
    EXPECT_TRUE(box.valueShortened());
    desk.move({ 50, 30 });
    EXPECT_EQ(help.back(), "Scale (Phrygian dominant)");

    // A value that fits is drawn whole, and hovering shows only the name.
    proc.setValue(Global::scale, float(box.choice->choices.indexOf("Dorian")));
    desk.leave();
    desk.paintNow();
    EXPECT_FALSE(box.valueShortened());
    desk.move({ 50, 30 });
    EXPECT_EQ(help.back(), "Scale");
}

TEST_F(Controls, NumberBoxesFollowDragWheelAndDoubleClick)
{
    enum Action
    {
        Drag,
        FineDrag,
        Wheel,
        DoubleClick
    };
    const struct
    {
        ParamRef ref;
        float start;
        Action action;
        float amount; // pixels upward for drags, wheel delta
        float expected;
    } cases[] = {
        // 63 steps: 2 pixels per step, 14 with Shift (rounded to whole beats by the parameter).
        { Global::chord_beats, 16, Drag, 10, 21 },
        { Global::chord_beats, 16, FineDrag, 10, 17 },
        { Global::chord_beats, 16, Drag, -6, 13 },
        { Global::chord_beats, 60, Drag, 40, 64 },
        { Global::chord_beats, 40, DoubleClick, 0, 16 },
        { Global::chord_beats, 16, Wheel, 1, 17 },
        // 7 steps: 5 pixels per step.
        { { 0, LaneKey::octave }, 0, Drag, 5, 1 },
        { { 0, LaneKey::octave }, 0, Drag, 15, 3 },
        { { 0, LaneKey::octave }, 0, Drag, -100, -3 },
        { { 0, LaneKey::octave }, 0, Wheel, 1, 1 },
        { { 0, LaneKey::octave }, 0, Wheel, -1, -1 },
        { { 0, LaneKey::octave }, 2, DoubleClick, 0, 0 },
        // 9999 steps: a notch is 1 % of the range.
        { Global::seed, 1, Wheel, 1, 101 },
        { Global::seed, 1, Drag, 10, 6 },
        // Continuous: a notch is 1 % of the range; a drag sweeps the range in 300 pixels, or in
        // 1200 with Shift.
        { Global::tempo, 60, Wheel, 1, 61.2f },
        { Global::tempo, 60, Wheel, -1, 58.8f },
        { Global::tempo, 60, Drag, 150, 120 },
        { Global::tempo, 60, Drag, -600, 20 },
        { Global::tempo, 60, FineDrag, 150, 75 },
        { Global::tempo, 97, DoubleClick, 0, 60 },
        { { 0, LaneKey::density }, 0.5f, Drag, 30, 0.6f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.ref.row().id + " from " + std::to_string(c.start));
        ParamBox box(proc, helpLine, c.ref, "Box", "", true);
        ASSERT_TRUE(box.isNumber());
        Desk desk(box, 110, 44);
        c.ref.setIn(proc, c.start);
        ui_testing::HostLog host(*box.param);
        const juce::Point<float> centre{ 55, 30 };
        switch (c.action)
        {
            case Drag: desk.dragFromTo(centre, centre.translated(0, -c.amount)); break;
            case FineDrag: desk.dragFromTo(centre, centre.translated(0, -c.amount), shift); break;
            case Wheel: desk.wheel(centre, c.amount); break;
            case DoubleClick: desk.doubleClick(centre); break;
        }
        EXPECT_NEAR(value(c.ref), c.expected, 1e-3f);
        EXPECT_EQ(host.begins, host.ends) << "every gesture the host saw begin also ended";
        EXPECT_GE(host.begins, 1);
    }
}

TEST_F(Controls, NumberBoxDrawsItsValueInADarkBox)
{
    ParamBox box(proc, helpLine, Global::tempo, "Tempo", "", true);
    Desk desk(box, 106, 44);
    auto image = ui_testing::snapshot(desk.backdrop(), "parambox_number");
    // Fill of the value box beside the text, and its outline on the left edge: dim while the
    // mouse is over it, the border colour otherwise.
    EXPECT_PRED3(near, image.getPixelAt(95, 36), juce::Colour(0xff0a0b16u), 3);
    EXPECT_PRED3(near, image.getPixelAt(0, 30), col::border, 3);
    desk.move({ 50, 30 });
    auto hovered = ui_testing::snapshot(desk.backdrop(), "parambox_number_hover");
    EXPECT_PRED3(near, hovered.getPixelAt(0, 30), col::dim, 3);
    // The name label above the box: some pixel of its row is lit by text.
    bool labelDrawn = false;
    for (int x = 0; x < 40; ++x)
        for (int y = 2; y < 15; ++y)
            labelDrawn = labelDrawn || image.getPixelAt(x, y).getBrightness() > 0.3f;
    EXPECT_TRUE(labelDrawn);
}

// ---- Knobs

TEST_F(Controls, OrbitKnobFollowsDragWheelAndDoubleClick)
{
    OrbitKnob knob(proc, helpLine, Global::density, "Density",
                   "how many notes: from a few to a lot", true);
    Desk desk(knob, 108, 140);
    ui_testing::HostLog host(*knob.param);
    const juce::Point<float> centre{ 54, 50 };
    const struct
    {
        float start;
        float up; // pixels dragged upward, or a wheel notch when `wheel`
        bool fine;
        bool wheel;
        float expected;
    } cases[] = {
        { 0.0f, 110, false, false, 0.5f }, { 0.0f, 220, false, false, 1.0f },
        { 0.0f, 400, false, false, 1.0f }, { 1.0f, -55, false, false, 0.75f },
        { 0.5f, 90, true, false, 0.6f },   { 0.5f, 1, false, true, 0.52f },
        { 0.5f, -1, false, true, 0.48f },  { 0.99f, 1, false, true, 1.0f },
        { 0.01f, -1, false, true, 0.0f },
    };
    for (const auto& c : cases)
    {
        proc.setValue(Global::density, c.start);
        if (c.wheel)
            desk.wheel(centre, c.up);
        else
            desk.dragFromTo(centre, centre.translated(0, -c.up),
                            c.fine ? shift : juce::ModifierKeys());
        EXPECT_NEAR(value(Global::density), c.expected, 1e-5f)
            << "from " << c.start << (c.wheel ? " wheel " : " drag ") << c.up;
    }
    EXPECT_EQ(host.begins, host.ends);

    proc.setValue(Global::density, 0.9f);
    desk.doubleClick(centre);
    EXPECT_NEAR(value(Global::density), 0.5f, 1e-6f);
}

TEST_F(Controls, HostAutomationMovesThePlanet)
{
    Counting<OrbitKnob> knob(proc, helpLine, Global::space, "Space", "", true);
    Desk desk(knob, 108, 140);
    // The arc runs from -2.4 radians (lower left) to +2.4 (lower right) around the knob's centre
    // (54, 3 + d/2), with d = min(140 - 36, 108) - 6 = 98; its radius leaves room for the glow
    // (1.2 planets, 14.4) above the top: 52 - 14.4.
    const float cx = 54, cy = 3 + 49, r = 37.6f;
    const auto planetAt = [&](float a) {
        return juce::Point<int>(juce::roundToInt(cx + r * std::sin(a)),
                                juce::roundToInt(cy - r * std::cos(a)));
    };

    const struct
    {
        float value;
        float angle;
        const char* image;
    } cases[] = { { 0.0f, -2.4f, "orbitknob_min" },
                  { 1.0f, 2.4f, "orbitknob_max" },
                  { 0.5f, 0.0f, "orbitknob_mid" } };
    for (const auto& c : cases)
    {
        automate(Global::space, c.value);
        auto image = ui_testing::snapshot(desk.backdrop(), c.image);
        const auto p = planetAt(c.angle);
        EXPECT_PRED3(near, image.getPixelAt(p.x, p.y), col::sun, 3) << c.value;
        EXPECT_EQ(knob.planetCentre().roundToInt(), p);
        // The part of the track beyond the value is bare, in the border colour.
        if (c.value < 1.0f)
        {
            const auto t = planetAt(2.1f);
            EXPECT_PRED3(near, ui_testing::brightestAround(image, t.x, t.y), col::border, 20);
        }
    }

    // An idle knob asks for no painting; a change from the host, by listener or only seen by
    // the poll, does. The test ticks the poll itself and counts the knob's repaint requests,
    // not the paints, whose time the X server chooses.
    knob.stopTimer();
    knob.timerCallback(); // the poll catches up with the changes above once
    desk.paintNow();
    ui_testing::RepaintRequests requests(knob);
    for (int i = 0; i < 3; ++i)
        knob.timerCallback();
    ui_testing::drain();
    EXPECT_TRUE(requests.areas().empty()) << requests.areas().size() << " requests when idle";

    automate(Global::space, 0.25f);
    ui_testing::drain();
    EXPECT_FALSE(requests.areas().empty()) << "a change the host announces is drawn";

    requests.clear();
    knob.param->setValue(0.75f); // a host writing the value without telling listeners
    knob.timerCallback();
    ui_testing::drain();
    EXPECT_FALSE(requests.areas().empty()) << "a change only the poll sees is drawn";
}

TEST_F(Controls, OrbitKnobsShowTheirPlanetsWholeGlowAtTheTopAndTheSide)
{
    // The sizes the simple page (large) and the harmony page (small) give their knobs; values
    // that put the planet at twelve o'clock and at nine o'clock, nearest the edges.
    const float top = 0.5f, left = (-juce::MathConstants<float>::halfPi + 2.4f) / 4.8f;
    const struct
    {
        bool large;
        int width;
        float value;
        juce::Point<float> outward;
    } cases[] = {
        { true, 108, top, { 0, -1 } },
        { true, 108, left, { -1, 0 } },
        { false, 204, top, { 0, -1 } },
        { false, 108, left, { -1, 0 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.large ? "large " : "small ") + juce::String(c.width) + " at "
                     + juce::String(c.value));
        OrbitKnob knob(proc, helpLine, Global::space, "Space", "", c.large);
        Desk desk(knob, c.width, 140);
        proc.setValue(Global::space, c.value);
        const auto image =
            ui_testing::snapshot(desk.backdrop(), "orbitknob_glow_" + std::to_string(&c - cases));
        const auto planet = knob.planetCentre();
        const float glow = 1.2f * (c.large ? 12.0f : 9.0f);
        // Just inside the glow's edge, away from the orbit, the glow lies over the sky, inside
        // the knob; just outside it the sky is bare.
        const auto inside = (planet + c.outward * (glow - 1.5f)).roundToInt();
        const auto outside = (planet + c.outward * (glow + 1.5f)).roundToInt();
        ASSERT_TRUE(image.getBounds().contains(inside))
            << "the glow reaches " << inside.toString() << ", outside the knob";
        EXPECT_PRED3(near, image.getPixelAt(inside.x, inside.y),
                     over(canvas, col::sun.withAlpha(juce::uint8(0x2e))), 3);
        if (image.getBounds().contains(outside))
        {
            EXPECT_PRED3(near, image.getPixelAt(outside.x, outside.y), canvas, 3);
        }
    }
}

TEST_F(Controls, SmallKnobImage)
{
    OrbitKnob knob(proc, helpLine, Global::color, "Chord colour", "", false);
    knob.colour = col::lane(3);
    Desk desk(knob, 204, 140);
    auto image = ui_testing::snapshot(desk.backdrop(), "orbitknob_small");
    const auto p = knob.planetCentre().roundToInt();
    EXPECT_PRED3(near, image.getPixelAt(p.x, p.y), col::lane(3), 3);
}

// ---- Hover help, typed ids, pages

TEST_F(Controls, HoverShowsNameAndHelpAndLeavingClearsIt)
{
    // A second help line, as a second editor's: its control reports there and nowhere else.
    HelpLine otherLine;
    std::vector<juce::String> otherHelp;
    otherLine.onHelp = [&](const juce::String& text) { otherHelp.push_back(text); };

    juce::Component row;
    ParamBox withHelp(proc, helpLine, Global::tempo, "Tempo",
                      "only when the clock is Free or the host is stopped", true);
    ParamBox withoutHelp(proc, helpLine, Global::key, "Key", "", true);
    OrbitKnob knob(proc, helpLine, Global::motion, "Motion", "how fast chords and loops change",
                   false);
    ParamBox elsewhere(proc, otherLine, { 2, LaneKey::loop }, "Lane 3 Loop", "repeats a phrase",
                       true);
    row.addAndMakeVisible(withHelp);
    row.addAndMakeVisible(withoutHelp);
    row.addAndMakeVisible(knob);
    row.addAndMakeVisible(elsewhere);
    Desk desk(row, 440, 140);
    withHelp.setBounds(0, 0, 100, 44);
    withoutHelp.setBounds(110, 0, 100, 44);
    knob.setBounds(220, 0, 100, 140);
    elsewhere.setBounds(330, 0, 100, 44);

    const struct
    {
        juce::Point<float> at;
        const char* text;
        bool otherLine;
    } cases[] = {
        { { 50, 20 }, "Tempo: only when the clock is Free or the host is stopped", false },
        { { 160, 20 }, "Key", false },
        { { 270, 50 }, "Motion: how fast chords and loops change", false },
        { { 380, 20 }, "Lane 3 Loop: repeats a phrase", true },
    };
    for (const auto& c : cases)
    {
        help.clear();
        otherHelp.clear();
        desk.move(c.at);
        auto& told = c.otherLine ? otherHelp : help;
        ASSERT_FALSE(told.empty()) << c.text;
        EXPECT_EQ(told.back(), c.text);
        EXPECT_TRUE((c.otherLine ? help : otherHelp).empty()) << c.text << " reached both lines";
        desk.move({ 50, 120 }); // empty space of the row
        EXPECT_EQ(told.back(), "") << "leaving " << c.text;
    }

    // A help line nobody listens to drops the text.
    helpLine.onHelp = nullptr;
    help.clear();
    desk.move({ 50, 20 });
    helpLine.show("nobody hears this");
    EXPECT_TRUE(help.empty());
}

// A control names its parameter by the table's typed ids: an id as text, which might name no
// parameter, does not compile.
static_assert(!std::is_constructible_v<ParamRef, const char*>);
static_assert(!std::is_constructible_v<ParamRef, juce::String>);
static_assert(!std::is_constructible_v<ParamRef, int>);
static_assert(!std::is_constructible_v<ParamBox, VelmoraProcessor&, HelpLine&, const char*,
                                       juce::String, juce::String, bool>);
static_assert(!std::is_constructible_v<OrbitKnob, VelmoraProcessor&, HelpLine&, juce::String,
                                       juce::String, juce::String, bool>);
static_assert(std::is_constructible_v<ParamBox, VelmoraProcessor&, HelpLine&, Global, juce::String,
                                      juce::String, bool>);

TEST_F(Controls, ParamRefNamesTheRowOfItsTypedId)
{
    const struct
    {
        ParamRef ref;
        const char* id;
    } cases[] = {
        { Global::run, "run" },
        { Global::link, "link" },
        { { 0, LaneKey::on }, "l1_on" },
        { { 3, LaneKey::loop_beats }, "l4_loop_beats" },
        { { 7, LaneKey::drift }, "l8_drift" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.ref.row().id, c.id);
        EXPECT_EQ(&c.ref.of(proc), proc.parameterById(c.id)) << c.id;
        c.ref.setIn(proc, c.ref.row().max);
        EXPECT_EQ(c.ref.valueIn(proc), c.ref.row().max) << c.id;
        EXPECT_EQ(proc.getValue(juce::String(c.id)), c.ref.row().max) << c.id;
    }
}

TEST_F(Controls, PageMakesOwnedVisibleControls)
{
    Page page(proc, helpLine);
    auto* box = page.make<ParamBox>(Global::key, "Key", "");
    auto* knob = page.make<OrbitKnob>(Global::density, "Density", "", false);
    auto* large = page.make<OrbitKnob>(Global::motion, "Motion", "", true);
    ASSERT_EQ(page.owned.size(), 3u);
    EXPECT_EQ(page.owned[0].get(), box);
    EXPECT_EQ(page.getNumChildComponents(), 3);
    for (juce::Component* c :
         { static_cast<juce::Component*>(box), static_cast<juce::Component*>(knob),
           static_cast<juce::Component*>(large) })
    {
        EXPECT_TRUE(c->isVisible());
        EXPECT_EQ(c->getParentComponent(), &page);
    }
    for (Bound* control :
         { static_cast<Bound*>(box), static_cast<Bound*>(knob), static_cast<Bound*>(large) })
        EXPECT_EQ(&control->helpLine, &helpLine) << control->name;
    EXPECT_TRUE(box->showName);
    EXPECT_FALSE(knob->large);
    EXPECT_TRUE(large->large);
    EXPECT_EQ(box->name, "Key");
    EXPECT_EQ(box->param, &proc.parameter(Global::key));
    EXPECT_EQ(knob->param, &proc.parameter(Global::density));
}

// ---- Panels and the framework's buttons

TEST(Look, PanelWithAndWithoutTitle)
{
    for (const juce::String title : { "Moods", "" })
    {
        struct Panel : juce::Component
        {
            juce::String title;
            void paint(juce::Graphics& g) override { panel(g, getLocalBounds(), title); }
        } part;
        part.title = title;
        Desk desk(part, 270, 120);
        auto image =
            ui_testing::snapshot(desk.backdrop(), title.isEmpty() ? "panel_plain" : "panel_titled");
        EXPECT_PRED3(near, image.getPixelAt(135, 90), juce::Colour(0xff111329u), 2);
        EXPECT_PRED3(near, image.getPixelAt(0, 60), col::border, 3);
        EXPECT_PRED3(near, image.getPixelAt(135, 0), col::border, 3);
        EXPECT_PRED3(near, image.getPixelAt(0, 0), canvas, 3) << "the corner is rounded";
        int titlePixels = 0;
        for (int x = 14; x < 100; ++x)
            for (int y = 8; y < 26; ++y)
                titlePixels += near(image.getPixelAt(x, y), juce::Colour(0xff111329u), 2) ? 0 : 1;
        if (title.isEmpty())
            EXPECT_EQ(titlePixels, 0);
        else
            EXPECT_GT(titlePixels, 20);
    }
}

TEST(Look, ToggledButtonsUseTheLooksOnColourWhateverTheirOwn)
{
    LookAndFeelVe laf;
    juce::TextButton button;
    button.setLookAndFeel(&laf);
    button.setClickingTogglesState(false);
    button.setColour(juce::TextButton::buttonColourId, juce::Colours::red);
    Desk desk(button, 110, 34);
    const juce::Colour onFill(0x4ca79cffu), onLine(0xffa79cffu);

    auto plain = ui_testing::snapshot(desk.backdrop(), "button_off");
    EXPECT_PRED3(near, plain.getPixelAt(55, 17), juce::Colours::red, 2);
    EXPECT_PRED3(near, plain.getPixelAt(55, 0), col::border, 3);

    button.setToggleState(true, juce::dontSendNotification);
    auto on = ui_testing::snapshot(desk.backdrop(), "button_on");
    EXPECT_PRED3(near, on.getPixelAt(55, 17), over(canvas, onFill), 2);
    EXPECT_PRED3(near, on.getPixelAt(55, 0), onLine, 3);
    EXPECT_PRED3(near, on.getPixelAt(1, 1), canvas, 3) << "a pill has round ends";

    desk.move({ 55, 17 });
    auto hovered = ui_testing::snapshot(desk.backdrop(), "button_on_hover");
    EXPECT_PRED3(near, hovered.getPixelAt(55, 17), over(canvas, onFill.brighter(0.1f)), 2);

    desk.down({ 55, 17 });
    auto pressed = ui_testing::snapshot(desk.backdrop(), "button_on_pressed");
    EXPECT_PRED3(near, pressed.getPixelAt(55, 17),
                 over(canvas, onFill.brighter(0.1f).darker(0.15f)), 2);
    desk.up({ 55, 17 });
    desk.leave();
    button.setLookAndFeel(nullptr);

    const struct
    {
        int height;
        float font;
    } fonts[] = { { 20, 9.6f }, { 29, 13.92f }, { 34, 14.0f }, { 60, 14.0f } };
    for (const auto& f : fonts)
    {
        const auto font = laf.getTextButtonFont(button, f.height);
        EXPECT_NEAR(font.getHeight(), f.font, 1e-4f) << f.height;
        EXPECT_TRUE(font.isBold());
    }
    EXPECT_FALSE(laf.getPopupMenuFont().isBold());
    EXPECT_EQ(laf.getPopupMenuFont().getHeight(), 14.0f);
}
