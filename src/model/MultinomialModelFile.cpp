// The multinomial model file: MultinomialModel::Write, Read, Save and Load.
//
// Format, version 1: the conventions of the model file (ModelFile.cpp):
// "\n"-terminated lines, fields separated by one space, numbers in their
// shortest round-trip form, keys in exactly this order, each once:
//
//   sbk-model 1
//   task multinomial
//   kernel <name>                   as in the model file
//   width <number>
//   degree <number>
//   dimension <uint>                features per sample, at least 1
//   classes <uint>                  K, at least 2
//   bias 0|1
//   bias_weights <K numbers>        its weight in each class (0 when bias is 0)
//   bias_alpha <number>             its precision, positive; only when bias is 1
//   log_marginal_likelihood <number>
//   method <word>
//   iterations <uint>
//   converged 0|1
//   training_size <uint>
//   relevance_vectors <M>
//   <index> <alpha> <w_1> ... <w_K> <f_1> ... <f_dimension>   M lines
//   covariances <B>                 B = M + bias, then K blocks:
//   <B numbers>                     K x B lines: class 1's rows, class 2's, ...
//   end
//
// The second line tells this file from a model file of one output
// ("task regression" or "task classification"), whose reader refuses it
// there. A relevance vector's index is its position in the training set
// or "-" on every line. Each covariance block is exactly symmetric with a
// non-negative diagonal. Anything else is refused with an SBKerror
// "<file>:<line>: <what was expected>", a model whose parts disagree with
// "<file>: <what is wrong>".
#include "sbk/model/MultinomialModel.h"

#include <cmath>
#include <fstream>
#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/model/TextFormat.h"

namespace sbk {

using namespace textformat;

namespace {

const char* const kMagic = "sbk-model";
// These are listed in file order and passed to the base reader by knownWords. Writing and reading
// spell the keys out again as literals, so a new or renamed key has to change in modelText, in
// Reader::Read and here.
const char* const kKeys[] = {"task",       "kernel",       "width",
                             "degree",     "dimension",    "classes",
                             "bias",       "bias_weights", "bias_alpha",
                             "log_marginal_likelihood",    "method",
                             "iterations", "converged",    "training_size",
                             "relevance_vectors",          "covariances",
                             "end"};
// Characters per number field, as the model file allows.
const std::size_t kFieldLimit = 1024;

// Bytes from 0x21 to 0x7e are accepted, which leaves out the space, control characters and
// everything beyond ASCII. A space or line break inside the method would split its field or line.
// Writer and reader share this test, so a method that can be written also passes when it is read
// back.
bool isWord(const std::string& word)
{
    if (word.empty())
        return false;
    for (char c : word)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
            return false;
    return true;
}

// The whole text is built in memory before Write or Save passes it on, so a model that fails
// validation throws before any output starts. Validation also comes first because the loops below
// index the vectors by M, B and K without further checks.
std::string modelText(const MultinomialModel& model)
{
    model.Validate();
    // An empty method is refused as well, so a default-constructed model needs its method set
    // before it can be written.
    if (!isWord(model.method))
        throw SBKerror("the training method \"" + model.method +
                       "\" cannot be written: it must be one word of printable characters");
    const uint32_t M = model.Count();
    const uint32_t B = model.BasisCount();
    const uint32_t K = model.classes;
    const uint32_t o = model.bias ? 1u : 0u;
    std::string text = std::string(kMagic) + " 1\ntask multinomial\nkernel " + model.kernel.GetName();
    text += "\nwidth ";
    appendNumber(text, model.kernel.GetWidth());
    text += "\ndegree ";
    appendNumber(text, model.kernel.GetDegree());
    text += "\ndimension ";
    appendUnsigned(text, model.dimension);
    text += "\nclasses ";
    appendUnsigned(text, K);
    text += model.bias ? "\nbias 1" : "\nbias 0";
    text += "\nbias_weights";
    for (double v : model.biasWeights) {
        text += ' ';
        appendNumber(text, v);
    }
    // alphas[0] is the bias precision only when the bias is kept. Otherwise it belongs to the
    // first relevance vector and is written on that vector's line.
    if (model.bias) {
        text += "\nbias_alpha ";
        appendNumber(text, model.alphas[0]);
    }
    text += "\nlog_marginal_likelihood ";
    appendNumber(text, model.logMarginalLikelihood);
    text += "\nmethod " + model.method;
    text += "\niterations ";
    appendUnsigned(text, model.iterations);
    text += model.converged ? "\nconverged 1" : "\nconverged 0";
    text += "\ntraining_size ";
    appendUnsigned(text, model.trainingSize);
    text += "\nrelevance_vectors ";
    appendUnsigned(text, M);
    text += '\n';
    for (uint32_t m = 0; m < M; ++m) {
        // The choice depends on the whole list, so either every line gets an index or every line
        // gets "-", as the reader demands.
        if (model.indices.empty())
            text += '-';
        else
            appendUnsigned(text, model.indices[m]);
        text += ' ';
        // The offset o skips the bias precision, which already has a line of its own in the
        // header.
        appendNumber(text, model.alphas[o + m]);
        for (uint32_t k = 0; k < K; ++k) {
            text += ' ';
            appendNumber(text, model.weights[static_cast<std::size_t>(m) * K + k]);
        }
        for (uint32_t j = 0; j < model.dimension; ++j) {
            text += ' ';
            appendNumber(text, model.vectors[static_cast<std::size_t>(m) * model.dimension + j]);
        }
        text += '\n';
    }
    text += "covariances ";
    appendUnsigned(text, B);
    text += '\n';
    // Memory and file share one order (class, row, column), so a single pointer can walk through
    // all K * B * B numbers. The row count is computed in 64 bits because the product of two
    // 32-bit counts could wrap.
    const double* entry = model.covariances.data();
    for (uint64_t row = 0; row < static_cast<uint64_t>(K) * B; ++row) {
        for (uint32_t b = 0; b < B; ++b) {
            if (b > 0)
                text += ' ';
            appendNumber(text, *entry++);
        }
        text += '\n';
    }
    text += "end\n";
    return text;
}

class Reader : public KeyedLineReader {
public:
    // For a model that is a file of its own: block stays false, so Read insists that nothing
    // follows "end".
    Reader(std::istream& in_, const std::string& name_)
        : KeyedLineReader(in_, name_, "multinomial model files", knownWords())
    {
    }
    // A block of a longer file whose line lineNumber_ came before it: what
    // follows its "end" is left unread.
    Reader(std::istream& in_, const std::string& name_, uint64_t lineNumber_)
        : KeyedLineReader(in_, name_, "multinomial model files", knownWords(), lineNumber_), block(true)
    {
    }
    MultinomialModel Read();

private:
    // Static because the constructors call it to build an argument for the base class, before this
    // object's own members exist.
    static std::vector<std::string_view> knownWords()
    {
        std::vector<std::string_view> words(std::begin(kKeys), std::end(kKeys));
        words.push_back(kMagic);
        return words;
    }
    // Fails unless the next line can be read (the file is not cut short
    // before the count of lines the header promised).
    void More(const char* what, uint64_t expected, uint64_t found)
    {
        // sgetc looks at the next character without consuming it, so the following Next still gets
        // the full line. The line number is raised first so that the message names the line that
        // should have been there, not the last one read.
        if (in.rdbuf()->sgetc() == std::char_traits<char>::eof()) {
            ++lineNumber;
            Fail("cut short: expected " + std::to_string(expected) + " " + what + " lines, found " +
                 std::to_string(found));
        }
    }
    // parseNumber reports success with an empty string. The index is not checked here, so callers
    // compare fields.size() with the expected count before they ask for a field.
    double Field(std::size_t i, const std::string& what)
    {
        double value = 0.0;
        const std::string problem = parseNumber(fields[i], value);
        if (!problem.empty())
            Fail("expected " + what + ": " + problem);
        return value;
    }

    // Decides two things at the end of Read: whether further input is an error, and how an
    // inconsistent model is reported.
    bool block = false;
};

// Lines are consumed strictly in file order, and each value is checked while its line is the
// current one, so that Fail can name it. Later steps rely on earlier ones: K and D set the width
// of a vector line, and M and the bias flag set the size of the covariance blocks. Validate then
// checks the assembled model as a whole.
MultinomialModel Reader::Read()
{
    // The buffer pointer is tested as well as the stream state because More dereferences it
    // directly.
    if (in.rdbuf() == nullptr || !in)
        throw SBKerror(name + ": cannot read the model: the stream is not readable");
    MultinomialModel model;
    const uint64_t first = lineNumber + 1;
    Next("\"sbk-model 1\"", kHeaderLineLimit);
    if (fields.size() != 2 || fields[0] != kMagic)
        Fail("expected \"sbk-model 1\" (the first line of a model file)");
    if (fields[1] != "1")
        Fail("unsupported model file version " + quoted(fields[1]) + " (this build reads version 1)");
    {
        const std::string_view task = Key("task", "multinomial");
        if (task != "multinomial")
            Fail("expected \"task multinomial\", found \"task " + std::string(task) +
                 "\": a model of one output is read by SBKmodel::Load");
    }
    // The kernel, checked as each of its parts is read, so that a message
    // names the line of the part at fault.
    const std::string kernelName(Key("kernel", "<name>"));
    try {
        model.kernel = KernelFunction(kernelName, 1.0);
    } catch (const SBKerror& e) {
        Fail(e.what());
    }
    const double width = KeyNumber("width");
    try {
        model.kernel = KernelFunction(kernelName, width);
    } catch (const SBKerror& e) {
        Fail(e.what());
    }
    // The width itself may be finite while its square is not usable: 1e-200 squares to 0 and 1e200
    // to infinity, and both are refused.
    if (!(std::isnormal(width * width) && std::isfinite(width * width)))
        Fail("the kernel width " + numberText(width) + " is out of range: its square must be a normal number");
    const double degree = KeyNumber("degree");
    try {
        model.kernel = KernelFunction(kernelName, width, degree);
    } catch (const SBKerror& e) {
        Fail(e.what());
    }
    // Only kernels that take a degree are held to this: 3 passes, while 2.5 and -1 are refused.
    if (KernelFunction::TakesDegree(kernelName) && !(degree >= 0.0 && std::floor(degree) == degree))
        Fail("the " + kernelName + " kernel needs a whole, non-negative degree, not " + numberText(degree));
    model.dimension = KeyUnsigned("dimension");
    if (model.dimension == 0)
        Fail("the dimension must be 1 or more");
    model.classes = KeyUnsigned("classes");
    if (model.classes < 2)
        Fail("a multinomial model needs 2 classes or more");
    const uint64_t K = model.classes;
    model.bias = KeyFlag("bias");
    // The permitted length of the next line grows with K, so K is bounded before that length is
    // computed.
    if (K > kHeaderLineLimit)
        Fail("classes " + std::to_string(K) + " is too many for the bias_weights line");
    // Each weight is allowed kFieldLimit characters plus a space, and the 16 extra cover the key
    // itself: for 3 classes, 3 * 1025 + 16 = 3091. The key occupies field 0, so the weight of
    // class k is field 1 + k.
    KeyLine("bias_weights", std::to_string(K) + " numbers", K, K, static_cast<std::size_t>(K * (kFieldLimit + 1) + 16));
    for (uint64_t k = 0; k < K; ++k)
        model.biasWeights.push_back(Field(1 + k, "the bias weight of class " + std::to_string(k)));
    // This push has to come before the vector lines are read: alphas lists the bias first, and the
    // vectors' precisions are appended behind it.
    if (model.bias) {
        const double alpha = KeyNumber("bias_alpha");
        if (!(alpha > 0.0))
            Fail("the bias precision (alpha) must be positive");
        model.alphas.push_back(alpha);
    }
    model.logMarginalLikelihood = KeyNumber("log_marginal_likelihood");
    {
        const std::string method(Key("method", "<word>"));
        if (!isWord(method))
            Fail("expected \"method <word>\": " + quoted(method) + " is not a word of printable characters");
        model.method = method;
    }
    model.iterations = KeyUnsigned("iterations");
    model.converged = KeyFlag("converged");
    model.trainingSize = KeyUnsigned("training_size");

    const uint64_t M = KeyUnsigned("relevance_vectors", "<M>");
    const uint64_t D = model.dimension;
    // B is derived from M and the bias flag, and the file's own count is later compared with it. M
    // = 0 is not refused at this point; B is then 1 with the bias and 0 without.
    const uint64_t B = M + (model.bias ? 1 : 0);
    const uint64_t limit = model.vectors.max_size() / 4;
    if (M * D > limit || M * K > limit || K * B * B > limit || B > UINT32_MAX)
        Fail("relevance_vectors " + std::to_string(M) + " is too large: it would need more numbers than memory can hold");
    // With 3 classes and 2 features a line has 7 fields: the index in 0, alpha in 1, the weights
    // in 2 to 4 and the features in 5 and 6.
    const uint64_t fieldCount = 2 + K + D;
    const std::string vectorLine = "\"<index> <alpha>\", " + std::to_string(K) + " weights and " +
                                   std::to_string(D) + (D == 1 ? " feature" : " features");
    // The first vector line settles this flag and later lines must agree with it. As a result
    // indices ends up either empty or with M entries, the two cases Validate accepts.
    bool withIndices = true;
    for (uint64_t m = 0; m < M; ++m) {
        More("relevance vector", M, m);
        Next(vectorLine, static_cast<std::size_t>(fieldCount * (kFieldLimit + 1)));
        if (fields.size() != fieldCount)
            Fail("expected " + vectorLine + " (" + std::to_string(fieldCount) + " fields), found " +
                 std::to_string(fields.size()));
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
        const double alpha = Field(1, "the precision (alpha) of relevance vector " + std::to_string(m));
        // Written as a negated "greater than" so that NaN would fail it too, along with 0 and
        // negative numbers.
        if (!(alpha > 0.0))
            Fail("the precision (alpha) of relevance vector " + std::to_string(m) + " must be positive");
        model.alphas.push_back(alpha);
        for (uint64_t k = 0; k < K; ++k)
            model.weights.push_back(
                Field(2 + k, "weight " + std::to_string(k + 1) + " of relevance vector " + std::to_string(m)));
        // Features follow the K weights, hence the offset 2 + K. Messages count weights and
        // features from 1, but vectors and classes from 0.
        for (uint64_t j = 0; j < D; ++j)
            model.vectors.push_back(
                Field(2 + K + j, "feature " + std::to_string(j + 1) + " of relevance vector " + std::to_string(m)));
    }
    {
        const uint32_t declared = KeyUnsigned("covariances", "<B>");
        if (declared != B)
            Fail("expected \"covariances " + std::to_string(B) + "\" (" + std::to_string(M) + " relevance vectors" +
                 (model.bias ? " plus the bias" : "") + "), found \"covariances " + std::to_string(declared) + "\"");
    }
    const std::string rowLine = std::to_string(B) + (B == 1 ? " covariance number" : " covariance numbers");
    // Rows of all classes run through one counter: the class is row / B and the row inside its
    // block is row % B. With B = 3, row 7 is row 1 of class 2, whose block starts at 2 * 9 = 18.
    // When B is 0 the loop does not run, so nothing is divided by 0.
    for (uint64_t row = 0; row < K * B; ++row) {
        More("covariance", K * B, row);
        Next(rowLine, static_cast<std::size_t>((B + 1) * (kFieldLimit + 1)));
        if (fields.size() != B)
            Fail("expected " + rowLine + " (row " + std::to_string(row % B) + " of class " +
                 std::to_string(row / B) + "), found " + std::to_string(fields.size()) + " fields");
        const uint64_t a = row % B;
        const std::size_t blockStart = static_cast<std::size_t>((row / B) * B * B);
        for (uint64_t b = 0; b < B; ++b) {
            const double value = Field(b, "covariance entry (" + std::to_string(a) + ", " + std::to_string(b) +
                                              ") of class " + std::to_string(row / B));
            // The mirrored entry (b, a) sits in an earlier row of the same block, so it has
            // already been stored. Continuing with B = 3 and row 7, entry (1, 0) is compared with
            // element 18 + 0 * 3 + 1 = 19. This works only because values are appended in strict
            // row-major order. The match must be exact, as in Validate.
            if (b < a && !(value == model.covariances[blockStart + b * B + a]))
                Fail("the covariance of class " + std::to_string(row / B) + " is not symmetric at entry (" +
                     std::to_string(a) + ", " + std::to_string(b) + ")");
            if (b == a && value < 0.0)
                Fail("covariance entry (" + std::to_string(a) + ", " + std::to_string(a) + ") of class " +
                     std::to_string(row / B) + " on the diagonal must not be negative");
            model.covariances.push_back(value);
        }
    }
    Next("\"end\"", kHeaderLineLimit);
    if (fields[0] != "end" || fields.size() != 1)
        Fail("expected \"end\", found " + quoted(line));
    // Text after a block belongs to the enclosing file, so only a standalone model must end here.
    if (!block)
        NoMoreInput();
    // This covers what the line checks do not, such as a nonzero bias weight in a model without
    // the bias. Such a fault concerns the parts together, so the message carries the file name
    // alone, or for a block the line where it begins.
    try {
        model.Validate();
    } catch (const SBKerror& e) {
        if (block)
            throw SBKerror(name + ":" + std::to_string(first) +
                           ": the multinomial model block that begins here is inconsistent: " + e.what());
        throw SBKerror(name + ": " + e.what());
    }
    return model;
}

} // namespace

namespace textformat {

// lineNumber goes in as the last line already read and comes out as the last line of this block,
// so the caller can go on counting. If reading throws, it keeps its old value.
MultinomialModel ReadMultinomialBlock(std::istream& in, const std::string& name, uint64_t& lineNumber)
{
    Reader reader(in, name, lineNumber);
    MultinomialModel model = reader.Read();
    lineNumber = reader.LineNumber();
    return model;
}

} // namespace textformat

// The text is complete before writeText is called, so a model that modelText refuses never reaches
// the stream.
void MultinomialModel::Write(std::ostream& out) const
{
    writeText(out, modelText(*this), "model");
}

// The name is used only to label error messages, and input left over after "end" is refused.
MultinomialModel MultinomialModel::Read(std::istream& in, const std::string& name)
{
    return Reader(in, name).Read();
}

// As in Write, the text is produced first, so an invalid model throws before saveText is given the
// path.
void MultinomialModel::Save(const std::string& path) const
{
    saveText(path, modelText(*this), "model file");
}

// The path doubles as the name in messages, so parse errors point to the file that was opened.
MultinomialModel MultinomialModel::Load(const std::string& path)
{
    std::ifstream in;
    openText(in, path, "model file");
    return Read(in, path);
}

} // namespace sbk
