// How every parallel pass runs: one worker function on n runners (n-1 new
// threads plus the caller), joined before the first error is rethrown; the
// refusals of a pass's pairs, of which the lowest pair's is the one reported;
// the stop of a call on an interrupt; and the default worker count from the
// processor topology.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "dp/isa.h"
#include "kernels/kernel_args.h"

namespace ulmora {

// ---- Interrupts ----
//
// A long call stops when its caller is interrupted (Ctrl-C in Python): the
// thread that made the call looks for a pending interrupt between work items
// (and every few million cells of a long pair's rows, interruption_point);
// the other runners of its pass look only at the pass's stop flag, so that
// nothing but the calling thread ever reaches the interpreter. An interrupt
// leaves every runner as an error does, and is reported before any other
// error of the pass.
//
// The hook runs the interpreter's signal handlers, which may call the module
// again: such a call is a call of its own, with its own passes, stop flags
// and ISA level, and its interrupt stops it alone. A handler that returns
// lets the pass around it go on.

// What the interrupt hook throws: the call was interrupted. The binding
// layer's hook throws a subclass that carries the interpreter's exception.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "ulmora: interrupted"; }
};

// Throws (something derived from Interrupted) when the calling thread has an
// interrupt pending; called only on the thread that made the call.
using InterruptHook = void (*)();

// Installed once by the binding layer at load; none: no call is interrupted.
void set_interrupt_hook(InterruptHook hook) noexcept;

namespace detail {

// What a thread knows of the pass it runs in: the pass's stop flag (null
// outside any pass) and whether a pass started the thread, which may then
// never call the hook; and how many runs of the hook are in progress on it.
struct RunnerState {
    std::atomic<bool>* stop = nullptr;
    bool pass_thread = false;
    int hook_runs = 0;
};
RunnerState& runner_state() noexcept;

// The hook, on a thread that may call it, with the thread's pass set aside
// while it runs: its interrupt raises the stop flag of that pass before it
// leaves.
void poll_interrupt_hook();

}  // namespace detail

// How long the calling thread waits for the other runners between two
// looks at a pending interrupt, once its own share of a pass is done.
inline constexpr std::chrono::milliseconds kInterruptWait{50};

// Work items of a pass beyond this count do not add threads.
inline constexpr std::uint64_t kMaxPassThreads = std::uint64_t{1} << 30;

// Threads of a pass over `items` work items: min(n_threads, min(items, 2^30)),
// at least 1.
inline std::int32_t pass_threads(std::int32_t n_threads, std::uint64_t items) {
    const std::uint64_t capped = items < kMaxPassThreads ? items : kMaxPassThreads;
    std::int32_t p = static_cast<std::int32_t>(capped);
    if (n_threads < p) p = n_threads;
    return p < 1 ? 1 : p;
}

// The first exception thrown by any runner of one call; later ones are dropped.
struct WorkerErrors {
    std::mutex mutex;
    std::exception_ptr first;

    // Inside a catch block only.
    void capture_current() noexcept {
        std::lock_guard<std::mutex> lock(mutex);
        if (!first) first = std::current_exception();
    }
};

// Runs f() so that no exception leaves it: the runner whose f throws stops,
// its error is kept if it is the first.
template <class F>
void guarded_worker(F& f, WorkerErrors& errors) noexcept {
    try {
        f();
    } catch (...) {
        errors.capture_current();
    }
}

namespace detail {

// The runners of one call that are still running, which the calling thread
// waits on so that it can look for an interrupt while it waits.
struct RunningCount {
    std::mutex mutex;
    std::condition_variable done;
    std::atomic<int> running{0};

    void finish() noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex);
            running.fetch_sub(1);
        }
        done.notify_one();
    }

    // Until every runner has finished, or `poll` has thrown. A pass whose
    // runners end together (most short ones) is met by the first few looks,
    // before the calling thread would sleep and be woken once more than a
    // plain join takes.
    template <class Poll>
    void wait(Poll&& poll) {
        for (int k = 0; k < 64; ++k) {
            if (running.load() == 0) return;
            std::this_thread::yield();
        }
        std::unique_lock<std::mutex> lock(mutex);
        while (!done.wait_for(lock, kInterruptWait, [&] { return running.load() == 0; })) {
            lock.unlock();
            poll();
            lock.lock();
        }
    }
};

}  // namespace detail

// Starts the threads of run_workers_guarded; tests substitute one that
// refuses after a number of threads, as an exhausted system would.
struct DefaultThreadStarter {
    template <class Body>
    std::thread operator()(Body&& body) const {
        return std::thread(std::forward<Body>(body));
    }
};

// Calls f once on each of max(n, 1) runners at once and returns after every
// thread has ended, rethrowing the first error. A thread that cannot be
// started (or no room for the thread list) is no error: the call goes on with
// the runners it has, down to the caller alone, with the same results.
//
// Every runner looks at the call's stop flag between its items; the calling
// thread also asks the interrupt hook, between its own items and, once its
// share is done, every kInterruptWait while the others finish. An interrupt
// raises the stop flag, so every runner leaves at its next look, and it is
// rethrown after the join in place of any other error.
//
// Every runner runs at the calling thread's ISA level as the pass starts.
template <class F, class Start>
void run_workers_guarded_with(int n, F&& f, Start&& start) {
    const int p = n >= 1 ? n : 1;
    const IsaPin pin;
    const int level = current_isa_level();
    WorkerErrors errors;
    std::atomic<bool> stop{false};
    detail::RunningCount count;
    std::vector<std::thread> threads;
    bool room = true;
    try {
        threads.reserve(static_cast<std::size_t>(p - 1));
    } catch (...) {
        room = false;
    }
    if (room) {
        for (int k = 1; k < p; ++k) {
            try {
                count.running.fetch_add(1);
                threads.push_back(start([&f, &errors, &stop, &count, level] {
                    set_isa_level_pin(level);
                    detail::RunnerState& state = detail::runner_state();
                    state.stop = &stop;
                    state.pass_thread = true;
                    guarded_worker(f, errors);
                    count.finish();
                }));
            } catch (...) {
                count.running.fetch_sub(1);
                break;
            }
        }
    }
    detail::RunnerState& caller = detail::runner_state();
    std::atomic<bool>* const outer = caller.stop;
    caller.stop = &stop;
    std::exception_ptr interrupt;
    try {
        f();
    } catch (const Interrupted&) {
        interrupt = std::current_exception();
    } catch (...) {
        errors.capture_current();
    }
    if (!interrupt && !threads.empty() && !caller.pass_thread) {
        try {
            count.wait([] { detail::poll_interrupt_hook(); });
        } catch (const Interrupted&) {
            interrupt = std::current_exception();
        } catch (...) {
            errors.capture_current();
        }
    }
    if (interrupt) stop.store(true);
    for (std::thread& t : threads) t.join();
    caller.stop = outer;
    // An interrupt of the enclosing call shows to its other runners too.
    if (interrupt && outer != nullptr) outer->store(true);
    if (interrupt) std::rethrow_exception(interrupt);
    if (errors.first) std::rethrow_exception(errors.first);
}

template <class F>
void run_workers_guarded(int n, F&& f) {
    run_workers_guarded_with(n, std::forward<F>(f), DefaultThreadStarter{});
}

// The refusals of the pairs of one pass. Runners take items in an order that
// depends on the schedule, the lane groups and the timing, so "the first
// refusal" would name another pair from run to run; the pass reports the
// refusal of the lowest pair index instead, which is the same on every run
// provided every pair below it was tried. A runner whose pair is refused
// therefore goes on with its next item, and an item whose pairs all lie
// above the lowest refusal so far may be left out: it can no longer change
// the error, and a failed pass costs no more than it did when the other
// runners went on alone.
//
// std::bad_alloc is no refusal of a pair: it leaves the runner, as any error
// outside an attempt does, and such an error (some pairs may then never have
// been tried) is reported before any refusal.
class PairRefusals {
public:
    static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    // The index under which a failure that belongs to no pair is kept: it
    // ranks after every pair, so any pair's refusal is reported instead.
    static constexpr std::uint64_t kAfterEveryPair = kNone - 1;

    // Runs f() as the work of pair `pair`; true when it returned. Its
    // refusal is kept when no lower pair has one, and false is returned.
    // `pair` may also be a callable giving the index, asked only on a
    // refusal (the lowest member of a lane group, say).
    template <class Pair, class F>
    bool attempt(const Pair& pair, F&& f) {
        try {
            f();
            return true;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const Interrupted&) {
            throw;
        } catch (...) {
            if constexpr (std::is_invocable_v<const Pair&>)
                record(pair());
            else
                record(pair);
            return false;
        }
    }

    // Inside a catch block only: the current exception as pair k's refusal.
    void record(std::uint64_t k) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (k < lowest_.load(std::memory_order_relaxed)) {
            error_ = std::current_exception();
            lowest_.store(k, std::memory_order_relaxed);
        }
    }

    // The lowest refused pair so far (kNone: none). A hint for leaving
    // work out while runners run; exact once they are joined.
    std::uint64_t lowest() const noexcept { return lowest_.load(std::memory_order_relaxed); }

    // Whether work whose lowest pair is low() can no longer change the
    // error; low is asked only once some pair has been refused.
    template <class Low>
    bool leaves_out(const Low& low) const {
        const std::uint64_t l = lowest();
        if (l == kNone) return false;
        if constexpr (std::is_invocable_v<const Low&>)
            return low() > l;
        else
            return low > l;
    }

    // attempt(pair, f), unless f can no longer change the error.
    template <class Pair, class F>
    void attempt_if_needed(const Pair& pair, F&& f) {
        if (!leaves_out(pair)) attempt(pair, std::forward<F>(f));
    }

    // After the join: the lowest pair's refusal, if any.
    void rethrow_lowest() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::atomic<std::uint64_t> lowest_{kNone};
    std::mutex mutex_;
    std::exception_ptr error_;
};

// run_workers_guarded for a pass whose runners attempt their pairs through
// `refusals`: an error that left a runner first, else the lowest refusal.
template <class F>
void run_pair_workers(int n, PairRefusals& refusals, F&& f) {
    run_workers_guarded(n, std::forward<F>(f));
    refusals.rethrow_lowest();
}

// Pairs claimed from `next` in index order, each run by run(i) as an
// attempt, until n. A refused pair was claimed before any claim still to
// come, so once there is a refusal the runner stops claiming.
template <class Run>
void claim_pairs_in_order(std::atomic<std::uint64_t>& next, std::uint64_t n,
                          PairRefusals& refusals, Run&& run) {
    for (;;) {
        if (refusals.lowest() != PairRefusals::kNone) return;
        interruption_point();
        const std::uint64_t i = next.fetch_add(1);
        if (i >= n) return;
        refusals.attempt(i, [&] { run(i); });
    }
}

// Items claimed from `next` until n, in any pair order: item k, whose lowest
// pair is low(k), is run by run(k) as an attempt under that pair, or left
// out once it can no longer change the error. An item of several pairs
// attempts each of them itself, so that a refusal is kept under its own
// pair; only an error of the item as a whole falls to low(k).
template <class Low, class Run>
void claim_items(std::atomic<std::uint64_t>& next, std::uint64_t n, PairRefusals& refusals,
                 Low&& low, Run&& run) {
    for (;;) {
        interruption_point();
        const std::uint64_t k = next.fetch_add(1);
        if (k >= n) return;
        refusals.attempt_if_needed([&] { return low(k); }, [&] { run(k); });
    }
}

// The CPUs of the calling thread's affinity mask (0 to 1023) in increasing
// order; empty when the mask cannot be read or the list cannot be built.
std::vector<int> allowed_cpus();

// Distinct (physical_package_id, core_id) pairs among `cpus`, read from
// <sysfs_cpu_root>/cpuN/topology/; a CPU whose files are missing or do not
// parse as int32 is skipped. 0 when none is found or on any failure.
int count_physical_cores(const std::vector<int>& cpus, const std::string& sysfs_cpu_root);

// count_physical_cores over the affinity CPUs (or every online processor
// when the mask gives none) under /sys/devices/system/cpu.
int physical_core_count();

// Physical cores of the affinity mask, else the CPUs in the mask, else the
// hardware concurrency, else 1. Computed once per process.
std::int32_t default_thread_count();

}  // namespace ulmora
