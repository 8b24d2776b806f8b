/*
 * Gives the editor its look: a helper that opens a popup menu asynchronously under a component in
 * that component's look, and a look-and-feel that takes its colours from the palette, draws text
 * buttons as pills and fixes the fonts of buttons, menus and combo boxes. The constructor sets
 * every colour once; the drawing and font methods are called by the framework on each paint.
 */
#include "ui/look_and_feel.h"

#include "ui/palette.h"

namespace qd::vel::ui
{
using namespace qd::vel::ui;

// Returns at once; `chosen` is called later with the picked item id, or 0 when the menu is
// dismissed.
void showMenu(juce::PopupMenu menu, juce::Component& target, std::function<void(int)> chosen)
{
    // Sub-menus take the look of the menu they open from.
    menu.setLookAndFeel(&target.getLookAndFeel());
    menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(&target), std::move(chosen));
}

LookAndFeelVe::LookAndFeelVe()
{
    // 0x59 is about 35% opacity and 0x4c about 30%, so a highlighted menu item reads a little
    // stronger than a toggled button.
    const juce::Colour highlightMenu = col::violet.withAlpha(juce::uint8(0x59));
    const juce::Colour highlightButton = col::violet.withAlpha(juce::uint8(0x4c));

    setColour(juce::PopupMenu::backgroundColourId, col::widget);
    setColour(juce::PopupMenu::textColourId, col::text);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, highlightMenu);
    setColour(juce::PopupMenu::highlightedTextColourId, juce::Colour(0xffffffffu));
    setColour(juce::PopupMenu::headerTextColourId, col::dim);
    setColour(juce::TextButton::buttonColourId, col::widget);
    setColour(juce::TextButton::buttonOnColourId, highlightButton);
    setColour(juce::TextButton::textColourOffId, col::text);
    setColour(juce::TextButton::textColourOnId, juce::Colour(0xffffffffu));
    setColour(juce::ComboBox::backgroundColourId, col::widget);
    setColour(juce::ComboBox::outlineColourId, col::border);
    setColour(juce::ComboBox::textColourId, col::text);
    setColour(juce::ComboBox::arrowColourId, col::dim);
    setColour(juce::TextEditor::backgroundColourId, col::canvas);
    setColour(juce::TextEditor::outlineColourId, col::border);
    setColour(juce::TextEditor::focusedOutlineColourId, col::violet);
    setColour(juce::TextEditor::textColourId, col::text);
    setColour(juce::ListBox::backgroundColourId, juce::Colour(0x00000000u));
    setColour(juce::ScrollBar::thumbColourId, col::border);
    setColour(juce::TooltipWindow::backgroundColourId, col::widget);
    setColour(juce::TooltipWindow::textColourId, col::text);
    setColour(juce::TooltipWindow::outlineColourId, col::border);
    setColour(juce::AlertWindow::backgroundColourId, col::panelFill);
    setColour(juce::AlertWindow::textColourId, col::text);
    setColour(juce::AlertWindow::outlineColourId, col::border);
}

void LookAndFeelVe::drawButtonBackground(juce::Graphics& g, juce::Button& button,
                                         const juce::Colour& backgroundColour,
                                         bool shouldDrawButtonAsHighlighted,
                                         bool shouldDrawButtonAsDown)
{
    // Inset by half a pixel so the 1-pixel outline lands on whole pixels; jmax keeps a zero-sized
    // button from giving a negative size, e.g. 100 x 30 gives 99 x 29 at (0.5, 0.5).
    const juce::Rectangle<float> r(0.5f, 0.5f, float(juce::jmax(button.getWidth() - 1, 0)),
                                   float(juce::jmax(button.getHeight() - 1, 0)));
    // Half the height makes both ends fully round: a height of 29 gives a radius of 14.5.
    const float corner = r.getHeight() / 2.0f;
    const bool on = button.getToggleState();

    // A toggled button shows this look's "on" colour whatever background the button asks for,
    // so every toggled button of the editor reads the same.
    juce::Colour base = on ? findColour(juce::TextButton::buttonOnColourId) : backgroundColour;
    // Both tints apply to a button pressed while hovered.
    if (shouldDrawButtonAsHighlighted)
        base = base.brighter(0.1f);
    if (shouldDrawButtonAsDown)
        base = base.darker(0.15f);

    g.setColour(base);
    g.fillRoundedRectangle(r, corner);
    g.setColour(on ? col::violet : col::border);
    g.drawRoundedRectangle(r, corner, 1.0f);
}

juce::Font LookAndFeelVe::getTextButtonFont(juce::TextButton&, int buttonHeight)
{
    // Scales with the button but caps at 14: a height of 24 gives 11.52, a height of 30 gives 14
    // rather than 14.4.
    return font(juce::jmin(float(buttonHeight) * 0.48f, 14.0f), true);
}

juce::Font LookAndFeelVe::getPopupMenuFont()
{
    return font(14.0f, false);
}

juce::Font LookAndFeelVe::getComboBoxFont(juce::ComboBox&)
{
    return font(14.0f, false);
}
} // namespace qd::vel::ui
