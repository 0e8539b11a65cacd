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
// share one buffer.
template <class T>
ULMORA_VEC_INLINE HugeVector<T>& hb_profile_buffer(DpWorkspace<T>& ws) {
    return ws.hb_kernel_scratch[0];
}
template <class T>
ULMORA_VEC_INLINE HugeVector<T>& hb_open_buffer(DpWorkspace<T>& ws) {
    return ws.hb_kernel_scratch[1];  // open candidates
}

// The gap costs of a block, as scalars and vectors; vopen_* (open plus
// extend) serve the exact-value rows only.
template <class V>
struct HbGaps {
    using T = typename V::value_type;
    T oa, ea, ob, eb;
    V voa, vea, vob, veb, vopen_a, vopen_b;
    HbGaps(T oa_, T ea_, T ob_, T eb_)
        : oa(oa_), ea(ea_), ob(ob_), eb(eb_), voa(V::set1(oa_)), vea(V::set1(ea_)), vob(V::set1(ob_)),
          veb(V::set1(eb_)), vopen_a(V::set1(oa_ + ea_)), vopen_b(V::set1(ob_ + eb_)) {}
};

// Whether every value a pass over a block can reach is exact
// (exact_costs over the block's rows and columns; a block starts from 0 or
// -inf, so its values are bounded by its own path lengths).
template <class Args>
bool hb_exact_block(const Args* args) {
    return exact_costs(args->subst, args->alphabet_size, args->rows, args->cols, args->gap_open_a,
                       args->gap_extend_a, args->gap_open_b, args->gap_extend_b);
}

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

// VM, VX and the open candidate towards the next column of one segment, from
// the diagonal vector and the previous row's segment (um, ux, uy); returns
// the next segment's diagonal, max(M, X, Y) of (um, ux, uy). The two vertical
// openings are taken as one: (max(VY, VM) - open) - extend is the larger of
// the two rounded openings, since rounding keeps order, so every value is the
// scalar pass's. `Exact` (hb_exact_block holds): an opening is one
// subtraction of open plus extend, which exact values make equal to the two.
template <class V, bool Local, bool Exact>
ULMORA_VEC_INLINE V hb_cells(const HbGaps<V>& g, V diag, V um, V ux, V uy, V prof, V& vm, V& vx, V& o) {
    using T = typename V::value_type;
    vm = diag + prof;
    if (Local) vm = max(vm, V::set1(T(0)));
    const V h = max(uy, um);
    vx = max(Exact ? h - g.vopen_b : (h - g.vob) - g.veb, ux - g.veb);
    o = Exact ? max(vx, vm) - g.vopen_a : (max(vx, vm) - g.voa) - g.vea;
    return max(ux, h);
}

// The open candidate entering column 1 (VM(i, 0) is -inf or, local, 0).
template <class T>
ULMORA_VEC_INLINE T hb_open_col1(T c0m, T c0x, T oa, T ea) {
    return ((c0x > c0m ? c0x : c0m) - oa) - ea;
}

// One row i >= 1 with the exact carry, segments 0..S-1 (S >= 1): the previous
// row p* with its column-0 VM and VX, this row's column-0 VM and VX, the
// profile row P of row i's letter; writes c* and the open scratch. VY by the
// in-lane pass and the lazy-F correction (with exact values the lane carry
// of striped_lazy_f_exact, no serial pass per lane). Local floors VM at 0.
template <class V, bool Local, bool Exact>
ULMORA_VEC_INLINE void hb_exact_row(const HbGaps<V>& g, std::int64_t S, const typename V::value_type* P,
                                    const typename V::value_type* pm, const typename V::value_type* px,
                                    const typename V::value_type* py, typename V::value_type p0m,
                                    typename V::value_type p0x, typename V::value_type c0m,
                                    typename V::value_type c0x, typename V::value_type* cm,
                                    typename V::value_type* cx, typename V::value_type* cy,
                                    typename V::value_type* open) {
    using T = typename V::value_type;
    constexpr int W = V::kLanes;
    const T ninf = striped_ninf<T>();
    const V vninf = V::set1(ninf);
    V diag = shift_in(striped_best3(V::load(pm + (S - 1) * W), V::load(px + (S - 1) * W), V::load(py + (S - 1) * W)),
                      scalar_best3(p0m, p0x, ninf));
    for (std::int64_t s = 0; s < S; ++s) {
        V vm, vx, o;
        diag = hb_cells<V, Local, Exact>(g, diag, V::load(pm + s * W), V::load(px + s * W), V::load(py + s * W),
                                         V::load(P + s * W), vm, vx, o);
        vm.store(cm + s * W);
        vx.store(cx + s * W);
        o.store(open + s * W);
    }
    V y = max(vninf - g.vea, shift_in(V::load(open + (S - 1) * W), hb_open_col1(c0m, c0x, g.oa, g.ea)));
    y.store(cy);
    y = striped_in_lane_pass<V>(open, S, g.vea, y, [&](std::int64_t s, V f, V, V) { f.store(cy + s * W); });
    auto keep = [](std::int64_t, V, typename V::Mask) {};
    if constexpr (Exact)
        striped_lazy_f_exact<V>(cy, S, g.ea, shift_in(y, ninf) - g.vea, keep);
    else
        striped_lazy_f<V>(cy, S, g.vea, shift_in(y, ninf) - g.vea, keep);
}

// How a prefix-max row keeps VY for the next row: not as values but as the
// in-lane running maxima Q of O(k) + R(k) (segment 0's candidates excluded)
// and the row's lane vector D, so that VY = max(Q, D) - R; the next row forms
// it where it reads it, which saves a pass over the row. Row 0 has its VY
// itself (Q = VY, no D).
template <class V, bool QIsVy>
ULMORA_VEC_INLINE V hb_vy_of(const typename V::value_type* q, V d, const typename V::value_type* ramp,
                             std::int64_t s) {
    constexpr int W = V::kLanes;
    if (QIsVy) return V::load(q + s * W);
    return max(V::load(q + s * W), d) - V::load(ramp + s * W);
}

// One row i >= 1 with the prefix-maximum carry (S >= 1): as hb_exact_row,
// but the previous row's VY comes as (pq, dprev) (or as values, QIsVy) and
// this row's as (cq, the returned D). VY(i, j) is the maximum over k <= j of
// O(k) + R(k), minus R(j): the in-lane maxima from segment 1 on, the entering
// candidates of segment 0 (the lane below's last open) and the lane carry,
// the maximum over every column left of a lane's first, make D. Track: the
// previous row's largest cell value per lane over its real positions goes to
// *rmax. Exact: merged openings, as in hb_cells.
template <class V, bool Local, bool QIsVy, bool Track, bool Exact>
ULMORA_VEC_INLINE V hb_pmax_row(const HbGaps<V>& g, std::int64_t S, const typename V::value_type* P,
                                const typename V::value_type* pm, const typename V::value_type* px,
                                const typename V::value_type* pq, V dprev, typename V::value_type p0m,
                                typename V::value_type p0x, typename V::value_type c0m, typename V::value_type c0x,
                                typename V::value_type* cm, typename V::value_type* cx, typename V::value_type* cq,
                                const typename V::value_type* ramp, const StripedRealLanes<V>* real, V* rmax) {
    using T = typename V::value_type;
    constexpr int W = V::kLanes;
    const T ninf = striped_ninf<T>();
    const V vninf = V::set1(ninf);
    V diag = shift_in(striped_best3(V::load(pm + (S - 1) * W), V::load(px + (S - 1) * W),
                                    hb_vy_of<V, QIsVy>(pq, dprev, ramp, S - 1)),
                      scalar_best3(p0m, p0x, ninf));
    V run = vninf, o = vninf, rm = vninf;
    auto segment = [&](std::int64_t s) {
        V vm, vx, on;
        diag = hb_cells<V, Local, Exact>(g, diag, V::load(pm + s * W), V::load(px + s * W),
                                         hb_vy_of<V, QIsVy>(pq, dprev, ramp, s), V::load(P + s * W), vm, vx, on);
        if (Track) rm = max(select(real->at(s), diag, vninf), rm);
        vm.store(cm + s * W);
        vx.store(cx + s * W);
        // A NaN candidate is passed over, as the scalar carry passes it.
        if (s > 0) run = max(o + V::load(ramp + s * W), run);
        run.store(cq + s * W);
        o = on;
    };
    segment(0);
    for (std::int64_t s = 1; s < S; ++s) segment(s);
    if (Track) *rmax = rm;
    // Segment 0's candidates enter from the last segment of the lane below.
    const V t0 = max(shift_in(o, hb_open_col1(c0m, c0x, g.oa, g.ea)) + V::load(ramp), vninf);
    // The lane carry, the maximum over the lanes below of each lane's total,
    // starting from -inf - ea, in log2(W) lane shifts.
    const T c0 = ninf - g.ea;
    const V tot = scan_max(max(V::load(cq + (S - 1) * W), t0), ninf);
    return max(max(shift_up<1>(tot, c0), V::set1(c0)), t0);
}
