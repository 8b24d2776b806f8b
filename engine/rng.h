#pragma once

#include "engine/util.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qd::vel
{
/** 32-bit xorshift. Every random decision of the engine is a draw from one named instance, so the
    same Variation and settings replay the same music. */
struct Rng
{
    uint32_t state = 1;

    void seed(uint32_t s)
    {
        state = s == 0 ? 1u : s;
        for (int i = 0; i < 4; ++i)
            next();
    }

    uint32_t next()
    {
        uint32_t s = state;
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        state = s;
        return s;
    }

    /** [0, 1) with 24 bits of resolution. */
    float uniform() { return float(next() >> 8) * (1.0f / 16777216.0f); }

    float gauss()
    {
        const uint32_t a = next();
        const uint32_t b = next();
        const double u1 = std::max(double(a >> 8) * (1.0 / 16777216.0), 1e-7);
        const double u2 = double(b >> 8) * (1.0 / 16777216.0);
        return float(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * pi * u2));
    }
};

/** 2^(2x - 1): how the global Density, Motion and Space settings scale lane values. */
inline float mfac(float x)
{
    return float(std::pow(2.0, (double(x) - 0.5) * 2.0));
}
} // namespace qd::vel
