#pragma once

// The look of the framework's own widgets inside the editor (buttons, pop-up menus, combo boxes,
// text editors, tooltips, alert windows), in the editor's palette: dark fills, pill buttons, a
// violet highlight.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace qd::vel::ui
{
/** Opens `menu` under `target`, drawn in the target's look-and-feel, and calls `chosen` with the
    picked item's id (0 when dismissed). A menu is a window of its own on the desktop, so it
    would otherwise take the framework's default look instead of the editor's. Message thread. */
void showMenu(juce::PopupMenu menu, juce::Component& target, std::function<void(int)> chosen);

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
