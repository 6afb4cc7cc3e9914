// Driver of the sequential (fast) trainer on the benchmark files.
//   bench_fast regression     TRAIN TEST WIDTH
//   bench_fast classification TRAIN TEST WIDTH
// Trains with TrainSequential, the gauss kernel of the given width
// (exp(-|x-y|^2/w^2)), the bias as a candidate and the default settings
// otherwise, then predicts the test file. Prints one line
//   RESULT <seconds> <relevant vectors> <test error> <log marginal likelihood>
// in the form of bench_peer_dlib: the seconds cover training and the
// prediction of the test file (not reading the files); the relevant vectors
// are the model's Count() (the bias not counted, as dlib does not count its
// offset); the test error is the RMSE against the test targets (regression)
// or the error rate with the 0.5 threshold on the probability of class 1
// (classification, targets 0 and 1). A second line on standard error gives
// the bias, the iterations and whether training converged; with
// BENCH_FAST_VERBOSE=1 the trainer's progress lines come before it;
// BENCH_FAST_PLAIN=1 turns the economic refreshes off. A trainer error
// prints "Fatal Error: " and its message and exits with status 1.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/model/SBKmodel.h"
#include "sbk/sequential/SequentialTrainer.h"

using namespace sbk;

namespace {

// Samples of one file: features row-major, one target per row.
struct Samples {
    std::vector<double> features;
    std::vector<double> targets;
    uint32_t dimension = 0;

    uint32_t Rows() const { return static_cast<uint32_t>(targets.size()); }
};

// Reads the sample file format: per sample the target, the feature count
// and the features, all whitespace-separated. False when the file cannot be
// opened, is empty, has a malformed sample or mixes feature counts.
bool readSamples(const char* path, Samples& samples)
{
    std::ifstream in(path);
    if (!in)
        return false;
    double target;
    unsigned count;
    while (in >> target >> count) {
        if (samples.targets.empty())
            samples.dimension = count;
        else if (count != samples.dimension)
            return false;
        for (unsigned k = 0; k < count; ++k) {
            double x;
            in >> x;
            samples.features.push_back(x);
        }
        if (!in)
            return false;
        samples.targets.push_back(target);
    }
    return !samples.targets.empty() && samples.dimension > 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s regression|classification train test width\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode != "regression" && mode != "classification") {
        std::fprintf(stderr, "%s: unknown mode %s\n", argv[0], argv[1]);
        return 2;
    }
    Samples train, test;
    if (!readSamples(argv[2], train) || !readSamples(argv[3], test) ||
        train.dimension != test.dimension) {
        std::fprintf(stderr, "%s: cannot read the sample files\n", argv[0]);
        return 2;
    }
    const bool classification = mode == "classification";

    sbk::SequentialSettings settings;
    settings.task = classification ? sbk::Task::Classification : sbk::Task::Regression;
    settings.kernel = "gauss";
    settings.width = std::atof(argv[4]);
    settings.bias = true;
    // BENCH_FAST_PLAIN=1: every refresh full, on the plain schedule.
    const char* plain = std::getenv("BENCH_FAST_PLAIN");
    if (plain != nullptr && *plain != '\0' && *plain != '0')
        settings.economicRefreshes = false;
    // BENCH_FAST_VERBOSE=1: the trainer's progress lines on standard error.
    const char* verbose = std::getenv("BENCH_FAST_VERBOSE");
    if (verbose != nullptr && *verbose != '\0' && *verbose != '0')
        settings.progress = [](const sbk::Progress& p) {
            if (p.level == 1)
                std::fprintf(stderr, "%s\n", p.message.c_str());
        };
    sbk::TrainingData data;
    data.features = train.features.data();
    data.rows = train.Rows();
    data.dimension = train.dimension;
    data.targets = train.targets.data();

    try {
        const auto start = std::chrono::steady_clock::now();
        const sbk::SBKmodel model = sbk::TrainSequential(data, settings);
        const uint32_t n = test.Rows();
        double error = 0.0;
        if (classification) {
            unsigned wrong = 0;
            for (uint32_t i = 0; i < n; ++i) {
                const bool one = model.Probability(&test.features[std::size_t(i) * test.dimension]) > 0.5;
                if (one != (test.targets[i] > 0.5))
                    ++wrong;
            }
            error = static_cast<double>(wrong) / static_cast<double>(n);
        } else {
            std::vector<double> mean(n);
            model.Predict(test.features.data(), n, mean.data());
            double squares = 0.0;
            for (uint32_t i = 0; i < n; ++i) {
                const double d = mean[i] - test.targets[i];
                squares += d * d;
            }
            error = std::sqrt(squares / static_cast<double>(n));
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("RESULT %.6f %u %.6g %.10g\n", seconds, model.Count(), error,
                    model.logMarginalLikelihood);
        std::fprintf(stderr, "bias %s, %u iterations, %s\n", model.bias ? "kept" : "not kept",
                     model.iterations, model.converged ? "converged" : "not converged");
    } catch (const sbk::SBKerror& e) {
        std::fprintf(stderr, "Fatal Error: %s\n", e.what());
        return 1;
    }
    return 0;
}
