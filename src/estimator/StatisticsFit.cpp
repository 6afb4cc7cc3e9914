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
        rethrowAtWidth(e, s.width);
    }
    out.Validate();
    const SBKmodel& m = out.models[0];
    // (search: a fit on statistics has its width given, and cannot search it.)
    modelWarnings("the model", m.Count(), statistics.rows, m.converged, m.iterations, IterationLimit(s), true,
                  out.warnings);
    const double weightSum = statistics.weighted ? statistics.weightSum : static_cast<double>(statistics.rows);
    noiseFloorWarning(m.noisePrecision, weightSum / statistics.rows, std::sqrt(statistics.spread / weightSum),
                      out.warnings);
    return out;
}

} // namespace sbk
