/*
 * Turns the captured notes into a Standard MIDI File on disk. TempoMap keeps tempo steps sorted by
 * beat and walks them backwards to turn seconds into beats. passage uses it to find where the last
 * minutes begin, converts each kept note into note-on and note-off events in ticks from the
 * earliest kept onset, and collects the tempo changes that fall inside. exportTo feeds that
 * passage to a MidiFileWriter, writes it through an OutputFile, then claims the first free
 * numbered name.
 */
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
    // Number 1 has no suffix; number 3 gives "Velmora <stamp>(3).mid", with no space before the
    // parenthesis.
    return folder.getChildFile(stem + (number > 1 ? "(" + juce::String(number) + ")" : "")
                               + ".mid");
}

namespace
{
bool validTempo(double bpm)
{
    return bpm > 0 && std::isfinite(bpm);
}
} // namespace

// Zero, negative, NaN or infinite tempos all become 60 BPM.
TempoMap::TempoMap(double bpm) : steps{ { 0, validTempo(bpm) ? bpm : 60.0 } }
{
}

TempoMap::TempoMap(std::vector<TempoChange> changes, double fallbackBpm)
{
    // Changes with an unusable tempo or a non-finite beat are dropped, so every kept step is
    // valid.
    for (const auto& c : changes)
        if (validTempo(c.bpm) && std::isfinite(c.atBeat))
            steps.push_back(c);
    // Stable order keeps the store's sequence among changes at the same beat, so stepAt picks the
    // last of them.
    std::stable_sort(steps.begin(), steps.end(), [](const TempoChange& a, const TempoChange& b) {
        return a.atBeat < b.atBeat;
    });
    if (steps.empty())
        steps.push_back({ 0, validTempo(fallbackBpm) ? fallbackBpm : 60.0 });
}

size_t TempoMap::stepAt(double beat) const
{
    const auto after =
        std::upper_bound(steps.begin(), steps.end(), beat,
                         [](double b, const TempoChange& c) { return b < c.atBeat; });
    // A beat before the first step maps to step 0, which is how the oldest tempo reaches back for
    // ever; with steps at beats 0 and 8, beat 8 finds index 2 and returns step 1.
    return after == steps.begin() ? 0 : size_t(after - steps.begin()) - 1;
}

double TempoMap::bpmAt(double beat) const
{
    return steps[stepAt(beat)].bpm;
}

double TempoMap::beatBefore(double beat, double seconds) const
{
    // Back through the tempo steps, each taking the seconds it lasted; the oldest reaches back
    // for ever.
    for (size_t step = stepAt(beat); step > 0; --step)
    {
        // Example with steps {0, 120 BPM} and {8, 60 BPM}, beatBefore(10, 5): step 1 has 2 beats
        // available but needs 5, so 2 s are spent and beat becomes 8; step 0 then gives 8 -
        // 3/60*120 = 2.
        const double available = beat - steps[step].atBeat;
        const double needed = seconds / 60.0 * steps[step].bpm;
        if (needed <= available)
            return beat - needed;
        seconds -= available * 60.0 / steps[step].bpm;
        beat = steps[step].atBeat;
    }
    return beat - seconds / 60.0 * steps.front().bpm;
}

Passage passage(const std::vector<CaptureNote>& notes, int minutes, const TempoMap& tempo)
{
    // The span ends at the latest onset, not at the present: after a pause the last minute
    // is still the last minute that was played.
    double latest = 0;
    for (const auto& note : notes)
        latest = std::max(latest, note.onBeat);
    const double start = tempo.beatBefore(latest, double(minutes) * 60.0);
    // Tick 0 is the earliest onset inside the span, not the span's start, so the file begins on a
    // note.
    double origin = latest;
    for (const auto& note : notes)
        if (note.onBeat >= start)
            origin = std::min(origin, note.onBeat);

    const auto tick = [origin](double beat) {
        return int64_t(std::llround((beat - origin) * MidiFileWriter::ticksPerBeat));
    };
    Passage result;
    double end = origin;
    for (const auto& note : notes)
    {
        // Notes before the span and notes on channels outside 1 to 16 are left out.
        if (note.onBeat < start || note.channel < 1 || note.channel > 16)
            continue;
        const int c = note.channel - 1;
        const auto pitch = uint8_t(note.pitch & 0x7F);
        // A negative length is treated as zero, so its note-off lands on the note-on's tick.
        const double length = std::max(0.0, double(note.length));
        result.events.push_back({ tick(note.onBeat), uint8_t(0x90 + c), pitch,
                                  uint8_t(std::min<int>(note.velocity, 127)) });
        result.events.push_back({ tick(note.onBeat + length), uint8_t(0x80 + c), pitch, 0 });
        end = std::max(end, note.onBeat + length);
    }
    result.events = MidiFileWriter::pairNotes(std::move(result.events));

    // Tempos are compared by their rounded microseconds per beat, as the file stores them; a
    // change that rounds to the last listed value adds no event (120 BPM is 500000).
    const auto microseconds = [](double bpm) { return std::lround(60000000.0 / bpm); };
    result.tempos.push_back({ 0, tempo.bpmAt(origin) });
    for (const auto& change : tempo.changes())
        if (change.atBeat > origin && change.atBeat < end
            && microseconds(change.bpm) != microseconds(result.tempos.back().second))
            result.tempos.push_back({ tick(change.atBeat), change.bpm });
    return result;
}

Result exportTo(const juce::File& folder, const std::vector<CaptureNote>& notes, int minutes,
                double bpm, juce::Time now)
{
    return exportTo(folder, notes, minutes, TempoMap(bpm), now);
}

Result exportTo(const juce::File& folder, const std::vector<CaptureNote>& notes, int minutes,
                const TempoMap& tempo, juce::Time now)
{
    // No minutes gives an empty Result: no file and no message.
    if (minutes <= 0)
        return {};
    if (notes.empty())
        return { std::nullopt, nothingYet };

    // Another export may make the same folder at the same moment: its folder is as good.
    const auto made = folder.createDirectory();
    // The folder already existing counts as success, even if this call failed to make it.
    const auto created = made.failed() && folder.isDirectory() ? juce::Result::ok() : made;
    const auto first = numberedName(folder, now, 1);
    if (created.failed())
        return failure("Could not write " + first.getFullPathName() + ": "
                       + created.getErrorMessage());

    const auto span = passage(notes, minutes, tempo);
    // front() always exists, because passage pushes the tempo at the origin first.
    MidiFileWriter writer(span.tempos.front().second);
    for (size_t i = 1; i < span.tempos.size(); ++i)
        writer.changeTempo(span.tempos[i].first, span.tempos[i].second);
    for (const auto& e : span.events)
        writer.add(e);
    // Written whole under a temporary name, then given the first free numbered name, claimed
    // so that exports running at the same moment never take one another's.
    OutputFile out(first.getFullPathName().toStdString());
    if (!out.isOpen() || !writer.writeTo(out))
    {
        // Named as the file it would have become.
        int number = 1;
        // The failure message names the first numbered name not yet on disk, checking up to 9999.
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
        // A name that is already taken moves on to the next number; any other failure ends the
        // export.
        if (!taken)
            return failure(juce::String(out.error()));
    }
    return failure("Could not write " + first.getFullPathName() + ": every numbered name is taken");
}
} // namespace qd::vel::capture
