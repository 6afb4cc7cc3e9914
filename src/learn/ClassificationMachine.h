// Sparse Bayesian classification of two classes with a logistic link.
#ifndef SBK_CLASSIFICATIONMACHINE_H
#define SBK_CLASSIFICATIONMACHINE_H

#include "sbk/learn/SBKmachine.h"

namespace sbk {

// Targets 0 and 1; the prediction is the probability of class 1, the
// logistic function of the kernel sum.
class ClassificationMachine final : public SBKmachine {
public:
    ClassificationMachine();
    // The initial noise precision is 0.0: this model has no noise.
    ClassificationMachine(SampleSet* trainingSet, Kernel* kernel, uint32_t maxIts, bool bias,
                          double initAlpha);

    // Stores sigmoid of the kernel sum with SetPrediction.
    void predict(SBKpoint* x) override;
    using SBKmachine::predict;

protected:
    // The posterior mode of the weights by at most 25 Newton iterations with
    // step halving, and the factor S of the Laplace covariance at the mode.
    void estimate(const SBKmatrix& PHI, const SBKmatrix& t, const SBKmatrix& alpha,
                  SBKmatrix& mu, SBKmatrix& S, double beta, uint32_t N, double& E) override;
};

} // namespace sbk

#endif
