/*
 * Reads a rectangle of the test display into an opaque RGB image and writes images as PNG files
 * into the test-artefacts folder. keep chains grab into write; an unreadable screen gives an
 * invalid image, which write skips.
 */
#include "tests/screen_picture.h"

#include "tests/x_screen.h"

namespace screen_picture
{
juce::Image grab(juce::Rectangle<int> area)
{
    const auto colours =
        x_screen::area(area.getX(), area.getY(), area.getWidth(), area.getHeight());
    if (colours.empty())
        return {};
    juce::Image image(juce::Image::RGB, area.getWidth(), area.getHeight(), false);
    juce::Image::BitmapData pixels(image, juce::Image::BitmapData::writeOnly);
    // Colours arrive row by row without alpha, so the top byte is forced opaque; in a 10-wide
    // area, pixel (2, 1) is index 12.
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            pixels.setPixelColour(
                x, y, juce::Colour(0xff000000u | colours[size_t(y * image.getWidth() + x)]));
    return image;
}

void keep(juce::Rectangle<int> area, const juce::String& name)
{
    write(grab(area), name);
}

void write(const juce::Image& image, const juce::String& name)
{
    if (!image.isValid())
        return;
    const juce::File folder(VELMORA_ARTEFACT_DIR);
    folder.createDirectory();
    const auto file = folder.getChildFile(name + ".png");
    // FileOutputStream appends to an existing file, so an older picture of the same name is
    // removed first.
    file.deleteFile();
    juce::FileOutputStream out(file);
    if (out.openedOk())
        juce::PNGImageFormat().writeImageToStream(image, out);
}
} // namespace screen_picture
