/*
 * Turns numbers and fields into text and back, and reads keyed line files with exact error
 * positions. A line passes from Take, which gathers its bytes and advances the line number,
 * through Split, which cuts it into fields, to KeyLine, which checks the key and the number of
 * values; KeyNumber and KeyUnsigned then convert the field. parseNumber and parseUnsigned return a
 * problem text instead of throwing, and the reader adds the file name and line through Fail. The
 * fields are views into the current line, so they last only until the next Take.
 */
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
    // Flushed before the test, so that a failure put off by buffering shows up here.
    out.flush();
    if (!out)
        throw SBKerror(std::string("cannot write the ") + what + ": the output stream failed");
}

void saveText(const std::string& path, const std::string& text, const char* kind)
{
    AtomicFile file(path, kind);
    file.Write(text);
    // Commit comes last: if Write throws, it is not reached.
    file.Commit();
}

void openText(std::ifstream& in, const std::string& path, const char* kind)
{
    // A folder is refused up front because on some platforms opening one for reading succeeds and
    // only the reads fail.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw SBKerror(std::string("cannot open ") + kind + " " + path + ": " + std::strerror(EISDIR));
    // Cleared so that a stale errno is not reported when the open fails without setting one.
    errno = 0;
    // Binary mode translates no line ends, so a carriage return in the file stays visible to
    // whoever reads it.
    in.open(path, std::ios::binary);
    if (!in.is_open()) {
        const int error = errno;
        throw SBKerror(std::string("cannot open ") + kind + " " + path + ": " +
                       (error != 0 ? std::strerror(error) : "the file cannot be opened"));
    }
}

void appendNumber(std::string& text, double value)
{
    // The shortest form of a double has at most 24 characters, as in -1.7976931348623157e+308, so
    // it fits and the result needs no check.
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
    // With its sign and the point, -DBL_MAX takes 311 characters, which leaves 89 for decimals.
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
    // Counts bytes of the input, not of the result: 40 bytes are shown whole, a 41st brings the
    // dots, and an escaped byte adds four characters but counts as one.
    std::size_t shown = 0;
    for (char c : text) {
        if (shown == 40) {
            out += "...";
            break;
        }
        const unsigned char u = static_cast<unsigned char>(c);
        // The quote and the backslash are escaped too, so the closing quote cannot be mistaken; a
        // tab, byte 0x09, is written as \x09, one digit for each half of the byte.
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
    // Reading stops at the first character that does not fit, so "1.5x" gives 1.5 and is refused
    // only because r.ptr falls short of the end. value may be changed by then; it counts only when
    // the returned text is empty.
    if (r.ec != std::errc() || r.ptr != last)
        return quoted(field) + " is not a number";
    // from_chars also accepts inf and nan; they are stopped here.
    if (!std::isfinite(value))
        return quoted(field) + " is not a finite number";
    return std::string();
}

std::string parseUnsigned(std::string_view field, uint32_t& value)
{
    const char* first = field.data();
    const char* last = first + field.size();
    // The empty test must come first, since field[0] needs a character. Leading zeros pass: 007 is
    // read as 7.
    if (field.empty() || field[0] < '0' || field[0] > '9')
        return quoted(field) + " is not an unsigned integer";
    const std::from_chars_result r = std::from_chars(first, last, value, 10);
    if (r.ec == std::errc::result_out_of_range)
        return quoted(field) + " is larger than 4294967295";
    if (r.ec != std::errc() || r.ptr != last)
        return quoted(field) + " is not an unsigned integer";
    return std::string();
}

KeyedLineReader::KeyedLineReader(std::istream& in_, const std::string& name_, const char* fileKind_,
                                 std::vector<std::string_view> knownWords_, uint64_t lineNumber_)
    : in(in_), name(name_), lineNumber(lineNumber_), fileKind(fileKind_), knownWords(std::move(knownWords_))
{
}

void KeyedLineReader::Fail(const std::string& what) const
{
    throw SBKerror(name + ":" + std::to_string(lineNumber) + ": " + what);
}

// Reads from the stream buffer no further than the line end, so what follows stays there for the
// next reader of the stream. False means that the input ended first, which Split turns into a
// failure.
bool KeyedLineReader::Take(const std::string& expected, std::size_t limit)
{
    // Counted before reading, so that a failure below names this line.
    ++lineNumber;
    line.clear();
    fields.clear();
    // A line held by NextKeyIs has already left the stream, so it is used first. Its length is
    // checked against the limit only now, because NextKeyIs is not given one.
    if (lookahead) {
        lookahead = false;
        line.swap(ahead);
        if (line.size() > limit)
            Fail("expected " + expected + ", found a line longer than " + std::to_string(limit) + " characters");
        return lookaheadEnded;
    }
    std::streambuf* buffer = in.rdbuf();
    for (;;) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof())
            return false;
        if (c == '\n')
            return true;
        // Tested after the line end, so a line of exactly limit bytes passes and one byte more
        // fails before it is stored.
        if (line.size() >= limit)
            Fail("expected " + expected + ", found a line longer than " + std::to_string(limit) + " characters");
        line.push_back(static_cast<char>(c));
    }
}

// On return there is at least one field and none is empty; KeyLine relies on this when it reads
// fields[0].
void KeyedLineReader::Split(const std::string& expected, bool ended)
{
    if (!ended) {
        if (line.empty())
            Fail("cut short: expected " + expected);
        Fail("cut short: the line has no line end (expected " + expected + ")");
    }
    if (line.empty())
        Fail("expected " + expected + ", found an empty line");
    if (line.back() == '\r')
        Fail("expected " + expected + ", found a line ending in a carriage return (" + fileKind +
             " use \"\\n\" line ends)");
    std::string_view rest(line);
    // Each round cuts at the next space: "a b" gives "a", then "b". A leading, trailing or doubled
    // space leaves an empty field, which fails.
    for (;;) {
        const std::size_t space = rest.find(' ');
        fields.push_back(rest.substr(0, space));
        if (fields.back().empty())
            Fail("expected " + expected + ", found fields not separated by exactly one space");
        if (space == std::string_view::npos)
            break;
        rest.remove_prefix(space + 1);
    }
}

bool KeyedLineReader::AtEnd() const
{
    // sgetc looks at the next byte without consuming it. A line held by NextKeyIs counts as input
    // still to come.
    return !lookahead && in.rdbuf()->sgetc() == std::char_traits<char>::eof();
}

// Repeated calls test the same held line, so several keys can be tried in turn, and the line
// number stays put until Take. If the input has ended, the held line is empty and has no line end,
// which Split reports as cut short.
bool KeyedLineReader::NextKeyIs(std::string_view key)
{
    if (!lookahead) {
        ahead.clear();
        lookaheadEnded = false;
        std::streambuf* buffer = in.rdbuf();
        for (;;) {
            const int c = buffer->sbumpc();
            if (c == std::char_traits<char>::eof())
                break;
            if (c == '\n') {
                lookaheadEnded = true;
                break;
            }
            // Past the longest line any reader takes: the key is not there,
            // and Take fails on the length.
            if (ahead.size() > (std::size_t(1) << 26))
                break;
            ahead.push_back(static_cast<char>(c));
        }
        lookahead = true;
    }
    const std::string_view first = std::string_view(ahead).substr(0, ahead.find(' '));
    return first == key;
}

bool KeyedLineReader::IsKey(std::string_view word) const
{
    for (std::string_view known : knownWords)
        if (word == known)
            return true;
    return false;
}

void KeyedLineReader::KeyLine(const char* key, const std::string& value, std::size_t least, std::size_t most,
                              std::size_t limit)
{
    const std::string expected = std::string("\"") + key + " " + value + "\"";
    Next(expected, limit);
    if (fields[0] != key) {
        if (IsKey(fields[0]))
            Fail("expected " + expected + ", found key " + quoted(fields[0]) +
                 " out of place (the keys must come in the documented order)");
        Fail("expected " + expected + ", found unknown key " + quoted(fields[0]));
    }
    const std::size_t values = fields.size() - 1;
    if (values < least)
        Fail("expected " + expected + ", found " +
             (values == 0 ? std::string("no value")
                          : std::to_string(values) + (values == 1 ? " value" : " values")));
    // fields[0] is the key, so most + 1 is the first field too many: with most 1, the line "k 5 6"
    // is refused for "6".
    if (most != 0 && values > most)
        Fail("expected " + expected + ", found an extra field " + quoted(fields[most + 1]));
}

double KeyedLineReader::Number(std::string_view field, const std::string& what)
{
    double value = 0.0;
    const std::string problem = parseNumber(field, value);
    if (!problem.empty())
        Fail("expected " + what + ": " + problem);
    return value;
}

double KeyedLineReader::KeyNumber(const char* key)
{
    return Number(Key(key, "<number>"), std::string("\"") + key + " <number>\"");
}

// value is only the placeholder shown in messages, not data.
uint32_t KeyedLineReader::KeyUnsigned(const char* key, const char* value)
{
    const std::string_view field = Key(key, value);
    uint32_t n = 0;
    const std::string problem = parseUnsigned(field, n);
    if (!problem.empty())
        Fail(std::string("expected \"") + key + " " + value + "\": " + problem);
    return n;
}

bool KeyedLineReader::KeyFlag(const char* key)
{
    const std::string_view field = Key(key, "0|1");
    // Compared as text, so "01" is refused although its number would be 1.
    if (field != "0" && field != "1")
        Fail(std::string("expected \"") + key + " 0\" or \"" + key + " 1\"");
    return field == "1";
}

void KeyedLineReader::NoMoreInput()
{
    if (!AtEnd()) {
        ++lineNumber;
        Fail("unexpected text after \"end\" (the file must end with the \"end\" line)");
    }
}

} // namespace textformat
} // namespace sbk
