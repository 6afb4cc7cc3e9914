#include "sbk/learn/RegressionMachine.h"

#include "sbk/base/Parallel.h"

namespace sbk {

RegressionMachine::RegressionMachine() : SBKmachine() {}

RegressionMachine::RegressionMachine(SampleSet* trainingSet, Kernel* kernel, uint32_t maxIts,
                                     bool bias, double initAlpha, double initBeta)
    : SBKmachine(trainingSet, kernel, maxIts, bias, initAlpha, initBeta)
{
}

void RegressionMachine::estimate(const SBKmatrix& PHI, const SBKmatrix& t, const SBKmatrix& alpha,
                                 SBKmatrix& mu, SBKmatrix& S, double beta, uint32_t N, double& E)
{
    (void)N;
    const uint32_t M = PHI.GetCols();

    // PHI^T PHI and PHI^T t of the kept columns are the kept rows and
    // columns of the same products of the full design matrix, element for
    // element the same sums in the same order; so the full products are
    // formed once per training and gathered from in every iteration.
    TrainingState& state = *GetTrainingState();
    if (!state.ready) {
        state.gram = GramProduct(*state.design);
        state.moments = TransposeProduct(*state.design, t);
        state.ready = true;
    }
    const std::vector<uint32_t>& kept = *state.kept;
    const double* gram = state.gram.Buffer();
    const size_t stride = state.gram.GetCols();

    // The previous covariance factor goes first, so that at most PHI, the
    // kept columns, the full products and H are alive at once.
    S = SBKmatrix();
    {
        // H = (PHI^T PHI) * beta + diag(alpha): the off-diagonal elements
        // still receive their + 0.0, as the sum with the diagonal matrix
        // gives them.
        SBKmatrix H(M, M);
        double* h = H.Buffer();
        const double* a = alpha.Buffer();
        ParallelFor(0, M, GrainFor(M, parallelTaskWork), [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; i++) {
                const double* from = gram + kept[i] * stride;
                double* row = h + i * M;
                for (uint32_t j = 0; j < M; j++)
                    row[j] = from[kept[j]] * beta + (i == j ? a[i] : 0.0);
            }
        });
        // S = U with U^T U = H: what chol gives, factored in place.
        cholesky(H);
        H.TransposeSelf();
        S.Swap(H);
    }
    inv(S);  // S = U^-1, so Sigma = S S^T

    // mu = (S (S^T (PHI^T t))) * beta
    SBKmatrix PHIt(M, 1);
    for (uint32_t m = 0; m < M; m++)
        PHIt.Buffer()[m] = state.moments.Buffer()[kept[m]];
    mu = (S * TransposeProduct(S, PHIt)) * beta;

    // E = squared residual of the fit.
    const SBKmatrix fit = PHI * mu;
    const double* y = fit.Buffer();
    const double* target = t.Buffer();
    const uint32_t rows = t.GetRows();
    double e2 = 0.0;
    for (uint32_t i = 0; i < rows; i++) {
        const double e = target[i] - y[i];
        e2 = e2 + e * e;
    }
    E = e2;
}

} // namespace sbk
