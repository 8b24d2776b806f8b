#include "connections/capture.h"

#include "connections/midi_file.h"
#include "connections/output_file.h"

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
Result failure(const juce::String& message)
{
    return { std::nullopt, message };
}
} // namespace

juce::File defaultFolder()
{
    return juce::File::getSpecialLocation(juce::File::userMusicDirectory).getChildFile("Velmora");
}

juce::File numberedName(const juce::File& folder, juce::Time now, int number)
{
    const auto stem = "Velmora " + now.formatted("%Y-%m-%d %H.%M");
    return folder.getChildFile(stem + (number > 1 ? "(" + juce::String(number) + ")" : "")
                               + ".mid");
}

std::vector<MidiFileEvent> fileEvents(const std::vector<CaptureNote>& notes, int minutes,
                                      double bpm)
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

    const auto tick = [origin](double beat) {
        return int64_t(std::llround((beat - origin) * MidiFileWriter::ticksPerBeat));
    };
    std::vector<MidiFileEvent> events;
    for (const auto& note : notes)
    {
        if (note.onBeat < start || note.channel < 1 || note.channel > 16)
            continue;
        const int c = note.channel - 1;
        const auto pitch = uint8_t(note.pitch & 0x7F);
        const double length = std::max(0.0, double(note.length));
        events.push_back({ tick(note.onBeat), uint8_t(0x90 + c), pitch,
                           uint8_t(std::min<int>(note.velocity, 127)) });
        events.push_back({ tick(note.onBeat + length), uint8_t(0x80 + c), pitch, 0 });
    }
    return MidiFileWriter::pairNotes(std::move(events));
}

Result exportTo(const juce::File& folder, const std::vector<CaptureNote>& notes, int minutes,
                double bpm, juce::Time now)
{
    if (minutes <= 0)
        return {};
    if (notes.empty())
        return { std::nullopt, nothingYet };

    // Another export may make the same folder at the same moment: its folder is as good.
    const auto made = folder.createDirectory();
    const auto created = made.failed() && folder.isDirectory() ? juce::Result::ok() : made;
    const auto first = numberedName(folder, now, 1);
    if (created.failed())
        return failure("Could not write " + first.getFullPathName() + ": "
                       + created.getErrorMessage());

    MidiFileWriter writer(bpm > 0 && std::isfinite(bpm) ? bpm : 60);
    for (const auto& e : fileEvents(notes, minutes, bpm))
        writer.add(e);
    // Written whole under a temporary name, then given the first free numbered name, claimed
    // so that exports running at the same moment never take one another's.
    OutputFile out(first.getFullPathName().toStdString());
    if (!out.isOpen() || !writer.writeTo(out))
    {
        // Named as the file it would have become.
        int number = 1;
        while (number < 10000 && numberedName(folder, now, number).exists())
            ++number;
        const auto reason = juce::String(out.reason());
        return failure("Could not write " + numberedName(folder, now, number).getFullPathName()
                       + (reason.isNotEmpty() ? ": " + reason : juce::String()));
    }
    for (int number = 1; number < 10000; ++number)
    {
        const auto candidate = numberedName(folder, now, number);
        bool taken = false;
        if (out.commitAsNew(candidate.getFullPathName().toStdString(), taken))
            return { candidate, "Saved " + candidate.getFullPathName() };
        if (!taken)
            return failure(juce::String(out.error()));
    }
    return failure("Could not write " + first.getFullPathName() + ": every numbered name is taken");
}
} // namespace qd::vel::capture
