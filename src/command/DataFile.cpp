#include "sbk/command/DataFile.h"

#include "sbk/command/CommandSupport.h"

namespace sbk {

const SettingNames& CommandSettingNames()
{
    static const SettingNames names = [] {
        SettingNames n;
        n.header = "--header";
        n.regression = "--task regression";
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
    const std::string content = LoadInput(path, format);
    const std::string_view bytes = WithoutByteOrderMark(content);
    const Reader& reader = format != nullptr ? *format : DetectReader(bytes, path);
    if (const char* setting = UnusedSetting(reader, options))
        throw UsageError(UnusedSettingMessage(reader, setting, std::string("--") + setting, path));
    return ReadTableAs(reader, bytes, path, options);
}

} // namespace sbk
