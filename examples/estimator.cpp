// Regression with the estimator front end: the width chosen by evidence,
// features standardized, a predictor saved and loaded, predictions with
// their uncertainty.
#include <sbk/base/SBKerror.h>
#include <sbk/estimator/Estimator.h>

#include <cmath>
#include <cstdio>
#include <vector>

int main()
{
    // 200 samples of one feature, row-major: y = sin(x)/x plus noise
    // uniform in [-0.1, 0.1] (from a small linear congruential generator).
    std::vector<double> x, y;
    unsigned long long state = 42;
    for (int i = 0; i < 200; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const double noise = 0.2 * (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5);
        const double v = -10.0 + 20.0 * (i + 0.5) / 200.0;
        x.push_back(v);
        y.push_back(std::sin(v) / v + noise);
    }

    sbk::FitSettings settings;                  // regression, gauss, the fast trainer
    settings.widthSearch = sbk::WidthSearch::Evidence;  // or CrossValidation (folds, seed)
    settings.standardize = true;
    try {
        const sbk::Predictor predictor = sbk::FitRegression(x.data(), 200, 1, y.data(), settings);
        for (const std::string& warning : predictor.warnings)
            std::printf("warning: %s\n", warning.c_str());
        std::printf("width %g, %u relevance vectors\n", predictor.width, predictor.models[0].Count());

        predictor.Save("sinc.sbk");             // atomic; the sbk command reads it too
        const sbk::Predictor loaded = sbk::Predictor::Load("sinc.sbk");
        const double at[3] = {-5.0, 0.0, 2.5};
        double mean[3], stddev[3];
        loaded.PredictRegression(at, 3, mean, stddev);
        for (int i = 0; i < 3; ++i)
            std::printf("f(%g) = %.3f +- %.3f\n", at[i], mean[i], 2 * stddev[i]);
    } catch (const sbk::SBKerror& e) {          // every failure of the library
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
