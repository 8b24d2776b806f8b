#pragma once

// The editor's pages 0 to 2: the simple page a musician starts on (moods, their presets, the
// orbit view and the main shape), every lane setting as one table, and the harmony and session
// settings. Pages only read the processor through its accessors and edit parameters through
// their controls.

#include "ui/controls.h"
#include "ui/orbit_view.h"
#include "ui/page.h"

#include <array>
#include <functional>
#include <vector>

namespace qd::vel::ui
{
/** The seven moods in the order the mood buttons and the preset menu show them. Built once on
    first use. Message thread. */
const juce::StringArray& moods();

/** One line describing a mood, or "" for any other text. Any thread. */
juce::String moodDescription(const juce::String& mood);

/** The role name for a raw `role` value: truncated, then wrapped into the seven roles, so 9
    reads "Melody" and -1 reads "Pulse". Any thread. */
juce::String roleText(float roleValue);

/** Page 0: moods, the presets of the chosen mood, the orbit view, the shape knobs, key and
    session settings, the variation number and the lane switches. */
class SimplePage : public Page, public juce::ListBoxModel
{
public:
    /** Message thread. */
    SimplePage(VelmoraProcessor& p, HelpLine& help);
    /** Message thread. */
    ~SimplePage() override;

    /** Lights the mood's button, lists its presets and, when `loadFirst` is set, loads the
        first of them, keeping Play as it was. Message thread. */
    void selectMood(const juce::String& newMood, bool loadFirst);

    /** Follows the current preset's mood. Message thread. */
    void refresh() override;

    /** Framework callbacks, message thread. */
    void resized() override;
    void paint(juce::Graphics& g) override;
    int getNumRows() override;
    void paintListBoxItem(int row, juce::Graphics& g, int width, int height,
                          bool selected) override;
    void listBoxItemClicked(int row, const juce::MouseEvent&) override;
    /** The whole name of a preset that its row shows shortened. */
    juce::String getTooltipForRow(int row) override;

    std::function<void(int)> onLaneClicked;
    VelmoraView* view = nullptr;
    std::vector<juce::TextButton*> moodButtons;
    juce::ListBox presetList;
    std::vector<OrbitKnob*> knobs;
    std::vector<ParamBox*> boxes;
    std::vector<ParamBox*> laneSwitches;
    juce::TextButton* newVariation = nullptr;
    ParamBox* seedBox = nullptr;
    juce::Rectangle<int> moodsArea, shapeArea, keyTitleArea, moodTextArea;
    std::array<juce::Rectangle<int>, 8> laneLabelAreas;
    juce::String mood;
    std::vector<int> rows;
};

/** Page 1: every lane setting of the parameter table for all eight lanes, as a table of value
    boxes: one row per lane row of the table, in the table's order, labelled with the row's name
    and with the row's help on hover. A lane parameter added to the table shows here by itself. */
class LanesPage : public Page
{
public:
    /** The label of a row: the table's name of the setting without its "Lane N ". Any
        thread. */
    static juce::String rowLabel(LaneKey key);

    /** Message thread. */
    LanesPage(VelmoraProcessor& p, HelpLine& help);

    /** Framework callbacks, message thread. */
    void resized() override;
    void paint(juce::Graphics& g) override;

    /** Row-major: index = row * 8 + lane, the row being the setting's `LaneKey`. */
    std::vector<ParamBox*> cells;
    /** The row labels, in row order. */
    juce::StringArray labels;
    int x0 = 26, labelWidth = 150, top = 22, cellWidth = 0, rowHeight = 0;
    /** The lane whose column is highlighted; -1 for none. */
    int selectedLane = -1;
};

/** Page 2: the shape knobs with the chord colour, harmony and time, and the session. */
class HarmonyPage : public Page
{
public:
    /** Message thread. */
    HarmonyPage(VelmoraProcessor& p, HelpLine& help);

    /** Framework callbacks, message thread. */
    void resized() override;
    void paint(juce::Graphics& g) override;

    std::vector<OrbitKnob*> knobs;
    std::vector<ParamBox*> harmonyBoxes, sessionBoxes;
    juce::Rectangle<int> shapeArea, harmonyArea, sessionArea;
};
} // namespace qd::vel::ui
