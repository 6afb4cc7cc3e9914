// What the readers of the table share: messages that name the place, the
// checks on the table's size, and the choice of the target column. Internal
// to the readers; not installed.
#ifndef SBK_READERS_READERSUPPORT_H
#define SBK_READERS_READERSUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sbk/readers/Numbers.h"
#include "sbk/readers/Readers.h"

namespace sbk {
namespace readers {

std::string positionText(const std::string& file, SourcePosition at);
[[noreturn]] void fail(const std::string& file, SourcePosition at, const std::string& what);
[[noreturn]] void failFile(const std::string& file, const std::string& what);

// The token as quoted in a message, shortened when long: `found "x"`.
std::string found(std::string_view text);
// "1 feature", "2 features".
std::string counted(std::size_t n, const std::string& word);
std::string features(uint32_t n);

// The token as a finite number; throws "expected <expected>, found ...".
double numberAt(const std::string& file, std::string_view text, SourcePosition at,
                const std::string& expected);
bool isNumber(std::string_view text);
// numberAt for the many fields of a table: the text of what was expected
// (expected(), a string) is only made for a token that is no number, so
// that a field read costs no allocation.
template <class Expected>
double numberOr(const std::string& file, std::string_view text, SourcePosition at, const Expected& expected)
{
    double value = 0.0;
    std::string reason;
    if (!ParseFiniteNumber(text, value, reason))
        return numberAt(file, text, at, expected());
    return value;
}

// Throws unless rows x dimension numbers stay within ReadLimits::maxCells.
void checkSize(const std::string& file, std::size_t rows, std::size_t dimension);

// The target column of a table of `count` columns (0-based), or -1 for none,
// as options ask: by header name or 1-based number, else the last column for
// training data, and for a model's data the last column only when there is
// one more than the model's features. header: the column names, or empty.
// Throws for a name or number that is no column, and for a column count that
// does not fit the model.
int64_t chooseTarget(const std::string& file, uint32_t count, const std::vector<std::string>& header,
                     const ReadOptions& options);

// A setting with its value as the caller writes it: "--drop id" for an
// option, drop="id" for a keyword argument (a name ending in '=').
std::string settingWith(const std::string& setting, const std::string& value);

// The columns of a table a reader takes: the target's (0-based; -1 for
// none) and the features', in the order of the table's features.
struct ColumnChoice {
    int64_t target = -1;
    std::vector<uint32_t> features;
};
// The columns as options ask: chooseTarget's choice when neither columns,
// drop nor (with a header) the model's names are given; else the columns
// named or numbered by columns and drop, or the model's feature names found
// in the header. targetsApart: the targets are elsewhere (no column is the
// target). Throws for a name or number that is no column, a column both
// chosen and dropped, a dropped target, a model's feature that no column
// is named, and a feature count that does not fit the model.
ColumnChoice chooseColumns(const std::string& file, uint32_t count, const std::vector<std::string>& header,
                           const ReadOptions& options, bool targetsApart = false);

// The shortest text that reads back to the same double.
std::string exactText(double value);

// Reports to a ReadOptions::progress sink how far the reading of a text
// (or any input held whole) has come: At(p) for the place p in it, called
// as often as is convenient, reports when another step of bytes is done;
// Finish() reports the whole. Without a sink it does nothing.
class ProgressTicker {
public:
    ProgressTicker(const ReadProgressSink& sink_, std::string_view content)
        : sink(sink_), start(content.data()), total(content.size())
    {
    }
    void At(const char* place)
    {
        if (sink && std::size_t(place - start) >= next)
            Tell(std::size_t(place - start));
    }
    void Finish()
    {
        if (sink)
            Tell(total);
    }

private:
    void Tell(std::size_t done)
    {
        next = done + step;
        ReadProgress p;
        p.stage = ReadProgress::Reading;
        p.done = done;
        p.total = total;
        sink(p);
    }
    static constexpr std::size_t step = std::size_t(1) << 20;
    const ReadProgressSink& sink;
    const char* start;
    std::size_t total;
    std::size_t next = 0;
};

// The entries of the table.
int detectSample(const Sniff& sniff);
int detectSparse(const Sniff& sniff);
int detectCsv(const Sniff& sniff);
int detectTsv(const Sniff& sniff);
int detectNpy(const Sniff& sniff);
int detectNpz(const Sniff& sniff);
void readSample(std::string_view bytes, const ReadOptions& options, DataTable& table);
void readSparse(std::string_view bytes, const ReadOptions& options, DataTable& table);
void readCsv(std::string_view bytes, const ReadOptions& options, DataTable& table);
void readTsv(std::string_view bytes, const ReadOptions& options, DataTable& table);
void readNpy(std::string_view bytes, const ReadOptions& options, DataTable& table);
void readNpz(std::string_view bytes, const ReadOptions& options, DataTable& table);

} // namespace readers
} // namespace sbk

#endif
