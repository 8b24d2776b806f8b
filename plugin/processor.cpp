#include "plugin/processor.h"

#include "engine/params.h"
#include "plugin/state_codec.h"

namespace qd::vel
{
namespace
{
// A plug-in loaded by a host receives each thread's copy of its thread-local variables from the
// heap, on the thread's first use of one. The framework's VST3 wrapper first uses one when the
// host moves a parameter, which may be minutes into playing; using one at the start of every
// block moves that allocation into the first block a thread plays.
thread_local volatile bool blockRanOnThisThread = false;
} // namespace

VelmoraProcessor::VelmoraProcessor() :
    VelmoraProcessor(MidiDevices::system(), PresetLibrary::systemUserFolder())
{
}

VelmoraProcessor::VelmoraProcessor(std::shared_ptr<MidiDevices> devices,
                                   juce::File userPresetFolder,
                                   std::shared_ptr<SenderClock> senderClock) :
    juce::AudioProcessor(
        BusesProperties().withOutput("Output", juce::AudioChannelSet::stereo(), true)),
    apvts(*this, nullptr, "Velmora", ParameterValues::createLayout()), values(apvts),
    library(std::move(userPresetFolder)), midiDevices(std::move(devices)),
    directClock(std::move(senderClock)), directMidi(midiDevices, directClock),
    presetName(std::make_shared<const juce::String>("Init"))
{
    directMidi.start();
    LinkHub::get(); // made here, so the audio thread never meets its first-use guard
}

VelmoraProcessor::~VelmoraProcessor()
{
    if (linkMode == LinkMode::Lead)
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
    core.prepare(newSampleRate, maximumExpectedSamplesPerBlock); // the music continues
    // The host's MIDI buffer would otherwise grow on the audio thread whenever a block brings
    // more events than ever before: the framework's wrappers give it room for about 340, a
    // block can carry 4096. Storage for them all is reserved here and swapped into the host's
    // buffer by the next block, which allocates nothing.
    hostMidiStorage.ensureSize(size_t(Generator::outCapacity)
                               * (3 + sizeof(juce::int32) + sizeof(juce::uint16)));
    hostMidiStorageReady = true;
}

void VelmoraProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    blockRanOnThisThread = true;
    const int n = buffer.getNumSamples();
    const double blockStartMs = directClock->nowMs();
    midi.clear(); // incoming MIDI is not ours to pass on
    takeReservedMidiStorage(midi);

    BlockInput input;
    input.numSamples = n;
    input.values = playedValues = values.forBlock(input.restartSession);
    input.transport = hostTransport();
    LinkChord lead;
    input.lead = receiveLink(input.values, lead);
    input.allNotesOff = allOffRequested.exchange(false);
    for (int channel = buffer.getNumChannels(); channel-- > 2;)
        buffer.clear(channel, 0, n);
    output.left = buffer.getNumChannels() > 0 ? buffer.getWritePointer(0) : nullptr;
    output.right = buffer.getNumChannels() > 1 ? buffer.getWritePointer(1) : nullptr;
    core.process(input, output);

    // A Lead publishes every block, playing or not: stopped, its last chord stays published.
    if (linkMode == LinkMode::Lead)
        LinkHub::get().publish(output.leadChord);
    sendEvents(midi, n, blockStartMs);
    midiClock.block(output.running, core.settings().globals.clock_out, output.tempo, sampleRate, n,
                    blockStartMs, directMidi);
    display.publish(output.display);
    blockCount.fetch_add(1, std::memory_order_relaxed);
}

void VelmoraProcessor::takeReservedMidiStorage(juce::MidiBuffer& midi)
{
    if (hostMidiStorageReady)
    {
        midi.swapWith(hostMidiStorage);
        hostMidiStorageReady = false;
    }
}

Transport VelmoraProcessor::hostTransport() const
{
    Transport transport;
    if (auto* head = getPlayHead())
        if (const auto position = head->getPosition())
        {
            transport.hostPlaying = position->getIsPlaying();
            transport.ppq = position->getPpqPosition().orFallback(0.0);
            transport.hostBpm = position->getBpm().orFallback(120.0);
        }
    return transport;
}

const LinkChord* VelmoraProcessor::receiveLink(const float* blockValues, LinkChord& lead)
{
    auto& hub = LinkHub::get();
    const auto mode = LinkMode(std::lroundf(blockValues[indexOf(Global::link)]));
    if (mode != linkMode)
    {
        if (linkMode == LinkMode::Lead)
            --hub.leaders;
        if (mode == LinkMode::Lead)
            ++hub.leaders;
        linkMode = mode;
    }
    // With no Lead there, or every read meeting a write, this instance plays its own harmony.
    const bool following = mode == LinkMode::Follow && hub.leaders.load() > 0 && hub.read(lead);
    return following ? &lead : nullptr;
}

void VelmoraProcessor::sendEvents(juce::MidiBuffer& midi, int n, double blockStartMs)
{
    for (const OutEvent& e : output.events)
    {
        const int pos = juce::jlimit(0, juce::jmax(n - 1, 0), int(e.offset));
        const juce::uint8 bytes[3] = { e.status, e.data1, e.data2 };
        midi.addEvent(bytes, e.size, pos);
        // Stamped on the clock the sender compares with, at the event's place in the block.
        directMidi.route(e, blockStartMs + pos * 1000.0 / sampleRate);
        if (e.isNoteOn() && e.lane < numLanes)
            viewNotes.push({ e.lane, e.data1, e.data2 }); // a full queue drops it for the view
    }
}

void VelmoraProcessor::setValue(const juce::String& id, float plainValue)
{
    const int index = Ix::find(id.toStdString());
    if (index >= 0)
        values.set(index, plainValue);
}

float VelmoraProcessor::getValue(const juce::String& id) const
{
    const int index = Ix::find(id.toStdString());
    return index >= 0 ? values.get(index) : 0.0f;
}

// ---- Presets and programs

void VelmoraProcessor::loadPreset(int index)
{
    const auto list = library.list();
    if (!juce::isPositiveAndBelow(index, int(list->size())))
        return;
    const auto& entry = (*list)[size_t(index)];
    currentProgram = index;
    values.apply(PresetLibrary::presetValues(entry, values.current()),
                 ParameterValues::Scope::PresetSettings);
    setPresetName(entry.name);
    notifyStateChanged();
}

juce::File VelmoraProcessor::saveUserPreset(const juce::String& typedName)
{
    const auto name = typedName.trim();
    if (name.isEmpty())
        return {};
    const auto file = library.save(name, values.current());
    setPresetName(name);
    const int index = library.indexOf(
        library.userFolder().getChildFile(juce::File::createLegalFileName(name) + ".json"));
    if (index >= 0)
        currentProgram = index;
    notifyStateChanged();
    return file;
}

int VelmoraProcessor::getNumPrograms()
{
    return juce::jmax(1, int(library.list()->size()));
}

const juce::String VelmoraProcessor::getProgramName(int index)
{
    const auto list = library.list();
    if (juce::isPositiveAndBelow(index, int(list->size())))
        return (*list)[size_t(index)].name;
    return "Init";
}

void VelmoraProcessor::setPresetName(const juce::String& name)
{
    std::atomic_store(&presetName, std::make_shared<const juce::String>(name));
}

// ---- State

void VelmoraProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    InstanceState state;
    state.values = values.current();
    state.presetName = getPresetName();
    state.program = getCurrentProgram();
    for (const auto& port : directMidi.laneDevices())
        state.lanePorts.add(port);
    destData = StateCodec::encode(state);
}

void VelmoraProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    restoreState(data, sizeInBytes);
}

bool VelmoraProcessor::restoreState(const void* data, int sizeInBytes)
{
    const auto state = StateCodec::decode(data, sizeInBytes, values.current());
    if (!state)
        return false;
    setPresetName(state->presetName);
    if (juce::isPositiveAndBelow(state->program, int(library.list()->size())))
        currentProgram = state->program;
    values.apply(state->values, ParameterValues::Scope::WholeState);

    // Devices are opened and closed on the message thread only.
    juce::WeakReference<VelmoraProcessor> self(this);
    juce::MessageManager::callAsync([self, ports = state->lanePorts] {
        if (auto* p = self.get())
        {
            for (int lane = 0; lane < juce::jmin(ports.size(), numLanes); ++lane)
                p->setLanePort(lane, ports[lane]);
            p->notifyStateChanged(); // a view shows which restored devices are missing
        }
    });
    notifyStateChanged();
    return true;
}

// ---- The editor and the connections

void VelmoraProcessor::setStateChangedCallback(std::function<void()> callback)
{
    onStateChanged = std::move(callback);
}

void VelmoraProcessor::notifyStateChanged()
{
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr
        && juce::MessageManager::getInstance()->isThisTheMessageThread())
    {
        if (onStateChanged)
            onStateChanged();
        return;
    }
    // Posted with a weak reference, and the callback is read only when the message is
    // delivered: the editor may replace or clear it meanwhile, on the message thread.
    juce::WeakReference<VelmoraProcessor> self(this);
    juce::MessageManager::callAsync([self] {
        if (auto* p = self.get(); p != nullptr && p->onStateChanged)
            p->onStateChanged();
    });
}

juce::String VelmoraProcessor::getLanePort(int lane) const
{
    if (!juce::isPositiveAndBelow(lane, numLanes))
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
    // The store is read while blocks may run: it hands over only records written completely.
    // The notes first: every tempo change they were played at was written before them. With
    // no change held, the tempo is the one of the latest block that played.
    const auto& store = core.generator().captureNotes();
    const auto notes = store.latest();
    return capture::exportTo(folder, notes, minutes,
                             capture::TempoMap(store.tempoChanges(), getDisplay().bpm));
}
} // namespace qd::vel

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new qd::vel::VelmoraProcessor();
}
