// The thread setting and the process-wide pool behind ParallelFor.
//
// The pool starts with the first piece of work worth sharing and grows to
// the thread count in use; its workers live until the process ends. One
// piece of work (a job) runs at a time: the calling thread posts it, takes
// ranges ("chunks") itself like every worker that joins, and waits until
// every chunk is done. Each participant first takes its own share of the
// chunks, then whatever is left, so a thread that another program's load
// slows down holds up little; which thread runs a chunk never changes what
// it computes. The caller never depends on a worker to make progress: if
// none comes, it runs every chunk itself.
//
// Between jobs a worker spins for a short while before it sleeps, since the
// routines post their jobs in quick succession (one per elimination pass).
// The caller, waiting for the last chunks, spins for a while too, then
// sleeps until the thread that ends the last one wakes it: when other
// programs hold the processors, a worker may wait a whole time slice of the
// system for one, and a caller that spun all that time would take a
// processor from it or from another of the pool's threads.
//
// When other programs hold the processors, a worker that has taken a chunk
// may lose its processor for a whole time slice, and the job waits for it:
// then more threads are slower than one. So the pool measures its jobs, in
// windows of a few: how long each took, and how long the calling thread
// alone would have taken, from the time of the chunks it ran itself. After
// a window in which the threads did not gain a quarter on that, the jobs
// use half as many helpers (down to none: the calling thread alone); every
// so often a job tries one more, kept if its window gains (else the count
// before it stays), the wait before
// the next try doubling after each window that does not (up to a fifth of
// a second) and halving after each that does. Which thread runs which
// chunk, and how many threads take part, never changes a bit of the result.
#include "sbk/base/Parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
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

// The count of the calling thread's innermost ThreadCountScope; 0 when none.
thread_local unsigned scopedCount = 0;

void checkCount(unsigned count)
{
    if (count > maxThreadCount)
        throw SBKerror("the thread count must be at most " + std::to_string(maxThreadCount) +
                       ", not " + std::to_string(count));
}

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
    if (scopedCount != 0) {
        count = scopedCount;
        return true;
    }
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

// Set on every worker of the pool.
thread_local bool isWorker = false;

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

// Chunks per thread at most: a few, so that a slow thread holds up little.
constexpr size_t chunksPerThread = 4;
constexpr size_t maxChunks = chunksPerThread * maxThreadCount;

// How long the caller spins for the last chunks before it sleeps: longer
// than the chunks of an idle machine keep it waiting, as waking costs some
// tens of microseconds.
constexpr std::chrono::microseconds callerSpinTime{500};

// The windows of jobs measured: at least windowJobs jobs or windowTime of
// them. The shortest and longest wait before a job tries one more helper.
constexpr unsigned windowJobs = 16;
constexpr std::chrono::microseconds windowTime{2000};
constexpr std::chrono::microseconds shortestProbeDelay{2000};
constexpr std::chrono::microseconds longestProbeDelay{200000};

using Clock = std::chrono::steady_clock;

int64_t ticks(Clock::duration d)
{
    return int64_t(d.count());
}

// The helpers that jobs may use now (maxThreadCount: as many as they ask
// for); when that count was last set, and how long after that a job may try
// one more, in ticks of the clock. Read by sharing, written by the thread
// whose job has the pool.
std::atomic<unsigned> helpersAllowed{maxThreadCount};
std::atomic<int64_t> allowedSince{0};
std::atomic<int64_t> probeDelay{ticks(shortestProbeDelay)};

// Makes each worker wait this long, in microseconds, before it runs a chunk
// it has taken (see detail::DelayWorkers).
std::atomic<unsigned> workerDelay{0};

// The pool runs one job at a time. A job is posted under a new epoch e: its
// description, and the claim tag of each chunk set to 2e ("open in job e").
// A participant takes a chunk by changing its tag from 2e to 2e + 1; so a
// participant that still looks at an older job finds nothing to take (every
// chunk of a finished job is taken), and one that takes a chunk knows that
// job e is still running, its description unchanged until every chunk is
// done. Participant p (0 the caller, k + 1 worker k) of P first tries its
// own share, the p-th of P runs of chunks, then the chunks in order, from a
// cursor tagged with the epoch that all share: a loop that posts the same
// ranges again finds each range on the thread that had it before, its data
// still in that processor's cache, and a chunk whose thread does not come is
// taken by another. A chunk counts as done the moment it has run, so the
// caller goes on as soon as the last one ends, however long the others take
// to leave.
class Pool {
public:
    // Made once and never destroyed: its workers may still be waiting when
    // the process ends.
    static Pool& instance()
    {
        static Pool* pool = new Pool;
        return *pool;
    }

    // Runs the chunks of [begin, end) with up to helpers workers and the
    // calling thread; false, running nothing, when another thread's job has
    // the pool.
    bool run(void (*body)(const void*, size_t, size_t), const void* context, size_t begin,
             size_t end, size_t chunks, unsigned helpers)
    {
        if (!owner.try_lock())
            return false;
        while (workers.size() < helpers && startWorker()) {
        }
        helpers = std::min<unsigned>(helpers, unsigned(workers.size()));
        const Clock::time_point start = Clock::now();
        const uint64_t e = epoch.load(std::memory_order_relaxed) + 1;
        job.body.store(body, std::memory_order_relaxed);
        job.context.store(context, std::memory_order_relaxed);
        job.begin.store(begin, std::memory_order_relaxed);
        job.end.store(end, std::memory_order_relaxed);
        job.chunks.store(chunks, std::memory_order_relaxed);
        job.participants.store(helpers + 1, std::memory_order_relaxed);
        job.throwing.store(fatalErrorsThrow(), std::memory_order_relaxed);
        done.store(0, std::memory_order_relaxed);
        cursor.store(e * cursorEpoch, std::memory_order_relaxed);
        failed.store(false, std::memory_order_relaxed);
        error = nullptr;
        errorChunk = std::numeric_limits<size_t>::max();
        for (size_t c = 0; c < chunks; ++c)
            claims[c].store(2 * e, std::memory_order_relaxed);
        wanted.store(helpers);
        epoch.store(e);  // publishes all of the above
        for (unsigned k = 0; k < helpers; ++k) {
            Worker& worker = *workers[k];
            if (worker.sleeping.load()) {
                { std::lock_guard<std::mutex> guard(worker.mutex); }
                worker.wakeUp.notify_one();
            }
        }
        const Clock::time_point posted = Clock::now();
        size_t ran = 0;
        {
            InsideJob inside;
            ran = participate(0, e);
        }
        const Clock::time_point own = Clock::now();
        waitForChunks(chunks);
        measure(helpers, chunks, ran, start, posted, own, Clock::now());
        std::exception_ptr failure = error;
        error = nullptr;
        owner.unlock();
        if (failure)
            std::rethrow_exception(failure);
        return true;
    }

private:
    // The jobs measured since the last change of the helpers allowed (or
    // the last window): how many, the most helpers any had, their time, and
    // the time the calling thread alone would have taken.
    struct Window {
        unsigned jobs = 0;
        unsigned helpers = 0;
        Clock::duration time{};
        Clock::duration alone{};
    };

    // Counts a job in the window: its helpers, its chunks, those the caller
    // ran (ran), when the caller began to post it, when it was posted (the
    // workers woken), when the caller had run its chunks, when the last
    // chunk was done. Once the window is full, sets the helpers allowed (see
    // the top of the file).
    void measure(unsigned helpers, size_t chunks, size_t ran, Clock::time_point start,
                 Clock::time_point posted, Clock::time_point own, Clock::time_point finished)
    {
        ++window.jobs;
        window.helpers = std::max(window.helpers, helpers);
        window.time += finished - start;
        // A caller that ran no chunk (the others took them all first) counts
        // as alone as fast as with them.
        window.alone += ran == 0 ? finished - start
                                 : (own - posted) * int64_t(chunks) / int64_t(ran);
        if (window.jobs < windowJobs && window.time < windowTime)
            return;
        const int64_t now = ticks(finished.time_since_epoch());
        const int64_t delay = probeDelay.load(std::memory_order_relaxed);
        const unsigned allowed = helpersAllowed.load(std::memory_order_relaxed);
        if (window.alone * 4 < window.time * 5) {
            // A try with one more goes back to the count before it.
            helpersAllowed.store(window.helpers > allowed ? allowed : window.helpers / 2,
                                 std::memory_order_relaxed);
            allowedSince.store(now, std::memory_order_relaxed);
            probeDelay.store(std::min(2 * delay, ticks(longestProbeDelay)),
                             std::memory_order_relaxed);
        } else {
            // After a try with one more helper than allowed: that many, or
            // as many as asked for when that is every hardware thread.
            if (window.helpers > allowed) {
                helpersAllowed.store(window.helpers + 1 >= hardwareThreads() ? maxThreadCount
                                                                              : window.helpers,
                                     std::memory_order_relaxed);
                allowedSince.store(now, std::memory_order_relaxed);
            }
            probeDelay.store(std::max(delay / 2, ticks(shortestProbeDelay)),
                             std::memory_order_relaxed);
        }
        window = Window{};
    }

    // What a worker sleeps on; it alone waits there.
    struct Worker {
        std::mutex mutex;
        std::condition_variable wakeUp;
        std::atomic<bool> sleeping{false};
    };

    // The cursor holds e * cursorEpoch plus the next chunk index of job e.
    static constexpr uint64_t cursorEpoch = uint64_t(1) << 20;
    static_assert(maxChunks < cursorEpoch, "a chunk index fits below the epoch");

    // The description of the current job. Written by its caller before it
    // publishes the epoch, read by a participant after it has taken a chunk.
    struct Description {
        std::atomic<void (*)(const void*, size_t, size_t)> body{nullptr};
        std::atomic<const void*> context{nullptr};
        std::atomic<size_t> begin{0};
        std::atomic<size_t> end{0};
        std::atomic<size_t> chunks{0};
        std::atomic<unsigned> participants{1};
        std::atomic<bool> throwing{false};
    };

    Pool() : claims(new std::atomic<uint64_t>[maxChunks])
    {
        for (size_t c = 0; c < maxChunks; ++c)
            claims[c].store(1, std::memory_order_relaxed);
    }

    bool startWorker()
    {
        std::unique_ptr<Worker> worker;
        try {
            worker = std::make_unique<Worker>();
            workers.reserve(workers.size() + 1);
        } catch (const std::bad_alloc&) {
            return false;
        }
        try {
            std::thread(&Pool::work, this, unsigned(workers.size()), worker.get(),
                        epoch.load())
                .detach();
        } catch (const std::system_error&) {
            return false;  // no more threads: the jobs run with those there are
        }
        workers.push_back(std::move(worker));
        return true;
    }

    bool take(size_t c, uint64_t e)
    {
        uint64_t open = 2 * e;
        return claims[c].load(std::memory_order_relaxed) == open &&
               claims[c].compare_exchange_strong(open, open + 1, std::memory_order_acquire,
                                                 std::memory_order_relaxed);
    }

    // Runs chunk c of job e, taken; after a failure of another chunk it is
    // skipped. The thread that ends the last chunk wakes the caller if it
    // sleeps.
    void runChunk(size_t c)
    {
        if (const unsigned delay = workerDelay.load(std::memory_order_relaxed); delay != 0 && isWorker)
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
        const size_t chunks = job.chunks.load(std::memory_order_relaxed);
        if (!failed.load(std::memory_order_relaxed)) {
            // Chunk c of C is [c n / C, (c + 1) n / C): all of one length
            // or one more, so none is shorter than the grain.
            const size_t begin = job.begin.load(std::memory_order_relaxed);
            const size_t n = job.end.load(std::memory_order_relaxed) - begin;
            const size_t lo = begin + c * n / chunks;
            const size_t hi = begin + (c + 1) * n / chunks;
            try {
                job.body.load(std::memory_order_relaxed)(job.context.load(std::memory_order_relaxed),
                                                         lo, hi);
            } catch (...) {
                std::lock_guard<std::mutex> guard(errorLock);
                if (c < errorChunk) {
                    errorChunk = c;
                    error = std::current_exception();
                }
                failed.store(true, std::memory_order_relaxed);
            }
        }
        // Sequentially consistent, as callerSleeping: either the caller sees
        // every chunk done before it sleeps, or this thread sees it asleep.
        if (done.fetch_add(1) + 1 == chunks && callerSleeping.load()) {
            { std::lock_guard<std::mutex> guard(doneMutex); }
            doneSignal.notify_one();
        }
    }

    // The caller's wait for the chunks that others run.
    void waitForChunks(size_t chunks)
    {
        const auto since = std::chrono::steady_clock::now();
        for (unsigned spins = 1; done.load(std::memory_order_acquire) < chunks; ++spins) {
            cpuRelax();
            if (spins % 64 == 0 && std::chrono::steady_clock::now() - since > callerSpinTime) {
                std::unique_lock<std::mutex> lock(doneMutex);
                callerSleeping.store(true);
                doneSignal.wait(lock, [&] { return done.load() >= chunks; });
                callerSleeping.store(false);
                return;
            }
        }
    }

    // Participant p's share of job e: its own chunks, then any left; how
    // many of them it ran.
    size_t participate(unsigned p, uint64_t e)
    {
        size_t ran = 0;
        // These two may already belong to a later job; they only order the
        // attempts, which the tags decide.
        const size_t chunks = std::min(job.chunks.load(std::memory_order_relaxed), maxChunks);
        const size_t P = std::max(1u, job.participants.load(std::memory_order_relaxed));
        for (size_t c = p * chunks / P; c < (p + 1) * chunks / P && c < chunks; ++c)
            if (take(c, e)) {
                runChunk(c);
                ++ran;
            }
        uint64_t at = cursor.load(std::memory_order_relaxed);
        while (at / cursorEpoch == e && at % cursorEpoch < chunks) {
            if (!cursor.compare_exchange_weak(at, at + 1, std::memory_order_relaxed))
                continue;
            const size_t c = size_t(at % cursorEpoch);
            if (take(c, e)) {
                runChunk(c);
                ++ran;
            }
            at = cursor.load(std::memory_order_relaxed);
        }
        return ran;
    }

    // Worker k helps with the jobs that want more than k workers. Sleeping,
    // it sets its flag before it looks at the epoch, and a caller moves the
    // epoch on before it looks at the flag (both sequentially consistent), so
    // a worker is never left asleep with a job that wants it.
    void work(unsigned k, Worker* self, uint64_t seen)
    {
        insideJob = true;
        isWorker = true;
        for (;;) {
            // Spinning lasts while jobs that want this worker keep coming; one
            // that the jobs leave out (they want fewer threads) sleeps after a
            // while, leaving its processor to those that work.
            auto idleSince = std::chrono::steady_clock::now();
            bool join = false;
            for (unsigned spins = 1; !join; ++spins) {
                const uint64_t e = epoch.load(std::memory_order_acquire);
                if (e != seen) {
                    seen = e;
                    join = k < wanted.load();
                    continue;
                }
                cpuRelax();
                if (spins % 256 == 0 &&
                    std::chrono::steady_clock::now() - idleSince > spinTime) {
                    std::unique_lock<std::mutex> lock(self->mutex);
                    self->sleeping.store(true);
                    self->wakeUp.wait(lock, [&] {
                        return epoch.load() != seen && k < wanted.load();
                    });
                    self->sleeping.store(false);
                    seen = epoch.load();
                    join = true;
                }
            }
            std::optional<FatalErrorsThrow> scope;
            if (job.throwing.load(std::memory_order_relaxed))
                scope.emplace();
            participate(k + 1, seen);
        }
    }

    // Each on a cache line of its own: the line the idle workers watch, the
    // description, the shared counters.
    std::mutex owner;  // held by the thread whose job runs
    std::vector<std::unique_ptr<Worker>> workers;  // guarded by owner
    alignas(64) std::atomic<uint64_t> epoch{0};
    std::atomic<unsigned> wanted{0};  // workers the current job wants
    alignas(64) Description job;
    alignas(64) std::atomic<uint64_t> cursor{0};
    alignas(64) std::atomic<size_t> done{0};  // chunks of the current job done or skipped
    std::atomic<bool> callerSleeping{false};
    std::mutex doneMutex;
    std::condition_variable doneSignal;  // the caller sleeps on it for the last chunk
    alignas(64) std::atomic<bool> failed{false};
    std::mutex errorLock;
    std::exception_ptr error;  // of the failed chunk that comes first
    size_t errorChunk = std::numeric_limits<size_t>::max();
    std::unique_ptr<std::atomic<uint64_t>[]> claims;
    Window window;  // guarded by owner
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
    checkCount(count);
    chosenCount.store(count, std::memory_order_relaxed);
    // A new setting starts with every thread it asks for.
    helpersAllowed.store(maxThreadCount, std::memory_order_relaxed);
    probeDelay.store(ticks(shortestProbeDelay), std::memory_order_relaxed);
}

ThreadCountScope::ThreadCountScope(unsigned count) : previous(scopedCount)
{
    checkCount(count);
    scopedCount = count;
}

ThreadCountScope::~ThreadCountScope()
{
    scopedCount = previous;
}

void CheckThreadSetting()
{
    unsigned count = 1;
    std::string error;
    if (!currentCount(count, error))
        fatalError(error);
}

namespace {

// The threads that ParallelFor(count, grain) uses and its chunk count.
unsigned sharing(size_t count, size_t grain, size_t& chunks)
{
    unsigned threads = 1;
    std::string error;
    if (!currentCount(threads, error))
        fatalError(error);
    grain = std::max<size_t>(grain, 1);
    if (insideJob || threads <= 1 || count / grain < 2)
        return 1;
    chunks = std::min<size_t>(count / grain, chunksPerThread * threads);
    // Fewer threads after jobs in which they did not gain, one more to try
    // once the wait before the next try is over.
    const unsigned allowed = helpersAllowed.load(std::memory_order_relaxed);
    if (allowed + 1 < threads) {
        const int64_t since = ticks(Clock::now().time_since_epoch()) -
                              allowedSince.load(std::memory_order_relaxed);
        threads = allowed + (since > probeDelay.load(std::memory_order_relaxed) ? 2 : 1);
    }
    return unsigned(std::min<size_t>(threads, chunks));
}

}  // namespace

unsigned ParallelWidth(size_t count, size_t grain)
{
    size_t chunks = 1;
    return sharing(count, grain, chunks);
}

namespace detail {

void DelayWorkers(std::chrono::microseconds delay)
{
    workerDelay.store(unsigned(std::clamp<int64_t>(delay.count(), 0, 1000000)),
                      std::memory_order_relaxed);
}

void parallelRun(size_t begin, size_t end, size_t grain,
                 void (*body)(const void*, size_t, size_t), const void* context)
{
    if (end <= begin)
        return;
    const size_t n = end - begin;
    size_t chunks = 1;
    const unsigned threads = sharing(n, grain, chunks);
    if (threads <= 1) {
        body(context, begin, end);
        return;
    }
    if (!Pool::instance().run(body, context, begin, end, chunks, threads - 1))
        body(context, begin, end);  // another thread's job has the pool
}

}  // namespace detail

} // namespace sbk
