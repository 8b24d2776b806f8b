/*
 * Draws the instrument's face as a component over a cached star-field child, with a sun, one orbit
 * per lane that is on, planets, and sparks for played notes, all painted in paintOverChildren. A
 * 30 Hz timer reads a Frame (display record plus the lane and global values it shows), turns
 * queued notes into LiveSparks and asks to repaint only the areas that differ from the last frame
 * shown. Painting then draws from that same stored frame and its time, so what is painted matches
 * what the tick asked for. Orbit outlines and the sun's corona are cached in Cache and rebuilt
 * only when size, hover, lanes or display scale change.
 */
#include "ui/orbit_view.h"

#include "engine/harmony.h"
#include "engine/params.h"
#include "ui/palette.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qd::vel::ui
{

using qd::vel::numLanes;
using qd::vel::ui::font;

namespace
{
constexpr double twoPi = 6.283185307179586;
const juce::Colour sunGlow{ 0xfff2c878u }; // the sun's colour under computed alphas

/** The lane settings the view draws from; a change of any of them is a new frame. */
constexpr LaneKey laneKeys[3] = { LaneKey::on, LaneKey::role, LaneKey::channel };

juce::Rectangle<float> circle(float cx, float cy, float radius)
{
    return { cx - radius, cy - radius, 2.0f * radius, 2.0f * radius };
}
} // namespace

void VelmoraView::StarLayer::paint(juce::Graphics& g)
{
    if (draw)
        draw(g);
}

// nextNote, readDisplay and clock default to the processor and the hi-res counter, but are plain
// members, so they can be replaced before the first tick.
VelmoraView::VelmoraView(VelmoraProcessor& p, HelpLine& help) :
    proc(p), helpLine(help), nextNote([&p](ViewNote& n) { return p.popViewNote(n); }),
    readDisplay([&p] { return p.getDisplay(); }),
    clock([] { return juce::Time::getMillisecondCounterHiRes() * 0.001; })
{
    stars.draw = [this](juce::Graphics& g) { drawStars(g); };
    // The field never changes for a given size: it is drawn once into an image and reused, so
    // the 30 Hz frames only draw what moves.
    stars.setBufferedToImage(true);
    stars.setInterceptsMouseClicks(false, false);
    // The field fills every pixel: what lies behind the view is never painted under it.
    stars.setOpaque(true);
    addAndMakeVisible(stars);
    // Seeds the frame and time the first tick compares against, so its repaint covers only what
    // differs from the state at construction.
    shown = currentFrame();
    shownTime = clock();
    startTimerHz(30);
}

VelmoraView::~VelmoraView()
{
    // Stops ticks before the members they read are destroyed.
    stopTimer();
}

bool VelmoraView::laneOn(int lane) const
{
    return proc.getValue(lane, LaneKey::on) > 0.5f;
}

double VelmoraView::outerRadius() const
{
    // E.g. a 400 × 300 view gives 150 - 18 = 132. Below 36 units on the shorter side this goes
    // negative, and the radii derived from it then fail every radii >= 0 check, as an off lane
    // does.
    return std::min(getWidth(), getHeight()) / 2.0 - 18.0;
}

// Lanes that are on share the band from 0.34 R to 0.98 R evenly, in lane order, so switching one
// lane on or off moves the others.
void VelmoraView::orbitRadii(double radii[numLanes]) const
{
    bool on[numLanes];
    int n = 0;
    for (int i = 0; i < numLanes; ++i)
        n += (on[i] = laneOn(i)) ? 1 : 0;
    const double R = outerRadius();
    int k = 0;
    for (int i = 0; i < numLanes; ++i)
    {
        if (!on[i])
        {
            radii[i] = -1.0;
            continue;
        }
        // With R = 100 and three lanes on, k = 0, 1, 2 give 34, 66 and 98. A single lane on sits
        // at 60. With none on, every entry is -1.
        radii[i] = n > 1 ? R * (0.34 + 0.64 * double(k) / double(n - 1)) : 0.6 * R;
        ++k;
    }
}

double VelmoraView::orbitRadius(int lane) const
{
    // Out-of-range lanes read as off rather than indexing past the array.
    if (lane < 0 || lane >= numLanes)
        return -1.0;
    double radii[numLanes];
    orbitRadii(radii);
    return radii[lane];
}

int VelmoraView::laneAt(juce::Point<float> p) const
{
    double radii[numLanes];
    orbitRadii(radii);
    // Distance from the view's centre, compared with each radius, so only the ring's width counts
    // and not the angle.
    const double d = std::hypot(double(p.x) - getWidth() / 2.0, double(p.y) - getHeight() / 2.0);
    // The first lane in index order within hitDistance wins when orbits lie closer together than
    // that.
    for (int i = 0; i < numLanes; ++i)
        if (radii[i] >= 0.0 && std::abs(d - radii[i]) < hitDistance)
            return i;
    return -1;
}

juce::String VelmoraView::keyAndScale(int key, int scaleIndex)
{
    const auto& table = qd::vel::scales();
    // An out-of-range scale index is clamped to the table's ends instead of failing.
    const int index = juce::jlimit(0, int(table.size()) - 1, scaleIndex);
    juce::String scale(table[size_t(index)].name);
    // Drops any part from " (" on, so only the short name before it is shown, lowercased.
    const int paren = scale.indexOf(" (");
    if (paren >= 0)
        scale = scale.substring(0, paren);
    return juce::String(qd::vel::noteName(key)) + " " + scale.toLowerCase();
}

juce::String VelmoraView::laneCaption(int lane) const
{
    // The stored role value is truncated to int and passed through mod with numRoles before it is
    // named.
    const int role = qd::vel::mod(int(proc.getValue(lane, LaneKey::role)), qd::vel::numRoles);
    return "Lane " + juce::String(lane + 1) + "  " + qd::vel::roleName(qd::vel::Role(role))
           + "  ch " + juce::String(int(proc.getValue(lane, LaneKey::channel)));
}

// ---- What a frame shows

bool VelmoraView::Frame::sameLanes(const Frame& o) const
{
    // Compares the lane on, role and channel values read through laneKeys, and nothing else.
    for (int i = 0; i < numLanes; ++i)
        for (int k = 0; k < 3; ++k)
            if (laneValues[i][k] != o.laneValues[i][k])
                return false;
    return true;
}

bool VelmoraView::Frame::sameSun(const Frame& o) const
{
    const auto& a = display;
    const auto& b = o.display;
    // Breathing is compared as on or off by the 0.5 threshold. The breath level only matters while
    // breathing, because the halo is drawn only then.
    const bool breathing = breath > 0.5f;
    if (breathing != (o.breath > 0.5f) || (breathing && a.breathLevel != b.breathLevel))
        return false;
    if (a.running != b.running || key != o.key || scale != o.scale)
        return false;
    // The chord name is shown only while running, so a stopped sun ignores it. strncmp is bounded
    // by the array, so a name filling it with no terminator is still compared within bounds.
    return !a.running || std::strncmp(a.chordName, b.chordName, sizeof(a.chordName)) == 0;
}

VelmoraView::Frame VelmoraView::currentFrame() const
{
    // Value-initialised so every field, including any padding in the display record, starts at
    // zero.
    Frame f{};
    f.display = readDisplay();
    for (int i = 0; i < numLanes; ++i)
        for (int k = 0; k < 3; ++k)
            f.laneValues[i][k] = proc.getValue(i, laneKeys[k]);
    f.breath = proc.getValue(Global::breath);
    f.key = proc.getValue(Global::key);
    f.scale = proc.getValue(Global::scale);
    return f;
}

float VelmoraView::sunRadius() const
{
    return float(0.15 * outerRadius());
}

juce::Rectangle<float> VelmoraView::planetArea(int lane, double radius,
                                               const GeneratorDisplay& display) const
{
    // Matches the planet's halo in paintOverChildren: diameter 3 × (6 + 7 × level). E.g. level 0.5
    // gives 28.5, and the 2-unit margin on each side gives a 32.5 square.
    const float level = juce::jlimit(0.0f, 1.0f, display.laneActivity[lane]);
    const float glow = 3.0f * (6.0f + 7.0f * level);
    // Phase 0 is twelve o'clock and 0.25 is three o'clock: x grows with sin and y shrinks with
    // cos, so the planet goes clockwise.
    const double a = double(display.lanePhase[lane]) * twoPi;
    return juce::Rectangle<float>(glow, glow)
        .withCentre({ float(getWidth() / 2.0 + radius * std::sin(a)),
                      float(getHeight() / 2.0 - radius * std::cos(a)) })
        .expanded(2.0f);
}

juce::Rectangle<float> VelmoraView::sparkArea(const LiveSpark& s, double radius, double now) const
{
    // Age as a fraction of life, clamped to 0..1, so a dead spark's area is the size it had at its
    // end.
    const float t = juce::jlimit(0.0f, 1.0f, float((now - s.born) / double(s.life)));
    // The same halo as the one painted: 2.6 × (1 + 0.6 t) × size. E.g. size 8 at t = 0.5 gives
    // 27.04.
    const float halo = 2.6f * (1.0f + 0.6f * t) * s.size;
    const double r = radius + double(s.offset);
    return juce::Rectangle<float>(halo, halo)
        .withCentre({ float(getWidth() / 2.0 + r * std::sin(double(s.angle))),
                      float(getHeight() / 2.0 - r * std::cos(double(s.angle))) })
        .expanded(2.0f);
}

juce::Rectangle<float> VelmoraView::sunArea() const
{
    // The widest of what changes there: the breathing halo and the chord ring.
    const float sunR = sunRadius();
    // The halo reaches 1.7 × sunR at full breath, and the ring at sunR + 7 with a 2-unit stroke
    // reaches sunR + 8. E.g. sunR 20 gives max(34, 28) + 2 = 36.
    const float reach = std::max(1.7f * sunR, sunR + 8.0f) + 2.0f;
    return circle(getWidth() / 2.0f, getHeight() / 2.0f, reach);
}

juce::Rectangle<float> VelmoraView::chordRingChange(float from, float to) const
{
    // The ring grows at its tip as the chord goes on: only the stretch between the two ends
    // changes, round cap included. Going back (a new chord) redraws the whole ring.
    if (to < from)
        return sunArea();
    const float cx = getWidth() / 2.0f, cy = getHeight() / 2.0f;
    const float radius = sunRadius() + 7.0f;
    const auto point = [&](float progress) {
        const double a = double(progress) * twoPi;
        return juce::Point<float>(float(cx + radius * std::sin(a)),
                                  float(cy - radius * std::cos(a)));
    };
    juce::Rectangle<float> area(point(from), point(to));
    // About 64 samples per full turn, so the union follows the arc's bulge rather than just its
    // two ends. E.g. from 0.25 to 0.5 gives 16 steps.
    const int steps = int(std::ceil((to - from) * 64.0f));
    for (int i = 1; i < steps; ++i)
        area = area.getUnion(
            juce::Rectangle<float>(point(from + (to - from) * float(i) / float(steps)), point(to)));
    // 4 units cover the stroke's half-width and its round cap beyond the sampled points.
    return area.expanded(4.0f);
}

void VelmoraView::timerCallback()
{
    const double now = clock();
    const Frame frame = currentFrame();

    // Only the notes waiting now: a bounded drain, so a busy audio thread cannot hold the timer.
    ViewNote note;
    // Each note past the queue's capacity waits for the next tick.
    for (int taken = 0; taken < int(ViewNoteQueue::capacity) && nextNote(note); ++taken)
    {
        // A note with an out-of-range lane makes no spark, since every lane-indexed array below
        // would be read past its end.
        if (note.lane < 0 || note.lane >= numLanes)
            continue;
        LiveSpark s;
        s.lane = note.lane;
        // Born at the planet's current angle, with up to ±0.03 radians of jitter so repeated notes
        // do not stack exactly.
        s.angle = (sparkRng.nextFloat() - 0.5f) * 0.06f
                  + frame.display.lanePhase[note.lane] * float(twoPi);
        // The pitch within two octaves places the spark off the orbit. E.g. note 60 gives 60 % 24
        // - 12 = 0, and note 67 gives 7 × 0.6 = 4.2 units.
        s.offset = float((note.note % 24) - 12) * 0.6f;
        // Velocity 127 gives size 8 and a 5 s life; velocity 0 gives size 3 and 2 s.
        s.size = 3.0f + 5.0f * float(note.velocity) / 127.0f;
        s.life = 2.0f + 3.0f * float(note.velocity) / 127.0f;
        s.born = now;
        sparks.push_back(s);
    }

    std::vector<LiveSpark> gone;
    const auto dead =
        std::stable_partition(sparks.begin(), sparks.end(),
                              [now](const LiveSpark& s) { return now - s.born <= double(s.life); });
    // Dead sparks are kept for this tick only, so their last painted areas can be cleared.
    gone.assign(dead, sparks.end());
    sparks.erase(dead, sparks.end());
    if (sparks.size() > maxSparks)
    {
        // Over the limit, the surplus is taken from the front, where the oldest are.
        const auto oldest = sparks.begin() + std::ptrdiff_t(sparks.size() - maxSparks);
        gone.insert(gone.end(), sparks.begin(), oldest);
        sparks.erase(sparks.begin(), oldest);
    }

    repaintChanges(frame, now, gone);
    // Stored only after repaintChanges, which compares the new frame against the previous shown
    // and uses shownTime for the sparks that just died.
    shown = frame;
    shownTime = now;
}

void VelmoraView::repaintChanges(const Frame& next, double now, const std::vector<LiveSpark>& gone)
{
    if (!next.sameLanes(shown))
    {
        repaint(); // the orbits themselves moved
        return;
    }
    // Only what moves is repainted: the planets that moved, every living spark (they fade
    // continuously), the sparks that just died, and the sun when anything it shows changed. A
    // stopped view with no sparks asks for nothing at all.
    double radii[numLanes];
    orbitRadii(radii);
    juce::RectangleList<int> areas;
    const auto add = [&areas](juce::Rectangle<float> r) {
        areas.add(r.getSmallestIntegerContainer());
    };
    for (int j = 0; j < numLanes; ++j)
    {
        const auto& a = shown.display;
        const auto& b = next.display;
        if (radii[j] < 0.0
            || (a.lanePhase[j] == b.lanePhase[j] && a.laneActivity[j] == b.laneActivity[j]))
            continue;
        // Both the old and the new place are repainted: the old to clear the planet, the new to
        // draw it.
        add(planetArea(j, radii[j], a));
        add(planetArea(j, radii[j], b));
    }
    // A spark only grows as it ages, so its area now holds the one last painted.
    for (const auto& s : sparks)
        if (s.lane >= 0 && s.lane < numLanes && radii[s.lane] >= 0.0)
            add(sparkArea(s, radii[s.lane], now));
    for (const auto& s : gone)
        if (s.lane >= 0 && s.lane < numLanes && radii[s.lane] >= 0.0)
            add(sparkArea(s, radii[s.lane], shownTime));
    if (!next.sameSun(shown))
        add(sunArea());
    else if (next.display.running && next.display.chordProgress != shown.display.chordProgress)
        add(chordRingChange(shown.display.chordProgress, next.display.chordProgress));

    // Parts reaching past the edges are dropped, and overlapping rectangles are merged before
    // counting.
    areas.clipTo(getLocalBounds());
    areas.consolidate();
    // Past a few dozen areas one rectangle around them all is cheaper to ask for.
    if (areas.getNumRectangles() > 32)
        repaint(areas.getBounds());
    else
        for (const auto& r : areas)
            repaint(r);
}

// ---- Drawing

void VelmoraView::resized()
{
    // The opaque star layer covers the whole view, so nothing behind it shows through.
    stars.setBounds(getLocalBounds());
}

// Left empty: anything drawn here would lie under the opaque star child.
void VelmoraView::paint(juce::Graphics&)
{
    // Everything is drawn over the cached star layer, in paintOverChildren.
}

void VelmoraView::drawStars(juce::Graphics& g) const
{
    const float w = float(getWidth());
    const float h = float(getHeight());
    g.fillAll(col::canvas);

    // Each star takes five draws from the fixed seed, always in this order, so changing the count
    // or order of draws changes the whole sky.
    juce::Random rng(42); // the same sky every time
    for (int i = 0; i < 260; ++i)
    {
        const float u1 = rng.nextFloat(), u2 = rng.nextFloat(), u3 = rng.nextFloat();
        const float u4 = rng.nextFloat(), u5 = rng.nextFloat();
        // Star diameter 0.6 to 2.0 units. The alpha from 0.05 to 0.30 uses the product of two
        // draws, so faint stars outnumber bright ones.
        const float s = 0.6f + 1.4f * u3;
        g.setColour(col::withAlpha(juce::Colours::white, 0.05f + 0.25f * u4 * u5));
        g.fillEllipse(u1 * w, u2 * h, s, s);
    }

    const float cx = w / 2.0f, cy = h / 2.0f;
    // The same radius as outerRadius, so the soft disc sits behind the outermost orbit band.
    const float radius = std::min(w, h) / 2.0f - 18.0f;
    if (radius > 0.0f)
    {
        g.setGradientFill(juce::ColourGradient(juce::Colour(0x12a79cffu), cx, cy,
                                               juce::Colour(0x000a0b16u), cx + radius, cy, true));
        g.fillEllipse(circle(cx, cy, radius));
    }
}

void VelmoraView::updateCache(float scale)
{
    bool on[numLanes];
    for (int i = 0; i < numLanes; ++i)
        on[i] = laneOn(i);
    // cache.hover starts at -2, a value hoverLane never takes, so the first call always builds the
    // rings.
    const bool sameSize = cache.width == getWidth() && cache.height == getHeight();
    if (!sameSize || cache.hover != hoverLane || !std::equal(on, on + numLanes, cache.on))
    {
        cache.width = getWidth();
        cache.height = getHeight();
        cache.hover = hoverLane;
        std::copy(on, on + numLanes, cache.on);
        orbitRadii(cache.radii);
        const float cx = getWidth() / 2.0f, cy = getHeight() / 2.0f;
        for (int j = 0; j < numLanes; ++j)
        {
            // An outline as the framework draws a circle's: the ring between two circles.
            const bool hovered = j == hoverLane;
            // Half the outline's width on each side of the orbit: 1 unit wide, or 1.6 while
            // hovered.
            const float half = (hovered ? 1.6f : 1.0f) / 2.0f;
            const auto area = circle(cx, cy, float(cache.radii[j]));
            auto& ring = cache.rings[j];
            ring.clear();
            if (cache.radii[j] >= 0.0)
            {
                ring.addEllipse(area.expanded(half));
                ring.addEllipse(area.reduced(half));
                // With even-odd filling, the inner ellipse cuts a hole, leaving only the ring
                // between the two.
                ring.setUsingNonZeroWinding(false);
            }
            cache.ringColours[j] = col::lane(j).withAlpha(juce::uint8(hovered ? 0x80 : 0x2e));
        }
    }

    // The sun image is redrawn only on a new size, a new display scale, or after a failed build.
    if (sameSize && cache.sunScale == scale && cache.sun.isValid())
        return;
    cache.sunScale = scale;
    const float sunR = sunRadius();
    // Cleared first, so a zero-size sun leaves an invalid image, drawSun falls back to a plain
    // disc and the next call tries again.
    cache.sun = {};
    if (sunR <= 0.0f)
        return;
    // The corona and the disc, at the display's scale, placed on whole pixels so the image
    // is copied without resampling.
    const auto area = circle(getWidth() / 2.0f, getHeight() / 2.0f, 1.9f * sunR).expanded(1.0f);
    // The area in physical pixels, rounded outward. E.g. scale 2 and an area starting at x 99.3
    // gives pixel 198, so the origin is 99 view units.
    const auto pixels = (area * scale).getSmallestIntegerContainer();
    cache.sunOrigin = pixels.getPosition().toFloat() / scale;
    cache.sun = juce::Image(juce::Image::ARGB, pixels.getWidth(), pixels.getHeight(), true);
    juce::Graphics g(cache.sun);
    // Drawing moves by the origin and then scales, so the image holds the sun at full pixel
    // density. drawSun applies the inverse.
    g.addTransform(juce::AffineTransform::translation(-cache.sunOrigin).scaled(scale));
    const float cx = getWidth() / 2.0f, cy = getHeight() / 2.0f;
    g.setGradientFill(juce::ColourGradient(juce::Colour(0xfff4d393u), cx, cy,
                                           juce::Colour(0x00f2c878u), cx + 1.9f * sunR, cy, true));
    g.fillEllipse(circle(cx, cy, 1.9f * sunR));
    g.setColour(col::sun);
    g.fillEllipse(circle(cx, cy, sunR));
}

void VelmoraView::paintOverChildren(juce::Graphics& g)
{
    // The cache is built at the scale of the device being painted to, so a move between screens
    // rebuilds the sun image.
    const float scale = g.getInternalContext().getPhysicalPixelScaleFactor();
    updateCache(scale);
    const float cx = getWidth() / 2.0f, cy = getHeight() / 2.0f;
    const auto& display = shown.display;
    // Radii come from the cache, built for the current size and lanes by updateCache just above.
    const double* radii = cache.radii;
    const auto clip = g.getClipBounds().toFloat();
    const auto at = [cx, cy](double radius, double angle) {
        return juce::Point<float>(float(cx + radius * std::sin(angle)),
                                  float(cy - radius * std::cos(angle)));
    };
    // Whether the ring of this radius passes through the area being painted.
    const auto crossesClip = [&](double radius) {
        const auto c = juce::Point<float>(cx, cy);
        const auto nearest = clip.getConstrainedPoint(c);
        // The farthest corner of the clip from the centre, as offsets along each axis.
        const float dx = std::max(std::abs(clip.getX() - cx), std::abs(clip.getRight() - cx));
        const float dy = std::max(std::abs(clip.getY() - cy), std::abs(clip.getBottom() - cy));
        const float margin = 2.0f;
        // The ring crosses the clip when the clip's nearest point lies inside the ring and its
        // farthest corner outside, within a 2-unit margin for anti-aliasing.
        return nearest.getDistanceFrom(c) <= float(radius) + margin
               && std::hypot(dx, dy) >= float(radius) - margin;
    };

    // Orbits and planets, lane by lane, so a later orbit lies over an earlier planet.
    for (int j = 0; j < numLanes; ++j)
    {
        if (radii[j] < 0.0)
            continue;
        if (crossesClip(radii[j]))
        {
            g.setColour(cache.ringColours[j]);
            g.fillPath(cache.rings[j]);
        }
        // Planets outside the repainted area are skipped, using the same area the timer asked to
        // repaint.
        if (!clip.intersects(planetArea(j, radii[j], display)))
            continue;
        const juce::Colour lane = col::lane(j);
        const float level = juce::jlimit(0.0f, 1.0f, display.laneActivity[j]);
        // Core diameter 6 at rest up to 13 at full activity, with a halo three times as wide and
        // an alpha from 0.12 to 0.32.
        const float s = 6.0f + 7.0f * level;
        const auto planet = at(radii[j], double(display.lanePhase[j]) * twoPi);
        g.setColour(col::withAlpha(lane, 0.12f + 0.2f * level));
        g.fillEllipse(juce::Rectangle<float>(3.0f * s, 3.0f * s).withCentre(planet));
        g.setColour(lane.withAlpha(juce::uint8(255)));
        g.fillEllipse(juce::Rectangle<float>(s, s).withCentre(planet));
    }

    // Sparks, oldest first, so the newest lie on top. Their age is the frame's, like the
    // planets' places.
    const double now = shownTime;
    for (const auto& spark : sparks)
    {
        const float t = float((now - spark.born) / double(spark.life));
        const int lane = spark.lane;
        // Sparks that died since the tick, lanes now off, and sparks outside the clip are not
        // drawn.
        if (t >= 1.0f || lane < 0 || lane >= numLanes || radii[lane] < 0.0
            || !clip.intersects(sparkArea(spark, radii[lane], now)))
            continue;
        // A quadratic fade: at half its life a spark has a quarter of its starting alpha, while
        // its size has grown by 30 %.
        const float fade = (1.0f - t) * (1.0f - t);
        const float z = (1.0f + 0.6f * t) * spark.size;
        const auto p = at(radii[lane] + double(spark.offset), double(spark.angle));
        const juce::Colour colour = col::lane(lane);
        g.setColour(col::withAlpha(colour, 0.25f * fade));
        g.fillEllipse(juce::Rectangle<float>(2.6f * z, 2.6f * z).withCentre(p));
        g.setColour(col::withAlpha(colour, 0.9f * fade));
        g.fillEllipse(juce::Rectangle<float>(z, z).withCentre(p));
    }

    // The test also covers the corona image's circle, which is wider than sunArea.
    if (clip.intersects(sunArea().getUnion(circle(cx, cy, 1.9f * sunRadius() + 1.0f))))
        drawSun(g, display, scale);

    // The lane under the mouse.
    if (hoverLane >= 0)
    {
        // The caption takes the bottom 24 units, or the whole height of a shorter view.
        const int captionH = std::min(getHeight(), 24);
        g.setColour(col::text);
        g.setFont(font(13.0f, false));
        g.drawText(laneCaption(hoverLane),
                   juce::Rectangle<int>(0, getHeight() - captionH, getWidth(), captionH),
                   juce::Justification::centred, false);
    }
}

void VelmoraView::drawSun(juce::Graphics& g, const GeneratorDisplay& display, float scale) const
{
    const float cx = getWidth() / 2.0f, cy = getHeight() / 2.0f;
    const float sunR = sunRadius();
    // The halo spans 1.35 to 1.7 sun radii and grows brighter with the breath level.
    const float breathLevel = display.breathLevel;
    if (proc.getValue(Global::breath) > 0.5f)
    {
        g.setColour(col::withAlpha(sunGlow, 0.1f + 0.1f * breathLevel));
        g.fillEllipse(circle(cx, cy, (1.35f + 0.35f * breathLevel) * sunR));
    }
    if (cache.sun.isValid())
    {
        g.setOpacity(1.0f); // an image is drawn with the opacity of the colour last set
        g.drawImageTransformed(
            cache.sun, juce::AffineTransform::scale(1.0f / scale).translated(cache.sunOrigin));
    }
    else
    {
        g.setColour(col::sun);
        g.fillEllipse(circle(cx, cy, sunR));
    }

    if (display.running)
    {
        juce::Path ring;
        // The arc starts at twelve o'clock and sweeps clockwise by the chord's progress, a full
        // circle at 1.
        ring.addCentredArc(cx, cy, sunR + 7.0f, sunR + 7.0f, 0.0f, 0.0f,
                           display.chordProgress * float(twoPi), true);
        g.setColour(juce::Colour(0x99f2c878u));
        g.strokePath(ring, juce::PathStrokeType(2.0f, juce::PathStrokeType::curved,
                                                juce::PathStrokeType::rounded));
    }

    g.setColour(col::canvas);
    g.setFont(font(0.55f * sunR, true));
    const auto chord =
        display.running ? juce::String::fromUTF8(
            display.chordName, int(strnlen(display.chordName, sizeof(display.chordName))))
                        : juce::String("rest");
    g.drawText(chord,
               juce::Rectangle<int>(juce::roundToInt(cx - sunR),
                                    juce::roundToInt(cy - 0.62f * sunR),
                                    juce::roundToInt(2.0f * sunR), juce::roundToInt(sunR)),
               juce::Justification::centred, false);

    // The line's font never drops below 10, and drawFittedText may squeeze it down to 60 % width
    // on one line.
    g.setFont(font(std::max(10.0f, 0.22f * sunR), false));
    g.drawFittedText(
        keyAndScale(int(proc.getValue(Global::key)), int(proc.getValue(Global::scale))),
        juce::Rectangle<int>(juce::roundToInt(cx - 0.8f * sunR),
                             juce::roundToInt(cy + 0.17f * sunR), juce::roundToInt(1.6f * sunR),
                             juce::roundToInt(0.5f * sunR)),
        juce::Justification::centred, 1, 0.6f);
}

// ---- Mouse

void VelmoraView::mouseMove(const juce::MouseEvent& e)
{
    // Hovering repaints the whole view, since the hovered ring's width and colour and the caption
    // all change.
    const int lane = laneAt(e.position);
    if (lane != hoverLane)
    {
        hoverLane = lane;
        repaint();
    }
}

void VelmoraView::mouseEnter(const juce::MouseEvent&)
{
    helpLine.show("The velmora: one orbit per lane, each planet travels at its lane's loop "
                  "length. Click an orbit to edit that lane.");
}

void VelmoraView::mouseExit(const juce::MouseEvent&)
{
    // Clears both the hover and the help line the enter handler wrote.
    hoverLane = -1;
    helpLine.show({});
    repaint();
}

void VelmoraView::mouseUp(const juce::MouseEvent& e)
{
    // A click hits through the same laneAt test as hovering. Nothing happens if no orbit is within
    // reach or no callback is set.
    const int lane = laneAt(e.position);
    if (lane >= 0 && onLaneClicked)
        onLaneClicked(lane);
}
} // namespace qd::vel::ui
