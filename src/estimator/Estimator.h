// The training front end shared by the sbk command and the Python package:
// either trainer, feature scaling, a choice of width, several classes, and
// a predictor file that holds all of it.
#ifndef SBK_ESTIMATOR_ESTIMATOR_H
#define SBK_ESTIMATOR_ESTIMATOR_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "sbk/model/MultinomialModel.h"
#include "sbk/model/SBKmodel.h"
#include "sbk/model/TaskTable.h"
#include "sbk/sequential/SequentialTrainer.h"

namespace sbk {

// Which trainer fits each model: the sequential trainer, or the EM machines'
// re-estimation loop (started as the tools start it: initial precision
// (1/N)^2, noise precision 1/(s/10)^2 with s the spread of the targets).
enum class Method { Fast, EM };
// "fast" or "em".
const char* MethodName(Method method);

// How a classifier of more than two classes models them: one model per
// class against the rest (the default), or one softmax model over every
// class whose classes share their relevance vectors (MultinomialModel; the
// fast method only, and one shared width).
enum class Multiclass { OneVsRest, Multinomial };
// "ovr" or "multinomial".
const char* MulticlassName(Multiclass multiclass);

// How the kernel width is found.
enum class WidthSearch {
    None,             // the width given
    Evidence,         // the grid width of the best evidence (below)
    CrossValidation,  // the grid width with the smallest K-fold validation loss
};
// Evidence scores a width by the log marginal likelihood of its models
// (summed over the K models of K > 2 classes; the one softmax model's of
// multinomial classes) less the Occam factor of their fitted precisions (a
// shared precision's from the curvature of all its classes), which keeps the
// search out of the widths where the models interpolate their samples. The
// default grid is climbed from its median by factors of 2 while the score
// rises, then the widths a factor sqrt(2) either side of the best are
// fitted; a grid given is scanned from its widest width down until the score
// has been clearly below the best twice in a row. Each width starts from the
// relevance vectors of the nearest width fitted before it (a multinomial
// model starts afresh); once a width's models hold more basis functions than
// half the samples it is given up, with every narrower one. The choice is
// the best score averaged with its neighbours a factor sqrt(2) away (one not
// fitted counts as the width itself); its models are kept. The search record
// lists the widths in the order tried; the search's notes
// (Predictor::searchNotes) say which it left out and why.
//
// Cross-validation fits every grid width in order and keeps the first of
// the best. It shuffles the rows with splitmix64 seeded by
// FitSettings::seed, deals them to the folds in turn (class by class for
// classification, so that every fold holds its share of each class),
// scores a width by the mean over all rows (weighted by the sample weights
// when there are any) of the task's validation loss (TaskTable.h): the
// squared error (regression), -log p(class) with p clipped by kLogLossClip
// (below), or the Poisson deviance of the count at the predicted mean rate
// (times the row's exposure), each row predicted by the models trained
// without its fold, and refits on all rows at the chosen width.
//
// With standardize, the scaling is that of all rows. A width whose training
// fails (in any fold) is skipped with a progress report and a warning, and
// left out of the search record; the fit fails only when every width
// fails. Each width tried is reported at level 1 ("width 3 of 15 (0.707):
// score 42.8 (log marginal likelihood 45.1, 3 relevance vectors)"), then
// the choice; the trainings' own reports come with their level raised by
// one and their message prefixed with the width (and fold, and class).

// The log loss of a probability p is -log p with p clipped to
// [kLogLossClip, 1 - kLogLossClip], so that one confident mistake costs a
// finite amount.
constexpr double kLogLossClip = kTaskLogLossClip;

struct FitSettings {
    Task task = Task::Regression;
    std::string kernel = "gauss";  // one of the nine kernel names
    double degree = 1.0;           // poly and hpoly only
    double width = 0.5;            // used when widthSearch is None
    WidthSearch widthSearch = WidthSearch::None;
    // The widths tried by a search; empty: DefaultWidthGrid of the
    // (scaled) training features.
    std::vector<double> widthGrid;
    uint32_t folds = 5;            // cross-validation folds, 2 or more
    bool bias = true;
    // Linear basis functions beside the kernels: one candidate x_d per
    // feature (on the features as the models see them, after the scaling;
    // their precisions absorb any rescaling, so the widths leave them
    // alone), kept or pruned by the evidence like the kernels. The fast
    // method of one-vs-rest models only (not em, not multinomial, not a fit
    // on sums).
    bool linear = false;
    Method method = Method::Fast;
    uint32_t maxIterations = 0;    // 0: the method's own default (fast 10000, em 500)
    double tolerance = 0.0;        // fast only; 0: the trainer's default
    // Scale each feature to mean 0 and standard deviation 1 over the
    // training set (a constant feature keeps scale 1); the predictor applies
    // the same scaling to every sample it is given.
    bool standardize = false;
    uint64_t seed = 0;             // the cross-validation folds' shuffle, the choice of centres
    // The samples the fast method's kernel basis functions are centred on
    // (the likelihood spans every sample whatever their number): 0, every
    // sample up to kAllCentresUpTo samples and kDefaultCentres above
    // (Candidates.h); K, K samples (every sample when K >= N). A subset is
    // chosen by ChooseCentres from the scaled features and the seed, once
    // per fit and shared by every width and class; cross-validation chooses
    // them among each fold's training rows at each width (the same set for
    // a fold every time). Method em centres a kernel on every sample.
    uint32_t candidates = 0;
    // The bytes the kernel values may take in memory (the N x N matrix of
    // every sample, or the N x K block of a subset); beyond, they are
    // computed anew at each pass. 0: DefaultMemoryBudget() (SequentialTrainer.h),
    // a quarter of the machine's memory.
    std::size_t memory = 0;
    // One width per feature (FeatureWidths.cpp): after the evidence search
    // of the shared width, the per-feature widths that maximise the log
    // marginal likelihood. Needs widthSearch Evidence, the gauss kernel and
    // the fast method.
    bool featureWidths = false;
    // Classification: how the classes are modelled. Multinomial takes two
    // classes too (a softmax over two); it needs the fast method and one
    // shared width (no featureWidths).
    Multiclass multiclass = Multiclass::OneVsRest;
    // Poisson: counts of a dispersion phi (variance phi times the mean)
    // estimated from the data at each width (Dispersion.h), the
    // quasi-likelihood's model, the final model's phi kept in
    // Predictor::dispersion; false: Poisson's phi = 1.
    bool estimateDispersion = false;
    // Classification (two classes, one-vs-rest) and Poisson, method fast:
    // the prior of f centred on the link of the training targets' mean (the
    // base rate's log odds, the log of the mean count; each class's against
    // the rest) instead of 0, kept as each model's priorMean, so that far
    // from the data the model returns to that mean. Off by default: from an
    // empty model no single wide kernel pays once the constant is explained,
    // so at wide widths training can end with no basis function at all
    // (SequentialSettings::centredPrior).
    bool centredPrior = false;
    // Reports of the trainer and of the width search; silent when empty.
    // Method em reports each progress line of the machine at level 1. An
    // exception thrown by the sink ends the fit and passes through.
    ProgressSink progress;
};

// Throws SBKerror naming the first setting that is out of range (unknown
// kernel with the valid names listed, width not positive and finite when
// no search is asked for, a degree not positive on poly or hpoly or other
// than 1 on the other kernels, folds < 2, a grid width not positive and
// finite, a negative tolerance, ...). Fit calls it first.
void CheckFitSettings(const FitSettings& settings);

// The iteration limit each training of a fit runs under: maxIterations, or
// the method's own default when it is 0.
uint32_t IterationLimit(const FitSettings& settings);

// A logarithmic grid of widths for data of this scale: the median distance
// between pairs of training samples (over at most 1000 samples spread evenly
// through the set, sample floor(k N / m) for k < m; the mean of the middle
// two for an even count; when it is 0, the median of the distances that
// are not 0; 1 when all coincide) times 2^(k/2), k = -8 ... 6: 15 widths,
// the median at position 8. Throws SBKerror for a feature that is not
// finite.
std::vector<double> DefaultWidthGrid(const double* features, uint32_t rows, uint32_t dimension);

// The predictive variance of a model (Variance.cpp). Plain: the posterior
// of the kept weights, phi^T Sigma phi (+ 1 / beta for regression), which
// falls back to the noise level away from the relevance vectors. Augmented:
// the posterior of the model augmented with a basis function centred on
// the test point (Rasmussen and Quinonero-Candela 2005), from the training
// inputs the predictor keeps (Predictor::inputs); never below the plain
// form, close to it inside the data, growing away from it to the noise plus
// the prior variance of a weight. Without the inputs, an approximation from
// the relevance vectors alone (see Variance.cpp).
enum class VarianceForm { Plain, Augmented };
// "plain" or "augmented".
const char* VarianceFormName(VarianceForm form);

// Everything prediction needs, as trained by Fit.
//
// Regression and Poisson: one model. Classification with two classes: one model whose
// class 1 is classes[1]. With K > 2 classes: K models, model k separating
// class k from the rest (one-vs-rest); the class probabilities are the
// models' probabilities divided by their sum. Multinomial classes (any K):
// no model in models, the softmax model in multinomial, its class k the
// label classes[k].
struct Predictor {
    Task task = Task::Regression;
    std::vector<std::string> classes;  // classification: the labels, each one word
    // What the labels were to the program that trained the predictor, for
    // it to give them back as they were: "" (not recorded: text to the
    // command), or "str", "int", "float" or "bool" (the Python package).
    std::string classType;
    // The names of the training data's target and feature columns (from a
    // header line or a DataFrame), each any text; empty when the data had
    // none. featureNames is empty or holds one name per feature.
    std::string targetName;
    std::vector<std::string> featureNames;
    std::vector<double> featureMean;   // empty, or dimension values: x' = (x - mean) / scale
    std::vector<double> featureScale;
    // Empty, or one positive width per feature, in the units the models see
    // after the scaling: the models see feature d divided by
    // featureWidths[d] / width, so that their kernel of width `width` is
    // the kernel of width featureWidths[d] along feature d.
    std::vector<double> featureWidths;
    // Empty, or the training rows as the models saw them (after the scaling
    // and the feature widths), row-major, a multiple of the dimension: the
    // augmented variance needs them.
    std::vector<double> inputs;
    std::vector<SBKmodel> models;
    Multiclass multiclass = Multiclass::OneVsRest;
    MultinomialModel multinomial;      // multiclass Multinomial only
    double width = 0.0;                // the kernel width the models use
    // Poisson: the counts' dispersion phi (variance phi times the mean),
    // estimated by the fit (FitSettings::estimateDispersion), else 1; 1 for
    // the other tasks. Finite and 1 or more.
    double dispersion = 1.0;
    WidthSearch widthSearch = WidthSearch::None;  // how it was chosen
    // Per grid width tried by the search, in grid order: the width and its
    // score (log marginal likelihood, or mean validation loss).
    std::vector<double> searchedWidths;
    std::vector<double> searchScores;
    // What the fit noticed, for its caller to show; not kept in the
    // predictor file. searchNotes: the widths a search left out and why.
    // warnings: signs that the model may be poor (it keeps most samples,
    // its noise level sits at the floor, a training stopped unconverged,
    // features of very different spreads without standardize, widths whose
    // training failed), each with what to try.
    std::vector<std::string> searchNotes;
    std::vector<std::string> warnings;
    // How the fit's final trainings held their kernels, for its caller to
    // show; not kept in the predictor file. centres: the samples the basis
    // functions were centred on (0: not recorded: method em, or a loaded
    // predictor); kernelBytes: what keeping their kernel values takes;
    // memoryBudget: what they were allowed (kept when it fits).
    // onSums: a regression or classification on chosen centres that
    // trained on the sums over the rows (their C x C Gram matrix and the
    // rest, formed in one pass over the rows per training, per Newton round
    // for classification), kernelBytes then what the sums take.
    uint32_t centres = 0;
    std::size_t kernelBytes = 0;
    std::size_t memoryBudget = 0;
    bool onSums = false;

    uint32_t Dimension() const;
    uint32_t ClassCount() const { return static_cast<uint32_t>(classes.size()); }

    // Throws SBKerror unless the parts agree (model count for the task,
    // classes distinct words, every model of the task, of one dimension
    // (at least 1) and of kernel width `width`, scaling sizes and positive
    // scales, a search record of matching sizes that is empty when the
    // width was given, every model valid).
    void Validate() const;

    // Both expect a predictor that passes Validate (Fit's and Load's do);
    // they check only the task and the model count, and throw SBKerror for
    // null pointers with n > 0.
    // For n samples, row-major n x Dimension(), unscaled:
    // regression: mean[i], and stddev[i] the predictive standard deviation
    // of the target when stddev is not null;
    // variance: the form of the predictive variance (VarianceForm below).
    void PredictRegression(const double* x, std::size_t n, double* mean,
                           double* stddev = nullptr,
                           VarianceForm variance = VarianceForm::Augmented) const;
    // Poisson: rate[i] the predicted mean count of sample i, the mean of
    // the rate over the posterior: exp(f + v / 2) with f the log rate and v
    // its (plain) posterior variance, times the exposure of the sample when
    // logExposure is not null (logExposure[i] its log, the offset of the
    // model); without it the rate per unit exposure. stddev[i], when not
    // null: the standard deviation of the predictive count, whose variance
    // is the count's variance about its rate, phi times the mean (phi the
    // dispersion, 1 for Poisson counts), plus the variance of the rate (the
    // rate lognormal over the posterior): sqrt(phi m + (exp(v) - 1) m^2)
    // with m = rate[i].
    void PredictPoisson(const double* x, std::size_t n, double* rate, double* stddev = nullptr,
                        const double* logExposure = nullptr) const;
    // Poisson: the log rate f[i] (plus logExposure[i] when given) at the
    // posterior mode and its posterior variance variance[i] (when not
    // null): the log rate is Gaussian over the posterior, so exp(f -+ z
    // sqrt(variance)) bounds the rate with the probability of -z < Z < z.
    void PredictLogRate(const double* x, std::size_t n, double* f, double* variance = nullptr,
                        const double* logExposure = nullptr) const;
    // classification: proba[i * K + k] the probability of class k (the
    // variance-moderated sigmoid of each model; for multinomial classes the
    // softmax of the class scores, each moderated by its own variance,
    // f_k / sqrt(1 + pi var_k / 8), the augmented form adding to var_k what
    // the augmented variance of class k's weights adds), and, when label is not
    // null, label[i] the index of the most probable class (the first on a
    // tie).
    void PredictClassification(const double* x, std::size_t n, double* proba,
                               uint32_t* label = nullptr,
                               VarianceForm variance = VarianceForm::Augmented) const;
    // The slopes of the linear terms of model k (FitSettings::linear): one
    // per feature, in the units of the features as given (through the
    // scaling and the feature widths), 0 for a feature whose term was
    // pruned or for a model without linear terms. Throws SBKerror for k out
    // of range (a multinomial predictor has no such models).
    std::vector<double> LinearCoefficients(std::size_t k = 0) const;

    // The predictor file (format at the top of PredictorFile.cpp): written
    // atomically like a model file. Load also reads a plain model file
    // (a regression or two-class predictor without scaling, classes "0"
    // and "1"). Errors name the file and line, as the model file's do.
    void Save(const std::string& path) const;
    static Predictor Load(const std::string& path);
    void Write(std::ostream& out) const;
    static Predictor Read(std::istream& in, const std::string& name);
};

// Sample weights (weights: one per row, or null for all 1) scale each row's
// part of the likelihood: in regression the row's noise precision is the
// model's times its weight, in classification its log-likelihood is
// multiplied by it; the validation loss of cross-validation and the evidence
// are weighted alike. They must be finite and >= 0, at least one positive.
// Rows of weight 0 are removed before anything else: they offer no basis
// function and move neither the scaling nor the default width grid (the
// models' sample indices are rows of those given all the same, their
// trainingSize the count of rows of positive weight). Weights that are
// all 1 fit exactly as none. Method em takes no weights other than 1.
//
// Regression: one target per row. Throws SBKerror for bad settings or data
// (no rows, non-finite numbers, all targets equal with method EM, a bad
// weight) and when training breaks down, with a message that says what to
// try.
Predictor FitRegression(const double* features, uint32_t rows, uint32_t dimension,
                        const double* targets, const FitSettings& settings,
                        const double* weights = nullptr);
// Poisson: one count per row (a whole number 0 or more), and optionally
// one offset per row (logExposure, null for none: the log of the row's
// exposure, such as the time or the population the count was taken over),
// which enters the log rate with coefficient 1: the model learns the rate
// per unit exposure. The fast method only (em has no Poisson machine); no
// feature widths. Throws SBKerror as FitRegression does, and for a count or
// an offset that is out of range.
Predictor FitPoisson(const double* features, uint32_t rows, uint32_t dimension, const double* counts,
                     const FitSettings& settings, const double* weights = nullptr,
                     const double* logExposure = nullptr);
// Classification: label[i] < classes.size() is the class of row i; at least
// two classes must occur, and every class named must occur. Labels are
// distinct words: no spaces or control characters (UTF-8 is fine).
// Classes are counted over the rows of positive weight.
Predictor FitClassification(const double* features, uint32_t rows, uint32_t dimension,
                            const uint32_t* label, const std::vector<std::string>& classes,
                            const FitSettings& settings, const double* weights = nullptr);

} // namespace sbk

#endif
