/*
 * Checks the parameter table from several sides: its size and order (the globals, then one block
 * of equal rows per lane), the kind, steps, range and default of chosen entries, id lookup through
 * Ix, the text formatParam gives for values, and how applyParams turns a raw value array into
 * Settings. One test writes the whole table, with five formatted values per entry, as
 * tab-separated lines and compares them line by line with a stored file, so any change hosts would
 * see fails until that file is rewritten.
 */
#include "engine/harmony.h"
#include "engine/params.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

using namespace qd::vel;

namespace
{
// Ix::find gives -1 for an unknown id, so only ids that exist in the table may be passed here.
const PDef& def(const char* id)
{
    return params()[size_t(Ix::find(id))];
}
} // namespace

TEST(ParameterTable, HasEveryParameterOnceInHostOrder)
{
    const auto& table = params();
    const int globals = globalParamCount();
    const int perLane = laneParamCount();
    // The table holds the globals and then one block of perLane entries per lane, with nothing
    // between or after them.
    ASSERT_EQ(int(table.size()), globals + numLanes * perLane);
    EXPECT_EQ(table[0].id, "run");
    EXPECT_EQ(table[size_t(globals - 1)].id, "link");
    // Lane 1's block starts right after the last global, so index globals is its first entry and
    // globals + perLane is lane 2's.
    EXPECT_EQ(table[size_t(globals)].id, "l1_on");
    EXPECT_EQ(table[size_t(globals + perLane)].id, "l2_on");
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(table.back().id.rfind("l8_", 0), 0u) << "lane 8 ends the table";
    // Ix::lane counts lanes from zero while ids and names count from one: lane 2 here is l3 and
    // "Lane 3".
    EXPECT_EQ(table[size_t(Ix::lane(2, "vel_rand"))].name, "Lane 3 Velocity Random");
    // Each lane entry carries its zero-based lane: with perLane entries per block, index globals +
    // perLane + 1 belongs to lane 1.
    for (size_t p = size_t(globals); p < table.size(); ++p)
        EXPECT_EQ(table[p].lane, int(p - size_t(globals)) / perLane) << table[p].id;

    // A set drops duplicates, so equal sizes mean every id is unique.
    std::set<std::string> ids;
    for (const auto& p : table)
        ids.insert(p.id);
    EXPECT_EQ(ids.size(), table.size());

    // noPreset entries keep their values when a preset loads; this pins how many there are.
    int noPreset = 0;
    for (const auto& p : table)
        noPreset += p.noPreset ? 1 : 0;
    EXPECT_EQ(noPreset, 12);
}

TEST(ParameterTable, KindsAndRangesFollowTheRecords)
{
    EXPECT_TRUE(def("scale").isChoice());
    // A choice has one step per choice and runs from 0 to the count minus one, so the scale list
    // sets both.
    EXPECT_EQ(def("scale").steps, int(scales().size()));
    EXPECT_EQ(def("scale").max, float(scales().size() - 1));
    EXPECT_TRUE(def("seed").isInteger());
    EXPECT_EQ(def("seed").steps, 9999);
    // The CC entry has 129 steps starting at -1, and -1 formats as Off.
    EXPECT_EQ(def("l1_cc").steps, 129);
    EXPECT_EQ(def("l1_cc").min, -1.0f);
    EXPECT_FALSE(def("tempo").isChoice());
    // A continuous parameter has zero steps.
    EXPECT_EQ(def("tempo").steps, 0);
    EXPECT_EQ(def("l1_echo_decay").max, 0.95f);
}

TEST(ParameterTable, LaneDefaultsComeFromTheLaneRows)
{
    // Each lane's channel defaults to its lane number; lanes 4, 7 and 8 start off and the others
    // on.
    for (int n = 1; n <= 8; ++n)
    {
        const auto lane = "l" + std::to_string(n) + "_";
        EXPECT_EQ(def((lane + "channel").c_str()).def, float(n));
        const bool on = n != 4 && n != 7 && n != 8;
        EXPECT_EQ(def((lane + "on").c_str()).def, on ? 1.0f : 0.0f) << n;
    }
    EXPECT_EQ(def("l8_role").def, 4.0f);
    EXPECT_EQ(def("l3_loop").def, 1.0f);
    EXPECT_EQ(def("l3_loop_beats").def, 17.0f);
    EXPECT_EQ(def("l5_echoes").def, 3.0f);
    EXPECT_EQ(def("l2_range").def, 19.0f);
}

TEST(ParameterTable, IndexTableMatchesThePositions)
{
    // find gives positions in the table and -1 for an unknown id; lane gives -1 past the last
    // lane.
    EXPECT_EQ(Ix::find("run"), 0);
    EXPECT_EQ(Ix::find("link"), globalParamCount() - 1);
    EXPECT_EQ(Ix::lane(0, "on"), globalParamCount());
    EXPECT_EQ(Ix::lane(7, "on"), globalParamCount() + 7 * laneParamCount());
    EXPECT_EQ(Ix::lane(2, "loop_beats"), Ix::find("l3_loop_beats"));
    EXPECT_EQ(Ix::find("no_such_id"), -1);
    EXPECT_EQ(Ix::lane(8, "on"), -1);
}

TEST(ParameterTable, HostLayoutIsAsStored)
{
    // What hosts, saved sessions and presets rely on: ids, order, names, kinds, ranges, defaults
    // and value texts. A change here is a decision: rewrite the file with VELMORA_UPDATE_GOLDEN=1.
    std::ostringstream layout;
    for (const auto& d : params())
    {
        // One tab-separated line per entry, with the kind written as its number.
        layout << d.id << '\t' << d.name << '\t' << int(d.kind) << '\t' << d.steps << '\t' << d.min
               << '\t' << d.max << '\t' << d.def << '\t' << d.noPreset << '\t' << d.choices;
        // Five values per entry: min, default, max, the midpoint and a third of the way, e.g. 0,
        // def, 1, 0.5 and 0.333 for a 0..1 range.
        for (float v : { d.min, d.def, d.max, (d.min + d.max) / 2, d.min + 0.333f * (d.max - d.min) })
            layout << '\t' << formatParam(d, v);
        layout << '\n';
    }
    const std::string path = std::string(VELMORA_SOURCE_DIR) + "/tests/golden/parameters.txt";
    // The file is rewritten before it is read back, so an update run passes against what it just
    // wrote.
    if (std::getenv("VELMORA_UPDATE_GOLDEN") != nullptr)
        std::ofstream(path) << layout.str();
    std::ifstream file(path);
    std::stringstream stored;
    stored << file.rdbuf();
    std::istringstream now(layout.str()), was(stored.str());
    std::string lineNow, lineWas;
    // Comparing line by line makes a failure name the first line that differs.
    for (int line = 1; std::getline(now, lineNow); ++line)
    {
        ASSERT_TRUE(std::getline(was, lineWas)) << "the stored layout ends before line " << line;
        ASSERT_EQ(lineNow, lineWas) << "line " << line << " of " << path;
    }
    // An extra stored line means the table lost entries.
    EXPECT_FALSE(std::getline(was, lineWas)) << "the stored layout has more parameters";
}

TEST(FormatParam, ValueTexts)
{
    struct Case
    {
        const char* id;
        float value;
        const char* text;
    };
    // Values are raw: choices round to the nearest and clamp into range, so key 11.6 gives B and
    // -0.7 gives C, and density 0.125 shows 13 %.
    const Case cases[] = {
        { "tempo", 72.25f, "72.25 BPM" },
        { "tempo", 60, "60 BPM" },
        { "humanize", 12.34f, "12.3 ms" },
        { "humanize", 8, "8.0 ms" },
        { "l1_echo_time", 1, "1.00 beats" },
        { "l1_drift", 12.5f, "12.5 cents" },
        { "ref_pitch", 432, "432 Hz" },
        { "fade_out", 90.5f, "90.5 s" },
        { "density", 0.333f, "33 %" },
        { "density", 0.125f, "13 %" },
        { "density", 1, "100 %" },
        { "key", 11.6f, "B" },
        { "key", -0.7f, "C" },
        { "key", 2, "D" },
        { "scale", 2, "Dorian" },
        { "l1_rate", 3, "1/4" },
        { "run", 0, "Stopped" },
        { "progression", 0, "Slow walk" },
        { "l4_cc", -1, "Off" },
        { "l4_cc", 0, "CC 0" },
        { "l4_cc", 74, "CC 74" },
        { "session", 0, "Endless" },
        { "session", 45, "45 min" },
        { "breath", 0, "Off" },
        { "breath", 6, "6 /min" },
        { "l2_octave", 2, "+2" },
        { "l2_octave", -3, "-3" },
        { "l2_octave", 0, "0" },
        { "seed", 42, "42" },
        { "chord_beats", 8, "8 beats" },
        { "l1_range", 12, "12 st" },
        { "l1_role", 4, "Cloud" },
        { "bend_range", 4, "48" },
        { "l1_echo_decay", 0.55f, "55 %" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatParam(def(c.id), c.value), c.text) << c.id << " " << c.value;
}

TEST(FormatParam, ShortChoiceListGivesEmptyText)
{
    // A copy keeps key's range but gets only two choices, so value 5 names none.
    PDef odd = def("key");
    odd.choices = "C|D";
    EXPECT_EQ(formatParam(odd, 5), "");
}

TEST(ApplyParams, ConvertsEveryKindOfValue)
{
    qd::vel::Settings gen;
    // values holds one raw float per table position, changed below by id.
    auto values = testing_support::snapshotWith({});
    const auto set = [&](const char* id, float v) { values[size_t(Ix::find(id))] = v; };

    set("bend_range", 3);
    set("l1_loop_beats", 23.4f);
    set("l1_on", 0.4f);
    set("l2_on", 0.5f);
    set("scale", 7);
    set("breath", 5);
    set("l3_cc", -1);
    // applyParams reads the array by table position: 0.4 reads as off and 0.5 as on, loop_beats
    // keeps its fraction, and bend_range 3 gives 24 semitones while 4 gives 48.
    applyParams(values.data(), gen);
    EXPECT_EQ(semitones(gen.globals.bend_range), 24);
    EXPECT_FLOAT_EQ(gen.lanes[0].loop_beats, 23.4f);
    EXPECT_FALSE(gen.lanes[0].on);
    EXPECT_TRUE(gen.lanes[1].on);
    EXPECT_EQ(gen.globals.scale, 7);
    EXPECT_EQ(gen.globals.breath, 5.0f);
    EXPECT_EQ(gen.lanes[2].cc, -1);
    EXPECT_TRUE(gen.globals.run);

    set("bend_range", 4);
    applyParams(values.data(), gen);
    EXPECT_EQ(semitones(gen.globals.bend_range), 48);
}
