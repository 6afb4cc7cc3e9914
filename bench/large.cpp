// Large training sets: the fast method with its basis functions centred on
// a subset of the samples, beside the same fit with every sample a centre.
//   bench_large friedman|wide N CANDIDATES WIDTH [MEMORY]
// Generates the training set in memory (Friedman #1: ten uniform features,
// y = 10 sin(pi x1 x2) + 20 (x3 - 1/2)^2 + 10 x4 + 5 x5 + N(0, 1); wide:
// twenty normal features, class 1 where x1 + x2 x3 + sin(2 x4) + N(0, 1/4)
// > 0, as bench_gendata writes them, seed 13000 + N) and a test set of 1000
// samples (noise-free targets for Friedman, seed 14000), fits with the
// estimator at the given width (CANDIDATES 0: the default choice; all:
// every sample), predicts the test set and prints
//   RESULT <seconds> <relevance vectors> <test error> <centres> <peak MB> <kept>
// seconds: the fit alone; test error: RMSE (Friedman) or error rate (wide);
// peak MB: the process's peak resident memory; kept: 1 when the kernel
// values fitted the memory budget (MEMORY in MB, default the library's);
// then the iterations and whether the model converged.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/estimator/Estimator.h"

using namespace sbk;

namespace {

const double pi = 3.14159265358979323846;

class Variates {
public:
    explicit Variates(uint64_t seed) : engine(seed) {}
    double uniform() { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }
    double normal()
    {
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

Set friedman(uint32_t n, uint64_t seed, bool noisy)
{
    Set s;
    s.dimension = 10;
    Variates random(seed);
    for (uint32_t i = 0; i < n; ++i) {
        double x[10];
        for (double& v : x)
            v = random.uniform();
        s.x.insert(s.x.end(), x, x + 10);
        s.y.push_back(10.0 * std::sin(pi * x[0] * x[1]) + 20.0 * (x[2] - 0.5) * (x[2] - 0.5) + 10.0 * x[3] +
                      5.0 * x[4] + (noisy ? random.normal() : 0.0));
    }
    return s;
}

Set wide(uint32_t n, uint64_t seed)
{
    Set s;
    s.dimension = 20;
    Variates random(seed);
    for (uint32_t i = 0; i < n; ++i) {
        double x[20];
        for (double& v : x)
            v = random.normal();
        s.x.insert(s.x.end(), x, x + 20);
        s.y.push_back(x[0] + x[1] * x[2] + std::sin(2.0 * x[3]) + 0.5 * random.normal() > 0.0 ? 1.0 : 0.0);
    }
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s friedman|wide N CANDIDATES WIDTH [MEMORY-MB]\n", argv[0]);
        return 2;
    }
    const std::string what = argv[1];
    const uint32_t n = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const std::string candidates = argv[3];
    const double width = std::strtod(argv[4], nullptr);
    try {
        const bool regression = what == "friedman";
        const Set train = regression ? friedman(n, 13000 + n, true) : wide(n, 13000 + n);
        const Set test = regression ? friedman(1000, 14000, false) : wide(1000, 14000);
        FitSettings s;
        s.task = regression ? Task::Regression : Task::Classification;
        s.width = width;
        s.candidates = candidates == "all" ? UINT32_MAX : static_cast<uint32_t>(std::strtoul(candidates.c_str(), nullptr, 10));
        // BENCH_TOLERANCE: the fast method's tolerance on the gain (default
        // the trainer's 1e-5).
        if (const char* tolerance = std::getenv("BENCH_TOLERANCE"))
            s.tolerance = std::strtod(tolerance, nullptr);
        // BENCH_VERBOSE: the trainer's refreshes and refusals to stderr.
        if (std::getenv("BENCH_VERBOSE") != nullptr)
            s.progress = [](const Progress& p) {
                if (p.exact || p.level >= 2)
                    std::fprintf(stderr, "%s\n", p.message.c_str());
            };
        if (argc == 6)
            s.memory = static_cast<std::size_t>(std::strtod(argv[5], nullptr) * 1048576.0);
        const auto start = std::chrono::steady_clock::now();
        Predictor p;
        if (regression) {
            p = FitRegression(train.x.data(), n, train.dimension, train.y.data(), s);
        } else {
            std::vector<uint32_t> labels(train.y.begin(), train.y.end());
            p = FitClassification(train.x.data(), n, train.dimension, labels.data(), {"0", "1"}, s);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double error = 0.0;
        if (regression) {
            std::vector<double> mean(1000);
            p.PredictRegression(test.x.data(), 1000, mean.data());
            for (uint32_t i = 0; i < 1000; ++i)
                error += (mean[i] - test.y[i]) * (mean[i] - test.y[i]);
            error = std::sqrt(error / 1000);
        } else {
            std::vector<double> proba(2000);
            std::vector<uint32_t> label(1000);
            p.PredictClassification(test.x.data(), 1000, proba.data(), label.data());
            for (uint32_t i = 0; i < 1000; ++i)
                error += label[i] != static_cast<uint32_t>(test.y[i]) ? 1.0 : 0.0;
            error /= 1000;
        }
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        std::printf("RESULT %.3f %u %.6g %u %.0f %d %u %d\n", seconds, p.models[0].Count(), error, p.centres,
                    usage.ru_maxrss / 1024.0, p.kernelBytes <= p.memoryBudget ? 1 : 0, p.models[0].iterations,
                    p.models[0].converged ? 1 : 0);
    } catch (const SBKerror& e) {
        std::fprintf(stderr, "Fatal Error: %s\n", e.what());
        return 1;
    }
    return 0;
}
