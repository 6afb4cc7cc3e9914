// The width search by K-fold cross-validation.
#include "sbk/estimator/Fitting.h"


#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/estimator/Random.h"

namespace sbk {
namespace fitting {

namespace {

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
    if (taskEntry(p.task).target != TargetKind::Classes) {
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
// the task's loss of the row's target and its prediction (the mean, the
// rate at the row's exposure, or the probability of the row's class, each
// as the predictor gives it by default). True
// when the other folds' regression targets are all one value, which then
// stands for the model.
bool foldLosses(const Problem& p, const std::vector<uint32_t>& fold, uint32_t f, double width,
                const FitSettings& s, Reporter& reporter, const std::string& prefix, std::vector<double>& loss)
{
    const uint32_t N = p.data.rows;
    const uint32_t D = p.data.dimension;
    std::vector<double> x;
    std::vector<double> targets;
    std::vector<uint32_t> labels;
    std::vector<double> weights;
    std::vector<double> offsets;
    const TaskEntry& task = taskEntry(p.task);
    const bool classes = task.target == TargetKind::Classes;
    for (uint32_t i = 0; i < N; ++i) {
        if (fold[i] == f)
            continue;
        const double* row = p.data.x + static_cast<std::size_t>(i) * D;
        x.insert(x.end(), row, row + D);
        if (p.weights != nullptr)
            weights.push_back(p.weights[i]);
        if (p.offsets != nullptr)
            offsets.push_back(p.offsets[i]);
        if (!classes)
            targets.push_back(p.targets[i]);
        else
            labels.push_back(p.labels[i]);
    }
    Problem training = p;
    training.data.x = x.data();
    training.data.rows = static_cast<uint32_t>(x.size() / D);
    training.targets = targets.data();
    training.labels = labels.data();
    training.weights = p.weights != nullptr ? weights.data() : nullptr;
    training.offsets = p.offsets != nullptr ? offsets.data() : nullptr;
    // The fold's rows are others than the fit's: their centres are chosen
    // among them.
    training.centres = nullptr;
    // Training targets that are all equal leave nothing to fit: the model
    // of such a fold is that constant, whatever the width.
    if (p.task == Task::Regression && std::all_of(targets.begin(), targets.end(),
                                                   [&](double t) { return t == targets[0]; })) {
        for (uint32_t i = 0; i < N; ++i)
            if (fold[i] == f) {
                loss[i] = task.validationLoss(p.targets[i], targets[0]);
            }
        return true;
    }
    const WidthModels trained = trainWidthModels(training, width, s, reporter, prefix, 1);
    const std::vector<SBKmodel>& models = trained.models;

    if (classes) {
        // The class probabilities as a predictor gives them by default:
        // moderated by the augmented variance, whose inputs are the rows
        // this fold's models were trained on.
        Predictor view;
        view.task = p.task;
        view.classes = *p.classes;
        view.models = models;
        if (!trained.multinomial.empty()) {
            view.multiclass = Multiclass::Multinomial;
            view.multinomial = trained.multinomial[0];
        }
        view.width = width;
        view.inputs = x;
        std::vector<uint32_t> held;
        std::vector<double> rows;
        for (uint32_t i = 0; i < N; ++i)
            if (fold[i] == f) {
                held.push_back(i);
                const double* row = p.data.x + static_cast<std::size_t>(i) * D;
                rows.insert(rows.end(), row, row + D);
            }
        const uint32_t K = p.ClassCount();
        std::vector<double> proba(held.size() * K);
        view.PredictClassification(rows.data(), held.size(), proba.data(), nullptr, VarianceForm::Augmented);
        for (std::size_t h = 0; h < held.size(); ++h)
            loss[held[h]] = task.validationLoss(0.0, proba[h * K + p.labels[held[h]]]);
        return false;
    }
    for (uint32_t i = 0; i < N; ++i) {
        if (fold[i] != f)
            continue;
        const double* row = p.data.x + static_cast<std::size_t>(i) * D;
        if (task.target == TargetKind::Real) {
            loss[i] = task.validationLoss(p.targets[i], models[0].Mean(row));
        } else {
            // The rate at the row's exposure, as the predictor gives it.
            const double f = models[0].Mean(row) + (p.offsets != nullptr ? p.offsets[i] : 0.0);
            loss[i] = task.validationLoss(p.targets[i], PoissonRate(f, models[0].Variance(row), true));
        }
    }
    return false;
}

} // namespace

SearchResult crossValidationSearch(const Problem& p, const std::vector<double>& grid, const FitSettings& s,
                                   Reporter& reporter, Predictor& out)
{
    const uint32_t N = p.data.rows;
    const uint32_t K = s.folds;
    if (K > N)
        throw SBKerror(std::to_string(K) + "-fold cross-validation needs at least " + std::to_string(K) +
                       " training samples, given " + std::to_string(N));
    if (taskEntry(p.task).target == TargetKind::Classes) {
        std::vector<uint32_t> counts(p.ClassCount(), 0);
        for (uint32_t i = 0; i < N; ++i)
            ++counts[p.labels[i]];
        for (uint32_t k = 0; k < p.ClassCount(); ++k)
            if (counts[k] < 2)
                throw SBKerror("cross-validation needs at least 2 samples of every class; class \"" +
                               (*p.classes)[k] + "\" has " + std::to_string(counts[k]));
    }
    const std::vector<uint32_t> fold = foldsOf(p, K, s.seed);
    const std::string lossName = std::string(taskEntry(p.task).lossName) + " ";

    double bestWidth = 0.0;
    double bestScore = 0.0;
    bool found = false;
    std::string firstFailure;
    std::vector<double> loss(N);
    std::vector<bool> constant(K, false);  // the folds scored by a constant
    for (std::size_t g = 0; g < grid.size(); ++g) {
        const double width = grid[g];
        std::string failure;
        for (uint32_t f = 0; f < K && failure.empty(); ++f) {
            const std::string prefix = "width " + brief(width) + ", fold " + std::to_string(f + 1) + "/" +
                                       std::to_string(K) + ": ";
            try {
                if (foldLosses(p, fold, f, width, s, reporter, prefix, loss))
                    constant[f] = true;
            } catch (const SBKerror& e) {
                if (reporter.Failed())
                    throw;
                failure = "fold " + std::to_string(f + 1) + ": " + e.what();
            }
        }
        double score = 0.0;
        if (failure.empty()) {
            // The mean loss, weighted by the samples' weights when they have them.
            if (p.weights == nullptr) {
                for (uint32_t i = 0; i < N; ++i)
                    score += loss[i];
                score = score / static_cast<double>(N);
            } else {
                double total = 0.0;
                for (uint32_t i = 0; i < N; ++i) {
                    score += p.weights[i] * loss[i];
                    total += p.weights[i];
                }
                score = score / total;
            }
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
    std::string folds;
    uint32_t constantCount = 0;
    for (uint32_t f = 0; f < K; ++f)
        if (constant[f]) {
            folds += (folds.empty() ? "" : ", ") + std::to_string(f + 1);
            ++constantCount;
        }
    if (constantCount > 0)
        out.searchNotes.push_back(std::string(constantCount == 1 ? "fold " : "folds ") + folds + " of " +
                                  std::to_string(K) + ": the targets of the other folds are all one value, "
                                  "which predicted the fold's samples at every width");
    if (!found)
        noWidthTrained(grid, firstFailure);
    reporter.Report(1, 0, 0, 0.0, "chose width " + brief(bestWidth) + " (" + lossName + brief(bestScore) +
                                      "); refitting on all samples");
    SearchResult best;
    best.width = bestWidth;
    try {
        WidthModels refit = trainWidthModels(p, bestWidth, s, reporter, widthPrefix(bestWidth), 0);
        best.models = std::move(refit.models);
        best.multinomial = std::move(refit.multinomial);
    } catch (const SBKerror& e) {
        if (reporter.Failed())
            throw;
        throw SBKerror("the refit on all samples at the chosen width " + numberText(bestWidth) +
                       " failed: " + e.what());
    }
    return best;
}

} // namespace fitting
} // namespace sbk
