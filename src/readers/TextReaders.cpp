// The text formats. Each holds one sample per row, its features and, for
// training, its target; numbers are decimal (an optional sign, no inf or
// nan), lines end in "\n" or "\r\n", and a byte-order mark before the text is
// dropped.
//
//   sample  a stream of whitespace-separated samples, each the target, the
//           number of features and that many features; line breaks carry
//           no meaning (a sample may span lines).
//   sparse  "label index:value ...", one sample per line, 1-based indices
//           in any order, each at most once; absent features are 0. The
//           label may be left out on every line (data to predict).
//   csv     fields separated by ',' (by ';' when the first line has ';' and
//           no ',', or by the delimiter given), one sample per line, all
//           lines of the same length; a field may be quoted with '"' (a doubled '"'
//           inside stands for one), blanks around fields are dropped. The
//           first line is a header when none of its fields is a number (or
//           when the header setting says so). The target is the last column
//           unless another is named or numbered; columns may be chosen or
//           left out by name or number (chooseColumns), and a column left
//           out is not read at all.
//   tsv     the same with tabs.
//
// Told from the content, each format scoring how well it fits (the highest
// wins): a first line with a comma is CSV (50), and so is a table of ';'
// (45: the first line has ';' and no ',' or tab, every line as many); a
// file with an
// "index:value" token is sparse (40); one field per line is a CSV column
// (30); a file whose every line is one sample of the sample format is that
// format (20); a first line with a tab is TSV (10); any other text is read
// as the sample format (1), whose samples may then span lines.
//
// Nothing is kept per line beyond the numbers read, so a file of many short
// lines costs no more than its text.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/readers/Numbers.h"
#include "sbk/readers/ReaderSupport.h"

namespace sbk {
namespace readers {

namespace {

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
    SourcePosition at;
};

// A CSV or TSV field: its text after unquoting (a view into the line, or
// into the splitter's buffer for a quoted field with a doubled '"'), and
// where it starts.
struct Field {
    std::string_view text;
    SourcePosition at;
};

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

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

bool isBlank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), isSpace);
}

// How many lines of the text are not blank: at least the rows a table of
// the text has, so that its storage can be reserved once (no growth, no
// copies of the numbers read so far).
std::size_t nonBlankLines(std::string_view text)
{
    std::size_t count = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char* newline = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
        const char* lineEnd = newline != nullptr ? newline : end;
        const char* q = p;
        while (q < lineEnd && isSpace(*q))
            ++q;
        count += q < lineEnd ? 1 : 0;
        p = lineEnd + 1;
    }
    return count;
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

// Reserves room for n elements when there is memory for it: the room is an
// upper bound for a good file (a file refused early may need far less), so
// no memory for it is no reason to refuse the file.
template <class T>
void reserveUpTo(std::vector<T>& v, std::size_t n)
{
    try {
        v.reserve(n);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

// The number of whitespace-separated tokens of the text, counted up to
// most.
std::size_t tokenCountUpTo(std::string_view text, std::size_t most)
{
    std::size_t count = 0;
    bool inToken = false;
    for (char c : text) {
        const bool space = isSpace(c);
        if (!space && !inToken && ++count >= most)
            return count;
        inToken = !space;
    }
    return count;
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
    SourcePosition End() const
    {
        return {last.at.line, static_cast<uint32_t>(last.at.column + last.text.size())};
    }

private:
    LineCursor lines;
    std::vector<Token> tokens;
    std::size_t next = 0;
    Token last;
};

SourcePosition endOf(const Line& line)
{
    return {line.number, static_cast<uint32_t>(line.text.size() + 1)};
}


// One line of the sample format holding exactly one sample.
bool isOneSample(const Line& line)
{
    const std::vector<Token> tokens = whitespaceTokens(line);
    uint32_t count = 0;
    if (tokens.size() < 3 || !isNumber(tokens[0].text) || !ParseWhole(tokens[1].text, count) ||
        count == 0 || tokens.size() != std::size_t(count) + 2)
        return false;
    return std::all_of(tokens.begin() + 2, tokens.end(),
                       [](const Token& token) { return isNumber(token.text); });
}


// The sample format: a stream of whitespace-separated samples, each the
// target, the feature count and the features; line breaks carry no meaning.
void readSampleFormat(std::string_view content, const ReadOptions& options, DataTable& table)
{
    const std::string& file = table.file;
    TokenCursor tokens(content);
    Token target;
    if (!tokens.Next(target))
        failFile(file, "no samples: the file is empty");

    ProgressTicker ticker(options.progress, content);
    uint32_t sample = 0;
    do {
        ticker.At(target.text.data());
        ++sample;
        // The sample's name is made for a message only.
        const auto name = [sample] { return "sample " + std::to_string(sample); };
        numberOr(file, target.text, target.at, [&] { return "the target of " + name() + " (a number)"; });
        Token countToken;
        if (!tokens.Next(countToken))
            fail(file, tokens.End(),
                 "the file ends inside " + name() + ": expected its number of features after the target");
        uint32_t count = 0;
        if (!ParseWhole(countToken.text, count))
            fail(file, countToken.at,
                 "expected the number of features of " + name() + " (a whole number), " +
                     found(countToken.text));
        if (count == 0)
            fail(file, countToken.at, name() + " has no features; at least one is needed");
        if (sample == 1) {
            if (options.modelDimension != 0 && count != options.modelDimension)
                fail(file, countToken.at,
                     "the samples have " + features(count) + ", the model takes " +
                         std::to_string(options.modelDimension));
            table.dimension = count;
        } else if (count != table.dimension) {
            fail(file, countToken.at,
                 name() + " has " + features(count) + ", the samples before it " +
                     std::to_string(table.dimension));
        }
        checkSize(file, std::size_t(sample), table.dimension);
        for (uint32_t f = 0; f < count; ++f) {
            Token feature;
            if (!tokens.Next(feature))
                fail(file, tokens.End(),
                     "the file ends inside " + name() + ": expected " + features(count) +
                         ", found " + std::to_string(f));
            table.features.push_back(numberOr(file, feature.text, feature.at, [&] {
                return "feature " + std::to_string(f + 1) + " of " + name() + " (a number)";
            }));
        }
        table.targets.emplace_back(target.text);
        table.targetPositions.push_back(target.at);
    } while (tokens.Next(target));
    ticker.Finish();
    table.rows = sample;
    table.hasTargets = true;
}

// "label index:value ...", one sample per line, 1-based indices in any
// order; absent features are 0.
void readSparseFormat(std::string_view content, const ReadOptions& options, DataTable& table)
{
    const std::string& file = table.file;
    // The values given, row after row: each one's index and value, and
    // where each row's values start. Reserved for every ':' of the text
    // and every line that is not blank, so they never grow by copying.
    std::vector<uint32_t> indices;
    std::vector<double> values;
    std::vector<std::size_t> rowStarts;
    {
        const std::size_t colons = std::size_t(std::count(content.begin(), content.end(), ':'));
        const std::size_t lines = nonBlankLines(content);
        reserveUpTo(indices, colons);
        reserveUpTo(values, colons);
        reserveUpTo(rowStarts, lines + 1);
        reserveUpTo(table.targets, lines);
        reserveUpTo(table.targetPositions, lines);
    }
    uint32_t maxIndex = 0;
    bool labelled = true;
    uint32_t rows = 0;
    // The indices of the current line: while they rise, each is new; once
    // one does not, the line's indices so far go into a set, which tells
    // the rest.
    std::unordered_set<uint32_t> seen;
    bool rising = true;
    std::vector<Token> tokens;
    ProgressTicker ticker(options.progress, content);
    LineCursor lines(content);
    Line line;
    while (lines.Next(line)) {
        ticker.At(line.text.data());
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
        rising = true;
        const std::size_t lineStart = values.size();
        rowStarts.push_back(lineStart);
        for (std::size_t t = hasLabel ? 1 : 0; t < tokens.size(); ++t) {
            const Token& token = tokens[t];
            const std::size_t colon = token.text.find(':');
            if (colon == std::string_view::npos)
                fail(file, token.at, "expected index:value, " + found(token.text));
            uint32_t index = 0;
            const std::string_view indexText = token.text.substr(0, colon);
            if (!ParseWhole(indexText, index) || index == 0)
                fail(file, token.at,
                     "expected a feature index (a whole number from 1) before ':', " +
                         found(indexText));
            const SourcePosition valueAt{token.at.line,
                                       static_cast<uint32_t>(token.at.column + colon + 1)};
            const double value = numberOr(file, token.text.substr(colon + 1), valueAt,
                                          [] { return std::string("a feature value after ':'"); });
            if (options.modelDimension != 0 && index > options.modelDimension)
                fail(file, token.at,
                     "feature index " + std::to_string(index) + " is beyond the model's " +
                         features(options.modelDimension));
            if (rising && values.size() > lineStart && index <= indices.back()) {
                rising = false;
                seen.insert(indices.begin() + std::ptrdiff_t(lineStart), indices.end());
            }
            if (!rising && !seen.insert(index).second)
                fail(file, token.at,
                     "feature index " + std::to_string(index) + " appears twice on this line");
            maxIndex = std::max(maxIndex, index);
            indices.push_back(index);
            values.push_back(value);
        }
        ++rows;
        // The table the lines so far ask for, checked before more is read.
        checkSize(file, rows, options.modelDimension != 0 ? options.modelDimension : maxIndex);
    }
    ticker.Finish();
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
    const std::size_t given = values.size() + (labelled ? rows : 0);
    if (options.modelDimension == 0 && cells > sparseFreeCells && cells / sparseExpansion > given)
        failFile(file, "feature index " + std::to_string(maxIndex) + " makes a table of " + std::to_string(rows) +
                           " x " + std::to_string(maxIndex) + " numbers for the " + std::to_string(given) +
                           " values in the file; this program holds sparse data as a full table "
                           "(at most " + std::to_string(sparseExpansion) + " numbers per value given)");
    table.rows = rows;
    table.hasTargets = labelled;
    table.features.assign(std::size_t(rows) * table.dimension, 0.0);
    rowStarts.push_back(values.size());
    for (std::size_t row = 0; row < rows; ++row) {
        double* into = table.features.data() + row * table.dimension;
        for (std::size_t k = rowStarts[row]; k < rowStarts[row + 1]; ++k)
            into[indices[k] - 1] = values[k];
    }
}

// The fields of one CSV or TSV line. A field may be quoted with '"' (a
// doubled '"' inside stands for one); blanks around fields are dropped. The
// fields are views into the line, or, for a quoted field with a doubled
// '"', into the splitter's buffer: they stay valid until the next line is
// split. One splitter serves every line of a file, so that a line costs no
// allocation.
class FieldSplitter {
public:
    FieldSplitter(const std::string& file_, char separator_) : file(file_), separator(separator_) {}

    const std::vector<Field>& Split(const Line& line)
    {
        const std::string_view text = line.text;
        fields.clear();
        unquoted.clear();
        // An unquoted text is never longer than its line: the buffer does
        // not move while the line is split, and the views into it hold.
        unquoted.reserve(text.size());
        auto at = [&line](std::size_t pos) {
            return SourcePosition{line.number, static_cast<uint32_t>(pos + 1)};
        };
        std::size_t pos = 0;
        for (;;) {
            while (pos < text.size() && blank(text[pos]))
                ++pos;
            Field field;
            field.at = at(pos);
            if (pos < text.size() && text[pos] == '"') {
                ++pos;
                const std::size_t start = pos;
                bool doubled = false;
                const std::size_t from = unquoted.size();
                for (;;) {
                    if (pos >= text.size())
                        fail(file, field.at, "a quoted field is not closed on its line");
                    if (text[pos] == '"') {
                        if (pos + 1 < text.size() && text[pos + 1] == '"') {
                            if (!doubled)
                                unquoted.append(text.substr(start, pos - start));
                            doubled = true;
                            unquoted += '"';
                            pos += 2;
                            continue;
                        }
                        break;
                    }
                    if (doubled)
                        unquoted += text[pos];
                    ++pos;
                }
                field.text = doubled ? std::string_view(unquoted).substr(from) : text.substr(start, pos - start);
                ++pos;  // the closing '"'
                while (pos < text.size() && blank(text[pos]))
                    ++pos;
                if (pos < text.size() && text[pos] != separator)
                    fail(file, at(pos),
                         std::string("expected '") +
                             (separator == '\t' ? std::string("\\t") : std::string(1, separator)) +
                             "' after the quoted field, " + found(text.substr(pos, 1)));
            } else {
                std::size_t end = text.find(separator, pos);
                if (end == std::string_view::npos)
                    end = text.size();
                std::size_t last = end;
                while (last > pos && blank(text[last - 1]))
                    --last;
                field.text = text.substr(pos, last - pos);
                pos = end;
            }
            fields.push_back(field);
            if (pos >= text.size())
                break;
            ++pos;  // the separator
        }
        return fields;
    }

private:
    bool blank(char c) const { return c == ' ' || (c == '\t' && separator != '\t'); }

    const std::string& file;
    const char separator;
    std::vector<Field> fields;
    std::string unquoted;
};

std::string columnName(const std::vector<std::string>& header, uint32_t column)
{
    std::string name = "column " + std::to_string(column + 1);
    if (!header.empty())
        name += " (\"" + header[column] + "\")";
    return name;
}

void readDelimited(std::string_view content, const ReadOptions& options, char separator,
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
    FieldSplitter splitter(file, separator);
    const std::vector<Field>* fields = &splitter.Split(firstLine);
    const std::size_t columns = fields->size();
    // The line whose fields are split: the row being read.
    Line rowLine = firstLine;
    const bool firstIsHeader =
        options.header || std::none_of(fields->begin(), fields->end(),
                                       [](const Field& field) { return isNumber(field.text); });
    std::vector<std::string> header;
    if (firstIsHeader)
        for (const Field& field : *fields)
            header.emplace_back(field.text);

    // A row of the wrong length is refused wherever it stands, before any
    // field of it is read as a number.
    auto checkLength = [&](const std::vector<Field>& row, const Line& at) {
        if (row.size() != columns) {
            const SourcePosition where = row.size() > columns ? row[columns].at : endOf(at);
            fail(file, where,
                 "expected " + counted(columns, "field") + " as on line " + std::to_string(firstLine.number) +
                     ", found " + std::to_string(row.size()));
        }
    };

    // The next row that is not blank into fields; false at the end.
    auto nextRow = [&]() {
        while (lines.Next(line))
            if (!isBlank(line.text)) {
                fields = &splitter.Split(line);
                rowLine = line;
                checkLength(*fields, line);
                return true;
            }
        return false;
    };

    // The first data row (the header, when there is one, is the first
    // line): needed now to say there is any.
    if (firstIsHeader && !nextRow())
        failFile(file, "no samples: the file holds a header line only");

    // The target column, or none, and the feature columns.
    const uint32_t count = static_cast<uint32_t>(columns);
    const ColumnChoice choice = chooseColumns(file, count, header, options);
    const int64_t target = choice.target;
    if (target >= 0 && count < 2)
        failFile(file, "the file has one column only: there is no room for both a target and "
                       "a feature (for CSV, separate the fields with ',', for TSV with tabs)");

    // Each column's place among the features, or one of these.
    const int64_t targetRole = -1, unused = -2;
    std::vector<int64_t> role(count, unused);
    if (target >= 0)
        role[std::size_t(target)] = targetRole;
    for (std::size_t j = 0; j < choice.features.size(); ++j)
        role[choice.features[j]] = int64_t(j);

    table.dimension = static_cast<uint32_t>(choice.features.size());
    table.hasTargets = target >= 0;
    // The rows are at most the lines left that are not blank: the table is
    // reserved for them (within the size a table may have), so that it
    // costs its numbers and is never copied as it grows.
    {
        const std::size_t at = std::size_t(rowLine.text.data() - content.data());
        std::size_t most = nonBlankLines(content.substr(at));
        if (table.dimension != 0)
            most = std::min(most, ReadLimits::maxCells / table.dimension);
        reserveUpTo(table.features, most * table.dimension);
        if (table.hasTargets) {
            reserveUpTo(table.targets, most);
            reserveUpTo(table.targetPositions, most);
        }
    }
    // Each row is read into numbers as it comes; only the target keeps its
    // text.
    ProgressTicker ticker(options.progress, content);
    std::size_t rows = 0;
    for (;;) {
        ticker.At(rowLine.text.data());
        ++rows;
        checkSize(file, rows, table.dimension);
        const std::size_t rowStart = table.features.size();
        table.features.resize(rowStart + table.dimension);
        for (uint32_t c = 0; c < count; ++c) {
            const Field& field = (*fields)[c];
            if (role[c] == targetRole) {
                table.targets.emplace_back(field.text);
                table.targetPositions.push_back(field.at);
                continue;
            }
            if (role[c] == unused)
                continue;
            try {
                table.features[rowStart + std::size_t(role[c])] = numberOr(
                    file, field.text, field.at, [&] { return "a number in " + columnName(header, c); });
            } catch (const SBKerror& e) {
                // A header with a number among its names reads as data.
                if (rows == 1 && header.empty())
                    throw SBKerror(std::string(e.what()) + " (if the line is a header, say " +
                                   options.names.header + ")");
                // A column of words: an ID or a label to leave out.
                double value = 0.0;
                std::string why;
                if (!field.text.empty() && !ParseFiniteNumber(field.text, value, why) && why == "not a number")
                    throw SBKerror(std::string(e.what()) + " (a text column? leave it out with " +
                                   settingWith(options.names.drop,
                                               header.empty() ? std::to_string(c + 1) : header[c]) +
                                   ")");
                throw;
            }
        }
        if (!nextRow())
            break;
    }
    ticker.Finish();
    table.rows = static_cast<uint32_t>(rows);
    if (!header.empty()) {
        if (target >= 0)
            table.targetName = header[std::size_t(target)];
        for (uint32_t c : choice.features)
            table.featureNames.push_back(header[c]);
    }
}

// The separator of a CSV file: the one given, else ';' for a table whose
// first line has a ';' and no ',' (as spreadsheets write CSV where the
// comma is the decimal mark), else ','.
char csvSeparator(std::string_view content, const ReadOptions& options, const std::string& file);

char csvSeparator(std::string_view content, const ReadOptions& options, const std::string& file)
{
    char separator = ',';
    if (!options.delimiter.empty()) {
        if (!DelimiterChar(options.delimiter, separator))
            failFile(file, "the delimiter \"" + options.delimiter + "\" is not one character (or tab)");
        return separator;
    }
    LineCursor lines(content);
    Line line;
    while (lines.Next(line))
        if (!isBlank(line.text))
            return line.text.find(',') == std::string_view::npos && line.text.find(';') != std::string_view::npos
                       ? ';'
                       : ',';
    return separator;
}

} // namespace

Sniff::TextShape textShape(std::string_view content)
{
    Sniff::TextShape shape;
    // Binary content is none of the text formats.
    if (content.find('\0') != std::string_view::npos)
        return shape;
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
        return shape;  // empty: the sample reader says so
    shape.text = true;
    shape.commaFirst = first.text.find(',') != std::string_view::npos;
    shape.tabFirst = first.text.find('\t') != std::string_view::npos;
    const std::size_t semicolons = static_cast<std::size_t>(std::count(first.text.begin(), first.text.end(), ';'));
    shape.semicolonTable = semicolons > 0 && !shape.commaFirst && !shape.tabFirst;
    // A ':' is never blank, so it stands in a token wherever it is.
    shape.sparse = content.find(':') != std::string_view::npos;
    // Text without a blank byte has one token per line at most: the lines
    // need no look for the single column then.
    bool blanks = false;
    for (const char blank : {' ', '\t', '\v', '\f', '\r'})
        blanks = blanks || content.find(blank) != std::string_view::npos;
    shape.column = true;
    shape.samples = true;
    LineCursor lines(content);
    Line line;
    // Each rule is looked at until it fails; the pass ends when all have.
    while (((shape.column && blanks) || shape.samples || shape.semicolonTable) && lines.Next(line)) {
        // One field per line: a single column (features to predict, one
        // each).
        shape.column = shape.column && (!blanks || tokenCountUpTo(line.text, 2) <= 1);
        shape.samples = shape.samples && (isBlank(line.text) || isOneSample(line));
        shape.semicolonTable = shape.semicolonTable &&
                               (isBlank(line.text) ||
                                std::size_t(std::count(line.text.begin(), line.text.end(), ';')) == semicolons);
    }
    return shape;
}

int detectSample(const Sniff& sniff)
{
    return sniff.Text().samples ? 20 : 1;
}

int detectSparse(const Sniff& sniff)
{
    return sniff.Text().sparse ? 40 : 0;
}

int detectCsv(const Sniff& sniff)
{
    const Sniff::TextShape& text = sniff.Text();
    return text.commaFirst ? 50 : text.semicolonTable ? 45 : text.column ? 30 : 0;
}

int detectTsv(const Sniff& sniff)
{
    return sniff.Text().tabFirst ? 10 : 0;
}

void readSample(std::string_view bytes, const ReadOptions& options, DataTable& table)
{
    readSampleFormat(bytes, options, table);
}

void readSparse(std::string_view bytes, const ReadOptions& options, DataTable& table)
{
    readSparseFormat(bytes, options, table);
}

void readCsv(std::string_view bytes, const ReadOptions& options, DataTable& table)
{
    readDelimited(bytes, options, csvSeparator(bytes, options, table.file), table);
}

void readTsv(std::string_view bytes, const ReadOptions& options, DataTable& table)
{
    char separator = '\t';
    if (!options.delimiter.empty() && !DelimiterChar(options.delimiter, separator))
        failFile(table.file, "the delimiter \"" + options.delimiter + "\" is not one character (or tab)");
    readDelimited(bytes, options, separator, table);
}

} // namespace readers

const Sniff::TextShape& Sniff::Text() const
{
    if (!known) {
        shape = readers::textShape(bytes);
        known = true;
    }
    return shape;
}

} // namespace sbk
