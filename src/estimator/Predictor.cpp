// The predictor: its checks and its predictions. Its file is in
// PredictorFile.cpp.
#include "sbk/estimator/Fitting.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sbk/base/Parallel.h"
#include "sbk/base/SBKerror.h"

namespace sbk {

using namespace fitting;

namespace {

// Rows scaled at a time by the predictions.
const std::size_t kPredictBatch = 256;
// Also the largest batch of both classification paths, whether or not they add the augmented
// variance.
const std::size_t kAugmentedBatch = 16384;

// Used for the input samples as well as for the output arrays. A null pointer passes when n is 0.
void requireOutput(const void* pointer, std::size_t n, const char* what)
{
    if (n > 0 && pointer == nullptr)
        throw SBKerror(std::string("no ") + what + " given for " + std::to_string(n) + " samples");
}

// The rows x dimension samples at x as the models see them: x itself when
// the predictor neither standardises its features nor divides them by
// feature widths, otherwise their scaled copy in buffer (room for rows x
// dimension values).
const double* modelRows(const Predictor& p, const std::vector<double>& factors, const double* x, std::size_t rows,
                        uint32_t dimension, double* buffer)
{
    // In this case buffer is not touched, so callers may pass the data pointer of an empty vector.
    if (p.featureMean.empty() && factors.empty())
        return x;
    // Standardising comes before the division by the factors, and LinearCoefficients undoes the
    // two on that assumption. Without a mean the rows are only copied, so that the division can
    // work in place and leave the caller's samples unchanged.
    if (!p.featureMean.empty())
        scaleRows(x, rows, dimension, p.featureMean, p.featureScale, buffer);
    else
        std::copy(x, x + rows * dimension, buffer);
    if (!factors.empty())
        divideRows(buffer, rows, dimension, factors, buffer);
    return buffer;
}

} // namespace

// The one-vs-rest models are taken to agree on their dimension, which Validate checks, so the
// first answers for all. With no model the size of the scaling is used, which is 0 when there is
// no scaling either.
uint32_t Predictor::Dimension() const
{
    if (multiclass == Multiclass::Multinomial)
        return multinomial.dimension;
    if (!models.empty())
        return models[0].dimension;
    return static_cast<uint32_t>(featureMean.size());
}

// Throws at the first rule that is broken. The order matters: later checks index arrays and divide
// by values that earlier ones have found usable.
void Predictor::Validate() const
{
    // A task value outside the table leaves entry null. This has to be settled first, as the
    // checks below read the entry's name and target kind.
    const TaskEntry* entry = nullptr;
    for (const TaskEntry& e : taskTable)
        if (e.task == task)
            entry = &e;
    if (entry == nullptr)
        throw SBKerror("the predictor's task is none of " + taskNameList());
    if (multiclass != Multiclass::OneVsRest && multiclass != Multiclass::Multinomial)
        throw SBKerror("the predictor's multiclass is none of ovr and multinomial");
    const bool softmax = multiclass == Multiclass::Multinomial;
    if (softmax && entry->target != TargetKind::Classes)
        throw SBKerror(std::string("a ") + entry->name + " predictor has no multinomial model");
    if (models.empty() && !softmax)
        throw SBKerror("the predictor has no model");
    const std::string name = entry->name;
    if (softmax) {
        if (!models.empty())
            throw SBKerror("a multinomial predictor holds its one softmax model only, this one has " +
                           std::to_string(models.size()) + " more");
        // The model's own message is kept and gets a prefix that says which part of the predictor
        // it concerns.
        try {
            multinomial.Validate();
        } catch (const SBKerror& e) {
            throw SBKerror(std::string("the multinomial model: ") + e.what());
        }
        if (multinomial.classes != classes.size())
            throw SBKerror("the multinomial model has " + std::to_string(multinomial.classes) +
                           " classes, the predictor " + std::to_string(classes.size()));
        // The widths must be exactly equal, not just close. Written as a negated equality, the
        // test also refuses NaN, which equals nothing.
        if (!(multinomial.kernel.GetWidth() == width))
            throw SBKerror("the multinomial model has kernel width " + numberText(multinomial.kernel.GetWidth()) +
                           ", the predictor's width is " + numberText(width));
    }
    if (entry->target != TargetKind::Classes) {
        if (!classes.empty())
            throw SBKerror("a " + name + " predictor has no classes, this one has " + std::to_string(classes.size()));
        if (!classType.empty())
            throw SBKerror("a " + name + " predictor has no class type, this one has \"" + classType + "\"");
        if (models.size() != 1)
            throw SBKerror("a " + name + " predictor has one model, this one has " + std::to_string(models.size()));
    } else {
        if (classes.size() < 2)
            throw SBKerror("a classification predictor needs at least two classes, this one has " +
                           std::to_string(classes.size()));
        checkLabels(classes);
        // An empty class type is accepted: it means that none was recorded.
        if (!classType.empty() && classType != "str" && classType != "int" && classType != "float" &&
            classType != "bool")
            throw SBKerror("the class type \"" + classType + "\" is none of str, int, float, bool");
        // Two classes share one model and more classes have one each: 2 classes expect 1 model, 3
        // expect 3. A softmax predictor expects none here, its own counts having been checked
        // above.
        const std::size_t expected = softmax ? 0 : classes.size() == 2 ? 1 : classes.size();
        if (!softmax && models.size() != expected)
            throw SBKerror("a classification predictor of " + std::to_string(classes.size()) + " classes has " +
                           std::to_string(expected) + (expected == 1 ? " model" : " models") + ", this one has " +
                           std::to_string(models.size()));
    }
    // A dispersion of 1 is the neutral value, which the check below requires of tasks other than
    // Poisson.
    if (!std::isfinite(dispersion) || !(dispersion >= 1.0))
        throw SBKerror("the predictor's dispersion must be finite and 1 or more, not " + numberText(dispersion));
    if (dispersion != 1.0 && task != Task::Poisson)
        throw SBKerror("a " + name + " predictor has no dispersion (only Poisson counts have one), this one has " +
                       numberText(dispersion));
    // Zero is refused here because the checks of the training inputs take a remainder and a
    // quotient by D.
    const uint32_t D = Dimension();
    if (D == 0)
        throw SBKerror("the predictor's models have dimension 0 (a sample needs at least one feature)");
    if (!(width > 0.0) || !std::isfinite(width))
        throw SBKerror("the predictor's width must be positive and finite, not " + numberText(width));
    // Agreement with the predictor is tested before the model's own validation, so a model of
    // another task, dimension or width is reported as such. The index in these messages counts
    // from 0, as in LinearCoefficients.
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
    // Equal sizes are established first, because the loop below reads featureScale with an index
    // bounded by featureMean.
    if (featureMean.size() != featureScale.size())
        throw SBKerror("the scaling has " + std::to_string(featureMean.size()) + " means and " +
                       std::to_string(featureScale.size()) + " scales");
    if (!featureMean.empty() && featureMean.size() != D)
        throw SBKerror("the scaling has " + std::to_string(featureMean.size()) + " features, the models " +
                       std::to_string(D));
    for (std::size_t j = 0; j < featureMean.size(); ++j) {
        if (!std::isfinite(featureMean[j]))
            throw SBKerror("the mean of feature " + std::to_string(j + 1) + " is not a finite number");
        // A mean may be any finite number, but a scale is a divisor, so zero, negative and NaN
        // values are refused.
        if (!(featureScale[j] > 0.0) || !std::isfinite(featureScale[j]))
            throw SBKerror("the scale of feature " + std::to_string(j + 1) + " must be positive and finite, not " +
                           numberText(featureScale[j]));
    }
    // An empty list is valid and means that there are no widths per feature; otherwise each
    // feature needs one.
    if (!featureWidths.empty() && featureWidths.size() != D)
        throw SBKerror("the predictor has " + std::to_string(featureWidths.size()) + " feature widths, the models " +
                       std::to_string(D) + " features");
    for (std::size_t j = 0; j < featureWidths.size(); ++j)
        if (!(featureWidths[j] > 0.0) || !std::isfinite(featureWidths[j]))
            throw SBKerror("the width of feature " + std::to_string(j + 1) + " must be positive and finite, not " +
                           numberText(featureWidths[j]));
    // The inputs are stored row after row, D numbers each. An empty array passes, and the
    // predictions then hand a null pointer to the augmented variance.
    if (inputs.size() % D != 0)
        throw SBKerror("the predictor's training inputs hold " + std::to_string(inputs.size()) +
                       " numbers, not a multiple of the dimension " + std::to_string(D));
    // j / D is the row of the number, counted from 1 in the message: with D = 3, j = 7 lies in
    // training input 3.
    for (std::size_t j = 0; j < inputs.size(); ++j)
        if (!std::isfinite(inputs[j]))
            throw SBKerror("training input " + std::to_string(j / D + 1) + " is not finite");
    if (widthSearch != WidthSearch::None && widthSearch != WidthSearch::Evidence &&
        widthSearch != WidthSearch::CrossValidation)
        throw SBKerror("the predictor's width search is none of none, evidence and cross-validation");
    if (searchedWidths.size() != searchScores.size())
        throw SBKerror("the search record has " + std::to_string(searchedWidths.size()) + " widths and " +
                       std::to_string(searchScores.size()) + " scores");
    // The rule works one way only: a searched width may come without a record, but a given width
    // may not have one.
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

// mean is required, stddev may be null. Until the last loop the stddev array holds variances,
// since variances can be added up and standard deviations cannot.
void Predictor::PredictRegression(const double* x, std::size_t n, double* mean, double* stddev,
                                  VarianceForm variance) const
{
    if (task != Task::Regression || models.size() != 1)
        throw SBKerror("PredictRegression needs a regression predictor with one model");
    if (n == 0)
        return;
    requireOutput(x, n, "samples");
    requireOutput(mean, n, "room for the means");
    const SBKmodel& model = models[0];
    const uint32_t D = model.dimension;
    // Without room for standard deviations there is nothing to augment, so the request is dropped
    // and the cost of it saved.
    const bool augmented = stddev != nullptr && variance == VarianceForm::Augmented;
    const std::vector<double> factors = featureFactors(featureWidths, width);
    // When the samples need no scaling and no added variance, the model takes them all in one
    // call, with no buffer.
    if (featureMean.empty() && factors.empty() && !augmented) {
        model.Predict(x, n, mean, stddev);
    } else {
        std::unique_ptr<UnexplainedVariance> unexplained;
        if (augmented)
            unexplained.reset(new UnexplainedVariance(model, inputs.empty() ? nullptr : inputs.data(),
                                                          static_cast<uint32_t>(inputs.size() / D)));
        // The augmented variance shares its points among the threads: larger
        // batches give each thread more of them per pass.
        const std::size_t batch = augmented ? kAugmentedBatch : kPredictBatch;
        // Sized for the largest batch and reused by each. For 600 samples without augmentation the
        // batches are 256, 256 and 88 rows.
        std::vector<double> scaled(std::min(n, batch) * D);
        for (std::size_t i = 0; i < n; i += batch) {
            const std::size_t rows = std::min(batch, n - i);
            const double* seen = modelRows(*this, factors, x + i * D, rows, D, scaled.data());
            model.Predict(seen, rows, mean + i, stddev != nullptr ? stddev + i : nullptr);
            // Must follow Predict, which writes the variance that this adds to. It takes the
            // scaled rows, the same ones the model saw.
            if (unexplained)
                unexplained->AddTo(seen, rows, stddev + i);
        }
    }
    // The root is taken once all parts of the variance are in, for both branches above.
    if (stddev != nullptr)
        for (std::size_t i = 0; i < n; ++i)
            stddev[i] = std::sqrt(stddev[i]);
}

// Gives the mean and the variance of the log rate; variance may be null and is not turned into a
// standard deviation. PredictPoisson builds on this.
void Predictor::PredictLogRate(const double* x, std::size_t n, double* f, double* variance,
                               const double* logExposure) const
{
    if (task != Task::Poisson || models.size() != 1)
        throw SBKerror(std::string("a rate needs a ") + taskEntry(Task::Poisson).name +
                       " predictor with one model");
    if (n == 0)
        return;
    requireOutput(x, n, "samples");
    requireOutput(f, n, "room for the log rates");
    const SBKmodel& model = models[0];
    const uint32_t D = model.dimension;
    const std::vector<double> factors = featureFactors(featureWidths, width);
    // Left empty when the rows need no scaling, since modelRows then returns x and ignores the
    // buffer.
    std::vector<double> scaled(featureMean.empty() && factors.empty() ? 0 : std::min(n, kPredictBatch) * D);
    for (std::size_t i = 0; i < n; i += kPredictBatch) {
        const std::size_t rows = std::min(kPredictBatch, n - i);
        const double* seen = modelRows(*this, factors, x + i * D, rows, D, scaled.data());
        model.Predict(seen, rows, f + i, variance != nullptr ? variance + i : nullptr);
    }
    // An exposure multiplies the rate, so its logarithm is added to the log rate: an exposure of 2
    // adds 0.693. It is a known number and leaves the variance as it is.
    if (logExposure != nullptr)
        for (std::size_t i = 0; i < n; ++i)
            f[i] += logExposure[i];
}

void Predictor::PredictPoisson(const double* x, std::size_t n, double* rate, double* stddev,
                               const double* logExposure) const
{
    if (task != Task::Poisson || models.size() != 1)
        throw SBKerror(std::string("PredictPoisson needs a ") + taskEntry(Task::Poisson).name +
                       " predictor with one model");
    if (n == 0)
        return;
    // Only the output is checked here; PredictLogRate checks the samples.
    requireOutput(rate, n, "room for the rates");
    // The variances are needed even when stddev is null, because the rate itself depends on them.
    std::vector<double> v(n);
    // The rate array first receives the log rates, and the loop below replaces each by its rate.
    // This spares a second array.
    PredictLogRate(x, n, rate, v.data(), logExposure);
    for (std::size_t i = 0; i < n; ++i) {
        const double m = PoissonRate(rate[i], v[i], true);
        rate[i] = m;
        // The first term is the noise of the counts, the second the uncertainty of the rate, which
        // is lognormal. With m = 4, v = 0.1 and dispersion 1 this is 4 + 0.1052 * 16 = 5.68, so
        // stddev is 2.38. expm1 keeps its precision where v is tiny.
        if (stddev != nullptr)
            stddev[i] = std::sqrt(dispersion * m + std::expm1(v[i]) * m * m);
    }
}

namespace {

const double kPi = 3.14159265358979323846;

// The index of the largest of K probabilities (the first of equal ones).
uint32_t mostProbable(const double* p, uint32_t K)
{
    uint32_t best = 0;
    // The strict comparison keeps the earlier class on a tie: 0.4, 0.4, 0.2 gives 0.
    for (uint32_t k = 1; k < K; ++k)
        if (p[k] > p[best])
            best = k;
    return best;
}

// PredictClassification of a multinomial predictor. Plain: the model's
// moderated probabilities. Augmented: each class's weights seen as a
// two-class model (classView) with the softmax's curvature at the inputs,
// its augmented variance added to the variance of its score before the
// moderation.
void predictSoftmax(const Predictor& p, const double* x, std::size_t n, double* proba, uint32_t* label,
                    VarianceForm variance)
{
    const MultinomialModel& model = p.multinomial;
    const uint32_t K = model.classes;
    const uint32_t D = model.dimension;
    const std::vector<double> factors = featureFactors(p.featureWidths, p.width);
    const bool augmented = variance == VarianceForm::Augmented;
    std::vector<SBKmodel> views;
    std::vector<double> curvature;
    std::vector<UnexplainedVariance> unexplained;
    if (augmented) {
        // Without stored training inputs rows is 0, the pointer is null and no curvatures are
        // computed.
        const uint32_t rows = static_cast<uint32_t>(p.inputs.size() / D);
        const double* inputs = p.inputs.empty() ? nullptr : p.inputs.data();
        if (inputs != nullptr)
            curvature = classCurvatures(model, inputs, rows);
        // Each UnexplainedVariance keeps a pointer to its view.
        views.reserve(K);
        // All the views are made before the loop below takes the first pointer to one, and the
        // vector is not changed afterwards.
        for (uint32_t k = 0; k < K; ++k)
            views.push_back(classView(model, k));
        // curvature holds one block of rows values per class, so class k starts at k * rows: with
        // 100 rows, class 2 starts at 200. The cast makes the product in std::size_t, where 32
        // bits could overflow.
        for (uint32_t k = 0; k < K; ++k)
            unexplained.emplace_back(views[k], inputs, rows,
                                     inputs != nullptr ? curvature.data() + static_cast<std::size_t>(k) * rows
                                                       : nullptr);
    }
    const std::size_t batch = std::min(n, kAugmentedBatch);
    std::vector<double> scaled(p.featureMean.empty() && factors.empty() ? 0 : batch * D);
    std::vector<double> added(augmented ? batch * K : 0);
    const std::size_t B = model.BasisCount();
    // An estimate of the work for one sample, quadratic in the basis size for each class. GrainFor
    // uses it to decide how many samples make a task; it does not affect the results.
    const std::size_t work = K * B * (B + 1);
    for (std::size_t i = 0; i < n; i += batch) {
        const std::size_t rows = std::min(batch, n - i);
        const double* seen = modelRows(p, factors, x + i * D, rows, D, scaled.data());
        if (augmented) {
            // AddTo adds to what is there, so the values of the previous batch have to be cleared
            // first. The blocks are spaced by rows, not batch, and so lie closer together in a
            // shorter last batch; the reading below uses the same spacing.
            std::fill(added.begin(), added.end(), 0.0);
            for (uint32_t k = 0; k < K; ++k)
                unexplained[k].AddTo(seen, rows, added.data() + k * rows);
        }
        // Each task writes only the rows lo to hi of proba and label, so no locking is needed. The
        // scratch vector v is made inside the task for the same reason.
        ParallelFor(0, rows, GrainFor(work, parallelTaskWork), [&](std::size_t lo, std::size_t hi) {
            std::vector<double> v(K);
            for (std::size_t r = lo; r < hi; ++r) {
                double* q = proba + (i + r) * K;
                if (!augmented) {
                    model.Probabilities(seen + r * D, q, true);
                } else {
                    // q serves as scratch: it holds the scores first, then the moderated scores,
                    // and after Softmax the probabilities.
                    model.Scores(seen + r * D, q, v.data());
                    // Each score shrinks as its variance grows. A score of 2 with v = 1 and
                    // nothing added is divided by 1.18 and becomes 1.69. This must come before
                    // Softmax, which mixes the classes.
                    for (uint32_t k = 0; k < K; ++k)
                        q[k] = q[k] / std::sqrt(1.0 + kPi * (v[k] + added[k * rows + r]) / 8.0);
                    Softmax(q, K);
                }
                if (label != nullptr)
                    label[i + r] = mostProbable(q, K);
            }
        });
    }
}

} // namespace

// proba receives n rows of K values and is required. label may be null; it receives indices into
// classes, not the class names.
void Predictor::PredictClassification(const double* x, std::size_t n, double* proba, uint32_t* label,
                                      VarianceForm variance) const
{
    const uint32_t K = ClassCount();
    const bool softmaxModel = multiclass == Multiclass::Multinomial;
    // Checks only that the number of models fits the classes, which the indexing below relies on;
    // the full check is Validate's.
    if (task != Task::Classification || K < 2 ||
        (softmaxModel ? multinomial.classes != K : models.size() != (K == 2 ? 1u : K)))
        throw SBKerror("PredictClassification needs a classification predictor with its models");
    if (n == 0)
        return;
    requireOutput(x, n, "samples");
    requireOutput(proba, n, "room for the probabilities");
    if (softmaxModel) {
        predictSoftmax(*this, x, n, proba, label, variance);
        return;
    }
    const uint32_t D = models[0].dimension;
    const std::vector<double> factors = featureFactors(featureWidths, width);
    std::vector<UnexplainedVariance> unexplained;
    // The loop variable is a reference on purpose: an UnexplainedVariance keeps a pointer to its
    // model, which must be the predictor's own and not a copy that ends with the iteration.
    if (variance == VarianceForm::Augmented)
        for (const SBKmodel& m : models)
            unexplained.emplace_back(m, inputs.empty() ? nullptr : inputs.data(),
                                     static_cast<uint32_t>(inputs.size() / D));
    // Batches of samples: the augmented variance of each model for the
    // whole batch (shared among the threads), then each sample's
    // probabilities by one thread.
    const std::size_t batch = std::min(n, kAugmentedBatch);
    // M is 1 for two classes and K otherwise, so the added variances are counted by model, while
    // the probabilities are counted by class.
    const std::size_t M = models.size();
    std::vector<double> scaled(featureMean.empty() && factors.empty() ? 0 : batch * D);
    std::vector<double> added(unexplained.empty() ? 0 : batch * M);
    std::size_t work = 0;
    // The models may differ in basis size, so their costs are summed to get the work for one
    // sample.
    for (const SBKmodel& m : models)
        work += m.BasisCount() * (m.BasisCount() + 1);
    for (std::size_t i = 0; i < n; i += batch) {
        const std::size_t rows = std::min(batch, n - i);
        const double* seen = modelRows(*this, factors, x + i * D, rows, D, scaled.data());
        // An empty added vector stands for the plain variance from here on, and the tasks below
        // test it too. As AddTo accumulates, the array is cleared for each batch.
        if (!added.empty()) {
            std::fill(added.begin(), added.end(), 0.0);
            for (std::size_t k = 0; k < M; ++k)
                unexplained[k].AddTo(seen, rows, added.data() + k * rows);
        }
        ParallelFor(0, rows, GrainFor(work, parallelTaskWork), [&](std::size_t lo, std::size_t hi) {
            std::vector<double> a(M);
            for (std::size_t r = lo; r < hi; ++r) {
                // The variances are stored model by model, but one sample needs its value from
                // each model, so they are gathered into a: with 100 rows, model 2 and sample 5
                // read added[205]. In the plain case the loop does not run and null is passed
                // instead of a.
                for (std::size_t k = 0; k < a.size() && !added.empty(); ++k)
                    a[k] = added[k * rows + r];
                double* p = proba + (i + r) * K;
                moderatedProbabilities(models, K, seen + r * D, added.empty() ? nullptr : a.data(), p);
                if (label != nullptr) {
                    // As in mostProbable, the first of equal probabilities wins, so two classes at
                    // 0.5 each give label 0.
                    uint32_t best = 0;
                    for (uint32_t k = 1; k < K; ++k)
                        if (p[k] > p[best])
                            best = k;
                    label[i + r] = best;
                }
            }
        });
    }
}

// Gives the slopes of model k for the features as the caller supplies them, in one value per
// feature. A multinomial predictor that passed Validate has no entries in models, so each k is
// refused.
std::vector<double> Predictor::LinearCoefficients(std::size_t k) const
{
    if (k >= models.size())
        throw SBKerror("the predictor has " + std::to_string(models.size()) + " models: there is no model " +
                       std::to_string(k) + " to take linear coefficients from");
    const SBKmodel& model = models[k];
    const std::vector<double> factors = featureFactors(featureWidths, width);
    // Features without a linear term keep the coefficient 0.
    std::vector<double> out(model.dimension, 0.0);
    // The model sees x'_d = ((x_d - mean_d) / scale_d) / factor_d.
    for (uint32_t l = 0; l < model.LinearCount(); ++l) {
        // linearFeatures maps the position among the linear terms to the feature's index, which is
        // also the index into the scales, the factors and the result.
        const uint32_t d = model.linearFeatures[l];
        double slope = model.linearWeights[l];
        // By the chain rule a slope is divided by what its feature was divided by: weight 3 with
        // scale 2 and factor 1.5 gives 1. The mean only shifts the intercept and does not appear.
        if (!featureScale.empty())
            slope = slope / featureScale[d];
        if (!factors.empty())
            slope = slope / factors[d];
        out[d] = slope;
    }
    return out;
}

} // namespace sbk
