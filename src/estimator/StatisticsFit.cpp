/*
 * Trains predictors from sums gathered over the rows instead of from the rows themselves. Both
 * fits first pass their settings through the same checks, then fill a Predictor with the scaling,
 * width and centres, train into its models, validate it and add warnings. Regression trains one
 * model from ready statistics. Classification asks a callback for fresh sums at the weights the
 * trainer supplies, with one model for two classes and one per class beyond that. Features are not
 * scaled here: the given means and scales are only recorded in the result.
 */
#include "sbk/estimator/StatisticsFit.h"

#include <cmath>
#include <string>

#include "sbk/base/SBKerror.h"
#include "sbk/estimator/Fitting.h"
#include "sbk/sequential/KernelDesign.h"
#include "sbk/sequential/Likelihood.h"
#include "sbk/sequential/SequentialTrainer.h"

namespace sbk {

using namespace fitting;

namespace {

// The checks both fits on sums make of their settings and scaling.
void checkSumsSettings(const FitSettings& s, Task task, std::size_t D, const std::vector<double>& featureMean,
                       const std::vector<double>& featureScale)
{
    // The general check comes first, so the tests below only narrow settings that are already
    // consistent.
    CheckFitSettings(s);
    if (s.task != task)
        throw SBKerror(std::string("a fit on statistics needs settings for the ") +
                       (task == Task::Regression ? "regression" : "classification") + " task");
    if (s.method != Method::Fast)
        throw SBKerror("a fit on statistics trains by method fast only");
    if (s.linear)
        throwBadSetting("linear", "a fit on statistics takes no linear terms: fit a sample of the rows in memory");
    // With no search, CheckFitSettings has already required a positive finite width, so both fits
    // can use s.width directly.
    if (s.widthSearch != WidthSearch::None || s.featureWidths)
        throw SBKerror("a fit on statistics takes one given width: search the width on a sample of the rows first");
    // The conditional picks which pair of tests applies: with standardize and D = 3 both vectors
    // need 3 entries, without it both must be empty.
    if (s.standardize ? featureMean.size() != D || featureScale.size() != D
                      : !featureMean.empty() || !featureScale.empty())
        throw SBKerror("the scaling of a fit on statistics must hold one mean and one scale per feature with "
                       "standardize, and none without it");
}

} // namespace

// Everything about the data comes from the statistics and the centres, so the scaling passed in
// must be the one in force when those were made.
Predictor FitRegressionOnStatistics(const DesignStatistics& statistics, const StatisticsCentres& centres,
                                    const FitSettings& s, const std::vector<double>& featureMean,
                                    const std::vector<double>& featureScale)
{
    checkSumsSettings(s, Task::Regression, centres.dimension, featureMean, featureScale);
    Reporter reporter(s.progress);
    const SequentialSettings q = sequentialSettings(s, Task::Regression, s.width, trainingSink(reporter, "", 0));
    Predictor out;
    out.task = Task::Regression;
    out.featureMean = featureMean;
    out.featureScale = featureScale;
    out.width = s.width;
    out.widthSearch = WidthSearch::None;
    out.centres = static_cast<uint32_t>(centres.indices.size());
    out.kernelBytes = KernelDesign::KernelBytes(statistics.rows, out.centres);
    out.memoryBudget = q.memoryBudget;
    try {
        out.models.push_back(TrainOnStatistics(statistics, centres, q));
    } catch (const SBKerror& e) {
        // The error is passed on with the width of the fit. This must throw, since models[0] is
        // read below and would not exist after a failed training.
        rethrowAtWidth(e, s.width);
    }
    out.Validate();
    const SBKmodel& m = out.models[0];
    // (search: a fit on statistics has its width given, and cannot search it.)
    modelWarnings("the model", m.Count(), statistics.rows, m.converged, m.iterations, IterationLimit(s), true,
                  out.warnings);
    // Unweighted rows count as weight 1 each. With 4 such rows and a spread of 16, the warning
    // receives a mean weight of 1 and a root of 16 / 4, which is 2.
    const double weightSum = statistics.weighted ? statistics.weightSum : static_cast<double>(statistics.rows);
    noiseFloorWarning(m.noisePrecision, weightSum / statistics.rows, std::sqrt(statistics.spread / weightSum),
                      out.warnings);
    return out;
}

// Each class is trained against the rest through the same sumsAt, which gets the class index, the
// weights and the prior mean. counts must follow the order of classes, because both are indexed by
// k.
Predictor FitClassificationOnSums(const ClassSumsAt& sumsAt, uint32_t rows, const StatisticsCentres& centres,
                                  const FitSettings& s, const std::vector<double>& featureMean,
                                  const std::vector<double>& featureScale, const std::vector<std::string>& classes,
                                  const std::vector<uint32_t>& counts)
{
    checkSumsSettings(s, Task::Classification, centres.dimension, featureMean, featureScale);
    if (classes.size() < 2)
        throw SBKerror("classification needs two classes or more, given " + std::to_string(classes.size()));
    // Two classes pass even with the multinomial setting, as they need a single model either way;
    // the setting is still recorded in the result.
    if (classes.size() > 2 && s.multiclass == Multiclass::Multinomial)
        throw SBKerror("the multinomial model of several classes does not train on sums: use one-vs-rest");
    if (!sumsAt)
        throw SBKerror("a fit on sums needs a source of the sums");
    // Added in 64 bits, so that large counts cannot wrap around and match rows by accident.
    uint64_t counted = 0;
    for (uint32_t c : counts)
        counted += c;
    if (counts.size() != classes.size() || counted != rows)
        throw SBKerror("the class counts (" + std::to_string(counts.size()) + " classes, " + std::to_string(counted) +
                       " rows) do not match the " + std::to_string(classes.size()) + " classes of " +
                       std::to_string(rows) + " rows");
    Reporter reporter(s.progress);
    Predictor out;
    out.task = Task::Classification;
    out.classes = classes;
    out.multiclass = s.multiclass;
    out.featureMean = featureMean;
    out.featureScale = featureScale;
    out.width = s.width;
    out.widthSearch = WidthSearch::None;
    out.centres = static_cast<uint32_t>(centres.indices.size());
    const uint32_t K = static_cast<uint32_t>(classes.size());
    // Two classes need one model, that of the second class (index 1). Three classes train models
    // for 0, 1 and 2, so each model's index is then its class index.
    const uint32_t first = K == 2 ? 1u : 0u;
    for (uint32_t k = first; k < K; ++k) {
        const std::string context = K == 2 ? std::string() : "class " + std::to_string(k + 1) + " of " +
                                                                  std::to_string(K) + " (" + classes[k] + "): ";
        SequentialSettings q =
            sequentialSettings(s, Task::Classification, s.width, trainingSink(reporter, context, 0));
        q.centres = centres.indices;
        // Recorded once: the byte count depends on the number of centres and the bias, which are
        // the same for every class.
        if (k == first) {
            out.memoryBudget = q.memoryBudget;
            out.kernelBytes = StatisticsTrainingBytes(out.centres, s.bias);
            out.onSums = true;
        }
        // The prior mean differs by class, as it comes from that class's share of the rows. The
        // same value goes to the sums and to the trainer, which must agree on it.
        const double priorMean = q.centredPrior ? PriorMeanOfSums(Task::Classification, counts[k], rows) : 0.0;
        // Captures k and priorMean by reference, so it may be called only within this pass of the
        // loop.
        const LaplaceSumsAt classSums = [&](const std::vector<double>& w) { return sumsAt(k, w, priorMean); };
        try {
            out.models.push_back(TrainClassificationOnSums(classSums, rows, centres, q, priorMean));
        } catch (const SBKerror& e) {
            if (K == 2)
                rethrowAtWidth(e, s.width);
            // An exception thrown inside a handler is not caught by the handlers beside it, so a
            // nested try is needed to put the class label before the message. The kind of the
            // error is kept for callers that tell errors apart by it.
            try {
                rethrowAtWidth(e, s.width);
            } catch (const SBKerror& f) {
                throw SBKerror("class " + classes[k] + ": " + f.what(), f.Kind());
            }
        }
    }
    out.Validate();
    for (std::size_t k = 0; k < out.models.size(); ++k) {
        const SBKmodel& m = out.models[k];
        // More than one model means three classes or more, where model k belongs to class k. The
        // single model of two classes would not match its index, and is called just "the model".
        modelWarnings(out.models.size() > 1 ? "the model of class " + out.classes[k] : std::string("the model"),
                      m.Count(), rows, m.converged, m.iterations, IterationLimit(s), true, out.warnings);
    }
    return out;
}

} // namespace sbk
