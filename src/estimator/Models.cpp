// Training the models of one width: one model by either trainer, the
// several models of one-vs-rest classes, and the softmax model of
// multinomial classes.
#include "sbk/estimator/Fitting.h"


#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/em/EMTrainer.h"
#include "sbk/estimator/Candidates.h"
#include "sbk/model/KernelFunction.h"
#include "sbk/sequential/Dispersion.h"
#include "sbk/sequential/KernelDesign.h"
#include "sbk/sequential/MultinomialTrainer.h"
#include "sbk/sequential/SequentialTrainer.h"

namespace sbk {
namespace fitting {

// Puts prefix before a trainer's messages and adds raise to their level before passing them on.
// The closure copies prefix, so a temporary string will do, but holds the reporter by reference:
// the reporter must outlive the sink.
ProgressSink trainingSink(Reporter& reporter, const std::string& prefix, int raise)
{
    // With nobody listening the trainers get a default sink, and no prefixed strings are built.
    if (!reporter.Active())
        return ProgressSink();
    return [&reporter, prefix, raise](const Progress& p) {
        Progress q = p;
        q.level += raise;
        q.message = prefix + p.message;
        reporter.Report(q);
    };
}

namespace {

// What the fast trainers' settings (sequential or multinomial) take from
// the fit's: the kernel at this width, the bias, the limits, the memory.
template <class TrainerSettings>
void copyCommon(const FitSettings& s, double width, const ProgressSink& sink, TrainerSettings& q)
{
    q.kernel = s.kernel;
    q.width = width;
    q.degree = s.degree;
    q.bias = s.bias;
    // Zero means "not set": the trainer's own default, already in q, stays. The tolerance below
    // follows the same rule, and a negative or NaN one also fails the test and leaves the default.
    if (s.maxIterations != 0)
        q.maxIterations = s.maxIterations;
    if (s.tolerance > 0.0)
        q.tolerance = s.tolerance;
    q.memoryBudget = memoryBudget(s);
    q.progress = sink;
}

// design: the kernel matrix of these rows at this width, shared by the
// trainings of one-vs-rest classes; null to build one.
SBKmodel trainFast(const Rows& d, const double* targets, const double* weights, const double* offsets, Task task,
                   double width,
                   const FitSettings& s, const ProgressSink& sink, uint32_t maxRelevant,
                   const KernelDesign* design, const SBKmodel* warm, const std::vector<uint32_t>& centres)
{
    // The settings common to all fast trainings come first; the centres, the limit and the start
    // vectors are added here because they differ between calls.
    SequentialSettings q = sequentialSettings(s, task, width, sink);
    q.centres = centres;
    q.maxRelevant = maxRelevant;
    // Only the row indices are taken from the warm model, not its weights. They have a meaning
    // only if that model was trained on the same rows in the same order.
    if (warm != nullptr)
        q.startVectors = warm->indices;
    // TrainingData holds bare pointers into the caller's arrays, which must therefore stay alive
    // and unchanged until the training returns.
    TrainingData data;
    data.features = d.x;
    data.rows = d.rows;
    data.dimension = d.dimension;
    data.targets = targets;
    data.weights = weights;
    data.offsets = offsets;
    try {
        // The dispersed training takes the design as a pointer that may be null, while the plain
        // one has an overload for each case. Only the model is kept from the dispersed result.
        if (task == Task::Poisson && s.estimateDispersion)
            return TrainDispersed(data, q, design).model;
        return design ? TrainSequential(data, q, *design) : TrainSequential(data, q);
    } catch (const SBKerror& e) {
        // This call throws on both of its paths, so the function needs no return after the catch.
        rethrowAtWidth(e, width);
    }
}

// The EM machines' trainer, on the same rows and settings.
SBKmodel trainEM(const Rows& d, const double* targets, const double* weights, Task task, double width,
                 const FitSettings& s, const ProgressSink& sink)
{
    EMSettings q;
    q.task = task;
    q.kernel = s.kernel;
    q.width = width;
    q.degree = s.degree;
    q.bias = s.bias;
    // Unlike in copyCommon, zero is replaced here by the estimator's own constant rather than by
    // the default in the trainer's settings.
    q.maxIterations = s.maxIterations != 0 ? s.maxIterations : kEMIterations;
    q.progress = sink;
    TrainingData data;
    data.features = d.x;
    data.rows = d.rows;
    data.dimension = d.dimension;
    data.targets = targets;
    data.weights = weights;
    return TrainEM(data, q);
}

// maxRelevant > 0: a model of more basis functions is given up as
// degenerate (SBKerror of kind Degenerate), by the fast trainer as soon as
// it grows past the limit, after training by EM. warm: a model of these
// rows (at another width) whose relevance vectors the fast trainer starts
// from; EM starts as it always does.
SBKmodel trainModel(const Rows& d, const double* targets, const double* weights, Task task, double width,
                    const FitSettings& s, const ProgressSink& sink, uint32_t maxRelevant,
                    const KernelDesign* design, const SBKmodel* warm, const std::vector<uint32_t>& centres,
                    const double* offsets = nullptr)
{
    // Only this branch reads design, warm, centres and offsets.
    if (s.method == Method::Fast)
        return trainFast(d, targets, weights, offsets, task, width, s, sink, maxRelevant, design, warm, centres);
    SBKmodel model = trainEM(d, targets, weights, task, width, s, sink);
    // Zero switches the limit off. The comparison is strict: with a limit of 50, a model of 50
    // basis functions is returned and one of 51 is refused.
    if (maxRelevant > 0 && model.BasisCount() > maxRelevant)
        throw SBKerror("the model holds more than " + std::to_string(maxRelevant) +
                           " basis functions: it interpolates its " + std::to_string(d.rows) + " samples",
                       ErrorKind::Degenerate);
    return model;
}

// The softmax model of p's classes at this width, by the multinomial
// trainer over the same kernel basis (centres, bias, memory) as the fast
// method's one-vs-rest models.
MultinomialModel trainSoftmax(const Problem& p, double width, const FitSettings& s, const ProgressSink& sink,
                              uint32_t maxRelevant, const std::vector<uint32_t>& centres)
{
    MultinomialSettings q;
    copyCommon(s, width, sink, q);
    q.maxRelevant = maxRelevant;
    // The trainer reads its targets as doubles, so class index 2 becomes 2.0; a double holds each
    // 32-bit index exactly. The vector must live until the training ends, as data only points to
    // it.
    std::vector<double> classes(p.data.rows);
    for (uint32_t i = 0; i < p.data.rows; ++i)
        classes[i] = static_cast<double>(p.labels[i]);
    TrainingData data;
    data.features = p.data.x;
    data.rows = p.data.rows;
    data.dimension = p.data.dimension;
    data.targets = classes.data();
    data.weights = p.weights;
    try {
        // Without centres the trainer gets no design from here. With them the design is built
        // here, inside the try, so that a breakdown reported while building it also names the
        // width.
        if (centres.empty())
            return TrainMultinomial(data, p.ClassCount(), q);
        const KernelFunction kernel(s.kernel, width, s.degree);
        const KernelDesign design(p.data.x, p.data.rows, p.data.dimension, kernel, s.bias, q.memoryBudget, centres);
        return TrainMultinomial(data, p.ClassCount(), q, design);
    } catch (const SBKerror& e) {
        rethrowAtWidth(e, width);
    }
}

} // namespace

// Leaves centres and maxRelevant for the caller to set: trainFast fills both, and trainModels
// fills the centres before it asks how the classes will be trained.
SequentialSettings sequentialSettings(const FitSettings& s, Task task, double width, const ProgressSink& sink)
{
    SequentialSettings q;
    copyCommon(s, width, sink, q);
    q.task = task;
    // Regression gets no centred prior even when the fit's settings ask for one.
    q.centredPrior = s.centredPrior && task != Task::Regression;
    q.linear = s.linear;
    return q;
}

// Adds the width and some advice to a numerical breakdown, where changing the width may help. An
// error of another kind goes on with its text and kind unchanged.
void rethrowAtWidth(const SBKerror& e, double width)
{
    if (e.Kind() != ErrorKind::Breakdown)
        throw e;
    // The new error keeps the kind Breakdown, so a caller that tells errors apart by kind still
    // recognises it.
    throw SBKerror(std::string(e.what()) + " at width " + numberText(width) +
                       ": try another width (a wide kernel makes the basis functions nearly dependent) or "
                       "standardize the features",
                   ErrorKind::Breakdown);
}

// An empty result means "no restricted set of centres", and the callers test for just that. It is
// returned for a method other than the fast one, and when the count reaches the number of rows:
// with 500 rows a count of 500 gives an empty list, 499 a real choice.
std::vector<uint32_t> chooseCentres(const Problem& p, const FitSettings& s)
{
    if (s.method != Method::Fast)
        return {};
    const uint32_t count = CentreCount(s.candidates, p.data.rows);
    if (count >= p.data.rows)
        return {};
    return ChooseCentres(p.data.x, p.data.rows, p.data.dimension, count, s.seed);
}

std::size_t memoryBudget(const FitSettings& s) { return s.memory != 0 ? s.memory : DefaultMemoryBudget(); }

// Returns one model for a task without classes, one for two classes, and K in class order for
// more. The limit maxRelevant holds for each model by itself, not for their sum.
std::vector<SBKmodel> trainModels(const Problem& p, double width, const FitSettings& s, Reporter& reporter,
                                  const std::string& prefix, int raise, uint32_t maxRelevant,
                                  const std::vector<SBKmodel>* warm)
{
    std::vector<uint32_t> chosen;
    // A problem that brings its own centres is spared a new choice. The vector is declared outside
    // the branch because the reference below may refer to it until the function ends.
    if (p.centres == nullptr)
        chosen = chooseCentres(p, s);
    const std::vector<uint32_t>& centres = p.centres != nullptr ? *p.centres : chosen;
    std::vector<SBKmodel> models;
    // Gives null when there are no warm models or too few of them, which makes that training start
    // cold. Otherwise the pointer goes into the caller's vector, nothing is copied.
    auto warmModel = [&](std::size_t k) { return warm != nullptr && k < warm->size() ? &(*warm)[k] : nullptr; };
    if (taskEntry(p.task).target != TargetKind::Classes) {
        models.push_back(trainModel(p.data, p.targets, p.weights, p.task, width, s,
                                    trainingSink(reporter, prefix, raise), maxRelevant, nullptr, warmModel(0),
                                    centres, p.offsets));
        return models;
    }
    const uint32_t K = p.ClassCount();
    std::vector<double> targets(p.data.rows);
    // Two classes need a single model, that of class 1. The probability of class 0 is its
    // complement, as moderatedProbabilities computes it.
    if (K == 2) {
        for (uint32_t i = 0; i < p.data.rows; ++i)
            targets[i] = p.labels[i] == 1 ? 1.0 : 0.0;
        models.push_back(trainModel(p.data, targets.data(), p.weights, p.task, width, s,
                                    trainingSink(reporter, prefix, raise), maxRelevant, nullptr, warmModel(0),
                                    centres));
        return models;
    }
    // One kernel matrix for the K trainings.
    std::unique_ptr<KernelDesign> design;
    // These settings serve only to ask TrainsOnStatistics which way the trainings will go, hence
    // the empty sink. They must match what trainFast builds later, so the centres are set here
    // too.
    SequentialSettings onSums = sequentialSettings(s, p.task, width, ProgressSink());
    onSums.centres = centres;
    // (Classes trained on the sums over the rows need no kernel matrix.)
    if (s.method == Method::Fast && !TrainsOnStatistics(onSums, p.data.rows)) {
        const KernelFunction kernel(s.kernel, width, s.degree);
        if (centres.empty())
            design.reset(new KernelDesign(p.data.x, p.data.rows, p.data.dimension, kernel, s.bias, memoryBudget(s),
                                          s.linear));
        else
            design.reset(new KernelDesign(p.data.x, p.data.rows, p.data.dimension, kernel, s.bias, memoryBudget(s),
                                          centres, s.linear));
    }
    for (uint32_t k = 0; k < K; ++k) {
        // One buffer is rewritten for each class, which works because each training has ended
        // before the next begins. Labels 0, 2, 1 become 0, 1, 0 for k = 2.
        for (uint32_t i = 0; i < p.data.rows; ++i)
            targets[i] = p.labels[i] == k ? 1.0 : 0.0;
        // Classes are numbered from 1 in messages: k = 0 of three gives "class 1 of 3", then the
        // class's name.
        const std::string context = prefix + "class " + std::to_string(k + 1) + " of " + std::to_string(K) +
                                    " (" + (*p.classes)[k] + "): ";
        try {
            models.push_back(trainModel(p.data, targets.data(), p.weights, p.task, width, s,
                                        trainingSink(reporter, context, raise), maxRelevant, design.get(),
                                        warmModel(k), centres));
        } catch (const SBKerror& e) {
            // When the reporter has failed, the exception goes on as it is, without a class name
            // that would suggest the training of that class was at fault.
            if (reporter.Failed())
                throw;
            // Passing the kind on keeps a Degenerate or Breakdown error recognisable after its
            // text has been extended.
            throw SBKerror("class " + (*p.classes)[k] + ": " + e.what(), e.Kind());
        }
    }
    return models;
}

// Fills just one of the two parts of the result: models, or multinomial with a single entry. The
// functions on WidthModels below tell the cases apart by whether multinomial is empty.
WidthModels trainWidthModels(const Problem& p, double width, const FitSettings& s, Reporter& reporter,
                             const std::string& prefix, int raise, uint32_t maxRelevant, const WidthModels* warm)
{
    WidthModels out;
    // The multinomial setting counts only for a task with classes; other tasks take the ordinary
    // path. A problem of two classes does get a softmax model when it is asked for.
    if (s.multiclass != Multiclass::Multinomial || taskEntry(p.task).target != TargetKind::Classes) {
        out.models = trainModels(p, width, s, reporter, prefix, raise, maxRelevant,
                                 warm != nullptr ? &warm->models : nullptr);
        return out;
    }
    std::vector<uint32_t> chosen;
    if (p.centres == nullptr)
        chosen = chooseCentres(p, s);
    const std::vector<uint32_t>& centres = p.centres != nullptr ? *p.centres : chosen;
    // The warm models are not used here: trainSoftmax has no parameter for them.
    out.multinomial.push_back(trainSoftmax(p, width, s, trainingSink(reporter, prefix, raise), maxRelevant, centres));
    return out;
}

uint32_t relevantCount(const WidthModels& m)
{
    return m.multinomial.empty() ? relevantCount(m.models) : m.multinomial[0].Count();
}

double evidenceOf(const WidthModels& m)
{
    return m.multinomial.empty() ? evidenceOf(m.models) : m.multinomial[0].logMarginalLikelihood;
}

namespace {

// The moderated probability of model k, its variance augmented by added[k]
// when added is given.
double probabilityOf(const std::vector<SBKmodel>& models, std::size_t k, const double* x, const double* added)
{
    // Without added variance the model does the moderation itself.
    if (added == nullptr)
        return models[k].Probability(x, true);
    const double pi = 3.14159265358979323846;
    const double var = models[k].Variance(x) + added[k];
    // Dividing the mean by this root pulls the probability towards 0.5 as the variance grows. With
    // mean 2 and var 8/pi the root is 1.414, f is 1.414 and the result 0.80, where the bare mean
    // would give 0.88.
    const double f = models[k].Mean(x) / std::sqrt(1.0 + pi * var / 8.0);
    return 1.0 / (std::exp(-f) + 1.0);
}

} // namespace

// Handles one sample. When unexplained is given it must hold an entry for each model, in the order
// of the models, since both are read with the same k.
void classProbabilities(const std::vector<SBKmodel>& models, uint32_t K, const double* x, double* out,
                        const std::vector<UnexplainedVariance>* unexplained)
{
    if (unexplained == nullptr) {
        moderatedProbabilities(models, K, x, nullptr, out);
        return;
    }
    std::vector<double> added(models.size());
    for (std::size_t k = 0; k < models.size(); ++k)
        added[k] = (*unexplained)[k](x);
    moderatedProbabilities(models, K, x, added.data(), out);
}

// Writes K probabilities to out. added, when not null, holds one variance per model, thus a single
// value for two classes.
void moderatedProbabilities(const std::vector<SBKmodel>& models, uint32_t K, const double* x,
                            const double* added, double* out)
{
    if (K == 2) {
        const double p = probabilityOf(models, 0, x, added);
        out[0] = 1.0 - p;
        out[1] = p;
        return;
    }
    double sum = 0.0;
    for (uint32_t k = 0; k < K; ++k) {
        out[k] = probabilityOf(models, k, x, added);
        sum += out[k];
    }
    // The separate models need not sum to one, so they are scaled: 0.6, 0.3, 0.3 sum to 1.2 and
    // become 0.5, 0.25, 0.25. If all have underflowed to zero, or the sum is NaN, the test fails
    // and each class gets 1/K instead of a division by zero.
    if (sum > 0.0) {
        for (uint32_t k = 0; k < K; ++k)
            out[k] = out[k] / sum;
    } else {
        for (uint32_t k = 0; k < K; ++k)
            out[k] = 1.0 / static_cast<double>(K);
    }
}

// A plain sum over the models: a sample used by two class models counts twice.
uint32_t relevantCount(const std::vector<SBKmodel>& models)
{
    uint32_t count = 0;
    for (const SBKmodel& m : models)
        count += m.Count();
    return count;
}

// Adding logarithms multiplies the evidences, which treats the class models as independent. An
// empty list gives 0.
double evidenceOf(const std::vector<SBKmodel>& models)
{
    double sum = 0.0;
    for (const SBKmodel& m : models)
        sum += m.logMarginalLikelihood;
    return sum;
}

} // namespace fitting
} // namespace sbk
