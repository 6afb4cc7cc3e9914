// The augmented predictive variance beside the plain prediction on the same
// model and points: a regression predictor of noisy sinc (one feature, gauss
// kernel, width 3) trained on N samples, then n points in [-15, 15]
// predicted with the mean alone, with the plain standard deviation and with
// the augmented one. Prints the seconds of each (best of the repeats) and
// the ratio augmented / mean, with the thread count and the load average.
//
//   bench_variance [N [n [repeats]]]     (default 3000 100000 3)
#include "sbk/base/Parallel.h"
#include "sbk/base/SBKerror.h"
#include "sbk/estimator/Estimator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

double secondsOf(const std::vector<double>& x, const sbk::Predictor& p, bool stddev, sbk::VarianceForm form,
                 int repeats, std::vector<double>& mean, std::vector<double>& sd)
{
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        p.PredictRegression(x.data(), x.size(), mean.data(), stddev ? sd.data() : nullptr, form);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    const unsigned N = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 3000;
    const std::size_t n = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 100000;
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    try {
        std::vector<double> x(N), y(N);
        unsigned long long state = 7;
        for (unsigned i = 0; i < N; ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const double u = static_cast<double>(state >> 11) / 9007199254740992.0;
            x[i] = -10.0 + 20.0 * (i + 0.5) / N;
            y[i] = std::sin(x[i]) / x[i] + 0.2 * (u - 0.5);
        }
        sbk::FitSettings settings;
        settings.width = 3.0;
        const sbk::Predictor p = sbk::FitRegression(x.data(), N, 1, y.data(), settings);
        std::vector<double> at(n), mean(n), sd(n);
        for (std::size_t i = 0; i < n; ++i)
            at[i] = -15.0 + 30.0 * (static_cast<double>(i) + 0.5) / static_cast<double>(n);

        const double plainMean = secondsOf(at, p, false, sbk::VarianceForm::Plain, repeats, mean, sd);
        const double plain = secondsOf(at, p, true, sbk::VarianceForm::Plain, repeats, mean, sd);
        const double augmented = secondsOf(at, p, true, sbk::VarianceForm::Augmented, repeats, mean, sd);
        double load = -1.0;
        std::ifstream("/proc/loadavg") >> load;
        std::printf("N %u, n %zu, %u relevance vectors, %u threads, load %.1f\n", N, n, p.models[0].Count(),
                    sbk::ThreadCount(), load);
        std::printf("mean alone     %10.4f s\n", plainMean);
        std::printf("plain std      %10.4f s\n", plain);
        std::printf("augmented std  %10.4f s  (%.3g us per point)\n", augmented, 1e6 * augmented / n);
        std::printf("RESULT ratio augmented / mean %.1f, augmented / plain std %.1f\n", augmented / plainMean,
                    augmented / plain);
    } catch (const sbk::SBKerror& e) {
        std::fprintf(stderr, "Fatal Error: %s\n", e.what());
        return 1;
    }
    return 0;
}
