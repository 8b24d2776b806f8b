// The orbit view in a real window: orbit geometry and the hit test, sparks from the note queue
// and from a playing processor, hover and click, what it draws, and that it draws only when
// something changed.

#include "plugin/processor.h"
#include "tests/ui_test_support.h"
#include "ui/controls.h"
#include "ui/editor.h"
#include "ui/orbit_view.h"
#include "ui/palette.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>

using namespace qd::vel;
using namespace qd::vel::ui;

using namespace qd::vel::ui;
using ui_testing::Desk;
using ui_testing::near;

namespace
{
const juce::Colour canvas{ 0xff0a0b16u };

struct OrbitView : ::testing::Test
{
    VelmoraProcessor proc;
    /** The help line the view reports to, as an editor's would; it keeps what it was told. */
    HelpLine helpLine;
    std::vector<juce::String> help;

    OrbitView()
    {
        helpLine.onHelp = [this](const juce::String& text) { help.push_back(text); };
    }

    /** Switches exactly these lanes (0..7) on. */
    void lanesOn(std::initializer_list<int> lanes)
    {
        for (int i = 0; i < qd::vel::numLanes; ++i)
            proc.setValue(i, LaneKey::on, 0);
        for (int i : lanes)
            proc.setValue(i, LaneKey::on, 1);
    }

    /** Notes as the audio thread would queue them, read by the view instead of the
        processor's own queue (see `use`). */
    ViewNoteQueue notes;

    void use(VelmoraView& view)
    {
        view.nextNote = [this](ViewNote& n) { return notes.pop(n); };
    }

    void push(int lane, int note, int velocity)
    {
        ASSERT_TRUE(notes.push({ lane, note, velocity }));
    }
};

double now()
{
    return juce::Time::getMillisecondCounterHiRes() * 0.001;
}
} // namespace

// A 436 x 436 view has its centre at (218, 218) and an outer radius R of 436 / 2 - 18 = 200.

TEST_F(OrbitView, OrbitRadiiFollowTheRankAmongLanesThatAreOn)
{
    VelmoraView view(proc, helpLine);
    view.setSize(436, 436);
    ASSERT_EQ(view.outerRadius(), 200.0);
    const struct
    {
        std::initializer_list<int> on;
        std::map<int, double> radii; // lane -> fraction of R
    } cases[] = {
        { {}, {} },
        { { 0 }, { { 0, 0.6 } } },
        { { 6 }, { { 6, 0.6 } } },
        { { 0, 1 }, { { 0, 0.34 }, { 1, 0.98 } } },
        { { 0, 1, 2 }, { { 0, 0.34 }, { 1, 0.66 }, { 2, 0.98 } } },
        { { 1, 4 }, { { 1, 0.34 }, { 4, 0.98 } } },
        { { 0, 1, 2, 3, 4, 5, 6, 7 },
          { { 0, 0.34 }, { 1, 0.34 + 0.64 / 7 }, { 3, 0.34 + 0.64 * 3 / 7 }, { 7, 0.98 } } },
    };
    for (const auto& c : cases)
    {
        lanesOn(c.on);
        for (int lane = 0; lane < qd::vel::numLanes; ++lane)
        {
            const auto it = c.radii.find(lane);
            const bool on = std::find(c.on.begin(), c.on.end(), lane) != c.on.end();
            EXPECT_EQ(view.laneOn(lane), on);
            if (it != c.radii.end())
            {
                EXPECT_NEAR(view.orbitRadius(lane), it->second * 200.0, 1e-9) << lane;
            }
            else if (!on)
            {
                EXPECT_EQ(view.orbitRadius(lane), -1.0) << lane;
            }
        }
    }
}

TEST_F(OrbitView, HitTestReachesJustUnderTenUnitsAndAClickOpensThatLane)
{
    VelmoraView view(proc, helpLine);
    std::vector<int> clicked;
    view.onLaneClicked = [&](int lane) { clicked.push_back(lane); };
    Desk desk(view, 436, 436);

    lanesOn({ 0 }); // one orbit, radius 0.6 R = 120
    const struct
    {
        float dx, dy; // from the centre
        int lane;
    } cases
        [] = {
            { 0, -120, 0 },  { 0, -129.9f, 0 }, { 0, -130, -1 }, { 0, -110.1f, 0 },
            { 0, -110, -1 }, { 129.9f, 0, 0 },  { -130, 0, -1 }, { 0, 0, -1 },
            { 72, 96, 0 }, // 3-4-5: exactly on the orbit along a diagonal
        };
    for (const auto& c : cases)
        EXPECT_EQ(view.laneAt({ 218 + c.dx, 218 + c.dy }), c.lane) << c.dx << "," << c.dy;

    // Lanes 2 and 5: lane 2 takes rank 0 (0.34 R = 68), lane 5 rank 1 (0.98 R = 196).
    lanesOn({ 1, 4 });
    EXPECT_EQ(view.laneAt({ 218, 218 - 196 }), 4);
    EXPECT_EQ(view.laneAt({ 218 + 68, 218 }), 1);
    EXPECT_EQ(view.laneAt({ 218 + 130, 218 }), -1);
    desk.click({ 218, 218 - 196 });
    desk.click({ 218 + 68, 218 });
    desk.click({ 218 + 130, 218 }); // between the orbits: nothing
    EXPECT_EQ(clicked, (std::vector<int>{ 4, 1 }));

    lanesOn({});
    EXPECT_EQ(view.laneAt({ 218, 218 - 120 }), -1);
    desk.click({ 218, 218 - 120 });
    EXPECT_EQ(clicked.size(), 2u);
}

TEST_F(OrbitView, SparksTakeSizeLifeAndPlaceFromTheirNote)
{
    VelmoraView view(proc, helpLine);
    use(view);
    view.setSize(436, 436);
    push(0, 60, 127);
    push(3, 48, 0);
    push(7, 71, 64);
    push(8, 60, 100); // no such lane
    push(-1, 60, 100);
    push(2, 0, 90);
    const double before = now();
    view.timerCallback();
    ASSERT_EQ(view.sparks.size(), 4u);

    const struct
    {
        int lane;
        float offset, size, life;
    } expected[] = {
        { 0, 0.0f, 8.0f, 5.0f }, // 60 mod 24 = 12: on the orbit
        { 3, -7.2f, 3.0f, 2.0f },
        { 7, (71 % 24 - 12) * 0.6f, 3.0f + 5.0f * 64 / 127, 2.0f + 3.0f * 64 / 127 },
        { 2, -7.2f, 3.0f + 5.0f * 90 / 127, 2.0f + 3.0f * 90 / 127 },
    };
    for (size_t i = 0; i < 4; ++i)
    {
        const auto& s = view.sparks[i];
        EXPECT_EQ(s.lane, expected[i].lane);
        EXPECT_NEAR(s.offset, expected[i].offset, 1e-5f);
        EXPECT_NEAR(s.size, expected[i].size, 1e-5f);
        EXPECT_NEAR(s.life, expected[i].life, 1e-5f);
        // Stopped, every phase is 0: the spark sits at twelve o'clock, jittered a little.
        EXPECT_LE(std::abs(s.angle), 0.03f);
        EXPECT_GE(s.born, before);
        EXPECT_LE(s.born, now());
    }

    // A spark dies once it is older than its life, not before.
    view.sparks[0].born = now() - 5.2; // life 5
    view.sparks[1].born = now() - 1.9; // life 2
    view.sparks[2].born = now() - 4.0; // life about 3.5
    view.timerCallback();
    ASSERT_EQ(view.sparks.size(), 2u);
    EXPECT_EQ(view.sparks[0].lane, 3);
    EXPECT_EQ(view.sparks[1].lane, 2);
}

TEST_F(OrbitView, AtMostFourHundredSparksTheOldestGoFirst)
{
    VelmoraView view(proc, helpLine);
    use(view);
    view.setSize(436, 436);
    for (int i = 0; i < 50; ++i)
        push(1, 60, 0);
    for (int i = 0; i < 400; ++i)
        push(1, 48 + i % 24, 127);
    view.timerCallback();
    ASSERT_EQ(view.sparks.size(), VelmoraView::maxSparks);
    for (const auto& s : view.sparks)
        ASSERT_EQ(s.size, 8.0f) << "the 50 oldest sparks, of velocity 0, were dropped";
    EXPECT_NEAR(view.sparks.front().offset, -7.2f, 1e-5f); // note 48, the first of the 400

    // More notes push the oldest out again, one for one.
    for (int i = 0; i < 10; ++i)
        push(2, 61, 64);
    view.timerCallback();
    ASSERT_EQ(view.sparks.size(), VelmoraView::maxSparks);
    EXPECT_EQ(view.sparks.back().lane, 2);
    EXPECT_NEAR(view.sparks.front().offset, -1.2f, 1e-5f); // note 58, the 11th of the 400
}

TEST_F(OrbitView, APlayingProcessorSparksEveryNoteOnOfItsLanes)
{
    VelmoraView view(proc, helpLine);
    Desk desk(view, 520, 520);
    constexpr int block = 400; // four blocks make one 30 Hz frame at 48 kHz
    proc.setPlayConfigDetails(0, 2, 48000, block);
    proc.prepareToPlay(48000, block);
    proc.setValue(Global::density, 1.0f);
    proc.setValue(Global::preview, 0); // the sound is not looked at here
    proc.setValue(Global::run, 1);

    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    std::map<int, int> laneOfChannel;
    for (int lane = 0; lane < qd::vel::numLanes; ++lane)
        laneOfChannel[int(proc.getValue(lane, LaneKey::channel))] = lane;

    std::multiset<std::pair<int, float>> played, sparked; // lane, spark size
    for (int frame = 0; frame < 30 * 8; ++frame)
    {
        for (int b = 0; b < 4; ++b)
        {
            buffer.clear();
            midi.clear();
            proc.processBlock(buffer, midi);
            for (const auto m : midi)
            {
                const auto msg = m.getMessage();
                if (msg.isNoteOn())
                    played.insert({ laneOfChannel.at(msg.getChannel()),
                                    3.0f + 5.0f * float(msg.getVelocity()) / 127.0f });
            }
        }
        const double tick = now();
        view.timerCallback();
        for (const auto& s : view.sparks)
            if (s.born >= tick) // born in this frame
            {
                sparked.insert({ s.lane, s.size });
                EXPECT_TRUE(view.laneOn(s.lane));
            }
    }
    ASSERT_GT(played.size(), 10u) << "eight seconds of music play notes";
    EXPECT_EQ(sparked, played);

    const auto display = proc.getDisplay();
    ASSERT_TRUE(display.running);
    desk.paintNow();
    auto image = ui_testing::snapshot(desk.backdrop(), "orbit_view_playing");
    // Every planet that is on sits on its orbit at its loop phase, in its opaque colour, unless
    // a spark or another planet lies over it.
    int planetsSeen = 0;
    for (int lane = 0; lane < qd::vel::numLanes; ++lane)
    {
        if (!view.laneOn(lane))
            continue;
        const double a = display.lanePhase[lane] * 6.283185307179586;
        const double r = view.orbitRadius(lane);
        const auto p =
            juce::Point<double>(260 + r * std::sin(a), 260 - r * std::cos(a)).roundToInt();
        planetsSeen += near(image.getPixelAt(p.x, p.y), col::lane(lane), 12) ? 1 : 0;
    }
    EXPECT_GE(planetsSeen, 2);
}

TEST_F(OrbitView, HoverHighlightsAnOrbitNamesItsLaneAndLeavingClearsIt)
{
    VelmoraView view(proc, helpLine);
    Desk desk(view, 436, 436);
    lanesOn({ 1, 4 });
    proc.setValue(4, LaneKey::role, 2);
    proc.setValue(4, LaneKey::channel, 11);

    desk.move({ 218, 300 }); // inside, on no orbit
    ASSERT_FALSE(help.empty());
    EXPECT_EQ(help.back(), "The velmora: one orbit per lane, each planet travels at its lane's "
                           "loop length. Click an orbit to edit that lane.");
    EXPECT_EQ(view.hoverLane, -1);

    desk.move({ 218 + 196, 218 });
    EXPECT_EQ(view.hoverLane, 4);
    EXPECT_EQ(view.laneCaption(4), "Lane 5  Melody  ch 11");
    auto hovered = ui_testing::snapshot(desk.backdrop(), "orbit_view_hover");
    desk.leave();
    EXPECT_EQ(view.hoverLane, -1);
    EXPECT_EQ(help.back(), "");
    auto plain = ui_testing::snapshot(desk.backdrop(), "orbit_view_stopped");

    // The hovered ring is drawn brighter and wider than the others: compare the ring of lane 5
    // at nine o'clock in both images, and look for the caption at the bottom.
    const auto ring = [](const juce::Image& im) {
        float sum = 0;
        for (int x = 218 - 198; x <= 218 - 194; ++x)
            sum += im.getPixelAt(x, 218).getBrightness();
        return sum;
    };
    EXPECT_GT(ring(hovered), ring(plain) * 1.5f);
    const auto captionPixels = [](const juce::Image& im) {
        int n = 0;
        for (int x = 100; x < 336; ++x)
            for (int y = 436 - 24; y < 436; ++y)
                n += im.getPixelAt(x, y).getBrightness() > 0.6f ? 1 : 0;
        return n;
    };
    EXPECT_GT(captionPixels(hovered), 30);
    EXPECT_EQ(captionPixels(plain), 0);

    // The caption follows the lane's role and channel.
    const struct
    {
        float role, channel;
        const char* caption;
    } captions[] = { { 0, 1, "Lane 2  Drone  ch 1" },
                     { 6, 16, "Lane 2  Pulse  ch 16" },
                     { 3, 9, "Lane 2  Arp  ch 9" } };
    for (const auto& c : captions)
    {
        proc.setValue(1, LaneKey::role, c.role);
        proc.setValue(1, LaneKey::channel, c.channel);
        EXPECT_EQ(view.laneCaption(1), c.caption);
    }
}

TEST_F(OrbitView, TheSunShowsKeyAndScale)
{
    const struct
    {
        int key, scale;
        const char* text;
    } cases[] = { { 2, 2, "D dorian" },
                  { 0, 0, "C major" },
                  { 11, 15, "B lydian augmented" },
                  { 3, 99, "Eb lydian augmented" },
                  { -1, 1, "B natural minor" },
                  { 14, -3, "D major" } };
    for (const auto& c : cases)
        EXPECT_EQ(VelmoraView::keyAndScale(c.key, c.scale), c.text);
}

TEST_F(OrbitView, StoppedViewDrawsSkySunAndPlanets)
{
    VelmoraView view(proc, helpLine);
    Desk desk(view, 436, 436);
    lanesOn({ 0, 2, 5 });
    const auto image = ui_testing::snapshot(desk.backdrop(), "orbit_view_three_lanes");
    const float sunR = 0.15f * 200;
    // The sky at the corners, outside the glow around the orbits.
    for (const auto& p : { juce::Point<int>(2, 2), juce::Point<int>(433, 2),
                           juce::Point<int>(2, 433), juce::Point<int>(433, 433) })
        EXPECT_PRED3(near, image.getPixelAt(p.x, p.y), canvas, 3) << p.toString();
    // The sun's disc above the chord label.
    EXPECT_PRED3(near, image.getPixelAt(218, juce::roundToInt(218 - 0.85f * sunR)), col::sun, 3);
    // Stopped, every planet waits at twelve o'clock of its orbit, at its smallest (6 units).
    for (int lane : { 0, 2, 5 })
    {
        const int y = juce::roundToInt(218 - view.orbitRadius(lane));
        EXPECT_PRED3(near, image.getPixelAt(218, y), col::lane(lane), 3) << lane;
    }

    // With no lane on, nothing orbits and the sun still shines.
    lanesOn({});
    const auto empty = ui_testing::snapshot(desk.backdrop(), "orbit_view_no_lanes");
    EXPECT_PRED3(near, empty.getPixelAt(218, juce::roundToInt(218 - 0.85f * sunR)), col::sun, 3);
    EXPECT_FALSE(near(empty.getPixelAt(218, juce::roundToInt(218 - view.outerRadius() * 0.34)),
                      col::lane(0), 30));
}

TEST_F(OrbitView, SparksAreDrawnInTheirLanesColourAndFade)
{
    VelmoraView view(proc, helpLine);
    use(view);
    Desk desk(view, 436, 436);
    lanesOn({ 0, 1 });
    push(1, 60, 127);
    view.timerCallback();
    ASSERT_EQ(view.sparks.size(), 1u);
    view.sparks[0].angle = 3.14159265f; // six o'clock, away from the planets
    const int y = juce::roundToInt(218 + view.orbitRadius(1));
    // Its age is read from the real clock as it is drawn: born now, however long the machine
    // took to get here.
    view.sparks[0].born = now();
    auto fresh = ui_testing::snapshot(desk.backdrop(), "orbit_view_spark");
    // Newly born: the core (alpha 0.9 over its halo) shows the lane's colour.
    EXPECT_PRED3(near, fresh.getPixelAt(218, y), col::lane(1), 25);
    view.sparks[0].born = now() - 4.5; // nearly gone
    auto old = ui_testing::snapshot(desk.backdrop(), "orbit_view_spark_old");
    EXPECT_LT(old.getPixelAt(218, y).getBrightness(), 0.25f);
    // A spark of a lane switched off is not drawn.
    view.sparks[0].born = now();
    lanesOn({ 0 });
    auto off = ui_testing::snapshot(desk.backdrop(), "orbit_view_spark_lane_off");
    EXPECT_LT(off.getPixelAt(218, y).getBrightness(), 0.25f);
}

// Counted as the repaint requests the view makes on each tick, which is what the view decides;
// when the X server gets round to painting them is no part of it.
TEST_F(OrbitView, RepaintsOnlyWhenSomethingOnScreenChanged)
{
    VelmoraView view(proc, helpLine);
    use(view);
    view.stopTimer(); // the test ticks it
    Desk desk(view, 300, 300);
    view.timerCallback();
    desk.paintNow(); // the view as shown, before counting
    ui_testing::RepaintRequests requests(view);
    const auto tick = [&] {
        requests.clear();
        view.timerCallback();
        ui_testing::drain();
        return int(requests.areas().size());
    };

    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(tick(), 0) << "a stopped view with no sparks draws nothing";

    proc.setValue(Global::key, 5);
    EXPECT_GE(tick(), 1) << "a new key is drawn";
    EXPECT_EQ(tick(), 0);

    push(0, 60, 127);
    EXPECT_GE(tick(), 1) << "a new spark is drawn";
    EXPECT_GE(tick(), 1) << "living sparks fade frame by frame";

    view.sparks[0].born = now() - 10;
    EXPECT_GE(tick(), 1) << "the last spark goes: one more frame wipes it";
    EXPECT_EQ(tick(), 0);
    EXPECT_EQ(tick(), 0);
}

TEST_F(OrbitView, ThePluginEditorHoldsTheViewAndTheFiveShapeKnobs)
{
    std::unique_ptr<juce::AudioProcessorEditor> editor(proc.createEditor());
    ASSERT_NE(editor, nullptr);
    std::vector<VelmoraView*> views;
    std::vector<juce::String> knobs;
    // What the editor shows when it opens: its simple page, not the hidden advanced pages.
    std::function<void(juce::Component&)> walk = [&](juce::Component& c) {
        if (&c != editor.get() && !c.isVisible())
            return;
        if (auto* v = dynamic_cast<VelmoraView*>(&c))
            views.push_back(v);
        if (auto* k = dynamic_cast<OrbitKnob*>(&c))
            knobs.push_back(k->name + (k->param != nullptr ? "" : " (unbound)"));
        for (auto* child : c.getChildren())
            walk(*child);
    };
    walk(*editor);
    EXPECT_EQ(views.size(), 1u);
    EXPECT_EQ(knobs,
              (std::vector<juce::String>{ "Density", "Motion", "Space", "Brightness", "Tension" }));
    ui_testing::snapshot(*editor, "plugin_editor");

    // The view reports to the editor's own help line, which the editor listens to.
    auto* velmoraEditor = dynamic_cast<VelmoraEditor*>(editor.get());
    ASSERT_NE(velmoraEditor, nullptr);
    EXPECT_EQ(&views[0]->helpLine, &velmoraEditor->helpLine);
    EXPECT_TRUE(velmoraEditor->helpLine.onHelp);
}

// ---- The picture, frame after frame

namespace
{
constexpr double twoPi = 6.283185307179586;

juce::Rectangle<float> circle(float cx, float cy, float radius)
{
    return { cx - radius, cy - radius, 2.0f * radius, 2.0f * radius };
}

/** The whole frame drawn from scratch, every part straight onto the canvas in the order the
    picture is defined: the sky, then each lane's orbit and planet, the sparks, the sun and the
    hover caption. The view may draw it however it likes; its frames must look like this. */
void drawWholeFrame(juce::Graphics& g, const VelmoraView& view, const GeneratorDisplay& display,
                    double now)
{
    auto& proc = view.proc;
    const float w = float(view.getWidth());
    const float h = float(view.getHeight());
    const float cx = w / 2.0f, cy = h / 2.0f;

    g.fillAll(canvas);
    juce::Random rng(42);
    for (int i = 0; i < 260; ++i)
    {
        const float u1 = rng.nextFloat(), u2 = rng.nextFloat(), u3 = rng.nextFloat();
        const float u4 = rng.nextFloat(), u5 = rng.nextFloat();
        const float s = 0.6f + 1.4f * u3;
        g.setColour(col::withAlpha(juce::Colours::white, 0.05f + 0.25f * u4 * u5));
        g.fillEllipse(u1 * w, u2 * h, s, s);
    }
    const float outer = std::min(w, h) / 2.0f - 18.0f;
    if (outer > 0.0f)
    {
        g.setGradientFill(juce::ColourGradient(juce::Colour(0x12a79cffu), cx, cy,
                                               juce::Colour(0x000a0b16u), cx + outer, cy, true));
        g.fillEllipse(circle(cx, cy, outer));
    }

    const auto at = [cx, cy](double radius, double angle) {
        return juce::Point<float>(float(cx + radius * std::sin(angle)),
                                  float(cy - radius * std::cos(angle)));
    };
    for (int j = 0; j < qd::vel::numLanes; ++j)
    {
        if (!view.laneOn(j))
            continue;
        const float r = float(view.orbitRadius(j));
        const juce::Colour lane = col::lane(j);
        const bool hovered = j == view.hoverLane;
        g.setColour(lane.withAlpha(juce::uint8(hovered ? 0x80 : 0x2e)));
        g.drawEllipse(circle(cx, cy, r), hovered ? 1.6f : 1.0f);
        const float level = juce::jlimit(0.0f, 1.0f, display.laneActivity[j]);
        const float s = 6.0f + 7.0f * level;
        const auto planet = at(r, double(display.lanePhase[j]) * twoPi);
        g.setColour(col::withAlpha(lane, 0.12f + 0.2f * level));
        g.fillEllipse(juce::Rectangle<float>(3.0f * s, 3.0f * s).withCentre(planet));
        g.setColour(lane.withAlpha(juce::uint8(255)));
        g.fillEllipse(juce::Rectangle<float>(s, s).withCentre(planet));
    }

    for (const auto& spark : view.sparks)
    {
        const float t = float((now - spark.born) / double(spark.life));
        if (t >= 1.0f || !view.laneOn(spark.lane))
            continue;
        const float fade = (1.0f - t) * (1.0f - t);
        const float z = (1.0f + 0.6f * t) * spark.size;
        const auto p = at(view.orbitRadius(spark.lane) + double(spark.offset), double(spark.angle));
        const juce::Colour colour = col::lane(spark.lane);
        g.setColour(col::withAlpha(colour, 0.25f * fade));
        g.fillEllipse(juce::Rectangle<float>(2.6f * z, 2.6f * z).withCentre(p));
        g.setColour(col::withAlpha(colour, 0.9f * fade));
        g.fillEllipse(juce::Rectangle<float>(z, z).withCentre(p));
    }

    const float sunR = 0.15f * outer;
    if (proc.getValue(Global::breath) > 0.5f)
    {
        g.setColour(col::withAlpha(juce::Colour(0xfff2c878u), 0.1f + 0.1f * display.breathLevel));
        g.fillEllipse(circle(cx, cy, (1.35f + 0.35f * display.breathLevel) * sunR));
    }
    if (sunR > 0.0f)
    {
        g.setGradientFill(juce::ColourGradient(juce::Colour(0xfff4d393u), cx, cy,
                                               juce::Colour(0x00f2c878u), cx + 1.9f * sunR, cy,
                                               true));
        g.fillEllipse(circle(cx, cy, 1.9f * sunR));
    }
    g.setColour(col::sun);
    g.fillEllipse(circle(cx, cy, sunR));
    if (display.running)
    {
        juce::Path ring;
        ring.addCentredArc(cx, cy, sunR + 7.0f, sunR + 7.0f, 0.0f, 0.0f,
                           display.chordProgress * float(twoPi), true);
        g.setColour(juce::Colour(0x99f2c878u));
        g.strokePath(ring, juce::PathStrokeType(2.0f, juce::PathStrokeType::curved,
                                                juce::PathStrokeType::rounded));
    }
    g.setColour(canvas);
    g.setFont(font(0.55f * sunR, true));
    g.drawText(display.running ? juce::String(display.chordName) : juce::String("rest"),
               juce::Rectangle<int>(juce::roundToInt(cx - sunR),
                                    juce::roundToInt(cy - 0.62f * sunR),
                                    juce::roundToInt(2.0f * sunR), juce::roundToInt(sunR)),
               juce::Justification::centred, false);
    g.setFont(font(std::max(10.0f, 0.22f * sunR), false));
    g.drawFittedText(VelmoraView::keyAndScale(int(proc.getValue(Global::key)),
                                              int(proc.getValue(Global::scale))),
                     juce::Rectangle<int>(
                         juce::roundToInt(cx - 0.8f * sunR), juce::roundToInt(cy + 0.17f * sunR),
                         juce::roundToInt(1.6f * sunR), juce::roundToInt(0.5f * sunR)),
                     juce::Justification::centred, 1, 0.6f);

    if (view.hoverLane >= 0)
    {
        const int captionH = std::min(view.getHeight(), 24);
        g.setColour(col::text);
        g.setFont(font(13.0f, false));
        g.drawText(view.laneCaption(view.hoverLane),
                   juce::Rectangle<int>(0, view.getHeight() - captionH, view.getWidth(), captionH),
                   juce::Justification::centred, false);
    }
}

/** Where two pictures differ by more than `tolerance` in any channel. */
struct Difference
{
    int pixels = 0, worst = 0;
    juce::Point<int> first;
};

Difference compare(const juce::Image& a, const juce::Image& b, int tolerance)
{
    Difference d;
    const juce::Image::BitmapData pa(a, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData pb(b, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
        {
            const auto ca = pa.getPixelColour(x, y), cb = pb.getPixelColour(x, y);
            const int diff = std::max(
                { std::abs(ca.getRed() - cb.getRed()), std::abs(ca.getGreen() - cb.getGreen()),
                  std::abs(ca.getBlue() - cb.getBlue()), std::abs(ca.getAlpha() - cb.getAlpha()) });
            if (diff > tolerance && d.pixels++ == 0)
                d.first = { x, y };
            d.worst = std::max(d.worst, diff);
        }
    return d;
}

void keep(const juce::Image& image, const juce::String& name)
{
    const juce::File folder(VELMORA_ARTEFACT_DIR);
    folder.createDirectory();
    juce::FileOutputStream out(folder.getChildFile(name + ".png"));
    out.setPosition(0);
    out.truncate();
    juce::PNGImageFormat().writeImageToStream(image, out);
}

juce::MouseEvent mouseAt(VelmoraView& view, juce::Point<float> p)
{
    const auto time = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), p, {},
                            juce::MouseInputSource::defaultPressure, 0, 0, 0, 0, &view, &view, time,
                            p, time, 0, false);
}
} // namespace

// The view is painted as a window would paint it: once whole, and then, after each tick, only
// where the view asked to be repainted. After every tick the picture on that canvas must be the
// whole frame drawn from scratch, so nothing the view keeps from earlier frames shows through
// and nothing that moved leaves a trail. Time and the display record are the test's own.
TEST_F(OrbitView, EveryFrameLooksAsIfDrawnWhole)
{
    constexpr int width = 330, height = 290, tolerance = 2;
    for (const float scale : { 1.0f, 2.0f })
    {
        SCOPED_TRACE("scale " + std::to_string(scale));
        VelmoraView view(proc, helpLine);
        use(view);
        view.stopTimer(); // the test ticks it
        GeneratorDisplay display;
        double time = 1000.0;
        view.readDisplay = [&display] { return display; };
        view.clock = [&time] { return time; };
        juce::Component window; // stands for the window: it takes the repaint requests
        window.setSize(width, height);
        window.addAndMakeVisible(view);
        window.setVisible(true);
        view.setBounds(0, 0, width, height);
        lanesOn({ 0, 1, 2, 4, 5, 7 });
        proc.setValue(Global::breath, 6);
        proc.setValue(Global::key, 2);
        proc.setValue(Global::scale, 2);

        juce::Image shown(juce::Image::ARGB, int(width * scale), int(height * scale), true);
        const auto paint = [&](const juce::RectangleList<int>& areas) {
            juce::Graphics g(shown);
            g.addTransform(juce::AffineTransform::scale(scale));
            g.reduceClipRegion(areas);
            view.paintEntireComponent(g, false);
        };
        ui_testing::RepaintRequests requests(window);
        // What the view asked for since the last paint, hover included, is painted after a tick.
        const auto tickAndCompare = [&](const std::string& step) {
            view.timerCallback();
            juce::RectangleList<int> areas;
            for (const auto& a : requests.areas())
                areas.add(a);
            requests.clear();
            paint(areas);
            juce::Image whole(juce::Image::ARGB, shown.getWidth(), shown.getHeight(), true);
            {
                juce::Graphics g(whole);
                g.addTransform(juce::AffineTransform::scale(scale));
                drawWholeFrame(g, view, display, time);
            }
            const auto d = compare(shown, whole, tolerance);
            const auto name =
                "orbit_frames_x" + juce::String(int(scale)) + "_" + juce::String(step);
            keep(shown, name);
            if (d.pixels > 0)
                keep(whole, name + "_expected");
            EXPECT_EQ(d.pixels, 0)
                << step << ": worst difference " << d.worst << ", first at " << d.first.toString();
        };

        // Playing, with sparks of every size on several lanes.
        display.running = true;
        std::strcpy(display.chordName, "Dm7");
        display.chordProgress = 0.3f;
        display.breathLevel = 0.4f;
        for (int lane = 0; lane < qd::vel::numLanes; ++lane)
        {
            display.lanePhase[lane] = 0.11f * float(lane + 1);
            display.laneActivity[lane] = 0.15f * float(lane);
        }
        push(0, 60, 127);
        push(1, 50, 0);
        push(2, 71, 90);
        push(4, 40, 30);
        push(7, 65, 110);
        push(3, 60, 100); // lane 3 is off: its spark lives but is not drawn
        view.timerCallback();
        paint(juce::RectangleList<int>(view.getLocalBounds()));
        requests.clear();
        tickAndCompare("first");

        // The next frames: planets move, the sun breathes, the chord goes on.
        for (int frame = 1; frame <= 3; ++frame)
        {
            time += 1.0 / 30;
            for (int lane = 0; lane < qd::vel::numLanes; ++lane)
                display.lanePhase[lane] += 0.004f * float(lane + 1);
            display.laneActivity[1] = 0.1f * float(frame);
            display.breathLevel += 0.01f;
            display.chordProgress += 0.01f;
            tickAndCompare("frame" + std::to_string(frame));
        }

        // Hovering an orbit brightens it and names its lane at the bottom.
        view.mouseMove(mouseAt(view, { width / 2.0f, height / 2.0f - float(view.orbitRadius(2)) }));
        ASSERT_EQ(view.hoverLane, 2);
        tickAndCompare("hover");

        // Later: a new chord, more notes; the shortest sparks die and must leave no trace.
        time += 1.5;
        std::strcpy(display.chordName, "G");
        display.chordProgress = 0.02f;
        push(5, 55, 127);
        push(2, 72, 64);
        tickAndCompare("new_chord");
        time += 0.6; // the velocity-0 spark, two seconds old, is gone
        display.lanePhase[0] += 0.05f;
        tickAndCompare("spark_gone");

        view.mouseExit(mouseAt(view, { -5.0f, -5.0f }));
        display.running = false;
        display.breathLevel = 0.9f;
        tickAndCompare("stopped");

        proc.setValue(5, LaneKey::on, 0);
        proc.setValue(Global::key, 7);
        tickAndCompare("lane_off");
        proc.setValue(Global::breath, 0);
        tickAndCompare("breath_off");

        // Without breathing, only the chord ring's tip moves on the sun, and the planets.
        display.running = true;
        tickAndCompare("playing_without_breath");
        for (int frame = 1; frame <= 3; ++frame)
        {
            time += 1.0 / 30;
            display.chordProgress += 0.013f;
            display.lanePhase[2] += 0.01f;
            tickAndCompare("chord_goes_on" + std::to_string(frame));
        }
        display.chordProgress = 0.97f;
        tickAndCompare("chord_nearly_over");
        display.chordProgress = 0.01f; // the next chord, under the same name
        tickAndCompare("chord_again");
    }
}
