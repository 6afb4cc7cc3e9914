// The thread setting and the process-wide pool behind ParallelFor.
//
// The pool starts with the first piece of work worth sharing and grows to
// the thread count in use; its workers live until the process ends. One
// piece of work (a job) runs at a time: the calling thread posts it, takes
// ranges itself like every worker that joins, waits until every range is
// done and withdraws the job. Ranges are handed out one at a time from a
// shared counter, so a thread that another program's load slows down takes
// fewer of them; which thread runs a range never changes what it computes.
// The caller never depends on a worker to make progress: if none joins, it
// runs every range itself.
//
// Between jobs a worker spins for a short while before it sleeps, since the
// routines post their jobs in quick succession (one per elimination pass).
#include "sbk/base/Parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "sbk/base/Fatal.h"
#include "sbk/base/SBKerror.h"

namespace sbk {

namespace {

// ---------------------------------------------------------------------------
// The setting

// The count given to SetThreadCount; 0 when none is.
std::atomic<unsigned> chosenCount{0};

// What SBK_THREADS says: a count (0 when it is unset) or what is wrong with it.
struct EnvironmentSetting {
    unsigned count = 0;
    std::string error;
};

EnvironmentSetting readEnvironment()
{
    EnvironmentSetting setting;
    const char* text = std::getenv("SBK_THREADS");
    if (text == nullptr || *text == '\0')
        return setting;
    unsigned long value = 0;
    bool valid = true;
    for (const char* c = text; *c != '\0' && valid; ++c) {
        if (*c < '0' || *c > '9')
            valid = false;
        else if ((value = value * 10 + unsigned(*c - '0')) > maxThreadCount)
            valid = false;
    }
    if (!valid || value == 0) {
        setting.error = "SBK_THREADS must be a whole number of threads from 1 to " +
                        std::to_string(maxThreadCount) + ", not '" + text + "'";
        return setting;
    }
    setting.count = unsigned(value);
    return setting;
}

// Read once, by the first thread that needs it.
const EnvironmentSetting& environmentSetting()
{
    static const EnvironmentSetting setting = readEnvironment();
    return setting;
}

// The hardware threads this process may run on (its affinity mask where the
// system has one, so that a run pinned to a few processors uses those).
unsigned hardwareThreads()
{
    static const unsigned count = [] {
        unsigned n = 0;
#if defined(__linux__)
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            n = unsigned(CPU_COUNT(&set));
#endif
        if (n == 0)
            n = std::thread::hardware_concurrency();
        return std::clamp(n, 1u, maxThreadCount);
    }();
    return count;
}

// ThreadCount without the exception: false and the message instead.
bool currentCount(unsigned& count, std::string& error)
{
    const unsigned chosen = chosenCount.load(std::memory_order_relaxed);
    if (chosen != 0) {
        count = chosen;
        return true;
    }
    const EnvironmentSetting& setting = environmentSetting();
    if (!setting.error.empty()) {
        error = setting.error;
        return false;
    }
    count = setting.count != 0 ? setting.count : hardwareThreads();
    return true;
}

// ---------------------------------------------------------------------------
// The pool

// Set on every worker, and on a calling thread while it takes part in its
// own job: a ParallelFor made there runs inline.
thread_local bool insideJob = false;

struct InsideJob {
    InsideJob() { insideJob = true; }
    ~InsideJob() { insideJob = false; }
};

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

// How long an idle worker spins before it sleeps.
constexpr std::chrono::microseconds spinTime{300};

// One ParallelFor: the ranges ("chunks") of [begin, end) and their progress.
struct Job {
    void (*body)(const void*, size_t, size_t);
    const void* context;
    size_t begin;
    size_t end;
    size_t chunkSize;
    size_t chunks;
    unsigned helpers;  // workers that may join
    bool throwing;     // the caller runs under FatalErrorsThrow

    std::atomic<size_t> next{0};      // the next chunk to hand out
    std::atomic<size_t> finished{0};  // chunks done or skipped
    std::atomic<bool> failed{false};

    std::mutex errorLock;
    std::exception_ptr error;  // of the first failed chunk
    size_t errorChunk = std::numeric_limits<size_t>::max();

    // Guarded by the pool's mutex.
    unsigned joined = 0;  // workers that have joined
    unsigned inside = 0;  // workers still taking part
};

// Takes chunks until none is left; after a failure the rest are skipped.
void runChunks(Job& job)
{
    for (;;) {
        const size_t c = job.next.fetch_add(1, std::memory_order_relaxed);
        if (c >= job.chunks)
            return;
        if (!job.failed.load(std::memory_order_relaxed)) {
            const size_t lo = job.begin + c * job.chunkSize;
            const size_t hi = std::min(job.end, lo + job.chunkSize);
            try {
                job.body(job.context, lo, hi);
            } catch (...) {
                std::lock_guard<std::mutex> guard(job.errorLock);
                if (c < job.errorChunk) {
                    job.errorChunk = c;
                    job.error = std::current_exception();
                }
                job.failed.store(true, std::memory_order_relaxed);
            }
        }
        job.finished.fetch_add(1, std::memory_order_release);
    }
}

class Pool {
public:
    // Made once and never destroyed: its workers may still be waiting when
    // the process ends.
    static Pool& instance()
    {
        static Pool* pool = new Pool;
        return *pool;
    }

    // Makes the job the current one, with enough workers to help; false
    // when another job is running.
    bool post(Job& job)
    {
        bool wake = false;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (current != nullptr)
                return false;
            while (workers < job.helpers && startWorker())
                ++workers;
            current = &job;
            generation.store(generation.load(std::memory_order_relaxed) + 1,
                             std::memory_order_release);
            wake = sleepers > 0;
        }
        if (wake)
            wakeUp.notify_all();
        return true;
    }

    // Withdraws the job once the workers inside it have left.
    void retire(Job& job)
    {
        std::unique_lock<std::mutex> lock(mutex);
        current = nullptr;
        left.wait(lock, [&] { return job.inside == 0; });
    }

private:
    Pool() = default;

    bool startWorker()
    {
        try {
            std::thread(&Pool::work, this, generation.load(std::memory_order_relaxed)).detach();
            return true;
        } catch (const std::system_error&) {
            return false;  // no more threads: the job runs with those there are
        }
    }

    void work(uint64_t seen)
    {
        insideJob = true;
        for (;;) {
            const auto start = std::chrono::steady_clock::now();
            for (unsigned spins = 1; generation.load(std::memory_order_acquire) == seen; ++spins) {
                cpuRelax();
                if (spins % 256 == 0 && std::chrono::steady_clock::now() - start > spinTime)
                    break;
            }
            std::unique_lock<std::mutex> lock(mutex);
            if (generation.load(std::memory_order_relaxed) == seen) {
                ++sleepers;
                wakeUp.wait(lock,
                            [&] { return generation.load(std::memory_order_relaxed) != seen; });
                --sleepers;
            }
            seen = generation.load(std::memory_order_relaxed);
            Job* job = current;
            if (job == nullptr || job->joined >= job->helpers)
                continue;
            ++job->joined;
            ++job->inside;
            lock.unlock();
            {
                std::optional<FatalErrorsThrow> scope;
                if (job->throwing)
                    scope.emplace();
                runChunks(*job);
            }
            lock.lock();
            if (--job->inside == 0)
                left.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable wakeUp;  // sleeping workers
    std::condition_variable left;    // a caller waiting for its workers to leave
    std::atomic<uint64_t> generation{0};  // counts the jobs posted; written under mutex
    Job* current = nullptr;
    unsigned workers = 0;
    unsigned sleepers = 0;
};

}  // namespace

unsigned ThreadCount()
{
    unsigned count = 1;
    std::string error;
    if (!currentCount(count, error))
        throw SBKerror(error);
    return count;
}

void SetThreadCount(unsigned count)
{
    if (count > maxThreadCount)
        throw SBKerror("the thread count must be at most " + std::to_string(maxThreadCount) +
                       ", not " + std::to_string(count));
    chosenCount.store(count, std::memory_order_relaxed);
}

void CheckThreadSetting()
{
    unsigned count = 1;
    std::string error;
    if (!currentCount(count, error))
        fatalError(error);
}

namespace detail {

void parallelRun(size_t begin, size_t end, size_t grain,
                 void (*body)(const void*, size_t, size_t), const void* context)
{
    if (end <= begin)
        return;
    unsigned threads = 1;
    std::string error;
    if (!currentCount(threads, error))
        fatalError(error);
    const size_t n = end - begin;
    grain = std::max<size_t>(grain, 1);
    if (insideJob || threads <= 1 || n / grain < 2) {
        body(context, begin, end);
        return;
    }
    // A few chunks per thread, so that a slow thread holds up little.
    size_t chunks = std::min<size_t>(n / grain, size_t(4) * threads);
    const size_t chunkSize = (n + chunks - 1) / chunks;
    chunks = (n + chunkSize - 1) / chunkSize;

    Job job;
    job.body = body;
    job.context = context;
    job.begin = begin;
    job.end = end;
    job.chunkSize = chunkSize;
    job.chunks = chunks;
    job.helpers = unsigned(std::min<size_t>(threads, chunks) - 1);
    job.throwing = fatalErrorsThrow();
    Pool& pool = Pool::instance();
    if (!pool.post(job)) {
        body(context, begin, end);  // another thread's job has the pool
        return;
    }
    {
        InsideJob inside;
        runChunks(job);
    }
    for (unsigned spins = 1; job.finished.load(std::memory_order_acquire) < job.chunks; ++spins) {
        if (spins % 1024 == 0)
            std::this_thread::yield();
        else
            cpuRelax();
    }
    pool.retire(job);
    if (job.error)
        std::rethrow_exception(job.error);
}

}  // namespace detail

} // namespace sbk
