/*
 * Fits a Poisson model and its dispersion by alternating two steps: train with every sample weight
 * divided by the current phi, then re-estimate phi from the model just trained. The estimate reads
 * the caller's original weights while the model's covariance comes from the scaled ones, so each
 * round yields phi itself, not a correction to the last value. Once the loop ends, the evidence
 * gets the terms that depend on phi.
 */
#include "sbk/sequential/Dispersion.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/model/TextFormat.h"
#include "sbk/sequential/Likelihood.h"

namespace sbk {

namespace {

const uint32_t kDispersionTrainings = 30;
const double kDispersionTolerance = 1e-3;

double weightOf(const TrainingData& data, uint32_t n) { return data.weights != nullptr ? data.weights[n] : 1.0; }

} // namespace

double PearsonDispersion(const TrainingData& data, const SBKmodel& model)
{
    if (model.task != Task::Poisson)
        throw SBKerror("the dispersion is estimated for Poisson models only, not for " +
                       std::string(TaskName(model.task)));
    const uint32_t M = model.BasisCount();
    double gamma = 0.0;
    // The diagonal of the M x M covariance: alpha 2 with variance 0.1 adds 0.8 to gamma.
    for (uint32_t i = 0; i < M; ++i)
        gamma += 1.0 - model.alphas[i] * model.covariance[std::size_t(i) * M + i];
    double pearson = 0.0, samples = 0.0;
    for (uint32_t n = 0; n < data.rows; ++n) {
        const double a = model.Mean(data.features + std::size_t(n) * data.dimension) +
                         (data.offsets != nullptr ? data.offsets[n] : 0.0);
        const double mu = std::exp(a);
        const double r = data.targets[n] - mu;
        pearson += weightOf(data, n) * (r * r / mu);
        samples += weightOf(data, n);
    }
    const double freedom = samples - gamma;
    // Written as a negation so that a NaN freedom is rejected too; pearson stops being finite when
    // exp(a) underflows to 0 or overflows.
    if (!(freedom > 0.0) || !std::isfinite(pearson))
        throw SBKerror("the dispersion cannot be estimated: the model leaves no degrees of freedom (" +
                       std::to_string(samples) + " samples, " + std::to_string(gamma) +
                       " well-determined parameters)");
    return pearson / freedom;
}

DispersedModel TrainDispersed(const TrainingData& data, const SequentialSettings& settings, const KernelDesign* design)
{
    if (settings.task != Task::Poisson)
        throw SBKerror("the dispersion is estimated for Poisson models only, not for " +
                       std::string(TaskName(settings.task)));
    std::vector<double> weights(data.rows);
    TrainingData scaled = data;
    SequentialSettings q = settings;
    DispersedModel out;
    double phi = 1.0;
    for (uint32_t round = 1;; ++round) {
        for (uint32_t n = 0; n < data.rows; ++n)
            weights[n] = weightOf(data, n) / phi;
        // The vector keeps its size, so this pointer stays valid while each round rewrites the
        // weights in place.
        scaled.weights = weights.data();
        out.model = design != nullptr ? TrainSequential(scaled, q, *design) : TrainSequential(scaled, q);
        out.dispersion = phi;
        out.trainings = round;
        const double next = std::max(1.0, PearsonDispersion(data, out.model));
        if (settings.progress) {
            Progress p;
            p.iteration = out.model.iterations;
            p.relevant = out.model.BasisCount();
            p.logMarginalLikelihood = out.model.logMarginalLikelihood;
            p.message = "dispersion " + textformat::briefNumber(phi, 6) + ": training " + std::to_string(round) +
                        " gives " + textformat::briefNumber(next, 6);
            settings.progress(p);
        }
        // Tested before phi is replaced, so the returned dispersion is the one the model was
        // trained at, not the newer estimate. An estimate of 0.8 in round 1 is raised to 1 and
        // ends the loop there.
        if (std::fabs(next - phi) <= kDispersionTolerance * phi || round == kDispersionTrainings)
            break;
        phi = next;
        // Indices carry over because only the weights change between rounds, not the rows.
        q.startVectors = out.model.indices;
    }
    if (phi != 1.0) {
        const auto likelihood = LikelihoodOf(Task::Poisson);
        double constant = 0.0, samples = 0.0;
        for (uint32_t n = 0; n < data.rows; ++n) {
            const double t = data.targets[n];
            constant += weightOf(data, n) * likelihood->Saturated(t);
            samples += weightOf(data, n);
        }
        out.model.logMarginalLikelihood += -(1.0 / phi - 1.0) * constant - 0.5 * samples * std::log(phi);
    }
    return out;
}

} // namespace sbk
