// The data files the sbk program reads: samples with their features and,
// when present, their targets, from one of four text formats.
#ifndef SBK_COMMAND_DATAFILE_H
#define SBK_COMMAND_DATAFILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace sbk {

// Auto: told from the content (see ReadDataFile).
enum class DataFormat { Auto, Sample, Sparse, Csv, Tsv };

// "auto", "sample", "sparse", "csv" or "tsv".
const char* DataFormatName(DataFormat format);
// The format of that name; throws UsageError listing the names otherwise.
DataFormat ParseDataFormat(const std::string& name);

// A place in a file: 1-based line and byte column.
struct FilePosition {
    uint32_t line = 0;
    uint32_t column = 0;
};

// How to read a file.
struct DataOptions {
    DataFormat format = DataFormat::Auto;
    // CSV and TSV: the target column, by header name or 1-based number;
    // empty: the last column.
    std::string target;
    // CSV and TSV: the first line is a header whatever it holds (without
    // it, a first line none of whose fields is a number is a header).
    bool header = false;
    // 0: training data, every sample carries a target. Otherwise the
    // feature count of the model the data are for: then the targets may be
    // absent (a CSV or TSV file of exactly that many columns, a sparse file
    // without labels), and the feature count must agree.
    uint32_t modelDimension = 0;
};

// Samples read from a file, row-major.
struct DataTable {
    std::string file;                  // the path as given
    DataFormat format = DataFormat::Auto;  // the format it was read as
    uint32_t rows = 0;
    uint32_t dimension = 0;
    std::vector<double> features;      // rows x dimension
    bool hasTargets = false;
    // Each row's target as written (the sample format's first number, the
    // sparse label, the target field), and where it stands.
    std::vector<std::string> targets;
    std::vector<FilePosition> targetPositions;
    // From a header line: the name of each feature column and of the target
    // column; empty without a header.
    std::vector<std::string> featureNames;
    std::string targetName;

    // "file:line:column" of a row's target.
    std::string Where(uint32_t row) const;
};

// Reads a whole data file. Throws SBKerror "file:line:column: what was
// expected" for anything malformed: a token that is not a finite number, a
// bad feature count or index, a sample cut short, rows of different
// lengths, a duplicated sparse index, a missing target, no samples at all,
// a feature count that does not match the model.
//
// Told from the content: a first line with a comma is CSV; a file with an
// "index:value" token is sparse; one field per line is a CSV column; a
// file whose every line is one sample of the sample format (target, count,
// that many features) is that format; a first line with a tab is TSV; any
// other file is read as the sample format (whose samples may then span
// lines).
DataTable ReadDataFile(const std::string& path, const DataOptions& options);

// The targets as numbers; throws SBKerror at the first one that is not a
// finite number.
std::vector<double> RegressionTargets(const DataTable& data);

// The distinct class labels of the targets, sorted (numerically when every
// label is an integer, else as strings), and each row's position in them.
// A label is an integer (written in its shortest form: "+1" and "1.0" are
// both "1") or a word without blanks or control characters; a number with
// a fraction, an empty label or one with blanks is refused, naming where
// it stands.
struct ClassLabels {
    std::vector<std::string> classes;
    std::vector<uint32_t> index;
};
ClassLabels FindClasses(const DataTable& data);

// Each row's position among the given classes; throws SBKerror at the
// first label that is not one of them.
std::vector<uint32_t> MatchClasses(const DataTable& data, const std::vector<std::string>& classes);

} // namespace sbk

#endif
