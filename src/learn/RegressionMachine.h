// Sparse Bayesian regression with Gaussian noise.
#ifndef SBK_REGRESSIONMACHINE_H
#define SBK_REGRESSIONMACHINE_H

#include "sbk/learn/SBKmachine.h"

namespace sbk {

// Real-valued targets; the noise precision is re-estimated with the weight
// precisions. Predictions are the kernel sum itself.
class RegressionMachine final : public SBKmachine {
public:
    RegressionMachine();
    RegressionMachine(SampleSet* trainingSet, Kernel* kernel, uint32_t maxIts, bool bias,
                      double initAlpha, double initBeta);

protected:
    // Posterior mean and covariance factor of the weights: H = beta * PHI^T
    // PHI + diag(alpha), S = inverse of H's upper Cholesky factor, mu = beta *
    // S * S^T * PHI^T * t; E = squared residual.
    void estimate(const SBKmatrix& PHI, const SBKmatrix& t, const SBKmatrix& alpha,
                  SBKmatrix& mu, SBKmatrix& S, double beta, uint32_t N, double& E) override;
};

} // namespace sbk

#endif
