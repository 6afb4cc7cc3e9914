// The table of readers: which entry reads what content, the NumPy formats
// against the same table written as CSV (NumPy's own files, from
// tests/readers/data, made by numpy.save and numpy.savez), every way a
// NumPy header or archive can be wrong, and the rule on NUL bytes while a
// file is loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/readers/Numbers.h"
#include "sbk/readers/Readers.h"

#include "support/ScratchDir.h"

namespace sbk {
namespace {

std::string fixture(const std::string& name)
{
    return std::string(SBK_SOURCE_DIR) + "/tests/readers/data/" + name;
}

std::string bytesOf(const std::string& path)
{
    return testsupport::readFile(path);
}

DataTable readText(const std::string& text, const ReadOptions& options = ReadOptions())
{
    return ReadTable(text, "text", options);
}

// The same samples, bit for bit: features compared with memcmp, targets as
// the numbers they read as.
void expectSameTable(const DataTable& a, const DataTable& b)
{
    ASSERT_EQ(a.rows, b.rows);
    ASSERT_EQ(a.dimension, b.dimension);
    ASSERT_EQ(a.features.size(), b.features.size());
    EXPECT_EQ(0, std::memcmp(a.features.data(), b.features.data(), a.features.size() * sizeof(double)));
    ASSERT_EQ(a.hasTargets, b.hasTargets);
    if (a.hasTargets) {
        const std::vector<double> ta = NumericTargets(a), tb = NumericTargets(b);
        EXPECT_EQ(0, std::memcmp(ta.data(), tb.data(), ta.size() * sizeof(double)));
    }
}

std::string messageOf(const std::string& path, const ReadOptions& options = ReadOptions())
{
    try {
        ReadTableFile(path, options);
    } catch (const SBKerror& e) {
        return e.what();
    }
    return "(read without an error)";
}

TEST(ReaderTableTest, EachContentGoesToTheReaderThatFitsIt)
{
    const struct {
        const char* text;
        const char* format;
    } cases[] = {
        {"1 2 0.5 0.25\n0 2 1 2\n", "sample"},
        {"1 2 0.5\n 0.25 0 2 1 2\n", "sample"},  // samples spanning lines
        {"", "sample"},
        {"1 1:0.5 3:2\n0 2:1\n", "sparse"},
        {"1:0.5\n2:1\n", "sparse"},               // a sparse token beats one field per line
        {"x,y\n1,2\n", "csv"},
        {"\xEF\xBB\xBFx,y\n1,2\n", "csv"},
        {"0.5\n0.25\n", "csv"},                   // one column
        {"1\t2\t3\n4\t5\t6\n", "tsv"},
        {"1\t1\t3\n", "sample"},                  // also one whole sample per line
        {"\x93NUMPY\x01\x00", "npy"},
        {"PK\x03\x04", "npz"},
    };
    for (const auto& c : cases) {
        const std::string bytes(c.text, std::strlen(c.text));
        EXPECT_STREQ(DetectReader(WithoutByteOrderMark(bytes), "file").name, c.format) << c.text;
    }
    EXPECT_EQ(ReaderNames(), "auto, sample, sparse, csv, tsv, npy, npz");
    EXPECT_EQ(ReaderKinds(&Reader::header), "CSV and TSV");
    EXPECT_EQ(FindReader("json"), nullptr);
}

TEST(ReaderTableTest, ASettingTheFormatDoesNotTakeIsNamed)
{
    ReadOptions options;
    options.target = "1";
    try {
        readText("1 1 0.5\n", options);
        FAIL() << "read with a target column";
    } catch (const SBKerror& e) {
        EXPECT_STREQ(e.what(), "the target column applies to CSV, TSV and NumPy files; text is read as the "
                               "sample format");
    }
    // The hint of a message uses the caller's name of the setting.
    options = ReadOptions();
    options.names.header = "header=True";
    try {
        readText("x,1\n", options);
        FAIL() << "read a word as a number";
    } catch (const SBKerror& e) {
        EXPECT_NE(std::string(e.what()).find("(if the line is a header, say header=True)"), std::string::npos)
            << e.what();
    }
}

// NumPy's files hold the same table as this CSV text, each in its own
// element type, byte order and layout.
TEST(NumpyReaderTest, ArraysReadAsTheSameTableAsCsv)
{
    const std::string table = "0.5,-1.25,3\n1e-300,2.5,-7\n0.1,1e300,2\n";
    const struct {
        const char* file;
        const char* csv;
    } cases[] = {
        {"table-f8.npy", table.c_str()},
        {"table-f8-big-fortran.npy", table.c_str()},
        {"version2.npy", table.c_str()},
        {"x-only.npz", table.c_str()},
        {"xy.npz", table.c_str()},
        {"table-f4.npy", "0.5,-1.25,3\n0.100000001490116119384765625,2.5,-7\n"},
        {"table-i8-big.npy", "1,-2,3\n9007199254740992,-9007199254740992,0\n"},
        {"table-u2.npy", "1,65535\n7,0\n"},
        {"table-b1.npy", "1,0\n0,1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const DataTable npy = ReadTableFile(fixture(c.file), ReadOptions());
        EXPECT_EQ(npy.format, std::string(c.file).find(".npz") != std::string::npos ? "npz" : "npy");
        expectSameTable(npy, readText(c.csv));
    }
    // The target is the given column; a model's data may have no target.
    ReadOptions first;
    first.target = "1";
    expectSameTable(ReadTableFile(fixture("table-f8-big-fortran.npy"), first), readText(table, first));
    ReadOptions model;
    model.modelDimension = 3;
    const DataTable features = ReadTableFile(fixture("table-f8.npy"), model);
    EXPECT_FALSE(features.hasTargets);
    expectSameTable(features, readText(table, model));
    model.modelDimension = 1;
    expectSameTable(ReadTableFile(fixture("column.npy"), model), readText("0.25\n-0.5\n4\n", model));
    // Targets stand at their rows; integer labels are classes.
    const DataTable labels = ReadTableFile(fixture("labels.npz"), ReadOptions());
    EXPECT_EQ(labels.Where(2), fixture("labels.npz") + ": row 3");
    const ClassLabels classes = FindClasses(labels);
    EXPECT_EQ(classes.classes, (std::vector<std::string>{"-1", "1"}));
    EXPECT_EQ(classes.index, (std::vector<uint32_t>{1, 0, 1}));
}

TEST(NumpyReaderTest, WhatCannotBeReadIsSaidWithTheFile)
{
    const struct {
        const char* file;
        const char* message;
    } cases[] = {
        {"compressed.npz", "compressed.npz: X.npy is compressed (deflate, as numpy.savez_compressed writes); "
                           "this program reads uncompressed archives only: save with numpy.savez"},
        {"no-x.npz", "no-x.npz: the archive holds no array X (member X.npy) (its members: features.npy)"},
        {"complex.npy", "complex.npy: dtype '<c16' (complex numbers) is not one this program reads"},
        {"three-d.npy", "three-d.npy: the array has shape (2, 2, 2); a table of samples has one dimension"},
        {"nan.npy", "nan.npy: row 1, column 2: nan is not a finite number"},
        {"int-too-big.npy", "int-too-big.npy: row 1, column 1: 9007199254740993 is beyond 2^53 in magnitude"},
        {"structured.npy", "structured.npy: the array is a structured one"},
    };
    for (const auto& c : cases) {
        const std::string message = messageOf(fixture(c.file));
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

// One byte of a good file changed, or the file cut, at each place that
// matters: the reader names what is wrong instead of reading past the end
// or making up numbers.
TEST(NumpyReaderTest, DamagedFilesAreRefused)
{
    const std::string good = bytesOf(fixture("table-f8.npy"));
    const std::size_t headerEnd = 10 + (uint8_t(good[8]) | uint8_t(good[9]) << 8);
    auto changed = [&good](std::size_t at, const std::string& with) {
        std::string b = good;
        b.replace(at, with.size(), with);
        return b;
    };
    // The header with one piece of its text replaced, padded to its length.
    // The header with one piece of its text replaced, padded to its length,
    // and the first dataBytes of the elements.
    auto header = [&good, headerEnd](const std::string& from, const std::string& to,
                                     std::size_t dataBytes = 72) {
        std::string text = good.substr(10, headerEnd - 10);
        text.replace(text.find(from), from.size(), to);
        text = text.substr(0, text.find_last_not_of(" \n") + 1);
        text.resize(headerEnd - 11, ' ');
        return good.substr(0, 10) + text + "\n" + good.substr(headerEnd, dataBytes);
    };
    const struct {
        std::string bytes;
        const char* message;
    } cases[] = {
        {changed(1, "X"), "not a NumPy array file"},
        {changed(6, "\x04"), "NumPy format version 4.0 is not one this program reads (1.0, 2.0 and 3.0 are)"},
        {changed(8, "\xff\xff"), "the header is 65535 bytes long, and only"},
        {good.substr(0, 9), "the file ends inside the NumPy header"},
        {good.substr(0, good.size() - 1), "the array (3, 3) of '<f8' needs 72 bytes after the header, the file has 71"},
        {good + "x", "needs 72 bytes after the header, the file has 73"},
        {header("(3, 3)", "(4, 3)"), "needs 96 bytes after the header, the file has 72"},
        {header("(3, 3)", "(99999999999, 99999999999, 99999999999)"), "needs more than 18446744073709551615 bytes"},
        {header("'<f8'", "'<f2'"), "dtype '<f2' (a float of 2 bytes) is not one this program reads"},
        {header("'<f8'", "'|f8'"), "gives no byte order"},
        {header("False", "Nope"), "expected True or False"},
        {header("'shape'", "'shap'"), "has the key 'shap'"},
        {header("}", ","), "expected a quoted string"},
        {changed(headerEnd - 1, " "), "the header does not end in a line break"},
        {header("(3, 3)", "()", 8), "the array has shape (); a table of samples"},
        {header("(3, 3)", "(0, 3)", 0), "no samples: the array has shape (0, 3)"},
        {header("(3, 3)", "(3, 0)", 0), "the array has shape (3, 0), no columns"},
    };
    ReadOptions npy;
    npy.format = "npy";
    for (const auto& c : cases) {
        try {
            ReadTable(c.bytes, "bad.npy", npy);
            ADD_FAILURE() << "read: " << c.message;
        } catch (const SBKerror& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("bad.npy: ", 0), 0u) << e.what();
        }
    }
}

TEST(NumpyReaderTest, DamagedArchivesAreRefused)
{
    const std::string good = bytesOf(fixture("xy.npz"));
    const std::size_t firstData = good.find("\x93NUMPY");
    std::string flipped = good;
    flipped[firstData + 200 < good.size() ? firstData + 150 : firstData + 20] ^= 1;
    const struct {
        std::string bytes;
        const char* message;
    } cases[] = {
        {flipped, "X.npy: its CRC-32 does not match its bytes"},
        {good.substr(0, good.size() - 1), "it has no end of central directory"},
        {good.substr(0, 10), "it is shorter than the end record of a ZIP archive"},
    };
    for (const auto& c : cases) {
        try {
            ReadTable(c.bytes, "bad.npz", ReadOptions());
            ADD_FAILURE() << "read: " << c.message;
        } catch (const SBKerror& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    ReadOptions target;
    target.target = "1";
    EXPECT_NE(messageOf(fixture("xy.npz"), target).find("the targets are the array y"), std::string::npos);
    ReadOptions model;
    model.modelDimension = 3;
    EXPECT_NE(messageOf(fixture("xy.npz"), model).find("X has 2 columns, the model takes 3 features"),
              std::string::npos);
}

// A NUL byte refuses text as it is loaded, but not a binary format, told
// from its first bytes or named.
TEST(LoadInputTest, NulBytesAreForBinaryFormatsOnly)
{
    testsupport::ScratchDir dir;
    const std::string npy = bytesOf(fixture("table-f8.npy"));
    testsupport::writeFile(dir.File("table.npy"), npy);
    EXPECT_EQ(LoadInput(dir.File("table.npy"), nullptr), npy);
    const std::string text = std::string("1 1 0.5\n") + '\0';
    testsupport::writeFile(dir.File("text.txt"), text);
    try {
        LoadInput(dir.File("text.txt"), nullptr);
        FAIL() << "loaded a NUL byte";
    } catch (const SBKerror& e) {
        EXPECT_NE(std::string(e.what()).find("byte 9 is a NUL byte"), std::string::npos) << e.what();
    }
    EXPECT_EQ(LoadInput(dir.File("text.txt"), FindReader("npy")), text);
    EXPECT_THROW(LoadInput(dir.File("table.npy"), FindReader("csv")), SBKerror);

    // Through a pipe that gives a few bytes at a time, the signature is seen
    // once enough of it has come, and a NUL byte before that still counts.
    const std::string fifo = dir.File("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& bytes : {npy, std::string("1 1\0 0.5\n", 9)}) {
        std::thread writer([&fifo, &bytes] {
            const int fd = ::open(fifo.c_str(), O_WRONLY);
            for (std::size_t at = 0; at < bytes.size(); at += 3) {
                const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
                if (::write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ::close(fd);
        });
        std::string loaded, message;
        try {
            loaded = LoadInput(fifo, nullptr);
        } catch (const SBKerror& e) {
            message = e.what();
        }
        writer.join();
        if (bytes == npy)
            EXPECT_EQ(loaded, npy) << message;
        else
            EXPECT_NE(message.find("byte 4 is a NUL byte"), std::string::npos) << message;
    }
}

TEST(NumbersTest, SharedPiecesOfReading)
{
    double value = 0.0;
    std::string reason;
    EXPECT_TRUE(ParseFiniteNumber("+1e-320", value, reason));
    EXPECT_EQ(value, 1e-320);
    for (const char* bad : {"", "+", "+-1", "1x", "0x10"})
        EXPECT_FALSE(ParseFiniteNumber(bad, value, reason)) << bad;
    EXPECT_FALSE(ParseFiniteNumber("1e400", value, reason));
    EXPECT_EQ(reason, "out of range");
    EXPECT_FALSE(ParseFiniteNumber("nan", value, reason));
    EXPECT_EQ(reason, "not finite");
    uint32_t whole = 0;
    EXPECT_TRUE(ParseWhole("4294967295", whole));
    EXPECT_FALSE(ParseWhole("4294967296", whole));
    EXPECT_TRUE(IsLabelWord("caf\xC3\xA9"));
    EXPECT_FALSE(IsLabelWord("a b"));
    EXPECT_FALSE(IsLabelWord(""));
    const double values[] = {1.0, 2.0, std::numeric_limits<double>::infinity()};
    EXPECT_EQ(FirstNonFinite(values, 3), 2u);
    EXPECT_EQ(FirstNonFinite(values, 2), 2u);
}

// The exact decimal text of n / 2^k: n times 5^k, its digits with the
// point k places from the right. Halfway points between neighbouring
// doubles are such numbers, with n odd.
std::string exactBinaryFraction(uint64_t n, int k)
{
    std::vector<uint32_t> limbs = {uint32_t(n), uint32_t(n >> 32)};  // little-endian base 2^32
    for (int i = 0; i < k; ++i) {
        uint64_t carry = 0;
        for (uint32_t& limb : limbs) {
            const uint64_t product = uint64_t(limb) * 5 + carry;
            limb = uint32_t(product);
            carry = product >> 32;
        }
        if (carry != 0)
            limbs.push_back(uint32_t(carry));
    }
    std::string digits;
    while (std::any_of(limbs.begin(), limbs.end(), [](uint32_t limb) { return limb != 0; })) {
        uint64_t rest = 0;
        for (std::size_t i = limbs.size(); i-- > 0;) {
            const uint64_t part = (rest << 32) | limbs[i];
            limbs[i] = uint32_t(part / 10);
            rest = part % 10;
        }
        digits.insert(digits.begin(), char('0' + rest));
    }
    if (digits.size() <= std::size_t(k))
        digits.insert(0, std::size_t(k) + 1 - digits.size(), '0');
    digits.insert(digits.size() - std::size_t(k), ".");
    return digits;
}

// What strtod makes of the text, as ParseFiniteNumber must read it: the
// same bits, and "out of range" where strtod overflows.
void expectReadAsStrtod(const std::string& text)
{
    double value = 0.0;
    std::string reason;
    const bool read = ParseFiniteNumber(text, value, reason);
    const double expected = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(expected)) {
        EXPECT_FALSE(read) << text;
        EXPECT_EQ(reason, "out of range") << text;
        return;
    }
    ASSERT_TRUE(read) << text << ": " << reason;
    EXPECT_EQ(0, std::memcmp(&value, &expected, sizeof value)) << text;
}

TEST(NumbersTest, NumbersReadAsStrtodReadsThem)
{
    // Hard cases of correct rounding: halfway points, the edges of the
    // subnormals and of overflow, many digits, long exponents.
    for (const char* text :
         {"0", "-0", "+0.0", "0e999999", "000001.5", "1.5e0001", "1e-400", "-1e-400", "1e400", "-1e400",
          "4.9406564584124654e-324", "2.4703282292062327e-324", "2.4703282292062328e-324",
          "2.2250738585072011e-308", "2.2250738585072012e-308", "2.2250738585072014e-308",
          "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
          "179769313486231580793728971405301e276", "9007199254740993", "9007199254740995",
          "9007199254740993.0000000000000000000001", "7.038531e-26", "8.589973e9", "0.1", "0.3",
          "123456789012345678901234567890", "1.00000000000000011102230246251565404236316680908203125",
          "1.00000000000000011102230246251565404236316680908203124",
          "1.00000000000000011102230246251565404236316680908203126", ".5", "5.", "1E5", "1e+5", "1e-5"})
        expectReadAsStrtod(text);

    std::mt19937_64 random(20261221);
    for (int i = 0; i < 20000; ++i) {
        // Exact halfway points: odd integers between the doubles of
        // [2^53, 2^64), and odd multiples of 2^-53 in [1, 2); then the
        // same a hair above and below.
        const uint64_t whole = (random() | (uint64_t(1) << 53)) | 1;
        const uint64_t fraction = ((random() >> 10) | (uint64_t(1) << 53)) | 1;
        for (const std::string& halfway : {std::to_string(whole), exactBinaryFraction(fraction, 53)}) {
            expectReadAsStrtod(halfway);
            expectReadAsStrtod(halfway + (halfway.find('.') == std::string::npos ? ".000001" : "000001"));
            std::string below = halfway;
            std::size_t last = below.find_last_not_of('0');
            while (below[last] == '.')
                last = below.find_last_not_of("0.", last);
            --below[last];
            expectReadAsStrtod(below + (below.find('.') == std::string::npos ? ".999999" : "999999"));
        }
        // Random digits: up to 30 of them, a point anywhere, leading zeros,
        // exponents over the whole range and past it.
        std::string text = random() % 4 == 0 ? "-" : random() % 8 == 0 ? "+" : "";
        text += std::string(random() % 4 == 0 ? random() % 5 : 0, '0');
        const int digits = 1 + int(random() % 30);
        const int point = int(random() % (digits + 1));
        for (int d = 0; d < digits; ++d) {
            if (d == point && point > 0)
                text += '.';
            text += char('0' + random() % 10);
        }
        if (random() % 3 != 0)
            text += "e" + std::to_string(int(random() % 700) - 360);
        expectReadAsStrtod(text);
        // And a random double in its shortest form and in 17 digits.
        uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (std::isfinite(value)) {
            char buffer[40];
            expectReadAsStrtod(std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr));
            std::snprintf(buffer, sizeof buffer, "%.17g", value);
            expectReadAsStrtod(buffer);
        }
    }
}

// A large table in every text format, its numbers written as Python writes
// them (the shortest text), with 17 digits and as %.6g: each reads to
// strtod's numbers of the text, bit for bit, and the targets as written.
TEST(TextTablesTest, LargeTablesReadToStrtodsNumbers)
{
    const uint32_t rows = 3000, dimension = 7;
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (const char* style : {"shortest", "%.17g", "%.6g"}) {
        std::vector<std::string> texts(std::size_t(rows) * (dimension + 1));
        for (std::string& text : texts) {
            const double value = uniform(random) * std::pow(10.0, double(int(random() % 40) - 20));
            char buffer[40];
            if (std::strcmp(style, "shortest") == 0)
                text.assign(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
            else
                text.assign(buffer, std::size_t(std::snprintf(buffer, sizeof buffer, style, value)));
        }
        std::vector<double> expected;
        for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t j = 0; j < dimension; ++j)
                expected.push_back(std::strtod(texts[r * (dimension + 1) + j].c_str(), nullptr));
        const auto target = [&](uint32_t r) -> const std::string& { return texts[r * (dimension + 1) + dimension]; };

        std::string csv = "\xEF\xBB\xBF", tsv, sample, sparse, reversed;
        for (uint32_t r = 0; r < rows; ++r) {
            sample += target(r) + " " + std::to_string(dimension);
            sparse += target(r);
            reversed += target(r);
            for (uint32_t j = 0; j < dimension; ++j) {
                const std::string& x = texts[r * (dimension + 1) + j];
                // Some fields quoted, some padded, some lines ending in \r\n.
                csv += (r % 5 == 0 ? "\"" + x + "\"" : r % 7 == 0 ? " " + x + " " : x) + ",";
                tsv += x + "\t";
                sample += (j % 3 == 0 ? "\n" : " ") + x;
                sparse += " " + std::to_string(j + 1) + ":" + x;
                const uint32_t back = dimension - 1 - j;
                reversed += " " + std::to_string(back + 1) + ":" + texts[r * (dimension + 1) + back];
            }
            csv += target(r) + (r % 3 == 0 ? "\r\n" : "\n");
            tsv += target(r) + "\n" + (r % 11 == 0 ? "\n  \n" : "");
            sample += "\n";
            sparse += "\n";
            reversed += "\n";
        }
        const struct {
            const std::string* text;
            const char* format;
        } cases[] = {{&csv, "csv"}, {&tsv, "tsv"}, {&sample, "sample"}, {&sparse, "sparse"}, {&reversed, "sparse"}};
        for (const auto& c : cases) {
            ReadOptions options;
            options.format = c.format;
            const DataTable table = readText(*c.text, options);
            ASSERT_EQ(table.rows, rows) << c.format << " " << style;
            ASSERT_EQ(table.dimension, dimension);
            ASSERT_EQ(table.features.size(), expected.size());
            EXPECT_EQ(0, std::memcmp(table.features.data(), expected.data(), expected.size() * sizeof(double)))
                << c.format << " " << style;
            ASSERT_EQ(table.targets.size(), rows);
            for (uint32_t r = 0; r < rows; ++r)
                ASSERT_EQ(table.targets[r], target(r)) << c.format << " row " << r + 1;
        }
    }
}

// Quoted fields (a doubled '"' is one) and the indices of a sparse line in
// any order: what reads and what is refused, with the place.
TEST(TextTablesTest, QuotesAndSparseIndicesReadOrAreRefusedWhereTheyStand)
{
    const DataTable quoted = readText("x,\"a \"\"b\"\"\"\n1,\"say \"\"hi\"\"\"\n\"2\",\"\"\"\"\n3,\"\"\n");
    ASSERT_EQ(quoted.rows, 3u);
    EXPECT_EQ(quoted.targetName, "a \"b\"");
    EXPECT_EQ(quoted.targets, (std::vector<std::string>{"say \"hi\"", "\"", ""}));
    EXPECT_EQ(quoted.features, (std::vector<double>{1.0, 2.0, 3.0}));

    const DataTable sparse = readText("1 3:0.5 1:2 2:1\n0 2:4 1:3\n-1 1:1 2:1 3:1\n");
    EXPECT_EQ(sparse.features, (std::vector<double>{2, 1, 0.5, 3, 4, 0, 1, 1, 1}));

    const struct {
        const char* text;
        const char* message;
    } refused[] = {
        {"1 1:1 2:1 3:1 2:5\n", "text:1:15: feature index 2 appears twice on this line"},
        {"1 3:1 2:1 3:5\n", "text:1:11: feature index 3 appears twice on this line"},
        {"1 2:1 2:1\n", "text:1:7: feature index 2 appears twice on this line"},
        {"1 3:1 1:1\n0 2:1 2:x 2:1\n", "text:2:9: expected a feature value after ':', found \"x\""},
        {"x,y\n1,\"2\n", "text:2:3: a quoted field is not closed on its line"},
        {"x,y\n1,\"2\"\"\"3\n", "text:2:8: expected ',' after the quoted field, found \"3\""},
        {"x,y\n1,2\n3,4,5\n", "text:3:5: expected 2 fields as on line 1, found 3"},
        {"1 2 0.5 z\n", "text:1:9: expected feature 2 of sample 1 (a number), found \"z\""},
        {"1 2 0.5 1\n2 2\n3 x\n", "text:3:3: expected feature 2 of sample 2 (a number), found \"x\""},
    };
    for (const auto& c : refused) {
        try {
            readText(c.text);
            ADD_FAILURE() << "read: " << c.text;
        } catch (const SBKerror& e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
}

// A file of a few MiB in each text format: the reports of its loading and
// then of its reading rise to the whole file, the table is the one read
// without them, and what the sink throws ends the reading.
TEST(ReadProgressTest, ReportsRiseToTheWholeInput)
{
    testsupport::ScratchDir dir;
    std::string csv, tsv, sample, sparse;
    for (int r = 0; r < 60000; ++r) {
        const std::string a = std::to_string(r * 0.001), b = std::to_string(-r), y = std::to_string(r % 7);
        csv += a + "," + b + "," + y + "\n";
        tsv += a + "\t" + b + "\t" + y + "\n";
        sample += y + " 2 " + a + " " + b + "\n";
        sparse += y + " 1:" + a + " 2:" + b + "\n";
    }
    const struct {
        const std::string* text;
        const char* format;
    } cases[] = {{&csv, "csv"}, {&tsv, "tsv"}, {&sample, "sample"}, {&sparse, "sparse"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string path = dir.File(std::string("table.") + c.format);
        testsupport::writeFile(path, *c.text);
        std::vector<ReadProgress> reports;
        ReadOptions options;
        options.progress = [&reports](const ReadProgress& p) { reports.push_back(p); };
        const DataTable table = ReadTableFile(path, options);
        expectSameTable(table, ReadTableFile(path, ReadOptions()));
        EXPECT_EQ(table.format, c.format);

        const std::size_t size = c.text->size();
        ASSERT_FALSE(reports.empty());
        std::size_t loads = 0;
        while (loads < reports.size() && reports[loads].stage == ReadProgress::Loading)
            ++loads;
        ASSERT_GT(loads, 0u);
        ASSERT_LT(loads, reports.size());
        for (std::size_t k = 0; k < reports.size(); ++k) {
            const ReadProgress& p = reports[k];
            EXPECT_EQ(p.stage, k < loads ? ReadProgress::Loading : ReadProgress::Reading) << k;
            EXPECT_EQ(p.total, size) << k;
            EXPECT_LE(p.done, p.total) << k;
            if (k != 0 && k != loads) {
                EXPECT_GE(p.done, reports[k - 1].done) << k;
            }
        }
        EXPECT_EQ(reports[loads - 1].done, size);
        EXPECT_EQ(reports.back().done, size);
        // The input is several steps long: reading reports before its end.
        EXPECT_LT(reports[loads].done, size);

        options.progress = [](const ReadProgress& p) {
            if (p.stage == ReadProgress::Reading && p.done > 0)
                throw SBKerror("stopped");
        };
        EXPECT_EQ(messageOf(path, options), "stopped");
    }
}

// The options that choose columns, the ';' and other delimiters, and a
// model's names read a table as the smaller table they leave, bit for bit,
// with the names of the columns kept.
TEST(ColumnsTest, ChosenColumnsReadAsTheTableTheyLeave)
{
    const std::string iris = "id,sepal,petal,species\nx1,5.1,1.4,0\nx2,4.9,1.5,1\nx3,6.3,4.7,1\n";
    const std::string smaller = "sepal,petal,species\n5.1,1.4,0\n4.9,1.5,1\n6.3,4.7,1\n";
    const std::string numbers = "0.5,-1.25,3\n1e-300,2.5,-7\n0.1,1e300,2\n";
    auto with = [](std::function<void(ReadOptions&)> set) {
        ReadOptions options;
        set(options);
        return options;
    };
    struct Case {
        const char* name;
        std::string text;
        ReadOptions options;
        std::string same;  // CSV text that reads as the same table
        std::vector<std::string> featureNames;
        std::string targetName;
    };
    const std::vector<std::string> both = {"sepal", "petal"};
    const std::vector<Case> cases = {
        {"drop by name", iris, with([](ReadOptions& o) { o.drop = "id"; }), smaller, both, "species"},
        {"drop by number", iris, with([](ReadOptions& o) { o.drop = "1"; }), smaller, both, "species"},
        {"columns by name", iris, with([](ReadOptions& o) { o.columns = "petal, sepal"; }), smaller, both, "species"},
        {"columns by range", iris, with([](ReadOptions& o) { o.columns = "2-3"; }), smaller, both, "species"},
        {"columns and drop", iris, with([](ReadOptions& o) { o.columns = "sepal"; o.drop = "petal,1"; }),
         "sepal,species\n5.1,0\n4.9,1\n6.3,1\n", {"sepal"}, "species"},
        {"the target given", iris, with([](ReadOptions& o) { o.drop = "id,species"; o.target = "sepal"; }),
         "petal,sepal\n1.4,5.1\n1.5,4.9\n4.7,6.3\n", {"petal"}, "sepal"},
        {"a model's data without the target", iris,
         with([](ReadOptions& o) { o.drop = "id,species"; o.modelDimension = 2; }),
         "sepal,petal\n5.1,1.4\n4.9,1.5\n6.3,4.7\n", both, ""},
        {"';' told from the content", "sepal;petal;species\n5.1;1.4;0\n4.9;1.5;1\n6.3;4.7;1\n", ReadOptions(),
         smaller, both, "species"},
        {"';' and a dropped column", "id;sepal;petal;species\nx1;5.1;1.4;0\nx2;4.9;1.5;1\nx3;6.3;4.7;1\n",
         with([](ReadOptions& o) { o.drop = "id"; }), smaller, both, "species"},
        {"a delimiter given", "sepal|petal|species\n5.1|1.4|0\n4.9|1.5|1\n6.3|4.7|1\n",
         with([](ReadOptions& o) { o.delimiter = "|"; }), smaller, both, "species"},
        {"tab given", "sepal\tpetal\tspecies\n5.1\t1.4\t0\n4.9\t1.5\t1\n6.3\t4.7\t1\n",
         with([](ReadOptions& o) { o.delimiter = "tab"; }), smaller, both, "species"},
        {"TSV with a dropped column", "id\tsepal\tpetal\tspecies\nx1\t5.1\t1.4\t0\nx2\t4.9\t1.5\t1\nx3\t6.3\t4.7\t1\n",
         with([](ReadOptions& o) { o.drop = "id"; }), smaller, both, "species"},
        // A model's names choose the features in its order, and its target;
        // other columns are left out.
        {"by the model's names", iris,
         with([](ReadOptions& o) {
             o.modelDimension = 2;
             o.modelFeatureNames = {"petal", "sepal"};
             o.modelTargetName = "species";
         }),
         "petal,sepal,species\n1.4,5.1,0\n1.5,4.9,1\n4.7,6.3,1\n", {"petal", "sepal"}, "species"},
        {"by the model's names, no target", "petal,id,sepal\n1.4,x1,5.1\n1.5,x2,4.9\n4.7,x3,6.3\n",
         with([](ReadOptions& o) {
             o.modelDimension = 2;
             o.modelFeatureNames = {"sepal", "petal"};
             o.modelTargetName = "species";
         }),
         "sepal,petal\n5.1,1.4\n4.9,1.5\n6.3,4.7\n", {"sepal", "petal"}, ""},
        // Without a header, by position as ever.
        {"no header: by position", numbers,
         with([](ReadOptions& o) {
             o.modelDimension = 2;
             o.modelFeatureNames = {"b", "a"};
         }),
         numbers, {}, ""},
        {"no header: by number", numbers, with([](ReadOptions& o) { o.columns = "1,3"; }),
         "0.5,3,-1.25\n1e-300,-7,2.5\n0.1,2,1e300\n", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DataTable table = readText(c.text, c.options);
        ReadOptions plain;
        plain.modelDimension = c.options.modelDimension;
        expectSameTable(table, readText(c.same, plain));
        EXPECT_EQ(table.featureNames, c.featureNames);
        EXPECT_EQ(table.targetName, c.targetName);
    }

    // NumPy arrays take the columns by number, the same way.
    ReadOptions chosen;
    chosen.columns = "1,3";
    expectSameTable(ReadTableFile(fixture("table-f8.npy"), chosen), readText(numbers, chosen));
    expectSameTable(ReadTableFile(fixture("x-only.npz"), chosen), readText(numbers, chosen));
    ReadOptions dropped;
    dropped.drop = "2";
    expectSameTable(ReadTableFile(fixture("table-f8-big-fortran.npy"), dropped), readText(numbers, dropped));
    // With y apart, every column of X is a feature the options may leave out.
    ReadOptions first;
    first.columns = "1";
    expectSameTable(ReadTableFile(fixture("xy.npz"), first), readText("0.5,3\n1e-300,-7\n0.1,2\n"));
}

// Each refusal of the column options, of ambiguous content and of a text
// column, with its message.
TEST(ColumnsTest, WhatCannotBeChosenIsSaid)
{
    const std::string iris = "id,sepal,petal,species\nx1,5.1,1.4,0\nx2,4.9,1.5,1\n";
    auto with = [](std::function<void(ReadOptions&)> set) {
        ReadOptions options;
        set(options);
        return options;
    };
    const std::string columns = " (the columns: id, sepal, petal, species)";
    const struct {
        const char* name;
        std::string file;
        std::string text;
        ReadOptions options;
        std::string message;
    } cases[] = {
        {"a text column", "t.csv", iris, ReadOptions(),
         "t.csv:2:1: expected a number in column 1 (\"id\"), found \"x1\" (a text column? leave it out with drop id)"},
        {"a text column, no header", "t.csv", "1,a,2\n", with([](ReadOptions& o) { o.header = false; }),
         "t.csv:1:3: expected a number in column 2, found \"a\" (if the line is a header, say header)"},
        {"a text column further down", "t.csv", "1,2,3\n4,b,5\n", ReadOptions(),
         "t.csv:2:3: expected a number in column 2, found \"b\" (a text column? leave it out with drop 2)"},
        {"an unknown name", "t.csv", iris, with([](ReadOptions& o) { o.drop = "ID"; }),
         "t.csv: drop: no column is named \"ID\"" + columns},
        {"an unknown number", "t.csv", iris, with([](ReadOptions& o) { o.columns = "2,9"; }),
         "t.csv: columns: there is no column 9" + columns},
        {"a range beyond", "t.csv", iris, with([](ReadOptions& o) { o.columns = "2-7"; }),
         "t.csv: columns: the range 2-7 is not within columns 1 to 4" + columns},
        {"a name without a header", "t.csv", "1,2,3\n", with([](ReadOptions& o) { o.drop = "id"; }),
         "t.csv: drop: no header line names the columns, so no column is called \"id\"; give columns by number "
         "(the file has 3 columns, numbered from 1)"},
        {"an empty item", "t.csv", iris, with([](ReadOptions& o) { o.drop = "id,,petal"; }),
         "t.csv: drop: an empty item in \"id,,petal\" (give names or numbers separated by ',')"},
        {"chosen and dropped", "t.csv", iris, with([](ReadOptions& o) { o.columns = "2-3"; o.drop = "sepal"; }),
         "t.csv: column 2 (\"sepal\") is both chosen (columns) and dropped (drop)"},
        {"the target dropped", "t.csv", iris, with([](ReadOptions& o) { o.target = "species"; o.drop = "1,4"; }),
         "t.csv: the target column 4 (\"species\") is dropped (drop)"},
        {"the target chosen", "t.csv", iris, with([](ReadOptions& o) { o.target = "petal"; o.columns = "2-3"; }),
         "t.csv: the target column 3 (\"petal\") is also chosen as a feature (columns)"},
        {"no target left", "t.csv", iris, with([](ReadOptions& o) { o.columns = "2-3"; o.drop = "1,4"; }),
         "t.csv: no column is left for the target: give target" + columns},
        {"no feature left", "t.csv", iris, with([](ReadOptions& o) { o.drop = "1-3"; }),
         "t.csv: no feature column is left" + columns},
        {"a model of another dimension", "t.csv", iris,
         with([](ReadOptions& o) { o.columns = "sepal"; o.modelDimension = 2; }),
         "t.csv: the chosen columns are 1 feature, the model takes 2 features"},
        {"a model's feature missing", "t.csv", iris,
         with([](ReadOptions& o) { o.modelDimension = 2; o.modelFeatureNames = {"sepal", "width"}; }),
         "t.csv: no column is named \"width\", feature 2 of the model" + columns},
        {"columns of the sample format", "t.txt", "1 1 0.5\n", with([](ReadOptions& o) { o.columns = "1"; }),
         "the columns setting applies to CSV, TSV and NumPy files; t.txt is read as the sample format"},
        {"a delimiter for the sample format", "t", "1 1 0.5\n",
         with([](ReadOptions& o) { o.format = "sample"; o.delimiter = ";"; }),
         "the delimiter setting applies to CSV and TSV files; t is read as the sample format"},
        // Content that two formats read, with no suffix to choose.
        {"sample or TSV", "t", "1\t1\t3\n2\t1\t4\n", ReadOptions(),
         "t: the content reads as the sample format (1 feature) or as TSV (3 columns); give format sample or "
         "format tsv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ReadTable(c.text, c.file, c.options);
            ADD_FAILURE() << "read without an error";
        } catch (const SBKerror& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// Content that fits more than one format is read as the one its file name
// says, or as the only one that reads it.
TEST(ColumnsTest, TheFileNameChoosesAmongFormatsThatFit)
{
    const std::string tabs = "1\t1\t3\n2\t1\t4\n";
    EXPECT_EQ(ReadTable(tabs, "t.tsv", ReadOptions()).dimension, 2u);
    EXPECT_EQ(ReadTable(tabs, "t.TSV", ReadOptions()).format, "tsv");
    EXPECT_EQ(ReadTable(tabs, "t.txt", ReadOptions()).dimension, 1u);
    EXPECT_EQ(ReadTable(tabs, "dir.csv/t.txt", ReadOptions()).format, "sample");
    // A setting only one of them takes chooses it.
    ReadOptions target;
    target.target = "1";
    EXPECT_EQ(ReadTable(tabs, "t", target).format, "tsv");
    // A sparse file separated by tabs is no TSV: it reads as sparse alone.
    EXPECT_EQ(ReadTable("1\t1:0.5\t2:1\n0\t2:3\n", "t", ReadOptions()).format, "sparse");
}

} // namespace
} // namespace sbk
