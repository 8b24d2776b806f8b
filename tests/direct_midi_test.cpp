// The direct MIDI outputs: lanes sharing device slots, the queue from the audio thread, the
// sender's timing, the MIDI clock, and the processor sending through them to (fake) devices.
// Whatever goes through the sender runs on simulated time (ManualClock): the tests move the
// clock and see what the sender did by then, without sleeping.
#include "connections/direct_midi.h"
#include "connections/link.h"
#include "plugin/processor.h"
#include "tests/fake_midi_devices.h"
#include "tests/host_play_head.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace qd::vel;

using testing_support::FakeMidiDevices;
using testing_support::ManualClock;

namespace
{
// Builds an OutEvent from a status, two data bytes and a lane; each value is cast to eight bits.
qd::vel::OutEvent event(int status, int data1, int data2, int lane)
{
    qd::vel::OutEvent e;
    e.status = uint8_t(status);
    e.data1 = uint8_t(data1);
    e.data2 = uint8_t(data2);
    e.lane = uint8_t(lane);
    return e;
}

/** The messages queued and not sent, oldest first; only while the sender is not started. */
std::vector<DirectMessage> drain(DirectMidi& direct)
{
    // takeQueued fills `m` and returns false once the queue is empty, so messages come out oldest
    // first.
    std::vector<DirectMessage> messages;
    DirectMessage m;
    while (direct.takeQueued(m))
        messages.push_back(m);
    return messages;
}

// The slot of each message in order, so a test can compare routing as one vector.
std::vector<int> slotsOf(const std::vector<DirectMessage>& messages)
{
    std::vector<int> slots;
    for (const auto& m : messages)
        slots.push_back(m.slot);
    return slots;
}

/** Fake devices whose messages are stamped on a simulated clock, for a sender on that clock. */
struct Simulated
{
    // The stamp lambda holds its own shared pointer to the clock, so the clock lives as long as
    // the devices keep the lambda.
    explicit Simulated(int count = 8, std::set<juce::String> failing = {}) :
        clock(std::make_shared<ManualClock>()),
        devices(std::make_shared<FakeMidiDevices>(count, std::move(failing)))
    {
        devices->stampWith([c = clock] { return c->nowMs(); });
    }
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<FakeMidiDevices> devices;
};
} // namespace

// ---------------------------------------------------------------------------------------------
// Slots

TEST(DirectMidiSlots, LanesChoosingOneDeviceShareOneSlotUntilTheLastLeaves)
{
    auto devices = std::make_shared<FakeMidiDevices>();
    DirectMidi direct(devices);
    EXPECT_FALSE(direct.anyPortInUse()) << "a fresh instance sends nowhere directly";

    direct.setLanePort(0, "id-A");
    direct.setLanePort(1, "id-A");
    // Both lanes name id-A, so both report the first slot, 0.
    EXPECT_EQ(direct.lanePort(0), 0);
    EXPECT_EQ(direct.lanePort(1), 0);
    EXPECT_EQ(devices->opens("id-A"), 1) << "the second lane shares the open device";
    EXPECT_EQ(direct.slotDevice(0), "id-A");

    direct.setLanePort(2, "id-B");
    // A second device takes the next free slot, 1.
    EXPECT_EQ(direct.lanePort(2), 1);

    direct.setLanePort(0, "");
    EXPECT_EQ(direct.lanePort(0), -1);
    EXPECT_EQ(devices->openNow("id-A"), 1) << "lane 2 still sends to it";
    direct.setLanePort(1, "");
    EXPECT_EQ(devices->openNow("id-A"), 0) << "closed when no lane names it";
    EXPECT_EQ(direct.slotDevice(0), "");
    EXPECT_EQ(devices->openDevices(), std::set<juce::String>{ "id-B" });

    // laneDevices keeps each lane's chosen identifier, empty for a lane without one.
    const auto chosen = direct.laneDevices();
    EXPECT_EQ(chosen[0], "");
    EXPECT_EQ(chosen[2], "id-B");
}

TEST(DirectMidiSlots, ALaneSwitchingDevicesMayReuseItsOwnSlot)
{
    // Each case sets the lanes in `before`, then moves `lane` to `device` and expects it in
    // `slot`, with exactly `openAfter` open.
    struct Case
    {
        const char* what;
        std::vector<std::pair<int, juce::String>> before; // lane, device, in order
        int lane;
        juce::String device;
        int slot;
        std::set<juce::String> openAfter;
    };
    // In the second case lanes 1 to 3 take slots 0 to 2 and lane 0 takes slot 3; once the others
    // leave, lane 0 switching is expected back in slot 0. In the third case eight lanes each hold
    // a device, so lane 5 can only reuse its own slot. In the last case lane 0 joins id-B in slot
    // 1 and id-A closes.
    const Case cases[] = {
        { "alone in slot 0", { { 0, "id-A" } }, 0, "id-B", 0, { "id-B" } },
        { "alone in slot 3",
          { { 1, "id-C" },
            { 2, "id-D" },
            { 3, "id-E" },
            { 0, "id-A" },
            { 1, "" },
            { 2, "" },
            { 3, "" } },
          0,
          "id-B",
          0,
          { "id-B" } },
        { "every slot taken",
          { { 0, "id-A" },
            { 1, "id-B" },
            { 2, "id-C" },
            { 3, "id-D" },
            { 4, "id-E" },
            { 5, "id-F" },
            { 6, "id-G" },
            { 7, "id-H" } },
          5,
          "id-I",
          5,
          { "id-A", "id-B", "id-C", "id-D", "id-E", "id-I", "id-G", "id-H" } },
        { "to a device another lane has open",
          { { 0, "id-A" }, { 1, "id-B" } },
          0,
          "id-B",
          1,
          { "id-B" } },
    };
    for (const auto& c : cases)
    {
        // Nine fake devices, so id-I exists while eight lanes hold id-A to id-H.
        auto devices = std::make_shared<FakeMidiDevices>(9);
        DirectMidi direct(devices);
        for (const auto& [lane, device] : c.before)
            direct.setLanePort(lane, device);
        direct.setLanePort(c.lane, c.device);
        EXPECT_EQ(direct.lanePort(c.lane), c.slot) << c.what;
        EXPECT_EQ(direct.slotDevice(c.slot), c.device) << c.what;
        EXPECT_EQ(devices->openDevices(), c.openAfter) << c.what;
        // openNow is how often a device is open at this moment, so 1 shows it was not opened a
        // second time.
        for (const auto& id : c.openAfter)
            EXPECT_EQ(devices->openNow(id), 1) << c.what << ": " << id << " open once";
    }
}

TEST(DirectMidiSlots, ADeviceThatFailsToOpenLeavesTheLaneOnTheHostOnly)
{
    // id-C is set to fail when it is opened.
    auto devices = std::make_shared<FakeMidiDevices>(8, std::set<juce::String>{ "id-C" });
    DirectMidi direct(devices);
    direct.setLanePort(0, "id-A");
    // from-another-computer names no fake device, so opening it fails like id-C does.
    for (const juce::String id : { "id-C", "from-another-computer" })
    {
        direct.setLanePort(0, id);
        EXPECT_EQ(direct.laneDevices()[0], id) << "the choice is kept, for the saved state";
        EXPECT_EQ(direct.lanePort(0), -1) << id;
        // opens counts every attempt, failed ones too, so 1 shows one try per choice.
        EXPECT_EQ(devices->opens(id), 1) << id;
        EXPECT_TRUE(devices->openDevices().empty()) << "the lane's old device is closed";
        EXPECT_FALSE(direct.anyPortInUse());

        // A note on lane 0 and a lane-less controller: with no slot in use, neither one is queued.
        direct.route(event(0x90, 60, 100, 0), 0.0);
        direct.route(event(0xB0, 123, 0, 255), 0.0);
        EXPECT_TRUE(drain(direct).empty()) << "nothing is queued for a lane without a device";
    }
    direct.setLanePort(1, "id-A");
    EXPECT_EQ(direct.lanePort(1), 0) << "other lanes still open devices";
}

TEST(DirectMidiSlots, ALaneThatReachesNoDeviceSaysWhyAndConnectsWhenTheDeviceIsBack)
{
    using Connection = DirectMidi::Connection;
    // `lose` makes lane 2's device unreachable in one way, `lost` is the state expected after
    // that, and `bringBack` undoes it.
    struct Case
    {
        const char* what;
        std::function<void(FakeMidiDevices&, DirectMidi&)> lose;
        Connection lost;
        std::function<void(FakeMidiDevices&)> bringBack;
    };
    const Case cases[] = {
        { "missing when chosen (a restored state)",
          [](FakeMidiDevices& d, DirectMidi& m) {
              d.unplug("id-C");
              m.setLanePort(2, "id-C");
          },
          Connection::missing, [](FakeMidiDevices& d) { d.plugIn("id-C"); } },
        { "unplugged while open",
          [](FakeMidiDevices& d, DirectMidi& m) {
              m.setLanePort(2, "id-C");
              d.unplug("id-C");
              // checkDevices returns true when it notices a change, here the unplugged device.
              EXPECT_TRUE(m.checkDevices());
          },
          Connection::unplugged, [](FakeMidiDevices& d) { d.plugIn("id-C"); } },
        { "failing to open",
          [](FakeMidiDevices& d, DirectMidi& m) {
              d.setFailing("id-C", true);
              m.setLanePort(2, "id-C");
          },
          Connection::failed, [](FakeMidiDevices& d) { d.setFailing("id-C", false); } },
    };
    for (const auto& c : cases)
    {
        Simulated sim;
        DirectMidi direct(sim.devices, sim.clock);
        // Lane 0 on id-A is the control and has to stay connected through every case.
        direct.setLanePort(0, "id-A");
        EXPECT_EQ(direct.connection(0), Connection::connected);
        EXPECT_EQ(direct.connection(1), Connection::none);
        // Read before the loss and compared after it: any difference tells a reader that the
        // connections changed.
        const auto changes = direct.connectionChanges();
        c.lose(*sim.devices, direct);
        EXPECT_EQ(direct.connection(2), c.lost) << c.what;
        EXPECT_EQ(direct.lanePort(2), -1) << c.what;
        EXPECT_EQ(sim.devices->openNow("id-C"), 0) << c.what << ": closed";
        EXPECT_EQ(direct.laneDevices()[2], "id-C") << c.what << ": the choice stays";
        EXPECT_NE(direct.connectionChanges(), changes) << c.what;
        // A second check while the device is still away finds nothing new.
        EXPECT_FALSE(direct.checkDevices()) << c.what << ": nothing new while it is away";
        EXPECT_EQ(direct.connection(0), Connection::connected) << c.what;

        c.bringBack(*sim.devices);
        EXPECT_TRUE(direct.checkDevices()) << c.what;
        EXPECT_EQ(direct.connection(2), Connection::connected) << c.what;
        ASSERT_GE(direct.lanePort(2), 0) << c.what;
        // Once back, lane 2 names a different device from lane 0, so it has to get a slot of its
        // own.
        EXPECT_NE(direct.lanePort(2), direct.lanePort(0)) << c.what;
        // Only a started sender sends; the message is stamped for now and the clock moves on 5 ms
        // so it goes out.
        direct.start();
        direct.route(event(0x92, 60, 100, 2), sim.clock->nowMs());
        ASSERT_TRUE(sim.clock->advanceBy(5.0));
        EXPECT_EQ(sim.devices->sentTo("id-C").size(), 1u) << c.what << ": the lane plays again";
        EXPECT_FALSE(direct.checkDevices()) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Routing and the queue

TEST(DirectMidiRouting, EachDeviceGetsALaneLessEventOnceAndALaneItsOwnEvents)
{
    Simulated sim;
    const auto& devices = sim.devices;
    DirectMidi direct(devices, sim.clock);
    direct.setLanePort(0, "id-A");
    direct.setLanePort(1, "id-A");
    direct.setLanePort(4, "id-B");

    // Lane 255 is handled as lane-less: queued once for each slot in use, 0 and 1, not once per
    // lane.
    direct.route(event(0xB0, 123, 0, 255), 10.0);
    direct.route(event(0x91, 62, 90, 1), 11.0);
    direct.route(event(0x94, 64, 80, 4), 12.0);
    direct.route(event(0x92, 66, 70, 2), 13.0);   // a lane without a port
    direct.route(event(0x90, 60, 70, 200), 14.0); // no such lane
    const auto queued = drain(direct);
    // Trace: the controller goes to slots 0 and 1, lane 1's note to slot 0 (shared with lane 0)
    // and lane 4's note to slot 1. Lane 2 has no port and lane 200 does not exist, so they queue
    // nothing.
    EXPECT_EQ(slotsOf(queued), (std::vector<int>{ 0, 1, 0, 1 }));
    ASSERT_EQ(queued.size(), 4u);
    // queued[2] is lane 1's note, the second message routed, so it keeps that message's 11 ms and
    // its three bytes.
    EXPECT_EQ(queued[0].timeMs, 10.0);
    EXPECT_EQ(queued[2].timeMs, 11.0);
    EXPECT_EQ(queued[2].size, 3);
    EXPECT_EQ(queued[2].bytes[0], 0x91);
    EXPECT_EQ(queued[2].bytes[1], 62);
    EXPECT_EQ(queued[2].bytes[2], 90);

    // Through the sender to the devices.
    direct.start();
    const double now = sim.clock->nowMs();
    direct.route(event(0xB0, 120, 0, 255), now);
    direct.route(event(0x90, 60, 100, 0), now);
    auto pulse = event(0xF8, 0, 0, noLane); // of no lane: once to every device in use
    // A clock pulse is one byte long; with size 1 the devices receive only 0xF8.
    pulse.size = 1;
    direct.route(pulse, now);
    ASSERT_TRUE(sim.clock->advanceBy(1.0)) << "the sender looks at its queue every millisecond";
    using Bytes = std::vector<juce::uint8>;
    // id-A gets the controller, lane 0's note and the pulse; id-B only the controller and the
    // pulse.
    const auto toA = devices->sentTo("id-A"), toB = devices->sentTo("id-B");
    ASSERT_EQ(toA.size(), 3u);
    ASSERT_EQ(toB.size(), 2u);
    EXPECT_EQ(toA[0].bytes, (Bytes{ 0xB0, 120, 0 }));
    EXPECT_EQ(toA[1].bytes, (Bytes{ 0x90, 60, 100 }));
    EXPECT_EQ(toA[2].bytes, Bytes{ 0xF8 });
    EXPECT_EQ(toB[0].bytes, (Bytes{ 0xB0, 120, 0 }));
    EXPECT_EQ(toB[1].bytes, Bytes{ 0xF8 });
}

TEST(DirectMidiQueue, The4096thMessageIsDroppedWhileTheSenderIsStalled)
{
    Simulated sim;
    const auto& devices = sim.devices;
    DirectMidi direct(devices, sim.clock); // not started: nothing takes messages out
    direct.setLanePort(0, "id-A");
    const double stamp = sim.clock->nowMs();
    // Each message encodes its index i as data1 = i mod 128 and data2 = i / 128 + 1, so the order
    // can be checked later; for example i = 300 gives 44 and 3.
    for (int i = 0; i < DirectMidi::queueSize; ++i)
        direct.route(event(0x90, i & 0x7F, (i >> 7) + 1, 0), stamp);

    direct.start();
    // The stamp is already now, so every queued message is due at once.
    ASSERT_TRUE(sim.clock->advanceTo(stamp)) << "all are due: sent without waiting";
    auto sent = devices->sent();
    // The last of the queueSize routes found the queue full and was not queued.
    ASSERT_EQ(sent.size(), size_t(DirectMidi::queueSize - 1)) << "the ring holds 4095";
    // bytes[1] + (bytes[2] - 1) * 128 reverses the encoding above: 44 + 2 * 128 = 300.
    for (int i = 0; i < DirectMidi::queueSize - 1; ++i)
        ASSERT_EQ(sent[size_t(i)].bytes[1] + (sent[size_t(i)].bytes[2] - 1) * 128, i)
            << "sent in queue order; the last one was dropped";

    // With the queue emptied by the sender, one more message fits and goes out within a
    // millisecond.
    direct.route(event(0x80, 1, 0, 0), sim.clock->nowMs());
    ASSERT_TRUE(sim.clock->advanceBy(1.0));
    ASSERT_EQ(devices->sent().size(), size_t(DirectMidi::queueSize));
    EXPECT_EQ(devices->sent().back().bytes[0], 0x80) << "room again once the sender caught up";
}

// ---------------------------------------------------------------------------------------------
// The sender

TEST(DirectMidiSender, SendsEachMessageInTheMillisecondBeforeItsTime)
{
    // Up to 300 ms ahead, further than the 50 ms the sender sleeps at a time. The clock moves
    // in quarter milliseconds; the sender sends a message once it is due within 1 ms, and looks
    // at its queue every millisecond, so one queued for now goes within a millisecond.
    Simulated sim;
    DirectMidi direct(sim.devices, sim.clock);
    direct.setLanePort(0, "id-A");
    direct.start();
    const double base = sim.clock->nowMs();
    // Milliseconds after base. 300 and 300.5 are less than a millisecond apart, yet they still
    // have to go in queue order.
    const double ahead[] = { 0, 5, 30, 85, 120, 300, 300.5 };
    const int count = int(std::size(ahead));
    for (int i = 0; i < count; ++i)
        direct.route(event(0x90, 60 + i, 100, 0), base + ahead[i]);
    // Quarter-millisecond steps up to 302 ms, past the last message's time; advanceTo returns
    // false when the sender does not settle.
    for (double t = base; t <= base + 302; t += 0.25)
        ASSERT_TRUE(sim.clock->advanceTo(t)) << "the sender never settled at " << t - base;
    const auto sent = sim.devices->sent();
    ASSERT_EQ(sent.size(), size_t(count));
    for (int i = 0; i < count; ++i)
    {
        EXPECT_EQ(sent[size_t(i)].bytes[1], 60 + i) << "in queue order";
        // `early` is how long before its time a message went out, and negative means late; one
        // millisecond either way is allowed.
        const double early = base + ahead[i] - sent[size_t(i)].atMs;
        EXPECT_LE(early, 1.0) << "queued " << ahead[i] << " ms ahead, sent " << early
                              << " ms early";
        EXPECT_GE(early, -1.0) << "queued " << ahead[i] << " ms ahead, sent " << -early
                               << " ms late";
    }
    EXPECT_LE(sim.clock->longestWaitMs(), 50.0) << "the sender looks at the clock every 50 ms";
}

TEST(DirectMidiSender, SendsWhatTheClockPassedAtOnceInQueueOrder)
{
    // A sender that could not keep up (the clock jumps): everything due goes at once, in order.
    Simulated sim;
    DirectMidi direct(sim.devices, sim.clock);
    direct.setLanePort(0, "id-A");
    direct.setLanePort(1, "id-B");
    direct.start();
    const double base = sim.clock->nowMs();
    for (int i = 0; i < 6; ++i)
        direct.route(event(0x90, 60 + i, 100, i % 2), base + 40.0 * i);
    // One jump to 130 ms: the four due by then (0 to 120 ms) go out together, in order across both
    // devices.
    ASSERT_TRUE(sim.clock->advanceTo(base + 130));
    std::vector<int> notes;
    for (const auto& m : sim.devices->sent())
        notes.push_back(m.bytes[1]);
    EXPECT_EQ(notes, (std::vector<int>{ 60, 61, 62, 63 })) << "the one due at 160 ms waits";
    // A later jump lets the last two out as well.
    ASSERT_TRUE(sim.clock->advanceTo(base + 1000));
    EXPECT_EQ(sim.devices->sent().size(), 6u);
}

TEST(DirectMidiSender, StopsAtOnceWithAMessageWaitingForItsTime)
{
    Simulated sim;
    {
        DirectMidi direct(sim.devices, sim.clock);
        direct.setLanePort(0, "id-A");
        direct.start();
        // Due a minute ahead, so the sender is inside its wait when it is destroyed.
        direct.route(event(0x90, 60, 100, 0), sim.clock->nowMs() + 60000.0);
        ASSERT_TRUE(sim.clock->advanceBy(5.0)) << "the sender waits for the message's time";
        // Destroyed here, while the clock stands still: only a stop that ends the wait lets
        // the sender's thread end (else it is killed after 2 s, still inside its wait).
    }
    EXPECT_EQ(sim.clock->wokenWaits(), 1) << "the stop request ended the sender's wait";
    EXPECT_FALSE(sim.clock->senderWaiting());
    EXPECT_TRUE(sim.devices->sent().empty());
    EXPECT_TRUE(sim.devices->openDevices().empty()) << "devices closed on the way out";
}

TEST(SystemMidiDevices, OpenByIdentifierAndSend)
{
    // The machine's real devices, unlike the fakes elsewhere in this file; the test is skipped
    // when there are none.
    auto devices = MidiDevices::system();
    // Unknown and empty identifiers are expected to give no port.
    EXPECT_EQ(devices->open("no such device"), nullptr);
    EXPECT_EQ(devices->open(""), nullptr);
    const auto present = devices->list();
    if (present.empty())
        GTEST_SKIP() << "no MIDI sequencer or output device on this machine";
    for (const auto& device : present)
    {
        EXPECT_TRUE(device.identifier.isNotEmpty()) << device.name;
        EXPECT_TRUE(device.name.isNotEmpty()) << device.identifier;
    }
    auto port = devices->open(present.front().identifier);
    ASSERT_NE(port, nullptr) << present.front().name;
    // A pulse and a note on and off at velocity 1 to the first real device; nothing is checked
    // beyond the calls themselves.
    const juce::uint8 clock = 0xF8, note[] = { 0x90, 60, 1 }, off[] = { 0x80, 60, 0 };
    port->sendNow(&clock, 1);
    port->sendNow(note, 3);
    port->sendNow(off, 3);
}

// ---------------------------------------------------------------------------------------------
// MIDI clock

namespace
{
/** The clock's messages for one slot: bytes and stamps. */
struct Clocked
{
    // The first byte of each message for the slot.
    std::vector<int> bytes;
    // The time in ms of each of those messages, in the same order.
    std::vector<double> stamps;
};

// Keeps the messages queued for one slot. Each has to be one byte long, except a song position
// (0xF2), which has three.
Clocked forSlot(const std::vector<DirectMessage>& messages, int slot)
{
    Clocked c;
    for (const auto& m : messages)
        if (m.slot == slot)
        {
            EXPECT_EQ(m.size, m.bytes[0] == 0xF2 ? 3 : 1) << "a song position, or one byte";
            c.bytes.push_back(m.bytes[0]);
            c.stamps.push_back(m.timeMs);
        }
    return c;
}

int count(const std::vector<int>& bytes, int value)
{
    return int(std::count(bytes.begin(), bytes.end(), value));
}
} // namespace

TEST(MidiClock, PulsesFallOnTheirSamplesAcrossBlocks)
{
    // 120 BPM at 48 kHz: a pulse every 1000 samples (20.83 ms), whatever the block size.
    auto devices = std::make_shared<FakeMidiDevices>();
    DirectMidi direct(devices);
    direct.setLanePort(0, "id-A");
    MidiClock clock;
    // An arbitrary start time in ms; each block starts at base plus its first sample's time at 48
    // kHz.
    const double base = 5000.0;
    int64_t samples = 0;
    // Sizes above, below and equal to the pulse spacing, as well as 1 and 48000, so pulses land
    // inside blocks, on their edges and several to a block.
    for (const int n : { 300, 300, 512, 1000, 1000, 37, 4096, 999, 1, 48000, 7 })
    {
        // Always running with clock out on, at 120 BPM and 48 kHz.
        clock.block(true, true, 120.0, 48000.0, n, base + double(samples) * 1000.0 / 48000.0,
                    direct);
        samples += n;
    }
    const auto c = forSlot(drain(direct), 0);
    ASSERT_FALSE(c.bytes.empty());
    // Start (0xFA) comes first, then the pulses (0xF8).
    EXPECT_EQ(c.bytes[0], 0xFA);
    EXPECT_EQ(c.stamps[0], base) << "Start at the first block's first sample";
    const int pulses = int(c.bytes.size()) - 1;
    // Pulses fall at samples 0, 1000, 2000 and so on; 56252 samples in all give (56252 + 999) /
    // 1000 = 57.
    EXPECT_EQ(pulses, int((samples + 999) / 1000)) << "one per 1000 samples, from sample 0";
    for (int k = 0; k < pulses; ++k)
    {
        ASSERT_EQ(c.bytes[size_t(k + 1)], 0xF8);
        // Pulse k is at sample 1000k, which is 1000k / 48 ms after base.
        ASSERT_NEAR(c.stamps[size_t(k + 1)], base + k * 1000.0 * 1000.0 / 48000.0, 1e-6)
            << "pulse " << k;
    }
    // 24 pulses a beat at 1000 samples each make 24000 samples a beat, so 56252 samples reach
    // about 2.34 beats.
    EXPECT_DOUBLE_EQ(clock.beats(), double(samples) / 24000.0);
}

TEST(MidiClock, StartAndStopSitAtTheFirstSampleOfTheirBlocks)
{
    auto devices = std::make_shared<FakeMidiDevices>();
    DirectMidi direct(devices);
    direct.setLanePort(3, "id-A");
    MidiClock clock;
    // Each block is 2000 samples, two pulses, starting at startMs; lane 3 is alone on id-A, so it
    // holds slot 0.
    const auto block = [&](bool running, double startMs) {
        clock.block(running, true, 120.0, 48000.0, 2000, startMs, direct);
        return forSlot(drain(direct), 0);
    };

    EXPECT_TRUE(block(false, 0).bytes.empty()) << "nothing while stopped";
    auto c = block(true, 100);
    // Start and the pulse at sample 0 share stamp 100; the pulse at sample 1000 comes 1000 / 48 ≈
    // 20.83 ms later.
    EXPECT_EQ(c.bytes, (std::vector<int>{ 0xFA, 0xF8, 0xF8 }));
    ASSERT_EQ(c.stamps.size(), 3u);
    EXPECT_EQ(c.stamps[0], 100);
    EXPECT_EQ(c.stamps[1], 100);
    EXPECT_NEAR(c.stamps[2], 100 + 1000.0 / 48, 1e-9);
    c = block(true, 200);
    EXPECT_EQ(c.bytes, (std::vector<int>{ 0xF8, 0xF8 })) << "no second Start";
    EXPECT_NEAR(c.stamps[0], 200, 1e-9) << "the pulse on the block boundary opens the next block";

    // Stopping gives one Stop at the block's start and no pulses.
    c = block(false, 300);
    EXPECT_EQ(c.bytes, std::vector<int>{ 0xFC });
    EXPECT_EQ(c.stamps, std::vector<double>{ 300 });
    EXPECT_DOUBLE_EQ(clock.beats(), 4000.0 / 24000.0) << "the position stays where it stopped";
    EXPECT_TRUE(block(false, 400).bytes.empty()) << "one Stop only";

    c = block(true, 500);
    EXPECT_EQ(c.bytes, (std::vector<int>{ 0xFA, 0xF8, 0xF8 })) << "a new start counts from 0";
    EXPECT_EQ(c.stamps[1], 500);
}

TEST(MidiClock, ADeviceJoiningWhileRunningGetsThePositionAndContinueOnTheNextSixteenth)
{
    // 120 BPM at 48 kHz: a pulse every 1000 samples, a sixteenth every 6000. Blocks of 2500
    // samples, each starting at (its first sample) / 48 ms.
    struct Case
    {
        const char* what;
        // `join` brings a device onto slot 0's clock, either through a lane's port or by setting
        // `on`.
        std::function<void(DirectMidi&, bool& on)> join;
    };
    const Case cases[] = {
        { "a lane given a port", [](DirectMidi& d, bool&) { d.setLanePort(0, "id-A"); } },
        { "clock out switched on", [](DirectMidi&, bool& on) { on = true; } },
        { "a lane moved to another device",
          [](DirectMidi& d, bool&) {
              d.setLanePort(1, "id-A"); // in slot 0 instead of device B, which closes
          } },
    };
    for (const auto& c : cases)
    {
        auto devices = std::make_shared<FakeMidiDevices>();
        DirectMidi direct(devices);
        // Only the clock-out case starts with the clock off.
        bool on = std::string(c.what) != "clock out switched on";
        // In the clock-out case lane 1 already sends to id-A; in the moved-lane case lane 1 starts
        // on id-B in slot 0.
        if (std::string(c.what) != "a lane given a port")
            direct.setLanePort(1, std::string(c.what) == "clock out switched on" ? "id-A" : "id-B");
        MidiClock clock;
        int64_t sample = 0;
        const auto block = [&] {
            clock.block(true, on, 120.0, 48000.0, 2500, double(sample) / 48.0, direct);
            sample += 2500;
        };
        // Five blocks play samples 0 to 12500 before the device joins; their messages are drained
        // and ignored.
        for (int b = 0; b < 5; ++b)
            block();
        drain(direct);
        c.join(direct, on);
        for (int b = 0; b < 4; ++b) // samples 12500 to 22500
            block();
        const auto sent = forSlot(drain(direct), 0);
        // The next sixteenth after sample 12500 is the fourth, at 18000: position 3, Continue
        // and the pulse there, then a pulse every 1000 samples.
        const std::vector<int> expected = { 0xF2, 0xFB, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8 };
        EXPECT_EQ(sent.bytes, expected) << c.what;
        ASSERT_EQ(sent.stamps.size(), expected.size()) << c.what;
        // 18000 samples at 48 a millisecond is 375 ms; the position and Continue share that stamp.
        EXPECT_NEAR(sent.stamps[0], 18000 / 48.0, 1e-9) << c.what;
        EXPECT_NEAR(sent.stamps[1], 18000 / 48.0, 1e-9) << c.what;
        // The pulses follow every 1000 samples from 18000, the last at 22000, about 458.33 ms.
        for (size_t k = 2; k < expected.size(); ++k)
            EXPECT_NEAR(sent.stamps[k], (18000 + 1000.0 * double(k - 2)) / 48.0, 1e-9) << c.what;
        EXPECT_EQ(count(sent.bytes, 0xFA), 0) << c.what << ": no Start in mid-song";
    }
}

TEST(MidiClock, TheSongPositionCountsSixteenthsSinceTheStartAndCarriesItsBytes)
{
    // Two bytes of seven bits, least significant first; past 16383 sixteenths it wraps round.
    struct Case
    {
        double beats; // played before the port is chosen
        int position;
    };
    // 0.1 beats lies inside the first sixteenth, so the next one is position 1. 32 beats is 128
    // sixteenths, which needs the second byte. 4100 beats is 16400 sixteenths, which wraps past
    // 16383 to 16.
    const Case cases[] = { { 0.1, 1 }, { 32.0, 128 }, { 4100.0, 16 } };
    for (const auto& c : cases)
    {
        auto devices = std::make_shared<FakeMidiDevices>();
        DirectMidi direct(devices);
        MidiClock clock;
        // At 60 BPM and 4800 Hz a beat is 4800 samples.
        clock.block(true, true, 60.0, 4800.0, int(std::lround(c.beats * 4800)), 0.0, direct);
        direct.setLanePort(0, "id-A");
        clock.block(true, true, 60.0, 4800.0, 4800, 0.0, direct);
        const auto queued = drain(direct);
        ASSERT_FALSE(queued.empty()) << c.beats;
        EXPECT_EQ(queued[0].size, 3) << c.beats;
        EXPECT_EQ(queued[0].bytes[0], 0xF2) << c.beats;
        // Low seven bits first, then the rest: 128 gives 0 and 1.
        EXPECT_EQ(queued[0].bytes[1], c.position & 0x7F) << c.beats;
        EXPECT_EQ(queued[0].bytes[2], c.position >> 7) << c.beats;
    }
}

TEST(MidiClock, SwitchedOffWhileRunningItStopsWhatFollowedIt)
{
    auto devices = std::make_shared<FakeMidiDevices>();
    DirectMidi direct(devices);
    direct.setLanePort(0, "id-A");
    MidiClock clock;
    // One running block with clock out on, then the same again with it off.
    clock.block(true, true, 120.0, 48000.0, 2000, 0.0, direct);
    drain(direct);
    clock.block(true, false, 120.0, 48000.0, 2000, 100.0, direct);
    auto c = forSlot(drain(direct), 0);
    // Switching clock out off while running gives a single Stop at that block's start.
    EXPECT_EQ(c.bytes, std::vector<int>{ 0xFC });
    EXPECT_EQ(c.stamps, std::vector<double>{ 100.0 });
    clock.block(true, false, 120.0, 48000.0, 2000, 200.0, direct);
    clock.block(false, false, 120.0, 48000.0, 2000, 300.0, direct);
    EXPECT_TRUE(drain(direct).empty()) << "one Stop only";
}

TEST(MidiClock, ThreeLanesOnTwoDevicesGetEveryMessageOnce)
{
    Simulated sim;
    const auto& devices = sim.devices;
    DirectMidi direct(devices, sim.clock);
    direct.setLanePort(0, "id-A");
    direct.setLanePort(1, "id-B");
    // Lanes 0 and 2 share id-A in slot 0; lane 1 has id-B in slot 1.
    direct.setLanePort(2, "id-A");
    MidiClock clock;
    // 4410 samples at 44.1 kHz is 100 ms, 0.15 beats at 90 BPM.
    clock.block(true, true, 90.0, 44100.0, 4410, 0.0, direct);
    clock.block(false, true, 90.0, 44100.0, 4410, 100.0, direct);
    const auto queued = drain(direct);
    const auto a = forSlot(queued, 0), b = forSlot(queued, 1);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.stamps, b.stamps);
    EXPECT_EQ(queued.size(), a.bytes.size() * 2) << "no third copy";
    EXPECT_EQ(count(a.bytes, 0xFA), 1);
    EXPECT_EQ(count(a.bytes, 0xF8), 4) << "0.15 beats at 90 BPM: pulses at 0, 1/24, 2/24, 3/24";
    EXPECT_EQ(count(a.bytes, 0xFC), 1);

    // And through the sender, each device receives them once.
    direct.start();
    // 441 samples is 10 ms, shorter than the 1225-sample pulse spacing, so each device gets only
    // Start and the pulse at sample 0.
    clock.block(true, true, 90.0, 44100.0, 441, sim.clock->nowMs(), direct);
    ASSERT_TRUE(sim.clock->advanceBy(20.0)); // past the 10 ms block
    EXPECT_EQ(devices->sentTo("id-A").size(), 2u);
    EXPECT_EQ(devices->sentTo("id-B").size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// The processor sending to devices

namespace
{
/** A processor sending to fake devices on simulated time: each block the host runs moves the
    clock on by the block's duration, and the sender sends what is due by then. */
struct Instance
{
    // 480 samples is 10 ms at 48 kHz.
    explicit Instance(int blockSize = 480) :
        devices(sim.devices), processor(devices, {}, sim.clock), buffer(2, blockSize)
    {
        // The head is a member; the destructor clears it so the processor keeps no pointer to it.
        processor.setPlayHead(&head);
        processor.setPlayConfigDetails(0, 2, 48000, blockSize);
        processor.prepareToPlay(48000, blockSize);
        processor.setValue(Global::preview, 0);
    }
    ~Instance() { processor.setPlayHead(nullptr); }

    /** Runs blocks; returns the events the host received. */
    std::vector<std::vector<juce::uint8>> run(int blocks)
    {
        std::vector<std::vector<juce::uint8>> events;
        for (int b = 0; b < blocks; ++b)
        {
            midi.clear();
            processor.processBlock(buffer, midi);
            for (const auto m : midi)
                events.emplace_back(m.data, m.data + m.numBytes);
            // Moves the host position on by the block, in beats: at 120 BPM, 480 samples is 0.01 s
            // × 2 = 0.02 beats.
            head.ppq += buffer.getNumSamples() / 48000.0 * head.bpm / 60.0;
            // 480 / 48 = 10 ms of simulated time, so the sender sends what this block queued.
            EXPECT_TRUE(sim.clock->advanceBy(buffer.getNumSamples() / 48.0))
                << "the sender never settled";
        }
        return events;
    }

    Simulated sim;
    std::shared_ptr<FakeMidiDevices> devices;
    testing_support::HostPlayHead head;
    VelmoraProcessor processor;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
};

// Keeps messages whose first byte is below 0xF8, so clock pulses, Start and Stop are dropped.
std::vector<std::vector<juce::uint8>> withoutClock(const std::vector<FakeMidiDevices::Sent>& sent)
{
    std::vector<std::vector<juce::uint8>> result;
    for (const auto& s : sent)
        if (s.bytes[0] < 0xF8 && s.bytes[0] != 0xFA && s.bytes[0] != 0xFC)
            result.push_back(s.bytes);
    return result;
}
} // namespace

TEST(ProcessorDirectMidi, LanesOnOneDeviceGetTheirEventsAndTheAllNotesOffBurstOnce)
{
    Instance host;
    host.processor.setValue(Global::run, 1);
    for (const auto* lane : { "l3_on", "l5_on", "l6_on" })
        host.processor.setValue(lane, 0); // lanes 1 and 2 play, both to device A
    host.processor.setLanePort(0, "id-A");
    host.processor.setLanePort(1, "id-A");
    // Lane 1 joins lane 0's open device, so both report slot 0.
    EXPECT_EQ(host.processor.getLaneSlot(1), 0);
    auto events = host.run(500); // 5 s
    host.processor.requestAllNotesOff();
    const auto burst = host.run(1);
    events.insert(events.end(), burst.begin(), burst.end());
    ASSERT_GT(burst.size(), 32u);

    EXPECT_EQ(withoutClock(host.devices->sentTo("id-A")), events)
        << "every event of the two lanes once, in the host's order; the burst once, not twice";
    EXPECT_TRUE(host.devices->sentTo("id-B").empty());
}

TEST(ProcessorDirectMidi, ClockFollowsTheHostTempoOrTheTempoSetting)
{
    struct Case
    {
        const char* what;
        bool hostPlaying;
        int clockSetting; // 0 Free, 1 Host
        int pulsesPerSecond;
    };
    // Host at 100 BPM (40 pulses a second), the tempo setting 60 (24 a second).
    const Case cases[] = {
        { "host playing, clock Host", true, 1, 40 },
        { "host stopped, playing on its own", false, 1, 24 },
        { "host playing, clock Free", true, 0, 24 },
    };
    // Pulses a second are BPM × 24 / 60: 100 BPM gives 40 and 60 gives 24.
    for (const auto& c : cases)
    {
        Instance host;
        host.head.playing = c.hostPlaying;
        host.head.bpm = 100;
        host.processor.setValue(Global::run, 1);
        host.processor.setValue(Global::run_stopped, 1);
        host.processor.setValue(Global::tempo, 60);
        host.processor.setValue(Global::clock, float(c.clockSetting));
        host.processor.setValue(Global::clock_out, 1);
        host.processor.setLanePort(2, "id-B");
        host.run(100); // 1 s
        // One more block with run off and the host stopped should give the final Stop.
        host.processor.setValue(Global::run, 0);
        host.head.playing = false;
        host.run(1);

        std::vector<int> bytes;
        // The one-byte messages are the clock's: Start, pulses and Stop.
        for (const auto& s : host.devices->sentTo("id-B"))
            if (s.bytes.size() == 1)
                bytes.push_back(s.bytes[0]);
        ASSERT_FALSE(bytes.empty()) << c.what;
        EXPECT_EQ(bytes.front(), 0xFA) << c.what;
        EXPECT_EQ(bytes.back(), 0xFC) << c.what;
        // 100 blocks are one second, so the count should be one second's pulses, give or take one.
        EXPECT_NEAR(count(bytes, 0xF8), c.pulsesPerSecond, 1) << c.what;
        // Nothing but one Start, the pulses and one Stop.
        EXPECT_EQ(int(bytes.size()), count(bytes, 0xF8) + 2) << c.what;
    }
}

TEST(ProcessorDirectMidi, ClockOutOffOrNoPortSendsNoClock)
{
    Instance host;
    host.processor.setValue(Global::run, 1);
    host.processor.setLanePort(0, "id-A");
    host.run(100);
    for (const auto& s : host.devices->sent())
        EXPECT_LT(s.bytes[0], 0xF8) << "clock out is off by default";
}

TEST(ProcessorDirectMidi, ClockJoiningWhilePlayingTellsTheDeviceWhereTheSongIs)
{
    // 120 BPM, 10 ms blocks: after 101 blocks the music is at beat 2.02; the next sixteenth is
    // the tenth (position 9), at beat 2.25, 1125 ms after the first block.
    struct Case
    {
        const char* what;
        bool clockOnFirst;
    };
    const Case cases[] = { { "clock out switched on", false }, { "a lane given a port", true } };
    for (const auto& c : cases)
    {
        Instance host;
        // The time of the first block, from which the position's expected time is measured.
        const double firstBlockMs = host.sim.clock->nowMs();
        host.processor.setValue(Global::run, 1);
        host.processor.setValue(Global::clock, 0);
        host.processor.setValue(Global::tempo, 120);
        host.processor.setValue(Global::clock_out, c.clockOnFirst ? 1.0f : 0.0f);
        if (!c.clockOnFirst)
            host.processor.setLanePort(0, "id-A");
        // 101 blocks of 10 ms at 120 BPM reach beat 2.02 (1.01 s × 2).
        host.run(101);
        // With the clock on first, no lane has id-A yet, so nothing has reached it.
        EXPECT_TRUE(host.devices->sentTo("id-A").empty() || !c.clockOnFirst) << c.what;
        if (c.clockOnFirst)
            host.processor.setLanePort(0, "id-A");
        else
            host.processor.setValue(Global::clock_out, 1);
        host.run(50);

        std::vector<FakeMidiDevices::Sent> system;
        // Bytes from 0xF0 up keep the system messages: position, Continue and pulses.
        for (const auto& s : host.devices->sentTo("id-A"))
            if (s.bytes[0] >= 0xF0)
                system.push_back(s);
        ASSERT_GE(system.size(), 3u) << c.what;
        // Beat 2.25 is the tenth sixteenth, counted from 0 as 9, which fits in the low byte.
        EXPECT_EQ(system[0].bytes, (std::vector<juce::uint8>{ 0xF2, 9, 0 })) << c.what;
        EXPECT_EQ(system[1].bytes, std::vector<juce::uint8>{ 0xFB }) << c.what;
        // Sent in the millisecond before its time, or within the 10 ms the test's clock steps.
        EXPECT_GE(system[0].atMs, firstBlockMs + 1125 - 1) << c.what;
        EXPECT_LE(system[0].atMs, firstBlockMs + 1125 + 10) << c.what;
        int pulses = 0;
        for (size_t i = 2; i < system.size(); ++i)
        {
            EXPECT_EQ(system[i].bytes, std::vector<juce::uint8>{ 0xF8 }) << c.what;
            ++pulses;
        }
        // From beat 2.25 to beat 3.02, at 24 pulses a beat.
        EXPECT_EQ(pulses, 19) << c.what;
    }
}
