// The predictor file: Predictor::Write, Read, Save and Load.
//
// Format, versions 1 and 2
// -------------------------
// A text file of "\n"-terminated lines (every line, the last included, ends
// with "\n"; no carriage returns), fields separated by exactly one space, no
// leading or trailing spaces and no empty lines. The keys come in exactly
// this order:
//
//   sbk-predictor 1|2
//   task regression|classification|poisson   a name of the task table (TaskTable.h)
//   classes <K> <label_1> ... <label_K>   classification only; K >= 2
//   class_type str|int|float|bool         optional, classification only
//   multiclass multinomial                optional, classification only: one softmax model
//   dispersion <number>                   optional, Poisson only: the counts' dispersion, > 1
//   target_name <name>                    optional: the training target's name
//   feature_names <n> <name_1> ... <name_n>  optional: one name per feature
//   scaling 0|1                           whether the features are standardized
//   mean <number> ... <number>            only when scaling is 1: one per feature
//   scale <number> ... <number>           only when scaling is 1: as many, positive
//   feature_widths <number> ... <number>  optional: one per feature, positive
//   inputs <n>                            optional: the training inputs,
//   <number> ... <number>                   n lines of one number per feature
//   width <number>                        the kernel width of the models, positive
//   width_search none|evidence|cv         how the width was chosen
//   searched <n>                          0 when width_search is none
//   <width> <score>                       n lines, in the order of the grid
//   models <count>                        1 for a task without classes, for two classes
//                                           and for multiclass multinomial, else K
//   <model block>                         count blocks
//   end
//
// Each model block is a complete model file (format at the top of
// src/model/ModelFile.cpp), "sbk-model 1" to its own "end", of the
// predictor's task, every one of the dimension that mean and scale give.
// With two classes the one model gives the probability of the second
// label; with K > 2, model k separates label k from the others. With
// "multiclass multinomial" the one block is a multinomial model file
// (src/model/MultinomialModelFile.cpp, "task multinomial") of K classes,
// its class k the label k. A sample x is predicted as the models see
// (x - mean) / scale.
//
// Version 2 differs from version 1 only by the optional lines, each present
// or absent, in the order above; version 1 has none of them, and a
// predictor that needs none is written as version 1 (a plain model file
// read as a predictor, one written before there was a version 2).
// class_type says what the labels were to the program that trained the
// predictor (Python strings, integers, floats or booleans), so that it can
// give them back as they were: "01" stays the text "01", 2**53 + 1 the
// integer. target_name and feature_names are the names of the training
// data's columns (a header line, a DataFrame's columns), by which data to
// predict can be matched to the features. multiclass says the classes are
// modelled by one softmax model instead of one model per class against
// the rest (the absence of the line). dispersion is the dispersion phi of
// Poisson counts estimated by the fit (Predictor::dispersion: the counts'
// variance is phi times their mean); its absence is phi = 1, the Poisson
// counts, and 1 itself is written one way only, by leaving the line out.
// feature_widths holds the width
// of each feature (Predictor::featureWidths): the models see feature d,
// after the scaling, divided by feature_widths[d] / width. inputs holds the
// training rows as the models saw them (after the scaling and the feature
// widths), for the augmented predictive variance.
//
// A <name> is any text written as one word: each byte of a blank, a control
// character, DEL or '%' is written as %XX (two upper-case hex digits), and
// the empty name as "%"; the reader decodes every %XX back to its byte.
//
// A <label> is one or more bytes other than the space, control characters
// and DEL (UTF-8 is fine); the labels are distinct. <number>, <uint> and the
// numbers of the model blocks are as in the model file: finite decimal
// numbers as std::from_chars reads them, written in the shortest form that
// reads back to the same bits (std::to_chars), so that a predictor read
// back predicts exactly what the written one did. The searched scores are
// log marginal likelihoods (evidence) or mean validation losses (cv). The
// lines mean, scale and classes may be up to 64 MiB long, the others 4096
// characters.
//
// Nothing may follow the last "end". Anything else -- a wrong first line, a
// version other than 1, a missing, unknown or out-of-order key, a bad
// number, a field too many or too few, a count that disagrees, a model of
// the other task or another dimension, a file cut short -- is refused with
// an SBKerror "<file>:<line>: <what was expected>", the lines counted from
// the start of the file through the model blocks; a predictor whose parts
// disagree otherwise is refused with "<file>: <what is wrong>"
// (Predictor::Validate).
//
// Read and Load also take a plain model file (first line "sbk-model 1"),
// read exactly as SBKmodel::Read reads it: a regression predictor, or a
// two-class one with labels "0" and "1", without scaling, whose width is
// the model's kernel width.
//
// Save writes the file as SBKmodel::Save does: under a temporary name
// beside the destination, flushed to the disk and renamed over it.
#include "sbk/estimator/Estimator.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "sbk/base/AtomicFile.h"
#include "sbk/base/SBKerror.h"
#include "sbk/model/TextFormat.h"

namespace sbk {

using namespace textformat;

namespace {

const char* const kMagic = "sbk-predictor";
const char* const kModelMagic = "sbk-model";
const uint32_t kVersion = 2;  // the newest version read; 1 is read too

const char* const kKeys[] = {"task",           "classes", "class_type",   "multiclass", "dispersion", "target_name",
                             "feature_names",  "scaling", "mean",         "scale",      "feature_widths",
                             "inputs",         "width",   "width_search", "searched",   "models",
                             "end"};

const std::size_t kLongLineLimit = std::size_t(1) << 26;

const char* searchName(WidthSearch search)
{
    switch (search) {
    case WidthSearch::Evidence:
        return "evidence";
    case WidthSearch::CrossValidation:
        return "cv";
    case WidthSearch::None:
        break;
    }
    return "none";
}

// ---------------------------------------------------------------------------
// Writing

void appendNumbers(std::string& text, const char* key, const std::vector<double>& values)
{
    text += key;
    for (double v : values) {
        text += ' ';
        appendNumber(text, v);
    }
    text += '\n';
}

// A name as one word of the file: %XX for each byte of a blank, a control
// character, DEL or '%'; "%" for the empty name.
std::string encodeName(const std::string& name)
{
    if (name.empty())
        return "%";
    static const char hex[] = "0123456789ABCDEF";
    std::string word;
    for (const char c : name) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b <= ' ' || b == 0x7F || b == '%') {
            word += '%';
            word += hex[b >> 4];
            word += hex[b & 15];
        } else {
            word += c;
        }
    }
    return word;
}

// Throws SBKerror unless the names fit the predictor: none, or one per
// feature.
void checkNames(const Predictor& p)
{
    if (!p.featureNames.empty() && p.featureNames.size() != p.Dimension())
        throw SBKerror("the predictor has " + std::to_string(p.featureNames.size()) + " feature names for " +
                       std::to_string(p.Dimension()) + " features");
}

// The whole file; throws SBKerror for a predictor that fails Validate.
std::string predictorText(const Predictor& p)
{
    p.Validate();
    checkNames(p);
    const bool softmax = p.multiclass == Multiclass::Multinomial;
    const bool optional = !p.classType.empty() || softmax || !p.targetName.empty() || !p.featureNames.empty() ||
                          !p.featureWidths.empty() || !p.inputs.empty() || p.dispersion != 1.0;
    std::string text = kMagic;
    text += ' ';
    appendUnsigned(text, optional ? 2 : 1);
    text += "\ntask ";
    text += TaskName(p.task);
    text += '\n';
    if (taskEntry(p.task).target == TargetKind::Classes) {
        text += "classes ";
        appendUnsigned(text, p.classes.size());
        for (const std::string& label : p.classes) {
            text += ' ';
            text += label;
        }
        text += '\n';
        if (!p.classType.empty())
            text += "class_type " + p.classType + "\n";
        if (softmax)
            text += "multiclass multinomial\n";
    }
    if (p.dispersion != 1.0) {
        text += "dispersion ";
        appendNumber(text, p.dispersion);
        text += '\n';
    }
    if (!p.targetName.empty())
        text += "target_name " + encodeName(p.targetName) + "\n";
    if (!p.featureNames.empty()) {
        text += "feature_names ";
        appendUnsigned(text, p.featureNames.size());
        for (const std::string& name : p.featureNames)
            text += ' ' + encodeName(name);
        text += '\n';
    }
    if (p.featureMean.empty()) {
        text += "scaling 0\n";
    } else {
        text += "scaling 1\n";
        appendNumbers(text, "mean", p.featureMean);
        appendNumbers(text, "scale", p.featureScale);
    }
    if (!p.featureWidths.empty())
        appendNumbers(text, "feature_widths", p.featureWidths);
    if (!p.inputs.empty()) {
        const std::size_t D = p.Dimension();
        text += "inputs ";
        appendUnsigned(text, p.inputs.size() / D);
        text += '\n';
        for (std::size_t i = 0; i < p.inputs.size(); i += D) {
            for (std::size_t j = 0; j < D; ++j) {
                if (j > 0)
                    text += ' ';
                appendNumber(text, p.inputs[i + j]);
            }
            text += '\n';
        }
    }
    text += "width ";
    appendNumber(text, p.width);
    text += "\nwidth_search ";
    text += searchName(p.widthSearch);
    text += "\nsearched ";
    appendUnsigned(text, p.searchedWidths.size());
    text += '\n';
    for (std::size_t g = 0; g < p.searchedWidths.size(); ++g) {
        appendNumber(text, p.searchedWidths[g]);
        text += ' ';
        appendNumber(text, p.searchScores[g]);
        text += '\n';
    }
    text += "models ";
    appendUnsigned(text, softmax ? 1 : p.models.size());
    text += '\n';
    if (softmax) {
        std::ostringstream block;
        p.multinomial.Write(block);
        text += block.str();
    }
    for (const SBKmodel& model : p.models) {
        std::ostringstream block;
        model.Write(block);
        text += block.str();
    }
    text += "end\n";
    return text;
}

// ---------------------------------------------------------------------------
// Reading

// A stream buffer that gives the bytes already taken from another buffer
// and then the rest of that buffer, so that a file recognised by its first
// line can be read again from its start.
class PrefixedBuffer : public std::streambuf {
public:
    PrefixedBuffer(std::string prefix_, std::streambuf* rest_) : prefix(std::move(prefix_)), rest(rest_)
    {
        char* p = &prefix[0];
        setg(p, p, p + prefix.size());
    }

protected:
    int_type underflow() override { return rest->sgetc(); }
    int_type uflow() override { return rest->sbumpc(); }

private:
    std::string prefix;
    std::streambuf* rest;
};

class Reader : public KeyedLineReader {
public:
    Reader(std::istream& in_, const std::string& name_)
        : KeyedLineReader(in_, name_, "predictor files", knownWords())
    {
    }

    Predictor Read();

private:
    static std::vector<std::string_view> knownWords()
    {
        std::vector<std::string_view> words(std::begin(kKeys), std::end(kKeys));
        words.push_back(kMagic);
        words.push_back(kModelMagic);
        return words;
    }

    // The values of "key <numbers>", one or more; as many as count unless
    // count is 0.
    std::vector<double> KeyNumbers(const char* key, std::size_t count);
    // A field written by encodeName, decoded; what names it for messages.
    std::string Name(std::string_view word, const std::string& what);
};

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string Reader::Name(std::string_view word, const std::string& what)
{
    if (word == "%")
        return "";
    if (!isLabel(word))
        Fail(what + " " + quoted(word) + " holds a control character or DEL");
    std::string name;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            name += word[i];
            continue;
        }
        const int a = i + 1 < word.size() ? hexDigit(word[i + 1]) : -1;
        const int b = i + 2 < word.size() ? hexDigit(word[i + 2]) : -1;
        if (a < 0 || b < 0)
            Fail(what + " " + quoted(word) + " has a '%' not followed by two hex digits");
        name += static_cast<char>(a * 16 + b);
        i += 2;
    }
    return name;
}

std::vector<double> Reader::KeyNumbers(const char* key, std::size_t count)
{
    const std::string value = count == 0 ? std::string("<number> ... <number>")
                                         : std::to_string(count) + (count == 1 ? " number" : " numbers");
    KeyLine(key, value, 1, 0, kLongLineLimit);
    if (count != 0 && fields.size() - 1 != count)
        Fail(std::string("expected \"") + key + " " + value + "\" (one per feature of \"mean\"), found " +
             std::to_string(fields.size() - 1) + (fields.size() == 2 ? " number" : " numbers"));
    std::vector<double> values;
    for (std::size_t j = 1; j < fields.size(); ++j)
        values.push_back(Number(fields[j], std::string(key) + " of feature " + std::to_string(j)));
    return values;
}

Predictor Reader::Read()
{
    if (in.rdbuf() == nullptr || !in)
        throw SBKerror(name + ": cannot read the predictor: the stream is not readable");

    // The first line: a predictor file, or a plain model file read from its
    // start as the model file's reader reads it.
    const std::string first = "\"sbk-predictor 1\"";
    {
        const bool ended = Take(first, kHeaderLineLimit);
        const std::string_view start(line);
        const std::size_t n = std::strlen(kModelMagic);
        if (start.compare(0, n, kModelMagic) == 0 && (start.size() == n || start[n] == ' ')) {
            PrefixedBuffer buffer(line + (ended ? "\n" : ""), in.rdbuf());
            std::istream again(&buffer);
            Predictor p;
            p.models.push_back(SBKmodel::Read(again, name));
            const SBKmodel& model = p.models[0];
            p.task = model.task;
            if (model.task == Task::Classification)
                p.classes = {"0", "1"};
            p.width = model.kernel.GetWidth();
            try {
                p.Validate();
            } catch (const SBKerror& e) {
                throw SBKerror(name + ": " + e.what());
            }
            return p;
        }
        Split(first, ended);
    }
    const char* const firstLine = "expected \"sbk-predictor 1\" (the first line of a predictor file)";
    if (fields[0] != kMagic || fields.size() != 2)
        Fail(firstLine);
    uint32_t version = 0;
    // The version is written one way only: "01" is no version 1.
    if (!parseUnsigned(fields[1], version).empty() || fields[1] != std::to_string(version))
        Fail(firstLine);
    if (version < 1 || version > kVersion)
        Fail("unsupported predictor file version " + std::to_string(version) + " (this build reads versions 1 to " +
             std::to_string(kVersion) + ")");

    Predictor p;
    {
        static const std::string values = taskNames("|");
        const std::string_view task = Key("task", values.c_str());
        const TaskEntry* entry = findTask(task);
        if (entry == nullptr) {
            std::string expected;
            for (std::size_t k = 0; k < taskCount; ++k)
                expected += std::string(k == 0 ? "" : k + 1 == taskCount ? " or " : ", ") + "\"task " +
                            taskTable[k].name + "\"";
            Fail("expected " + expected);
        }
        p.task = entry->task;
    }
    const bool classes = taskEntry(p.task).target == TargetKind::Classes;

    if (classes) {
        const char* value = "<K> <label_1> ... <label_K>";
        KeyLine("classes", value, 1, 0, kLongLineLimit);
        uint32_t K = 0;
        const std::string problem = parseUnsigned(fields[1], K);
        if (!problem.empty())
            Fail(std::string("expected \"classes ") + value + "\": " + problem);
        if (K < 2)
            Fail("expected \"classes <K> ...\" with K at least 2, found " + std::to_string(K));
        if (fields.size() - 2 != K)
            Fail("expected " + std::to_string(K) + " class labels after \"classes " + std::to_string(K) +
                 "\", found " + std::to_string(fields.size() - 2));
        for (std::size_t k = 0; k < K; ++k) {
            const std::string_view label = fields[k + 2];
            if (!isLabel(label))
                Fail("class label " + std::to_string(k) + " " + quoted(label) +
                     " holds a control character or DEL");
            for (std::size_t j = 0; j < k; ++j)
                if (fields[j + 2] == label)
                    Fail("class label " + quoted(label) + " is given twice (classes " + std::to_string(j) +
                         " and " + std::to_string(k) + ")");
            p.classes.emplace_back(label);
        }
        if (version == 2 && NextKeyIs("class_type")) {
            p.classType = std::string(Key("class_type", "str|int|float|bool"));
            if (p.classType != "str" && p.classType != "int" && p.classType != "float" && p.classType != "bool")
                Fail("expected \"class_type str|int|float|bool\", found " + quoted(p.classType));
        }
        if (version == 2 && NextKeyIs("multiclass")) {
            const std::string_view how = Key("multiclass", "multinomial");
            // One-vs-rest is the absence of the line: it is written one way only.
            if (how != "multinomial")
                Fail("expected \"multiclass multinomial\" (one-vs-rest classes have no multiclass line), found " +
                     quoted(line));
            p.multiclass = Multiclass::Multinomial;
        }
    }
    if (version == 2 && NextKeyIs("dispersion")) {
        const std::string_view value = Key("dispersion", "<number>");
        if (p.task != Task::Poisson)
            Fail(std::string("a dispersion belongs to a ") + TaskName(Task::Poisson) + " predictor, not to a " +
                 TaskName(p.task) + " one");
        p.dispersion = Number(value, "\"dispersion <number>\"");
        if (!(p.dispersion > 1.0))
            Fail("the dispersion must be more than 1 (a dispersion of 1 has no line), not " +
                 numberText(p.dispersion));
    }
    if (version == 2 && NextKeyIs("target_name")) {
        KeyLine("target_name", "<name>", 1, 1);
        p.targetName = Name(fields[1], "the target name");
    }
    uint64_t namesLine = 0;
    if (version == 2 && NextKeyIs("feature_names")) {
        const char* value = "<n> <name_1> ... <name_n>";
        KeyLine("feature_names", value, 1, 0, kLongLineLimit);
        namesLine = lineNumber;
        uint32_t n = 0;
        const std::string problem = parseUnsigned(fields[1], n);
        if (!problem.empty())
            Fail(std::string("expected \"feature_names ") + value + "\": " + problem);
        if (n == 0)
            Fail("expected \"feature_names <n> ...\" with n at least 1");
        if (fields.size() - 2 != n)
            Fail("expected " + std::to_string(n) + " feature names after \"feature_names " + std::to_string(n) +
                 "\", found " + std::to_string(fields.size() - 2));
        for (std::size_t j = 0; j < n; ++j)
            p.featureNames.push_back(Name(fields[j + 2], "feature name " + std::to_string(j + 1)));
    }

    {
        const std::string_view scaling = Key("scaling", "0|1");
        if (scaling != "0" && scaling != "1")
            Fail("expected \"scaling 0\" or \"scaling 1\"");
        if (scaling == "1") {
            p.featureMean = KeyNumbers("mean", 0);
            p.featureScale = KeyNumbers("scale", p.featureMean.size());
            for (std::size_t j = 0; j < p.featureScale.size(); ++j)
                if (!(p.featureScale[j] > 0.0))
                    Fail("the scale of feature " + std::to_string(j + 1) + " must be positive");
        }
    }
    if (version == 2 && NextKeyIs("feature_widths")) {
        p.featureWidths = KeyNumbers("feature_widths", p.featureMean.size());
        for (std::size_t j = 0; j < p.featureWidths.size(); ++j)
            if (!(p.featureWidths[j] > 0.0))
                Fail("the width of feature " + std::to_string(j + 1) + " must be positive");
    }
    if (version == 2 && NextKeyIs("inputs")) {
        const uint32_t n = KeyUnsigned("inputs", "<n>");
        std::size_t D = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (AtEnd()) {
                ++lineNumber;
                Fail("cut short: expected " + std::to_string(n) + " input lines, found " + std::to_string(i));
            }
            Next("\"<number> ... <number>\" (a training input)", kLongLineLimit);
            if (i == 0)
                D = fields.size();
            if (fields.size() != D)
                Fail("expected " + std::to_string(D) + " numbers in training input " + std::to_string(i + 1) +
                     " (as in the first), found " + std::to_string(fields.size()));
            for (std::size_t j = 0; j < fields.size(); ++j)
                p.inputs.push_back(Number(fields[j], "feature " + std::to_string(j + 1) + " of training input " +
                                                         std::to_string(i + 1)));
        }
    }

    p.width = Number(Key("width", "<number>"), "\"width <number>\"");
    if (!(p.width > 0.0))
        Fail("the width must be positive");
    {
        const std::string_view search = Key("width_search", "none|evidence|cv");
        if (search == "none")
            p.widthSearch = WidthSearch::None;
        else if (search == "evidence")
            p.widthSearch = WidthSearch::Evidence;
        else if (search == "cv")
            p.widthSearch = WidthSearch::CrossValidation;
        else
            Fail("expected \"width_search none\", \"width_search evidence\" or \"width_search cv\"");
    }
    {
        const uint32_t n = KeyUnsigned("searched", "<n>");
        if (p.widthSearch == WidthSearch::None && n != 0)
            Fail("expected \"searched 0\": a width that was given, not searched, has no search record");
        for (uint32_t g = 0; g < n; ++g) {
            if (AtEnd()) {
                ++lineNumber;
                Fail("cut short: expected " + std::to_string(n) + " searched width lines, found " +
                     std::to_string(g));
            }
            Next("\"<width> <score>\"", kHeaderLineLimit);
            if (fields.size() != 2)
                Fail("expected \"<width> <score>\" (2 fields), found " + std::to_string(fields.size()) +
                     (fields.size() == 1 ? " field" : " fields"));
            const double width = Number(fields[0], "searched width " + std::to_string(g + 1));
            if (!(width > 0.0))
                Fail("searched width " + std::to_string(g + 1) + " must be positive");
            p.searchedWidths.push_back(width);
            p.searchScores.push_back(Number(fields[1], "the score of searched width " + std::to_string(g + 1)));
        }
    }

    {
        const bool softmax = p.multiclass == Multiclass::Multinomial;
        const std::size_t expected =
            !classes || softmax ? 1 : (p.classes.size() == 2 ? 1 : p.classes.size());
        const uint32_t count = KeyUnsigned("models", "<count>");
        if (count != expected) {
            const std::string why = !classes ? std::string("a ") + TaskName(p.task) + " predictor has one model"
                                    : softmax ? "the classes share one multinomial model"
                                        : (expected == 1 ? "two classes have one model"
                                                         : std::to_string(expected) + " classes have one model each");
            Fail("expected \"models " + std::to_string(expected) + "\" (" + why + "), found \"models " +
                 std::to_string(count) + "\"");
        }
        for (std::size_t k = 0; k < expected; ++k) {
            if (AtEnd()) {
                ++lineNumber;
                Fail("cut short: expected " + std::to_string(expected) + " model blocks, found " + std::to_string(k));
            }
            const uint64_t begins = lineNumber + 1;
            if (softmax) {
                MultinomialModel model = ReadMultinomialBlock(in, name, lineNumber);
                const uint64_t ends = lineNumber;
                lineNumber = begins;
                if (model.classes != p.classes.size())
                    Fail("expected a multinomial model of " + std::to_string(p.classes.size()) +
                         " classes (as \"classes\"), found " + std::to_string(model.classes));
                if (!p.featureMean.empty() && model.dimension != p.featureMean.size())
                    Fail("expected a model of dimension " + std::to_string(p.featureMean.size()) +
                         " (as the scaling), found dimension " + std::to_string(model.dimension));
                if (!(model.kernel.GetWidth() == p.width))
                    Fail("expected a model of the predictor's width " + numberText(p.width) +
                         ", found kernel width " + numberText(model.kernel.GetWidth()));
                lineNumber = ends;
                p.multinomial = std::move(model);
                continue;
            }
            SBKmodel model = ReadModelBlock(in, name, lineNumber);
            const uint64_t ends = lineNumber;
            lineNumber = begins;
            if (model.task != p.task)
                Fail(std::string("expected a ") + TaskName(p.task) + " model (the predictor's task), found a " +
                     TaskName(model.task) + " model");
            const std::size_t D = !p.featureMean.empty() ? p.featureMean.size()
                                                         : (p.models.empty() ? model.dimension : p.models[0].dimension);
            if (model.dimension != D)
                Fail("expected a model of dimension " + std::to_string(D) +
                     (p.featureMean.empty() ? " (as model 0)" : " (as the scaling)") + ", found dimension " +
                     std::to_string(model.dimension));
            if (!(model.kernel.GetWidth() == p.width))
                Fail("expected a model of the predictor's width " + numberText(p.width) + ", found kernel width " +
                     numberText(model.kernel.GetWidth()));
            lineNumber = ends;
            p.models.push_back(std::move(model));
        }
    }
    if (namesLine != 0 && p.featureNames.size() != p.Dimension()) {
        lineNumber = namesLine;
        Fail("expected " + std::to_string(p.Dimension()) + " feature names (one per feature of the models), "
             "found " + std::to_string(p.featureNames.size()));
    }

    Next("\"end\"", kHeaderLineLimit);
    if (fields[0] != "end") {
        if (IsKey(fields[0]))
            Fail("expected \"end\", found key " + quoted(fields[0]) + " out of place");
        Fail("expected \"end\", found " + quoted(line));
    }
    if (fields.size() > 1)
        Fail("expected \"end\", found an extra field " + quoted(fields[1]));
    NoMoreInput();

    try {
        p.Validate();
    } catch (const SBKerror& e) {
        throw SBKerror(name + ": " + e.what());
    }
    return p;
}

} // namespace

void Predictor::Write(std::ostream& out) const
{
    writeText(out, predictorText(*this), "predictor");
}

Predictor Predictor::Read(std::istream& in, const std::string& name)
{
    return Reader(in, name).Read();
}

void Predictor::Save(const std::string& path) const
{
    saveText(path, predictorText(*this), "predictor file");
}

Predictor Predictor::Load(const std::string& path)
{
    std::ifstream in;
    openText(in, path, "predictor file");
    return Read(in, path);
}

} // namespace sbk
