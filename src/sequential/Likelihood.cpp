#include "sbk/sequential/Likelihood.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "sbk/base/SBKerror.h"
#include "sbk/model/TextFormat.h"
#include "sbk/sequential/KernelDesign.h"

namespace sbk {

namespace {

const double kPi = 3.14159265358979323846;

std::string sampleName(uint32_t n) { return "sample " + std::to_string(n + 1); }

// Gaussian noise of precision 1 on the targets: log p = -(t - a)^2 / 2 -
// log(2 pi) / 2. The trainer does not call these in its closed form; they
// describe the same likelihood for its users.
class GaussianLikelihood : public Likelihood {
public:
    Task GetTask() const override { return Task::Regression; }
    bool ClosedForm() const override { return true; }
    void CheckTarget(uint32_t n, double t) const override
    {
        if (!std::isfinite(t))
            throw SBKerror("the target of " + sampleName(n) + " is not a finite number");
    }
    double LogLikelihood(double a, double t) const override { return -0.5 * ((t - a) * (t - a)); }
    double LogNormaliser(double) const override { return -0.5 * std::log(2.0 * kPi); }
    double Saturated(double) const override { return -0.5 * std::log(2.0 * kPi); }
    double Gradient(double a, double t) const override { return t - a; }
    double Weight(double, double) const override { return 1.0; }
    double WeightBound() const override { return 1.0; }
};

// log(1 + exp(x)) without overflow.
inline double softplus(double x) { return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }

inline double sigmoid(double x) { return 1.0 / (std::exp(-x) + 1.0); }

// Classes 0 and 1 with P(t = 1 | a) = sigmoid(a): log p = t a - log(1 + e^a),
// gradient t - y and weight y (1 - y) with y = sigmoid(a).
class LogisticLikelihood : public Likelihood {
public:
    Task GetTask() const override { return Task::Classification; }
    void CheckTarget(uint32_t n, double t) const override
    {
        if (!std::isfinite(t))
            throw SBKerror("the target of " + sampleName(n) + " is not a finite number");
        if (t != 0.0 && t != 1.0)
            throw SBKerror("classification targets must be 0 or 1; " + sampleName(n) + " has " +
                           textformat::briefNumber(t, 17));
    }
    void CheckTargets(const double* t, uint32_t rows) const override
    {
        bool seen[2] = {false, false};
        for (uint32_t n = 0; n < rows; ++n)
            seen[t[n] == 1.0] = true;
        if (!(seen[0] && seen[1]))
            throw SBKerror("classification needs samples of both classes; all have class " +
                           std::string(seen[1] ? "1" : "0"));
    }
    double LogLikelihood(double a, double t) const override { return -(softplus(a) - t * a); }
    double Gradient(double a, double t) const override { return t - sigmoid(a); }
    double Weight(double a, double) const override
    {
        const double y = sigmoid(a);
        return y * (1.0 - y);
    }
    double WeightBound() const override { return 0.25; }
};

// Counts with mean exp(a): log p = t a - e^a - log t!, gradient t - e^a and
// weight e^a. An a so large that e^a overflows gives a log likelihood of
// -inf, which the mode search's step halving rejects.
class PoissonLikelihood : public Likelihood {
public:
    Task GetTask() const override { return Task::Poisson; }
    void CheckTarget(uint32_t n, double t) const override
    {
        if (!(t >= 0.0) || !std::isfinite(t) || std::floor(t) != t)
            throw SBKerror("the target of " + sampleName(n) + " is " + textformat::briefNumber(t, 17) +
                           ": counts must be whole numbers, 0 or more");
    }
    void CheckTargets(const double* t, uint32_t rows) const override
    {
        for (uint32_t n = 0; n < rows; ++n)
            if (t[n] > 0.0)
                return;
        throw SBKerror("every count is 0: a rate cannot be fitted to counts that are all 0");
    }
    double LogLikelihood(double a, double t) const override { return t * a - std::exp(a); }
    double LogNormaliser(double t) const override { return -std::lgamma(t + 1.0); }
    // At a = log t: t log t - t - log t!, and 0 for t = 0.
    double Saturated(double t) const override { return t > 0.0 ? t * std::log(t) - t - std::lgamma(t + 1.0) : 0.0; }
    double Gradient(double a, double t) const override { return t - std::exp(a); }
    double Weight(double a, double) const override { return std::exp(a); }
    // The maximum-likelihood rate of the bias alone: the log of the sum of
    // the (weighted) counts over the sum of the (weighted) exposures.
    double StartBias(const double* t, const double* v, const double* o, uint32_t rows) const override
    {
        double counts = 0.0, exposure = 0.0;
        for (uint32_t n = 0; n < rows; ++n) {
            const double weight = v != nullptr ? v[n] : 1.0;
            counts += weight * t[n];
            exposure += weight * (o != nullptr ? std::exp(o[n]) : 1.0);
        }
        const double start = std::log(counts / exposure);
        return std::isfinite(start) ? start : 0.0;
    }
};

} // namespace

void Likelihood::CheckTargets(const double*, uint32_t) const {}

double Likelihood::LogNormaliser(double) const { return 0.0; }

double Likelihood::Saturated(double) const { return 0.0; }

double Likelihood::StartBias(const double*, const double*, const double*, uint32_t) const { return 0.0; }

double PriorMeanOfSums(Task task, double weightedTargets, double weights)
{
    double c = 0.0;
    if (task == Task::Classification)
        c = std::log(weightedTargets / (weights - weightedTargets));
    else if (task == Task::Poisson)
        c = std::log(weightedTargets / weights);
    return std::isfinite(c) ? c : 0.0;
}

void PriorMeanSums(const double* t, const double* v, uint32_t rows, double& weightedTargets, double& weights)
{
    weightedTargets = 0.0;
    weights = 0.0;
    for (uint32_t b0 = 0; b0 < rows; b0 += KernelDesign::kRowBlock) {
        const uint32_t b1 = std::min<uint32_t>(rows, b0 + KernelDesign::kRowBlock);
        double partTargets = 0.0, partWeights = 0.0;
        for (uint32_t n = b0; n < b1; ++n) {
            const double weight = v != nullptr ? v[n] : 1.0;
            partTargets += weight * t[n];
            partWeights += weight;
        }
        weightedTargets += partTargets;
        weights += partWeights;
    }
}

double PriorMean(Task task, const double* t, const double* v, const double* o, uint32_t rows)
{
    if (task == Task::Regression)
        return 0.0;
    double weightedTargets = 0.0, weights = 0.0;
    PriorMeanSums(t, v, rows, weightedTargets, weights);
    double c = PriorMeanOfSums(task, weightedTargets, weights);
    if (o == nullptr)
        return c;
    const std::unique_ptr<Likelihood> likelihood = LikelihoodOf(task);
    if (task == Task::Poisson)
        return likelihood->StartBias(t, v, o, rows);
    // Newton's method on the concave log likelihood of the constant; a
    // step that lowers it is halved.
    auto logLikelihood = [&](double value) {
        double sum = 0.0;
        for (uint32_t n = 0; n < rows; ++n)
            sum += (v != nullptr ? v[n] : 1.0) * likelihood->LogLikelihood(o[n] + value, t[n]);
        return sum;
    };
    double level = logLikelihood(c);
    for (int step = 0; step < 100; ++step) {
        double gradient = 0.0, curvature = 0.0;
        for (uint32_t n = 0; n < rows; ++n) {
            const double weight = v != nullptr ? v[n] : 1.0;
            gradient += weight * likelihood->Gradient(o[n] + c, t[n]);
            curvature += weight * likelihood->Weight(o[n] + c, t[n]);
        }
        if (!(curvature > 0.0))
            break;
        double move = gradient / curvature;
        double next = c + move, nextLevel = logLikelihood(next);
        for (int halving = 0; halving < 30 && !(nextLevel >= level); ++halving) {
            move *= 0.5;
            next = c + move;
            nextLevel = logLikelihood(next);
        }
        if (!(nextLevel >= level))
            break;
        c = next;
        level = nextLevel;
        if (std::fabs(move) <= 1e-12 * (1.0 + std::fabs(c)))
            break;
    }
    return std::isfinite(c) ? c : 0.0;
}

std::unique_ptr<Likelihood> LikelihoodOf(Task task)
{
    switch (task) {
    case Task::Classification:
        return std::make_unique<LogisticLikelihood>();
    case Task::Poisson:
        return std::make_unique<PoissonLikelihood>();
    case Task::Regression:
        break;
    }
    return std::make_unique<GaussianLikelihood>();
}

} // namespace sbk
