// Output files that are replaced whole or not at all.
#ifndef SBK_BASE_ATOMICFILE_H
#define SBK_BASE_ATOMICFILE_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace sbk {

// A file written under a temporary name beside its destination and renamed
// over it by Commit, so that the destination holds either its old bytes or
// the whole new file, whatever fails (a full disk, a file-size limit, a
// killed process). Without Commit the destructor removes the temporary file;
// the stops that run no destructors remove it through the pending-file
// record (PendingFiles.h).
//
// The destination may be a symbolic link: the link is kept and its final
// target replaced (a dangling link names the file to create). An existing
// target keeps its permission bits; a new one gets 0666 less the umask. A
// target that is a directory is refused.
//
// What cannot be replaced by a rename is written directly, from its current
// position and without truncating it: a target that exists and is not a
// regular file (a device such as /dev/null, a named pipe), and an open
// descriptor named through a descriptor folder (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N). A descriptor of this process is duplicated, so the
// bytes go where the descriptor points, after what was written through it
// before (a shell's ">>" file keeps its content, a pipe gets the stream);
// one of another process is opened for appending.
//
// Every failure throws SBKerror "cannot save <kind> <path>: <what>: <reason>"
// (or a shorter form where there is no system reason).
// The folder of the file a path names: "." for a bare name, "/" for a file
// in the root.
std::string DirectoryOf(const std::string& path);

// Whether an AtomicFile on the path would write it directly instead of
// renaming a new file over it (see above). False when the path cannot be
// examined; the AtomicFile then reports why.
bool WritesDirectly(const std::string& path);

// The longest file name (in bytes) that a folder takes: 255 where the file
// system does not say. A destination may have a name of that length; its
// temporary name is shortened to fit.
std::size_t NameLimit(const std::string& directory);

class AtomicFile {
public:
    AtomicFile(const std::string& path, const std::string& kind);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Appends bytes (buffered); a failed write throws.
    void Write(const char* data, std::size_t size);
    void Write(const std::string& text) { Write(text.data(), text.size()); }
    // For writers built on the C library's formatted output: the temporary
    // file as a stdio stream, which from then on takes the place of Write.
    // A write error is kept by the stream and reported by Commit.
    std::FILE* OpenStream();
    // Writes what is buffered, flushes the file to the disk, closes it and
    // renames it over the destination. Throws on any failure (including an
    // earlier write error of the stream), after which the destination is
    // unchanged and the temporary file gone.
    void Commit();

    // The file being replaced (the destination, or a link's final target).
    const std::string& Target() const { return target; }
    // Where the bytes go until Commit (the target itself when written
    // directly).
    const std::string& Temporary() const { return temporary; }

private:
    void Flush();
    [[noreturn]] void Fail(const std::string& what, int error);

    std::string path;
    std::string kind;
    std::string target;
    std::string temporary;
    bool direct = false;
    int fd = -1;
    std::FILE* stream = nullptr;  // owns fd once opened
    int pending = -1;             // the temporary file's slot in the pending-file record
    std::string buffer;
};

} // namespace sbk

#endif
