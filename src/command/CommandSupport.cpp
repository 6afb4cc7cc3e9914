/*
 * Groups the path, number and option checks that the subcommands run before any real work. Every
 * path check works by throwing: it returns nothing, and a plain return means the caller may go on.
 * Bad options raise UsageError while file trouble raises SBKerror, so the two keep their separate
 * exit statuses. MakeDataOptions turns the command line's data arguments into reader options, and
 * its Predictor overload builds on the first by adding the model's column names.
 */
#include "sbk/command/CommandSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "sbk/base/AtomicFile.h"
#include "sbk/base/SBKerror.h"
#include "sbk/command/Commands.h"
#include "sbk/model/TextFormat.h"

namespace sbk {

std::string ExactNumber(double value)
{
    return textformat::numberText(value);
}

std::string ShortNumber(double value)
{
    return textformat::briefNumber(value);
}

void CheckOutputPath(const std::string& path, const std::string& kind)
{
    if (path.empty())
        throw SBKerror("the " + kind + " file name is empty");
    // A failed stat is no error here, since the output need not exist yet; only an existing folder
    // is refused.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw SBKerror("cannot write " + kind + " " + path + ": it is a folder");
    // A device, a pipe or an open descriptor (/dev/stdout) is written as it
    // is: its folder does not take a temporary file.
    if (WritesDirectly(path))
        return;
    // From here the path is written by renaming a temporary file, so the folder matters rather
    // than the file. The same st is reused for it.
    const std::string folder = DirectoryOf(path);
    if (::stat(folder.c_str(), &st) != 0)
        throw SBKerror("cannot write " + kind + " " + path + ": folder " + folder + ": " +
                       std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        throw SBKerror("cannot write " + kind + " " + path + ": " + folder + " is not a folder");
    // Creating and renaming an entry needs both write and search permission on the folder.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        throw SBKerror("cannot write " + kind + " " + path + ": folder " + folder +
                       " is not writable");
    // Only the last component counts against the limit: "out/model.txt" has 13 bytes with its
    // slash at index 3, so the name has 13 - 3 - 1 = 9.
    const std::size_t slash = path.rfind('/');
    const std::size_t name = slash == std::string::npos ? path.size() : path.size() - slash - 1;
    const std::size_t limit = NameLimit(folder);
    if (name > limit)
        throw SBKerror("cannot write " + kind + " " + path + ": the file name has " + std::to_string(name) +
                       " bytes, more than the " + std::to_string(limit) + " its folder takes");
}

void CheckNotSameFile(const std::string& output, const std::string& outputKind,
                      const std::string& input, const std::string& inputKind)
{
    // If either stat fails the paths are taken as different, so a new output passes. Because stat
    // follows links, another name for the input is caught too.
    struct stat a, b;
    if (::stat(output.c_str(), &a) == 0 && ::stat(input.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        throw SBKerror("the " + outputKind + " " + output + " would replace the " + inputKind + " " +
                       input);
}

void CheckInputPath(const std::string& path, const std::string& kind)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw SBKerror("cannot read " + kind + " " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        throw SBKerror("cannot read " + kind + " " + path + ": it is a folder");
    if (::access(path.c_str(), R_OK) != 0)
        throw SBKerror("cannot read " + kind + " " + path + ": " + std::strerror(errno));
}

ReadOptions MakeDataOptions(const DataArguments& arguments, uint32_t modelDimension)
{
    CheckDataFormat(arguments.format);
    ReadOptions options;
    options.format = arguments.format;
    options.target = arguments.target;
    options.header = arguments.header;
    options.columns = arguments.columns;
    options.drop = arguments.drop;
    options.delimiter = arguments.delimiter;
    options.modelDimension = modelDimension;
    options.names = CommandSettingNames();
    // Receives the parsed character but is not used afterwards; the call only tests that the text
    // is valid. An empty delimiter skips the test.
    char separator = ',';
    if (!options.delimiter.empty() && !DelimiterChar(options.delimiter, separator))
        throw UsageError("--delimiter must be one character (such as ',' or ';') or tab, not \"" +
                         options.delimiter + "\"");
    // With no reader found, as detection may leave it, these checks are skipped; ReadDataFile
    // repeats the unused-setting check once a single reader is known.
    const Reader* reader = FindReader(arguments.format);
    if (options.header && reader != nullptr && !reader->header)
        throw UsageError("--header applies to " + ReaderKinds(&Reader::header) + " files, not the " +
                         reader->name + " format");
    if (reader != nullptr)
        if (const char* setting = UnusedSetting(*reader, options))
            throw UsageError(std::string("--") + setting + " applies to " +
                             ReaderKinds(std::string(setting) == "delimiter" ? &Reader::header
                                                                             : &Reader::targetColumn) +
                             " files, not the " + reader->name + " format");
    return options;
}

ReadOptions MakeDataOptions(const DataArguments& arguments, const Predictor& predictor)
{
    ReadOptions options = MakeDataOptions(arguments, predictor.Dimension());
    options.modelTargetName = predictor.targetName;
    options.modelFeatureNames = predictor.featureNames;
    return options;
}

} // namespace sbk
