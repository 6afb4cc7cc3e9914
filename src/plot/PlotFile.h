// A one-page PostScript output file and the start of an external viewer on it.
#ifndef SBK_PLOTFILE_H
#define SBK_PLOTFILE_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "sbk/base/AtomicFile.h"

namespace sbk {

// One PostScript page being written to a file. The constructor writes the
// bounding box, the abbreviations np mt lt st cp fi, the glyph procedure zp
// (string, x, y, size: one ZapfDingbats character at (x, y)), the font
// Times-Roman 12 and the line width 0.5. The stream is shared with every Plot
// made on this file: the first close through any of them writes the one
// "showpage" line and closes the file, and from then on all of them write
// nothing. Lines end with a single line feed; reals are written with %g.
class PlotFile {
public:
    // Opens the named file for writing and writes the header with the
    // bounding box llx lly urx ury. The page is written under a temporary
    // name beside the file and renamed over it when it is closed, so an
    // existing file keeps its bytes until the whole new page is on the disk.
    // Throws the text "failure opening output file for plot" when the file
    // cannot be created.
    PlotFile(const std::string& name, int32_t llx, int32_t lly, int32_t urx, int32_t ury);
    // Closes the stream as close does; never starts the viewer.
    ~PlotFile();

    PlotFile(const PlotFile&) = delete;
    PlotFile& operator=(const PlotFile&) = delete;

    // Records the font and selects it on the page; the record is kept even
    // when the stream is already closed.
    void setfont(const std::string& name, double size);
    // Sets the line width in points.
    void setlinewidth(double width);
    // Writes "showpage" and closes the stream if it is still open; otherwise
    // does nothing. When any write of the page failed (a full disk, a
    // file-size limit) the temporary file is removed, the old file stays as
    // it was, and the run ends with a fatal error naming the file and the
    // reason (thrown as SBKerror under FatalErrorsThrow; the destructor then
    // swallows it).
    void close();
    // Closes as close does, then starts the viewer on the file and waits for
    // it. The viewer is the program named by the environment variable
    // SBK_VIEWER (set but empty: no viewer), else GSview on Windows and
    // xdg-open elsewhere, where it is started only when a display is there
    // (DISPLAY or WAYLAND_DISPLAY set) and its own messages are discarded.
    // It gets the file name as its single argument, with no command
    // interpreter in between; whether it starts, and its result, are
    // ignored, and nothing is printed.
    void view();

    bool IsOpen() const { return stream->file != nullptr; }
    const std::string& GetFileName() const { return fileName; }
    const std::string& GetFontName() const { return fontName; }
    double GetFontSize() const { return fontSize; }

protected:
    // The output stream with its open state: one record that every object
    // writing to the same page points to. file is null once closed.
    struct Stream {
        std::FILE* file = nullptr;          // the temporary file's stream
        std::unique_ptr<AtomicFile> output; // renames it into place
    };

    // Shares the other file's stream and copies its file name, font name and
    // font size; writes nothing.
    struct ShareTag {};
    PlotFile(PlotFile& other, ShareTag);

    // The open stream, or null once the page is closed: every writer checks
    // it, so drawing after the close writes nothing.
    std::FILE* out() const { return stream->file; }

private:
    std::shared_ptr<Stream> stream;
    std::string fileName;
    std::string fontName;
    double fontSize = 0.0;
};

} // namespace sbk

#endif
