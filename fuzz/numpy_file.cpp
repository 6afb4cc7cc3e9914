// The NumPy readers of the readers' table. The input is read as a .npy file
// and as a .npz archive; either may refuse it only with SBKerror. A table
// one of them accepts is written again, by this target's own writers, as a
// .npy file of big-endian float64 in Fortran order, as a .npz archive (X and
// y, stored members), and as CSV text, and each must read back to the same
// table: the same features bit for bit and the same target texts.
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "sbk/base/SBKerror.h"
#include "sbk/readers/Readers.h"

using namespace sbk;
using fuzz::require;

namespace {

// A table read from a few bytes can be large (a shape of many booleans);
// such a table is read but not written again.
const std::size_t kRewriteCells = std::size_t(1) << 16;

bool readAs(const std::string& bytes, const char* format, DataTable& table)
{
    ReadOptions options;
    options.format = format;
    try {
        table = ReadTable(bytes, "input", options);
    } catch (const SBKerror&) {
        return false;
    }
    require(table.format == format, std::string("read as ") + format + ", the table says " + table.format);
    require(table.hasTargets && table.targets.size() == table.rows && table.targetPositions.size() == table.rows,
            "a table without a target for every row");
    require(table.dimension > 0 && table.features.size() == std::size_t(table.rows) * table.dimension,
            "the features do not fill rows x dimension");
    for (double x : table.features)
        require(std::isfinite(x), "a feature that is not finite");
    return true;
}

void appendLittle(std::string& out, uint64_t value, int bytes)
{
    for (int k = 0; k < bytes; ++k)
        out += char((value >> (8 * k)) & 0xff);
}

// A .npy file of the array (rows x columns, given row by row) as
// big-endian float64 in Fortran order.
std::string npyFile(const std::vector<double>& values, std::size_t rows, std::size_t columns, bool twoD)
{
    std::string header = "{'descr': '>f8', 'fortran_order': True, 'shape': (" + std::to_string(rows) +
                         (twoD ? ", " + std::to_string(columns) + ")" : ",)") + ", }";
    header.resize(((10 + header.size() + 1 + 63) / 64) * 64 - 11, ' ');
    header += '\n';
    std::string out("\x93NUMPY\x01\x00", 8);
    appendLittle(out, header.size(), 2);
    out += header;
    for (std::size_t c = 0; c < columns; ++c)
        for (std::size_t r = 0; r < rows; ++r) {
            uint64_t bits;
            std::memcpy(&bits, &values[r * columns + c], 8);
            for (int k = 7; k >= 0; --k)
                out += char((bits >> (8 * k)) & 0xff);
        }
    return out;
}

uint32_t crc32(const std::string& bytes)
{
    uint32_t c = 0xFFFFFFFFu;
    for (char b : bytes) {
        c ^= uint8_t(b);
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// A ZIP archive of stored members.
std::string zipFile(const std::vector<std::pair<std::string, std::string>>& members)
{
    std::string out, directory;
    for (const auto& [name, data] : members) {
        const uint32_t offset = uint32_t(out.size()), crc = crc32(data);
        std::string common;
        appendLittle(common, 20, 2);  // version needed
        appendLittle(common, 0, 2);   // flags
        appendLittle(common, 0, 2);   // stored
        appendLittle(common, 0, 4);   // time and date
        appendLittle(common, crc, 4);
        appendLittle(common, data.size(), 4);
        appendLittle(common, data.size(), 4);
        appendLittle(common, name.size(), 2);
        appendLittle(common, 0, 2);   // extra
        out += std::string("PK\x03\x04", 4) + common + name + data;
        directory += std::string("PK\x01\x02", 4);
        appendLittle(directory, 20, 2);  // made by
        directory += common;
        appendLittle(directory, 0, 2);  // comment
        appendLittle(directory, 0, 2);  // disk
        appendLittle(directory, 0, 2);  // internal attributes
        appendLittle(directory, 0, 4);  // external attributes
        appendLittle(directory, offset, 4);
        directory += name;
    }
    const uint32_t at = uint32_t(out.size());
    out += directory + std::string("PK\x05\x06", 4);
    appendLittle(out, 0, 4);
    appendLittle(out, members.size(), 2);
    appendLittle(out, members.size(), 2);
    appendLittle(out, directory.size(), 4);
    appendLittle(out, at, 4);
    appendLittle(out, 0, 2);
    return out;
}

void requireSame(const DataTable& a, const DataTable& b, const std::string& what)
{
    require(a.rows == b.rows && a.dimension == b.dimension,
            what + ": " + std::to_string(a.rows) + " x " + std::to_string(a.dimension) + " became " +
                std::to_string(b.rows) + " x " + std::to_string(b.dimension));
    for (std::size_t i = 0; i < a.features.size(); ++i)
        require(fuzz::sameBits(a.features[i], b.features[i]), what + ": feature value " + std::to_string(i) +
                                                                  " " + fuzz::shortest(a.features[i]) + " became " +
                                                                  fuzz::shortest(b.features[i]));
    for (uint32_t row = 0; row < a.rows; ++row)
        require(a.targets[row] == b.targets[row],
                what + ": target \"" + a.targets[row] + "\" became \"" + b.targets[row] + "\"");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (const char* format : {"npy", "npz"}) {
        DataTable table;
        if (!readAs(bytes, format, table) || table.features.size() > kRewriteCells)
            continue;
        // A target read from an array is the shortest text of a finite
        // number.
        std::vector<double> targets;
        try {
            targets = NumericTargets(table);
        } catch (const SBKerror& e) {
            require(false, std::string("an array's target is no number: ") + e.what());
        }
        for (uint32_t row = 0; row < table.rows; ++row)
            require(table.targets[row] == fuzz::shortest(targets[row]), "target \"" + table.targets[row] +
                                                                            "\" is not the shortest text");

        const std::size_t rows = table.rows, d = table.dimension;
        std::vector<double> whole;
        std::string csv;
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t j = 0; j < d; ++j) {
                whole.push_back(table.features[r * d + j]);
                csv += fuzz::shortest(table.features[r * d + j]) + ",";
            }
            whole.push_back(targets[r]);
            csv += table.targets[r] + "\n";
        }
        DataTable again;
        const std::string what = std::string(format) + " written as ";
        require(readAs(npyFile(whole, rows, d + 1, true), "npy", again), what + "npy is refused");
        requireSame(table, again, what + "npy");
        require(readAs(zipFile({{"y.npy", npyFile(targets, rows, 1, false)},
                                {"X.npy", npyFile(table.features, rows, d, true)}}),
                       "npz", again),
                what + "npz is refused");
        requireSame(table, again, what + "npz");
        require(readAs(csv, "csv", again), what + "csv is refused");
        requireSame(table, again, what + "csv");
    }
    return 0;
}
