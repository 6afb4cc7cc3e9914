// Small seeded data sets and a plain, element-by-element reference of the
// training loop and both estimation steps, written with the checked
// accessors and the matrix operators only, in the documented order.
#ifndef SBK_TESTS_LEARN_FIXTURES_H
#define SBK_TESTS_LEARN_FIXTURES_H

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "sbk/data/Kernel.h"
#include "sbk/data/SampleSet.h"
#include "sbk/matrix/SBKmatrix.h"

using namespace sbk;

namespace fixtures {

// A small portable generator (64-bit LCG), so the data do not depend on the
// standard library's distributions.
class Random {
public:
    explicit Random(uint64_t seed) : state(seed) {}
    double uniform()
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
    }
    double normal()
    {
        const double u = 1.0 - uniform();
        const double v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }

private:
    uint64_t state;
};

inline double sinc(double x) { return x == 0 ? 1.0 : std::sin(x) / x; }

// n samples of sin(x)/x plus noise of standard deviation 0.1, x uniform in
// [-10, 10].
inline SampleSet* noisySinc(uint32_t n, uint64_t seed)
{
    Random random(seed);
    SampleSet* set = new SampleSet();
    for (uint32_t i = 0; i < n; i++) {
        SBKpoint* p = new SBKpoint(1);
        const double x = -10 + 20 * random.uniform();
        p->GetFeature(0) = x;
        p->SetTarget(sinc(x) + 0.1 * random.normal());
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

// What a training run leaves behind, in comparable form.
struct Trained {
    std::vector<char> relevant;
    std::vector<double> weights;
    bool bias = false;
    double biasWeight = 0;
    std::string progress;
    uint32_t estimates = 0;
};

inline SBKmatrix square(const SBKmatrix& m)
{
    SBKmatrix r(m.GetRows(), m.GetCols());
    for (uint32_t i = 0; i < m.GetRows(); i++)
        for (uint32_t j = 0; j < m.GetCols(); j++)
            r(i, j) = m._(i, j) * m._(i, j);
    return r;
}

// The regression step exactly as written: H = (PHI^T PHI) beta + A, S the
// inverse of H's upper Cholesky factor, mu = (S (S^T (PHI^T t))) beta.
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

// The classification step exactly as written: Newton iterations with step
// halving on the negative log posterior.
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

// The training loop exactly as written, over the plain steps above.
inline Trained plainTrain(SampleSet& set, const Kernel& kernel, uint32_t maxIts, bool bias,
                          double initAlpha, double initBeta, bool classification)
{
    Trained out;
    std::ostringstream log;
    const uint32_t N = set.GetSize();
    const uint32_t o = bias ? 1 : 0;
    const uint32_t M0 = N + o;
    double beta = initBeta;
    SBKmatrix PHI(N, M0);
    SBKmatrix t(N, 1);
    for (uint32_t i = 0; i < N; i++) {
        for (uint32_t j = i; j < N; j++) {
            const double v = kernel.Evaluate(*set.GetPoint(i), *set.GetPoint(j));
            PHI(i, j + o) = v;
            PHI(j, i + o) = v;
        }
        if (bias)
            PHI(i, 0) = 1.0;
        t(i, 0) = set.GetPoint(i)->GetTarget();
    }
    SBKmatrix mu(M0, 1), alpha(M0, 1);
    mu.Fill(0);
    alpha.Fill(initAlpha);
    std::vector<char> kept(M0, 1);
    bool converged = false;
    const uint32_t h = static_cast<uint32_t>(maxIts * 0.5);
    for (uint32_t k = 0; k < maxIts; k++) {
        log << "The " << k + 1 << "-th iteration is running: ";
        std::vector<uint32_t> index;
        for (uint32_t s = 0; s < M0; s++) {
            if (kept[s] && alpha._(s, 0) >= 1e12)
                kept[s] = 0;
            if (kept[s])
                index.push_back(s);
        }
        const uint32_t M = static_cast<uint32_t>(index.size());
        log << "# of relevant vectors = " << M << "\n";
        SBKmatrix PHIM(N, M), muM(M, 1), alphaM(M, 1), S;
        for (uint32_t m = 0; m < M; m++) {
            muM(m, 0) = mu._(index[m], 0);
            alphaM(m, 0) = alpha._(index[m], 0);
            for (uint32_t r = 0; r < N; r++)
                PHIM(r, m) = PHI._(r, index[m]);
        }
        double E = 0;
        if (classification)
            plainClassification(PHIM, t, alphaM, muM, S, E);
        else
            plainRegression(PHIM, t, alphaM, muM, S, beta, E);
        out.estimates++;
        SBKmatrix d(M, 1), gamma(M, 1);
        for (uint32_t m = 0; m < M; m++) {
            mu(index[m], 0) = muM._(m, 0);
            double dm = 0;
            for (uint32_t j = 0; j < M; j++)
                dm = dm + S._(m, j) * S._(m, j);
            d(m, 0) = dm;
            gamma(m, 0) = 1 - alphaM._(m, 0) * dm;
        }
        if (converged)
            break;
        double delta = 0;
        for (uint32_t m = 0; m < M; m++) {
            const uint32_t s = index[m];
            const double old = alpha._(s, 0);
            const double mm = muM._(m, 0) * muM._(m, 0);
            if (k < h) {
                alpha(s, 0) = gamma._(m, 0) / mm;
            } else {
                double v = gamma._(m, 0) / (mm / gamma._(m, 0) - d._(m, 0));
                if (!(v > 0))
                    v = 1e12 + 1;
                alpha(s, 0) = v;
            }
            const double change = std::fabs(std::log(old) - std::log(alpha._(s, 0)));
            if (change > delta)
                delta = change;
        }
        if (delta < 1e-6)
            converged = true;
        beta = (static_cast<double>(N) - sum(gamma, 1)._(0, 0)) / E;
    }
    for (uint32_t i = 0; i < N; i++) {
        out.relevant.push_back(kept[i + o]);
        out.weights.push_back(kept[i + o] ? mu._(i + o, 0) : 0.0);
    }
    out.bias = bias && kept[0];
    out.biasWeight = out.bias ? mu._(0, 0) : 0.0;
    out.progress = log.str();
    return out;
}

}  // namespace fixtures

#endif
