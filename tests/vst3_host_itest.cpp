// The built Velmora.vst3 bundle inside the framework's own VST3 host, as a DAW would load it:
// scanned, instantiated, played at several sample rates and block sizes, automated from another
// thread, saved and restored into a second instance. This program links none of the plug-in's
// code; it talks to the real binary through the VST3 interfaces only.
#include "tests/audio_thread_allocations.h"
#include "tests/private_home.h"
#include "tests/screen_picture.h"
#include "tests/virtual_display.h"
#include "tests/x_screen.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

namespace juce
{
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace
{
namespace alloc = audio_thread_allocations;

// The wrapper asks its MIDI buffer for 2048 bytes, which the framework's growth rule turns into
// 3080; an event takes 9 of them.
constexpr int wrapperMidiRoom = 3080 / 9;

const char* const pluginFileName = "Velmora.so";

/** The bundle folder, Velmora.vst3, as a full path. */
juce::String bundlePath()
{
    return juce::File(VELMORA_VST3_BUNDLE).getFullPathName();
}

/** A parameter of the table as a host sees it: found by its name, set by its plain value. */
struct TableRow
{
    std::string name;
    float min = 0, max = 1;
};

const std::map<std::string, TableRow>& table()
{
    static const std::map<std::string, TableRow> rows = [] {
        std::map<std::string, TableRow> result;
        std::ifstream in(VELMORA_SOURCE_DIR "/tests/golden/parameters.txt");
        std::string line;
        while (std::getline(in, line))
        {
            std::vector<std::string> cells;
            std::stringstream cellsIn(line);
            for (std::string cell; std::getline(cellsIn, cell, '\t');)
                cells.push_back(cell);
            if (cells.size() >= 6)
                result[cells[0]] = { cells[1], std::stof(cells[4]), std::stof(cells[5]) };
        }
        return result;
    }();
    return rows;
}

const juce::PluginDescription& velmoraDescription()
{
    static const juce::PluginDescription description = [] {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile(found, bundlePath());
        return found.isEmpty() ? juce::PluginDescription{} : *found[0];
    }();
    return description;
}

void drainMessages()
{
    for (int i = 0; i < 10000 && juce::dispatchNextMessageOnSystemQueue(true); ++i)
    {
    }
}

/** One MIDI event at its sample since the first block. */
struct Event
{
    int64_t sample;
    uint8_t status, data1, data2;
    bool operator==(const Event& o) const
    {
        return sample == o.sample && status == o.status && data1 == o.data1 && data2 == o.data2;
    }
};

/** A transport that plays at 120 BPM from the first block. */
class PlayingTransport : public juce::AudioPlayHead
{
public:
    double sampleRate = 48000;
    int64_t samples = 0;

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying(true);
        info.setBpm(120.0);
        info.setTimeInSamples(samples);
        info.setTimeInSeconds(double(samples) / sampleRate);
        info.setPpqPosition(double(samples) / sampleRate * 2.0);
        info.setTimeSignature(juce::AudioPlayHead::TimeSignature{});
        return info;
    }
};

/** A hosted instance of the bundle with its parameters by id, its transport and a recorder. */
class Hosted
{
public:
    Hosted()
    {
        juce::AudioPluginFormatManager formats;
        formats.addDefaultFormats();
        juce::String error;
        instance = formats.createPluginInstance(velmoraDescription(), 48000, 512, error);
        if (instance == nullptr)
        {
            ADD_FAILURE() << "the bundle did not instantiate: " << error;
            return;
        }
        instance->setPlayHead(&transport);
        for (auto* p : instance->getParameters())
            byName[p->getName(256)] = p;
        events.reserve(1 << 20);
    }

    ~Hosted()
    {
        if (instance != nullptr)
            instance->releaseResources();
    }

    /** The hosted parameter of a table id; fails the test for an id the host does not see. */
    juce::AudioProcessorParameter& param(const std::string& id)
    {
        const auto row = table().find(id);
        EXPECT_NE(row, table().end()) << id;
        const auto found = byName.find(row->second.name);
        if (found == byName.end())
        {
            ADD_FAILURE() << "the host sees no parameter " << row->second.name;
            static juce::AudioParameterFloat dummy{ "dummy", "dummy", 0, 1, 0 };
            return dummy;
        }
        return *found->second;
    }

    /** Sets a parameter by its plain value, as an automation lane of the host does. */
    void set(const std::string& id, float plain)
    {
        const TableRow& row = table().at(id);
        param(id).setValueNotifyingHost((plain - row.min) / (row.max - row.min));
    }

    void prepare(double sampleRate, int maxBlock)
    {
        instance->releaseResources();
        instance->prepareToPlay(sampleRate, maxBlock);
        transport.sampleRate = sampleRate;
        buffer.setSize(2, maxBlock);
        midi.ensureSize(size_t(1) << 17); // the host's own buffer never grows
        blocksSincePrepare = 0;
    }

    /** One block of n samples: records its MIDI, counts this thread's allocations inside the
        plug-in's block and checks every event lies inside the block. Audio thread. */
    void block(int n)
    {
        juce::AudioBuffer<float> view(buffer.getArrayOfWritePointers(), 2, n);
        midi.clear();
        alloc::setBlock(blocksSincePrepare);
        alloc::countOnThisThread(true);
        instance->processBlock(view, midi);
        alloc::countOnThisThread(false);

        int count = 0;
        for (const auto m : midi)
        {
            if (m.samplePosition < 0 || m.samplePosition >= n || m.numBytes != 3)
                ++badEvents;
            events.push_back(
                { transport.samples + m.samplePosition, m.data[0], m.data[1], m.data[2] });
            ++count;
        }
        largestBlock = std::max(largestBlock, count);
        if (count > wrapperMidiRoom)
            ++blocksBeyondRoom;
        transport.samples += n;
        ++blocksSincePrepare;
    }

    int noteOnsOnChannel(int channel) const
    {
        return int(std::count_if(events.begin(), events.end(), [channel](const Event& e) {
            return (e.status & 0xF0) == 0x90 && e.data2 > 0 && (e.status & 0x0F) == channel - 1;
        }));
    }

    std::unique_ptr<juce::AudioPluginInstance> instance;
    PlayingTransport transport;
    std::vector<Event> events;
    int largestBlock = 0, blocksBeyondRoom = 0, badEvents = 0;
    long blocksSincePrepare = 0;

private:
    std::map<juce::String, juce::AudioProcessorParameter*> byName;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
};

/** Runs `work` on an audio thread of its own while the message thread delivers messages, as
    the host's message loop would (the host hands parameter changes to the plug-in's
    controller there). */
void runAudioThread(const std::function<void()>& work)
{
    std::atomic<bool> done{ false };
    std::thread audio([&] {
        work();
        done = true;
    });
    while (!done)
    {
        drainMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    audio.join();
    drainMessages();
}

/** Block sizes: one size throughout, or (size 0) sizes changing every block up to the prepared
    maximum, including 1 and the maximum itself. */
struct BlockPlan
{
    const char* name;
    int size;    // 0: changing
    int maximum; // prepared
    double seconds;
};

const BlockPlan blockPlans[] = {
    { "1", 1, 1, 0.25 },
    { "64", 64, 64, 5 },
    { "512", 512, 512, 20 },
    { "4096", 4096, 4096, 30 },
    { "changing", 0, 4096, 30 },
    { "16384", 16384, 16384, 30 }, // as some hosts use when rendering offline
};
const double sampleRates[] = { 44100, 48000, 96000 };

/** Plays `seconds` of audio in the plan's blocks, and on while `more` says so; the sizes come
    from a seeded generator, so two runs with the same seed play the same blocks. */
void play(Hosted& h, const BlockPlan& plan, double sampleRate, double seconds, unsigned seed = 1,
          const std::function<bool()>& more = {})
{
    std::mt19937 sizes(seed);
    std::uniform_int_distribution<int> pick(1, plan.maximum);
    const auto total = int64_t(seconds * sampleRate);
    int64_t played = 0;
    for (long b = 0; played < total || (more && more()); ++b)
    {
        int n = plan.size;
        if (n == 0)
            n = b % 7 == 3 ? 1 : b % 7 == 5 ? plan.maximum : pick(sizes);
        h.block(n);
        played += n;
    }
}

/** The allocations of the plug-in's binary (or of the runtime alone) after the first block on
    the audio thread, one line each. */
std::string lateAllocations(const std::vector<alloc::Allocation>& all)
{
    std::string text;
    for (const auto& a : all)
        if (a.owner != alloc::Owner::host && a.block > 0)
            text += "block " + std::to_string(a.block) + ": " + std::to_string(a.bytes)
                    + (a.grown ? " bytes, grown" : " bytes")
                    + (a.owner == alloc::Owner::plugin ? " by the plug-in, " : " by the runtime, ")
                    + a.callers + "\n";
    return text;
}

/** As many events as the plug-in makes: eight arpeggios at 1/8 with eight echoes each, a
    controller curve and pitch drift on every lane. With the host at 120 BPM, blocks of 4096
    samples carry up to about 320 events, blocks of 16384 up to about 930. */
void setDense(Hosted& h)
{
    for (int lane = 1; lane <= 8; ++lane)
    {
        const auto l = "l" + std::to_string(lane) + "_";
        for (const auto& [key, value] :
             std::initializer_list<std::pair<const char*, float>>{ { "on", 1 },
                                                                   { "role", 3 },
                                                                   { "rate", 4 },
                                                                   { "density", 1 },
                                                                   { "echoes", 8 },
                                                                   { "echo_time", 0.125f },
                                                                   { "echo_decay", 0.95f },
                                                                   { "voices", 8 },
                                                                   { "cc", 74 },
                                                                   { "drift", 50 } })
            h.set(l + key, value);
    }
    h.set("density", 1);
    h.set("motion", 1);
    h.set("tune_bend", 1);
}
} // namespace

TEST(Vst3Host, ScanFindsOneInstrumentThatInstantiates)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, bundlePath());
    ASSERT_EQ(found.size(), 1) << bundlePath();
    const auto& d = *found[0];
    EXPECT_EQ(d.name, "Velmora");
    EXPECT_EQ(d.manufacturerName, "Brenvik");
    EXPECT_TRUE(d.isInstrument);
    EXPECT_EQ(d.numOutputChannels, 2);

    Hosted h;
    ASSERT_NE(h.instance, nullptr);
    EXPECT_TRUE(h.instance->acceptsMidi());
    EXPECT_TRUE(h.instance->producesMidi());
    EXPECT_EQ(h.instance->getTotalNumOutputChannels(), 2);
    // Every parameter of the table reaches the host under its name.
    for (const auto& row : table())
        h.param(row.first);
    EXPECT_EQ(table().size(), 263u);
}

// The dense setting puts more events into some blocks than the wrapper's MIDI buffer has room
// for. That buffer may grow once, in the first block, and never in steady play; nothing else in
// the plug-in's binary allocates after the first block, at any rate and block size.
TEST(Vst3Host, DenseMusicAllocatesNothingAfterTheFirstBlock)
{
    int blocksBeyondRoom = 0;
    for (const double rate : sampleRates)
    {
        Hosted h;
        ASSERT_NE(h.instance, nullptr);
        setDense(h);
        h.set("run", 1);
        for (const auto& plan : blockPlans)
        {
            SCOPED_TRACE(std::string("rate ") + std::to_string(int(rate)) + ", blocks "
                         + plan.name);
            h.prepare(rate, plan.maximum);
            h.largestBlock = h.blocksBeyondRoom = 0;
            const size_t before = h.events.size();
            alloc::reset();
            runAudioThread([&] { play(h, plan, rate, plan.seconds); });
            const auto all = alloc::collect(pluginFileName);

            long plugin = 0, grown = 0, host = 0;
            for (const auto& a : all)
            {
                if (a.owner == alloc::Owner::host)
                    ++host;
                else
                {
                    ++plugin;
                    grown += a.grown ? 1 : 0;
                }
            }
            std::printf("rate %6d, blocks %-8s: %7zu events, at most %4d in a block, %4d blocks "
                        "over %d; plug-in allocations %ld (%ld grown), host allocations %ld\n",
                        int(rate), plan.name, h.events.size() - before, h.largestBlock,
                        h.blocksBeyondRoom, wrapperMidiRoom, plugin, grown, host);
            EXPECT_EQ(lateAllocations(all), "");
            EXPECT_LE(grown, 1);
            EXPECT_EQ(h.badEvents, 0);
            blocksBeyondRoom += h.blocksBeyondRoom;
        }
    }
    // The measurement means something only if the wrapper's room was exceeded.
    EXPECT_GT(blocksBeyondRoom, 0);
}

// A host's automation and its user move parameters on other threads while the audio thread
// plays; the plug-in must neither allocate nor crash, at every rate and block size.
TEST(Vst3Host, ParametersMovedFromAnotherThreadWhileAudioRuns)
{
    std::vector<std::string> ids;
    for (const auto& row : table())
        ids.push_back(row.first);

    for (const double rate : sampleRates)
    {
        Hosted h;
        ASSERT_NE(h.instance, nullptr);
        h.set("run", 1);
        for (const auto& plan : blockPlans)
        {
            SCOPED_TRACE(std::string("rate ") + std::to_string(int(rate)) + ", blocks "
                         + plan.name);
            h.prepare(rate, plan.maximum);
            alloc::reset();
            std::atomic<bool> playing{ true };
            std::atomic<long> moves{ 0 };
            std::thread mover([&] {
                std::mt19937 rng(unsigned(rate) + unsigned(plan.maximum));
                std::uniform_int_distribution<size_t> which(0, ids.size() - 1);
                std::uniform_real_distribution<float> value(0, 1);
                while (playing)
                {
                    h.param(ids[which(rng)]).setValueNotifyingHost(value(rng));
                    if (++moves % 16 == 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
            runAudioThread([&] {
                play(h, plan, rate, std::min(plan.seconds, 10.0), 1, [&] { return moves < 2000; });
                playing = false;
            });
            mover.join();
            EXPECT_EQ(lateAllocations(alloc::collect(pluginFileName)), "");
            EXPECT_EQ(h.badEvents, 0);
        }
    }
}

// The saved state of one instance restored into a second: from the moment both start playing,
// block for block with the same block sizes and transport, they send the same MIDI.
TEST(Vst3Host, StateRestoredIntoASecondInstancePlaysTheSameMidi)
{
    const BlockPlan changing = blockPlans[4];
    Hosted first;
    ASSERT_NE(first.instance, nullptr);
    first.prepare(48000, changing.maximum);
    setDense(first);
    first.set("seed", 4321);
    first.set("key", 7);
    first.set("scale", 2);
    first.set("tempo", 90);
    first.set("l3_role", 3);
    // Stopped blocks deliver the values to the plug-in, as a host's first blocks do.
    runAudioThread([&] { play(first, changing, 48000, 1.0, 7); });
    ASSERT_TRUE(first.events.empty());
    juce::MemoryBlock saved;
    first.instance->getStateInformation(saved);
    ASSERT_GT(saved.getSize(), 0u);

    Hosted second;
    ASSERT_NE(second.instance, nullptr);
    second.prepare(48000, changing.maximum);
    second.instance->setStateInformation(saved.getData(), int(saved.getSize()));
    drainMessages();
    second.transport.samples = first.transport.samples;

    first.events.clear();
    for (Hosted* h : { &first, &second })
    {
        h->set("run", 1);
        runAudioThread([&] { play(*h, changing, 48000, 90.0, 11); });
    }
    ASSERT_FALSE(first.events.empty());
    // The restored settings play: lanes 4, 7 and 8 are off by default.
    for (const int channel : { 4, 7, 8 })
        EXPECT_GT(second.noteOnsOnChannel(channel), 0) << "channel " << channel;
    ASSERT_EQ(first.events.size(), second.events.size());
    for (size_t i = 0; i < first.events.size(); ++i)
        ASSERT_TRUE(first.events[i] == second.events[i])
            << "event " << i << " of " << first.events.size();
}

namespace
{
// The editor's colours, as the screen shows them.
constexpr int64_t topBarColour = 0x111329, canvasColour = 0x0a0b16;

/** The host's window for a plug-in's editor: a plain desktop window at the top-left corner of
    the screen, as large as the editor asks to be. */
class HostWindow : public juce::Component
{
public:
    explicit HostWindow(juce::AudioProcessorEditor& editor)
    {
        setOpaque(true);
        addAndMakeVisible(editor);
        setBounds(0, 0, editor.getWidth(), editor.getHeight());
        addToDesktop(0);
        setVisible(true);
    }
    ~HostWindow() override { removeFromDesktop(); }
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::white); }
    void childBoundsChanged(juce::Component* child) override
    {
        setSize(child->getWidth(), child->getHeight());
    }
};

/** Delivers messages until the screen shows `colour` at (x, y), for at most 10 seconds. */
bool waitForScreen(int x, int y, int64_t colour)
{
    for (int i = 0; i < 1000; ++i)
    {
        drainMessages();
        if (x_screen::pixel(x, y) == colour)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string hex(int64_t colour)
{
    char text[16];
    std::snprintf(text, sizeof text, "%06llx", static_cast<long long>(colour));
    return text;
}
} // namespace

// A DAW opens the plug-in's editor in a window of its own while the music plays, closes it and
// opens it again. The editor embeds itself in the host's window through the VST3 interfaces,
// paints there at the canvas's proportions and polls the playing processor; the audio thread
// meanwhile allocates nothing after its first block.
TEST(Vst3Host, EditorOpensInTheHostsWindowWhileTheMusicPlays)
{
    Hosted h;
    ASSERT_NE(h.instance, nullptr);
    ASSERT_TRUE(h.instance->hasEditor());
    h.set("run", 1);
    h.prepare(48000, 512);
    alloc::reset();
    std::atomic<bool> stop{ false };
    std::thread audio([&] {
        while (!stop)
        {
            h.block(512);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    for (int opening = 1; opening <= 2; ++opening)
    {
        SCOPED_TRACE("opening " + std::to_string(opening));
        std::unique_ptr<juce::AudioProcessorEditor> editor(h.instance->createEditorIfNeeded());
        ASSERT_NE(editor, nullptr);
        EXPECT_NEAR(double(editor->getWidth()) / editor->getHeight(), 1320.0 / 820.0, 0.01)
            << editor->getWidth() << " x " << editor->getHeight();
        {
            HostWindow window(*editor);
            if (opening == 2)
            {
                // The user drags the host's window to a shape of their own: the editor keeps
                // its proportions.
                editor->setSize(1500, 700);
                drainMessages();
                EXPECT_NEAR(double(editor->getWidth()) / editor->getHeight(), 1320.0 / 820.0, 0.01)
                    << editor->getWidth() << " x " << editor->getHeight();
                EXPECT_NE(editor->getWidth(), 1122);
            }
            const double scale = editor->getWidth() / 1320.0;
            const auto at = [scale](int canvas) { return int(canvas * scale); };
            EXPECT_TRUE(waitForScreen(at(420), at(6), topBarColour))
                << "top bar: " << hex(x_screen::pixel(at(420), at(6)));
            EXPECT_TRUE(waitForScreen(at(1315), at(6), topBarColour))
                << "top bar's right end: " << hex(x_screen::pixel(at(1315), at(6)));
            EXPECT_TRUE(waitForScreen(at(5), at(805), canvasColour))
                << "canvas: " << hex(x_screen::pixel(at(5), at(805)));
            // The editor polls the playing processor at 8 Hz for a second.
            for (int i = 0; i < 100; ++i)
            {
                drainMessages();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            screen_picture::keep(window.getBounds(), "vst3_host_editor_" + juce::String(opening));
        }
        editor.reset();
        drainMessages();
    }

    stop = true;
    audio.join();
    EXPECT_EQ(lateAllocations(alloc::collect(pluginFileName)), "");
    EXPECT_GT(h.noteOnsOnChannel(1) + h.noteOnsOnChannel(2) + h.noteOnsOnChannel(3), 0);
    EXPECT_EQ(h.badEvents, 0);
}

int main(int argc, char** argv)
{
    // The plug-in's processor reads the user's preset folder: the program gets a home of its own.
    testing_support::PrivateHome home;
    // The editor test opens windows, as a DAW does: on the run's shared display.
    test_display::VirtualDisplay display;
    if (!test_display::useTestDisplay(display, argc, argv))
        return 1;
    alloc::prepare();
    juce::ScopedJuceInitialiser_GUI framework;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
