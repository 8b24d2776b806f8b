// Replays every seed of the fuzz targets and every input a fuzzer ever found a fault with, so a
// fault once found stays fixed in every build, not only in the fuzzing one.
#include "tests/fuzz/fuzz_targets.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

namespace
{
using Target = int (*)(const uint8_t*, size_t);

int replay(const char* name, Target target, std::initializer_list<juce::File> folders)
{
    int inputs = 0;
    for (const auto& folder : folders)
        for (const auto& file : folder.findChildFiles(juce::File::findFiles, false, "*"))
        {
            if (file.getFileName().startsWith("."))
                continue;
            juce::MemoryBlock bytes;
            EXPECT_TRUE(file.loadFileAsData(bytes)) << file.getFullPathName();
            SCOPED_TRACE(std::string(name) + ": " + file.getFullPathName().toStdString());
            target(static_cast<const uint8_t*>(bytes.getData()), bytes.getSize());
            ++inputs;
        }
    return inputs;
}

juce::File fuzzFolder(const char* target, const char* kind)
{
    return juce::File(VELMORA_SOURCE_DIR).getChildFile("tests/fuzz").getChildFile(target).getChildFile(kind);
}
} // namespace

TEST(FuzzRegressions, SeedsAndFoundInputsAreHandled)
{
    EXPECT_GT(replay("state", fuzzStateRestore,
                     { fuzzFolder("state", "seeds"), fuzzFolder("state", "regressions") }),
              0);
    EXPECT_GT(replay("preset", fuzzPresetFile,
                     { fuzzFolder("preset", "seeds"), fuzzFolder("preset", "regressions"),
                       juce::File(VELMORA_SOURCE_DIR).getChildFile("resources/presets") }),
              0);
    EXPECT_GT(replay("args", fuzzRenderArguments,
                     { fuzzFolder("args", "seeds"), fuzzFolder("args", "regressions") }),
              0);
    fuzzTargetsRelease();
}
