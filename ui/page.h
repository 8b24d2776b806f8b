#pragma once

// The base of every editor page: it owns the controls it creates, so a page is built with one
// line per control and the controls die with it.

#include "plugin/processor.h"
#include "ui/controls.h"
#include "ui/palette.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

namespace qd::vel::ui
{
class Page : public juce::Component
{
public:
    /** The page's controls report hovering to `help`, the editor's help line. Message thread. */
    Page(VelmoraProcessor& p, HelpLine& help) : proc(p), helpLine(help) {}

    /** Brings the page up to date after a preset load or a state restore; by default a
        repaint, since the controls follow their parameters on their own. Message thread. */
    virtual void refresh();

    /** Creates a control bound to parameter `ref` as a visible child that the page owns; a value
        box made this way shows its name above it. The caller only positions the control and may
        set its colour. Message thread. */
    template <class T>
    T* make(ParamRef ref, const char* name, const char* help)
    {
        return adopt(
            std::make_unique<T>(proc, helpLine, ref, juce::String(name), juce::String(help), true));
    }

    /** The same for a knob, large or small, or a value box with or without its name. Message
        thread. */
    template <class T>
    T* make(ParamRef ref, const char* name, const char* help, bool largeOrNamed)
    {
        return adopt(std::make_unique<T>(proc, helpLine, ref, juce::String(name),
                                         juce::String(help), largeOrNamed));
    }

    VelmoraProcessor& proc;
    HelpLine& helpLine;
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
