// Guide-banded Viterbi: score tables that hold each row's span (the band
// and the cells around it, which read as minus infinity) and nothing else,
// so their memory follows the band rather than the (m+1)(n+1) lattice.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/kernel_table.h"
#include "dp/poll_budget.h"
#include "dp/viterbi.h"
#include "kernels/kernel_args.h"

namespace ulmora {

using namespace viterbi;

template <class T, GapModel G, AlignMode M>
void BandedDp<T, G, M>::compute_viterbi(DpWorkspace<T>& ws) {
    this->require_problem_set(this->problem_set);
    // Cleared first, so that a refused or failed call never leaves an earlier
    // result looking current.
    this->viterbi_done = 0;
    this->fb_done = 0;
    // Every cell a fill or walk reads is preset or computed first, so the
    // tables are scratch.
    with_route_memory(pair_extent<G>(*this), DpRoute::Band, this->band, [&] {
        const std::size_t need = band_layout_();
        if constexpr (G == GapModel::Linear) {
            ws.h.grow_scratch(need);
        } else {
            ws.vm.grow_scratch(need);
            ws.vx.grow_scratch(need);
            ws.vy.grow_scratch(need);
        }
    });
    this->striped = 0;
    this->has_pointers = 0;
    this->has_path = 0;
    this->lanes = 0;
    if (this->traceback == Traceback::Hirschberg || this->traceback == Traceback::HirschbergPmax)
        throw std::logic_error(
            "ulmora: traceback=\"hirschberg\" is implemented for full DP only; a guide band "
            "already bounds memory, which is the only thing Hirschberg buys");
    if constexpr (G == GapModel::Linear) {
        fill_linear_(ws);
    } else if constexpr (std::is_same_v<T, double>) {
        // Every level with kernels fills banded rows through the row kernel,
        // whatever the fill setting.
        const KernelTable* kt = kernel_table_for(this->isa_level);
        if (kt != nullptr && kt->rowwise_row_local != nullptr)
            fill_rowwise_(ws, *kt);
        else
            fill_scores_(ws);
    } else {
        fill_scores_(ws);
    }
    this->viterbi_done = 1;
    this->fb_done = 0;
}

template <class T, GapModel G, AlignMode M>
std::size_t BandedDp<T, G, M>::band_layout_() {
    // Row i's span [lo, hi] follows the spans before it at offset o, so its
    // cell j lies at o - lo + j. The spans' starts only move right, but a
    // start can run ahead of the packed offsets (a steep guide, a narrow
    // band); a lead of unused elements then keeps every row's column 0
    // inside the block, where the row kernel takes its row pointers.
    const std::size_t rows = static_cast<std::size_t>(this->rows) + 1;
    band_row_base.resize(rows);
    std::int64_t offset = 0;
    std::int64_t lead = 0;
    PollBudget looks;
    for (std::int32_t i = 0; i <= this->rows; ++i) {
        looks.spend(kRowWork);
        std::int32_t lo = 0;
        std::int32_t hi = -1;
        this->row_span(i, lo, hi);
        band_row_base[static_cast<std::size_t>(i)] = offset - lo;
        lead = std::max(lead, std::int64_t{lo} - offset);
        offset += std::int64_t{hi} - lo + 1;
    }
    for (std::int64_t& b : band_row_base) b += lead;
    return static_cast<std::size_t>(lead + offset);
}

template <class T, GapModel G, AlignMode M>
void BandedDp<T, G, M>::preset_band_(T* table) const {
    const T ninf = neg_inf<T>();
    // The first touch of a long band's pages: slower than a fill of its
    // cells on a busy machine, and looked through by its bytes.
    PollBudget looks;
    for (std::int32_t i = 0; i <= this->rows; ++i) {
        std::int32_t lo = 0;
        std::int32_t hi = -1;
        this->row_span(i, lo, hi);
        T* row = table + band_row_base[static_cast<std::size_t>(i)];
        for (std::int32_t j = lo; j <= hi; ++j) row[j] = ninf;
        looks.spend((std::int64_t{hi} - lo + 2) * static_cast<std::int64_t>(sizeof(T)));
    }
}

template <class T, GapModel G, AlignMode M>
void BandedDp<T, G, M>::band_boundary_(T* main, T* vx, T* vy) const {
    const std::int32_t m = this->rows;
    const std::int64_t* base = band_row_base.data();
    if constexpr (M == AlignMode::Local) {
        (void)vx;
        (void)vy;
        // Row 0 and column 0 only where the spans hold them: no fill reads
        // outside the spans, and the walks read minus infinity there. The
        // spans start left to right.
        std::int32_t lo = 0;
        std::int32_t hi = -1;
        this->row_span(0, lo, hi);
        for (std::int32_t j = lo; j <= hi; ++j) main[base[0] + j] = T(0);
        for (std::int32_t i = 0; i <= m; ++i) {
            this->row_span(i, lo, hi);
            if (lo > 0) break;
            main[base[i]] = T(0);
        }
    } else {
        const GapCosts<T> g(*this->params);
        // A guide that starts right of column band + 1 leaves the origin and
        // the first border cells outside row 0's span, where nothing is
        // stored and every read sees minus infinity.
        std::int32_t lo0 = 0;
        std::int32_t hi0 = -1;
        this->row_span(0, lo0, hi0);
        if (lo0 == 0) main[base[0]] = T(0);
        hi0 = band_hi(0);
        for (std::int32_t j = std::max(1, lo0); j <= hi0; ++j) {
            if constexpr (G == GapModel::Linear)
                main[base[0] + j] = linear_border<T>(j, g.ea);
            else
                vy[base[0] + j] = affine_border<T>(j, g.ea, g.oa);
        }
        // Only the leading rows whose band starts at column 0 get a border.
        for (std::int32_t i = 1; i <= m && this->guide_j[i] <= this->band; ++i) {
            if constexpr (G == GapModel::Linear)
                main[base[i]] = linear_border<T>(i, g.eb);
            else
                vx[base[i]] = affine_border<T>(i, g.eb, g.ob);
        }
    }
}

template <class T, GapModel G, AlignMode M>
std::int32_t BandedDp<T, G, M>::band_last_(std::int32_t i) const {
    if (i < this->rows) return band_hi(i);
    if constexpr (M == AlignMode::Global) {
        return this->cols;
    } else {
        const std::int32_t hi = this->guide_j[i] + this->band;
        return hi < this->cols ? hi : this->cols;
    }
}

template <class T, GapModel G, AlignMode M>
void BandedDp<T, G, M>::fill_linear_(DpWorkspace<T>& ws) {
    constexpr bool local = M == AlignMode::Local;
    const std::int32_t m = this->rows;
    const std::int32_t n = this->cols;
    const std::int64_t* base = band_row_base.data();
    const GapCosts<T> g(*this->params);
    const T* S = this->subst;
    const std::int32_t K = this->alphabet_size;
    T* h = ws.h.data();
    preset_band_(h);
    band_boundary_(h, nullptr, nullptr);
    this->end_i = 0;
    this->end_j = 0;
    T best = T(0);
    if (local && m == 0) {
        this->viterbi_score = 0.0;
        return;
    }
    for (std::int32_t i = 1, poll = rows_until_poll(2 * std::int64_t{this->band} + 1); i <= m; ++i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(2 * std::int64_t{this->band} + 1);
        const std::int32_t lo0 = this->guide_j[i] - this->band;
        const std::int32_t lo = lo0 > 1 ? lo0 : 1;
        const std::int32_t hi = band_last_(i);
        const T* srow = S + static_cast<std::int64_t>(this->a[i - 1]) * K;
        const std::int64_t r = base[i];
        const std::int64_t u = base[i - 1];
        for (std::int32_t j = lo; j <= hi; ++j) {
            const T d = srow[this->b[j - 1]] + h[u + j - 1];
            const T up = h[u + j] - g.eb;
            const T l = h[r + j - 1] - g.ea;
            const T t = up > d ? up : d;
            T v = l > t ? l : t;
            if (local) {
                v = floor0(v);
                if (v > best) {
                    best = v;
                    this->end_i = i;
                    this->end_j = j;
                }
            }
            h[r + j] = v;
        }
    }
    this->viterbi_score = static_cast<double>(local ? best : h[base[m] + n]);
}

template <class T, GapModel G, AlignMode M>
void BandedDp<T, G, M>::fill_scores_(DpWorkspace<T>& ws) {
    constexpr bool local = M == AlignMode::Local;
    const std::int32_t m = this->rows;
    const std::int64_t* base = band_row_base.data();
    const GapCosts<T> g(*this->params);
    const T* S = this->subst;
    const std::int32_t K = this->alphabet_size;
    T* vm = ws.vm.data();
    T* vx = ws.vx.data();
    T* vy = ws.vy.data();
    preset_band_(vm);
    preset_band_(vx);
    preset_band_(vy);
    band_boundary_(vm, vx, vy);
    this->end_i = 0;
    this->end_j = 0;
    this->end_state = DpState::M;
    T best = T(0);
    if (local && m == 0) {
        this->viterbi_score = 0.0;
        return;
    }
    for (std::int32_t i = 1, poll = rows_until_poll(2 * std::int64_t{this->band} + 1); i <= m; ++i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(2 * std::int64_t{this->band} + 1);
        const std::int32_t lo0 = this->guide_j[i] - this->band;
        const std::int32_t lo = lo0 > 1 ? lo0 : 1;
        const std::int32_t hi = band_last_(i);
        const T* srow = S + static_cast<std::int64_t>(this->a[i - 1]) * K;
        const std::int64_t r = base[i];
        const std::int64_t u = base[i - 1];
        for (std::int32_t j = lo; j <= hi; ++j) {
            T cm = srow[this->b[j - 1]] + best3(vm[u + j - 1], vx[u + j - 1], vy[u + j - 1]);
            if (local) cm = floor0(cm);
            const T xv = best3((vm[u + j] - g.ob) - g.eb, vx[u + j] - g.eb, (vy[u + j] - g.ob) - g.eb);
            const T yv = best3((vm[r + j - 1] - g.oa) - g.ea, (vx[r + j - 1] - g.oa) - g.ea,
                               vy[r + j - 1] - g.ea);
            vm[r + j] = cm;
            vx[r + j] = xv;
            vy[r + j] = yv;
            if (local) {
                const T c = best3(cm, xv, yv);
                if (c > best) {
                    best = c;
                    this->end_i = i;
                    this->end_j = j;
                    this->end_state = state3(cm, xv, yv);
                }
            }
        }
    }
    if (local) {
        this->viterbi_score = static_cast<double>(best);
    } else {
        record_global_end(*this, vm, vx, vy);
    }
}

template <class T, GapModel G, AlignMode M>
void BandedDp<T, G, M>::fill_rowwise_(DpWorkspace<T>& ws, const KernelTable& table) {
    if constexpr (!std::is_same_v<T, double> || G != GapModel::Affine) {
        // The row kernels exist for affine double problems only.
        (void)ws;
        (void)table;
        throw std::logic_error("ulmora: internal: row-wise fill needs an affine double problem");
    } else {
        constexpr bool local = M == AlignMode::Local;
        const std::int32_t m = this->rows;
        const std::int32_t n = this->cols;
        const std::int64_t* base = band_row_base.data();
        const AlignParams& p = *this->params;
        const std::int32_t K = this->alphabet_size;
        double* vm = ws.vm.data();
        double* vx = ws.vx.data();
        double* vy = ws.vy.data();
        preset_band_(vm);
        preset_band_(vx);
        preset_band_(vy);
        band_boundary_(vm, vx, vy);
        this->end_i = 0;
        this->end_j = 0;
        this->end_state = DpState::M;
        double best = 0.0;
        if (local && m == 0) {
            this->viterbi_score = 0.0;
            return;
        }
        const RowwiseRowFn fn = local ? table.rowwise_row_local : table.rowwise_row_global;
        const std::int32_t chunk = table.rowwise_chunk;
        for (std::int32_t i = 1, poll = rows_until_poll(2 * std::int64_t{this->band} + 1); i <= m; ++i) {
            if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(2 * std::int64_t{this->band} + 1);
            const std::int32_t lo0 = this->guide_j[i] - this->band;
            const std::int32_t lo = lo0 > 1 ? lo0 : 1;
            const std::int32_t hi = band_last_(i);
            if (lo > hi) continue;
            grow(ws.row_profile, static_cast<std::size_t>(n) + 1);
            double* prof = ws.row_profile.data();
            const double* mrow = this->matrix + static_cast<std::int64_t>(this->a[i - 1]) * K;
            for (std::int32_t j = lo; j <= hi; ++j) prof[j] = mrow[this->b[j - 1]];
            const std::int64_t r = base[i];
            const std::int64_t u = base[i - 1];
            const double rmax = fn(vm + r, vx + r, vy + r, vm + u, vx + u, vy + u, p.gap_open_a,
                                   p.gap_extend_a, p.gap_open_b, p.gap_extend_b, prof, lo, hi, chunk);
            if (local && rmax > best) {
                record_row_end(*this, vm, vx, vy, r, i, lo, hi, rmax);
                best = rmax;
            }
        }
        if (local) {
            this->viterbi_score = best;
        } else {
            record_global_end(*this, vm, vx, vy);
        }
    }
}

#define ULMORA_INSTANTIATE_BANDED_VITERBI(T, G, M)                                                \
    template void BandedDp<T, GapModel::G, AlignMode::M>::compute_viterbi(DpWorkspace<T>&);       \
    template void BandedDp<T, GapModel::G, AlignMode::M>::fill_scores_(DpWorkspace<T>&);          \
    template void BandedDp<T, GapModel::G, AlignMode::M>::fill_linear_(DpWorkspace<T>&);          \
    template void BandedDp<T, GapModel::G, AlignMode::M>::fill_rowwise_(DpWorkspace<T>&,          \
                                                                        const KernelTable&);      \
    template std::size_t BandedDp<T, GapModel::G, AlignMode::M>::band_layout_();                  \
    template void BandedDp<T, GapModel::G, AlignMode::M>::preset_band_(T*) const;                 \
    template void BandedDp<T, GapModel::G, AlignMode::M>::band_boundary_(T*, T*, T*) const;       \
    template std::int32_t BandedDp<T, GapModel::G, AlignMode::M>::band_last_(std::int32_t) const;

ULMORA_INSTANTIATE_BANDED_VITERBI(float, Linear, Global)
ULMORA_INSTANTIATE_BANDED_VITERBI(float, Linear, Local)
ULMORA_INSTANTIATE_BANDED_VITERBI(float, Affine, Global)
ULMORA_INSTANTIATE_BANDED_VITERBI(float, Affine, Local)
ULMORA_INSTANTIATE_BANDED_VITERBI(double, Linear, Global)
ULMORA_INSTANTIATE_BANDED_VITERBI(double, Linear, Local)
ULMORA_INSTANTIATE_BANDED_VITERBI(double, Affine, Global)
ULMORA_INSTANTIATE_BANDED_VITERBI(double, Affine, Local)

#undef ULMORA_INSTANTIATE_BANDED_VITERBI

}  // namespace ulmora
