// What every lane-group pass does the same way: the lane count and kernel
// slot of a group's level, the lane arrays of a group (spare lanes repeat
// the last member), the group's substitution matrix in the element type,
// and the tables grown for one kernel call.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "batch/soft_lane_results.h"
#include "batch/workers.h"
#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/kernel_table.h"
#include "dp/viterbi.h"
#include "interpair/plan.h"
#include "module/value_types.h"

namespace ulmora {

// The interpair fill slot of the element type at a table entry.
template <class T>
auto interpair_fill_slot(const KernelTable& kt) {
    if constexpr (std::is_same_v<T, float>)
        return kt.interpair_fill_f32;
    else
        return kt.interpair_fill_f64;
}

// The interpair score-only slot of the element type at a table entry.
template <class T>
auto interpair_score_slot(const KernelTable& kt) {
    if constexpr (std::is_same_v<T, float>)
        return kt.interpair_score_f32;
    else
        return kt.interpair_score_f64;
}

// The lane count of the element type at a level that has its interpair
// fill; 0 at a level without it (or no level at all).
template <class T>
std::int32_t interpair_lanes(std::int32_t level) {
    if (level < 0 || level >= kKernelTableCount) return 0;
    const KernelTable& kt = kernel_tables[level];
    if (interpair_fill_slot<T>(kt) == nullptr) return 0;
    if constexpr (std::is_same_v<T, float>)
        return kt.lanes_f32;
    else
        return kt.lanes_f64;
}

// One worker's lane arrays, grown to the largest group it ran and reused.
template <class T>
struct LaneScratch {
    std::vector<const std::uint8_t*> seqs_a;
    std::vector<const std::uint8_t*> seqs_b;
    std::vector<std::int32_t> lens_a;
    std::vector<std::int32_t> lens_b;
    std::vector<T> scores;
    std::vector<std::int32_t> end_i;
    std::vector<std::int32_t> end_j;
    std::vector<T> subst;
    // The group's extent after set_lanes: largest lengths, and whether the
    // B lengths differ.
    std::int32_t max_a = 0;
    std::int32_t max_b = 0;
    bool ragged = false;

    // Lanes 0..w-1 from the members order[begin..end): lane l holds member
    // min(l, count-1), so spare lanes repeat the last member in full.
    template <class Engine>
    void set_lanes(const Engine& e, const std::vector<std::uint64_t>& order, const LaneGroup& g,
                   std::size_t w) {
        set_lanes_with(g.end - g.begin, w, [&](std::uint64_t s, std::size_t l) {
            const std::uint64_t q = order[g.begin + s];
            seqs_a[l] = e.codes_a_.data() + e.off_a_[q];
            seqs_b[l] = e.codes_b_.data() + e.off_b_[q];
            lens_a[l] = static_cast<std::int32_t>(e.len_a(q));
            lens_b[l] = static_cast<std::int32_t>(e.len_b(q));
        });
    }

    // Lanes 0..w-1 from `count` members encoded into codes_a[s], codes_b[s].
    void set_lanes(const std::vector<std::vector<std::uint8_t>>& codes_a,
                   const std::vector<std::vector<std::uint8_t>>& codes_b, std::uint64_t count,
                   std::size_t w) {
        set_lanes_with(count, w, [&](std::uint64_t s, std::size_t l) {
            seqs_a[l] = codes_a[s].data();
            seqs_b[l] = codes_b[s].data();
            lens_a[l] = static_cast<std::int32_t>(codes_a[s].size());
            lens_b[l] = static_cast<std::int32_t>(codes_b[s].size());
        });
    }

    // set(s, l) writes lane l's pointers and lengths from member s.
    template <class Set>
    void set_lanes_with(std::uint64_t count, std::size_t w, Set&& set) {
        seqs_a.assign(w, nullptr);
        seqs_b.assign(w, nullptr);
        lens_a.assign(w, 0);
        lens_b.assign(w, 0);
        scores.assign(w, T(0));
        end_i.assign(w, 0);
        end_j.assign(w, 0);
        max_a = 0;
        max_b = 0;
        ragged = false;
        for (std::size_t l = 0; l < w; ++l) {
            set(std::min<std::uint64_t>(l, count - 1), l);
            max_a = std::max(max_a, lens_a[l]);
            max_b = std::max(max_b, lens_b[l]);
            if (lens_b[l] != lens_b[0]) ragged = true;
        }
    }

    // The matrix of p in T (a float engine rounds each double to nearest).
    void set_subst(const AlignParams& p) {
        subst.resize(p.matrix.size());
        for (std::size_t k = 0; k < p.matrix.size(); ++k) subst[k] = static_cast<T>(p.matrix[k]);
    }
};

// Asks for the sequences of the members of group g of `order` (their first
// two lines each): a worker about to run the group before it calls this,
// so that the next group's letters, which stand anywhere in the batch, are
// near when its kernel reads them instead of arriving one lane after
// another. Only a hint: nothing is read or written.
template <class Engine>
void prefetch_group_letters(const Engine& e, const std::vector<std::uint64_t>& order, const LaneGroup& g) {
    for (std::uint64_t k = g.begin; k < g.end; ++k) {
        const std::uint64_t q = order[k];
        const std::uint8_t* const a = e.codes_a_.data() + e.off_a_[q];
        const std::uint8_t* const b = e.codes_b_.data() + e.off_b_[q];
        __builtin_prefetch(a);
        __builtin_prefetch(a + 64);
        __builtin_prefetch(b);
        __builtin_prefetch(b + 64);
    }
}

// One worker's soft lane buffers, reused by all its soft groups: the
// group's exp(S/T), the kernel's scratch (only grows; huge-page aware) and
// its per-lane outputs over the group's W lanes.
struct SoftLaneScratch {
    std::vector<double> exp_table;
    HugeVector<double> buf;
    std::vector<std::int32_t> row_exp;
    std::vector<double> log_z;
    std::vector<double> subst_grad;
    std::vector<double> gap_grad;
    std::vector<std::int32_t> ok;
    std::vector<std::int32_t> guide;
    // What the last kernel run left: chunk width and the guide's row count.
    std::int32_t chunk_lanes = 0;
    std::int32_t guide_rows = 0;
    bool has_guide = false;

    // Lane l's results as the engine stores them (K letters).
    SoftLaneResult result(std::size_t l, std::size_t K) const {
        SoftLaneResult r{};
        r.log_z = log_z[l];
        r.subst_grad = subst_grad.data() + l * K * K;
        r.gap_grad = gap_grad.data() + 4 * l;
        if (has_guide) {
            const std::size_t ws = static_cast<std::size_t>(chunk_lanes);
            const std::size_t lane = l % ws;
            r.guide = guide.data() + (l - lane) * static_cast<std::size_t>(guide_rows) + lane;
            r.guide_stride = chunk_lanes;
        }
        return r;
    }
};

// The band arrays of one banded group (rows 0..A, W lanes).
struct BandArrays {
    std::vector<std::int32_t> band_lo;
    std::vector<std::int32_t> band_hi;
    std::vector<std::int32_t> row_lo;
    std::vector<std::int32_t> row_hi;
    std::vector<std::int32_t> col0_rows;
    std::vector<std::int32_t> row0_cols;

    // Every lane's band empty (1..0) in every row, no row range (n+1..0),
    // no reach along row 0 or column 0.
    void reset(std::size_t w, std::size_t rows, std::int32_t n) {
        band_lo.assign(w * (rows + 1), 1);
        band_hi.assign(w * (rows + 1), 0);
        row_lo.assign(rows + 1, n + 1);
        row_hi.assign(rows + 1, 0);
        col0_rows.assign(w, 0);
        row0_cols.assign(w, 0);
    }
};

// The six band fields of a banded call's record: a non-null band_lo makes
// the fill kernel run its banded variant.
template <class T>
void set_band_fields(InterpairArgs<T>& args, const BandArrays& bands) {
    args.band_lo = bands.band_lo.data();
    args.band_hi = bands.band_hi.data();
    args.row_lo = bands.row_lo.data();
    args.row_hi = bands.row_hi.data();
    args.col0_rows = bands.col0_rows.data();
    args.row0_cols = bands.row0_cols.data();
}

// Lane `lane` of one banded group from its loaded solver s (guide, band,
// lengths): the lane's band in rows 1..m, its share of the group's row
// ranges (its own bands in rows i-1..i+1, one column more on each side, so
// every cell next to a band is written in the same call, as the tracebacks
// read it), and its reach along column 0 and row 0.
template <class Banded>
void add_lane_band(BandArrays& bands, const Banded& s, std::size_t lane, std::size_t lanes) {
    const std::int32_t m = s.rows;
    const std::int32_t n = s.cols;
    const std::int32_t band = s.band;
    const std::vector<std::int32_t>& gj = s.guide_j;
    auto first = [&](std::int32_t i) { return std::max(0, gj[i] - band); };
    auto last = [&](std::int32_t i) { return i < m ? s.band_hi(i) : s.band_last_(i); };
    for (std::int32_t i = 1; i <= m; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) * lanes + lane;
        bands.band_lo[at] = std::max(1, gj[i] - band);
        bands.band_hi[at] = last(i);
        std::int32_t lo = std::min(first(i - 1), first(i));
        std::int32_t hi = std::max(last(i - 1), last(i));
        if (i < m) {
            lo = std::min(lo, first(i + 1));
            hi = std::max(hi, last(i + 1));
        }
        bands.row_lo[i] = std::min(bands.row_lo[i], std::max(1, lo - 1));
        bands.row_hi[i] = std::max(bands.row_hi[i], std::min(n, hi + 1));
    }
    std::int32_t reach = 0;
    while (reach < m && gj[reach + 1] <= band) ++reach;
    bands.col0_rows[lane] = reach;
    bands.row0_cols[lane] = last(0);
}

// Lane l of a filled group as the alignment of solver s, which holds the
// lane's problem: the lane view (no pointer planes, no path bytes, so every
// walk re-derives its steps from the lane's cells, which are the per-pair
// fill's), the end cell and state, and the Viterbi score read in T (the
// corner for global, the kernel's best cell for local). Tables in ws,
// `lane_count` wide, rows of `lane_stride` cells.
template <GapModel G, AlignMode M, class Solver, class T>
void bind_lane(Solver& s, const DpWorkspace<T>& ws, const LaneScratch<T>& lanes, std::int32_t l,
               std::int32_t lane_count, std::int64_t lane_stride) {
    s.striped = 0;
    s.has_pointers = 0;
    s.has_path = 0;
    s.lanes = lane_count;
    s.lane = l;
    s.lane_stride = static_cast<std::uint64_t>(lane_stride);
    constexpr bool local = M == AlignMode::Local;
    T score{};
    if constexpr (local) {
        s.end_i = lanes.end_i[l];
        s.end_j = lanes.end_j[l];
        score = lanes.scores[l];
    } else {
        s.end_i = s.rows;
        s.end_j = s.cols;
    }
    if constexpr (G == GapModel::Affine) {
        const T cm = s.score_cell(ws.vm.data(), s.end_i, s.end_j);
        const T cx = s.score_cell(ws.vx.data(), s.end_i, s.end_j);
        const T cy = s.score_cell(ws.vy.data(), s.end_i, s.end_j);
        const std::uint8_t st = local && s.end_i == 0 ? 0 : viterbi::state3(cm, cx, cy);
        s.end_state = st;
        if constexpr (!local) score = viterbi::pick3(st, cm, cx, cy);
    } else if constexpr (!local) {
        score = s.score_cell(ws.h.data(), s.rows, s.cols);
    }
    s.viterbi_score = static_cast<double>(score);
    s.viterbi_done = 1;
    s.fb_done = 0;
}

// The fields of a kernel record every lane-group call sets the same way:
// the lanes, the group's parameters in T, the mode and the gap model. The
// caller zero-initialises the record and adds the tables and outputs.
template <class T>
void set_group_record(InterpairArgs<T>& args, const LaneScratch<T>& lanes, const AlignParams& p,
                      std::int32_t alphabet_size, bool local, bool linear) {
    args.seqs_a = lanes.seqs_a.data();
    args.lens_a = lanes.lens_a.data();
    args.seqs_b = lanes.seqs_b.data();
    args.max_len_b = lanes.max_b;
    args.max_len_a = lanes.max_a;
    args.subst = lanes.subst.data();
    args.alphabet_size = alphabet_size;
    args.gap_open_a = static_cast<T>(p.gap_open_a);
    args.gap_extend_a = static_cast<T>(p.gap_extend_a);
    args.gap_open_b = static_cast<T>(p.gap_open_b);
    args.gap_extend_b = static_cast<T>(p.gap_extend_b);
    args.mode = local ? 1 : 0;
    args.linear = linear ? 1 : 0;
}

template <class T>
void grow_table(HugeVector<T>& v, std::size_t count) {
    if (v.size() < count) v.resize(count);
}

// The tables (or rolling rows) of one call, `count` elements each, grown in
// the order vm, vx, vy: the linear engines keep one in ws.h.
template <class T>
void set_group_tables(InterpairArgs<T>& args, DpWorkspace<T>& ws, std::size_t count, bool linear) {
    if (linear) {
        grow_table(ws.h, count);
        args.vm = ws.h.data();
        return;
    }
    grow_table(ws.vm, count);
    grow_table(ws.vx, count);
    grow_table(ws.vy, count);
    args.vm = ws.vm.data();
    args.vx = ws.vx.data();
    args.vy = ws.vy.data();
}

// run(p) for each member p of group g of `order`, each an attempt of its
// own: members stand in length or guide order, not index order, so a
// refused member must not keep a later one of a lower index from being tried.
template <class Run>
void attempt_each_member(const std::vector<std::uint64_t>& order, const LaneGroup& g,
                         PairRefusals& refusals, Run&& run) {
    for (std::uint64_t k = g.begin; k < g.end; ++k) {
        const std::uint64_t p = order[k];
        refusals.attempt(p, [&] { run(p); });
    }
}

// run_item(k, state, refusals) for the items k < items of `plan` (its
// groups, then its singles), handed out one at a time from one counter on
// the pass's threads; each runner makes its own state once. A group
// attempts each member through `refusals`, and the pass reports the
// refusal of the lowest pair (claim_items).
template <class Plan, class MakeState, class RunItem>
void run_item_pass(std::int32_t n_threads, const Plan& plan, MakeState&& make_state,
                   RunItem&& run_item) {
    const std::uint64_t items = plan.groups.size() + plan.singles.size();
    if (items == 0) return;
    std::atomic<std::uint64_t> next{0};
    PairRefusals refusals;
    run_pair_workers(pass_threads(n_threads, items), refusals, [&] {
        auto state = make_state();
        claim_items(
            next, items, refusals, [&](std::uint64_t k) { return item_lowest_pair(plan, k); },
            [&](std::uint64_t k) { run_item(k, state, refusals); });
    });
}

// A group the plan cannot produce: more members than lanes.
inline void check_group_fits(std::uint64_t members, std::int32_t lanes) {
    if (lanes <= 0 || members == 0 || members > static_cast<std::uint64_t>(lanes))
        throw std::logic_error("ulmora: internal: lane group does not fit its level");
}

}  // namespace ulmora
