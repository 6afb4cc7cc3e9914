// A private scratch directory for a test, and whole-file reads and writes.
#ifndef SBK_TESTS_SUPPORT_SCRATCHDIR_H
#define SBK_TESTS_SUPPORT_SCRATCHDIR_H

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace sbk::testsupport {

// A fresh, empty directory under the test framework's temporary directory,
// removed with everything in it when the object goes. A directory that
// cannot be made ends the test program: every file name handed out would
// otherwise point outside any scratch directory.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = testing::TempDir() + "sbk-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            std::fprintf(stderr, "cannot create a scratch directory from %s: %s\n",
                         pattern.c_str(), std::strerror(errno));
            std::abort();
        }
        root = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& Root() const { return root; }
    // The path of a file in the directory; File("") is the directory
    // itself with a trailing separator.
    std::string File(const std::string& name) const { return (root / name).string(); }

private:
    std::filesystem::path root;
};

// The whole file, byte for byte; "" when it cannot be read.
inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's contents with the text; a failed write fails the test.
inline void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    EXPECT_TRUE(out.good()) << "cannot write " << path;
}

inline bool fileExists(const std::filesystem::path& path)
{
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

} // namespace sbk::testsupport

#endif
