#pragma once

// Page 3: for each lane the MIDI output device it also plays to directly and its channel, the
// output options of the instance, and a short guide to routing lanes to synths.

#include "ui/controls.h"
#include "ui/page.h"
#include "ui/services.h"

#include <array>

namespace qd::vel::ui
{
class OutputsPage : public Page, public juce::Timer
{
public:
    /** `devices` lists the available outputs; the page calls it when built, on "Rescan ports"
        and every 3 s. Message thread. */
    OutputsPage(VelmoraProcessor& p, HelpLine& help,
                std::function<juce::Array<juce::MidiDeviceInfo>()> devices);
    /** Message thread. */
    ~OutputsPage() override;

    /** Reads the devices again and fills every lane's list, showing the lane's chosen device
        when it is present and "DAW only" otherwise. Message thread. */
    void fillPorts();

    /** Repaints only: the lists are refilled by fillPorts alone, so a state restore does not
        move a list the user is looking at. Message thread. */
    void refresh() override;

    /** Refills the lists when the number of devices changed. Message thread. */
    void timerCallback() override;

    /** Framework callbacks, message thread. */
    void resized() override;
    void paint(juce::Graphics& g) override;

    /** The text of the guide in the help area. Any thread. */
    static const char* helpText();

    std::function<juce::Array<juce::MidiDeviceInfo>()> listDevices;
    juce::Array<juce::MidiDeviceInfo> devices;
    std::array<juce::ComboBox, 8> deviceBoxes;
    std::array<ParamBox*, 8> channelBoxes{};
    /** The heading of the channel column; the boxes themselves show only the number. */
    juce::Label channelHeading{ {}, "Channel" };
    juce::TextButton sendAllButton{ "Send every lane to the first port" };
    juce::TextButton rescanButton{ "Rescan ports" };
    std::vector<ParamBox*> optionBoxes;
    juce::Rectangle<int> outputsArea, optionsArea, helpArea;
    std::array<juce::Rectangle<int>, 8> rowAreas;

private:
    void chosen(int lane);
};
} // namespace qd::vel::ui
