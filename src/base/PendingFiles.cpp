#include "sbk/base/PendingFiles.h"

#include <atomic>
#include <csignal>
#include <cstring>

#include <unistd.h>

namespace sbk {

namespace {

const int kSlots = 64;
const std::size_t kPathBytes = 4096;

// A slot is Free, being filled or emptied by its owner (Busy), or holds a
// path a handler may remove (Recorded). The state is a lock-free atomic, so
// a signal handler may read it on any thread.
enum State : int { Free = 0, Busy = 1, Recorded = 2 };

struct Slot {
    std::atomic<int> state{Free};
    pid_t owner = 0;  // the process that made the file
    char path[kPathBytes];
};

Slot slots[kSlots];

static_assert(std::atomic<int>::is_always_lock_free, "the table must be readable from a signal handler");

const int kCleanedSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGABRT};

// Removes the files, then lets the signal do what it would have done: the
// handler was installed with SA_RESETHAND, so the signal raised again (and
// blocked until the handler returns) meets the default action.
extern "C" void removeAndResignal(int signal)
{
    RemovePendingFiles();
    ::raise(signal);
}

} // namespace

int AddPendingFile(const std::string& path)
{
    std::string absolute = path;
    if (absolute.empty())
        return -1;
    if (absolute[0] != '/') {
        char folder[kPathBytes];
        if (::getcwd(folder, sizeof folder) == nullptr)
            return -1;
        absolute = std::string(folder) + "/" + absolute;
    }
    if (absolute.size() >= kPathBytes)
        return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = Free;
        if (slots[i].state.compare_exchange_strong(expected, Busy, std::memory_order_acquire)) {
            std::memcpy(slots[i].path, absolute.c_str(), absolute.size() + 1);
            slots[i].owner = ::getpid();
            slots[i].state.store(Recorded, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

void DropPendingFile(int slot)
{
    if (slot < 0 || slot >= kSlots)
        return;
    slots[slot].state.store(Free, std::memory_order_release);
}

void RemovePendingFiles()
{
    // A child made by fork inherits the table but not the files: they are
    // its parent's to finish.
    const pid_t self = ::getpid();
    for (Slot& slot : slots)
        if (slot.state.load(std::memory_order_acquire) == Recorded && slot.owner == self)
            ::unlink(slot.path);
}

void RemovePendingFilesOnSignals()
{
    for (int signal : kCleanedSignals) {
        struct sigaction current;
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = removeAndResignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        ::sigaction(signal, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);
}

} // namespace sbk
