#pragma once

// The plug-in's editor window: one design canvas of 1320 x 820 units scaled to the window, a top
// bar with transport, preset and page buttons and the status text, four pages, and a message
// line for hover help, short-lived messages and the chip that drags the last MIDI capture into
// the host. Environment variables can make it write a picture of itself (snapshot mode), which
// is how the standalone application is checked without a screen.

#include "plugin/processor.h"
#include "ui/audio_device_watch.h"
#include "ui/look_and_feel.h"
#include "ui/outputs_page.h"
#include "ui/pages.h"
#include "ui/services.h"

#include <functional>

namespace qd::vel::ui
{
class VelmoraEditor : public juce::AudioProcessorEditor,
                      public juce::DragAndDropContainer,
                      private juce::Timer
{
public:
    static constexpr int canvasWidth = 1320;
    static constexpr int canvasHeight = 820;
    static constexpr int flashMs = 6000;
    static constexpr const char* nothingToCapture = "Nothing to capture yet: press Play first";
    static constexpr const char* noAudioDevice = "No audio device: choose one in Options";

    /** The design canvas; it paints and takes the mouse through the editor's callables. */
    class Backdrop : public juce::Component, public juce::TooltipClient
    {
    public:
        /** Framework callbacks, message thread. */
        void paint(juce::Graphics& g) override;
        void mouseDown(const juce::MouseEvent& e) override;
        void mouseDrag(const juce::MouseEvent& e) override;
        void mouseMove(const juce::MouseEvent& e) override;
        void mouseExit(const juce::MouseEvent& e) override;
        /** The tooltip for where the mouse is; none without `tooltipAt`. Message thread. */
        juce::String getTooltip() override;

        /** Set and called on the message thread; unset ones do nothing. */
        std::function<void(juce::Graphics&)> onPaint;
        std::function<void(const juce::MouseEvent&)> onMouseDown;
        std::function<void(const juce::MouseEvent&)> onMouseDrag;
        std::function<void(const juce::MouseEvent&)> onMouseMove;
        std::function<void(const juce::MouseEvent&)> onMouseExit;
        std::function<juce::String(juce::Point<int>)> tooltipAt;
    };

    /** A text of the canvas as it was last drawn into its box: whole, or shortened, in which
        case hovering the box offers the whole text. */
    struct FittedText
    {
        juce::Rectangle<int> area;
        juce::String whole;
        bool shortened = false;
    };

    /** The widest the drag chip grows to show its whole text. */
    static constexpr int maxChipWidth = 560;

    /** `services` lists MIDI devices and exports captures; the default has neither. Message
        thread. */
    explicit VelmoraEditor(VelmoraProcessor& p, qd::vel::ui::EditorServices services =
                                                    qd::vel::ui::EditorServices::none());
    /** Message thread. */
    ~VelmoraEditor() override;

    /** Shows page p clamped to 0..3 (0 simple, 1 lanes, 2 harmony and session, 3 outputs).
        Message thread. */
    void showPage(int p);
    /** The page shown. Message thread. */
    int currentPage() const { return page; }

    /** The status line for a display record and the `session` and `breath` values, e.g.
        "Playing  3:07 / 20:00   breathing 6 per minute". Any thread. */
    static juce::String statusText(const qd::vel::GeneratorDisplay& d, float sessionMinutes,
                                   float breathsPerMinute);
    /** The same as the lines it is drawn in: the time, then the breathing pace when it is on.
        Any thread. */
    static juce::StringArray statusLines(const qd::vel::GeneratorDisplay& d, float sessionMinutes,
                                         float breathsPerMinute);
    /** The status line now. Message thread. */
    juce::String statusText() const;

    /** The preset menu: one sub-menu per mood that has presets, in mood order, then "User";
        item id = preset index + 1, the current preset ticked. Message thread. */
    juce::PopupMenu presetMenu() const;
    /** Opens presetMenu() under the preset button. Message thread. */
    void showPresetMenu();
    /** Loads the preset of a preset menu result (id = index + 1; 0 = dismissed), keeping Play
        as it was. Message thread. */
    void presetChosen(int result);
    /** Loads the previous (-1) or next (+1) preset, wrapping around, keeping Play as it was.
        Message thread. */
    void stepPreset(int direction);

    /** Opens the modal save dialog; its Save button saves a user preset under the typed name.
        Message thread. */
    void savePreset();

    /** The capture menu: item id = minutes. Message thread. */
    static juce::PopupMenu captureMenu();
    /** Opens captureMenu() under the capture button. Message thread. */
    void doCapture();
    /** Exports the last `minutes` minutes (nothing for 0 or less) and tells the result in the
        message line; a written file becomes the drag chip. Message thread. */
    void captureMinutes(int minutes);

    /** Shows a message in the message line for six seconds. Message thread. */
    void flash(const juce::String& text);

    /** What the message line shows now: a message while it lasts, else the hover help, else,
        in the standalone application while no audio device plays, noAudioDevice. Message
        thread. */
    juce::String messageText() const;

    /** True while the message line shows the chip of an existing capture file. Message
        thread. */
    bool hasDragChip() const;

    /** Framework callbacks, message thread. */
    void paint(juce::Graphics& g) override;
    void resized() override;

    VelmoraProcessor& proc;
    /** Where the generator's display record comes from: the processor's, or a test's own. */
    std::function<qd::vel::GeneratorDisplay()> readDisplay;
    qd::vel::ui::EditorServices services;
    /** This editor's own help line, handed to every page and control; declared before them, so
        it outlives them. */
    HelpLine helpLine;
    LookAndFeelVe laf;
    Backdrop backdrop;
    qd::vel::ui::SimplePage simplePage;
    qd::vel::ui::LanesPage lanesPage;
    qd::vel::ui::HarmonyPage harmonyPage;
    qd::vel::ui::OutputsPage outputsPage;
    juce::TextButton playButton, prevButton{ "<" }, nextButton{ ">" }, presetButton,
        saveButton{ "Save" }, captureButton{ "Capture MIDI" }, allOffButton{ "All notes off" },
        simpleButton{ "Simple" }, advancedButton{ "Advanced" }, lanesTab{ "Lanes" },
        harmonyTab{ "Harmony & session" }, outputsTab{ "Outputs" };
    juce::TooltipWindow tooltips{ this, 600 };
    juce::String helpText;
    juce::String flashText;
    juce::uint32 flashUntil = 0;
    juce::String lastCapture;
    juce::Rectangle<int> messageArea{ 14, 790, 1292, 30 };
    juce::Rectangle<int> dragArea;
    juce::Rectangle<int> logoArea{ 10, 0, 160, 64 };
    int page = 0;
    float lastRun = -1.0f;
    juce::String lastStatus;
    /** The preset name the preset button was last given, whole. */
    juce::String presetShown;
    /** The status, the chip's and the message line's texts as last drawn. */
    FittedText statusShown, chipShown, messageShown;
    /** The help line shows the whole of a shortened canvas text the mouse is over. */
    bool helpFromCanvas = false;
    /** Whether an audio device plays, polled with the timer where services.watchAudioDevice. */
    AudioDeviceWatch deviceWatch;
    /** The open save dialog, drawn in the editor's look; closed with the editor. */
    juce::Component::SafePointer<juce::AlertWindow> saveDialog;

    /** The 8 Hz poll: Play button, status text, preset name, the end of a message and the
        audio device's notice, each repainted only when it changed. Message thread. */
    void timerCallback() override;

private:
    void paintCanvas(juce::Graphics& g);
    void paintStatus(juce::Graphics& g);
    void paintMessageLine(juce::Graphics& g);
    /** Offers the whole text of a shortened status or chip under `p` in the help line, and
        takes it back when the mouse leaves it. */
    void hoverCanvas(juce::Point<int> p);
    juce::String messageText(bool flashing) const;
    bool showsDeviceNotice(bool flashing) const;
    void startSnapshotMode();
    juce::File captureFile() const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VelmoraEditor)
};
} // namespace qd::vel::ui
