/*
 * Tests that save and restore a processor's state blob. Each blob is a 4-byte magic word, a 4-byte
 * length and XML text ending in a NUL byte. The anonymous helpers build such blobs by hand, pull
 * out their XML, or edit the saved tree before re-encoding it with copyXmlToBinary. The tests
 * check that a restore brings back every value, the preset name and program, and the lane ports.
 * The ports arrive only after drainMessages. The tests also check that malformed, hostile or
 * foreign input is either rejected with nothing changed or accepted leniently.
 */
#include "engine/params.h"
#include "plugin/processor.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <random>

using namespace qd::vel;

namespace
{
juce::MemoryBlock stateOf(VelmoraProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block;
}

// Writes the header by hand, so the length field can disagree with the text that follows. This is
// how the malformed cases below are built.
juce::MemoryBlock blob(uint32_t magic, int32_t length, const std::string& text)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out(block, false);
    out.writeInt(int(magic));
    out.writeInt(length);
    out.write(text.data(), text.size());
    out.writeByte(0);
    return block;
}

// The first word of every saved blob; the fresh round trip checks it as a little-endian int.
constexpr uint32_t magic = 0x21324356;

/** Distinct, legal, non-default values for every parameter. */
std::vector<float> unusualValues()
{
    // A fixed seed makes the values the same on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<float> values;
    for (const auto& def : qd::vel::params())
    {
        std::uniform_real_distribution<float> u(def.min, def.max);
        float v = u(random);
        // Stepped parameters hold only whole numbers, so the drawn value is rounded before it is
        // set.
        if (def.steps > 0)
            v = std::round(v);
        values.push_back(v);
    }
    return values;
}

std::string xmlOf(VelmoraProcessor& p)
{
    const auto b = stateOf(p);
    // Skips the 8 header bytes and drops the trailing NUL, which is why 9 bytes are subtracted.
    return std::string(static_cast<const char*>(b.getData()) + 8, b.getSize() - 9);
}
} // namespace

namespace
{
/** The tree a processor saves, read back from its state blob. */
juce::ValueTree stateTreeOf(VelmoraProcessor& processor)
{
    juce::MemoryBlock blob;
    processor.getStateInformation(blob);
    // getXmlFromBinary gives null for anything it cannot read; the helper then returns an invalid,
    // empty tree.
    const auto xml = juce::AudioProcessor::getXmlFromBinary(blob.getData(), int(blob.getSize()));
    return xml != nullptr ? juce::ValueTree::fromXml(*xml) : juce::ValueTree();
}
} // namespace

TEST(State, FreshInstanceRoundTrip)
{
    VelmoraProcessor a;
    const auto saved = stateOf(a);
    // Anything larger than 9 bytes is more than just the header and the NUL.
    ASSERT_GT(saved.getSize(), 9u);
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(saved.getData()), magic);

    // Parsing starts after the header; the trailing NUL ends the string.
    const auto xml =
        juce::parseXML(juce::String::fromUTF8(static_cast<const char*>(saved.getData()) + 8));
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "Velmora");
    EXPECT_EQ(xml->getStringAttribute("presetName"), "Init");
    EXPECT_EQ(xml->getIntAttribute("program", -1), 0);
    // Eight lanes joined by line breaks give seven newlines when every port is empty.
    EXPECT_EQ(xml->getStringAttribute("ports"), "\n\n\n\n\n\n\n") << "eight empty lines";

    VelmoraProcessor b;
    // The tempo is moved off its default, so the loop below proves that the restore wrote it back.
    b.setValue(Global::tempo, 99);
    ASSERT_TRUE(b.restoreState(saved.getData(), int(saved.getSize())));
    for (const auto& def : qd::vel::params())
        EXPECT_EQ(b.getValue(def.id), def.def) << def.id;
    EXPECT_EQ(b.getPresetName(), "Init");
    EXPECT_EQ(b.getCurrentProgram(), 0);
    // Lane ports are applied on the message thread, so they are read only after the queued
    // messages run.
    testing_support::drainMessages();
    for (int lane = 0; lane < 8; ++lane)
        EXPECT_EQ(b.getLanePort(lane), "");
}

TEST(State, EveryValueComesBackExactly)
{
    VelmoraProcessor a;
    const auto values = unusualValues();
    const auto& table = qd::vel::params();
    for (size_t i = 0; i < table.size(); ++i)
        a.setValue(table[i].id, values[i]);
    // Loading the preset replaces the values set above, so they are set again afterwards. The
    // saved state then holds preset 4's name and program with non-preset values.
    a.loadPreset(4);
    for (size_t i = 0; i < table.size(); ++i)
        a.setValue(table[i].id, values[i]);
    a.setLanePort(2, "device-3");
    const auto saved = stateOf(a);

    VelmoraProcessor b;
    // b starts on another program, so the restore must move it to 4.
    b.setCurrentProgram(9);
    ASSERT_TRUE(b.restoreState(saved.getData(), int(saved.getSize())));
    for (size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(b.getValue(table[i].id), a.getValue(table[i].id)) << table[i].id;
    EXPECT_EQ(b.getPresetName(), "Catacomb");
    EXPECT_EQ(b.getCurrentProgram(), 4);

    // The ports follow on the message thread; until then the previous ones are reported.
    EXPECT_EQ(b.getLanePort(2), "");
    // Before the drain, the state b saves still starts its ports with three empty lines.
    // getStateInformation reports the ports in force, not the pending ones.
    EXPECT_TRUE(xmlOf(b).find("ports=\"&#10;&#10;&#10;") != std::string::npos);
    testing_support::drainMessages();
    EXPECT_EQ(b.getLanePort(2), "device-3");
}

TEST(State, ProgramIsRestoredWithoutApplyingThePreset)
{
    VelmoraProcessor a;
    a.setValue(Global::tempo, 123);
    auto tree = stateTreeOf(a);
    // Only the program and name are edited, so a restore that applied preset 5 would change the
    // tempo of 123.
    tree.setProperty("program", 5, nullptr);
    tree.setProperty("presetName", "Black Lake", nullptr);
    juce::MemoryBlock saved;
    a.copyXmlToBinary(*tree.createXml(), saved);

    VelmoraProcessor b;
    ASSERT_TRUE(b.restoreState(saved.getData(), int(saved.getSize())));
    EXPECT_EQ(b.getCurrentProgram(), 5);
    EXPECT_EQ(b.getValue(Global::tempo), 123) << "the preset itself is not applied";
}

TEST(State, TreesWithoutTheExtrasOrWithAForeignRootAreAccepted)
{
    VelmoraProcessor a;
    a.setValue(Global::seed, 77);
    a.setLanePort(0, "keep");
    auto tree = stateTreeOf(a);
    // Removes the three attributes that sit beside the parameters, leaving only the parameter
    // children.
    for (const char* extra : { "presetName", "program", "ports" })
        tree.removeProperty(extra, nullptr);
    auto xml = tree.createXml();
    xml->setTagName("SomethingElse");
    juce::MemoryBlock saved;
    a.copyXmlToBinary(*xml, saved);

    VelmoraProcessor b;
    b.setLanePort(0, "mine");
    b.setCurrentProgram(3);
    ASSERT_TRUE(b.restoreState(saved.getData(), int(saved.getSize())));
    EXPECT_EQ(b.getValue(Global::seed), 77);
    // With no presetName or program attribute, the restore falls back to "Init" and program 0
    // instead of keeping b's program 3.
    EXPECT_EQ(b.getPresetName(), "Init");
    EXPECT_EQ(b.getCurrentProgram(), 0);
    testing_support::drainMessages();
    EXPECT_EQ(b.getLanePort(0), "mine") << "no port lines: no lane touched";
}

TEST(State, BadBlobsChangeNothing)
{
    VelmoraProcessor good;
    const auto valid = xmlOf(good);
    const std::string notParameters = "<?xml version=\"1.0\"?><Velmora><Thing a=\"1\"/></Velmora>";

    struct Case
    {
        const char* what;
        juce::MemoryBlock data;
    };
    const Case cases[] = {
        { "empty", {} },
        { "8 bytes", blob(magic, 0, "").getSize() > 8
                         ? juce::MemoryBlock(blob(magic, 10, "").getData(), 8)
                         : juce::MemoryBlock() },
        { "wrong magic", blob(0x12345678, int32_t(valid.size()), valid) },
        { "zero length", blob(magic, 0, valid) },
        { "negative length", blob(magic, -5, valid) },
        { "truncated XML",
          blob(magic, int32_t(valid.size() / 2), valid.substr(0, valid.size() / 2)) },
        { "not XML", blob(magic, 20, "this is not xml at all") },
        { "not a parameter tree", blob(magic, int32_t(notParameters.size()), notParameters) },
        { "a NUL in the middle", blob(magic, 4, std::string("<\0a>", 4)) },
    };
    for (const auto& c : cases)
    {
        VelmoraProcessor p;
        // Program 6 is applied here; the loop-length of 17 and the name "Om Field" checked below
        // are what it leaves.
        p.setCurrentProgram(6);
        p.setValue(Global::tempo, 88);
        p.setLanePort(1, "port");
        // restoreState reports the failure. The void host entry point on the next line must also
        // leave everything as it was.
        EXPECT_FALSE(p.restoreState(c.data.getData(), int(c.data.getSize()))) << c.what;
        p.setStateInformation(c.data.getData(), int(c.data.getSize()));
        testing_support::drainMessages();
        EXPECT_EQ(p.getValue(Global::tempo), 88) << c.what;
        EXPECT_EQ(p.getValue(2, LaneKey::loop_beats), 17) << c.what;
        EXPECT_EQ(p.getCurrentProgram(), 6) << c.what;
        EXPECT_EQ(p.getPresetName(), "Om Field") << c.what;
        EXPECT_EQ(p.getLanePort(1), "port") << c.what;
    }
}

TEST(State, AHugeLengthIsCutAtTheEndOfTheData)
{
    VelmoraProcessor a;
    a.setValue(Global::tempo, 101);
    const auto valid = xmlOf(a);
    // The length field claims far more bytes than the blob holds. The restore still succeeds,
    // reading the XML only up to the end of the data.
    const auto data = blob(magic, 0x7fffffff, valid);
    VelmoraProcessor b;
    EXPECT_TRUE(b.restoreState(data.getData(), int(data.getSize())));
    EXPECT_EQ(b.getValue(Global::tempo), 101);
}

TEST(State, ValuesThatAreNotNumbersKeepTheCurrentValue)
{
    // Once each of these set the tempo to its minimum, or NaN and infinity slipped through.
    for (const char* text : { "nan", "inf", "-inf", "abc", "", "true", "0x10", "1e99", "72 bpm" })
    {
        VelmoraProcessor a;
        auto tree = stateTreeOf(a);
        // Only the child whose id is "tempo" is edited; every other parameter keeps its saved
        // value.
        for (auto child : tree)
            if (child["id"].toString() == "tempo")
                child.setProperty("value", text, nullptr);
        juce::MemoryBlock saved;
        a.copyXmlToBinary(*tree.createXml(), saved);

        VelmoraProcessor b;
        b.setValue(Global::tempo, 70);
        ASSERT_TRUE(b.restoreState(saved.getData(), int(saved.getSize()))) << text;
        EXPECT_EQ(b.getValue(Global::tempo), 70) << '"' << text << '"';
    }
}

TEST(State, AProgramThatIsNoPresetIsIgnored)
{
    // Each string is something other than a preset number: negative, at the int limit, too large
    // for an int, not a number, or beyond the presets.
    for (const char* program : { "-5", "2147483647", "21.5e9", "x", "99" })
    {
        VelmoraProcessor a;
        auto tree = stateTreeOf(a);
        tree.setProperty("program", program, nullptr);
        juce::MemoryBlock saved;
        a.copyXmlToBinary(*tree.createXml(), saved);

        VelmoraProcessor b;
        b.setCurrentProgram(3);
        ASSERT_TRUE(b.restoreState(saved.getData(), int(saved.getSize())));
        EXPECT_EQ(b.getCurrentProgram(), 3) << program;
    }
}

TEST(State, WhatThePluginDoesNotKnowIsNotSavedAgain)
{
    VelmoraProcessor a;
    auto tree = stateTreeOf(a);
    // Adds 40 unknown attributes to every parameter child.
    for (auto child : tree)
        for (int i = 0; i < 40; ++i)
            child.setProperty(juce::Identifier("junk" + juce::String(i)), i, nullptr);
    tree.appendChild(juce::ValueTree("STRANGER"), nullptr);
    tree.setProperty("alien", "x", nullptr);
    juce::MemoryBlock saved;
    a.copyXmlToBinary(*tree.createXml(), saved);

    VelmoraProcessor b;
    ASSERT_TRUE(b.restoreState(saved.getData(), int(saved.getSize())));
    const auto again = xmlOf(b);
    EXPECT_EQ(again.find("junk"), std::string::npos);
    EXPECT_EQ(again.find("STRANGER"), std::string::npos);
    EXPECT_EQ(again.find("alien"), std::string::npos);
    // Saving b must give the same bytes as saving a, which shows that the unknown parts leave no
    // trace.
    EXPECT_EQ(again, xmlOf(a)) << "the same settings save the same blob";
}

TEST(State, PortLinesBeyondEightAreIgnored)
{
    VelmoraProcessor a;
    auto tree = stateTreeOf(a);
    // CRLF, CR and LF each end a line. That gives a, b, c, then five empty lines for lanes 3 to 7;
    // "extra" would be a ninth line and "more" a tenth.
    tree.setProperty("ports", "a\r\nb\rc\n\n\n\n\n\nextra\nmore", nullptr);
    juce::MemoryBlock saved;
    a.copyXmlToBinary(*tree.createXml(), saved);
    VelmoraProcessor b;
    ASSERT_TRUE(b.restoreState(saved.getData(), int(saved.getSize())));
    testing_support::drainMessages();
    EXPECT_EQ(b.getLanePort(0), "a");
    EXPECT_EQ(b.getLanePort(1), "b");
    EXPECT_EQ(b.getLanePort(2), "c");
    EXPECT_EQ(b.getLanePort(7), "");
}

TEST(State, DestroyedBeforeThePortsArriveIsHarmless)
{
    VelmoraProcessor a;
    a.setLanePort(0, "x");
    const auto saved = stateOf(a);
    {
        VelmoraProcessor b;
        ASSERT_TRUE(b.restoreState(saved.getData(), int(saved.getSize())));
    }
    // The port message queued by b's restore runs after b is gone. The test passes if it does not
    // crash.
    testing_support::drainMessages();
    SUCCEED();
}

TEST(State, HostileBlobsAreRejectedQuicklyAndChangeNothing)
{
    // The blob's own layout (magic, length, text) written by hand, so the text can be anything.
    const auto blobOf = [](const std::string& xml) {
        juce::MemoryOutputStream out;
        out.writeInt(0x21324356);
        // The length counts the terminating NUL, which is written as well.
        out.writeInt(int(xml.size() + 1));
        out.write(xml.c_str(), xml.size() + 1);
        return out.getMemoryBlock();
    };
    VelmoraProcessor valid;
    valid.setValue(Global::tempo, 91);
    juce::MemoryBlock saved;
    valid.getStateInformation(saved);
    const std::string validXml(static_cast<const char*>(saved.getData()) + 8, saved.getSize() - 9);
    // Inserts the text right after the first occurrence of `what` in the valid XML.
    const auto withFirst = [&validXml](const std::string& what, const std::string& insert) {
        auto xml = validXml;
        xml.insert(xml.find(what) + what.size(), insert);
        return xml;
    };

    std::string manyReferences;
    // A million five-character references, about 5 MB inside a single attribute.
    for (int i = 0; i < 1000000; ++i)
        manyReferences += "&amp;";
    // Three documents that parse to something large or deep. The first is 300 000 spaces followed
    // by 100 000 nested elements; the last holds a 17 MiB comment.
    const std::string cases[] = {
        // Nested once per level, 100 000 levels deep.
        std::string(100000 * 3, ' ').replace(0, 0, "") +
            [] {
                std::string deep;
                for (int i = 0; i < 100000; ++i)
                    deep += "<a>";
                for (int i = 0; i < 100000; ++i)
                    deep += "</a>";
                return deep;
            }(),
        // A valid state whose ports hold a million character references.
        withFirst("ports=\"", manyReferences),
        // A valid state padded past 16 MB.
        withFirst("?>", "<!--" + std::string(17 << 20, 'x') + "-->"),
    };
    for (const auto& xml : cases)
    {
        VelmoraProcessor p;
        p.setValue(Global::tempo, 77);
        const auto blob = blobOf(xml);
        // The size is printed on failure, since the XML itself is too large to show.
        EXPECT_FALSE(p.restoreState(blob.getData(), int(blob.getSize()))) << xml.size();
        EXPECT_EQ(p.getValue(Global::tempo), 77);
    }
    VelmoraProcessor p;
    // The same layout with valid XML is accepted, so the rejections above come from the content,
    // not from how the blob is framed.
    const auto blob = blobOf(validXml);
    EXPECT_TRUE(p.restoreState(blob.getData(), int(blob.getSize())));
    EXPECT_EQ(p.getValue(Global::tempo), 91) << "the hand-made layout is a real blob";
}
