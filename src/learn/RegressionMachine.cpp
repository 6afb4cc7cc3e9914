#include "learn/RegressionMachine.h"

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
    {
        // H = (PHI^T PHI) * beta + diag(alpha), formed in one buffer: the
        // off-diagonal elements still receive their + 0.0, as the sum with
        // the diagonal matrix gives them.
        SBKmatrix H = GramProduct(PHI);
        double* h = H.Buffer();
        const double* a = alpha.Buffer();
        for (uint32_t i = 0; i < M; i++) {
            double* row = h + static_cast<size_t>(i) * M;
            for (uint32_t j = 0; j < M; j++)
                row[j] = row[j] * beta + (i == j ? a[i] : 0.0);
        }
        chol(H, S);  // S = U with U^T U = H
    }
    inv(S);  // S = U^-1, so Sigma = S S^T

    // mu = (S (S^T (PHI^T t))) * beta
    mu = (S * TransposeProduct(S, TransposeProduct(PHI, t))) * beta;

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
