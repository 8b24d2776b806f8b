#pragma once

#include "engine/block.h"
#include "engine/params.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qd::vel
{
/** A channel message that starts a note (a note-on of velocity 0 ends one). */
constexpr bool isNoteOnMessage(uint8_t status, uint8_t data2)
{
    return (status & 0xF0) == 0x90 && data2 > 0;
}
constexpr bool isNoteOffMessage(uint8_t status, uint8_t data2)
{
    return (status & 0xF0) == 0x80 || ((status & 0xF0) == 0x90 && data2 == 0);
}

/** One 3-byte MIDI event of a block. */
struct OutEvent
{
    int32_t offset = 0;
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    uint8_t size = 3;
    uint8_t lane = noLane;

    bool isNoteOn() const { return isNoteOnMessage(status, data2); }
    bool isNoteOff() const { return isNoteOffMessage(status, data2); }
};

/** A note-on or note-off waiting for its beat. The note-on and the note-off of one note share
    a tag; tags start at 1 and only grow. */
struct PendingNote
{
    double beat;
    uint8_t isOn;
    uint8_t channel;
    uint8_t pitch;
    uint8_t velocity;
    uint8_t lane;
    int32_t tag;
};

/** The notes between the generator and the block's output: the pending note-ons and note-offs
    in time order, the notes sounding on each channel and pitch, and the block's output list.
    Every list has a fixed capacity; a full list drops instead of growing.

    Audio thread only, like the generator that owns it; its views may be read by other threads
    only while the audio thread rests. */
class NoteQueue
{
public:
    static constexpr size_t pendingCapacity = 4096;
    static constexpr size_t outCapacity = 4096;
    /** Room the output list keeps for the controllers of an all-notes-off request. */
    static constexpr int controllerReserve = 32;

    NoteQueue();

    // ---- The output list

    /** Empties the output list for a block of `samples` samples; every offset pushed after
        this is clamped into the block. */
    void startOutput(int samples);
    /** Appends one event; dropped when the list is full. `lane` -1 is stored as 255. */
    void push(int offset, int status, int data1, int data2, int lane);
    /** Whether `events` more fit while leaving room for the note-off of every sounding note and
        for an all-notes-off burst of controllers. */
    bool outHasRoomFor(int events) const;
    /** Orders the output list by offset, events of one offset in the order they were pushed. */
    void sortOutput();
    const std::vector<OutEvent>& output() const { return out; }

    // ---- Pending notes

    /** A pitch 0..127 and a length above zero: a note that can be played. */
    static bool playable(int pitch, double length)
    {
        return pitch >= 0 && pitch <= 127 && length > 0;
    }

    /** Queues a note-on at `on` and its note-off `length` beats later, with a new tag. False
        for a note that is not playable, and false and counted as dropped when the queue has
        no room for both. */
    bool add(double on, int channel, int pitch, int velocity, int lane, double length);
    /** Sends every pending event due before `upTo` to the output list, in the order of beat,
        then note-offs before note-ons, then tag. An event that rounds onto the sample after the
        block stays for the next block. */
    void emitUpTo(double upTo, const Block& block);
    /** A note-off at `offset` for every sounding note; nothing stays pending. */
    void allNotesOff(int offset);
    /** A note-off at offset 0 for every sounding note of one lane, whose pending notes go. */
    void stopLane(int lane);
    /** Nothing sounding and nothing pending, without sending anything (a new run). Tags go on. */
    void clear();

    // ---- Views

    /** Notes of a lane sounding now (a retriggered note counts for the lane that retriggered
        it). */
    int sounding(int lane) const { return lane >= 0 && lane < numLanes ? laneSounding[lane] : 0; }
    /** Notes sounding on all channels. */
    int soundingTotal() const { return heldCount; }
    /** Tag of the note sounding on a channel 0..15 and pitch, 0 for none. */
    int32_t heldTag(int channel, int pitch) const { return held[channel][pitch]; }
    /** The pending events, in no particular order. */
    const std::vector<PendingNote>& pendingEvents() const { return pending; }
    /** Notes (echoes included) dropped because the pending queue was full. */
    int droppedNotes() const { return dropped; }
    /** Most pending events ever queued at once. */
    size_t highWater() const { return pendingHighWater; }

private:
    void pushPending(const PendingNote& note);
    void popPending();
    void emitOne(const PendingNote& note, int offset, int64_t firstSample);
    /** Beats of the pending note-offs of two tags, -1e300 for a tag with none. */
    void pendingOffBeats(int32_t tagA, int32_t tagB, double& beatA, double& beatB) const;

    /** A binary heap with the earliest event at its front: adding and taking an event cost
        the logarithm of the queue's length, where sorting the queue whenever events are due
        would cost most of the generator's time once echoes fill it. */
    std::vector<PendingNote> pending;
    std::vector<OutEvent> out;
    int outSamples = 1;
    int32_t nextTag = 1;
    int32_t held[16][128] = {};
    uint8_t heldLane[16][128] = {};
    /** Session sample of the note-on sounding at each channel and pitch, to merge two notes
        that start on one sample instead of sending a note that ends where it begins. */
    int64_t heldOnSample[16][128] = {};
    int heldCount = 0;
    int laneSounding[numLanes] = {};
    int dropped = 0;
    size_t pendingHighWater = 0;
};
} // namespace qd::vel
