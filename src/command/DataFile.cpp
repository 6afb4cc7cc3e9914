#include "sbk/command/DataFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>
#include <unordered_set>

#include "sbk/base/SBKerror.h"
#include "sbk/command/CommandSupport.h"

namespace sbk {

namespace {

// More doubles than this in one table are refused rather than allocated (a
// sparse file with a huge index would otherwise ask for gigabytes).
const std::size_t maxCells = std::size_t(1) << 27;

struct Line {
    uint32_t number;
    std::string_view text;
};

struct Token {
    std::string_view text;
    FilePosition at;
};

// A CSV or TSV field: its text after unquoting, and where it starts.
struct Field {
    std::string text;
    FilePosition at;
};

std::string positionText(const std::string& file, FilePosition at)
{
    return file + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

[[noreturn]] void fail(const std::string& file, FilePosition at, const std::string& what)
{
    throw SBKerror(positionText(file, at) + ": " + what);
}

[[noreturn]] void failFile(const std::string& file, const std::string& what)
{
    throw SBKerror(file + ": " + what);
}

// The token as quoted in a message, shortened when long.
std::string found(std::string_view text)
{
    if (text.empty())
        return "found an empty field";
    const std::size_t limit = 40;
    std::string shown(text.substr(0, limit));
    if (text.size() > limit)
        shown += "...";
    return "found \"" + shown + "\"";
}

double numberAt(const std::string& file, std::string_view text, FilePosition at,
                const std::string& expected)
{
    double value = 0.0;
    std::string reason;
    if (!ParseFiniteNumber(text, value, reason))
        fail(file, at,
             "expected " + expected + ", " + found(text) +
                 (reason == "not a number" ? std::string() : " (" + reason + ")"));
    return value;
}

// A plain decimal integer (digits only) that fits 32 bits.
bool parseWhole(std::string_view text, uint32_t& value)
{
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + static_cast<uint64_t>(c - '0');
    }
    if (result > UINT32_MAX)
        return false;
    value = static_cast<uint32_t>(result);
    return true;
}

bool isNumber(std::string_view text)
{
    double value;
    std::string reason;
    return ParseFiniteNumber(text, value, reason);
}

std::string readWhole(const std::string& path)
{
    CheckInputPath(path, "data file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw SBKerror("cannot read data file " + path + ": " + std::strerror(errno));
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw SBKerror("cannot read data file " + path + ": read error");
    // A byte-order mark, as spreadsheet programs write before CSV text.
    if (content.compare(0, 3, "\xEF\xBB\xBF") == 0)
        content.erase(0, 3);
    return content;
}

// The lines of the text, each without its line end ("\n" or "\r\n").
std::vector<Line> splitLines(const std::string& content)
{
    std::vector<Line> lines;
    std::string_view rest(content);
    uint32_t number = 0;
    while (!rest.empty()) {
        ++number;
        const std::size_t end = rest.find('\n');
        std::string_view text = rest.substr(0, end);
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        lines.push_back({number, text});
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

// "1 feature", "2 features".
std::string counted(std::size_t n, const std::string& word)
{
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}
std::string features(uint32_t n) { return counted(n, "feature"); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

bool isBlank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), isSpace);
}

std::vector<Token> whitespaceTokens(const Line& line)
{
    std::vector<Token> tokens;
    std::size_t pos = 0;
    const std::string_view text = line.text;
    while (pos < text.size()) {
        while (pos < text.size() && isSpace(text[pos]))
            ++pos;
        if (pos == text.size())
            break;
        const std::size_t start = pos;
        while (pos < text.size() && !isSpace(text[pos]))
            ++pos;
        tokens.push_back({text.substr(start, pos - start),
                          {line.number, static_cast<uint32_t>(start + 1)}});
    }
    return tokens;
}

FilePosition endOf(const Line& line)
{
    return {line.number, static_cast<uint32_t>(line.text.size() + 1)};
}

void checkSize(const std::string& file, std::size_t rows, std::size_t dimension)
{
    if (dimension != 0 && rows > maxCells / dimension)
        failFile(file, std::to_string(rows) + " samples of " + std::to_string(dimension) +
                           " features are more than this program holds in memory");
}

// One line of the sample format holding exactly one sample.
bool isOneSample(const Line& line)
{
    const std::vector<Token> tokens = whitespaceTokens(line);
    uint32_t count = 0;
    if (tokens.size() < 3 || !isNumber(tokens[0].text) || !parseWhole(tokens[1].text, count) ||
        count == 0 || tokens.size() != std::size_t(count) + 2)
        return false;
    return std::all_of(tokens.begin() + 2, tokens.end(),
                       [](const Token& token) { return isNumber(token.text); });
}

DataFormat detectFormat(const std::vector<Line>& lines)
{
    const Line* first = nullptr;
    for (const Line& line : lines)
        if (!isBlank(line.text)) {
            first = &line;
            break;
        }
    if (first == nullptr)
        return DataFormat::Sample;  // empty: the reader says so
    if (first->text.find(',') != std::string_view::npos)
        return DataFormat::Csv;
    // A sample without features is a bare label in the sparse format, so
    // every line counts.
    for (const Line& line : lines)
        for (const Token& token : whitespaceTokens(line))
            if (token.text.find(':') != std::string_view::npos)
                return DataFormat::Sparse;
    // One field per line: a single column (features to predict, one each).
    const bool column = std::all_of(lines.begin(), lines.end(), [](const Line& line) {
        return whitespaceTokens(line).size() <= 1;
    });
    if (column)
        return DataFormat::Csv;
    const bool samples = std::all_of(lines.begin(), lines.end(), [](const Line& line) {
        return isBlank(line.text) || isOneSample(line);
    });
    if (samples)
        return DataFormat::Sample;
    if (first->text.find('\t') != std::string_view::npos)
        return DataFormat::Tsv;
    return DataFormat::Sample;
}

// The sample format: a stream of whitespace-separated samples, each the
// target, the feature count and the features; line breaks carry no meaning.
void readSampleFormat(const std::vector<Line>& lines, const DataOptions& options, DataTable& table)
{
    const std::string& file = table.file;
    std::vector<Token> tokens;
    for (const Line& line : lines) {
        std::vector<Token> more = whitespaceTokens(line);
        tokens.insert(tokens.end(), more.begin(), more.end());
    }
    if (tokens.empty())
        failFile(file, "no samples: the file is empty");
    const Token& lastToken = tokens.back();
    const FilePosition end{lastToken.at.line,
                           static_cast<uint32_t>(lastToken.at.column + lastToken.text.size())};

    std::size_t i = 0;
    uint32_t sample = 0;
    while (i < tokens.size()) {
        ++sample;
        const std::string sampleName = "sample " + std::to_string(sample);
        const Token& target = tokens[i++];
        numberAt(file, target.text, target.at, "the target of " + sampleName + " (a number)");
        if (i == tokens.size())
            fail(file, end,
                 "the file ends inside " + sampleName +
                     ": expected its number of features after the target");
        const Token& countToken = tokens[i++];
        uint32_t count = 0;
        if (!parseWhole(countToken.text, count))
            fail(file, countToken.at,
                 "expected the number of features of " + sampleName + " (a whole number), " +
                     found(countToken.text));
        if (count == 0)
            fail(file, countToken.at, sampleName + " has no features; at least one is needed");
        if (sample == 1) {
            if (options.modelDimension != 0 && count != options.modelDimension)
                fail(file, countToken.at,
                     "the samples have " + features(count) + ", the model takes " +
                         std::to_string(options.modelDimension));
            table.dimension = count;
        } else if (count != table.dimension) {
            fail(file, countToken.at,
                 sampleName + " has " + features(count) + ", the samples before it " +
                     std::to_string(table.dimension));
        }
        checkSize(file, std::size_t(sample), table.dimension);
        for (uint32_t f = 0; f < count; ++f) {
            if (i == tokens.size())
                fail(file, end,
                     "the file ends inside " + sampleName + ": expected " + features(count) +
                         ", found " + std::to_string(f));
            const Token& feature = tokens[i++];
            table.features.push_back(
                numberAt(file, feature.text, feature.at,
                         "feature " + std::to_string(f + 1) + " of " + sampleName + " (a number)"));
        }
        table.targets.emplace_back(target.text);
        table.targetPositions.push_back(target.at);
    }
    table.rows = sample;
    table.hasTargets = true;
}

// "label index:value ...", one sample per line, 1-based indices in any
// order; absent features are 0.
void readSparseFormat(const std::vector<Line>& lines, const DataOptions& options, DataTable& table)
{
    const std::string& file = table.file;
    struct Entry {
        uint32_t row;
        uint32_t index;
        double value;
    };
    std::vector<Entry> entries;
    uint32_t maxIndex = 0;
    bool labelled = true;
    uint32_t rows = 0;
    std::unordered_set<uint32_t> seen;  // the indices of the current line
    for (const Line& line : lines) {
        if (isBlank(line.text))
            continue;
        const std::vector<Token> tokens = whitespaceTokens(line);
        const bool hasLabel = tokens[0].text.find(':') == std::string_view::npos;
        if (rows == 0) {
            labelled = hasLabel;
            if (!labelled && options.modelDimension == 0)
                fail(file, tokens[0].at,
                     "expected a label first (training samples need a target), " +
                         found(tokens[0].text));
        } else if (hasLabel != labelled) {
            fail(file, tokens[0].at,
                 hasLabel ? "this line starts with a label, the lines before it have none"
                          : "expected a label first, as on the lines before, " +
                                found(tokens[0].text));
        }
        if (hasLabel) {
            table.targets.emplace_back(tokens[0].text);
            table.targetPositions.push_back(tokens[0].at);
        }
        seen.clear();
        for (std::size_t t = hasLabel ? 1 : 0; t < tokens.size(); ++t) {
            const Token& token = tokens[t];
            const std::size_t colon = token.text.find(':');
            if (colon == std::string_view::npos)
                fail(file, token.at, "expected index:value, " + found(token.text));
            uint32_t index = 0;
            const std::string_view indexText = token.text.substr(0, colon);
            if (!parseWhole(indexText, index) || index == 0)
                fail(file, token.at,
                     "expected a feature index (a whole number from 1) before ':', " +
                         found(indexText));
            const FilePosition valueAt{token.at.line,
                                       static_cast<uint32_t>(token.at.column + colon + 1)};
            const double value =
                numberAt(file, token.text.substr(colon + 1), valueAt, "a feature value after ':'");
            if (options.modelDimension != 0 && index > options.modelDimension)
                fail(file, token.at,
                     "feature index " + std::to_string(index) + " is beyond the model's " +
                         features(options.modelDimension));
            if (!seen.insert(index).second)
                fail(file, token.at,
                     "feature index " + std::to_string(index) + " appears twice on this line");
            maxIndex = std::max(maxIndex, index);
            entries.push_back({rows, index, value});
        }
        ++rows;
    }
    if (rows == 0)
        failFile(file, "no samples: the file is empty");
    table.dimension = options.modelDimension != 0 ? options.modelDimension : maxIndex;
    if (table.dimension == 0)
        failFile(file, "no sample has any feature");
    checkSize(file, rows, table.dimension);
    table.rows = rows;
    table.hasTargets = labelled;
    table.features.assign(std::size_t(rows) * table.dimension, 0.0);
    for (const Entry& entry : entries)
        table.features[std::size_t(entry.row) * table.dimension + (entry.index - 1)] = entry.value;
}

// The fields of one CSV or TSV line. A field may be quoted with '"' (a
// doubled '"' inside stands for one); blanks around fields are dropped.
std::vector<Field> splitFields(const std::string& file, const Line& line, char separator)
{
    const std::string_view text = line.text;
    auto blank = [separator](char c) { return c == ' ' || (c == '\t' && separator != '\t'); };
    auto at = [&line](std::size_t pos) {
        return FilePosition{line.number, static_cast<uint32_t>(pos + 1)};
    };
    std::vector<Field> fields;
    std::size_t pos = 0;
    for (;;) {
        while (pos < text.size() && blank(text[pos]))
            ++pos;
        Field field;
        field.at = at(pos);
        if (pos < text.size() && text[pos] == '"') {
            ++pos;
            for (;;) {
                if (pos >= text.size())
                    fail(file, field.at, "a quoted field is not closed on its line");
                if (text[pos] == '"') {
                    if (pos + 1 < text.size() && text[pos + 1] == '"') {
                        field.text += '"';
                        pos += 2;
                        continue;
                    }
                    ++pos;
                    break;
                }
                field.text += text[pos++];
            }
            while (pos < text.size() && blank(text[pos]))
                ++pos;
            if (pos < text.size() && text[pos] != separator)
                fail(file, at(pos),
                     std::string("expected '") + (separator == '\t' ? "\\t" : ",") +
                         "' after the quoted field, " + found(text.substr(pos, 1)));
        } else {
            std::size_t end = text.find(separator, pos);
            if (end == std::string_view::npos)
                end = text.size();
            std::size_t last = end;
            while (last > pos && blank(text[last - 1]))
                --last;
            field.text = std::string(text.substr(pos, last - pos));
            pos = end;
        }
        fields.push_back(std::move(field));
        if (pos >= text.size())
            break;
        ++pos;  // the separator
    }
    return fields;
}

std::string columnName(const std::vector<std::string>& header, uint32_t column)
{
    std::string name = "column " + std::to_string(column + 1);
    if (!header.empty())
        name += " (\"" + header[column] + "\")";
    return name;
}

void readDelimited(const std::vector<Line>& lines, const DataOptions& options, char separator,
                   DataTable& table)
{
    const std::string& file = table.file;
    std::vector<std::vector<Field>> rows;
    std::vector<const Line*> rowLines;
    for (const Line& line : lines) {
        if (isBlank(line.text))
            continue;
        rows.push_back(splitFields(file, line, separator));
        rowLines.push_back(&line);
    }
    if (rows.empty())
        failFile(file, "no samples: the file is empty");

    std::vector<std::string> header;
    const bool firstIsHeader =
        options.header || std::none_of(rows[0].begin(), rows[0].end(),
                                       [](const Field& field) { return isNumber(field.text); });
    const std::size_t columns = rows[0].size();
    for (std::size_t r = 1; r < rows.size(); ++r)
        if (rows[r].size() != columns) {
            const FilePosition where =
                rows[r].size() > columns ? rows[r][columns].at : endOf(*rowLines[r]);
            fail(file, where,
                 "expected " + counted(columns, "field") + " as on line " +
                     std::to_string(rowLines[0]->number) + ", found " +
                     std::to_string(rows[r].size()));
        }
    if (firstIsHeader) {
        for (const Field& field : rows[0])
            header.push_back(field.text);
        rows.erase(rows.begin());
        rowLines.erase(rowLines.begin());
        if (rows.empty())
            failFile(file, "no samples: the file holds a header line only");
    }

    // The target column, or none.
    const uint32_t count = static_cast<uint32_t>(columns);
    int64_t target = -1;
    if (!options.target.empty()) {
        for (uint32_t c = 0; c < count && !header.empty(); ++c)
            if (header[c] == options.target) {
                if (target >= 0)
                    failFile(file, "two columns are named \"" + options.target +
                                       "\"; give the target column by its number");
                target = c;
            }
        uint32_t number = 0;
        if (target < 0 && parseWhole(options.target, number)) {
            if (number == 0 || number > count)
                failFile(file, "there is no column " + options.target + ": the file has " +
                                   counted(count, "column"));
            target = number - 1;
        }
        if (target < 0) {
            if (header.empty())
                failFile(file, "no header line names the columns, so no column is called \"" +
                                   options.target + "\"; give the target column by its number");
            std::string names;
            for (const std::string& name : header)
                names += (names.empty() ? "" : ", ") + name;
            failFile(file, "no column is named \"" + options.target + "\" (the columns: " + names +
                               ")");
        }
        if (options.modelDimension != 0 && count - 1 != options.modelDimension)
            failFile(file, "the file has " + counted(count - 1, "feature column") +
                               " beside the target, the model takes " +
                               features(options.modelDimension));
    } else if (options.modelDimension == 0) {
        target = count - 1;
    } else if (count == options.modelDimension + 1) {
        target = count - 1;
    } else if (count != options.modelDimension) {
        failFile(file, "the file has " + counted(count, "column") + ", and the model takes " +
                           features(options.modelDimension) + ": expected " +
                           counted(options.modelDimension, "feature column") + ", or " +
                           std::to_string(options.modelDimension + 1) + " with the target last");
    }
    if (target >= 0 && count < 2)
        failFile(file, "the file has one column only: there is no room for both a target and "
                       "a feature (for CSV, separate the fields with ',', for TSV with tabs)");

    table.dimension = target >= 0 ? count - 1 : count;
    checkSize(file, rows.size(), table.dimension);
    table.rows = static_cast<uint32_t>(rows.size());
    table.hasTargets = target >= 0;
    table.features.reserve(rows.size() * table.dimension);
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (uint32_t c = 0; c < count; ++c) {
            const Field& field = rows[r][c];
            if (int64_t(c) == target) {
                table.targets.push_back(field.text);
                table.targetPositions.push_back(field.at);
                continue;
            }
            try {
                table.features.push_back(
                    numberAt(file, field.text, field.at, "a number in " + columnName(header, c)));
            } catch (const SBKerror& e) {
                // A header with a number among its names reads as data.
                if (r == 0 && header.empty())
                    throw SBKerror(std::string(e.what()) + " (if the line is a header, say --header)");
                throw;
            }
        }
    if (!header.empty()) {
        for (uint32_t c = 0; c < count; ++c)
            if (int64_t(c) == target)
                table.targetName = header[c];
            else
                table.featureNames.push_back(header[c]);
    }
}

// The label in its canonical form, or a reason why the text is none.
bool canonicalLabel(const std::string& text, std::string& label, std::string& reason)
{
    if (text.empty()) {
        reason = "expected a class label, found an empty field";
        return false;
    }
    double value = 0.0;
    std::string why;
    if (ParseFiniteNumber(text, value, why)) {
        // Integers up to 2^53 are exact in a double.
        if (value != std::floor(value) || std::fabs(value) > 9007199254740992.0) {
            reason = "expected a class label (an integer or a word), found the number \"" + text +
                     "\" (regression data? use --task regression)";
            return false;
        }
        label = std::to_string(static_cast<long long>(value));
        return true;
    }
    if (why != "not a number") {
        reason = "expected a class label (an integer or a word), found \"" + text + "\" (" + why + ")";
        return false;
    }
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) {
            reason = "expected a class label (an integer or a word without blanks or control "
                     "characters), found \"" + text + "\"";
            return false;
        }
    }
    label = text;
    return true;
}

bool isIntegerLabel(const std::string& label)
{
    double value;
    std::string reason;
    return ParseFiniteNumber(label, value, reason);
}

std::string canonicalLabelAt(const DataTable& data, uint32_t row)
{
    std::string label, reason;
    if (!canonicalLabel(data.targets[row], label, reason))
        throw SBKerror(data.Where(row) + ": " + reason);
    return label;
}

void requireTargets(const DataTable& data)
{
    if (!data.hasTargets)
        throw SBKerror(data.file + ": the samples carry no targets");
}

} // namespace

const char* DataFormatName(DataFormat format)
{
    switch (format) {
    case DataFormat::Auto: return "auto";
    case DataFormat::Sample: return "sample";
    case DataFormat::Sparse: return "sparse";
    case DataFormat::Csv: return "csv";
    case DataFormat::Tsv: return "tsv";
    }
    return "auto";
}

DataFormat ParseDataFormat(const std::string& name)
{
    for (DataFormat format : {DataFormat::Auto, DataFormat::Sample, DataFormat::Sparse,
                              DataFormat::Csv, DataFormat::Tsv})
        if (name == DataFormatName(format))
            return format;
    throw UsageError("unknown data format \"" + name +
                     "\"; the formats are auto, sample, sparse, csv, tsv");
}

std::string DataTable::Where(uint32_t row) const
{
    return positionText(file, targetPositions[row]);
}

DataTable ReadDataFile(const std::string& path, const DataOptions& options)
{
    const std::string content = readWhole(path);
    const std::vector<Line> lines = splitLines(content);
    DataTable table;
    table.file = path;
    table.format = options.format == DataFormat::Auto ? detectFormat(lines) : options.format;
    if (!options.target.empty() && table.format != DataFormat::Csv &&
        table.format != DataFormat::Tsv)
        throw UsageError("--target applies to CSV and TSV files; " + path + " is read as the " +
                         DataFormatName(table.format) + " format");
    if (options.header && table.format != DataFormat::Csv && table.format != DataFormat::Tsv)
        throw UsageError("--header applies to CSV and TSV files; " + path + " is read as the " +
                         DataFormatName(table.format) + " format");
    switch (table.format) {
    case DataFormat::Sample: readSampleFormat(lines, options, table); break;
    case DataFormat::Sparse: readSparseFormat(lines, options, table); break;
    case DataFormat::Csv: readDelimited(lines, options, ',', table); break;
    case DataFormat::Tsv: readDelimited(lines, options, '\t', table); break;
    case DataFormat::Auto: break;
    }
    return table;
}

std::vector<double> RegressionTargets(const DataTable& data)
{
    requireTargets(data);
    std::vector<double> targets(data.rows);
    for (uint32_t row = 0; row < data.rows; ++row)
        targets[row] = numberAt(data.file, data.targets[row], data.targetPositions[row],
                                "a target (a number)");
    return targets;
}

ClassLabels FindClasses(const DataTable& data)
{
    requireTargets(data);
    std::vector<std::string> labels(data.rows);
    for (uint32_t row = 0; row < data.rows; ++row)
        labels[row] = canonicalLabelAt(data, row);

    ClassLabels result;
    result.classes = labels;
    std::sort(result.classes.begin(), result.classes.end());
    result.classes.erase(std::unique(result.classes.begin(), result.classes.end()),
                         result.classes.end());
    if (std::all_of(result.classes.begin(), result.classes.end(), isIntegerLabel))
        std::sort(result.classes.begin(), result.classes.end(),
                  [](const std::string& a, const std::string& b) {
                      return std::stoll(a) < std::stoll(b);
                  });
    std::map<std::string, uint32_t> position;
    for (uint32_t k = 0; k < result.classes.size(); ++k)
        position[result.classes[k]] = k;
    result.index.resize(data.rows);
    for (uint32_t row = 0; row < data.rows; ++row)
        result.index[row] = position[labels[row]];
    return result;
}

std::vector<uint32_t> MatchClasses(const DataTable& data, const std::vector<std::string>& classes)
{
    requireTargets(data);
    std::vector<uint32_t> index(data.rows);
    for (uint32_t row = 0; row < data.rows; ++row) {
        const std::string label = canonicalLabelAt(data, row);
        const auto it = std::find(classes.begin(), classes.end(), label);
        if (it == classes.end()) {
            std::string names;
            for (const std::string& name : classes)
                names += (names.empty() ? "" : " ") + name;
            throw SBKerror(data.Where(row) + ": class \"" + label +
                           "\" is not one of the model's classes (" + names + ")");
        }
        index[row] = static_cast<uint32_t>(it - classes.begin());
    }
    return index;
}

} // namespace sbk
