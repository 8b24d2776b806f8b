// The processor's editor. Devices and capture come through the editor's services; until the
// device layer and the export are wired in, the editor lists no devices and has nothing to
// capture.

#include "plugin/processor.h"
#include "ui/editor.h"

qd::vel::ui::EditorServices qd::vel::ui::EditorServices::none()
{
    EditorServices s;
    s.listDevices = [] { return juce::Array<juce::MidiDeviceInfo>(); };
    s.captureMidi = [](int) { return juce::File(); };
    return s;
}

juce::AudioProcessorEditor* VelmoraProcessor::createEditor()
{
    return new VelmoraEditor(*this);
}
