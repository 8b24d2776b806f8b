#include "tests/fuzz/fuzz_targets.h"

#include "engine/params.h"
#include "plugin/processor.h"
#include "tools/render_options.h"

using namespace qd::vel;
using namespace qd::vel::render;

namespace juce
{
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace
{
// Kept for the whole run and never destroyed by the fuzzers: the framework's own objects go
// at exit in an order of their own, after which ending the instance would touch freed memory.
juce::ScopedJuceInitialiser_GUI* framework = nullptr;
VelmoraProcessor* processor = nullptr;

VelmoraProcessor& instance()
{
    if (processor == nullptr)
    {
        framework = new juce::ScopedJuceInitialiser_GUI();
        processor = new VelmoraProcessor();
    }
    return *processor;
}
} // namespace

void fuzzTargetsRelease()
{
    delete processor;
    processor = nullptr;
    delete framework;
    framework = nullptr;
}

int fuzzStateRestore(const uint8_t* data, size_t size)
{
    auto& processor = instance();
    processor.restoreState(data, int(size));
    // A restore posts the lane ports to the message thread: deliver them, so nothing piles up.
    for (int i = 0; i < 100 && juce::dispatchNextMessageOnSystemQueue(true); ++i)
    {
    }
    return 0;
}

int fuzzPresetFile(const uint8_t* data, size_t size)
{
    juce::String problem;
    const auto entry = PresetLibrary::readUserPreset(juce::MemoryBlock(data, size),
                                                     juce::File("/fuzz/preset.json"), problem);
    if (entry)
        PresetLibrary::presetValues(*entry, qd::vel::defaultValues());
    return 0;
}

int fuzzRenderArguments(const uint8_t* data, size_t size)
{
    const auto* text = reinterpret_cast<const char*>(data);
    try
    {
        // As the tool's main reads its command line: each argument checked as it is taken.
        juce::StringArray args;
        size_t start = 0;
        for (size_t i = 0; i <= size; ++i)
            if (i == size || text[i] == 0)
            {
                args.add(render::argumentFromBytes(text + start, i - start));
                start = i + 1;
            }
        render::parse(args);
    }
    catch (const render::UsageError&)
    {
    }
    return 0;
}
