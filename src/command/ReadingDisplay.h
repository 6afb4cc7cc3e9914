// How far the reading of a data file has come, on standard error, for the
// sbk command: on a terminal one line redrawn in place and removed when
// reading ends; elsewhere a whole line now and then.
#ifndef SBK_COMMAND_READINGDISPLAY_H
#define SBK_COMMAND_READINGDISPLAY_H

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

#include "sbk/readers/Readers.h"

namespace sbk {

class ReadingDisplay {
public:
    // Inputs smaller than this show no progress: they are read at once.
    static constexpr std::size_t smallInput = std::size_t(4) << 20;

    // prefix: the start of each line ("sbk train: "); terminal: redraw one
    // line in place (else whole lines, at most one every two seconds).
    ReadingDisplay(std::ostream& out, std::string prefix, std::string file, bool terminal);
    ~ReadingDisplay() { Clear(); }
    ReadingDisplay(const ReadingDisplay&) = delete;
    ReadingDisplay& operator=(const ReadingDisplay&) = delete;

    // The sink for ReadOptions::progress; it refers to this display.
    ReadProgressSink Sink();
    // Removes the line drawn in place, so that the next line starts clean.
    void Clear();
    // "read <file>: 1000000 samples of 10 features (csv, 221 MB) in 1.32 s".
    std::string Summary(const DataTable& table) const;

private:
    void Show(const ReadProgress& p);

    std::ostream& out;
    std::string prefix, file;
    bool terminal;
    std::chrono::steady_clock::time_point start, lastShown;
    bool shown = false;      // a line is drawn in place
    bool anyShown = false;   // some report was shown
    std::size_t bytes = 0;   // the bytes loaded
};

} // namespace sbk

#endif
