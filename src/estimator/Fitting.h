// The parts of a fit that its stages share: the rows a fit trains on, the
// caller's progress sink, the models of one width, the two width searches
// and the scaling. Internal to the estimator's sources; not installed.
#ifndef SBK_ESTIMATOR_FITTING_H
#define SBK_ESTIMATOR_FITTING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/estimator/Estimator.h"
#include "sbk/model/TextFormat.h"

namespace sbk {
namespace fitting {

// The default width grid's exponents k of 2^(k/2) run up to this; its
// median sits at this position from its widest end.
const int kGridHighest = 6;

using textformat::numberText;

// Six significant digits, for progress messages.
inline std::string brief(double value) { return textformat::briefNumber(value); }

// Throws SBKerror unless the class labels are distinct words.
void checkLabels(const std::vector<std::string>& classes);

// ---------------------------------------------------------------------------
// Progress

// The caller's sink, remembering whether it threw: an exception of the
// caller's own passes through a width search instead of counting as a
// failed training.
class Reporter {
public:
    explicit Reporter(const ProgressSink& sink_) : sink(sink_) {}
    bool Active() const { return static_cast<bool>(sink); }
    bool Failed() const { return failed; }
    void Report(const Progress& p)
    {
        try {
            sink(p);
        } catch (...) {
            failed = true;
            throw;
        }
    }
    void Report(int level, uint32_t iteration, uint32_t relevant, double logMarginalLikelihood,
                const std::string& message)
    {
        if (!sink)
            return;
        Progress p;
        p.level = level;
        p.iteration = iteration;
        p.relevant = relevant;
        p.logMarginalLikelihood = logMarginalLikelihood;
        p.message = message;
        Report(p);
    }

private:
    const ProgressSink& sink;
    bool failed = false;
};

// The sink a training reports to: the caller's, each message after a
// prefix, its level raised by `raise` (a search reports its widths at level
// 1 and the trainings below them). Empty when the caller has no sink.
ProgressSink trainingSink(Reporter& reporter, const std::string& prefix, int raise);

// ---------------------------------------------------------------------------
// The models of a fit

// Rows to train on: features row-major, and the targets of one model.
struct Rows {
    const double* x = nullptr;
    uint32_t rows = 0;
    uint32_t dimension = 0;
};

// What one fit trains on, after scaling: rows with targets (regression) or
// class indices (classification).
struct Problem {
    Task task = Task::Regression;
    Rows data;
    const double* targets = nullptr;
    const uint32_t* labels = nullptr;
    const std::vector<std::string>* classes = nullptr;
    // One positive weight per row, or null: every weight 1.
    const double* weights = nullptr;
    // Poisson: one offset per row (the log exposure), or null: none.
    const double* offsets = nullptr;
    // The rows the fast method centres its kernels on (ascending), or null:
    // then trainModels chooses them when FitSettings::candidates asks for
    // fewer than all (each call anew: a fit sets them once for its rows).
    const std::vector<uint32_t>* centres = nullptr;

    uint32_t ClassCount() const { return static_cast<uint32_t>(classes->size()); }
};

// The models at one width: the regression model, the two-class model
// (class 1 is classes[1]), or one model per class against the rest (with
// the fast method, over one kernel matrix). maxRelevant > 0: a model of
// more basis functions is given up as degenerate (SBKerror of kind
// Degenerate). warm: models of these rows at another width, whose relevance
// vectors the fast trainer starts from.
std::vector<SBKmodel> trainModels(const Problem& p, double width, const FitSettings& s, Reporter& reporter,
                                  const std::string& prefix, int raise, uint32_t maxRelevant = 0,
                                  const std::vector<SBKmodel>* warm = nullptr);

// The models of one width as FitSettings::multiclass asks: those of
// trainModels, or for multinomial classes the one softmax model.
struct WidthModels {
    std::vector<SBKmodel> models;
    std::vector<MultinomialModel> multinomial;  // empty, or the one model
};
// trainModels, or the softmax model of p's classes (fast method; it starts
// afresh, whatever warm holds).
WidthModels trainWidthModels(const Problem& p, double width, const FitSettings& s, Reporter& reporter,
                             const std::string& prefix, int raise, uint32_t maxRelevant = 0,
                             const WidthModels* warm = nullptr);
uint32_t relevantCount(const WidthModels& m);
double evidenceOf(const WidthModels& m);

// The class probabilities of one (scaled) sample: 1 - p and p for two
// classes, else each model's probability over their sum (equal shares when
// the sum is 0).
class UnexplainedVariance;
// unexplained: null for the plain moderated probabilities, else one per
// model: the augmented variance moderates them.
void classProbabilities(const std::vector<SBKmodel>& models, uint32_t K, const double* x, double* out,
                        const std::vector<UnexplainedVariance>* unexplained = nullptr);
// The same with the augmented variance of each model at x given: added[k]
// for model k (null: the plain moderated probabilities).
void moderatedProbabilities(const std::vector<SBKmodel>& models, uint32_t K, const double* x,
                            const double* added, double* out);
uint32_t relevantCount(const std::vector<SBKmodel>& models);
double evidenceOf(const std::vector<SBKmodel>& models);

// The fast trainer's settings for one training of the task at this width
// as the fit settings ask (kernel, bias, limits, memory budget).
SequentialSettings sequentialSettings(const FitSettings& s, Task task, double width, const ProgressSink& sink);
// Rethrows e; a numerical breakdown with where it happened and what may
// mend it.
[[noreturn]] void rethrowAtWidth(const SBKerror& e, double width);
// The warnings of one finished model (whose: "the model", "the model of
// class a", ...) trained on N samples: it keeps more than half of them,
// it did not converge (limit: the fit's iteration limit; search: the
// width was searched).
void modelWarnings(const std::string& whose, uint32_t count, uint32_t N, bool converged, uint32_t iterations,
                   uint32_t limit, bool search, std::vector<std::string>& warnings);
// The warning of a regression whose noise level (of a sample of the mean
// weight) sits at the trainer's floor of the targets' spread.
void noiseFloorWarning(double noisePrecision, double meanWeight, double targetSpread,
                       std::vector<std::string>& warnings);
// The mean of p's sample weights (1 without them).
double meanWeight(const Problem& p);
// True when models of p interpolate its samples: one keeps more than half
// of the rows as relevance vectors, or a regression's noise level sits at
// the trainer's floor (the warnings above). Along that direction the
// evidence grows without bound, so a search of widths refuses such models
// as the width search does (maxRelevant).
bool interpolates(const Problem& p, const std::vector<SBKmodel>& models);

// The centres of p's rows as FitSettings::candidates asks (empty: every
// row), and the memory budget of the settings.
std::vector<uint32_t> chooseCentres(const Problem& p, const FitSettings& s);
std::size_t memoryBudget(const FitSettings& s);

// ---------------------------------------------------------------------------
// Width searches (EvidenceSearch.cpp, CrossValidation.cpp)

struct SearchResult {
    std::vector<SBKmodel> models;
    std::vector<MultinomialModel> multinomial;  // as WidthModels
    double width = 0.0;
    // The evidence search: the models of the next narrower grid width, when
    // it was fitted (the second start of the feature widths), else empty.
    std::vector<SBKmodel> narrowerModels;
    double narrowerWidth = 0.0;
};

inline std::string widthPrefix(double width) { return "width " + brief(width) + ": "; }

[[noreturn]] inline void noWidthTrained(const std::vector<double>& grid, const std::string& firstFailure)
{
    throw SBKerror("training failed at every width of the grid (" + std::to_string(grid.size()) +
                   (grid.size() == 1 ? " width" : " widths") + "); the first failure: " + firstFailure);
}

// The search by evidence (FitSettings, WidthSearch::Evidence): the default
// grid (defaultGrid) is climbed from its median, a grid given is scanned
// from its widest width down. Adds the search record and notes to out.
SearchResult evidenceSearch(const Problem& p, const std::vector<double>& grid, bool defaultGrid,
                            const FitSettings& s, Reporter& reporter, Predictor& out);
// The grid width with the smallest mean validation loss over K folds (the
// first of equal ones), then the models refitted on all rows at it.
SearchResult crossValidationSearch(const Problem& p, const std::vector<double>& grid, const FitSettings& s,
                                   Reporter& reporter, Predictor& out);

// ---------------------------------------------------------------------------
// One width per feature (FeatureWidths.cpp)

// The factors the (scaled) features are divided by: featureWidths[d] /
// width; empty for empty widths.
std::vector<double> featureFactors(const std::vector<double>& featureWidths, double width);
// out = x / factors for n rows (in place when out is x).
void divideRows(const double* x, std::size_t n, uint32_t dimension, const std::vector<double>& factors,
                double* out);
// The gradient of the model's log marginal likelihood with respect to the
// logarithms of the feature factors, at factors 1: the model is a gauss
// model trained on `seen` (rows as the model sees them) with these targets
// (regression targets, or 0/1 classes), its precisions, noise and kept
// basis functions held fixed. Throws SBKerror for another kernel.
std::vector<double> featureWidthGradient(const SBKmodel& model, const Rows& seen, const double* targets);
// A regression model whose basis functions are held fixed while the
// feature factors move: the gauss functions of width `width` * r_d along
// feature d centred on the rows `centres` of x, the linear terms x_d of the
// features linearFeatures (on x, so they do not move with the factors), and
// the bias; in the order bias, linear terms, centres.
struct FixedBasis {
    const double* x = nullptr;  // rows x dimension, the scaled features (factors 1)
    uint32_t rows = 0;
    uint32_t dimension = 0;
    const double* targets = nullptr;
    const double* weights = nullptr;  // one per row, or null: every weight 1
    double width = 0.0;
    bool bias = true;
    std::vector<uint32_t> linearFeatures;
    std::vector<uint32_t> centres;
    double largestNoisePrecision = 0.0;  // the noise floor; 0: none
};
struct FixedBasisEvidence {
    double logMarginalLikelihood = 0.0;
    std::vector<double> gradient;  // d/dlog r_d, the precisions and noise held
    std::vector<double> alphas;    // the precisions and noise it was taken at
    double noisePrecision = 0.0;
    std::vector<double> mean;        // the weights' posterior mean, in the basis's order
    std::vector<double> covariance;  // and covariance (K x K)
};
// The log marginal likelihood of the fixed basis at the log factors, and its
// gradient, after `updates` re-estimates of the precisions and the noise
// from the ones given (MacKay's, fewer once they settle; 0: at the ones
// given). Throws SBKerror (Breakdown) when the posterior cannot be factored.
FixedBasisEvidence fixedBasisEvidence(const FixedBasis& b, const std::vector<double>& logFactors,
                                      std::vector<double> alphas, double noisePrecision, int updates);
// From the models of the shared width (trained on p's rows), the feature
// widths that maximise the summed log marginal likelihood, and the models
// trained at them; sets out.featureWidths.
SearchResult featureWidthSearch(const Problem& p, SearchResult start, const FitSettings& s, Reporter& reporter,
                                Predictor& out);

// ---------------------------------------------------------------------------
// The augmented predictive variance (Variance.cpp)

// What the augmented variance adds to the plain one for one model
// (VarianceForm in Estimator.h). inputs: the model's training rows as it
// saw them (rows x dimension), or null: then the approximation without
// them. Built once per model and prediction call.
class UnexplainedVariance {
public:
    // curvature: null, or the likelihood's curvature at each input (rows
    // values) when it is not the model's own (the classes of a softmax).
    UnexplainedVariance(const SBKmodel& model, const double* inputs, uint32_t rows,
                        const double* curvature = nullptr);
    // x as the model sees it; never negative.
    double operator()(const double* x) const;
    // out[i] += the value at x + i * dimension for i < n: the same bits as
    // operator() at each point, for any thread count. The points are shared
    // among the threads in blocks, each point computed by one thread; no
    // allocation per point.
    void AddTo(const double* x, std::size_t n, double* out) const;
    double PriorVariance() const { return priorVariance; }

private:
    const SBKmodel* model;
    double priorVariance = 0.0;    // 1 / alpha of the added basis function
    const double* inputs = nullptr;
    uint32_t rows = 0;
    std::vector<double> design;    // rows x BasisCount(): the kept basis functions at the inputs
    std::vector<double> curvature; // beta, or y (1 - y) at the mode, per input
    std::vector<double> factor;    // without inputs: lower Cholesky factor of K (+ jitter), M x M
    std::vector<double> packed;    // with inputs: the inputs feature by feature (dimension x rows)

    // AddTo for count <= kPointBlock points (Variance.cpp), with room for
    // kPointBlock (BasisCount() + max(rows, BasisCount())) + Count() values
    // in scratch.
    void addBlock(const double* x, std::size_t count, double* scratch, double* out) const;
    // Without inputs: the value at x, kxx = k(x, x), with room for
    // Count() values in v.
    double withoutInputs(const double* x, double kxx, double* v) const;
};

// The softmax model seen class by class: class k as a two-class model of
// its own (its weights, its bias weight, the shared precisions and class
// k's covariance), and the curvature p_k (1 - p_k) of the softmax at each
// of rows inputs, class after class (K x rows values: the diagonal of each
// class's block of the Hessian, by which the model's covariances were
// formed).
SBKmodel classView(const MultinomialModel& model, uint32_t k);
std::vector<double> classCurvatures(const MultinomialModel& model, const double* inputs, uint32_t rows);

// ---------------------------------------------------------------------------
// Checks and scaling (Scaling.cpp)

// Throws SBKerror for no rows, no features, or a feature that is not finite.
void checkFeatures(const double* x, uint32_t rows, uint32_t dimension);
// Mean and population standard deviation of each feature, summed in row
// order; a feature whose values are all equal gets its value as the mean
// and scale 1, so that it scales to exactly 0.
void standardScaling(const double* x, uint32_t rows, uint32_t dimension, std::vector<double>& mean,
                     std::vector<double>& scale);
// x' = (x - mean) / scale for n rows.
void scaleRows(const double* x, std::size_t n, uint32_t dimension, const std::vector<double>& mean,
               const std::vector<double>& scale, double* out);
// Population standard deviation of n values with stride.
double spread(const double* x, std::size_t n, std::size_t stride);

} // namespace fitting
} // namespace sbk

#endif
