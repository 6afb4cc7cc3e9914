// The model file: SBKmodel::Write, Read, Save and Load.
//
// Format, version 1
// -----------------
// A text file of "\n"-terminated lines (every line, the last included, ends
// with "\n"; no carriage returns), fields separated by exactly one space, no
// leading or trailing spaces and no empty lines. The keys come in exactly
// this order, each exactly once:
//
//   sbk-model 1
//   task regression|classification|poisson
//   kernel gauss|laplace|poly|hpoly|cauchy|cubic|r|tps|bubble
//   width <number>                  kernel width, positive, its square a normal number
//   degree <number>                 1 unless the kernel is poly or hpoly, whose
//                                   degree is a whole number, 0 or more
//   dimension <uint>                features per sample
//   bias 0|1                        the bias basis function was kept
//   bias_weight <number>            its weight (written also when bias is 0)
//   bias_alpha <number>             its precision, positive; only when bias is 1
//   prior_mean <number>             optional: the constant the prior of f is
//                                   centred on; not 0, never for regression
//                                   (its absence is a prior mean of 0)
//   noise_precision <number>        beta; positive for regression, 0 for poisson
//   log_marginal_likelihood <number>
//   method <word>                   how it was trained, e.g. fast or em
//   iterations <uint>
//   converged 0|1
//   training_size <uint>            samples in the training set
//   linear_terms <L>                only when the model has linear terms (L > 0)
//   <feature> <alpha> <weight>      L lines
//   relevance_vectors <M>
//   <index> <alpha> <weight> <f_1> ... <f_dimension>      M lines
//   covariance <K>                                         K = M + L + bias
//   <K numbers>                                            K lines, row-major
//   end
//
// Linear term lines: the feature of the term x_feature (a <uint> from 1 to
// dimension, ascending from line to line), its precision alpha (positive)
// and its weight. A model without linear terms has neither the key nor the
// lines ("linear_terms 0" is refused: it is never written).
//
// Relevance vector lines: the position of the vector in the training set
// (an unsigned integer, or "-" on every line when the model does not know
// the positions), its precision alpha (positive), its weight, then its
// dimension features. The covariance is the posterior covariance of the
// weights over the basis functions in the order bias first (when kept),
// then the linear terms, then the relevance vectors in the order of their
// lines; it must be
// exactly symmetric with a non-negative diagonal, and positive
// semi-definite up to rounding: the Cholesky factorisation of the matrix
// plus 1e-8 times its largest diagonal entry on the diagonal succeeds.
// These are what prediction relies on: a model that breaks one would
// predict NaN or a negative variance, and is refused on reading.
//
// <uint> is a plain decimal integer from 0 to 4294967295 (no sign). A
// <number> is a finite decimal floating-point number as std::from_chars
// reads it in the general format ("-0", "0.1", "1e-300", "4.9e-324"; no
// leading "+", no hexadecimal, no inf or nan, nothing that overflows or
// underflows to zero). The writer gives every number in the shortest form
// that reads back to the same bits (std::to_chars), so a model read back
// predicts exactly what the written one did. Both directions are
// independent of the locale. <word> is one or more printable ASCII
// characters other than the space.
//
// Nothing may follow "end". Anything else -- a wrong first line, a
// version other than 1, a missing, unknown or out-of-order key, a bad
// number, a field too many or too few, a count that disagrees, a file cut
// short -- is refused with an SBKerror "<file>:<line>: <what was
// expected>"; a model whose parts disagree otherwise is refused with
// "<file>: <what is wrong>" (SBKmodel::Validate).
//
// A model block is the same lines, "sbk-model 1" to "end", inside a longer
// file (the predictor file embeds one per model): there the text after
// "end" belongs to the enclosing file, line numbers in messages count from
// the start of that file, and a block whose parts disagree is refused with
// "<file>:<line of its first line>: ...".
//
// Save writes the file under a temporary name in the destination's
// directory (the directory of the final target when the destination is a
// symbolic link, which is kept), flushes it to the disk and renames it over
// the destination, so the destination holds either the old model or the
// whole new one. An existing destination keeps its permission bits; a new
// one gets 0666 less the umask. A directory is refused; a device, a pipe or
// an open descriptor (/dev/stdout) is written directly.
#include "sbk/model/SBKmodel.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "sbk/base/AtomicFile.h"
#include "sbk/base/SBKerror.h"
#include "sbk/model/TextFormat.h"

namespace sbk {

using namespace textformat;

namespace {

const char* const kMagic = "sbk-model";
const uint32_t kVersion = 1;

// The header keys in file order.
const char* const kKeys[] = {"task",           "kernel",         "width",
                             "degree",         "dimension",      "bias",
                             "bias_weight",    "bias_alpha",     "prior_mean",
                             "noise_precision", "log_marginal_likelihood", "method",
                             "iterations",     "converged",      "training_size",
                             "linear_terms",   "relevance_vectors", "covariance",
                             "end"};

// ---------------------------------------------------------------------------
// Writing

bool isWord(const std::string& word)
{
    if (word.empty())
        return false;
    for (char c : word) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x21 || u > 0x7e)
            return false;
    }
    return true;
}

// The whole file as text; throws SBKerror for a model that cannot be
// written (Validate, or a method that is not a word).
std::string modelText(const SBKmodel& model)
{
    model.Validate();
    if (!isWord(model.method))
        throw SBKerror("the training method \"" + model.method +
                       "\" cannot be written: it must be one word of printable characters");

    std::string text;
    const uint32_t M = model.Count();
    const uint32_t K = model.BasisCount();
    const uint32_t L = model.LinearCount();
    const uint32_t o = (model.bias ? 1u : 0u) + L;
    text.reserve(512 + (static_cast<std::size_t>(M) * (model.dimension + 3) + static_cast<std::size_t>(K) * K) * 24);

    text += kMagic;
    text += ' ';
    appendUnsigned(text, kVersion);
    text += "\ntask ";
    text += TaskName(model.task);
    text += "\nkernel ";
    text += model.kernel.GetName();
    text += "\nwidth ";
    appendNumber(text, model.kernel.GetWidth());
    text += "\ndegree ";
    appendNumber(text, model.kernel.GetDegree());
    text += "\ndimension ";
    appendUnsigned(text, model.dimension);
    text += model.bias ? "\nbias 1" : "\nbias 0";
    text += "\nbias_weight ";
    appendNumber(text, model.biasWeight);
    if (model.bias) {
        text += "\nbias_alpha ";
        appendNumber(text, model.alphas[0]);
    }
    if (model.priorMean != 0.0) {
        text += "\nprior_mean ";
        appendNumber(text, model.priorMean);
    }
    text += "\nnoise_precision ";
    appendNumber(text, model.noisePrecision);
    text += "\nlog_marginal_likelihood ";
    appendNumber(text, model.logMarginalLikelihood);
    text += "\nmethod ";
    text += model.method;
    text += "\niterations ";
    appendUnsigned(text, model.iterations);
    text += model.converged ? "\nconverged 1" : "\nconverged 0";
    text += "\ntraining_size ";
    appendUnsigned(text, model.trainingSize);
    if (L > 0) {
        text += "\nlinear_terms ";
        appendUnsigned(text, L);
        for (uint32_t l = 0; l < L; ++l) {
            text += '\n';
            appendUnsigned(text, uint64_t(model.linearFeatures[l]) + 1);
            text += ' ';
            appendNumber(text, model.alphas[o - L + l]);
            text += ' ';
            appendNumber(text, model.linearWeights[l]);
        }
    }
    text += "\nrelevance_vectors ";
    appendUnsigned(text, M);
    text += '\n';
    const double* features = model.vectors.data();
    for (uint32_t m = 0; m < M; ++m) {
        if (model.indices.empty())
            text += '-';
        else
            appendUnsigned(text, model.indices[m]);
        text += ' ';
        appendNumber(text, model.alphas[o + m]);
        text += ' ';
        appendNumber(text, model.weights[m]);
        for (uint32_t j = 0; j < model.dimension; ++j) {
            text += ' ';
            appendNumber(text, *features++);
        }
        text += '\n';
    }
    text += "covariance ";
    appendUnsigned(text, K);
    text += '\n';
    const double* entry = model.covariance.data();
    for (uint32_t a = 0; a < K; ++a) {
        for (uint32_t b = 0; b < K; ++b) {
            if (b > 0)
                text += ' ';
            appendNumber(text, *entry++);
        }
        text += '\n';
    }
    text += "end\n";
    return text;
}

// ---------------------------------------------------------------------------
// Reading

// Characters per number field allowed on the data lines: generous for a
// number written by hand; the writer never needs more than 24.
const std::size_t kFieldLimit = 1024;

// Whether the kernels' scale 1 / width^2 is a finite, non-zero number.
bool usableWidth(double width)
{
    const double square = width * width;
    return std::isnormal(width) && std::isnormal(square) && std::isfinite(square);
}

// Entries of the largest variance (diagonal entry) by which the covariance
// may fall short of positive semi-definite: the rounding of a posterior
// covariance computed as the inverse of an ill-conditioned precision.
const double kSemidefiniteTolerance = 1e-8;

// "" when the symmetric K x K matrix c (row-major) is positive
// semi-definite within the tolerance: the Cholesky factorisation of
// c + t I, t the tolerance times the largest diagonal entry, finds a
// positive pivot in every row. Otherwise what fails, for the message.
std::string semidefiniteProblem(const std::vector<double>& c, uint64_t K)
{
    if (K == 0)
        return "";
    double largest = 0.0;
    for (uint64_t a = 0; a < K; ++a)
        largest = std::max(largest, c[a * K + a]);
    const double shift = largest > 0.0 ? kSemidefiniteTolerance * largest : std::numeric_limits<double>::min();
    std::vector<double> factor(c);  // the lower triangle becomes L
    for (uint64_t j = 0; j < K; ++j) {
        double pivot = factor[j * K + j] + shift;
        for (uint64_t k = 0; k < j; ++k)
            pivot -= factor[j * K + k] * factor[j * K + k];
        if (!(pivot > 0.0))
            return "its Cholesky factorisation breaks down at row " + std::to_string(j) +
                   " (a direction of negative variance)";
        const double root = std::sqrt(pivot);
        factor[j * K + j] = root;
        for (uint64_t i = j + 1; i < K; ++i) {
            double sum = factor[i * K + j];
            for (uint64_t k = 0; k < j; ++k)
                sum -= factor[i * K + k] * factor[j * K + k];
            factor[i * K + j] = sum / root;
        }
    }
    return "";
}

class Reader : public KeyedLineReader {
public:
    // A reader of a whole model file, or (block) of one model block inside
    // a longer file whose first lineNumber lines are already read.
    Reader(std::istream& in_, const std::string& name_, uint64_t lineNumber_ = 0, bool block_ = false)
        : KeyedLineReader(in_, name_, "model files", knownWords(), lineNumber_), block(block_)
    {
    }

    // The whole model file: the model's lines, nothing after "end", then
    // SBKmodel::Validate ("<file>: <what is wrong>").
    SBKmodel Read();
    // One model block: the model's lines up to "end", what follows left
    // unread, then SBKmodel::Validate ("<file>:<first line>: ..."). The
    // line number of "end" is left in lineNumber.
    SBKmodel ReadBlock();

private:
    static std::vector<std::string_view> knownWords()
    {
        std::vector<std::string_view> words(std::begin(kKeys), std::end(kKeys));
        words.push_back(kMagic);
        return words;
    }

    bool block = false;

    // The lines from "sbk-model 1" to "end".
    SBKmodel ReadLines();
    // The precision (positive) and the weight in fields 1 and 2 of a basis
    // function's line; what names it in messages.
    void AlphaAndWeight(const std::string& what, double& alpha, double& weight);
};

void Reader::AlphaAndWeight(const std::string& what, double& alpha, double& weight)
{
    std::string problem = parseNumber(fields[1], alpha);
    if (!problem.empty())
        Fail("expected the precision (alpha) of " + what + ": " + problem);
    if (!(alpha > 0.0))
        Fail("the precision (alpha) of " + what + " must be positive");
    problem = parseNumber(fields[2], weight);
    if (!problem.empty())
        Fail("expected the weight of " + what + ": " + problem);
}

SBKmodel Reader::ReadLines()
{
    if (in.rdbuf() == nullptr || !in)
        throw SBKerror(name + ": cannot read the model: the stream is not readable");

    SBKmodel model;

    // The first line: the format and its version.
    const char* const firstLine = block ? "expected \"sbk-model 1\" (the first line of a model block)"
                                        : "expected \"sbk-model 1\" (the first line of a model file)";
    Next("\"sbk-model 1\"", kHeaderLineLimit);
    if (fields[0] != kMagic || fields.size() != 2)
        Fail(firstLine);
    {
        uint32_t version = 0;
        // The version is written one way only: "01" is no version 1.
        if (!parseUnsigned(fields[1], version).empty() || fields[1] != std::to_string(version))
            Fail(firstLine);
        if (version != kVersion)
            Fail("unsupported model file version " + std::to_string(version) + " (this build reads version " +
                 std::to_string(kVersion) + ")");
    }

    {
        const std::string_view task = Key("task", "regression|classification|poisson");
        if (task == "regression")
            model.task = Task::Regression;
        else if (task == "classification")
            model.task = Task::Classification;
        else if (task == "poisson")
            model.task = Task::Poisson;
        else
            Fail("expected \"task regression\", \"task classification\" or \"task poisson\"");
    }

    // The kernel, checked by KernelFunction as each of its parts is read.
    std::string kernelName;
    {
        std::string names;
        for (const std::string& n : KernelFunction::Names())
            names += (names.empty() ? "" : "|") + n;
        kernelName = std::string(Key("kernel", names.c_str()));
        try {
            model.kernel = KernelFunction(kernelName, 1.0);
        } catch (const SBKerror& e) {
            Fail(e.what());
        }
    }
    const double width = KeyNumber("width");
    try {
        model.kernel = KernelFunction(kernelName, width);
    } catch (const SBKerror& e) {
        Fail(e.what());
    }
    // The kernels scale by 1 / width^2: a width whose square is no normal
    // number makes that scale infinite or zero, and every prediction NaN
    // or meaningless.
    if (!usableWidth(width))
        Fail("the kernel width " + numberText(width) + " is out of range: its square must be a normal number "
             "(from about 1.5e-154 to 1.3e154)");
    const double degree = KeyNumber("degree");
    try {
        model.kernel = KernelFunction(kernelName, width, degree);
    } catch (const SBKerror& e) {
        Fail(e.what());
    }
    // The base of poly and hpoly (a scaled dot product, plus 1 for poly) is
    // negative for some samples: only a whole, non-negative power of it is
    // defined for every sample.
    if (KernelFunction::TakesDegree(kernelName) && !(degree >= 0.0 && std::floor(degree) == degree))
        Fail("the " + kernelName + " kernel needs a whole, non-negative degree, not " + numberText(degree) +
             " (a fractional power of a negative dot product is not a number)");

    model.dimension = KeyUnsigned("dimension");
    model.bias = KeyFlag("bias");
    model.biasWeight = KeyNumber("bias_weight");
    if (model.bias) {
        const double alpha = KeyNumber("bias_alpha");
        if (!(alpha > 0.0))
            Fail("the bias precision (alpha) must be positive");
        model.alphas.push_back(alpha);
    }
    if (NextKeyIs("prior_mean")) {
        model.priorMean = KeyNumber("prior_mean");
        // Written one way only: a prior mean of 0 has no line.
        if (model.priorMean == 0.0)
            Fail("a prior mean of 0 is written as no prior_mean line");
        if (model.task == Task::Regression)
            Fail("a regression model has no prior mean (its bias and the targets' scaling centre it)");
    }
    model.noisePrecision = KeyNumber("noise_precision");
    if (model.task == Task::Regression && !(model.noisePrecision > 0.0))
        Fail("the noise precision of a regression model must be positive");
    if (model.task == Task::Poisson && model.noisePrecision != 0.0)
        Fail("the noise precision of a poisson model must be 0");
    model.logMarginalLikelihood = KeyNumber("log_marginal_likelihood");
    {
        const std::string_view method = Key("method", "<word>");
        if (!isWord(std::string(method)))
            Fail("expected \"method <word>\": " + quoted(method) + " is not a word of printable characters");
        model.method = std::string(method);
    }
    model.iterations = KeyUnsigned("iterations");
    model.converged = KeyFlag("converged");
    model.trainingSize = KeyUnsigned("training_size");

    // The linear terms, when the model has them.
    if (NextKeyIs("linear_terms")) {
        const uint32_t L = KeyUnsigned("linear_terms", "<L>");
        if (L == 0)
            Fail("expected \"linear_terms <L>\" with L at least 1 (a model without linear terms has no such line)");
        if (L > model.dimension)
            Fail("linear_terms " + std::to_string(L) + " is more than the " + std::to_string(model.dimension) +
                 " features (one term per feature at most)");
        const std::string termLine = "\"<feature> <alpha> <weight>\"";
        for (uint32_t l = 0; l < L; ++l) {
            if (in.rdbuf()->sgetc() == std::char_traits<char>::eof()) {
                ++lineNumber;
                Fail("cut short: expected " + std::to_string(L) + " linear term lines, found " + std::to_string(l));
            }
            Next(termLine, 3 * (kFieldLimit + 1));
            if (fields.size() != 3)
                Fail("expected " + termLine + " (3 fields), found " + std::to_string(fields.size()) +
                     (fields.size() == 1 ? " field" : " fields"));
            uint32_t feature = 0;
            std::string problem = parseUnsigned(fields[0], feature);
            if (!problem.empty())
                Fail("expected the feature of linear term " + std::to_string(l) + ": " + problem);
            if (feature < 1 || feature > model.dimension)
                Fail("the feature of linear term " + std::to_string(l) + " is " + std::to_string(feature) +
                     ", not from 1 to the dimension " + std::to_string(model.dimension));
            if (l > 0 && !(model.linearFeatures.back() + 1 < feature))
                Fail("the features of the linear terms must ascend: feature " + std::to_string(feature) +
                     " after feature " + std::to_string(model.linearFeatures.back() + 1));
            model.linearFeatures.push_back(feature - 1);
            double alpha = 0.0, weight = 0.0;
            AlphaAndWeight("linear term " + std::to_string(l), alpha, weight);
            model.alphas.push_back(alpha);
            model.linearWeights.push_back(weight);
        }
    }

    // The counts, guarded before anything is read for them; nothing is
    // reserved from them: the vectors grow as the lines come.
    const uint32_t M = KeyUnsigned("relevance_vectors", "<M>");
    const uint64_t o = (model.bias ? 1 : 0) + uint64_t(model.linearWeights.size());
    const uint64_t K = M + o;
    const uint64_t dimension = model.dimension;
    const uint64_t maxNumbers = model.vectors.max_size();
    if (K > UINT32_MAX)
        Fail("relevance_vectors " + std::to_string(M) + " is too many: with the bias, a model holds at most " +
             std::to_string(UINT32_MAX - 1u));
    if (M > 0 && dimension == 0)
        Fail("relevance_vectors " + std::to_string(M) + " with dimension 0: a relevance vector needs a feature");
    if ((dimension > 0 && M > maxNumbers / dimension) || K > maxNumbers / (K == 0 ? 1 : K))
        Fail("relevance_vectors " + std::to_string(M) + " with dimension " + std::to_string(dimension) +
             " is too large: it would need more numbers than memory can hold");

    const uint64_t fieldCount = 3 + dimension;
    const std::size_t vectorLineLimit =
        static_cast<std::size_t>(fieldCount > std::numeric_limits<std::size_t>::max() / (kFieldLimit + 1)
                                     ? std::numeric_limits<std::size_t>::max()
                                     : fieldCount * (kFieldLimit + 1));
    const std::string vectorLine =
        "\"<index> <alpha> <weight>\" and " + std::to_string(dimension) + (dimension == 1 ? " feature" : " features");
    bool withIndices = true;
    for (uint64_t m = 0; m < M; ++m) {
        {
            // Cut short: say how many lines the header promised.
            const int c = in.rdbuf()->sgetc();
            if (c == std::char_traits<char>::eof()) {
                ++lineNumber;
                Fail("cut short: expected " + std::to_string(M) + " relevance vector lines, found " +
                     std::to_string(m));
            }
        }
        Next(vectorLine, vectorLineLimit);
        if (fields.size() != fieldCount)
            Fail("expected " + vectorLine + " (" + std::to_string(fieldCount) + " fields), found " +
                 std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields"));
        if (fields[0] == "-") {
            if (m > 0 && withIndices)
                Fail("expected a training index as on the lines above, found \"-\"");
            withIndices = false;
        } else {
            if (m > 0 && !withIndices)
                Fail("expected \"-\" as on the lines above (all indices or none), found " + quoted(fields[0]));
            uint32_t index = 0;
            const std::string problem = parseUnsigned(fields[0], index);
            if (!problem.empty())
                Fail("expected a training index or \"-\": " + problem);
            model.indices.push_back(index);
        }
        double alpha = 0.0, weight = 0.0;
        AlphaAndWeight("relevance vector " + std::to_string(m), alpha, weight);
        model.alphas.push_back(alpha);
        model.weights.push_back(weight);
        for (uint64_t j = 0; j < dimension; ++j) {
            double feature = 0.0;
            const std::string problem = parseNumber(fields[3 + j], feature);
            if (!problem.empty())
                Fail("expected feature " + std::to_string(j + 1) + " of relevance vector " + std::to_string(m) + ": " +
                     problem);
            model.vectors.push_back(feature);
        }
    }

    const uint64_t covarianceLine = lineNumber + 1;
    {
        const std::string expected = "covariance " + std::to_string(K);
        const uint32_t declared = KeyUnsigned("covariance", "<K>");
        if (declared != K)
            Fail("expected \"" + expected + "\" (" + std::to_string(M) + " relevance vectors" +
                 (model.linearWeights.empty() ? ""
                                              : " plus " + std::to_string(model.linearWeights.size()) +
                                                    " linear terms") +
                 (model.bias ? " plus the bias" : "") + "), found \"covariance " + std::to_string(declared) + "\"");
    }
    const std::size_t rowLineLimit = static_cast<std::size_t>(
        K > std::numeric_limits<std::size_t>::max() / (kFieldLimit + 1) ? std::numeric_limits<std::size_t>::max()
                                                                        : K * (kFieldLimit + 1));
    const std::string rowLine = std::to_string(K) + (K == 1 ? " covariance number" : " covariance numbers");
    for (uint64_t a = 0; a < K; ++a) {
        if (in.rdbuf()->sgetc() == std::char_traits<char>::eof()) {
            ++lineNumber;
            Fail("cut short: expected " + std::to_string(K) + " covariance lines, found " + std::to_string(a));
        }
        Next(rowLine, rowLineLimit);
        if (fields.size() != K)
            Fail("expected " + rowLine + " (row " + std::to_string(a) + "), found " + std::to_string(fields.size()) +
                 (fields.size() == 1 ? " field" : " fields"));
        for (uint64_t b = 0; b < K; ++b) {
            double value = 0.0;
            const std::string problem = parseNumber(fields[b], value);
            if (!problem.empty())
                Fail("expected covariance entry (" + std::to_string(a) + ", " + std::to_string(b) + "): " + problem);
            if (b < a && !(value == model.covariance[b * K + a]))
                Fail("the covariance is not symmetric: entry (" + std::to_string(a) + ", " + std::to_string(b) +
                     ") is " + quoted(fields[b]) + " but entry (" + std::to_string(b) + ", " + std::to_string(a) +
                     ") is different");
            if (b == a && value < 0.0)
                Fail("covariance entry (" + std::to_string(a) + ", " + std::to_string(a) +
                     ") on the diagonal must not be negative");
            model.covariance.push_back(value);
        }
    }
    {
        const std::string problem = semidefiniteProblem(model.covariance, K);
        if (!problem.empty()) {
            lineNumber = covarianceLine;
            Fail("the covariance is not positive semi-definite: " + problem +
                 " (a predictive variance would come out negative)");
        }
    }

    Next("\"end\"", kHeaderLineLimit);
    if (fields[0] != "end") {
        if (IsKey(fields[0]))
            Fail("expected \"end\", found key " + quoted(fields[0]) + " out of place");
        Fail("expected \"end\", found " + quoted(line));
    }
    if (fields.size() > 1)
        Fail("expected \"end\", found an extra field " + quoted(fields[1]));
    return model;
}

SBKmodel Reader::Read()
{
    SBKmodel model = ReadLines();
    NoMoreInput();
    try {
        model.Validate();
    } catch (const SBKerror& e) {
        throw SBKerror(name + ": " + e.what());
    }
    return model;
}

SBKmodel Reader::ReadBlock()
{
    const uint64_t first = lineNumber + 1;
    SBKmodel model = ReadLines();
    try {
        model.Validate();
    } catch (const SBKerror& e) {
        throw SBKerror(name + ":" + std::to_string(first) + ": the model block that begins here is inconsistent: " +
                       e.what());
    }
    return model;
}

} // namespace

namespace textformat {

SBKmodel ReadModelBlock(std::istream& in, const std::string& name, uint64_t& lineNumber)
{
    Reader reader(in, name, lineNumber, true);
    SBKmodel model = reader.ReadBlock();
    lineNumber = reader.LineNumber();
    return model;
}

} // namespace textformat

void SBKmodel::Write(std::ostream& out) const
{
    writeText(out, modelText(*this), "model");
}

SBKmodel SBKmodel::Read(std::istream& in, const std::string& name)
{
    return Reader(in, name).Read();
}

void SBKmodel::Save(const std::string& path) const
{
    saveText(path, modelText(*this), "model file");
}

SBKmodel SBKmodel::Load(const std::string& path)
{
    std::ifstream in;
    openText(in, path, "model file");
    return Read(in, path);
}

} // namespace sbk
