/*
 * Renders each lane on its own. The constructor gives every lane allowed by the setup a preview
 * synthesiser, a MIDI writer and an opened audio file. `play` hands each lane the block's events
 * that carry its number, stamps them as MIDI ticks and, except on the closing block, renders and
 * writes that lane's sound. `finish` completes the files of lanes that sounded a note and aborts
 * the rest. The first error is kept in `problem`.
 */
#include "tools/stems.h"

#include <algorithm>
#include <cmath>

namespace qd::vel
{
std::string Stems::nameOf(int lane, Role role)
{
    // Lanes count from zero, so lane 2 with the Melody role gives "Lane 3 Melody".
    return "Lane " + std::to_string(lane + 1) + " " + roleName(role);
}

Stems::Stems(const Setup& stemsSetup) :
    setup(stemsSetup), left(size_t(std::max(stemsSetup.maximumBlock, 1))),
    right(size_t(std::max(stemsSetup.maximumBlock, 1)))
{
    // Opening stops after the first audio file that fails, but that lane is still pushed, so
    // `finish` aborts it.
    for (int lane = 0; lane < numLanes && problem.empty(); ++lane)
    {
        if (!setup.lanes[size_t(lane)])
            continue;
        auto stem = std::make_unique<Lane>();
        stem->number = lane;
        stem->name = nameOf(lane, setup.roles[size_t(lane)]);
        // Prepared as the instrument prepares the mix's synthesiser.
        stem->synth.prepare(setup.sampleRate, std::max(128, setup.maximumBlock + 64));
        stem->midi = std::make_unique<MidiFileWriter>(setup.bpm);
        const auto path = setup.folder + "/" + stem->name + setup.format->extension;
        if (!stem->audio.open(path, *setup.format, int(std::lround(setup.sampleRate)),
                              setup.quality))
            problem = stem->audio.error();
        lanes.push_back(std::move(stem));
    }
}

void Stems::play(const std::vector<OutEvent>& events, const Settings& settings, int n,
                 int64_t blockStart, bool finalBlock, float gain)
{
    // For example, at 120 bpm and 48000 Hz, this is 2 beats per second times ticksPerBeat, divided
    // by 48000.
    const double ticksPerSample =
        setup.bpm / 60.0 * MidiFileWriter::ticksPerBeat / setup.sampleRate;
    for (auto& stem : lanes)
    {
        for (const auto& e : events)
            if (e.lane == stem->number && e.status >= 0x80)
            {
                stem->played = stem->played || e.isNoteOn();
                // An offset past the block lands on its last sample, and a block of zero samples
                // clamps to 0.
                const int pos = std::clamp(int(e.offset), 0, std::max(n - 1, 0));
                stem->midi->add({ std::llround(double(blockStart + pos) * ticksPerSample), e.status,
                                  e.data1, e.data2 });
            }
        // The closing block's events were already recorded above.
        if (finalBlock || !stem->audio.isOpen())
            continue; // the closing block only ends the notes
        // `left` and `right` hold maximumBlock samples, so `n` must not exceed it.
        std::fill(left.begin(), left.begin() + n, 0.0f);
        std::fill(right.begin(), right.begin() + n, 0.0f);
        if (settings.globals.preview)
            playOnPreview(stem->synth, settings, events, stem->number, left.data(), right.data(),
                          n);
        // Only the first error is kept.
        if (!stem->audio.write(left.data(), right.data(), n, gain) && problem.empty())
            problem = stem->audio.error();
    }
}

void Stems::finish(std::vector<std::string>& failures)
{
    if (!problem.empty())
        failures.push_back(problem);
    for (auto& stem : lanes)
    {
        if (!stem->played)
        {
            stem->audio.abort();
            continue;
        }
        // A lane whose audio is not open skips the close but still gets its MIDI file.
        if (stem->audio.isOpen() && !stem->audio.close())
            failures.push_back(stem->audio.error());
        OutputFile midiFile(setup.folder + "/" + stem->name + ".mid");
        if (!(midiFile.isOpen() && stem->midi->writeTo(midiFile) && midiFile.commit()))
            failures.push_back(midiFile.error());
    }
}
} // namespace qd::vel
