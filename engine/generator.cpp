#include "engine/generator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qd::vel
{
void Generator::LaneState::reset()
{
    active = false;
    recording = false;
    nextBeat = loopStart = restUntil = startBeat = 0;
    lastPitch = -1;
    phraseLeft = step = arpIndex = activeNotes = playIndex = pass = 0;
    voicing.clear();
    events.clear();
    ccDrift = 0.5f;
    bend = bendTarget = 0;
    lastCc = lastBend = lastVolume = -1;
    swell = 0;
    loopWasOn = false;
}

Generator::Generator()
{
    captureNotes.resize(captureCapacity);
    pending.reserve(pendingCapacity);
    out.reserve(outCapacity);
    chord.pcs.reserve(12);
    scratchScale.reserve(12);
    scratchAllowed.reserve(12);
    scratchNotes.reserve(128);
    scratchVoicing.reserve(128);
    scratchTaken.reserve(128);
    for (auto& s : laneState)
    {
        s.voicing.reserve(128);
        s.events.reserve(loopCapacity);
        s.reset();
    }
    linkChord.chordLen = 16;
}

void Generator::applySettings(const Settings& settings)
{
    std::copy(std::begin(settings.lanes), std::end(settings.lanes), std::begin(lanes));
    globals = settings.globals;
}

double Generator::sessionTimeOf(double beat) const
{
    return (beat - anchorBeat) * 60.0 / std::max(anchorBpm, 1.0)
           + double(anchorSample) / sampleRate;
}

void Generator::setSampleRate(double newSampleRate)
{
    if (!(newSampleRate > 0) || newSampleRate == sampleRate)
        return;
    // Sample counts mean other times at the new rate: rescale the session clock and anchor the
    // beat clock where the next block starts, so the music goes on from where it was.
    sampleCount = int64_t(std::llround(double(sampleCount) * newSampleRate / sampleRate));
    sessionSeconds = double(sampleCount) / newSampleRate;
    anchorSample = sampleCount;
    anchorBeat = nextBlockBeat;
    sampleRate = newSampleRate;
}

void Generator::restartSession()
{
    sessionEnded = false;
    sessionSeconds = 0;
    sampleCount = 0;
    anchorSample = 0;
    anchorBeat = nextBlockBeat;
}

// ---------------------------------------------------------------------------------------------
// Output list

void Generator::push(int offset, int status, int data1, int data2, int lane)
{
    if (out.size() >= out.capacity())
        return; // full: drop rather than grow on the audio thread
    OutEvent e;
    e.offset = std::clamp(offset, 0, std::max(blockSamples - 1, 0));
    e.status = uint8_t(status);
    e.data1 = uint8_t(data1);
    e.data2 = uint8_t(data2);
    e.size = 3;
    e.lane = uint8_t(lane < 0 ? 255 : lane);
    out.push_back(e);
}

bool Generator::outHasRoomFor(int events) const
{
    // Every sounding note may still need its note-off, and an all-notes-off request adds one
    // burst of 32 controllers: keep room for both, whatever else wants to go out.
    return out.size() + size_t(events) + size_t(heldCount) + 32 <= out.capacity();
}

void Generator::sortOut()
{
    // Insertion sort: stable, allocation-free, and linear on the nearly sorted lists we produce.
    for (size_t i = 1; i < out.size(); ++i)
    {
        const OutEvent e = out[i];
        size_t j = i;
        while (j > 0 && out[j - 1].offset > e.offset)
        {
            out[j] = out[j - 1];
            --j;
        }
        out[j] = e;
    }
}

// ---------------------------------------------------------------------------------------------
// Pending queue

void Generator::sortPending()
{
    // Beat, then note-offs before note-ons, then tag: a total order (one tag has one on and one
    // off), so the unstable in-place sort gives the one stable result without a buffer.
    std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
        if (a.beat != b.beat)
            return a.beat < b.beat;
        if (a.isOn != b.isOn)
            return a.isOn < b.isOn;
        return a.tag < b.tag;
    });
}

bool Generator::queueNote(double on, int channel, int pitch, int velocity, int lane, double length)
{
    if (pending.size() + 2 > pendingCapacity)
        return false;
    const int32_t tag = nextTag++;
    pending.push_back(
        { on, 1, uint8_t(channel), uint8_t(pitch), uint8_t(velocity), uint8_t(lane), tag });
    pending.push_back({ on + length, 0, uint8_t(channel), uint8_t(pitch), 0, uint8_t(lane), tag });
    pendingHighWater = std::max(pendingHighWater, pending.size());
    return true;
}

void Generator::note(int lane, double beat, int pitch, int velocity, double length)
{
    if (pitch < 0 || pitch > 127 || length <= 0)
        return;
    auto& state = laneState[lane];
    double on = beat;
    if (globals.humanize > 0)
        on += humanizeOffset(state);
    on = std::max(on, eventBeat);

    const int channel = std::clamp(lanes[lane].channel, 1, 16) - 1;
    velocity = std::clamp(velocity, 0, 127);
    if (!queueNote(on, channel, pitch, velocity, lane, length))
    {
        ++droppedNotes; // the queue is full: the note goes whole, echoes included
        return;
    }

    auto& c = captureNotes[size_t(captureCount) % captureCapacity];
    c.onBeat = on;
    c.channel = uint8_t(channel + 1);
    c.pitch = uint8_t(pitch);
    c.velocity = uint8_t(velocity);
    c.length = float(length);
    ++captureCount;

    queueEchoes(lane, on, pitch, velocity, length, channel);
}

int Generator::sampleOffsetOf(double beat) const
{
    // Measured from the tempo anchor rather than from the block start, so that a note on the
    // beat grid lands on its exact sample whatever the block size; the small allowance keeps a
    // position that is an integer in theory from rounding down to the sample before.
    const double fromAnchor = (beat - anchorBeat) * 60.0 * sampleRate / std::max(anchorBpm, 1.0);
    return int(int64_t(std::floor(fromAnchor + 1e-6)) + anchorSample - blockFirstSample);
}

double Generator::pendingOffBeat(int32_t tag, size_t from) const
{
    for (size_t i = from; i < pending.size(); ++i)
        if (!pending[i].isOn && pending[i].tag == tag)
            return pending[i].beat;
    return -1e300;
}

void Generator::emitPending(double upTo)
{
    if (pending.empty())
        return;
    sortPending();
    size_t taken = 0;
    for (; taken < pending.size() && pending[taken].beat < upTo; ++taken)
    {
        const Pending& p = pending[taken];
        const int offset = sampleOffsetOf(p.beat);
        if (offset >= blockSamples && upTo <= blockEndBeat)
            break; // rounds onto the next block's first sample: it goes out there
        int32_t& tagHere = held[p.channel][p.pitch];
        if (p.isOn)
        {
            const int64_t sample = blockFirstSample + std::max(offset, 0);
            if (tagHere != 0 && heldOnSample[p.channel][p.pitch] == sample)
            {
                // Two notes of one pitch starting on the same sample are one note: a note-off
                // and note-on there would make a note of no length. It lasts as long as the
                // longer of the two.
                if (pendingOffBeat(p.tag, taken + 1) > pendingOffBeat(tagHere, taken + 1))
                {
                    uint8_t& laneHere = heldLane[p.channel][p.pitch];
                    if (laneHere != p.lane && laneHere < numLanes && p.lane < numLanes)
                    {
                        laneState[laneHere].activeNotes =
                            std::max(laneState[laneHere].activeNotes - 1, 0);
                        ++laneState[p.lane].activeNotes;
                    }
                    tagHere = p.tag;
                    laneHere = p.lane;
                }
                continue;
            }
            if (!outHasRoomFor(2))
                continue; // dropped; its note-off will find the tag missing and be dropped too
            if (tagHere != 0)
                push(offset, 0x80 | p.channel, p.pitch, 0, heldLane[p.channel][p.pitch]);
            else
            {
                ++heldCount;
                if (p.lane < numLanes)
                    ++laneState[p.lane].activeNotes;
            }
            tagHere = p.tag;
            heldLane[p.channel][p.pitch] = p.lane;
            heldOnSample[p.channel][p.pitch] = sample;
            push(offset, 0x90 | p.channel, p.pitch, std::max<int>(p.velocity, 1), p.lane);
        }
        else if (tagHere == p.tag)
        {
            tagHere = 0;
            --heldCount;
            if (p.lane < numLanes)
            {
                auto& active = laneState[p.lane].activeNotes;
                active = std::max(active - 1, 0);
            }
            push(offset, 0x80 | p.channel, p.pitch, 0, p.lane);
        }
    }
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(taken));
}

void Generator::allNotesOff(int offset)
{
    for (int c = 0; c < 16; ++c)
        for (int n = 0; n < 128; ++n)
            if (held[c][n] != 0)
            {
                held[c][n] = 0;
                push(offset, 0x80 | c, n, 0, heldLane[c][n]);
            }
    heldCount = 0;
    pending.clear();
    for (auto& s : laneState)
        s.activeNotes = 0;
}

void Generator::stopLane(int lane)
{
    for (int c = 0; c < 16; ++c)
        for (int n = 0; n < 128; ++n)
            if (held[c][n] != 0 && heldLane[c][n] == lane)
            {
                held[c][n] = 0;
                --heldCount;
                push(0, 0x80 | c, n, 0, lane);
            }
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [lane](const Pending& p) { return p.lane == lane; }),
                  pending.end());
    auto& s = laneState[lane];
    s.activeNotes = 0;
    s.active = false;
}

// ---------------------------------------------------------------------------------------------
// The block

void Generator::start(bool hostMode, double ppq)
{
    started = true;
    nextBlockBeat = hostMode ? ppq : 0;
    anchorBpm = -1;

    const auto seed = uint32_t(globals.seed);
    rng.seed(seed * 0x9E3779B1u + 0x6D2B79F5u);
    for (uint32_t i = 0; i < uint32_t(numLanes); ++i)
    {
        auto& s = laneState[i];
        s.reset();
        s.rng.seed((seed * 7919u + i * 104729u) * 0x9E3779B1u + 0xEEDA8EB6u);
        s.rng2.seed((seed * 6271u + i * 15485863u) * 0x9E3779B1u + 0xAAE3BBE0u);
    }

    degree = 0;
    buildCurrentChord();
    ++chordSerial;
    lastLinkSerial = 0;
    chordStart = nextBlockBeat;
    chordBeats = chordLength();
    nextChordBeat = chordStart + chordBeats;
    std::memset(held, 0, sizeof(held));
    heldCount = 0;
    pending.clear();
}

void Generator::switchLanes()
{
    for (int i = 0; i < numLanes; ++i)
    {
        auto& s = laneState[i];
        if (lanes[i].on && !s.active)
        {
            s.active = true;
            s.nextBeat = s.loopStart = s.startBeat = blockStart;
            s.voicing.clear();
            s.events.clear();
            s.recording = lanes[i].loop;
            s.loopWasOn = lanes[i].loop;
        }
        else if (!lanes[i].on && s.active)
            stopLane(i);
        else if (s.active)
            followLoopSwitch(i);
    }
}

void Generator::runScheduler(double blockEnd)
{
    for (int iteration = 0; iteration < maxEventsPerBlock; ++iteration)
    {
        double c = linkFollow ? 1e300 : nextChordBeat;
        int kind = -1; // -1: chord change, else the lane
        for (int i = 0; i < numLanes; ++i)
            if (lanes[i].on && c > laneState[i].nextBeat)
            {
                c = laneState[i].nextBeat;
                kind = i;
            }
        if (c >= blockEnd)
            return;
        if (kind < 0)
            changeChord(c);
        else
            laneEvent(kind, c);
    }
}

double Generator::loopLength(int lane) const
{
    return std::max(double(lanes[lane].loop_beats), 2.0);
}

void Generator::laneEvent(int lane, double c)
{
    eventBeat = c;
    auto& s = laneState[lane];
    const double len = loopLength(lane);
    if (lanes[lane].loop)
    {
        if (s.recording && c >= s.loopStart + len)
        {
            finishRecording(lane, c);
            return;
        }
        if (!s.recording)
        {
            playLoopEvent(lane, c);
            return;
        }
    }
    generate(lane, c);
    if (lanes[lane].loop && s.recording)
        s.nextBeat = std::min(s.nextBeat, s.loopStart + len);
    if (s.nextBeat <= c)
        s.nextBeat = c + 0.0625;
}

void Generator::controlTicks(int numSamples, int64_t firstSample)
{
    const int64_t rate = std::max<int64_t>(1, std::llround(sampleRate));
    const int64_t endSample = firstSample + numSamples;
    const double tune = tuningCents();
    for (int64_t k = (30 * firstSample + rate - 1) / rate;; ++k)
    {
        const int64_t tickSample = k * rate / 30;
        if (tickSample >= endSample)
            break;
        if (tickSample < firstSample)
            continue;
        const int offset = int(tickSample - firstSample);
        const double tickBeat =
            blockStart + offset * blockBeats / double(numSamples >= 2 ? numSamples : 1);
        const double tickSeconds = double(tickSample) / sampleRate;

        emitPending(tickBeat);
        for (int i = 0; i < numLanes; ++i)
        {
            if (!lanes[i].on)
                continue;
            if (lanes[i].cc >= 0)
                controllerCurve(i, offset, tickBeat, tickSeconds);
            if (k % 2 == 0 && bendsPitch(lanes[i]))
                pitchDrift(i, offset, tune);
            if (k % 3 == 0 && fadesVolume())
                volumeFade(i, offset, tickSeconds);
            neutralControllers(i, offset);
        }
    }
}

bool Generator::fadesVolume() const
{
    return globals.fade_cc7 && (globals.fade_in > 0 || globals.session > 0);
}

bool Generator::bendsPitch(const LaneParams& lane) const
{
    return lane.drift > 0 || globals.tune_bend;
}

void Generator::neutralControllers(int lane, int offset)
{
    // A fade or a bend that stops would otherwise leave the user's synth quiet or out of tune:
    // its neutral value goes out once, and the next start of the feature sends afresh.
    auto& s = laneState[lane];
    const int status = std::clamp(lanes[lane].channel, 1, 16) - 1;
    if (!fadesVolume() && s.lastVolume >= 0 && outHasRoomFor(1))
    {
        if (s.lastVolume != 100)
            push(offset, 0xB0 | status, 7, 100, lane);
        s.lastVolume = -1;
    }
    if (!bendsPitch(lanes[lane]) && s.lastBend >= 0 && outHasRoomFor(1))
    {
        if (s.lastBend != 8192)
            push(offset, 0xE0 | status, 0, 64, lane);
        s.lastBend = -1;
    }
}

void Generator::publishDisplay(double blockEnd)
{
    for (int i = 0; i < numLanes; ++i)
    {
        const auto& s = laneState[i];
        const double ref = lanes[i].loop ? s.loopStart : s.startBeat;
        display.lanePhase[i] = float(std::fmod((blockEnd - ref) / loopLength(i) + 10.0, 1.0));
        display.laneActivity[i] =
            std::max(float(s.activeNotes) / 3.0f, display.laneActivity[i] * 0.92f);
    }
    display.breathLevel = breathAt(sessionSeconds);
    display.seconds = float(sessionSeconds);
    display.fade = fadeGain;
    display.chordProgress =
        float(std::clamp((blockEnd - chordStart) / std::max(chordBeats, 1.0), 0.0, 1.0));
    display.running = true;
    display.ended = sessionEnded;
    display.bpm = bpm;
    std::strncpy(display.chordName, chord.name.c_str(), sizeof(display.chordName) - 1);
    display.chordName[sizeof(display.chordName) - 1] = 0;
}

void Generator::process(int numSamples, bool hostPlaying, double ppq, double hostBpm,
                        std::vector<OutEvent>& dest)
{
    out.clear();
    const auto finish = [&] { dest.assign(out.begin(), out.end()); };

    const bool hostMode = globals.clock == Clock::Host && hostPlaying;
    const double tempo = std::max(hostMode ? hostBpm : double(globals.tempo), 20.0);
    const bool runs =
        globals.run && (globals.clock == Clock::Free || hostPlaying || globals.run_stopped)
        && !sessionEnded;
    if (!runs)
    {
        if (started)
        {
            allNotesOff(0);
            started = false;
            for (auto& s : laneState)
                s.active = false;
        }
        display.running = false;
        finish();
        return;
    }

    // The chord length of the first chord depends on the tempo, so the block's tempo is in
    // place before the start builds it: a restart then replays exactly the first run.
    bpm = tempo;
    if (!started)
        start(hostMode, ppq);

    double blockEnd = 0;
    if (hostMode)
    {
        if (std::abs(ppq - nextBlockBeat) > 0.25)
        {
            allNotesOff(0);
            for (auto& s : laneState)
            {
                s.active = false;
                s.nextBeat = ppq;
            }
            chordStart = ppq;
            nextChordBeat = ppq + chordLength();
        }
        anchorBeat = ppq;
        anchorSample = sampleCount;
        anchorBpm = tempo;
        blockStart = ppq;
        blockEnd = ppq + numSamples * tempo / 60.0 / sampleRate;
    }
    else
    {
        if (std::abs(tempo - anchorBpm) > 1e-9)
        {
            anchorBeat = nextBlockBeat;
            anchorSample = sampleCount;
            anchorBpm = tempo;
        }
        blockStart = anchorBeat + tempo * double(sampleCount - anchorSample) / 60.0 / sampleRate;
        blockEnd = anchorBeat
                   + tempo * double(sampleCount + numSamples - anchorSample) / 60.0 / sampleRate;
    }

    const int64_t firstSample = sampleCount;
    blockFirstSample = firstSample;
    blockEndBeat = blockEnd;
    blockBeats = blockEnd - blockStart;
    blockSamples = numSamples;
    bpm = displayBpm = tempo;
    sampleCount += numSamples;
    sessionSeconds = double(sampleCount) / sampleRate;

    if (updateSession())
    {
        sessionEnded = true;
        allNotesOff(numSamples - 1);
        started = false;
        display.running = false;
        display.ended = true;
        for (auto& s : laneState)
            s.active = false;
        finish();
        return;
    }

    if (linkFollow)
    {
        adoptLinkChord();
        if (nextChordBeat < blockEnd)
            nextChordBeat = blockEnd + chordBeats;
    }

    switchLanes();
    runScheduler(blockEnd);
    controlTicks(numSamples, firstSample);
    emitPending(blockEnd);
    sortOut();
    nextBlockBeat = blockEnd;
    publishDisplay(blockEnd);
    finish();
}
} // namespace qd::vel
