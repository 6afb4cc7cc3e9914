// The random numbers of the estimator: the same sequence on every platform.
// Internal to the estimator's sources; not installed.
#ifndef SBK_ESTIMATOR_RANDOM_H
#define SBK_ESTIMATOR_RANDOM_H

#include <cstdint>

namespace sbk {
namespace fitting {

// splitmix64 (Steele, Lea and Flood, "Fast splittable pseudorandom number
// generators", OOPSLA 2014): a 64-bit state advanced by a constant and
// mixed; the same sequence everywhere, independent of the standard
// library.
class SplitMix64 {
public:
    explicit SplitMix64(uint64_t seed) : state(seed) {}
    uint64_t Next()
    {
        state += 0x9e3779b97f4a7c15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n), n > 0: draws below 2^64 mod n are rejected so that
    // every value is equally likely.
    uint64_t Below(uint64_t n)
    {
        const uint64_t threshold = (0 - n) % n;
        for (;;) {
            const uint64_t r = Next();
            if (r >= threshold)
                return r % n;
        }
    }

private:
    uint64_t state;
};

} // namespace fitting
} // namespace sbk

#endif
