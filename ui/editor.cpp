/*
 * Builds the editor around a fixed-size canvas, the Backdrop. The Backdrop holds every control and
 * is scaled as a whole to the editor's width by a transform. It forwards painting, mouse events
 * and tooltips to lambdas set here, through which the editor draws the top bar, the logo, the
 * status and the message line itself. Buttons and pages act through the processor, and a
 * state-change callback from the processor refreshes every page. An 8 Hz timer polls the run
 * state, status text, preset name, audio device and flash expiry, and repaints only the regions
 * that changed. The message line shows a flash message first, otherwise the no-device notice while
 * no hover help is showing, otherwise the hover help.
 */
#include "ui/editor.h"

#include "connections/output_file.h"
#include "ui/palette.h"

#include <cstdlib>
#include <map>

namespace qd::vel::ui
{
using namespace qd::vel::ui;

namespace
{
const juce::Colour background{ 0xff0a0b16u };
const juce::Colour topBar{ 0xff111329u };
const juce::Colour chipFill{ 0xff191c39u };
const juce::Colour logoPlanet{ 0xffa99cf0u };

/** Pages 1 to 3 sit below the tab row; page 0 has none. */
int pageTop(int page)
{
    // Page 0 starts right under the 64-unit top bar. The other pages start at 108, leaving room
    // for the tab row that resized() places at y 74.
    return page == 0 ? 64 : 108;
}

int envInt(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    // atoi returns 0 for text that is not a number, so an unset variable gets the fallback but a
    // malformed one reads as 0.
    return std::atoi(v != nullptr ? v : fallback);
}
} // namespace

// ---- Backdrop

void VelmoraEditor::Backdrop::paint(juce::Graphics& g)
{
    // Each handler is optional; if it is unset, the event is simply not handled here.
    if (onPaint)
        onPaint(g);
}

void VelmoraEditor::Backdrop::mouseDown(const juce::MouseEvent& e)
{
    if (onMouseDown)
        onMouseDown(e);
}

void VelmoraEditor::Backdrop::mouseDrag(const juce::MouseEvent& e)
{
    if (onMouseDrag)
        onMouseDrag(e);
}

void VelmoraEditor::Backdrop::mouseMove(const juce::MouseEvent& e)
{
    if (onMouseMove)
        onMouseMove(e);
}

void VelmoraEditor::Backdrop::mouseExit(const juce::MouseEvent& e)
{
    if (onMouseExit)
        onMouseExit(e);
}

juce::String VelmoraEditor::Backdrop::getTooltip()
{
    // An empty string means no tooltip at the current mouse position.
    return tooltipAt ? tooltipAt(getMouseXYRelative()) : juce::String();
}

// ---- Editor

VelmoraEditor::VelmoraEditor(VelmoraProcessor& p, EditorServices s) :
    juce::AudioProcessorEditor(p), proc(p), readDisplay([&p] { return p.getDisplay(); }),
    services(std::move(s)), simplePage(p, helpLine), lanesPage(p, helpLine),
    harmonyPage(p, helpLine), outputsPage(p, helpLine, services.listDevices)
{
    setLookAndFeel(&laf);

    backdrop.onPaint = [this](juce::Graphics& g) { paintCanvas(g); };
    backdrop.onMouseDown = [this](const juce::MouseEvent& e) {
        // A click on the logo returns to the simple page; logoArea is recorded by paintCanvas.
        if (logoArea.contains(e.getPosition()))
            showPage(0);
    };
    backdrop.onMouseDrag = [this](const juce::MouseEvent& e) {
        // A drag that passes over the capture chip hands the last capture file to the system's
        // drag and drop.
        if (hasDragChip() && dragArea.contains(e.position.roundToInt()))
            performExternalDragDropOfFiles({ lastCapture }, false, this, nullptr);
    };
    backdrop.onMouseMove = [this](const juce::MouseEvent& e) { hoverCanvas(e.getPosition()); };
    backdrop.onMouseExit = [this](const juce::MouseEvent&) { hoverCanvas({ -1, -1 }); };
    // The message line is where hover help goes, so its own whole text is a tooltip.
    backdrop.tooltipAt = [this](juce::Point<int> where) {
        // Gives a tooltip only when the last painted message was cut short and the mouse is over
        // it.
        return messageShown.shortened && messageShown.area.contains(where) ? messageShown.whole
                                                                           : juce::String();
    };
    backdrop.setOpaque(true);
    addAndMakeVisible(backdrop);
    // The canvas keeps its design size, and resized() scales it with a transform instead of
    // resizing it.
    backdrop.setSize(canvasWidth, canvasHeight);

    // Every child goes on the backdrop rather than the editor, so the transform scales all of them
    // together.
    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &simplePage, &lanesPage, &harmonyPage, &outputsPage, &playButton, &prevButton,
             &nextButton, &presetButton, &saveButton, &captureButton, &allOffButton, &simpleButton,
             &advancedButton, &lanesTab, &harmonyTab, &outputsTab })
        backdrop.addAndMakeVisible(c);

    playButton.onClick = [this] {
        // A missing parameter reads as stopped, so the button then starts.
        const float r = proc.getValue(Global::run);
        // Reads the run value as running above 0.5 and sets the opposite end.
        proc.setValue(Global::run, r > 0.5f ? 0.0f : 1.0f);
    };
    prevButton.onClick = [this] { stepPreset(-1); };
    nextButton.onClick = [this] { stepPreset(1); };
    presetButton.onClick = [this] { showPresetMenu(); };
    saveButton.onClick = [this] { savePreset(); };
    captureButton.onClick = [this] { doCapture(); };
    allOffButton.onClick = [this] { proc.requestAllNotesOff(); };
    simpleButton.onClick = [this] { showPage(0); };
    // Keeps the current advanced page, or goes to page 1 when coming from the simple page.
    advancedButton.onClick = [this] { showPage(page != 0 ? page : 1); };
    lanesTab.onClick = [this] { showPage(1); };
    harmonyTab.onClick = [this] { showPage(2); };
    outputsTab.onClick = [this] { showPage(3); };

    outputsPage.onMessage = [this](const juce::String& text) { flash(text); };
    simplePage.onLaneClicked = [this](int lane) {
        // The lane is selected before the page switch, so the lanes page opens on it.
        lanesPage.selectedLane = lane;
        lanesPage.repaint();
        showPage(1);
    };
    helpLine.onHelp = [this](const juce::String& text) {
        helpText = text;
        // Repaints only the message line, clipped to the canvas.
        backdrop.repaint(messageArea.getIntersection(backdrop.getLocalBounds()));
    };
    // Each page is refreshed, visible or not, so a page shown later is already up to date.
    proc.setStateChangedCallback([this] {
        simplePage.refresh();
        lanesPage.refresh();
        harmonyPage.refresh();
        outputsPage.refresh();
        backdrop.repaint();
    });

    for (Page* pg :
         std::initializer_list<Page*>{ &simplePage, &lanesPage, &harmonyPage, &outputsPage })
        pg->setBounds(0, 64, canvasWidth, 726);
    showPage(0);

    setResizable(true, true);
    // Allows half to one and a half times the canvas size, at the canvas's aspect ratio, so the
    // scale stays uniform.
    setResizeLimits(canvasWidth / 2, canvasHeight / 2, canvasWidth * 3 / 2, canvasHeight * 3 / 2);
    getConstrainer()->setFixedAspectRatio(double(canvasWidth) / double(canvasHeight));
    setSize(1122, 697);
    startTimerHz(8);
    // Does nothing unless the snapshot environment variable is set.
    startSnapshotMode();
}

VelmoraEditor::~VelmoraEditor()
{
    stopTimer();
    // The dialog borrows the editor's look, so it must not outlive the editor; its result is then
    // "cancelled".
    if (saveDialog != nullptr)
    {
        // The dialog is detached from laf before deletion, because laf is destroyed with the
        // editor.
        saveDialog->setLookAndFeel(nullptr);
        delete saveDialog.getComponent();
    }
    // Unhooked here because the processor outlives the editor and would otherwise call into a
    // destroyed one.
    proc.setStateChangedCallback({});
    helpLine.onHelp = nullptr;
    setLookAndFeel(nullptr);
}

void VelmoraEditor::showPage(int p)
{
    // Out-of-range page numbers are clamped into 0 to 3.
    page = juce::jlimit(0, 3, p);
    simplePage.setVisible(page == 0);
    lanesPage.setVisible(page == 1);
    harmonyPage.setVisible(page == 2);
    outputsPage.setVisible(page == 3);
    simpleButton.setToggleState(page == 0, juce::dontSendNotification);
    advancedButton.setToggleState(page != 0, juce::dontSendNotification);
    const std::pair<juce::TextButton*, int> tabs[] = { { &lanesTab, 1 },
                                                       { &harmonyTab, 2 },
                                                       { &outputsTab, 3 } };
    for (auto [tab, number] : tabs)
    {
        tab->setVisible(page != 0);
        tab->setToggleState(page == number, juce::dontSendNotification);
    }
    // resized() moves all the pages to the new page's top.
    resized();
    backdrop.repaint();
}

juce::StringArray VelmoraEditor::statusLines(const qd::vel::GeneratorDisplay& d,
                                             float sessionMinutes, float breathsPerMinute)
{
    juce::String time;
    if (d.running)
    {
        // Negative seconds show as 0; 125 seconds reads "Playing  2:05".
        const int s = juce::jmax(0, int(d.seconds));
        time << "Playing  " << s / 60 << ":" << juce::String(s % 60).paddedLeft('0', 2);
    }
    else
        time = d.ended ? "Session finished" : "Stopped";
    // A session shorter than one minute shows no length; 20 minutes appends " / 20:00".
    if (int(sessionMinutes) > 0)
        time << " / " << int(sessionMinutes) << ":00";
    juce::StringArray lines{ time };
    // The pace shows only above 0.5, truncated, so 5.9 reads "breathing 5 per minute".
    if (breathsPerMinute > 0.5f)
        lines.add("breathing " + juce::String(int(breathsPerMinute)) + " per minute");
    return lines;
}

juce::String VelmoraEditor::statusText(const qd::vel::GeneratorDisplay& d, float sessionMinutes,
                                       float breathsPerMinute)
{
    return statusLines(d, sessionMinutes, breathsPerMinute).joinIntoString("   ");
}

juce::String VelmoraEditor::statusText() const
{
    return statusText(readDisplay(), proc.getValue(Global::session), proc.getValue(Global::breath));
}

juce::PopupMenu VelmoraEditor::presetMenu() const
{
    const auto list = proc.getPresets();
    const int current = proc.getCurrentProgram();
    // The map groups presets by category, but the menu follows the fixed order of moods() and then
    // "User"; any category outside that list gets no submenu.
    std::map<juce::String, juce::PopupMenu> byCategory;
    for (size_t i = 0; i < list->size(); ++i)
        byCategory[(*list)[i].category].addItem(int(i) + 1, (*list)[i].name, true,
                                                int(i) == current);
    juce::PopupMenu menu;
    auto names = moods();
    names.add("User");
    for (const auto& name : names)
        if (auto found = byCategory.find(name); found != byCategory.end())
            menu.addSubMenu(name, found->second);
    return menu;
}

void VelmoraEditor::showPresetMenu()
{
    juce::Component::SafePointer<VelmoraEditor> safe(this);
    showMenu(presetMenu(), presetButton, [safe](int result) {
        if (safe != nullptr)
            safe->presetChosen(result);
    });
}

void VelmoraEditor::presetChosen(int result)
{
    // A result of 0 or less means the menu was dismissed.
    if (result <= 0)
        return;
    proc.loadPreset(result - 1); // keeps playing: Play is the instance's, no preset's
}

void VelmoraEditor::stepPreset(int direction)
{
    const int count = int(proc.getPresets()->size());
    if (count == 0)
        return;
    const int current = proc.getCurrentProgram();
    // Wraps in both directions. With 5 presets, current 0 and direction -1, the result is ((-1 %
    // 5) + 5) % 5 = 4, passed as id 5, which is the last preset.
    presetChosen((((current + direction) % count) + count) % count + 1);
}

void VelmoraEditor::savePreset()
{
    auto* dialog = new juce::AlertWindow(
        "Save preset", "Name of the new user preset:", juce::MessageBoxIconType::NoIcon, this);
    dialog->setLookAndFeel(&laf);
    // The dialog is kept so the destructor can delete one that is still open.
    saveDialog = dialog;
    dialog->addTextEditor("name", proc.getPresetName());
    dialog->addButton("Save", 1, juce::KeyPress(juce::KeyPress::returnKey));
    dialog->addButton("Cancel", 0, juce::KeyPress(juce::KeyPress::escapeKey));
    juce::Component::SafePointer<VelmoraEditor> safe(this);
    dialog->enterModalState(true, juce::ModalCallbackFunction::create([safe, dialog](int result) {
                                // Only Save counts, and only while the editor still exists.
                                if (result != 1 || safe == nullptr)
                                    return;
                                // The processor trims the name and refuses an empty one.
                                safe->proc.saveUserPreset(dialog->getTextEditorContents("name"));
                            }),
                            true);
}

juce::PopupMenu VelmoraEditor::captureMenu()
{
    juce::PopupMenu menu;
    // Each item id is the number of minutes, and it is passed straight to captureMinutes.
    menu.addItem(1, "Last minute");
    menu.addItem(2, "Last 2 minutes");
    menu.addItem(5, "Last 5 minutes");
    menu.addItem(10, "Last 10 minutes");
    return menu;
}

void VelmoraEditor::doCapture()
{
    juce::Component::SafePointer<VelmoraEditor> safe(this);
    showMenu(captureMenu(), captureButton, [safe](int minutes) {
        if (safe != nullptr)
            safe->captureMinutes(minutes);
    });
}

void VelmoraEditor::captureMinutes(int minutes)
{
    if (minutes <= 0)
        return;
    juce::String failure;
    // Without a capture service, the result is an empty File and failure stays empty.
    const auto file = services.captureMidi ? services.captureMidi(minutes, failure) : juce::File();
    // A capture is accepted only when the service returns an existing file that is not a
    // directory.
    if (file != juce::File() && file.exists() && !file.isDirectory())
    {
        lastCapture = file.getFullPathName();
        flash("Saved " + lastCapture);
    }
    else
        flash(failure.isNotEmpty() ? failure : nothingToCapture); // the last capture stays
}

void VelmoraEditor::flash(const juce::String& text)
{
    flashText = text;
    // Never 0, which means "no message".
    flashUntil = juce::jmax(juce::uint32(1), juce::Time::getMillisecondCounter() + flashMs);
    // Repaints the band from y 790 to the canvas bottom, where the message line and chip are.
    backdrop.repaint(0, 790, canvasWidth, canvasHeight - 790);
}

juce::File VelmoraEditor::captureFile() const
{
    // Checked on every call, so a capture file that has been deleted or replaced by a folder hides
    // the chip.
    if (lastCapture.isEmpty() || !juce::File::isAbsolutePath(lastCapture))
        return {};
    const juce::File f(lastCapture);
    return f.exists() && !f.isDirectory() ? f : juce::File();
}

juce::String VelmoraEditor::messageText() const
{
    return messageText(juce::Time::getMillisecondCounter() < flashUntil);
}

juce::String VelmoraEditor::messageText(bool flashing) const
{
    if (flashing)
        return flashText;
    // The notice takes the line only when no flash is showing and no hover help is set.
    return showsDeviceNotice(flashing) ? juce::String(noAudioDevice) : helpText;
}

bool VelmoraEditor::showsDeviceNotice(bool flashing) const
{
    // Hover help goes when the mouse leaves, and the notice comes back.
    return !flashing && helpText.isEmpty() && deviceWatch.noDevice();
}

bool VelmoraEditor::hasDragChip() const
{
    return captureFile() != juce::File();
}

void VelmoraEditor::paint(juce::Graphics& g)
{
    g.fillAll(background);
}

void VelmoraEditor::resized()
{
    // Before the editor has a size the canvas keeps its last scale: a zero scale has no inverse.
    if (getWidth() > 0)
        backdrop.setTransform(juce::AffineTransform::scale(float(getWidth()) / float(canvasWidth)));

    // Positions are fixed canvas units; the backdrop's transform does the scaling.
    playButton.setBounds(186, 13, 110, 38);
    prevButton.setBounds(470, 15, 34, 34);
    presetButton.setBounds(508, 15, 210, 34);
    nextButton.setBounds(722, 15, 34, 34);
    saveButton.setBounds(762, 15, 64, 34);
    allOffButton.setBounds(1186, 15, 120, 34);
    // The right-hand group is laid out leftward from All off, each button placed from its
    // neighbour's left edge.
    captureButton.setBounds(allOffButton.getX() - 128, 15, 120, 34);
    advancedButton.setBounds(captureButton.getX() - 104, 15, 96, 34);
    simpleButton.setBounds(advancedButton.getX() - 88, 15, 84, 34);

    lanesTab.setBounds(14, 74, 110, 30);
    harmonyTab.setBounds(lanesTab.getRight() + 6, 74, 170, 30);
    outputsTab.setBounds(harmonyTab.getRight() + 6, 74, 110, 30);

    const int y = pageTop(page);
    for (Page* pg :
         std::initializer_list<Page*>{ &simplePage, &lanesPage, &harmonyPage, &outputsPage })
        pg->setBounds(0, y, canvasWidth, 790 - y);
}

void VelmoraEditor::paintCanvas(juce::Graphics& g)
{
    g.fillAll(background);
    g.setColour(topBar);
    g.fillRect(0, 0, canvasWidth, 64);
    g.setColour(col::border);
    g.fillRect(juce::Rectangle<float>(0.0f, 63.0f, float(canvasWidth), 1.0f));

    g.setColour(col::sun);
    g.fillEllipse(28.0f, 26.0f, 12.0f, 12.0f);
    g.setColour(juce::Colour(0x80f2c878u));
    g.drawEllipse(19.0f, 17.0f, 30.0f, 30.0f, 1.2f);
    g.setColour(logoPlanet);
    g.fillEllipse(43.0f, 19.0f, 6.0f, 6.0f);

    g.setColour(col::text);
    g.setFont(font(24.0f, true));
    g.drawText("velmora", 58, 0, 110, 64, juce::Justification::centredLeft, false);
    // Recorded on each paint for the logo click in onMouseDown.
    logoArea = { 10, 0, 160, 64 };

    paintStatus(g);
    paintMessageLine(g);
}

void VelmoraEditor::paintStatus(juce::Graphics& g)
{
    // The time on one line and the breathing pace on the next: together they are twice as wide
    // as the room between the Play button and the preset arrows.
    const auto f = font(12.5f, false);
    const juce::Rectangle<int> box(playButton.getRight() + 14, 0,
                                   juce::jmax(0, prevButton.getX() - playButton.getRight() - 20),
                                   64);
    const auto lines =
        statusLines(readDisplay(), proc.getValue(Global::session), proc.getValue(Global::breath));
    constexpr int lineHeight = 16;
    // Centres the lines vertically in the 64-unit bar: a single line starts at 24, two lines start
    // at 16.
    int y = box.getCentreY() - lines.size() * lineHeight / 2;
    // Keeps the joined text so hoverCanvas can show it whole when any line was cut.
    statusShown = { box, lines.joinIntoString("   "), false };
    g.setColour(col::dim);
    g.setFont(f);
    for (const auto& line : lines)
    {
        const auto shown = fitToWidth(line, f, float(box.getWidth()));
        // Set when any line had to be shortened.
        statusShown.shortened |= shown != line;
        g.drawText(shown, box.getX(), y, box.getWidth(), lineHeight,
                   juce::Justification::centredLeft, false);
        y += lineHeight;
    }
}

void VelmoraEditor::paintMessageLine(juce::Graphics& g)
{
    messageArea = { 14, 790, 1292, 30 };
    const bool flashing = juce::Time::getMillisecondCounter() < flashUntil;
    const auto f = font(12.5f, false);

    dragArea = {};
    chipShown = {};
    if (const auto file = captureFile(); file != juce::File())
    {
        // The chip grows to the left to show the whole file name; a name longer than that is
        // shortened, and the whole text shows on hover.
        const juce::String before = "Drag ", after = " into your DAW";
        const auto whole = before + file.getFileName() + after;
        // The chip is the text width plus 22, kept between 286 and maxChipWidth, with its right
        // edge fixed at 1306.
        const int width =
            juce::jlimit(286, maxChipWidth, int(std::ceil(f.getStringWidthFloat(whole))) + 22);
        dragArea = { 1306 - width, 794, width, 22 };
        const auto textArea = dragArea.reduced(10, 0);
        auto shown = whole;
        // When the sentence is too wide, the file name alone is shortened so that "Drag" and "into
        // your DAW" stay; if that leaves no name, the whole sentence is cut instead.
        if (f.getStringWidthFloat(whole) > float(textArea.getWidth()))
        {
            const auto room = float(textArea.getWidth()) - f.getStringWidthFloat(before + after);
            const auto name = fitToWidth(file.getFileName(), f, room);
            shown = name.isNotEmpty() ? before + name + after
                                      : fitToWidth(whole, f, float(textArea.getWidth()));
        }
        chipShown = { dragArea, whole, shown != whole };

        g.setColour(chipFill);
        g.fillRoundedRectangle(dragArea.toFloat(), 10.0f);
        g.setColour(juce::Colour(0xb2f2c878u));
        g.drawRoundedRectangle(dragArea.toFloat(), 10.0f, 1.0f);
        g.setColour(col::text);
        g.setFont(f);
        g.drawText(shown, textArea, juce::Justification::centredLeft, false);
    }

    // The message keeps 24 units clear of the chip.
    const int right = dragArea.isEmpty() ? messageArea.getRight() : dragArea.getX() - 24;
    // jmax stops the area from taking a negative width when the chip reaches far to the left.
    const auto area = messageArea.withRight(juce::jmax(messageArea.getX(), right));
    const auto text = messageText(flashing);
    const auto shown = fitToWidth(text, f, float(area.getWidth()));
    messageShown = { area, text, shown != text };
    // Flash messages and the device notice stand out in the accent colour; hover help is dim.
    g.setColour(flashing || showsDeviceNotice(flashing) ? col::sun : col::dim);
    g.setFont(f);
    g.drawText(shown, area, juce::Justification::centredLeft, false);
}

void VelmoraEditor::hoverCanvas(juce::Point<int> p)
{
    // The status is checked first, then the chip; only shortened texts give hover help.
    for (const auto* t : { &statusShown, &chipShown })
        if (t->shortened && t->area.contains(p))
        {
            helpFromCanvas = true;
            helpLine.show(t->whole);
            return;
        }
    // Clears only help that the canvas itself set, so help from a hovered control is left alone.
    if (helpFromCanvas)
    {
        helpFromCanvas = false;
        helpLine.show({});
    }
}

void VelmoraEditor::timerCallback()
{
    const float r = proc.getValue(Global::run);
    // The 0.1 tolerance catches only real changes of state, and the text is set only when it
    // differs.
    if (std::abs(r - lastRun) > 0.1f)
    {
        lastRun = r;
        const juce::String text = r > 0.5f ? "Stop" : "Play";
        if (playButton.getButtonText() != text)
            playButton.setButtonText(text);
        playButton.setToggleState(r > 0.5f, juce::dontSendNotification);
    }

    const auto status = statusText();
    if (status != lastStatus)
    {
        lastStatus = status;
        const int x = playButton.getRight();
        // Repaints only the status strip to the right of Play, at most 320 units wide.
        backdrop.repaint(x, 0, juce::jmin(canvasWidth, x + 320) - x, 64);
    }

    if (const auto name = proc.getPresetName(); name != presetShown)
    {
        presetShown = name;
        // A user's preset name may be long: cut after a whole word, clear of the pill's round
        // ends, and whole in the button's tooltip.
        const auto shown =
            fitToWidth(name, laf.getTextButtonFont(presetButton, presetButton.getHeight()),
                       float(juce::jmax(0, presetButton.getWidth() - presetButton.getHeight())));
        presetButton.setButtonText(shown);
        presetButton.setTooltip(shown != name ? name : juce::String());
    }

    if (services.watchAudioDevice)
    {
        const bool before = deviceWatch.noDevice();
        // The message line is repainted only when the no-device answer flips; the clock comes from
        // services.
        if (deviceWatch.update(proc.blocksPlayed(), services.nowMs()) != before)
            backdrop.repaint(messageArea.getIntersection(backdrop.getLocalBounds()));
    }

    // A flashUntil of 0 means no flash is pending; clearing it keeps later ticks from repainting
    // again.
    if (flashUntil != 0 && juce::Time::getMillisecondCounter() >= flashUntil)
    {
        flashUntil = 0;
        backdrop.repaint(messageArea.getIntersection(backdrop.getLocalBounds()));
    }
}

void VelmoraEditor::startSnapshotMode()
{
    const auto path = juce::SystemStats::getEnvironmentVariable("VELMORA_SNAPSHOT", {});
    if (path.isEmpty())
        return;
    const int preset = envInt("VELMORA_PRESET", "-1");
    const int pageNumber = envInt("VELMORA_PAGE", "0");
    const int run = envInt("VELMORA_RUN", "0");
    const int wait = envInt("VELMORA_WAIT", "4");

    juce::Component::SafePointer<VelmoraEditor> safe(this);
    // Applies the preset, page and run settings 600 ms after opening; the picture is taken `wait`
    // seconds after that, 4 by default.
    juce::Timer::callAfterDelay(600, [safe, preset, pageNumber, run] {
        if (safe == nullptr)
            return;
        if (preset >= 0)
            safe->proc.loadPreset(preset);
        safe->showPage(pageNumber);
        if (run != 0)
            safe->proc.setValue(Global::run, 1.0f);
    });
    juce::Timer::callAfterDelay(wait * 1000 + 600, [safe, path] {
        if (safe == nullptr)
            return;
        const auto image =
            safe->backdrop.createComponentSnapshot({ 0, 0, canvasWidth, canvasHeight }, true, 2.0f);
        // A relative path is taken from the working folder, as a shell user expects.
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile(path);
        // Appears whole (see OutputFile), so whoever waits for the picture sees none or all of it.
        juce::MemoryOutputStream bytes;
        OutputFile out(file.getFullPathName().toStdString());
        // The file is committed only when the PNG encoded and was written in full.
        if (juce::PNGImageFormat().writeImageToStream(image, bytes) && out.isOpen())
            if (out.write(bytes.getData(), bytes.getDataSize()))
                out.commit();
    });
}

EditorServices EditorServices::none()
{
    EditorServices s;
    // An empty device list and a capture that always returns no file, so the editor runs without
    // any services.
    s.listDevices = [] { return juce::Array<juce::MidiDeviceInfo>(); };
    s.captureMidi = [](int, juce::String&) { return juce::File(); };
    return s;
}

} // namespace qd::vel::ui
