#include "engine/note_queue.h"

#include "engine/util.h"

#include <algorithm>
#include <cstring>

namespace qd::vel
{
namespace
{
/** The queue's order turned round for the heap, whose front is its greatest element: beat,
    then note-offs before note-ons, then tag. One tag has one note-on and one later note-off,
    so no two events tie and the order of the events taken never depends on the heap's
    layout. */
bool later(const PendingNote& a, const PendingNote& b)
{
    if (a.beat != b.beat)
        return a.beat > b.beat;
    if (a.isOn != b.isOn)
        return a.isOn > b.isOn;
    return a.tag > b.tag;
}
} // namespace

NoteQueue::NoteQueue()
{
    pending.reserve(pendingCapacity);
    out.reserve(outCapacity);
}

// ---------------------------------------------------------------------------------------------
// The output list

void NoteQueue::startOutput(int samples)
{
    out.clear();
    outSamples = samples;
}

void NoteQueue::push(int offset, int status, int data1, int data2, int lane)
{
    if (out.size() >= out.capacity())
        return; // full: drop rather than grow on the audio thread
    OutEvent e;
    e.offset = std::clamp(offset, 0, std::max(outSamples - 1, 0));
    e.status = uint8_t(status);
    e.data1 = uint8_t(data1);
    e.data2 = uint8_t(data2);
    e.size = 3;
    e.lane = lane < 0 ? noLane : uint8_t(lane);
    out.push_back(e);
}

bool NoteQueue::outHasRoomFor(int events) const
{
    // Every sounding note may still need its note-off, and an all-notes-off request adds one
    // burst of controllers: keep room for both, whatever else wants to go out.
    return out.size() + size_t(events) + size_t(heldCount) + size_t(controllerReserve)
           <= out.capacity();
}

void NoteQueue::sortOutput()
{
    insertionSort(out.begin(), out.end(),
                  [](const OutEvent& a, const OutEvent& b) { return a.offset < b.offset; });
}

// ---------------------------------------------------------------------------------------------
// Pending notes

void NoteQueue::pushPending(const PendingNote& note)
{
    pending.push_back(note);
    std::push_heap(pending.begin(), pending.end(), later);
}

void NoteQueue::popPending()
{
    std::pop_heap(pending.begin(), pending.end(), later);
    pending.pop_back();
}

bool NoteQueue::add(double on, int channel, int pitch, int velocity, int lane, double length)
{
    if (!playable(pitch, length))
        return false;
    if (pending.size() + 2 > pendingCapacity)
    {
        ++dropped; // the note goes whole: a note-on without its note-off would hang
        return false;
    }
    const int32_t tag = nextTag++;
    pushPending({ on, 1, uint8_t(channel), uint8_t(pitch), uint8_t(velocity), uint8_t(lane), tag });
    pushPending({ on + length, 0, uint8_t(channel), uint8_t(pitch), 0, uint8_t(lane), tag });
    pendingHighWater = std::max(pendingHighWater, pending.size());
    return true;
}

void NoteQueue::pendingOffBeats(int32_t tagA, int32_t tagB, double& beatA, double& beatB) const
{
    beatA = beatB = -1e300;
    for (const auto& p : pending)
        if (!p.isOn)
        {
            if (p.tag == tagA)
                beatA = p.beat;
            else if (p.tag == tagB)
                beatB = p.beat;
        }
}

void NoteQueue::emitUpTo(double upTo, const Block& block)
{
    while (!pending.empty() && pending.front().beat < upTo)
    {
        const PendingNote note = pending.front();
        const int offset = block.offsetOf(note.beat);
        if (offset >= block.samples && upTo <= block.endBeat)
            return; // rounds onto the next block's first sample: it goes out there
        popPending();
        emitOne(note, offset, block.firstSample);
    }
}

void NoteQueue::emitOne(const PendingNote& p, int offset, int64_t firstSample)
{
    int32_t& tagHere = held[p.channel][p.pitch];
    uint8_t& laneHere = heldLane[p.channel][p.pitch];
    if (!p.isOn)
    {
        if (tagHere != p.tag)
            return; // retriggered or released since: the note it would end is not this one
        tagHere = 0;
        --heldCount;
        if (p.lane < numLanes)
            laneSounding[p.lane] = std::max(laneSounding[p.lane] - 1, 0);
        push(offset, 0x80 | p.channel, p.pitch, 0, p.lane);
        return;
    }

    const int64_t sample = firstSample + std::max(offset, 0);
    if (tagHere != 0 && heldOnSample[p.channel][p.pitch] == sample)
    {
        // Two notes of one pitch starting on the same sample are one note: a note-off and
        // note-on there would make a note of no length. It lasts as long as the longer of the
        // two.
        double newEnd = 0;
        double heldEnd = 0;
        pendingOffBeats(p.tag, tagHere, newEnd, heldEnd);
        if (newEnd > heldEnd)
        {
            if (laneHere != p.lane && laneHere < numLanes && p.lane < numLanes)
            {
                laneSounding[laneHere] = std::max(laneSounding[laneHere] - 1, 0);
                ++laneSounding[p.lane];
            }
            tagHere = p.tag;
            laneHere = p.lane;
        }
        return;
    }
    if (!outHasRoomFor(2))
        return; // dropped; its note-off will find the tag missing and be dropped too
    if (tagHere != 0)
        push(offset, 0x80 | p.channel, p.pitch, 0, laneHere); // ends the note it retriggers
    else
    {
        ++heldCount;
        if (p.lane < numLanes)
            ++laneSounding[p.lane];
    }
    tagHere = p.tag;
    laneHere = p.lane;
    heldOnSample[p.channel][p.pitch] = sample;
    push(offset, 0x90 | p.channel, p.pitch, std::max<int>(p.velocity, 1), p.lane);
}

void NoteQueue::allNotesOff(int offset)
{
    for (int channel = 0; channel < 16; ++channel)
        for (int pitch = 0; pitch < 128; ++pitch)
            if (held[channel][pitch] != 0)
            {
                held[channel][pitch] = 0;
                push(offset, 0x80 | channel, pitch, 0, heldLane[channel][pitch]);
            }
    heldCount = 0;
    pending.clear();
    std::fill(std::begin(laneSounding), std::end(laneSounding), 0);
}

void NoteQueue::stopLane(int lane)
{
    for (int channel = 0; channel < 16; ++channel)
        for (int pitch = 0; pitch < 128; ++pitch)
            if (held[channel][pitch] != 0 && heldLane[channel][pitch] == lane)
            {
                held[channel][pitch] = 0;
                --heldCount;
                push(0, 0x80 | channel, pitch, 0, lane);
            }
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [lane](const PendingNote& p) { return p.lane == lane; }),
                  pending.end());
    std::make_heap(pending.begin(), pending.end(), later);
    if (lane >= 0 && lane < numLanes)
        laneSounding[lane] = 0;
}

void NoteQueue::clear()
{
    std::memset(held, 0, sizeof(held));
    heldCount = 0;
    pending.clear();
    std::fill(std::begin(laneSounding), std::end(laneSounding), 0);
}
} // namespace qd::vel
