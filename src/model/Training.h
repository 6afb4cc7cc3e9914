// What every trainer of a model takes and reports: the training samples as
// the caller holds them, and the progress reports a running training sends
// to a caller-supplied sink.
#ifndef SBK_MODEL_TRAINING_H
#define SBK_MODEL_TRAINING_H

#include <cstdint>
#include <functional>
#include <string>

#include "sbk/base/SBKerror.h"  // what the trainers throw

namespace sbk {

// Training samples as the caller holds them: rows x dimension features,
// row-major and contiguous, one target per row, and optionally one weight
// per row (null: every weight 1). A weight scales the sample's part of the
// likelihood: in regression the sample's noise precision is the model's
// times its weight, in classification and Poisson its log-likelihood is
// multiplied by it. Optionally one offset per row (null: none): a known
// term added to the sample's linear predictor, a_n = f(x_n) + offset_n,
// and not part of the model (Poisson: the log of the sample's exposure,
// so that its mean count is exposure_n * exp(f(x_n))). Not owned.
struct TrainingData {
    const double* features = nullptr;
    uint32_t rows = 0;
    uint32_t dimension = 0;
    const double* targets = nullptr;
    const double* weights = nullptr;
    const double* offsets = nullptr;
};

// One report from a running training, for a caller-supplied sink.
struct Progress {
    // 1: one per iteration (the action taken); 2: details, such as a
    // candidate refused because its basis is aligned with one in the model.
    int level = 1;
    uint32_t iteration = 0;
    uint32_t relevant = 0;          // basis functions in the model
    // The model's log marginal likelihood as last computed exactly (at the
    // latest refresh); exact tells whether this report is that refresh.
    double logMarginalLikelihood = 0.0;
    bool exact = false;
    std::string message;            // a human-readable line, no line end
};
using ProgressSink = std::function<void(const Progress&)>;

// Throws SBKerror "feature <j> of sample <i> is not a finite number"
// (counted from 1) for the first of the rows x dimension features, row-major,
// that is not finite.
void CheckFeaturesFinite(const double* features, uint32_t rows, uint32_t dimension);

} // namespace sbk

#endif
