#include "dp/soft_fallback.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace ulmora {

namespace {

// Partial sums of the baseline level: two lanes.
constexpr int kLanes = 2;
constexpr double kLn2 = 0.6931471805599453;
// Rows are rescaled only when their maximum leaves [2^-256, 2^256].
constexpr double kScaleHi = 0x1p256;
constexpr double kScaleLo = 0x1p-256;
// Largest posterior mass that values below the normal range may have carried.
constexpr double kUnderflowBound = 0x1p-45;

// Sum of term(first..last) split over kLanes partial sums: complete groups of
// kLanes columns go lane by lane, the rest into lane 0; the lanes are then
// added to init in lane order. Every vector level follows the same rule with
// its own width, which is why levels agree to rounding only.
template <class Term>
double lane_sum(std::int32_t first, std::int32_t last, double init, Term term) {
    double r[kLanes];
    for (double& x : r) x = 0.0;
    const std::int32_t k = last >= first ? last - first + 1 : 0;
    const std::int32_t grouped = (k / kLanes) * kLanes;
    std::int32_t t = 0;
    for (; t < grouped; ++t) r[t % kLanes] = r[t % kLanes] + term(first + t);
    for (; t < k; ++t) r[0] = r[0] + term(first + t);
    double s = init;
    for (double x : r) s = s + x;
    return s;
}

// Horizontal carry left to right: out[j] = e*out[j-1] + in[j] for j = lo..hi,
// starting from out[lo-1]. Blocks of four columns depend only on the carry and
// their own inputs, so that wider levels can compute a block at once.
void carry_right(double* out, const double* in, std::int32_t lo, std::int32_t hi, double e) {
    const double e2 = e * e;
    const double e3 = e * e2;
    const double e4 = e2 * e2;
    double t = out[lo - 1];
    std::int32_t j = lo;
    for (; hi - j + 1 >= 4; j += 4) {
        const double x0 = in[j];
        const double x1 = in[j + 1];
        const double x2 = in[j + 2];
        const double x3 = in[j + 3];
        const double y1 = e * x0 + x1;
        const double y2 = e * y1 + x2;
        const double y3 = e * y2 + x3;
        out[j] = e * t + x0;
        out[j + 1] = e2 * t + y1;
        out[j + 2] = e3 * t + y2;
        out[j + 3] = e4 * t + y3;
        t = out[j + 3];
    }
    for (; j <= hi; ++j) {
        out[j] = t * e + in[j];
        t = out[j];
    }
}

// The same carry right to left: out[j] = e*out[j+1] + in[j] for j = hi..lo.
void carry_left(double* out, const double* in, std::int32_t lo, std::int32_t hi, double e) {
    const double e2 = e * e;
    const double e3 = e * e2;
    const double e4 = e2 * e2;
    double t = out[hi + 1];
    std::int32_t j = hi;
    for (; j - lo + 1 >= 4; j -= 4) {
        const double x0 = in[j];
        const double x1 = in[j - 1];
        const double x2 = in[j - 2];
        const double x3 = in[j - 3];
        const double y1 = e * x0 + x1;
        const double y2 = e * y1 + x2;
        const double y3 = e * y2 + x3;
        out[j] = e * t + x0;
        out[j - 1] = e2 * t + y1;
        out[j - 2] = e3 * t + y2;
        out[j - 3] = e4 * t + y3;
        t = out[j - 3];
    }
    for (; j >= lo; --j) {
        out[j] = t * e + in[j];
        t = out[j];
    }
}

void clear(double* row, std::int32_t lo, std::int32_t hi) {
    if (hi >= lo) std::memset(row + lo, 0, static_cast<std::size_t>(hi - lo + 1) * sizeof(double));
}

// Power-of-two exponent that brings a row maximum v back to [1, 2), or 0 when
// v is zero or already inside the untouched window.
bool needs_rescale(double v) { return !(v == 0.0 || (v >= kScaleLo && v <= kScaleHi)); }

// The assembled total: log Z and the reciprocal mantissa that seeds every
// posterior factor. False when w is not a usable positive finite total.
struct Total {
    double inv;
    std::int32_t etot;
};

bool assemble_total(ScaledSoftArgs* a, std::int32_t e, double w, Total& out) {
    if (!(w > 0.0 && w <= DBL_MAX)) return false;
    const int b = std::ilogb(w);
    const double mant = std::ldexp(w, -b);
    out.etot = e + b;
    a->log_z = static_cast<double>(out.etot) * kLn2 + std::log(mant);
    out.inv = 1.0 / mant;
    return true;
}

// Global mode with the end cell outside the last row's range: Z = 0 is a result.
bool end_cell_outside(ScaledSoftArgs* a) {
    const std::int32_t m = a->len_a;
    const std::int32_t n = a->len_b;
    if (a->local || (n >= a->row_lo0[m] && n <= a->row_hi0[m])) return false;
    a->log_z = -std::numeric_limits<double>::infinity();
    a->grad_gap_open_a = 0.0;
    a->grad_gap_extend_a = 0.0;
    a->grad_gap_open_b = 0.0;
    a->grad_gap_extend_b = 0.0;
    a->ok = 1;
    return true;
}

// Local total: rows brought to the largest exponent and added in row order.
void local_total(const ScaledSoftArgs* a, std::int32_t& e, double& w) {
    const std::int32_t m = a->len_a;
    e = a->row_exp[0];
    for (std::int32_t i = 1; i <= m; ++i)
        if (a->row_exp[i] > e) e = a->row_exp[i];
    w = 0.0;
    for (std::int32_t i = 0; i <= m; ++i) w = w + std::ldexp(a->row_mass[i], a->row_exp[i] - e);
}

bool usable(double f) { return f <= DBL_MAX; }

}  // namespace

void scaled_soft_fallback_linear(ScaledSoftArgs* a) {
    a->ok = 0;
    const std::int32_t m = a->len_a;
    const std::int32_t n = a->len_b;
    const std::int32_t K = a->alphabet_size;
    const std::int64_t st = a->stride;
    const double ea = a->extend_factor_a;
    const double eb = a->extend_factor_b;
    const bool local = a->local != 0;
    double* F = a->fwd_vm;
    std::int32_t* row_exp = a->row_exp;
    auto frow = [&](std::int32_t i) { return F + static_cast<std::int64_t>(i) * st; };
    auto prow = [&](std::int32_t i) {
        return a->profile + static_cast<std::size_t>(a->seq_a[i - 1]) * (static_cast<std::size_t>(n) + 2);
    };

    // Forward: cells outside the computed ranges must read 0.
    if (!a->full) {
        for (std::int32_t i = 0; i <= m; ++i) clear(frow(i), a->span_lo[i], a->span_hi[i]);
    } else if (!local) {
        clear(frow(0), 0, n);
    }
    {
        double* f0 = frow(0);
        if (!local) {
            f0[0] = 1.0;
            for (std::int32_t j = 1; j <= a->row0_cols; ++j) f0[j] = f0[j - 1] * ea;
        } else {
            for (std::int32_t j = 0; j <= n; ++j) f0[j] = 1.0;
        }
        row_exp[0] = 0;
        double mx = 0.0;
        for (std::int32_t j = a->span_lo[0]; j <= a->span_hi[0]; ++j)
            if (f0[j] > mx) mx = f0[j];
        a->row_max[0] = mx;
        if (local) {
            double mass = 0.0;
            for (std::int32_t j = a->row_lo0[0]; j <= a->row_hi0[0]; ++j) mass = mass + f0[j];
            a->row_mass[0] = mass;
        }
    }
    for (std::int32_t i = 1; i <= m; ++i) {
        const double s = local ? std::ldexp(1.0, -row_exp[i - 1]) : 0.0;
        const double* fp = frow(i - 1);
        double* fc = frow(i);
        const double* p = prow(i);
        if (local) fc[0] = s;
        else fc[0] = i <= a->col0_rows ? fp[0] * eb : 0.0;
        const std::int32_t lo = a->row_lo[i];
        const std::int32_t hi = a->row_hi[i];
        for (std::int32_t j = lo; j <= hi; ++j) fc[j] = (fp[j - 1] * p[j] + fp[j] * eb) + s;
        if (lo <= hi) carry_right(fc, fc, lo, hi, ea);
        double v = -std::numeric_limits<double>::infinity();
        for (std::int32_t j = a->span_lo[i]; j <= a->span_hi[i]; ++j)
            if (fc[j] > v) v = fc[j];
        v = v > 0.0 ? v : 0.0;
        if (v > DBL_MAX) {
            row_exp[i] = row_exp[i - 1];
            return;
        }
        if (!needs_rescale(v)) {
            row_exp[i] = row_exp[i - 1];
        } else {
            const int b = std::ilogb(v);
            const double sc = std::ldexp(1.0, -b);
            for (std::int32_t j = a->span_lo[i]; j <= a->span_hi[i]; ++j) fc[j] = fc[j] * sc;
            v = v * sc;
            row_exp[i] = row_exp[i - 1] + b;
        }
        a->row_max[i] = v;
        if (local)
            a->row_mass[i] = lane_sum(a->row_lo0[i], a->row_hi0[i], 0.0,
                                      [&](std::int32_t j) { return fc[j]; });
    }

    // Total.
    if (end_cell_outside(a)) return;
    std::int32_t e = 0;
    double w = 0.0;
    if (!local) {
        e = row_exp[m];
        w = frow(m)[n];
    } else {
        local_total(a, e, w);
    }
    Total tot{};
    if (!assemble_total(a, e, w, tot)) return;

    // Backward, two rows at a time, counts folded in row by row.
    const std::size_t row_bytes = (static_cast<std::size_t>(n) + 2) * sizeof(double);
    double* cur = a->row_bufs[0];
    double* nxt = a->row_bufs[1];
    double* D = a->row_bufs[2];
    std::memset(cur, 0, row_bytes);
    std::memset(nxt, 0, row_bytes);
    double H = 0.0;
    double V = 0.0;
    double U = 0.0;
    std::int32_t Eb = 0;
    const double cu = (static_cast<double>(n + 1) * 32.0) * DBL_MIN;
    for (std::int32_t i = m; i >= 0; --i) {
        const std::int32_t lo = a->row_lo0[i];
        const std::int32_t hi = a->row_hi0[i];
        const std::int32_t jstart = lo > 1 ? lo : 1;
        if (i + 2 > m) clear(cur, 0, n);
        else clear(cur, a->row_lo0[i + 2], a->row_hi0[i + 2]);
        const double g = local ? std::ldexp(1.0, -Eb) : 0.0;
        if (i < m) {
            const double* p1 = prow(i + 1);
            for (std::int32_t j = lo; j <= hi; ++j) cur[j] = (nxt[j + 1] * p1[j + 1] + nxt[j] * eb) + g;
        } else {
            for (std::int32_t j = lo; j <= hi; ++j) cur[j] = g;
            if (!local && lo <= n && n <= hi) cur[n] = 1.0;
        }
        if (lo <= hi) carry_left(cur, cur, lo, hi, ea);

        const double* fc = frow(i);
        const double Hi = lane_sum(jstart, hi, 0.0, [&](std::int32_t j) { return fc[j - 1] * cur[j]; });
        double Vi = 0.0;
        if (i >= 1) {
            const double* fp = frow(i - 1);
            const double* p = prow(i);
            const double c0 = (lo == 0 && !local) ? fp[0] * cur[0] + 0.0 : 0.0;
            Vi = lane_sum(jstart, hi, c0, [&](std::int32_t j) { return fp[j] * cur[j]; });
            for (std::int32_t j = jstart; j <= hi; ++j) D[j] = (p[j] * fp[j - 1]) * cur[j];
        }
        double bmax = lo == 0 ? cur[0] : 0.0;
        for (std::int32_t j = jstart; j <= hi; ++j)
            if (cur[j] > bmax) bmax = cur[j];

        if (a->guide) {
            const std::int32_t jg = lo > 0 ? lo : 0;
            std::int32_t best = lo;
            if (hi >= jg) {
                double bv = -1.0;
                for (std::int32_t j = jg; j <= hi; ++j) {
                    const double next = j < hi ? cur[j + 1] : 0.0;
                    const double pj = (cur[j] - ea * next) * fc[j];
                    if (pj > bv) {
                        bv = pj;
                        best = j;
                    }
                }
            }
            a->guide[i] = best;
        }

        if (!(bmax <= DBL_MAX)) return;
        int bp = 0;
        if (needs_rescale(bmax)) {
            bp = std::ilogb(bmax);
            const double sc = std::ldexp(1.0, -bp);
            for (std::int32_t j = lo; j <= hi; ++j) cur[j] = cur[j] * sc;
            bmax = bmax * sc;
        }
        const std::int32_t Ebp = Eb + bp;
        const double f_pre = std::ldexp(tot.inv, row_exp[i] + Eb - tot.etot);
        const double f_post = std::ldexp(tot.inv, row_exp[i] + Ebp - tot.etot);
        double Fm = a->row_max[i];
        if (bp < 0) Fm = Fm * std::ldexp(1.0, -bp);
        double Bm = bmax;
        if (i >= 1 && row_exp[i - 1] > row_exp[i]) Bm = Bm * std::ldexp(1.0, row_exp[i - 1] - row_exp[i]);
        U = (cu * (Fm + Bm)) * f_post + U;
        // Row 0 of a local pass holds only start masses: no horizontal step there.
        if (!(local && i == 0)) H = (Hi * ea) * f_pre + H;
        if (i >= 1) {
            const double f_diag = std::ldexp(tot.inv, row_exp[i - 1] + Eb - tot.etot);
            V = (Vi * eb) * f_diag + V;
            double* acc = a->letter_acc;
            for (std::int32_t k = 0; k < K; ++k) acc[k] = 0.0;
            for (std::int32_t j = jstart; j <= hi; ++j) {
                const std::uint8_t c = a->seq_b[j - 1];
                acc[c] = acc[c] + D[j];
            }
            double* sg = a->subst_grad + static_cast<std::size_t>(a->seq_a[i - 1]) * K;
            for (std::int32_t k = 0; k < K; ++k) sg[k] = acc[k] * f_diag + sg[k];
            if (!(usable(f_pre) && usable(f_post) && usable(f_diag))) return;
        } else {
            if (!(usable(f_pre) && usable(f_post)) || !(U <= kUnderflowBound)) return;
        }
        Eb = Ebp;
        std::swap(cur, nxt);
    }
    a->grad_gap_open_a = 0.0;
    a->grad_gap_extend_a = -H;
    a->grad_gap_open_b = 0.0;
    a->grad_gap_extend_b = -V;
    a->ok = 1;
}

void scaled_soft_fallback_affine(ScaledSoftArgs* a) {
    a->ok = 0;
    const std::int32_t m = a->len_a;
    const std::int32_t n = a->len_b;
    const std::int32_t K = a->alphabet_size;
    const std::int64_t st = a->stride;
    const double ea = a->extend_factor_a;
    const double eb = a->extend_factor_b;
    const double oa = a->open_factor_a;
    const double ob = a->open_factor_b;
    const bool local = a->local != 0;
    std::int32_t* row_exp = a->row_exp;
    auto at = [&](double* t, std::int32_t i) { return t + static_cast<std::int64_t>(i) * st; };
    auto prow = [&](std::int32_t i) {
        return a->profile + static_cast<std::size_t>(a->seq_a[i - 1]) * (static_cast<std::size_t>(n) + 2);
    };
    double* const TM = a->fwd_vm;
    double* const TX = a->fwd_vx;
    double* const TY = a->fwd_vy;
    double* const Fb = a->row_bufs[5];  // totals of the row last finished
    double* const u = a->row_bufs[4];   // horizontal inputs of the row being computed

    if (a->full) {
        clear(at(TM, 0), 0, n);
        clear(at(TX, 0), 0, n);
        clear(at(TY, 0), 0, n);
    } else {
        for (std::int32_t i = 0; i <= m; ++i) {
            clear(at(TM, i), a->span_lo[i], a->span_hi[i]);
            clear(at(TX, i), a->span_lo[i], a->span_hi[i]);
            clear(at(TY, i), a->span_lo[i], a->span_hi[i]);
        }
    }
    {
        double* M0 = at(TM, 0);
        double* X0 = at(TX, 0);
        double* Y0 = at(TY, 0);
        if (!local) {
            M0[0] = 1.0;
            if (a->row0_cols >= 1) {
                Y0[1] = oa;
                for (std::int32_t j = 2; j <= a->row0_cols; ++j) Y0[j] = Y0[j - 1] * ea;
            }
        } else {
            for (std::int32_t j = 0; j <= n; ++j) M0[j] = 1.0;
        }
        double mx = 0.0;
        for (std::int32_t j = a->span_lo[0]; j <= a->span_hi[0]; ++j) {
            Fb[j] = (M0[j] + X0[j]) + Y0[j];
            if (Fb[j] > mx) mx = Fb[j];
        }
        row_exp[0] = 0;
        a->row_max[0] = mx;
        if (local) {
            double mass = 0.0;
            for (std::int32_t j = a->row_lo0[0]; j <= a->row_hi0[0]; ++j) mass = mass + Fb[j];
            a->row_mass[0] = mass;
        }
    }
    for (std::int32_t i = 1; i <= m; ++i) {
        const double s = local ? std::ldexp(1.0, -row_exp[i - 1]) : 0.0;
        const double* Mp = at(TM, i - 1);
        const double* Xp = at(TX, i - 1);
        const double* Yp = at(TY, i - 1);
        double* Mc = at(TM, i);
        double* Xc = at(TX, i);
        double* Yc = at(TY, i);
        const double* p = prow(i);
        Mc[0] = s;
        Yc[0] = 0.0;
        if (local) Xc[0] = 0.0;
        else Xc[0] = i <= a->col0_rows ? (Mp[0] + Yp[0]) * ob + Xp[0] * eb : 0.0;
        const std::int32_t lo = a->row_lo[i];
        const std::int32_t hi = a->row_hi[i];
        if (lo <= hi) {
            u[lo] = (Mc[lo - 1] + Xc[lo - 1]) * oa;
            for (std::int32_t j = lo; j <= hi; ++j) {
                Mc[j] = Fb[j - 1] * p[j] + s;
                Xc[j] = (Mp[j] + Yp[j]) * ob + Xp[j] * eb;
                u[j + 1] = (Mc[j] + Xc[j]) * oa;
            }
            carry_right(Yc, u, lo, hi, ea);
        }
        double v = -std::numeric_limits<double>::infinity();
        for (std::int32_t j = a->span_lo[i]; j <= a->span_hi[i]; ++j) {
            Fb[j] = (Mc[j] + Xc[j]) + Yc[j];
            if (Fb[j] > v) v = Fb[j];
        }
        v = v > 0.0 ? v : 0.0;
        if (v > DBL_MAX) {
            row_exp[i] = row_exp[i - 1];
            return;
        }
        if (!needs_rescale(v)) {
            row_exp[i] = row_exp[i - 1];
        } else {
            const int b = std::ilogb(v);
            const double sc = std::ldexp(1.0, -b);
            for (std::int32_t j = a->span_lo[i]; j <= a->span_hi[i]; ++j) {
                Mc[j] = Mc[j] * sc;
                Xc[j] = Xc[j] * sc;
                Yc[j] = Yc[j] * sc;
                Fb[j] = Fb[j] * sc;
            }
            v = v * sc;
            row_exp[i] = row_exp[i - 1] + b;
        }
        a->row_max[i] = v;
        if (local)
            a->row_mass[i] = lane_sum(a->row_lo0[i], a->row_hi0[i], 0.0,
                                      [&](std::int32_t j) { return Fb[j]; });
    }

    if (end_cell_outside(a)) return;
    std::int32_t e = 0;
    double w = 0.0;
    if (!local) {
        e = row_exp[m];
        w = (at(TM, m)[n] + at(TX, m)[n]) + at(TY, m)[n];
    } else {
        local_total(a, e, w);
    }
    Total tot{};
    if (!assemble_total(a, e, w, tot)) return;

    const std::size_t row_bytes = (static_cast<std::size_t>(n) + 2) * sizeof(double);
    for (int k = 0; k < 5; ++k) std::memset(a->row_bufs[k], 0, row_bytes);
    double* bmc = a->row_bufs[0];
    double* bmn = a->row_bufs[3];
    double* bxc = a->row_bufs[1];
    double* bxn = a->row_bufs[4];
    double* const by = a->row_bufs[2];
    double* const D = a->row_bufs[5];
    double EA = 0.0;
    double OA = 0.0;
    double EB = 0.0;
    double OB = 0.0;
    double U = 0.0;
    std::int32_t Eb = 0;
    const double cu = (static_cast<double>(n + 1) * 32.0) * DBL_MIN;
    for (std::int32_t i = m; i >= 0; --i) {
        const std::int32_t lo = a->row_lo0[i];
        const std::int32_t hi = a->row_hi0[i];
        const std::int32_t jstart = lo > 1 ? lo : 1;
        if (i + 2 > m) {
            clear(bmc, 0, n);
            clear(bxc, 0, n);
        } else {
            clear(bmc, a->row_lo0[i + 2], a->row_hi0[i + 2]);
            clear(bxc, a->row_lo0[i + 2], a->row_hi0[i + 2]);
        }
        if (i == m) clear(by, 0, n);
        else clear(by, a->row_lo0[i + 1], a->row_hi0[i + 1]);
        const double g = local ? std::ldexp(1.0, -Eb) : 0.0;
        if (i < m) {
            const double* p1 = prow(i + 1);
            for (std::int32_t j = lo; j <= hi; ++j) {
                const double d = p1[j + 1] * bmn[j + 1] + g;
                const double qm = ob * bxn[j] + d;
                bmc[j] = qm;
                bxc[j] = bxn[j] * eb + d;
                by[j] = qm;
            }
        } else {
            for (std::int32_t j = lo; j <= hi; ++j) {
                bmc[j] = g;
                bxc[j] = g;
                by[j] = g;
            }
            if (!local && lo <= n && n <= hi) {
                bmc[n] = 1.0;
                bxc[n] = 1.0;
                by[n] = 1.0;
            }
        }
        if (lo <= hi) carry_left(by, by, lo, hi, ea);
        for (std::int32_t j = lo; j <= hi; ++j) {
            bmc[j] = bmc[j] + oa * by[j + 1];
            bxc[j] = bxc[j] + oa * by[j + 1];
        }

        const double* Mc = at(TM, i);
        const double* Xc = at(TX, i);
        const double* Yc = at(TY, i);
        const double NY = lane_sum(jstart, hi, 0.0, [&](std::int32_t j) { return Yc[j] * by[j]; });
        const double OY = lane_sum(jstart, hi, 0.0,
                                   [&](std::int32_t j) { return (Xc[j - 1] + Mc[j - 1]) * by[j]; });
        double NX = 0.0;
        double OX = 0.0;
        if (i >= 1) {
            const double* Mp = at(TM, i - 1);
            const double* Xp = at(TX, i - 1);
            const double* Yp = at(TY, i - 1);
            const double* p = prow(i);
            const double cx = lo == 0 ? Xc[0] * bxc[0] : 0.0;
            const double co = (lo == 0 && !local) ? (Mp[0] + Yp[0]) * bxc[0] : 0.0;
            NX = lane_sum(jstart, hi, cx, [&](std::int32_t j) { return Xc[j] * bxc[j]; });
            OX = lane_sum(jstart, hi, co, [&](std::int32_t j) { return bxc[j] * (Yp[j] + Mp[j]); });
            for (std::int32_t j = jstart; j <= hi; ++j)
                D[j] = (((Xp[j - 1] + Mp[j - 1]) + Yp[j - 1]) * p[j]) * bmc[j];
        }
        double bmax = lo == 0 ? (bmc[0] + bxc[0]) + by[0] : 0.0;
        for (std::int32_t j = jstart; j <= hi; ++j) {
            const double t = (bmc[j] + bxc[j]) + by[j];
            if (t > bmax) bmax = t;
        }

        if (a->guide) {
            const std::int32_t jg = lo > 0 ? lo : 0;
            std::int32_t best = lo;
            if (hi >= jg) {
                double bv = -1.0;
                for (std::int32_t j = jg; j <= hi; ++j) {
                    double pj = (Mc[j] * bmc[j] + Xc[j] * bxc[j]) + Yc[j] * by[j];
                    if (j < hi) pj = pj - Yc[j + 1] * by[j + 1];
                    if (pj > bv) {
                        bv = pj;
                        best = j;
                    }
                }
            }
            a->guide[i] = best;
        }

        if (!(bmax <= DBL_MAX)) return;
        int bp = 0;
        if (needs_rescale(bmax)) {
            bp = std::ilogb(bmax);
            const double sc = std::ldexp(1.0, -bp);
            for (std::int32_t j = lo; j <= hi; ++j) {
                bmc[j] = bmc[j] * sc;
                bxc[j] = bxc[j] * sc;
                by[j] = by[j] * sc;
            }
            bmax = bmax * sc;
        }
        const std::int32_t Ebp = Eb + bp;
        const double f_pre = std::ldexp(tot.inv, row_exp[i] + Eb - tot.etot);
        const double f_post = std::ldexp(tot.inv, row_exp[i] + Ebp - tot.etot);
        double Fm = a->row_max[i];
        if (bp < 0) Fm = Fm * std::ldexp(1.0, -bp);
        double Bm = bmax;
        if (i >= 1 && row_exp[i - 1] > row_exp[i]) Bm = Bm * std::ldexp(1.0, row_exp[i - 1] - row_exp[i]);
        U = (cu * (Fm + Bm)) * f_post + U;
        EB = NX * f_pre + EB;
        EA = NY * f_pre + EA;
        if (!(local && i == 0)) OA = (OY * oa) * f_pre + OA;
        if (i >= 1) {
            const double f_diag = std::ldexp(tot.inv, row_exp[i - 1] + Eb - tot.etot);
            OB = (OX * ob) * f_diag + OB;
            double* acc = a->letter_acc;
            for (std::int32_t k = 0; k < K; ++k) acc[k] = 0.0;
            for (std::int32_t j = jstart; j <= hi; ++j) {
                const std::uint8_t c = a->seq_b[j - 1];
                acc[c] = acc[c] + D[j];
            }
            double* sg = a->subst_grad + static_cast<std::size_t>(a->seq_a[i - 1]) * K;
            for (std::int32_t k = 0; k < K; ++k) sg[k] = acc[k] * f_diag + sg[k];
            if (!(usable(f_pre) && usable(f_post) && usable(f_diag))) return;
        } else {
            if (!(usable(f_pre) && usable(f_post)) || !(U <= kUnderflowBound)) return;
        }
        Eb = Ebp;
        std::swap(bmc, bmn);
        std::swap(bxc, bxn);
    }
    a->grad_gap_open_a = -OA;
    a->grad_gap_extend_a = -EA;
    a->grad_gap_open_b = -OB;
    a->grad_gap_extend_b = -EB;
    a->ok = 1;
}

}  // namespace ulmora
