/*
 * Loads a data file into a table and derives from that table what count models need. ReadDataFile
 * validates the format name, loads the content, picks the candidate readers and lets them parse
 * it. TakeExposure then edits the table in place, removing one column and returning its logs,
 * while CountTargets leaves the table as it is and parses the target texts into numbers.
 */
#include "sbk/command/DataFile.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/command/CommandSupport.h"
#include "sbk/command/Commands.h"
#include "sbk/model/TaskTable.h"

namespace sbk {

const SettingNames& CommandSettingNames()
{
    // Built once on the first call, so the returned reference stays valid for the whole run.
    static const SettingNames names = [] {
        SettingNames n;
        n.header = "--header";
        n.regression = "--task regression";
        n.columns = "--columns";
        n.drop = "--drop";
        n.target = "--target";
        n.format = "--format";
        return n;
    }();
    return names;
}

void CheckDataFormat(const std::string& name)
{
    if (name != "auto" && FindReader(name) == nullptr)
        throw UsageError("unknown data format \"" + name + "\"; the formats are " + ReaderNames());
}

DataTable ReadDataFile(const std::string& path, const ReadOptions& options)
{
    CheckDataFormat(options.format.empty() ? "auto" : options.format);
    // Null stands for detection, asked for by "auto" or by an empty format.
    const Reader* format = options.format.empty() || options.format == "auto" ? nullptr
                                                                               : FindReader(options.format);
    // bytes below is a view, not a copy, so content must stay alive until the table has been read.
    const std::string content = LoadInput(path, format, options.progress);
    const std::string_view bytes = WithoutByteOrderMark(content);
    const std::vector<const Reader*> readers =
        format != nullptr ? std::vector<const Reader*>{format} : DetectReaders(bytes, path, options);
    // With several candidates left, no single reader can be blamed for an unused setting, so the
    // check is made only for one.
    if (readers.size() == 1)
        if (const char* setting = UnusedSetting(*readers[0], options))
            throw UsageError(UnusedSettingMessage(*readers[0], setting, std::string("--") + setting, path));
    return ReadTableAmong(readers, bytes, path, options);
}

} // namespace sbk

namespace sbk {

std::vector<double> TakeExposure(DataTable& data, const std::string& name, uint32_t modelDimension)
{
    if (data.featureNames.empty())
        throw SBKerror(data.file + ": --exposure " + name +
                       " names a column of the header line, and the file has no header (give --header "
                       "if its first line is one)");
    // The first match wins if the header repeats a name.
    uint32_t column = 0;
    while (column < data.featureNames.size() && data.featureNames[column] != name)
        ++column;
    if (column == data.featureNames.size())
        throw SBKerror(data.file + ": --exposure: no feature column is named \"" + name + "\"" +
                       (name == data.targetName ? " (it is the target)" : ""));
    // This applies to training only; with a model, the feature count check at the end covers the
    // case.
    if (data.dimension < 2 && modelDimension == 0)
        throw SBKerror(data.file + ": the exposure column " + name + " is the only feature: there is nothing "
                                   "to learn the rate from");
    const uint32_t D = data.dimension;
    std::vector<double> offsets(data.rows);
    std::vector<double> kept;
    kept.reserve(std::size_t(data.rows) * (D - 1));
    for (uint32_t i = 0; i < data.rows; ++i) {
        const double* row = data.features.data() + std::size_t(i) * D;
        const double e = row[column];
        // Written as a negation so that NaN, which fails every comparison, is rejected along with
        // zero and negatives; infinity needs the second test.
        if (!(e > 0.0) || !std::isfinite(e))
            throw SBKerror(data.file + ": sample " + std::to_string(i + 1) + ": the exposure (column " + name +
                           ") is " + ExactNumber(e) + ", not a positive number");
        offsets[i] = std::log(e);
        // Copies the row around the exposure: with D = 4 and column = 1, row[0] is kept first,
        // then row[2] and row[3].
        kept.insert(kept.end(), row, row + column);
        kept.insert(kept.end(), row + column + 1, row + D);
    }
    // Replaced only after the loop, because row points into the old features and a bad exposure
    // must leave the table unchanged.
    data.features = std::move(kept);
    data.dimension = D - 1;
    data.featureNames.erase(data.featureNames.begin() + column);
    if (modelDimension != 0 && data.dimension != modelDimension)
        throw SBKerror(data.file + ": the samples have " + std::to_string(data.dimension) +
                       " features besides the exposure, the model takes " + std::to_string(modelDimension));
    return offsets;
}

std::vector<double> CountTargets(const DataTable& data, const TaskEntry& task)
{
    if (!data.hasTargets)
        throw SBKerror(data.file + ": the samples have no targets");
    std::vector<double> counts(data.rows);
    for (uint32_t row = 0; row < data.rows; ++row) {
        double value = 0.0;
        std::string reason;
        const std::string& text = data.targets[row];
        // The order matters: value is meaningful for isTarget only once the text has parsed.
        if (!ParseFiniteNumber(text, value, reason) || !isTarget(task, value)) {
            const std::size_t limit = 40;
            const std::string shown = text.size() > limit ? text.substr(0, limit) + "..." : text;
            throw SBKerror(data.Where(row) + ": expected " + task.targetWords + ", found \"" + shown + "\"");
        }
        counts[row] = value;
    }
    return counts;
}

std::string TaskNamesWhere(bool TaskEntry::*flag)
{
    std::vector<std::string> names;
    for (const TaskEntry& entry : taskTable)
        if (entry.*flag)
            names.push_back(entry.name);
    std::string list;
    // The last name is joined by "and", the others by commas: three names give "a, b and c", two
    // give "a and b", and one stands alone.
    for (std::size_t k = 0; k < names.size(); ++k)
        list += (k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + names[k];
    return list;
}

} // namespace sbk
