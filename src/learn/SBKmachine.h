// The sparse Bayesian learning machine shared by both models.
#ifndef SBK_MACHINE_H
#define SBK_MACHINE_H

#include <cstdint>
#include <ostream>
#include <vector>

#include "sbk/data/Kernel.h"
#include "sbk/data/SBKpoint.h"
#include "sbk/data/SampleSet.h"
#include "sbk/matrix/SBKmatrix.h"

namespace sbk {

// A weighted sum of kernel functions centred on the training samples, plus
// an optional constant bias term, trained by re-estimating one precision per
// basis function and pruning those whose precision passes 1e12.
//
// The machine points to its training set and kernel without owning them;
// it owns only the list of pointers to the relevant vectors. The learned
// weights live in the training samples themselves (relevance flag and
// weight), so the training set must outlive every prediction.
class SBKmachine {
public:
    // No training set and no kernel: such a machine cannot predict.
    SBKmachine();
    SBKmachine(SampleSet* trainingSet, Kernel* kernel, uint32_t maxIts, bool bias,
               double initAlpha, double initBeta);

    // Stores the model output for the sample with SetPrediction: the kernel
    // sum over the relevant vectors, plus the bias weight when the bias is
    // kept. Fatal "Using a un-trained model to predict in
    // SBKmachine::predict" without training set or kernel.
    virtual void predict(SBKpoint* x);
    // Predicts every sample of the set, in order; fatal as above.
    void predict(SampleSet* set);

    // Runs the re-estimation loop, writing one progress line per iteration
    // to the progress stream, then marks the relevant training samples,
    // stores their weights and decides whether the bias is kept. When a
    // fatal error is thrown out of it (under FatalErrorsThrow), the training
    // samples, the relevant vectors and the bias decision are those of the
    // previous training, and GetPosterior() records no estimation step.
    void train();

    // Where train writes its progress lines: standard error unless set; a
    // null stream writes none. The machine does not own the stream.
    void SetProgressStream(std::ostream* out) { progress = out; }
    std::ostream* GetProgressStream() const { return progress; }

    // Refills the list of relevant vectors from the training set's flags.
    void gatherRelevantVectors();

    SampleSet* GetTrainingSet() const { return trainingSet; }
    void SetTrainingSet(SampleSet* s) { trainingSet = s; }
    Kernel* GetKernel() const { return kernel; }
    void SetKernel(Kernel* k) { kernel = k; }
    uint32_t GetMaxIts() const { return maxIts; }
    void SetMaxIts(uint32_t n) { maxIts = n; }
    double GetInitAlpha() const { return initAlpha; }
    void SetInitAlpha(double a) { initAlpha = a; }
    double GetInitBeta() const { return initBeta; }
    void SetInitBeta(double b) { initBeta = b; }
    bool GetBias() const { return bias; }
    void SetBias(bool b) { bias = b; }

    // What the last estimation step of the last train call was given and
    // gave back, so that the trained model can be taken out of the machine
    // together with its posterior. When convergence ends the loop, that step
    // already used the final precisions; when the iteration limit ends it,
    // the precisions and the noise precision were re-estimated once more
    // afterwards, and this record keeps the values the step used, so that
    // weights, covariance factor and precisions belong together.
    struct Posterior {
        uint32_t estimates = 0;      // estimation steps run (= progress lines); 0: none
        bool converged = false;      // the convergence test was met (in the last
                                     // allowed iteration too, after that step)
        bool biasBasis = false;      // basis function 0 was the bias
        uint32_t trainingSize = 0;   // N; the M0 basis functions are N plus the bias
        std::vector<uint32_t> kept;  // the m-th kept basis function, in increasing order
        std::vector<double> alpha;   // the precisions the step was given, one per kept one
        std::vector<double> mu;      // the weights it returned
        SBKmatrix S;                 // its covariance factor (Sigma = S * S^T), M x M
        double beta = 0.0;           // the noise precision it was given
        double E = 0.0;              // the squared error it reported
    };
    // The record of the last train call; estimates is 0 before any train
    // call and after one whose iteration limit is 0.
    const Posterior& GetPosterior() const { return posterior; }

protected:
    // The machine has exactly two virtual operations, predict and estimate;
    // it is destroyed through its concrete (final) type.
    ~SBKmachine() = default;

    // The model's estimation step for the M kept basis functions: from the
    // N x M design matrix PHI, the targets t, the precisions alpha and the
    // previous weights mu, computes the new weights mu, the covariance factor
    // S (Sigma = S * S^T) and the squared error E of the fit.
    virtual void estimate(const SBKmatrix& PHI, const SBKmatrix& t, const SBKmatrix& alpha,
                          SBKmatrix& mu, SBKmatrix& S, double beta, uint32_t N,
                          double& E) = 0;

    // Ends the process with the un-trained message unless the machine has a
    // training set and a kernel.
    void requireModel() const;

    // What one train call shares with its estimation steps, so that a model
    // can compute a product of the full design matrix once and gather from
    // it in every iteration instead of recomputing it from the kept columns:
    // the full design matrix, the index in it of the m-th kept basis
    // function, and room for such products. Exists only while train runs.
    struct TrainingState {
        const SBKmatrix* design = nullptr;
        const std::vector<uint32_t>* kept = nullptr;
        SBKmatrix gram;     // design^T design, once computed
        SBKmatrix moments;  // design^T t, once computed
        bool ready = false;
    };
    // The state of the running train call; null outside train.
    TrainingState* GetTrainingState() const { return trainingState; }

private:
    SampleSet* trainingSet;
    std::vector<SBKpoint*> relevantVectors;
    Kernel* kernel;
    bool bias;
    double biasWeight;
    uint32_t maxIts;
    double initAlpha;
    double initBeta;
    double beta;
    TrainingState* trainingState;
    Posterior posterior;
    std::ostream* progress;
};

} // namespace sbk

#endif
