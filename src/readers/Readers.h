// Reading data: a table of readers, one entry per file format, each turning
// the bytes of a file into numeric features (row-major doubles, rows x
// dimension) and each row's target as written, with where it stands for
// messages. The formats and how each is told from the content are described
// at the top of the readers' sources (TextReaders.cpp, NumpyReaders.cpp);
// adding one is adding an entry to the table in Readers.cpp.
//
// Every failure is an SBKerror whose message names the file and the place in
// it ("file:line:column: what was expected", "file: row 3: ..."). Messages
// that mention a setting of the caller (the header line, the task) use the
// names the caller gives in SettingNames, so that a program can speak of its
// own options.
#ifndef SBK_READERS_READERS_H
#define SBK_READERS_READERS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sbk {

// Where a value stands. Text: the 1-based line and byte column. Binary
// formats: line 0, and row, the 1-based row of the array.
struct SourcePosition {
    uint32_t line = 0;
    uint32_t column = 0;
    uint32_t row = 0;
};

// How the caller calls its settings, for the hints of a few messages.
struct SettingNames {
    // Said to make the first line a header: "(if the line is a header, say
    // <header>)".
    std::string header = "header";
    // Said for regression instead of classification: "(regression data? use
    // <regression>)".
    std::string regression = "regression";
    // The settings of columns, for their messages ("--columns: no column is
    // named ..."), and the one that gives the format ("give <format> tsv").
    std::string columns = "columns";
    std::string drop = "drop";
    std::string target = "target";
    std::string format = "format";
};

// How far the reading of an input has come, for a progress display: the
// bytes done of the whole while they are loaded, then while the table is
// read from them. Reported every MiB or so of the input, and once at the
// end of each stage.
struct ReadProgress {
    enum Stage { Loading, Reading };
    Stage stage = Loading;
    std::size_t done = 0;
    // The whole: the file's size while loading (0 for a pipe, whose length
    // is not known), the bytes loaded while reading.
    std::size_t total = 0;
};
using ReadProgressSink = std::function<void(const ReadProgress&)>;

// How to read a file.
struct ReadOptions {
    // A reader's name (see Readers()); empty or "auto": told from the
    // content.
    std::string format;
    // The target column, by header name or 1-based number; empty: the last
    // column. For the formats whose entry says targetColumn.
    std::string target;
    // The first line is a header whatever it holds (without it, a first line
    // none of whose fields is a number is a header). For the formats whose
    // entry says header.
    bool header = false;
    // The feature columns to keep, or to leave out, of a table (the formats
    // whose entry says targetColumn): comma-separated header names or
    // 1-based column numbers and ranges ("2-5"); empty: every column but the
    // target. Without a target given, the target is the last column that is
    // neither dropped nor chosen.
    std::string columns;
    std::string drop;
    // The field separator of CSV and TSV: one character, or "tab"; empty:
    // a tab for TSV; for CSV ',' or, for a table whose first line has ';'
    // and no ',', ';'. Without a format given, it makes the file CSV.
    std::string delimiter;
    // The names of a model's target and features: a table with a header line
    // has its feature columns chosen by these names (in this order, other
    // columns left out) and its target column by the target's name, when
    // neither columns nor drop is given.
    std::string modelTargetName;
    std::vector<std::string> modelFeatureNames;
    // 0: training data, every sample carries a target. Otherwise the feature
    // count of the model the data are for: then the targets may be absent (a
    // table of exactly that many columns, a sparse file without labels), and
    // the feature count must agree.
    uint32_t modelDimension = 0;
    SettingNames names;
    // Called as reading goes on (nothing when empty); what it throws ends
    // the reading.
    ReadProgressSink progress;
};

// Samples read from a file, row-major.
struct DataTable {
    std::string file;    // the name as given
    std::string format;  // the name of the reader that read it
    uint32_t rows = 0;
    uint32_t dimension = 0;
    std::vector<double> features;  // rows x dimension, all finite
    bool hasTargets = false;
    // Each row's target as written (the sample format's first number, the
    // sparse label, the target field; for a binary array the shortest text
    // that reads back to the number), and where it stands.
    std::vector<std::string> targets;
    std::vector<SourcePosition> targetPositions;
    // From a header line: the name of each feature column and of the target
    // column; empty without a header.
    std::vector<std::string> featureNames;
    std::string targetName;

    // "file:line:column" (text) or "file: row R" (binary) of a row's target.
    std::string Where(uint32_t row) const;
};

// What a detection rule looks at: the bytes, the file name, and facts about
// the text computed once, on first use, for all the rules.
class Sniff {
public:
    Sniff(std::string_view bytes, std::string_view fileName);
    std::string_view Bytes() const { return bytes; }
    std::string_view FileName() const { return fileName; }

    struct TextShape {
        bool text = false;         // a non-blank line and no NUL byte
        bool commaFirst = false;   // the first non-blank line has a ','
        bool tabFirst = false;     // ... or a tab
        // The first non-blank line has a ';' and neither ',' nor a tab, and
        // every non-blank line as many ';'.
        bool semicolonTable = false;
        bool sparse = false;       // some token has a ':'
        bool column = false;       // no line has more than one token
        bool samples = false;      // every non-blank line is one whole sample
                                   // (target, count, that many numbers)
    };
    const TextShape& Text() const;

private:
    std::string_view bytes;
    std::string_view fileName;
    mutable bool known = false;
    mutable TextShape shape;
};

// One entry of the table of readers.
struct Reader {
    const char* name;  // for ReadOptions::format: "csv"
    const char* kind;  // in messages: "CSV" ("applies to CSV and TSV files")
    bool binary;       // the files may hold any byte (else a NUL byte is refused)
    bool targetColumn; // takes ReadOptions::target
    bool header;       // takes ReadOptions::header
    // How strongly the content (and name) look like this format: 0 not at
    // all; the entry with the highest score reads a file of no given format.
    int (*detect)(const Sniff& sniff);
    // Reads the whole content into table (whose file and format are set);
    // throws SBKerror for anything malformed.
    void (*read)(std::string_view bytes, const ReadOptions& options, DataTable& table);
};

// The table, in the order the formats are listed.
const std::vector<Reader>& Readers();
// The entry of that name, or nullptr.
const Reader* FindReader(std::string_view name);
// "auto, sample, sparse, csv, tsv, ...": the names ReadOptions::format takes.
std::string ReaderNames();
// The kinds of the entries that have the capability, joined for a message:
// "CSV and TSV", "CSV, TSV and NumPy".
std::string ReaderKinds(bool Reader::*capability);
// The entry that reads bytes of no given format.
const Reader& DetectReader(std::string_view bytes, std::string_view fileName);
// The entry options.format names, or the one detected; throws SBKerror for
// an unknown name.
const Reader& ChooseReader(std::string_view bytes, std::string_view fileName, const ReadOptions& options);
// The entries that may read bytes of no given format. Formats whose score
// is 10 or more fit the content; when several fit, the one the file name's
// suffix names (.txt sample, .svm sparse, .csv, .tsv, .npy, .npz) is the
// one, else those that take every setting of options are the candidates
// (ReadTableAmong keeps the one that reads the content). A delimiter given
// makes the file CSV (TSV for a tab) unless it is binary. Otherwise the
// entry DetectReader gives.
std::vector<const Reader*> DetectReaders(std::string_view bytes, std::string_view fileName,
                                         const ReadOptions& options);
// Reads the bytes with the one entry given or, of several, with each: the
// table of the only one that reads them; the error of the first when none
// does; an SBKerror naming the choices when several do ("f: the content
// reads as the sample format (1 feature) or as TSV (3 columns); give format
// sample or format tsv").
DataTable ReadTableAmong(const std::vector<const Reader*>& readers, std::string_view bytes,
                         const std::string& name, const ReadOptions& options);
// The separator a delimiter setting names: one character other than a
// blank, a quote or a line end, or "tab" (or a tab itself). False for
// anything else.
bool DelimiterChar(const std::string& text, char& separator);

// The setting of options the reader does not take: "target", "header",
// "columns", "drop", "delimiter", or nullptr when it takes every one given.
const char* UnusedSetting(const Reader& reader, const ReadOptions& options);
// "<shown> applies to <kinds> files; <file> is read as the <name> format",
// setting being what UnusedSetting gives, shown what the caller calls it.
std::string UnusedSettingMessage(const Reader& reader, const std::string& setting, const std::string& shown,
                                 const std::string& file);

// Limits on what is read, checked while reading.
struct ReadLimits {
    // More numbers than this in one table are refused before they are
    // allocated.
    static constexpr std::size_t maxCells = std::size_t(1) << 27;
    // A longer input is refused (its bytes are held whole while they are
    // read).
    static constexpr std::size_t maxInputBytes = std::size_t(1) << 30;
};

// The whole content of a file of data. Only regular files and pipes are
// read: a device (such as /dev/zero or a terminal) is refused, and so are
// more than ReadLimits::maxInputBytes and, unless the format is binary (the
// given one, or the one the first bytes show), a NUL byte, as soon as they
// come. format: the reader asked for, or nullptr for none. progress, when
// given, hears how many bytes have come.
std::string LoadInput(const std::string& path, const Reader* format,
                      const ReadProgressSink& progress = ReadProgressSink());

// The bytes without a byte-order mark at their start (as spreadsheet
// programs write before CSV text).
std::string_view WithoutByteOrderMark(std::string_view bytes);

// Reads bytes (the content of the file called name) as options say: drops a
// byte-order mark, chooses the reader (ChooseReader) and reads with it.
DataTable ReadTable(std::string_view bytes, const std::string& name, const ReadOptions& options);
// Reads bytes with that reader: refuses a setting it does not take and, for
// a text format, a NUL byte.
DataTable ReadTableAs(const Reader& reader, std::string_view bytes, const std::string& name,
                      const ReadOptions& options);
// LoadInput and ReadTable.
DataTable ReadTableFile(const std::string& path, const ReadOptions& options);

// The targets as numbers; throws SBKerror at the first one that is not a
// finite number, or when the table has none.
std::vector<double> NumericTargets(const DataTable& data);

// The distinct class labels of the targets, sorted (numerically when every
// label is an integer, else as strings), and each row's position in them.
// A label is an integer (written in its shortest form: "+1" and "1.0" are
// both "1") or a word without blanks or control characters; a number with a
// fraction, an empty label or one with blanks is refused, naming where it
// stands.
struct ClassLabels {
    std::vector<std::string> classes;
    std::vector<uint32_t> index;
};
ClassLabels FindClasses(const DataTable& data, const SettingNames& names = SettingNames());

// Each row's position among the given classes; throws SBKerror at the first
// label that is not one of them.
std::vector<uint32_t> MatchClasses(const DataTable& data, const std::vector<std::string>& classes,
                                   const SettingNames& names = SettingNames());

} // namespace sbk

#endif
