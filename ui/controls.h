#pragma once

// The two controls bound to one parameter each: a value box (toggle, choice menu or number) and
// a rotary knob drawn as a planet on its orbit. Neither keeps its own copy of the value: they read
// the host parameter and write through a parameter attachment, so host automation, presets and
// the controls never disagree.

#include "plugin/processor.h"
#include "ui/palette.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace qd::vel::ui
{
/** The row of the parameter table a control edits: a global parameter, or one lane's. It is
    made only from the table's typed ids, so a control of a parameter that does not exist does
    not compile. */
class ParamRef
{
public:
    ParamRef(Global id) : lane(-1), global(id) {}
    /** `laneIndex` 0..7. */
    ParamRef(int laneIndex, LaneKey laneKey);

    /** The host parameter of the row. Message thread. */
    juce::RangedAudioParameter& of(const VelmoraProcessor& p) const;
    /** The row's current plain value. Any thread. */
    float valueIn(const VelmoraProcessor& p) const;
    /** Sets the row's plain value, notifying the host. Message thread. */
    void setIn(VelmoraProcessor& p, float plainValue) const;
    /** The row's definition in the table. Any thread. */
    const PDef& row() const;

private:
    int lane;
    Global global = Global::run;
    LaneKey key = LaneKey::on;
};

/** A control bound to one parameter of the table. */
class Bound : public juce::Component, public juce::Timer
{
public:
    /** Attaches to the parameter `ref` of the processor; hovering reports to `helpLine`, which
        must outlive the control. Message thread. */
    Bound(VelmoraProcessor& p, HelpLine& helpLine, ParamRef ref, juce::String name,
          juce::String help);
    /** Message thread. */
    ~Bound() override;

    /** Polls the normalised value 12 times a second and repaints when it moved; this catches
        changes that reach the parameter without a listener callback. Message thread. */
    void timerCallback() override;
    /** Shows hoverText() in the help line. Message thread. */
    void mouseEnter(const juce::MouseEvent&) override;
    /** "name: help", or the name alone when there is no help. Message thread. */
    virtual juce::String hoverText() const;
    /** Clears the help line. Message thread. */
    void mouseExit(const juce::MouseEvent&) override;

    /** Accent colour; pages may set it after construction (lane controls take their lane's). */
    juce::Colour colour = col::sun;
    juce::String name;
    juce::String help;
    /** The editor's help line that hovering writes to. */
    HelpLine& helpLine;
    /** The bound parameter; never null. */
    juce::RangedAudioParameter* param;
    std::unique_ptr<juce::ParameterAttachment> attachment;
    /** Last normalised value seen by the poll; -1 before the first. */
    float lastValue = -1.0f;

protected:
    /** The parameter's current normalised value. Message thread. */
    float normalised() const;
    /** Sets a normalised value as one complete gesture. Message thread. */
    void setNormalisedAsGesture(float v);
    /** Sets a normalised value inside the open gesture, only when it changes the parameter.
        Message thread. */
    void setNormalisedInGesture(float v);
    /** The parameter's number of steps, at least 2 (a switch). Message thread. */
    int steps() const;
    /** Vertical drag distance since mouse-down, rounded, positive downward. Message thread. */
    static int dragDistance(const juce::MouseEvent& e);
};

/** A value box: a toggle for a two-way choice, a menu for any other choice, and a number that
    follows vertical drags for integers and continuous values. */
class ParamBox : public Bound
{
public:
    /** Message thread. */
    ParamBox(VelmoraProcessor& p, HelpLine& helpLine, ParamRef ref, juce::String name,
             juce::String help, bool showName);

    /** Number boxes of continuous parameters sweep their whole range in this many pixels of
        vertical drag, and in `fineSweepPixels` while Shift is held. */
    static constexpr float sweepPixels = 300.0f;
    static constexpr float fineSweepPixels = 1200.0f;

    /** What the box does, chosen by its parameter. Message thread. */
    bool isToggle() const;
    bool isMenu() const;
    bool isNumber() const;

    /** The menu a menu box opens: one item per choice, the current one ticked, item id = choice
        index + 1. Message thread. */
    juce::PopupMenu choiceMenu() const;

    /** As the base's, with the whole value after the name while the box shows it shortened:
        "Scale (Phrygian dominant)". Message thread. */
    juce::String hoverText() const override;
    /** True while the box shows its value shortened. Message thread. */
    bool valueShortened() const { return shortened; }

    /** Framework callbacks, message thread. */
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseDoubleClick(const juce::MouseEvent& e) override;
    void mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    void paint(juce::Graphics& g) override;

    /** `param` as a choice, or null for integers and continuous values. */
    juce::AudioParameterChoice* choice = nullptr;
    /** Draws the name as a small label above the box. */
    bool showName = false;
    /** Normalised value at mouse-down. */
    float dragStart = 0.0f;

private:
    bool continuous = false;
    /** The value was drawn shortened the last time the box was painted. */
    bool shortened = false;
};

/** A rotary knob drawn as a planet travelling along an arc of its orbit; dragging up raises the
    value, the full range in 220 pixels (900 with Shift). */
class OrbitKnob : public Bound
{
public:
    /** Message thread. */
    OrbitKnob(VelmoraProcessor& p, HelpLine& helpLine, ParamRef ref, juce::String name,
              juce::String help, bool large);

    /** The arc runs from -2.4 to +2.4 radians, clockwise from twelve o'clock. */
    static constexpr float arcStart = -2.4f;
    static constexpr float arcEnd = 2.4f;

    /** Height of the label area below the knob. Message thread. */
    int labelHeight() const { return large ? 36 : 30; }
    /** The planet's size and the radius of its glow. Message thread. */
    float planetDiameter() const { return large ? 12.0f : 9.0f; }
    float glowRadius() const { return 1.2f * planetDiameter(); }
    /** The planet's centre for the current value, in component coordinates. Message thread. */
    juce::Point<float> planetCentre() const;

    /** Framework callbacks, message thread. */
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseDoubleClick(const juce::MouseEvent& e) override;
    void mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    void paint(juce::Graphics& g) override;

    bool large = false;
    /** Normalised value at mouse-down. */
    float dragStart = 0.0f;

private:
    struct Geometry
    {
        float d, cx, cy, r, avail;
    };
    Geometry geometry() const;
};
} // namespace qd::vel::ui
