#pragma once

#include "connections/midi_devices.h"
#include "engine/note_queue.h"
#include "engine/params.h"
#include "realtime/spsc_ring.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace qd::vel
{
/** The time the sender of direct MIDI goes by, and its way to wait for a moment. The real one
    reads juce::Time::getMillisecondCounterHiRes(); a test gives the sender one it moves itself,
    so the sender's timing is checked without sleeping and without depending on how busy the
    machine is. */
class SenderClock
{
public:
    virtual ~SenderClock() = default;
    /** Now, in milliseconds. Any thread. */
    virtual double nowMs() = 0;
    /** Returns once nowMs() has reached `ms`, once wake() was called (since the last return), or
        earlier: the caller looks at the clock again either way. The sender's thread only. */
    virtual void waitUntil(double ms) = 0;
    /** Ends the sender's current or next waitUntil at once. Any thread. */
    virtual void wake() = 0;

    /** juce::Time::getMillisecondCounterHiRes(), waiting on an event. Any thread. */
    static std::shared_ptr<SenderClock> real();
};

/** One message waiting to go to a device: when, to which slot, and its bytes. */
struct DirectMessage
{
    /** When to send it, on the sender's clock (for the real clock, on
        juce::Time::getMillisecondCounterHiRes()). */
    double timeMs = 0;
    uint8_t slot = 0;
    /** MIDI bytes to send, 1 to 3. */
    uint8_t size = 0;
    uint8_t bytes[6] = {};
};

/** The lanes' direct MIDI outputs: up to eight open devices, shared by the lanes that chose
    them, and the thread "Velmora MIDI out" that sends time-stamped messages to them.

    The audio thread only writes into a lock-free ring of 4096 messages (holding at most 4095)
    and reads which slot each lane sends to; a message that does not fit is dropped. The sender
    thread is the ring's only reader and sends each message at its time. The message thread
    opens and closes devices under `lock`, which the sender takes around each send, so a send
    never meets a device being closed. */
class DirectMidi : private juce::Thread
{
public:
    static constexpr int queueSize = 4096;
    static constexpr int numSlots = qd::vel::numLanes;
    using LaneDevices = std::array<juce::String, qd::vel::numLanes>;

    /** Whether a lane's chosen device receives what the lane plays, and if not, why. */
    enum class Connection
    {
        /** No device chosen: the lane plays to the host only. */
        none,
        connected,
        /** The device was not there when it was chosen (a state from another set-up). */
        missing,
        /** The device went away while it was open. */
        unplugged,
        /** The device is there but did not open. */
        failed,
    };

    /** No device is opened and the sender does not run until `start`. The sender sends each
        message at its time on `clock`, the real clock when none is given. Message thread. */
    explicit DirectMidi(std::shared_ptr<MidiDevices> devices,
                        std::shared_ptr<SenderClock> clock = SenderClock::real());
    /** Stops the sender, waiting at most 2 seconds, then closes every device. Message thread. */
    ~DirectMidi() override;

    /** Starts the sender at the highest priority. Message thread. */
    void start();

    /** Sends lane `lane` (0-7) to the device with this identifier, or to none when it is
        empty: a device another lane has open is shared, otherwise it is opened in a free slot
        (the lane's own old slot counts as free), and a device no lane uses any more is closed.
        The lane keeps the identifier even when the device does not open; it then sends
        nowhere until checkDevices finds it and it opens. Other lanes are ignored. Message
        thread. */
    void setLanePort(int lane, const juce::String& deviceIdentifier);

    /** Looks at the devices present now: a lane whose open device has gone sends to it no more
        (unplugged), and a lane whose device is there again, or did not open before, is
        connected again when it opens. True when some lane's connection changed. Message
        thread. */
    bool checkDevices();

    /** Whether lane `lane` (0-7) reaches its device. Any thread but the audio thread (it takes
        the lock). */
    Connection connection(int lane) const;
    /** Counts every change of a lane's device or connection, so a view knows when to look
        again. Any thread. */
    uint32_t connectionChanges() const { return changes.load(); }

    /** The identifier each lane chose ("" = host only), all eight from one moment. Any
        thread. */
    LaneDevices laneDevices() const;
    /** The slot lane `lane` sends to, or -1 for none. Any thread. */
    int lanePort(int lane) const;
    /** The identifier of the device open in slot `slot`, or "" when it is empty. Any thread
        but the audio thread (it takes the lock). */
    juce::String slotDevice(int slot) const;
    /** Some lane sends to a device. Any thread. */
    bool anyPortInUse() const;
    /** How many times a device was opened into slot `slot` (0 for never): a device arriving in
        a slot, newly chosen or opened again, shows as a new count. Any thread. */
    uint32_t slotOpenings(int slot) const;

    /** Queues a block event for its lane's device, stamped `timeMs`; an event of no lane
        (`noLane`) goes once to every device in use. Audio thread only; never waits or
        allocates. */
    void route(const qd::vel::OutEvent& e, double timeMs);
    /** Queues a message of `size` bytes (1 to 3) for slot `slot`. Audio thread only; never
        waits or allocates. */
    void sendToSlot(int slot, const uint8_t* bytes, int size, double timeMs);

    /** Takes the oldest queued message, for a test while the sender is not started; false
        when none waits. The sender's thread otherwise. */
    bool takeQueued(DirectMessage& message);

private:
    void run() override;
    /** Audio thread. */
    void enqueue(const DirectMessage& message);
    void send(const DirectMessage& message);
    /** Closes every open slot no lane sends to. Under `lock`. */
    void closeUnusedSlots();
    /** Points lane `lane` at the device: the slot it is open in, else a free slot it opens in;
        sets the lane's connection (`present`: the device is listed now). Under `lock`. */
    void connect(int lane, const juce::String& deviceIdentifier, bool present);
    /** The device is among those present now. Outside `lock`: listing may take a while. */
    bool isPresent(const juce::String& deviceIdentifier) const;

    std::shared_ptr<MidiDevices> devices;
    std::shared_ptr<SenderClock> clock;

    using Queue = SpscRing<DirectMessage, queueSize>;
    std::unique_ptr<Queue> queue;

    std::array<std::atomic<int>, qd::vel::numLanes> ports;
    std::shared_ptr<const LaneDevices> chosen;

    juce::CriticalSection lock;
    std::array<std::unique_ptr<MidiPort>, numSlots> outputs; // under lock
    std::array<juce::String, numSlots> openIdentifiers;      // under lock
    std::array<std::atomic<uint32_t>, numSlots> openings{};  // written under lock
    std::array<Connection, qd::vel::numLanes> connections{}; // under lock
    std::atomic<uint32_t> changes{ 0 };

    JUCE_DECLARE_NON_COPYABLE(DirectMidi)
};
} // namespace qd::vel
