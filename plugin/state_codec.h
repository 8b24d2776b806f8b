#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace qd::vel
{
/** What the host saves of an instance. */
struct InstanceState
{
    /** Every parameter's plain value, in table order. */
    std::vector<float> values;
    juce::String presetName = "Init";
    /** The preset list position; -1 when the blob gives none that could be one. */
    int program = 0;
    /** The device identifier each lane sends to ("" = host only), lane 1 first. */
    juce::StringArray lanePorts;
};

/** The host's state blob: the framework's binary wrapping ("VC2!", length) around an XML tree
    "Velmora" with one PARAM per parameter and the preset name, program and lane ports. */
class StateCodec
{
public:
    /** The blob of `state`. Any thread. */
    static juce::MemoryBlock encode(const InstanceState& state);

    /** The state a blob holds, read over `current` (the values now, table order): a parameter
        the blob names takes its value, or its default when it gives none, and keeps its current
        value when the value is not a number; the others keep theirs. Whatever else the blob
        carries is left behind, so a later save holds only what the plug-in knows. Nothing when the
        blob is not one of ours or could harm the parser (too large, too deep, not text). Any
        thread. */
    static std::optional<InstanceState> decode(const void* data, int sizeInBytes,
                                               std::vector<float> current);
};
} // namespace qd::vel
