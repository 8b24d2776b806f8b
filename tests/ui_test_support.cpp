/*
 * Supplies the helpers that component tests use to drive a real desktop window and inspect what it
 * draws. Desk hangs a component in a temporary opaque window and feeds that window's peer
 * synthetic mouse and wheel events, each stamped from a private clock it advances, then pumps
 * messages until painting goes quiet. The free functions save a component's image as a PNG, record
 * each glyph the software renderer draws with its placed bounds, and compare colours. HostLog and
 * RepaintRequests attach to a parameter or component when built and detach when destroyed, so they
 * must not outlive what they watch.
 */
#include "tests/ui_test_support.h"

#include "tests/test_support.h"

#include <cstdlib>

namespace ui_testing
{
namespace
{
// Paints its whole area in one opaque colour, so the window has a fixed background wherever the
// part leaves pixels unpainted.
class Backdrop : public juce::Component
{
public:
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xff0a0b16u)); }
};
} // namespace

// The peer exists only after addToDesktop, so it is read afterwards. The clock starts from wall
// time, and drain lets the window's creation messages through before any input is sent.
Desk::Desk(juce::Component& part, int width, int height) : holder(std::make_unique<Backdrop>())
{
    holder->setOpaque(true);
    holder->setBounds(0, 0, width, height);
    part.setBounds(0, 0, width, height);
    holder->addAndMakeVisible(part);
    holder->addToDesktop(juce::ComponentPeer::windowIsTemporary);
    holder->setVisible(true);
    peer = holder->getPeer();
    time = juce::Time::currentTimeMillis();
    drain();
}

Desk::~Desk()
{
    // The pointer is moved off the window first so no component stays hovered. Then the window is
    // removed and its last messages are handled.
    leave();
    holder->removeFromDesktop();
    drain();
}

bool Desk::takeFocus()
{
    peer->grabFocus();
    // Waits up to 60 seconds for the process to become the foreground one. The answer is false if
    // focus never arrives in that time.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 60000.0;
    while (!juce::Process::isForegroundProcess()
           && juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        drain(); // the server's FocusIn arrives as a message
        juce::Thread::sleep(5);
    }
    return juce::Process::isForegroundProcess();
}

// Each event time is the previous one plus stepMs; for example, starting from 1000, two sends give
// 1010 and 1020.
juce::int64 Desk::nextTime(int stepMs)
{
    time += stepMs;
    return time;
}

void Desk::send(juce::Point<float> p, juce::ModifierKeys mods)
{
    // The windowing system reports the keyboard modifiers with every mouse event; the peer keeps
    // them where mouse events read them.
    juce::ModifierKeys::currentModifiers = mods;
    peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, p, mods,
                           juce::MouseInputSource::defaultPressure,
                           juce::MouseInputSource::defaultOrientation, nextTime(10));
}

void Desk::move(juce::Point<float> p, juce::ModifierKeys mods)
{
    send(p, mods.withoutMouseButtons());
}

void Desk::down(juce::Point<float> p, juce::ModifierKeys mods)
{
    // A move with no buttons comes first, so the press lands on the component already under the
    // mouse.
    send(p, mods.withoutMouseButtons());
    send(p, mods.withFlags(juce::ModifierKeys::leftButtonModifier));
}

void Desk::drag(juce::Point<float> p, juce::ModifierKeys mods)
{
    send(p, mods.withFlags(juce::ModifierKeys::leftButtonModifier));
}

void Desk::up(juce::Point<float> p, juce::ModifierKeys mods)
{
    send(p, mods.withoutMouseButtons());
}

void Desk::dragFromTo(juce::Point<float> from, juce::Point<float> to, juce::ModifierKeys mods)
{
    // Jumping the clock a second ahead keeps this press from being taken as a repeat of an earlier
    // click.
    nextTime(1000);
    down(from, mods);
    // Four steps, at a quarter, half, three quarters and the end. From (0,0) to (40,8) they are
    // (10,2), (20,4), (30,6) and (40,8).
    for (int i = 1; i <= 4; ++i)
        drag(from + (to - from) * (float(i) / 4.0f), mods);
    up(to, mods);
}

void Desk::click(juce::Point<float> p)
{
    nextTime(1000);
    down(p);
    up(p);
}

void Desk::doubleClick(juce::Point<float> p)
{
    // After the jump to T, the presses land at T+20 and T+50, so the second press follows the
    // first by only 30 ms on the private clock.
    nextTime(1000);
    down(p);
    up(p);
    down(p);
    up(p);
}

void Desk::wheel(juce::Point<float> p, float deltaY)
{
    // The move first puts the mouse over p, so the wheel event reaches the component there.
    move(p);
    juce::MouseWheelDetails details{};
    details.deltaY = deltaY;
    peer->handleMouseWheel(juce::MouseInputSource::InputSourceType::mouse, p, nextTime(10),
                           details);
}

void Desk::leave()
{
    // A point outside the window takes the pointer away so components see it leave. The stored
    // modifiers are then cleared so later input starts with none.
    move({ -50.0f, -50.0f });
    juce::ModifierKeys::currentModifiers = {};
}

void Desk::paintNow()
{
    // The peer paints only after the server has taken its previous image: let the messages and
    // the server's replies through a few times, painting whatever waits.
    for (int i = 0; i < 10; ++i)
    {
        drain();
        peer->performAnyPendingRepaintsNow();
        juce::Thread::sleep(2);
    }
    drain();
}

void Desk::settle(const std::function<int()>& paints)
{
    int last = -1;
    int quiet = 0;
    // Stops once the count from paints has stayed the same for five rounds in a row, or after 100
    // rounds. With counts 3,4,4,4,4,4,4 it stops in the seventh round.
    for (int round = 0; round < 100 && quiet < 5; ++round)
    {
        paintNow();
        juce::Thread::sleep(10);
        const int now = paints();
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
}

juce::Image snapshot(juce::Component& c, const std::string& name)
{
    // The snapshot is taken at scale 1 with children included. It replaces any earlier file of the
    // same name and is returned even if the file cannot be opened.
    auto image = c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f);
    const juce::File folder(VELMORA_ARTEFACT_DIR);
    folder.createDirectory();
    const auto file = folder.getChildFile(juce::String(name) + ".png");
    file.deleteFile();
    juce::FileOutputStream out(file);
    if (out.openedOk())
        juce::PNGImageFormat().writeImageToStream(image, out);
    return image;
}

namespace
{
/** Renders as usual and notes each glyph with its outline's area on the image. */
class GlyphRecorder final : public juce::LowLevelGraphicsSoftwareRenderer
{
public:
    GlyphRecorder(const juce::Image& image, std::vector<DrawnGlyph>& out) :
        juce::LowLevelGraphicsSoftwareRenderer(image), glyphs(out)
    {
    }

    void drawGlyph(int glyph, const juce::AffineTransform& t) override
    {
        const auto& f = getFont();
        juce::Path outline;
        f.getTypefacePtr()->getOutlineForGlyph(glyph, outline);
        // As the renderer places it: the outline is one font height tall.
        const auto toImage = stack->transform.getTransform();
        const auto placed =
            juce::AffineTransform::scale(f.getHeight() * f.getHorizontalScale(), f.getHeight())
                .followedBy(t)
                .followedBy(toImage);
        glyphs.push_back({ glyph, f, outline.getBoundsTransformed(placed),
                           getClipBounds().toFloat().transformedBy(toImage) });
        // The glyph is still drawn, so the image matches an ordinary paint.
        juce::LowLevelGraphicsSoftwareRenderer::drawGlyph(glyph, t);
    }

private:
    std::vector<DrawnGlyph>& glyphs;
};
} // namespace

std::vector<DrawnGlyph> drawnGlyphs(juce::Component& c)
{
    std::vector<DrawnGlyph> glyphs;
    // jmax keeps the image at least 1×1 even for a component with zero width or height.
    juce::Image image(juce::Image::ARGB, juce::jmax(1, c.getWidth()), juce::jmax(1, c.getHeight()),
                      true);
    GlyphRecorder context(image, glyphs);
    juce::Graphics g(context);
    c.paintEntireComponent(g, true);
    return glyphs;
}

std::vector<int> glyphsOf(const juce::String& text, const juce::Font& f)
{
    juce::Array<int> all;
    juce::Array<float> offsets;
    f.getGlyphPositions(text, all, offsets);
    std::vector<int> drawn;
    // Whitespace is skipped because it has no outline to record. The loop stops at whichever is
    // shorter, the glyph list or the text.
    for (int i = 0; i < all.size() && i < text.length(); ++i)
        if (!juce::CharacterFunctions::isWhitespace(text[i]))
            drawn.push_back(all[i]);
    return drawn;
}

juce::Colour brightestAround(const juce::Image& image, int x, int y)
{
    // Takes the brightest pixel of the 3×3 block around (x,y), so a sample on an anti-aliased edge
    // still finds the full colour next to it.
    juce::Colour best = image.getPixelAt(x, y);
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            if (image.getPixelAt(x + dx, y + dy).getBrightness() > best.getBrightness())
                best = image.getPixelAt(x + dx, y + dy);
    return best;
}

bool near(juce::Colour a, juce::Colour b, int tolerance)
{
    // Every channel must differ by at most tolerance; with tolerance 2, red 100 matches 102 but
    // not 103.
    return std::abs(int(a.getAlpha()) - int(b.getAlpha())) <= tolerance
           && std::abs(int(a.getRed()) - int(b.getRed())) <= tolerance
           && std::abs(int(a.getGreen()) - int(b.getGreen())) <= tolerance
           && std::abs(int(a.getBlue()) - int(b.getBlue())) <= tolerance;
}

juce::Colour over(juce::Colour under, juce::Colour top)
{
    return under.overlaidWith(top);
}

HostLog::HostLog(juce::AudioProcessorParameter& p) : param(p)
{
    param.addListener(this);
}

HostLog::~HostLog()
{
    param.removeListener(this);
}

namespace
{
/** Takes the place of a component's cached image: the framework hands it every repaint request
    of the component and its children, and a false answer ends the request. */
class RequestRecorder final : public juce::CachedComponentImage
{
public:
    RequestRecorder(juce::Component& c, std::shared_ptr<std::vector<juce::Rectangle<int>>> a) :
        component(c), asked(std::move(a))
    {
    }
    void paint(juce::Graphics&) override {}
    bool invalidateAll() override
    {
        // A whole-component request is stored as its local bounds, in the same coordinates as
        // partial requests.
        asked->push_back(component.getLocalBounds());
        return false;
    }
    bool invalidate(const juce::Rectangle<int>& area) override
    {
        asked->push_back(area);
        return false;
    }
    void releaseResources() override {}

private:
    juce::Component& component;
    // Shared with RepaintRequests, so the list stays reachable after the component takes ownership
    // of this recorder.
    std::shared_ptr<std::vector<juce::Rectangle<int>>> asked;
};
} // namespace

RepaintRequests::RepaintRequests(juce::Component& c) :
    component(c), asked(std::make_shared<std::vector<juce::Rectangle<int>>>())
{
    component.setCachedComponentImage(new RequestRecorder(component, asked)); // owned by it
    asked->clear(); // the framework repaints a component whose cached image changes
}

RepaintRequests::~RepaintRequests()
{
    // Removing the recorder means repaints from here on are no longer recorded.
    component.setCachedComponentImage(nullptr);
}

void drain()
{
    testing_support::drainMessages();
}
} // namespace ui_testing
