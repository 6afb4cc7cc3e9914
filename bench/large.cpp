// Large training sets: the fast method with its basis functions centred on
// a subset of the samples, beside the same fit with every sample a centre.
//   bench_large friedman|wide N CANDIDATES WIDTH [MEMORY]
//   bench_large gaincheck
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
// then the iterations and whether the model converged. CANDIDATES
// refine:K:B:A:R[:vectors] (Friedman only) is the prototype of centres
// refined by their gain in evidence (RefinedCentres.h), described at the
// refine case below; gaincheck checks its gains against a dense
// recomputation of the log marginal likelihood (exit status 1 when they
// disagree).
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <algorithm>
#include <string>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/estimator/Candidates.h"
#include "sbk/estimator/Estimator.h"
#include "LargeSets.h"
#include "RefinedCentres.h"

using namespace sbk;
using namespace largesets;

namespace {

// log N(t | 0, C) by the Cholesky factor of C (n x n, row-major; C is
// overwritten).
double logEvidence(std::vector<double> c, const std::vector<double>& t)
{
    const std::size_t n = t.size();
    for (std::size_t j = 0; j < n; ++j) {
        double d = c[j * n + j];
        for (std::size_t k = 0; k < j; ++k)
            d -= c[j * n + k] * c[j * n + k];
        if (!(d > 0.0))
            throw SBKerror("gaincheck: the covariance is not positive definite");
        d = std::sqrt(d);
        c[j * n + j] = d;
        for (std::size_t i = j + 1; i < n; ++i) {
            double v = c[i * n + j];
            for (std::size_t k = 0; k < j; ++k)
                v -= c[i * n + k] * c[j * n + k];
            c[i * n + j] = v / d;
        }
    }
    double logDet = 0.0, quad = 0.0;
    std::vector<double> z(n);
    for (std::size_t i = 0; i < n; ++i) {
        double v = t[i];
        for (std::size_t k = 0; k < i; ++k)
            v -= c[i * n + k] * z[k];
        z[i] = v / c[i * n + i];
        logDet += 2.0 * std::log(c[i * n + i]);
        quad += z[i] * z[i];
    }
    return -0.5 * (double(n) * std::log(2.0 * pi) + logDet + quad);
}

// gaincheck: the gains EvidenceGains gives for samples outside a model
// trained on 60 of 300 Friedman samples, beside the change of the log
// marginal likelihood computed densely from the marginal covariance
// C = I / beta + sum_m phi_m phi_m' / alpha_m with the sample added at its
// optimal precision s^2 / (q^2 - s), s and q from C^-1. Prints the largest
// relative difference over the samples that gain and how many gain.
int gainCheck()
{
    const uint32_t n = 300;
    const Set train = friedman(n, 13000 + n, true);
    SequentialSettings q;
    q.width = 1.0;
    TrainingData data;
    data.features = train.x.data();
    data.rows = n;
    data.dimension = train.dimension;
    data.targets = train.y.data();
    q.centres = ChooseCentres(data.features, n, data.dimension, 60, 0);
    const SBKmodel model = TrainSequential(data, q);
    std::vector<uint32_t> rows;
    for (uint32_t i = 0; i < n && rows.size() < 80; ++i)
        if (!std::binary_search(q.centres.begin(), q.centres.end(), i))
            rows.push_back(i);
    const std::vector<double> gains = EvidenceGains(data, model, rows);
    const uint32_t d = data.dimension;
    std::vector<double> c(std::size_t(n) * n, 0.0);
    for (uint32_t i = 0; i < n; ++i)
        c[i * n + i] = 1.0 / model.noisePrecision;
    auto addColumn = [&](std::vector<double>& m, const std::vector<double>& phi, double alpha) {
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t j = 0; j < n; ++j)
                m[i * n + j] += phi[i] * phi[j] / alpha;
    };
    const uint32_t first = model.bias ? 1 : 0;
    if (model.bias)
        addColumn(c, std::vector<double>(n, 1.0), model.alphas[0]);
    for (uint32_t v = 0; v < model.Count(); ++v) {
        std::vector<double> phi(n);
        for (uint32_t i = 0; i < n; ++i)
            phi[i] = model.kernel(data.features + i * d, model.vectors.data() + v * d, d);
        addColumn(c, phi, model.alphas[first + v]);
    }
    const double base = logEvidence(c, train.y);
    double worst = 0.0;
    unsigned gaining = 0, disagree = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::vector<double> phi(n);
        for (uint32_t i = 0; i < n; ++i)
            phi[i] = model.kernel(data.features + i * d, data.features + std::size_t(rows[r]) * d, d);
        // s = phi' C^-1 phi and q = phi' C^-1 t from C x = phi, C y = t.
        std::vector<double> a = c;
        std::vector<double> x = phi, y = train.y;
        for (uint32_t j = 0; j < n; ++j) {  // Gaussian elimination, no pivoting (C is SPD)
            for (uint32_t i = j + 1; i < n; ++i) {
                const double f = a[i * n + j] / a[j * n + j];
                for (uint32_t k = j; k < n; ++k)
                    a[i * n + k] -= f * a[j * n + k];
                x[i] -= f * x[j];
                y[i] -= f * y[j];
            }
        }
        for (uint32_t j = n; j-- > 0;) {
            for (uint32_t k = j + 1; k < n; ++k) {
                x[j] -= a[j * n + k] * x[k];
                y[j] -= a[j * n + k] * y[k];
            }
            x[j] /= a[j * n + j];
            y[j] /= a[j * n + j];
        }
        double ss = 0.0, qq = 0.0;
        for (uint32_t i = 0; i < n; ++i) {
            ss += phi[i] * x[i];
            qq += phi[i] * y[i];
        }
        double dense = 0.0;
        if (qq * qq > ss) {
            std::vector<double> with = c;
            addColumn(with, phi, ss * ss / (qq * qq - ss));
            dense = logEvidence(with, train.y) - base;
            ++gaining;
        }
        if ((dense > 0.0) != (gains[r] > 0.0))
            ++disagree;
        const double scale = std::max(1e-3, std::fabs(dense));
        worst = std::max(worst, std::fabs(gains[r] - dense) / scale);
    }
    std::printf("GAINCHECK gaining %u of %zu, sign disagreements %u, largest relative difference %.3g\n", gaining,
                rows.size(), disagree, worst);
    return disagree == 0 && worst < 1e-6 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "gaincheck") {
        try {
            return gainCheck();
        } catch (const SBKerror& e) {
            std::fprintf(stderr, "Fatal Error: %s\n", e.what());
            return 1;
        }
    }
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
        // BENCH_VERBOSE: the trainer's refreshes and refusals to stderr;
        // BENCH_VERBOSE=2: every action too (bench/actions.py sums them up
        // per refresh interval).
        if (const char* verbose = std::getenv("BENCH_VERBOSE")) {
            const bool actions = std::string(verbose) == "2";
            s.progress = [actions](const Progress& p) {
                if (actions || p.exact || p.level >= 2)
                    std::fprintf(stderr, "%s\n", p.message.c_str());
            };
        }
        if (argc == 6)
            s.memory = static_cast<std::size_t>(std::strtod(argv[5], nullptr) * 1048576.0);
        const auto start = std::chrono::steady_clock::now();
        Predictor p;
        // refine:K:B:A:R[:vectors]: K k-means++ centres, then up to R rounds
        // that each score B fresh samples by their gain in evidence and add
        // the A best (TrainRefined; regression only). The RESULT line is
        // followed by one line per training: centres, relevance vectors,
        // iterations, log marginal likelihood, seconds scoring, seconds
        // training.
        if (regression && candidates.compare(0, 7, "refine:") == 0) {
            unsigned k = 0, b = 0, a = 0, r = 0;
            if (std::sscanf(candidates.c_str(), "refine:%u:%u:%u:%u", &k, &b, &a, &r) != 4)
                throw SBKerror("refine:K:B:A:R[:vectors] expected, not " + candidates);
            const bool vectorsOnly = candidates.size() > 8 && candidates.compare(candidates.size() - 8, 8, ":vectors") == 0;
            SequentialSettings q;
            q.kernel = s.kernel;
            q.width = s.width;
            q.bias = s.bias;
            if (s.tolerance > 0.0)
                q.tolerance = s.tolerance;
            if (s.memory != 0)
                q.memoryBudget = s.memory;
            TrainingData data;
            data.features = train.x.data();
            data.rows = n;
            data.dimension = train.dimension;
            data.targets = train.y.data();
            RefinedReport report;
            SBKmodel model = TrainRefined(data, q, k, b, a, r, s.seed, vectorsOnly, &report);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::vector<double> mean(1000);
            model.Predict(test.x.data(), 1000, mean.data());
            double error = 0.0;
            for (uint32_t i = 0; i < 1000; ++i)
                error += (mean[i] - test.y[i]) * (mean[i] - test.y[i]);
            error = std::sqrt(error / 1000);
            struct rusage usage;
            getrusage(RUSAGE_SELF, &usage);
            std::printf("RESULT %.3f %u %.6g %u %.0f 1 %u %d rounds %u added %u\n", seconds, model.Count(), error,
                        report.initial + report.added, usage.ru_maxrss / 1024.0, model.iterations,
                        model.converged ? 1 : 0, report.rounds, report.added);
            for (const RefinedReport::Step& step : report.steps)
                std::printf("STEP %u %u %u %.6f %.3f %.3f\n", step.centres, step.vectors, step.iterations,
                            step.logMarginalLikelihood, step.scoring, step.training);
            return 0;
        }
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
