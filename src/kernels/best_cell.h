// Best-cell passes of local Hirschberg: a score-only sweep of a block that
// reports the first cell, in row-major order, whose value max(VM, VX, VY) is
// strictly greater than 0 and than every earlier cell. The local pass starts
// anywhere (VM floored at 0) and finds the end of the best local alignment;
// the anchored pass, run over the reversed block above and left of that end,
// counts back to its start. Each body equals the scalar pass of its carry
// (exact or prefix maximum) bit for bit.
//
// The row step is the half pass's; each row is then searched by the striped
// fills' local end search, which keeps segment indices in 32-bit integer
// lanes and forms the column in 64-bit integers, so columns stay exact at any
// width in either precision.
//
// Included inside a kernel unit's namespace after kernels/hirschberg_common.h.

template <class V, bool Pmax, bool Local, bool Exact>
void striped_best_cell_body(BestCellArgs<typename V::value_type>* args) {
    using T = typename V::value_type;
    args->best = T(0);
    args->best_i = 0;
    args->best_j = 0;
    const std::int32_t rows = args->rows, cols = args->cols;
    if (rows == 0 || cols == 0) return;
    const T ninf = striped_ninf<T>();
    const HbGaps<V> g(args->gap_open_a, args->gap_extend_a, args->gap_open_b, args->gap_extend_b);

    // Row 0: local zeros in VM, or the anchored block's gap run in VY; -inf
    // at padding either way.
    HbScoreRows<V> rw = hb_score_setup<V, Pmax>(args);
    const std::int64_t S = rw.S;
    if (Local) {
        striped_for_each_column<V>(cols, S, [&](std::int64_t off, std::int64_t) { rw.pm[off] = T(0); });
    } else {
        const StripedGeometry<V> geo(cols);
        hb_row0_chain<T>(cols, T(0), g.oa, g.ea, [&](std::int32_t j, T y) { rw.py[geo.segment_offset(j)] = y; });
    }

    const HbLetters a{args->seq_a, args->a_offset, args->a_stride};
    const std::int64_t len = static_cast<std::int64_t>(rw.len);
    const T c0m = Local ? T(0) : ninf;
    const StripedRealLanes<V> real(cols, S);
    auto no_state = [](std::int64_t) { return 0; };
    T p0m = T(0), p0x = ninf;
    V d = V::set1(ninf), rmax = V::set1(ninf);
    // A cell value of the previous set's row, whose VY the prefix maxima and d give.
    auto pmax_cell = [&](std::int64_t s) {
        constexpr int W = V::kLanes;
        return striped_best3(V::load(rw.pm + s * W), V::load(rw.px + s * W), hb_vy_of<V, false>(rw.py, d, rw.ramp, s));
    };
    StripedLocalEnd<T> end;
    for (std::int32_t i = 1, poll = rows_until_poll(cols); i <= rows; ++i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(cols);
        const T c0x = hb_col0_vx(p0m, p0x, ninf, g.ob, g.eb);
        const T* P = rw.prof + std::int64_t{a(i - 1)} * len;
        if constexpr (!Pmax) {
            hb_exact_row<V, Local, Exact>(g, S, P, rw.pm, rw.px, rw.py, p0m, p0x, c0m, c0x, rw.cm, rw.cx, rw.cy, rw.open);
            striped_local_row_end<V>(rw.cm, rw.cx, rw.cy, cols, S, i, end);
        } else if (i == 1) {
            d = hb_pmax_row<V, Local, true, false, Exact>(g, S, P, rw.pm, rw.px, rw.py, d, p0m, p0x, c0m, c0x, rw.cm, rw.cx,
                                                   rw.cy, rw.ramp, nullptr, nullptr);
        } else {
            // Row i - 1 is tracked as row i reads it, and searched while its
            // rows are still in the previous set.
            const V dn = hb_pmax_row<V, Local, false, true, Exact>(g, S, P, rw.pm, rw.px, rw.py, d, p0m, p0x, c0m, c0x,
                                                            rw.cm, rw.cx, rw.cy, rw.ramp, &real, &rmax);
            striped_row_end_of<V>(rmax, [&](std::int64_t s) { return pmax_cell(s); }, no_state, real, S, i - 1,
                                  end);
            d = dn;
        }
        rw.swap_sets();
        p0m = c0m;
        p0x = c0x;
    }
    if constexpr (Pmax) {
        rmax = V::set1(ninf);
        for (std::int64_t s = 0; s < S; ++s) rmax = max(select(real.at(s), pmax_cell(s), V::set1(ninf)), rmax);
        striped_row_end_of<V>(rmax, [&](std::int64_t s) { return pmax_cell(s); }, no_state, real, S, rows, end);
    }
    args->best = end.best;
    args->best_i = end.i;
    args->best_j = end.j;
}

// The exact-value forms of the rows where hb_exact_block holds.
template <class V, bool Pmax, bool Local>
void striped_best_cell_of(BestCellArgs<typename V::value_type>* args) {
    if (hb_exact_block(args))
        striped_best_cell_body<V, Pmax, Local, true>(args);
    else
        striped_best_cell_body<V, Pmax, Local, false>(args);
}

// The slot's entry: the carry by pmax, the start rule by local.
template <class V>
std::int32_t striped_best_cell(BestCellArgs<typename V::value_type>* args) {
    if (args->pmax != 0) {
        if (args->local != 0)
            striped_best_cell_of<V, true, true>(args);
        else
            striped_best_cell_of<V, true, false>(args);
    } else {
        if (args->local != 0)
            striped_best_cell_of<V, false, true>(args);
        else
            striped_best_cell_of<V, false, false>(args);
    }
    return 0;
}
