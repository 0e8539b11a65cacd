// The lowest soft temperature at which the log-space pass keeps a pair's
// expected counts. Included by dp/soft.cpp only, which judges every log pass
// and every scaled refusal that would send a pair to it by this one rule.
//
// The log pass runs on the costs divided by T, and rounds at 2^-53 of the
// values it adds: each step's cost s/T, and each cell it writes. Its soft
// score keeps the relative precision of the best score however small T is
// (T*log Z tends to the best score, and the roundings are 2^-53 of it), but
// its counts are exp(forward + step + backward - log Z), whose exponent
// loses what every step of the paths rounds:
// - the costs: up to 2^-53 S/T a step (S the largest finite |cost| of a
//   step), over the up to m + n steps of a path. A repeated step rounds
//   alike every time, so these add up along the path;
// - the cells: a global pass keeps its cells near zero along the path (the
//   cost shift of dp/soft_log.cpp), but a local pass's cells grow along an
//   alignment to its score divided by T, and each step rounds at that size;
//   these roundings vary from cell to cell and grow as the square root of the
//   steps: sqrt(m + n) 2^-53 B/T, B the pair's best local score.
// The pass keeps a pair where the two together stay within 2^-20 of the
// count, that is at T >= (m + n) S 2^-33 + sqrt(m + n) B 2^-33 (measured
// against exact averages over the co-optimal alignments: up to half of that
// for most pairs, and up to 8 times it for a global pair whose path runs a
// long gap far from the diagonal, a short sequence against a long one).
// The bound falls as 1/T, so a pair it refuses is refused at every lower
// temperature too. S = 0 (every step free or forbidden) keeps every pair.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/poll_budget.h"
#include "dp/soft_bands.h"
#include "module/options.h"
#include "module/value_types.h"

namespace ulmora {

// 2^-53 / 2^-20: the rounding of one step against the counts' tolerance.
inline constexpr double kLogFloorPerStep = 0x1p-33;

// A cell of the best local score's search below, scalar, takes about as long
// as this many cells of a fill: its rows look for an interrupt by that work.
inline constexpr std::int64_t kLocalSearchCellWork = 4;

// The best local score within the soft passes' ranges, in double from the
// params in force (S(i, j) = matrix), as the local log pass admits its
// alignments: any cell starts one (score 0), no gap runs along row 0 or
// column 0, and every state may end it. Rows run as the log pass's, each
// clearing only what its row two back wrote, so a band costs its cells.
template <GapModel G, AlignMode M, class T>
double local_best_score(const DpSolverBase<T>& s, const SoftBands<M>& bd) {
    constexpr double ninf = -std::numeric_limits<double>::infinity();
    constexpr bool affine = G == GapModel::Affine;
    const AlignParams& p = *s.params;
    const std::int32_t m = s.rows;
    const std::int32_t n = s.cols;
    const std::size_t K = static_cast<std::size_t>(s.alphabet_size);
    const std::size_t w = static_cast<std::size_t>(n) + 1;
    // Rows of both parities for each state; M holds the start's 0 too: in
    // every column of row 0 and in column 0 of every row.
    std::vector<double> vm(2 * w, ninf);
    std::vector<double> vx(affine ? 2 * w : 0, ninf);
    std::vector<double> vy(affine ? 2 * w : 0, ninf);
    std::fill(vm.begin(), vm.begin() + static_cast<std::ptrdiff_t>(w), 0.0);
    vm[w] = 0.0;
    const double first_a = affine ? p.gap_open_a + p.gap_extend_a : p.gap_extend_a;
    const double first_b = affine ? p.gap_open_b + p.gap_extend_b : p.gap_extend_b;
    double best = 0.0;
    auto first_col = [&bd](std::int32_t i) { return bd.lo(i) > 1 ? bd.lo(i) : 1; };
    PollBudget looks;
    for (std::int32_t i = 1; i <= m; ++i) {
        const std::int64_t cells = std::int64_t{bd.hi(i)} - first_col(i) + 1;
        looks.spend(std::max(cells, kRowWork) * kLocalSearchCellWork);
        const std::size_t c = static_cast<std::size_t>(i & 1) * w;
        const std::size_t q = w - c;
        double* cm = vm.data() + c;
        const double* pm = vm.data() + q;
        // The buffer held row i - 2: what it wrote goes back to no path.
        if (i >= 2) {
            const std::int32_t last = i == 2 ? n : bd.hi(i - 2);
            for (std::int32_t j = i == 2 ? 1 : first_col(i - 2); j <= last; ++j) {
                cm[j] = ninf;
                if constexpr (affine) vx[c + static_cast<std::size_t>(j)] = vy[c + static_cast<std::size_t>(j)] = ninf;
            }
        }
        const double* srow = s.matrix + static_cast<std::size_t>(s.a[i - 1]) * K;
        const std::int32_t hi = bd.hi(i);
        for (std::int32_t j = first_col(i); j <= hi; ++j) {
            const std::size_t x = static_cast<std::size_t>(j);
            double d = pm[x - 1];
            if constexpr (affine) {
                d = std::max(d, std::max(vx[q + x - 1], vy[q + x - 1]));
            }
            double v = std::max(d + srow[s.b[j - 1]], 0.0);
            if constexpr (affine) {
                const double gx = std::max(std::max(pm[x], vy[q + x]) - first_b, vx[q + x] - p.gap_extend_b);
                const double gy = std::max(std::max(cm[x - 1], vx[c + x - 1]) - first_a, vy[c + x - 1] - p.gap_extend_a);
                vx[c + x] = gx;
                vy[c + x] = gy;
                best = std::max(best, std::max(gx, gy));
            } else {
                v = std::max(v, std::max(pm[x] - first_b, cm[x - 1] - first_a));
            }
            cm[x] = v;
            best = std::max(best, v);
        }
    }
    return best;
}

// What the rule found for a pair: the lowest temperature that keeps its
// counts, the cost scale S and (local mode) the best local score B it used.
struct LogFloor {
    double temperature = 0.0;
    double cost_scale = 0.0;
    double best_local = 0.0;
};

template <AlignMode M>
double log_floor_temperature(std::int32_t m, std::int32_t n, double cost_scale, double best_local) {
    const double steps = static_cast<double>(m) + static_cast<double>(n);
    const double cost_part = steps * (cost_scale * kLogFloorPerStep);
    if constexpr (M == AlignMode::Global) return cost_part;
    return cost_part + std::sqrt(steps) * (best_local * kLogFloorPerStep);
}

// An upper bound on the best local score: the diagonal steps of an
// alignment take distinct rows and distinct columns, each scoring at most
// the best substitution of its row's letter (or its column's) against the
// other sequence, and each gap step adds at most its bonus (a negative cost)
// over at most m + n steps.
template <GapModel G, class T>
double local_score_bound(const DpSolverBase<T>& s) {
    const AlignParams& p = *s.params;
    const std::size_t K = static_cast<std::size_t>(s.alphabet_size);
    std::vector<std::uint8_t> in_a(K, 0);
    std::vector<std::uint8_t> in_b(K, 0);
    for (std::int32_t i = 0; i < s.rows; ++i) in_a[s.a[i]] = 1;
    for (std::int32_t j = 0; j < s.cols; ++j) in_b[s.b[j]] = 1;
    // The best positive substitution of each letter against the other side.
    std::vector<double> row_best(K, 0.0);
    std::vector<double> col_best(K, 0.0);
    for (std::size_t x = 0; x < K; ++x) {
        if (in_a[x] == 0) continue;
        const double* row = s.matrix + x * K;
        for (std::size_t y = 0; y < K; ++y) {
            if (in_b[y] == 0) continue;
            if (row[y] > row_best[x]) row_best[x] = row[y];
            if (row[y] > col_best[y]) col_best[y] = row[y];
        }
    }
    double rows = 0.0;
    double cols = 0.0;
    for (std::int32_t i = 0; i < s.rows; ++i) rows = rows + row_best[s.a[i]];
    for (std::int32_t j = 0; j < s.cols; ++j) cols = cols + col_best[s.b[j]];
    double bonus = 0.0;
    auto take = [&bonus](double cost) {
        if (-cost > bonus) bonus = -cost;
    };
    take(p.gap_extend_a);
    take(p.gap_extend_b);
    if constexpr (G == GapModel::Affine) {
        take(p.gap_open_a + p.gap_extend_a);
        take(p.gap_open_b + p.gap_extend_b);
    }
    return (rows < cols ? rows : cols) + (static_cast<double>(s.rows) + static_cast<double>(s.cols)) * bonus;
}

// Whether the log pass keeps the loaded pair's counts at its temperature,
// with the rule's figures in floor. The best local score is sought only
// where its bound could decide otherwise; the sums of both round by at most
// (m + n) 2^-53 of them (below 2^-21 for any pair), so the bound with
// 2^-16 to spare is above the score as the pass sums it.
template <GapModel G, AlignMode M, class T>
bool log_pass_keeps_counts(const DpSolverBase<T>& s, const SoftBands<M>& bd, double cost_scale, LogFloor& floor) {
    floor = LogFloor{};
    floor.cost_scale = cost_scale;
    const double t = s.soft_temperature;
    floor.temperature = log_floor_temperature<M>(s.rows, s.cols, cost_scale, 0.0);
    if constexpr (M == AlignMode::Local) {
        const double bound = local_score_bound<G>(s) * (1.0 + 0x1p-16);
        if (t >= log_floor_temperature<M>(s.rows, s.cols, cost_scale, bound)) return true;
        floor.best_local = local_best_score<G>(s, bd);
        floor.temperature = log_floor_temperature<M>(s.rows, s.cols, cost_scale, floor.best_local);
    }
    return t >= floor.temperature;
}

}  // namespace ulmora
