// The processor without an editor, for what runs without a window: the render tool, the
// fuzzers and the tests that open no editor. The plug-in formats link ui/editor_factory.cpp.

#include "plugin/processor.h"

bool qd::vel::VelmoraProcessor::hasEditor() const
{
    return false;
}

juce::AudioProcessorEditor* qd::vel::VelmoraProcessor::createEditor()
{
    return nullptr;
}
