#include "sbk/estimator/StatisticsFit.h"

#include <cmath>
#include <string>

#include "sbk/base/SBKerror.h"
#include "sbk/estimator/Fitting.h"
#include "sbk/sequential/KernelDesign.h"
#include "sbk/sequential/SequentialTrainer.h"

namespace sbk {

using namespace fitting;

Predictor FitRegressionOnStatistics(const DesignStatistics& statistics, const StatisticsCentres& centres,
                                    const FitSettings& s, const std::vector<double>& featureMean,
                                    const std::vector<double>& featureScale)
{
    CheckFitSettings(s);
    if (s.task != Task::Regression)
        throw SBKerror("a fit on statistics needs settings for the regression task");
    if (s.method != Method::Fast)
        throw SBKerror("a fit on statistics trains by method fast only");
    if (s.widthSearch != WidthSearch::None || s.featureWidths)
        throw SBKerror("a fit on statistics takes one given width: search the width on a sample of the rows first");
    const std::size_t D = centres.dimension;
    if (s.standardize ? featureMean.size() != D || featureScale.size() != D
                      : !featureMean.empty() || !featureScale.empty())
        throw SBKerror("the scaling of a fit on statistics must hold one mean and one scale per feature with "
                       "standardize, and none without it");
    Reporter reporter(s.progress);
    SequentialSettings q;
    q.memoryBudget = memoryBudget(s);
    q.task = Task::Regression;
    q.kernel = s.kernel;
    q.width = s.width;
    q.degree = s.degree;
    q.bias = s.bias;
    if (s.maxIterations != 0)
        q.maxIterations = s.maxIterations;
    if (s.tolerance > 0.0)
        q.tolerance = s.tolerance;
    q.progress = trainingSink(reporter, "", 0);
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
        if (e.Kind() != ErrorKind::Breakdown)
            throw;
        throw SBKerror(std::string(e.what()) + " at width " + numberText(s.width) +
                           ": try another width (a wide kernel makes the basis functions nearly dependent) or "
                           "standardize the features",
                       ErrorKind::Breakdown);
    }
    out.Validate();
    const SBKmodel& m = out.models[0];
    if (m.Count() > statistics.rows / 2)
        out.warnings.push_back("the model keeps " + std::to_string(m.Count()) + " of its " +
                               std::to_string(statistics.rows) +
                               " samples as relevance vectors: it interpolates them and will predict poorly; try "
                               "a larger width");
    if (!m.converged)
        out.warnings.push_back("the model stopped after " + std::to_string(m.iterations) +
                               " iterations before converging" +
                               (m.iterations >= IterationLimit(s) ? ": raise the limit or try a larger width"
                                                                  : ": the noise level kept moving"));
    const double weightSum = statistics.weighted ? statistics.weightSum : static_cast<double>(statistics.rows);
    const double targetSpread = std::sqrt(statistics.spread / weightSum);
    const double noise = 1.0 / std::sqrt(m.noisePrecision * (weightSum / statistics.rows));
    const double floor = SequentialSettings().noiseFloor;
    if (targetSpread > 0.0 && noise <= 1.001 * floor * targetSpread)
        out.warnings.push_back("the noise level (" + brief(noise) + ") is at its floor, " + brief(floor) +
                               " of the targets' spread: the model reproduces its samples exactly (are samples "
                               "duplicated, or the width too small?)");
    return out;
}

} // namespace sbk
