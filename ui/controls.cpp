/*
 * Implements the controls bound to one parameter each. ParamRef chooses between a global row and a
 * lane row, and it forwards reads, writes and table lookups to the processor according to that
 * choice. Bound attaches a component to the resolved host parameter and repaints on attachment
 * callbacks and on a 12 Hz poll. It also sends hover text to the shared help line and wraps every
 * value change in an attachment gesture. ParamBox and OrbitKnob turn clicks, drags, double-clicks
 * and wheel moves into those gestures and draw the value straight from the parameter. A drag opens
 * its gesture in mouseDown, moves it in mouseDrag and closes it in mouseUp.
 */
#include "ui/controls.h"

#include "ui/look_and_feel.h"

#include <cmath>

namespace qd::vel::ui
{
// ---- ParamRef

ParamRef::ParamRef(int laneIndex, LaneKey laneKey) : lane(laneIndex), key(laneKey)
{
    // The check matters because lane < 0 is the marker every member uses to mean a global row.
    jassert(lane >= 0 && lane < numLanes);
}

juce::RangedAudioParameter& ParamRef::of(const VelmoraProcessor& p) const
{
    // A negative lane selects the global id; otherwise the row is looked up by lane and key.
    return lane < 0 ? p.parameter(global) : p.parameter(lane, key);
}

float ParamRef::valueIn(const VelmoraProcessor& p) const
{
    return lane < 0 ? p.getValue(global) : p.getValue(lane, key);
}

void ParamRef::setIn(VelmoraProcessor& p, float plainValue) const
{
    if (lane < 0)
        p.setValue(global, plainValue);
    else
        p.setValue(lane, key, plainValue);
}

const PDef& ParamRef::row() const
{
    // Global rows and lane rows share one table, and indexOf maps either kind to its position in
    // params().
    return params()[size_t(lane < 0 ? indexOf(global) : indexOf(lane, key))];
}

// ---- Bound

Bound::Bound(VelmoraProcessor& p, HelpLine& helpLine_, ParamRef ref, juce::String name_,
             juce::String help_) :
    name(std::move(name_)),
    help(std::move(help_)), helpLine(helpLine_), param(&ref.of(p))
{
    // Changes from any thread arrive here on the message thread.
    attachment = std::make_unique<juce::ParameterAttachment>(
        *param, [this](float) { repaint(); }, nullptr);
    // The callback runs once immediately, so the control shows the current value from its first
    // paint.
    attachment->sendInitialUpdate();
    // The control repaints on hover and press, because paint reads isMouseOverOrDragging() to
    // brighten its outline or value text.
    setRepaintsOnMouseActivity(true);
    startTimerHz(12);
}

Bound::~Bound()
{
    stopTimer();
}

void Bound::timerCallback()
{
    const float v = param->getValue();
    // The tolerance ignores float noise. Because lastValue starts at -1 and a normalised value is
    // at least 0, the first tick always repaints.
    if (std::abs(v - lastValue) > 0.00001f)
    {
        lastValue = v;
        repaint();
    }
}

void Bound::mouseEnter(const juce::MouseEvent&)
{
    helpLine.show(hoverText());
}

juce::String Bound::hoverText() const
{
    return help.isEmpty() ? name : name + ": " + help;
}

void Bound::mouseExit(const juce::MouseEvent&)
{
    helpLine.show({});
}

float Bound::normalised() const
{
    return param->getValue();
}

void Bound::setNormalisedAsGesture(float v)
{
    // The value is clamped first, then converted to the plain value the attachment expects. A
    // complete gesture wraps begin, set and end around the single change.
    attachment->setValueAsCompleteGesture(param->convertFrom0to1(juce::jlimit(0.0f, 1.0f, v)));
}

void Bound::setNormalisedInGesture(float v)
{
    // convertFrom0to1 snaps the value to the parameter's interval.
    const float plain = param->convertFrom0to1(juce::jlimit(0.0f, 1.0f, v)); // snapped
    // The comparison is made in normalised form after snapping, so a drag that stays within one
    // step sends nothing to the host.
    if (param->convertTo0to1(plain) != param->getValue())
        attachment->setValueAsPartOfGesture(plain);
}

int Bound::steps() const
{
    const int n = param->getNumSteps();
    // Any count below 3 is treated as 2, so divisions by n - 1 in the drag and wheel code never
    // divide by zero.
    return n < 3 ? 2 : n;
}

int Bound::dragDistance(const juce::MouseEvent& e)
{
    // The distance is measured from the press point, not the previous event, so the dragged value
    // is always dragStart minus a function of the total distance and rounding never builds up.
    return juce::roundToInt(e.position.y - e.mouseDownPosition.y);
}

// ---- ParamBox

ParamBox::ParamBox(VelmoraProcessor& p, HelpLine& helpLine_, ParamRef ref, juce::String name_,
                   juce::String help_, bool showName_) :
    Bound(p, helpLine_, ref, std::move(name_), std::move(help_)),
    choice(dynamic_cast<juce::AudioParameterChoice*>(param)), showName(showName_)
{
    // A float parameter without an interval reports the framework's huge default step count, so
    // its drag is measured in pixels per range instead of pixels per step.
    continuous = dynamic_cast<juce::AudioParameterFloat*>(param) != nullptr
                 && param->getNormalisableRange().interval <= 0.0f;
}

bool ParamBox::isToggle() const
{
    // A choice parameter with exactly two choices is a toggle, a choice parameter with any other
    // count is a menu, and any other parameter is a number.
    return choice != nullptr && choice->choices.size() == 2;
}

bool ParamBox::isMenu() const
{
    return choice != nullptr && !isToggle();
}

bool ParamBox::isNumber() const
{
    return choice == nullptr;
}

juce::PopupMenu ParamBox::choiceMenu() const
{
    juce::PopupMenu menu;
    if (choice == nullptr)
        return menu;
    const int current = choice->getIndex();
    for (int i = 0; i < choice->choices.size(); ++i)
        menu.addItem(i + 1, choice->choices[i], true, i == current);
    return menu;
}

juce::String ParamBox::hoverText() const
{
    // shortened is set by the last paint, so the hover text matches what is on screen.
    if (!valueShortened())
        return Bound::hoverText();
    const auto named = name + " (" + param->getCurrentValueAsText() + ")";
    return help.isEmpty() ? named : named + ": " + help;
}

void ParamBox::mouseDown(const juce::MouseEvent&)
{
    if (isToggle())
    {
        // Flips between the two ends of the range: above 0.5 the toggle reads as on, so it is set
        // to 0.
        setNormalisedAsGesture(normalised() > 0.5f ? 0.0f : 1.0f);
    }
    else if (isMenu())
    {
        // The menu runs asynchronously and the box may be deleted before it closes. In that case
        // the safe pointer becomes null and the result is ignored.
        juce::Component::SafePointer<ParamBox> safe(this);
        showMenu(choiceMenu(), *this, [safe](int r) {
            // r - 1 is the choice index, which is also the plain value of a choice parameter.
            if (safe != nullptr && r > 0)
                safe->attachment->setValueAsCompleteGesture(float(r - 1));
        });
    }
    else
    {
        // Only number boxes open a gesture here; mouseUp closes it under the same isNumber() test.
        dragStart = normalised();
        attachment->beginGesture();
    }
}

void ParamBox::mouseDrag(const juce::MouseEvent& e)
{
    if (!isNumber())
        return;
    const bool fine = e.mods.isShiftDown();
    const float dy = float(dragDistance(e));
    float delta;
    if (continuous)
    {
        // For a continuous value, 300 pixels sweep the full range, so 30 pixels move it by 0.1, or
        // by 0.025 with Shift.
        delta = dy / (fine ? fineSweepPixels : sweepPixels);
    }
    else
    {
        const int n = steps();
        // Stepped values move 5 pixels per step, 2 pixels per step from 61 steps on, and 14 pixels
        // per step with Shift. With 13 steps, a 60-pixel drag moves 60 / 5 / 12 = 1.0, the whole
        // range.
        const float pixelsPerStep = fine ? 14.0f : (n >= 61 ? 2.0f : 5.0f);
        delta = dy / pixelsPerStep / float(n - 1);
    }
    // dy is positive downward, so subtracting it makes an upward drag raise the value.
    setNormalisedInGesture(juce::jlimit(0.0f, 1.0f, dragStart - delta));
}

void ParamBox::mouseUp(const juce::MouseEvent&)
{
    if (isNumber())
        attachment->endGesture();
}

void ParamBox::mouseDoubleClick(const juce::MouseEvent&)
{
    if (isNumber())
        setNormalisedAsGesture(juce::jlimit(0.0f, 1.0f, param->getDefaultValue()));
}

void ParamBox::mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    const int n = steps();
    // Each wheel notch moves one step, or 1% of the range when the parameter has 400 or more
    // steps. With 5 steps that is 0.25 per notch. This applies to toggles and menus too: a toggle
    // moves by 1.0, which flips it.
    const float step = n > 399 ? 0.01f : 1.0f / float(n - 1);
    const float v = normalised();
    setNormalisedAsGesture(juce::jlimit(0.0f, 1.0f, wheel.deltaY > 0 ? v + step : v - step));
}

void ParamBox::paint(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    float top = 1.0f;
    float areaH = float(h);
    if (showName)
    {
        // The label takes at most 16 pixels, or the whole height of a shorter box.
        const int labelH = juce::jmin(h, 16);
        g.setFont(font(11.5f, false));
        g.setColour(col::dim);
        g.drawText(name, juce::Rectangle<int>(0, 0, w, labelH), juce::Justification::centredLeft,
                   true);
        top = float(labelH + 1);
        areaH = float(h - labelH);
    }
    // The half-pixel inset and the width one pixel short keep the 1-pixel outline crisp and inside
    // the bounds.
    const float boxW = float(juce::jmax(w - 1, 0));
    const float boxH = juce::jmax(areaH - 2.0f, 0.0f);
    const juce::Rectangle<float> box(0.5f, top, boxW, boxH);

    const bool toggle = isToggle();
    const bool on = toggle && normalised() > 0.5f;

    // A lit toggle is filled with a faint wash of its accent colour and outlined in the full
    // colour.
    g.setColour(on ? colour.withAlpha(juce::uint8(0x38)) : col::canvas);
    g.fillRoundedRectangle(box, 6.0f);
    g.setColour(on ? colour : (isMouseOverOrDragging() ? col::dim : col::border));
    g.drawRoundedRectangle(box, 6.0f, 1.0f);

    const auto valueFont = font(13.5f, true);
    g.setFont(valueFont);
    // A menu box keeps its triangle clear of the text.
    const float textW = juce::jmax(boxW - (isMenu() ? 30.0f : 16.0f), 0.0f);
    const juce::Rectangle<int> textArea(8, juce::roundToInt(top), juce::roundToInt(textW),
                                        juce::roundToInt(boxH));
    // A value too long for the box is cut after a whole word; hovering shows it whole.
    const auto value = param->getCurrentValueAsText();
    const auto shownValue = fitToWidth(value, valueFont, float(textArea.getWidth()));
    // Recorded for valueShortened() and hoverText(), so both describe the box as it was last
    // drawn.
    shortened = shownValue != value;
    if (toggle)
    {
        g.setColour(on ? col::text : col::dim);
        g.drawText(shownValue, textArea, juce::Justification::centred, false);
    }
    else
    {
        g.setColour(col::text);
        g.drawText(shownValue, textArea, juce::Justification::centredLeft, false);
    }

    if (isMenu())
    {
        // The triangle sits 10.5 units in from the box's right edge, inside the 30 units the text
        // keeps clear.
        const float cx = boxW - 10.5f;
        const float cy = top + boxH / 2.0f;
        juce::Path triangle;
        triangle.addTriangle(cx - 4.0f, cy - 2.0f, cx + 4.0f, cy - 2.0f, cx, cy + 3.0f);
        g.setColour(col::dim);
        g.fillPath(triangle);
    }
}

// ---- OrbitKnob

OrbitKnob::OrbitKnob(VelmoraProcessor& p, HelpLine& helpLine_, ParamRef ref, juce::String name_,
                     juce::String help_, bool large_) :
    Bound(p, helpLine_, ref, std::move(name_), std::move(help_)),
    large(large_)
{
}

OrbitKnob::Geometry OrbitKnob::geometry() const
{
    const float w = float(getWidth());
    const float avail = float(getHeight() - labelHeight());
    // The orbit's square is the smaller of the width and the room above the label, less 6 pixels
    // of margin.
    const float d = juce::jmin(avail, w) - 6.0f;
    const float cx = w / 2.0f, cy = 3.0f + d / 2.0f;
    // The planet's glow reaches beyond the orbit; the orbit keeps it inside the bounds at the
    // top and at the sides, where it would otherwise be cut off flat.
    const float r = juce::jmin(d / 2.0f - 4.0f, cy - glowRadius(), cx - glowRadius());
    return { d, cx, cy, r, avail };
}

juce::Point<float> OrbitKnob::planetCentre() const
{
    const auto k = geometry();
    // Angles run clockwise from twelve o'clock, hence x from sin and y minus cos; a value of 0.5
    // gives angle 0, straight up.
    const float a = arcStart + (arcEnd - arcStart) * normalised();
    return { k.cx + k.r * std::sin(a), k.cy - k.r * std::cos(a) };
}

void OrbitKnob::paint(juce::Graphics& g)
{
    const auto k = geometry();
    const float v = normalised();
    const float a = arcStart + (arcEnd - arcStart) * v;

    // A knob too small for a positive radius draws only its texts.
    if (k.r > 0.0f)
    {
        juce::Path track;
        track.addCentredArc(k.cx, k.cy, k.r, k.r, 0.0f, arcStart, arcEnd, true);
        g.setColour(col::border);
        g.strokePath(track, juce::PathStrokeType(1.4f, juce::PathStrokeType::mitered,
                                                 juce::PathStrokeType::butt));

        juce::Path value;
        value.addCentredArc(k.cx, k.cy, k.r, k.r, 0.0f, arcStart, a, true);
        g.setColour(colour.withAlpha(juce::uint8(0xbf)));
        g.strokePath(value, juce::PathStrokeType(large ? 2.6f : 2.0f, juce::PathStrokeType::curved,
                                                 juce::PathStrokeType::rounded));

        const float p = planetDiameter();
        const juce::Point<float> planet(k.cx + k.r * std::sin(a), k.cy - k.r * std::cos(a));
        g.setColour(colour.withAlpha(juce::uint8(0x2e)));
        g.fillEllipse(
            juce::Rectangle<float>(2.0f * glowRadius(), 2.0f * glowRadius()).withCentre(planet));
        g.setColour(colour);
        g.fillEllipse(juce::Rectangle<float>(p, p).withCentre(planet));
    }

    const float left = (float(getWidth()) - k.d) / 2.0f;
    // The value text sits in a square 0.64 of the diameter, inset 0.18 from the left and top,
    // which centres it inside the ring.
    const int side = juce::roundToInt(juce::jmax(0.64f * k.d, 0.0f));
    g.setColour(isMouseOverOrDragging() ? col::text : col::dim);
    g.setFont(large ? font(15.0f, true) : font(12.5f, false));
    g.drawText(param->getCurrentValueAsText(),
               juce::Rectangle<int>(juce::roundToInt(left + 0.18f * k.d),
                                    juce::roundToInt(3.0f + 0.18f * k.d), side, side),
               juce::Justification::centred, true);

    g.setColour(col::dim);
    g.setFont(font(large ? 14.0f : 12.0f, false));
    // The name starts 4 pixels below the knob area and uses the rest of the label height.
    g.drawText(name,
               juce::Rectangle<int>(0, juce::roundToInt(k.avail + 4.0f), getWidth(),
                                    juce::jmax(labelHeight() - 4, 0)),
               juce::Justification::centredTop, true);
}

void OrbitKnob::mouseDown(const juce::MouseEvent&)
{
    dragStart = normalised();
    attachment->beginGesture();
}

void OrbitKnob::mouseDrag(const juce::MouseEvent& e)
{
    // Works like the continuous drag in ParamBox: 220 pixels sweep the full range, or 900 with
    // Shift.
    const float sweep = e.mods.isShiftDown() ? 900.0f : 220.0f;
    setNormalisedInGesture(juce::jlimit(0.0f, 1.0f, dragStart - float(dragDistance(e)) / sweep));
}

void OrbitKnob::mouseUp(const juce::MouseEvent&)
{
    attachment->endGesture();
}

void OrbitKnob::mouseDoubleClick(const juce::MouseEvent&)
{
    setNormalisedAsGesture(juce::jlimit(0.0f, 1.0f, param->getDefaultValue()));
}

void OrbitKnob::mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    // Each notch moves the value by 2% of the range. The sum is not clamped here because
    // setNormalisedAsGesture clamps it to [0, 1].
    setNormalisedAsGesture(normalised() + (wheel.deltaY > 0 ? 0.02f : -0.02f));
}
} // namespace qd::vel::ui
