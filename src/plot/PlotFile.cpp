#include "sbk/plot/PlotFile.h"

#include <cinttypes>
#include <cstdlib>

#ifdef _WIN32
#include <process.h>
#else
#include <cerrno>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char** environ;
#endif

namespace sbk {

namespace {

#ifdef _WIN32
const char* const defaultViewer = "C:\\Program Files\\Ghostgum\\gsview\\gsview32.exe";

// One argument in double quotes as the Windows runtime splits command lines:
// backslashes before a quote (or the closing quote) are doubled and the
// quote itself gets a backslash.
std::string quoted(const std::string& arg)
{
    std::string result = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            backslashes = backslashes * 2 + 1;
        result.append(backslashes, '\\');
        backslashes = 0;
        result += c;
    }
    result.append(backslashes * 2, '\\');
    result += '"';
    return result;
}

// Starts the program on the file and waits for it; a failure is ignored.
void startViewer(const std::string& program, const std::string& fileName)
{
    // _spawnvp joins its arguments with blanks, so each is quoted here.
    const std::string arg0 = quoted(program);
    const std::string arg1 = quoted(fileName);
    const char* argv[] = {arg0.c_str(), arg1.c_str(), nullptr};
    (void)_spawnvp(_P_WAIT, program.c_str(), argv);
}
#else
const char* const defaultViewer = "xdg-open";

// Starts the program (searched on PATH when the name has no slash) with the
// file name as its only argument and waits for it; a failure is ignored.
void startViewer(const std::string& program, const std::string& fileName)
{
    std::string arg0 = program;
    std::string arg1 = fileName;
    char* argv[] = {&arg0[0], &arg1[0], nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return;
    int status;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
}
#endif

} // namespace

PlotFile::PlotFile(const std::string& name, int32_t llx, int32_t lly, int32_t urx, int32_t ury)
    : stream(std::make_shared<Stream>()), fileName(name)
{
    stream->file = std::fopen(name.c_str(), "wb");
    // No object without its file: the programs catch this text and report it
    // as a fatal error.
    if (stream->file == nullptr)
        throw "failure opening output file for plot";

    std::FILE* f = stream->file;
    std::fprintf(f, "%%%%BoundingBox: %" PRId32 " %" PRId32 " %" PRId32 " %" PRId32 "\n",
                 llx, lly, urx, ury);
    std::fprintf(f, "%%%%HiResBoundingBox: %" PRId32 " %" PRId32 " %" PRId32 " %" PRId32 "\n",
                 llx, lly, urx, ury);
    std::fputs("%!\n", f);
    std::fputs("/mt{moveto}def /lt{lineto}def /np{newpath}def\n", f);
    std::fputs("/st{stroke}def /cp{closepath}def /fi{fill}def\n", f);
    std::fputs("/zp {gsave /ZapfDingbats findfont exch ", f);
    std::fputs("scalefont setfont moveto show grestore} def\n", f);
    setfont("Times-Roman", 12);
    setlinewidth(0.5);
}

PlotFile::PlotFile(PlotFile& other, ShareTag)
    : stream(other.stream), fileName(other.fileName), fontName(other.fontName),
      fontSize(other.fontSize)
{
}

PlotFile::~PlotFile()
{
    close();
}

void PlotFile::setfont(const std::string& name, double size)
{
    fontName = name;
    fontSize = size;
    if (std::FILE* f = out())
        std::fprintf(f, "/%s findfont %g scalefont setfont\n", fontName.c_str(), fontSize);
}

void PlotFile::setlinewidth(double width)
{
    if (std::FILE* f = out())
        std::fprintf(f, "%g setlinewidth\n", width);
}

void PlotFile::close()
{
    std::FILE* f = out();
    if (f == nullptr)
        return;
    std::fputs("showpage\n", f);
    std::fclose(f);
    stream->file = nullptr;
}

void PlotFile::view()
{
    close();
    const char* setting = std::getenv("SBK_VIEWER");
    if (setting != nullptr && *setting == '\0')
        return;
    startViewer(setting != nullptr ? setting : defaultViewer, fileName);
}

} // namespace sbk
