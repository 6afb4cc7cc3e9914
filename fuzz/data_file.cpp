// The text readers of the readers' table. The input is read in each of the
// four text formats; the reader may refuse it only with SBKerror. A table
// that one format accepts is written again in every format that can hold
// it (CSV and TSV always; the sample format when every target is a number,
// the sparse format when every target is one token), and each must read
// back to the same table: the same features bit for bit and the same
// targets and column names as written. A sample file that the data reader
// accepts is accepted by the sample layer's SampleSet with the same
// numbers.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "sbk/base/Fatal.h"
#include "sbk/base/SBKerror.h"
#include "sbk/data/SampleSet.h"
#include "sbk/readers/Numbers.h"
#include "sbk/readers/Readers.h"

using namespace sbk;
using fuzz::require;

namespace {

const std::string kFormats[] = {"sample", "sparse", "csv", "tsv"};

// A few bytes of sparse format can ask for a table of many zeros (one
// index of 10^8); such a table is read but not written again.
const std::size_t kRewriteCells = std::size_t(1) << 16;

const fuzz::ScratchFile& scratch()
{
    static const fuzz::ScratchFile file("sbk-fuzz-data");
    return file;
}

// The bytes read in the format; false when refused.
bool readAs(const std::string& bytes, const std::string& format, DataTable& table)
{
    scratch().Put(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ReadOptions options;
    options.format = format;
    try {
        table = ReadTableFile(scratch().Path(), options);
    } catch (const SBKerror&) {
        return false;
    }
    require(table.format == format, "read as " + format + ", the table says " + table.format);
    require(table.hasTargets && table.targets.size() == table.rows && table.targetPositions.size() == table.rows,
            "a table without a target for every row");
    require(table.dimension > 0 && table.features.size() == std::size_t(table.rows) * table.dimension,
            "the features do not fill rows x dimension");
    return true;
}

bool isNumber(const std::string& text)
{
    double value = 0.0;
    std::string reason;
    return ParseFiniteNumber(text, value, reason);
}

// One token of the sparse format: no blank, no ':', not empty.
bool isSparseLabel(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c == ':' || c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n')
            return false;
    return true;
}

// A field quoted for CSV and TSV: '"' doubled inside.
std::string quotedField(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + "\"";
}

// The table in a format: the features, then the target last (CSV, TSV),
// or first (sample, sparse, which leaves out zeros). Texts are quoted in
// CSV and TSV.
std::string tableText(const DataTable& table, const std::string& format)
{
    std::string text;
    const bool delimited = format == "csv" || format == "tsv";
    const char separator = format == "csv" ? ',' : '\t';
    if (delimited && !table.featureNames.empty()) {
        for (const std::string& name : table.featureNames)
            text += quotedField(name) + separator;
        text += quotedField(table.targetName) + '\n';
    }
    for (uint32_t row = 0; row < table.rows; ++row) {
        const double* x = &table.features[std::size_t(row) * table.dimension];
        if (delimited) {
            for (uint32_t j = 0; j < table.dimension; ++j)
                text += fuzz::shortest(x[j]) + separator;
            text += quotedField(table.targets[row]);
        } else {
            text += table.targets[row];
            if (format == "sample")
                text += ' ' + std::to_string(table.dimension);
            for (uint32_t j = 0; j < table.dimension; ++j) {
                if (format == "sparse") {
                    // Zeros are left out, but the last feature is always
                    // written: it sets the dimension.
                    if (fuzz::sameBits(x[j], 0.0) && j + 1 < table.dimension)
                        continue;
                    text += ' ' + std::to_string(j + 1) + ':';
                } else {
                    text += ' ';
                }
                text += fuzz::shortest(x[j]);
            }
        }
        text += '\n';
    }
    return text;
}

// The same rows, features (bit for bit) and targets; with names, the same
// column names too.
void requireSame(const DataTable& a, const DataTable& b, bool names, const std::string& what)
{
    require(a.rows == b.rows && a.dimension == b.dimension,
            what + ": " + std::to_string(a.rows) + " x " + std::to_string(a.dimension) + " became " +
                std::to_string(b.rows) + " x " + std::to_string(b.dimension));
    for (std::size_t i = 0; i < a.features.size(); ++i)
        require(fuzz::sameBits(a.features[i], b.features[i]), what + ": feature value " + std::to_string(i) +
                                                                  " " + fuzz::shortest(a.features[i]) + " became " +
                                                                  fuzz::shortest(b.features[i]));
    for (uint32_t row = 0; row < a.rows; ++row)
        require(a.targets[row] == b.targets[row],
                what + ": target \"" + a.targets[row] + "\" became \"" + b.targets[row] + "\"");
    if (names)
        require(a.featureNames == b.featureNames && a.targetName == b.targetName,
                what + ": the column names changed");
}

// A sample file that the data reader takes: SampleSet takes it too. The
// data reader skips a byte-order mark at the start of any file; SampleSet
// is given the bytes after it.
void requireSampleSetAgrees(const std::string& bytes, const DataTable& table)
{
    SampleSet set;
    std::istringstream in(bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? bytes.substr(3) : bytes);
    in >> set;
    require(!in.fail(), "a sample file that the data reader accepts is refused by SampleSet");
    require(set.GetSize() == table.rows, "SampleSet reads " + std::to_string(set.GetSize()) +
                                             " samples, the data reader " + std::to_string(table.rows));
    std::vector<double> targets;
    try {
        targets = NumericTargets(table);
    } catch (const SBKerror& e) {
        require(false, std::string("a sample file's targets are no numbers: ") + e.what());
    }
    for (uint32_t row = 0; row < table.rows; ++row) {
        const SBKpoint& p = *set.GetPoint(row);
        const std::string at = "sample " + std::to_string(row + 1);
        require(p.GetDimension() == table.dimension, at + ": SampleSet reads another feature count");
        require(fuzz::sameBits(p.GetTarget(), targets[row]), at + ": SampleSet reads another target");
        for (uint32_t j = 0; j < table.dimension; ++j)
            require(fuzz::sameBits(p.GetFeatures()[j], table.features[std::size_t(row) * table.dimension + j]),
                    at + ": SampleSet reads feature " + std::to_string(j + 1) + " differently");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    FatalErrorsThrow fatalThrows;
    for (const std::string& format : kFormats) {
        DataTable table;
        if (!readAs(bytes, format, table))
            continue;
        if (format == "sample")
            requireSampleSetAgrees(bytes, table);
        if (table.features.size() > kRewriteCells)
            continue;

        bool numbers = true, tokens = true;
        for (const std::string& target : table.targets) {
            numbers = numbers && isNumber(target);
            tokens = tokens && isSparseLabel(target);
        }
        // A file that starts with a byte-order mark is read without it.
        tokens = tokens && table.targets[0].compare(0, 3, "\xEF\xBB\xBF") != 0;
        for (const std::string& other : kFormats) {
            if ((other == "sample" && !numbers) || (other == "sparse" && !tokens))
                continue;
            const std::string what = format + " written as " + other;
            DataTable again;
            require(readAs(tableText(table, other), other, again), what + " is refused");
            const bool names = other == "csv" || other == "tsv";
            requireSame(table, again, names, what);
        }
    }
    return 0;
}
