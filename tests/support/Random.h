// A small portable generator (64-bit LCG), so that test data do not depend
// on the standard library's distributions.
#ifndef SBK_TESTS_SUPPORT_RANDOM_H
#define SBK_TESTS_SUPPORT_RANDOM_H

#include <cmath>
#include <cstdint>

namespace sbk::testsupport {

class Random {
public:
    explicit Random(uint64_t seed) : state(seed) {}
    double uniform()
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
    }
    double normal()
    {
        const double u = 1.0 - uniform();
        const double v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }

private:
    uint64_t state;
};

} // namespace sbk::testsupport

#endif
