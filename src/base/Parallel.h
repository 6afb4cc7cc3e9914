// The library's threads: one process-wide pool that runs the independent
// parts of a computation side by side, and the setting of how many threads
// it uses.
//
// The parallel routines split only work whose results are independent
// (output elements, rows, tiles): every element is computed by one thread,
// with the same operations in the same order as on one thread, so results
// are the same bits for every thread count.
#ifndef SBK_BASE_PARALLEL_H
#define SBK_BASE_PARALLEL_H

#include <chrono>
#include <cstddef>

namespace sbk {

// The largest thread count accepted, from SBK_THREADS or SetThreadCount.
constexpr unsigned maxThreadCount = 1024;

// The number of threads parallel work uses (the calling thread included):
// the count of the innermost ThreadCountScope of the calling thread, else
// the count given to SetThreadCount, else the value of the environment
// variable SBK_THREADS (read once, at the first call of this or of any
// parallel routine; unset or empty means unset), else every hardware thread
// the process may run on. Throws SBKerror, naming SBK_THREADS and its value,
// when SBK_THREADS is set to anything but a whole number from 1 to
// maxThreadCount (0, a negative number, not a number).
unsigned ThreadCount();

// Makes parallel work use count threads from now on (1: everything runs on
// the calling thread); 0 returns to the default of ThreadCount (SBK_THREADS,
// else every hardware thread). Throws SBKerror above maxThreadCount. Safe to
// call at any time from any thread; work already running keeps its threads.
void SetThreadCount(unsigned count);

// Makes the parallel work that the calling thread starts use count threads
// while the scope lives (0: the process-wide setting of ThreadCount), for
// that thread alone: other threads, and the setting of SetThreadCount, are
// left as they are. Scopes nest; each restores the count before it. Throws
// SBKerror above maxThreadCount. For callers that run several computations
// at once on threads of their own, each with its own count.
class ThreadCountScope {
public:
    explicit ThreadCountScope(unsigned count);
    ~ThreadCountScope();
    ThreadCountScope(const ThreadCountScope&) = delete;
    ThreadCountScope& operator=(const ThreadCountScope&) = delete;

private:
    unsigned previous;
};

// For programs, at their start: reads the setting as ThreadCount does and
// turns a bad SBK_THREADS into a fatal error (its "Fatal Error: SBK_THREADS
// ..." line and exit status 1, or SBKerror under FatalErrorsThrow).
void CheckThreadSetting();

namespace detail {
// For tests: makes every worker of the pool wait delay (at most a second)
// before each chunk it has taken, as a worker does whose processor another
// program holds; zero ends it.
void DelayWorkers(std::chrono::microseconds delay);

void parallelRun(std::size_t begin, std::size_t end, std::size_t grain,
                 void (*body)(const void* context, std::size_t lo, std::size_t hi),
                 const void* context);
}  // namespace detail

// Runs body(lo, hi) on disjoint ranges that together cover [begin, end),
// each at least grain long except when the whole range is shorter, some of
// them on other threads, and returns when all have finished. The ranges
// (how many, where they start) depend on the thread count, so body must give
// the same result for any cut: each index's work independent of the others.
// With less than two grains of indices, one thread, a call made from inside
// a range that the pool runs (a nested call) or while another thread's work
// occupies the pool, body(begin, end) runs on the calling thread. After
// calls in which the other threads did not pay for themselves (when other
// programs hold the processors), fewer threads take part for a while, down
// to the calling thread alone. An
// exception thrown by body is rethrown here, once all ranges have finished
// or been skipped. A worker runs under a FatalErrorsThrow scope when the
// calling thread does; all the same, checks that can fail belong before the
// call, on the calling thread. A bad SBK_THREADS is a fatal error (see
// ThreadCount).
template <class Body>
void ParallelFor(std::size_t begin, std::size_t end, std::size_t grain, const Body& body)
{
    detail::parallelRun(
        begin, end, grain,
        [](const void* context, std::size_t lo, std::size_t hi) {
            (*static_cast<const Body*>(context))(lo, hi);
        },
        &body);
}

// How many threads a ParallelFor over count indices with this grain would
// run on, called here and now: 1 when it would run on the calling thread
// alone (a nested call, one thread, too little work), fewer than the thread
// count while the pool uses fewer (see ParallelFor). Lets a routine keep
// its one-thread form where nothing would be shared. A bad SBK_THREADS is a
// fatal error, as in ParallelFor.
unsigned ParallelWidth(std::size_t count, std::size_t grain);

// The grain that gives each range at least minimumWork units of work when
// one index costs workPerIndex of them (at least 1).
inline std::size_t GrainFor(std::size_t workPerIndex, std::size_t minimumWork)
{
    if (workPerIndex == 0)
        return minimumWork;
    const std::size_t grain = minimumWork / workPerIndex;
    return grain == 0 ? 1 : grain;
}

// Roughly the work of one task that pays for handing it to another thread,
// in multiply-adds of the matrix routines.
constexpr std::size_t parallelTaskWork = std::size_t(1) << 15;

} // namespace sbk

#endif
