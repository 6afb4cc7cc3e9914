// The multinomial trainer against one-vs-rest on the tables that
// bench/multinomial_tables.py writes: for each table and method the width
// of largest evidence on a small grid (the same grid and rule for both),
// then the test accuracy, the test log-loss, the distinct relevance
// vectors and the training time at that width.
//
// Usage: bench_multinomial [--every-width] <directory of the tables> [table ...]
// Prints: <table> <method> <width> <accuracy> <log-loss> <vectors> <seconds> <evidence>
// (with --every-width also a line per width of the grid, the method's name
// followed by "@grid").
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sbk/base/Parallel.h"
#include "sbk/base/SBKerror.h"
#include "sbk/model/MultinomialModel.h"
#include "sbk/sequential/KernelDesign.h"
#include "sbk/sequential/MultinomialTrainer.h"
#include "sbk/sequential/SequentialTrainer.h"

namespace {

// Reads a training and a test table per name, fits both methods at each width of the grid and
// keeps, per method, the Outcome with the largest evidence. Table holds the features row after row
// in one vector, so the trainers take plain pointers into it and sample i starts at i * dimension.
// Both fitting functions fill an n x K probability matrix that score turns into accuracy and
// log-loss. Test results are computed at each width but play no part in choosing it.
struct Table {
    std::vector<double> x;
    std::vector<double> y;
    uint32_t dimension = 0;
    uint32_t rows() const { return static_cast<uint32_t>(y.size()); }
};

Table readTable(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw sbk::SBKerror("cannot open " + path);
    Table t;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<double> values;
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, ','))
            values.push_back(std::stod(field));
        // Each line overwrites the dimension, so all rows must have the same number of fields. The
        // last field is the target: "5.1,3.5,0" gives dimension 2, features 5.1 and 3.5, and
        // target 0.
        t.dimension = static_cast<uint32_t>(values.size() - 1);
        t.x.insert(t.x.end(), values.begin(), values.end() - 1);
        t.y.push_back(values.back());
    }
    return t;
}

struct Outcome {
    // Evidence starts at minus infinity so that the first finite value replaces an unset Outcome
    // in main's comparison.
    double width = 0.0, accuracy = 0.0, logLoss = 0.0, seconds = 0.0, evidence = -INFINITY;
    std::size_t vectors = 0;
};

// Accuracy and mean log-loss of n x K probabilities.
void score(const std::vector<double>& p, const Table& test, uint32_t K, Outcome& o)
{
    const uint32_t n = test.rows();
    double right = 0.0, loss = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
        const double* row = p.data() + static_cast<std::size_t>(i) * K;
        // On equal probabilities max_element returns the first, so the lowest class index wins.
        const uint32_t best = static_cast<uint32_t>(std::max_element(row, row + K) - row);
        // The target is used as an index into the row, so test labels must be whole numbers from 0
        // to K - 1.
        const uint32_t truth = static_cast<uint32_t>(test.y[i]);
        right += best == truth ? 1.0 : 0.0;
        // The floor keeps the logarithm finite when the true class gets probability 0; one sample
        // then adds at most about 34.5 to the loss.
        loss -= std::log(std::max(row[truth], 1e-15));
    }
    o.accuracy = right / n;
    o.logLoss = loss / n;
}

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Outcome oneVsRest(const Table& train, const Table& test, uint32_t K, double width)
{
    Outcome o;
    o.width = width;
    const auto start = std::chrono::steady_clock::now();
    sbk::SequentialSettings s;
    s.task = sbk::Task::Classification;
    s.width = width;
    // The design depends on the features and the width but not on the targets, so one is built and
    // shared by the K binary trainings. Its construction counts in the training time.
    const sbk::KernelDesign design(train.x.data(), train.rows(), train.dimension,
                                   sbk::KernelFunction(s.kernel, s.width, s.degree), s.bias, s.memoryBudget);
    std::vector<sbk::SBKmodel> models;
    std::vector<double> targets(train.rows());
    // The sum below needs a start of 0; added to the default minus infinity it would stay there.
    o.evidence = 0.0;
    for (uint32_t k = 0; k < K; ++k) {
        // The same buffer is refilled for each class: 1 for rows of class k, 0 for the rest.
        for (uint32_t n = 0; n < train.rows(); ++n)
            targets[n] = train.y[n] == k ? 1.0 : 0.0;
        sbk::TrainingData data;
        data.features = train.x.data();
        data.rows = train.rows();
        data.dimension = train.dimension;
        data.targets = targets.data();
        models.push_back(sbk::TrainSequential(data, s, design));
        // The evidence of the whole method is the sum of the K log marginal likelihoods, as for
        // independent binary models.
        o.evidence += models.back().logMarginalLikelihood;
    }
    o.seconds = seconds(start);
    // A training row used by several classes counts once: indices {3, 7} and {7, 9} give 3
    // vectors.
    std::set<uint32_t> distinct;
    for (const sbk::SBKmodel& m : models)
        distinct.insert(m.indices.begin(), m.indices.end());
    o.vectors = distinct.size();
    std::vector<double> p(static_cast<std::size_t>(test.rows()) * K);
    for (uint32_t i = 0; i < test.rows(); ++i) {
        double sum = 0.0;
        for (uint32_t k = 0; k < K; ++k)
            sum += p[i * K + k] = models[k].Probability(test.x.data() + static_cast<std::size_t>(i) * test.dimension);
        // The K binary probabilities need not sum to 1, so each row is divided by its sum before
        // the log-loss: 0.9, 0.6, 0.5 become 0.45, 0.3, 0.25. The predicted class does not change.
        for (uint32_t k = 0; k < K; ++k)
            p[i * K + k] /= sum;
    }
    score(p, test, K, o);
    return o;
}

// Fits one joint model on the class labels themselves. The moderated flag reaches only Predict, so
// it changes the test probabilities and not the training settings; the time covers training alone.
Outcome multinomial(const Table& train, const Table& test, uint32_t K, double width, bool moderated)
{
    Outcome o;
    o.width = width;
    const auto start = std::chrono::steady_clock::now();
    sbk::MultinomialSettings s;
    s.width = width;
    sbk::TrainingData data;
    data.features = train.x.data();
    data.rows = train.rows();
    data.dimension = train.dimension;
    data.targets = train.y.data();
    const sbk::MultinomialModel model = sbk::TrainMultinomial(data, K, s);
    o.seconds = seconds(start);
    o.evidence = model.logMarginalLikelihood;
    o.vectors = model.Count();
    std::vector<double> p(static_cast<std::size_t>(test.rows()) * K);
    model.Predict(test.x.data(), test.rows(), p.data(), moderated);
    score(p, test, K, o);
    return o;
}

void print(const std::string& table, const char* method, const Outcome& o)
{
    std::printf("%s %s %.4g %.4f %.4f %zu %.3f %.6g\n", table.c_str(), method, o.width, o.accuracy, o.logLoss,
                o.vectors, o.seconds, o.evidence);
    // Flushed per line so that results show up during a long run even when the output goes to a
    // pipe or file.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    bool everyWidth = false;
    int first = 1;
    // The option is recognised only as the first argument; the directory then moves to position 2.
    if (argc > 1 && std::string(argv[1]) == "--every-width") {
        everyWidth = true;
        first = 2;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: bench_multinomial [--every-width] <directory> [table ...]\n");
        return 2;
    }
    const std::string directory = argv[first];
    std::vector<std::string> tables;
    for (int i = first + 1; i < argc; ++i)
        tables.push_back(argv[i]);
    if (tables.empty())
        tables = {"iris", "wine", "digits", "mixture"};
    try {
        for (const std::string& name : tables) {
            const Table train = readTable(directory + "/" + name + "_train.csv");
            const Table test = readTable(directory + "/" + name + "_test.csv");
            // Classes are counted from the training labels alone, as the largest label plus one:
            // labels 0, 1, 2 give K = 3.
            uint32_t K = 0;
            for (double y : train.y)
                K = std::max(K, static_cast<uint32_t>(y) + 1);
            // Widths scale with the square root of the dimension, as distances between points tend
            // to; with 4 features the grid is 1, 2 and 4.
            const double root = std::sqrt(static_cast<double>(train.dimension));
            Outcome bestOvr, bestMulti, bestModerated;
            for (double factor : {0.5, 1.0, 2.0}) {
                const Outcome a = oneVsRest(train, test, K, factor * root);
                // The strict comparison keeps the smaller width on a tie, since the factors
                // ascend.
                if (a.evidence > bestOvr.evidence)
                    bestOvr = a;
                const Outcome b = multinomial(train, test, K, factor * root, false);
                if (everyWidth) {
                    print(name, "one-vs-rest@grid", a);
                    print(name, "multinomial@grid", b);
                }
                if (b.evidence > bestMulti.evidence) {
                    bestMulti = b;
                    // The moderated variant is run only when a width takes the lead, and so shares
                    // the width chosen for the plain one. It trains again, so its printed time is
                    // a measurement of its own.
                    bestModerated = multinomial(train, test, K, factor * root, true);
                }
            }
            print(name, "one-vs-rest", bestOvr);
            print(name, "multinomial", bestMulti);
            print(name, "multinomial-moderated", bestModerated);
        }
    } catch (const sbk::SBKerror& e) {
        std::fprintf(stderr, "Fatal Error: %s\n", e.what());
        return 1;
    }
    return 0;
}
