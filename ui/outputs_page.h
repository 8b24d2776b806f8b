#pragma once

// Page 3: for each lane the MIDI output device it also plays to directly and its channel, the
// output options of the instance, and a short guide to routing lanes to synths.

#include "ui/controls.h"
#include "ui/page.h"
#include "ui/services.h"

#include <array>
#include <functional>
#include <map>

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

    /** Reads the devices again, connects the lanes whose devices are back, and fills every
        lane's list, showing the lane's chosen device, "DAW only", or the chosen device as not
        connected. Message thread. */
    void fillPorts();

    /** Shows the lanes' devices and connections anew when they changed (a state restore), and
        repaints. Message thread. */
    void refresh() override;

    /** Lets the processor stop sending to devices that have gone and connect those that are
        back, and refills the lists when the number of devices changed. Message thread. */
    void timerCallback() override;

    /** What lane `lane`'s output box says on hover: where the lane plays, or why it reaches
        no device. Message thread. */
    juce::String portHelp(int lane) const;

    /** Framework callbacks for hovering over the output boxes, message thread. */
    void mouseEnter(const juce::MouseEvent& e) override;
    void mouseExit(const juce::MouseEvent& e) override;

    /** Tells the user, in the editor's message line, that a lane lost its device or has it
        again. Set by the editor; message thread. */
    std::function<void(const juce::String&)> onMessage;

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

    /** How a box whose lane reaches no device is drawn: dimmed. */
    static constexpr float notConnectedAlpha = 0.5f;

private:
    void chosen(int lane);
    /** Selects each lane's device in its box and dims the boxes of lanes that reach none;
        tells of the lanes whose connection changed since it was last shown. */
    void showConnections(bool always = false);
    /** Why lane `lane` reaches no device, for the user; empty when it does or chose none. */
    juce::String problem(int lane) const;
    void selectChosenDevice(int lane);
    juce::String deviceName(const juce::String& identifier) const;
    int laneOfBox(const juce::Component* c) const;

    std::array<DirectMidi::Connection, 8> shownConnections{};
    uint32_t shownChanges = 0;
    /** The name of every device seen while the page lives, to name one that has gone. */
    std::map<juce::String, juce::String> knownNames;
};
} // namespace qd::vel::ui
