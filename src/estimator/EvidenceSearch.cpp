// The width search by evidence.
#include "sbk/estimator/Fitting.h"


#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sbk/base/SBKerror.h"

namespace sbk {
namespace fitting {

namespace {

// The width search by evidence: ln alpha is taken as uniform over a range
// of this length (twelve orders of magnitude), and the search stops once
// the score has been clearly below the best (by more than kStopMargin, an
// evidence ratio of 20) at this many widths in a row. Small falls do not
// count: at the widest widths the kernels barely differ from the constant
// and the score drifts on a plateau.
const double kLogAlphaRange = 12.0 * 2.302585092994046;
const uint32_t kFallsToStop = 2;
const double kStopMargin = 3.0;
// Grid widths this close (as a ratio) are neighbours whose scores the
// choice averages: the default grid's step, sqrt(2), with room for rounding.
const double kNeighbourRatio = 1.4142135623730951 * (1.0 + 1e-9);
const double kPi = 3.14159265358979323846;

// The score of a width: the log marginal likelihood of its models at their
// most probable precisions, less the Occam penalty of those precisions.
//
// The evidence of a width integrates over the precisions too (MacKay,
// "Bayesian interpolation", 1992): with ln alpha_i uniform over a range of
// length R and its posterior approximated by a Gaussian around the optimum,
// each basis function in the model contributes the factor
// sqrt(2 pi / h_i) / R, where h_i = -d^2 L / d(ln alpha_i)^2. From the
// separated form of L (Tipping and Faul, 2003), h_i = gamma_i^2 / 2 with
// gamma_i = 1 - alpha_i Sigma_ii, the part of the basis function that the
// data determine. A pruned one contributes about 1 (the likelihood is flat
// over the large precisions). Without this factor the sparse model's
// evidence grows as the width shrinks towards interpolation, where every
// sample brings a precision of its own that is tuned to it (Rasmussen and
// Quinonero-Candela, 2005); with it each such precision costs up to
// ln R - ln sqrt(4 pi) of log evidence, and the width of a sensible model
// wins. A factor is never above 1: it cannot reward a basis function.
//
// The softmax model's precisions are shared by its K classes: the curvature
// of L in ln alpha_i is the sum over the classes, h_i = sum_k gamma_ik^2 / 2,
// and the factor's log is ln sqrt(4 pi) - ln R - ln sqrt(sum_k gamma_ik^2)
// (over the gamma_ik > 0), the one-model form when K = 1.
double widthScore(const WidthModels& set)
{
    const double occam = std::log(kLogAlphaRange) - 0.5 * std::log(4.0 * kPi);
    double score = 0.0;
    for (const MultinomialModel& m : set.multinomial) {
        score += m.logMarginalLikelihood;
        const std::size_t B = m.BasisCount();
        for (std::size_t i = 0; i < B; ++i) {
            double sum = 0.0;
            for (uint32_t k = 0; k < m.classes; ++k) {
                const double gamma = 1.0 - m.alphas[i] * m.covariances[k * B * B + i * B + i];
                if (gamma > 0.0)
                    sum += gamma * gamma;
            }
            if (sum > 0.0)
                score -= std::max(0.0, occam + 0.5 * std::log(sum));
        }
    }
    for (const SBKmodel& m : set.models) {
        score += m.logMarginalLikelihood;
        const std::size_t K = m.BasisCount();
        for (std::size_t i = 0; i < K; ++i) {
            const double gamma = 1.0 - m.alphas[i] * m.covariance[i * K + i];
            if (gamma > 0.0)
                score -= std::max(0.0, occam + std::log(gamma));
        }
    }
    return score;
}

// The evidence search over a grid of widths, sorted from the widest down;
// each width is fitted at most once. Two ways through the grid:
//
// - the default grid (steps of sqrt(2) around the median distance between
//   samples) is climbed from the median: by steps of 2 towards the wider
//   widths while the score rises, else towards the narrower ones, then the
//   two widths a step of sqrt(2) either side of the best;
// - a grid the caller gives is scanned from the widest down until the score
//   has been clearly below the best (by kStopMargin) at kFallsToStop widths
//   in a row.
//
// Either way no narrower width is tried once the models of one are
// degenerate (more basis functions than half the samples: narrower ones
// would be more so). The choice is the width of the best score averaged
// with its neighbours in the grid (no further than a factor sqrt(2) away, as
// in the default grid; one not fitted counts as the width itself): the
// sequential trainer finds a local maximum of the evidence, a few nats apart
// from one width to the next, and a single lucky width is not a trend. Of
// equal averages the better score wins, then the wider width.
class EvidenceSearch {
public:
    EvidenceSearch(const Problem& p_, std::vector<double> grid_, const FitSettings& s_, Reporter& reporter_,
                   Predictor& out_)
        : p(p_), grid(std::move(grid_)), s(s_), reporter(reporter_), out(out_),
          maxRelevant(std::max<uint32_t>(p_.data.rows / 2, 2))
    {
        std::sort(grid.begin(), grid.end(), std::greater<double>());
        grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
        fits.resize(grid.size());
    }

    SearchResult Scan()
    {
        const std::size_t n = grid.size();
        uint32_t falls = 0;
        std::size_t g = 0;
        for (; g < n && !degenerate; ++g) {
            if (!Fit(g))
                continue;
            if (best == g) {
                falls = 0;
            } else if (fits[g].score < fits[best].score - kStopMargin) {
                if (++falls >= kFallsToStop) {
                    ++g;
                    break;
                }
            } else {
                falls = 0;
            }
        }
        if (g < n && !degenerate)
            out.searchNotes.push_back(std::to_string(n - g) + (n - g == 1 ? " narrower width" : " narrower widths") +
                                      " not tried (from " + brief(grid[g]) + " down): the score had fallen");
        return Choose();
    }

    // start: the position of the median in the sorted grid.
    SearchResult Climb(std::size_t start)
    {
        const std::size_t n = grid.size();
        // The first width that trains, from the median outwards by steps
        // of 2, the wider one of each pair first (EM's factorisation fails
        // at the wide end, the models interpolate at the narrow end).
        for (std::size_t d = 0; !found && (d <= start || start + d < n); d += 2) {
            if (d <= start)
                Fit(start - d);
            if (!found && d > 0 && start + d < n)
                Fit(start + d);
        }
        if (found) {
            const std::size_t first = best;
            for (std::size_t g = first; g >= 2;) {
                g -= 2;
                if (!Fit(g) || best != g)
                    break;
            }
            if (best == first)
                for (std::size_t g = first + 2; g < n && !degenerate; g += 2)
                    if (!Fit(g) || best != g)
                        break;
        }
        if (found) {
            const std::size_t b = best;
            if (b > 0)
                Fit(b - 1);
            if (b + 1 < n && !(degenerate && b + 1 > lowestDegenerate))
                Fit(b + 1);
        }
        std::size_t tried = 0;
        for (const Fitted& f : fits)
            tried += f.tried ? 1 : 0;
        out.searchNotes.push_back("tried " + std::to_string(tried) + " of the " + std::to_string(n) +
                                  " widths of the grid, climbing from the median by factors of 2, then "
                                  "sqrt(2) either side of the best");
        return Choose();
    }

private:
    struct Fitted {
        bool tried = false;
        bool done = false;
        double score = 0.0;
        WidthModels models;
    };

    // Fits grid width g once; true when it trained.
    bool Fit(std::size_t g)
    {
        if (g >= grid.size())
            return false;
        if (fits[g].tried)
            return fits[g].done;
        if (degenerate && g > lowestDegenerate)
            return false;
        fits[g].tried = true;
        const double width = grid[g];
        // Start from the model of the nearest width fitted so far.
        const WidthModels* warm = nullptr;
        std::size_t distance = grid.size();
        for (std::size_t k = 0; k < grid.size(); ++k) {
            const std::size_t apart = k > g ? k - g : g - k;
            if (fits[k].done && apart < distance) {
                distance = apart;
                warm = &fits[k].models;
            }
        }
        const std::string label =
            "width " + std::to_string(g + 1) + " of " + std::to_string(grid.size()) + " (" + brief(width) + "): ";
        try {
            fits[g].models = trainWidthModels(p, width, s, reporter, label, 1, maxRelevant, warm);
        } catch (const SBKerror& e) {
            if (reporter.Failed())
                throw;
            const bool interpolates = e.Kind() == ErrorKind::Degenerate;
            reporter.Report(1, 0, 0, 0.0,
                            label + (interpolates ? "degenerate, skipped: " : "training failed, skipped: ") +
                                e.what());
            if (interpolates) {
                if (!degenerate || g < lowestDegenerate)
                    lowestDegenerate = g;
                degenerate = true;
                out.searchNotes.push_back("width " + brief(width) + " and narrower skipped: " + e.what());
            } else {
                if (firstFailure.empty())
                    firstFailure = "width " + numberText(width) + ": " + e.what();
                out.warnings.push_back("width " + brief(width) + " failed and was skipped: " + e.what());
            }
            return false;
        }
        const double score = widthScore(fits[g].models);
        fits[g].done = true;
        fits[g].score = score;
        out.searchedWidths.push_back(width);
        out.searchScores.push_back(score);
        reporter.Report(1, 0, relevantCount(fits[g].models), score,
                        label + "score " + brief(score) + " (log marginal likelihood " +
                            brief(evidenceOf(fits[g].models)) + ", " +
                            std::to_string(relevantCount(fits[g].models)) + " relevance vectors)");
        if (!found || score > fits[best].score) {
            found = true;
            best = g;
        }
        return true;
    }

    // The best width by its score averaged with its two neighbours, where
    // a neighbour that was not fitted (or lies beyond the grid) counts as
    // the width itself: an average over fewer widths would favour the edge
    // of what was tried, and fitting the missing ones would cost most where
    // the narrow widths are slow.
    SearchResult Choose()
    {
        if (!found)
            noWidthTrained(grid, firstFailure.empty() ? "every width tried interpolates its samples" : firstFailure);
        const std::size_t n = grid.size();
        std::size_t chosen = n;
        double chosenScore = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            if (!fits[k].done)
                continue;
            const std::size_t lower = k > 0 && grid[k - 1] <= kNeighbourRatio * grid[k] ? k - 1 : n;
            const std::size_t upper = k + 1 < n && grid[k] <= kNeighbourRatio * grid[k + 1] ? k + 1 : n;
            double sum = fits[k].score;
            for (std::size_t j : {lower, upper})
                sum += j < n && fits[j].done ? fits[j].score : fits[k].score;
            const double smoothed = sum / 3;
            if (chosen == n || smoothed > chosenScore ||
                (smoothed == chosenScore && fits[k].score > fits[chosen].score)) {
                chosen = k;
                chosenScore = smoothed;
            }
        }
        SearchResult result;
        result.width = grid[chosen];
        const uint32_t relevant = relevantCount(fits[chosen].models);
        result.models = std::move(fits[chosen].models.models);
        result.multinomial = std::move(fits[chosen].models.multinomial);
        if (chosen + 1 < n && fits[chosen + 1].done) {
            result.narrowerWidth = grid[chosen + 1];
            result.narrowerModels = std::move(fits[chosen + 1].models.models);
        }
        reporter.Report(1, 0, relevant, fits[chosen].score,
                        "chose width " + brief(result.width) + " (score " + brief(fits[chosen].score) +
                            ", with its neighbours " + brief(chosenScore) + ")");
        return result;
    }

    const Problem& p;
    std::vector<double> grid;
    const FitSettings& s;
    Reporter& reporter;
    Predictor& out;
    const uint32_t maxRelevant;
    std::vector<Fitted> fits;
    bool found = false;
    std::size_t best = 0;
    bool degenerate = false;
    std::size_t lowestDegenerate = 0;  // the widest degenerate width's position
    std::string firstFailure;
};

} // namespace

SearchResult evidenceSearch(const Problem& p, const std::vector<double>& grid, bool defaultGrid,
                            const FitSettings& s, Reporter& reporter, Predictor& out)
{
    EvidenceSearch search(p, grid, s, reporter, out);
    // The default grid's median sits at position kGridHighest from its
    // widest end.
    return defaultGrid ? search.Climb(static_cast<std::size_t>(kGridHighest)) : search.Scan();
}

} // namespace fitting
} // namespace sbk
