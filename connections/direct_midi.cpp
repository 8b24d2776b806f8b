#include "connections/direct_midi.h"

#include <algorithm>
#include <cmath>

namespace qd::vel
{
namespace
{
class RealClock final : public SenderClock
{
public:
    double nowMs() override { return juce::Time::getMillisecondCounterHiRes(); }
    void waitUntil(double ms) override
    {
        const double delay = ms - nowMs();
        if (delay > 0)
            woken.wait(int(std::ceil(delay))); // auto-reset: a wake() before the wait counts
    }
    void wake() override { woken.signal(); }

private:
    juce::WaitableEvent woken;
};
} // namespace

std::shared_ptr<SenderClock> SenderClock::real()
{
    return std::make_shared<RealClock>();
}

DirectMidi::DirectMidi(std::shared_ptr<MidiDevices> deviceList,
                       std::shared_ptr<SenderClock> senderClock) :
    juce::Thread("Velmora MIDI out"),
    devices(std::move(deviceList)), clock(std::move(senderClock)), queue(std::make_unique<Queue>()),
    chosen(std::make_shared<const LaneDevices>())
{
    for (auto& port : ports)
        port.store(-1);
}

DirectMidi::~DirectMidi()
{
    signalThreadShouldExit();
    clock->wake(); // the sender may be waiting for a message's time, however far ahead
    stopThread(2000);
    const juce::ScopedLock sl(lock);
    for (auto& output : outputs)
        output.reset();
}

void DirectMidi::start()
{
    startThread(juce::Thread::Priority::highest);
}

// ---------------------------------------------------------------------------------------------
// Choosing devices

void DirectMidi::setLanePort(int lane, const juce::String& deviceIdentifier)
{
    if (!juce::isPositiveAndBelow(lane, qd::vel::numLanes))
        return;
    // Listed before the lock is taken: a sender waiting for the lock would wait for the list.
    const bool present = deviceIdentifier.isNotEmpty() && isPresent(deviceIdentifier);
    const juce::ScopedLock sl(lock);

    // Replaced as a whole, so a state being saved on another thread reads one set of choices.
    auto next = std::make_shared<LaneDevices>(*std::atomic_load(&chosen));
    (*next)[size_t(lane)] = deviceIdentifier;
    std::atomic_store(&chosen, std::shared_ptr<const LaneDevices>(std::move(next)));

    connect(lane, deviceIdentifier, present);
    closeUnusedSlots();
    ++changes;
}

void DirectMidi::connect(int lane, const juce::String& deviceIdentifier, bool present)
{
    int slot = -1;
    if (deviceIdentifier.isNotEmpty())
    {
        for (int k = numSlots - 1; k >= 0 && slot < 0; --k)
            if (outputs[size_t(k)] != nullptr && openIdentifiers[size_t(k)] == deviceIdentifier)
                slot = k; // already open for another lane: shared
    }
    if (deviceIdentifier.isNotEmpty() && slot < 0)
    {
        // The first slot no other lane sends to. The other seven lanes name at most seven
        // slots, so there always is one: at worst this lane's own.
        int free = 0;
        for (;; ++free)
        {
            bool named = false;
            for (int other = 0; other < qd::vel::numLanes; ++other)
                named = named || (other != lane && ports[size_t(other)].load() == free);
            if (!named)
                break;
        }
        // Opening does not depend on the slot: a device that fails to open here fails in any.
        if (auto port = devices->open(deviceIdentifier))
        {
            outputs[size_t(free)] = std::move(port); // closes what the slot held
            openIdentifiers[size_t(free)] = deviceIdentifier;
            openings[size_t(free)].fetch_add(1);
            slot = free;
        }
    }
    ports[size_t(lane)].store(slot);
    auto& connection = connections[size_t(lane)];
    if (deviceIdentifier.isEmpty())
        connection = Connection::none;
    else if (slot >= 0)
        connection = Connection::connected;
    else
        connection = present ? Connection::failed : Connection::missing;
}

bool DirectMidi::isPresent(const juce::String& deviceIdentifier) const
{
    for (const auto& device : devices->list())
        if (device.identifier == deviceIdentifier)
            return true;
    return false;
}

bool DirectMidi::checkDevices()
{
    const auto present = devices->list();
    const auto there = [&present](const juce::String& id) {
        return std::any_of(present.begin(), present.end(),
                           [&id](const MidiDeviceEntry& d) { return d.identifier == id; });
    };
    const juce::ScopedLock sl(lock);
    const auto chosenNow = std::atomic_load(&chosen);
    bool changed = false;
    for (int lane = 0; lane < qd::vel::numLanes; ++lane)
    {
        const auto& id = (*chosenNow)[size_t(lane)];
        auto& connection = connections[size_t(lane)];
        const auto before = connection;
        if (id.isEmpty())
            continue;
        if (connection == Connection::connected && !there(id))
        {
            // Sending on would reach nothing; the slot closes once no lane names it.
            ports[size_t(lane)].store(-1);
            connection = Connection::unplugged;
        }
        else if (connection != Connection::connected && there(id))
            connect(lane, id, true);
        changed = changed || connection != before;
    }
    closeUnusedSlots();
    if (changed)
        ++changes;
    return changed;
}

DirectMidi::Connection DirectMidi::connection(int lane) const
{
    if (!juce::isPositiveAndBelow(lane, qd::vel::numLanes))
        return Connection::none;
    const juce::ScopedLock sl(lock);
    return connections[size_t(lane)];
}

void DirectMidi::closeUnusedSlots()
{
    for (int k = 0; k < numSlots; ++k)
    {
        bool named = false;
        for (const auto& port : ports)
            named = named || port.load() == k;
        if (!named)
        {
            outputs[size_t(k)].reset();
            openIdentifiers[size_t(k)] = {};
        }
    }
}

DirectMidi::LaneDevices DirectMidi::laneDevices() const
{
    return *std::atomic_load(&chosen);
}

int DirectMidi::lanePort(int lane) const
{
    return juce::isPositiveAndBelow(lane, qd::vel::numLanes) ? ports[size_t(lane)].load() : -1;
}

juce::String DirectMidi::slotDevice(int slot) const
{
    if (!juce::isPositiveAndBelow(slot, numSlots))
        return {};
    const juce::ScopedLock sl(lock);
    return outputs[size_t(slot)] != nullptr ? openIdentifiers[size_t(slot)] : juce::String();
}

bool DirectMidi::anyPortInUse() const
{
    return std::any_of(ports.begin(), ports.end(), [](const auto& p) { return p.load() >= 0; });
}

uint32_t DirectMidi::slotOpenings(int slot) const
{
    return juce::isPositiveAndBelow(slot, numSlots) ? openings[size_t(slot)].load() : 0;
}

// ---------------------------------------------------------------------------------------------
// The audio thread's side

void DirectMidi::route(const qd::vel::OutEvent& e, double timeMs)
{
    DirectMessage message;
    message.timeMs = timeMs;
    message.size = uint8_t(std::clamp(int(e.size), 1, 3));
    message.bytes[0] = e.status;
    message.bytes[1] = e.data1;
    message.bytes[2] = e.data2;

    if (e.lane != noLane)
    {
        if (e.lane >= qd::vel::numLanes)
            return;
        const int slot = ports[e.lane].load(std::memory_order_relaxed);
        if (slot < 0)
            return;
        message.slot = uint8_t(slot);
        enqueue(message);
        return;
    }
    // No lane's own: each device once, however many lanes share it.
    bool served[numSlots] = {};
    for (const auto& port : ports)
    {
        const int slot = port.load(std::memory_order_relaxed);
        if (slot < 0 || slot >= numSlots || served[slot])
            continue;
        served[slot] = true;
        message.slot = uint8_t(slot);
        enqueue(message);
    }
}

void DirectMidi::sendToSlot(int slot, const uint8_t* bytes, int size, double timeMs)
{
    if (!juce::isPositiveAndBelow(slot, numSlots))
        return;
    DirectMessage message;
    message.timeMs = timeMs;
    message.slot = uint8_t(slot);
    message.size = uint8_t(std::clamp(size, 1, 3));
    std::copy(bytes, bytes + message.size, message.bytes);
    enqueue(message);
}

void DirectMidi::enqueue(const DirectMessage& message)
{
    queue->push(message); // a full ring drops it: the host's stream is unaffected
}

// ---------------------------------------------------------------------------------------------
// The sender's side

bool DirectMidi::takeQueued(DirectMessage& message)
{
    return queue->pop(message);
}

void DirectMidi::send(const DirectMessage& message)
{
    const juce::ScopedLock sl(lock);
    if (message.slot < numSlots && outputs[message.slot] != nullptr)
        outputs[message.slot]->sendNow(message.bytes, message.size);
}

void DirectMidi::run()
{
    while (!threadShouldExit())
    {
        DirectMessage message;
        const double now = clock->nowMs();
        if (!queue->peek(message))
        {
            // The audio thread never signals (that would take a lock): poll every millisecond.
            clock->waitUntil(now + 1.0);
            continue;
        }
        // A message is sent no earlier than 1 ms before its time, however far ahead it was
        // queued (the end of a long block lies 85 ms or more ahead): the sender sleeps until
        // then in steps of at most 50 ms, looking at the clock again after each, and a stop
        // request ends the sleep at once.
        if (message.timeMs - now > 1.0)
        {
            clock->waitUntil(std::min(message.timeMs - 1.0, now + 50.0));
            continue;
        }
        send(message);
        queue->dropOldest();
    }
}
} // namespace qd::vel
