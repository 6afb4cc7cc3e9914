/*
 * Turns positions, fields and column requests into error texts, numbers and column indexes for the
 * code that reads tables. Failures here go through fail or failFile, which throw SBKerror, so the
 * lines after such a call can rely on the check before it. chooseColumns decides which settings
 * are in force: it leaves the target to chooseTarget, matches the model's feature names against
 * the header, or resolves the caller's lists through columnSet and findColumn. Callers count
 * columns from 1, while the results count from 0 and use -1 for no target.
 */
#include "sbk/readers/ReaderSupport.h"

#include <algorithm>
#include <charconv>

#include "sbk/base/SBKerror.h"
#include "sbk/readers/Numbers.h"

namespace sbk {
namespace readers {

std::string positionText(const std::string& file, SourcePosition at)
{
    // A line of 0 marks a place without a text line, so the row is named instead; otherwise the
    // form is file:line:column, as in data.csv:3:7.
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
    // Keeps a very long field from flooding the message: 50 bytes are shown as the first 40 and
    // three dots, exactly 40 are shown whole.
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
    // The reason "not a number" is left out because "expected ..., found ..." already says as
    // much; a different reason follows in parentheses. The comparison depends on the exact wording
    // ParseFiniteNumber gives.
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
    // Divides the limit instead of multiplying the sizes, since rows * dimension could wrap around
    // and slip under it. With a limit of 10 and 3 features, 10 / 3 is 3: 3 rows (9 cells) pass, 4
    // rows (12 cells) throw. The test for 0 keeps the division defined.
    if (dimension != 0 && rows > ReadLimits::maxCells / dimension)
        failFile(file, std::to_string(rows) + " samples of " + std::to_string(dimension) +
                           " features are more than this program holds in memory");
}

std::string exactText(double value)
{
    // The shortest round-trip form of a double takes at most 24 characters, as in
    // -1.7976931348623157e+308, so the call cannot run out of room. to_chars writes no terminator,
    // hence the end pointer.
    char buffer[64];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

// Tries the target as a header name, then as a 1-based number; without a target setting the column
// count and the model's size decide. A header that is not empty must hold at least count names,
// because it is indexed up to count.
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
        // Take the target "2". In a header 2,a,b the name is index 0 but number 2 is index 1, so
        // the request is refused; in a,2,b both mean index 1 and it passes. A number beyond count
        // cannot compete with the name.
        uint32_t number = 0;
        // A whole number that is also a column's name must mean one column.
        if (target >= 0 && ParseWhole(options.target, number) && number >= 1 && number <= count &&
            int64_t(number - 1) != target)
            failFile(file, "the target \"" + options.target + "\" could be column " + options.target +
                               " (named \"" + header[number - 1] + "\") or column " +
                               std::to_string(target + 1) + ", which is named \"" + options.target +
                               "\"; give the column's name \"" + header[number - 1] + "\" or the number " +
                               std::to_string(target + 1));
        // The parse above is skipped when no name matched, so number is read here. Zero must be
        // refused before the subtraction, which would wrap around.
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
        // For a model of 4 features, 5 columns put the target at index 4, 4 columns leave it at -1
        // (data without targets), and 3 or 6 columns throw.
        target = count - 1;
    } else if (count != options.modelDimension) {
        failFile(file, "the file has " + counted(count, "column") + ", and the model takes " +
                           features(options.modelDimension) + ": expected " +
                           counted(options.modelDimension, "feature column") + ", or " +
                           std::to_string(options.modelDimension + 1) + " with the target last");
    }
    return target;
}

std::string settingWith(const std::string& setting, const std::string& value)
{
    if (!setting.empty() && setting.back() == '=')
        return setting + "\"" + value + "\"";
    return setting + " " + value;
}

namespace {

// The setting's name at the head of a message: "drop", not "drop=".
std::string settingName(const std::string& setting)
{
    return !setting.empty() && setting.back() == '=' ? setting.substr(0, setting.size() - 1) : setting;
}

// "a, b, c" for a message: the header's names, else the count.
std::string columnList(uint32_t count, const std::vector<std::string>& header)
{
    if (header.empty())
        return "the file has " + counted(count, "column") + ", numbered from 1";
    std::string names;
    for (const std::string& name : header)
        names += (names.empty() ? "" : ", ") + name;
    return "the columns: " + names;
}

// "column 3 (\"species\")" or "column 3".
std::string columnText(uint32_t column, const std::vector<std::string>& header)
{
    return "column " + std::to_string(column + 1) +
           (header.empty() ? std::string() : " (\"" + header[column] + "\")");
}

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    // For "  a b " the first kept index is 2 and the last is 4, so 4 + 1 - 2 = 3 characters
    // remain. Inner blanks stay.
    return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// The column a name or 1-based number stands for; option names the setting
// for the messages. A header name is taken before a number.
uint32_t findColumn(const std::string& file, const std::string& item, uint32_t count,
                    const std::vector<std::string>& header, const std::string& option)
{
    // Unlike chooseTarget, this does not refuse a name that is also another column's number: with
    // the header 2,a the item "2" is the first column. A name found twice throws, since neither
    // column can be preferred.
    int64_t found = -1;
    for (uint32_t c = 0; c < header.size(); ++c)
        if (header[c] == item) {
            if (found >= 0)
                failFile(file, option + ": two columns are named \"" + item + "\"; give the column by its number");
            found = c;
        }
    if (found >= 0)
        return static_cast<uint32_t>(found);
    uint32_t number = 0;
    if (ParseWhole(item, number)) {
        if (number == 0 || number > count)
            failFile(file, option + ": there is no column " + item + " (" + columnList(count, header) + ")");
        return number - 1;
    }
    if (header.empty())
        failFile(file, option + ": no header line names the columns, so no column is called \"" + item +
                           "\"; give columns by number (" + columnList(count, header) + ")");
    failFile(file, option + ": no column is named \"" + item + "\" (" + columnList(count, header) + ")");
}

// The columns of a comma-separated list of names, numbers and ranges
// ("2-5"), as a flag per column.
std::vector<bool> columnSet(const std::string& file, const std::string& list, uint32_t count,
                            const std::vector<std::string>& header, const std::string& option)
{
    // Flags forget the order of the list and absorb repeats: "3,1,1" and "1,3" give the same set,
    // and the features later come in file order.
    std::vector<bool> set(count, false);
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        const std::string item = trimmed(list.substr(start, comma == std::string::npos ? comma : comma - start));
        if (item.empty())
            failFile(file, option + ": an empty item in \"" + list + "\" (give names or numbers separated by ',')");
        // Searching from index 1 keeps a leading '-' as part of the item instead of reading it as
        // the middle of a range.
        const std::size_t dash = item.find('-', 1);
        uint32_t from = 0, to = 0;
        // A column actually named "2-5" is taken as that one column, not as a range.
        const bool named = std::find(header.begin(), header.end(), item) != header.end();
        if (!named && dash != std::string::npos && ParseWhole(trimmed(item.substr(0, dash)), from) &&
            ParseWhole(trimmed(item.substr(dash + 1)), to)) {
            if (from == 0 || to > count || from > to)
                failFile(file, option + ": the range " + item + " is not within columns 1 to " +
                                   std::to_string(count) + " (" + columnList(count, header) + ")");
            // Both ends are included: 2-5 sets indexes 1 to 4. The check above guarantees from >=
            // 1 and to <= count, so the subtraction cannot wrap and the index stays inside the
            // vector.
            for (uint32_t c = from - 1; c < to; ++c)
                set[c] = true;
        } else {
            set[findColumn(file, item, count, header, option)] = true;
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return set;
}

} // namespace

ColumnChoice chooseColumns(const std::string& file, uint32_t count, const std::vector<std::string>& header,
                           const ReadOptions& options, bool targetsApart)
{
    ColumnChoice choice;
    const SettingNames& names = options.names;
    const bool selected = !options.columns.empty() || !options.drop.empty();
    // An explicit column list or drop list outranks the model's names, and without a header there
    // is nothing to match the names against. In both cases byModelNames is false.
    const bool byModelNames = !selected && !header.empty() && !options.modelFeatureNames.empty();
    if (!selected && !byModelNames) {
        choice.target = targetsApart ? -1 : chooseTarget(file, count, header, options);
        for (uint32_t c = 0; c < count; ++c)
            if (int64_t(c) != choice.target)
                choice.features.push_back(c);
        return choice;
    }
    // Resolved before the features, because the branches below compare against choice.target to
    // refuse a column that would be both target and feature.
    if (!options.target.empty() && !targetsApart)
        choice.target = findColumn(file, options.target, count, header, settingName(names.target));

    if (byModelNames) {
        // The model's features by name, in the model's order; the target by
        // the model's target name when no target is given.
        for (std::size_t j = 0; j < options.modelFeatureNames.size(); ++j) {
            const std::string& name = options.modelFeatureNames[j];
            int64_t found = -1;
            for (uint32_t c = 0; c < count; ++c)
                if (header[c] == name) {
                    if (found >= 0)
                        failFile(file, "two columns are named \"" + name + "\", feature " + std::to_string(j + 1) +
                                           " of the model");
                    found = c;
                }
            if (found < 0)
                failFile(file, "no column is named \"" + name + "\", feature " + std::to_string(j + 1) +
                                   " of the model (" + columnList(count, header) + ")");
            if (found == choice.target)
                failFile(file, "the target " + columnText(uint32_t(found), header) +
                                   " is feature " + std::to_string(j + 1) + " of the model");
            choice.features.push_back(static_cast<uint32_t>(found));
        }
        // A missing target column is no error here: choice.target stays -1 and the table is read
        // without targets. A column already taken as a feature is passed over, so the two roles
        // cannot share it.
        if (options.target.empty() && !targetsApart && !options.modelTargetName.empty())
            for (uint32_t c = 0; c < count; ++c)
                if (header[c] == options.modelTargetName &&
                    std::find(choice.features.begin(), choice.features.end(), c) == choice.features.end()) {
                    choice.target = c;
                    break;
                }
        return choice;
    }

    // An empty setting gives flags that are all false, so the loops below need no separate case
    // for it.
    const std::vector<bool> chosen = options.columns.empty()
                                         ? std::vector<bool>(count, false)
                                         : columnSet(file, options.columns, count, header, settingName(names.columns));
    const std::vector<bool> dropped = options.drop.empty()
                                          ? std::vector<bool>(count, false)
                                          : columnSet(file, options.drop, count, header, settingName(names.drop));
    for (uint32_t c = 0; c < count; ++c)
        if (chosen[c] && dropped[c])
            failFile(file, columnText(c, header) + " is both chosen (" + names.columns + ") and dropped (" +
                               names.drop + ")");
    if (choice.target >= 0) {
        const uint32_t t = static_cast<uint32_t>(choice.target);
        if (dropped[t])
            failFile(file, "the target " + columnText(t, header) + " is dropped (" + names.drop + ")");
        if (chosen[t])
            failFile(file, "the target " + columnText(t, header) + " is also chosen as a feature (" +
                               names.columns + ")");
    }
    std::vector<uint32_t> remaining;  // neither dropped nor chosen
    uint32_t kept = 0;                 // columns not dropped
    for (uint32_t c = 0; c < count; ++c) {
        kept += dropped[c] ? 0 : 1;
        if (!dropped[c] && !chosen[c] && int64_t(c) != choice.target)
            remaining.push_back(c);
    }
    const uint32_t model = options.modelDimension;
    if (options.columns.empty()) {
        // Every column that is not dropped: the target (given, or the last
        // one, as chooseTarget takes it) and the features.
        if (choice.target < 0 && !targetsApart && !remaining.empty()) {
            // With 6 columns, one dropped and a model of 4 features, 5 remain and the last becomes
            // the target. If 4 remain, they are all features and there is no target; if 3 remain,
            // the call throws. Without a model the last one is taken in each case, which leaves no
            // feature when a single column remains, and that is refused further down.
            if (model == 0 || remaining.size() == std::size_t(model) + 1) {
                choice.target = remaining.back();
                remaining.pop_back();
            } else if (remaining.size() != model) {
                failFile(file, "the file has " + counted(kept, "column") + " beside those dropped (" +
                                   names.drop + "), and the model takes " + features(model) + ": expected " +
                                   counted(model, "feature column") + ", or " + std::to_string(model + 1) +
                                   " with the target last");
            }
        }
        choice.features = remaining;
    } else {
        for (uint32_t c = 0; c < count; ++c)
            if (chosen[c])
                choice.features.push_back(c);
        // The target is the last column neither chosen nor dropped. Choosing 1-3 of 5 columns
        // leaves indexes 3 and 4, so index 4 is the target and index 3 is not used at all.
        if (choice.target < 0 && !targetsApart && !remaining.empty())
            choice.target = remaining.back();
    }
    if (choice.features.empty())
        failFile(file, "no feature column is left (" + columnList(count, header) + ")");
    // Training needs a target, so its absence throws; with a model, data without targets is
    // accepted.
    if (choice.target < 0 && !targetsApart && model == 0)
        failFile(file, "no column is left for the target: give " + names.target + " (" + columnList(count, header) +
                           ")");
    if (model != 0 && choice.features.size() != model)
        failFile(file, "the chosen columns are " + counted(choice.features.size(), "feature") +
                           ", the model takes " + features(model));
    return choice;
}

} // namespace readers
} // namespace sbk
