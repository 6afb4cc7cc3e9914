/*
 * Turns progress reports from the data reader into text on the given stream, and makes the closing
 * summary. The function that Sink returns passes each report to Show, which drops small inputs and
 * reports that come too soon. Show also stores the byte count that Summary prints, so Summary
 * belongs after the reading. Clear wipes a line still drawn in place and may be called twice.
 */
#include "sbk/command/ReadingDisplay.h"

#include <cstdio>

namespace sbk {

namespace {

// "312 bytes", "4.2 kB", "221 MB".
std::string size(std::size_t bytes)
{
    char text[32];
    // Units are decimal: 4200 gives "4.2 kB", 9500000 gives "9.5 MB" and 221000000 gives "221 MB".
    if (bytes < 1000)
        std::snprintf(text, sizeof text, "%zu bytes", bytes);
    else if (bytes < 1000000)
        std::snprintf(text, sizeof text, "%.1f kB", double(bytes) / 1e3);
    else
        std::snprintf(text, sizeof text, bytes < 10000000 ? "%.1f MB" : "%.0f MB", double(bytes) / 1e6);
    return text;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, s < 10.0 ? "%.2f s" : "%.1f s", s);
    return text;
}

} // namespace

ReadingDisplay::ReadingDisplay(std::ostream& out_, std::string prefix_, std::string file_, bool terminal_)
    : out(out_), prefix(std::move(prefix_)), file(std::move(file_)), terminal(terminal_),
      start(std::chrono::steady_clock::now())
{
}

ReadProgressSink ReadingDisplay::Sink()
{
    return [this](const ReadProgress& p) { Show(p); };
}

void ReadingDisplay::Show(const ReadProgress& p)
{
    // Stored before the early returns, so that Summary has the size of inputs too small to show
    // progress. A total of 0 while loading means the size is not known.
    bytes = p.stage == ReadProgress::Loading ? p.done : p.total;
    if ((p.total != 0 ? p.total : p.done) < smallInput)
        return;
    const bool last = p.stage == ReadProgress::Reading && p.done >= p.total;
    const auto now = std::chrono::steady_clock::now();
    // In place: at most ten times a second; lines: one every two seconds,
    // and none for the end (the summary says it).
    if (terminal ? anyShown && now - lastShown < std::chrono::milliseconds(100) && !last
                 : last || (anyShown ? now - lastShown : now - start) < std::chrono::seconds(2))
        return;
    // Only a report that is shown moves the clock; dropped ones do not put off the next.
    lastShown = now;
    anyShown = true;
    std::string line = prefix;
    if (p.stage == ReadProgress::Loading) {
        line += "loading " + file + ": " + size(p.done);
        if (p.total != 0)
            line += " of " + size(p.total);
    } else {
        // An empty total counts as finished, which avoids dividing by zero.
        const double fraction = p.total == 0 ? 1.0 : double(p.done) / double(p.total);
        line += "reading " + file + ": " + std::to_string(int(fraction * 100.0)) + "% of " + size(p.total);
    }
    line += " (" + seconds(secondsSince(start)) + ")";
    if (terminal) {
        // The escape code erases what a longer earlier line left behind.
        out << '\r' << line << "\033[K" << std::flush;
        shown = true;
    } else {
        out << line << '\n' << std::flush;
    }
}

void ReadingDisplay::Clear()
{
    if (shown)
        out << "\r\033[K" << std::flush;
    shown = false;
}

std::string ReadingDisplay::Summary(const DataTable& table) const
{
    return prefix + "read " + file + ": " + std::to_string(table.rows) + " sample" + (table.rows == 1 ? "" : "s") +
           " of " + std::to_string(table.dimension) + " feature" + (table.dimension == 1 ? "" : "s") + " (" +
           table.format + ", " + size(bytes) + ") in " +
           seconds(secondsSince(start));
}

} // namespace sbk
