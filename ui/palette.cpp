/*
 * Supplies the palette's functions: lane colours from a fixed table of eight, alpha from a clamped
 * fraction, the editor font, text shortening with an ellipsis, and drawing of the titled panel.
 * fitToWidth tries cuts at word ends before cutting letter by letter. panel draws with the font
 * helper and the header's fixed colours.
 */
#include "ui/palette.h"

#include <array>
#include <cmath>

namespace qd::vel::ui
{
namespace col
{
juce::Colour lane(int i)
{
    static const std::array<juce::uint32, 8> colours{ 0xff7fd1c7u, 0xffa99cf0u, 0xfff09cb7u,
                                                      0xff8cc0f5u, 0xffb8e3a0u, 0xfff2a07bu,
                                                      0xffd8b4f8u, 0xfff5e27au };
    // The double modulo maps negative indices too: i = -1 gives -1 % 8 = -1, then (-1 + 8) % 8 =
    // 7, so lane 7.
    return juce::Colour(colours[size_t(((i % 8) + 8) % 8)]);
}

juce::Colour withAlpha(juce::Colour c, float alpha)
{
    if (!(alpha > 0.0f)) // NaN counts as invisible too
        return c.withAlpha(juce::uint8(0));
    if (alpha >= 1.0f)
        return c.withAlpha(juce::uint8(255));
    // lround rounds halves away from zero: 0.5 * 255 = 127.5 becomes 128.
    return c.withAlpha(juce::uint8(std::lround(alpha * 255.0f)));
}
} // namespace col

juce::Font font(float height, bool bold)
{
    return juce::Font(height, bold ? juce::Font::bold : juce::Font::plain);
}

juce::String fitToWidth(const juce::String& text, const juce::Font& f, float width)
{
    if (f.getStringWidthFloat(text) <= width)
        return text;
    const juce::String ellipsis = juce::String::charToString(juce::juce_wchar(0x2026));
    const auto fits = [&](const juce::String& s) { return f.getStringWidthFloat(s) <= width; };
    // The longest run of whole words first: a reader sees where the text goes on.
    for (int end = text.length() - 1; end > 0; --end)
        if (juce::CharacterFunctions::isWhitespace(text[end])
            && !juce::CharacterFunctions::isWhitespace(text[end - 1]))
            if (const auto s = text.substring(0, end) + ellipsis; fits(s))
                return s;
    // trimEnd drops trailing spaces so the ellipsis never follows a gap.
    for (int end = text.length() - 1; end > 0; --end)
        if (const auto s = text.substring(0, end).trimEnd() + ellipsis; fits(s))
            return s;
    return fits(ellipsis) ? ellipsis : juce::String();
}

void panel(juce::Graphics& g, juce::Rectangle<int> r, const juce::String& title)
{
    g.setColour(col::panelFill);
    g.fillRoundedRectangle(r.toFloat(), 10.0f);
    g.setColour(col::border);
    // Insetting by half a pixel and shrinking by one keeps the 1-pixel stroke inside r on pixel
    // centres; jmax keeps the size non-negative for an empty r.
    g.drawRoundedRectangle(juce::Rectangle<float>(float(r.getX()) + 0.5f, float(r.getY()) + 0.5f,
                                                  float(juce::jmax(r.getWidth() - 1, 0)),
                                                  float(juce::jmax(r.getHeight() - 1, 0))),
                           10.0f, 1.0f);
    if (title.isNotEmpty())
    {
        g.setColour(col::dim);
        g.setFont(font(13.0f, true));
        g.drawText(title, juce::Rectangle<int>(r.getX() + 14, r.getY() + 8, r.getWidth() - 28, 18),
                   juce::Justification::centredLeft, true);
    }
}
} // namespace qd::vel::ui
