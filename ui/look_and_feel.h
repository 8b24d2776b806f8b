#pragma once

// The look of the framework's own widgets inside the editor (buttons, pop-up menus, combo boxes,
// text editors, tooltips, alert windows), in the editor's palette: dark fills, pill buttons, a
// violet highlight.

#include <juce_gui_basics/juce_gui_basics.h>

namespace qd::vel::ui
{
class LookAndFeelVe : public juce::LookAndFeel_V4
{
public:
    /** Sets the palette's colours on every widget kind. Message thread. */
    LookAndFeelVe();

    /** Framework callbacks, message thread. */
    void drawButtonBackground(juce::Graphics& g, juce::Button& button,
                              const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted,
                              bool shouldDrawButtonAsDown) override;
    juce::Font getTextButtonFont(juce::TextButton& button, int buttonHeight) override;
    juce::Font getPopupMenuFont() override;
    juce::Font getComboBoxFont(juce::ComboBox& box) override;
};
} // namespace qd::vel::ui
