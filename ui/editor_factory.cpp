// The processor's editor. Until the full editor window with its pages exists, the plug-in shows a
// plain one: the orbit view above a row of the five shape knobs, with the hover help beneath, so
// the instrument can be watched and shaped in any host and in the standalone application.

#include "plugin/processor.h"
#include "ui/controls.h"
#include "ui/look_and_feel.h"
#include "ui/orbit_view.h"
#include "ui/page.h"
#include "ui/palette.h"

namespace
{
using namespace qd::vel::ui;

/** The five shape knobs in one row. */
class ShapeRow : public Page
{
public:
    explicit ShapeRow(VelmoraProcessor& p) : Page(p)
    {
        knobs = {
            make<OrbitKnob>(p, "density", "Density", "how many notes: from a few to a lot", true),
            make<OrbitKnob>(p, "motion", "Motion", "how fast chords and loops change", true),
            make<OrbitKnob>(p, "space", "Space", "longer notes, wider gaps, longer echoes", true),
            make<OrbitKnob>(p, "brightness", "Brightness", "register and velocity", true),
            make<OrbitKnob>(p, "tension", "Tension",
                            "from consonant to suspended, clusters and tritones", true)
        };
    }

    void resized() override
    {
        const int w = getWidth() / int(knobs.size());
        for (size_t i = 0; i < knobs.size(); ++i)
            knobs[i]->setBounds(int(i) * w, 0, w, getHeight());
    }

private:
    std::vector<OrbitKnob*> knobs;
};

class PlainEditor : public juce::AudioProcessorEditor
{
public:
    explicit PlainEditor(VelmoraProcessor& p) : juce::AudioProcessorEditor(p), view(p), shape(p)
    {
        setLookAndFeel(&laf);
        addAndMakeVisible(view);
        addAndMakeVisible(shape);
        Help::get().onHelp = [this](const juce::String& text) {
            helpText = text;
            repaint(helpArea());
        };
        setResizable(true, true);
        setResizeLimits(480, 480, 1400, 1400);
        setSize(720, 720);
    }

    ~PlainEditor() override
    {
        Help::get().onHelp = nullptr;
        setLookAndFeel(nullptr);
    }

    void paint(juce::Graphics& g) override
    {
        g.fillAll(col::canvas);
        g.setColour(col::dim);
        g.setFont(font(12.5f, false));
        g.drawText(helpText, helpArea().reduced(14, 0), juce::Justification::centredLeft, true);
    }

    void resized() override
    {
        auto area = getLocalBounds();
        area.removeFromBottom(30); // the help line
        shape.setBounds(area.removeFromBottom(150).reduced(14, 4));
        view.setBounds(area);
    }

private:
    juce::Rectangle<int> helpArea() const { return getLocalBounds().removeFromBottom(30); }

    LookAndFeelVe laf;
    VelmoraView view;
    ShapeRow shape;
    juce::String helpText;
};
} // namespace

juce::AudioProcessorEditor* VelmoraProcessor::createEditor()
{
    return new PlainEditor(*this);
}
