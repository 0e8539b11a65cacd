// What the Hirschberg half-pass, leaf and best-cell kernels share: the block
// addressing (letters through an offset and a stride, so one body reads a
// block forward or reversed), the workspace buffers by role, row 0 of an
// anchored block, and the score row step of the half and best-cell passes.
//
// A row of these passes holds S = ceil(cols / W) segments and no column-0
// vector: column 0 is carried in scalars from row to row (VY is -inf there).
// The row step computes the scalar passes' values with their operation order:
// diagonal max(M, X, Y) + S(i, j), openings (v - open) - extend, extensions
// v - extend; only VY is evaluated in another order, by the lazy-F correction
// (exact carry) or by the prefix maximum of the ramped open candidates, which
// regroups exact maxima and changes no value.
//
// Included inside a kernel unit's namespace after kernels/striped_common.h.

// Letter k of a block's sequence: seq[k * stride + offset].
struct HbLetters {
    const std::uint8_t* seq;
    std::int64_t offset, stride;
    ULMORA_VEC_INLINE std::uint8_t operator()(std::int64_t k) const { return seq[k * stride + offset]; }
};

// Workspace buffers by role. Six rolling rows (set A VM, VX, VY, then set B)
// share one buffer; the leaf's VY codes use the striped pointer fill's.
template <class T>
ULMORA_VEC_INLINE HugeVector<T>& hb_profile_buffer(DpWorkspace<T>& ws) {
    return ws.hb_kernel_scratch[0];
}
template <class T>
ULMORA_VEC_INLINE HugeVector<T>& hb_open_buffer(DpWorkspace<T>& ws) {
    return ws.hb_kernel_scratch[1];  // open candidates (and, in a leaf, their sources)
}

// The gap costs of a block, as scalars and vectors.
template <class V>
struct HbGaps {
    using T = typename V::value_type;
    T oa, ea, ob, eb;
    V voa, vea, vob, veb;
    HbGaps(T oa_, T ea_, T ob_, T eb_)
        : oa(oa_), ea(ea_), ob(ob_), eb(eb_), voa(V::set1(oa_)), vea(V::set1(ea_)), vob(V::set1(ob_)),
          veb(V::set1(eb_)) {}
};

// VX of column 0 from the column-0 cells of the row above, ties M, X, Y.
template <class T>
ULMORA_VEC_INLINE T hb_col0_vx(T pm, T px, T py, T ob, T eb) {
    return scalar_best3((pm - ob) - eb, px - eb, (py - ob) - eb);
}

// Row 0 of an anchored block after VM(0, 0) = start: only horizontal gap
// steps, formed column by column (never as a product), f(j, VY(0, j)) for
// j = 1..cols. The left cell is carried in registers.
template <class T, class F>
ULMORA_VEC_INLINE void hb_row0_chain(std::int32_t cols, T start, T oa, T ea, F f) {
    const T ninf = striped_ninf<T>();
    T lm = start, lx = ninf, ly = ninf;
    for (std::int32_t j = 1; j <= cols; ++j) {
        ly = scalar_best3((lm - oa) - ea, (lx - oa) - ea, ly - ea);
        f(j, ly);
        lm = ninf;
        lx = ninf;
    }
}

// The ramp of the prefix-maximum carry: T(l * S + s) * ea at segment s, lane
// l, so column j holds T(j - 1) * ea (padding included).
template <class V>
void hb_build_ramp(typename V::value_type* ramp, typename V::value_type ea, std::int64_t S) {
    using T = typename V::value_type;
    constexpr int W = V::kLanes;
    for (std::int64_t s = 0; s < S; ++s)
        for (int l = 0; l < W; ++l) ramp[s * W + l] = static_cast<T>(std::int64_t{l} * S + s) * ea;
}

// The buffers of a half or best-cell pass over a block of `cols` columns:
// the six rolling rows (set A is the previous row, set B the current one),
// the open candidates (exact carry) or the ramp (prefix maximum), and the
// profile of the block's B, grown in that order and filled; set A is -inf
// throughout, for the caller to put row 0 in.
template <class V>
struct HbScoreRows {
    using T = typename V::value_type;
    std::int64_t S;
    std::uint64_t len;  // S * W, one row
    T* prof;
    T* open;
    T* ramp;
    T *pm, *px, *py, *cm, *cx, *cy;
    // After a row: the current set becomes the previous one.
    ULMORA_VEC_INLINE void swap_sets() {
        T* t;
        t = pm, pm = cm, cm = t;
        t = px, px = cx, cx = t;
        t = py, py = cy, cy = t;
    }
};

template <class V, bool Pmax, class Args>
HbScoreRows<V> hb_score_setup(const Args* args) {
    using T = typename V::value_type;
    DpWorkspace<T>& ws = *args->ws;
    const std::int32_t cols = args->cols, K = args->alphabet_size;
    HbScoreRows<V> r;
    r.S = StripedGeometry<V>(cols).S;
    r.len = static_cast<std::uint64_t>(r.S) * V::kLanes;
    striped_grow(ws.hb_rows, 6 * r.len);
    if (!Pmax) striped_grow(hb_open_buffer(ws), r.len);
    if (Pmax) striped_grow(ws.hb_ramp, r.len);
    striped_grow(hb_profile_buffer(ws), static_cast<std::uint64_t>(K) * r.len);
    r.prof = hb_profile_buffer(ws).data();
    r.open = hb_open_buffer(ws).data();
    r.ramp = ws.hb_ramp.data();
    if (cols > 0) {
        if (Pmax) hb_build_ramp<V>(r.ramp, args->gap_extend_a, r.S);
        striped_build_profile_of<V>(r.prof, args->subst, K, HbLetters{args->seq_b, args->b_offset, args->b_stride},
                                    cols, r.S);
    }
    r.pm = ws.hb_rows.data();
    r.px = r.pm + r.len;
    r.py = r.px + r.len;
    r.cm = r.py + r.len;
    r.cx = r.cm + r.len;
    r.cy = r.cx + r.len;
    const T ninf = striped_ninf<T>();
    for (std::uint64_t k = 0; k < r.len; ++k) r.pm[k] = r.px[k] = r.py[k] = ninf;
    return r;
}

// One row i >= 1 of a score-only block fill, segments 0..S-1 (S >= 1): the
// previous row p* with its column-0 VM and VX, this row's column-0 VM and VX,
// the profile row P of row i's letter; writes c* and the open scratch.
// Local floors VM at 0. Pmax computes VY by the prefix maximum of
// O(k) + R(k) over the row minus R(j), the scalar prefix-max pass's values;
// otherwise by the serial chain, in-lane pass and lazy-F correction.
template <class V, bool Local, bool Pmax>
ULMORA_VEC_INLINE void hb_score_row(const HbGaps<V>& g, std::int64_t S, const typename V::value_type* P,
                                    const typename V::value_type* pm, const typename V::value_type* px,
                                    const typename V::value_type* py, typename V::value_type p0m,
                                    typename V::value_type p0x, typename V::value_type c0m,
                                    typename V::value_type c0x, typename V::value_type* cm,
                                    typename V::value_type* cx, typename V::value_type* cy,
                                    typename V::value_type* open, const typename V::value_type* ramp) {
    using T = typename V::value_type;
    constexpr int W = V::kLanes;
    const T ninf = striped_ninf<T>();
    const V vninf = V::set1(ninf), zero = V::set1(T(0));
    // The open candidate entering column 1 (VM(i, 0) is -inf or, local, 0).
    const T o1 = ((c0x > c0m ? c0x : c0m) - g.oa) - g.ea;
    V diag = shift_in(striped_best3(V::load(pm + (S - 1) * W), V::load(px + (S - 1) * W), V::load(py + (S - 1) * W)),
                      scalar_best3(p0m, p0x, ninf));
    // Pmax: run is the in-lane running maximum over segments 1..s of
    // O + R (segment 0's entering candidates come from the row's end).
    V run = vninf, o = vninf;
    for (std::int64_t s = 0; s < S; ++s) {
        const V um = V::load(pm + s * W), ux = V::load(px + s * W), uy = V::load(py + s * W);
        V vmv = diag + V::load(P + s * W);
        if (Local) vmv = max(vmv, zero);
        const V vxv = striped_best3((um - g.vob) - g.veb, ux - g.veb, (uy - g.vob) - g.veb);
        vmv.store(cm + s * W);
        vxv.store(cx + s * W);
        if (Pmax) {
            if (s > 0) run = max(o + V::load(ramp + s * W), run);
            run.store(cy + s * W);
        }
        o = (max(vxv, vmv) - g.voa) - g.vea;
        if (!Pmax) o.store(open + s * W);
        diag = striped_best3(um, ux, uy);
    }
    if (!Pmax) {
        V y = max(vninf - g.vea, shift_in(V::load(open + (S - 1) * W), o1));
        y.store(cy);
        y = striped_in_lane_pass<V>(open, S, g.vea, y, [&](std::int64_t s, V f, V, V) { f.store(cy + s * W); });
        striped_lazy_f<V>(cy, S, g.vea, shift_in(y, ninf) - g.vea, [](std::int64_t, V, typename V::Mask) {});
        return;
    }
    // Segment 0's candidates enter from the last segment of the lane below;
    // a NaN one is passed over, as the scalar carry passes it.
    const V t0 = max(shift_in(o, o1) + V::load(ramp), vninf);
    // Lane carry: the maximum over every column left of each lane's first.
    T tot[W], carry[W];
    max(V::load(cy + (S - 1) * W), t0).store(tot);
    T c = ninf - g.ea;
    for (int l = 0; l < W; ++l) {
        carry[l] = c;
        c = tot[l] > c ? tot[l] : c;
    }
    const V d = max(V::load(carry), t0);
    for (std::int64_t s = 0; s < S; ++s) (max(V::load(cy + s * W), d) - V::load(ramp + s * W)).store(cy + s * W);
}
