// Helpers shared by the plot tests: a private scratch directory, reading a
// file back, and the header every plot file starts with.
#ifndef SBK_PLOT_TEST_UTIL_H
#define SBK_PLOT_TEST_UTIL_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sbkplot.XXXXXX").string();
        if (mkdtemp(&pattern[0]) == nullptr)
            ADD_FAILURE() << "cannot create a scratch directory from " << pattern;
        dir = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string path(const std::string& name) const { return (dir / name).string(); }
    const std::filesystem::path& root() const { return dir; }

private:
    std::filesystem::path dir;
};

inline std::string readFile(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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
