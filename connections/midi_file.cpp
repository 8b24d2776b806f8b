/*
 * Builds a format-1 Standard MIDI File. Each added event goes to a track picked by its channel and
 * is appended to that track's temporary spool file, with delta times and running status. Tempo
 * changes stay in memory and become the first track. writeTo, called once all events are added,
 * writes the header, the tempo track, then each non-empty track copied back from its spool.
 * pairNotes prepares a list of events beforehand so that a repeated pitch is ended before it
 * starts again.
 */
#include "connections/midi_file.h"

#include "engine/note_queue.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace qd::vel
{
namespace
{
/** A variable-length quantity: seven bits a byte, most significant first. */
size_t encodeLength(uint32_t value, uint8_t* out)
{
    // Five groups of seven bits cover every uint32_t. For example, 200 gives the groups 0x48 and
    // 0x01, which are written out as 0x81 0x48.
    uint8_t reversed[5];
    size_t n = 0;
    // A do-while loop, so that zero still yields the single byte 0x00.
    do
    {
        reversed[n++] = uint8_t(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(reversed[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
    return n;
}

void bigEndian(uint32_t value, int bytes, std::vector<uint8_t>& out)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(uint8_t(value >> (8 * i)));
}

const std::array<uint8_t, 4> endOfTrack = { 0x00, 0xFF, 0x2F, 0x00 };

} // namespace

// A tempo that is not positive and finite falls back to 60 bpm at tick 0.
MidiFileWriter::MidiFileWriter(double bpm) :
    tempos{ { 0, bpm > 0 && std::isfinite(bpm) ? bpm : 60.0 } }
{
}

void MidiFileWriter::changeTempo(int64_t tick, double bpm)
{
    if (bpm > 0 && std::isfinite(bpm))
        tempos.push_back({ std::max(tick, tempos.back().tick), bpm });
}

std::vector<uint8_t> MidiFileWriter::tempoTrack() const
{
    std::vector<uint8_t> track;
    int64_t last = 0;
    for (const auto& t : tempos)
    {
        uint8_t delta[5];
        // A gap is capped at 0x0FFFFFFF, the largest length that fits in four bytes.
        const size_t n =
            encodeLength(uint32_t(std::min<int64_t>(t.tick - last, 0x0FFFFFFF)), delta);
        track.insert(track.end(), delta, delta + n);
        // For example, 120 bpm gives 500000 microseconds per beat. The value is masked to the 24
        // bits of the set-tempo event.
        const auto microsecondsPerBeat = uint32_t(std::lround(60000000.0 / t.bpm));
        track.insert(track.end(), { 0xFF, 0x51, 0x03 });
        bigEndian(microsecondsPerBeat & 0xFFFFFF, 3, track);
        last = t.tick;
    }
    track.insert(track.end(), endOfTrack.begin(), endOfTrack.end());
    return track;
}

MidiFileWriter::~MidiFileWriter()
{
    for (auto& track : tracks)
        if (track.spool != nullptr)
            std::fclose(track.spool);
}

void MidiFileWriter::put(Track& track, const uint8_t* bytes, size_t size)
{
    // A spool is opened on a track's first event. After any spool has failed, no further spool is
    // opened.
    if (track.spool == nullptr && !spoolFailed)
        track.spool = std::tmpfile(); // gone with the process, whatever happens
    if (track.spool == nullptr || std::fwrite(bytes, 1, size, track.spool) != size)
    {
        // Only the first failure's reason is kept.
        if (!spoolFailed)
            problem = std::strerror(errno);
        spoolFailed = true;
    }
}

void MidiFileWriter::add(const MidiFileEvent& e)
{
    Track& track = tracks[e.status & 0x0F];
    // An event earlier than the track's last one is moved to that tick, so a delta is never
    // negative.
    const int64_t tick = std::max(e.tick, track.lastTick);
    uint8_t bytes[8];
    // At most four length bytes plus status and two data bytes make seven, which fits in the
    // eight-byte buffer.
    size_t n = encodeLength(uint32_t(std::min<int64_t>(tick - track.lastTick, 0x0FFFFFFF)), bytes);
    // Running status: a message with the status of the one before it leaves it out.
    if (track.empty || e.status != track.lastStatus)
        bytes[n++] = e.status;
    bytes[n++] = e.data1;
    bytes[n++] = e.data2;
    put(track, bytes, n);
    track.lastTick = tick;
    track.lastStatus = e.status;
    track.empty = false;
}

bool MidiFileWriter::writeTo(OutputFile& out)
{
    int used = 0;
    for (const auto& track : tracks)
        used += track.empty ? 0 : 1;

    std::vector<uint8_t> head = { 'M', 'T', 'h', 'd' };
    bigEndian(6, 4, head);
    bigEndian(1, 2, head); // format 1: tracks played together
    // The header's track count is the used channel tracks plus the tempo track.
    bigEndian(uint32_t(used + 1), 2, head);
    bigEndian(ticksPerBeat, 2, head);
    const auto tempoBytes = tempoTrack();
    for (const char c : { 'M', 'T', 'r', 'k' })
        head.push_back(uint8_t(c));
    bigEndian(uint32_t(tempoBytes.size()), 4, head);
    head.insert(head.end(), tempoBytes.begin(), tempoBytes.end());
    if (!out.write(head.data(), head.size()))
        return false;

    for (auto& track : tracks)
    {
        if (track.empty)
            continue;
        // A spool that failed makes the file fail with the spool's reason.
        const long size =
            spoolFailed || std::fflush(track.spool) != 0 ? -1 : std::ftell(track.spool);
        if (size < 0)
            return out.fail(spoolFailed ? problem : std::strerror(errno));
        std::vector<uint8_t> trackHead = { 'M', 'T', 'r', 'k' };
        // The chunk length is the spooled bytes plus the four bytes of the end-of-track event,
        // which is written after them.
        bigEndian(uint32_t(size) + uint32_t(endOfTrack.size()), 4, trackHead);
        if (!out.write(trackHead.data(), trackHead.size()))
            return false;
        std::rewind(track.spool);
        std::array<char, 65536> chunk;
        for (size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), track.spool)) > 0;)
            if (!out.write(chunk.data(), got))
                return false;
        if (std::ferror(track.spool))
            return out.fail("the spooled track could not be read back");
        if (!out.write(endOfTrack.data(), endOfTrack.size()))
            return false;
    }
    return true;
}

std::vector<MidiFileEvent> MidiFileWriter::pairNotes(std::vector<MidiFileEvent> events)
{
    // A stable sort keeps events that share a tick in the order they were given.
    std::stable_sort(
        events.begin(), events.end(),
        [](const MidiFileEvent& a, const MidiFileEvent& b) { return a.tick < b.tick; });
    for (size_t i = 0; i < events.size(); ++i)
    {
        if (!isNoteOnMessage(events[i].status, events[i].data2))
            continue;
        const int channel = events[i].status & 0x0F;
        const uint8_t note = events[i].data1;
        for (size_t j = i + 1; j < events.size(); ++j)
        {
            const auto& later = events[j];
            // Only note-on and note-off messages on the same channel and pitch are considered.
            if ((later.status & 0x0F) != channel || later.data1 != note
                || (later.status & 0xF0) < 0x80 || (later.status & 0xF0) > 0x90)
                continue;
            if (isNoteOffMessage(later.status, later.data2))
                break;
            if (isNoteOnMessage(later.status, later.data2))
            {
                // A note that starts again before it has ended gets a note-off inserted just
                // before the new start, at the same tick. The inserted event sits at j, so the
                // later note-on moves to j+1 and is paired in its own turn.
                events.insert(events.begin() + long(j),
                              MidiFileEvent{ later.tick, uint8_t(0x80 | channel), note, 0 });
                break;
            }
        }
    }
    return events;
}
} // namespace qd::vel
