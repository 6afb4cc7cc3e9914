#include "sbk/base/AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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

} // namespace

std::string DirectoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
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
    temporary.clear();
    throw SBKerror("cannot save " + kind + " " + path + ": " + what +
                   (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
}

AtomicFile::AtomicFile(const std::string& path_, const std::string& kind_, bool writeThrough)
    : path(path_), kind(kind_), target(path_)
{
    if (path.empty())
        throw SBKerror("cannot save " + kind + ": the path is empty");

    // Follow the links one by one, so that a dangling link names the file
    // to create.
    bool exists = false;
    mode_t mode = 0;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(target.c_str(), &st) != 0) {
            if (errno == ENOENT)
                break;
            Fail("cannot examine " + target, errno);
        }
        if (!S_ISLNK(st.st_mode)) {
            if (S_ISDIR(st.st_mode) || (!S_ISREG(st.st_mode) && !writeThrough))
                throw SBKerror("cannot save " + kind + " " + path + ": " + target +
                               " exists and is not a regular file; it is left as it is");
            if (!S_ISREG(st.st_mode))
                direct = true;
            exists = true;
            mode = st.st_mode & 07777;
            break;
        }
        if (hops == 40)
            Fail("cannot follow the symbolic link", ELOOP);
        std::vector<char> link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        for (;;) {
            const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
            if (n < 0)
                Fail("cannot read the symbolic link " + target, errno);
            if (static_cast<std::size_t>(n) < link.size()) {
                const std::string text(link.data(), static_cast<std::size_t>(n));
                target = (!text.empty() && text[0] == '/') ? text : DirectoryOf(target) + "/" + text;
                break;
            }
            link.resize(link.size() * 2);
        }
    }
    if (baseOf(target).empty())
        throw SBKerror("cannot save " + kind + " " + path + ": the path names a directory");

    if (direct) {
        // A device or a pipe: there is nothing to rename over.
        temporary = target;
        fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            Fail("cannot open " + target, errno);
        return;
    }

    const std::string directory = DirectoryOf(target);
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = directory + "/." + baseOf(target) + ".tmp-" + std::to_string(::getpid()) +
                    "-" + std::to_string(temporaryCounter.fetch_add(1));
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt == 100)) {
            const int error = errno;
            temporary.clear();
            Fail("cannot create a temporary file in " + directory, error);
        }
    }
    if (exists && ::fchmod(fd, mode) != 0)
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
