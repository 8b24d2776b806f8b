// The checks that keep hostile preset files and state blobs away from the framework's parsers,
// at their limits.
#include "plugin/input_checks.h"

#include <gtest/gtest.h>

using namespace qd::vel;

using namespace input_checks;

namespace
{
// Concatenates n copies of s. When n is 0 the result is empty.
std::string repeat(const std::string& s, size_t n)
{
    std::string result;
    for (size_t i = 0; i < n; ++i)
        result += s;
    return result;
}

// A text counts as accepted when the check reports an empty problem string.
bool jsonAccepted(const std::string& text)
{
    return problemWithJson(text.data(), text.size()).empty();
}

bool xmlAccepted(const std::string& text)
{
    return problemWithXml(text.data(), text.size()).empty();
}
} // namespace

TEST(InputChecks, JsonLimits)
{
    struct Case
    {
        const char* what;
        std::string text;
        bool accepted;
    };
    // Builds an object with n keys named k0 to k(n-1), each with the value 1. For example, keys(2)
    // is {"k0":1,"k1":1}.
    const auto keys = [](size_t n) {
        std::string text = "{";
        for (size_t i = 0; i < n; ++i)
            text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
        return text + "}";
    };
    // The limits below: 32 levels of nesting pass and 33 fail, 1024 keys pass and 1025 fail, and
    // an integer of 18 digits passes while 19 fail. Brackets, quotes and digits inside strings do
    // not count, and an escaped quote does not end a string. Long fractions and exponents pass.
    // Text cut off in the middle of a number or a string fails. The last case wraps maxPresetBytes
    // of content in 8 more bytes, so the total is over the limit.
    const Case cases[] = {
        { "a preset", R"({"name":"A","params":{"tempo":72.5,"seed":42}})", true },
        { "32 levels", repeat("[", 32) + repeat("]", 32), true },
        { "33 levels", repeat("[", 33) + repeat("]", 33), false },
        { "brackets inside a string", "{\"n\":\"" + repeat("[", 100) + "\"}", true },
        { "an escaped quote in a string", R"({"n":"a\"[[[[","m":1})", true },
        { "1024 keys", keys(1024), true },
        { "1025 keys", keys(1025), false },
        { "18 digits", R"({"seed":123456789012345678})", true },
        { "19 digits", R"({"seed":1234567890123456789})", false },
        { "long digits in a string", R"({"n":"123456789012345678901234"})", true },
        { "cut short", R"({"name":"T","params":{"tempo":7)", false },
        { "cut short in a string", R"({"name":"T)", false },
        { "a long fraction", R"({"x":0.1234567890123456789012})", true },
        { "a long exponent", R"({"x":1e1234567890123456789})", true },
        { "over the size limit", "{\"p\":\"" + std::string(maxPresetBytes, 'x') + "\"}", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonAccepted(c.text), c.accepted) << c.what;
}

TEST(InputChecks, XmlLimits)
{
    struct Case
    {
        const char* what;
        std::string text;
        bool accepted;
    };
    // Depth counts open tags, and self-closing tags do not add to it. The element count includes
    // the root, so 4095 children plus the root is exactly 4096. Attributes: the root's 4 plus 4 on
    // each of the 4095 children is 16384. The y='=' value has single quotes and an equals sign
    // inside, so counting has to follow the quoting. References are counted in attribute values
    // and in text. Comments, CDATA and quoted '>' do not open or close tags. The \? escapes keep
    // the three question marks from turning into a trigraph.
    const Case cases[] = {
        { "a state", R"(<?xml version="1.0"?><Velmora a="1"><PARAM id="x" value="1"/></Velmora>)",
          true },
        { "64 levels", repeat("<a>", 64) + repeat("</a>", 64), true },
        { "65 levels", repeat("<a>", 65) + repeat("</a>", 65), false },
        { "self-closing tags do not nest", "<r>" + repeat("<a/>", 1000) + "</r>", true },
        { "4096 elements", "<r>" + repeat("<a/>", 4095) + "</r>", true },
        { "4097 elements", "<r>" + repeat("<a/>", 4096) + "</r>", false },
        { "16384 attributes",
          "<r a=\"1\" b=\"1\" c=\"1\" d=\"1\">" + repeat("<a x=\"1\" y='=' z=\"2\" w=\"3\"/>", 4095)
              + "</r>",
          true },
        { "16385 attributes",
          "<r a=\"1\" b=\"1\" c=\"1\" d=\"1\" e=\"1\">"
              + repeat("<a x=\"1\" y='=' z=\"2\" w=\"3\"/>", 4095) + "</r>",
          false },
        { "tags inside a comment", "<r><!--" + repeat("<a>", 100) + "--></r>", true },
        { "tags inside CDATA", "<r><![CDATA[" + repeat("<a>", 100) + "]]></r>", true },
        { "a '>' inside an attribute", "<r a=\"x>y\">" + repeat("<a/>", 3) + "</r>", true },
        { "65536 references", "<r a=\"" + repeat("&amp;", 65536) + "\"/>", true },
        { "65537 references", "<r a=\"" + repeat("&amp;", 65537) + "\"/>", false },
        { "references in text", "<r>" + repeat("&lt;", 65537) + "</r>", false },
        { "over 16 MB", "<r>" + std::string(maxStateBytes, 'x') + "</r>", false },
        { "a processing instruction among the elements", "<r><a/><?\?\?>x</r>", false },
        { "a declaration other than the first", "<r><!DOCTYPE x></r>", false },
        { "a '<' inside an attribute value", "<r a=\"x<?\?\?>y\"/>", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(xmlAccepted(c.text), c.accepted) << c.what;
}

// Only strict UTF-8 reaches the framework's strings: it lets overlong forms through its own
// check, then counts their bytes wrongly and reads past the end of the string.
TEST(InputChecks, StrictUtf8)
{
    // Empty input is valid. The overlong forms, surrogates, code points above the highest one, the
    // lead byte F5, lone continuation bytes and sequences cut short, either by the end or by an
    // ASCII byte, must all be rejected.
    const struct
    {
        const char* name;
        std::string bytes;
        bool valid;
    } cases[] = {
        { "ASCII", "tempo=72", true },
        { "empty", "", true },
        { "two, three and four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", true },
        { "the highest code point", "\xf4\x8f\xbf\xbf", true },
        { "the highest code point below the surrogates", "\xed\x9f\xbf", true },
        { "an overlong two-byte form", "a\xc0\x9a", false },
        { "an overlong slash", "\xc1\xaf", false },
        { "an overlong three-byte form", "\xe0\x80\xaf", false },
        { "an overlong four-byte form", "\xf0\x8f\xbf\xbf", false },
        { "a surrogate", "\xed\xa0\x80", false },
        { "above U+10FFFF", "\xf4\x90\x80\x80", false },
        { "a lead byte F5", "\xf5\x80\x80\x80", false },
        { "a lone continuation byte", "\x80", false },
        { "a sequence cut short by the end", "ok\xe2\x82", false },
        { "a sequence cut short by ASCII", "\xe2\x82z", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(input_checks::isStrictUtf8(c.bytes.data(), c.bytes.size()), c.valid) << c.name;
}
