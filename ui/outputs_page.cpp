/*
 * Builds a settings page for the direct MIDI outputs: each of the eight lanes gets a combo box of
 * system MIDI devices and a channel box, beside a grid of global option boxes and a help text.
 * Combo items use id 1 for "DAW only" and id index + 2 for each named device in the last scanned
 * list, so an item's id maps back to the devices array. The processor holds each lane's chosen
 * port identifier and its connection state. A 3-second timer rescans when the device count
 * changes, otherwise asks the processor to recheck its outputs, and showConnections reports
 * problems and recoveries through onMessage by comparing against the states last shown.
 */
#include "ui/outputs_page.h"

#include "ui/pages.h"
#include "ui/palette.h"

namespace qd::vel::ui
{
OutputsPage::OutputsPage(VelmoraProcessor& p, HelpLine& help,
                         std::function<juce::Array<juce::MidiDeviceInfo>()> devicesFn) :
    Page(p, help),
    listDevices(std::move(devicesFn))
{
    for (int lane = 0; lane < 8; ++lane)
    {
        auto& box = deviceBoxes[size_t(lane)];
        box.setTitle("Lane " + juce::String(lane + 1) + " output");
        box.onChange = [this, lane] { chosen(lane); };
        // Listens to the box and its children too, so hovering anywhere over it reaches mouseEnter
        // and mouseExit; laneOfBox maps the child back to its lane.
        box.addMouseListener(this, true);
        addAndMakeVisible(box);
        channelBoxes[size_t(lane)] =
            make<ParamBox>({ lane, LaneKey::channel }, "Channel", "", false);
        channelBoxes[size_t(lane)]->colour = col::lane(lane);
    }
    channelHeading.setFont(font(11.5f, false));
    channelHeading.setColour(juce::Label::textColourId, col::dim);
    channelHeading.setJustificationType(juce::Justification::centredLeft);
    channelHeading.setBorderSize({});
    addAndMakeVisible(channelHeading);

    sendAllButton.onClick = [this] {
        // Lane 1's choice, also when its device is not connected now: the lanes then share
        // its connection when it comes.
        const auto first = proc.getLanePort(0);
        // With lane 1 on "DAW only", the button does nothing rather than clearing every lane's
        // port.
        if (first.isEmpty())
            return;
        for (int lane = 1; lane < 8; ++lane)
            proc.setLanePort(lane, first);
        showConnections();
    };
    rescanButton.onClick = [this] { fillPorts(); };
    addAndMakeVisible(sendAllButton);
    addAndMakeVisible(rescanButton);

    optionBoxes = {
        make<ParamBox>(Global::clock_out, "MIDI clock out",
                       "24 pulses per beat plus start and stop, to the direct ports"),
        make<ParamBox>(Global::link, "Link",
                       "Lead shares its key and chords; Follow instances in other tracks play "
                       "over them"),
        make<ParamBox>(Global::preview, "Preview sound",
                       "the built-in sound; turn it off when your synths play"),
        make<ParamBox>(Global::preview_vol, "Preview volume", ""),
        make<ParamBox>(Global::preview_rev, "Preview reverb", ""),
        make<ParamBox>(Global::ref_pitch, "Reference pitch", "A4 in Hz, applied by pitch bend"),
        make<ParamBox>(Global::tune_bend, "Tune by pitch bend", ""),
        make<ParamBox>(Global::bend_range, "Synth bend range",
                       "set it to your synth's pitch bend range, in semitones"),
    };

    // Recorded after the fill so the first timer check treats the current states as already shown
    // and announces only later changes.
    fillPorts();
    // What the lanes show from the start is not news.
    for (int lane = 0; lane < 8; ++lane)
        shownConnections[size_t(lane)] = proc.getLaneConnection(lane);
    startTimer(3000);
}

OutputsPage::~OutputsPage()
{
    // Stops the 3-second checks before the members they use are destroyed.
    stopTimer();
}

const char* OutputsPage::helpText()
{
    return "Every lane always goes to the DAW on its own MIDI channel. To play several synths "
           "from one Velmora, pick ports here:\n"
           "- hardware synths: their USB or MIDI interface port;\n"
           "- other tracks in your DAW: a virtual port (IAC Driver in macOS Audio MIDI Setup, "
           "loopMIDI on Windows); then set each track's input to that port and the lane's "
           "channel.\n"
           "In Ableton Live, routing MIDI between tracks merges all channels, so use a virtual "
           "port, or put one Velmora per track with Link set to Lead and Follow.";
}

void OutputsPage::fillPorts()
{
    // With no listing function set, the device list is empty and the boxes offer only "DAW only".
    devices = listDevices ? listDevices() : juce::Array<juce::MidiDeviceInfo>();
    for (const auto& device : devices)
        if (device.name.isNotEmpty())
            knownNames[device.identifier] = device.name;
    // Connections are rechecked before the boxes show them, so the new list and the states agree.
    proc.checkMidiOutputs();
    for (int lane = 0; lane < 8; ++lane)
    {
        auto& box = deviceBoxes[size_t(lane)];
        // Filled without notification, so rebuilding the items never calls chosen or changes a
        // lane's port.
        box.clear(juce::dontSendNotification);
        box.addItem("DAW only", 1);
        for (int i = 0; i < devices.size(); ++i)
            if (devices[i].name.isNotEmpty())
                box.addItem(devices[i].name, i + 2);
    }
    showConnections(true);
}

void OutputsPage::selectChosenDevice(int lane)
{
    auto& box = deviceBoxes[size_t(lane)];
    // The lane's choice is matched by identifier, which stays the same when a device is
    // renamed or moves in the system's list.
    const auto chosenId = proc.getLanePort(lane);
    const bool connected = proc.getLaneConnection(lane) == DirectMidi::Connection::connected;
    int position = 0;
    // When nothing matches, position stays 0, "DAW only".
    if (chosenId.isNotEmpty())
        for (int item = 1; item < box.getNumItems(); ++item)
            if (devices[box.getItemId(item) - 2].identifier == chosenId)
                position = item;
    if (chosenId.isNotEmpty() && !connected)
    {
        // Neither "DAW only", which the user did not choose, nor the device as if it played.
        box.setTextWhenNothingSelected(deviceName(chosenId) + " (not connected)");
        // Id 0 selects no item, so the box shows the placeholder text set just above.
        box.setSelectedId(0, juce::dontSendNotification);
    }
    else
        box.setSelectedItemIndex(position, juce::dontSendNotification);
    box.setAlpha(chosenId.isNotEmpty() && !connected ? notConnectedAlpha : 1.0f);
    box.setTooltip(portHelp(lane));
}

void OutputsPage::showConnections(bool always)
{
    const auto changes = proc.getLaneConnectionChanges();
    // The processor's change count lets a tick skip all work while nothing changed. fillPorts
    // passes always because the boxes were just rebuilt.
    if (changes == shownChanges && !always)
        return;
    shownChanges = changes;
    juce::StringArray news;
    for (int lane = 0; lane < 8; ++lane)
    {
        selectChosenDevice(lane);
        const auto now = proc.getLaneConnection(lane);
        auto& shown = shownConnections[size_t(lane)];
        const bool wasConnected = shown == DirectMidi::Connection::connected;
        const bool isProblem =
            now != DirectMidi::Connection::connected && now != DirectMidi::Connection::none;
        // A problem is reported once, when a lane enters it or moves to a different problem.
        if (isProblem && now != shown)
            news.add(problem(lane));
        else if (now == DirectMidi::Connection::connected && !wasConnected
                 && shown != DirectMidi::Connection::none)
            news.add("Lane " + juce::String(lane + 1) + " plays to "
                     + deviceName(proc.getLanePort(lane)) + " again");
        shown = now;
    }
    if (news.size() > 0 && onMessage)
        onMessage(news.joinIntoString("; "));
}

juce::String OutputsPage::deviceName(const juce::String& identifier) const
{
    const auto known = knownNames.find(identifier);
    // Devices never seen in a scan are named by their quoted identifier.
    return known != knownNames.end() ? known->second : "the device " + identifier.quoted();
}

juce::String OutputsPage::problem(int lane) const
{
    const auto notConnected = "Lane " + juce::String(lane + 1)
                              + " is not connected: " + deviceName(proc.getLanePort(lane));
    switch (proc.getLaneConnection(lane))
    {
        case DirectMidi::Connection::missing: return notConnected + " is not present";
        case DirectMidi::Connection::unplugged: return notConnected + " was unplugged";
        case DirectMidi::Connection::failed: return notConnected + " could not be opened";
        case DirectMidi::Connection::none:
        // None and connected have no problem text, so this returns an empty string.
        case DirectMidi::Connection::connected: break;
    }
    return {};
}

juce::String OutputsPage::portHelp(int lane) const
{
    const auto name = "Lane " + juce::String(lane + 1);
    switch (proc.getLaneConnection(lane))
    {
        case DirectMidi::Connection::none:
            return name + ": a MIDI output the lane also plays to, besides the DAW";
        case DirectMidi::Connection::connected:
            return name + " also plays to " + deviceName(proc.getLanePort(lane));
        case DirectMidi::Connection::missing:
        case DirectMidi::Connection::unplugged:
        case DirectMidi::Connection::failed: break;
    }
    // The three problem states share the problem text plus how the lane recovers.
    return problem(lane)
           + ". It plays to it once the device is there and opens (checked every few seconds, "
             "or press Rescan ports).";
}

int OutputsPage::laneOfBox(const juce::Component* c) const
{
    for (int lane = 0; lane < 8; ++lane)
    {
        const auto& box = deviceBoxes[size_t(lane)];
        if (c == &box || box.isParentOf(c))
            return lane;
    }
    return -1;
}

void OutputsPage::mouseEnter(const juce::MouseEvent& e)
{
    if (const int lane = laneOfBox(e.eventComponent); lane >= 0)
        helpLine.show(portHelp(lane));
}

void OutputsPage::mouseExit(const juce::MouseEvent& e)
{
    if (laneOfBox(e.eventComponent) >= 0)
        helpLine.show({});
}

void OutputsPage::chosen(int lane)
{
    const auto& box = deviceBoxes[size_t(lane)];
    const int position = box.getSelectedItemIndex();
    // Position 0 is "DAW only" and clears the port. -1 (nothing selected, e.g. the not-connected
    // placeholder) changes nothing.
    if (position == 0)
        proc.setLanePort(lane, {});
    else if (position > 0)
    {
        const int device = box.getItemId(position) - 2;
        // The index is checked against the current list, which a rescan may have shortened.
        if (device >= 0 && device < devices.size())
            proc.setLanePort(lane, devices[device].identifier);
    }
    showConnections();
}

void OutputsPage::refresh()
{
    showConnections();
    repaint();
}

void OutputsPage::timerCallback()
{
    // Only a change in the number of devices triggers a rebuild; a device swapped for another
    // keeps the old list until Rescan is pressed.
    if (listDevices && listDevices().size() != devices.size())
        fillPorts();
    else
    {
        proc.checkMidiOutputs();
        showConnections();
    }
}

void OutputsPage::resized()
{
    const int w = getWidth(), h = getHeight();
    const int panelHeight = juce::jmax(0, h - 28);
    // The outputs panel takes 58 % of the width inside the 14-unit margins. E.g. w = 1000 gives w1
    // = 563, and the options panel gets 409 - 14 = 395.
    const int w1 = int(0.58 * juce::jmax(0, w - 28));
    outputsArea = { 14, 14, w1, panelHeight };
    const int rest = juce::jmax(0, w - 28 - w1);
    const int gap = juce::jmin(14, rest);
    optionsArea = { 14 + w1 + gap, 14, rest - gap, panelHeight };

    // 12 units inside the outputs panel on both sides, i.e. w1 + 2.
    const int innerRight = 14 + 12 + (w1 - 24);
    auto buttons = juce::Rectangle<int>(26, 52, juce::jmax(0, w1 - 24), 30);
    rescanButton.setBounds(buttons.removeFromRight(130));
    buttons.removeFromRight(8);
    sendAllButton.setBounds(buttons.removeFromRight(250));

    // The column's heading sits above the first channel box, in the style of a value box's name.
    constexpr int headingHeight = 16;
    const int headingTop = 52 + 30 + 10;
    channelHeading.setBounds(juce::jmax(26, innerRight - 80), headingTop,
                             juce::jmin(80, juce::jmax(0, innerRight - 26)), headingHeight);

    int y = headingTop + headingHeight;
    for (int lane = 0; lane < 8; ++lane)
    {
        // Each 36-unit row leaves 170 units on the left for the lane's name painted in paint, then
        // the device box, a 10-unit gap and an 80-unit channel box.
        auto row = juce::Rectangle<int>(26, y, juce::jmax(0, innerRight - 26), 36);
        rowAreas[size_t(lane)] = row;
        row.removeFromLeft(170);
        auto channel = row.removeFromRight(80);
        row.removeFromRight(10);
        deviceBoxes[size_t(lane)].setBounds(row.reduced(0, 3));
        channelBoxes[size_t(lane)]->setBounds(channel.reduced(0, 3));
        y += 36 + 6;
    }

    const int column = juce::jmax(0, (optionsArea.getWidth() - 24 - 8) / 2);
    for (int i = 0; i < int(optionBoxes.size()); ++i)
        optionBoxes[size_t(i)]->setBounds(optionsArea.getX() + 12 + (column + 8) * (i % 2),
                                          optionsArea.getY() + 38 + 52 * (i / 2), column, 44);
    // The help text starts 16 units below the fourth row of option boxes.
    const int helpTop = optionsArea.getY() + 38 + 52 * 3 + 44 + 16;
    helpArea = { optionsArea.getX() + 12, helpTop, juce::jmax(0, optionsArea.getWidth() - 24),
                 juce::jmax(0, optionsArea.getBottom() - 12 - helpTop) };
}

void OutputsPage::paint(juce::Graphics& g)
{
    panel(g, outputsArea, "Direct MIDI outputs");
    panel(g, optionsArea, "Options");
    for (int lane = 0; lane < 8; ++lane)
    {
        const auto row = rowAreas[size_t(lane)];
        g.setColour(col::lane(lane));
        g.fillEllipse(float(row.getX()), float(row.getCentreY()) - 5.0f, 10.0f, 10.0f);
        g.setColour(col::text);
        g.setFont(font(13.5f, true));
        const auto role = proc.getValue(lane, LaneKey::role);
        g.drawText("Lane " + juce::String(lane + 1) + "  " + roleText(role),
                   row.withTrimmedLeft(16).withWidth(154), juce::Justification::centredLeft, true);
    }
    g.setColour(col::dim);
    g.setFont(font(13.0f, false));
    // The help is fitted into its area on up to 12 lines, at full width.
    g.drawFittedText(helpText(), helpArea, juce::Justification::topLeft, 12, 1.0f);
}
} // namespace qd::vel::ui
