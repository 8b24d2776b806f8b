#pragma once

// The entry points of the fuzz targets. Each takes any bytes and must neither crash, hang nor
// leak; the fuzzers call them with libFuzzer, and the normal tests replay the seeds and every
// input a fuzzer ever found a fault with.

#include <cstddef>
#include <cstdint>

/** A state blob restored into an instance. */
int fuzzStateRestore(const uint8_t* data, size_t size);
/** A user preset file read and turned into parameter values. */
int fuzzPresetFile(const uint8_t* data, size_t size);
/** A command line of the render tool, its arguments separated by NUL bytes. */
int fuzzRenderArguments(const uint8_t* data, size_t size);

/** Ends the instance the state target keeps between inputs (libFuzzer never does; the replay
    test does before the framework shuts down). */
void fuzzTargetsRelease();
