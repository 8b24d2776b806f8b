#pragma once

// Checks made on a preset file or a state blob before the framework's parsers see it. Those
// parsers recurse once per level of nesting (a deep enough input overflows the stack), slow down
// with the square of some inputs (many keys in one object, many character entities in one
// attribute) and overflow on integers too long for 64 bits. Every check here costs time in
// proportion to the input's size, so a hostile file costs no more than its length.

#include <cstddef>
#include <string>

namespace qd::vel::input_checks
{
constexpr size_t maxStateBytes = 16u << 20;
constexpr int maxStateDepth = 64;
constexpr size_t maxStateEntities = 65536;
/** A state holds one element per parameter and a few more: counted before any tree is built. */
constexpr size_t maxStateElements = 4096;
/** A state holds two attributes an element. The framework keeps every attribute name in one
    sorted pool, where each new name costs time in proportion to the names before it: many
    distinct names cost the square of their number. */
constexpr size_t maxStateAttributes = 16384;

/** A preset holds at most a few hundred settings: some 10 KB, far below these bounds. */
constexpr size_t maxPresetBytes = 64u << 10;
constexpr int maxPresetDepth = 32;
constexpr size_t maxPresetKeys = 1024;
constexpr int maxIntegerDigits = 18;

/** True when the bytes are UTF-8 in its strict form: no overlong encodings, no surrogates,
    nothing above U+10FFFF, no sequence cut short. The framework's own check lets overlong forms
    through, and its strings then count their bytes wrongly and read past their end. Any
    thread. */
bool isStrictUtf8(const char* text, size_t size);

/** Why this JSON text would not be read, or an empty text when it may be parsed. Any thread. */
std::string problemWithJson(const char* text, size_t size);

/** Why this XML text would not be read, or an empty text when it may be parsed. Any thread. */
std::string problemWithXml(const char* text, size_t size);
} // namespace qd::vel::input_checks
