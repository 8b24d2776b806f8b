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
    addAndMakeVisible(stars);
    lastFrame = currentFrame();
    startTimerHz(30);
}

VelmoraView::~VelmoraView()
{
    stopTimer();
}

bool VelmoraView::laneOn(int lane) const
{
    return proc.getValue(lane, LaneKey::on) > 0.5f;
}

double VelmoraView::outerRadius() const
{
    return std::min(getWidth(), getHeight()) / 2.0 - 18.0;
}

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
        radii[i] = n > 1 ? R * (0.34 + 0.64 * double(k) / double(n - 1)) : 0.6 * R;
        ++k;
    }
}

double VelmoraView::orbitRadius(int lane) const
{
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
    const double d = std::hypot(double(p.x) - getWidth() / 2.0, double(p.y) - getHeight() / 2.0);
    for (int i = 0; i < numLanes; ++i)
        if (radii[i] >= 0.0 && std::abs(d - radii[i]) < hitDistance)
            return i;
    return -1;
}

juce::String VelmoraView::keyAndScale(int key, int scaleIndex)
{
    const auto& table = qd::vel::scales();
    const int index = juce::jlimit(0, int(table.size()) - 1, scaleIndex);
    juce::String scale(table[size_t(index)].name);
    const int paren = scale.indexOf(" (");
    if (paren >= 0)
        scale = scale.substring(0, paren);
    return juce::String(qd::vel::noteName(key)) + " " + scale.toLowerCase();
}

juce::String VelmoraView::laneCaption(int lane) const
{
    const int role = qd::vel::mod(int(proc.getValue(lane, LaneKey::role)), qd::vel::numRoles);
    return "Lane " + juce::String(lane + 1) + "  " + qd::vel::roleName(qd::vel::Role(role))
           + "  ch " + juce::String(int(proc.getValue(lane, LaneKey::channel)));
}

// ---- What a frame shows

bool VelmoraView::Frame::operator==(const Frame& o) const
{
    const auto& a = display;
    const auto& b = o.display;
    for (int i = 0; i < numLanes; ++i)
    {
        if (a.lanePhase[i] != b.lanePhase[i] || a.laneActivity[i] != b.laneActivity[i])
            return false;
        for (int k = 0; k < 3; ++k)
            if (laneValues[i][k] != o.laneValues[i][k])
                return false;
    }
    return a.breathLevel == b.breathLevel && a.chordProgress == b.chordProgress
           && a.running == b.running
           && std::strncmp(a.chordName, b.chordName, sizeof(a.chordName)) == 0 && breath == o.breath
           && key == o.key && scale == o.scale;
}

VelmoraView::Frame VelmoraView::currentFrame() const
{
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

void VelmoraView::timerCallback()
{
    const double now = clock();
    const Frame frame = currentFrame();

    // Only the notes waiting now: a bounded drain, so a busy audio thread cannot hold the timer.
    ViewNote note;
    for (int taken = 0; taken < int(ViewNoteQueue::capacity) && nextNote(note); ++taken)
    {
        if (note.lane < 0 || note.lane >= numLanes)
            continue;
        LiveSpark s;
        s.lane = note.lane;
        s.angle = (sparkRng.nextFloat() - 0.5f) * 0.06f
                  + frame.display.lanePhase[note.lane] * float(twoPi);
        s.offset = float((note.note % 24) - 12) * 0.6f;
        s.size = 3.0f + 5.0f * float(note.velocity) / 127.0f;
        s.life = 2.0f + 3.0f * float(note.velocity) / 127.0f;
        s.born = now;
        sparks.push_back(s);
    }

    sparks.erase(
        std::remove_if(sparks.begin(), sparks.end(),
                       [now](const LiveSpark& s) { return now - s.born > double(s.life); }),
        sparks.end());
    if (sparks.size() > maxSparks)
        sparks.erase(sparks.begin(), sparks.begin() + std::ptrdiff_t(sparks.size() - maxSparks));

    // Sparks fade continuously while they live; everything else moves only when the music or a
    // setting does, so a stopped view with no sparks costs no drawing at all.
    const bool hasSparks = !sparks.empty();
    if (hasSparks || hadSparks || !(frame == lastFrame))
    {
        lastFrame = frame;
        repaint();
    }
    hadSparks = hasSparks;
}

// ---- Drawing

void VelmoraView::resized()
{
    stars.setBounds(getLocalBounds());
}

void VelmoraView::paint(juce::Graphics&)
{
    // Everything is drawn over the cached star layer, in paintOverChildren.
}

void VelmoraView::drawStars(juce::Graphics& g) const
{
    const float w = float(getWidth());
    const float h = float(getHeight());
    g.fillAll(col::canvas);

    juce::Random rng(42); // the same sky every time
    for (int i = 0; i < 260; ++i)
    {
        const float u1 = rng.nextFloat(), u2 = rng.nextFloat(), u3 = rng.nextFloat();
        const float u4 = rng.nextFloat(), u5 = rng.nextFloat();
        const float s = 0.6f + 1.4f * u3;
        g.setColour(col::withAlpha(juce::Colours::white, 0.05f + 0.25f * u4 * u5));
        g.fillEllipse(u1 * w, u2 * h, s, s);
    }

    const float cx = w / 2.0f, cy = h / 2.0f;
    const float radius = std::min(w, h) / 2.0f - 18.0f;
    if (radius > 0.0f)
    {
        g.setGradientFill(juce::ColourGradient(juce::Colour(0x12a79cffu), cx, cy,
                                               juce::Colour(0x000a0b16u), cx + radius, cy, true));
        g.fillEllipse(circle(cx, cy, radius));
    }
}

void VelmoraView::paintOverChildren(juce::Graphics& g)
{
    const float w = float(getWidth());
    const float h = float(getHeight());
    const float cx = w / 2.0f, cy = h / 2.0f;
    const auto display = readDisplay();
    double radii[numLanes];
    orbitRadii(radii);
    const auto at = [cx, cy](double radius, double angle) {
        return juce::Point<float>(float(cx + radius * std::sin(angle)),
                                  float(cy - radius * std::cos(angle)));
    };

    // Orbits and planets.
    for (int j = 0; j < numLanes; ++j)
    {
        if (radii[j] < 0.0)
            continue;
        const float r = float(radii[j]);
        const juce::Colour lane = col::lane(j);
        const bool hovered = j == hoverLane;
        g.setColour(lane.withAlpha(juce::uint8(hovered ? 0x80 : 0x2e)));
        g.drawEllipse(circle(cx, cy, r), hovered ? 1.6f : 1.0f);

        const float level = juce::jlimit(0.0f, 1.0f, display.laneActivity[j]);
        const float s = 6.0f + 7.0f * level;
        const auto planet = at(r, double(display.lanePhase[j]) * twoPi);
        g.setColour(col::withAlpha(lane, 0.12f + 0.2f * level));
        g.fillEllipse(juce::Rectangle<float>(3.0f * s, 3.0f * s).withCentre(planet));
        g.setColour(lane.withAlpha(juce::uint8(255)));
        g.fillEllipse(juce::Rectangle<float>(s, s).withCentre(planet));
    }

    // Sparks, oldest first, so the newest lie on top.
    const double now = clock();
    for (const auto& spark : sparks)
    {
        const float t = float((now - spark.born) / double(spark.life));
        const int lane = spark.lane;
        if (t >= 1.0f || lane < 0 || lane >= numLanes || radii[lane] < 0.0)
            continue;
        const float fade = (1.0f - t) * (1.0f - t);
        const float z = (1.0f + 0.6f * t) * spark.size;
        const auto p = at(radii[lane] + double(spark.offset), double(spark.angle));
        const juce::Colour colour = col::lane(lane);
        g.setColour(col::withAlpha(colour, 0.25f * fade));
        g.fillEllipse(juce::Rectangle<float>(2.6f * z, 2.6f * z).withCentre(p));
        g.setColour(col::withAlpha(colour, 0.9f * fade));
        g.fillEllipse(juce::Rectangle<float>(z, z).withCentre(p));
    }

    // The sun.
    const float sunR = float(0.15 * outerRadius());
    const float breathLevel = display.breathLevel;
    if (proc.getValue(Global::breath) > 0.5f)
    {
        g.setColour(col::withAlpha(sunGlow, 0.1f + 0.1f * breathLevel));
        g.fillEllipse(circle(cx, cy, (1.35f + 0.35f * breathLevel) * sunR));
    }
    if (sunR > 0.0f)
    {
        g.setGradientFill(juce::ColourGradient(juce::Colour(0xfff4d393u), cx, cy,
                                               juce::Colour(0x00f2c878u), cx + 1.9f * sunR, cy,
                                               true));
        g.fillEllipse(circle(cx, cy, 1.9f * sunR));
    }
    g.setColour(col::sun);
    g.fillEllipse(circle(cx, cy, sunR));

    if (display.running)
    {
        juce::Path ring;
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

    g.setFont(font(std::max(10.0f, 0.22f * sunR), false));
    g.drawFittedText(
        keyAndScale(int(proc.getValue(Global::key)), int(proc.getValue(Global::scale))),
        juce::Rectangle<int>(juce::roundToInt(cx - 0.8f * sunR),
                             juce::roundToInt(cy + 0.17f * sunR), juce::roundToInt(1.6f * sunR),
                             juce::roundToInt(0.5f * sunR)),
        juce::Justification::centred, 1, 0.6f);

    // The lane under the mouse.
    if (hoverLane >= 0)
    {
        const int captionH = std::min(getHeight(), 24);
        g.setColour(col::text);
        g.setFont(font(13.0f, false));
        g.drawText(laneCaption(hoverLane),
                   juce::Rectangle<int>(0, getHeight() - captionH, getWidth(), captionH),
                   juce::Justification::centred, false);
    }
}

// ---- Mouse

void VelmoraView::mouseMove(const juce::MouseEvent& e)
{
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
    hoverLane = -1;
    helpLine.show({});
    repaint();
}

void VelmoraView::mouseUp(const juce::MouseEvent& e)
{
    const int lane = laneAt(e.position);
    if (lane >= 0 && onLaneClicked)
        onLaneClicked(lane);
}
} // namespace qd::vel::ui
