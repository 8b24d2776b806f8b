// The processor's editor, with the system's MIDI devices and the capture export as its
// services.

#include "plugin/processor.h"
#include "ui/editor.h"

qd::vel::ui::EditorServices qd::vel::ui::EditorServices::none()
{
    EditorServices s;
    s.listDevices = [] { return juce::Array<juce::MidiDeviceInfo>(); };
    s.captureMidi = [](int, juce::String&) { return juce::File(); };
    return s;
}

juce::AudioProcessorEditor* VelmoraProcessor::createEditor()
{
    qd::vel::ui::EditorServices services;
    services.listDevices = [this] {
        juce::Array<juce::MidiDeviceInfo> devices;
        for (const auto& device : getMidiOutputs())
            devices.add(juce::MidiDeviceInfo(device.name, device.identifier));
        return devices;
    };
    services.captureMidi = [this](int minutes, juce::String& failure) {
        const auto result = captureMidi(minutes);
        if (result.file)
            return *result.file;
        if (result.message != capture::nothingYet)
            failure = result.message;
        return juce::File();
    };
    return new VelmoraEditor(*this, std::move(services));
}
