#pragma once

// The capture export: the last minutes of the notes the generator played, written as a Standard
// MIDI File the user drags into the host.

#include "connections/midi_file.h"
#include "realtime/capture_store.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <optional>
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

/** The span of the last `minutes` minutes at `bpm`, measured back from the latest onset, as the
    file's channel messages: times in ticks from the span's first onset, a note that starts
    again before it ended ended there. `notes` oldest first. Any thread. */
std::vector<MidiFileEvent> fileEvents(const std::vector<CaptureNote>& notes, int minutes,
                                      double bpm);

/** Writes the file into `folder` (created when missing) under the first free `numberedName`.
    The file is written whole under a temporary name and then claims its name, so a failure
    leaves no partial file and parallel exports get distinct files. Nothing happens for `minutes` of
   0 or less. Message thread (the file system). */
Result exportTo(const juce::File& folder, const std::vector<qd::vel::CaptureNote>& notes,
                int minutes, double bpm, juce::Time now = juce::Time::getCurrentTime());
} // namespace qd::vel::capture
