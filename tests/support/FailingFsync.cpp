// A stand-in for fsync, loaded into a program under test with LD_PRELOAD:
// while SBK_TEST_FAIL_FSYNC is set, every fsync fails with EIO, as on a
// disk that cannot keep what was written; without it, the call goes to the
// C library's fsync. Lets the tests show what a save does when the data do
// not reach the disk.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <cerrno>
#include <cstdlib>

#include <dlfcn.h>
#include <unistd.h>

extern "C" int fsync(int fd)
{
    if (std::getenv("SBK_TEST_FAIL_FSYNC") != nullptr) {
        errno = EIO;
        return -1;
    }
    using Fsync = int (*)(int);
    static const Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}
