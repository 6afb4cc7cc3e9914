// A fit: the checks of its data, scaling, the models at the width given or
// found by a search, and the warnings about the result.
#include "sbk/estimator/Fitting.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/sequential/Dispersion.h"
#include "sbk/sequential/KernelDesign.h"
#include "sbk/sequential/SequentialTrainer.h"

namespace sbk {

using namespace fitting;

namespace fitting {

// Works on bare counts, so one-vs-rest, single and softmax models can all share it. The two checks
// are independent: a model that keeps too many samples and also stopped early adds two messages to
// warnings.
void modelWarnings(const std::string& whose, uint32_t count, uint32_t N, bool converged, uint32_t iterations,
                   uint32_t limit, bool search, std::vector<std::string>& warnings)
{
    // Integer division rounds the half down: with N = 5 the bound is 2, so 3 relevance vectors
    // warn; with N = 4 two are accepted and three warn. The advice to let the width be chosen is
    // left out when a search already chose it.
    if (count > N / 2)
        warnings.push_back(whose + " keeps " + std::to_string(count) + " of its " + std::to_string(N) +
                           " samples as relevance vectors: it interpolates them and will predict "
                           "poorly; try a larger width" +
                           (search ? std::string() : std::string(" or let the width be chosen")));
    // The iteration count tells the two endings apart: at or past the limit the advice is to raise
    // it, while a smaller count means the trainer gave up earlier, where a higher limit would not
    // help.
    if (!converged) {
        if (iterations >= limit)
            warnings.push_back(whose + " stopped at the iteration limit (" + std::to_string(iterations) +
                               " iterations) before converging: raise the limit or try a larger width");
        else
            warnings.push_back(whose + " stopped after " + std::to_string(iterations) +
                               " iterations before converging: the noise level kept moving");
    }
}

namespace {

// The noise level of a sample of the mean weight, when it sits at the
// trainer's floor of the targets' spread.
bool atNoiseFloor(double noisePrecision, double meanWeight, double targetSpread)
{
    // The precision belongs to a sample of weight 1 and grows in proportion to the weight, so the
    // standard deviation is 1 / sqrt(precision * weight). A precision of 4 gives 0.5 at mean
    // weight 1 and 0.25 at mean weight 4.
    const double noise = 1.0 / std::sqrt(noisePrecision * meanWeight);
    // The factor 1.001 leaves room for rounding, since a noise level held at the floor need not
    // come back from the square root as exactly the same number. A spread of 0 has no floor to
    // compare with and gives false.
    return targetSpread > 0.0 && noise <= 1.001 * SequentialSettings().noiseFloor * targetSpread;
}

} // namespace

// Reads p's own rows, which in a weighted fit are the kept ones, so samples of weight 0 do not
// pull the mean down. It divides by the row count, so p must have at least one row.
double meanWeight(const Problem& p)
{
    if (p.weights == nullptr)
        return 1.0;
    double total = 0.0;
    for (uint32_t i = 0; i < p.data.rows; ++i)
        total += p.weights[i];
    return total / p.data.rows;
}

// Uses the same two tests as modelWarnings and noiseFloorWarning, so what is refused here is what
// a finished fit would warn about. Keep the thresholds in step. The noise test needs exactly one
// model, because it reads models[0].
bool interpolates(const Problem& p, const std::vector<SBKmodel>& models)
{
    for (const SBKmodel& m : models)
        if (m.Count() > p.data.rows / 2)
            return true;
    return p.task == Task::Regression && models.size() == 1 &&
           atNoiseFloor(models[0].noisePrecision, meanWeight(p), spread(p.targets, p.data.rows, 1));
}

void noiseFloorWarning(double noisePrecision, double meanWeight, double targetSpread,
                       std::vector<std::string>& warnings)
{
    // Computed again here only for the text of the message; whether to warn is decided by
    // atNoiseFloor.
    const double noise = 1.0 / std::sqrt(noisePrecision * meanWeight);
    const double floor = SequentialSettings().noiseFloor;
    if (atNoiseFloor(noisePrecision, meanWeight, targetSpread))
        warnings.push_back("the noise level (" + brief(noise) + ") is at its floor, " + brief(floor) +
                           " of the targets' spread: the model reproduces its samples exactly (are "
                           "samples duplicated, or the width too small?)");
}

} // namespace fitting

namespace {

// The warnings of a finished fit (Predictor::warnings): signs that a model
// interpolates its samples or did not converge, and unscaled features.
// original: the features as given, before any scaling.
void noticeProblems(const Problem& p, const FitSettings& s, const Rows& original, Predictor& out)
{
    // The rows trained on, after samples of weight 0 were dropped; original has the same number of
    // rows, because it is taken from the same problem before scaling.
    const uint32_t N = p.data.rows;
    const bool search = s.widthSearch != WidthSearch::None;
    const uint32_t limit = IterationLimit(s);
    // How each model ended: the one-vs-rest models, or the softmax model.
    struct Ending {
        std::string whose;
        uint32_t count;
        bool converged;
        uint32_t iterations;
    };
    std::vector<Ending> endings;
    // Class k names model k only when there are several models. Two classes share a single model,
    // which is called "the model" because it belongs to neither class alone.
    for (std::size_t k = 0; k < out.models.size(); ++k) {
        const SBKmodel& m = out.models[k];
        endings.push_back({out.models.size() > 1 ? "the model of class " + out.classes[k] : std::string("the model"),
                           m.Count(), m.converged, m.iterations});
    }
    if (out.multiclass == Multiclass::Multinomial)
        endings.push_back({"the multinomial model", out.multinomial.Count(), out.multinomial.converged,
                           out.multinomial.iterations});
    for (const Ending& m : endings)
        modelWarnings(m.whose, m.count, N, m.converged, m.iterations, limit, search, out.warnings);
    if (p.task == Task::Regression) {
        // With weights, the noise level of a sample of the mean weight.
        noiseFloorWarning(out.models[0].noisePrecision, meanWeight(p), spread(p.targets, N, 1), out.warnings);
    }
    // Standardized features all have spread 1 or are constant, and a single feature has nothing to
    // differ from, so both cases skip the comparison.
    if (!s.standardize && original.dimension > 1) {
        double smallest = 0.0, largest = 0.0;
        uint32_t small = 0, large = 0;
        bool any = false;
        for (uint32_t j = 0; j < original.dimension; ++j) {
            // Feature j starts at x + j and recurs every dimension values, as the rows lie one
            // after another.
            const double sd = spread(original.x + j, N, original.dimension);
            // Constant features are passed over: a smallest spread of 0 would make the ratio test
            // below succeed for any other feature. Written as !(sd > 0.0), the test also catches
            // NaN.
            if (!(sd > 0.0) || !std::isfinite(sd))
                continue;
            // The first usable feature sets both smallest and largest through !any; the zeros they
            // start with are never compared.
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
        // Compared as a product, which avoids a division. Spreads of 0.5 and 60 warn, since 60 >
        // 50; 0.5 and 50 do not. Features are numbered from 1 in the message.
        if (any && largest > 100.0 * smallest)
            out.warnings.push_back("the features' spreads differ by more than 100 times (" + brief(smallest) +
                                   " in feature " + std::to_string(small + 1) + ", " + brief(largest) +
                                   " in feature " + std::to_string(large + 1) +
                                   "): one width cannot suit them all; standardize them");
    }
}

// The rows a fit keeps from its sample weights: throws SBKerror for a
// weight that is not finite or negative, for no positive weight, and for
// weights other than 1 with method em. Sets `weighted` when a weight is not
// 1 and `kept` to the rows of positive weight.
void selectRows(const double* weights, uint32_t rows, const FitSettings& s, bool& weighted,
                std::vector<uint32_t>& kept)
{
    // Both outputs are reset first, so without weights the caller sees weighted = false and an
    // empty kept, which then means that all rows are used, not none.
    weighted = false;
    kept.clear();
    if (weights == nullptr)
        return;
    for (uint32_t i = 0; i < rows; ++i) {
        const double v = weights[i];
        if (!std::isfinite(v) || v < 0.0)
            throw SBKerror("the weight of sample " + std::to_string(i + 1) + " is " + numberText(v) +
                           ": sample weights must be finite and not negative");
        // A weight of 0 also sets weighted, so rows are never dropped without the flag. Weights
        // {1, 0, 2} give weighted = true and kept = {0, 2}.
        if (v != 1.0)
            weighted = true;
        if (v > 0.0)
            kept.push_back(i);
    }
    // Weights that are all 1 leave here, before the check of the method, so em accepts them. kept
    // then lists every row, but callers look at weighted first and ignore it.
    if (!weighted)
        return;
    if (s.method == Method::EM) {
        uint32_t i = 0;
        // Needs no bound on i: weighted is true here, so some weight differs from 1 and ends the
        // loop.
        while (weights[i] == 1.0)
            ++i;
        throw SBKerror("method em cannot weigh samples (sample " + std::to_string(i + 1) + " has weight " +
                       numberText(weights[i]) + "); use method fast for sample weights");
    }
    if (kept.empty())
        throw SBKerror("every sample weight is 0: there is nothing to fit");
}

// The rows of `kept`, of n values each, copied from `from`.
template <class T>
std::vector<T> keptRows(const T* from, const std::vector<uint32_t>& kept, std::size_t n)
{
    // Row i starts at i * n, so n = 2 with kept = {0, 2} copies the values 0, 1, 4 and 5. The
    // order of kept is preserved, which keeps features, targets, weights and offsets aligned when
    // each is copied with the same list.
    std::vector<T> out;
    out.reserve(kept.size() * n);
    for (uint32_t i : kept)
        out.insert(out.end(), from + i * n, from + i * n + n);
    return out;
}

// The predictor of a fit on the rows kept, its models' sample indices
// turned back into rows of the caller's.
Predictor withRows(Predictor out, bool weighted, const std::vector<uint32_t>& kept)
{
    // A model's index counts within the kept rows: with kept = {0, 2, 5}, index 1 becomes row 2 of
    // the caller. Without weights no row was dropped and the indices are already the caller's.
    // This must run once only, as a second pass would map them again.
    if (weighted) {
        for (SBKmodel& m : out.models)
            for (uint32_t& i : m.indices)
                i = kept[i];
        for (uint32_t& i : out.multinomial.indices)
            i = kept[i];
    }
    return out;
}

// The fit shared by both tasks, after the task's own checks.
Predictor fit(Problem p, const FitSettings& settings)
{
    // Copies the pointer, not the values, and must come before p.data.x is turned to the scaled
    // rows: the warning about unequal spreads needs the features as given.
    const Rows original = p.data;
    Reporter reporter(settings.progress);
    Predictor out;
    out.task = p.task;
    if (p.task == Task::Classification) {
        out.classes = *p.classes;
        out.multiclass = settings.multiclass;
    }

    // Declared at function level because p.data.x points into it until the fit returns; in the
    // block below it would leave that pointer dangling.
    std::vector<double> scaled;
    if (settings.standardize) {
        // The weights take no part: mean and scale come from the kept rows, each counted once.
        standardScaling(p.data.x, p.data.rows, p.data.dimension, out.featureMean, out.featureScale);
        // Widened before multiplying, as 70000 rows of 70000 features exceed 32 bits.
        scaled.resize(static_cast<std::size_t>(p.data.rows) * p.data.dimension);
        scaleRows(p.data.x, p.data.rows, p.data.dimension, out.featureMean, out.featureScale, scaled.data());
        p.data.x = scaled.data();
    }

    // The centres of the kernels, once for every width and class.
    const std::vector<uint32_t> centres = chooseCentres(p, settings);
    p.centres = &centres;
    if (settings.method == Method::Fast) {
        out.centres = centres.empty() ? p.data.rows : static_cast<uint32_t>(centres.size());
        out.kernelBytes = KernelDesign::KernelBytes(p.data.rows, out.centres);
        out.memoryBudget = memoryBudget(settings);
        // These settings train nothing: they serve only to ask whether the trainer will work on
        // sums instead of the kernel matrix, hence the empty progress sink. If so, the byte count
        // set above is replaced.
        SequentialSettings q = sequentialSettings(settings, p.task, settings.width, ProgressSink());
        q.centres = centres;
        if (TrainsOnStatistics(q, p.data.rows)) {
            out.onSums = true;
            out.kernelBytes = StatisticsTrainingBytes(out.centres, settings.bias);
        }
    }
    out.widthSearch = settings.widthSearch;
    if (settings.widthSearch == WidthSearch::None) {
        out.width = settings.width;
        WidthModels trained = trainWidthModels(p, settings.width, settings, reporter, "", 0);
        out.models = std::move(trained.models);
        if (!trained.multinomial.empty())
            out.multinomial = std::move(trained.multinomial[0]);
    } else {
        // The default grid is derived from the features after scaling, so its widths are in scaled
        // units; a grid given by the caller is used as it stands.
        const std::vector<double> grid = settings.widthGrid.empty()
                                             ? DefaultWidthGrid(p.data.x, p.data.rows, p.data.dimension)
                                             : settings.widthGrid;
        SearchResult best = settings.widthSearch == WidthSearch::Evidence
                                ? evidenceSearch(p, grid, settings.widthGrid.empty(), settings, reporter, out)
                                : crossValidationSearch(p, grid, settings, reporter, out);
        // Starts from the search's result, which is moved in and replaced, so best must not be
        // read between the two. Widths per feature are fitted only after a search, not at a fixed
        // width.
        if (settings.featureWidths)
            best = featureWidthSearch(p, std::move(best), settings, reporter, out);
        out.width = best.width;
        out.models = std::move(best.models);
        if (!best.multinomial.empty())
            out.multinomial = std::move(best.multinomial[0]);
    }
    // The dispersion of the counts as the final model gives it: Pearson's
    // estimate at its posterior mode, the fixed point the training reached.
    if (p.task == Task::Poisson && settings.estimateDispersion && settings.method == Method::Fast) {
        TrainingData data;
        data.features = p.data.x;
        data.rows = p.data.rows;
        data.dimension = p.data.dimension;
        data.targets = p.targets;
        data.weights = p.weights;
        data.offsets = p.offsets;
        // The dispersion is kept at 1 or above: an estimate of 0.7 is stored as 1, one of 2.3
        // stays. models[0] is the one model of a Poisson fit.
        out.dispersion = std::max(1.0, PearsonDispersion(data, out.models[0]));
    }
    // The rows the models saw, for the augmented variance.
    out.inputs.assign(p.data.x, p.data.x + static_cast<std::size_t>(p.data.rows) * p.data.dimension);
    // The models trained at feature widths saw each feature divided by its width over the shared
    // one: with width 2 and feature width 4 the factor is 2. out.width must therefore be set by
    // now. The division runs in place.
    if (!out.featureWidths.empty())
        divideRows(out.inputs.data(), p.data.rows, p.data.dimension, featureFactors(out.featureWidths, out.width),
                   out.inputs.data());
    out.Validate();
    noticeProblems(p, settings, original, out);
    return out;
}

} // namespace

Predictor FitRegression(const double* features, uint32_t rows, uint32_t dimension, const double* targets,
                        const FitSettings& settings, const double* weights)
{
    CheckFitSettings(settings);
    if (settings.task != Task::Regression)
        throw SBKerror("FitRegression needs settings for the regression task");
    checkFeatures(features, rows, dimension);
    if (targets == nullptr)
        throw SBKerror("training data without targets");
    // Every target is checked before rows are dropped, so a sample of weight 0 must be finite too,
    // and the message gives the caller's own sample number.
    for (uint32_t i = 0; i < rows; ++i)
        if (!std::isfinite(targets[i]))
            throw SBKerror("the target of sample " + std::to_string(i + 1) + " is not a finite number");
    bool weighted = false;
    std::vector<uint32_t> kept;
    selectRows(weights, rows, settings, weighted, kept);
    std::vector<double> keptX, keptTargets, keptWeights;
    // The arguments are turned to the copies, so all code below sees only the kept rows. The
    // copies live in this function and so last until fit has returned.
    if (weighted) {
        keptX = keptRows(features, kept, dimension);
        keptTargets = keptRows(targets, kept, 1);
        keptWeights = keptRows(weights, kept, 1);
        features = keptX.data();
        targets = keptTargets.data();
        rows = static_cast<uint32_t>(kept.size());
    }
    // Tested on the kept rows: targets {1, 1, 5} with weights {1, 1, 0} are refused. A single row
    // counts as equal too, since the loop has nothing to compare.
    bool equal = rows > 0;
    for (uint32_t i = 1; i < rows && equal; ++i)
        equal = targets[i] == targets[0];
    if (equal)
        throw SBKerror("every target is " + numberText(targets[0]) +
                       ": there is nothing to fit (the noise level of equal targets cannot be estimated)");
    Problem p;
    p.task = Task::Regression;
    p.data.x = features;
    p.data.rows = rows;
    p.data.dimension = dimension;
    p.targets = targets;
    // Weights that are all 1 are passed on as null, so such a fit takes the same path as one
    // without weights.
    p.weights = weighted ? keptWeights.data() : nullptr;
    return withRows(fit(p, settings), weighted, kept);
}

Predictor FitPoisson(const double* features, uint32_t rows, uint32_t dimension, const double* counts,
                     const FitSettings& settings, const double* weights, const double* logExposure)
{
    CheckFitSettings(settings);
    const TaskEntry& task = taskEntry(Task::Poisson);
    if (settings.task != Task::Poisson)
        throw SBKerror(std::string("FitPoisson needs settings for the ") + task.name + " task");
    checkFeatures(features, rows, dimension);
    if (counts == nullptr)
        throw SBKerror("training data without targets");
    for (uint32_t i = 0; i < rows; ++i)
        checkTarget(task, counts[i], "the target of sample " + std::to_string(i + 1));
    // An exposure of 0 has the log minus infinity and is refused here, as is the NaN that the log
    // of a negative one gives.
    if (logExposure != nullptr)
        for (uint32_t i = 0; i < rows; ++i)
            if (!std::isfinite(logExposure[i]))
                throw SBKerror("the log exposure of sample " + std::to_string(i + 1) + " is " +
                               numberText(logExposure[i]) + ": the exposures must be positive and finite");
    bool weighted = false;
    std::vector<uint32_t> kept;
    selectRows(weights, rows, settings, weighted, kept);
    std::vector<double> keptX, keptCounts, keptWeights, keptOffsets;
    if (weighted) {
        keptX = keptRows(features, kept, dimension);
        keptCounts = keptRows(counts, kept, 1);
        keptWeights = keptRows(weights, kept, 1);
        // The offsets must be cut down with the counts, or row i would take another sample's
        // exposure. A null pointer stays null, meaning no offsets.
        if (logExposure != nullptr) {
            keptOffsets = keptRows(logExposure, kept, 1);
            logExposure = keptOffsets.data();
        }
        features = keptX.data();
        counts = keptCounts.data();
        rows = static_cast<uint32_t>(kept.size());
    }
    // Stops at the first count that is not 0. Kept rows alone decide, so a positive count on a
    // sample of weight 0 does not help.
    bool zero = true;
    for (uint32_t i = 0; i < rows && zero; ++i)
        zero = counts[i] == 0.0;
    if (zero)
        throw SBKerror("every count is 0: there is nothing to fit (the log of a rate of 0 is not finite)");
    Problem p;
    p.task = Task::Poisson;
    p.data.x = features;
    p.data.rows = rows;
    p.data.dimension = dimension;
    p.targets = counts;
    p.weights = weighted ? keptWeights.data() : nullptr;
    p.offsets = logExposure;
    return withRows(fit(p, settings), weighted, kept);
}

Predictor FitClassification(const double* features, uint32_t rows, uint32_t dimension, const uint32_t* label,
                            const std::vector<std::string>& classes, const FitSettings& settings,
                            const double* weights)
{
    CheckFitSettings(settings);
    if (settings.task != Task::Classification)
        throw SBKerror("FitClassification needs settings for the classification task");
    if (classes.size() < 2)
        throw SBKerror("classification needs at least two classes, given " + std::to_string(classes.size()));
    // Class numbers are 32-bit; the check comes before the cast to K, which would otherwise wrap.
    if (classes.size() > UINT32_MAX)
        throw SBKerror("too many classes");
    checkLabels(classes);
    checkFeatures(features, rows, dimension);
    if (label == nullptr)
        throw SBKerror("training data without labels");
    const uint32_t K = static_cast<uint32_t>(classes.size());
    std::vector<uint32_t> counts(K, 0);
    for (uint32_t i = 0; i < rows; ++i) {
        // Must precede the counting below, which uses each label as an index without a check of
        // its own.
        if (label[i] >= K)
            throw SBKerror("the label of sample " + std::to_string(i + 1) + " is " + std::to_string(label[i]) +
                           ", but there are only " + std::to_string(K) + " classes (0 to " +
                           std::to_string(K - 1) + ")");
    }
    bool weighted = false;
    std::vector<uint32_t> kept;
    selectRows(weights, rows, settings, weighted, kept);
    std::vector<double> keptX, keptWeights;
    std::vector<uint32_t> keptLabels;
    if (weighted) {
        keptX = keptRows(features, kept, dimension);
        keptLabels = keptRows(label, kept, 1);
        keptWeights = keptRows(weights, kept, 1);
        features = keptX.data();
        label = keptLabels.data();
        rows = static_cast<uint32_t>(kept.size());
    }
    // Counted after rows are dropped, so a class whose samples all have weight 0 is found missing;
    // the message then says "of positive weight".
    for (uint32_t i = 0; i < rows; ++i)
        ++counts[label[i]];
    for (uint32_t k = 0; k < K; ++k)
        if (counts[k] == 0)
            throw SBKerror("class \"" + classes[k] + "\" has no training sample" +
                           (weighted ? " of positive weight" : "") + " (every class named must occur)");
    Problem p;
    p.task = Task::Classification;
    p.data.x = features;
    p.data.rows = rows;
    p.data.dimension = dimension;
    p.labels = label;
    // Points to the caller's vector, which outlives the call; fit copies the names into the
    // predictor, so the result does not depend on it.
    p.classes = &classes;
    p.weights = weighted ? keptWeights.data() : nullptr;
    return withRows(fit(p, settings), weighted, kept);
}

} // namespace sbk
