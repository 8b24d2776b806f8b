#pragma once

#include "engine/generator.h"
#include "engine/params.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testing_support
{
/** One event at an absolute sample position. */
struct Ev
{
    int64_t sample;
    int status;
    int data1;
    int data2;
    int lane;

    int type() const { return status & 0xF0; }
    int channel() const { return status & 0x0F; }
    bool isNoteOn() const { return type() == 0x90 && data2 > 0; }
    bool isNoteOff() const { return type() == 0x80 || (type() == 0x90 && data2 == 0); }
    bool operator==(const Ev& o) const
    {
        return sample == o.sample && status == o.status && data1 == o.data1 && data2 == o.data2
               && lane == o.lane;
    }
};

using Values = std::map<std::string, float>;

/** The defaults of the whole table with `run` on and the given settings on top. */
std::vector<float> snapshotWith(const Values& settings);

/** The engine's settings from that snapshot. */
qd::vel::Settings settingsWith(const Values& settings);

/** A generator at 48 kHz fed with that snapshot. */
void configure(qd::vel::Generator& gen, const Values& settings, double sampleRate = 48000);

/** Runs the generator in free time for `seconds`, in blocks of `block` samples. */
std::vector<Ev> runFree(qd::vel::Generator& gen, double seconds, int block);

/** A fresh generator with these settings, run for `seconds`. */
std::vector<Ev> render(const Values& settings, double seconds, int block = 512);

/** Note-ons without a later note-off on the same channel and pitch. */
int hangingNotes(const std::vector<Ev>& events);

std::vector<Ev> onlyType(const std::vector<Ev>& events, int type);

/** The most note-ons that one sample holds on one channel. */
int mostNoteOnsAtOneSample(const std::vector<Ev>& events);
} // namespace testing_support

namespace testing_support
{
/** Delivers the messages waiting for the message thread (the test's own thread). */
void drainMessages();
} // namespace testing_support
