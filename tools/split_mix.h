#pragma once

#include <cstdint>

namespace ombrisca::tools {

// A small fixed random generator (SplitMix64): what the generators and
// benchmarks make from one seed is the same on every run and every machine.
struct SplitMix
{
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e37'79b9'7f4a'7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11ebULL;
        return z ^ (z >> 31);
    }
    // 0 … n-1 (uniform enough for the small ranges these use).
    int below(int n) { return int(next() % std::uint64_t(n)); }
};

} // namespace ombrisca::tools
