// Two-class classification on sums over the rows, in one process: the
// 20-feature two-class set of bench_large (seeds 13000 + N, tested on 1000
// samples of seed 14000) at K centres (every N/K-th sample), width 6, the
// rounds of the Laplace approximation fed by RowLaplaceSums.
//
//     bench_class_sums N K
//
// One line: fit seconds, rounds over the rows, relevance vectors, test error,
// converged (1/0) and the load average. BENCH_VERBOSE=1 sends the rounds'
// reports to stderr. SBK_THREADS sets the threads.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/model/KernelFunction.h"
#include "sbk/sequential/ClassificationStatistics.h"

#include "LargeSets.h"

using namespace sbk;
using namespace largesets;

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s N CENTRES\n", argv[0]);
        return 2;
    }
    const uint32_t n = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const uint32_t K = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    try {
        if (K == 0 || K > n)
            throw SBKerror("the centres must be 1 to N");
        const Set train = wide(n, 13000 + n), test = wide(1000, 14000);
        StatisticsCentres centres;
        centres.dimension = train.dimension;
        for (uint32_t c = 0; c < K; ++c) {
            const uint32_t i = static_cast<uint32_t>(uint64_t(c) * n / K);
            centres.indices.push_back(i);
            centres.features.insert(centres.features.end(), train.x.begin() + std::size_t(i) * train.dimension,
                                    train.x.begin() + std::size_t(i + 1) * train.dimension);
        }
        SequentialSettings s;
        s.task = Task::Classification;
        s.width = 6.0;
        const bool verbose = std::getenv("BENCH_VERBOSE") != nullptr;
        s.progress = [verbose](const Progress& p) {
            if (verbose)
                std::fprintf(stderr, "%s\n", p.message.c_str());
        };
        const KernelFunction kernel(s.kernel, s.width, s.degree);
        uint32_t rounds = 0;
        const LaplaceSumsAt sumsAt = [&](const std::vector<double>& w) {
            ++rounds;
            return RowLaplaceSums(train.x.data(), n, train.dimension, train.y.data(), nullptr,
                                  centres.features.data(), K, kernel, s.bias, w);
        };
        const auto start = std::chrono::steady_clock::now();
        const SBKmodel model = TrainClassificationOnSums(sumsAt, n, centres, s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        uint32_t wrong = 0;
        for (uint32_t r = 0; r < 1000; ++r) {
            const double* x = test.x.data() + std::size_t(r) * test.dimension;
            double f = model.bias ? model.biasWeight : 0.0;
            for (std::size_t m = 0; m < model.indices.size(); ++m)
                f += model.weights[m] * model.kernel(x, train.x.data() + std::size_t(model.indices[m]) * train.dimension,
                                                     train.dimension);
            wrong += (f > 0.0 ? 1.0 : 0.0) != test.y[r] ? 1 : 0;
        }
        double load = 0.0;
        if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
            if (std::fscanf(f, "%lf", &load) != 1)
                load = 0.0;
            std::fclose(f);
        }
        std::printf("N %u K %u: %.1f s, %u rounds, %u relevance, error %.1f %%, converged %d, log ML %.6f, load %.1f\n",
                    n, K, seconds, rounds, model.Count(), wrong / 10.0, model.converged ? 1 : 0,
                    model.logMarginalLikelihood, load);
    } catch (const SBKerror& e) {
        std::fprintf(stderr, "Fatal Error: %s\n", e.what());
        return 1;
    }
    return 0;
}
