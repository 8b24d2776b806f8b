// The link between instances in one process: the Lead count, the published record, and
// processors following a Lead's key, scale and chords.
#include "connections/link.h"
#include "engine/harmony.h"
#include "plugin/processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

using namespace qd::vel;

namespace
{
/** A processor playing on its own clock, block by block. */
struct Instance
{
    // Each instance has no inputs and two outputs, and runs 512-sample blocks at 48 kHz. Preview
    // is off, and the free clock lets it play without a host play head. The given values are
    // applied by parameter id after these settings.
    explicit Instance(std::initializer_list<std::pair<const char*, float>> values) : buffer(2, 512)
    {
        processor.setPlayConfigDetails(0, 2, 48000, 512);
        processor.prepareToPlay(48000, 512);
        processor.setValue(Global::preview, 0);
        processor.setValue(Global::clock, 0); // Free
        for (const auto& [id, value] : values)
            processor.setValue(id, value);
    }

    /** One block; the pitch classes of its note-ons. */
    std::set<int> block()
    {
        // The buffer is cleared first, so only this block's events are read. A note-on with
        // velocity 0 is skipped, because MIDI treats it as a note-off.
        midi.clear();
        processor.processBlock(buffer, midi);
        std::set<int> pcs;
        for (const auto m : midi)
            if ((m.data[0] & 0xF0) == 0x90 && m.data[2] > 0)
                pcs.insert(m.data[1] % 12);
        return pcs;
    }

    const qd::vel::Generator& engine() const { return processor.instrument().generator(); }
    /** The key and scale the last block played in. */
    int key() const { return engine().leadChord().key; }
    int scale() const { return engine().leadChord().scale; }

    VelmoraProcessor processor;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
};

// Sets compare pitch classes without regard to order or repeats.
std::set<int> pcsOf(const std::vector<int>& v)
{
    return { v.begin(), v.end() };
}

std::set<int> scaleOf(int key, int scale)
{
    return pcsOf(qd::vel::scalePcs(qd::vel::scaleAt(scale), key));
}

// std::includes needs both ranges sorted, and std::set is always sorted. An empty set of notes
// always counts as within.
bool within(const std::set<int>& notes, const std::set<int>& allowed)
{
    return std::includes(allowed.begin(), allowed.end(), notes.begin(), notes.end());
}

// The Lead count lives in the process-wide LinkHub, so each test has to start and finish with no
// Lead. In these tests link 1 makes a Lead, 2 makes a follower and 0 leaves the link.
class Link : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(LinkHub::get().leaders.load(), 0) << "a Lead left over"; }
    void TearDown() override { EXPECT_EQ(LinkHub::get().leaders.load(), 0); }
};
} // namespace

TEST_F(Link, AFollowerPlaysTheLeadsKeyScaleAndChordsUntilTheLeadLeaves)
{
    // The follower's own chords last 32 beats, against the Lead's 4. Chord changes that the
    // follower makes within the loop therefore come from the Lead.
    Instance lead(
        { { "run", 1 }, { "key", 5 }, { "scale", 7 }, { "chord_beats", 4 }, { "link", 1 } });
    Instance follow(
        { { "run", 1 }, { "key", 0 }, { "scale", 0 }, { "chord_beats", 32 }, { "link", 2 } });
    const auto leadScale = scaleOf(5, 7), ownScale = scaleOf(0, 0);
    // The two scales must differ, or the scale check below could not tell whose scale the follower
    // plays.
    ASSERT_NE(leadScale, ownScale);

    std::set<std::string> chords;
    int notesHeard = 0;
    for (int b = 0; b < 2000; ++b) // about 21 s
    {
        // In each round the Lead plays first, and the follower's chord is compared with the Lead's
        // chord from that same round.
        lead.block();
        const auto notes = follow.block();
        ASSERT_EQ(follow.key(), 5) << "block " << b;
        ASSERT_EQ(follow.scale(), 7) << "block " << b;
        ASSERT_EQ(follow.engine().chord().root, lead.engine().chord().root) << "block " << b;
        ASSERT_EQ(pcsOf(follow.engine().chord().pcs), pcsOf(lead.engine().chord().pcs))
            << "block " << b;
        ASSERT_TRUE(within(notes, leadScale)) << "block " << b << ": a note outside the scale";
        notesHeard += int(notes.size());
        chords.insert(follow.engine().chord().name);
    }
    EXPECT_GT(chords.size(), 2u) << "the follower went through the Lead's chord changes";
    EXPECT_GT(notesHeard, 20);

    // The Lead leaves: from the follower's next block on, its own key and scale, and in time
    // chords of its own.
    lead.processor.setValue(Global::link, 0);
    // The change of link mode takes effect in the Lead's next block, and only then does the Lead
    // leave the count.
    lead.block();
    EXPECT_EQ(LinkHub::get().leaders.load(), 0);
    follow.block();
    EXPECT_EQ(follow.key(), 0);
    EXPECT_EQ(follow.scale(), 0);
    // The follower's own chords last 32 beats, so the loop waits up to 2000 blocks for its chord
    // serial to change.
    const int serial = follow.engine().chordSerial();
    for (int b = 0; b < 2000 && follow.engine().chordSerial() == serial; ++b)
        follow.block();
    EXPECT_GT(follow.engine().chordSerial(), serial) << "no chord change of its own";
    EXPECT_TRUE(within(pcsOf(follow.engine().chord().pcs), ownScale));
    for (int b = 0; b < 200; ++b)
        ASSERT_TRUE(within(follow.block(), ownScale)) << "block " << b;
}

TEST_F(Link, AFollowerOfALeadWithoutAChordYetPlaysItsOwnHarmony)
{
    // A stopped Lead builds no chord, so its serial stays at 0, yet it is still counted as a Lead.
    // The follower keeps its own key 9 throughout.
    Instance lead({ { "run", 0 }, { "key", 5 }, { "link", 1 } }); // stopped: no chord built
    Instance follow(
        { { "run", 1 }, { "key", 9 }, { "scale", 0 }, { "chord_beats", 4 }, { "link", 2 } });
    for (int b = 0; b < 1000; ++b)
    {
        lead.block();
        follow.block();
        ASSERT_EQ(follow.key(), 9) << "block " << b;
    }
    EXPECT_EQ(lead.engine().chordSerial(), 0);
    EXPECT_EQ(LinkHub::get().leaders.load(), 1);
    EXPECT_GT(follow.engine().chordSerial(), 2) << "it changes chords on its own";
}

TEST_F(Link, LeadsCountFromTheirFirstBlockInLeadModeUntilTheyLeaveOrGo)
{
    auto& leaders = LinkHub::get().leaders;
    Instance a({ { "link", 1 } });
    EXPECT_EQ(leaders.load(), 0) << "counted from the first block that applies the mode";
    a.block();
    EXPECT_EQ(leaders.load(), 1);
    a.block();
    EXPECT_EQ(leaders.load(), 1);
    {
        // b leaves the count when it is destroyed at the end of this scope. a leaves it in its
        // first block after being switched to follower mode.
        Instance b({ { "link", 1 } });
        b.block();
        EXPECT_EQ(leaders.load(), 2);
        a.processor.setValue(Global::link, 2);
        a.block();
        EXPECT_EQ(leaders.load(), 1);
    }
    EXPECT_EQ(leaders.load(), 0) << "a Lead destroyed leaves the count";
}

TEST(LinkHub, ReadersNeverSeeAMixOfTwoLeadsRecords)
{
    // Two Leads publishing at once, each record made of one number throughout; a reader must
    // only ever get whole records.
    LinkHub hub;
    // Every field of a record is set from the one number k, and its name is k in decimal.
    const auto record = [](int k) {
        qd::vel::LinkChord chord;
        chord.key = chord.scale = chord.root = k;
        chord.mask = uint16_t(k);
        chord.serial = k;
        chord.chordStart = chord.chordLen = double(k);
        std::snprintf(chord.name, sizeof(chord.name), "%d", k);
        return chord;
    };
    // Serial 0 stands for a record that was never written, which must be all zero. Otherwise every
    // field must match the serial. The mask is compared after the same 16-bit truncation, since k
    // goes past 65535.
    const auto whole = [](const qd::vel::LinkChord& c) {
        if (c.serial == 0)
            return c.key == 0 && c.mask == 0 && c.name[0] == 0; // nothing published yet
        char name[16];
        std::snprintf(name, sizeof(name), "%d", c.serial);
        return c.key == c.serial && c.scale == c.serial && c.root == c.serial
               && c.mask == uint16_t(c.serial) && c.chordStart == double(c.serial)
               && c.chordLen == double(c.serial) && std::strcmp(c.name, name) == 0;
    };

    std::atomic<bool> writing{ true };
    std::atomic<long> published{ 0 }, skipped{ 0 }, reads{ 0 }, mixed{ 0 };
    const auto lead = [&](int first) {
        for (int k = first; k < first + 200000; ++k)
            (hub.publish(record(k)) ? published : skipped)++;
    };
    // The reader spins until both writers are done, and counts only the reads that return a
    // record.
    std::thread reader([&] {
        qd::vel::LinkChord chord;
        while (writing)
            if (hub.read(chord))
            {
                ++reads;
                mixed += whole(chord) ? 0 : 1;
            }
    });
    // The writers use separate ranges, 1 to 200000 and 1000000 to 1199999, so every record's
    // number is unique to one write.
    std::thread one(lead, 1), two(lead, 1000000);
    one.join();
    two.join();
    writing = false;
    reader.join();

    EXPECT_EQ(mixed.load(), 0) << "records mixed from two writes";
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(published.load() + skipped.load(), 400000);
    qd::vel::LinkChord last;
    // After both writers have finished, a read must still return a whole record.
    ASSERT_TRUE(hub.read(last));
    EXPECT_TRUE(whole(last));
}
