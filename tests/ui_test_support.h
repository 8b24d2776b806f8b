#pragma once

// Helpers of the editor's component tests: a real window on the test display, mouse input sent
// through the window's peer exactly as the windowing system would deliver it, snapshots kept as
// images in the build folder, and colour comparisons.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ui_testing
{
/** A desktop window showing `part` at its top-left corner over the night-sky background. */
class Desk
{
public:
    Desk(juce::Component& part, int width, int height);
    ~Desk();

    void move(juce::Point<float> p, juce::ModifierKeys mods = {});
    void down(juce::Point<float> p, juce::ModifierKeys mods = {});
    void drag(juce::Point<float> p, juce::ModifierKeys mods = {});
    void up(juce::Point<float> p, juce::ModifierKeys mods = {});
    /** Presses at `from`, drags to `to` in a few steps and releases there. */
    void dragFromTo(juce::Point<float> from, juce::Point<float> to, juce::ModifierKeys mods = {});
    void click(juce::Point<float> p);
    void doubleClick(juce::Point<float> p);
    void wheel(juce::Point<float> p, float deltaY);
    /** Moves the mouse out of the window. */
    void leave();
    /** Gives the window the keyboard focus and waits until the server has reported it, so
        the program counts as the active application. A popup menu that finds the program in
        the background closes itself at its next timer tick, which on a loaded machine comes
        before the test's keys. False when the focus never arrived (within a generous
        deadline). */
    bool takeFocus();
    /** Paints whatever is waiting to be repainted, now; this also delivers waiting messages,
        timer callbacks included. */
    void paintNow();

    /** Paints until `paints` (a count of the part's paints) has stayed the same for a while, so
        that late exposures of a new window are over before a test counts paints. */
    void settle(const std::function<int()>& paints);

    juce::Component& backdrop() { return *holder; }

private:
    void send(juce::Point<float> p, juce::ModifierKeys mods);
    /** Mouse events carry their own time stamps: separate gestures lie a second apart so that
        they are never taken for double clicks. */
    juce::int64 nextTime(int stepMs);

    std::unique_ptr<juce::Component> holder;
    juce::ComponentPeer* peer = nullptr;
    juce::int64 time = 0;
};

/** Records the areas that a component, or anything inside it, asks to have repainted, in the
    component's own coordinates, for as long as it lives. The requests end there: nothing is
    painted, so what a test sees is what the component asked for, never the exposures the X
    server sends at times of its own choosing. Message thread. */
class RepaintRequests
{
public:
    explicit RepaintRequests(juce::Component& c);
    ~RepaintRequests();
    RepaintRequests(const RepaintRequests&) = delete;
    RepaintRequests& operator=(const RepaintRequests&) = delete;

    /** The areas asked for since construction or the last clear(). */
    const std::vector<juce::Rectangle<int>>& areas() const { return *asked; }
    void clear() { asked->clear(); }

private:
    juce::Component& component;
    std::shared_ptr<std::vector<juce::Rectangle<int>>> asked;
};

/** Renders `c` into an image, writes it as <name>.png into the build's test-artefacts folder and
    returns it. */
juce::Image snapshot(juce::Component& c, const std::string& name);

/** One glyph a component drew: which glyph of which font, the area it covers and the clip it
    was drawn into, both in pixels of the component's own image. */
struct DrawnGlyph
{
    int glyph = 0;
    juce::Font font;
    juce::Rectangle<float> area;
    juce::Rectangle<float> clip;
};

/** Paints `c` (with its children) into an image of its size and lists every glyph drawn, in the
    order they were drawn. */
std::vector<DrawnGlyph> drawnGlyphs(juce::Component& c);

/** The glyphs drawing `text` in `f` puts down, in order: one per character that is not white
    space. */
std::vector<int> glyphsOf(const juce::String& text, const juce::Font& f);

/** The brightest pixel of the 3 x 3 block around (x, y): where a thin line passes. */
juce::Colour brightestAround(const juce::Image& image, int x, int y);

/** True when every channel (alpha, red, green, blue) differs by at most `tolerance`. */
bool near(juce::Colour actual, juce::Colour expected, int tolerance = 3);

/** `top` painted over the opaque `under`. */
juce::Colour over(juce::Colour under, juce::Colour top);

/** Counts the change gestures and value changes the host sees on one parameter. */
class HostLog : private juce::AudioProcessorParameter::Listener
{
public:
    explicit HostLog(juce::AudioProcessorParameter& p);
    ~HostLog() override;
    int begins = 0, ends = 0, changes = 0;

private:
    void parameterValueChanged(int, float) override { ++changes; }
    void parameterGestureChanged(int, bool starting) override { ++(starting ? begins : ends); }
    juce::AudioProcessorParameter& param;
};

/** Delivers the messages waiting for the message thread. */
void drain();
} // namespace ui_testing

/** Lets gtest print colours as 0xAARRGGBB. */
namespace juce
{
inline void PrintTo(const Colour& c, std::ostream* os)
{
    *os << "0x" << c.toDisplayString(true).toStdString();
}
} // namespace juce
