// The capture store and its export to a Standard MIDI File, read back with the framework's
// reader and byte by byte.
#include "connections/capture.h"
#include "plugin/processor.h"
#include "realtime/capture_store.h"
#include "tests/host_play_head.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sys/resource.h>
#include <thread>
#include <tuple>

using namespace qd::vel;

using qd::vel::CaptureNote;
using qd::vel::CaptureStore;

namespace
{
CaptureNote note(double onBeat, int channel, int pitch, int velocity, float length)
{
    CaptureNote n;
    n.onBeat = onBeat;
    n.channel = uint8_t(channel);
    n.pitch = uint8_t(pitch);
    n.velocity = uint8_t(velocity);
    n.length = length;
    return n;
}

/** Note i of a long run, every field made from i, so a mixed record shows. */
CaptureNote numbered(uint64_t i)
{
    return note(double(i), int(i % 16) + 1, int(i % 128), int((i * 3) % 128), float(i % 1000));
}

bool isNumbered(const CaptureNote& n)
{
    const auto i = uint64_t(n.onBeat);
    const auto expected = numbered(i);
    return double(i) == n.onBeat && n.channel == expected.channel && n.pitch == expected.pitch
           && n.velocity == expected.velocity && n.length == expected.length;
}

/** One event of a track as read back: tick, bytes. */
struct Event
{
    int tick;
    std::vector<int> bytes;
    bool operator==(const Event& o) const { return tick == o.tick && bytes == o.bytes; }
};

std::ostream& operator<<(std::ostream& out, const Event& e)
{
    out << "@" << e.tick << ":";
    for (int b : e.bytes)
        out << " " << b;
    return out;
}

juce::MidiFile readBack(const juce::File& file)
{
    juce::MidiFile midi;
    juce::FileInputStream in(file);
    EXPECT_TRUE(in.openedOk()) << file.getFullPathName();
    EXPECT_TRUE(midi.readFrom(in)) << file.getFullPathName();
    return midi;
}

/** The channel messages of a track (meta events such as the end of track left out). */
std::vector<Event> eventsOf(const juce::MidiMessageSequence& track)
{
    std::vector<Event> events;
    for (const auto* holder : track)
    {
        const auto& m = holder->message;
        if (m.isMetaEvent())
            continue;
        events.push_back({ int(std::lround(m.getTimeStamp())),
                           std::vector<int>(m.getRawData(), m.getRawData() + m.getRawDataSize()) });
    }
    return events;
}

std::vector<int> bytesOf(const juce::File& file)
{
    juce::MemoryBlock data;
    EXPECT_TRUE(file.loadFileAsData(data));
    const auto* p = static_cast<const juce::uint8*>(data.getData());
    return std::vector<int>(p, p + data.getSize());
}

/** A processor playing the defaults at 60 BPM (a beat a second, a tick 100 samples at 48 kHz)
    without humanize or echoes, which are not captured, collecting the note-ons it plays. */
struct PlayingProcessor
{
    static constexpr int blockSize = 480;
    testing_support::HostPlayHead head;
    VelmoraProcessor processor;
    juce::AudioBuffer<float> buffer{ 2, blockSize };
    juce::MidiBuffer midi;
    /** Samples played while running, the clock a capture measures its minutes on. */
    int64_t played = 0;

    PlayingProcessor()
    {
        head.bpm = 60;
        processor.setPlayHead(&head);
        processor.setPlayConfigDetails(0, 2, 48000, blockSize);
        processor.prepareToPlay(48000, blockSize);
        processor.setValue(Global::preview, 0);
        processor.setValue(Global::clock, 0);
        processor.setValue(Global::tempo, 60);
        processor.setValue(Global::humanize, 0);
        for (int lane = 0; lane < 8; ++lane)
            processor.setValue(lane, LaneKey::echoes, 0);
    }

    /** Plays `blocks` blocks with `run` set, appending the note-ons to `onsets`, each at its
        sample on the playing clock. */
    void play(int blocks, bool run, std::vector<Event>& onsets)
    {
        processor.setValue(Global::run, run ? 1.0f : 0.0f);
        for (int b = 0; b < blocks; ++b)
        {
            midi.clear();
            processor.processBlock(buffer, midi);
            for (const auto m : midi)
                if ((m.data[0] & 0xF0) == 0x90 && m.data[2] > 0)
                    onsets.push_back(
                        { int(played + m.samplePosition), { m.data[0], m.data[1], m.data[2] } });
            played += run ? blockSize : 0;
            head.ppq += head.playing ? blockSize / 48000.0 : 0; // a beat a second
        }
    }
    ~PlayingProcessor() { processor.setPlayHead(nullptr); }
};

class CaptureExport : public ::testing::Test
{
protected:
    juce::TemporaryFile scratch;
    juce::File folder;
    const juce::Time now{ 2024, 2, 5, 14, 7 }; // 5 March 2024, 14:07 local time

    void SetUp() override { folder = scratch.getFile().getChildFile("Velmora"); }
    void TearDown() override { scratch.getFile().deleteRecursively(); }

    juce::File expectedFile(const juce::String& suffix = {}) const
    {
        return folder.getChildFile("Velmora 2024-03-05 14.07" + suffix + ".mid");
    }
    juce::StringArray filesInFolder() const
    {
        juce::StringArray names;
        for (const auto& f : folder.findChildFiles(juce::File::findFilesAndDirectories, false, "*",
                                                   juce::File::FollowSymlinks::no))
            names.add(f.getFileName());
        names.sort(false);
        return names;
    }

    /** The last minute exported from `player` holds every note heard in its last 59 s at
        its distance from the last one heard, run 2 (from note `secondRun` on) whole, and
        nothing that was not heard. */
    void lastMinuteHolds(PlayingProcessor& player, const std::vector<Event>& heard,
                         size_t secondRun)
    {
        const auto result = player.processor.captureMidi(1, folder);
        ASSERT_TRUE(result.file.has_value()) << result.message;
        const auto midiFile = readBack(*result.file);
        std::multiset<std::tuple<int, int, int>> inFile; // status, pitch, tick
        for (int t = 1; t < midiFile.getNumTracks(); ++t)
            for (const auto& e : eventsOf(*midiFile.getTrack(t)))
                if ((e.bytes[0] & 0xF0) == 0x90)
                    inFile.insert({ e.bytes[0], e.bytes[1], e.tick });
        int earliest = INT_MAX;
        for (const auto& [status, pitch, tick] : inFile)
            earliest = std::min(earliest, tick);
        EXPECT_EQ(earliest, 0);

        // Every note heard in the last 59 s lies in the file at its distance from the last one
        // heard, within a tick (100 samples); nothing of the first run before 134 s is there.
        const auto& last = heard.back();
        const auto fileTickOf = [&](const Event& e, int lastTick) {
            return lastTick - int(std::lround((last.tick - e.tick) / 100.0));
        };
        int lastTick = -1;
        for (const auto& [status, pitch, tick] : inFile)
            if (status == last.bytes[0] && pitch == last.bytes[1])
                lastTick = std::max(lastTick, tick);
        ASSERT_GE(lastTick, 0) << "the last note heard is in the file";
        const auto has = [&](const Event& e) {
            const int tick = fileTickOf(e, lastTick);
            for (int t = tick - 1; t <= tick + 1; ++t)
                if (inFile.count({ e.bytes[0], e.bytes[1], t }) > 0)
                    return true;
            return false;
        };
        int fromFirstRun = 0, fromSecondRun = 0;
        for (size_t i = 0; i < heard.size(); ++i)
        {
            const auto& e = heard[i];
            if (e.tick >= last.tick - 59 * 48000)
            {
                EXPECT_TRUE(has(e)) << "note " << e.bytes[1] << " heard at " << e.tick / 48000.0
                                    << " s of playing time";
                (i < secondRun ? fromFirstRun : fromSecondRun) += 1;
            }
        }
        EXPECT_GT(fromFirstRun, 0);
        EXPECT_EQ(fromSecondRun, int(heard.size() - secondRun));
        EXPECT_LE(lastTick - earliest, 60 * 480) << "one minute";

        // And nothing that was not heard: the notes the Stop or jump cut off before they began
        // are not there (only notes after the last one heard, still waiting to sound, may be).
        std::multiset<std::tuple<int, int, int>> heardTicks;
        for (const auto& e : heard)
            heardTicks.insert({ e.bytes[0], e.bytes[1], fileTickOf(e, lastTick) });
        for (const auto& [status, pitch, tick] : inFile)
        {
            if (tick > lastTick)
                continue;
            bool found = false;
            for (int t = tick - 1; t <= tick + 1; ++t)
                found = found || heardTicks.count({ status, pitch, t }) > 0;
            EXPECT_TRUE(found) << "note " << pitch << " at " << tick / 480.0
                               << " s into the file was never heard";
        }
    }
};
} // namespace

// ---------------------------------------------------------------------------------------------
// The store

TEST(CaptureStore, KeepsTheNewestNotesAndReportsOverwrittenOnesAsGone)
{
    CaptureStore store;
    CaptureNote n;
    EXPECT_EQ(store.count(), 0u);
    EXPECT_FALSE(store.read(0, n)) << "nothing written yet";
    EXPECT_TRUE(store.latest().empty());

    const uint64_t total = CaptureStore::capacity + 100;
    for (uint64_t i = 0; i < total; ++i)
        store.write(numbered(i));
    EXPECT_EQ(store.count(), total);
    EXPECT_FALSE(store.read(99, n)) << "overwritten by note 99 + 8192";
    ASSERT_TRUE(store.read(100, n));
    EXPECT_EQ(n.onBeat, 100.0);
    EXPECT_TRUE(isNumbered(n));
    EXPECT_FALSE(store.read(total, n)) << "not written yet";

    const auto latest = store.latest();
    ASSERT_EQ(latest.size(), CaptureStore::capacity);
    for (size_t i = 0; i < latest.size(); ++i)
        ASSERT_EQ(latest[i].onBeat, double(100 + i)) << "oldest first";
}

TEST(CaptureStore, NotesTakenBackAreTheNewestFromTheirOnsetOn)
{
    // Notes scheduled beyond the point where the music stopped never sounded.
    CaptureStore store;
    for (const double onBeat : { 1.0, 2.0, 5.0, 3.0, 4.0, 6.0 })
        store.write(note(onBeat, 1, 60, 100, 1));
    store.forgetFrom(4.0, 3); // looks at the newest three: 3, 4 and 6
    std::vector<double> kept;
    for (const auto& n : store.latest())
        kept.push_back(n.onBeat);
    EXPECT_EQ(kept, (std::vector<double>{ 1, 2, 5, 3 })) << "5 lies outside the newest three";
    EXPECT_EQ(store.count(), 6u);
}

TEST(CaptureStore, ReadersNeverCopyAHalfWrittenNote)
{
    // The writer laps the ring many times while readers copy it: every note they get must be
    // one note whole, in the order written.
    CaptureStore store;
    std::atomic<bool> writing{ true };
    std::atomic<long> copies{ 0 }, broken{ 0 }, outOfOrder{ 0 };
    std::thread writer([&] {
        for (uint64_t i = 0; i < 400000; ++i)
            store.write(numbered(i));
        writing = false;
    });
    const auto reader = [&] {
        while (writing)
        {
            const auto notes = store.latest();
            for (size_t i = 0; i < notes.size(); ++i)
            {
                broken += isNumbered(notes[i]) ? 0 : 1;
                outOfOrder += i > 0 && notes[i].onBeat <= notes[i - 1].onBeat ? 1 : 0;
            }
            copies += long(notes.size());
        }
    };
    std::thread one(reader), two(reader);
    writer.join();
    one.join();
    two.join();
    EXPECT_GT(copies.load(), 0);
    EXPECT_EQ(broken.load(), 0) << "notes copied while being overwritten";
    EXPECT_EQ(outOfOrder.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// The file

TEST_F(CaptureExport, TheLastMinuteEndsAtTheLatestOnsetAndStartsAtTick0)
{
    // 60 BPM: the last minute is the 60 beats before the latest onset (130), from beat 70.
    std::vector<CaptureNote> notes = {
        note(5, 2, 50, 90, 2), // before the span: channel 2 gets no track
        note(20, 1, 60, 100, 1), note(40, 3, 62, 80, 1),     note(70, 1, 64, 100, 2.5f),
        note(80, 3, 67, 70, 1),  note(90, 1, 69, 127, 0.5f), note(100, 16, 71, 60, 1),
        note(110, 3, 72, 50, 4), note(120, 1, 74, 40, 1),    note(130, 1, 76, 30, 20),
    };
    const auto result = capture::exportTo(folder, notes, 1, 60.0, now);
    ASSERT_TRUE(result.file.has_value()) << result.message;
    EXPECT_EQ(*result.file, expectedFile());
    EXPECT_EQ(result.message, "Saved " + expectedFile().getFullPathName());

    // The header and the tempo track byte by byte: format 1, four tracks, 480 ticks a beat,
    // then 1 000 000 microseconds per quarter note at tick 0 and the end of the track.
    const auto bytes = bytesOf(*result.file);
    const std::vector<int> start = { 'M',  'T',  'h',  'd',  0,    0,    0,    6,    0,
                                     1,    0,    4,    0x01, 0xE0, 'M',  'T',  'r',  'k',
                                     0,    0,    0,    11,   0x00, 0xFF, 0x51, 0x03, 0x0F,
                                     0x42, 0x40, 0x00, 0xFF, 0x2F, 0x00 };
    ASSERT_GE(bytes.size(), start.size());
    EXPECT_EQ(std::vector<int>(bytes.begin(), bytes.begin() + long(start.size())), start);

    const auto midi = readBack(*result.file);
    EXPECT_EQ(midi.getTimeFormat(), 480);
    ASSERT_EQ(midi.getNumTracks(), 4) << "tempo, then channels 1, 3 and 16";
    using E = std::vector<Event>;
    // Times from the span's first onset (beat 70); the last note keeps its full length.
    EXPECT_EQ(eventsOf(*midi.getTrack(1)), (E{ { 0, { 0x90, 64, 100 } },
                                               { 1200, { 0x80, 64, 0 } },
                                               { 9600, { 0x90, 69, 127 } },
                                               { 9840, { 0x80, 69, 0 } },
                                               { 24000, { 0x90, 74, 40 } },
                                               { 24480, { 0x80, 74, 0 } },
                                               { 28800, { 0x90, 76, 30 } },
                                               { 38400, { 0x80, 76, 0 } } }));
    EXPECT_EQ(eventsOf(*midi.getTrack(2)), (E{ { 4800, { 0x92, 67, 70 } },
                                               { 5280, { 0x82, 67, 0 } },
                                               { 19200, { 0x92, 72, 50 } },
                                               { 21120, { 0x82, 72, 0 } } }));
    EXPECT_EQ(eventsOf(*midi.getTrack(3)),
              (E{ { 14400, { 0x9F, 71, 60 } }, { 14880, { 0x8F, 71, 0 } } }));
}

TEST_F(CaptureExport, TheTempoEventHoldsTheMicrosecondsPerQuarterNote)
{
    struct Case
    {
        double bpm;
        std::vector<int> bytes;
    };
    const Case cases[] = {
        { 60, { 0x0F, 0x42, 0x40 } },   // 1 000 000
        { 64, { 0x0E, 0x4E, 0x1C } },   // 937 500
        { 120, { 0x07, 0xA1, 0x20 } },  // 500 000
        { 72.5, { 0x0C, 0xA0, 0xC2 } }, // 827 586.2, rounded
    };
    for (const auto& c : cases)
    {
        const auto result = capture::exportTo(folder, { note(0, 1, 60, 100, 1) }, 1, c.bpm, now);
        ASSERT_TRUE(result.file.has_value()) << result.message;
        const auto file = readBack(*result.file);
        const auto* tempo = file.getTrack(0);
        ASSERT_NE(tempo, nullptr);
        const auto& m = tempo->getEventPointer(0)->message;
        ASSERT_TRUE(m.isTempoMetaEvent());
        const auto* raw = m.getRawData();
        EXPECT_EQ(std::vector<int>(raw, raw + m.getRawDataSize()),
                  (std::vector<int>{ 0xFF, 0x51, 0x03, c.bytes[0], c.bytes[1], c.bytes[2] }))
            << c.bpm << " BPM";
    }
}

TEST_F(CaptureExport, TempoChangesGoIntoTheTempoTrackAtTheirPlaces)
{
    // A beat a second for 60 beats, then 90 BPM: a note each beat up to beat 149 (60 s later).
    std::vector<CaptureNote> notes;
    for (int beat = 0; beat < 150; ++beat)
        notes.push_back(note(beat, 1, 60, 100, 0.5f));
    const capture::TempoMap tempo({ { 0, 60 }, { 60, 90 } }, 120);
    struct Case
    {
        int minutes;
        int firstBeat;                           // the span's first onset
        std::vector<std::pair<int, int>> tempos; // tick, microseconds per quarter note
    };
    // One minute back from beat 149 is 89 beats at 90 BPM and 2/3 s at 60 BPM: from 59 1/3.
    const Case cases[] = {
        { 1, 60, { { 0, 666667 } } },
        { 2, 0, { { 0, 1000000 }, { 60 * 480, 666667 } } },
        { 5, 0, { { 0, 1000000 }, { 60 * 480, 666667 } } },
    };
    for (const auto& c : cases)
    {
        const auto result = capture::exportTo(folder, notes, c.minutes, tempo, now);
        ASSERT_TRUE(result.file.has_value()) << result.message;
        const auto midi = readBack(*result.file);
        std::vector<std::pair<int, int>> tempos;
        for (const auto* e : *midi.getTrack(0))
            if (e->message.isTempoMetaEvent())
                tempos.push_back(
                    { int(e->message.getTimeStamp()),
                      int(std::lround(e->message.getTempoSecondsPerQuarterNote() * 1e6)) });
        EXPECT_EQ(tempos, c.tempos) << c.minutes << " minutes";
        const auto events = eventsOf(*midi.getTrack(1));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.size(), size_t(150 - c.firstBeat) * 2) << c.minutes << " minutes";
        EXPECT_EQ(events.back().tick, (149 - c.firstBeat) * 480 + 240) << c.minutes << " minutes";
    }
    // With no change held the tempo is the one given for that case.
    const auto plain = capture::passage(notes, 1, capture::TempoMap({}, 75));
    ASSERT_EQ(plain.tempos.size(), 1u);
    EXPECT_EQ(plain.tempos[0].second, 75);
    EXPECT_EQ(plain.events.front().tick, 0);
    EXPECT_EQ(plain.events.back().tick, 75 * 480 + 240) << "75 beats back from beat 149";
}

TEST_F(CaptureExport, ASamePitchStartingAgainEndsTheEarlierNoteThere)
{
    const auto result = capture::exportTo(
        folder, { note(0, 1, 60, 100, 4), note(1, 1, 64, 90, 1), note(2, 1, 60, 80, 1) }, 1, 60,
        now);
    ASSERT_TRUE(result.file.has_value()) << result.message;
    const auto midi = readBack(*result.file);
    ASSERT_EQ(midi.getNumTracks(), 2);
    using E = std::vector<Event>;
    EXPECT_EQ(eventsOf(*midi.getTrack(1)),
              (E{ { 0, { 0x90, 60, 100 } },
                  { 480, { 0x90, 64, 90 } },
                  { 960, { 0x80, 64, 0 } },
                  { 960, { 0x80, 60, 0 } }, // inserted: the first 60 ends as the second begins
                  { 960, { 0x90, 60, 80 } },
                  { 1440, { 0x80, 60, 0 } },
                  { 1920, { 0x80, 60, 0 } } })) // the first note's own end stays
        << "note pairing";
}

TEST_F(CaptureExport, OnlyTheNewest8192NotesCanBeExported)
{
    CaptureStore store;
    for (int i = 0; i < 9000; ++i)
        store.write(note(i * 0.25, 1, 40 + i % 40, 100, 0.25f));
    // Ten minutes at 240 BPM reach back 2400 beats, past the oldest note still held.
    const auto result = capture::exportTo(folder, store.latest(), 10, 240, now);
    ASSERT_TRUE(result.file.has_value()) << result.message;
    const auto midi = readBack(*result.file);
    ASSERT_EQ(midi.getNumTracks(), 2);
    int noteOns = 0, firstPitch = -1, firstTick = -1;
    for (const auto& e : eventsOf(*midi.getTrack(1)))
        if (e.bytes[0] == 0x90)
        {
            if (noteOns++ == 0)
            {
                firstPitch = e.bytes[1];
                firstTick = e.tick;
            }
        }
    EXPECT_EQ(noteOns, 8192);
    EXPECT_EQ(firstPitch, 40 + 808 % 40) << "note 808 is the oldest one held";
    EXPECT_EQ(firstTick, 0);
}

TEST_F(CaptureExport, TwoExportsInOneMinuteGetNumberedNames)
{
    const std::vector<CaptureNote> first = { note(0, 1, 60, 100, 1) };
    const std::vector<CaptureNote> second = { note(0, 2, 62, 100, 1) };
    const auto a = capture::exportTo(folder, first, 1, 60, now);
    const auto firstBytes = bytesOf(*a.file);
    const auto b = capture::exportTo(folder, second, 1, 60, now);
    const auto c = capture::exportTo(folder, second, 2, 60, now);
    ASSERT_TRUE(a.file && b.file && c.file);
    EXPECT_EQ(*a.file, expectedFile());
    EXPECT_EQ(*b.file, expectedFile("(2)"));
    EXPECT_EQ(*c.file, expectedFile("(3)"));
    EXPECT_EQ(bytesOf(*a.file), firstBytes) << "the first file is not overwritten";
    EXPECT_EQ(readBack(*b.file).getTrack(1)->getEventPointer(0)->message.getChannel(), 2);
    EXPECT_EQ(filesInFolder().size(), 3);
}

TEST_F(CaptureExport, NothingPlayedOrNothingAskedWritesNoFile)
{
    struct Case
    {
        const char* what;
        std::vector<CaptureNote> notes;
        int minutes;
        juce::String message;
    };
    const Case cases[] = {
        { "nothing played", {}, 1, "Nothing to capture yet: press Play first" },
        { "the menu dismissed", { note(0, 1, 60, 100, 1) }, 0, "" },
    };
    for (const auto& c : cases)
    {
        const auto result = capture::exportTo(folder, c.notes, c.minutes, 60, now);
        EXPECT_FALSE(result.file.has_value()) << c.what;
        EXPECT_EQ(result.message, c.message) << c.what;
        EXPECT_FALSE(folder.exists()) << c.what << ": the folder is not even made";
    }
}

TEST_F(CaptureExport, AFailureSaysWhatFailedAndLeavesNoPartialFile)
{
    std::vector<CaptureNote> many;
    for (int i = 0; i < 3000; ++i)
        many.push_back(note(i * 0.5, 1 + i % 4, 40 + i % 50, 100, 2));
    const auto previous = capture::exportTo(folder, { note(0, 1, 60, 100, 1) }, 1, 60, now);
    ASSERT_TRUE(previous.file.has_value());
    const auto previousBytes = bytesOf(*previous.file);

    {
        // The folder is there, but the file grows past what the system allows a process.
        struct FileSizeLimit
        {
            rlimit before{};
            explicit FileSizeLimit(rlim_t bytes)
            {
                getrlimit(RLIMIT_FSIZE, &before);
                std::signal(SIGXFSZ, SIG_IGN); // a failing write instead of a signal
                rlimit limited = before;
                limited.rlim_cur = bytes;
                setrlimit(RLIMIT_FSIZE, &limited);
            }
            ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &before); }
        } limit(4096);
        const auto result = capture::exportTo(folder, many, 10, 60, now);
        EXPECT_FALSE(result.file.has_value());
        EXPECT_EQ(result.message, "Could not write " + expectedFile("(2)").getFullPathName() + ": "
                                      + juce::String(std::strerror(EFBIG)));
    }
    EXPECT_EQ(filesInFolder(), juce::StringArray(previous.file->getFileName()))
        << "no partial file, no temporary file";
    EXPECT_EQ(bytesOf(*previous.file), previousBytes) << "the previous capture is untouched";

    // A folder that cannot be made: a file stands where it should be.
    const auto blocked = scratch.getFile().getChildFile("blocked");
    ASSERT_TRUE(blocked.replaceWithText("not a folder"));
    const auto result = capture::exportTo(blocked, many, 1, 60, now);
    EXPECT_FALSE(result.file.has_value());
    const auto prefix = "Could not write "
                        + blocked.getChildFile("Velmora 2024-03-05 14.07.mid").getFullPathName()
                        + ": ";
    EXPECT_TRUE(result.message.startsWith(prefix)) << result.message;
    EXPECT_GT(result.message.length(), prefix.length()) << "with the system's reason";
    EXPECT_EQ(blocked.loadFileAsString(), "not a folder");
}

// ---------------------------------------------------------------------------------------------
// Through the processor

TEST_F(CaptureExport, TheProcessorExportsWhatItPlayed)
{
    PlayingProcessor player;
    auto& processor = player.processor;
    EXPECT_EQ(processor.captureMidi(1, folder).message, capture::nothingYet);
    EXPECT_EQ(processor.captureMidi(0, folder).message, "");

    std::vector<Event> onsets;
    player.play(3000, true, onsets);          // 30 s, 30 beats
    std::map<int, std::vector<Event>> played; // channel -> note-ons at their samples
    for (const auto& e : onsets)
        played[e.bytes[0] & 0x0F].push_back(e);
    ASSERT_GT(played.size(), 1u);

    const auto result = processor.captureMidi(1, folder);
    ASSERT_TRUE(result.file.has_value()) << result.message;
    const auto midiFile = readBack(*result.file);
    ASSERT_EQ(midiFile.getNumTracks(), int(played.size()) + 1) << "one track per channel played";
    EXPECT_TRUE(midiFile.getTrack(0)->getEventPointer(0)->message.isTempoMetaEvent());
    EXPECT_EQ(midiFile.getTrack(0)->getEventPointer(0)->message.getTempoSecondsPerQuarterNote(),
              1.0);

    // The same notes: at 60 BPM and 48 kHz a tick is 100 samples, counted from the first onset.
    int firstSample = INT_MAX;
    for (const auto& [channel, notes] : played)
        firstSample = std::min(firstSample, notes.front().tick);
    int track = 1;
    for (const auto& [channel, notes] : played)
    {
        std::vector<Event> inFile;
        for (const auto& e : eventsOf(*midiFile.getTrack(track++)))
            if ((e.bytes[0] & 0xF0) == 0x90)
                inFile.push_back(e);
        // Notes scheduled but not yet sounding when the blocks ended are in the file too.
        ASSERT_GE(inFile.size(), notes.size()) << "channel " << channel + 1;
        for (size_t i = 0; i < notes.size(); ++i)
        {
            EXPECT_EQ(inFile[i].bytes, notes[i].bytes) << "channel " << channel + 1;
            EXPECT_NEAR(inFile[i].tick, (notes[i].tick - firstSample) / 100.0, 1.0)
                << "channel " << channel + 1 << " note " << i;
        }
    }
}

TEST_F(CaptureExport, TheLastMinuteIsTheLastMinuteHeardAcrossStopsAndStarts)
{
    // 150 s, a Stop or the host jumping back, 45 s more: the last minute holds the last 15 s of
    // the first run and then the whole second run, as they were heard one after the other.
    // (The second run may replay the first run's start, so only the times tell them apart.)
    struct Case
    {
        const char* what;
        bool hostClock;
        std::function<void(PlayingProcessor&, std::vector<Event>&)> between;
    };
    const Case cases[] = {
        { "Stop, then Play", false,
          [](PlayingProcessor& p, std::vector<Event>& heard) { p.play(200, false, heard); } },
        { "the host jumping back to its start", true,
          [](PlayingProcessor& p, std::vector<Event>&) { p.head.ppq = 0; } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        PlayingProcessor player;
        player.head.playing = c.hostClock;
        player.processor.setValue(Global::clock, c.hostClock ? 1.0f : 0.0f);
        std::vector<Event> heard;
        player.play(15000, true, heard);
        const size_t secondRun = heard.size();
        c.between(player, heard);
        player.play(4500, true, heard);
        ASSERT_EQ(player.played, 195 * 48000);
        ASSERT_GT(heard.size() - secondRun, 10u);
        lastMinuteHolds(player, heard, secondRun);
    }
}

TEST_F(CaptureExport, NotesAStopCutOffBeforeTheyBeganAreNotCaptured)
{
    // Humanize may schedule a note to begin after the block that made it; a Stop just then
    // means it is never heard, so it is not kept either.
    PlayingProcessor player;
    player.processor.setValue(Global::humanize, 30);
    const auto& generator = player.processor.instrument().generator();
    const auto noteWaiting = [&] {
        for (const auto& p : generator.notes().pendingEvents())
            if (p.isOn)
                return true;
        return false;
    };
    std::vector<Event> heard;
    for (int stop = 0; stop < 5; ++stop)
    {
        for (int blocks = 0; blocks < 6000 && (blocks == 0 || !noteWaiting()); ++blocks)
            player.play(1, true, heard);
        ASSERT_TRUE(noteWaiting()) << "stop " << stop;
        player.play(1, false, heard);
        const double stoppedAt = double(player.played) / 48000.0; // beats, at 60 BPM
        for (const auto& n : generator.captureNotes().latest())
            ASSERT_LT(n.onBeat, stoppedAt) << "stop " << stop << ": kept, never begun";
    }
}
