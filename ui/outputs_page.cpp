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
        const int first = deviceBoxes[0].getSelectedItemIndex();
        if (first <= 0)
            return;
        for (size_t lane = 1; lane < 8; ++lane)
            deviceBoxes[lane].setSelectedItemIndex(first, juce::sendNotificationAsync);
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

    fillPorts();
    startTimer(3000);
}

OutputsPage::~OutputsPage()
{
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
    devices = listDevices ? listDevices() : juce::Array<juce::MidiDeviceInfo>();
    for (int lane = 0; lane < 8; ++lane)
    {
        auto& box = deviceBoxes[size_t(lane)];
        box.clear(juce::dontSendNotification);
        box.addItem("DAW only", 1);
        for (int i = 0; i < devices.size(); ++i)
            if (devices[i].name.isNotEmpty())
                box.addItem(devices[i].name, i + 2);
        // The lane's choice is matched by identifier, which stays the same when a device is
        // renamed or moves in the system's list.
        const auto chosenId = proc.getLanePort(lane);
        int position = 0;
        if (chosenId.isNotEmpty())
            for (int item = 1; item < box.getNumItems(); ++item)
                if (devices[box.getItemId(item) - 2].identifier == chosenId)
                    position = item;
        box.setSelectedItemIndex(position, juce::dontSendNotification);
    }
}

void OutputsPage::chosen(int lane)
{
    const auto& box = deviceBoxes[size_t(lane)];
    const int position = box.getSelectedItemIndex();
    if (position == 0)
        proc.setLanePort(lane, {});
    else if (position > 0)
    {
        const int device = box.getItemId(position) - 2;
        if (device >= 0 && device < devices.size())
            proc.setLanePort(lane, devices[device].identifier);
    }
}

void OutputsPage::refresh()
{
    repaint();
}

void OutputsPage::timerCallback()
{
    if (listDevices && listDevices().size() != devices.size())
        fillPorts();
}

void OutputsPage::resized()
{
    const int w = getWidth(), h = getHeight();
    const int panelHeight = juce::jmax(0, h - 28);
    const int w1 = int(0.58 * juce::jmax(0, w - 28));
    outputsArea = { 14, 14, w1, panelHeight };
    const int rest = juce::jmax(0, w - 28 - w1);
    const int gap = juce::jmin(14, rest);
    optionsArea = { 14 + w1 + gap, 14, rest - gap, panelHeight };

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
    g.drawFittedText(helpText(), helpArea, juce::Justification::topLeft, 12, 1.0f);
}
} // namespace qd::vel::ui
