// Helpers shared by the plot tests: counting pieces of a plot's text, and
// the header every plot file starts with.
#ifndef SBK_PLOT_TEST_UTIL_H
#define SBK_PLOT_TEST_UTIL_H

#include <cstddef>
#include <string>

inline size_t countOf(const std::string& text, const std::string& piece)
{
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

// The header for the bounding box 40 65 500 337.
inline const char* const plotHeader =
    "%%BoundingBox: 40 65 500 337\n"
    "%%HiResBoundingBox: 40 65 500 337\n"
    "%!\n"
    "/mt{moveto}def /lt{lineto}def /np{newpath}def\n"
    "/st{stroke}def /cp{closepath}def /fi{fill}def\n"
    "/zp {gsave /ZapfDingbats findfont exch scalefont setfont moveto show grestore} def\n"
    "/Times-Roman findfont 12 scalefont setfont\n"
    "0.5 setlinewidth\n";

#endif
