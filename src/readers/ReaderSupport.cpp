#include "sbk/readers/ReaderSupport.h"

#include <charconv>

#include "sbk/base/SBKerror.h"
#include "sbk/readers/Numbers.h"

namespace sbk {
namespace readers {

std::string positionText(const std::string& file, SourcePosition at)
{
    if (at.line == 0)
        return file + ": row " + std::to_string(at.row);
    return file + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

void fail(const std::string& file, SourcePosition at, const std::string& what)
{
    throw SBKerror(positionText(file, at) + ": " + what);
}

void failFile(const std::string& file, const std::string& what)
{
    throw SBKerror(file + ": " + what);
}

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

std::string counted(std::size_t n, const std::string& word)
{
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string features(uint32_t n) { return counted(n, "feature"); }

double numberAt(const std::string& file, std::string_view text, SourcePosition at,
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

bool isNumber(std::string_view text)
{
    double value;
    std::string reason;
    return ParseFiniteNumber(text, value, reason);
}

void checkSize(const std::string& file, std::size_t rows, std::size_t dimension)
{
    if (dimension != 0 && rows > ReadLimits::maxCells / dimension)
        failFile(file, std::to_string(rows) + " samples of " + std::to_string(dimension) +
                           " features are more than this program holds in memory");
}

std::string exactText(double value)
{
    char buffer[64];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

int64_t chooseTarget(const std::string& file, uint32_t count, const std::vector<std::string>& header,
                     const ReadOptions& options)
{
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
        // A whole number that is also a column's name must mean one column.
        if (target >= 0 && ParseWhole(options.target, number) && number >= 1 && number <= count &&
            int64_t(number - 1) != target)
            failFile(file, "the target \"" + options.target + "\" could be column " + options.target +
                               " (named \"" + header[number - 1] + "\") or column " +
                               std::to_string(target + 1) + ", which is named \"" + options.target +
                               "\"; give the column's name \"" + header[number - 1] + "\" or the number " +
                               std::to_string(target + 1));
        if (target < 0 && ParseWhole(options.target, number)) {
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
    return target;
}

} // namespace readers
} // namespace sbk
