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
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "sbk/base/Fatal.h"
#include "sbk/base/SBKerror.h"
#include "sbk/data/Kernel.h"
#include "sbk/data/SBKpoint.h"
#include "sbk/data/SampleSet.h"
#include "sbk/learn/ClassificationMachine.h"
#include "sbk/learn/RegressionMachine.h"
#include "sbk/model/KernelFunction.h"
#include "sbk/model/MachineExport.h"
#include "sbk/model/TextFormat.h"

namespace sbk {

namespace {

// The EM machines' iteration limit when the settings leave it at 0, as the
// tools have it.
const uint32_t kEmIterations = 500;
// The default width grid: at most this many samples enter the median
// distance, and the exponents k of 2^(k/2).
const uint32_t kGridSamples = 1000;
const int kGridLowest = -8;
const int kGridHighest = 4;
// Cross-validation log-loss: probabilities are clipped to [p, 1 - p].
const double kClip = 1e-15;
// Rows scaled at a time by the predictions.
const std::size_t kPredictBatch = 256;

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

// The progress lines an EM machine writes, each passed to a sink as one
// report of level 1 (the iteration is the line's number, the relevant count
// the number after the line's last "= ").
class LineSink : public std::streambuf {
public:
    explicit LineSink(const ProgressSink& sink_) : sink(sink_) {}

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        if (ch == '\n')
            Emit();
        else
            line.push_back(ch);
        return c;
    }

private:
    void Emit()
    {
        Progress p;
        p.level = 1;
        p.iteration = ++lines;
        const std::size_t at = line.rfind("= ");
        if (at != std::string::npos) {
            uint32_t relevant = 0;
            const char* first = line.data() + at + 2;
            const std::from_chars_result r = std::from_chars(first, line.data() + line.size(), relevant);
            if (r.ec == std::errc())
                p.relevant = relevant;
        }
        p.message = line;
        line.clear();
        sink(p);
    }

    const ProgressSink& sink;
    std::string line;
    uint32_t lines = 0;
};

// ---------------------------------------------------------------------------
// Training one model

// Rows to train on: features row-major, and the targets of one model.
struct Rows {
    const double* x = nullptr;
    uint32_t rows = 0;
    uint32_t dimension = 0;
};

SBKmodel trainFast(const Rows& d, const double* targets, Task task, double width, const FitSettings& s,
                   const ProgressSink& sink)
{
    SequentialSettings q;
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
        return TrainSequential(data, q);
    } catch (const SBKerror& e) {
        // A numerical breakdown: say where, and what may mend it.
        const std::string text = e.what();
        if (text.find("not positive definite") == std::string::npos)
            throw;
        throw SBKerror(text + " at width " + numberText(width) + ": try another width or standardize the features");
    }
}

// What the EM machines' fatal stop said, as advice for the caller.
SBKerror emFailure(const SBKerror& e, double width)
{
    const std::string text = e.what();
    if (text.find("Cholesky failed") != std::string::npos)
        return SBKerror("the kernel matrix is not positive definite at width " + numberText(width) +
                        ": try a larger width or method fast");
    if (text.find("Singular Matrix") != std::string::npos)
        return SBKerror("the posterior precision is singular at width " + numberText(width) +
                        ": try a larger width or method fast");
    return SBKerror("EM training failed at width " + numberText(width) + ": " + text);
}

// The EM machine started as the tools start it: initial precision
// (1/N)^2, for regression the noise precision 1/(s/10)^2 with s the
// population standard deviation of the targets, 500 iterations.
SBKmodel trainEM(const Rows& d, const double* targets, Task task, double width, const FitSettings& s,
                 const ProgressSink& sink)
{
    // The sample, matrix and machine layers' stops become SBKerror. Made
    // first, so that it ends after everything those layers hold here.
    FatalErrorsThrow guard;
    SampleSet set;
    for (uint32_t i = 0; i < d.rows; ++i) {
        std::unique_ptr<SBKpoint> point(new SBKpoint(d.dimension));
        const double* row = d.x + static_cast<std::size_t>(i) * d.dimension;
        for (uint32_t j = 0; j < d.dimension; ++j)
            point->GetFeature(j) = row[j];
        point->SetTarget(targets[i]);
        set.Add(point.release());
    }

    const double reciprocal = 1.0 / static_cast<double>(set.GetSize());
    const double initAlpha = reciprocal * reciprocal;
    double initBeta = 0.0;
    if (task == Task::Regression) {
        bool equal = true;
        for (uint32_t i = 1; i < d.rows && equal; ++i)
            equal = targets[i] == targets[0];
        if (equal)
            throw SBKerror("all targets are equal: the noise level cannot be estimated; EM needs targets "
                           "that vary (a constant needs no model)");
        const double noise = set.TargetStdDev() / 10;
        initBeta = 1 / (noise * noise);
        if (!(initBeta > 0.0) || !std::isfinite(initBeta))
            throw SBKerror("the targets vary too little for the noise level to be estimated (standard "
                           "deviation " + numberText(set.TargetStdDev()) + "): rescale the targets");
    }

    std::string name = s.kernel;
    if (KernelFunction::TakesDegree(name))
        name += numberText(s.degree);
    const uint32_t maxIts = s.maxIterations != 0 ? s.maxIterations : kEmIterations;

    LineSink lines(sink);
    std::ostream progress(&lines);
    // An exception of the sink passes through the machine's writes.
    progress.exceptions(std::ios::badbit);

    std::unique_ptr<Kernel> kernel;
    try {
        kernel.reset(new Kernel(name.c_str(), width));
    } catch (const SBKerror& e) {
        throw SBKerror("cannot make the kernel \"" + name + "\": " + e.what());
    }
    if (task == Task::Regression) {
        RegressionMachine machine(&set, kernel.get(), maxIts, s.bias, initAlpha, initBeta);
        machine.SetProgressStream(sink ? &progress : nullptr);
        try {
            machine.train();
        } catch (const SBKerror& e) {
            throw emFailure(e, width);
        }
        return ExportModel(machine);
    }
    ClassificationMachine machine(&set, kernel.get(), maxIts, s.bias, initAlpha);
    machine.SetProgressStream(sink ? &progress : nullptr);
    try {
        machine.train();
    } catch (const SBKerror& e) {
        throw emFailure(e, width);
    }
    return ExportModel(machine);
}

SBKmodel trainModel(const Rows& d, const double* targets, Task task, double width, const FitSettings& s,
                    const ProgressSink& sink)
{
    return s.method == Method::EM ? trainEM(d, targets, task, width, s, sink)
                                  : trainFast(d, targets, task, width, s, sink);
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
                                  const std::string& prefix, int raise)
{
    std::vector<SBKmodel> models;
    if (p.task == Task::Regression) {
        models.push_back(trainModel(p.data, p.targets, p.task, width, s, trainingSink(reporter, prefix, raise)));
        return models;
    }
    const uint32_t K = p.ClassCount();
    std::vector<double> targets(p.data.rows);
    if (K == 2) {
        for (uint32_t i = 0; i < p.data.rows; ++i)
            targets[i] = p.labels[i] == 1 ? 1.0 : 0.0;
        models.push_back(trainModel(p.data, targets.data(), p.task, width, s, trainingSink(reporter, prefix, raise)));
        return models;
    }
    for (uint32_t k = 0; k < K; ++k) {
        for (uint32_t i = 0; i < p.data.rows; ++i)
            targets[i] = p.labels[i] == k ? 1.0 : 0.0;
        models.push_back(trainModel(p.data, targets.data(), p.task, width, s,
                                    trainingSink(reporter, prefix + "class " + (*p.classes)[k] + ": ", raise)));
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

// The grid width whose models have the largest log marginal likelihood
// (summed over the models), the first of equal ones.
SearchResult evidenceSearch(const Problem& p, const std::vector<double>& grid, const FitSettings& s,
                            Reporter& reporter, Predictor& out)
{
    SearchResult best;
    double bestScore = 0.0;
    bool found = false;
    std::string firstFailure;
    for (std::size_t g = 0; g < grid.size(); ++g) {
        const double width = grid[g];
        std::vector<SBKmodel> models;
        try {
            models = trainModels(p, width, s, reporter, widthPrefix(width), 1);
        } catch (const SBKerror& e) {
            if (reporter.Failed())
                throw;
            if (firstFailure.empty())
                firstFailure = "width " + numberText(width) + ": " + e.what();
            reporter.Report(2, static_cast<uint32_t>(g + 1), 0, 0.0,
                            widthPrefix(width) + "training failed, skipped: " + e.what());
            continue;
        }
        const double score = evidenceOf(models);
        out.searchedWidths.push_back(width);
        out.searchScores.push_back(score);
        reporter.Report(1, static_cast<uint32_t>(g + 1), relevantCount(models), score,
                        widthPrefix(width) + "log marginal likelihood " + brief(score));
        if (!found || score > bestScore) {
            found = true;
            bestScore = score;
            best.models = std::move(models);
            best.width = width;
        }
    }
    if (!found)
        noWidthTrained(grid, firstFailure);
    reporter.Report(1, 0, relevantCount(best.models), bestScore,
                    "chose width " + brief(best.width) + " (log marginal likelihood " + brief(bestScore) + ")");
    return best;
}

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

// The fit shared by both tasks, after the task's own checks.
Predictor fit(Problem p, const FitSettings& settings)
{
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
        SearchResult best = settings.widthSearch == WidthSearch::Evidence
                                ? evidenceSearch(p, grid, settings, reporter, out)
                                : crossValidationSearch(p, grid, settings, reporter, out);
        out.width = best.width;
        out.models = std::move(best.models);
    }
    out.Validate();
    return out;
}

void requireOutput(const void* pointer, std::size_t n, const char* what)
{
    if (n > 0 && pointer == nullptr)
        throw SBKerror(std::string("no ") + what + " given for " + std::to_string(n) + " samples");
}

} // namespace

// ---------------------------------------------------------------------------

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
        if (!(s.degree > 0.0))
            throw SBKerror("the " + s.kernel + " kernel needs a positive degree, not " + numberText(s.degree));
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
