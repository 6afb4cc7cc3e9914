#include "sbk/learn/ClassificationMachine.h"

#include <cmath>

#include "sbk/base/Parallel.h"

namespace sbk {

namespace {

// At most this many Newton iterations per estimation step.
const int kNewtonIterations = 25;
// The line search tries the step lengths 1, 1/2, ..., down to just above
// this value (1/256), so eight lengths at most.
const double kShortestStep = 0.00390625;

// Negative log posterior up to a constant: -sum of the log-likelihoods of
// the outputs y, plus the weight penalty alpha . (mu o mu) / 2.
double objective(const SBKmatrix& t, const SBKmatrix& y, const SBKmatrix& alpha,
                 const SBKmatrix& mu)
{
    const double* tv = t.Buffer();
    const double* yv = y.Buffer();
    const uint32_t n = t.GetRows();
    double data = 0;
    for (uint32_t i = 0; i < n; i++)
        data = data + (tv[i] > 0.5 ? std::log(yv[i]) : std::log(1 - yv[i]));
    return -data + Dot(alpha, pow(mu, 2.0)) / 2;
}

// H = B^T PHI + diag(alpha), where BPHI already holds the rows of PHI
// scaled by b; the off-diagonal elements receive the + 0.0 of the diagonal
// matrix's zeros.
SBKmatrix hessian(const SBKmatrix& BPHI, const SBKmatrix& PHI, const SBKmatrix& alpha)
{
    SBKmatrix H = TransposeProduct(BPHI, PHI);
    const uint32_t M = H.GetRows();
    double* h = H.Buffer();
    const double* a = alpha.Buffer();
    ParallelFor(0, M, GrainFor(M, parallelTaskWork), [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; i++) {
            double* row = h + i * M;
            for (uint32_t j = 0; j < M; j++)
                row[j] = row[j] + (i == j ? a[i] : 0.0);
        }
    });
    return H;
}

}  // namespace

ClassificationMachine::ClassificationMachine() : SBKmachine() {}

ClassificationMachine::ClassificationMachine(SampleSet* trainingSet, Kernel* kernel,
                                             uint32_t maxIts, bool bias, double initAlpha)
    : SBKmachine(trainingSet, kernel, maxIts, bias, initAlpha, 0.0)
{
}

void ClassificationMachine::predict(SBKpoint* x)
{
    SBKmachine::predict(x);
    x->SetPrediction(sigmoid(x->GetPrediction()));
}

void ClassificationMachine::estimate(const SBKmatrix& PHI, const SBKmatrix& t,
                                     const SBKmatrix& alpha, SBKmatrix& mu, SBKmatrix& S,
                                     double beta, uint32_t N, double& E)
{
    (void)beta;
    (void)N;
    const uint32_t rows = PHI.GetRows();
    const uint32_t M = PHI.GetCols();

    double history[kNewtonIterations] = {};
    SBKmatrix a = PHI * mu;
    SBKmatrix y = sigmoid(a);
    const double scaled = M * 0.000001;
    const double tol = scaled * scaled;
    double J = objective(t, y, alpha, mu);

    SBKmatrix BPHI(rows, M);
    SBKmatrix r(rows, 1);
    for (int f = 0; f < kNewtonIterations; f++) {
        // Rows of PHI scaled by the curvature b = (1 - y) y of each output.
        {
            const double* yv = y.Buffer();
            const double* phi = PHI.Buffer();
            double* bphi = BPHI.Buffer();
            ParallelFor(0, rows, GrainFor(M, parallelTaskWork), [&](size_t lo, size_t hi) {
                for (size_t i = lo; i < hi; i++) {
                    const double b = (1 - yv[i]) * yv[i];
                    const size_t at = i * M;
                    for (uint32_t j = 0; j < M; j++)
                        bphi[at + j] = phi[at + j] * b;
                }
            });
        }

        // Gradient of the log posterior: PHI^T (t - y) - alpha o mu.
        {
            const double* tv = t.Buffer();
            const double* yv = y.Buffer();
            double* rv = r.Buffer();
            for (uint32_t i = 0; i < rows; i++)
                rv[i] = tv[i] - yv[i];
        }
        SBKmatrix g = TransposeProduct(PHI, r);
        {
            double* gv = g.Buffer();
            const double* av = alpha.Buffer();
            const double* mv = mu.Buffer();
            for (uint32_t j = 0; j < M; j++)
                gv[j] = gv[j] - av[j] * mv[j];
        }
        if (f >= 1 && !(g.SquaredNorm() >= tol))
            break;

        history[f] = J;
        SBKmatrix dir;
        {
            SBKmatrix U;
            {
                const SBKmatrix H = hessian(BPHI, PHI, alpha);
                chol(H, U);
            }
            SBKmatrix L = U.Transpose();
            S = U;
            dir = g;
            gaussjSolve(L, dir);  // dir = L^-1 g, as gaussj gives it; L^-1 is not needed
        }
        gaussj(S, dir);  // S = U^-1, dir = U^-1 L^-1 g = H^-1 g

        // Line search with step halving; a step that does not raise the
        // objective is accepted.
        double lambda = 1.0;
        while (lambda > kShortestStep) {
            SBKmatrix trial = mu + lambda * dir;
            a = PHI * trial;
            y = sigmoid(a);
            // An output equal to 1 - t (exactly 0 or 1 on the wrong side)
            // would take the logarithm of zero, and one that is not a number
            // is no better: reject the step.
            bool degenerate = false;
            {
                const double* tv = t.Buffer();
                const double* yv = y.Buffer();
                for (uint32_t i = 0; i < rows; i++) {
                    const double wrong = 1 - tv[i];
                    if (!(yv[i] < wrong) && !(yv[i] > wrong)) {
                        degenerate = true;
                        break;
                    }
                }
            }
            J = degenerate ? history[f] + 1 : objective(t, y, alpha, trial);
            if (history[f] < J) {
                lambda = lambda / 2;
            } else {
                mu = trial;
                lambda = 0;
            }
        }
    }

    // Report the squared residual of the last outputs; nothing in this
    // model reads the noise precision that the training loop derives.
    const double* tv = t.Buffer();
    const double* yv = y.Buffer();
    double e2 = 0.0;
    for (uint32_t i = 0; i < rows; i++) {
        const double e = tv[i] - yv[i];
        e2 = e2 + e * e;
    }
    E = e2;
}

} // namespace sbk
