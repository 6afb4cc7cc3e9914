// The estimator: settings, scaling, the fits of either trainer, the width
// searches, several classes, and prediction. The predictor file is in
// PredictorFile.cpp.
#include "sbk/estimator/Estimator.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/em/EMTrainer.h"
#include "sbk/model/KernelFunction.h"
#include "sbk/model/TextFormat.h"
#include "sbk/sequential/KernelDesign.h"

namespace sbk {

namespace {

// The default width grid: at most this many samples enter the median
// distance, and the exponents k of 2^(k/2).
const uint32_t kGridSamples = 1000;
const int kGridLowest = -8;
const int kGridHighest = 6;
// Cross-validation log-loss: probabilities are clipped to [p, 1 - p].
const double kClip = 1e-15;
// Rows scaled at a time by the predictions.
const std::size_t kPredictBatch = 256;
// The width search by evidence: ln alpha is taken as uniform over a range
// of this length (twelve orders of magnitude), and the search stops once
// the score has been clearly below the best (by more than kStopMargin, an
// evidence ratio of 20) at this many widths in a row. Small falls do not
// count: at the widest widths the kernels barely differ from the constant
// and the score drifts on a plateau.
const double kLogAlphaRange = 12.0 * 2.302585092994046;
const uint32_t kFallsToStop = 2;
const double kStopMargin = 3.0;
// Grid widths this close (as a ratio) are neighbours whose scores the
// choice averages: the default grid's step, sqrt(2), with room for rounding.
const double kNeighbourRatio = 1.4142135623730951 * (1.0 + 1e-9);
const double kPi = 3.14159265358979323846;

// The shortest text that reads back to the same double.
using textformat::numberText;

// Six significant digits, for progress messages; independent of the locale.
std::string brief(double value)
{
    char buffer[64];
    const std::to_chars_result r =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return std::string(buffer, r.ptr);
}

// A class label: one or more bytes, none a space, a control character or
// DEL (UTF-8 text is allowed), so that it is one field of a predictor file.
bool isLabel(const std::string& label)
{
    if (label.empty())
        return false;
    for (char c : label) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f)
            return false;
    }
    return true;
}

void checkLabels(const std::vector<std::string>& classes)
{
    for (std::size_t k = 0; k < classes.size(); ++k) {
        if (!isLabel(classes[k]))
            throw SBKerror("class label " + std::to_string(k) + " (\"" + classes[k] +
                           "\") must be one word: no spaces or control characters, not empty");
        for (std::size_t j = 0; j < k; ++j)
            if (classes[j] == classes[k])
                throw SBKerror("class label \"" + classes[k] + "\" is given twice (classes " +
                               std::to_string(j) + " and " + std::to_string(k) + ")");
    }
}

// splitmix64 (Steele, Lea and Flood, "Fast splittable pseudorandom number
// generators", OOPSLA 2014): a 64-bit state advanced by a constant and
// mixed; the same sequence everywhere, independent of the standard
// library.
class SplitMix64 {
public:
    explicit SplitMix64(uint64_t seed) : state(seed) {}
    uint64_t Next()
    {
        state += 0x9e3779b97f4a7c15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n), n > 0: draws below 2^64 mod n are rejected so that
    // every value is equally likely.
    uint64_t Below(uint64_t n)
    {
        const uint64_t threshold = (0 - n) % n;
        for (;;) {
            const uint64_t r = Next();
            if (r >= threshold)
                return r % n;
        }
    }

private:
    uint64_t state;
};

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
ProgressSink trainingSink(Reporter& reporter, const std::string& prefix, int raise)
{
    if (!reporter.Active())
        return ProgressSink();
    return [&reporter, prefix, raise](const Progress& p) {
        Progress q = p;
        q.level += raise;
        q.message = prefix + p.message;
        reporter.Report(q);
    };
}

// ---------------------------------------------------------------------------
// Training one model

// Rows to train on: features row-major, and the targets of one model.
struct Rows {
    const double* x = nullptr;
    uint32_t rows = 0;
    uint32_t dimension = 0;
};

// design: the kernel matrix of these rows at this width, shared by the
// trainings of one-vs-rest classes; null to build one.
SBKmodel trainFast(const Rows& d, const double* targets, Task task, double width, const FitSettings& s,
                   const ProgressSink& sink, uint32_t maxRelevant, const KernelDesign* design,
                   const SBKmodel* warm)
{
    SequentialSettings q;
    q.maxRelevant = maxRelevant;
    if (warm != nullptr)
        q.startVectors = warm->indices;
    q.task = task;
    q.kernel = s.kernel;
    q.width = width;
    q.degree = s.degree;
    q.bias = s.bias;
    if (s.maxIterations != 0)
        q.maxIterations = s.maxIterations;
    if (s.tolerance > 0.0)
        q.tolerance = s.tolerance;
    q.progress = sink;
    TrainingData data;
    data.features = d.x;
    data.rows = d.rows;
    data.dimension = d.dimension;
    data.targets = targets;
    try {
        return design ? TrainSequential(data, q, *design) : TrainSequential(data, q);
    } catch (const SBKerror& e) {
        // A numerical breakdown: say where, and what may mend it.
        if (e.Kind() != ErrorKind::Breakdown)
            throw;
        throw SBKerror(std::string(e.what()) + " at width " + numberText(width) +
                           ": try a larger width or standardize the features",
                       ErrorKind::Breakdown);
    }
}

// The EM machines' trainer, on the same rows and settings.
SBKmodel trainEM(const Rows& d, const double* targets, Task task, double width, const FitSettings& s,
                 const ProgressSink& sink)
{
    EMSettings q;
    q.task = task;
    q.kernel = s.kernel;
    q.width = width;
    q.degree = s.degree;
    q.bias = s.bias;
    q.maxIterations = s.maxIterations != 0 ? s.maxIterations : kEMIterations;
    q.progress = sink;
    TrainingData data;
    data.features = d.x;
    data.rows = d.rows;
    data.dimension = d.dimension;
    data.targets = targets;
    return TrainEM(data, q);
}

// maxRelevant > 0: a model of more basis functions is given up as
// degenerate (SBKerror of kind Degenerate), by the fast trainer as soon as
// it grows past the limit, after training by EM. warm: a model of these
// rows (at another width) whose relevance vectors the fast trainer starts
// from; EM starts as it always does.
SBKmodel trainModel(const Rows& d, const double* targets, Task task, double width, const FitSettings& s,
                    const ProgressSink& sink, uint32_t maxRelevant, const KernelDesign* design = nullptr,
                    const SBKmodel* warm = nullptr)
{
    if (s.method == Method::Fast)
        return trainFast(d, targets, task, width, s, sink, maxRelevant, design, warm);
    SBKmodel model = trainEM(d, targets, task, width, s, sink);
    if (maxRelevant > 0 && model.BasisCount() > maxRelevant)
        throw SBKerror("the model holds more than " + std::to_string(maxRelevant) +
                           " basis functions: it interpolates its " + std::to_string(d.rows) + " samples",
                       ErrorKind::Degenerate);
    return model;
}

// ---------------------------------------------------------------------------
// The models of a fit

// What one fit trains on, after scaling: rows with targets (regression) or
// class indices (classification).
struct Problem {
    Task task = Task::Regression;
    Rows data;
    const double* targets = nullptr;
    const uint32_t* labels = nullptr;
    const std::vector<std::string>* classes = nullptr;

    uint32_t ClassCount() const { return static_cast<uint32_t>(classes->size()); }
};

// The models at one width: the regression model, the two-class model
// (class 1 is classes[1]), or one model per class against the rest.
std::vector<SBKmodel> trainModels(const Problem& p, double width, const FitSettings& s, Reporter& reporter,
                                  const std::string& prefix, int raise, uint32_t maxRelevant = 0,
                                  const std::vector<SBKmodel>* warm = nullptr)
{
    std::vector<SBKmodel> models;
    auto warmModel = [&](std::size_t k) { return warm != nullptr && k < warm->size() ? &(*warm)[k] : nullptr; };
    if (p.task == Task::Regression) {
        models.push_back(trainModel(p.data, p.targets, p.task, width, s, trainingSink(reporter, prefix, raise),
                                    maxRelevant, nullptr, warmModel(0)));
        return models;
    }
    const uint32_t K = p.ClassCount();
    std::vector<double> targets(p.data.rows);
    if (K == 2) {
        for (uint32_t i = 0; i < p.data.rows; ++i)
            targets[i] = p.labels[i] == 1 ? 1.0 : 0.0;
        models.push_back(trainModel(p.data, targets.data(), p.task, width, s, trainingSink(reporter, prefix, raise),
                                    maxRelevant, nullptr, warmModel(0)));
        return models;
    }
    // One kernel matrix for the K trainings.
    std::unique_ptr<KernelDesign> design;
    if (s.method == Method::Fast)
        design.reset(new KernelDesign(p.data.x, p.data.rows, p.data.dimension,
                                      KernelFunction(s.kernel, width, s.degree), s.bias,
                                      SequentialSettings().memoryBudget));
    for (uint32_t k = 0; k < K; ++k) {
        for (uint32_t i = 0; i < p.data.rows; ++i)
            targets[i] = p.labels[i] == k ? 1.0 : 0.0;
        const std::string context = prefix + "class " + std::to_string(k + 1) + " of " + std::to_string(K) +
                                    " (" + (*p.classes)[k] + "): ";
        try {
            models.push_back(trainModel(p.data, targets.data(), p.task, width, s,
                                        trainingSink(reporter, context, raise), maxRelevant, design.get(),
                                        warmModel(k)));
        } catch (const SBKerror& e) {
            if (reporter.Failed())
                throw;
            throw SBKerror("class " + (*p.classes)[k] + ": " + e.what(), e.Kind());
        }
    }
    return models;
}

// The class probabilities of one (scaled) sample: 1 - p and p for two
// classes, else each model's probability over their sum (equal shares when
// the sum is 0).
void classProbabilities(const std::vector<SBKmodel>& models, uint32_t K, const double* x, double* out)
{
    if (K == 2) {
        const double p = models[0].Probability(x, true);
        out[0] = 1.0 - p;
        out[1] = p;
        return;
    }
    double sum = 0.0;
    for (uint32_t k = 0; k < K; ++k) {
        out[k] = models[k].Probability(x, true);
        sum += out[k];
    }
    if (sum > 0.0) {
        for (uint32_t k = 0; k < K; ++k)
            out[k] = out[k] / sum;
    } else {
        for (uint32_t k = 0; k < K; ++k)
            out[k] = 1.0 / static_cast<double>(K);
    }
}

uint32_t relevantCount(const std::vector<SBKmodel>& models)
{
    uint32_t count = 0;
    for (const SBKmodel& m : models)
        count += m.Count();
    return count;
}

double evidenceOf(const std::vector<SBKmodel>& models)
{
    double sum = 0.0;
    for (const SBKmodel& m : models)
        sum += m.logMarginalLikelihood;
    return sum;
}

// ---------------------------------------------------------------------------
// Width searches

struct SearchResult {
    std::vector<SBKmodel> models;
    double width = 0.0;
};

std::string widthPrefix(double width) { return "width " + brief(width) + ": "; }

[[noreturn]] void noWidthTrained(const std::vector<double>& grid, const std::string& firstFailure)
{
    throw SBKerror("training failed at every width of the grid (" + std::to_string(grid.size()) +
                   (grid.size() == 1 ? " width" : " widths") + "); the first failure: " + firstFailure);
}

// The score of a width: the log marginal likelihood of its models at their
// most probable precisions, less the Occam penalty of those precisions.
//
// The evidence of a width integrates over the precisions too (MacKay,
// "Bayesian interpolation", 1992): with ln alpha_i uniform over a range of
// length R and its posterior approximated by a Gaussian around the optimum,
// each basis function in the model contributes the factor
// sqrt(2 pi / h_i) / R, where h_i = -d^2 L / d(ln alpha_i)^2. From the
// separated form of L (Tipping and Faul, 2003), h_i = gamma_i^2 / 2 with
// gamma_i = 1 - alpha_i Sigma_ii, the part of the basis function that the
// data determine. A pruned one contributes about 1 (the likelihood is flat
// over the large precisions). Without this factor the sparse model's
// evidence grows as the width shrinks towards interpolation, where every
// sample brings a precision of its own that is tuned to it (Rasmussen and
// Quinonero-Candela, 2005); with it each such precision costs up to
// ln R - ln sqrt(4 pi) of log evidence, and the width of a sensible model
// wins. A factor is never above 1: it cannot reward a basis function.
double widthScore(const std::vector<SBKmodel>& models)
{
    const double occam = std::log(kLogAlphaRange) - 0.5 * std::log(4.0 * kPi);
    double score = 0.0;
    for (const SBKmodel& m : models) {
        score += m.logMarginalLikelihood;
        const std::size_t K = m.BasisCount();
        for (std::size_t i = 0; i < K; ++i) {
            const double gamma = 1.0 - m.alphas[i] * m.covariance[i * K + i];
            if (gamma > 0.0)
                score -= std::max(0.0, occam + std::log(gamma));
        }
    }
    return score;
}

// The evidence search over a grid of widths, sorted from the widest down;
// each width is fitted at most once. Two ways through the grid:
//
// - the default grid (steps of sqrt(2) around the median distance between
//   samples) is climbed from the median: by steps of 2 towards the wider
//   widths while the score rises, else towards the narrower ones, then the
//   two widths a step of sqrt(2) either side of the best;
// - a grid the caller gives is scanned from the widest down until the score
//   has been clearly below the best (by kStopMargin) at kFallsToStop widths
//   in a row.
//
// Either way no narrower width is tried once the models of one are
// degenerate (more basis functions than half the samples: narrower ones
// would be more so). The choice is the width of the best score averaged
// with its neighbours in the grid (no further than a factor sqrt(2) away, as
// in the default grid; one not fitted counts as the width itself): the
// sequential trainer finds a local maximum of the evidence, a few nats apart
// from one width to the next, and a single lucky width is not a trend. Of
// equal averages the better score wins, then the wider width.
class EvidenceSearch {
public:
    EvidenceSearch(const Problem& p_, std::vector<double> grid_, const FitSettings& s_, Reporter& reporter_,
                   Predictor& out_)
        : p(p_), grid(std::move(grid_)), s(s_), reporter(reporter_), out(out_),
          maxRelevant(std::max<uint32_t>(p_.data.rows / 2, 2))
    {
        std::sort(grid.begin(), grid.end(), std::greater<double>());
        grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
        fits.resize(grid.size());
    }

    SearchResult Scan()
    {
        const std::size_t n = grid.size();
        uint32_t falls = 0;
        std::size_t g = 0;
        for (; g < n && !degenerate; ++g) {
            if (!Fit(g))
                continue;
            if (best == g) {
                falls = 0;
            } else if (fits[g].score < fits[best].score - kStopMargin) {
                if (++falls >= kFallsToStop) {
                    ++g;
                    break;
                }
            } else {
                falls = 0;
            }
        }
        if (g < n && !degenerate)
            out.searchNotes.push_back(std::to_string(n - g) + (n - g == 1 ? " narrower width" : " narrower widths") +
                                      " not tried (from " + brief(grid[g]) + " down): the score had fallen");
        return Choose();
    }

    // start: the position of the median in the sorted grid.
    SearchResult Climb(std::size_t start)
    {
        const std::size_t n = grid.size();
        // The first width that trains, from the median outwards by steps
        // of 2, the wider one of each pair first (EM's factorisation fails
        // at the wide end, the models interpolate at the narrow end).
        for (std::size_t d = 0; !found && (d <= start || start + d < n); d += 2) {
            if (d <= start)
                Fit(start - d);
            if (!found && d > 0 && start + d < n)
                Fit(start + d);
        }
        if (found) {
            const std::size_t first = best;
            for (std::size_t g = first; g >= 2;) {
                g -= 2;
                if (!Fit(g) || best != g)
                    break;
            }
            if (best == first)
                for (std::size_t g = first + 2; g < n && !degenerate; g += 2)
                    if (!Fit(g) || best != g)
                        break;
        }
        if (found) {
            const std::size_t b = best;
            if (b > 0)
                Fit(b - 1);
            if (b + 1 < n && !(degenerate && b + 1 > lowestDegenerate))
                Fit(b + 1);
        }
        std::size_t tried = 0;
        for (const Fitted& f : fits)
            tried += f.tried ? 1 : 0;
        out.searchNotes.push_back("tried " + std::to_string(tried) + " of the " + std::to_string(n) +
                                  " widths of the grid, climbing from the median by factors of 2, then "
                                  "sqrt(2) either side of the best");
        return Choose();
    }

private:
    struct Fitted {
        bool tried = false;
        bool done = false;
        double score = 0.0;
        std::vector<SBKmodel> models;
    };

    // Fits grid width g once; true when it trained.
    bool Fit(std::size_t g)
    {
        if (g >= grid.size())
            return false;
        if (fits[g].tried)
            return fits[g].done;
        if (degenerate && g > lowestDegenerate)
            return false;
        fits[g].tried = true;
        const double width = grid[g];
        // Start from the model of the nearest width fitted so far.
        const std::vector<SBKmodel>* warm = nullptr;
        std::size_t distance = grid.size();
        for (std::size_t k = 0; k < grid.size(); ++k) {
            const std::size_t apart = k > g ? k - g : g - k;
            if (fits[k].done && apart < distance) {
                distance = apart;
                warm = &fits[k].models;
            }
        }
        const std::string label =
            "width " + std::to_string(g + 1) + " of " + std::to_string(grid.size()) + " (" + brief(width) + "): ";
        try {
            fits[g].models = trainModels(p, width, s, reporter, label, 1, maxRelevant, warm);
        } catch (const SBKerror& e) {
            if (reporter.Failed())
                throw;
            const bool interpolates = e.Kind() == ErrorKind::Degenerate;
            reporter.Report(1, 0, 0, 0.0,
                            label + (interpolates ? "degenerate, skipped: " : "training failed, skipped: ") +
                                e.what());
            if (interpolates) {
                if (!degenerate || g < lowestDegenerate)
                    lowestDegenerate = g;
                degenerate = true;
                out.searchNotes.push_back("width " + brief(width) + " and narrower skipped: " + e.what());
            } else {
                if (firstFailure.empty())
                    firstFailure = "width " + numberText(width) + ": " + e.what();
                out.warnings.push_back("width " + brief(width) + " failed and was skipped: " + e.what());
            }
            return false;
        }
        const double score = widthScore(fits[g].models);
        fits[g].done = true;
        fits[g].score = score;
        out.searchedWidths.push_back(width);
        out.searchScores.push_back(score);
        reporter.Report(1, 0, relevantCount(fits[g].models), score,
                        label + "score " + brief(score) + " (log marginal likelihood " +
                            brief(evidenceOf(fits[g].models)) + ", " +
                            std::to_string(relevantCount(fits[g].models)) + " relevance vectors)");
        if (!found || score > fits[best].score) {
            found = true;
            best = g;
        }
        return true;
    }

    // The best width by its score averaged with its two neighbours, where
    // a neighbour that was not fitted (or lies beyond the grid) counts as
    // the width itself: an average over fewer widths would favour the edge
    // of what was tried, and fitting the missing ones would cost most where
    // the narrow widths are slow.
    SearchResult Choose()
    {
        if (!found)
            noWidthTrained(grid, firstFailure.empty() ? "every width tried interpolates its samples" : firstFailure);
        const std::size_t n = grid.size();
        std::size_t chosen = n;
        double chosenScore = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            if (!fits[k].done)
                continue;
            const std::size_t lower = k > 0 && grid[k - 1] <= kNeighbourRatio * grid[k] ? k - 1 : n;
            const std::size_t upper = k + 1 < n && grid[k] <= kNeighbourRatio * grid[k + 1] ? k + 1 : n;
            double sum = fits[k].score;
            for (std::size_t j : {lower, upper})
                sum += j < n && fits[j].done ? fits[j].score : fits[k].score;
            const double smoothed = sum / 3;
            if (chosen == n || smoothed > chosenScore ||
                (smoothed == chosenScore && fits[k].score > fits[chosen].score)) {
                chosen = k;
                chosenScore = smoothed;
            }
        }
        SearchResult result;
        result.width = grid[chosen];
        result.models = std::move(fits[chosen].models);
        reporter.Report(1, 0, relevantCount(result.models), fits[chosen].score,
                        "chose width " + brief(result.width) + " (score " + brief(fits[chosen].score) +
                            ", with its neighbours " + brief(chosenScore) + ")");
        return result;
    }

    const Problem& p;
    std::vector<double> grid;
    const FitSettings& s;
    Reporter& reporter;
    Predictor& out;
    const uint32_t maxRelevant;
    std::vector<Fitted> fits;
    bool found = false;
    std::size_t best = 0;
    bool degenerate = false;
    std::size_t lowestDegenerate = 0;  // the widest degenerate width's position
    std::string firstFailure;
};

// The fold of every row: the rows shuffled by splitmix64 from the seed
// (Fisher-Yates, from the last position down), then dealt to the folds in
// turn; for classification the shuffled rows are dealt class by class, so
// that every fold holds its share of each class.
std::vector<uint32_t> foldsOf(const Problem& p, uint32_t folds, uint64_t seed)
{
    const uint32_t N = p.data.rows;
    std::vector<uint32_t> order(N);
    for (uint32_t i = 0; i < N; ++i)
        order[i] = i;
    SplitMix64 random(seed);
    for (uint32_t i = N; i > 1; --i) {
        const uint32_t j = static_cast<uint32_t>(random.Below(i));
        std::swap(order[i - 1], order[j]);
    }
    std::vector<uint32_t> fold(N);
    if (p.task == Task::Regression) {
        for (uint32_t r = 0; r < N; ++r)
            fold[order[r]] = r % folds;
        return fold;
    }
    uint32_t dealt = 0;
    for (uint32_t k = 0; k < p.ClassCount(); ++k)
        for (uint32_t r = 0; r < N; ++r)
            if (p.labels[order[r]] == k)
                fold[order[r]] = dealt++ % folds;
    return fold;
}

// The validation loss of each row of fold f, trained on the other folds:
// the squared error (regression) or minus the log of the clipped
// probability of the row's class.
void foldLosses(const Problem& p, const std::vector<uint32_t>& fold, uint32_t f, double width,
                const FitSettings& s, Reporter& reporter, const std::string& prefix, std::vector<double>& loss)
{
    const uint32_t N = p.data.rows;
    const uint32_t D = p.data.dimension;
    std::vector<double> x;
    std::vector<double> targets;
    std::vector<uint32_t> labels;
    for (uint32_t i = 0; i < N; ++i) {
        if (fold[i] == f)
            continue;
        const double* row = p.data.x + static_cast<std::size_t>(i) * D;
        x.insert(x.end(), row, row + D);
        if (p.task == Task::Regression)
            targets.push_back(p.targets[i]);
        else
            labels.push_back(p.labels[i]);
    }
    Problem training = p;
    training.data.x = x.data();
    training.data.rows = static_cast<uint32_t>(x.size() / D);
    training.targets = targets.data();
    training.labels = labels.data();
    const std::vector<SBKmodel> models = trainModels(training, width, s, reporter, prefix, 1);

    std::vector<double> proba(p.task == Task::Classification ? p.ClassCount() : 0);
    for (uint32_t i = 0; i < N; ++i) {
        if (fold[i] != f)
            continue;
        const double* row = p.data.x + static_cast<std::size_t>(i) * D;
        if (p.task == Task::Regression) {
            const double e = models[0].Mean(row) - p.targets[i];
            loss[i] = e * e;
        } else {
            classProbabilities(models, p.ClassCount(), row, proba.data());
            const double q = std::min(std::max(proba[p.labels[i]], kClip), 1.0 - kClip);
            loss[i] = -std::log(q);
        }
    }
}

// The grid width with the smallest mean validation loss over K folds (the
// first of equal ones), then the models refitted on all rows at it.
SearchResult crossValidationSearch(const Problem& p, const std::vector<double>& grid, const FitSettings& s,
                                   Reporter& reporter, Predictor& out)
{
    const uint32_t N = p.data.rows;
    const uint32_t K = s.folds;
    if (K > N)
        throw SBKerror(std::to_string(K) + "-fold cross-validation needs at least " + std::to_string(K) +
                       " training samples, given " + std::to_string(N));
    if (p.task == Task::Classification) {
        std::vector<uint32_t> counts(p.ClassCount(), 0);
        for (uint32_t i = 0; i < N; ++i)
            ++counts[p.labels[i]];
        for (uint32_t k = 0; k < p.ClassCount(); ++k)
            if (counts[k] < 2)
                throw SBKerror("cross-validation needs at least 2 samples of every class; class \"" +
                               (*p.classes)[k] + "\" has " + std::to_string(counts[k]));
    }
    const std::vector<uint32_t> fold = foldsOf(p, K, s.seed);
    const char* lossName = p.task == Task::Regression ? "mean squared error " : "mean log-loss ";

    double bestWidth = 0.0;
    double bestScore = 0.0;
    bool found = false;
    std::string firstFailure;
    std::vector<double> loss(N);
    for (std::size_t g = 0; g < grid.size(); ++g) {
        const double width = grid[g];
        std::string failure;
        for (uint32_t f = 0; f < K && failure.empty(); ++f) {
            const std::string prefix = "width " + brief(width) + ", fold " + std::to_string(f + 1) + "/" +
                                       std::to_string(K) + ": ";
            try {
                foldLosses(p, fold, f, width, s, reporter, prefix, loss);
            } catch (const SBKerror& e) {
                if (reporter.Failed())
                    throw;
                failure = "fold " + std::to_string(f + 1) + ": " + e.what();
            }
        }
        double score = 0.0;
        if (failure.empty()) {
            for (uint32_t i = 0; i < N; ++i)
                score += loss[i];
            score = score / static_cast<double>(N);
            if (!std::isfinite(score))
                failure = "the validation loss is not a finite number";
        }
        if (!failure.empty()) {
            if (firstFailure.empty())
                firstFailure = "width " + numberText(width) + ", " + failure;
            out.warnings.push_back("width " + brief(width) + " failed and was skipped: " + failure);
            reporter.Report(2, static_cast<uint32_t>(g + 1), 0, 0.0,
                            widthPrefix(width) + "training failed, skipped: " + failure);
            continue;
        }
        out.searchedWidths.push_back(width);
        out.searchScores.push_back(score);
        reporter.Report(1, static_cast<uint32_t>(g + 1), 0, 0.0, widthPrefix(width) + lossName + brief(score));
        if (!found || score < bestScore) {
            found = true;
            bestScore = score;
            bestWidth = width;
        }
    }
    if (!found)
        noWidthTrained(grid, firstFailure);
    reporter.Report(1, 0, 0, 0.0, "chose width " + brief(bestWidth) + " (" + lossName + brief(bestScore) +
                                      "); refitting on all samples");
    SearchResult best;
    best.width = bestWidth;
    try {
        best.models = trainModels(p, bestWidth, s, reporter, widthPrefix(bestWidth), 0);
    } catch (const SBKerror& e) {
        if (reporter.Failed())
            throw;
        throw SBKerror("the refit on all samples at the chosen width " + numberText(bestWidth) +
                       " failed: " + e.what());
    }
    return best;
}

// ---------------------------------------------------------------------------
// Checks and scaling

void checkFeatures(const double* x, uint32_t rows, uint32_t dimension)
{
    if (rows == 0)
        throw SBKerror("no training samples");
    if (dimension == 0)
        throw SBKerror("training samples have no features");
    if (x == nullptr)
        throw SBKerror("training data without features");
    const std::size_t values = static_cast<std::size_t>(rows) * dimension;
    for (std::size_t i = 0; i < values; ++i)
        if (!std::isfinite(x[i]))
            throw SBKerror("feature " + std::to_string(i % dimension + 1) + " of sample " +
                           std::to_string(i / dimension + 1) + " is not a finite number");
}

// Mean and population standard deviation of each feature, summed in row
// order; a feature whose values are all equal gets its value as the mean
// and scale 1, so that it scales to exactly 0.
void standardScaling(const double* x, uint32_t rows, uint32_t dimension, std::vector<double>& mean,
                     std::vector<double>& scale)
{
    mean.assign(dimension, 0.0);
    scale.assign(dimension, 1.0);
    for (uint32_t j = 0; j < dimension; ++j) {
        const double first = x[j];
        bool constant = true;
        double sum = 0.0;
        for (uint32_t i = 0; i < rows; ++i) {
            const double v = x[static_cast<std::size_t>(i) * dimension + j];
            constant = constant && v == first;
            sum += v;
        }
        if (constant) {
            mean[j] = first;
            continue;
        }
        const double m = sum / static_cast<double>(rows);
        double squares = 0.0;
        for (uint32_t i = 0; i < rows; ++i) {
            const double e = x[static_cast<std::size_t>(i) * dimension + j] - m;
            squares += e * e;
        }
        const double sd = std::sqrt(squares / static_cast<double>(rows));
        if (!std::isfinite(m) || !std::isfinite(sd) || !(sd > 0.0))
            throw SBKerror("feature " + std::to_string(j + 1) +
                           " cannot be standardized: its mean or spread is not a finite positive number");
        mean[j] = m;
        scale[j] = sd;
    }
}

// x' = (x - mean) / scale for n rows.
void scaleRows(const double* x, std::size_t n, uint32_t dimension, const std::vector<double>& mean,
               const std::vector<double>& scale, double* out)
{
    for (std::size_t i = 0; i < n; ++i)
        for (uint32_t j = 0; j < dimension; ++j) {
            const std::size_t at = i * dimension + j;
            out[at] = (x[at] - mean[j]) / scale[j];
        }
}

// Population standard deviation of n values with stride.
double spread(const double* x, std::size_t n, std::size_t stride)
{
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        sum += x[i * stride];
    const double m = sum / static_cast<double>(n);
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        squares += (x[i * stride] - m) * (x[i * stride] - m);
    return std::sqrt(squares / static_cast<double>(n));
}

// The warnings of a finished fit (Predictor::warnings): signs that a model
// interpolates its samples or did not converge, and unscaled features.
// original: the features as given, before any scaling.
void noticeProblems(const Problem& p, const FitSettings& s, const Rows& original, Predictor& out)
{
    const uint32_t N = p.data.rows;
    const bool search = s.widthSearch != WidthSearch::None;
    const uint32_t limit = IterationLimit(s);
    for (std::size_t k = 0; k < out.models.size(); ++k) {
        const SBKmodel& m = out.models[k];
        const std::string whose =
            out.models.size() > 1 ? "the model of class " + out.classes[k] : std::string("the model");
        if (m.Count() > N / 2)
            out.warnings.push_back(whose + " keeps " + std::to_string(m.Count()) + " of its " + std::to_string(N) +
                                   " samples as relevance vectors: it interpolates them and will predict "
                                   "poorly; try a larger width" +
                                   (search ? std::string() : std::string(" or let the width be chosen")));
        if (!m.converged) {
            if (m.iterations >= limit)
                out.warnings.push_back(whose + " stopped at the iteration limit (" + std::to_string(m.iterations) +
                                       " iterations) before converging: raise the limit or try a larger width");
            else
                out.warnings.push_back(whose + " stopped after " + std::to_string(m.iterations) +
                                       " iterations before converging: the noise level kept moving");
        }
    }
    if (p.task == Task::Regression) {
        const double targetSpread = spread(p.targets, N, 1);
        const double noise = 1.0 / std::sqrt(out.models[0].noisePrecision);
        const double floor = SequentialSettings().noiseFloor;
        if (targetSpread > 0.0 && noise <= 1.001 * floor * targetSpread)
            out.warnings.push_back("the noise level (" + brief(noise) + ") is at its floor, " + brief(floor) +
                                   " of the targets' spread: the model reproduces its samples exactly (are "
                                   "samples duplicated, or the width too small?)");
    }
    if (!s.standardize && original.dimension > 1) {
        double smallest = 0.0, largest = 0.0;
        uint32_t small = 0, large = 0;
        bool any = false;
        for (uint32_t j = 0; j < original.dimension; ++j) {
            const double sd = spread(original.x + j, N, original.dimension);
            if (!(sd > 0.0) || !std::isfinite(sd))
                continue;
            if (!any || sd < smallest) {
                smallest = sd;
                small = j;
            }
            if (!any || sd > largest) {
                largest = sd;
                large = j;
            }
            any = true;
        }
        if (any && largest > 100.0 * smallest)
            out.warnings.push_back("the features' spreads differ by more than 100 times (" + brief(smallest) +
                                   " in feature " + std::to_string(small + 1) + ", " + brief(largest) +
                                   " in feature " + std::to_string(large + 1) +
                                   "): one width cannot suit them all; standardize them");
    }
}

// The fit shared by both tasks, after the task's own checks.
Predictor fit(Problem p, const FitSettings& settings)
{
    const Rows original = p.data;
    Reporter reporter(settings.progress);
    Predictor out;
    out.task = p.task;
    if (p.task == Task::Classification)
        out.classes = *p.classes;

    std::vector<double> scaled;
    if (settings.standardize) {
        standardScaling(p.data.x, p.data.rows, p.data.dimension, out.featureMean, out.featureScale);
        scaled.resize(static_cast<std::size_t>(p.data.rows) * p.data.dimension);
        scaleRows(p.data.x, p.data.rows, p.data.dimension, out.featureMean, out.featureScale, scaled.data());
        p.data.x = scaled.data();
    }

    out.widthSearch = settings.widthSearch;
    if (settings.widthSearch == WidthSearch::None) {
        out.width = settings.width;
        out.models = trainModels(p, settings.width, settings, reporter, "", 0);
    } else {
        const std::vector<double> grid = settings.widthGrid.empty()
                                             ? DefaultWidthGrid(p.data.x, p.data.rows, p.data.dimension)
                                             : settings.widthGrid;
        SearchResult best;
        if (settings.widthSearch == WidthSearch::Evidence) {
            EvidenceSearch search(p, grid, settings, reporter, out);
            // The default grid's median sits at position kGridHighest from
            // its widest end.
            best = settings.widthGrid.empty() ? search.Climb(static_cast<std::size_t>(kGridHighest))
                                              : search.Scan();
        } else {
            best = crossValidationSearch(p, grid, settings, reporter, out);
        }
        out.width = best.width;
        out.models = std::move(best.models);
    }
    out.Validate();
    noticeProblems(p, settings, original, out);
    return out;
}

void requireOutput(const void* pointer, std::size_t n, const char* what)
{
    if (n > 0 && pointer == nullptr)
        throw SBKerror(std::string("no ") + what + " given for " + std::to_string(n) + " samples");
}

} // namespace

// ---------------------------------------------------------------------------

uint32_t IterationLimit(const FitSettings& s)
{
    if (s.maxIterations != 0)
        return s.maxIterations;
    return s.method == Method::EM ? kEMIterations : SequentialSettings().maxIterations;
}

const char* MethodName(Method method)
{
    return method == Method::EM ? "em" : "fast";
}

void CheckFitSettings(const FitSettings& s)
{
    if (s.task != Task::Regression && s.task != Task::Classification)
        throw SBKerror("unknown task (regression or classification)");
    if (s.method != Method::Fast && s.method != Method::EM)
        throw SBKerror("unknown training method (fast or em)");
    if (s.widthSearch != WidthSearch::None && s.widthSearch != WidthSearch::Evidence &&
        s.widthSearch != WidthSearch::CrossValidation)
        throw SBKerror("unknown width search (none, evidence or cross-validation)");

    const std::vector<std::string>& names = KernelFunction::Names();
    if (std::find(names.begin(), names.end(), s.kernel) == names.end()) {
        std::string list;
        for (const std::string& n : names)
            list += (list.empty() ? "" : ", ") + n;
        std::string hint;
        for (const std::string& n : names)
            if (KernelFunction::TakesDegree(n) && s.kernel.size() > n.size() && s.kernel.compare(0, n.size(), n) == 0)
                hint = "; the degree of " + n + " is a setting of its own";
        throw SBKerror("unknown kernel \"" + s.kernel + "\" (valid kernels: " + list + ")" + hint);
    }
    if (!std::isfinite(s.degree))
        throw SBKerror("the kernel degree must be finite");
    if (KernelFunction::TakesDegree(s.kernel)) {
        // A model file holds whole degrees only: a fractional power of a
        // negative dot product is not a number.
        if (!(s.degree > 0.0) || s.degree != std::floor(s.degree))
            throw SBKerror("the " + s.kernel + " kernel needs a positive whole degree, not " + numberText(s.degree));
    } else if (s.degree != 1.0) {
        throw SBKerror("the " + s.kernel + " kernel takes no degree (only poly and hpoly do), not " +
                       numberText(s.degree));
    }
    if (s.widthSearch == WidthSearch::None && (!(s.width > 0.0) || !std::isfinite(s.width)))
        throw SBKerror("the kernel width must be positive and finite, not " + numberText(s.width));
    for (std::size_t g = 0; g < s.widthGrid.size(); ++g)
        if (!(s.widthGrid[g] > 0.0) || !std::isfinite(s.widthGrid[g]))
            throw SBKerror("width grid entry " + std::to_string(g + 1) + " must be positive and finite, not " +
                           numberText(s.widthGrid[g]));
    if (s.folds < 2)
        throw SBKerror("cross-validation needs 2 or more folds, not " + std::to_string(s.folds));
    if (!(s.tolerance >= 0.0) || !std::isfinite(s.tolerance))
        throw SBKerror("the tolerance must be a non-negative finite number (0: the trainer's default), not " +
                       numberText(s.tolerance));
}

std::vector<double> DefaultWidthGrid(const double* features, uint32_t rows, uint32_t dimension)
{
    if (rows > 0 && dimension > 0 && features == nullptr)
        throw SBKerror("no features given for the width grid");
    const std::size_t values = static_cast<std::size_t>(rows) * dimension;
    for (std::size_t i = 0; i < values; ++i)
        if (!std::isfinite(features[i]))
            throw SBKerror("feature " + std::to_string(i % dimension + 1) + " of sample " +
                           std::to_string(i / dimension + 1) + " is not a finite number");

    // Samples spread evenly through the set: position floor(k N / m).
    const uint32_t m = std::min(rows, kGridSamples);
    std::vector<uint32_t> chosen(m);
    for (uint32_t k = 0; k < m; ++k)
        chosen[k] = static_cast<uint32_t>(static_cast<uint64_t>(k) * rows / m);
    std::vector<double> distances;
    distances.reserve(m > 1 ? static_cast<std::size_t>(m) * (m - 1) / 2 : 0);
    for (uint32_t a = 0; a < m; ++a) {
        const double* x = features + static_cast<std::size_t>(chosen[a]) * dimension;
        for (uint32_t b = a + 1; b < m; ++b) {
            const double* y = features + static_cast<std::size_t>(chosen[b]) * dimension;
            double sum = 0.0;
            for (uint32_t j = 0; j < dimension; ++j) {
                const double e = x[j] - y[j];
                sum += e * e;
            }
            distances.push_back(std::sqrt(sum));
        }
    }
    // The median (the mean of the middle two for an even count); when it
    // is 0 but some samples differ, the median of the distances that are
    // not 0; 1 when all samples coincide.
    auto median = [](std::vector<double>& v) {
        const std::size_t n = v.size();
        const std::size_t mid = n / 2;
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
        const double upper = v[mid];
        if (n % 2 == 1)
            return upper;
        const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
        return lower + (upper - lower) / 2;
    };
    double scale = 1.0;
    if (!distances.empty()) {
        scale = median(distances);
        if (!(scale > 0.0)) {
            distances.erase(std::remove(distances.begin(), distances.end(), 0.0), distances.end());
            scale = distances.empty() ? 1.0 : median(distances);
        }
    }
    if (!std::isfinite(scale))
        throw SBKerror("the distances between the samples are too large for a width grid");

    // 2^(k/2): a power of two, times sqrt(2) for odd k (both exact or
    // correctly rounded everywhere).
    std::vector<double> grid;
    for (int k = kGridLowest; k <= kGridHighest; ++k) {
        const int half = k >= 0 ? k / 2 : -((-k + 1) / 2);  // floor(k / 2)
        const double factor = std::ldexp(k % 2 != 0 ? std::sqrt(2.0) : 1.0, half);
        grid.push_back(scale * factor);
    }
    return grid;
}

Predictor FitRegression(const double* features, uint32_t rows, uint32_t dimension, const double* targets,
                        const FitSettings& settings)
{
    CheckFitSettings(settings);
    if (settings.task != Task::Regression)
        throw SBKerror("FitRegression needs settings for the regression task");
    checkFeatures(features, rows, dimension);
    if (targets == nullptr)
        throw SBKerror("training data without targets");
    for (uint32_t i = 0; i < rows; ++i)
        if (!std::isfinite(targets[i]))
            throw SBKerror("the target of sample " + std::to_string(i + 1) + " is not a finite number");
    Problem p;
    p.task = Task::Regression;
    p.data.x = features;
    p.data.rows = rows;
    p.data.dimension = dimension;
    p.targets = targets;
    return fit(p, settings);
}

Predictor FitClassification(const double* features, uint32_t rows, uint32_t dimension, const uint32_t* label,
                            const std::vector<std::string>& classes, const FitSettings& settings)
{
    CheckFitSettings(settings);
    if (settings.task != Task::Classification)
        throw SBKerror("FitClassification needs settings for the classification task");
    if (classes.size() < 2)
        throw SBKerror("classification needs at least two classes, given " + std::to_string(classes.size()));
    if (classes.size() > UINT32_MAX)
        throw SBKerror("too many classes");
    checkLabels(classes);
    checkFeatures(features, rows, dimension);
    if (label == nullptr)
        throw SBKerror("training data without labels");
    const uint32_t K = static_cast<uint32_t>(classes.size());
    std::vector<uint32_t> counts(K, 0);
    for (uint32_t i = 0; i < rows; ++i) {
        if (label[i] >= K)
            throw SBKerror("the label of sample " + std::to_string(i + 1) + " is " + std::to_string(label[i]) +
                           ", but there are only " + std::to_string(K) + " classes (0 to " +
                           std::to_string(K - 1) + ")");
        ++counts[label[i]];
    }
    for (uint32_t k = 0; k < K; ++k)
        if (counts[k] == 0)
            throw SBKerror("class \"" + classes[k] + "\" has no training sample (every class named must occur)");
    Problem p;
    p.task = Task::Classification;
    p.data.x = features;
    p.data.rows = rows;
    p.data.dimension = dimension;
    p.labels = label;
    p.classes = &classes;
    return fit(p, settings);
}

// ---------------------------------------------------------------------------
// Predictor

uint32_t Predictor::Dimension() const
{
    if (!models.empty())
        return models[0].dimension;
    return static_cast<uint32_t>(featureMean.size());
}

void Predictor::Validate() const
{
    if (task != Task::Regression && task != Task::Classification)
        throw SBKerror("the predictor's task is neither regression nor classification");
    if (models.empty())
        throw SBKerror("the predictor has no model");
    if (task == Task::Regression) {
        if (!classes.empty())
            throw SBKerror("a regression predictor has no classes, this one has " + std::to_string(classes.size()));
        if (models.size() != 1)
            throw SBKerror("a regression predictor has one model, this one has " + std::to_string(models.size()));
    } else {
        if (classes.size() < 2)
            throw SBKerror("a classification predictor needs at least two classes, this one has " +
                           std::to_string(classes.size()));
        checkLabels(classes);
        const std::size_t expected = classes.size() == 2 ? 1 : classes.size();
        if (models.size() != expected)
            throw SBKerror("a classification predictor of " + std::to_string(classes.size()) + " classes has " +
                           std::to_string(expected) + (expected == 1 ? " model" : " models") + ", this one has " +
                           std::to_string(models.size()));
    }
    const uint32_t D = models[0].dimension;
    if (D == 0)
        throw SBKerror("the predictor's models have dimension 0 (a sample needs at least one feature)");
    if (!(width > 0.0) || !std::isfinite(width))
        throw SBKerror("the predictor's width must be positive and finite, not " + numberText(width));
    for (std::size_t k = 0; k < models.size(); ++k) {
        const SBKmodel& m = models[k];
        const std::string which = "model " + std::to_string(k);
        if (m.task != task)
            throw SBKerror(which + " is a " + TaskName(m.task) + " model in a " + TaskName(task) + " predictor");
        if (m.dimension != D)
            throw SBKerror(which + " has dimension " + std::to_string(m.dimension) + ", model 0 has " +
                           std::to_string(D));
        if (!(m.kernel.GetWidth() == width))
            throw SBKerror(which + " has kernel width " + numberText(m.kernel.GetWidth()) +
                           ", the predictor's width is " + numberText(width));
        try {
            m.Validate();
        } catch (const SBKerror& e) {
            throw SBKerror(which + ": " + e.what());
        }
    }
    if (featureMean.size() != featureScale.size())
        throw SBKerror("the scaling has " + std::to_string(featureMean.size()) + " means and " +
                       std::to_string(featureScale.size()) + " scales");
    if (!featureMean.empty() && featureMean.size() != D)
        throw SBKerror("the scaling has " + std::to_string(featureMean.size()) + " features, the models " +
                       std::to_string(D));
    for (std::size_t j = 0; j < featureMean.size(); ++j) {
        if (!std::isfinite(featureMean[j]))
            throw SBKerror("the mean of feature " + std::to_string(j + 1) + " is not a finite number");
        if (!(featureScale[j] > 0.0) || !std::isfinite(featureScale[j]))
            throw SBKerror("the scale of feature " + std::to_string(j + 1) + " must be positive and finite, not " +
                           numberText(featureScale[j]));
    }
    if (widthSearch != WidthSearch::None && widthSearch != WidthSearch::Evidence &&
        widthSearch != WidthSearch::CrossValidation)
        throw SBKerror("the predictor's width search is none of none, evidence and cross-validation");
    if (searchedWidths.size() != searchScores.size())
        throw SBKerror("the search record has " + std::to_string(searchedWidths.size()) + " widths and " +
                       std::to_string(searchScores.size()) + " scores");
    if (widthSearch == WidthSearch::None && !searchedWidths.empty())
        throw SBKerror("a predictor whose width was given, not searched, has no search record");
    for (std::size_t g = 0; g < searchedWidths.size(); ++g) {
        if (!(searchedWidths[g] > 0.0) || !std::isfinite(searchedWidths[g]))
            throw SBKerror("searched width " + std::to_string(g + 1) + " must be positive and finite, not " +
                           numberText(searchedWidths[g]));
        if (!std::isfinite(searchScores[g]))
            throw SBKerror("the score of searched width " + std::to_string(g + 1) + " is not a finite number");
    }
}

void Predictor::PredictRegression(const double* x, std::size_t n, double* mean, double* stddev) const
{
    if (task != Task::Regression || models.size() != 1)
        throw SBKerror("PredictRegression needs a regression predictor with one model");
    if (n == 0)
        return;
    requireOutput(x, n, "samples");
    requireOutput(mean, n, "room for the means");
    const SBKmodel& model = models[0];
    const uint32_t D = model.dimension;
    if (featureMean.empty()) {
        model.Predict(x, n, mean, stddev);
    } else {
        std::vector<double> scaled(std::min(n, kPredictBatch) * D);
        for (std::size_t i = 0; i < n; i += kPredictBatch) {
            const std::size_t rows = std::min(kPredictBatch, n - i);
            scaleRows(x + i * D, rows, D, featureMean, featureScale, scaled.data());
            model.Predict(scaled.data(), rows, mean + i, stddev != nullptr ? stddev + i : nullptr);
        }
    }
    if (stddev != nullptr)
        for (std::size_t i = 0; i < n; ++i)
            stddev[i] = std::sqrt(stddev[i]);
}

void Predictor::PredictClassification(const double* x, std::size_t n, double* proba, uint32_t* label) const
{
    const uint32_t K = ClassCount();
    if (task != Task::Classification || K < 2 || models.size() != (K == 2 ? 1u : K))
        throw SBKerror("PredictClassification needs a classification predictor with its models");
    if (n == 0)
        return;
    requireOutput(x, n, "samples");
    requireOutput(proba, n, "room for the probabilities");
    const uint32_t D = models[0].dimension;
    std::vector<double> scaled(featureMean.empty() ? 0 : D);
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = x + i * D;
        if (!featureMean.empty()) {
            scaleRows(row, 1, D, featureMean, featureScale, scaled.data());
            row = scaled.data();
        }
        double* p = proba + i * K;
        classProbabilities(models, K, row, p);
        if (label != nullptr) {
            uint32_t best = 0;
            for (uint32_t k = 1; k < K; ++k)
                if (p[k] > p[best])
                    best = k;
            label[i] = best;
        }
    }
}

} // namespace sbk
