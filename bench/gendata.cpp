// Writes the benchmark data sets into a directory, the same files on every
// run and every machine:
//   sinc_train_<N>.txt  N = 250, 1000, 2000, 5000, 10000
//                       y = sin(x)/x + N(0, 0.1^2), x ~ U[-10, 10]
//   sinc_test.txt       1000 samples        y = sin(x)/x without noise
//   mix_train_<N>.txt   N = 250, 1000, 2000, 5000, 10000
//                       two-class mixture, targets 0 and 1
//   mix_test.txt        1000 samples         the same mixture
//   friedman_train_2000.txt, friedman_test.txt (1000 samples)
//                       Friedman #1: x ~ U[0, 1]^10, y = 10 sin(pi x1 x2)
//                       + 20 (x3 - 0.5)^2 + 10 x4 + 5 x5 + N(0, 1) (the
//                       test targets without noise)
//   wide_train_<N>.txt  N = 2000, 5000; wide_test.txt (1000 samples)
//                       20 features N(0, 1), class 1 when
//                       x1 + x2 x3 + sin(2 x4) + N(0, 0.5^2) > 0
// Every file has its own seed; adding a file leaves the others unchanged.
// The mixture is the one of the classification demonstration: class 0 has
// components centred at (-0.7, 0.3) and (0.3, 0.3), class 1 at (-0.3, 0.7)
// and (0.4, 0.7), each an isotropic Gaussian of variance 0.03; class and
// component are equally likely.
//
// The random numbers come from std::mt19937_64, whose output sequence is
// fixed by the C++ standard; uniform and normal variates are derived here
// (the standard distributions may differ between library implementations).
#include <cmath>
#include <cstdio>
#include <string>

#include "LargeSets.h"

namespace {

using largesets::pi;
using largesets::Variates;

double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(x) / x; }

bool writeSinc(const std::string& path, unsigned n, uint64_t seed, bool noisy)
{
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr)
        return false;
    Variates random(seed);
    for (unsigned i = 0; i < n; ++i) {
        const double x = -10.0 + 20.0 * random.uniform();
        const double y = sinc(x) + (noisy ? 0.1 * random.normal() : 0.0);
        std::fprintf(out, "%.10g 1 %.10g\n", y, x);
    }
    return std::fclose(out) == 0;
}

bool writeMixture(const std::string& path, unsigned n, uint64_t seed)
{
    static const double centres[2][2][2] = {
        {{-0.7, 0.3}, {0.3, 0.3}},  // class 0
        {{-0.3, 0.7}, {0.4, 0.7}}}; // class 1
    const double sd = std::sqrt(0.03);
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr)
        return false;
    Variates random(seed);
    for (unsigned i = 0; i < n; ++i) {
        const int cls = random.uniform() < 0.5 ? 0 : 1;
        const int component = random.uniform() < 0.5 ? 0 : 1;
        const double x0 = centres[cls][component][0] + sd * random.normal();
        const double x1 = centres[cls][component][1] + sd * random.normal();
        std::fprintf(out, "%d 2 %.10g %.10g\n", cls, x0, x1);
    }
    return std::fclose(out) == 0;
}

// One generated set as lines "<target> <dimension> <features...>".
bool writeSet(const std::string& path, const largesets::Set& set, bool classes)
{
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr)
        return false;
    for (std::size_t i = 0; i < set.y.size(); ++i) {
        if (classes)
            std::fprintf(out, "%d %u", set.y[i] > 0.0 ? 1 : 0, set.dimension);
        else
            std::fprintf(out, "%.10g %u", set.y[i], set.dimension);
        for (uint32_t j = 0; j < set.dimension; ++j)
            std::fprintf(out, " %.10g", set.x[i * set.dimension + j]);
        std::fprintf(out, "\n");
    }
    return std::fclose(out) == 0;
}

bool writeFriedman(const std::string& path, unsigned n, uint64_t seed, bool noisy)
{
    return writeSet(path, largesets::friedman(n, seed, noisy), false);
}

bool writeWide(const std::string& path, unsigned n, uint64_t seed)
{
    return writeSet(path, largesets::wide(n, seed), true);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s output-directory\n", argv[0]);
        return 1;
    }
    const std::string dir = std::string(argv[1]) + "/";
    bool ok = true;
    ok = ok && writeSinc(dir + "sinc_train_250.txt", 250, 1250, true);
    ok = ok && writeSinc(dir + "sinc_train_1000.txt", 1000, 2000, true);
    ok = ok && writeSinc(dir + "sinc_train_2000.txt", 2000, 3000, true);
    ok = ok && writeSinc(dir + "sinc_test.txt", 1000, 4000, false);
    ok = ok && writeSinc(dir + "sinc_train_5000.txt", 5000, 8000, true);
    ok = ok && writeSinc(dir + "sinc_train_10000.txt", 10000, 9000, true);
    ok = ok && writeMixture(dir + "mix_train_250.txt", 250, 5250);
    ok = ok && writeMixture(dir + "mix_train_1000.txt", 1000, 6000);
    ok = ok && writeMixture(dir + "mix_test.txt", 1000, 7000);
    ok = ok && writeMixture(dir + "mix_train_2000.txt", 2000, 10000);
    ok = ok && writeMixture(dir + "mix_train_5000.txt", 5000, 11000);
    ok = ok && writeMixture(dir + "mix_train_10000.txt", 10000, 12000);
    ok = ok && writeFriedman(dir + "friedman_train_2000.txt", 2000, 13000, true);
    ok = ok && writeFriedman(dir + "friedman_test.txt", 1000, 14000, false);
    ok = ok && writeWide(dir + "wide_train_2000.txt", 2000, 15000);
    ok = ok && writeWide(dir + "wide_train_5000.txt", 5000, 16000);
    ok = ok && writeWide(dir + "wide_test.txt", 1000, 17000);
    if (!ok) {
        std::fprintf(stderr, "%s: cannot write into %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
