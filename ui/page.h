#pragma once

// The base of every editor page: it owns the controls it creates, so a page is built with one
// line per control and the controls die with it.

#include "plugin/processor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

namespace qd::vel::ui
{
class Page : public juce::Component
{
public:
    /** Message thread. */
    explicit Page(VelmoraProcessor& p) : proc(p) {}

    /** Brings the page up to date after a preset load or a state restore; by default a
        repaint, since the controls follow their parameters on their own. Message thread. */
    virtual void refresh();

    /** Creates a control bound to parameter `id` as a visible child that the page owns; a value
        box made this way shows its name above it. The caller only positions the control and may
        set its colour. Message thread. */
    template <class T>
    T* make(VelmoraProcessor& p, const char* id, const char* name, const char* help)
    {
        return adopt(
            std::make_unique<T>(p, juce::String(id), juce::String(name), juce::String(help), true));
    }

    /** The same for a knob, large or small. Message thread. */
    template <class T>
    T* make(VelmoraProcessor& p, const char* id, const char* name, const char* help, bool large)
    {
        return adopt(std::make_unique<T>(p, juce::String(id), juce::String(name),
                                         juce::String(help), large));
    }

    VelmoraProcessor& proc;
    std::vector<std::unique_ptr<juce::Component>> owned;

private:
    template <class T>
    T* adopt(std::unique_ptr<T> control)
    {
        T* raw = control.get();
        owned.push_back(std::move(control));
        raw->setVisible(true);
        addAndMakeVisible(raw);
        return raw;
    }
};
} // namespace qd::vel::ui
