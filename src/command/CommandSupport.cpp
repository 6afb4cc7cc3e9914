#include "sbk/command/CommandSupport.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

bool ParseFiniteNumber(std::string_view text, double& value, std::string& reason)
{
    std::string_view digits = text;
    // from_chars takes no leading '+'; a second sign after it stays an error.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
            reason = "not a number";
            return false;
        }
    }
    if (digits.empty()) {
        reason = "not a number";
        return false;
    }
    const char* first = digits.data();
    const char* last = first + digits.size();
    double parsed = 0.0;
    const std::from_chars_result result =
        std::from_chars(first, last, parsed, std::chars_format::general);
    if (result.ptr != last || result.ec == std::errc::invalid_argument) {
        reason = "not a number";
        return false;
    }
    if (result.ec == std::errc::result_out_of_range) {
        // Out of range is either overflow (refused) or underflow to a
        // subnormal or zero (a perfectly good tiny number): strtod tells
        // the two apart.
        const std::string copy(digits);
        errno = 0;
        const double slow = std::strtod(copy.c_str(), nullptr);
        if (!std::isfinite(slow)) {
            reason = "out of range";
            return false;
        }
        parsed = slow;
    }
    // from_chars reads "inf" and "nan" too: numbers, but not finite ones.
    if (!std::isfinite(parsed)) {
        reason = "not finite";
        return false;
    }
    value = parsed;
    return true;
}

void CheckOutputPath(const std::string& path, const std::string& kind)
{
    if (path.empty())
        throw SBKerror("the " + kind + " file name is empty");
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw SBKerror("cannot write " + kind + " " + path + ": it is a folder");
    // A device, a pipe or an open descriptor (/dev/stdout) is written as it
    // is: its folder does not take a temporary file.
    if (WritesDirectly(path))
        return;
    const std::string folder = DirectoryOf(path);
    if (::stat(folder.c_str(), &st) != 0)
        throw SBKerror("cannot write " + kind + " " + path + ": folder " + folder + ": " +
                       std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        throw SBKerror("cannot write " + kind + " " + path + ": " + folder + " is not a folder");
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        throw SBKerror("cannot write " + kind + " " + path + ": folder " + folder +
                       " is not writable");
}

void CheckNotSameFile(const std::string& output, const std::string& outputKind,
                      const std::string& input, const std::string& inputKind)
{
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

DataOptions MakeDataOptions(const DataArguments& arguments, uint32_t modelDimension)
{
    DataOptions options;
    options.format = ParseDataFormat(arguments.format);
    options.target = arguments.target;
    options.header = arguments.header;
    options.modelDimension = modelDimension;
    if (options.header && (options.format == DataFormat::Sample || options.format == DataFormat::Sparse))
        throw UsageError(std::string("--header applies to CSV and TSV files, not the ") +
                         DataFormatName(options.format) + " format");
    return options;
}

} // namespace sbk
