// Hirschberg leaf: the global affine pointer fill of one block of at most
// hb_cutoff rows, three byte planes (M, X, Y, one after the other) in the
// striped layout of the pointer fills, and the three states of the block's
// last cell. Rows roll, so the block's memory is its planes.
//
// The boundary is the scalar leaf's, formed by the same recurrences: row 0
// and column 0 step by step from VM(0, 0) (0, or -inf when the block starts
// inside a vertical gap, which also makes the first vertical step cost the
// extension only), with ties M, X, Y. The inner cells are the striped pointer
// fill's row step, whose bytes are the scalar leaf's as well.
//
// Included inside a kernel unit's namespace after kernels/hirschberg_common.h
// and kernels/striped_fill.h.

template <class V>
void hirschberg_leaf(HirschbergLeafArgs<typename V::value_type>* args) {
    using T = typename V::value_type;
    constexpr int W = V::kLanes;
    const std::int32_t rows = args->rows, cols = args->cols, K = args->alphabet_size;
    const bool in_gap = args->start_in_gap != 0;
    const StripedGeometry<V> geo(cols);
    const std::int64_t S = geo.S, R = geo.R;
    args->seg_len = static_cast<std::int32_t>(S);
    args->lanes = W;

    DpWorkspace<T>& ws = *args->ws;
    const std::uint64_t plane = geo.table_elements(rows);
    const std::uint64_t len = static_cast<std::uint64_t>(S) * W;
    striped_grow(ws.hb_leaf_ptr, 3 * plane);
    striped_grow(hb_profile_buffer(ws), static_cast<std::uint64_t>(K) * len);
    striped_grow(ws.hb_rows, 6 * static_cast<std::uint64_t>(R));
    striped_grow(hb_open_buffer(ws), len);
    T* prof = hb_profile_buffer(ws).data();
    if (K > 0 && cols > 0)
        striped_build_profile_of<V>(prof, args->subst, K, HbLetters{args->seq_b, args->b_offset, args->b_stride},
                                    cols, S);

    const T oa = args->gap_open_a, ea = args->gap_extend_a;
    const T ob = args->gap_open_b, eb = args->gap_extend_b;
    const T ninf = striped_ninf<T>();
    const StripedPointerRow<V> k(oa, ea, ob, eb, hb_open_buffer(ws).data(), S, hb_exact_block(args));

    T* qm = ws.hb_rows.data();
    T *qx = qm + R, *qy = qx + R, *cm = qy + R, *cx = cm + R, *cy = cx + R;
    std::uint8_t* bm = ws.hb_leaf_ptr.data();
    std::uint8_t* bx = bm + plane;
    std::uint8_t* by = bx + plane;

    // Row 0: -inf at padding; VY and its bytes column by column.
    for (std::int64_t t = 0; t < R; ++t) qm[t] = qx[t] = qy[t] = ninf;
    qm[0] = in_gap ? ninf : T(0);
    bm[0] = bx[0] = by[0] = 3;
    {
        T lm = qm[0], lx = ninf, ly = ninf;
        for (std::int32_t j = 1; j <= cols; ++j) {
            const T fm = (lm - oa) - ea, fx = (lx - oa) - ea, fy = ly - ea;
            ly = scalar_best3(fm, fx, fy);
            const std::int64_t off = W + geo.segment_offset(j);
            qy[off] = ly;
            bm[off] = 3;
            bx[off] = 3;
            by[off] = static_cast<std::uint8_t>(scalar_state3(fm, fx, fy));
            lm = ninf;
            lx = ninf;
        }
    }

    const HbLetters a{args->seq_a, args->a_offset, args->a_stride};
    for (std::int32_t i = 1, poll = rows_until_poll(cols); i <= rows; ++i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(cols);
        const std::int64_t r = std::int64_t{i} * R;
        const T xm = (qm[0] - ob) - eb, xx = qx[0] - eb, xy = (qy[0] - ob) - eb;
        cm[0] = ninf;
        cx[0] = scalar_best3(xm, xx, xy);
        cy[0] = ninf;
        bm[r] = 3;
        bx[r] = static_cast<std::uint8_t>(scalar_state3(xm, xx, xy));
        by[r] = 3;
        if (i == 1 && in_gap) {
            cx[0] = T(0) - eb;
            bx[r] = 1;
        }
        const T* P = prof + std::int64_t{a(i - 1)} * static_cast<std::int64_t>(len);
        if (S > 0 && k.exact)
            striped_pointer_row<V, false, true>(k, P, qm, qx, qy, cm, cx, cy, bm + r, bx + r, by + r);
        else if (S > 0)
            striped_pointer_row<V, false, false>(k, P, qm, qx, qy, cm, cx, cy, bm + r, bx + r, by + r);
        T* t;
        t = qm, qm = cm, cm = t;
        t = qx, qx = cx, cx = t;
        t = qy, qy = cy, cy = t;
    }

    const std::int64_t end = cols == 0 ? 0 : W + geo.segment_offset(cols);
    args->end_vm = qm[end];
    args->end_vx = qx[end];
    args->end_vy = qy[end];
}
