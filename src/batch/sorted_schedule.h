// The cost-sorted schedule of the full-DP pass: pairs sorted by estimated
// cost, the cheapest held back as a reserve, the rest cut into one chunk of
// about equal cost per thread. Each thread runs its own chunk from the most
// expensive pair down, so its DP buffers reach their size on its first pair
// and are reused for the rest; then it helps with the reserve and with
// chunks nobody has started. The schedule decides only who runs a pair and
// when, never a result.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "batch/batch_settings.h"
#include "batch/workers.h"

namespace ulmora {

// One thread's timing record of a sorted run: seven 8-byte fields, in this
// order. Durations are steady-clock nanoseconds divided by 1e9.
struct ProfileRecord {
    double chunk_s = 0.0;        // Work ready -> end of the first chunk
    double reserve_s = 0.0;      // end of the first chunk -> end of the last task
    double chunk_cells = 0.0;    // summed costs of the chunk tasks run
    double reserve_cells = 0.0;  // summed costs of the reserve tasks run
    std::int64_t chunk_tasks = 0;
    std::int64_t reserve_tasks = 0;
    double finish_s = 0.0;  // pass start -> end of the last task
};

static_assert(sizeof(ProfileRecord) == 7 * 8, "seven 8-byte fields");

// Ascending cost with NaN after every number (and NaNs equivalent to each
// other): a strict weak order on any doubles, equal to `<` between numbers.
// A plain `<` is no order once costs hold NaN (an infinite long_cost_ratio
// makes 0 * inf), and std::sort with it may run past the array.
inline bool cost_before(double a, double b) {
    if (std::isnan(b)) return !std::isnan(a);
    return a < b;
}

// The estimated cost of a pair with len_a + 1 rows and len_b + 1 columns of
// cells: the cell count, raised for long pairs (effective length sqrt(cells)
// between weight_lo and weight_hi, linearly up to long_cost_ratio times)
// when the weighting is on.
inline double sorted_pair_cost(std::uint64_t rows, std::uint64_t cols, const BatchSettings& s) {
    double c = static_cast<double>(rows) * static_cast<double>(cols);
    if (1.0 >= s.long_cost_ratio || s.weight_lo >= s.weight_hi) return c;
    const double e = std::sqrt(c);
    double g = (e - s.weight_lo) / (s.weight_hi - s.weight_lo);
    if (g < 0) g = 0;
    if (1 < g) g = 1;
    const double scale = g * (s.long_cost_ratio - 1);
    c = c * (scale + 1);
    return c;
}

// Where each pair of a sorted run goes. order[0..reserve) is the reserve
// (cheapest first); chunk c is order[bounds[c]..bounds[c+1]).
struct SortedPlan {
    std::vector<std::uint64_t> order;
    std::uint64_t reserve = 0;
    std::vector<std::uint64_t> bounds;  // m + 1 positions
};

// The plan for `costs` cut into m chunks with a reserve of about
// reserve_frac (clamped to [0, 0.5]) of the total cost, never leaving fewer
// than m pairs outside it. m >= 1.
inline SortedPlan plan_sorted(const std::vector<double>& costs, std::int32_t m,
                              double reserve_frac) {
    const std::uint64_t n = costs.size();
    const std::uint64_t chunks = static_cast<std::uint64_t>(m);
    SortedPlan plan;
    plan.order.resize(n);
    std::iota(plan.order.begin(), plan.order.end(), std::uint64_t{0});
    std::sort(plan.order.begin(), plan.order.end(), [&costs](std::uint64_t a, std::uint64_t b) {
        return cost_before(costs[a], costs[b]);
    });
    double total = 0.0;
    for (const double c : costs) total = total + c;  // pair order, not sorted order

    double f = reserve_frac;
    if (f < 0) f = 0;
    if (0.5 < f) f = 0.5;
    const double target = f * total;
    // NaN fractions and totals compare false and leave the reserve empty.
    std::uint64_t r = 0;
    double held = 0.0;
    while (target > held && r + chunks < n) {
        held = held + costs[plan.order[r]];
        ++r;
    }
    plan.reserve = r;

    double rest = 0.0;
    for (std::uint64_t k = r; k < n; ++k) rest = rest + costs[plan.order[k]];

    plan.bounds.assign(chunks + 1, r);
    std::uint64_t c = 1;
    double running = 0.0;
    // At most one bound per task: a task that carries the running sum past
    // several shares closes one chunk; the next share waits for the next task.
    for (std::uint64_t k = r; k < n && c < chunks;) {
        running = running + costs[plan.order[k]];
        ++k;
        if (running >= (static_cast<double>(c) * rest) / static_cast<double>(chunks)) {
            plan.bounds[c] = k;
            ++c;
        }
    }
    for (; c <= chunks; ++c) plan.bounds[c] = n;
    return plan;
}

inline std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs fn(pair, work) once per pair of `plan` on p runners, each building
// its own Work from `engine` (`Work(engine)`) before its first task. With
// `profile`, records (already m zeroed entries) receives the record of each
// runner whose first claim was a chunk, at that chunk's index. A task that
// throws ends its runner; the untried rest of a chunk it held is run by
// nobody. Rethrows the first error after the join.
template <class Work, class Engine, class F>
void run_sorted_workers(const Engine& engine, const std::vector<double>& costs,
                        const SortedPlan& plan, std::int32_t m, std::int32_t p, bool profile,
                        std::vector<ProfileRecord>& records, F& fn) {
    const std::uint64_t reserve = plan.reserve;
    std::atomic<std::int32_t> next_chunk{0};
    std::atomic<std::uint64_t> next_reserve{0};
    const std::int64_t t0 = steady_now_ns();
    run_workers_guarded(p, [&] {
        const std::int32_t first = next_chunk.fetch_add(1);
        Work work(engine);
        const std::int64_t t_start = steady_now_ns();
        ProfileRecord rec;
        auto run_chunk = [&](std::int32_t c) {
            const std::uint64_t lo = plan.bounds[static_cast<std::size_t>(c)];
            for (std::uint64_t k = plan.bounds[static_cast<std::size_t>(c) + 1]; k > lo;) {
                --k;
                const std::uint64_t pair = plan.order[k];
                fn(pair, work);
                if (profile) {
                    rec.chunk_cells = rec.chunk_cells + costs[pair];
                    ++rec.chunk_tasks;
                }
            }
        };
        if (first < m) run_chunk(first);
        const std::int64_t t_mid = steady_now_ns();
        for (;;) {
            const std::uint64_t r = next_reserve.fetch_add(1);
            if (r >= reserve) break;
            const std::uint64_t pair = plan.order[reserve - 1 - r];
            fn(pair, work);
            if (profile) {
                rec.reserve_cells = rec.reserve_cells + costs[pair];
                ++rec.reserve_tasks;
            }
        }
        for (;;) {
            const std::int32_t c = next_chunk.fetch_add(1);
            if (c >= m) break;
            run_chunk(c);
        }
        const std::int64_t t_end = steady_now_ns();
        if (profile && first >= 0 && static_cast<std::uint64_t>(first) < records.size()) {
            rec.chunk_s = static_cast<double>(t_mid - t_start) / 1e9;
            rec.reserve_s = static_cast<double>(t_end - t_mid) / 1e9;
            rec.finish_s = static_cast<double>(t_end - t0) / 1e9;
            records[static_cast<std::size_t>(first)] = rec;
        }
    });
}

}  // namespace ulmora
