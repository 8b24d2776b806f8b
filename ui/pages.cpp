/*
 * Builds the editor's first three pages from controls that Page::make creates and the page owns.
 * On SimplePage a mood button calls selectMood, which fills `rows` with the indices of the
 * processor's presets whose category equals the mood. The ListBoxModel callbacks read presets
 * through `rows`, and refresh takes the mood from the current program. LanesPage makes one value
 * box per lane setting and lane, stored row-major. Its resized computes the geometry fields that
 * paint then reuses, so paint depends on resized having run. HarmonyPage places knobs and boxes in
 * three panels.
 */
#include "ui/pages.h"

#include "engine/params.h"
#include "ui/palette.h"

#include <cmath>

namespace qd::vel::ui
{
namespace
{
// Used for the mood's description line and for the lane channel numbers on the simple page.
const juce::Colour faint{ 0xff5f5b80u };

} // namespace

const juce::StringArray& moods()
{
    // A function-local static, so the list is built on the first call and every caller gets a
    // reference to the same array.
    static const juce::StringArray list{ "Ambient",    "Dark Ambient", "Drone",    "Sleep",
                                         "Meditation", "Focus",        "Celestial" };
    return list;
}

juce::String moodDescription(const juce::String& mood)
{
    // The lookup is a linear scan with an exact, case-sensitive comparison, so a mood spelled
    // differently falls through to the empty result.
    static const std::pair<const char*, const char*> texts[] = {
        { "Ambient", "Slow chords, a voice, glass in the distance" },
        { "Dark Ambient", "Low, minor, unresolved" },
        { "Drone", "One centre that barely moves" },
        { "Sleep", "Very sparse, fading out over the session" },
        { "Meditation", "Phrases paced by your breathing" },
        { "Focus", "Steady, quiet, no surprises" },
        { "Celestial", "Bright, high, wide" },
    };
    for (const auto& [name, text] : texts)
        if (mood == name)
            return text;
    return {};
}

juce::String roleText(float roleValue)
{
    // NaN and infinities become 0, and int() truncates toward zero, so 9.7 gives 9 and -1.5 gives
    // -1.
    const int v = std::isfinite(roleValue) ? int(roleValue) : 0;
    // Adding 7 before the second modulo keeps negative values in range: -1 gives ((-1 % 7) + 7) %
    // 7 = 6, and 9 gives 2.
    return qd::vel::roleName(static_cast<qd::vel::Role>(((v % 7) + 7) % 7));
}

// ---- SimplePage

SimplePage::SimplePage(VelmoraProcessor& p, HelpLine& help) : Page(p, help)
{
    // The view is not bound to a parameter, so it is made here rather than through make. The raw
    // pointer is taken before ownership moves into `owned`.
    auto orbit = std::make_unique<VelmoraView>(p, help);
    view = orbit.get();
    addAndMakeVisible(*view);
    owned.push_back(std::move(orbit));
    // onLaneClicked is tested when a click happens, so the editor may assign it after the page is
    // built.
    view->onLaneClicked = [this](int lane) {
        if (onLaneClicked)
            onLaneClicked(lane);
    };

    for (const auto& m : moods())
    {
        auto button = std::make_unique<juce::TextButton>(m);
        auto* b = button.get();
        // Clicks do not toggle the button; only selectMood sets toggle states, so the lit button
        // always matches `mood`.
        b->setClickingTogglesState(false);
        // Capturing the raw button is fine for the page's lifetime, since `owned` keeps the button
        // alive until the page dies.
        b->onClick = [this, b] { selectMood(b->getButtonText(), true); };
        addAndMakeVisible(*b);
        moodButtons.push_back(b);
        owned.push_back(std::move(button));
    }

    // The page serves as its own list model; the destructor clears this pointer so the list cannot
    // call back into a page being torn down.
    presetList.setModel(this);
    presetList.setRowHeight(26);
    presetList.setColour(juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
    presetList.setColour(juce::ListBox::outlineColourId, juce::Colours::transparentBlack);
    addAndMakeVisible(presetList);

    // Order matters: resized puts knobs 0 to 2 in the first row and knobs 3 and 4 centred in the
    // second.
    knobs = {
        make<OrbitKnob>(Global::density, "Density", "how many notes: from a few to a lot", true),
        make<OrbitKnob>(Global::motion, "Motion", "how fast chords and loops change", true),
        make<OrbitKnob>(Global::space, "Space", "longer notes, wider gaps, longer echoes", true),
        make<OrbitKnob>(Global::brightness, "Brightness", "register and velocity", true),
        make<OrbitKnob>(Global::tension, "Tension",
                        "from consonant to suspended, clusters and tritones", true),
    };
    // resized lays these six out in two rows of three, in this order.
    boxes = {
        make<ParamBox>(Global::key, "Key", ""),
        make<ParamBox>(Global::scale, "Scale", ""),
        make<ParamBox>(Global::tempo, "Tempo",
                       "only when the clock is Free or the host is stopped"),
        make<ParamBox>(Global::session, "Session", "plays for this long, with fades, then stops"),
        make<ParamBox>(Global::breath, "Breathing",
                       "chords change on whole breaths; phrases start as you breathe out"),
        make<ParamBox>(Global::gentle, "Gentle", "caps loud notes, high notes and leaps"),
    };

    auto variation = std::make_unique<juce::TextButton>("New variation");
    newVariation = variation.get();
    addAndMakeVisible(*newVariation);
    owned.push_back(std::move(variation));
    newVariation->onClick = [this] {
        // 1 to 9998: the ends of the range are left out on purpose, as the musician asked for a
        // new variation, not for an edge value.
        const int v = juce::Random::getSystemRandom().nextInt(9998) + 1;
        auto& seed = proc.parameter(Global::seed);
        // The seed is set through the normalised range, with the host notified, so the change is
        // recorded like any user edit.
        seed.setValueNotifyingHost(seed.convertTo0to1(float(v)));
    };
    seedBox = make<ParamBox>(Global::seed, "Variation",
                             "the same number always plays the same music with the same settings");

    for (int lane = 0; lane < 8; ++lane)
    {
        // The temporary String lives until the end of the full expression, and make turns the
        // pointer into a juce::String inside the call.
        auto* s =
            make<ParamBox>({ lane, LaneKey::on }, ("Lane " + juce::String(lane + 1)).toRawUTF8(),
                           "switch the lane on or off", false);
        s->colour = col::lane(lane);
        laneSwitches.push_back(s);
    }

    // Called last, after all controls exist, so the shown mood and preset list match the current
    // program when the page opens.
    refresh();
}

SimplePage::~SimplePage()
{
    presetList.setModel(nullptr);
}

void SimplePage::selectMood(const juce::String& newMood, bool loadFirst)
{
    mood = newMood;
    for (auto* b : moodButtons)
        b->setToggleState(b->getButtonText() == mood, juce::dontSendNotification);

    rows.clear();
    // The preset list is fetched anew on every call, so `rows` reflects the presets at the moment
    // of selection.
    const auto list = proc.getPresets();
    for (size_t i = 0; i < list->size(); ++i)
        if ((*list)[i].category == mood)
            rows.push_back(int(i));
    presetList.updateContent();
    presetList.repaint();

    // A mood with no presets leaves the list empty and loads nothing.
    if (loadFirst && !rows.empty())
        proc.loadPreset(rows.front());
    // Only the description line depends on the mood outside the controls, so only that area is
    // repainted.
    repaint(moodTextArea);
}

void SimplePage::refresh()
{
    const auto list = proc.getPresets();
    const int current = proc.getCurrentProgram();
    // A program of -1 or one beyond the list leaves `mood` unchanged; selectMood is then called
    // without loading, so refresh never changes the sound.
    if (current >= 0 && current < int(list->size()))
        mood = (*list)[size_t(current)].category;
    selectMood(mood, false);
    repaint();
}

void SimplePage::resized()
{
    auto r = getLocalBounds().reduced(14);
    moodsArea = r.removeFromLeft(270);
    r.removeFromLeft(14);
    shapeArea = r.removeFromRight(360);
    r.removeFromRight(14);

    auto middle = r;
    auto strip = middle.removeFromBottom(56);
    view->setBounds(middle.withTrimmedBottom(8));
    // For example, an 800 px strip gives t = 100, so each lane cell is 94 px wide with a 6 px gap.
    // jmax keeps widths non-negative on tiny windows.
    const int t = strip.getWidth() / 8;
    for (int i = 0; i < 8; ++i)
    {
        const int x = strip.getX() + t * i;
        laneLabelAreas[size_t(i)] = { x, strip.getY(), juce::jmax(0, t - 6), 20 };
        laneSwitches[size_t(i)]->setBounds(x, strip.getY() + 20, juce::jmax(0, t - 6), 30);
    }

    // The inset leaves 38 px at the top for the panel title and 12 px on each side.
    auto inner = juce::Rectangle<int>(moodsArea.getX() + 12, moodsArea.getY() + 38,
                                      juce::jmax(0, moodsArea.getWidth() - 24),
                                      juce::jmax(0, moodsArea.getHeight() - 44));
    // Seven buttons at 32 px plus 6 px gaps use 266 px, and the description and the preset list
    // take what is left.
    for (auto* b : moodButtons)
    {
        b->setBounds(inner.removeFromTop(32));
        inner.removeFromTop(6);
    }
    moodTextArea = inner.removeFromTop(22);
    inner.removeFromTop(4);
    presetList.setBounds(inner);

    const int x = shapeArea.getX() + 12;
    const int P = shapeArea.getWidth() - 24;
    // Q splits the inner width into three knobs with two 6 px gaps: a 360 px panel gives P = 336
    // and Q = 108.
    const int Q = (P - 12) / 3;
    auto shape = juce::Rectangle<int>(x, shapeArea.getY() + 38, P,
                                      juce::jmax(0, shapeArea.getHeight() - 44));
    auto row1 = shape.removeFromTop(140);
    for (int i = 0; i < 3; ++i)
        knobs[size_t(i)]->setBounds(row1.getX() + (Q + 6) * i, row1.getY(), Q, row1.getHeight());
    auto row2 = shape.removeFromTop(140);
    // Two knobs of width X are centred: at 360 px, X = 111, and x2 sits 66 px in from the panel's
    // left edge.
    const int X = (shapeArea.getWidth() - 138) / 2;
    const int x2 = shapeArea.getX() + (shapeArea.getWidth() - (2 * X + 6)) / 2;
    knobs[3]->setBounds(x2, row2.getY(), X, row2.getHeight());
    knobs[4]->setBounds(x2 + X + 6, row2.getY(), X, row2.getHeight());
    shape.removeFromTop(10);
    keyTitleArea = shape.removeFromTop(18);
    // Three boxes with two 8 px gaps: P = 336 gives B = 106.
    const int B = (P - 16) / 3;
    for (int i = 0; i < 6; ++i)
    {
        const int rowY = shape.getY() + 52 * (i / 3);
        // The height is clipped to the space left, so on a short panel the boxes shrink or vanish
        // instead of spilling past its bottom.
        const int h = juce::jlimit(0, 44, shape.getBottom() - rowY);
        boxes[size_t(i)]->setBounds(x + (B + 8) * (i % 3), rowY, B, h);
    }
    // Skips the two box rows (52 + 44 = 96 px), or less when the panel is shorter.
    shape.removeFromTop(juce::jmin(shape.getHeight(), 96));
    shape.removeFromTop(12);
    auto seedRow = shape.removeFromTop(44);
    seedBox->setBounds(seedRow.removeFromLeft(110));
    seedRow.removeFromLeft(10);
    // The 16 px offset lines the button up with the value part of the named seed box beside it.
    newVariation->setBounds(seedRow.getX(), seedRow.getY() + 16,
                            juce::jmin(216, seedRow.getWidth()),
                            juce::jmin(28, juce::jmax(0, seedRow.getHeight() - 16)));
}

void SimplePage::paint(juce::Graphics& g)
{
    panel(g, moodsArea, "Moods");
    panel(g, shapeArea, "Shape");
    g.setColour(col::dim);
    g.setFont(font(12.5f, true));
    g.drawText("Key and session", keyTitleArea, juce::Justification::centredLeft, false);
    g.setColour(faint);
    g.setFont(font(12.0f, false));
    g.drawText(moodDescription(mood), moodTextArea, juce::Justification::centredLeft, true);

    for (int i = 0; i < 8; ++i)
    {
        const auto a = laneLabelAreas[size_t(i)];
        g.setColour(col::lane(i));
        g.fillEllipse(float(a.getX() + 2), float(a.getY() + a.getHeight() / 2 - 4), 8.0f, 8.0f);
        g.setColour(col::dim);
        g.setFont(font(11.5f, false));
        // The role and channel are read at paint time, so this strip updates only when the page is
        // repainted.
        g.drawText(roleText(proc.getValue(i, LaneKey::role)),
                   a.withTrimmedLeft(juce::jmin(14, a.getWidth())),
                   juce::Justification::centredLeft, true);
        g.setColour(faint);
        g.drawText(juce::String(int(proc.getValue(i, LaneKey::channel))), a,
                   juce::Justification::centredRight, false);
    }
}

int SimplePage::getNumRows()
{
    return int(rows.size());
}

void SimplePage::paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool)
{
    // The framework may ask for rows beyond the model's count, so out-of-range rows draw nothing.
    if (row < 0 || row >= int(rows.size()))
        return;
    const int index = rows[size_t(row)];
    const auto list = proc.getPresets();
    // Guards against a preset list that has become shorter since `rows` was filled.
    if (index >= int(list->size()))
        return;
    // The current program is shown with a fill and in bold. The text keeps 10 px of padding on
    // each side, hence width - 20.
    const bool current = index == proc.getCurrentProgram();
    if (current)
    {
        g.setColour(juce::Colour(0x2ea79cffu));
        g.fillRoundedRectangle(0.0f, 1.0f, float(width), float(height - 2), 6.0f);
    }
    g.setColour(current ? col::text : col::dim);
    const auto f = font(14.0f, current);
    g.setFont(f);
    g.drawText(fitToWidth((*list)[size_t(index)].name, f, float(width - 20)), 10, 0, width - 20,
               height, juce::Justification::centredLeft, false);
}

juce::String SimplePage::getTooltipForRow(int row)
{
    if (row < 0 || row >= int(rows.size()))
        return {};
    const auto list = proc.getPresets();
    const auto index = size_t(rows[size_t(row)]);
    if (index >= list->size())
        return {};
    // Measured in the bold face of the current preset, the wider of the two.
    const auto& name = (*list)[index].name;
    const auto room = float(presetList.getVisibleRowWidth() - 20);
    // An empty string means the row gets no tooltip, so only names that fitToWidth altered get
    // one.
    return fitToWidth(name, font(14.0f, true), room) != name ? name : juce::String();
}

void SimplePage::listBoxItemClicked(int row, const juce::MouseEvent&)
{
    if (row < 0 || row >= int(rows.size()))
        return;
    // Loading does not reselect a mood; the repaint moves the highlight to the newly current row.
    proc.loadPreset(rows[size_t(row)]);
    presetList.repaint();
}

// ---- LanesPage

juce::String LanesPage::rowLabel(LaneKey key)
{
    // Lane 0's name stands for the whole row, so a name "Lane 1 X" is labelled "X". A name without
    // that prefix is kept whole.
    const juce::String name(ParamRef(0, key).row().name);
    const juce::String lanePrefix("Lane 1 ");
    return name.startsWith(lanePrefix) ? name.substring(lanePrefix.length()) : name;
}

LanesPage::LanesPage(VelmoraProcessor& p, HelpLine& help) : Page(p, help)
{
    // Key is the outer loop and lane the inner one, which produces the row * 8 + lane order that
    // resized indexes with.
    for (int k = 0; k < int(LaneKey::count); ++k)
    {
        const auto key = LaneKey(k);
        labels.add(rowLabel(key));
        for (int lane = 0; lane < 8; ++lane)
        {
            const ParamRef ref(lane, key);
            // Each cell keeps its own row's full name and help for hovering; false hides the name,
            // since the label column shows it.
            auto* cell = make<ParamBox>(ref, ref.row().name.c_str(), ref.row().help.c_str(), false);
            cell->colour = col::lane(lane);
            cells.push_back(cell);
        }
    }
}

void LanesPage::resized()
{
    x0 = 26;
    labelWidth = 150;
    top = 22;
    // 52 covers the 26 px margins on both sides, and 192 is the label column (150) plus seven 6 px
    // gaps. A 1200 px page gives (1148 - 192) / 8 = 119.
    cellWidth = (juce::jmax(getWidth() - 52, 0) - 192) / 8;
    const int rowCount = labels.size();
    const int q = (juce::jmax(getHeight() - 44, 0) - 30) / rowCount;
    // Rows are capped at 22 px. With 20 rows, a 700 px page gives q = 31, so rows are 22 px; a 400
    // px page gives q = 16, so rows are 14 px with 2 px gaps.
    rowHeight = q < 24 ? q - 2 : 22;
    for (int i = 0; i < rowCount; ++i)
        for (int j = 0; j < 8; ++j)
            cells[size_t(i * 8 + j)]->setBounds(x0 + labelWidth + j * (cellWidth + 6),
                                                top + 30 + i * (rowHeight + 2),
                                                juce::jmax(0, cellWidth), juce::jmax(0, rowHeight));
}

void LanesPage::paint(juce::Graphics& g)
{
    const int W = getWidth(), H = getHeight();
    panel(g, { 14, 14, juce::jmax(0, W - 28), juce::jmax(0, H - 28) }, "");
    g.setFont(font(12.0f, false));
    const int rowCount = labels.size();
    for (int i = 0; i < rowCount; ++i)
    {
        // Uses the same y formula as resized, so labels and stripes line up with the cells.
        const int y = top + 30 + i * (rowHeight + 2);
        if (i % 2 == 1)
        {
            g.setColour(juce::Colour(0x0d5f5b80u));
            g.fillRect(x0 - 6, y, W - 26 - (x0 - 6), rowHeight);
        }
        g.setColour(col::dim);
        g.drawText(labels[i], x0, y, labelWidth - 8, rowHeight, juce::Justification::centredLeft,
                   true);
    }
    for (int j = 0; j < 8; ++j)
    {
        const int x = x0 + labelWidth + j * (cellWidth + 6);
        // With selectedLane at -1, no column is highlighted.
        const bool selected = j == selectedLane;
        g.setColour(col::lane(j).withAlpha(selected ? 1.0f : 0.8f));
        g.fillEllipse(float(x), float(top + 6), 10.0f, 10.0f);
        g.setFont(font(13.0f, true));
        g.setColour(selected ? col::text : col::dim);
        g.drawText("Lane " + juce::String(j + 1), x + 16, top, juce::jmax(0, cellWidth - 16), 22,
                   juce::Justification::centredLeft, true);
        if (selected)
        {
            g.setColour(col::lane(j).withAlpha(juce::uint8(0x14)));
            // The height runs from 4 px above the header to 4 px below the last row: 34 px to the
            // first row, then (rowCount - 1) steps of rowHeight + 2, then one rowHeight, plus 4.
            g.fillRoundedRectangle(float(x - 3), float(top - 4), float(cellWidth + 6),
                                   float(38 + (rowHeight + 2) * (rowCount - 1) + rowHeight), 6.0f);
        }
    }
}

// ---- HarmonyPage

HarmonyPage::HarmonyPage(VelmoraProcessor& p, HelpLine& help) : Page(p, help)
{
    // false makes these the small knobs, all six placed in one row by resized.
    knobs = {
        make<OrbitKnob>(Global::density, "Density", "", false),
        make<OrbitKnob>(Global::motion, "Motion", "", false),
        make<OrbitKnob>(Global::space, "Space", "", false),
        make<OrbitKnob>(Global::brightness, "Brightness", "", false),
        make<OrbitKnob>(Global::tension, "Tension", "", false),
        make<OrbitKnob>(Global::color, "Chord colour", "triads, sevenths, ninths, elevenths",
                        false),
    };
    // Nine boxes fill three rows of three. The seven session boxes below fill rows of 3, 3 and 1.
    harmonyBoxes = {
        make<ParamBox>(Global::key, "Key", ""),
        make<ParamBox>(Global::scale, "Scale", ""),
        make<ParamBox>(Global::chord_beats, "Chord length", "beats per chord at Motion 50 %"),
        make<ParamBox>(Global::progression, "Progression",
                       "slow walk, drone (almost static) or two chords"),
        make<ParamBox>(Global::tempo, "Tempo", ""),
        make<ParamBox>(Global::clock, "Clock",
                       "Host follows the DAW transport; Free uses the tempo here"),
        make<ParamBox>(Global::run_stopped, "Play with host stopped", ""),
        make<ParamBox>(Global::seed, "Variation", ""),
        make<ParamBox>(Global::humanize, "Humanize", "timing wander in milliseconds"),
    };
    sessionBoxes = {
        make<ParamBox>(Global::session, "Session",
                       "plays for this long and stops; Endless never stops"),
        make<ParamBox>(Global::fade_in, "Fade in", ""),
        make<ParamBox>(Global::fade_out, "Fade out", "before the session ends"),
        make<ParamBox>(Global::breath, "Breathing",
                       "breaths per minute; 6 is a common slow-breathing pace"),
        make<ParamBox>(Global::gentle, "Gentle", "no loud or high notes, small leaps, low tension"),
        make<ParamBox>(Global::fade_cc7, "Fade with CC7",
                       "also moves each channel's volume, so held notes fade too"),
        make<ParamBox>(Global::level, "Level", "overall velocity"),
    };
}

void HarmonyPage::resized()
{
    auto r = getLocalBounds().reduced(14);
    shapeArea = r.removeFromTop(190);
    r.removeFromTop(14);
    // Subtracting 7 splits the 14 px gap so both columns are about equal.
    harmonyArea = r.removeFromLeft(r.getWidth() / 2 - 7);
    r.removeFromLeft(14);
    sessionArea = r;

    // 64 is the two 12 px margins plus five 8 px gaps: a 1172 px panel gives A = 184.
    const int A = (shapeArea.getWidth() - 64) / 6;
    for (int i = 0; i < int(knobs.size()); ++i)
        knobs[size_t(i)]->setBounds(shapeArea.getX() + 12 + (A + 8) * (i % 6),
                                    shapeArea.getY() + 38 + 148 * (i / 6), A, 140);
    // Both columns use B from the harmony column, so boxes in the two panels have the same width;
    // 48 is two 12 px margins plus two 12 px gaps.
    const int B = (harmonyArea.getWidth() - 48) / 3;
    for (int i = 0; i < int(harmonyBoxes.size()); ++i)
        harmonyBoxes[size_t(i)]->setBounds(harmonyArea.getX() + 12 + (B + 12) * (i % 3),
                                           harmonyArea.getY() + 38 + 56 * (i / 3), B, 44);
    for (int i = 0; i < int(sessionBoxes.size()); ++i)
        sessionBoxes[size_t(i)]->setBounds(sessionArea.getX() + 12 + (B + 12) * (i % 3),
                                           sessionArea.getY() + 38 + 56 * (i / 3), B, 44);
}

void HarmonyPage::paint(juce::Graphics& g)
{
    panel(g, shapeArea, "Shape");
    panel(g, harmonyArea, "Harmony and time");
    panel(g, sessionArea, "Session");
}
} // namespace qd::vel::ui
