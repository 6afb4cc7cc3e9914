// Small seeded data sets, and plain twins of the two models' estimation
// steps: the same formulas in the same order of operations, written with
// the checked accessors and the matrix operators only, without the
// machines' gathered products, in-place factorisations and raw buffers.
#ifndef SBK_TESTS_LEARN_FIXTURES_H
#define SBK_TESTS_LEARN_FIXTURES_H

#include <cmath>
#include <cstdint>

#include "support/Random.h"
#include "support/Sinc.h"
#include "sbk/data/Kernel.h"
#include "sbk/data/SampleSet.h"
#include "sbk/matrix/SBKmatrix.h"

using namespace sbk;

namespace fixtures {

using sbk::testsupport::Random;

using sbk::testsupport::sinc;

// n samples of sin(x)/x plus noise of standard deviation 0.1, x uniform in
// [-10, 10] (support/Sinc.h), as a sample set.
inline SampleSet* noisySinc(uint32_t n, uint64_t seed)
{
    const sbk::testsupport::SincSamples s = sbk::testsupport::noisySincSamples(n, seed);
    SampleSet* set = new SampleSet();
    for (uint32_t i = 0; i < n; i++) {
        SBKpoint* p = new SBKpoint(1);
        p->GetFeature(0) = s.x[i];
        p->SetTarget(s.y[i]);
        set->Add(p);
    }
    return set;
}

// n samples of two classes in the plane, each class an equal mixture of
// two Gaussians of covariance 0.03 I.
inline SampleSet* gaussianMixture(uint32_t n, uint64_t seed)
{
    static const double centres[4][2] = {{-0.7, 0.3}, {0.3, 0.3}, {-0.3, 0.7}, {0.4, 0.7}};
    Random random(seed);
    const double sd = std::sqrt(0.03);
    SampleSet* set = new SampleSet();
    for (uint32_t i = 0; i < n; i++) {
        const int c = static_cast<int>(i % 4);
        SBKpoint* p = new SBKpoint(2);
        p->GetFeature(0) = centres[c][0] + sd * random.normal();
        p->GetFeature(1) = centres[c][1] + sd * random.normal();
        p->SetTarget(c < 2 ? 0.0 : 1.0);
        set->Add(p);
    }
    return set;
}

inline SBKmatrix square(const SBKmatrix& m)
{
    SBKmatrix r(m.GetRows(), m.GetCols());
    for (uint32_t i = 0; i < m.GetRows(); i++)
        for (uint32_t j = 0; j < m.GetCols(); j++)
            r(i, j) = m._(i, j) * m._(i, j);
    return r;
}

// The regression step: H = (PHI^T PHI) beta + A, S the inverse of H's upper
// Cholesky factor, mu = (S (S^T (PHI^T t))) beta, E the squared residual.
inline void plainRegression(const SBKmatrix& PHI, const SBKmatrix& t, const SBKmatrix& alpha,
                            SBKmatrix& mu, SBKmatrix& S, double beta, double& E)
{
    SBKmatrix A = diag(alpha);
    SBKmatrix H = PHI.Transpose() * PHI * beta + A;
    chol(H, S);
    inv(S);
    mu = (S * (S.Transpose() * (PHI.Transpose() * t))) * beta;
    SBKmatrix e = t - PHI * mu;
    E = sum(square(e), 1)._(0, 0);
}

inline double plainObjective(const SBKmatrix& t, const SBKmatrix& y, const SBKmatrix& alpha,
                             const SBKmatrix& mu)
{
    double s = 0;
    for (uint32_t i = 0; i < t.GetRows(); i++)
        s = s + (t._(i, 0) > 0.5 ? std::log(y._(i, 0)) : std::log(1 - y._(i, 0)));
    return -s + Dot(alpha, square(mu)) / 2;
}

// The classification step: at most 25 Newton iterations from the given
// weights on the negative log posterior, each with a line search that halves
// the step down to 1/256 and accepts a step that does not raise the
// objective; S the inverse of the last Hessian's upper Cholesky factor, E
// the squared residual of the last outputs.
inline void plainClassification(const SBKmatrix& PHI, const SBKmatrix& t,
                                const SBKmatrix& alpha, SBKmatrix& mu, SBKmatrix& S,
                                double& E)
{
    const uint32_t N = PHI.GetRows();
    const uint32_t M = PHI.GetCols();
    SBKmatrix A = diag(alpha);
    SBKmatrix history(25, 1);
    history.Fill(0);
    SBKmatrix a = PHI * mu;
    SBKmatrix y = sigmoid(a);
    const double tol = (M * 0.000001) * (M * 0.000001);
    double J = plainObjective(t, y, alpha, mu);
    for (uint32_t f = 0; f < 25; f++) {
        SBKmatrix BPHI(N, M);
        for (uint32_t i = 0; i < N; i++) {
            const double b = (1 - y._(i, 0)) * y._(i, 0);
            for (uint32_t j = 0; j < M; j++)
                BPHI(i, j) = PHI._(i, j) * b;
        }
        SBKmatrix r = t - y;
        SBKmatrix g = PHI.Transpose() * r;
        for (uint32_t j = 0; j < M; j++)
            g(j, 0) = g._(j, 0) - alpha._(j, 0) * mu._(j, 0);
        if (f >= 1 && !(g.SquaredNorm() >= tol))
            break;
        SBKmatrix H = BPHI.Transpose() * PHI + A;
        history(f, 0) = J;
        SBKmatrix U;
        chol(H, U);
        S = U;
        SBKmatrix L = U.Transpose();
        SBKmatrix d(g);
        gaussj(L, d);
        gaussj(S, d);
        double lambda = 1.0;
        while (lambda > 0.00390625) {
            SBKmatrix trial = mu + lambda * d;
            a = PHI * trial;
            y = sigmoid(a);
            bool guard = false;
            for (uint32_t i = 0; i < N && !guard; i++) {
                const double w = 1 - t._(i, 0);
                guard = !(y._(i, 0) < w) && !(y._(i, 0) > w);
            }
            J = guard ? history._(f, 0) + 1 : plainObjective(t, y, alpha, trial);
            if (history._(f, 0) < J) {
                lambda = lambda / 2;
            } else {
                mu = trial;
                lambda = 0;
            }
        }
    }
    E = sum(square(t - y), 1)._(0, 0);
}

}  // namespace fixtures

#endif
