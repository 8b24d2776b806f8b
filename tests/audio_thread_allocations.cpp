// glibc only: the allocator entry points of the C library are replaced for the whole program
// and forward to glibc's own; under a sanitizer, whose allocator must stay in charge, the
// sanitizer's allocation hook is used instead.
#include "tests/audio_thread_allocations.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)                            \
    || __has_feature(memory_sanitizer)
#define VELMORA_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SANITIZER_ALLOCATOR 1
#endif

namespace audio_thread_allocations
{
namespace
{
constexpr int maxFrames = 48;
constexpr int maxRecords = 1024;

struct Record
{
    std::size_t bytes;
    bool grown;
    long block;
    int depth;
    void* frames[maxFrames];
};

Record records[maxRecords];
std::atomic<long> counted{ 0 };
thread_local bool counting = false;
thread_local bool inside = false; // the unwinder may allocate: never count ourselves
thread_local long currentBlock = 0;

// Kept out of line so that every stack has the same two frames on top: this function and the
// allocator entry point (or the sanitizer's hook) that called it.
__attribute__((noinline)) void note(std::size_t bytes, bool grown)
{
    if (!counting || inside)
        return;
    inside = true;
    const long i = counted.fetch_add(1, std::memory_order_relaxed);
    if (i < maxRecords)
    {
        Record& r = records[i];
        r.bytes = bytes;
        r.grown = grown;
        r.block = currentBlock;
        r.depth = backtrace(r.frames, maxFrames);
    }
    inside = false;
}

constexpr int ownFrames = 2;

const void* programBase()
{
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&programBase), &info);
    return info.dli_fbase;
}
} // namespace

void prepare()
{
    void* frames[4];
    backtrace(frames, 4);
}

void countOnThisThread(bool on)
{
    counting = on;
}

void setBlock(long block)
{
    currentBlock = block;
}

void reset()
{
    counted = 0;
}

long total()
{
    return counted.load();
}

std::vector<Allocation> collect(const std::string& pluginFileName)
{
    std::vector<Allocation> result;
    const void* program = programBase();
    const long n = counted.load() < maxRecords ? counted.load() : long(maxRecords);
    for (long i = 0; i < n; ++i)
    {
        const Record& r = records[i];
        Allocation a;
        a.bytes = r.bytes;
        a.grown = r.grown;
        a.block = r.block;
        // The innermost caller that is code of the program or of the plug-in decides; frames in
        // the C and C++ runtimes (operator new, strdup) are passed over.
        for (int f = ownFrames; f < r.depth; ++f)
        {
            Dl_info info{};
            if (dladdr(r.frames[f], &info) == 0)
                continue;
            if (f < ownFrames + 8)
            {
                char where[64];
                std::snprintf(
                    where, sizeof where, "+0x%lx ",
                    static_cast<unsigned long>(static_cast<const char*>(r.frames[f])
                                               - static_cast<const char*>(info.dli_fbase)));
                const char* slash = info.dli_fname ? std::strrchr(info.dli_fname, '/') : nullptr;
                a.callers += (slash ? slash + 1 : "?") + std::string(where);
            }
            if (a.owner != Owner::other)
                continue;
            if (info.dli_fbase == program)
                a.owner = Owner::host;
            else if (info.dli_fname != nullptr
                     && std::strstr(info.dli_fname, pluginFileName.c_str()) != nullptr)
                a.owner = Owner::plugin;
        }
        result.push_back(a);
    }
    return result;
}
} // namespace audio_thread_allocations

#if VELMORA_SANITIZER_ALLOCATOR

extern "C" __attribute__((noinline)) void __sanitizer_malloc_hook(const volatile void*,
                                                                  std::size_t size)
{
    audio_thread_allocations::note(size, false);
}

#else

extern "C"
{
    void* __libc_malloc(std::size_t);
    void* __libc_calloc(std::size_t, std::size_t);
    void* __libc_realloc(void*, std::size_t);
    void* __libc_memalign(std::size_t, std::size_t);

    __attribute__((noinline)) void* malloc(std::size_t size) noexcept
    {
        audio_thread_allocations::note(size, false);
        return __libc_malloc(size);
    }

    __attribute__((noinline)) void* calloc(std::size_t count, std::size_t size) noexcept
    {
        audio_thread_allocations::note(count * size, false);
        return __libc_calloc(count, size);
    }

    __attribute__((noinline)) void* realloc(void* block, std::size_t size) noexcept
    {
        audio_thread_allocations::note(size, block != nullptr);
        return __libc_realloc(block, size);
    }

    __attribute__((noinline)) void* memalign(std::size_t alignment, std::size_t size) noexcept
    {
        audio_thread_allocations::note(size, false);
        return __libc_memalign(alignment, size);
    }

    __attribute__((noinline)) void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
    {
        audio_thread_allocations::note(size, false);
        return __libc_memalign(alignment, size);
    }

    __attribute__((noinline)) int posix_memalign(void** out, std::size_t alignment,
                                                 std::size_t size) noexcept
    {
        audio_thread_allocations::note(size, false);
        void* p = __libc_memalign(alignment, size);
        if (p == nullptr)
            return ENOMEM;
        *out = p;
        return 0;
    }
}

#endif
