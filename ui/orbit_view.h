#pragma once

// The orbit view, the instrument's face: a sun showing the current chord, key and scale, one
// orbit per lane that is on with a planet going round once per loop of its lane, and short-lived
// sparks where notes were just played. It only reads the processor.

#include "plugin/processor.h"
#include "ui/palette.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

namespace qd::vel::ui
{
class VelmoraView : public juce::Component, public juce::Timer
{
public:
    /** The star field behind the view, drawn once per size and then reused from an image. */
    class StarLayer : public juce::Component
    {
    public:
        /** Message thread. */
        void paint(juce::Graphics& g) override;
        std::function<void(juce::Graphics&)> draw;
    };

    /** One played note on screen. */
    struct LiveSpark
    {
        int lane = 0;
        float angle = 0;  // radians, clockwise from twelve o'clock
        float offset = 0; // from the lane's orbit, in view units
        float size = 0;   // core diameter at birth
        float life = 0;   // seconds
        double born = 0;  // seconds on the high-resolution millisecond clock
    };

    /** Most sparks alive at once; the oldest go first. */
    static constexpr size_t maxSparks = 400;
    /** How close to an orbit, in view units, a point must be to hit it. */
    static constexpr double hitDistance = 10.0;

    /** Starts the 30 Hz timer; hovering reports to `helpLine`, which must outlive the view.
        Message thread. */
    VelmoraView(VelmoraProcessor& p, HelpLine& helpLine);
    /** Message thread. */
    ~VelmoraView() override;

    /** Whether lane 0..7 is switched on. Message thread. */
    bool laneOn(int lane) const;
    /** The lane whose orbit passes within 10 units of `p`, or -1. Message thread. */
    int laneAt(juce::Point<float> p) const;
    /** The orbit radius of lane 0..7 at the current size, or -1 while the lane is off. Message
        thread. */
    double orbitRadius(int lane) const;
    /** Outer radius of the orbits: half the shorter side less a margin. Message thread. */
    double outerRadius() const;
    /** The sun's second line: the key and the scale's short name, e.g. "D dorian". Any thread. */
    static juce::String keyAndScale(int key, int scaleIndex);
    /** The hover caption of a lane: "Lane 3  Melody  ch 3". Message thread. */
    juce::String laneCaption(int lane) const;

    /** Takes the played notes, ages the sparks and repaints only the areas whose picture
        changed: nothing at all while the view stands still. Message thread. */
    void timerCallback() override;

    /** Framework callbacks, message thread. */
    void paint(juce::Graphics&) override;
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;
    void mouseMove(const juce::MouseEvent& e) override;
    void mouseEnter(const juce::MouseEvent& e) override;
    void mouseExit(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;

    /** Called with the lane 0..7 whose orbit was clicked. */
    std::function<void(int)> onLaneClicked;
    VelmoraProcessor& proc;
    /** The editor's help line that hovering writes to. */
    HelpLine& helpLine;
    /** Where played notes come from: the processor's note queue, or a test's own. */
    std::function<bool(ViewNote&)> nextNote;
    /** Where the generator's display record comes from: the processor's, or a test's own. */
    std::function<qd::vel::GeneratorDisplay()> readDisplay;
    /** The clock sparks are born and age by, in seconds: the high-resolution millisecond
        clock, or a test's own. */
    std::function<double()> clock;
    StarLayer stars;
    /** Sparks alive, oldest first. */
    std::vector<LiveSpark> sparks;
    /** Lane under the mouse, -1 for none. */
    int hoverLane = -1;
    juce::Random sparkRng{ 7 };

private:
    /** Everything the view draws apart from the sparks, as read at a tick. */
    struct Frame
    {
        qd::vel::GeneratorDisplay display;
        float laneValues[qd::vel::numLanes][3];
        float breath, key, scale;
        bool sameLanes(const Frame& o) const;
        bool sameSun(const Frame& o) const;
    };
    /** What stays the same from frame to frame, drawn once: the orbits as outlines ready to
        fill, and the sun's corona and disc as an image at the display's scale. */
    struct Cache
    {
        int width = -1, height = -1, hover = -2;
        bool on[qd::vel::numLanes] = {};
        double radii[qd::vel::numLanes] = {};
        juce::Path rings[qd::vel::numLanes];
        juce::Colour ringColours[qd::vel::numLanes];
        float sunScale = 0;
        juce::Image sun;
        juce::Point<float> sunOrigin; // the sun image's top-left corner in view units
    };

    Frame currentFrame() const;
    void drawStars(juce::Graphics& g) const;
    /** The orbit radii of all lanes at the current size: -1 for lanes that are off. */
    void orbitRadii(double radii[qd::vel::numLanes]) const;
    void updateCache(float scale);
    void drawSun(juce::Graphics& g, const qd::vel::GeneratorDisplay& display, float scale) const;
    /** Asks to repaint what moved since the last frame shown; `gone` are the sparks that died. */
    void repaintChanges(const Frame& next, double now, const std::vector<LiveSpark>& gone);

    float sunRadius() const;
    /** The areas each moving part covers, with a margin for anti-aliasing. */
    juce::Rectangle<float> planetArea(int lane, double radius,
                                      const qd::vel::GeneratorDisplay& display) const;
    juce::Rectangle<float> sparkArea(const LiveSpark& s, double radius, double now) const;
    juce::Rectangle<float> sunArea() const;
    /** What changes on the chord ring as the chord's progress goes from `from` to `to`. */
    juce::Rectangle<float> chordRingChange(float from, float to) const;

    /** The frame last asked for: paints draw the display record and the spark ages of this
        tick, so that what is painted is exactly what the tick asked to repaint. */
    Frame shown{};
    double shownTime = 0;
    Cache cache;
};
} // namespace qd::vel::ui
