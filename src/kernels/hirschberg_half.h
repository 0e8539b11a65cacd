// Hirschberg half passes: the last row of VM, VX and VY of one block of the
// affine global DP, run forward from the block's first cell or over the
// reversed block (strides of -1), in memory linear in the block's width.
// hirschberg_half carries VY exactly (lazy-F), hirschberg_half_pmax by the
// prefix maximum of the ramped open candidates; each equals the scalar half
// pass of its carry bit for bit.
//
// Included inside a kernel unit's namespace after kernels/hirschberg_common.h.

template <class V, bool Pmax, bool Exact>
void hirschberg_half_body(HirschbergHalfArgs<typename V::value_type>* args) {
    using T = typename V::value_type;
    const std::int32_t rows = args->rows, cols = args->cols;
    const T ninf = striped_ninf<T>();
    const HbGaps<V> g(args->gap_open_a, args->gap_extend_a, args->gap_open_b, args->gap_extend_b);
    T* out_m = args->row_vm;
    T* out_x = args->row_vx;
    T* out_y = args->row_vy;

    // Row 0 straight into the output rows.
    const T start = args->start_in_gap != 0 ? ninf : T(0);
    out_m[0] = start;
    out_x[0] = ninf;
    out_y[0] = ninf;
    hb_row0_chain<T>(cols, start, g.oa, g.ea, [&](std::int32_t j, T y) {
        out_m[j] = ninf;
        out_x[j] = ninf;
        out_y[j] = y;
    });
    if (rows == 0) return;

    // Row set A takes row 0 back from the output rows.
    HbScoreRows<V> rw = hb_score_setup<V, Pmax>(args);
    const std::int64_t S = rw.S;
    striped_for_each_column<V>(cols, S, [&](std::int64_t off, std::int64_t j) {
        rw.pm[off] = out_m[j];
        rw.px[off] = out_x[j];
        rw.py[off] = out_y[j];
    });

    const HbLetters a{args->seq_a, args->a_offset, args->a_stride};
    const std::int64_t len = static_cast<std::int64_t>(rw.len);
    T p0m = start, p0x = ninf, p0y = ninf;
    V d = V::set1(ninf);  // prefix max: row i - 1's lane vector (row 0 holds its VY itself)
    for (std::int32_t i = 1, poll = rows_until_poll(cols); i <= rows; ++i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(cols);
        const T c0m = ninf;
        T c0x = hb_col0_vx(p0m, p0x, p0y, g.ob, g.eb);
        // An open vertical gap: the first step costs the extension only.
        if (i == 1 && args->start_in_gap != 0) c0x = T(0) - g.eb;
        const T* P = rw.prof + std::int64_t{a(i - 1)} * len;
        if (S > 0) {
            if constexpr (!Pmax)
                hb_exact_row<V, false, Exact>(g, S, P, rw.pm, rw.px, rw.py, p0m, p0x, c0m, c0x, rw.cm, rw.cx, rw.cy, rw.open);
            else if (i == 1)
                d = hb_pmax_row<V, false, true, false, Exact>(g, S, P, rw.pm, rw.px, rw.py, d, p0m, p0x, c0m, c0x, rw.cm,
                                                       rw.cx, rw.cy, rw.ramp, nullptr, nullptr);
            else
                d = hb_pmax_row<V, false, false, false, Exact>(g, S, P, rw.pm, rw.px, rw.py, d, p0m, p0x, c0m, c0x, rw.cm,
                                                        rw.cx, rw.cy, rw.ramp, nullptr, nullptr);
        }
        rw.swap_sets();
        p0m = c0m;
        p0x = c0x;
    }
    if constexpr (Pmax)
        for (std::int64_t s = 0; s < S; ++s) hb_vy_of<V, false>(rw.py, d, rw.ramp, s).store(rw.py + s * V::kLanes);

    out_m[0] = p0m;
    out_x[0] = p0x;
    out_y[0] = p0y;
    striped_for_each_column<V>(cols, S, [&](std::int64_t off, std::int64_t j) {
        out_m[j] = rw.pm[off];
        out_x[j] = rw.px[off];
        out_y[j] = rw.py[off];
    });
}

// With exact values (hb_exact_block) the rows take the exact-value forms.
template <class V, bool Pmax>
void hirschberg_half_of(HirschbergHalfArgs<typename V::value_type>* args) {
    if (hb_exact_block(args))
        hirschberg_half_body<V, Pmax, true>(args);
    else
        hirschberg_half_body<V, Pmax, false>(args);
}

template <class V>
void hirschberg_half(HirschbergHalfArgs<typename V::value_type>* args) {
    hirschberg_half_of<V, false>(args);
}

template <class V>
void hirschberg_half_pmax(HirschbergHalfArgs<typename V::value_type>* args) {
    hirschberg_half_of<V, true>(args);
}
