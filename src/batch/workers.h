// How every parallel pass runs: one worker function on n runners (n-1 new
// threads plus the caller), joined before the first error is rethrown; and
// the default worker count from the processor topology.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ulmora {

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
template <class F, class Start>
void run_workers_guarded_with(int n, F&& f, Start&& start) {
    const int p = n >= 1 ? n : 1;
    WorkerErrors errors;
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
                threads.push_back(start([&f, &errors] { guarded_worker(f, errors); }));
            } catch (...) {
                break;
            }
        }
    }
    guarded_worker(f, errors);
    for (std::thread& t : threads) t.join();
    if (errors.first) std::rethrow_exception(errors.first);
}

template <class F>
void run_workers_guarded(int n, F&& f) {
    run_workers_guarded_with(n, std::forward<F>(f), DefaultThreadStarter{});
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
