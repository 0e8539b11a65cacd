// The log-space soft pass of the per-pair solvers: the forward-backward for
// linear and affine gaps, the expected counts from the log tables and the
// posterior guide. FullDp and BandedDp run the same bodies; they differ only
// in the column range of each row (SoftBands).
#include "dp/soft_log.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/soft.h"
#include "module/options.h"
#include "module/value_types.h"

namespace ulmora {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

#include "kernels/soft_conservation.h"

template <AlignMode M>
void preset(double* t, const SoftBands<M>& bd, std::int64_t stride, std::uint64_t cells, double x) {
    if (!bd.banded) {
        for (std::uint64_t k = 0; k < cells; ++k) t[k] = x;
        return;
    }
    for (std::int32_t i = 0; i <= bd.m; ++i) {
        std::int32_t lo = 0;
        std::int32_t hi = -1;
        bd.span(i, lo, hi);
        double* row = t + static_cast<std::int64_t>(i) * stride;
        for (std::int32_t j = lo; j <= hi; ++j) row[j] = x;
    }
}

// ---------------------------------------------------------------- linear, log

template <class T, AlignMode M>
void log_pass_linear(DpSolverBase<T>& s, const SoftBands<M>& bd, DpWorkspace<T>& ws) {
    constexpr bool global = M == AlignMode::Global;
    const std::int32_t m = s.rows;
    const std::int32_t n = s.cols;
    const std::int64_t st = s.stride;
    const std::int32_t K = s.alphabet_size;
    const double ea = s.params->gap_extend_a;
    const double eb = s.params->gap_extend_b;
    const double* S = s.matrix;
    double* A = ws.alpha.data();
    double* B = ws.beta.data();
    auto cell = [st](std::int32_t i, std::int32_t j) { return static_cast<std::int64_t>(i) * st + j; };

    // Forward. The full table is written everywhere, so only bands need a preset.
    if (bd.banded) preset(A, bd, st, s.cells, kNegInf);
    if (global) {
        A[0] = 0.0;
        const std::int32_t c = bd.col0_rows();
        for (std::int32_t i = 1; i <= c; ++i) A[cell(i, 0)] = -(static_cast<double>(i) * eb);
        const std::int32_t h0 = bd.hi(0);
        for (std::int32_t j = 1; j <= h0; ++j) A[j] = -(static_cast<double>(j) * ea);
    } else {
        const std::int32_t c = bd.col0_span_rows();
        for (std::int32_t i = 0; i < c; ++i) A[cell(i, 0)] = 0.0;
        for (std::int32_t j = 0; j <= n; ++j) A[j] = 0.0;
    }
    for (std::int32_t i = 1; i <= m; ++i) {
        const double* srow = S + static_cast<std::size_t>(s.a[i - 1]) * K;
        const double* ap = A + cell(i - 1, 0);
        double* ac = A + cell(i, 0);
        const std::int32_t lo = bd.lo(i);
        const std::int32_t j0 = lo > 1 ? lo : 1;
        const std::int32_t hi = bd.hi(i);
        for (std::int32_t j = j0; j <= hi; ++j) {
            const double d = ap[j - 1] + srow[s.b[j - 1]];
            const double v = ap[j] - eb;
            const double h = ac[j - 1] - ea;
            const double x = log_add_exp(log_add_exp(d, v), h);
            ac[j] = global ? x : log_add_exp(x, 0.0);
        }
    }
    if (global) {
        s.log_z = A[cell(m, n)];
    } else {
        double lz = kNegInf;
        for (std::int32_t i = 0; i <= m; ++i) {
            const std::int32_t hi = bd.hi(i);
            for (std::int32_t j = bd.lo(i); j <= hi; ++j) lz = log_add_exp(lz, A[cell(i, j)]);
        }
        s.log_z = lz;
    }

    // Backward in push form: a cell is final when visited, its successors
    // having been visited before it.
    preset(B, bd, st, s.cells, global ? kNegInf : 0.0);
    if (global) B[cell(m, n)] = 0.0;
    for (std::int32_t i = m; i >= 0; --i) {
        const double* srow = i >= 1 ? S + static_cast<std::size_t>(s.a[i - 1]) * K : nullptr;
        const std::int32_t lo = bd.lo(i);
        for (std::int32_t j = bd.hi(i); j >= lo; --j) {
            const double v = B[cell(i, j)];
            if (v == kNegInf) continue;
            if (i >= 1 && j >= 1) {
                double& t = B[cell(i - 1, j - 1)];
                t = log_add_exp(t, srow[s.b[j - 1]] + v);
            }
            if (i >= 1) {
                double& t = B[cell(i - 1, j)];
                t = log_add_exp(t, v - eb);
            }
            if (j >= 1) {
                double& t = B[cell(i, j - 1)];
                t = log_add_exp(t, v - ea);
            }
        }
    }
}

template <class T, AlignMode M>
bool log_counts_linear(const DpSolverBase<T>& s, const SoftBands<M>& bd, const DpWorkspace<T>& ws,
                       double* G, AlignParams& grad) {
    constexpr bool global = M == AlignMode::Global;
    const std::int32_t m = s.rows;
    const std::int64_t st = s.stride;
    const std::int32_t K = s.alphabet_size;
    const double ea = s.params->gap_extend_a;
    const double eb = s.params->gap_extend_b;
    const double L = s.log_z;
    const double* A = ws.alpha.data();
    const double* B = ws.beta.data();
    auto cell = [st](std::int32_t i, std::int32_t j) { return static_cast<std::int64_t>(i) * st + j; };
    auto first_inner = [&](std::int32_t i) {
        const std::int32_t lo = bd.lo(i);
        return lo > 1 ? lo : 1;
    };
    // The pair's own sums, for the conservation check (grad may hold others').
    double subst = 0.0;
    double h_steps = 0.0;
    double v_steps = 0.0;

    for (std::int32_t i = 1; i <= m; ++i) {
        const std::size_t arow = static_cast<std::size_t>(s.a[i - 1]) * K;
        const double* srow = s.matrix + arow;
        const std::int32_t hi = bd.hi(i);
        for (std::int32_t j = first_inner(i); j <= hi; ++j) {
            const double bv = B[cell(i, j)];
            if (bv == kNegInf) continue;
            const std::uint8_t c = s.b[j - 1];
            const double x = std::exp(((A[cell(i - 1, j - 1)] + srow[c]) + bv) - L);
            G[arow + c] = x + G[arow + c];
            subst = subst + x;
        }
    }
    for (std::int32_t i = 1; i <= m; ++i) {
        const std::int32_t hi = bd.hi(i);
        const std::int32_t j0 = global ? bd.lo(i) : first_inner(i);
        for (std::int32_t j = j0; j <= hi; ++j) {
            const double bv = B[cell(i, j)];
            const double av = A[cell(i - 1, j)];
            if (bv == kNegInf || av == kNegInf) continue;
            const double x = std::exp(((av - eb) + bv) - L);
            grad.gap_extend_b = grad.gap_extend_b - x;
            v_steps = v_steps + x;
        }
    }
    // Local mode counts no step that ends in row 0.
    for (std::int32_t i = global ? 0 : 1; i <= m; ++i) {
        const std::int32_t hi = bd.hi(i);
        for (std::int32_t j = first_inner(i); j <= hi; ++j) {
            const double bv = B[cell(i, j)];
            const double av = A[cell(i, j - 1)];
            if (bv == kNegInf || av == kNegInf) continue;
            const double x = std::exp(((av - ea) + bv) - L);
            grad.gap_extend_a = grad.gap_extend_a - x;
            h_steps = h_steps + x;
        }
    }
    return soft_letters_conserved(s.rows, s.cols, !global, subst, h_steps, v_steps, kSoftConservationTolerance);
}

// ---------------------------------------------------------------- affine, log

template <class T, AlignMode M>
void log_pass_affine(DpSolverBase<T>& s, const SoftBands<M>& bd, DpWorkspace<T>& ws) {
    constexpr bool global = M == AlignMode::Global;
    const std::int32_t m = s.rows;
    const std::int32_t n = s.cols;
    const std::int64_t st = s.stride;
    const std::int32_t K = s.alphabet_size;
    const double oa = s.params->gap_open_a;
    const double ea = s.params->gap_extend_a;
    const double ob = s.params->gap_open_b;
    const double eb = s.params->gap_extend_b;
    const double* S = s.matrix;
    double* AM = ws.alpha_m.data();
    double* AX = ws.alpha_x.data();
    double* AY = ws.alpha_y.data();
    double* BM = ws.beta_m.data();
    double* BX = ws.beta_x.data();
    double* BY = ws.beta_y.data();
    auto cell = [st](std::int32_t i, std::int32_t j) { return static_cast<std::int64_t>(i) * st + j; };

    preset(AM, bd, st, s.cells, kNegInf);
    preset(AX, bd, st, s.cells, kNegInf);
    preset(AY, bd, st, s.cells, kNegInf);
    if (global) {
        AM[0] = 0.0;
        const std::int32_t c = bd.col0_rows();
        for (std::int32_t i = 1; i <= c; ++i) AX[cell(i, 0)] = -(static_cast<double>(i) * eb + ob);
        const std::int32_t h0 = bd.hi(0);
        for (std::int32_t j = 1; j <= h0; ++j) AY[j] = -(static_cast<double>(j) * ea + oa);
    } else {
        const std::int32_t c = bd.col0_span_rows();
        for (std::int32_t i = 0; i < c; ++i) AM[cell(i, 0)] = 0.0;
        for (std::int32_t j = 0; j <= n; ++j) AM[j] = 0.0;
    }
    for (std::int32_t i = 1; i <= m; ++i) {
        const double* srow = S + static_cast<std::size_t>(s.a[i - 1]) * K;
        const std::int64_t up = cell(i - 1, 0);
        const std::int64_t here = cell(i, 0);
        const std::int32_t lo = bd.lo(i);
        const std::int32_t j0 = lo > 1 ? lo : 1;
        const std::int32_t hi = bd.hi(i);
        for (std::int32_t j = j0; j <= hi; ++j) {
            const std::int64_t d = up + j - 1;
            const std::int64_t v = up + j;
            const std::int64_t h = here + j - 1;
            const double dm = log_add_exp(log_add_exp(AM[d], AX[d]), AY[d]) + srow[s.b[j - 1]];
            AM[here + j] = global ? dm : log_add_exp(dm, 0.0);
            AX[here + j] = log_add_exp(log_add_exp((AM[v] - ob) - eb, AX[v] - eb), (AY[v] - ob) - eb);
            AY[here + j] = log_add_exp(log_add_exp((AM[h] - oa) - ea, (AX[h] - oa) - ea), AY[h] - ea);
        }
    }
    if (global) {
        const std::int64_t e = cell(m, n);
        s.log_z = log_add_exp(log_add_exp(AM[e], AX[e]), AY[e]);
    } else {
        double lz = kNegInf;
        for (std::int32_t i = 0; i <= m; ++i) {
            const std::int32_t hi = bd.hi(i);
            for (std::int32_t j = bd.lo(i); j <= hi; ++j) {
                const std::int64_t k = cell(i, j);
                lz = log_add_exp(log_add_exp(log_add_exp(AM[k], AX[k]), AY[k]), lz);
            }
        }
        s.log_z = lz;
    }

    const double b0 = global ? kNegInf : 0.0;
    preset(BM, bd, st, s.cells, b0);
    preset(BX, bd, st, s.cells, b0);
    preset(BY, bd, st, s.cells, b0);
    if (global) {
        const std::int64_t e = cell(m, n);
        BM[e] = 0.0;
        BX[e] = 0.0;
        BY[e] = 0.0;
    }
    auto push = [](double* t, std::int64_t k, double x) { t[k] = log_add_exp(t[k], x); };
    for (std::int32_t i = m; i >= 0; --i) {
        const double* srow = i >= 1 ? S + static_cast<std::size_t>(s.a[i - 1]) * K : nullptr;
        const std::int32_t lo = bd.lo(i);
        for (std::int32_t j = bd.hi(i); j >= lo; --j) {
            const std::int64_t k = cell(i, j);
            const double bm = BM[k];
            const double bx = BX[k];
            const double by = BY[k];
            if (bm != kNegInf && i >= 1 && j >= 1) {
                const double u = srow[s.b[j - 1]] + bm;
                const std::int64_t t = cell(i - 1, j - 1);
                push(BM, t, u);
                push(BX, t, u);
                push(BY, t, u);
            }
            if (bx != kNegInf && i >= 1) {
                const std::int64_t t = cell(i - 1, j);
                push(BM, t, (bx - ob) - eb);
                push(BX, t, bx - eb);
                push(BY, t, (bx - ob) - eb);
            }
            if (by != kNegInf && j >= 1) {
                const std::int64_t t = k - 1;
                push(BM, t, (by - oa) - ea);
                push(BX, t, (by - oa) - ea);
                push(BY, t, by - ea);
            }
        }
    }
}

// Open terms this far below log Z cannot move a double count; skipping them
// spares the exp.
constexpr double kOpenCutoff = -700.0;

template <class T, AlignMode M>
bool log_counts_affine(const DpSolverBase<T>& s, const SoftBands<M>& bd, const DpWorkspace<T>& ws,
                       double* G, AlignParams& grad) {
    constexpr bool global = M == AlignMode::Global;
    const std::int32_t m = s.rows;
    const std::int64_t st = s.stride;
    const std::int32_t K = s.alphabet_size;
    const double oa = s.params->gap_open_a;
    const double ea = s.params->gap_extend_a;
    const double ob = s.params->gap_open_b;
    const double eb = s.params->gap_extend_b;
    const double L = s.log_z;
    const double* AM = ws.alpha_m.data();
    const double* AX = ws.alpha_x.data();
    const double* AY = ws.alpha_y.data();
    const double* BM = ws.beta_m.data();
    const double* BX = ws.beta_x.data();
    const double* BY = ws.beta_y.data();
    auto cell = [st](std::int32_t i, std::int32_t j) { return static_cast<std::int64_t>(i) * st + j; };
    auto inner = [&](std::int32_t i) {
        const std::int32_t lo = bd.lo(i);
        return lo > 1 ? lo : 1;
    };
    // The pair's own sums, for the conservation check (grad may hold others').
    double subst = 0.0;
    double h_steps = 0.0;
    double v_steps = 0.0;

    for (std::int32_t i = 1; i <= m; ++i) {
        const std::size_t arow = static_cast<std::size_t>(s.a[i - 1]) * K;
        const std::int32_t hi = bd.hi(i);
        for (std::int32_t j = inner(i); j <= hi; ++j) {
            const double bm = BM[cell(i, j)];
            if (bm == kNegInf) continue;
            const std::int64_t d = cell(i - 1, j - 1);
            const double p = log_add_exp(log_add_exp(AM[d], AX[d]), AY[d]);
            const std::uint8_t c = s.b[j - 1];
            const double x = std::exp(((p + s.matrix[arow + c]) + bm) - L);
            G[arow + c] += x;
            subst = subst + x;
        }
    }
    for (std::int32_t i = 1; i <= m; ++i) {
        const std::int32_t hi = bd.hi(i);
        for (std::int32_t j = bd.lo(i); j <= hi; ++j) {
            const std::int64_t k = cell(i, j);
            if (AX[k] == kNegInf || BX[k] == kNegInf) continue;
            const double x = std::exp((AX[k] + BX[k]) - L);
            grad.gap_extend_b -= x;
            v_steps = v_steps + x;
        }
    }
    for (std::int32_t i = 0; i <= m; ++i) {
        const std::int32_t hi = bd.hi(i);
        for (std::int32_t j = inner(i); j <= hi; ++j) {
            const std::int64_t k = cell(i, j);
            if (AY[k] == kNegInf || BY[k] == kNegInf) continue;
            const double x = std::exp((AY[k] + BY[k]) - L);
            grad.gap_extend_a -= x;
            h_steps = h_steps + x;
        }
    }
    // Local mode opens no gap that stays on row 0 or column 0.
    for (std::int32_t i = 1; i <= m; ++i) {
        const std::int32_t hi = bd.hi(i);
        for (std::int32_t j = global ? bd.lo(i) : inner(i); j <= hi; ++j) {
            const std::int64_t k = cell(i, j);
            if (BX[k] == kNegInf) continue;
            const std::int64_t u = cell(i - 1, j);
            const double q = log_add_exp(AM[u], AY[u]);
            const double e = (((q - ob) - eb) + BX[k]) - L;
            if (e > kOpenCutoff) grad.gap_open_b -= std::exp(e);
        }
    }
    for (std::int32_t i = global ? 0 : 1; i <= m; ++i) {
        const std::int32_t hi = bd.hi(i);
        for (std::int32_t j = inner(i); j <= hi; ++j) {
            const std::int64_t k = cell(i, j);
            if (BY[k] == kNegInf) continue;
            const double q = log_add_exp(AM[k - 1], AX[k - 1]);
            const double e = (((q - oa) - ea) + BY[k]) - L;
            if (e > kOpenCutoff) grad.gap_open_a -= std::exp(e);
        }
    }
    return soft_letters_conserved(s.rows, s.cols, !global, subst, h_steps, v_steps, kSoftConservationTolerance);
}

// ------------------------------------------------------------ posterior guide

// Per row, the first column where the most mass leaves the row: a cell's
// weight less the weight that continues horizontally, normalised by the row
// maximum so that nothing overflows.
template <GapModel G, class T, AlignMode M>
void log_posterior_guide(DpSolverBase<T>& s, const SoftBands<M>& bd, const DpWorkspace<T>& ws) {
    const std::int32_t m = s.rows;
    const std::int64_t st = s.stride;
    s.posterior_guide.assign(static_cast<std::size_t>(m) + 1, 0);
    const double e = G == GapModel::Linear ? s.params->gap_extend_a : 0.0;
    std::vector<double> P;
    std::vector<double> Lv;
    for (std::int32_t i = 0; i <= m; ++i) {
        const std::int32_t lo = bd.lo(i);
        const std::int32_t hi = bd.hi(i);
        if (hi < lo) continue;
        const std::size_t width = static_cast<std::size_t>(hi - lo) + 2;
        if (P.size() < width) {
            P.resize(width, kNegInf);
            Lv.resize(width, kNegInf);
        }
        const std::int64_t base = static_cast<std::int64_t>(i) * st;
        for (std::int32_t j = lo; j <= hi; ++j) {
            const std::int64_t k = base + j;
            const std::size_t x = static_cast<std::size_t>(j - lo);
            if constexpr (G == GapModel::Linear) {
                const double* A = ws.alpha.data();
                const double* B = ws.beta.data();
                P[x] = A[k] + B[k];
                Lv[x] = j < hi ? (A[k] - e) + B[k + 1] : kNegInf;
            } else {
                P[x] = log_add_exp(log_add_exp(ws.alpha_m[k] + ws.beta_m[k], ws.alpha_x[k] + ws.beta_x[k]),
                                   ws.alpha_y[k] + ws.beta_y[k]);
                Lv[x] = j < hi ? ws.alpha_y[k + 1] + ws.beta_y[k + 1] : kNegInf;
            }
        }
        double c = kNegInf;
        for (std::int32_t j = lo; j <= hi; ++j) {
            const double v = P[static_cast<std::size_t>(j - lo)];
            if (v > c) c = v;
        }
        double best = -1.0;
        std::int32_t arg = lo;
        for (std::int32_t j = lo; j <= hi; ++j) {
            const std::size_t x = static_cast<std::size_t>(j - lo);
            const double v = std::exp(P[x] - c) - std::exp(Lv[x] - c);
            if (v > best) {
                arg = j;
                best = v;
            }
        }
        s.posterior_guide[static_cast<std::size_t>(i)] = arg;
    }
}

}  // namespace

template <GapModel G, class T, AlignMode M>
void log_soft_pass(DpSolverBase<T>& s, const SoftBands<M>& bd, DpWorkspace<T>& ws) {
    if constexpr (G == GapModel::Linear) log_pass_linear(s, bd, ws);
    else log_pass_affine(s, bd, ws);
}

template <GapModel G, class T, AlignMode M>
bool log_soft_counts(const DpSolverBase<T>& s, const SoftBands<M>& bd, const DpWorkspace<T>& ws,
                     double* grad_matrix, AlignParams& grad) {
    if constexpr (G == GapModel::Linear) return log_counts_linear(s, bd, ws, grad_matrix, grad);
    else return log_counts_affine(s, bd, ws, grad_matrix, grad);
}

template <GapModel G, class T, AlignMode M>
void log_soft_guide(DpSolverBase<T>& s, const SoftBands<M>& bd, const DpWorkspace<T>& ws) {
    log_posterior_guide<G>(s, bd, ws);
}

#define ULMORA_INSTANTIATE_LOG_SOFT(T, G, M)                                                            \
    template void log_soft_pass<GapModel::G, T, AlignMode::M>(DpSolverBase<T>&, const SoftBands<AlignMode::M>&, \
                                                              DpWorkspace<T>&);                          \
    template bool log_soft_counts<GapModel::G, T, AlignMode::M>(                                         \
        const DpSolverBase<T>&, const SoftBands<AlignMode::M>&, const DpWorkspace<T>&, double*, AlignParams&); \
    template void log_soft_guide<GapModel::G, T, AlignMode::M>(DpSolverBase<T>&, const SoftBands<AlignMode::M>&, \
                                                               const DpWorkspace<T>&);

ULMORA_INSTANTIATE_LOG_SOFT(float, Linear, Global)
ULMORA_INSTANTIATE_LOG_SOFT(float, Linear, Local)
ULMORA_INSTANTIATE_LOG_SOFT(float, Affine, Global)
ULMORA_INSTANTIATE_LOG_SOFT(float, Affine, Local)
ULMORA_INSTANTIATE_LOG_SOFT(double, Linear, Global)
ULMORA_INSTANTIATE_LOG_SOFT(double, Linear, Local)
ULMORA_INSTANTIATE_LOG_SOFT(double, Affine, Global)
ULMORA_INSTANTIATE_LOG_SOFT(double, Affine, Local)

#undef ULMORA_INSTANTIATE_LOG_SOFT

}  // namespace ulmora
