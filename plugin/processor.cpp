#include "plugin/processor.h"

#include "engine/params.h"

#include <cmath>

using qd::vel::OutEvent;

namespace
{
// A plug-in loaded by a host receives each thread's copy of its thread-local variables from the
// heap, on the thread's first use of one. The framework's VST3 wrapper first uses one when the
// host moves a parameter, which may be minutes into playing; using one at the start of every
// block moves that allocation into the first block a thread plays.
thread_local volatile bool blockRanOnThisThread = false;
} // namespace

bool ViewNoteQueue::push(const ViewNote& n)
{
    int start1, size1, start2, size2;
    fifo.prepareToWrite(1, start1, size1, start2, size2);
    if (size1 + size2 < 1)
        return false;
    slots[size_t(size1 > 0 ? start1 : start2)] = n;
    fifo.finishedWrite(1);
    return true;
}

bool ViewNoteQueue::pop(ViewNote& n)
{
    int start1, size1, start2, size2;
    fifo.prepareToRead(1, start1, size1, start2, size2);
    if (size1 + size2 < 1)
        return false;
    n = slots[size_t(size1 > 0 ? start1 : start2)];
    fifo.finishedRead(1);
    return true;
}

juce::AudioProcessorValueTreeState::ParameterLayout VelmoraProcessor::createLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const auto& def : qd::vel::params())
    {
        const juce::ParameterID pid{ juce::String(def.id), 1 };
        const juce::String name(def.name);
        const auto text = [&def](float v, int) { return juce::String(qd::vel::formatParam(def, v)); };
        if (def.isChoice())
        {
            juce::StringArray choices;
            for (const auto& choice : def.choiceNames())
                choices.add(choice);
            layout.add(std::make_unique<juce::AudioParameterChoice>(pid, name, choices,
                                                                    int(def.def - def.min)));
        }
        else if (def.isInteger())
        {
            layout.add(std::make_unique<juce::AudioParameterInt>(
                pid, name, int(def.min), int(def.max), int(def.def),
                juce::AudioParameterIntAttributes().withStringFromValueFunction(text)));
        }
        else
        {
            layout.add(std::make_unique<juce::AudioParameterFloat>(
                pid, name, juce::NormalisableRange<float>(def.min, def.max, 0.0f, 1.0f),
                def.def, juce::AudioParameterFloatAttributes().withStringFromValueFunction(text)));
        }
    }
    return layout;
}

VelmoraProcessor::VelmoraProcessor() : VelmoraProcessor(MidiDevices::system()) {}

VelmoraProcessor::VelmoraProcessor(std::shared_ptr<MidiDevices> devices) :
    juce::AudioProcessor(
        BusesProperties().withOutput("Output", juce::AudioChannelSet::stereo(), true)),
    apvts(*this, nullptr, "Velmora", createLayout()),
    midiDevices(std::move(devices)),
    directMidi(midiDevices),
    presetName(std::make_shared<const juce::String>("Init")),
    valueSets([](ValueSet& set) { set.values.assign(qd::vel::params().size(), 0.0f); })
{
    directMidi.start();
    LinkHub::get(); // made here, so the audio thread never meets its first-use guard

    for (const auto& def : qd::vel::params())
    {
        auto* value = apvts.getRawParameterValue(juce::String(def.id));
        jassert(value != nullptr);
        rawValues.push_back(value);
    }
    snapshot.assign(rawValues.size(), 0.0f);
    blockEvents.reserve(qd::vel::Generator::outCapacity);

    auto list = std::make_shared<PresetList>();
    auto warnings = std::make_shared<juce::StringArray>();
    readFactoryPresets(*list);
    appendUserPresets(*list, *warnings);
    setPresets(std::move(list), std::move(warnings));
}

VelmoraProcessor::~VelmoraProcessor()
{
    if (linkMode == int(qd::vel::LinkMode::Lead))
        --LinkHub::get().leaders;
    masterReference.clear();
    // directMidi stops its sender and closes its devices as it is destroyed.
}

bool VelmoraProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    if (layouts.outputBuses.isEmpty())
        return false;
    const auto main = layouts.getMainOutputChannelSet();
    return main == juce::AudioChannelSet::stereo() || main == juce::AudioChannelSet::mono();
}

void VelmoraProcessor::prepareToPlay(double newSampleRate, int maximumExpectedSamplesPerBlock)
{
    sampleRate = newSampleRate;
    generator.setSampleRate(newSampleRate); // the music continues across a re-prepare
    blockEvents.reserve(qd::vel::Generator::outCapacity);
    // The host's MIDI buffer would otherwise grow on the audio thread whenever a block brings
    // more events than ever before: the framework's wrappers give it room for about 340, a
    // block can carry 4096. Storage for them all is reserved here and swapped into the host's
    // buffer by the next block, which allocates nothing.
    hostMidiStorage.ensureSize(size_t(qd::vel::Generator::outCapacity)
                               * (3 + sizeof(juce::int32) + sizeof(juce::uint16)));
    hostMidiStorageReady = true;
    preview.prepare(newSampleRate, juce::jmax(128, maximumExpectedSamplesPerBlock + 64));
}

void VelmoraProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    blockRanOnThisThread = true;
    const int n = buffer.getNumSamples();
    const double blockStartMs = juce::Time::getMillisecondCounterHiRes();
    midi.clear(); // incoming MIDI is not ours to pass on
    if (hostMidiStorageReady)
    {
        midi.swapWith(hostMidiStorage);
        hostMidiStorageReady = false;
    }

    takeSnapshot();
    qd::vel::applyParams(snapshot.data(), settings);
    receiveLink();
    generator.applySettings(settings);

    bool hostPlaying = false;
    double ppq = 0;
    double bpm = 120.0;
    if (auto* head = getPlayHead())
    {
        if (const auto position = head->getPosition())
        {
            hostPlaying = position->getIsPlaying();
            ppq = position->getPpqPosition().orFallback(0.0);
            bpm = position->getBpm().orFallback(120.0);
        }
    }

    if (allOffRequested.exchange(false))
    {
        blockEvents.clear();
        generator.allNotesOff(blockEvents);
        for (int c = 0; c < 16; ++c)
            for (const int controller : { 123, 120 }) // All Notes Off, All Sound Off
            {
                qd::vel::OutEvent e;
                e.status = uint8_t(0xB0 + c);
                e.data1 = uint8_t(controller);
                blockEvents.push_back(e); // at offset 0, and no lane's (255)
            }
        preview.silence();
    }
    else
        generator.process(n, qd::vel::Transport{ hostPlaying, ppq, bpm }, blockEvents);

    // A Lead publishes every block, playing or not: stopped, its last chord stays published.
    if (linkMode == int(qd::vel::LinkMode::Lead))
        LinkHub::get().publish(generator.leadChord());

    routeEvents(buffer, midi, n, blockStartMs);

    const auto& globals = settings.globals;
    const bool hostTempo = hostPlaying && globals.clock == qd::vel::Clock::Host;
    midiClock.block(generator.isStarted(), globals.clock_out, hostTempo ? bpm : double(globals.tempo),
                    sampleRate, n, blockStartMs, directMidi);
    display.publish(generator.display());
}

void VelmoraProcessor::receiveLink()
{
    auto& hub = LinkHub::get();
    const int mode = int(settings.globals.link);
    if (mode != linkMode)
    {
        if (linkMode == int(qd::vel::LinkMode::Lead))
            --hub.leaders;
        if (mode == int(qd::vel::LinkMode::Lead))
            ++hub.leaders;
        linkMode = mode;
    }

    // A Lead that has built no chord yet (serial 0) has nothing to follow: this instance then
    // plays its own harmony, as it does when no Lead is there or every read met a write.
    qd::vel::LinkChord lead;
    const bool following = mode == int(qd::vel::LinkMode::Follow) && hub.leaders.load() > 0
                           && hub.read(lead) && lead.serial != 0;
    if (following)
    {
        settings.globals.key = lead.key;
        settings.globals.scale = lead.scale;
    }
    generator.followLead(following ? &lead : nullptr);
}

void VelmoraProcessor::takeSnapshot()
{
    // Which set of values has reached every parameter, read before the parameters themselves:
    // a set whose writing is still under way is used whole instead of the parameters.
    const uint32_t written = valueSetWritten.load(std::memory_order_acquire);
    for (size_t i = 0; i < rawValues.size(); ++i)
        snapshot[i] = rawValues[i]->load(std::memory_order_acquire);

    if (const ValueSet* set = valueSets.take())
    {
        incomingValues = set;
        const uint32_t restart = restartRequested.load(std::memory_order_acquire);
        if (restart > restartDone && set->serial >= restart)
        {
            generator.restartSession(); // a preset was loaded: fades and session start over
            restartDone = restart;
        }
    }
    if (incomingValues == nullptr)
        return;
    if (written >= incomingValues->serial)
        incomingValues = nullptr; // the parameters hold the whole set now
    else
        std::copy(incomingValues->values.begin(), incomingValues->values.end(), snapshot.begin());
}

void VelmoraProcessor::applyValueSet(const std::vector<float>& values, bool restartSession,
                                     const std::function<void()>& writeParameters)
{
    const juce::ScopedLock lock(valueSetWriters);
    ValueSet& set = valueSets.writerSlot();
    const auto& table = qd::vel::params();
    for (size_t i = 0; i < table.size(); ++i)
    {
        // The value the parameter will hold: its range clamps and snaps it.
        auto* param = apvts.getParameter(juce::String(table[i].id));
        set.values[i] = param->convertFrom0to1(param->convertTo0to1(values[i]));
    }
    set.serial = ++valueSetSerial;
    if (restartSession)
        restartRequested.store(set.serial, std::memory_order_release);
    valueSets.publish();

    writeParameters(); // tells the host, and listeners such as the editor's controls
    valueSetWritten.store(set.serial, std::memory_order_release);
}

std::vector<float> VelmoraProcessor::currentValues() const
{
    std::vector<float> values(rawValues.size());
    for (size_t i = 0; i < rawValues.size(); ++i)
        values[i] = rawValues[i]->load();
    return values;
}

void VelmoraProcessor::routeEvents(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, int n,
                                   double blockStartMs)
{
    buffer.clear();
    const auto& globals = settings.globals;

    float* left = buffer.getNumChannels() > 0 ? buffer.getWritePointer(0) : nullptr;
    float* right = buffer.getNumChannels() > 1 ? buffer.getWritePointer(1) : nullptr;
    const bool rendering = globals.preview && right != nullptr;
    const float volume = globals.preview_vol;
    const float reverb = globals.preview_rev;
    int cursor = 0;

    for (const OutEvent& e : blockEvents)
    {
        const int pos = juce::jlimit(0, juce::jmax(n - 1, 0), int(e.offset));
        const juce::uint8 bytes[3] = { e.status, e.data1, e.data2 };
        midi.addEvent(bytes, e.size, pos);
        // Stamped on the clock the sender compares with, at the event's place in the block.
        directMidi.route(e, blockStartMs + pos * 1000.0 / sampleRate);

        const int type = e.status & 0xF0;
        const bool noteOn = type == 0x90 && e.data2 > 0;
        const bool noteOff = type == 0x80 || (type == 0x90 && e.data2 == 0);
        if (noteOn && e.lane < qd::vel::numLanes)
            viewNotes.push({ e.lane, e.data1, e.data2 }); // a full queue drops it for the view

        if (!rendering)
            continue;
        if (pos > cursor)
        {
            preview.render(left, right, cursor, pos, volume, reverb);
            cursor = pos;
        }
        if (e.lane == 255)
        {
            if (type == 0xB0 && (e.data1 == 123 || e.data1 == 120))
                preview.releaseAll();
        }
        else if (noteOff)
            preview.voiceRelease(e.lane, e.data1);
        else if (noteOn && e.lane < qd::vel::numLanes)
            preview.voiceStart(e.lane, int(settings.lanes[e.lane].role), e.data1, e.data2);
    }
    if (rendering && cursor < n)
        preview.render(left, right, cursor, n, volume, reverb);
}

void VelmoraProcessor::setValue(const juce::String& id, float plainValue)
{
    if (auto* param = apvts.getParameter(id))
        param->setValueNotifyingHost(param->convertTo0to1(plainValue));
}

float VelmoraProcessor::getValue(const juce::String& id) const
{
    if (auto* value = apvts.getRawParameterValue(id))
        return value->load();
    return 0.0f;
}

juce::String VelmoraProcessor::getPresetName() const
{
    return *std::atomic_load(&presetName);
}

void VelmoraProcessor::setPresetName(const juce::String& name)
{
    std::atomic_store(&presetName, std::make_shared<const juce::String>(name));
}

void VelmoraProcessor::notifyUi(std::function<void()>& fn)
{
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr
        && juce::MessageManager::getInstance()->isThisTheMessageThread())
    {
        if (fn)
            fn();
        return;
    }
    // Posted with a weak reference, and fn is read only when the message is delivered: the
    // editor may replace or clear it meanwhile, on the message thread.
    juce::WeakReference<VelmoraProcessor> self(this);
    juce::MessageManager::callAsync([self, &fn] {
        if (self.get() != nullptr && fn)
            fn();
    });
}

juce::String VelmoraProcessor::getLanePort(int lane) const
{
    if (!juce::isPositiveAndBelow(lane, qd::vel::numLanes))
        return {};
    return directMidi.laneDevices()[size_t(lane)];
}

void VelmoraProcessor::setLanePort(int lane, const juce::String& deviceIdentifier)
{
    directMidi.setLanePort(lane, deviceIdentifier);
}

capture::Result VelmoraProcessor::captureMidi(int minutes, const juce::File& folder)
{
    if (minutes <= 0)
        return {};
    // The store is read while blocks may run: it hands over only notes written completely. The
    // tempo is the one of the latest block that played.
    return capture::exportTo(folder, generator.captureNotes().latest(), minutes, getDisplay().bpm);
}

void VelmoraProcessor::setStateChangedCallback(std::function<void()> callback)
{
    onStateChanged = std::move(callback);
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VelmoraProcessor();
}
