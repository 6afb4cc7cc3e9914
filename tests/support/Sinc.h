// The regression data most tests train on: n samples of sin(x)/x plus
// Gaussian noise of standard deviation 0.1, x uniform in [-10, 10], drawn
// from the portable generator (support/Random.h), so the same seed gives the
// same samples everywhere.
#ifndef SBK_TESTS_SUPPORT_SINC_H
#define SBK_TESTS_SUPPORT_SINC_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/Random.h"

namespace sbk::testsupport {

inline double sinc(double x) { return x == 0 ? 1.0 : std::sin(x) / x; }

struct SincSamples {
    std::vector<double> x;  // one feature per sample
    std::vector<double> y;
};

inline SincSamples noisySincSamples(uint32_t n, uint64_t seed)
{
    Random random(seed);
    SincSamples s;
    for (uint32_t i = 0; i < n; ++i) {
        const double x = -10 + 20 * random.uniform();
        s.x.push_back(x);
        s.y.push_back(sinc(x) + 0.1 * random.normal());
    }
    return s;
}

} // namespace sbk::testsupport

#endif
