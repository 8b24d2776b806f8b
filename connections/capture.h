#pragma once

// The capture export: the last minutes of the notes the generator played, written as a Standard
// MIDI File the user drags into the host.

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

/** The file name an export at `now` takes in `folder`: "Velmora YYYY-MM-DD HH.MM.mid", with
    "(2)", "(3)" ... before the extension when that name is taken. Any thread. */
juce::File freeFileName(const juce::File& folder, juce::Time now);

/** The span of the last `minutes` minutes at `bpm`, measured back from the latest onset, as a
    format-1 file of 480 ticks per quarter note: a tempo track, then one track per MIDI channel
    that has notes, times counted from the span's first onset. `notes` oldest first. Any
    thread. */
juce::MidiFile buildFile(const std::vector<qd::vel::CaptureNote>& notes, int minutes, double bpm);

/** Builds the file and writes it into `folder` (created when missing) under `freeFileName`.
    The file is written under a temporary name and moved into place once complete, so a
    failure leaves no partial file. Nothing happens for `minutes` of 0 or less. Message thread
    (the file system). */
Result exportTo(const juce::File& folder, const std::vector<qd::vel::CaptureNote>& notes,
                int minutes, double bpm, juce::Time now = juce::Time::getCurrentTime());
} // namespace qd::vel::capture
