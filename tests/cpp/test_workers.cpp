#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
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
