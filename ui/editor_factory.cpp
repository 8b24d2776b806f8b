// The processor's editor, with the system's MIDI devices and the capture export as its
// services. Compiled into the plug-in formats and the standalone application only: the render
// tool and the tests that open no editor link plugin/no_editor.cpp instead.

#include "plugin/processor.h"
#include "ui/editor.h"

bool qd::vel::VelmoraProcessor::hasEditor() const
{
    return true;
}

juce::AudioProcessorEditor* qd::vel::VelmoraProcessor::createEditor()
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
        if (result.message != qd::vel::capture::nothingYet)
            failure = result.message;
        return juce::File();
    };
    services.watchAudioDevice = wrapperType == wrapperType_Standalone;
    return new qd::vel::ui::VelmoraEditor(*this, std::move(services));
}
