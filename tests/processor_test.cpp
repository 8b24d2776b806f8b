/*
 * Exercises the plug-in processor through a small host. Host prepares it at 48 kHz, switches Play
 * on and feeds it blocks. It turns each block's MIDI output into Ev records stamped with the
 * absolute sample position. FixedPlayHead hands the processor a fixed position, so a test can show
 * what it falls back to when the host reports no tempo or position. The tests cover identity and
 * parameter texts, listener notification, bus layouts, tempo sources, a sample-rate change, event
 * positions within blocks, the all-notes-off burst, preview audio, and a loop of blocks checked by
 * an allocation counter.
 */
#include "plugin/processor.h"
#include "tests/allocation_counter.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

using namespace qd::vel;

namespace
{
using testing_support::Ev;

// Answers whatever the test stores in position; an empty Optional stands for a host that reports
// no position at all.
class FixedPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> position;
    juce::Optional<PositionInfo> getPosition() const override { return position; }
};

// Owns the processor, the audio buffer and the MIDI buffer, and counts samples played so far. It
// is built prepared and with Play on, so a test that wants the processor silent must switch run
// off itself.
struct Host
{
    // No input channels and the given number of outputs at 48 kHz; the buffer gets blockSize
    // samples, so every block in run has that length unless a test resizes it.
    explicit Host(int blockSize = 512, int channels = 2) : buffer(channels, blockSize)
    {
        processor.setPlayConfigDetails(0, channels, 48000, blockSize);
        processor.prepareToPlay(48000, blockSize);
        // Play on, so blocks produce notes without any host transport.
        processor.setValue(Global::run, 1);
    }

    std::vector<Ev> run(int blocks)
    {
        std::vector<Ev> events;
        for (int b = 0; b < blocks; ++b)
        {
            processOne();
            // By now samples already includes this block, so subtracting the block length gives
            // the block's first sample. With 512-sample blocks, an event at position 10 in the
            // third block lands at 1536 - 512 + 10 = 1034.
            for (const auto m : midi)
                events.push_back({ samples - buffer.getNumSamples() + m.samplePosition, m.data[0],
                                   m.data[1], m.data[2], -1 });
        }
        return events;
    }

    void processOne()
    {
        // Each block starts with an empty MIDI buffer, so the events read afterwards belong to
        // this block alone.
        midi.clear();
        processor.processBlock(buffer, midi);
        // Advanced after processing, so it counts every sample up to the end of the block just
        // played.
        samples += buffer.getNumSamples();
    }

    VelmoraProcessor processor;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    int64_t samples = 0;
};

// The largest absolute sample over all channels, 0 for a silent buffer; tests compare it with
// exactly 0.0 to tell silence from sound.
double peak(const juce::AudioBuffer<float>& buffer)
{
    double p = 0;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        p = std::max(p, double(buffer.getMagnitude(c, 0, buffer.getNumSamples())));
    return p;
}
} // namespace

TEST(Processor, IdentityAndDefaults)
{
    VelmoraProcessor p;
    EXPECT_EQ(p.getName(), "Velmora");
    EXPECT_EQ(p.getTailLengthSeconds(), 8.0);
    EXPECT_TRUE(p.acceptsMidi());
    EXPECT_TRUE(p.producesMidi());
    EXPECT_EQ(p.getCurrentProgram(), 0);
    EXPECT_EQ(p.getPresetName(), "Init");
    // One host parameter for each entry of the params() table.
    EXPECT_EQ(p.getParameters().size(), int(qd::vel::params().size()));
    EXPECT_EQ(p.getValue(Global::tempo), 60.0f);
    EXPECT_EQ(p.getValue(2, LaneKey::loop_beats), 17.0f) << "no preset is applied at construction";
}

TEST(Processor, HostParametersShowTheTableTexts)
{
    VelmoraProcessor p;
    const auto& params = p.getParameters();
    // getName's argument is the longest name the host accepts; 100 leaves room for the whole text.
    EXPECT_EQ(params[3]->getName(100), "Tempo");
    EXPECT_EQ(params[3]->getCurrentValueAsText(), "60 BPM");
    EXPECT_EQ(params[4]->getCurrentValueAsText(), "D");
    EXPECT_EQ(params[16]->getCurrentValueAsText(), "Endless");
    EXPECT_EQ(params[qd::vel::Ix::lane(0, "cc")]->getCurrentValueAsText(), "Off");
}

TEST(Processor, SetValueByIdNotifiesAndIgnoresUnknownIds)
{
    VelmoraProcessor p;
    struct Listener : juce::AudioProcessorListener
    {
        int changes = 0;
        // Counts every reported parameter change, whatever the index or value.
        void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override
        {
            ++changes;
        }
        void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    } listener;
    p.addListener(&listener);
    p.setValue(Global::tempo, 90);
    EXPECT_FLOAT_EQ(p.getValue(Global::tempo), 90.0f);
    EXPECT_EQ(listener.changes, 1);
    // An unknown id changes nothing and notifies no listener, so the count stays at the 1 from
    // tempo.
    p.setValue("no_such_parameter", 5);
    EXPECT_EQ(listener.changes, 1);
    // listener is declared after p and is destroyed first; without this, p would keep a pointer to
    // it during its own destruction.
    p.removeListener(&listener);
}

TEST(Processor, TheTablesHostValueIsWhatTheHostParameterHolds)
{
    // Tools and tests that play the instrument without a host rely on this to play what a host
    // would: every parameter, at its edges, outside them, between steps and on halves.
    VelmoraProcessor p;
    // For each table entry, the table's own hostValue must match a round trip through the host
    // parameter's 0..1 range, so clamping and step rounding agree on both sides.
    for (const auto& def : qd::vel::params())
    {
        auto* param = p.parameterById(def.id);
        ASSERT_NE(param, nullptr) << def.id;
        const float span = def.max - def.min;
        // The values probe clamping (min - 1, max + 7), values near step boundaries (the halves),
        // and a few fixed numbers that fall inside some ranges and outside others.
        for (const float v : { def.min, def.max, def.def, def.min - 1, def.max + 7,
                               def.min + span / 3, def.min + 0.5f, def.min + 1.5f, def.min + 2.5f,
                               def.max - 0.5f, def.min + span * 0.55f, 0.1f, 62.0f, 0.95f })
            EXPECT_EQ(def.hostValue(v), param->convertFrom0to1(param->convertTo0to1(v)))
                << def.id << " set to " << v;
    }
}

TEST(Processor, BusLayouts)
{
    VelmoraProcessor p;
    // Only output buses are set. Stereo and mono are accepted, while 5.1 and an empty layout with
    // no output bus are refused.
    juce::AudioProcessor::BusesLayout layout;
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    EXPECT_TRUE(p.checkBusesLayoutSupported(layout));
    layout.outputBuses.getReference(0) = juce::AudioChannelSet::mono();
    EXPECT_TRUE(p.checkBusesLayoutSupported(layout));
    layout.outputBuses.getReference(0) = juce::AudioChannelSet::create5point1();
    EXPECT_FALSE(p.checkBusesLayoutSupported(layout));
    EXPECT_FALSE(p.checkBusesLayoutSupported({}));
}

TEST(Processor, WithoutPlayHeadPlaysFreeAtItsOwnTempo)
{
    Host host;
    // 400 blocks of 512 samples is 400 * 512 / 48000, about 4.3 s. With no play head, the tempo
    // comes from the processor's own tempo parameter.
    const auto events = host.run(400);
    EXPECT_FALSE(events.empty());
    EXPECT_DOUBLE_EQ(host.processor.instrument().generator().display().bpm, 60.0)
        << "not the 120 of a silent host";
}

TEST(Processor, PlayHeadWithoutTempoOrPositionGivesDefaults)
{
    Host host;
    FixedPlayHead head;
    juce::AudioPlayHead::PositionInfo info;
    info.setIsPlaying(true);
    // The position says the transport is playing but carries no BPM and no time; the processor
    // must then fall back to 120 BPM and a block start of 0.
    head.position = info;
    host.processor.setPlayHead(&head);
    host.run(3);
    EXPECT_DOUBLE_EQ(host.processor.instrument().generator().display().bpm, 120.0);
    EXPECT_DOUBLE_EQ(host.processor.instrument().generator().blockStart(), 0.0);
}

TEST(Processor, PreparingAtANewRateContinuesTheMusic)
{
    Host host;
    // 200 s in 512-sample blocks at 48 kHz: int(200 * 48000 / 512) = 18750 blocks.
    host.run(int(200 * 48000 / 512));
    const double seconds = host.processor.instrument().generator().sessionSeconds();
    // Re-preparing at 44.1 kHz must keep the session clock, so the first block afterwards adds
    // only its own 512 / 44100 s, about 11.6 ms.
    host.processor.prepareToPlay(44100, 512);
    int mostNoteOns = 0;
    // 30 s of 44.1 kHz blocks, int(30 * 44100 / 512) = 2583. Had the clock jumped, the skipped
    // beats would sound at once, so no block may hold more than 4 note-ons.
    for (int b = 0; b < int(30 * 44100 / 512); ++b)
    {
        int noteOns = 0;
        for (const auto& e : host.run(1))
            noteOns += e.isNoteOn() ? 1 : 0;
        mostNoteOns = std::max(mostNoteOns, noteOns);
        if (b == 0)
        {
            EXPECT_NEAR(host.processor.instrument().generator().sessionSeconds(),
                        seconds + 512 / 44100.0, 1e-3);
        }
    }
    EXPECT_LE(mostNoteOns, 4) << "no burst of the notes of the skipped beats";
}

TEST(Processor, IncomingMidiNeverReachesTheOutput)
{
    Host host;
    // Play off, so the processor adds no notes of its own; anything left in midi after the block
    // could only be the incoming note.
    host.processor.setValue(Global::run, 0);
    host.midi.addEvent(juce::MidiMessage::noteOn(1, 60, 0.5f), 10);
    host.processor.processBlock(host.buffer, host.midi);
    EXPECT_TRUE(host.midi.isEmpty());
}

TEST(Processor, EventsStayInsideTheBlock)
{
    // Prepared for 4096-sample blocks, the largest size played below, with eight echoes on lane 4
    // so events fall at many positions.
    Host host(4096);
    host.processor.setValue(4, LaneKey::echoes, 8);
    for (int n : { 1, 7, 64, 333, 4096 })
        for (int b = 0; b < 200; ++b)
        {
            // Keeps the storage (avoidReallocating). Every position must stay within [0, n), down
            // to a block of a single sample.
            host.buffer.setSize(2, n, false, false, true);
            host.midi.clear();
            host.processor.processBlock(host.buffer, host.midi);
            for (const auto m : host.midi)
            {
                ASSERT_GE(m.samplePosition, 0);
                ASSERT_LT(m.samplePosition, n);
            }
        }
}

TEST(Processor, AllNotesOffBurst)
{
    Host host;
    // 3000 blocks is 32 s, which leaves notes sounding; their count sets how many note-offs the
    // burst must hold.
    host.run(3000);
    const int sounding = host.processor.instrument().generator().notes().soundingTotal();
    ASSERT_GT(sounding, 0);
    const auto clockBefore = host.processor.instrument().generator().sampleCount();

    // Served at the next block. It emits one note-off per sounding note, then CC 123 followed by
    // CC 120 on each of the 16 channels: sounding + 32 events in all.
    host.processor.requestAllNotesOff();
    const auto events = host.run(1);
    ASSERT_EQ(int(events.size()), sounding + 32);
    for (int i = 0; i < sounding; ++i)
        EXPECT_EQ(events[size_t(i)].type(), 0x80);
    for (int c = 0; c < 16; ++c)
    {
        const auto& allOff = events[size_t(sounding + 2 * c)];
        const auto& soundOff = events[size_t(sounding + 2 * c + 1)];
        EXPECT_EQ(allOff.status, 0xB0 + c);
        EXPECT_EQ(allOff.data1, 123);
        EXPECT_EQ(soundOff.status, 0xB0 + c);
        EXPECT_EQ(soundOff.data1, 120);
    }
    for (const auto& e : events)
        EXPECT_EQ(e.sample, host.samples - 512) << "all at the block's first sample";
    // The burst's controller events carry lane 255 in the processor's own event record.
    for (const auto& e : host.processor.lastBlockEvents())
    {
        if (e.status >= 0xB0)
        {
            EXPECT_EQ(e.lane, 255);
        }
    }
    // The burst block renders no music: the generator's clock stands still.
    EXPECT_EQ(host.processor.instrument().generator().sampleCount(), clockBefore)
        << "the clock did not advance";
    EXPECT_EQ(peak(host.buffer), 0.0) << "the preview fell silent in the same block";
}

TEST(Processor, MonoOutputStaysSilentButPlaysMidi)
{
    // One output channel: MIDI still plays, but the preview writes no sound.
    Host host(512, 1);
    const auto events = host.run(600);
    EXPECT_FALSE(events.empty());
    EXPECT_EQ(peak(host.buffer), 0.0);
}

TEST(Processor, PreviewSoundsOnStereoAndNotWhenOff)
{
    Host host;
    host.run(600);
    EXPECT_GT(peak(host.buffer), 0.0);
    // With preview off, a single block is enough for the output to fall to exactly 0.
    host.processor.setValue(Global::preview, 0);
    host.run(1);
    EXPECT_EQ(peak(host.buffer), 0.0);
}

TEST(Processor, ProcessBlockNeverAllocates)
{
    Host host;
    // Extra lanes, echoes, a CC, drift, tuning bend, session and fade-out are switched on, so more
    // code runs inside the counted blocks.
    host.processor.setValue(3, LaneKey::on, 1);
    host.processor.setValue(6, LaneKey::on, 1);
    host.processor.setValue(7, LaneKey::on, 1);
    host.processor.setValue(4, LaneKey::echoes, 8);
    host.processor.setValue(1, LaneKey::cc, 74);
    host.processor.setValue(0, LaneKey::drift, 20);
    host.processor.setValue(Global::tune_bend, 1);
    host.processor.setValue(Global::session, 1);
    host.processor.setValue(Global::fade_out, 30);
    host.run(2); // first blocks may build one-time tables

    long allocations = 0;
    for (int b = 0; b < 6000; ++b) // through chord changes, loops and on to the session end
    {
        // Block 4000 also brings the all-notes-off burst into the counted loop.
        if (b == 4000)
            host.processor.requestAllNotesOff();
        // A new counter around processOne alone, so the test's own bookkeeping between blocks is
        // not counted.
        testing_support::AllocationCounter counter;
        host.processOne();
        allocations += counter.count();
    }
    EXPECT_EQ(allocations, 0);
    // 6000 blocks is 6000 * 512 / 48000 = 64 s; the session end must fall within them, so it is
    // among the counted blocks.
    EXPECT_TRUE(host.processor.instrument().generator().display().ended);
}
