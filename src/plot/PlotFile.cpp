#include "sbk/plot/PlotFile.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <process.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char** environ;
#endif

#include "sbk/base/Fatal.h"
#include "sbk/base/SBKerror.h"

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

// Windows always has a display.
bool displayAvailable()
{
    return true;
}

// Starts the program on the file and waits for it; a failure is ignored.
void startViewer(const std::string& program, const std::string& fileName, bool /*quiet*/)
{
    // _spawnvp joins its arguments with blanks, so each is quoted here.
    const std::string arg0 = quoted(program);
    const std::string arg1 = quoted(fileName);
    const char* argv[] = {arg0.c_str(), arg1.c_str(), nullptr};
    (void)_spawnvp(_P_WAIT, program.c_str(), argv);
}
#else
const char* const defaultViewer = "xdg-open";

// Whether a viewer has somewhere to show the page: macOS always; elsewhere
// an X or Wayland display must be named.
bool displayAvailable()
{
#ifdef __APPLE__
    return true;
#else
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x != nullptr && *x != '\0') || (wayland != nullptr && *wayland != '\0');
#endif
}

// Starts the program (searched on PATH when the name has no slash) with the
// file name as its only argument and waits for it; a failure is ignored.
// Quiet: the program's standard output and error go to /dev/null.
void startViewer(const std::string& program, const std::string& fileName, bool quiet)
{
    std::string arg0 = program;
    std::string arg1 = fileName;
    char* argv[] = {&arg0[0], &arg1[0], nullptr};
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return;
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid;
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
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
    // No object without its file. A device (/dev/stdout) is written
    // directly.
    try {
        stream->output = std::make_unique<AtomicFile>(name, "plot file");
        stream->file = stream->output->OpenStream();
    } catch (const SBKerror&) {
        stream->output.reset();
        throw "failure opening output file for plot";
    }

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
    try {
        close();
    } catch (const SBKerror&) {
        // Only under FatalErrorsThrow; the old file is intact and the
        // temporary one gone, and a destructor must not throw.
    }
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
    // From here on the page is closed for every object sharing it, whether
    // or not it reaches the disk.
    stream->file = nullptr;
    std::unique_ptr<AtomicFile> output = std::move(stream->output);
    try {
        output->Commit();
    } catch (const SBKerror& e) {
        fatalError(e.what());
    }
}

void PlotFile::view()
{
    close();
    const char* setting = std::getenv("SBK_VIEWER");
    if (setting != nullptr) {
        // The viewer the user named, with its own output, or none.
        if (*setting != '\0')
            startViewer(setting, fileName, false);
        return;
    }
    if (displayAvailable())
        startViewer(defaultViewer, fileName, true);
}

} // namespace sbk
