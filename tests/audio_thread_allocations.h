#pragma once
// Counts every heap allocation made on one thread while counting is switched on, and remembers
// where each came from. Counted at the C allocator, not at operator new: the framework's
// containers (MidiBuffer, Array) grow with realloc, which operator new never sees.
//
// Each allocation keeps its call stack, so that a test hosting a plug-in binary can tell the
// plug-in's allocations (the innermost caller in the plug-in's shared object) from its own
// hosting code's.

#include <cstddef>
#include <string>
#include <vector>

namespace audio_thread_allocations
{
enum class Owner
{
    host,   // the test program, including the framework's hosting classes compiled into it
    plugin, // the loaded shared object whose file name was given
    other,  // no frame in either (the C or C++ runtime on its own)
};

struct Allocation
{
    std::size_t bytes = 0;
    bool grown = false; // a realloc: an existing block made larger
    long block = 0;     // the block index the counting thread had set
    Owner owner = Owner::other;
    std::string callers; // "file+0xoffset" of the innermost callers, for addr2line
};

/** Call once on the main thread before anything is counted: the unwinder loads itself on its
    first use, and that must not happen inside the allocator. */
void prepare();

/** Switches counting on or off for the calling thread. */
void countOnThisThread(bool on);

/** The block index stored with the allocations that follow; the counting thread only. */
void setBlock(long block);

/** Forgets everything counted; only while no thread counts. */
void reset();

/** Everything counted since the last reset, each attributed to the host or to the shared object
    whose path contains `pluginFileName`; only while no thread counts. */
std::vector<Allocation> collect(const std::string& pluginFileName);

/** How many allocations were counted, including those beyond the records kept. */
long total();
} // namespace audio_thread_allocations
