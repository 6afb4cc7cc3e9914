// Regression whose rows are kept elsewhere: a predictor from the sums over
// the rows (DesignStatistics) that the kernels of chosen centres need.
#ifndef SBK_ESTIMATOR_STATISTICSFIT_H
#define SBK_ESTIMATOR_STATISTICSFIT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sbk/estimator/Estimator.h"
#include "sbk/sequential/ClassificationStatistics.h"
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

// The sums over the rows for the model of class k at the weights w (C
// values in candidate order) with the likelihood at f + priorMean:
// targets 1 for the rows of class k, 0 for the others, weights all 1
// (LaplaceSums, BlockLaplaceSums).
using ClassSumsAt = std::function<LaplaceSums(uint32_t k, const std::vector<double>& w, double priorMean)>;

// The predictor of a classification (one-vs-rest with more than two
// classes) at the width of the settings (method fast, no width search, no
// feature widths, no sample weights) from the sums over its rows at the
// given centres, as TrainClassificationOnSums trains: two classes one model
// of class 1 against class 0 (k = 1), more one model of each class k
// against the rest, in class order. classes: the labels' words, in the
// order of their codes; counts: the rows of each class, from which each
// model's prior mean (PriorMeanOfSums) comes, as a fit on the rows centres
// its models' priors. The same models, bit for bit, as FitClassification
// on the same rows with the same centres when its classes train on the
// sums. It keeps no training inputs (as FitRegressionOnStatistics). Throws
// SBKerror for settings it cannot follow (the multinomial model among
// them) and what the trainer throws, naming the class.
Predictor FitClassificationOnSums(const ClassSumsAt& sumsAt, uint32_t rows, const StatisticsCentres& centres,
                                  const FitSettings& settings, const std::vector<double>& featureMean,
                                  const std::vector<double>& featureScale, const std::vector<std::string>& classes,
                                  const std::vector<uint32_t>& counts);

} // namespace sbk

#endif
