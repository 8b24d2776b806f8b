#pragma once

// The capture export: the last minutes of the notes the generator played, written as a Standard
// MIDI File the user drags into the host.

#include "connections/midi_file.h"
#include "realtime/capture_store.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <optional>
#include <utility>
#include <vector>

namespace qd::vel::capture
{
/** Shown when no note has been played yet. */
extern const char* const nothingYet;

/** What an export did. */
struct Result
{
    /** The file written; none when nothing was written. */
    std::optional<juce::File> file;
    /** For the user: "Saved " and the path; "Could not write " and the path with the system's
        reason; or `nothingYet`. Empty when no export was asked for (no minutes). */
    juce::String message;
};

/** The user's music folder's "Velmora". Any thread. */
juce::File defaultFolder();

/** The name of export `number` (1, 2, ...) at `now` in `folder`: "Velmora YYYY-MM-DD HH.MM.mid",
    with "(2)", "(3)" ... before the extension from the second on. Any thread. */
juce::File numberedName(const juce::File& folder, juce::Time now, int number);

/** The tempo the captured notes were played at, along the playing clock of CaptureNote::onBeat.
    Any thread. */
class TempoMap
{
public:
    /** One tempo throughout; one that is not a positive number is 60 BPM. */
    explicit TempoMap(double bpm);
    /** The changes as the store held them; before the oldest the tempo is the oldest's, and
        with none at all it is `fallbackBpm`. */
    TempoMap(std::vector<TempoChange> changes, double fallbackBpm);

    double bpmAt(double beat) const;
    /** The beat `seconds` of playing before `beat`. */
    double beatBefore(double beat, double seconds) const;
    /** The changes in beat order, the first standing for everything before it. */
    const std::vector<TempoChange>& changes() const { return steps; }

private:
    size_t stepAt(double beat) const;

    std::vector<TempoChange> steps;
};

/** What a span of the store becomes in the file. */
struct Passage
{
    /** The channel messages, times in ticks from the span's first onset; a note that starts
        again before it ended is ended there. */
    std::vector<MidiFileEvent> events;
    /** The tempo at tick 0, then each change of it within the passage. */
    std::vector<std::pair<int64_t, double>> tempos;
};

/** The last `minutes` minutes of playing time, measured back from the latest onset, with the
    tempo changes in it. `notes` oldest first. Any thread. */
Passage passage(const std::vector<CaptureNote>& notes, int minutes, const TempoMap& tempo);

/** Writes the file into `folder` (created when missing) under the first free `numberedName`.
    The file is written whole under a temporary name and then claims its name, so a failure
    leaves no partial file and parallel exports get distinct files. Nothing happens for `minutes` of
   0 or less. Message thread (the file system). */
Result exportTo(const juce::File& folder, const std::vector<qd::vel::CaptureNote>& notes,
                int minutes, const TempoMap& tempo, juce::Time now = juce::Time::getCurrentTime());

/** The same with the notes played at one tempo throughout. Message thread. */
Result exportTo(const juce::File& folder, const std::vector<qd::vel::CaptureNote>& notes,
                int minutes, double bpm, juce::Time now = juce::Time::getCurrentTime());
} // namespace qd::vel::capture
