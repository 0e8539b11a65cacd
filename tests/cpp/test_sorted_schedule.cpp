// The sorted schedule: the cost model, the plan (order, reserve, chunk
// bounds) on the worked examples, the hand-out order of the runners and their
// profile records, and whole passes that equal the dynamic schedule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_engine.h"
#include "batch/sorted_schedule.h"
#include "test_support.h"

namespace ulmora {
namespace {

using U64s = std::vector<std::uint64_t>;
using Vec = std::vector<double>;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The costs of the plan's positions, in order.
Vec costs_in_order(const SortedPlan& p, const Vec& costs) {
    Vec out;
    for (const std::uint64_t i : p.order) out.push_back(costs[i]);
    return out;
}

TEST(SortedPlan, WorkedExamples) {
    struct Case {
        Vec costs;
        std::int32_t m;
        double reserve_frac;
        std::uint64_t reserve;
        U64s bounds;
    };
    Vec one_to_ten;
    for (int k = 1; k <= 10; ++k) one_to_ten.push_back(k);
    for (const Case& c : std::vector<Case>{
             {{7.0}, 1, 0.0, 0, {0, 1}},                     // one pair
             {{7.0}, 1, 0.5, 0, {0, 1}},                     // R + m < n fails at once
             {{1, 2, 3, 4}, 4, 0.0, 0, {0, 2, 3, 4, 4}},     // one chunk stays empty
             {{1, 1, 1, 100}, 4, 0.0, 0, {0, 4, 4, 4, 4}},   // the share is reached at the end
             {one_to_ten, 2, 0.3, 6, {6, 9, 10}},           // reserve 1..6, chunks {7,8,9} {10}
             {one_to_ten, 2, -3.0, 0, {0, 7, 10}},          // negative: no reserve
             {one_to_ten, 2, kNaN, 0, {0, 7, 10}},          // NaN: no reserve
             {one_to_ten, 2, 0.9, 7, {7, 9, 10}},           // as 0.5: held 28 >= 27.5
             {{5, 1, 4, 2, 3}, 3, 0.0, 0, {0, 3, 4, 5}},
         }) {
        const SortedPlan p = plan_sorted(c.costs, c.m, c.reserve_frac);
        EXPECT_EQ(p.reserve, c.reserve);
        EXPECT_EQ(p.bounds, c.bounds);
        Vec sorted = c.costs;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(costs_in_order(p, c.costs), sorted);
    }
    // 0.9 plans as 0.5 does.
    const SortedPlan a = plan_sorted(one_to_ten, 2, 0.9), b = plan_sorted(one_to_ten, 2, 0.5);
    EXPECT_EQ(a.reserve, b.reserve);
    EXPECT_EQ(a.bounds, b.bounds);
}

TEST(SortedPlan, NaNCostsSortLastAndEveryPairStaysPlanned) {
    // cost_before is `<` between numbers and puts NaN after all of them.
    const Vec values = {-kInf, -1.0, -0.0, 0.0, 2.5, kInf, kNaN};
    for (double x : values)
        for (double y : values) {
            const bool nx = std::isnan(x), ny = std::isnan(y);
            const bool want = (!nx && !ny) ? x < y : (!nx && ny);
            EXPECT_EQ(cost_before(x, y), want) << x << " " << y;
        }
    // An infinite ratio makes every short pair NaN (0 * inf) and every long
    // one infinite: large arrays of both, which a comparator that is no
    // strict weak order can send past the array's end.
    std::mt19937 rng(5);
    Vec costs(5000);
    for (double& c : costs) {
        const unsigned r = rng() % 3;
        c = r == 0 ? kNaN : r == 1 ? kInf : double(rng() % 100);
    }
    for (std::int32_t m : {1, 3, 8}) {
        const SortedPlan p = plan_sorted(costs, m, 0.25);
        U64s seen = p.order;
        std::sort(seen.begin(), seen.end());
        for (std::uint64_t k = 0; k < seen.size(); ++k) ASSERT_EQ(seen[k], k);
        const Vec in_order = costs_in_order(p, costs);
        const auto first_nan =
            std::find_if(in_order.begin(), in_order.end(), [](double c) { return std::isnan(c); });
        EXPECT_TRUE(std::is_sorted(in_order.begin(), first_nan));
        EXPECT_TRUE(std::all_of(first_nan, in_order.end(), [](double c) { return std::isnan(c); }));
        // The NaN total leaves no reserve and no share is ever reached.
        EXPECT_EQ(p.reserve, 0u);
        U64s want(static_cast<std::size_t>(m) + 1, costs.size());
        want[0] = 0;
        EXPECT_EQ(p.bounds, want);
    }
}

TEST(SortedCost, CellsWeightedBetweenTheEffectiveLengths) {
    BatchSettings s;
    EXPECT_EQ(sorted_pair_cost(3001, 3001, s), 3001.0 * 3001.0);  // ratio 1.0: off
    s.long_cost_ratio = 2.0;
    EXPECT_EQ(sorted_pair_cost(500, 500, s), 250000.0);      // sqrt 500: g = 0
    EXPECT_EQ(sorted_pair_cost(1100, 1100, s), 1.5 * 1100.0 * 1100.0);  // halfway
    EXPECT_EQ(sorted_pair_cost(1700, 1700, s), 2.0 * 1700.0 * 1700.0);
    EXPECT_EQ(sorted_pair_cost(4000, 9000, s), 2.0 * 4000.0 * 9000.0);  // saturated
    EXPECT_EQ(sorted_pair_cost(1, 1, s), 1.0);
    s.weight_lo = 1700.0;
    s.weight_hi = 500.0;
    EXPECT_EQ(sorted_pair_cost(1100, 1100, s), 1100.0 * 1100.0);  // lo >= hi: off
    s.weight_lo = 500.0;
    s.weight_hi = 1700.0;
    s.long_cost_ratio = 0.5;
    EXPECT_EQ(sorted_pair_cost(1100, 1100, s), 1100.0 * 1100.0);  // ratio <= 1: off
    s.long_cost_ratio = kInf;
    EXPECT_TRUE(std::isnan(sorted_pair_cost(10, 10, s)));  // g = 0: 0 * inf
    EXPECT_EQ(sorted_pair_cost(1100, 1100, s), kInf);
}

// A Work that only counts how often it was built.
struct CountingWork {
    explicit CountingWork(const int& fail) {
        if (fail) throw std::runtime_error("no work");
    }
};

struct Runner {
    Vec costs;
    SortedPlan plan;
    std::vector<ProfileRecord> records;
    std::vector<double> calls;  // the cost of each call, in call order

    Runner(Vec c, std::int32_t m, double frac) : costs(std::move(c)), plan(plan_sorted(costs, m, frac)) {
        records.assign(static_cast<std::size_t>(m), ProfileRecord{});
    }
    void run(std::int32_t m, std::int32_t p, int fail_work = 0, double fail_at = -1) {
        std::mutex mutex;
        auto fn = [&](std::uint64_t pair, CountingWork&) {
            if (costs[pair] == fail_at) throw std::invalid_argument("task");
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(costs[pair]);
        };
        run_sorted_workers<CountingWork>(fail_work, costs, plan, m, p, true, records, fn);
    }
};

TEST(SortedRunners, ChunkDownwardsThenReserveThenStolenChunks) {
    Vec one_to_ten;
    for (int k = 1; k <= 10; ++k) one_to_ten.push_back(k);
    std::shuffle(one_to_ten.begin(), one_to_ten.end(), std::mt19937(9));
    // One runner for two chunks: its own chunk 0, the reserve from its most
    // expensive pair down, then chunk 1 stolen.
    Runner r(one_to_ten, 2, 0.3);
    r.run(2, 1);
    EXPECT_EQ(r.calls, (Vec{9, 8, 7, 6, 5, 4, 3, 2, 1, 10}));
    const ProfileRecord& rec = r.records[0];
    EXPECT_EQ(rec.chunk_tasks, 4);
    EXPECT_EQ(rec.chunk_cells, 34.0);
    EXPECT_EQ(rec.reserve_tasks, 6);
    EXPECT_EQ(rec.reserve_cells, 21.0);
    EXPECT_GE(rec.chunk_s, 0.0);
    EXPECT_GE(rec.reserve_s, 0.0);
    EXPECT_GE(rec.finish_s, rec.chunk_s + rec.reserve_s - 1e-3);
    // Nobody's first claim was chunk 1: its record stays zero.
    EXPECT_EQ(r.records[1].chunk_tasks, 0);
    EXPECT_EQ(r.records[1].finish_s, 0.0);

    // Two runners: every pair exactly once, and the records add up.
    for (int rep = 0; rep < 20; ++rep) {
        Runner two(one_to_ten, 2, 0.3);
        two.run(2, 2);
        Vec got = two.calls;
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (Vec{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
        EXPECT_EQ(two.records[0].chunk_tasks + two.records[1].chunk_tasks, 4);
        EXPECT_EQ(two.records[0].reserve_tasks + two.records[1].reserve_tasks, 6);
    }
}

TEST(SortedRunners, AFailureAbandonsTheRestOfTheChunkAndWritesNoRecord) {
    Vec one_to_ten;
    for (int k = 1; k <= 10; ++k) one_to_ten.push_back(k);
    Runner r(one_to_ten, 2, 0.3);
    EXPECT_THROW(r.run(2, 1, 0, 8.0), std::invalid_argument);
    EXPECT_EQ(r.calls, Vec{9});
    EXPECT_EQ(r.records[0].chunk_tasks, 0);
    EXPECT_EQ(r.records[0].finish_s, 0.0);
    // Two runners: whoever holds chunk 0 fails at its second pair and leaves
    // 7 untried; the other runs chunk 1 and the whole reserve.
    Runner two(one_to_ten, 2, 0.3);
    EXPECT_THROW(two.run(2, 2, 0, 8.0), std::invalid_argument);
    Vec got = two.calls;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Vec{1, 2, 3, 4, 5, 6, 9, 10}));
    // A runner whose Work cannot be built runs nothing of what it claimed.
    Runner none(one_to_ten, 2, 0.3);
    EXPECT_THROW(none.run(2, 1, 1), std::runtime_error);
    EXPECT_TRUE(none.calls.empty());
}

// ---------------------------------------------------------------------------
// Whole passes

using Affine = BatchEngine<double, GapModel::Affine, AlignMode::Global>;
using LinearLocalF = BatchEngine<float, GapModel::Linear, AlignMode::Local>;

template <class E>
E skewed_engine(std::int32_t grad_mode, std::int32_t threads, bool sorted, std::uint64_t seed) {
    BatchSettings s;
    s.n_threads = threads;
    s.fill_interpair = 0;
    s.schedule_sorted = sorted ? 1 : 0;
    s.profile = 1;
    s.reserve_frac = 0.2;
    s.long_cost_ratio = 3.0;
    s.weight_lo = 10.0;
    s.weight_hi = 200.0;
    E e(grad_mode, s);
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    std::vector<std::string> a, b;
    for (int k = 0; k < 60; ++k) {
        const std::size_t la = k % 17 == 0 ? 300 + rng() % 200 : rng() % 30;
        const std::size_t lb = k % 17 == 0 ? 300 + rng() % 200 : rng() % 30;
        std::string x(la, 'A'), y(lb, 'A');
        for (char& c : x) c = "ACGT"[rng() % 4];
        for (char& c : y) c = "ACGT"[rng() % 4];
        a.push_back(x);
        b.push_back(y);
    }
    AlignParams p(Alphabet::get("ACGT"));
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) p.matrix[x * 4 + y] = x == y ? 2.0 : -1.0;
    p.gap_open_a = 3;
    p.gap_extend_a = 1;
    p.gap_open_b = 2;
    p.gap_extend_b = 1;
    e.add_many(std::vector<std::string_view>(a.begin(), a.end()),
               std::vector<std::string_view>(b.begin(), b.end()), p, IsaLevel::Auto);
    return e;
}

TEST(SortedPass, EqualsTheDynamicScheduleAndKeepsOneRecordPerChunk) {
    for (const std::int32_t grad_mode : {0, 1, 2}) {
        Affine want = skewed_engine<Affine>(grad_mode, 1, false, 3);
        want.score_and_grad_with_dp(true);
        EXPECT_TRUE(want.profile_records_.empty());  // the dynamic schedule keeps none
        for (const std::int32_t threads : {1, 2, 3, 8}) {
            Affine e = skewed_engine<Affine>(grad_mode, threads, true, 3);
            e.score_and_grad_with_dp(true);
            EXPECT_EQ(plain(e.scores_), plain(want.scores_));
            EXPECT_EQ(plain(e.status_), plain(want.status_));
            EXPECT_EQ(plain(e.guides_), plain(want.guides_));
            EXPECT_EQ(plain(e.grad_rows_), plain(want.grad_rows_));
            EXPECT_EQ(e.path_runs_, want.path_runs_);
            ASSERT_EQ(e.profile_records_.size(), static_cast<std::size_t>(threads));
            std::int64_t tasks = 0;
            for (const ProfileRecord& r : e.profile_records_) tasks += r.chunk_tasks + r.reserve_tasks;
            EXPECT_EQ(tasks, 60);
            // Profile off: the next sorted pass leaves the records as they are.
            const std::vector<ProfileRecord> kept = e.profile_records_;
            e.settings_.profile = 0;
            e.score_and_grad_with_dp(false);
            ASSERT_EQ(e.profile_records_.size(), kept.size());
            EXPECT_EQ(e.profile_records_[0].finish_s, kept[0].finish_s);
        }
    }
    // Float linear local, with an infinite ratio: NaN and infinite costs.
    LinearLocalF want = skewed_engine<LinearLocalF>(1, 1, false, 4);
    want.score_and_grad_with_dp(false);
    for (const std::int32_t threads : {2, 8}) {
        LinearLocalF e = skewed_engine<LinearLocalF>(1, threads, true, 4);
        e.settings_.long_cost_ratio = kInf;
        e.score_and_grad_with_dp(false);
        EXPECT_EQ(plain(e.scores_), plain(want.scores_));
        EXPECT_EQ(plain(e.grad_rows_), plain(want.grad_rows_));
        EXPECT_EQ(plain(e.guides_), plain(want.guides_));
    }
}

}  // namespace
}  // namespace ulmora
