// The generated training sets of the benchmarks (bench_large,
// bench_class_sums, and the files bench_gendata writes): Friedman #1 and the
// 20-feature two-class set, from a 64-bit Mersenne Twister of the given seed.
#ifndef SBK_BENCH_LARGESETS_H
#define SBK_BENCH_LARGESETS_H

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace largesets {

// Builds benchmark samples from one seeded engine per set, so the values hang on the order of the
// draws. Each row draws its features first and its noise last, and x gains `dimension` values for
// each entry of y.
const double pi = 3.14159265358979323846;

class Variates {
public:
    explicit Variates(uint64_t seed) : engine(seed) {}
    // The top 53 bits times 2^-53 give a value in [0, 1): 1 never occurs.
    double uniform() { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }
    double normal()
    {
        // Box-Muller, two draws per variate; 1 - uniform() lies in (0, 1], so the logarithm stays
        // finite.
        const double u1 = 1.0 - uniform();
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * pi * u2);
    }

private:
    std::mt19937_64 engine;
};

struct Set {
    std::vector<double> x, y;
    uint32_t dimension = 0;
};

inline Set friedman(uint32_t n, uint64_t seed, bool noisy)
{
    Set s;
    s.dimension = 10;
    Variates random(seed);
    for (uint32_t i = 0; i < n; ++i) {
        double x[10];
        for (double& v : x)
            v = random.uniform();
        s.x.insert(s.x.end(), x, x + 10);
        // Without noise no normal is drawn, so from the second row on the features differ from the
        // noisy set of the same seed.
        s.y.push_back(10.0 * std::sin(pi * x[0] * x[1]) + 20.0 * (x[2] - 0.5) * (x[2] - 0.5) + 10.0 * x[3] +
                      5.0 * x[4] + (noisy ? random.normal() : 0.0));
    }
    return s;
}

inline Set wide(uint32_t n, uint64_t seed)
{
    Set s;
    s.dimension = 20;
    Variates random(seed);
    for (uint32_t i = 0; i < n; ++i) {
        double x[20];
        for (double& v : x)
            v = random.normal();
        s.x.insert(s.x.end(), x, x + 20);
        // The whole sum, noise included, is compared with zero.
        s.y.push_back(x[0] + x[1] * x[2] + std::sin(2.0 * x[3]) + 0.5 * random.normal() > 0.0 ? 1.0 : 0.0);
    }
    return s;
}

} // namespace largesets

#endif
