// The data files the sbk program reads: the library's readers (see
// sbk/readers/Readers.h), spoken of by the command line's options.
#ifndef SBK_COMMAND_DATAFILE_H
#define SBK_COMMAND_DATAFILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "sbk/readers/Readers.h"

namespace sbk {

// The command line's names for the readers' settings ("--header", "--task
// regression"), for the hints of the readers' messages.
const SettingNames& CommandSettingNames();

// Throws UsageError unless name is "auto" or a reader's name.
void CheckDataFormat(const std::string& name);

// Reads a whole data file as options say (whose names are the command's).
// Throws UsageError when --target or --header is given for a format that
// takes no such setting, SBKerror for everything else (an unreadable file,
// anything malformed, a feature count that does not match the model).
DataTable ReadDataFile(const std::string& path, const ReadOptions& options);

} // namespace sbk

#endif
