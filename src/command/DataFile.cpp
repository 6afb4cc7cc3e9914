#include "sbk/command/DataFile.h"

#include "sbk/command/CommandSupport.h"

namespace sbk {

const SettingNames& CommandSettingNames()
{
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
    const Reader* format = options.format.empty() || options.format == "auto" ? nullptr
                                                                               : FindReader(options.format);
    const std::string content = LoadInput(path, format, options.progress);
    const std::string_view bytes = WithoutByteOrderMark(content);
    const std::vector<const Reader*> readers =
        format != nullptr ? std::vector<const Reader*>{format} : DetectReaders(bytes, path, options);
    if (readers.size() == 1)
        if (const char* setting = UnusedSetting(*readers[0], options))
            throw UsageError(UnusedSettingMessage(*readers[0], setting, std::string("--") + setting, path));
    return ReadTableAmong(readers, bytes, path, options);
}

} // namespace sbk
