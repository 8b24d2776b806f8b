#include "connections/output_file.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qd::vel
{
namespace
{
/** The temporary files being written, for a signal handler: fixed storage, so the handler
    touches no allocator and no lock. A slot is taken by compare-and-swap. */
constexpr int maxTemporaries = 64;
struct TemporaryRegistry
{
    std::array<std::atomic<bool>, maxTemporaries> used{};
    std::array<std::array<char, PATH_MAX + 1>, maxTemporaries> paths{};
};
TemporaryRegistry& registry()
{
    static TemporaryRegistry r;
    return r;
}

int registerTemporary(const std::string& path)
{
    if (path.size() > PATH_MAX)
        return -1;
    auto& r = registry();
    for (int i = 0; i < maxTemporaries; ++i)
    {
        bool expected = false;
        if (r.used[size_t(i)].load() || !r.used[size_t(i)].compare_exchange_strong(expected, true))
            continue;
        std::memcpy(r.paths[size_t(i)].data(), path.c_str(), path.size() + 1);
        return i;
    }
    return -1; // unregistered: removed by its owner, only a signal would leave it behind
}

void unregisterTemporary(int slot)
{
    if (slot >= 0)
        registry().used[size_t(slot)].store(false);
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/** The path a regular target is really written at: a symbolic link is followed to its final
    target, so the link itself stays. */
std::string resolveLinks(const std::string& path)
{
    std::string current = path;
    for (int hops = 0; hops < 32; ++hops)
    {
        struct stat info
        {
        };
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return current;
        std::array<char, PATH_MAX + 1> link{};
        const auto length = ::readlink(current.c_str(), link.data(), PATH_MAX);
        if (length <= 0)
            return current;
        const std::string next(link.data(), size_t(length));
        current = next.front() == '/' ? next : folderOf(current) + "/" + next;
    }
    return current;
}

/** The process's file creation mask, read without changing it (umask() would change it for a
    moment for every thread). */
mode_t creationMask()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    unsigned mask = 022;
    if (status != nullptr)
    {
        char line[256];
        while (std::fgets(line, sizeof(line), status) != nullptr)
            if (std::sscanf(line, "Umask: %o", &mask) == 1)
                break;
        std::fclose(status);
    }
    return mode_t(mask);
}

bool renameNoReplace(const char* from, const char* to, int& error)
{
    // A hard link cannot replace an existing name: the new name is claimed atomically.
    if (::link(from, to) == 0)
    {
        ::unlink(from);
        return true;
    }
    error = errno;
    return false;
}
} // namespace

OutputFile::OutputFile(const std::string& path) : target(path)
{
    if (path.empty())
    {
        fail("no file name given");
        return;
    }
    if (path == "-")
    {
        fd = STDOUT_FILENO;
        ownsDescriptor = false;
        return;
    }
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
    {
        if (S_ISDIR(info.st_mode))
        {
            fail("it is a folder");
            return;
        }
        // A device or a FIFO (or a link to one): written through, never renamed over.
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            fail(std::strerror(errno));
        return;
    }
    openRegular(resolveLinks(path));
}

void OutputFile::openRegular(const std::string& finalPath)
{
    destination = finalPath;
    std::string pattern = folderOf(finalPath) + "/." + nameOf(finalPath) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
    {
        fail(std::strerror(errno));
        return;
    }
    temporary = name.data();
    slot = registerTemporary(temporary);
    // mkostemp makes the file private: the finished file keeps the permissions of the one it
    // replaces, or gets those of a newly created one.
    struct stat existing
    {
    };
    ::fchmod(fd, ::stat(destination.c_str(), &existing) == 0 ? existing.st_mode & 07777
                                                             : 0666 & ~creationMask());
}

OutputFile::~OutputFile()
{
    discard();
}

bool OutputFile::write(const void* data, size_t size)
{
    return fd >= 0 && writeAll(data, size, -1);
}

bool OutputFile::writeAt(const void* data, size_t size, unsigned long long offset)
{
    if (fd < 0)
        return false;
    if (writesThrough())
        return fail("it cannot be rewound");
    return writeAll(data, size, (long long)offset);
}

bool OutputFile::writeAll(const void* data, size_t size, long long offset)
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0)
    {
        const auto written =
            offset < 0 ? ::write(fd, bytes, size) : ::pwrite(fd, bytes, size, off_t(offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return fail(written < 0 ? std::strerror(errno) : "the disk took nothing more");
        bytes += written;
        size -= size_t(written);
        offset += offset < 0 ? 0 : written;
    }
    return true;
}

long long OutputFile::readAt(void* data, size_t size, unsigned long long offset) const
{
    if (fd < 0 || writesThrough())
        return -1;
    for (;;)
    {
        const auto got = ::pread(fd, data, size, off_t(offset));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

bool OutputFile::finish()
{
    if (fd < 0)
        return false;
    // The data on the disk before the name: a crash never leaves a renamed but empty file.
    if (!writesThrough() && ::fsync(fd) != 0)
        return fail(std::strerror(errno));
    const int descriptor = fd;
    fd = -1;
    if (ownsDescriptor && ::close(descriptor) != 0)
        return fail(std::strerror(errno));
    return true;
}

bool OutputFile::commit()
{
    if (!finish())
        return false;
    if (writesThrough())
        return true;
    if (::rename(temporary.c_str(), destination.c_str()) != 0)
        return fail(std::strerror(errno));
    unregisterTemporary(slot);
    slot = -1;
    temporary.clear();
    return true;
}

bool OutputFile::commitAsNew(const std::string& newPath, bool& nameTaken)
{
    nameTaken = false;
    if (writesThrough())
        return fail("a new file cannot be claimed here");
    if (fd >= 0 && !finish())
        return false;
    int error = 0;
    if (!renameNoReplace(temporary.c_str(), newPath.c_str(), error))
    {
        nameTaken = error == EEXIST;
        if (!nameTaken)
            return fail(std::strerror(error));
        return false; // the temporary file stays for the next name
    }
    target = newPath;
    unregisterTemporary(slot);
    slot = -1;
    temporary.clear();
    return true;
}

void OutputFile::discard()
{
    if (fd >= 0 && ownsDescriptor)
        ::close(fd);
    fd = -1;
    if (!temporary.empty())
    {
        ::unlink(temporary.c_str());
        temporary.clear();
    }
    unregisterTemporary(slot);
    slot = -1;
}

bool OutputFile::fail(const std::string& reason)
{
    if (failure.empty())
    {
        failure = "Could not write " + target + ": " + reason;
        cause = reason;
    }
    discard();
    return false;
}

void OutputFile::removeTemporaries()
{
    auto& r = registry();
    for (int i = 0; i < maxTemporaries; ++i)
        if (r.used[size_t(i)].load())
            ::unlink(r.paths[size_t(i)].data());
}
} // namespace qd::vel
