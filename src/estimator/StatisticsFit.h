// Regression whose rows are kept elsewhere: a predictor from the sums over
// the rows (DesignStatistics) that the kernels of chosen centres need.
#ifndef SBK_ESTIMATOR_STATISTICSFIT_H
#define SBK_ESTIMATOR_STATISTICSFIT_H

#include <vector>

#include "sbk/estimator/Estimator.h"
#include "sbk/sequential/DesignStatistics.h"

namespace sbk {

// The predictor of a regression at the width of the settings (method fast,
// no width search, no feature widths, no sample weights) from the
// statistics of its rows as the models see them (standardized by
// featureMean and featureScale when settings.standardize, else both empty)
// at the given centres. Its models are the same bits as those of
// FitRegression on the same rows with the same centres (which trains on
// the same statistics). It keeps no training inputs: the augmented
// variance is then approximated from the relevance vectors, as for a
// predictor read from a file. Throws SBKerror for settings it cannot
// follow, statistics that do not match the centres and what the trainer
// throws.
Predictor FitRegressionOnStatistics(const DesignStatistics& statistics, const StatisticsCentres& centres,
                                    const FitSettings& settings, const std::vector<double>& featureMean,
                                    const std::vector<double>& featureScale);

} // namespace sbk

#endif
