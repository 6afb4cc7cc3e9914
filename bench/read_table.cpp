// The readers on large data files: how long loading the bytes and reading
// the table take, against a reference in the same process, and the peak
// memory of each read.
//
//     bench_read DIR [--quick]     writes the files into DIR and prints the table
//     bench_read --file FILE...    reads the given files (a line each)
//
// The files: 10^4, 10^5 and 10^6 rows of 10 features and a target as CSV,
// the numbers in their shortest form (as Python's repr writes them), the
// 10^6 rows also with %.6g, as TSV and as the sparse format, and 10^6 rows
// of 50 features with %.6g (--quick: up to 10^5 rows). Each file is read
// in a child process, whose peak resident memory wait4 gives; the child
// takes the best of three runs. The reference is the least a reader of
// the text must do: one pass over its bytes, strtod on every field
// (bench_read's own loop, no checks, no positions, no targets kept).
// ratio = read time / reference time; "per number" = peak memory beyond
// the file's bytes, divided by the numbers of the table.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sbk/base/SBKerror.h"
#include "sbk/readers/Readers.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every field of the text through strtod: fields end at ',', tab, blank,
// ':' or a line end.
double reference(const std::string& text, std::size_t& numbers)
{
    double sum = 0.0;
    numbers = 0;
    const char* p = text.c_str();
    const char* const end = p + text.size();
    while (p < end) {
        while (p < end && (*p == ',' || *p == '\t' || *p == ' ' || *p == '\n' || *p == ':'))
            ++p;
        if (p == end)
            break;
        char* after = nullptr;
        sum += std::strtod(p, &after);
        ++numbers;
        p = after > p ? after : p + 1;
        while (p < end && *p != ',' && *p != '\t' && *p != ' ' && *p != '\n' && *p != ':')
            ++p;
    }
    return sum;
}

struct Result {
    char format[16] = {};
    uint32_t rows = 0, dimension = 0;
    double bytes = 0, load = 0, read = 0, reference = 0;
    char error[200] = {};
};

Result measureFile(const std::string& file)
{
    Result result;
    try {
        result.load = result.read = result.reference = 1e300;
        for (int run = 0; run < 3; ++run) {
            auto start = std::chrono::steady_clock::now();
            const std::string content = sbk::LoadInput(file, nullptr);
            result.load = std::min(result.load, secondsSince(start));
            start = std::chrono::steady_clock::now();
            {
                const sbk::DataTable table = sbk::ReadTable(content, file, sbk::ReadOptions());
                result.read = std::min(result.read, secondsSince(start));
                std::snprintf(result.format, sizeof result.format, "%s", table.format.c_str());
                result.rows = table.rows;
                result.dimension = table.dimension;
            }
            start = std::chrono::steady_clock::now();
            std::size_t numbers = 0;
            volatile double sink = reference(content, numbers);
            (void)sink;
            result.reference = std::min(result.reference, secondsSince(start));
            result.bytes = double(content.size());
        }
    } catch (const sbk::SBKerror& e) {
        std::snprintf(result.error, sizeof result.error, "%s", e.what());
    }
    return result;
}

// The file measured in a child process; peak: its peak resident kB.
Result measureApart(const std::string& file, long& peak)
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        std::exit(1);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        const Result r = measureFile(file);
        const ssize_t written = ::write(pipeEnds[1], &r, sizeof r);
        ::_exit(written == ssize_t(sizeof r) ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    Result r;
    const ssize_t got = ::read(pipeEnds[0], &r, sizeof r);
    ::close(pipeEnds[0]);
    int status = 0;
    struct rusage usage;
    ::wait4(child, &status, 0, &usage);
    peak = usage.ru_maxrss;
    if (got != ssize_t(sizeof r))
        std::snprintf(r.error, sizeof r.error, "the child process failed");
    return r;
}

std::string shortest(double value)
{
    char text[40];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

std::string general6(double value)
{
    char text[40];
    return std::string(text, std::size_t(std::snprintf(text, sizeof text, "%.6g", value)));
}

// rows x dimension features and a target, of magnitudes 10^-3 to 10^3.
void writeTable(const std::string& path, uint32_t rows, uint32_t dimension, const char* layout, bool repr)
{
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr)
        std::exit(1);
    std::mt19937_64 random(rows * 131 + dimension);
    std::normal_distribution<double> normal;
    std::string line;
    for (uint32_t r = 0; r < rows; ++r) {
        line.clear();
        const std::string target = repr ? shortest(normal(random)) : general6(normal(random));
        if (std::strcmp(layout, "sparse") == 0)
            line += target;
        for (uint32_t j = 0; j < dimension; ++j) {
            const double x = normal(random) * std::pow(10.0, double(int(random() % 7) - 3));
            const std::string text = repr ? shortest(x) : general6(x);
            if (std::strcmp(layout, "sparse") == 0)
                line += " " + std::to_string(j + 1) + ":" + text;
            else
                line += text + (std::strcmp(layout, "csv") == 0 ? "," : "\t");
        }
        if (std::strcmp(layout, "sparse") != 0)
            line += target;
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), out);
    }
    std::fclose(out);
}

void printRow(const std::string& name, const Result& r, long peakKb)
{
    if (r.error[0] != '\0') {
        std::printf("%-24s  error: %s\n", name.c_str(), r.error);
        return;
    }
    const double numbers = double(r.rows) * (r.dimension + 1);
    const double beyond = double(peakKb) * 1024.0 - r.bytes;
    std::printf("%-24s  %-6s  %8u  %4u  %7.1f  %7.3f  %7.3f  %7.3f  %5.2f  %7.0f  %7.1f  %6.1f\n", name.c_str(),
                r.format, r.rows, r.dimension, r.bytes / 1e6, r.load, r.read, r.reference, r.read / r.reference,
                r.bytes / 1e6 / r.read, double(peakKb) * 1024.0 / 1e6, beyond / numbers);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_read DIR [--quick] | bench_read --file FILE...\n");
        return 2;
    }
    const char* header = "%-24s  %-6s  %8s  %4s  %7s  %7s  %7s  %7s  %5s  %7s  %7s  %6s\n";
    if (std::strcmp(argv[1], "--file") == 0) {
        std::printf(header, "file", "format", "rows", "dim", "MB", "load s", "read s", "ref s", "ratio", "MB/s",
                    "peak MB", "B/num");
        for (int i = 2; i < argc; ++i) {
            long peak = 0;
            const Result r = measureApart(argv[i], peak);
            printRow(argv[i], r, peak);
        }
        return 0;
    }
    const std::string dir = argv[1];
    const bool quick = argc > 2 && std::strcmp(argv[2], "--quick") == 0;
    struct Case {
        const char* name;
        uint32_t rows, dimension;
        const char* layout;
        bool repr;
    };
    std::vector<Case> cases = {
        {"csv 1e4 x 10 repr", 10000, 10, "csv", true},    {"csv 1e5 x 10 repr", 100000, 10, "csv", true},
        {"csv 1e6 x 10 repr", 1000000, 10, "csv", true},  {"csv 1e6 x 10 %.6g", 1000000, 10, "csv", false},
        {"tsv 1e6 x 10 repr", 1000000, 10, "tsv", true},  {"sparse 1e6 x 10 repr", 1000000, 10, "sparse", true},
        {"csv 1e6 x 50 %.6g", 1000000, 50, "csv", false},
    };
    std::printf(header, "case", "format", "rows", "dim", "MB", "load s", "read s", "ref s", "ratio", "MB/s",
                "peak MB", "B/num");
    for (const Case& c : cases) {
        if (quick && c.rows > 100000)
            continue;
        const std::string path = dir + "/" + c.layout + "_" + std::to_string(c.rows) + "_" +
                                 std::to_string(c.dimension) + (c.repr ? "_repr" : "_g") + "." +
                                 (std::strcmp(c.layout, "sparse") == 0 ? "svm" : c.layout);
        if (::access(path.c_str(), R_OK) != 0)
            writeTable(path, c.rows, c.dimension, c.layout, c.repr);
        long peak = 0;
        const Result r = measureApart(path, peak);
        printRow(c.name, r, peak);
    }
    return 0;
}
