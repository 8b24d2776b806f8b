#pragma once

// The factory presets read straight from their JSON files, without the framework, so that the
// engine's tests can play them: the name and the numeric settings of each file.

#include <map>
#include <string>
#include <vector>

namespace testing_support
{
struct FactoryPreset
{
    std::string name;
    /** Each setting the file gives as a number (true and false as 1 and 0). */
    std::map<std::string, double> settings;
};

/** Every file of resources/presets in the order the plug-in lists them (by file name). */
std::vector<FactoryPreset> factoryPresets();

/** The values a block plays with after loading `preset` into a new instance (or the defaults,
    for none), as the host parameters hold them, with `run` on and the preview off. */
std::vector<float> factoryPresetValues(const FactoryPreset* preset);
} // namespace testing_support
