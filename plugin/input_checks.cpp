#include "plugin/input_checks.h"

#include <cctype>
#include <cstring>

namespace qd::vel::input_checks
{
bool isStrictUtf8(const char* text, size_t size)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < size;)
    {
        const unsigned char lead = bytes[i];
        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        // The length of the sequence and the range of its second byte, which is where overlong
        // forms, surrogates and values above U+10FFFF show.
        size_t length = 0;
        unsigned char low = 0x80, high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf)
            length = 2;
        else if (lead == 0xe0)
            length = 3, low = 0xa0;
        else if (lead == 0xed)
            length = 3, high = 0x9f;
        else if (lead >= 0xe1 && lead <= 0xef)
            length = 3;
        else if (lead == 0xf0)
            length = 4, low = 0x90;
        else if (lead >= 0xf1 && lead <= 0xf3)
            length = 4;
        else if (lead == 0xf4)
            length = 4, high = 0x8f;
        else
            return false;
        if (size - i < length || bytes[i + 1] < low || bytes[i + 1] > high)
            return false;
        for (size_t k = 2; k < length; ++k)
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xbf)
                return false;
        i += length;
    }
    return true;
}

std::string problemWithJson(const char* text, size_t size)
{
    if (size > maxPresetBytes)
        return "larger than " + std::to_string(maxPresetBytes >> 10) + " KB";
    int depth = 0;
    size_t keys = 0;
    int digits = 0;
    bool inString = false;
    for (size_t i = 0; i < size; ++i)
    {
        const char c = text[i];
        if (inString)
        {
            if (c == '\\')
                ++i; // the escaped character cannot end the string
            else if (c == '"')
                inString = false;
            continue;
        }
        // An integer literal: a run of digits not preceded by '.', 'e' or 'E' starts one; the
        // framework reads it into a 64-bit integer, which longer runs overflow.
        if (std::isdigit(static_cast<unsigned char>(c)))
        {
            if (digits == 0 && i > 0 && std::strchr(".eE", text[i - 1]) != nullptr)
                digits = -1; // a fraction or an exponent: read as a double
            if (digits >= 0 && ++digits > maxIntegerDigits)
                return "a number with more than " + std::to_string(maxIntegerDigits) + " digits";
            continue;
        }
        digits = 0;
        switch (c)
        {
            case '"': inString = true; break;
            case '{':
            case '[':
                if (++depth > maxPresetDepth)
                    return "nested deeper than " + std::to_string(maxPresetDepth) + " levels";
                break;
            case '}':
            case ']': --depth; break;
            case ':':
                if (++keys > maxPresetKeys)
                    return "more than " + std::to_string(maxPresetKeys) + " keys";
                break;
            default: break;
        }
    }
    if (depth != 0 || inString)
        return "cut short"; // the framework's reader would take what it has for the whole
    return {};
}

namespace
{
/** Position just after `end` at or after `from`, or `size` if it never comes. */
size_t skipPast(const char* text, size_t size, size_t from, const char* end)
{
    const size_t length = std::strlen(end);
    for (size_t i = from; i + length <= size; ++i)
        if (std::memcmp(text + i, end, length) == 0)
            return i + length;
    return size;
}
} // namespace

std::string problemWithXml(const char* text, size_t size)
{
    if (size > maxStateBytes)
        return "larger than " + std::to_string(maxStateBytes >> 20) + " MB";
    int depth = 0;
    size_t entities = 0;
    size_t elements = 0;
    size_t attributes = 0;
    for (size_t i = 0; i < size; ++i)
    {
        if (text[i] == '&' && ++entities > maxStateEntities)
            return "more than " + std::to_string(maxStateEntities) + " character references";
        if (text[i] != '<')
            continue;
        const char* rest = text + i;
        const size_t left = size - i;
        if (left >= 4 && std::memcmp(rest, "<!--", 4) == 0)
            i = skipPast(text, size, i + 4, "-->") - 1;
        else if (left >= 9 && std::memcmp(rest, "<![CDATA[", 9) == 0)
            i = skipPast(text, size, i + 9, "]]>") - 1;
        else if (left >= 2 && (rest[1] == '?' || rest[1] == '!'))
        {
            // Only the declaration that opens a document: the framework's parser can loop
            // forever on a processing instruction or other markup among the elements.
            if (rest[1] == '!' || depth > 0 || i > 3)
                return "markup other than elements, comments and text";
            i = skipPast(text, size, i + 2, ">") - 1;
        }
        else if (left >= 2 && rest[1] == '/')
        {
            --depth;
            i = skipPast(text, size, i + 2, ">") - 1;
        }
        else
        {
            // An opening tag: find its end outside quoted attribute values.
            char quote = 0;
            size_t j = i + 1;
            for (; j < size; ++j)
            {
                const char c = text[j];
                if (c == '&' && ++entities > maxStateEntities)
                    return "more than " + std::to_string(maxStateEntities)
                           + " character references";
                if (quote != 0 && c == '<')
                    return "a '<' inside an attribute value"; // not XML, and parsers differ on it
                if (quote != 0)
                    quote = c == quote ? 0 : quote;
                else if (c == '"' || c == '\'')
                    quote = c;
                else if (c == '>')
                    break;
                else if (c == '=' && ++attributes > maxStateAttributes)
                    return "more than " + std::to_string(maxStateAttributes) + " attributes";
            }
            if (++elements > maxStateElements)
                return "more than " + std::to_string(maxStateElements) + " elements";
            const bool selfClosing = j < size && j > i + 1 && text[j - 1] == '/';
            if (!selfClosing && ++depth > maxStateDepth)
                return "nested deeper than " + std::to_string(maxStateDepth) + " levels";
            i = j;
        }
    }
    return {};
}
} // namespace qd::vel::input_checks
