#pragma once

// MIDI output devices for tests: a fixed list of devices, some of which fail to open, that
// record every message sent to them and when.

#include "connections/midi_devices.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace testing_support
{
using qd::vel::MidiDeviceEntry;
using qd::vel::MidiDevices;
using qd::vel::MidiPort;
} // namespace testing_support

namespace testing_support
{
class FakeMidiDevices : public MidiDevices
{
public:
    /** One message as a device received it. */
    struct Sent
    {
        juce::String device;
        std::vector<juce::uint8> bytes;
        /** juce::Time::getMillisecondCounterHiRes() when it was sent. */
        double atMs;
    };

    /** Devices "A", "B", ... with identifiers "id-A", "id-B", ...; those named in `failing`
        are listed but do not open. Any thread. */
    explicit FakeMidiDevices(int count = 8, std::set<juce::String> failing = {}) :
        state(std::make_shared<State>())
    {
        for (int i = 0; i < count; ++i)
        {
            const juce::String name = juce::String::charToString(juce::juce_wchar('A' + i));
            present.push_back({ name, "id-" + name });
        }
        state->failing = std::move(failing);
    }

    std::vector<MidiDeviceEntry> list() override { return present; }

    std::unique_ptr<MidiPort> open(const juce::String& identifier) override
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        ++state->opens[identifier];
        bool there = false;
        for (const auto& device : present)
            there = there || device.identifier == identifier;
        if (!there || state->failing.count(identifier) > 0)
            return nullptr;
        ++state->openNow[identifier];
        return std::make_unique<Port>(state, identifier);
    }

    /** Everything sent so far, in sending order. Any thread. */
    std::vector<Sent> sent() const
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        return state->sent;
    }
    /** What one device received. Any thread. */
    std::vector<Sent> sentTo(const juce::String& identifier) const
    {
        std::vector<Sent> result;
        for (const auto& s : sent())
            if (s.device == identifier)
                result.push_back(s);
        return result;
    }
    /** Waits up to `seconds` for `count` messages in all; true when they came. Any thread. */
    bool waitForSent(size_t count, double seconds = 10) const
    {
        std::unique_lock<std::mutex> hold(state->mutex);
        return state->arrived.wait_for(hold, std::chrono::duration<double>(seconds),
                                       [&] { return state->sent.size() >= count; });
    }
    /** Times the device was asked to open, and how many of its ports are open now. */
    int opens(const juce::String& identifier) const
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        return state->opens[identifier];
    }
    int openNow(const juce::String& identifier) const
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        return state->openNow[identifier];
    }
    /** Identifiers of the devices open now. */
    std::set<juce::String> openDevices() const
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        std::set<juce::String> open;
        for (const auto& [id, n] : state->openNow)
            if (n > 0)
                open.insert(id);
        return open;
    }

private:
    struct State
    {
        mutable std::mutex mutex;
        std::condition_variable arrived;
        std::set<juce::String> failing;
        std::map<juce::String, int> opens, openNow;
        std::vector<Sent> sent;
    };

    class Port : public MidiPort
    {
    public:
        Port(std::shared_ptr<State> s, juce::String id) : state(std::move(s)), device(std::move(id)) {}
        ~Port() override
        {
            std::lock_guard<std::mutex> hold(state->mutex);
            --state->openNow[device];
        }
        void sendNow(const juce::uint8* bytes, int size) override
        {
            const double now = juce::Time::getMillisecondCounterHiRes();
            {
                std::lock_guard<std::mutex> hold(state->mutex);
                state->sent.push_back({ device, std::vector<juce::uint8>(bytes, bytes + size), now });
            }
            state->arrived.notify_all();
        }

    private:
        std::shared_ptr<State> state;
        juce::String device;
    };

    std::vector<MidiDeviceEntry> present;
    std::shared_ptr<State> state;
};
} // namespace testing_support
