#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace qd::vel
{
/** A file that others may read appears whole or not at all. Every output goes through this:
    renders, captures, saved states and presets, the editor's pictures.

    A regular target (or a new one) is written into a temporary file created exclusively, with
    an unpredictable name, in the target's own folder; every write and the close are checked,
    the data is flushed to the disk and only then renamed into place. On any failure, or when
    the object is destroyed before `commit`, the temporary file is removed and an existing
    target stays as it was. A target that is a device or a FIFO (or a link to one) is written
    straight through, never renamed over, and "-" is the standard output. A symbolic link to a
    regular file keeps pointing where it did: its target is replaced.

    Threads: one object belongs to one thread at a time (never the audio thread: it writes to
    disks). `removeTemporaries` may be called from a signal handler. */
class OutputFile
{
public:
    /** Opens `path` for writing; check `isOpen`, and `error` for why not. */
    explicit OutputFile(const std::string& path);
    /** Removes the temporary file unless it was committed. */
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool isOpen() const { return fd >= 0; }
    /** The file being written into is the target itself (a device, a FIFO, the standard
        output): it can be neither rewound nor renamed. */
    bool writesThrough() const { return temporary.empty(); }
    /** Appends bytes; false, with the reason kept, once any write failed. */
    bool write(const void* data, size_t size);
    bool write(const std::string& text) { return write(text.data(), text.size()); }
    /** Writes bytes at a place in the file, beyond its end or over what is there, for writers
        that come back to complete a header. Only a file that does not write through; false,
        with the reason kept, once any write failed. */
    bool writeAt(const void* data, size_t size, unsigned long long offset);
    /** Reads back up to `size` bytes from a place in the file; the number read, or -1. Only a
        file that does not write through. */
    long long readAt(void* data, size_t size, unsigned long long offset) const;
    /** Flushes, closes and moves the file into place, replacing the target. */
    bool commit();
    /** Flushes, closes and moves the file into place only if no file of the target's name
        exists by then; false with `nameTaken` set when one does (try another name: nothing of
        this file is left). */
    bool commitAsNew(const std::string& newPath, bool& nameTaken);
    /** Gives up: the temporary file goes, the target stays as it was. */
    void discard();
    /** Gives up because of what the writer met elsewhere (what it copies could not be read):
        as `discard`, with `error` saying why. Returns false. */
    bool fail(const std::string& reason);

    /** "Could not write <path>: <reason>" for the last failure, or empty. */
    const std::string& error() const { return failure; }
    /** Why the last failure happened (the system's words), or empty. */
    const std::string& reason() const { return cause; }
    /** The path as the caller gave it. */
    const std::string& path() const { return target; }

    /** Deletes the temporary file of every object still writing. Async-signal-safe: for a
        handler of SIGINT or SIGTERM, before the process ends. */
    static void removeTemporaries();

private:
    void openRegular(const std::string& finalPath);
    /** Every byte at `offset`, or at the end of what was written for an offset below 0. */
    bool writeAll(const void* data, size_t size, long long offset);
    bool finish();

    std::string target;
    std::string destination; // where the temporary file goes: the target, links resolved
    std::string temporary;
    std::string failure;
    std::string cause;
    int fd = -1;
    bool ownsDescriptor = true;
    int slot = -1;
};
} // namespace qd::vel
