#pragma once

// MIDI output devices for tests: a fixed list of devices, some of which fail to open, that
// record every message sent to them and when; and a clock for the direct MIDI sender that
// moves only when the test moves it.

#include "connections/direct_midi.h"
#include "connections/midi_devices.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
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
/** Simulated time for the direct MIDI sender: nowMs() changes only in advanceTo(), and the
    sender's waitUntil() blocks until the test has moved the clock far enough (or the sender is
    stopped). The test can tell when the sender has done all that is due and waits for a later
    time, so what it sees never depends on how fast the machine runs the sender. */
class ManualClock : public qd::vel::SenderClock
{
public:
    explicit ManualClock(double startMs = 1000.0) : now(startMs) {}

    /** Any thread. */
    double nowMs() override
    {
        std::lock_guard<std::mutex> hold(mutex);
        return now;
    }
    /** The sender's thread. */
    void waitUntil(double ms) override
    {
        std::unique_lock<std::mutex> hold(mutex);
        longestStep = std::max(longestStep, ms - now);
        waitingFor = ms;
        waiting = true;
        changed.notify_all();
        changed.wait(hold, [&] { return now >= ms || woken; });
        waiting = false;
        if (woken)
            ++wakes;
        woken = false;
        changed.notify_all();
    }
    /** Any thread. */
    void wake() override
    {
        std::lock_guard<std::mutex> hold(mutex);
        woken = true;
        changed.notify_all();
    }

    /** Moves the clock forward to `ms` and returns once the sender has done everything due by
        then and waits for a later time; false when it did not within `seconds` of real time,
        a generous bound that only a stuck sender reaches. Test thread. */
    bool advanceTo(double ms, double seconds = 60)
    {
        std::unique_lock<std::mutex> hold(mutex);
        now = std::max(now, ms);
        changed.notify_all();
        return changed.wait_for(hold, std::chrono::duration<double>(seconds),
                                [&] { return waiting && waitingFor > now; });
    }
    /** Moves the clock forward by `ms`, as advanceTo. Test thread. */
    bool advanceBy(double ms) { return advanceTo(nowMs() + ms); }

    /** The longest the sender asked to wait at once, in ms. Any thread. */
    double longestWaitMs() const
    {
        std::lock_guard<std::mutex> hold(mutex);
        return longestStep;
    }
    /** Waits of the sender that wake() ended. Any thread. */
    int wokenWaits() const
    {
        std::lock_guard<std::mutex> hold(mutex);
        return wakes;
    }
    /** The sender is inside waitUntil() now. Any thread. */
    bool senderWaiting() const
    {
        std::lock_guard<std::mutex> hold(mutex);
        return waiting;
    }

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    double now;
    double waitingFor = 0;
    bool waiting = false;
    bool woken = false;
    int wakes = 0;
    double longestStep = 0;
};

class FakeMidiDevices : public MidiDevices
{
public:
    /** One message as a device received it. */
    struct Sent
    {
        juce::String device;
        std::vector<juce::uint8> bytes;
        /** When it was sent: on the clock given to stampWith(), else on
            juce::Time::getMillisecondCounterHiRes(). */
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
            state->present.push_back({ name, "id-" + name });
        }
        state->failing = std::move(failing);
    }

    /** The device leaves the list, and what is sent to it from now on is lost, as when it is
        unplugged; plugIn puts it back. Any thread. */
    void unplug(const juce::String& identifier)
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        state->unplugged.insert(identifier);
    }
    void plugIn(const juce::String& identifier)
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        state->unplugged.erase(identifier);
    }
    /** Whether the device fails to open from now on. Any thread. */
    void setFailing(const juce::String& identifier, bool fails)
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        if (fails)
            state->failing.insert(identifier);
        else
            state->failing.erase(identifier);
    }

    /** Stamps what the devices receive with `now` (the sender's simulated clock) instead of
        the real time. Before anything is sent. */
    void stampWith(std::function<double()> now)
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        state->now = std::move(now);
    }

    std::vector<MidiDeviceEntry> list() override
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        std::vector<MidiDeviceEntry> listed;
        for (const auto& device : state->present)
            if (state->unplugged.count(device.identifier) == 0)
                listed.push_back(device);
        return listed;
    }

    std::unique_ptr<MidiPort> open(const juce::String& identifier) override
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        ++state->opens[identifier];
        bool there = false;
        for (const auto& device : state->present)
            there = there || device.identifier == identifier;
        if (!there || state->unplugged.count(identifier) > 0
            || state->failing.count(identifier) > 0)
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
    /** Waits for `count` messages in all; true when they came. The deadline, in real seconds,
        is only for a sender that never sends them. Any thread. */
    bool waitForSent(size_t count, double seconds = 60) const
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
        std::vector<MidiDeviceEntry> present;
        std::set<juce::String> failing, unplugged;
        std::map<juce::String, int> opens, openNow;
        std::vector<Sent> sent;
        std::function<double()> now = [] { return juce::Time::getMillisecondCounterHiRes(); };
    };

    class Port : public MidiPort
    {
    public:
        Port(std::shared_ptr<State> s, juce::String id) : state(std::move(s)), device(std::move(id))
        {
        }
        ~Port() override
        {
            std::lock_guard<std::mutex> hold(state->mutex);
            --state->openNow[device];
        }
        void sendNow(const juce::uint8* bytes, int size) override
        {
            {
                std::lock_guard<std::mutex> hold(state->mutex);
                if (state->unplugged.count(device) > 0)
                    return;
                state->sent.push_back(
                    { device, std::vector<juce::uint8>(bytes, bytes + size), state->now() });
            }
            state->arrived.notify_all();
        }

    private:
        std::shared_ptr<State> state;
        juce::String device;
    };

    std::shared_ptr<State> state;
};
} // namespace testing_support
