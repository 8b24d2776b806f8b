#pragma once

// The editor's colours, its one font helper, the titled panel and the hover-help line: the
// vocabulary every page, the orbit view and the controls draw with.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace qd::vel::ui
{
namespace col
{
/** Outlines, tracks and panel borders. */
inline const juce::Colour border{ 0xff272b51u };
/** Main text. */
inline const juce::Colour text{ 0xffece8f7u };
/** Secondary text, labels and hover outlines. */
inline const juce::Colour dim{ 0xff9b97b9u };
/** The default accent of a control; also the sun of the orbit view. */
inline const juce::Colour sun{ 0xfff2c878u };

/** The fixed fills that are not named accents. */
inline const juce::Colour canvas{ 0xff0a0b16u };    // the night sky, and the inside of a value box
inline const juce::Colour panelFill{ 0xff111329u }; // panels
inline const juce::Colour widget{ 0xff191c39u };    // the framework's own widgets
inline const juce::Colour violet{ 0xffa79cffu };    // highlights of the framework's widgets

/** The colour of lane 0..7 (lane 1 first); other indices wrap around the eight. Any thread. */
juce::Colour lane(int i);

/** `c` with an alpha given as a fraction: 0 at or below 0, 255 at or above 1, else the nearest
    byte. Out-of-range fractions are clamped, never asserted on, because the orbit view computes
    them from live values. Any thread. */
juce::Colour withAlpha(juce::Colour c, float alpha);
} // namespace col

/** The editor's font: the default sans-serif face at this height, bold or plain. Message
    thread. */
juce::Font font(float height, bool bold);

/** `text` as it fits `width` in font `f`: whole when it fits, else cut after its last whole word
    that fits with a "…" after it (letter by letter when not even the first word fits), or empty
    when not even "…" fits. Whoever draws a shortened text offers the whole one on hover.
    Message thread. */
juce::String fitToWidth(const juce::String& text, const juce::Font& f, float width);

/** Draws a rounded panel with an optional title in its top-left corner. Message thread. */
void panel(juce::Graphics& g, juce::Rectangle<int> r, const juce::String& title);

/** Where the controls of one editor report what the mouse is over. Each editor owns one and
    hands it to its pages, which hand it to their controls, and installs `onHelp` to draw the
    text in its own message line: with two instances open, hovering in one window never writes
    into the other, and closing one leaves the other's line working. */
class HelpLine
{
public:
    HelpLine() = default;

    /** Hands `text` to the listener if there is one; an empty text clears the line. Message
        thread. */
    void show(const juce::String& text) const
    {
        if (onHelp)
            onHelp(text);
    }

    /** Shows a help text; an empty text clears the line. Set and called on the message thread. */
    std::function<void(const juce::String&)> onHelp;

private:
    JUCE_DECLARE_NON_COPYABLE(HelpLine)
};
} // namespace qd::vel::ui
