#include "sbk/base/AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "sbk/base/PendingFiles.h"
#include "sbk/base/SBKerror.h"

namespace sbk {

namespace {

// Bytes gathered before one write call.
const std::size_t kBufferSize = std::size_t(1) << 16;

std::atomic<unsigned> temporaryCounter{0};

std::string baseOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A whole text of decimal digits as a number; false when it is not one or
// is too long to be a descriptor or process number.
bool decimal(const std::string& text, long& value)
{
    if (text.empty() || text.size() > 9)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// Whether the path is an entry of a descriptor folder of /proc, however it
// is reached (/dev/fd/1, /proc/self/fd/1, /proc/thread-self/fd/1): such an
// entry names an open descriptor, not a file beside which a temporary file
// could be made. Gives the descriptor and whether it belongs to this
// process.
bool descriptorEntry(const std::string& path, int& descriptor, bool& ours)
{
    long number = 0;
    if (!decimal(baseOf(path), number))
        return false;
    char* folder = ::realpath(DirectoryOf(path).c_str(), nullptr);
    if (folder == nullptr)
        return false;
    const std::string resolved = folder;
    std::free(folder);
    // /proc/<pid>/fd or /proc/<pid>/task/<tid>/fd
    const std::string proc = "/proc/";
    if (resolved.compare(0, proc.size(), proc) != 0)
        return false;
    const std::string rest = resolved.substr(proc.size());
    const std::size_t slash = rest.find('/');
    long pid = 0;
    if (slash == std::string::npos || !decimal(rest.substr(0, slash), pid))
        return false;
    const std::string tail = rest.substr(slash);
    if (tail != "/fd") {
        const std::string task = "/task/";
        long tid = 0;
        if (tail.compare(0, task.size(), task) != 0 || tail.size() < task.size() + 4 ||
            tail.compare(tail.size() - 3, 3, "/fd") != 0 ||
            !decimal(tail.substr(task.size(), tail.size() - task.size() - 3), tid))
            return false;
    }
    descriptor = static_cast<int>(number);
    ours = pid == static_cast<long>(::getpid());
    return true;
}

// What a destination path finally names.
struct Destination {
    enum Kind {
        Missing,     // nothing yet: a new file at target
        Regular,     // an existing regular file, to be replaced
        Device,      // an existing file of another type, written directly
        Descriptor,  // an open descriptor through a descriptor folder
        Folder,      // a directory: refused
        Error        // cannot be examined: what, error
    };
    Kind kind = Missing;
    std::string target;
    mode_t mode = 0;
    int descriptor = -1;
    bool ours = false;  // the descriptor is this process's
    std::string what;
    int error = 0;
};

// Follows the links one by one, so that a dangling link names the file to
// create, and stops at the first entry of a descriptor folder: reading that
// link further would give the name of whatever the descriptor has open
// (a file that the shell opened for appending, "pipe:[...]"), which must
// not be replaced.
Destination resolve(const std::string& path)
{
    Destination d;
    d.target = path;
    for (int hops = 0;; ++hops) {
        if (descriptorEntry(d.target, d.descriptor, d.ours)) {
            d.kind = Destination::Descriptor;
            return d;
        }
        struct stat st;
        if (::lstat(d.target.c_str(), &st) != 0) {
            if (errno == ENOENT)
                return d;
            d.kind = Destination::Error;
            d.what = "cannot examine " + d.target;
            d.error = errno;
            return d;
        }
        if (!S_ISLNK(st.st_mode)) {
            d.kind = S_ISDIR(st.st_mode)   ? Destination::Folder
                     : S_ISREG(st.st_mode) ? Destination::Regular
                                           : Destination::Device;
            d.mode = st.st_mode & 07777;
            return d;
        }
        if (hops == 40) {
            d.kind = Destination::Error;
            d.what = "cannot follow the symbolic link";
            d.error = ELOOP;
            return d;
        }
        std::vector<char> link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        for (;;) {
            const ssize_t n = ::readlink(d.target.c_str(), link.data(), link.size());
            if (n < 0) {
                d.kind = Destination::Error;
                d.what = "cannot read the symbolic link " + d.target;
                d.error = errno;
                return d;
            }
            if (static_cast<std::size_t>(n) < link.size()) {
                const std::string text(link.data(), static_cast<std::size_t>(n));
                d.target = (!text.empty() && text[0] == '/') ? text : DirectoryOf(d.target) + "/" + text;
                break;
            }
            link.resize(link.size() * 2);
        }
    }
}

// The hidden temporary name beside base: ".<base>.tmp-<pid>-<n>", with base
// shortened (at a character boundary of UTF-8) when the whole would be
// longer than the folder allows, so that every name the folder takes can be
// saved.
std::string temporaryName(const std::string& base, std::size_t limit, unsigned counter)
{
    const std::string suffix = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter);
    std::string kept = base;
    if (1 + kept.size() + suffix.size() > limit) {
        std::size_t size = limit > 1 + suffix.size() ? limit - 1 - suffix.size() : 0;
        while (size > 0 && (static_cast<unsigned char>(kept[size]) & 0xC0) == 0x80)
            --size;
        kept.resize(size);
    }
    return "." + kept + suffix;
}

} // namespace

std::size_t NameLimit(const std::string& directory)
{
    const long limit = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

std::string DirectoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool WritesDirectly(const std::string& path)
{
    if (path.empty())
        return false;
    const Destination d = resolve(path);
    return d.kind == Destination::Device || d.kind == Destination::Descriptor;
}

void AtomicFile::Fail(const std::string& what, int error)
{
    if (stream != nullptr) {
        std::fclose(stream);
        stream = nullptr;
        fd = -1;
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    if (!direct && !temporary.empty())
        ::unlink(temporary.c_str());
    DropPendingFile(pending);
    pending = -1;
    temporary.clear();
    throw SBKerror("cannot save " + kind + " " + path + ": " + what +
                   (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
}

AtomicFile::AtomicFile(const std::string& path_, const std::string& kind_)
    : path(path_), kind(kind_), target(path_)
{
    if (path.empty())
        throw SBKerror("cannot save " + kind + ": the path is empty");

    const Destination d = resolve(path);
    target = d.target;
    switch (d.kind) {
    case Destination::Error:
        Fail(d.what, d.error);
    case Destination::Folder:
        throw SBKerror("cannot save " + kind + " " + path + ": " + target +
                       " exists and is not a regular file; it is left as it is");
    case Destination::Descriptor: {
        // Written where the descriptor points, from where it stands.
        direct = true;
        temporary = target;
        if (d.ours) {
            const int flags = ::fcntl(d.descriptor, F_GETFL);
            if (flags < 0)
                Fail("cannot use " + target, errno);
            if ((flags & O_ACCMODE) == O_RDONLY)
                Fail("cannot write " + target + ": it is open for reading only", 0);
            fd = ::fcntl(d.descriptor, F_DUPFD_CLOEXEC, 0);
        } else {
            fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        }
        if (fd < 0)
            Fail("cannot open " + target, errno);
        return;
    }
    case Destination::Device:
        // A device or a pipe: there is nothing to rename over, nor to
        // truncate.
        direct = true;
        temporary = target;
        fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            Fail("cannot open " + target, errno);
        return;
    case Destination::Missing:
    case Destination::Regular:
        break;
    }
    if (baseOf(target).empty())
        throw SBKerror("cannot save " + kind + " " + path + ": the path names a directory");

    const std::string directory = DirectoryOf(target);
    const std::size_t limit = NameLimit(directory);
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = directory + "/" + temporaryName(baseOf(target), limit, temporaryCounter.fetch_add(1));
        // Recorded before it exists, so that no stop between the two leaves
        // it behind.
        pending = AddPendingFile(temporary);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int error = errno;
            DropPendingFile(pending);
            pending = -1;
            if (error != EEXIST || attempt == 100) {
                temporary.clear();
                Fail("cannot create a temporary file in " + directory, error);
            }
        }
    }
    if (d.kind == Destination::Regular && ::fchmod(fd, d.mode) != 0)
        Fail("cannot set the permissions of " + temporary, errno);
}

AtomicFile::~AtomicFile()
{
    if (stream != nullptr)
        std::fclose(stream);
    else if (fd >= 0)
        ::close(fd);
    if (!direct && !temporary.empty())
        ::unlink(temporary.c_str());
    DropPendingFile(pending);
}

void AtomicFile::Flush()
{
    const char* data = buffer.data();
    std::size_t left = buffer.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Fail("cannot write " + temporary, errno);
        }
        if (n == 0)
            Fail("cannot write " + temporary, EIO);
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    buffer.clear();
}

std::FILE* AtomicFile::OpenStream()
{
    if (fd < 0 || stream != nullptr)
        throw SBKerror("cannot save " + kind + " " + path + ": the file is already closed");
    Flush();
    stream = ::fdopen(fd, "wb");
    if (stream == nullptr)
        Fail("cannot open a stream on " + temporary, errno);
    return stream;
}

void AtomicFile::Write(const char* data, std::size_t size)
{
    if (fd < 0 || stream != nullptr)
        throw SBKerror("cannot save " + kind + " " + path + ": the file is already closed");
    buffer.append(data, size);
    if (buffer.size() >= kBufferSize)
        Flush();
}

void AtomicFile::Commit()
{
    if (fd < 0)
        throw SBKerror("cannot save " + kind + " " + path + ": the file is already closed");
    if (stream != nullptr) {
        // Every formatted write of the stream is checked here: its error
        // indicator stays set from the first failed one.
        errno = 0;
        const bool flushed = std::fflush(stream) == 0;
        if (!flushed || std::ferror(stream))
            Fail("cannot write " + temporary, !flushed && errno != 0 ? errno : EIO);
    } else {
        Flush();
    }
    if (direct) {
        const int closed = stream != nullptr ? std::fclose(stream) : ::close(fd);
        stream = nullptr;
        fd = -1;
        if (closed != 0)
            Fail("cannot close " + target, errno);
        temporary.clear();
        return;
    }
    if (::fsync(fd) != 0)
        Fail("cannot flush " + temporary + " to the disk", errno);
    {
        const int closed = stream != nullptr ? std::fclose(stream) : ::close(fd);
        stream = nullptr;
        fd = -1;
        if (closed != 0)
            Fail("cannot close " + temporary, errno);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        Fail("cannot rename " + temporary + " to " + target, errno);
    DropPendingFile(pending);
    pending = -1;
    temporary.clear();

    // Make the rename itself durable; the new file is in place whatever
    // happens here, so a failure is not reported.
    const int dirfd = ::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        (void)::fsync(dirfd);
        ::close(dirfd);
    }
}

} // namespace sbk
