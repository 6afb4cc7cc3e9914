// Peer driver: dlib's relevance vector machines on the benchmark files.
//   bench_peer_dlib regression     TRAIN TEST WIDTH
//   bench_peer_dlib classification TRAIN TEST WIDTH
// Regression uses rvm_regression_trainer, classification rvm_trainer, both
// with radial_basis_kernel of gamma = 1 / WIDTH^2 (the same exp(-|x-y|^2/w^2)
// as the gauss kernel) and dlib's default settings otherwise. Prints one line
//   RESULT <seconds> <relevant vectors> <test error>
// where the seconds cover training and the prediction of the test file (not
// reading the files), and the test error is the RMSE against the test
// targets (regression) or the error rate with the 0.5 threshold
// (classification; targets 0 and 1 in the files, -1 and +1 for dlib).
#include <dlib/svm.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Sample = dlib::matrix<double, 0, 1>;
using RadialKernel = dlib::radial_basis_kernel<Sample>;

// Reads the sample file format: per sample the target, the feature count
// and the features, all whitespace-separated.
bool readSamples(const char* path, std::vector<Sample>& samples, std::vector<double>& targets)
{
    std::ifstream in(path);
    if (!in)
        return false;
    double target;
    unsigned count;
    while (in >> target >> count) {
        Sample x(count);
        for (unsigned k = 0; k < count; ++k)
            in >> x(k);
        if (!in)
            return false;
        samples.push_back(x);
        targets.push_back(target);
    }
    return !samples.empty();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s regression|classification train test width\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    std::vector<Sample> train, test;
    std::vector<double> trainTargets, testTargets;
    if (!readSamples(argv[2], train, trainTargets) || !readSamples(argv[3], test, testTargets)) {
        std::fprintf(stderr, "%s: cannot read the sample files\n", argv[0]);
        return 2;
    }
    const double width = std::atof(argv[4]);
    const RadialKernel kernel(1.0 / (width * width));

    const auto start = std::chrono::steady_clock::now();
    unsigned long relevant = 0;
    double error = 0.0;
    if (mode == "regression") {
        dlib::rvm_regression_trainer<RadialKernel> trainer;
        trainer.set_kernel(kernel);
        const auto model = trainer.train(train, trainTargets);
        relevant = model.basis_vectors.size();
        double squares = 0.0;
        for (size_t i = 0; i < test.size(); ++i) {
            const double d = model(test[i]) - testTargets[i];
            squares += d * d;
        }
        error = std::sqrt(squares / static_cast<double>(test.size()));
    } else if (mode == "classification") {
        std::vector<double> labels;
        for (double t : trainTargets)
            labels.push_back(t > 0.5 ? +1.0 : -1.0);
        dlib::rvm_trainer<RadialKernel> trainer;
        trainer.set_kernel(kernel);
        const auto model = trainer.train(train, labels);
        relevant = model.basis_vectors.size();
        unsigned wrong = 0;
        for (size_t i = 0; i < test.size(); ++i) {
            const bool one = model(test[i]) > 0.0;
            if (one != (testTargets[i] > 0.5))
                ++wrong;
        }
        error = static_cast<double>(wrong) / static_cast<double>(test.size());
    } else {
        std::fprintf(stderr, "%s: unknown mode %s\n", argv[0], argv[1]);
        return 2;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("RESULT %.6f %lu %.6g\n", seconds, relevant, error);
    return 0;
}
