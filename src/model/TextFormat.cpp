#include "sbk/model/TextFormat.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <sys/stat.h>

#include "sbk/base/AtomicFile.h"
#include "sbk/base/SBKerror.h"

namespace sbk {
namespace textformat {

void writeText(std::ostream& out, const std::string& text, const char* what)
{
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out)
        throw SBKerror(std::string("cannot write the ") + what + ": the output stream failed");
}

void saveText(const std::string& path, const std::string& text, const char* kind)
{
    AtomicFile file(path, kind);
    file.Write(text);
    file.Commit();
}

void openText(std::ifstream& in, const std::string& path, const char* kind)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw SBKerror(std::string("cannot open ") + kind + " " + path + ": " + std::strerror(EISDIR));
    errno = 0;
    in.open(path, std::ios::binary);
    if (!in.is_open()) {
        const int error = errno;
        throw SBKerror(std::string("cannot open ") + kind + " " + path + ": " +
                       (error != 0 ? std::strerror(error) : "the file cannot be opened"));
    }
}

void appendNumber(std::string& text, double value)
{
    char buffer[64];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
    text.append(buffer, r.ptr);
}

std::string briefNumber(double value, int significant)
{
    char buffer[64];
    const std::to_chars_result r =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, significant);
    return std::string(buffer, r.ptr);
}

std::string fixedNumber(double value, int decimals)
{
    char buffer[400];  // DBL_MAX has 309 digits before the point
    const std::to_chars_result r =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return std::string(buffer, r.ptr);
}

bool isLabel(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f)
            return false;
    }
    return true;
}

std::string numberText(double value)
{
    std::string text;
    appendNumber(text, value);
    return text;
}

void appendUnsigned(std::string& text, uint64_t value)
{
    char buffer[32];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
    text.append(buffer, r.ptr);
}

std::string quoted(std::string_view text)
{
    std::string out = "\"";
    std::size_t shown = 0;
    for (char c : text) {
        if (shown == 40) {
            out += "...";
            break;
        }
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\') {
            out += c;
        } else {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        }
        ++shown;
    }
    return out + "\"";
}

std::string parseNumber(std::string_view field, double& value)
{
    const char* first = field.data();
    const char* last = first + field.size();
    const std::from_chars_result r = std::from_chars(first, last, value, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range)
        return quoted(field) + " is out of the range of a double";
    if (r.ec != std::errc() || r.ptr != last)
        return quoted(field) + " is not a number";
    if (!std::isfinite(value))
        return quoted(field) + " is not a finite number";
    return std::string();
}

std::string parseUnsigned(std::string_view field, uint32_t& value)
{
    const char* first = field.data();
    const char* last = first + field.size();
    if (field.empty() || field[0] < '0' || field[0] > '9')
        return quoted(field) + " is not an unsigned integer";
    const std::from_chars_result r = std::from_chars(first, last, value, 10);
    if (r.ec == std::errc::result_out_of_range)
        return quoted(field) + " is larger than 4294967295";
    if (r.ec != std::errc() || r.ptr != last)
        return quoted(field) + " is not an unsigned integer";
    return std::string();
}

} // namespace textformat
} // namespace sbk
