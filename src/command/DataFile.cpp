#include "sbk/command/DataFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sbk/base/SBKerror.h"
#include "sbk/command/CommandSupport.h"

namespace sbk {

namespace {

// More doubles than this in one table are refused rather than allocated (a
// sparse file with a huge index would otherwise ask for gigabytes). The
// check is made while reading, before the table grows past it.
const std::size_t maxCells = std::size_t(1) << 27;
// A file longer than this is refused: its text would hold more numbers
// than the table takes (the text is held whole while it is read).
const std::size_t maxInputBytes = std::size_t(1) << 30;
// A sparse file gives the table a column per index up to the largest: the
// table may hold this many numbers per value (or label) the file gives,
// beyond a first MiB of numbers, so that a short file with a huge index
// cannot make the table, and the model, gigabytes large.
const std::size_t sparseExpansion = 64;
const std::size_t sparseFreeCells = std::size_t(1) << 20;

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

// The whole file. Only regular files and pipes are read: a device (such as
// /dev/zero or a terminal) is refused, and so are more text than
// maxInputBytes and a NUL byte, as soon as they come.
std::string readWhole(const std::string& path)
{
    CheckInputPath(path, "data file");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw SBKerror("cannot read data file " + path + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw SBKerror("cannot read data file " + path + ": " + std::strerror(errno));
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode))
        throw SBKerror("cannot read data file " + path + ": it is a device, not a file of samples " +
                       "(give a file, or a pipe that ends)");
    const std::string tooLong = "cannot read data file " + path + ": it is longer than " +
                                std::to_string(maxInputBytes >> 20) + " MiB, more than this program reads";
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > maxInputBytes)
        throw SBKerror(tooLong);
    // A regular file is read into a string of its size. A pipe's length is
    // unknown: its text is gathered in blocks and joined at the end, so
    // that no growing string is copied into one twice its size on the way.
    const bool regular = S_ISREG(st.st_mode);
    const std::size_t blockBytes = std::size_t(1) << 22;
    std::string content;
    std::vector<std::string> blocks;
    std::size_t total = 0;
    if (regular)
        content.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw SBKerror("cannot read data file " + path + ": " + std::strerror(errno));
        }
        if (got == 0)
            break;
        if (total + static_cast<std::size_t>(got) > maxInputBytes)
            throw SBKerror(tooLong);
        // No text format holds a NUL byte: binary data (or an endless
        // stream of zeros) is refused at once, not gathered to the limit.
        if (const void* nul = std::memchr(buffer, '\0', static_cast<std::size_t>(got)))
            throw SBKerror("cannot read data file " + path + ": byte " +
                           std::to_string(total + static_cast<std::size_t>(
                                                               static_cast<const char*>(nul) - buffer) +
                                          1) +
                           " is a NUL byte: it is not a text file of samples");
        std::string& into = regular ? content : blocks.empty() || blocks.back().size() >= blockBytes
                                                    ? blocks.emplace_back()
                                                    : blocks.back();
        if (!regular && into.empty())
            into.reserve(blockBytes + sizeof buffer);
        into.append(buffer, static_cast<std::size_t>(got));
        total += static_cast<std::size_t>(got);
    }
    if (!regular) {
        content.reserve(total);
        for (std::string& block : blocks) {
            content += block;
            std::string().swap(block);
        }
    }
    // A byte-order mark, as spreadsheet programs write before CSV text.
    if (content.compare(0, 3, "\xEF\xBB\xBF") == 0)
        content.erase(0, 3);
    return content;
}

// The lines of the text one by one, each without its line end ("\n" or
// "\r\n"); nothing is kept per line, so a file of many short lines costs no
// more than its text.
class LineCursor {
public:
    explicit LineCursor(std::string_view content) : rest(content) {}
    bool Next(Line& line)
    {
        if (rest.empty())
            return false;
        ++number;
        const std::size_t end = rest.find('\n');
        std::string_view text = rest.substr(0, end);
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        line = {number, text};
        if (end == std::string_view::npos)
            rest = std::string_view();
        else
            rest.remove_prefix(end + 1);
        return true;
    }

private:
    std::string_view rest;
    uint32_t number = 0;
};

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

void whitespaceTokens(const Line& line, std::vector<Token>& tokens)
{
    tokens.clear();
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
}

std::vector<Token> whitespaceTokens(const Line& line)
{
    std::vector<Token> tokens;
    whitespaceTokens(line, tokens);
    return tokens;
}

// The whitespace-separated tokens of the text, line after line.
class TokenCursor {
public:
    explicit TokenCursor(std::string_view content) : lines(content) {}
    bool Next(Token& token)
    {
        while (next == tokens.size()) {
            Line line;
            if (!lines.Next(line))
                return false;
            whitespaceTokens(line, tokens);
            next = 0;
        }
        token = tokens[next++];
        last = token;
        return true;
    }
    // Just after the last token given.
    FilePosition End() const
    {
        return {last.at.line, static_cast<uint32_t>(last.at.column + last.text.size())};
    }

private:
    LineCursor lines;
    std::vector<Token> tokens;
    std::size_t next = 0;
    Token last;
};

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

DataFormat detectFormat(std::string_view content)
{
    Line first{0, std::string_view()};
    {
        LineCursor lines(content);
        Line line;
        while (lines.Next(line))
            if (!isBlank(line.text)) {
                first = line;
                break;
            }
    }
    if (first.number == 0)
        return DataFormat::Sample;  // empty: the reader says so
    if (first.text.find(',') != std::string_view::npos)
        return DataFormat::Csv;
    // One pass over the lines for the remaining tests: a sample without
    // features is a bare label in the sparse format, so every line counts.
    bool sparse = false, column = true, samples = true;
    std::vector<Token> tokens;
    LineCursor lines(content);
    Line line;
    while (lines.Next(line)) {
        whitespaceTokens(line, tokens);
        for (const Token& token : tokens)
            if (token.text.find(':') != std::string_view::npos)
                sparse = true;
        // One field per line: a single column (features to predict, one
        // each).
        column = column && tokens.size() <= 1;
        samples = samples && (isBlank(line.text) || isOneSample(line));
    }
    if (sparse)
        return DataFormat::Sparse;
    if (column)
        return DataFormat::Csv;
    if (samples)
        return DataFormat::Sample;
    if (first.text.find('\t') != std::string_view::npos)
        return DataFormat::Tsv;
    return DataFormat::Sample;
}

// The sample format: a stream of whitespace-separated samples, each the
// target, the feature count and the features; line breaks carry no meaning.
void readSampleFormat(std::string_view content, const DataOptions& options, DataTable& table)
{
    const std::string& file = table.file;
    TokenCursor tokens(content);
    Token target;
    if (!tokens.Next(target))
        failFile(file, "no samples: the file is empty");

    uint32_t sample = 0;
    do {
        ++sample;
        const std::string sampleName = "sample " + std::to_string(sample);
        numberAt(file, target.text, target.at, "the target of " + sampleName + " (a number)");
        Token countToken;
        if (!tokens.Next(countToken))
            fail(file, tokens.End(),
                 "the file ends inside " + sampleName +
                     ": expected its number of features after the target");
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
            Token feature;
            if (!tokens.Next(feature))
                fail(file, tokens.End(),
                     "the file ends inside " + sampleName + ": expected " + features(count) +
                         ", found " + std::to_string(f));
            table.features.push_back(
                numberAt(file, feature.text, feature.at,
                         "feature " + std::to_string(f + 1) + " of " + sampleName + " (a number)"));
        }
        table.targets.emplace_back(target.text);
        table.targetPositions.push_back(target.at);
    } while (tokens.Next(target));
    table.rows = sample;
    table.hasTargets = true;
}

// "label index:value ...", one sample per line, 1-based indices in any
// order; absent features are 0.
void readSparseFormat(std::string_view content, const DataOptions& options, DataTable& table)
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
    std::vector<Token> tokens;
    LineCursor lines(content);
    Line line;
    while (lines.Next(line)) {
        if (isBlank(line.text))
            continue;
        whitespaceTokens(line, tokens);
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
        // The table the lines so far ask for, checked before more is read.
        checkSize(file, rows, options.modelDimension != 0 ? options.modelDimension : maxIndex);
    }
    if (rows == 0)
        failFile(file, "no samples: the file is empty");
    table.dimension = options.modelDimension != 0 ? options.modelDimension : maxIndex;
    if (table.dimension == 0)
        failFile(file, "no sample has any feature");
    checkSize(file, rows, table.dimension);
    // Without a model the largest index sets the column count: a few
    // values with a huge index would make a table (and a model) of
    // gigabytes out of nothing.
    const std::size_t cells = std::size_t(rows) * table.dimension;
    const std::size_t given = entries.size() + (labelled ? rows : 0);
    if (options.modelDimension == 0 && cells > sparseFreeCells && cells / sparseExpansion > given)
        failFile(file, "feature index " + std::to_string(maxIndex) + " makes a table of " + std::to_string(rows) +
                           " x " + std::to_string(maxIndex) + " numbers for the " + std::to_string(given) +
                           " values in the file; this program holds sparse data as a full table "
                           "(at most " + std::to_string(sparseExpansion) + " numbers per value given)");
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

void readDelimited(std::string_view content, const DataOptions& options, char separator,
                   DataTable& table)
{
    const std::string& file = table.file;
    LineCursor lines(content);
    Line line;
    Line firstLine{0, std::string_view()};
    while (lines.Next(line))
        if (!isBlank(line.text)) {
            firstLine = line;
            break;
        }
    if (firstLine.number == 0)
        failFile(file, "no samples: the file is empty");
    std::vector<Field> fields = splitFields(file, firstLine, separator);
    const std::size_t columns = fields.size();
    const bool firstIsHeader =
        options.header || std::none_of(fields.begin(), fields.end(),
                                       [](const Field& field) { return isNumber(field.text); });
    std::vector<std::string> header;
    if (firstIsHeader)
        for (const Field& field : fields)
            header.push_back(field.text);

    // A row of the wrong length is refused wherever it stands, before any
    // field of it is read as a number.
    auto checkLength = [&](const std::vector<Field>& row, const Line& at) {
        if (row.size() != columns) {
            const FilePosition where = row.size() > columns ? row[columns].at : endOf(at);
            fail(file, where,
                 "expected " + counted(columns, "field") + " as on line " + std::to_string(firstLine.number) +
                     ", found " + std::to_string(row.size()));
        }
    };

    // The next row that is not blank into fields; false at the end.
    auto nextRow = [&]() {
        while (lines.Next(line))
            if (!isBlank(line.text)) {
                fields = splitFields(file, line, separator);
                checkLength(fields, line);
                return true;
            }
        return false;
    };

    // The first data row (the header, when there is one, is the first
    // line): needed now to say there is any.
    if (firstIsHeader && !nextRow())
        failFile(file, "no samples: the file holds a header line only");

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
    table.hasTargets = target >= 0;
    // Each row is read into numbers as it comes; only the target keeps its
    // text.
    std::size_t rows = 0;
    for (;;) {
        ++rows;
        checkSize(file, rows, table.dimension);
        for (uint32_t c = 0; c < count; ++c) {
            Field& field = fields[c];
            if (int64_t(c) == target) {
                table.targets.push_back(std::move(field.text));
                table.targetPositions.push_back(field.at);
                continue;
            }
            try {
                table.features.push_back(
                    numberAt(file, field.text, field.at, "a number in " + columnName(header, c)));
            } catch (const SBKerror& e) {
                // A header with a number among its names reads as data.
                if (rows == 1 && header.empty())
                    throw SBKerror(std::string(e.what()) + " (if the line is a header, say --header)");
                throw;
            }
        }
        if (!nextRow())
            break;
    }
    table.rows = static_cast<uint32_t>(rows);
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
    DataTable table;
    table.file = path;
    table.format = options.format == DataFormat::Auto ? detectFormat(content) : options.format;
    if (!options.target.empty() && table.format != DataFormat::Csv &&
        table.format != DataFormat::Tsv)
        throw UsageError("--target applies to CSV and TSV files; " + path + " is read as the " +
                         DataFormatName(table.format) + " format");
    if (options.header && table.format != DataFormat::Csv && table.format != DataFormat::Tsv)
        throw UsageError("--header applies to CSV and TSV files; " + path + " is read as the " +
                         DataFormatName(table.format) + " format");
    switch (table.format) {
    case DataFormat::Sample: readSampleFormat(content, options, table); break;
    case DataFormat::Sparse: readSparseFormat(content, options, table); break;
    case DataFormat::Csv: readDelimited(content, options, ',', table); break;
    case DataFormat::Tsv: readDelimited(content, options, '\t', table); break;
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
