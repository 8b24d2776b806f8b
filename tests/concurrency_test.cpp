// The processor under concurrent use, as hosts and the editor use it: blocks running on an audio
// thread while presets load, states restore, parameters move, the user preset folder is rescanned,
// the display is read, devices change, instances link and captures are exported on other
// threads. Built once more with ThreadSanitizer by scripts/test.
#include "engine/params.h"
#include "plugin/processor.h"
#include "tests/allocation_counter.h"
#include "tests/fake_midi_devices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace qd::vel;

namespace
{
/** Runs blocks on a thread of its own until stopped; `check` sees every block's values. */
class AudioThread
{
public:
    AudioThread(VelmoraProcessor& p, std::function<void(const float*)> checkBlock) :
        processor(p), check(std::move(checkBlock))
    {
        processor.setPlayConfigDetails(0, 2, 48000, 64);
        processor.prepareToPlay(48000, 64);
        thread = std::thread([this] { run(); });
    }
    ~AudioThread() { stop(); }

    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }
    long blocks() const { return count.load(); }
    /** Heap allocations inside processBlock after the first block. */
    long allocations() const { return allocated.load(); }

private:
    void run()
    {
        juce::AudioBuffer<float> buffer(2, 64);
        juce::MidiBuffer midi;
        while (running)
        {
            {
                testing_support::AllocationCounter counter;
                processor.processBlock(buffer, midi);
                if (count > 0)
                    allocated += counter.count();
            }
            if (check)
                check(processor.blockValues());
            ++count;
        }
    }

    VelmoraProcessor& processor;
    std::function<void(const float*)> check;
    std::atomic<bool> running{ true };
    std::atomic<long> count{ 0 };
    std::atomic<long> allocated{ 0 };
    std::thread thread;
};

/** The values a preset gives the parameters presets touch (noPreset ones excluded). */
std::vector<float> presetValues(int preset)
{
    VelmoraProcessor p;
    p.loadPreset(preset);
    std::vector<float> values;
    for (const auto& def : qd::vel::params())
        values.push_back(def.noPreset ? 0.0f : p.getValue(def.id));
    return values;
}

bool sameMusic(const float* block, const std::vector<float>& preset)
{
    const auto& table = qd::vel::params();
    for (size_t i = 0; i < table.size(); ++i)
        if (!table[i].noPreset && block[i] != preset[i])
            return false;
    return true;
}
} // namespace

TEST(Concurrency, EveryBlockPlaysOnePresetWhole)
{
    const auto first = presetValues(0), second = presetValues(5);
    ASSERT_FALSE(sameMusic(first.data(), second));

    VelmoraProcessor processor;
    processor.loadPreset(0);
    std::atomic<long> mixed{ 0 };
    AudioThread audio(processor, [&](const float* values) {
        if (!sameMusic(values, first) && !sameMusic(values, second))
            ++mixed;
    });
    for (int load = 0; load < 300; ++load)
        processor.loadPreset(load % 2 == 0 ? 5 : 0);
    audio.stop();
    EXPECT_GT(audio.blocks(), 0);
    EXPECT_EQ(mixed.load(), 0) << "blocks that played part of one preset and part of another";
}

TEST(Concurrency, PresetsStatesParametersAndReadersWhileBlocksRun)
{
    VelmoraProcessor processor;
    processor.setValue(Global::run, 1);
    processor.setValue(3, LaneKey::on, 1);
    juce::MemoryBlock state;
    processor.getStateInformation(state);

    AudioThread audio(processor, {});
    std::atomic<bool> reading{ true };
    std::atomic<long> reads{ 0 };
    std::thread reader([&] {
        while (reading)
        {
            const auto display = processor.getDisplay();
            const auto presets = processor.getPresets();
            const auto name = processor.getProgramName(int(reads % 30));
            const auto port = processor.getLanePort(int(reads % 8));
            if (display.seconds >= 0 && !presets->empty() && name.isNotEmpty()
                && port.length() >= 0)
                ++reads;
        }
    });

    for (int round = 0; round < 60; ++round)
    {
        processor.loadPreset(round % 21);
        processor.setValue(Global::tempo, float(40 + round));
        processor.setValue(1, LaneKey::density, float(round % 10) / 10.0f);
        processor.setLanePort(round % 8, "port " + juce::String(round));
        if (round % 10 == 0)
        {
            processor.rescanUserPresets();
            processor.restoreState(state.getData(), int(state.getSize()));
            processor.getStateInformation(state);
        }
        processor.requestAllNotesOff();
    }
    reading = false;
    reader.join();
    audio.stop();
    EXPECT_GT(audio.blocks(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(audio.allocations(), 0) << "the audio thread allocated";
}

TEST(Concurrency, BlocksNeverWaitForAPresetLoadInProgress)
{
    // A listener that stops inside the preset load, while it holds the load's lock and the
    // parameters are half written: blocks must go on all the while, each with one whole preset.
    struct SlowListener : juce::AudioProcessorListener
    {
        std::function<void()> onChange;
        void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override
        {
            if (onChange)
                std::exchange(onChange, nullptr)();
        }
        void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    } listener;

    VelmoraProcessor processor;
    AudioThread audio(processor, {});
    while (audio.blocks() < 10)
        std::this_thread::yield();
    long blocksWhileHeld = 0;
    listener.onChange = [&] {
        const long before = audio.blocks();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        blocksWhileHeld = audio.blocks() - before;
    };
    processor.addListener(&listener);
    processor.loadPreset(5);
    processor.removeListener(&listener);
    audio.stop();
    EXPECT_GT(blocksWhileHeld, 10) << "blocks waited for the load";
    EXPECT_EQ(audio.allocations(), 0);
}

TEST(Concurrency, LinkDevicesClockAndCaptureWhileTwoInstancesPlay)
{
    // Two instances on audio threads of their own, linked, sending lanes and clock to devices,
    // while the message thread changes their devices and link modes and exports captures, and
    // another thread reads what the editor reads. Neither audio thread may allocate.
    auto devices =
        std::make_shared<testing_support::FakeMidiDevices>(8, std::set<juce::String>{ "id-H" });
    VelmoraProcessor lead(devices), follow(devices);
    for (auto* p : { &lead, &follow })
    {
        p->setValue(Global::run, 1);
        p->setValue(Global::clock, 0);
        p->setValue(Global::clock_out, 1);
        p->setValue(Global::chord_beats, 2);
        p->setValue(Global::preview, 0);
    }
    lead.setValue(Global::link, 1);
    follow.setValue(Global::link, 2);
    lead.setLanePort(0, "id-A");
    follow.setLanePort(1, "id-A");

    juce::TemporaryFile scratch;
    const auto folder = scratch.getFile();
    AudioThread leadAudio(lead, {}), followAudio(follow, {});
    std::atomic<bool> reading{ true };
    std::atomic<long> reads{ 0 };
    std::thread reader([&] {
        while (reading)
        {
            const int lane = int(reads % 8);
            const auto port = follow.getLanePort(lane);
            const int slot = lead.getLaneSlot(lane);
            if (port.length() >= 0 && slot >= -1)
                ++reads;
        }
    });

    int captured = 0;
    for (int round = 0; round < 200; ++round)
    {
        auto& p = round % 2 == 0 ? lead : follow;
        const juce::String device =
            round % 9 == 8 ? juce::String()
                           : "id-" + juce::String::charToString(juce::juce_wchar('A' + round % 8));
        p.setLanePort(round % 8, device);
        if (round % 10 == 0)
            lead.setValue(Global::link,
                          float((round / 10) % 3)); // Off, Lead, Follow: now and then two Leads
        if (round % 7 == 0)
            follow.setValue(Global::link, float(1 + (round / 7) % 2));
        if (round % 25 == 0)
        {
            const auto result = lead.captureMidi(1, folder);
            captured += result.file ? 1 : 0;
        }
        if (round % 50 == 0)
            follow.requestAllNotesOff();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reading = false;
    reader.join();
    leadAudio.stop();
    followAudio.stop();
    folder.deleteRecursively();

    EXPECT_GT(leadAudio.blocks(), 0);
    EXPECT_GT(followAudio.blocks(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(captured, 0);
    EXPECT_FALSE(devices->sent().empty());
    EXPECT_EQ(leadAudio.allocations(), 0) << "the Lead's audio thread allocated";
    EXPECT_EQ(followAudio.allocations(), 0) << "the Follower's audio thread allocated";
}
