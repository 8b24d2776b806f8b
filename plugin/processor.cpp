#include "plugin/processor.h"

#include "engine/params.h"

#include <cmath>

using qd::vel::OutEvent;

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

VelmoraProcessor::VelmoraProcessor() :
    juce::AudioProcessor(
        BusesProperties().withOutput("Output", juce::AudioChannelSet::stereo(), true)),
    apvts(*this, nullptr, "Velmora", createLayout()),
    presetName(std::make_shared<const juce::String>("Init"))
{
    for (const auto& def : qd::vel::params())
    {
        auto* value = apvts.getRawParameterValue(juce::String(def.id));
        jassert(value != nullptr);
        rawValues.push_back(value);
    }
    snapshot.assign(rawValues.size(), 0.0f);
    blockEvents.reserve(qd::vel::Generator::outCapacity);

    readFactoryPresets();
    rescanUserPresets();
}

VelmoraProcessor::~VelmoraProcessor()
{
    masterReference.clear();
}

juce::AudioProcessorEditor* VelmoraProcessor::createEditor()
{
    return new juce::GenericAudioProcessorEditor(*this);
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
    preview.prepare(newSampleRate, juce::jmax(128, maximumExpectedSamplesPerBlock + 64));
}

void VelmoraProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = buffer.getNumSamples();
    const double blockStartMs = juce::Time::getMillisecondCounterHiRes();
    midi.clear(); // incoming MIDI is not ours to pass on

    for (size_t i = 0; i < rawValues.size(); ++i)
        snapshot[i] = rawValues[i]->load(std::memory_order_relaxed);
    qd::vel::applyParams(snapshot.data(), settings);
    generator.applySettings(settings);
    if (sessionRestartRequested.exchange(false))
        generator.restartSession(); // a preset was loaded on another thread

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

    routeEvents(buffer, midi, n, blockStartMs);
    display.publish(generator.display());
}

void VelmoraProcessor::routeEvents(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, int n,
                                   double)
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
    if (!fn)
        return;
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr
        && juce::MessageManager::getInstance()->isThisTheMessageThread())
    {
        fn();
        return;
    }
    // Posted with a weak reference: the function current at delivery runs (the editor may have
    // replaced or cleared it meanwhile), and only if this processor still exists.
    juce::WeakReference<VelmoraProcessor> self(this);
    if (&fn == &onStateChanged)
    {
        juce::MessageManager::callAsync([self] {
            if (auto* p = self.get(); p != nullptr && p->onStateChanged)
                p->onStateChanged();
        });
        return;
    }
    juce::MessageManager::callAsync([self, copy = fn] {
        if (self.get() != nullptr)
            copy();
    });
}

juce::String VelmoraProcessor::getLanePort(int lane) const
{
    return juce::isPositiveAndBelow(lane, qd::vel::numLanes) ? lanePorts[size_t(lane)]
                                                             : juce::String();
}

void VelmoraProcessor::setLanePort(int lane, const juce::String& deviceIdentifier)
{
    if (juce::isPositiveAndBelow(lane, qd::vel::numLanes))
        lanePorts[size_t(lane)] = deviceIdentifier;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VelmoraProcessor();
}
