// NumPy's binary formats.
//
//   npy  one array as numpy.save writes it: the six bytes "\x93NUMPY", the
//        format version (1.0, 2.0 or 3.0: two bytes), the length of the
//        header (two bytes little-endian in version 1, four in 2 and 3), the
//        header (a Python dict literal with the keys 'descr', 'fortran_order'
//        and 'shape', padded with blanks, ending in a line break), then the
//        elements. Read: little- or big-endian float64 and float32, signed
//        and unsigned integers of 1 to 8 bytes (each must be a double
//        exactly: at most 2^53 in magnitude) and booleans; C or Fortran
//        order; one dimension (a column: one feature per sample, or the
//        targets) or two (samples x columns). A 2-D array is a table as a
//        CSV file is: the target is its last column, or the column given by
//        number, and a model's data may leave it out. The header must be
//        whole and consistent (shape times element size is exactly the
//        bytes that follow it); every value must be finite.
//   npz  a ZIP archive of .npy members, as numpy.savez writes it: the array
//        X holds the features (member "X.npy"), the array y (member "y.npy",
//        one value per row of X, or one column) the targets; without y, X is
//        read as a .npy file. Other members are ignored. Only stored
//        (uncompressed) members are read: numpy.savez_compressed's deflated
//        ones are refused with a message. Each member's CRC-32 is checked.
//
// Told from the content: the first bytes, "\x93NUMPY" for npy (100), a ZIP
// signature for npz (100).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/readers/ReaderSupport.h"

namespace sbk {
namespace readers {

namespace {

const std::string_view npyMagic("\x93NUMPY", 6);
const std::string_view zipLocal("PK\x03\x04", 4);
// An archive without members consists of the end record alone, so a file may start with this
// signature instead of zipLocal.
const std::string_view zipEnd("PK\x05\x06", 4);
// A header longer than this is refused (numpy writes a few hundred bytes).
const std::size_t maxHeaderBytes = std::size_t(1) << 16;

// Copies out the byte of the number 1 that is stored at the lowest address: it is 1 on a
// little-endian host and 0 on a big-endian one. The copy by memcpy avoids reading the integer
// through a pointer of another type.
bool hostLittle()
{
    const uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// An array's header, as far as reading it goes.
struct ArrayHeader {
    // readDescr sets kind, size and swap together, after it has checked that they form a type
    // Elements::At can decode. Elements relies on that and does not check them again.
    char kind = 0;           // 'f', 'i', 'u' or 'b'
    std::size_t size = 0;    // bytes per element
    bool swap = false;       // the elements' byte order is not the host's
    bool fortran = false;
    // Empty for a zero-dimensional array: such a header parses, with an element count of 1, but
    // tableShape refuses it.
    std::vector<uint64_t> shape;
    std::string descr;
    // A view into the caller's bytes, not a copy: those bytes must outlive the header. readHeader
    // has checked that its length is exactly the element count times size.
    std::string_view data;   // the elements
};

// The Python literal of the header, read as far as numpy writes it.
class HeaderText {
public:
    // Keeps a view of the text and a reference to the name used in messages, so both must outlive
    // the parser.
    HeaderText(std::string_view text_, const std::string& where_) : text(text_), where(where_) {}

    // Ends the parse with the 1-based position and the text still to be read. The position is
    // where parsing stopped, which after a Take or Peek is past the blanks.
    [[noreturn]] void Fail(const std::string& what) const
    {
        throw SBKerror(where + ": the header " + what + " (at byte " + std::to_string(pos + 1) +
                       " of it: " + quotedRest() + ")");
    }

    void Blanks()
    {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n'))
            ++pos;
    }
    // Consumes c if it is the next character after blanks. When it is not, the blanks stay
    // consumed but nothing else is, so a caller can try one character after another.
    bool Take(char c)
    {
        Blanks();
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    void Expect(char c, const char* what)
    {
        if (!Take(c))
            Fail(std::string("expected ") + what);
    }
    // Skipping blanks first lets the padding and the closing line break that follow the dict count
    // as the end.
    bool AtEnd()
    {
        Blanks();
        return pos == text.size();
    }
    // The string ends at the same kind of quote that opened it, so 'a"b' is one string. Because a
    // backslash is refused, the next matching quote is surely the end, and the characters can be
    // copied as they stand.
    std::string String()
    {
        Blanks();
        if (pos >= text.size() || (text[pos] != '\'' && text[pos] != '"'))
            Fail("expected a quoted string");
        const char quote = text[pos++];
        std::string value;
        while (pos < text.size() && text[pos] != quote) {
            if (text[pos] == '\\')
                Fail("holds an escape in a string, which no plain dtype needs");
            value += text[pos++];
        }
        if (pos >= text.size())
            Fail("ends inside a string");
        ++pos;
        return value;
    }
    bool Boolean()
    {
        Blanks();
        // Compares just the length of the word and does not look at what follows: after "Truex"
        // the position is at the x, and the caller's search for ',' or '}' fails there.
        for (const char* word : {"True", "False"})
            if (text.substr(pos, std::strlen(word)) == word) {
                pos += std::strlen(word);
                return word[0] == 'T';
            }
        Fail("expected True or False");
    }
    uint64_t Integer()
    {
        Blanks();
        const std::size_t start = pos;
        uint64_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Tested before the multiplication so that it cannot wrap: the largest value let
            // through is 1844674407370955160, and ten times that plus 9 is 18446744073709551609,
            // still within 64 bits.
            if (value > (UINT64_MAX - 9) / 10)
                Fail("holds a dimension too large");
            value = value * 10 + static_cast<uint64_t>(text[pos++] - '0');
        }
        // No digit was read, as for a negative dimension, where parsing stops at the '-'.
        if (pos == start)
            Fail("expected a dimension (a whole number)");
        if (pos < text.size() && text[pos] == 'L')
            ++pos;  // Python 2's long integers
        return value;
    }
    // Looks at the next character after blanks without consuming it. At the end of the text it
    // gives '\0', which matches none of the characters the callers compare with, so a cut-off
    // header ends in their error.
    char Peek()
    {
        Blanks();
        return pos < text.size() ? text[pos] : '\0';
    }

private:
    // At most 30 characters from the current position, with everything outside printable ASCII
    // shown as '?', so that a damaged header cannot put control characters into the message.
    std::string quotedRest() const
    {
        std::string shown;
        for (std::size_t i = pos; i < text.size() && shown.size() < 30; ++i)
            shown += text[i] >= 0x20 && text[i] < 0x7f ? text[i] : '?';
        return "\"" + shown + "\"";
    }

    std::string_view text;
    const std::string& where;
    std::size_t pos = 0;
};

// Writes the shape as Python shows a tuple: (3, 4) for two dimensions, (5,) with its comma for
// one, () for none.
std::string shapeText(const std::vector<uint64_t>& shape)
{
    std::string text = "(";
    for (std::size_t k = 0; k < shape.size(); ++k)
        text += (k == 0 ? "" : ", ") + std::to_string(shape[k]);
    return text + (shape.size() == 1 ? ",)" : ")");
}

// Splits a dtype such as '<f8' into byte order '<', kind 'f' and size 8, and fills kind, size and
// swap of the header. It throws before touching the header when the type is not one that
// Elements::At can decode.
void readDescr(const std::string& descr, ArrayHeader& header, const std::string& where)
{
    const std::string readable = "float64, float32, integers of 1 to 8 bytes and booleans are";
    if (descr.size() < 3 || std::string("<>|=").find(descr[0]) == std::string::npos)
        throw SBKerror(where + ": dtype '" + descr + "' is not one this program reads (" + readable + ")");
    const char order = descr[0];
    const char kind = descr[1];
    const std::string digits = descr.substr(2);
    std::size_t size = 0;
    // The test on size comes before each further digit, so size stops growing at three digits (64
    // may still become 649) and a long run of digits cannot overflow it.
    for (char c : digits) {
        if (c < '0' || c > '9' || size > 64)
            throw SBKerror(where + ": dtype '" + descr + "' is not one this program reads (" + readable + ")");
        size = size * 10 + static_cast<std::size_t>(c - '0');
    }
    const bool known = (kind == 'f' && (size == 4 || size == 8)) ||
                       ((kind == 'i' || kind == 'u') && (size == 1 || size == 2 || size == 4 || size == 8)) ||
                       (kind == 'b' && size == 1);
    if (!known) {
        std::string what = "dtype '" + descr + "'";
        if (kind == 'f')
            what += " (a float of " + std::to_string(size) + " bytes)";
        else if (kind == 'c')
            what += " (complex numbers)";
        else if (kind == 'U' || kind == 'S')
            what += " (text)";
        else if (kind == 'O')
            what += " (Python objects)";
        throw SBKerror(where + ": " + what + " is not one this program reads (" + readable + ")");
    }
    // '|' means that byte order does not apply, which holds for single bytes: '|u1' and '|b1'
    // pass, while '|i4' would leave open how to read its four bytes.
    if (order == '|' && size != 1)
        throw SBKerror(where + ": dtype '" + descr + "' gives no byte order for elements of " +
                       std::to_string(size) + " bytes");
    header.kind = kind;
    header.size = size;
    const bool little = order == '<' || (order == '=' && hostLittle());
    // '>f8' on a little-endian host gives little = false against true, so its elements are
    // reversed; '=' is the host's own order and comes out as no swap. One-byte elements have
    // nothing to reverse.
    header.swap = size > 1 && order != '|' && little != hostLittle();
}

// Reads two bytes, lowest first, whatever the host's byte order. The cast to uint8_t comes first
// because char may be signed: the byte 0xFF would otherwise widen to 0xFFFFFFFF and spoil the
// upper bits. The caller must have checked that at + 1 lies inside b; le32 and le64 need the same
// for their four and eight bytes.
uint32_t le16(std::string_view b, std::size_t at)
{
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8;
}
uint32_t le32(std::string_view b, std::size_t at)
{
    return le16(b, at) | le16(b, at + 2) << 16;
}
uint64_t le64(std::string_view b, std::size_t at)
{
    return uint64_t(le32(b, at)) | uint64_t(le32(b, at + 4)) << 32;
}

// The header of the array in bytes (a whole .npy file) and where its
// elements are; where names the array in messages.
ArrayHeader readHeader(std::string_view bytes, const std::string& where)
{
    if (bytes.substr(0, npyMagic.size()) != npyMagic)
        throw SBKerror(where + ": not a NumPy array file: it does not start with \"\\x93NUMPY\"");
    // Ten bytes cover the magic, the version and a two-byte length, so the reads of bytes 6 and 7
    // below stay in range. Versions 2 and 3 need twelve, which is checked once the version is
    // known.
    if (bytes.size() < 10)
        throw SBKerror(where + ": the file ends inside the NumPy header (" + std::to_string(bytes.size()) +
                       " bytes)");
    const unsigned major = uint8_t(bytes[6]), minor = uint8_t(bytes[7]);
    if (major < 1 || major > 3 || minor != 0)
        throw SBKerror(where + ": NumPy format version " + std::to_string(major) + "." + std::to_string(minor) +
                       " is not one this program reads (1.0, 2.0 and 3.0 are)");
    const std::size_t lengthBytes = major == 1 ? 2 : 4;
    if (bytes.size() < 8 + lengthBytes)
        throw SBKerror(where + ": the file ends inside the NumPy header (" + std::to_string(bytes.size()) +
                       " bytes)");
    const std::size_t length = major == 1 ? le16(bytes, 8) : le32(bytes, 8);
    // The header text starts at byte 10 in version 1 and at byte 12 in versions 2 and 3.
    const std::size_t start = 8 + lengthBytes;
    if (length > maxHeaderBytes)
        throw SBKerror(where + ": the header is " + std::to_string(length) + " bytes long, more than the " +
                       std::to_string(maxHeaderBytes) + " this program reads");
    // The subtraction cannot wrap, since the file was found to hold at least start bytes.
    if (length > bytes.size() - start)
        throw SBKerror(where + ": the header is " + std::to_string(length) + " bytes long, and only " +
                       std::to_string(bytes.size() - start) + " follow its length");
    const std::string_view text = bytes.substr(start, length);
    if (text.empty() || text.back() != '\n')
        throw SBKerror(where + ": the header does not end in a line break");

    HeaderText h(text, where);
    ArrayHeader header;
    bool haveDescr = false, haveOrder = false, haveShape = false;
    h.Expect('{', "'{'");
    // The keys may come in any order. A comma is consumed after each value if there is one, so
    // numpy's form with a comma before the closing brace, "'shape': (3, 4), }", ends the loop like
    // one without it.
    while (!h.Take('}')) {
        const std::string key = h.String();
        h.Expect(':', "':' after a key");
        if (key == "descr") {
            // The dtype of a structured array is written as a list of fields, not as a string.
            // Catching the '[' here gives a message about the array instead of one about a missing
            // quote.
            if (h.Peek() == '[')
                throw SBKerror(where + ": the array is a structured one (several fields per element); "
                                       "this program reads arrays of plain numbers");
            header.descr = h.String();
            haveDescr = true;
        } else if (key == "fortran_order") {
            header.fortran = h.Boolean();
            haveOrder = true;
        } else if (key == "shape") {
            h.Expect('(', "'(' before the shape");
            while (!h.Take(')')) {
                header.shape.push_back(h.Integer());
                // A dimension must be followed by a comma or the closing parenthesis. This takes
                // both (5,) and (3, 4), and refuses "3 4".
                if (!h.Take(',') && h.Peek() != ')')
                    h.Fail("expected ',' or ')' in the shape");
                // Checked inside the loop, so that a long header cannot grow the shape beyond 33
                // entries before it is refused.
                if (header.shape.size() > 32)
                    h.Fail("has a shape of more than 32 dimensions");
            }
            haveShape = true;
        } else {
            h.Fail("has the key '" + key + "', not one of descr, fortran_order, shape");
        }
        if (!h.Take(',') && h.Peek() != '}')
            h.Fail("expected ',' or '}' after a value");
    }
    // Refuses a second dict or stray text behind the first one, instead of ignoring it.
    if (!h.AtEnd())
        h.Fail("goes on after its closing '}'");
    if (!haveDescr || !haveOrder || !haveShape)
        throw SBKerror(where + ": the header lacks the key '" +
                       std::string(!haveDescr ? "descr" : !haveOrder ? "fortran_order" : "shape") + "'");
    readDescr(header.descr, header, where);

    // The product of the dimensions, held at UINT64_MAX when it would overflow. For (2^40, 2^40),
    // the second step finds 2^40 greater than UINT64_MAX / 2^40 and saturates, where a plain
    // product would wrap to 0 and could match an empty file. A dimension of 0 makes the count 0.
    uint64_t count = 1;
    for (uint64_t n : header.shape)
        count = n != 0 && count > UINT64_MAX / n ? UINT64_MAX : count * n;
    const std::size_t available = bytes.size() - start - length;
    const std::string described = shapeText(header.shape) + " of '" + header.descr + "'";
    // Divides instead of multiplying, so the test itself cannot overflow. A (3, 4) array of '<f8'
    // must be followed by exactly 12 * 8 = 96 bytes. Elements::At has no bounds check of its own
    // and depends on this equality.
    const bool huge = count > UINT64_MAX / header.size;
    if (huge || count * header.size != available)
        throw SBKerror(where + ": the array " + described + " needs " +
                       (huge ? std::string("more than ") + std::to_string(UINT64_MAX)
                             : std::to_string(count * header.size)) +
                       " bytes after the header, the file has " + std::to_string(available));
    header.data = bytes.substr(start + length);
    return header;
}

// An array of one or two dimensions as rows and columns.
void tableShape(const ArrayHeader& header, const std::string& where, uint64_t& rows, uint64_t& columns)
{
    if (header.shape.empty() || header.shape.size() > 2)
        throw SBKerror(where + ": the array has shape " + shapeText(header.shape) +
                       "; a table of samples has one dimension (a column) or two (samples x columns)");
    rows = header.shape[0];
    // A shape of (5,) is five rows of one column, as (5, 1) would be.
    columns = header.shape.size() == 2 ? header.shape[1] : 1;
    if (rows == 0)
        throw SBKerror(where + ": no samples: the array has shape " + shapeText(header.shape));
    if (columns == 0)
        throw SBKerror(where + ": the array has shape " + shapeText(header.shape) + ", no columns");
    // With both numbers within 32 bits, the callers' casts to uint32_t lose nothing, and the index
    // arithmetic in Elements::At cannot overflow 64 bits.
    if (rows > UINT32_MAX || columns > UINT32_MAX)
        throw SBKerror(where + ": the array has shape " + shapeText(header.shape) +
                       ", more samples or columns than this program holds");
}

// Element (row, column) of the array as a double, exactly; throws for a
// value that is not finite or not exactly a double.
class Elements {
public:
    // Holds the header and the name by reference, so both must outlive this object. rows and
    // columns must be the ones tableShape gives for this header, because At computes offsets from
    // them unchecked.
    Elements(const ArrayHeader& header_, uint64_t rows_, uint64_t columns_, const std::string& where_)
        : header(header_), rows(rows_), columns(columns_), where(where_)
    {
    }

    double At(uint64_t row, uint64_t column) const
    {
        // Fortran order stores column after column, C order row after row. In an array of 2 rows
        // and 3 columns, element (1, 0) is at index 0 * 2 + 1 = 1 in Fortran order and at 1 * 3 +
        // 0 = 3 in C order.
        const uint64_t index = header.fortran ? column * rows + row : row * columns + column;
        unsigned char raw[8];
        // Copied out because the elements follow a header of varying length and need not be
        // aligned for their type. The copy can also be reversed in place, while the file's bytes
        // stay as they are.
        std::memcpy(raw, header.data.data() + index * header.size, header.size);
        if (header.swap)
            std::reverse(raw, raw + header.size);
        double value = 0.0;
        switch (header.kind) {
        case 'f':
            if (header.size == 8) {
                std::memcpy(&value, raw, 8);
            } else {
                float f;
                std::memcpy(&f, raw, 4);
                // Widening a float to a double changes no value, so the promise of exactness holds
                // for float32 too.
                value = f;
            }
            if (!std::isfinite(value))
                fail(row, column, exactText(value) + " is not a finite number");
            return value;
        case 'b':
            if (raw[0] > 1)
                fail(row, column, "byte " + std::to_string(raw[0]) + " is not a boolean (0 or 1)");
            return raw[0];
        case 'u': {
            uint64_t u = 0;
            copyInteger(raw, &u);
            // Up to 2^53 = 9007199254740992 every whole number is a double; 2^53 + 1 is the first
            // that is not and would be rounded to a neighbour. Larger values are refused even
            // where one happens to be exact, such as 2^54.
            if (u > (uint64_t(1) << 53))
                fail(row, column, std::to_string(u) + " is beyond 2^53, not exactly a double");
            return static_cast<double>(u);
        }
        // Kind 'i', the last one that readDescr lets through.
        default: {
            int64_t i = 0;
            copyInteger(raw, &i);
            if (i > (int64_t(1) << 53) || i < -(int64_t(1) << 53))
                fail(row, column, std::to_string(i) + " is beyond 2^53 in magnitude, not exactly a double");
            return static_cast<double>(i);
        }
        }
    }

private:
    // Widens an integer of header.size bytes to the 64-bit T, using a signed or unsigned source
    // type to match T. That choice decides the value: the single byte 0xFF becomes -1 for int64_t
    // and 255 for uint64_t. The bytes must already be in the host's order.
    template <class T>
    void copyInteger(const unsigned char* raw, T* out) const
    {
        switch (header.size) {
        case 1: {
            if (std::is_signed<T>::value) {
                int8_t v;
                std::memcpy(&v, raw, 1);
                *out = static_cast<T>(v);
            } else {
                *out = static_cast<T>(raw[0]);
            }
            return;
        }
        case 2: {
            if (std::is_signed<T>::value) {
                int16_t v;
                std::memcpy(&v, raw, 2);
                *out = static_cast<T>(v);
            } else {
                uint16_t v;
                std::memcpy(&v, raw, 2);
                *out = static_cast<T>(v);
            }
            return;
        }
        case 4: {
            if (std::is_signed<T>::value) {
                int32_t v;
                std::memcpy(&v, raw, 4);
                *out = static_cast<T>(v);
            } else {
                uint32_t v;
                std::memcpy(&v, raw, 4);
                *out = static_cast<T>(v);
            }
            return;
        }
        // Eight bytes, the one size left after readDescr's check: T itself is that wide, so no
        // conversion is needed.
        default: std::memcpy(out, raw, 8); return;
        }
    }

    // Rows and columns are counted from 1 in the message. The column is left out for a
    // one-dimensional array, where it would say nothing.
    [[noreturn]] void fail(uint64_t row, uint64_t column, const std::string& what) const
    {
        throw SBKerror(where + ": row " + std::to_string(row + 1) +
                       (columns > 1 || header.shape.size() == 2 ? ", column " + std::to_string(column + 1)
                                                               : std::string()) +
                       ": " + what);
    }

    const ArrayHeader& header;
    uint64_t rows, columns;
    const std::string& where;
};

// Fills the table from the array read as a table (features and, as options
// say, a target column).
void fillFromTable(const ArrayHeader& header, const std::string& where, const ReadOptions& options,
                   DataTable& table)
{
    uint64_t rows = 0, columns = 0;
    tableShape(header, where, rows, columns);
    const uint32_t count = static_cast<uint32_t>(columns);
    // The empty braces stand where column names would go: an array has none. A negative target in
    // the result means that no column is the target.
    const ColumnChoice choice = chooseColumns(table.file, count, {}, options);
    const int64_t target = choice.target;
    if (target >= 0 && count < 2)
        failFile(where, "the array has one column only: there is no room for both a target and a "
                        "feature (save the samples as rows of a two-dimensional array, or the features "
                        "and targets as X and y of a .npz file)");
    table.dimension = static_cast<uint32_t>(choice.features.size());
    table.hasTargets = target >= 0;
    // Comes before the reserve, so the size is checked before memory for rows times dimension
    // values is requested.
    checkSize(table.file, rows, table.dimension);
    table.rows = static_cast<uint32_t>(rows);
    table.features.reserve(std::size_t(rows) * table.dimension);
    const Elements elements(header, rows, columns, where);
    // Without a header the features are in the order of the columns: each
    // row is read from left to right, columns left out skipped.
    std::vector<bool> feature(count, false);
    // One flag per column, so that the loop below can go through each row in the order of the
    // columns and decide at once whether to keep, skip or store as target.
    for (uint32_t c : choice.features)
        feature[c] = true;
    for (uint64_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < count; ++c) {
            // The target is kept as text, not as a number, and its position carries the row
            // counted from 1. Elements::At runs for the chosen columns only, so a NaN in a column
            // left out does not stop the reading.
            if (int64_t(c) == target) {
                table.targets.push_back(exactText(elements.At(r, c)));
                table.targetPositions.push_back({0, 0, static_cast<uint32_t>(r + 1)});
            } else if (feature[c]) {
                table.features.push_back(elements.At(r, c));
            }
        }
}

// The CRC-32 of ZIP archives (polynomial 0xEDB88320, reflected).
uint32_t crc32(std::string_view bytes)
{
    // Built on the first call and kept for later ones. Entry n is the effect of shifting the byte
    // n through the polynomial bit by bit, which lets the loop below handle a whole byte per step.
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // The register starts with all bits set and is inverted at the end, as this CRC requires. The
    // text "123456789" gives 0xCBF43926, and empty input gives 0.
    uint32_t c = 0xFFFFFFFFu;
    for (char b : bytes)
        c = table[(c ^ uint8_t(b)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

struct Member {
    std::string name;
    // A view into the archive's bytes, which must outlive the member.
    std::string_view data;
};

// The members of a ZIP archive that hold arrays this reader takes ("X.npy",
// "y.npy"), their bytes checked; the names of all, for messages.
std::vector<Member> zipMembers(std::string_view bytes, const std::string& file, std::vector<std::string>& names)
{
    const std::string notZip = file + ": not a NumPy .npz file (a ZIP archive): ";
    if (bytes.size() < 22)
        throw SBKerror(notZip + "it is shorter than the end record of a ZIP archive");
    // The end of the central directory: the last record, before a comment
    // of at most 65535 bytes.
    std::size_t end = std::string_view::npos;
    // The end record takes 22 bytes plus its comment, so the search covers every place where it
    // can start. For a file of 100000 bytes that is from 99978 down to 99978 - 65535 = 34443; for
    // a short file it goes down to 0.
    const std::size_t lowest = bytes.size() - 22 > 65535 ? bytes.size() - 22 - 65535 : 0;
    // Goes backwards from the last possible position to lowest inclusive; the decrement inside the
    // condition keeps the unsigned index from wrapping within the body. A signature counts only if
    // the comment length stored with it reaches exactly to the end of the file, which rules out
    // most chance matches inside a comment or data.
    for (std::size_t at = bytes.size() - 22 + 1; at-- > lowest;)
        if (bytes.substr(at, 4) == zipEnd && at + 22 + le16(bytes, at + 20) == bytes.size()) {
            end = at;
            break;
        }
    if (end == std::string_view::npos)
        throw SBKerror(notZip + "it has no end of central directory (a truncated file?)");
    if (le16(bytes, end + 4) != 0 || le16(bytes, end + 6) != 0)
        throw SBKerror(notZip + "it spans several disks");
    uint64_t entries = le16(bytes, end + 10);
    uint64_t directorySize = le32(bytes, end + 12);
    uint64_t directoryAt = le32(bytes, end + 16);
    std::size_t directoryEnd = end;
    // A field with all its bits set says that the real value is in the ZIP64 record. One such
    // field is enough to take all three values from there.
    if (entries == 0xFFFF || directorySize == 0xFFFFFFFF || directoryAt == 0xFFFFFFFF) {
        // ZIP64: a locator just before the end record gives the ZIP64 end
        // record, which holds the counts in full.
        if (end < 20 || bytes.substr(end - 20, 4) != std::string_view("PK\x06\x07", 4))
            throw SBKerror(notZip + "its ZIP64 end record locator is missing");
        const uint64_t at = le64(bytes, end - 20 + 8);
        // The offset comes from the file, so it is compared before it is subtracted or used: the
        // 56 fixed bytes of the record must fit in front of the locator.
        if (at > end - 20 || end - 20 - at < 56 || bytes.substr(at, 4) != std::string_view("PK\x06\x06", 4))
            throw SBKerror(notZip + "its ZIP64 end record is missing");
        entries = le64(bytes, at + 32);
        directorySize = le64(bytes, at + 40);
        directoryAt = le64(bytes, at + 48);
        // The directory must now end before the ZIP64 record, not merely before the ordinary end
        // record.
        directoryEnd = static_cast<std::size_t>(at);
    }
    // Written as two comparisons because the sum of two 64-bit numbers from the file could wrap
    // and pass a single one.
    if (directoryAt > directoryEnd || directorySize > directoryEnd - directoryAt)
        throw SBKerror(notZip + "its central directory lies outside the file");
    // Each entry takes at least 46 bytes, so a directory of 100 bytes can hold two at most. This
    // refuses an absurd count before the loop starts.
    if (entries > directorySize / 46)
        throw SBKerror(notZip + "its central directory is too short for " + std::to_string(entries) + " entries");

    std::vector<Member> members;
    std::size_t at = static_cast<std::size_t>(directoryAt);
    const std::size_t limit = static_cast<std::size_t>(directoryAt + directorySize);
    for (uint64_t e = 0; e < entries; ++e) {
        const std::string entry = file + ": ZIP entry " + std::to_string(e + 1);
        // at never passes limit, because each record's full length is checked before at moves on;
        // the subtraction therefore cannot wrap.
        if (limit - at < 46 || bytes.substr(at, 4) != std::string_view("PK\x01\x02", 4))
            throw SBKerror(entry + ": expected a central directory record at byte " + std::to_string(at + 1));
        const uint32_t flags = le16(bytes, at + 8);
        const uint32_t method = le16(bytes, at + 10);
        const uint32_t crc = le32(bytes, at + 16);
        uint64_t packed = le32(bytes, at + 20);
        uint64_t size = le32(bytes, at + 24);
        const std::size_t nameLength = le16(bytes, at + 28);
        const std::size_t extraLength = le16(bytes, at + 30);
        const std::size_t commentLength = le16(bytes, at + 32);
        uint64_t local = le32(bytes, at + 42);
        if (limit - at - 46 < nameLength + extraLength + commentLength)
            throw SBKerror(entry + ": its record runs past the central directory");
        const std::string name(bytes.substr(at + 46, nameLength));
        // ZIP64 sizes and offset, in this order, for the fields that say so.
        std::string_view extra = bytes.substr(at + 46 + nameLength, extraLength);
        while (extra.size() >= 4) {
            const uint32_t id = le16(extra, 0);
            const std::size_t length = le16(extra, 2);
            if (length > extra.size() - 4)
                throw SBKerror(entry + " (" + name + "): an extra field runs past its record");
            if (id == 1) {
                std::size_t p = 4;
                // The ZIP64 field holds values just for those whose 32-bit place is all ones,
                // packed without gaps, so the order of this list matters. If size and packed are
                // both marked, they are read at p = 4 and p = 12, and the field must be 16 bytes
                // long; local then keeps its 32-bit value.
                for (uint64_t* field : {&size, &packed, &local})
                    if (*field == 0xFFFFFFFF) {
                        if (p + 8 > 4 + length)
                            throw SBKerror(entry + " (" + name + "): its ZIP64 field is too short");
                        *field = le64(extra, p);
                        p += 8;
                    }
            }
            extra.remove_prefix(4 + length);
        }
        // Moves to the next record before the member is looked at, so that the continue below
        // cannot leave the loop on the same record.
        at += 46 + nameLength + extraLength + commentLength;
        names.push_back(name);
        // Other members are passed over before the checks on encryption, compression and CRC, so
        // one of them may be compressed without the archive being refused. Their names are already
        // noted for readNpz's message.
        if (name != "X.npy" && name != "y.npy")
            continue;
        const std::string member = file + ": " + name;
        // With two members of one name it would be unclear which array is meant; readNpz also
        // relies on finding at most one X and one y.
        for (const Member& m : members)
            if (m.name == name)
                throw SBKerror(file + ": the archive holds two members named " + name);
        if (flags & 1)
            throw SBKerror(member + " is encrypted");
        if (method == 8)
            throw SBKerror(member + " is compressed (deflate, as numpy.savez_compressed writes); this "
                                    "program reads uncompressed archives only: save with numpy.savez");
        if (method != 0)
            throw SBKerror(member + " is compressed (ZIP method " + std::to_string(method) +
                           "); this program reads uncompressed archives only: save with numpy.savez");
        // A stored member has the same size packed and unpacked. The comparison comes after the
        // ZIP64 values have been filled in, so it holds for large members too.
        if (packed != size)
            throw SBKerror(member + " is stored with " + std::to_string(packed) + " bytes for " +
                           std::to_string(size) + " bytes of content");
        if (local > directoryAt || directoryAt - local < 30 ||
            bytes.substr(static_cast<std::size_t>(local), 4) != zipLocal)
            throw SBKerror(member + ": expected its local header at byte " + std::to_string(local + 1));
        const std::size_t l = static_cast<std::size_t>(local);
        // The local header has name and extra lengths of its own, and its extra field may differ
        // in length from the one in the directory. The data's place must be computed from these
        // and not from the directory's numbers.
        const std::size_t localName = le16(bytes, l + 26), localExtra = le16(bytes, l + 28);
        const uint64_t dataAt = uint64_t(l) + 30 + localName + localExtra;
        // The member must end before the central directory begins. Once this holds, the name and
        // the data can be cut out at their full lengths.
        if (dataAt > directoryAt || size > directoryAt - dataAt)
            throw SBKerror(member + ": its " + std::to_string(size) + " bytes run past the archive's members");
        if (bytes.substr(l + 30, localName) != name)
            throw SBKerror(member + ": its local header names it \"" +
                           std::string(bytes.substr(l + 30, std::min<std::size_t>(localName, 40))) + "\"");
        const std::string_view data = bytes.substr(static_cast<std::size_t>(dataAt), static_cast<std::size_t>(size));
        // Compared with the checksum from the central directory, before any of the bytes are
        // parsed as an array.
        if (crc32(data) != crc)
            throw SBKerror(member + ": its CRC-32 does not match its bytes (a damaged archive)");
        members.push_back({name, data});
    }
    return members;
}

} // namespace

// Gives 100 for a match and 0 for none. A file shorter than the magic yields a shorter piece,
// which compares unequal.
int detectNpy(const Sniff& sniff)
{
    return sniff.Bytes().substr(0, npyMagic.size()) == npyMagic ? 100 : 0;
}

// Looks at the signature alone, so any ZIP archive that starts with a member, or is empty, scores
// 100; whether it holds an array X is found out in readNpz.
int detectNpz(const Sniff& sniff)
{
    const std::string_view start = sniff.Bytes().substr(0, 4);
    return start == zipLocal || start == zipEnd ? 100 : 0;
}

// readHeader checks the whole layout before fillFromTable reads a value, so a wrong size or dtype
// is reported before any row is added to the table.
void readNpy(std::string_view bytes, const ReadOptions& options, DataTable& table)
{
    fillFromTable(readHeader(bytes, table.file), table.file, options, table);
}

// Takes the features from X and the targets from y, or treats X like a lone .npy file when there
// is no y. Both headers and the agreement of their row counts are checked before the table is
// filled, but a bad value found by Elements::At throws with the table partly filled.
void readNpz(std::string_view bytes, const ReadOptions& options, DataTable& table)
{
    const std::string& file = table.file;
    std::vector<std::string> names;
    const std::vector<Member> members = zipMembers(bytes, file, names);
    const Member* x = nullptr;
    const Member* y = nullptr;
    // The pointers point into members, which must therefore stay unchanged from here on.
    // zipMembers returns no names besides these two, so whatever is not X is y.
    for (const Member& m : members)
        (m.name == "X.npy" ? x : y) = &m;
    if (x == nullptr) {
        std::string list;
        for (const std::string& name : names)
            list += (list.empty() ? "" : ", ") + name;
        throw SBKerror(file + ": the archive holds no array X (member X.npy)" +
                       (list.empty() ? std::string(": it is empty") : " (its members: " + list + ")") +
                       "; save the features as X and the targets as y: numpy.savez(file, X=..., y=...)");
    }
    // A named string and not a temporary, because Elements keeps a reference to it. It also makes
    // messages name the member as well as the archive.
    const std::string xWhere = file + ": X.npy";
    const ArrayHeader xHeader = readHeader(x->data, xWhere);
    if (y == nullptr) {
        fillFromTable(xHeader, xWhere, options, table);
        return;
    }
    if (!options.target.empty())
        throw SBKerror(file + ": the targets are the array y, so no column of X is the target (a target "
                              "column applies to an archive without y)");
    uint64_t rows = 0, columns = 0;
    tableShape(xHeader, xWhere, rows, columns);
    const uint32_t count = static_cast<uint32_t>(columns);
    // The column count of X is compared with the model's only when all columns are taken. With
    // columns chosen or dropped, X may well be wider than the model. A modelDimension of 0 skips
    // the comparison.
    const bool selected = !options.columns.empty() || !options.drop.empty();
    if (!selected && options.modelDimension != 0 && count != options.modelDimension)
        failFile(file, "X has " + counted(count, "column") + ", the model takes " +
                           features(options.modelDimension));
    const ColumnChoice choice = chooseColumns(file, count, {}, options, true);
    const std::string yWhere = file + ": y.npy";
    const ArrayHeader yHeader = readHeader(y->data, yWhere);
    uint64_t yRows = 0, yColumns = 0;
    tableShape(yHeader, yWhere, yRows, yColumns);
    // For 5 rows of X, y may have the shape (5,) or (5, 1). A single row of shape (1, 5) is
    // refused, since it reads as one sample with five columns.
    if (yColumns != 1 || yRows != rows)
        throw SBKerror(file + ": y has shape " + shapeText(yHeader.shape) + "; it must hold one target per row of X (" +
                       std::to_string(rows) + ")");
    table.dimension = static_cast<uint32_t>(choice.features.size());
    table.hasTargets = true;
    checkSize(file, rows, table.dimension);
    table.rows = static_cast<uint32_t>(rows);
    table.features.reserve(std::size_t(rows) * table.dimension);
    const Elements xElements(xHeader, rows, columns, xWhere);
    for (uint64_t r = 0; r < rows; ++r)
        for (uint32_t c : choice.features)
            table.features.push_back(xElements.At(r, c));
    // With one column the index is simply the row in both C and Fortran order, so y's order flag
    // makes no difference.
    const Elements yElements(yHeader, rows, 1, yWhere);
    table.targets.reserve(rows);
    for (uint64_t r = 0; r < rows; ++r) {
        // Goes through exactText like the target column in fillFromTable, so targets reach the
        // table in the same form from either layout.
        table.targets.push_back(exactText(yElements.At(r, 0)));
        table.targetPositions.push_back({0, 0, static_cast<uint32_t>(r + 1)});
    }
}

} // namespace readers
} // namespace sbk
