#include "sbk/learn/SBKmachine.h"

#include <cmath>
#include <iostream>
#include <typeinfo>

#include "sbk/base/Fatal.h"
#include "sbk/base/Parallel.h"
#include "sbk/learn/ClassificationMachine.h"
#include "sbk/learn/RegressionMachine.h"

namespace sbk {

namespace {

// Precisions at or above this value prune their basis function.
const double kPruneLimit = 1e12;
// A non-positive estimate in the second phase is replaced by this value,
// just above the limit, so that the next iteration prunes it.
const double kPruneFloor = 1e12 + 1;
// Training has converged once no log-precision moves by this much.
const double kConvergence = 1e-6;

// Kernel evaluations worth one task of a shared loop (each an exponential
// or the like over a few features).
const size_t kEvaluationsPerTask = 2048;

// Whether every sample of the set has the dimension of the first (true for
// an empty set). A kernel evaluation stops only for samples of different
// lengths, or for a kernel without a formula, which the first evaluation
// finds; so on such a set the evaluations after a first one cannot fail, and
// the threads may share them.
bool sameDimension(const SampleSet& set, uint32_t dimension)
{
    const uint32_t n = set.GetSize();
    for (uint32_t i = 0; i < n; i++)
        if (set.GetPoint(i)->GetDimension() != dimension)
            return false;
    return true;
}

}  // namespace

SBKmachine::SBKmachine()
    : trainingSet(nullptr), kernel(nullptr), bias(false), biasWeight(0.0), maxIts(0),
      initAlpha(0.0), initBeta(0.0), beta(0.0), trainingState(nullptr), progress(&std::cerr)
{
}

SBKmachine::SBKmachine(SampleSet* trainingSet_, Kernel* kernel_, uint32_t maxIts_, bool bias_,
                       double initAlpha_, double initBeta_)
    : trainingSet(trainingSet_), kernel(kernel_), bias(bias_), biasWeight(0.0), maxIts(maxIts_),
      initAlpha(initAlpha_), initBeta(initBeta_), beta(initBeta_), trainingState(nullptr),
      progress(&std::cerr)
{
}

void SBKmachine::requireModel() const
{
    if (trainingSet == nullptr || kernel == nullptr)
        fatalError("Using a un-trained model to predict in SBKmachine::predict");
}

void SBKmachine::predict(SBKpoint* x)
{
    requireModel();
    double sum = 0;
    for (const SBKpoint* r : relevantVectors)
        sum = sum + kernel->Evaluate(*x, *r) * r->GetWeight();
    if (bias)
        sum = sum + biasWeight;
    x->SetPrediction(sum);
}

void SBKmachine::predict(SampleSet* set)
{
    requireModel();
    if (relevantVectors.empty())
        gatherRelevantVectors();
    const uint32_t n = set->GetSize();
    if (n == 0)
        return;
    // Each sample's prediction is its own sum, stored in the sample: the
    // threads share the samples once the first one is predicted, when the
    // predictions cannot fail (every sample and relevant vector of one
    // dimension) and predict is that of the machines here, which touches
    // nothing but its sample.
    predict(set->GetPoint(0));
    const uint32_t dimension = set->GetPoint(0)->GetDimension();
    bool shared = typeid(*this) == typeid(RegressionMachine) ||
                  typeid(*this) == typeid(ClassificationMachine);
    shared = shared && sameDimension(*set, dimension);
    for (const SBKpoint* r : relevantVectors)
        shared = shared && r->GetDimension() == dimension;
    if (!shared) {
        for (uint32_t i = 1; i < n; i++)
            predict(set->GetPoint(i));
        return;
    }
    const size_t grain = GrainFor(relevantVectors.size() + 1, kEvaluationsPerTask);
    ParallelFor(1, n, grain, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; i++)
            predict(set->GetPoint(static_cast<uint32_t>(i)));
    });
}

void SBKmachine::gatherRelevantVectors()
{
    relevantVectors.clear();
    const uint32_t n = trainingSet->GetSize();
    for (uint32_t i = 0; i < n; i++)
        if (trainingSet->GetPoint(i)->IsRelevant())
            relevantVectors.push_back(trainingSet->GetPoint(i));
}

void SBKmachine::train()
{
    requireModel();
    beta = initBeta;

    // Forget the previous training's record first, so that its covariance
    // factor is not alive next to this training's design matrix.
    {
        Posterior none;
        posterior.kept.swap(none.kept);
        posterior.alpha.swap(none.alpha);
        posterior.mu.swap(none.mu);
        posterior.S.Swap(none.S);
        posterior.estimates = 0;
        posterior.beta = 0.0;
        posterior.E = 0.0;
    }

    // Design matrix: with the bias, column 0 is the constant basis function
    // and column j + 1 belongs to sample j. The kernel block is symmetric, so
    // each unordered pair is evaluated once and mirrored.
    const uint32_t N = trainingSet->GetSize();
    const uint32_t o = bias ? 1 : 0;
    const uint32_t M0 = N + o;
    SBKmatrix PHI(N, M0);
    SBKmatrix t(N, 1);
    {
        double* phi = PHI.Buffer();
        const size_t stride = M0;
        // Row i: the pairs (i, j), j >= i, each written to both mirror
        // positions; different rows write different elements.
        auto designRow = [&](uint32_t i) {
            const SBKpoint& xi = *trainingSet->GetPoint(i);
            for (uint32_t j = i; j < N; j++) {
                const double v = kernel->Evaluate(xi, *trainingSet->GetPoint(j));
                phi[i * stride + j + o] = v;
                phi[j * stride + i + o] = v;
            }
            if (bias)
                phi[i * stride] = 1.0;
            t.Buffer()[i] = xi.GetTarget();
        };
        if (N > 0) {
            // The first row on this thread: it makes the first evaluation.
            designRow(0);
            if (!sameDimension(*trainingSet, trainingSet->GetPoint(0)->GetDimension())) {
                for (uint32_t i = 1; i < N; i++)
                    designRow(i);
            } else {
                // Rows i and N - i together cost the same for every i, so
                // the threads share pairs of rows.
                const uint32_t pairs = N / 2;
                ParallelFor(0, pairs, GrainFor(N, kEvaluationsPerTask), [&](size_t lo, size_t hi) {
                    for (size_t k = lo; k < hi; k++) {
                        designRow(static_cast<uint32_t>(k + 1));
                        if (N - 1 - k != k + 1)
                            designRow(static_cast<uint32_t>(N - 1 - k));
                    }
                });
            }
        }
    }

    SBKmatrix mu(M0, 1);
    SBKmatrix alpha(M0, 1);
    mu.Fill(0.0);
    alpha.Fill(initAlpha);
    std::vector<char> kept(M0, 1);
    std::vector<uint32_t> index;  // index[m]: the m-th kept basis function
    index.reserve(M0);
    bool converged = false;
    const uint32_t h = static_cast<uint32_t>(maxIts * 0.5);

    TrainingState state;
    state.design = &PHI;
    state.kept = &index;
    trainingState = &state;
    // The state lives on this frame: unhook it however train is left.
    struct Unhook {
        TrainingState*& slot;
        ~Unhook() { slot = nullptr; }
    } unhook{trainingState};

    SBKmatrix S;
    std::vector<double> d;
    std::vector<double> gamma;
    // What the latest estimation step was given: its precisions, noise
    // precision and reported error, and how many steps have run.
    std::vector<double> usedAlpha;
    double usedBeta = 0.0;
    double usedE = 0.0;
    uint32_t estimates = 0;
    for (uint32_t k = 0; k < maxIts; k++) {
        if (progress)
            *progress << "The " << static_cast<uint64_t>(k) + 1 << "-th iteration is running: ";

        // Prune; a precision that is not a number is never pruned.
        double* a = alpha.Buffer();
        index.clear();
        for (uint32_t s = 0; s < M0; s++) {
            if (kept[s] && a[s] >= kPruneLimit)
                kept[s] = 0;
            if (kept[s])
                index.push_back(s);
        }
        const uint32_t M = static_cast<uint32_t>(index.size());
        if (progress)
            *progress << "# of relevant vectors = " << M << std::endl;

        // Gather the kept basis functions.
        SBKmatrix PHI_M(N, M);
        SBKmatrix mu_M(M, 1);
        SBKmatrix alpha_M(M, 1);
        {
            const double* phi = PHI.Buffer();
            double* phiM = PHI_M.Buffer();
            ParallelFor(0, N, GrainFor(M, parallelTaskWork), [&](size_t lo, size_t hi) {
                for (size_t r = lo; r < hi; r++) {
                    const double* src = phi + r * M0;
                    double* dst = phiM + r * M;
                    for (uint32_t m = 0; m < M; m++)
                        dst[m] = src[index[m]];
                }
            });
            for (uint32_t m = 0; m < M; m++) {
                mu_M.Buffer()[m] = mu.Buffer()[index[m]];
                alpha_M.Buffer()[m] = a[index[m]];
            }
        }

        double E = 0.0;
        estimate(PHI_M, t, alpha_M, mu_M, S, beta, N, E);
        usedAlpha.assign(alpha_M.Buffer(), alpha_M.Buffer() + M);
        usedBeta = beta;
        usedE = E;
        estimates++;

        // Scatter the weights; d is the diagonal of Sigma = S * S^T.
        d.assign(M, 0.0);
        gamma.assign(M, 0.0);
        const double* muM = mu_M.Buffer();
        const double* alphaM = alpha_M.Buffer();
        const double* sb = S.Buffer();
        ParallelFor(0, M, GrainFor(M, parallelTaskWork), [&](size_t lo, size_t hi) {
            for (size_t m = lo; m < hi; m++) {
                mu.Buffer()[index[m]] = muM[m];
                double dm = 0;
                const double* row = sb + m * M;
                for (uint32_t j = 0; j < M; j++)
                    dm = dm + row[j] * row[j];
                d[m] = dm;
                gamma[m] = 1 - alphaM[m] * dm;
            }
        });

        if (converged)
            break;

        // Re-estimate the precisions: the plain rule first, then the rule
        // with a positivity floor for the second half of the iterations.
        double delta = 0;
        for (uint32_t m = 0; m < M; m++) {
            const uint32_t s = index[m];
            const double old = a[s];
            const double mm = muM[m] * muM[m];
            if (k < h) {
                a[s] = gamma[m] / mm;
            } else {
                double est = gamma[m] / (mm / gamma[m] - d[m]);
                if (!(est > 0))
                    est = kPruneFloor;
                a[s] = est;
            }
            const double change = std::fabs(std::log(old) - std::log(a[s]));
            if (change > delta)
                delta = change;
        }
        if (delta < kConvergence)
            converged = true;

        // Noise update: beta = (N - sum of gamma) / E.
        double gammaSum = 0.0;
        for (uint32_t m = 0; m < M; m++)
            gammaSum = gammaSum + gamma[m];
        beta = (static_cast<double>(N) - gammaSum) / E;
    }

    // Record the last estimation step: the kept basis functions are those
    // of the last pruning, the weights those scattered from its result, and
    // S still holds its covariance factor.
    posterior.estimates = estimates;
    posterior.converged = converged;
    posterior.biasBasis = bias;
    posterior.trainingSize = N;
    if (estimates > 0) {
        posterior.alpha.swap(usedAlpha);
        posterior.mu.reserve(index.size());
        for (uint32_t s : index)
            posterior.mu.push_back(mu.Buffer()[s]);
        posterior.kept.swap(index);
        posterior.S.Swap(S);
        posterior.beta = usedBeta;
        posterior.E = usedE;
    }

    // Write the model into the training samples.
    for (uint32_t i = 0; i < N; i++) {
        SBKpoint* p = trainingSet->GetPoint(i);
        p->SetRelevant(kept[i + o] != 0);
        if (kept[i + o])
            p->SetWeight(mu.Buffer()[i + o]);
    }
    if (bias) {
        bias = kept[0] != 0;
        if (bias)
            biasWeight = mu.Buffer()[0];
    }
    gatherRelevantVectors();
}

} // namespace sbk
