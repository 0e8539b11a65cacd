// The log-space soft pass of the per-pair solvers: the driver around the log
// soft kernels (kernels/log_soft.h), which run the forward-backward for
// linear and affine gaps and take the expected counts and the posterior
// guide in their backward rows. FullDp and BandedDp differ only in the
// column range of each row (SoftBands).
#include "dp/soft_log.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/isa.h"
#include "dp/kernel_table.h"
#include "dp/log_soft_fallback.h"
#include "kernels/log_soft_args.h"
#include "module/options.h"
#include "module/value_types.h"

namespace ulmora {

namespace {

#include "kernels/soft_conservation.h"

// The log kernel of a level: its table slot, or the scalar twin for the
// scalar level and an empty slot.
LogSoftFn log_soft_entry(int level, bool linear) {
    return linear ? kernel_or_twin(level, &KernelTable::log_soft_linear, &log_soft_fallback_linear)
                  : kernel_or_twin(level, &KernelTable::log_soft_affine, &log_soft_fallback_affine);
}

// Whether the costs shifted by c (substitutions less 2c, extensions plus c)
// keep every finite cost finite.
bool shift_keeps_costs(const double* matrix, std::size_t kk, double extend_a, double extend_b, double c) {
    auto kept = [](double x, double y) { return !std::isfinite(x) || std::isfinite(y); };
    if (!std::isfinite(2.0 * c)) return false;
    for (std::size_t k = 0; k < kk; ++k)
        if (!kept(matrix[k], matrix[k] - 2.0 * c)) return false;
    return kept(extend_a, extend_a + c) && kept(extend_b, extend_b + c);
}

// What the last pass left for add_expected_counts_log, after the K * K
// substitution counts.
enum LogCountSlot { kOpenA, kExtendA, kOpenB, kExtendB, kSubst, kHSteps, kVSteps, kLogCountSlots };

}  // namespace

template <GapModel G, class T, AlignMode M>
void log_soft_pass(DpSolverBase<T>& s, const SoftBands<M>& bd, DpWorkspace<T>& ws) {
    constexpr bool linear = G == GapModel::Linear;
    const std::int32_t m = s.rows;
    const std::int32_t n = s.cols;
    const std::int32_t K = s.alphabet_size;
    const std::size_t kk = static_cast<std::size_t>(K) * static_cast<std::size_t>(K);
    const std::size_t rows1 = static_cast<std::size_t>(m) + 1;

    // A band's tables hold only each row's own columns (soft_entry grew them
    // to banded_own_offsets' cells).
    // Row ranges: band and span of every row, and the widest span, which
    // sets the length of a band's row buffers.
    s.row_ranges.resize(6 * rows1);
    std::int32_t* rr = s.row_ranges.data();
    for (std::int32_t i = 0; i <= m; ++i) {
        const std::size_t x = static_cast<std::size_t>(i);
        rr[x] = bd.lo(i);
        rr[rows1 + x] = bd.hi(i);
        bd.span(i, rr[2 * rows1 + x], rr[3 * rows1 + x]);
        // The own columns of a band's rows, where soft_entry laid the tables out.
        if (bd.banded) bd.own(i, rr[4 * rows1 + x], rr[5 * rows1 + x]);
    }
    const std::int32_t width = widest_span(bd);

    // Whole rows: the profile, row c holding S[c][b_j] at column j. A band
    // lays out each row's profile itself, into two more row buffers.
    const std::size_t pstride = static_cast<std::size_t>(n) + 2 + kLogSoftPad;
    double* prof = nullptr;
    if (!bd.banded) {
        if (ws.soft_profile.size() < static_cast<std::size_t>(K) * pstride)
            ws.soft_profile.resize(static_cast<std::size_t>(K) * pstride);
        prof = ws.soft_profile.data();
        for (std::int32_t c = 0; c < K; ++c) {
            double* p = prof + static_cast<std::size_t>(c) * pstride;
            const double* srow = s.matrix + static_cast<std::size_t>(c) * K;
            p[0] = 0.0;
            for (std::int32_t j = 1; j <= n; ++j) p[j] = srow[s.b[j - 1]];
            for (std::size_t j = static_cast<std::size_t>(n) + 1; j < pstride; ++j) p[j] = 0.0;
        }
    }
    const std::size_t row_len = (static_cast<std::size_t>(width) + 1 + kLogSoftPad + 8 + 7) / 8 * 8;
    const std::size_t n_rows = kLogSoftRows + (bd.banded ? 2 + kLogSoftWorkRows : 0);
    if (ws.soft_rows.size() < n_rows * row_len + 16) ws.soft_rows.resize(n_rows * row_len + 16);
    ws.log_counts.assign(kk + kLogCountSlots, 0.0);

    LogSoftArgs args{};
    args.len_a = m;
    args.len_b = n;
    args.alphabet_size = K;
    args.seq_a = s.a;
    args.seq_b = s.b;
    args.profile = prof;
    args.profile_stride = static_cast<std::int64_t>(pstride);
    if (bd.banded) {
        args.matrix = s.matrix;
        args.prof_rows = ws.soft_rows.data() + kLogSoftRows * row_len;
    }
    args.gap_open_a = s.params->gap_open_a;
    args.gap_extend_a = s.params->gap_extend_a;
    args.gap_open_b = s.params->gap_open_b;
    args.gap_extend_b = s.params->gap_extend_b;
    args.local = M == AlignMode::Local ? 1 : 0;
    args.full = bd.banded ? 0 : 1;
    args.col0_rows = bd.col0_rows();
    args.row0_cols = bd.hi(0);
    args.col0_span_rows = bd.col0_span_rows();
    args.row_lo = rr;
    args.row_hi = rr + rows1;
    args.span_lo = rr + 2 * rows1;
    args.span_hi = rr + 3 * rows1;
    args.stride = s.stride;
    if (bd.banded) {
        args.row_offset = ws.soft_row_offset.data();
        args.own_lo = rr + 4 * rows1;
        args.own_hi = rr + 5 * rows1;
    }
    if constexpr (linear) {
        args.fwd_m = ws.alpha.data();
    } else {
        args.fwd_m = ws.alpha_m.data();
        args.fwd_x = ws.alpha_x.data();
        args.fwd_y = ws.alpha_y.data();
        // No backward table is kept: the forward's state sums and open
        // terms take their place.
        args.keep_sum = ws.beta_m.data();
        args.keep_open_x = ws.beta_x.data();
        args.keep_open_y = ws.beta_y.data();
    }
    args.rows = ws.soft_rows.data();
    args.row_len = static_cast<std::int64_t>(row_len);
    args.row_width = width;
    args.subst_counts = ws.log_counts.data();
    if (s.want_posterior_guide) {
        s.posterior_guide.assign(rows1, 0);
        args.guide = s.posterior_guide.data();
    }
    const LogSoftFn entry = log_soft_entry(resolve_isa_level(s.isa_level), linear);
    // A global pass's cells grow along the path towards log Z, and each step
    // adds its cost to a cell of about that size: where the costs are small
    // and inexact against the cells (a high temperature), every such sum
    // rounds at the cells' magnitude, and the roundings of many steps add
    // up in the counts. The costs shifted by c per unit of i + j (the
    // substitutions less 2c, the extensions plus c) weigh every global path
    // by the same exp(-(m + n) c): the counts are the same, and with
    // c = log Z / (m + n) of a first forward pass the cells stay near zero
    // along the path. Local paths start and end anywhere, so their weights
    // would not shift alike.
    double shift = 0.0;
    std::vector<double> shifted_matrix;
    if constexpr (M == AlignMode::Global) {
        args.forward_only = 1;
        entry(&args);
        args.forward_only = 0;
        const double steps = static_cast<double>(m) + static_cast<double>(n);
        const double c = std::isfinite(args.log_z) && std::fabs(args.log_z) >= 1.0 ? args.log_z / steps : 0.0;
        if (c != 0.0 && shift_keeps_costs(s.matrix, kk, args.gap_extend_a, args.gap_extend_b, c)) {
            shift = c;
            if (bd.banded) {
                shifted_matrix.assign(s.matrix, s.matrix + kk);
                for (double& x : shifted_matrix) x = x - 2.0 * c;
                args.matrix = shifted_matrix.data();
            } else {
                for (std::int32_t k = 0; k < K; ++k) {
                    double* p = prof + static_cast<std::size_t>(k) * pstride;
                    for (std::int32_t j = 1; j <= n; ++j) p[j] = p[j] - 2.0 * c;
                }
            }
            args.gap_extend_a = args.gap_extend_a + c;
            args.gap_extend_b = args.gap_extend_b + c;
        }
    }
    entry(&args);

    s.log_z = shift == 0.0 ? args.log_z : args.log_z + (static_cast<double>(m) + static_cast<double>(n)) * shift;
    double* out = ws.log_counts.data() + kk;
    for (int k = 0; k < 4; ++k) out[k] = args.gap_events[k];
    out[kSubst] = args.subst_total;
    out[kHSteps] = args.h_steps;
    out[kVSteps] = args.v_steps;
}

template <GapModel G, class T, AlignMode M>
bool log_soft_counts(const DpSolverBase<T>& s, const SoftBands<M>&, const DpWorkspace<T>& ws,
                     double* grad_matrix, AlignParams& grad) {
    const std::size_t kk = static_cast<std::size_t>(s.alphabet_size) * static_cast<std::size_t>(s.alphabet_size);
    const double* c = ws.log_counts.data();
    const double* g = c + kk;
    if (!soft_letters_conserved(s.rows, s.cols, M == AlignMode::Local, g[kSubst], g[kHSteps], g[kVSteps],
                                kSoftConservationTolerance))
        return false;
    for (std::size_t k = 0; k < kk; ++k) grad_matrix[k] = grad_matrix[k] + c[k];
    if constexpr (G == GapModel::Affine) {
        grad.gap_open_a = grad.gap_open_a - g[kOpenA];
        grad.gap_open_b = grad.gap_open_b - g[kOpenB];
    }
    grad.gap_extend_a = grad.gap_extend_a - g[kExtendA];
    grad.gap_extend_b = grad.gap_extend_b - g[kExtendB];
    return true;
}

#define ULMORA_INSTANTIATE_LOG_SOFT(T, G, M)                                                            \
    template void log_soft_pass<GapModel::G, T, AlignMode::M>(DpSolverBase<T>&, const SoftBands<AlignMode::M>&, \
                                                              DpWorkspace<T>&);                          \
    template bool log_soft_counts<GapModel::G, T, AlignMode::M>(                                         \
        const DpSolverBase<T>&, const SoftBands<AlignMode::M>&, const DpWorkspace<T>&, double*, AlignParams&);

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
