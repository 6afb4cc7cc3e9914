// What the fuzz targets share: a check that turns a broken property into a
// finding, bitwise comparison of doubles, the shortest round-trip text of a
// double, and a scratch file for readers that take a file name.
#ifndef SBK_FUZZ_FUZZCHECK_H
#define SBK_FUZZ_FUZZCHECK_H

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

namespace sbk {
namespace fuzz {

// A property that does not hold is a finding: say which and abort, so that
// libFuzzer saves the input. The text may quote bytes of the input: those
// that are not printable are shown as \xNN.
inline void require(bool holds, const std::string& what)
{
    if (!holds) {
        std::string shown;
        for (char c : what) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (u >= 0x20 && u < 0x7f) {
                shown += c;
            } else {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02x", u);
                shown += escape;
            }
        }
        std::fprintf(stderr, "fuzz check failed: %s\n", shown.c_str());
        std::abort();
    }
}

// The same bits (tells -0 from 0 and compares not-a-number values too).
inline bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The shortest text that reads back to the same double.
inline std::string shortest(double value)
{
    char buffer[64];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

// A file of this process under $TMPDIR (or /tmp), made once and removed at
// exit, that Put refills with each input.
class ScratchFile {
public:
    explicit ScratchFile(const char* stem)
    {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + stem + "-XXXXXX";
        const int fd = ::mkstemp(&pattern[0]);
        require(fd >= 0, "cannot create a scratch file " + pattern);
        ::close(fd);
        path = pattern;
    }
    ~ScratchFile() { std::remove(path.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // The file now holds exactly these bytes.
    void Put(const uint8_t* data, std::size_t size) const
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        out.close();
        require(!out.fail(), "cannot write the scratch file " + path);
    }
    const char* Path() const { return path.c_str(); }

private:
    std::string path;
};

} // namespace fuzz
} // namespace sbk

#endif
