// The scalar twin of the per-pair scaled soft kernels: the recurrences in
// the kernels' order of rows and columns, one column at a time, with the lane
// rule of a level's lane count and its choice of products added with one
// rounding (mad). At two lanes with every product rounded it is the
// scalar_fallback member, which the baseline kernel matches bit for bit; at
// four or eight lanes with fused products it is the bit-exact reference of
// the avx2 and avx512 members, for the tests.
#pragma once

#include <xmmintrin.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "kernels/kernel_args.h"
#include "kernels/soft_args.h"
#include "kernels/soft_guide_rule.h"

// Baseline code only: no kernel unit includes this header.
namespace ulmora::soft_twin {

#include "kernels/scaled_soft_common.h"

// Sum of a row's terms over first..last split over Lanes partial sums:
// complete groups of Lanes columns go lane by lane, the rest into lane 0;
// the lanes are then added to init in lane order. add(r, j) returns the
// partial sum r with column j's term added.
template <int Lanes, class Add>
double lane_sum(std::int32_t first, std::int32_t last, double init, Add add) {
    double r[Lanes];
    for (double& x : r) x = 0.0;
    const std::int32_t k = last >= first ? last - first + 1 : 0;
    // Seven columns 1..7 at two lanes give grouped = 6: lane 0 takes columns 1, 3, 5 and then the
    // leftover 7, lane 1 takes 2, 4, 6. The split fixes which roundings occur, so it is part of
    // the result.
    const std::int32_t grouped = (k / Lanes) * Lanes;
    std::int32_t t = 0;
    for (; t < grouped; ++t) r[t % Lanes] = add(r[t % Lanes], first + t);
    for (; t < k; ++t) r[0] = add(r[0], first + t);
    // An empty range adds only zero lanes to init.
    double s = init;
    for (double x : r) s = s + x;
    return s;
}

template <int Lanes, class Mad>
void linear(ScaledSoftArgs* a, Mad mad) {
    // Cleared before any early return, so a value left by an earlier call cannot pass for this
    // one's.
    a->ok = 0;
    const SoftFlushToZero flush;
    const std::int32_t m = a->len_a;
    const std::int32_t n = a->len_b;
    const std::int64_t st = a->stride;
    const double ea = a->extend_factor_a;
    const double eb = a->extend_factor_b;
    const bool local = a->local != 0;
    double* F = a->fwd_vm;
    std::int32_t* row_exp = a->row_exp;
    const SoftWindows win(a);
    double* const tables[1] = {F};
    // Row access goes through here because in windows a row lives in a small working area, not at
    // i * st of the table.
    auto frow = [&](std::int32_t i) {
        return win.on ? win.work(0, i) : F + static_cast<std::int64_t>(i) * st;
    };
    auto prow = [&](std::int32_t i) { return soft_profile_row(a, i); };

    // Forward: cells outside the computed ranges must read 0 (in windows,
    // each row's as it is computed).
    if (!a->full && !win.on) {
        for (std::int32_t i = 0; i <= m; ++i) soft_clear(frow(i), a->span_lo[i], a->span_hi[i]);
    } else if (!local && !win.on) {
        soft_clear(frow(0), 0, n);
    }
    {
        double* f0 = frow(0);
        if (win.on) soft_clear(f0, a->span_lo[0], a->span_hi[0]);
        soft_row0_linear(a, f0);
        row_exp[0] = 0;
        double mx = 0.0;
        for (std::int32_t j = a->span_lo[0]; j <= a->span_hi[0]; ++j)
            if (f0[j] > mx) mx = f0[j];
        a->row_max[0] = mx;
        if (local) a->row_mass[0] = soft_row0_mass(a, f0);
        if (win.on) win.save(tables, 1, 0);
    }
    for (std::int32_t i = 1, poll = rows_until_poll(n); i <= m; ++i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(n);
        // Stored cells are the true weights times 2^-row_exp. A local alignment starts with weight
        // 1, which must be put on the scale of the row above that this row is built from: row_exp
        // = 3 gives s = 0.125. A global pass starts nowhere but in row 0, hence 0.
        const double s = local ? std::ldexp(1.0, -row_exp[i - 1]) : 0.0;
        const double* fp = frow(i - 1);
        double* fc = frow(i);
        if (win.on) {
            soft_clear(fc, a->span_lo[i], a->span_hi[i]);
            win.fill_profile(i);
        }
        const double* p = prow(i);
        // Column 0 is read only in rows whose span reaches it; a write in
        // every row would make a page of every row of a banded table resident.
        if (a->full || a->span_lo[i] == 0) {
            // Local mode runs no gap down column 0, so the cell holds a fresh start alone. A
            // global pass extends the gap from above, one factor eb a row, until col0_rows ends
            // it.
            if (local) fc[0] = s;
            else fc[0] = i <= a->col0_rows ? fp[0] * eb : 0.0;
        }
        const std::int32_t lo = a->row_lo[i];
        const std::int32_t hi = a->row_hi[i];
        // Sums the diagonal step, the vertical step and a start. The horizontal step needs the
        // finished cell to the left in this same row, so it is carried in by a separate sweep
        // afterwards. With fp[j - 1] = 1, p[j] = 2, fp[j] = 0.5, eb = 0.5 and s = 0, the cell is
        // 2.25 before the carry.
        for (std::int32_t j = lo; j <= hi; ++j) fc[j] = mad(fp[j - 1], p[j], fp[j] * eb) + s;
        if (lo <= hi) soft_carry_right(fc, fc, lo, hi, ea, mad);
        // Starts below any cell, so an empty span, or one holding only NaN, hands -inf to the
        // scale check.
        double v = -std::numeric_limits<double>::infinity();
        for (std::int32_t j = a->span_lo[i]; j <= a->span_hi[i]; ++j)
            if (fc[j] > v) v = fc[j];
        double sc = 1.0;
        bool rescale = false;
        // A refusal abandons the pass here. The call is needed in rows that keep their scale too:
        // the next row reads row_exp[i], which this loop does not write itself.
        if (!soft_forward_scale(a, i, v, sc, rescale)) return;
        // The scaling covers the whole span, column 0 included, since the next row combines these
        // cells and must find them on one scale.
        if (rescale)
            for (std::int32_t j = a->span_lo[i]; j <= a->span_hi[i]; ++j) fc[j] = fc[j] * sc;
        if (local)
            a->row_mass[i] = lane_sum<Lanes>(a->row_lo0[i], a->row_hi0[i], 0.0,
                                             [&](double r, std::int32_t j) { return r + fc[j]; });
        // Saved after the scaling, because the backward sweep multiplies these cells by its own
        // and relies on row_exp to describe them.
        if (win.on) win.save(tables, 1, i);
    }

    SoftTotal tot{};
    // A local band's last row need not reach column n, which no total reads.
    if (!soft_total(a, local ? 0.0 : frow(m)[n], tot)) return;
    SoftDeficit def;
    soft_deficit_begin(a, true, def);

    // Backward, two rows at a time, counts folded in row by row.
    double* cur_b = a->row_bufs[0];
    // The two buffers swap roles after each row: nxt holds the finished row i + 1 while cur
    // receives row i.
    double* nxt_b = a->row_bufs[1];
    win.clear_bufs(2);
    SoftGapSums sums;
    double U = 0.0;
    std::int32_t Eb = 0;
    const double cu = soft_bound_unit(n);
    for (std::int32_t i = m, poll = rows_until_poll(n); i >= 0; --i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(n);
        const std::int32_t lo = a->row_lo0[i];
        const std::int32_t hi = a->row_hi0[i];
        // Horizontal and diagonal steps read column j - 1, so their sums start at column 1 even
        // when the row reaches column 0.
        const std::int32_t jstart = lo > 1 ? lo : 1;
        double* const cur = win.of(cur_b, i);
        // Row m has no row below it; the recurrence does not read nxt there, so no window position
        // is formed for row m + 1.
        const double* const nxt = i < m ? win.of(nxt_b, i + 1) : nxt_b;
        double* const D = win.of(a->row_bufs[2], i);
        if (win.on && i >= 1) {
            win.load(tables, 1, i - 1);
            win.fill_profile(i);
        }
        if (win.on) soft_clear(cur, a->span_lo[i], win.end(i));
        else if (i + 2 > m) soft_clear(cur, 0, n);
        else soft_clear(cur, a->row_lo0[i + 2], a->row_hi0[i + 2]);
        // The weight 1 of a local alignment ending here, on the backward row's scale: Eb = 4 gives
        // 0.0625.
        const double g = local ? std::ldexp(1.0, -Eb) : 0.0;
        if (i < m) {
            const double* p1 = prow(i + 1);
            // Mirrors the forward: leave diagonally into (i + 1, j + 1), leave downwards into (i +
            // 1, j), or end here. The horizontal step again waits for the carry, which now runs
            // leftwards.
            for (std::int32_t j = lo; j <= hi; ++j) cur[j] = mad(nxt[j + 1], p1[j + 1], nxt[j] * eb) + g;
        } else {
            for (std::int32_t j = lo; j <= hi; ++j) cur[j] = g;
            // A global path can end in the corner (m, n) alone; g is 0 in that mode, so the other
            // cells of the last row are reached by the carry or stay 0.
            if (!local && lo <= n && n <= hi) cur[n] = 1.0;
        }
        if (lo <= hi) soft_carry_left(cur, cur, lo, hi, ea, mad);

        const double* fc = win.on ? win.kept(F, i) : frow(i);
        // Forward cell before each horizontal step times backward cell after it, summed over the
        // row. The factor ea is left out of this sum, as eb is out of Vi below.
        const double Hi =
            lane_sum<Lanes>(jstart, hi, 0.0, [&](double r, std::int32_t j) { return mad(fc[j - 1], cur[j], r); });
        double Vi = 0.0;
        if (i >= 1) {
            const double* fp = win.on ? win.above(0, i - 1) : frow(i - 1);
            const double* p = prow(i);
            // The vertical step in column 0 lies outside jstart..hi and enters as the initial
            // value. Local mode must leave it out: fp[0] is a nonzero start there, but no gap runs
            // down that column.
            const double c0 = (lo == 0 && !local) ? fp[0] * cur[0] + 0.0 : 0.0;
            Vi = lane_sum<Lanes>(jstart, hi, c0, [&](double r, std::int32_t j) { return mad(fp[j], cur[j], r); });
            // The diagonal step's term stays separate by column, unlike the gap sums, because its
            // letter pair changes with j.
            for (std::int32_t j = jstart; j <= hi; ++j) D[j] = (p[j] * fp[j - 1]) * cur[j];
        }
        double bmax = lo == 0 ? cur[0] : 0.0;
        for (std::int32_t j = jstart; j <= hi; ++j)
            if (cur[j] > bmax) bmax = cur[j];

        // The guide is taken while cur is still on the scale that Eb describes, before the
        // rescaling below.
        if (a->guide)
            a->guide[i] = soft_guide_linear(a, i, Eb, tot, lo, hi, cur, fc, ea, soft_guide_scale(a->row_max[i], bmax));

        SoftBackRow r{};
        if (!soft_back_row(a, i, Eb, bmax, tot, cu, U, r)) return;
        if (r.rescale)
            for (std::int32_t j = lo; j <= hi; ++j) cur[j] = cur[j] * r.scale;
        soft_deficit_step<true>(a, def, i, Eb, r, cu, U, nullptr, nullptr, cur, SoftDeficitScalarColumns{});
        if (!soft_close_row(a, i, r, Eb, tot, U, jstart, hi, D, true, 0.0, Vi, Hi, 0.0, sums)) return;
        // Eb moves last. Hi, Vi and D were formed from the unscaled row and belong to the old
        // exponent, while the next row reads the rescaled cells under the new one.
        Eb = Eb + r.bp;
        std::swap(cur_b, nxt_b);
    }
    soft_finish(a, true, sums);
}

// Follows the linear pass with three states: TM ends in a diagonal step, TX in a vertical gap and
// TY in a horizontal one. A gap may open from either of the other two states, and each open factor
// already includes the first extension. The backward sweep must allow exactly the same
// transitions, or the products of the two would not count paths.
template <int Lanes, class Mad>
void affine(ScaledSoftArgs* a, Mad mad) {
    a->ok = 0;
    const SoftFlushToZero flush;
    const std::int32_t m = a->len_a;
    const std::int32_t n = a->len_b;
    const std::int64_t st = a->stride;
    const double ea = a->extend_factor_a;
    const double eb = a->extend_factor_b;
    const double oa = a->open_factor_a;
    const double ob = a->open_factor_b;
    const bool local = a->local != 0;
    std::int32_t* row_exp = a->row_exp;
    double* const TM = a->fwd_vm;
    double* const TX = a->fwd_vx;
    double* const TY = a->fwd_vy;
    const SoftWindows win(a);
    double* const tables[3] = {TM, TX, TY};
    // In windows a state is named by its table and row i lives in its
    // working rows.
    auto at = [&](double* t, std::int32_t i) {
        // The state is recognised by pointer, so t must be TM, TX or TY itself; in windows any
        // other pointer would be taken for TY.
        return win.on ? win.work(t == TM ? 0 : (t == TX ? 1 : 2), i) : t + static_cast<std::int64_t>(i) * st;
    };
    auto prow = [&](std::int32_t i) { return soft_profile_row(a, i); };
    double* const Fb_b = a->row_bufs[5];  // totals of the row last finished
    double* const u_b = a->row_bufs[4];   // horizontal inputs of the row being computed
    // Cells outside the computed ranges must read 0 (in windows, each row's
    // as it is computed).
    auto clear_row = [&](std::int32_t i) {
        soft_clear(at(TM, i), a->span_lo[i], a->span_hi[i]);
        soft_clear(at(TX, i), a->span_lo[i], a->span_hi[i]);
        soft_clear(at(TY, i), a->span_lo[i], a->span_hi[i]);
    };

    if (a->full) {
        soft_clear(at(TM, 0), 0, n);
        soft_clear(at(TX, 0), 0, n);
        soft_clear(at(TY, 0), 0, n);
    } else if (win.on) {
        clear_row(0);
    } else {
        for (std::int32_t i = 0; i <= m; ++i) clear_row(i);
    }
    {
        double* const Fb = win.of(Fb_b, 0);
        double* M0 = at(TM, 0);
        double* X0 = at(TX, 0);
        double* Y0 = at(TY, 0);
        soft_row0_affine(a, M0, Y0);
        double mx = 0.0;
        for (std::int32_t j = a->span_lo[0]; j <= a->span_hi[0]; ++j) {
            // This grouping recurs wherever the three states are summed. Another grouping can
            // round differently, which would break bit-for-bit agreement; swapping the first two
            // terms does not matter.
            Fb[j] = (M0[j] + X0[j]) + Y0[j];
            if (Fb[j] > mx) mx = Fb[j];
        }
        row_exp[0] = 0;
        a->row_max[0] = mx;
        if (local) a->row_mass[0] = soft_row0_mass(a, Fb);
        if (win.on) win.save(tables, 3, 0);
    }
    for (std::int32_t i = 1, poll = rows_until_poll(n); i <= m; ++i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(n);
        const double s = local ? std::ldexp(1.0, -row_exp[i - 1]) : 0.0;
        const double* Mp = at(TM, i - 1);
        const double* Xp = at(TX, i - 1);
        const double* Yp = at(TY, i - 1);
        double* Mc = at(TM, i);
        double* Xc = at(TX, i);
        double* Yc = at(TY, i);
        // Fp and Fb share one buffer. The loop over Mc must finish reading the previous row's
        // totals before the loop further down overwrites them with this row's.
        const double* const Fp = win.of(Fb_b, i - 1);
        double* const Fb = win.of(Fb_b, i);
        double* const u = win.of(u_b, i);
        if (win.on) {
            clear_row(i);
            win.fill_profile(i);
        }
        const double* p = prow(i);
        // Column 0 only where the span reaches it, as in the linear pass.
        if (a->full || a->span_lo[i] == 0) {
            Mc[0] = s;
            Yc[0] = 0.0;
            if (local) Xc[0] = 0.0;
            else Xc[0] = i <= a->col0_rows ? mad(Mp[0] + Yp[0], ob, Xp[0] * eb) : 0.0;
        }
        const std::int32_t lo = a->row_lo[i];
        const std::int32_t hi = a->row_hi[i];
        if (lo <= hi) {
            // u[j] is what opens a horizontal gap into column j, taken from M and X one column to
            // the left. It is seeded from column lo - 1, and the loop writes up to u[hi + 1], so
            // the buffer needs that extra column.
            u[lo] = (Mc[lo - 1] + Xc[lo - 1]) * oa;
            for (std::int32_t j = lo; j <= hi; ++j) {
                Mc[j] = mad(Fp[j - 1], p[j], s);
                Xc[j] = mad(Mp[j] + Yp[j], ob, Xp[j] * eb);
                u[j + 1] = (Mc[j] + Xc[j]) * oa;
            }
            // Y can wait until the row's M and X are complete, since neither reads Y of the same
            // row.
            soft_carry_right(Yc, u, lo, hi, ea, mad);
        }
        double v = -std::numeric_limits<double>::infinity();
        for (std::int32_t j = a->span_lo[i]; j <= a->span_hi[i]; ++j) {
            Fb[j] = (Mc[j] + Xc[j]) + Yc[j];
            if (Fb[j] > v) v = Fb[j];
        }
        double sc = 1.0;
        bool rescale = false;
        if (!soft_forward_scale(a, i, v, sc, rescale)) return;
        if (rescale) {
            for (std::int32_t j = a->span_lo[i]; j <= a->span_hi[i]; ++j) {
                Mc[j] = Mc[j] * sc;
                Xc[j] = Xc[j] * sc;
                Yc[j] = Yc[j] * sc;
                // The totals are scaled with the states, as the next row mixes Fp with Mp, Xp and
                // Yp.
                Fb[j] = Fb[j] * sc;
            }
        }
        if (local)
            a->row_mass[i] = lane_sum<Lanes>(a->row_lo0[i], a->row_hi0[i], 0.0,
                                             [&](double r, std::int32_t j) { return r + Fb[j]; });
        if (win.on) win.save(tables, 3, i);
    }

    SoftTotal tot{};
    // A local band's last row need not reach column n, which no total reads.
    if (!soft_total(a, local ? 0.0 : (at(TM, m)[n] + at(TX, m)[n]) + at(TY, m)[n], tot)) return;
    SoftDeficit def;
    soft_deficit_begin(a, false, def);

    win.clear_bufs(5);
    double* bmc_b = a->row_bufs[0];
    double* bmn_b = a->row_bufs[3];
    double* bxc_b = a->row_bufs[1];
    // Buffers 4 and 5 held u and the row totals in the forward sweep. Both are finished with by
    // now, as the total above was read from the tables, so they serve here as a backward row and
    // as D.
    double* bxn_b = a->row_bufs[4];
    SoftGapSums sums;
    double U = 0.0;
    std::int32_t Eb = 0;
    const double cu = soft_bound_unit(n);
    for (std::int32_t i = m, poll = rows_until_poll(n); i >= 0; --i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(n);
        const std::int32_t lo = a->row_lo0[i];
        const std::int32_t hi = a->row_hi0[i];
        const std::int32_t jstart = lo > 1 ? lo : 1;
        double* const bmc = win.of(bmc_b, i);
        double* const bxc = win.of(bxc_b, i);
        // One buffer is enough for the horizontal state, because its backward values are read
        // within their own row only.
        double* const by = win.of(a->row_bufs[2], i);
        double* const D = win.of(a->row_bufs[5], i);
        const double* const bmn = i < m ? win.of(bmn_b, i + 1) : bmn_b;
        const double* const bxn = i < m ? win.of(bxn_b, i + 1) : bxn_b;
        if (win.on && i >= 1) {
            win.load(tables, 3, i - 1);
            win.fill_profile(i);
        }
        if (win.on) {
            soft_clear(bmc, a->span_lo[i], win.end(i));
            soft_clear(bxc, a->span_lo[i], win.end(i));
            soft_clear(by, a->span_lo[i], win.end(i));
        } else if (i + 2 > m) {
            soft_clear(bmc, 0, n);
            soft_clear(bxc, 0, n);
        } else {
            soft_clear(bmc, a->row_lo0[i + 2], a->row_hi0[i + 2]);
            soft_clear(bxc, a->row_lo0[i + 2], a->row_hi0[i + 2]);
        }
        if (!win.on) {
            if (i == m) soft_clear(by, 0, n);
            else soft_clear(by, a->row_lo0[i + 1], a->row_hi0[i + 1]);
        }
        const double g = local ? std::ldexp(1.0, -Eb) : 0.0;
        if (i < m) {
            const double* p1 = prow(i + 1);
            for (std::int32_t j = lo; j <= hi; ++j) {
                // d collects what any state may do next: step diagonally or end. M and Y may also
                // open a vertical gap (ob), X may extend its own (eb). With p1 = 2, bmn = 0.5, g =
                // 0, ob = 0.1, bxn = 1 and eb = 0.5: d = 1, qm = 1.1 and bxc = 1.5.
                const double d = mad(p1[j + 1], bmn[j + 1], g);
                const double qm = mad(ob, bxn[j], d);
                bmc[j] = qm;
                bxc[j] = mad(bxn[j], eb, d);
                by[j] = qm;
            }
        } else {
            for (std::int32_t j = lo; j <= hi; ++j) {
                bmc[j] = g;
                bxc[j] = g;
                by[j] = g;
            }
            if (!local && lo <= n && n <= hi) {
                // A global path may end in any of the three states, so all get weight 1 at the
                // corner.
                bmc[n] = 1.0;
                bxc[n] = 1.0;
                by[n] = 1.0;
            }
        }
        // The carry must come before the next loop, where M and X open a horizontal gap into the
        // finished by[j + 1]. At j = hi that reads one column past the row, which the clearing has
        // left at 0.
        if (lo <= hi) soft_carry_left(by, by, lo, hi, ea, mad);
        for (std::int32_t j = lo; j <= hi; ++j) {
            bmc[j] = mad(oa, by[j + 1], bmc[j]);
            bxc[j] = mad(oa, by[j + 1], bxc[j]);
        }

        const double* Mc = win.on ? win.kept(TM, i) : at(TM, i);
        const double* Xc = win.on ? win.kept(TX, i) : at(TX, i);
        const double* Yc = win.on ? win.kept(TY, i) : at(TY, i);
        // Each horizontal gap step ends in a Y cell, so forward times backward over Y weighs all
        // such steps; OY takes only the openings, from X or M one column to the left, without the
        // factor oa.
        const double NY =
            lane_sum<Lanes>(jstart, hi, 0.0, [&](double r, std::int32_t j) { return mad(Yc[j], by[j], r); });
        const double OY = lane_sum<Lanes>(jstart, hi, 0.0, [&](double r, std::int32_t j) {
            return mad(Xc[j - 1] + Mc[j - 1], by[j], r);
        });
        double NX = 0.0;
        double OX = 0.0;
        if (i >= 1) {
            const double* Mp = win.on ? win.above(0, i - 1) : at(TM, i - 1);
            const double* Xp = win.on ? win.above(1, i - 1) : at(TX, i - 1);
            const double* Yp = win.on ? win.above(2, i - 1) : at(TY, i - 1);
            const double* p = prow(i);
            const double cx = lo == 0 ? Xc[0] * bxc[0] : 0.0;
            // Column 0 again enters as the initial value. In local mode Mp[0] holds a start, which
            // must not be counted as opening a gap, whereas cx needs no such guard because Xc[0]
            // is 0 there.
            const double co = (lo == 0 && !local) ? (Mp[0] + Yp[0]) * bxc[0] : 0.0;
            NX = lane_sum<Lanes>(jstart, hi, cx, [&](double r, std::int32_t j) { return mad(Xc[j], bxc[j], r); });
            OX = lane_sum<Lanes>(jstart, hi, co,
                                 [&](double r, std::int32_t j) { return mad(bxc[j], Yp[j] + Mp[j], r); });
            for (std::int32_t j = jstart; j <= hi; ++j)
                D[j] = (((Xp[j - 1] + Mp[j - 1]) + Yp[j - 1]) * p[j]) * bmc[j];
        }
        double bmax = lo == 0 ? (bmc[0] + bxc[0]) + by[0] : 0.0;
        for (std::int32_t j = jstart; j <= hi; ++j) {
            const double t = (bmc[j] + bxc[j]) + by[j];
            if (t > bmax) bmax = t;
        }

        if (a->guide)
            a->guide[i] = soft_guide_affine(a, i, Eb, tot, lo, hi, Mc, Xc, Yc, bmc, bxc, by,
                                            soft_guide_scale(a->row_max[i], bmax));

        SoftBackRow r{};
        if (!soft_back_row(a, i, Eb, bmax, tot, cu, U, r)) return;
        if (r.rescale) {
            for (std::int32_t j = lo; j <= hi; ++j) {
                bmc[j] = bmc[j] * r.scale;
                bxc[j] = bxc[j] * r.scale;
                by[j] = by[j] * r.scale;
            }
        }
        // Runs on the rescaled rows but is given the old Eb together with r, so Eb must not be
        // advanced before it.
        soft_deficit_step<false>(a, def, i, Eb, r, cu, U, bmc, bxc, by, SoftDeficitScalarColumns{});
        if (!soft_close_row(a, i, r, Eb, tot, U, jstart, hi, D, false, NX, OX, NY, OY, sums)) return;
        Eb = Eb + r.bp;
        // The M and X rows change places for the next row up; by stays put and is cleared there.
        std::swap(bmc_b, bmn_b);
        std::swap(bxc_b, bxn_b);
    }
    // Reached only when no row was refused, so the gap sums passed on cover the rows m down to 0.
    soft_finish(a, false, sums);
}

}  // namespace ulmora::soft_twin
