/*
 * Runs the instrument one block at a time. process restarts the session when asked and reads the
 * settings. The generator then writes the block's MIDI, or a full silence is written in its place.
 * The preview synthesiser is rendered from those same events, and the tempo, running state, lead
 * chord and display are reported. readSettings re-applies the parameter values only when they
 * differ from the previous block. playOnPreview interleaves rendering with the events so that each
 * note starts at its own sample.
 */
#include "engine/instrument.h"

#include <algorithm>
#include <cstring>

namespace qd::vel
{
namespace
{
constexpr uint8_t allNotesOffController = 123;
constexpr uint8_t allSoundOffController = 120;

bool isAllOff(const OutEvent& e)
{
    // Matches a controller message on any channel that is All Notes Off or All Sound Off.
    return (e.status & 0xF0) == 0xB0
           && (e.data1 == allNotesOffController || e.data1 == allSoundOffController);
}
} // namespace

// One float per parameter row, so the memcmp and memcpy in readSettings cover the whole value
// list.
Instrument::Instrument() : lastValues(params().size())
{
}

void Instrument::prepare(double sampleRate, int maximumBlockSize)
{
    music.setSampleRate(sampleRate);
    // Events split a block into stretches; the longest is the whole block.
    synth.prepare(sampleRate, std::max(128, maximumBlockSize + 64));
}

void Instrument::process(const BlockInput& input, BlockOutput& output)
{
    if (input.restartSession)
        music.restartSession(); // before the settings, as the generator expects
    readSettings(input);

    if (input.allNotesOff)
        playAllNotesOff(output.events);
    else
        music.process(input.numSamples, input.transport, output.events);

    renderPreview(input, output);

    const auto& globals = current.globals;
    // The host's tempo counts only while the host plays and the clock setting follows it;
    // otherwise the set tempo is used.
    const bool hostTempo = input.transport.hostPlaying && globals.clock == Clock::Host;
    output.tempo = hostTempo ? input.transport.hostBpm : double(globals.tempo);
    output.running = music.isStarted();
    output.leadChord = music.leadChord();
    output.display = music.display();
}

void Instrument::readSettings(const BlockInput& input)
{
    // Most blocks bring the values of the last one: their settings are the ones read then.
    const size_t bytes = lastValues.size() * sizeof(float);
    // The first block always applies its values, because lastValues holds nothing read yet. Later
    // blocks skip applyParams when every byte matches.
    if (!valuesRead || std::memcmp(input.values, lastValues.data(), bytes) != 0)
    {
        applyParams(input.values, fromValues);
        std::memcpy(lastValues.data(), input.values, bytes);
        valuesRead = true;
    }
    // Copied every block, so a lead's key and scale overwrite only current. fromValues keeps the
    // settings' own key for when the lead goes away.
    current = fromValues;
    const bool following = input.lead != nullptr && input.lead->serial != 0;
    if (following)
    {
        current.globals.key = input.lead->key;
        current.globals.scale = input.lead->scale;
    }
    // Passed as null when not following, so a lead with serial 0 is treated as no lead.
    music.followLead(following ? input.lead : nullptr);
    music.applySettings(current);
}

void Instrument::playAllNotesOff(std::vector<OutEvent>& events)
{
    // Cleared first, so the block carries the generator's note-offs followed by two controller
    // messages on each of the 16 channels.
    events.clear();
    music.allNotesOff(events);
    for (int channel = 0; channel < 16; ++channel)
        for (const uint8_t controller : { allNotesOffController, allSoundOffController })
        {
            OutEvent e; // at offset 0, and no lane's
            e.status = uint8_t(0xB0 + channel);
            e.data1 = controller;
            events.push_back(e);
        }
    synth.silence();
}

void Instrument::renderPreview(const BlockInput& input, BlockOutput& output)
{
    const int n = input.numSamples;
    for (float* channel : { output.left, output.right })
        if (channel != nullptr)
            std::fill(channel, channel + n, 0.0f);
    if (current.globals.preview && output.left != nullptr && output.right != nullptr)
        playOnPreview(synth, current, output.events, anyLane, output.left, output.right, n);
}

namespace
{
void sendToPreview(Preview& synth, const Settings& settings, const OutEvent& e)
{
    // Lane-less events reach the synthesiser only as All Notes Off or All Sound Off, each
    // releasing every voice.
    if (e.lane == noLane)
    {
        if (isAllOff(e))
            synth.releaseAll();
    }
    else if (e.isNoteOff())
        synth.voiceRelease(e.lane, e.data1);
    else if (e.isNoteOn() && e.lane < numLanes)
        synth.voiceStart(e.lane, int(settings.lanes[e.lane].role), e.data1, e.data2);
}
} // namespace

void playOnPreview(Preview& synth, const Settings& settings, const std::vector<OutEvent>& events,
                   int lane, float* left, float* right, int n)
{
    const auto& globals = settings.globals;
    // The synthesiser renders up to each event's sample, then the event starts or ends a voice.
    int cursor = 0;
    for (const OutEvent& e : events)
    {
        // Events from other lanes are skipped, but lane-less ones still pass.
        if (lane != anyLane && e.lane != lane && e.lane != noLane)
            continue;
        // Offsets past the block play at its last sample: with n = 256, an offset of 300 lands at
        // 255.
        const int pos = std::clamp(int(e.offset), 0, std::max(n - 1, 0));
        if (pos > cursor)
        {
            synth.render(left, right, cursor, pos, globals.preview_vol, globals.preview_rev);
            cursor = pos;
        }
        sendToPreview(synth, settings, e);
    }
    // Renders the tail after the last event; with no events this covers the whole block.
    if (cursor < n)
        synth.render(left, right, cursor, n, globals.preview_vol, globals.preview_rev);
}
} // namespace qd::vel
