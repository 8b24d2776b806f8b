#pragma once

#include <algorithm>
#include <iterator>

namespace qd::vel
{
constexpr double pi = 3.14159265358979323846;

/** The MIDI channel 0..15 of a lane's `channel` setting 1..16, out-of-range values clamped. */
inline int midiChannel(int channelSetting)
{
    return std::clamp(channelSetting, 1, 16) - 1;
}

/** Stable, in place and allocation-free; close to linear on the nearly sorted lists the engine
    produces (events in the order they were made, notes in the order they were recorded). */
template <class Iterator, class Less>
void insertionSort(Iterator first, Iterator last, Less less)
{
    if (first == last)
        return;
    for (Iterator i = std::next(first); i != last; ++i)
    {
        auto value = std::move(*i);
        Iterator hole = i;
        for (Iterator before = std::prev(hole); less(value, *before); --before)
        {
            *hole = std::move(*before);
            hole = before;
            if (before == first)
                break;
        }
        *hole = std::move(value);
    }
}
} // namespace qd::vel
