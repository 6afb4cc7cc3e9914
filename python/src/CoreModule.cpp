// sbk._core: the compiled half of the Python package. A thin layer over the
// training front end: fit settings, the two fit functions and the predictor
// with its files, on NumPy arrays, and the readers of data files. The estimators of the package (sbk/*.py)
// do the scikit-learn side: parameters, input validation, labels.
//
// Arrays come in as C-contiguous float64 (uint32 for labels) without a copy
// when they already are; any other layout or type is converted once. The GIL
// is released while the library trains or predicts, under a
// FatalErrorsThrow scope so that a fatal stop of a lower layer becomes an
// exception, and every SBKerror reaches Python as sbk.SBKError, a subclass
// of ValueError.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sbk/Version.h"
#include "sbk/base/Fatal.h"
#include "sbk/base/Parallel.h"
#include "sbk/base/SBKerror.h"
#include "sbk/estimator/Candidates.h"
#include "sbk/estimator/Estimator.h"
#include "sbk/estimator/StatisticsFit.h"
#include "sbk/model/KernelFunction.h"
#include "sbk/model/SBKmodel.h"
#include "sbk/model/TaskTable.h"
#include "sbk/readers/Readers.h"
#include "sbk/sequential/ClassificationStatistics.h"
#include "sbk/sequential/DesignStatistics.h"
#include "sbk/sequential/KernelDesign.h"

namespace py = pybind11;

namespace sbk {
namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Labels = py::array_t<uint32_t, py::array::c_style | py::array::forcecast>;

// The rows and columns of a two-dimensional feature array; throws
// ValueError for another shape or counts beyond 32 bits.
struct Shape {
    // Both counts are 32-bit because the library's fit calls take them so; FeatureShape is where
    // NumPy's signed sizes are narrowed, after a range check. Zero rows or zero features pass that
    // check.
    uint32_t rows;
    uint32_t dimension;
};

Shape FeatureShape(const Doubles& x)
{
    // The dimension count is tested before x.shape(1) is read, since pybind11 raises an index
    // error for an axis the array does not have. A plain vector of 5 values thus gets this message
    // with "got 1 dimensions" instead.
    if (x.ndim() != 2)
        throw py::value_error("X must be a two-dimensional array (samples x features), got " +
                              std::to_string(x.ndim()) + " dimensions");
    // The limit is the largest uint32_t, 4294967295. Comparing in py::ssize_t before the casts
    // below matters: 4294967296 rows would otherwise narrow to 0 and look like an empty array.
    const auto limit = static_cast<py::ssize_t>(std::numeric_limits<uint32_t>::max());
    if (x.shape(0) > limit || x.shape(1) > limit)
        throw py::value_error("X has more than 2^32 - 1 samples or features");
    return {static_cast<uint32_t>(x.shape(0)), static_cast<uint32_t>(x.shape(1))};
}

// Throws ValueError unless v is one-dimensional with `rows` values.
template <typename Array>
void CheckTargets(const Array& v, uint32_t rows, const char* name)
{
    // ndim comes first so that shape(0) is read from a one-dimensional array. A column of shape
    // (n, 1) is refused as well, even though it holds n values. The check lets callers hand the
    // bare data pointer to the library, which then relies on `rows` values being there.
    if (v.ndim() != 1 || v.shape(0) != static_cast<py::ssize_t>(rows))
        throw py::value_error(std::string(name) + " must be one-dimensional with one value per row of X (" +
                              std::to_string(rows) + ")");
}

// Rows of x to predict with this predictor; throws ValueError for a shape
// that does not fit it.
std::size_t PredictionRows(const Predictor& predictor, const Doubles& x)
{
    // Does the work of FeatureShape for prediction, but returns the row count as std::size_t,
    // because the predict calls take that width and need no 32-bit limit here. No rows is a valid
    // request and gives empty results.
    if (x.ndim() != 2)
        throw py::value_error("X must be a two-dimensional array (samples x features), got " +
                              std::to_string(x.ndim()) + " dimensions");
    // The library receives a pointer without a column count, so a mismatch has to stop here: with
    // a predictor of 3 features and an X of shape (4, 2), reading 4 rows of 3 values would run
    // past the 8 that exist.
    if (x.shape(1) != static_cast<py::ssize_t>(predictor.Dimension()))
        throw py::value_error("X has " + std::to_string(x.shape(1)) + " features, but the predictor expects " +
                              std::to_string(predictor.Dimension()));
    return static_cast<std::size_t>(x.shape(0));
}

// n predicted values, and with returnStd their standard deviations:
// values or (values, std). predict(values, stddev or null) runs without the
// GIL; a fatal error in it throws.
template <class Predict>
py::object ValuesAndSpread(std::size_t n, bool returnStd, Predict predict)
{
    // The arrays are created, and their data pointers taken, while the GIL is held; the block
    // below then works on plain memory. The results are written straight into the arrays that
    // Python gets, with no copy afterwards.
    py::array_t<double> values(static_cast<py::ssize_t>(n));
    // Without returnStd this array has length 0 and stays unused; the null pointer below is what
    // tells predict to leave the deviations out.
    py::array_t<double> stddev(static_cast<py::ssize_t>(returnStd ? n : 0));
    double* valueData = values.mutable_data();
    double* stddevData = returnStd ? stddev.mutable_data() : nullptr;
    {
        // Destructors run in reverse order, so the FatalErrorsThrow scope ends first and the GIL
        // is taken back last. That also holds when predict throws: the exception leaves this block
        // with the GIL held, as its translation into a Python error needs. Inside the block
        // predict must not create, copy or release Python objects.
        py::gil_scoped_release release;
        FatalErrorsThrow guard;
        predict(valueData, stddevData);
    }
    if (returnStd)
        return py::make_tuple(values, stddev);
    // The function returns a py::object while values is an array type; the move hands over the
    // reference instead of counting another one.
    return std::move(values);
}

// Constructed from a size and a pointer without a base object, a pybind11 array copies the data.
// The result therefore stays valid after the vector, or the model that owns it, is gone, and
// writing to it in Python changes nothing in the library.
py::array_t<double> Vector(const std::vector<double>& v)
{
    return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

// Copies like Vector, taking v row by row: with 2 rows and 3 columns, v[3] to v[5] become the
// second row. v must hold rows * columns values, because the constructor reads that many from the
// pointer whatever the vector's size.
py::array_t<double> Matrix(const std::vector<double>& v, std::size_t rows, std::size_t columns)
{
    return py::array_t<double>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)}, v.data());
}

// Maps the Python keyword to the enum. The spelling must match exactly; other text, the empty
// string included, raises ValueError. The predict bindings call this before they look at the task
// or the array, so a bad name is reported first.
VarianceForm varianceForm(const std::string& name)
{
    if (name == "plain")
        return VarianceForm::Plain;
    if (name != "augmented")
        throw py::value_error("variance must be 'augmented' or 'plain', not '" + name + "'");
    return VarianceForm::Augmented;
}

// The sample weights of a fit: null for None, else one per row.
const double* SampleWeights(const std::optional<Doubles>& weights, uint32_t rows)
{
    // The null pointer is how the fit functions are told that there are no weights. Otherwise the
    // pointer borrows the array's memory, so the optional has to outlive its use; the bindings
    // meet this by holding it as an argument for the whole call.
    if (!weights)
        return nullptr;
    CheckTargets(*weights, rows, "sample_weight");
    return weights->data();
}

Predictor FitRegressionArrays(const Doubles& x, const Doubles& y, const FitSettings& settings,
                              const std::optional<Doubles>& weights)
{
    // The checks run in order of dependence: the shape of X gives the row count that y and the
    // weights are measured against. Once they pass, the library gets bare pointers and the two
    // counts.
    const Shape shape = FeatureShape(x);
    CheckTargets(y, shape.rows, "y");
    const double* w = SampleWeights(weights, shape.rows);
    // The copy is taken with the GIL held. Once the GIL is released, another Python thread may
    // assign to the same FitSettings object, and the running fit must not see that. Clearing
    // progress applies to the copy alone, so the caller's object keeps its value.
    FitSettings copy = settings;
    copy.progress = nullptr;
    // The Predictor is built before these two scopes end, and pybind11 converts it to a Python
    // object after the function has returned, when the GIL is held again. The input arrays stay
    // alive meanwhile because the caller's arguments hold them.
    py::gil_scoped_release release;
    FatalErrorsThrow guard;
    return FitRegression(x.data(), shape.rows, shape.dimension, y.data(), copy, w);
}

Predictor FitPoissonArrays(const Doubles& x, const Doubles& y, const FitSettings& settings,
                           const std::optional<Doubles>& weights, const std::optional<Doubles>& logExposure)
{
    const Shape shape = FeatureShape(x);
    CheckTargets(y, shape.rows, "y");
    const double* w = SampleWeights(weights, shape.rows);
    // Null stands for no exposure given. A given array holds logarithms already, one per row, and
    // is passed on without conversion; the message of a failed check nevertheless calls it
    // "exposure".
    const double* offsets = nullptr;
    if (logExposure) {
        CheckTargets(*logExposure, shape.rows, "exposure");
        offsets = logExposure->data();
    }
    FitSettings copy = settings;
    copy.progress = nullptr;
    py::gil_scoped_release release;
    FatalErrorsThrow guard;
    return FitPoisson(x.data(), shape.rows, shape.dimension, y.data(), copy, w, offsets);
}

Predictor FitClassificationArrays(const Doubles& x, const Labels& label, const std::vector<std::string>& classes,
                                  const FitSettings& settings, const std::optional<Doubles>& weights)
{
    const Shape shape = FeatureShape(x);
    CheckTargets(label, shape.rows, "labels");
    const double* w = SampleWeights(weights, shape.rows);
    // The labels are used as indices into classes, so each is checked before the fit. With 3
    // classes, 0 to 2 pass and 3 is refused; with an empty class list the first row already fails.
    // A signed -1 from NumPy becomes 4294967295 in the cast to uint32 and is refused here too. The
    // loop stops at the first bad row and names it, counted from 0.
    const uint32_t* l = label.data();
    for (uint32_t i = 0; i < shape.rows; ++i)
        if (l[i] >= classes.size())
            throw py::value_error("label " + std::to_string(l[i]) + " of row " + std::to_string(i) +
                                  " names no class (" + std::to_string(classes.size()) + " classes)");
    FitSettings copy = settings;
    copy.progress = nullptr;
    py::gil_scoped_release release;
    FatalErrorsThrow guard;
    return FitClassification(x.data(), shape.rows, shape.dimension, l, classes, copy, w);
}

std::string WriteText(const Predictor& predictor)
{
    // Serves both to_string and pickling, so the two give the same text for the same predictor. An
    // SBKerror from Write passes through to Python.
    std::ostringstream out;
    predictor.Write(out);
    return out.str();
}

// The counterpart of WriteText. The name does not affect what is read; from_string passes
// "<string>" by default and unpickling passes "<pickle>", so a refusal shows where the text came
// from.
Predictor ReadText(const std::string& text, const std::string& name)
{
    std::istringstream in(text);
    return Predictor::Read(in, name);
}

// The sums of a block of rows (DesignStatistics) as NumPy values, for a
// caller that adds the blocks of rows kept elsewhere: (gram C x C, cross C,
// norms C, scalars [rows, targetSquares, weightSum, logWeightSum, spread]).
py::tuple StatisticsTuple(const DesignStatistics& s)
{
    // gram must hold C * C values, and cross and norms C each: the copies below run over the
    // vectors' own lengths into arrays sized from candidates. For C = 2 the four gram values land
    // as rows (0, 1) and (2, 3).
    const py::ssize_t C = s.candidates;
    py::array_t<double> gram({C, C});
    std::copy(s.gram.begin(), s.gram.end(), gram.mutable_data());
    py::array_t<double> cross(C), norms(C), scalars(5);
    std::copy(s.cross.begin(), s.cross.end(), cross.mutable_data());
    std::copy(s.norms.begin(), s.norms.end(), norms.mutable_data());
    // The order of these five values is a contract with StatisticsFromArrays, which reads them
    // back by position; a change here needs the same change there. The weighted flag of the
    // statistics is not in the tuple, so whoever rebuilds them has to supply it again.
    double* v = scalars.mutable_data();
    // A 32-bit count fits a double exactly, so the rows survive the trip through the float64 array
    // unchanged.
    v[0] = s.rows;
    v[1] = s.targetSquares;
    v[2] = s.weightSum;
    v[3] = s.logWeightSum;
    v[4] = s.spread;
    return py::make_tuple(gram, cross, norms, scalars);
}

// The centres of a fit on sums: their row positions and their rows.
StatisticsCentres ChosenCentres(const Labels& indices, const Doubles& centres)
{
    // The feature array sets the number of centres, and the index vector has to match it. For 2
    // centres of 3 features, indices has 2 values, features gets 6 values row by row, and
    // dimension is 3.
    const Shape c = FeatureShape(centres);
    if (indices.ndim() != 1 || indices.shape(0) != static_cast<py::ssize_t>(c.rows))
        throw py::value_error("one centre index per row of the centres is needed");
    StatisticsCentres chosen;
    // Both arrays are copied into vectors, so the result does not depend on the Python arrays and
    // can be used after the GIL is released.
    chosen.indices.assign(indices.data(), indices.data() + indices.size());
    chosen.features.assign(centres.data(), centres.data() + centres.size());
    chosen.dimension = c.dimension;
    return chosen;
}

// Rebuilds what StatisticsTuple took apart. It serves the regression fit on sums directly, and the
// classification fit each time the Python callback returns new sums.
DesignStatistics StatisticsFromArrays(const Doubles& gram, const Doubles& cross, const Doubles& norms,
                                      const Doubles& scalars, bool weighted)
{
    // The dimension counts are tested ahead of the sizes that depend on them, so no absent axis is
    // read. C is taken from the Gram matrix, and the other two vectors must agree with it.
    // Symmetry of the matrix is not examined.
    if (gram.ndim() != 2 || gram.shape(0) != gram.shape(1) || cross.ndim() != 1 || norms.ndim() != 1 ||
        cross.shape(0) != gram.shape(0) || norms.shape(0) != gram.shape(0) || scalars.ndim() != 1 ||
        scalars.shape(0) != 5)
        throw py::value_error("statistics must be a C x C Gram matrix, two vectors of C values and 5 scalars");
    DesignStatistics s;
    s.candidates = static_cast<uint32_t>(gram.shape(0));
    s.weighted = weighted;
    s.gram.assign(gram.data(), gram.data() + gram.size());
    s.cross.assign(cross.data(), cross.data() + cross.size());
    s.norms.assign(norms.data(), norms.data() + norms.size());
    const double* v = scalars.data();
    // The negated comparison also catches NaN, for which v[0] >= 0.0 is false. The upper bound
    // catches infinity and large sums, and floor catches fractions such as 2.5. The test has to
    // precede the cast below, because converting a double outside the range of uint32_t is
    // undefined in C++.
    if (!(v[0] >= 0.0) || v[0] > std::numeric_limits<uint32_t>::max() || v[0] != std::floor(v[0]))
        throw py::value_error("the row count of the statistics must be a whole number from 0 to 2^32 - 1");
    s.rows = static_cast<uint32_t>(v[0]);
    s.targetSquares = v[1];
    s.weightSum = v[2];
    s.logWeightSum = v[3];
    s.spread = v[4];
    return s;
}

void AddStatisticsBindings(py::module_& m)
{
    m.def(
        "block_statistics",
        [](const Doubles& x, const Doubles& y, const Doubles& centres, const std::string& kernel, double width,
           double degree, bool bias, double mean, const std::optional<Doubles>& weights) {
            // The rows and the centres are checked separately and then against each other, since
            // BlockStatistics gets one dimension for both pointers. Centres with another column
            // count would be read with the wrong row length.
            const Shape shape = FeatureShape(x);
            CheckTargets(y, shape.rows, "y");
            const double* w = SampleWeights(weights, shape.rows);
            const Shape c = FeatureShape(centres);
            if (c.dimension != shape.dimension)
                throw py::value_error("the centres have " + std::to_string(c.dimension) +
                                      " features, the rows " + std::to_string(shape.dimension));
            DesignStatistics s;
            {
                // The KernelFunction is built inside the scope because its constructor throws
                // SBKerror for a name or degree it refuses; unwinding then restores the GIL before
                // the error is turned into a Python one. s is declared outside so that its arrays
                // can be made after the GIL is back.
                py::gil_scoped_release release;
                FatalErrorsThrow guard;
                const KernelFunction k(kernel, width, degree);
                s = BlockStatistics(x.data(), shape.rows, shape.dimension, y.data(), w, centres.data(), c.rows, k,
                                    bias, mean);
            }
            return StatisticsTuple(s);
        },
        py::arg("X"), py::arg("y"), py::arg("centres"), py::arg("kernel"), py::arg("width"), py::arg("degree"),
        py::arg("bias"), py::arg("mean"), py::arg("sample_weight") = py::none(),
        "The partial sums of one block of at most 4096 rows (as the models see them) over the kernels of the "
        "centres: (gram, cross, norms, scalars); the blocks of a training set add from 0 in block order.");
    m.def(
        "block_target_sum",
        [](const Doubles& y, const std::optional<Doubles>& weights) {
            // The row count comes from y itself here, as there is no X to compare with; the
            // weights are then checked against that count.
            if (y.ndim() != 1)
                throw py::value_error("y must be one-dimensional");
            const uint32_t n = static_cast<uint32_t>(y.shape(0));
            const double* w = SampleWeights(weights, n);
            return BlockTargetSum(y.data(), w, n);
        },
        py::arg("y"), py::arg("sample_weight") = py::none(),
        "The sum of the targets (weighted: of w t) of one block of rows, a plain loop in row order.");
    // Callers that sum in Python must cut the rows at this size to match the library's own sums:
    // floating-point addition is not associative, so other block borders can change the last bits
    // of a total.
    m.def("row_block", []() { return KernelDesign::kRowBlock; }, "The rows of a block of the sums over the rows.");
    m.def("centre_count", &CentreCount, py::arg("requested"), py::arg("rows"),
          "The number of centres of a fit on this many rows (requested 0: the default).");
    m.def(
        "centre_pool",
        [](uint32_t rows, uint32_t count, uint64_t seed) {
            const std::vector<uint32_t> pool = CentrePool(rows, count, seed);
            py::array_t<uint32_t> out(static_cast<py::ssize_t>(pool.size()));
            std::copy(pool.begin(), pool.end(), out.mutable_data());
            return out;
        },
        py::arg("rows"), py::arg("count"), py::arg("seed"),
        "The rows (ascending) among which count centres of this many rows are chosen.");
    // The results are positions in the X passed in, not in the training set. When X holds the rows
    // of a pool, the caller maps them back through it: for the pool [4, 9, 12], the positions [0,
    // 2] mean training rows 4 and 12.
    m.def(
        "choose_centres_among",
        [](const Doubles& x, uint32_t count, uint64_t seed) {
            const Shape shape = FeatureShape(x);
            std::vector<uint32_t> chosen;
            {
                py::gil_scoped_release release;
                FatalErrorsThrow guard;
                chosen = ChooseCentresAmong(x.data(), shape.rows, shape.dimension, count, seed);
            }
            py::array_t<uint32_t> out(static_cast<py::ssize_t>(chosen.size()));
            std::copy(chosen.begin(), chosen.end(), out.mutable_data());
            return out;
        },
        py::arg("X"), py::arg("count"), py::arg("seed"),
        "The centres chosen among the rows of a pool (positions in X, ascending).");
    m.def(
        "scaling_sums",
        [](const Doubles& x, Doubles sums, const Doubles& first, py::array_t<bool> constant) {
            // What standardScaling's first pass does, continued from sums:
            // per feature, the running sum in row order and whether every
            // value equals the first.
            const Shape shape = FeatureShape(x);
            // Doubles may share the caller's memory when no conversion was needed, even though
            // sums is passed by value. Working on copies, and returning new arrays, leaves the
            // caller's running state as it was.
            std::vector<double> s(sums.data(), sums.data() + shape.dimension);
            std::vector<char> c(constant.data(), constant.data() + shape.dimension);
            for (uint32_t j = 0; j < shape.dimension; ++j) {
                bool same = c[j] != 0;
                // The sum goes on from the earlier total instead of forming a subtotal of this
                // block, because rounding depends on the order. From 1e16, adding 1 and then 1
                // again stays at 1e16, while adding the subtotal 2 gives 1e16 + 2. Blocks must
                // therefore be passed in row order to reproduce a single pass.
                double sum = s[j];
                for (uint32_t i = 0; i < shape.rows; ++i) {
                    // The cast makes the product 64-bit where std::size_t is. With 70000 rows and
                    // features the largest index is close to 4.9e9, which would wrap around in
                    // 32-bit arithmetic.
                    const double v = x.data()[static_cast<std::size_t>(i) * shape.dimension + j];
                    // Once false, the flag stays false through the remaining rows and later
                    // blocks. A NaN is unequal to everything, itself included, so a feature
                    // containing one does not count as constant. With first value 2, rows 2, 2, 5
                    // and a running sum of 10, the result is 19 and false.
                    same = same && v == first.data()[j];
                    sum += v;
                }
                s[j] = sum;
                c[j] = same;
            }
            py::array_t<double> outSums(shape.dimension);
            py::array_t<bool> outConstant(shape.dimension);
            for (uint32_t j = 0; j < shape.dimension; ++j) {
                outSums.mutable_data()[j] = s[j];
                outConstant.mutable_data()[j] = c[j] != 0;
            }
            return py::make_tuple(outSums, outConstant);
        },
        py::arg("X"), py::arg("sums"), py::arg("first"), py::arg("constant"),
        "The running sums of the features of the standard scaling, continued over the rows of X.");
    m.def(
        "scaling_squares",
        [](const Doubles& x, const Doubles& mean, Doubles squares) {
            // This is the second pass over the data: mean has to be the final mean over the whole
            // training set, so the running sums of scaling_sums must be complete before the first
            // block comes here.
            const Shape shape = FeatureShape(x);
            py::array_t<double> out(shape.dimension);
            for (uint32_t j = 0; j < shape.dimension; ++j) {
                // Continues the total in row order, for the same rounding reason as the sums of
                // the first pass. For a column 1, 3 with mean 2 and a starting value of 0 the
                // result is 1 + 1 = 2; dividing by a count is left to the caller.
                double sum = squares.data()[j];
                for (uint32_t i = 0; i < shape.rows; ++i) {
                    const double e = x.data()[static_cast<std::size_t>(i) * shape.dimension + j] - mean.data()[j];
                    sum += e * e;
                }
                out.mutable_data()[j] = sum;
            }
            return out;
        },
        py::arg("X"), py::arg("mean"), py::arg("squares"),
        "The running sums of the squared deviations of the standard scaling, continued over the rows of X.");
    m.def(
        "block_laplace_sums",
        [](const Doubles& x, const Doubles& t, const Doubles& centres, const std::string& kernel, double width,
           double degree, bool bias, const Doubles& w, double priorMean) {
            const Shape shape = FeatureShape(x);
            CheckTargets(t, shape.rows, "the targets");
            const Shape c = FeatureShape(centres);
            if (c.dimension != shape.dimension)
                throw py::value_error("the centres have " + std::to_string(c.dimension) +
                                      " features, the rows " + std::to_string(shape.dimension));
            // Copied into a vector while the GIL is held, as BlockLaplaceSums takes the candidate
            // weights that way. These are the weights of the model being fitted, not sample
            // weights.
            const std::vector<double> weights(w.data(), w.data() + w.size());
            LaplaceSums s;
            {
                py::gil_scoped_release release;
                FatalErrorsThrow guard;
                const KernelFunction k(kernel, width, degree);
                s = BlockLaplaceSums(x.data(), shape.rows, shape.dimension, t.data(), nullptr, centres.data(), c.rows,
                                     k, bias, weights, priorMean);
            }
            // The four parts are unpacked and the log likelihood is appended, so the result is one
            // flat tuple of five. That is the form the callback of fit_classification_sums has to
            // return, which lets a caller add these tuples part by part over the blocks and pass
            // the total on.
            py::tuple sums = StatisticsTuple(s.sums);
            return py::make_tuple(sums[0], sums[1], sums[2], sums[3], s.logLikelihood);
        },
        py::arg("X"), py::arg("targets"), py::arg("centres"), py::arg("kernel"), py::arg("width"),
        py::arg("degree"), py::arg("bias"), py::arg("weights"), py::arg("prior_mean") = 0.0,
        "The sums of the Laplace approximation of a two-class classification over one block of at most 4096 "
        "rows (targets 0 or 1) at the weights w of the candidates (the bias first), the likelihood at f + "
        "prior_mean: (gram, cross, norms, scalars, log likelihood).");
    m.def(
        "fit_classification_sums",
        [](const py::function& sums, uint32_t rows, const Labels& indices, const Doubles& centres,
           const FitSettings& settings, const Doubles& mean, const Doubles& scale,
           const std::vector<std::string>& classes, const std::vector<uint32_t>& counts) {
            // The centres, the means and the scales are copied into vectors before the fit, so the
            // callback may do what it likes with the Python arrays without disturbing it.
            const StatisticsCentres chosen = ChosenCentres(indices, centres);
            const std::vector<double> m(mean.data(), mean.data() + mean.size());
            const std::vector<double> k(scale.data(), scale.data() + scale.size());
            FitSettings copy = settings;
            copy.progress = nullptr;
            // Bridges the library's request for sums to the Python function. It captures by
            // reference, which holds because the fit ends before this function returns.
            const ClassSumsAt sumsAt = [&](uint32_t cls, const std::vector<double>& w, double priorMean) {
                // A fresh array is made for every request and filled with a copy of w. The Python
                // function can keep or change it without touching the weights inside the fit.
                py::array_t<double> weights(static_cast<py::ssize_t>(w.size()));
                std::copy(w.begin(), w.end(), weights.mutable_data());
                // An exception raised in the Python function surfaces here as a C++ exception and
                // leaves through the library's fit. A list or another sequence is converted to a
                // tuple, so the caller is not bound to return a real tuple.
                const py::tuple r = sums(cls, weights, priorMean);
                // The length is checked before the parts are taken by index. A caller that returns
                // the four values of block_statistics, without the log likelihood, is stopped
                // here.
                if (r.size() != 5)
                    throw py::value_error("the sums must be (gram, cross, norms, scalars, log likelihood)");
                LaplaceSums out;
                // The statistics are marked as weighted whatever the caller did, since the tuple
                // carries no such flag. The casts accept array-like parts and convert them to
                // contiguous float64 where needed.
                out.sums = StatisticsFromArrays(r[0].cast<Doubles>(), r[1].cast<Doubles>(), r[2].cast<Doubles>(),
                                                r[3].cast<Doubles>(), true);
                out.logLikelihood = r[4].cast<double>();
                return out;
            };
            // Unlike the other fits, this one keeps the GIL: sumsAt creates arrays and calls
            // Python during the fit, which is not allowed without it. Other Python threads can
            // still run whenever the interpreter switches inside the callback.
            FatalErrorsThrow guard;
            return FitClassificationOnSums(sumsAt, rows, chosen, copy, m, k, classes, counts);
        },
        py::arg("sums"), py::arg("rows"), py::arg("indices"), py::arg("centres"), py::arg("settings"),
        py::arg("feature_mean"), py::arg("feature_scale"), py::arg("classes"), py::arg("counts"),
        "A classification predictor (two classes, or one-vs-rest) from the sums over its rows: sums(k, w, "
        "prior_mean) gives those of the model of class k at the weights w, as the blocks' block_laplace_sums "
        "added in block order; counts: the rows of each class.");
    m.def(
        "fit_regression_statistics",
        [](const Doubles& gram, const Doubles& cross, const Doubles& norms, const Doubles& scalars, bool weighted,
           const Labels& indices, const Doubles& centres, const FitSettings& settings, const Doubles& mean,
           const Doubles& scale) {
            // Everything the fit needs is copied out of the arrays first, so the part after the
            // release below works on C++ data alone. Shape errors are raised here, before any
            // fitting starts.
            DesignStatistics s = StatisticsFromArrays(gram, cross, norms, scalars, weighted);
            const StatisticsCentres chosen = ChosenCentres(indices, centres);
            const std::vector<double> m(mean.data(), mean.data() + mean.size());
            const std::vector<double> k(scale.data(), scale.data() + scale.size());
            FitSettings copy = settings;
            copy.progress = nullptr;
            py::gil_scoped_release release;
            FatalErrorsThrow guard;
            return FitRegressionOnStatistics(s, chosen, copy, m, k);
        },
        py::arg("gram"), py::arg("cross"), py::arg("norms"), py::arg("scalars"), py::arg("weighted"),
        py::arg("indices"), py::arg("centres"), py::arg("settings"), py::arg("feature_mean"),
        py::arg("feature_scale"),
        "A regression predictor from the sums over its rows at the given centres (rows in the training set, "
        "features as the models see them) and the scaling of its features (empty without standardize).");
}

} // namespace
} // namespace sbk

// Runs when the module is first imported and fills it in order. The order matters: types are
// registered before values of them are converted and before the functions that mention them are
// defined, so that pybind11 can show their Python names in the signatures.
PYBIND11_MODULE(_core, m)
{
    using namespace sbk;
    m.doc() = "The SBK library's training front end and predictor over NumPy arrays.";
    m.attr("__version__") = SBK_VERSION;
    // The kernel names, in the kernel table's order.
    m.attr("kernel_names") = KernelFunction::Names();

    // SBKError carries the library's message and, as its attribute field,
    // the settings field a bad setting is about ("" for other errors).
    static py::exception<SBKerror> sbkError(m, "SBKError", PyExc_ValueError);
    // pybind11 stores translators as plain function pointers, so this lambda cannot capture
    // anything; that is why sbkError is static. An exception other than SBKerror is not caught
    // here: it leaves the lambda again and pybind11 offers it to the next translator.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const SBKerror& e) {
            // The exception object is created by calling the class, because an attribute can be
            // set on an instance but not on a pending error that has just a class and a message.
            // PyErr_SetObject then raises this very instance, with field already in place.
            py::object error = py::handle(sbkError.ptr())(e.what());
            error.attr("field") = e.Field();
            PyErr_SetObject(sbkError.ptr(), error.ptr());
        }
    });

    // The tasks by the names of the task table.
    py::enum_<Task> task(m, "Task");
    // The values have to be added before the list below is built, since assigning entry.task to a
    // dictionary entry converts it through this registered enum.
    for (const TaskEntry& entry : taskTable)
        task.value(entry.name, entry.task);
    {
        py::list tasks;
        for (const TaskEntry& entry : taskTable) {
            py::dict row;
            row["task"] = entry.task;
            row["name"] = entry.name;
            // The last branch covers whatever is neither Real nor Classes, so a new TargetKind
            // would be listed as "counts" until it gets a branch of its own.
            row["target"] = entry.target == TargetKind::Real      ? "real"
                            : entry.target == TargetKind::Classes ? "classes"
                                                                  : "counts";
            row["link"] = entry.link;
            row["loss"] = entry.lossName;
            row["estimator"] = entry.estimatorClass;
            row["prediction"] = entry.predictionColumn;
            row["spread_option"] = entry.spreadOption;
            row["metrics"] = entry.metrics;
            tasks.append(row);
        }
        m.attr("tasks") = tasks;
    }
    // The strings are the names Python code sees and passes around; renaming one breaks callers
    // even if the C++ enum is unchanged.
    py::enum_<Method>(m, "Method").value("fast", Method::Fast).value("em", Method::EM);
    py::enum_<WidthSearch>(m, "WidthSearch")
        .value("none", WidthSearch::None)
        .value("evidence", WidthSearch::Evidence)
        .value("cross_validation", WidthSearch::CrossValidation);

    py::enum_<Multiclass>(m, "Multiclass")
        .value("ovr", Multiclass::OneVsRest)
        .value("multinomial", Multiclass::Multinomial);

    // Fields of a standard container type are converted by copy through pybind11/stl.h. Appending
    // to the list that Python reads therefore changes a temporary; a new list has to be assigned.
    // The progress field has no property here, in line with the fit functions clearing it.
    // Assigning does not check a value; check() does that on request.
    py::class_<FitSettings>(m, "FitSettings", "Settings of a fit; the fields of sbk::FitSettings.")
        .def(py::init<>())
        .def_readwrite("task", &FitSettings::task)
        .def_readwrite("kernel", &FitSettings::kernel)
        .def_readwrite("degree", &FitSettings::degree)
        .def_readwrite("width", &FitSettings::width)
        .def_readwrite("width_search", &FitSettings::widthSearch)
        .def_readwrite("width_grid", &FitSettings::widthGrid)
        .def_readwrite("folds", &FitSettings::folds)
        .def_readwrite("bias", &FitSettings::bias)
        .def_readwrite("linear", &FitSettings::linear)
        .def_readwrite("method", &FitSettings::method)
        .def_readwrite("max_iterations", &FitSettings::maxIterations)
        .def_readwrite("tolerance", &FitSettings::tolerance)
        .def_readwrite("standardize", &FitSettings::standardize)
        .def_readwrite("feature_widths", &FitSettings::featureWidths)
        .def_readwrite("estimate_dispersion", &FitSettings::estimateDispersion)
        .def_readwrite("centred_prior", &FitSettings::centredPrior)
        .def_readwrite("seed", &FitSettings::seed)
        .def_readwrite("candidates", &FitSettings::candidates)
        .def_readwrite("memory", &FitSettings::memory)
        .def_readwrite("multiclass", &FitSettings::multiclass)
        .def("check", [](const FitSettings& s) { CheckFitSettings(s); },
             "Raises SBKError naming the first setting out of range.");

    // No constructor is bound, so Python obtains models from a predictor. The array properties are
    // built anew on each access, which makes it worthwhile to keep a result that is used
    // repeatedly, and changes to them do not reach the model.
    py::class_<SBKmodel>(m, "Model", "One trained model of a predictor (read only).")
        .def_property_readonly("task", [](const SBKmodel& s) { return s.task; })
        .def_property_readonly("kernel", [](const SBKmodel& s) { return s.kernel.GetName(); })
        .def_property_readonly("width", [](const SBKmodel& s) { return s.kernel.GetWidth(); })
        .def_property_readonly("degree", [](const SBKmodel& s) { return s.kernel.GetDegree(); })
        .def_property_readonly("bias", [](const SBKmodel& s) { return s.bias; })
        .def_property_readonly("bias_weight", [](const SBKmodel& s) { return s.biasWeight; })
        .def_property_readonly("prior_mean", [](const SBKmodel& s) { return s.priorMean; })
        .def_property_readonly("dimension", [](const SBKmodel& s) { return s.dimension; })
        .def_property_readonly("vectors",
                               [](const SBKmodel& s) { return Matrix(s.vectors, s.Count(), s.dimension); })
        .def_property_readonly("weights", [](const SBKmodel& s) { return Vector(s.weights); })
        .def_property_readonly("indices",
                               [](const SBKmodel& s) {
                                   return py::array_t<uint32_t>(static_cast<py::ssize_t>(s.indices.size()),
                                                                s.indices.data());
                               })
        .def_property_readonly("linear_features",
                               [](const SBKmodel& s) {
                                   return py::array_t<uint32_t>(static_cast<py::ssize_t>(s.linearFeatures.size()),
                                                                s.linearFeatures.data());
                               })
        .def_property_readonly("linear_weights", [](const SBKmodel& s) { return Vector(s.linearWeights); })
        .def_property_readonly("alphas", [](const SBKmodel& s) { return Vector(s.alphas); })
        .def_property_readonly(
            "covariance", [](const SBKmodel& s) { return Matrix(s.covariance, s.BasisCount(), s.BasisCount()); })
        .def_property_readonly("noise_precision", [](const SBKmodel& s) { return s.noisePrecision; })
        .def_property_readonly("log_marginal_likelihood", [](const SBKmodel& s) { return s.logMarginalLikelihood; })
        .def_property_readonly("method", [](const SBKmodel& s) { return s.method; })
        .def_property_readonly("iterations", [](const SBKmodel& s) { return s.iterations; })
        .def_property_readonly("converged", [](const SBKmodel& s) { return s.converged; })
        .def_property_readonly("training_size", [](const SBKmodel& s) { return s.trainingSize; });

    // The weights are laid out by vector, then class: with 4 classes, the weight of vector 1 for
    // class 2 is element 1 * 4 + 2 = 6 of the flat storage. Its rows match the rows of vectors.
    py::class_<MultinomialModel>(m, "MultinomialModel",
                                 "The softmax model of a multinomial predictor (read only): one weight per "
                                 "relevance vector and class, the precisions shared by the classes.")
        .def_property_readonly("kernel", [](const MultinomialModel& s) { return s.kernel.GetName(); })
        .def_property_readonly("width", [](const MultinomialModel& s) { return s.kernel.GetWidth(); })
        .def_property_readonly("degree", [](const MultinomialModel& s) { return s.kernel.GetDegree(); })
        .def_property_readonly("classes", [](const MultinomialModel& s) { return s.classes; })
        .def_property_readonly("bias", [](const MultinomialModel& s) { return s.bias; })
        .def_property_readonly("bias_weights", [](const MultinomialModel& s) { return Vector(s.biasWeights); })
        .def_property_readonly("dimension", [](const MultinomialModel& s) { return s.dimension; })
        .def_property_readonly("vectors",
                               [](const MultinomialModel& s) { return Matrix(s.vectors, s.Count(), s.dimension); })
        .def_property_readonly("weights",
                               [](const MultinomialModel& s) { return Matrix(s.weights, s.Count(), s.classes); })
        .def_property_readonly("indices",
                               [](const MultinomialModel& s) {
                                   return py::array_t<uint32_t>(static_cast<py::ssize_t>(s.indices.size()),
                                                                s.indices.data());
                               })
        .def_property_readonly("alphas", [](const MultinomialModel& s) { return Vector(s.alphas); })
        .def_property_readonly("log_marginal_likelihood",
                               [](const MultinomialModel& s) { return s.logMarginalLikelihood; })
        .def_property_readonly("method", [](const MultinomialModel& s) { return s.method; })
        .def_property_readonly("iterations", [](const MultinomialModel& s) { return s.iterations; })
        .def_property_readonly("converged", [](const MultinomialModel& s) { return s.converged; })
        .def_property_readonly("training_size", [](const MultinomialModel& s) { return s.trainingSize; });

    py::class_<Predictor>(m, "Predictor", "Everything prediction needs, as trained by fit_regression or "
                                          "fit_classification; pickles through the predictor file format.")
        .def_property_readonly("task", [](const Predictor& p) { return p.task; })
        .def_property_readonly("classes", [](const Predictor& p) { return p.classes; })
        .def(
            "linear_coefficients", [](const Predictor& p, std::size_t k) { return Vector(p.LinearCoefficients(k)); },
            py::arg("k") = 0,
            "The slopes of model k's linear terms, one per feature in the units of the features as given (0 "
            "where a term was pruned or never offered).")
        .def_property(
            "class_type", [](const Predictor& p) { return p.classType; },
            [](Predictor& p, const std::string& type) {
                // Validate looks at the predictor as a whole, so the new value has to be in place
                // before it can be judged. If it throws, the old text is put back and the same
                // error goes on, leaving the predictor as it was before the assignment.
                const std::string before = p.classType;
                p.classType = type;
                try {
                    p.Validate();
                } catch (...) {
                    p.classType = before;
                    throw;
                }
            },
            "What the labels were to the trainer: \"\" (not recorded), \"str\", \"int\", \"float\" or \"bool\"; "
            "kept in the predictor file.")
        .def_property(
            "feature_names", [](const Predictor& p) { return p.featureNames; },
            [](Predictor& p, const std::vector<std::string>& names) {
                // The check precedes the assignment, so a refused list leaves the old names in
                // place. For a predictor of 3 features a list of 2 is refused, while an empty list
                // is accepted and removes the names.
                if (!names.empty() && names.size() != p.Dimension())
                    throw py::value_error("the predictor takes " + std::to_string(p.Dimension()) +
                                          " feature names, not " + std::to_string(names.size()));
                p.featureNames = names;
            },
            "The names of the training data's features (empty: none); kept in the predictor file.")
        .def_property(
            "target_name", [](const Predictor& p) { return p.targetName; },
            [](Predictor& p, const std::string& name) { p.targetName = name; },
            "The name of the training data's target (\"\": none); kept in the predictor file.")
        .def_property_readonly("feature_mean", [](const Predictor& p) { return Vector(p.featureMean); })
        .def_property_readonly("feature_scale", [](const Predictor& p) { return Vector(p.featureScale); })
        .def_property_readonly("models", [](const Predictor& p) { return p.models; })
        .def_property_readonly("multiclass", [](const Predictor& p) { return p.multiclass; })
        .def_property_readonly("multinomial",
                               [](const Predictor& p) -> py::object {
                                   // For the other multiclass form the property is None instead of
                                   // a default-constructed model that could be mistaken for a
                                   // trained one.
                                   if (p.multiclass != Multiclass::Multinomial)
                                       return py::none();
                                   // Cast from an lvalue, the model is copied, so the Python
                                   // object stays usable after the predictor has been freed.
                                   return py::cast(p.multinomial);
                               })
        .def_property_readonly("width", [](const Predictor& p) { return p.width; })
        .def_property_readonly("dispersion", [](const Predictor& p) { return p.dispersion; })
        .def_property_readonly("feature_widths", [](const Predictor& p) { return Vector(p.featureWidths); })
        .def_property_readonly("width_search", [](const Predictor& p) { return p.widthSearch; })
        .def_property_readonly("searched_widths", [](const Predictor& p) { return Vector(p.searchedWidths); })
        .def_property_readonly("search_scores", [](const Predictor& p) { return Vector(p.searchScores); })
        .def_property_readonly("search_notes", [](const Predictor& p) { return p.searchNotes; })
        .def_property_readonly("warnings", [](const Predictor& p) { return p.warnings; })
        .def_property_readonly("centres", [](const Predictor& p) { return p.centres; })
        .def_property_readonly("kernel_bytes", [](const Predictor& p) { return p.kernelBytes; })
        .def_property_readonly("memory_budget", [](const Predictor& p) { return p.memoryBudget; })
        .def_property_readonly("dimension", &Predictor::Dimension)
        .def(
            "predict_regression",
            [](const Predictor& p, const Doubles& x, bool returnStd, const std::string& variance) -> py::object {
                // The checks go from the keyword to the task to the shape, and all of them run
                // before the result arrays are allocated.
                const VarianceForm form = varianceForm(variance);
                if (p.task != Task::Regression)
                    throw py::value_error("predict_regression needs a regression predictor");
                const std::size_t n = PredictionRows(p, x);
                // The lambda runs inside ValuesAndSpread without the GIL. It captures by
                // reference, which is enough because the call finishes before this binding
                // returns, and x.data() merely reads a pointer without touching a reference count.
                // stddev is null unless return_std was set.
                return ValuesAndSpread(n, returnStd, [&](double* mean, double* stddev) {
                    p.PredictRegression(x.data(), n, mean, stddev, form);
                });
            },
            py::arg("X"), py::arg("return_std") = false, py::arg("variance") = "augmented",
            "The predictive mean of each row of X, and with return_std its standard deviation: "
            "mean or (mean, std).")
        .def(
            "predict_poisson",
            [](const Predictor& p, const Doubles& x, bool returnStd,
               const std::optional<Doubles>& logExposure) -> py::object {
                if (p.task != Task::Poisson)
                    throw py::value_error("predict_poisson needs a poisson predictor");
                const std::size_t n = PredictionRows(p, x);
                // Null means that no exposure was given, the per-unit case. The length check needs
                // n, so it follows PredictionRows.
                const double* offsets = nullptr;
                if (logExposure) {
                    CheckTargets(*logExposure, static_cast<uint32_t>(n), "exposure");
                    offsets = logExposure->data();
                }
                return ValuesAndSpread(n, returnStd, [&](double* rate, double* stddev) {
                    p.PredictPoisson(x.data(), n, rate, stddev, offsets);
                });
            },
            py::arg("X"), py::arg("return_std") = false, py::arg("log_exposure") = py::none(),
            "The mean count of each row of X (at the exposure whose log is given, else per unit exposure), "
            "and with return_std the standard deviation of the predictive count: rate or (rate, std).")
        .def(
            "predict_log_rate",
            [](const Predictor& p, const Doubles& x, const std::optional<Doubles>& logExposure) {
                if (p.task != Task::Poisson)
                    throw py::value_error("predict_log_rate needs a poisson predictor");
                const std::size_t n = PredictionRows(p, x);
                const double* offsets = nullptr;
                if (logExposure) {
                    CheckTargets(*logExposure, static_cast<uint32_t>(n), "exposure");
                    offsets = logExposure->data();
                }
                // Both arrays are filled on every call, so this binding does not go through
                // ValuesAndSpread, where the second one is optional. The pointers are again taken
                // before the GIL is released.
                py::array_t<double> f(static_cast<py::ssize_t>(n));
                py::array_t<double> variance(static_cast<py::ssize_t>(n));
                double* fData = f.mutable_data();
                double* vData = variance.mutable_data();
                {
                    py::gil_scoped_release release;
                    FatalErrorsThrow guard;
                    p.PredictLogRate(x.data(), n, fData, vData, offsets);
                }
                return py::make_tuple(f, variance);
            },
            py::arg("X"), py::arg("log_exposure") = py::none(),
            "(f, variance): the log rate at the posterior mode and its posterior variance.")
        .def(
            "predict_classification",
            [](const Predictor& p, const Doubles& x, const std::string& variance) {
                const VarianceForm form = varianceForm(variance);
                if (p.task != Task::Classification)
                    throw py::value_error("predict_classification needs a classification predictor");
                const std::size_t n = PredictionRows(p, x);
                const std::size_t k = p.ClassCount();
                // The library fills this row by row: the probability of class c for row i is
                // element i * k + c. With 3 classes, the second row occupies elements 3 to 5. The
                // number of columns comes from ClassCount, in the order of the classes property.
                py::array_t<double> proba({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
                py::array_t<uint32_t> label(static_cast<py::ssize_t>(n));
                double* probaData = proba.mutable_data();
                uint32_t* labelData = label.mutable_data();
                {
                    py::gil_scoped_release release;
                    FatalErrorsThrow guard;
                    p.PredictClassification(x.data(), n, probaData, labelData, form);
                }
                return py::make_tuple(proba, label);
            },
            py::arg("X"), py::arg("variance") = "augmented",
            "(proba, label): the probability of each class (samples x classes) and the index of the most "
            "probable class of each row of X.")
        .def("validate", &Predictor::Validate)
        .def(
            "save",
            [](const Predictor& p, const std::string& path) {
                // The path is a C++ string by now, so writing needs no Python object and other
                // threads can run during the disk work. If Save throws, the GIL is retaken before
                // the error is translated.
                py::gil_scoped_release release;
                p.Save(path);
            },
            py::arg("path"), "Writes the predictor file (atomically).")
        .def_static(
            "load",
            [](const std::string& path) {
                // The predictor is read without the GIL and returned by value; its conversion to a
                // Python object happens after the lambda has ended, with the GIL held again.
                py::gil_scoped_release release;
                return Predictor::Load(path);
            },
            py::arg("path"), "Reads a predictor file, or a plain model file.")
        .def("to_string", &WriteText, "The predictor file's text.")
        .def_static("from_string", &ReadText, py::arg("text"), py::arg("name") = "<string>",
                    "The predictor of a predictor file's text; name is used in error messages.")
        .def(py::pickle([](const Predictor& p) { return WriteText(p); },
                        [](const std::string& text) { return ReadText(text, "<pickle>"); }));

    m.def(
        "thread_count", [] { return ThreadCount(); },
        "The threads the library uses (SetThreadCount, else SBK_THREADS, else every hardware thread).");
    m.def(
        "set_thread_count", [](unsigned count) { SetThreadCount(count); },
        py::arg("count"), "Makes the library use count threads; 0 returns to the default.");
    // A with block: the library calls that the Python thread makes inside it
    // use count threads, whatever other threads or set_thread_count do. The
    // C++ calls run on the thread that calls them, GIL released or not, so
    // the scope of that thread is theirs.
    struct ThreadScope {
        // Kept from construction so that the same object can be entered again after it has been
        // left, each time with this count.
        unsigned count;
        // Empty outside the with block and filled between __enter__ and __exit__. This makes it
        // both the owner of the active setting and the mark that the object is in use.
        std::optional<ThreadCountScope> scope;
    };
    py::class_<ThreadScope>(m, "thread_count_scope",
                            "with thread_count_scope(count): the library's calls made by this "
                            "Python thread use count threads (0: the library's setting); other "
                            "threads and thread_count() are left as they are.")
        .def(py::init([](unsigned count) {
                 // The limit is checked on construction, so a bad count raises SBKError before the
                 // with block begins. The limit itself is allowed, and so is 0.
                 if (count > maxThreadCount)
                     throw SBKerror("the thread count must be at most " +
                                    std::to_string(maxThreadCount) + ", not " +
                                    std::to_string(count));
                 // pybind11 takes ownership of the new object and deletes it with its Python
                 // counterpart. If that happens while the scope is still filled, the optional's
                 // destructor ends it.
                 return new ThreadScope{count, std::nullopt};
             }),
             py::arg("count"))
        .def("__enter__",
             [](ThreadScope& s) {
                 // Without this test, emplace would destroy the active scope before creating the
                 // next, and the first __exit__ would then end the setting while the outer block
                 // is still running. Nesting works with two separate objects.
                 if (s.scope)
                     throw SBKerror("a thread_count_scope is entered once at a time");
                 // Nothing is returned, so "with thread_count_scope(2) as s" binds s to None.
                 s.scope.emplace(s.count);
             })
        .def("__exit__", [](ThreadScope& s, py::args) {
            // Ends the scope whether the block finished normally or by an exception; the three
            // exception arguments from Python are accepted but not used. Resetting an empty
            // optional does nothing, so a stray call is harmless.
            s.scope.reset();
            // False tells Python not to swallow an exception raised inside the block.
            return false;
        });
    // Placed after the class definitions because these functions take FitSettings and return
    // Predictor; both types are registered by now.
    sbk::AddStatisticsBindings(m);
    m.def("fit_regression", &FitRegressionArrays, py::arg("X"), py::arg("y"), py::arg("settings"),
          py::arg("sample_weight") = py::none(),
          "Trains a regression predictor on X (samples x features) and y, with one weight per row or None.");
    m.def("fit_poisson", &FitPoissonArrays, py::arg("X"), py::arg("y"), py::arg("settings"),
          py::arg("sample_weight") = py::none(), py::arg("log_exposure") = py::none(),
          "Trains a poisson predictor on X and the counts y, with one weight per row or None and the log of "
          "each row's exposure or None.");
    m.def("fit_classification", &FitClassificationArrays, py::arg("X"), py::arg("labels"), py::arg("classes"),
          py::arg("settings"), py::arg("sample_weight") = py::none(),
          "Trains a classification predictor: labels[i] is the index into classes (one word each) of row i; "
          "sample_weight: one weight per row, or None.");
    m.def(
        "read_table",
        [](const std::string& path, const std::string& format, const std::string& target, bool header,
           uint32_t features, const std::string& columns, const std::string& drop, const std::string& delimiter) {
            ReadOptions options;
            options.format = format;
            options.target = target;
            options.header = header;
            options.columns = columns;
            options.drop = drop;
            options.delimiter = delimiter;
            options.modelDimension = features;
            // These give the options as a Python caller spells them, in keyword form. They need to
            // stay in step with the argument names declared below.
            options.names.header = "header=True";
            options.names.columns = "columns=";
            options.names.drop = "drop=";
            options.names.target = "target=";
            options.names.format = "format=";
            DataTable table;
            {
                py::gil_scoped_release release;
                // The table is declared outside the block so that it outlives the release; the
                // conversions to arrays, lists and a dictionary that follow need the GIL. An
                // SBKerror for an unreadable file leaves from here.
                table = ReadTableFile(path, options);
            }
            // The features are expected row by row, rows * dimension values in total. The copy
            // runs over the vector's length, so the two have to agree.
            py::array_t<double> x({static_cast<py::ssize_t>(table.rows), static_cast<py::ssize_t>(table.dimension)});
            std::copy(table.features.begin(), table.features.end(), x.mutable_data());
            // Numbers when every target is one (as the readers read numbers),
            // else the texts as written.
            py::object targets = py::none();
            if (table.hasTargets) {
                // The choice is made for the whole column: of the targets 1, 2 and n/a, the last
                // makes NumericTargets throw, and all three come back as texts. That SBKerror is
                // the answer to a question here, not a failure, so it stays inside; other
                // exceptions still pass through.
                bool numbers = true;
                std::vector<double> values;
                try {
                    values = NumericTargets(table);
                } catch (const SBKerror&) {
                    numbers = false;
                }
                // Both branches are wrapped in py::object because the conditional operator needs
                // one common type. Python gets a float64 array in the first case and the converted
                // texts in the second; without targets the value stays None.
                targets = numbers ? py::object(Vector(values)) : py::object(py::cast(table.targets));
            }
            py::dict result;
            result["X"] = x;
            result["targets"] = targets;
            result["format"] = table.format;
            result["feature_names"] = table.featureNames;
            result["target_name"] = table.targetName;
            return result;
        },
        py::arg("path"), py::arg("format") = "auto", py::arg("target") = "", py::arg("header") = false,
        py::arg("n_features") = 0, py::arg("columns") = "", py::arg("drop") = "", py::arg("delimiter") = "",
        "Reads a data file (the formats of sbk/readers): a dict with X (rows x features), targets (the "
        "numbers, else the texts as written; None without), format, feature_names and target_name.");
    m.def(
        "default_width_grid",
        [](const Doubles& x) {
            // As in the fits, the shape is checked first and the grid is computed without the GIL.
            // The vector lives outside the inner block because turning it into an array has to
            // wait until the GIL is back.
            const Shape shape = FeatureShape(x);
            std::vector<double> grid;
            {
                py::gil_scoped_release release;
                grid = DefaultWidthGrid(x.data(), shape.rows, shape.dimension);
            }
            return Vector(grid);
        },
        py::arg("X"), "The widths a search tries by default for these training features.");
}
