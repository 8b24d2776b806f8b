#pragma once
// Pictures of the test display's screen, whichever process drew them, kept as PNG files among
// the build's test artefacts for people to look at.

#include <juce_graphics/juce_graphics.h>

namespace screen_picture
{
/** The screen's area as an image; an invalid image when the display cannot be read. Any
    thread. */
juce::Image grab(juce::Rectangle<int> area);

/** Writes `image` as <name>.png into the test-artefacts folder. Any thread. */
void write(const juce::Image& image, const juce::String& name);

/** Writes the screen's area as <name>.png into the test-artefacts folder. Any thread. */
void keep(juce::Rectangle<int> area, const juce::String& name);
} // namespace screen_picture
