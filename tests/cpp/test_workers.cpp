#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "batch/workers.h"

namespace ulmora {
namespace {

// Items of a pass taken from one counter, as every pass does; records which
// threads ran and how often each item ran.
struct Pass {
    explicit Pass(std::uint64_t n) : runs(n) {
        for (auto& r : runs) r = 0;
    }
    std::atomic<std::uint64_t> next{0};
    std::vector<std::atomic<int>> runs;
    std::mutex mutex;
    std::set<std::thread::id> threads;

    void worker() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        for (;;) {
            const std::uint64_t k = next.fetch_add(1);
            if (k >= runs.size()) return;
            runs[k].fetch_add(1);
        }
    }
    bool each_item_once() const {
        for (const auto& r : runs)
            if (r.load() != 1) return false;
        return true;
    }
};

TEST(RunWorkersGuarded, OneOrFewerRunnersStayOnTheCallingThread) {
    for (int n : {1, 0, -3}) {
        Pass pass(50);
        run_workers_guarded(n, [&] { pass.worker(); });
        EXPECT_TRUE(pass.each_item_once());
        ASSERT_EQ(pass.threads.size(), 1u);
        EXPECT_EQ(*pass.threads.begin(), std::this_thread::get_id());
        // An error of the only runner still reaches the caller.
        EXPECT_THROW(run_workers_guarded(n, [] { throw std::runtime_error("x"); }), std::runtime_error);
    }
}

TEST(RunWorkersGuarded, EveryItemOnceOnSeveralThreads) {
    Pass pass(20000);
    run_workers_guarded(4, [&] { pass.worker(); });
    EXPECT_TRUE(pass.each_item_once());
    EXPECT_GE(pass.threads.size(), 1u);
    EXPECT_LE(pass.threads.size(), 4u);
}

TEST(RunWorkersGuarded, ExactlyOneOfTwoErrorsReachesTheCaller) {
    std::atomic<int> arrivals{0};
    try {
        run_workers_guarded(2, [&] {
            const int me = arrivals.fetch_add(1);
            // Both runners throw, each its own type.
            if (me == 0) throw std::invalid_argument("first");
            throw std::out_of_range("second");
        });
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "first");
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "second");
    }
    EXPECT_EQ(arrivals.load(), 2);
}

TEST(RunWorkersGuarded, CallerErrorWaitsForTheOthersToFinish) {
    Pass pass(5000);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> others_done{false};
    EXPECT_THROW(run_workers_guarded(3,
                                     [&] {
                                         if (std::this_thread::get_id() == caller)
                                             throw std::runtime_error("caller");
                                         pass.worker();
                                         others_done = true;
                                     }),
                 std::runtime_error);
    // The rethrow came after the join: the started threads drained the items.
    if (!pass.threads.empty()) {
        EXPECT_TRUE(others_done.load());
        EXPECT_TRUE(pass.each_item_once());
    }
}

// Refuses to start a thread after `allowed` successful starts.
struct RefusingStarter {
    int allowed;
    int* started;
    template <class Body>
    std::thread operator()(Body&& body) const {
        if (*started >= allowed)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        ++*started;
        return std::thread(std::forward<Body>(body));
    }
};

TEST(RunWorkersGuarded, RefusedThreadStartStillCompletesThePass) {
    for (int allowed : {0, 1, 2}) {
        Pass pass(10000);
        int started = 0;
        run_workers_guarded_with(6, [&] { pass.worker(); }, RefusingStarter{allowed, &started});
        EXPECT_EQ(started, allowed);
        EXPECT_TRUE(pass.each_item_once()) << allowed;
        EXPECT_LE(pass.threads.size(), static_cast<std::size_t>(allowed + 1));
    }
}

TEST(RunWorkersGuarded, RefusedThreadStartKeepsTheFirstError) {
    int started = 0;
    EXPECT_THROW(run_workers_guarded_with(
                     4, [] { throw std::domain_error("d"); }, RefusingStarter{1, &started}),
                 std::domain_error);
    EXPECT_EQ(started, 1);
}

// The refusal kept is the lowest pair's, in whatever order they come.
TEST(PairRefusals, KeepTheLowestPairWhateverTheOrder) {
    PairRefusals r;
    EXPECT_EQ(r.lowest(), PairRefusals::kNone);
    EXPECT_FALSE(r.leaves_out(std::uint64_t{1} << 40));
    r.rethrow_lowest();  // nothing refused: no error
    for (const std::uint64_t k : {7u, 3u, 9u, 3u, 5u}) {
        EXPECT_FALSE(r.attempt(k, [k] { throw std::domain_error("pair " + std::to_string(k)); }));
    }
    EXPECT_TRUE(r.attempt(std::uint64_t{1}, [] {}));
    EXPECT_EQ(r.lowest(), 3u);
    EXPECT_TRUE(r.leaves_out(std::uint64_t{4}));
    EXPECT_FALSE(r.leaves_out(std::uint64_t{3}));
    EXPECT_FALSE(r.leaves_out(std::uint64_t{2}));
    try {
        r.rethrow_lowest();
        FAIL() << "no exception";
    } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), "pair 3");
    }
}

TEST(PairRefusals, AnIndexGivenByACallableIsAskedOnlyOnARefusal) {
    PairRefusals r;
    int asked = 0;
    auto low = [&asked] {
        ++asked;
        return std::uint64_t{4};
    };
    EXPECT_TRUE(r.attempt(low, [] {}));
    EXPECT_FALSE(r.leaves_out(low));  // nothing refused yet: not asked
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(r.attempt(low, [] { throw std::invalid_argument("group"); }));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(r.lowest(), 4u);
    EXPECT_FALSE(r.leaves_out(low));
    int ran = 0;
    r.attempt_if_needed(std::uint64_t{5}, [&ran] { ++ran; });
    r.attempt_if_needed(std::uint64_t{4}, [&ran] { ++ran; });
    EXPECT_EQ(ran, 1);
    // A failure that belongs to no pair ranks after every pair.
    EXPECT_FALSE(r.attempt(PairRefusals::kAfterEveryPair, [] { throw std::runtime_error("pass"); }));
    EXPECT_THROW(r.rethrow_lowest(), std::invalid_argument);
}

TEST(PairRefusals, MemoryExhaustionIsNoRefusal) {
    PairRefusals r;
    EXPECT_THROW(r.attempt(std::uint64_t{0}, [] { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_EQ(r.lowest(), PairRefusals::kNone);
}

// Every item refused, the items handed out from the highest pair down: the
// lowest pair is reported on every run and every thread count.
TEST(PairRefusals, ClaimedItemsReportTheLowestPairOnAnyThreadCount) {
    constexpr std::uint64_t n = 2000;
    for (int threads : {1, 2, 4, 8}) {
        for (int rep = 0; rep < 10; ++rep) {
            std::atomic<std::uint64_t> next{0};
            PairRefusals r;
            try {
                run_pair_workers(threads, r, [&] {
                    claim_items(
                        next, n, r, [&](std::uint64_t k) { return n - 1 - k; },
                        [&](std::uint64_t k) { throw std::domain_error(std::to_string(n - 1 - k)); });
                });
                FAIL() << "no exception";
            } catch (const std::domain_error& e) {
                EXPECT_STREQ(e.what(), "0") << threads;
            }
        }
    }
}

TEST(PairRefusals, ClaimsInPairOrderStopAtTheFirstRefusal) {
    std::atomic<std::uint64_t> next{0};
    PairRefusals r;
    std::vector<std::uint64_t> ran;
    claim_pairs_in_order(next, 10, r, [&](std::uint64_t i) {
        ran.push_back(i);
        if (i == 3) throw std::invalid_argument("3");
    });
    EXPECT_EQ(ran, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(next.load(), 4u);  // nothing claimed past the refusal
    EXPECT_EQ(r.lowest(), 3u);
}

// Items whose pairs all lie above the lowest refusal are left out; the
// others still run, in any order.
TEST(PairRefusals, ItemsAboveTheLowestRefusalAreLeftOut) {
    std::atomic<std::uint64_t> next{0};
    PairRefusals r;
    const std::vector<std::uint64_t> pair_of = {6, 2, 9, 4, 1, 7};
    std::vector<std::uint64_t> ran;
    claim_items(
        next, pair_of.size(), r, [&](std::uint64_t k) { return pair_of[k]; },
        [&](std::uint64_t k) {
            ran.push_back(pair_of[k]);
            if (pair_of[k] == 2 || pair_of[k] == 1) throw std::domain_error("refused");
        });
    EXPECT_EQ(ran, (std::vector<std::uint64_t>{6, 2, 1}));
    EXPECT_EQ(r.lowest(), 1u);
}

// An error that left a runner may have kept pairs from being tried: it is
// reported, not a refusal that may not be the lowest.
TEST(PairRefusals, AnErrorThatLeftARunnerComesFirst) {
    PairRefusals r;
    EXPECT_THROW(run_pair_workers(1, r,
                                  [&] {
                                      r.attempt(std::uint64_t{0}, [] { throw std::domain_error("0"); });
                                      throw std::bad_alloc();
                                  }),
                 std::bad_alloc);
}

TEST(PassThreads, CapsAtItemsThreadsAndTwoToTheThirty) {
    EXPECT_EQ(pass_threads(8, 3), 3);
    EXPECT_EQ(pass_threads(2, 100), 2);
    EXPECT_EQ(pass_threads(8, 0), 1);
    EXPECT_EQ(pass_threads(0, 100), 1);
    EXPECT_EQ(pass_threads(-5, 100), 1);
    EXPECT_EQ(pass_threads(2147483647, std::uint64_t{1} << 40), 1 << 30);
    EXPECT_EQ(pass_threads(2147483647, 4294967295u), 1 << 30);
}

// A throwaway sysfs-like tree: cpuN/topology/{physical_package_id,core_id}.
class FakeTopology : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ulmora_topo_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    void cpu(int c, const char* package, const char* core) {
        const std::filesystem::path dir = root / ("cpu" + std::to_string(c)) / "topology";
        std::filesystem::create_directories(dir);
        if (package) std::ofstream(dir / "physical_package_id") << package;
        if (core) std::ofstream(dir / "core_id") << core;
    }
    int count(const std::vector<int>& cpus) { return count_physical_cores(cpus, root.string()); }

    std::filesystem::path root;
};

TEST_F(FakeTopology, SiblingsOfOneCoreCountOnce) {
    cpu(0, "0\n", "0\n");
    cpu(1, "0\n", "0\n");
    EXPECT_EQ(count({0, 1}), 1);
}

TEST_F(FakeTopology, OneCoreIdOnTwoPackagesIsTwoCores) {
    cpu(0, "0", "0");
    cpu(1, "1", "0");
    EXPECT_EQ(count({0, 1}), 2);
}

TEST_F(FakeTopology, OnlyTheListedCpusCount) {
    for (int c = 0; c < 8; ++c) cpu(c, "0", std::to_string(c).c_str());
    EXPECT_EQ(count({4, 5, 6, 7}), 4);
    EXPECT_EQ(count({}), 0);
}

TEST_F(FakeTopology, UnreadableFilesSkipTheirCpu) {
    cpu(0, "-1", "-1");           // negative values count like any other
    cpu(1, "4294967296", "1");    // out of int32: skipped
    cpu(2, "", "2");              // empty: skipped
    cpu(3, "  7 trailing", "3x"); // leading blanks, text after the number: fine
    cpu(4, "0", nullptr);         // core_id missing: skipped
    cpu(5, "abc", "5");           // no number: skipped
    EXPECT_EQ(count({0, 1, 2, 3, 4, 5, 6}), 2);  // cpu6 has no directory at all
}

TEST(DefaultThreadCount, AtLeastOneAndStable) {
    const std::int32_t first = default_thread_count();
    EXPECT_GE(first, 1);
    EXPECT_EQ(default_thread_count(), first);
    // Never more than the CPUs this process may use.
    const std::vector<int> cpus = allowed_cpus();
    if (!cpus.empty()) {
        EXPECT_LE(first, static_cast<std::int32_t>(cpus.size()));
    }
}

TEST(AllowedCpus, IncreasingAndWithinTheMask) {
    const std::vector<int> cpus = allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    for (std::size_t k = 1; k < cpus.size(); ++k) EXPECT_LT(cpus[k - 1], cpus[k]);
    EXPECT_GE(cpus.front(), 0);
    EXPECT_LT(cpus.back(), 1024);
}

}  // namespace
}  // namespace ulmora

namespace ulmora {
namespace {

// A hook that raises on its `after`-th call and records every thread that
// called it; installed for one test.
struct HookLog {
    static inline std::mutex mutex;
    static inline std::set<std::thread::id> threads;
    static inline std::atomic<int> calls{0};
    static inline int after = 0;

    static void hook() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        if (calls.fetch_add(1) + 1 >= after) throw Interrupted();
    }
};

struct InstalledHook {
    explicit InstalledHook(int after) {
        HookLog::threads.clear();
        HookLog::calls = 0;
        HookLog::after = after;
        set_interrupt_hook(&HookLog::hook);
    }
    ~InstalledHook() { set_interrupt_hook(nullptr); }
};

TEST(Interrupts, OnlyTheCallingThreadAsksAndEveryRunnerStops) {
    for (int threads : {1, 4}) {
        InstalledHook installed(50);
        constexpr std::uint64_t n = 1u << 20;
        std::atomic<std::uint64_t> next{0};
        std::atomic<std::uint64_t> done{0};
        PairRefusals refusals;
        EXPECT_THROW(run_pair_workers(threads, refusals, [&] {
                         claim_pairs_in_order(next, n, refusals, [&](std::uint64_t) {
                             done.fetch_add(1);
                             std::this_thread::sleep_for(std::chrono::microseconds(20));
                         });
                     }),
                     Interrupted);
        ASSERT_EQ(HookLog::threads.size(), 1u);
        EXPECT_EQ(*HookLog::threads.begin(), std::this_thread::get_id());
        EXPECT_EQ(HookLog::calls.load(), 50);
        // Nobody went on with the pass once the interrupt came.
        EXPECT_LT(done.load(), n / 4);
        // The interrupt is no refusal of a pair.
        EXPECT_EQ(refusals.lowest(), PairRefusals::kNone);
    }
}

TEST(Interrupts, ComeBeforeAnyOtherErrorOfThePass) {
    InstalledHook installed(3);
    std::atomic<std::uint64_t> next{0};
    PairRefusals refusals;
    EXPECT_THROW(run_pair_workers(2, refusals, [&] {
                     claim_items(
                         next, 1000, refusals, [](std::uint64_t k) { return k; },
                         [&](std::uint64_t k) {
                             if (k == 0) throw std::runtime_error("refused");
                             std::this_thread::sleep_for(std::chrono::microseconds(50));
                         });
                 }),
                 Interrupted);
}

TEST(Interrupts, TheCallingThreadAsksWhileItWaitsForTheOthers) {
    InstalledHook installed(2);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> others_stopped{false};
    EXPECT_THROW(run_workers_guarded(2,
                                     [&] {
                                         // The caller's share is empty; the other runner's
                                         // never ends but at an interrupt.
                                         if (std::this_thread::get_id() == caller) return;
                                         try {
                                             for (;;) {
                                                 interruption_point();
                                                 std::this_thread::sleep_for(
                                                     std::chrono::milliseconds(1));
                                             }
                                         } catch (const Interrupted&) {
                                             others_stopped = true;
                                             throw;
                                         }
                                     }),
                 Interrupted);
    EXPECT_TRUE(others_stopped.load());
    ASSERT_EQ(HookLog::threads.size(), 1u);
    EXPECT_EQ(*HookLog::threads.begin(), caller);
}

TEST(Interrupts, ALongRowLoopLooksEveryFewMillionCells) {
    InstalledHook installed(3);
    // The first look comes with the count, then one each time it runs out.
    EXPECT_EQ(rows_until_poll(1000), 4194);
    EXPECT_EQ(rows_until_poll(std::int64_t{1} << 30), 1);
    EXPECT_THROW(rows_until_poll(0), Interrupted);
    set_interrupt_hook(nullptr);
    // Without a hook nothing stops, outside a pass as in one. A row counts
    // as 16 cells at the least, however narrow.
    EXPECT_EQ(rows_until_poll(0), 262144);
    EXPECT_EQ(rows_until_poll(1), 262144);
    EXPECT_EQ(rows_until_poll(16), 262144);
    EXPECT_EQ(rows_until_poll(17), 246723);
    EXPECT_NO_THROW(run_workers_guarded(3, [] { interruption_point(); }));
}

// A hook whose first run looks again inside itself (a handler's own call)
// and whose second raises; each records the runs it sees in progress, and
// the first also those another thread sees meanwhile.
struct NestingHook {
    static inline std::vector<int> seen;
    static inline int elsewhere = -1;

    static void hook() {
        seen.push_back(interrupt_hook_runs());
        if (seen.size() == 1) {
            std::thread([] { elsewhere = interrupt_hook_runs(); }).join();
            interruption_point();
        }
        if (seen.size() == 2) throw Interrupted();
    }
};

TEST(Interrupts, TheHookRunsInProgressAreCountedOnTheirThreadAlone) {
    NestingHook::seen.clear();
    set_interrupt_hook(&NestingHook::hook);
    EXPECT_EQ(interrupt_hook_runs(), 0);
    EXPECT_THROW(interruption_point(), Interrupted);
    set_interrupt_hook(nullptr);
    EXPECT_EQ(NestingHook::seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(NestingHook::elsewhere, 0);
    // The exception left both runs, and both ended.
    EXPECT_EQ(interrupt_hook_runs(), 0);
}

}  // namespace
}  // namespace ulmora
