#include "connections/capture.h"

#include "connections/midi_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace qd::vel::capture
{
const char* const nothingYet = "Nothing to capture yet: press Play first";

namespace
{
Result failure(const juce::File& target, const juce::String& reason)
{
    return { std::nullopt, "Could not write " + target.getFullPathName()
                               + (reason.isNotEmpty() ? ": " + reason : juce::String()) };
}
/** Writes `size` bytes into a new file through a 16 KiB buffer; false with the system's reason
    when any step fails, a short write included (a full disk, a size limit). */
bool writeWhole(const juce::File& file, const void* data, size_t size, juce::String& reason)
{
    std::FILE* out = std::fopen(file.getFullPathName().toRawUTF8(), "wb");
    if (out == nullptr)
    {
        reason = std::strerror(errno);
        return false;
    }
    std::setvbuf(out, nullptr, _IOFBF, 16384);
    errno = 0;
    bool ok = std::fwrite(data, 1, size, out) == size && std::fflush(out) == 0;
    int error = errno;
    if (std::fclose(out) != 0 && ok)
    {
        ok = false;
        error = errno;
    }
    if (!ok)
        reason = error != 0 ? std::strerror(error) : "the file was written only in part";
    return ok;
}
} // namespace

juce::File defaultFolder()
{
    return juce::File::getSpecialLocation(juce::File::userMusicDirectory).getChildFile("Velmora");
}

juce::File freeFileName(const juce::File& folder, juce::Time now)
{
    return folder.getNonexistentChildFile("Velmora " + now.formatted("%Y-%m-%d %H.%M"), ".mid",
                                          true);
}

juce::MidiFile buildFile(const std::vector<qd::vel::CaptureNote>& notes, int minutes, double bpm)
{
    if (!(bpm > 0) || !std::isfinite(bpm))
        bpm = 60;
    // The span ends at the latest onset, not at the present: after a pause the last minute
    // is still the last minute that was played.
    double latest = 0;
    for (const auto& note : notes)
        latest = std::max(latest, note.onBeat);
    const double start = latest - double(minutes) * bpm;
    double origin = latest;
    for (const auto& note : notes)
        if (note.onBeat >= start)
            origin = std::min(origin, note.onBeat);

    MidiFileBuilder file(bpm);
    const auto tick = [origin](double beat) {
        return double(std::llround((beat - origin) * MidiFileBuilder::ticksPerBeat));
    };
    for (const auto& note : notes)
    {
        if (note.onBeat < start || note.channel < 1 || note.channel > 16)
            continue;
        const int c = note.channel - 1;
        const auto pitch = juce::uint8(note.pitch & 0x7F);
        const double length = std::max(0.0, double(note.length));
        file.add(tick(note.onBeat), juce::uint8(0x90 + c), pitch,
                 juce::uint8(std::min<int>(note.velocity, 127)));
        file.add(tick(note.onBeat + length), juce::uint8(0x80 + c), pitch, 0);
    }
    return file.build(true);
}

Result exportTo(const juce::File& folder, const std::vector<qd::vel::CaptureNote>& notes,
                int minutes, double bpm, juce::Time now)
{
    if (minutes <= 0)
        return {};
    if (notes.empty())
        return { std::nullopt, nothingYet };

    juce::MemoryOutputStream bytes;
    buildFile(notes, minutes, bpm).writeTo(bytes, 1);

    const auto created = folder.createDirectory();
    const auto target = freeFileName(folder, now);
    if (created.failed())
        return failure(target, created.getErrorMessage());

    // Written beside its place under a hidden name and moved there whole, so the folder never
    // shows a partial capture, not even while it is being written.
    const auto temp = folder.getChildFile("." + target.getFileName() + ".part");
    juce::String reason;
    bool written = writeWhole(temp, bytes.getData(), bytes.getDataSize(), reason);
    if (written
        && std::rename(temp.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8())
               != 0)
    {
        written = false;
        reason = std::strerror(errno);
    }
    if (!written)
    {
        temp.deleteFile();
        return failure(target, reason);
    }
    return { target, "Saved " + target.getFullPathName() };
}
} // namespace qd::vel::capture
