/*
 * Backs MidiDevices::system() with the framework's juce::MidiOutput. SystemDevices lists the
 * available outputs by name and identifier and opens one by identifier. An opened output is
 * wrapped in a SystemPort, which owns it and sends each message the moment it is called.
 */
#include "connections/midi_devices.h"

#include <juce_audio_devices/juce_audio_devices.h>

namespace qd::vel
{
namespace
{
class SystemPort : public MidiPort
{
public:
    explicit SystemPort(std::unique_ptr<juce::MidiOutput> out) : output(std::move(out)) {}

    void sendNow(const juce::uint8* bytes, int size) override
    {
        // Up to three bytes fit inside the message itself: nothing is allocated per message.
        output->sendMessageNow(juce::MidiMessage(bytes, size));
    }

private:
    std::unique_ptr<juce::MidiOutput> output;
};

class SystemDevices : public MidiDevices
{
public:
    std::vector<MidiDeviceEntry> list() override
    {
        std::vector<MidiDeviceEntry> devices;
        for (const auto& info : juce::MidiOutput::getAvailableDevices())
            devices.push_back({ info.name, info.identifier });
        return devices;
    }

    std::unique_ptr<MidiPort> open(const juce::String& identifier) override
    {
        // An empty identifier stands for "host only", so it opens nothing and never reaches the
        // framework.
        if (identifier.isEmpty())
            return nullptr;
        if (auto output = juce::MidiOutput::openDevice(identifier))
            return std::make_unique<SystemPort>(std::move(output));
        return nullptr;
    }
};
} // namespace

std::shared_ptr<MidiDevices> MidiDevices::system()
{
    return std::make_shared<SystemDevices>();
}
} // namespace qd::vel
