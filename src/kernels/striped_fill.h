// Striped full-DP fills of one affine pair: striped_scores keeps the three
// score tables, striped_pointers one pointer byte per cell and state. Both
// write in the striped layout: a row is a column-0 vector (column 0 in lane 0)
// followed by the S segments, so column j >= 1 sits at W + segment_offset(j).
//
// Cell for cell they compute the scalar fills' values with the scalar fills'
// operation order: diagonal max(M, X, Y) + S(i, j), openings (v - open) -
// extend, extensions v - extend, maxima where a later candidate wins only when
// strictly greater. Only the horizontal chain is evaluated in another order
// (in-lane pass, then the lazy-F correction), which changes no value.
//
// Included inside a kernel unit's namespace after kernels/striped_common.h.

// The global end: cell (len_a, len_b) of a row laid out with its column-0 vector.
template <class V>
ULMORA_VEC_INLINE void striped_global_end(const typename V::value_type* vm,
                                          const typename V::value_type* vx,
                                          const typename V::value_type* vy,
                                          const StripedGeometry<V>& g, std::int32_t len_b,
                                          double& score, std::int32_t& state) {
    const std::int64_t off = len_b == 0 ? 0 : V::kLanes + g.segment_offset(len_b);
    const std::int32_t st = scalar_state3(vm[off], vx[off], vy[off]);
    state = st;
    score = static_cast<double>(st == 0 ? vm[off] : (st == 1 ? vx[off] : vy[off]));
}

template <class V>
ULMORA_VEC_INLINE void striped_write_outputs(StripedFillArgs<typename V::value_type>* args,
                                             const StripedGeometry<V>& g, double score,
                                             std::int32_t ei, std::int32_t ej, std::int32_t es) {
    args->score = score;
    args->end_i = ei;
    args->end_j = ej;
    args->end_state = es;
    args->layout = 1;
    args->seg_len = static_cast<std::int32_t>(g.S);
    args->lanes = V::kLanes;
}

// Row 0 of a striped row with its column-0 vector: VM(0, 0) = 0, the rest
// -inf, then the global VY border or the local zeros at every real column.
template <class V>
void striped_row0(typename V::value_type* vm, typename V::value_type* vx,
                  typename V::value_type* vy, const StripedGeometry<V>& g, std::int32_t len_b,
                  bool local, typename V::value_type ea, typename V::value_type oa) {
    using T = typename V::value_type;
    constexpr int W = V::kLanes;
    const T ninf = striped_ninf<T>();
    vm[0] = T(0);
    vx[0] = ninf;
    vy[0] = ninf;
    for (std::int64_t k = W; k < g.R; ++k) {
        vm[k] = ninf;
        vx[k] = ninf;
        vy[k] = ninf;
    }
    striped_for_each_column<V>(len_b, g.S, [&](std::int64_t off, std::int64_t j) {
        if (local)
            vm[W + off] = T(0);
        else
            vy[W + off] = striped_border<T>(j, ea, oa);
    });
}

template <class V>
void striped_scores(StripedFillArgs<typename V::value_type>* args) {
    using T = typename V::value_type;
    constexpr int W = V::kLanes;
    DpWorkspace<T>& ws = *args->ws;
    const std::int32_t m = args->len_a, n = args->len_b, K = args->alphabet_size;
    const bool local = args->local != 0;
    const StripedGeometry<V> g(n);
    const std::int64_t S = g.S, R = g.R;

    striped_grow(striped_open_buffer(ws), static_cast<std::uint64_t>(S) * W);
    striped_grow(striped_profile_buffer(ws), static_cast<std::uint64_t>(K) * S * W);
    const std::uint64_t table = g.table_elements(m);
    striped_grow(ws.vm, table);
    striped_grow(ws.vx, table);
    striped_grow(ws.vy, table);
    T* open = striped_open_buffer(ws).data();
    T* prof = striped_profile_buffer(ws).data();
    if (K > 0 && n > 0) striped_build_profile<V>(prof, args->subst, K, args->seq_b, n, S);

    const T oa = args->gap_open_a, ea = args->gap_extend_a;
    const T ob = args->gap_open_b, eb = args->gap_extend_b;
    const T ninf = striped_ninf<T>();
    const V voa = V::set1(oa), vea = V::set1(ea), vob = V::set1(ob), veb = V::set1(eb);
    const V zero = V::set1(T(0)), vninf = V::set1(ninf);
    const bool exact = exact_costs<T>(args->subst, K, m, n, oa, ea, ob, eb);

    T* tm = ws.vm.data();
    T* tx = ws.vx.data();
    T* ty = ws.vy.data();
    striped_row0<V>(tm, tx, ty, g, n, local, ea, oa);

    StripedLocalEnd<T> end;
    for (std::int32_t i = 1, poll = rows_until_poll(n); i <= m; ++i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(n);
        T* cm = tm + std::int64_t{i} * R;
        T* cx = tx + std::int64_t{i} * R;
        T* cy = ty + std::int64_t{i} * R;
        const T* pm = cm - R;
        const T* px = cx - R;
        const T* py = cy - R;
        cm[0] = local ? T(0) : ninf;
        cx[0] = local ? ninf : striped_border<T>(i, eb, ob);
        cy[0] = ninf;
        if (n == 0) continue;
        const T* P = prof + std::int64_t{args->seq_a[i - 1]} * S * W;

        // Pass 1: M and X of every segment, and the open candidate of each
        // cell towards its right neighbour.
        V diag = shift_in(striped_best3(V::load(pm + S * W), V::load(px + S * W), V::load(py + S * W)),
                          scalar_best3(pm[0], px[0], py[0]));
        for (std::int64_t s = 0; s < S; ++s) {
            const std::int64_t o = W + s * W;
            const V um = V::load(pm + o), ux = V::load(px + o), uy = V::load(py + o);
            V vmv = diag + V::load(P + s * W);
            if (local) vmv = max(vmv, zero);
            const V vxv = striped_best3((um - vob) - veb, ux - veb, (uy - vob) - veb);
            vmv.store(cm + o);
            vxv.store(cx + o);
            ((max(vxv, vmv) - voa) - vea).store(open + s * W);
            diag = striped_best3(um, ux, uy);
        }
        // Pass 2: VY within each lane; column 0 opens into lane 0.
        const T c0 = cx[0] > cm[0] ? cx[0] : cm[0];
        const V ext0 = vninf - vea;
        V y = max(ext0, shift_in(V::load(open + (S - 1) * W), (c0 - oa) - ea));
        y.store(cy + W);
        y = striped_in_lane_pass<V>(open, S, vea, y, [&](std::int64_t s, V f, V, V) { f.store(cy + W + s * W); });
        auto keep = [](std::int64_t, V, typename V::Mask) {};
        if (exact)
            striped_lazy_f_exact<V>(cy + W, S, ea, shift_in(y, ninf) - vea, keep);
        else
            striped_lazy_f<V>(cy + W, S, vea, shift_in(y, ninf) - vea, keep);
        if (local) striped_local_row_end<V>(cm + W, cx + W, cy + W, n, S, i, end);
    }

    double score = static_cast<double>(end.best);
    std::int32_t ei = end.i, ej = end.j, es = end.state;
    if (!local) {
        const std::int64_t r = std::int64_t{m} * R;
        striped_global_end<V>(tm + r, tx + r, ty + r, g, n, score, es);
        ei = m;
        ej = n;
    }
    striped_write_outputs<V>(args, g, score, ei, ej, es);
}

// Pointer bytes: for each cell and state the state of the predecessor cell
// (0 M, 1 X, 2 Y) or 3 (no predecessor: a local start). Codes are formed as T
// vectors by selects and stored W bytes at a time. The source of a horizontal
// opening is the scalar fill's: X only where the left cell's X opening is
// strictly greater than its M opening after the gap costs are subtracted, so
// M wins where a VX above VM rounds to the same opening.

// What one row of a pointer fill reads besides its rows: the gap costs, the
// code constants and the open candidates of the row, S * W.
template <class V>
struct StripedPointerRow {
    using T = typename V::value_type;
    using B = ByteLanes<V>;
    T oa, ea;
    V voa, vea, vob, veb;
    V vopen_a, vopen_b;  // oa + ea and ob + eb, for exact values
    V zero = V::set1(T(0)), vninf = V::set1(striped_ninf<T>());
    B b0 = B::set1(0), b1 = B::set1(1), b2 = B::set1(2), b3 = B::set1(3);
    T* open;
    std::int64_t S;
    bool exact;  // every value of the fill is exact (exact_costs)
    StripedPointerRow(T oa_, T ea_, T ob, T eb, T* open_, std::int64_t S_, bool exact_ = false)
        : oa(oa_), ea(ea_), voa(V::set1(oa_)), vea(V::set1(ea_)), vob(V::set1(ob)), veb(V::set1(eb)),
          vopen_a(V::set1(oa_ + ea_)), vopen_b(V::set1(ob + eb)), open(open_), S(S_), exact(exact_) {}
};

// Segments 0..S-1 (S >= 1) of one row, in the striped layout with the
// column-0 vector first: the previous row q*, this row c* with its column 0
// already set, this row's bytes r* (column 0 is the caller's), and the
// profile row P of the row's letter. The M and X bytes go out with the
// segment pass, the Y bytes with the horizontal chain; the lazy-F correction
// rewrites the Y bytes of the lanes it raises. `Exact` (k.exact holds): an
// open and its first extension are one subtraction of their sum. Local: the
// row's largest cell value per lane over the real positions goes to *rmax,
// gathered from the values as they are formed (the largest of M, X, every Y
// the chain and the correction write), not by another pass over the row.
template <class V, bool Local, bool Exact = false>
ULMORA_VEC_INLINE void striped_pointer_row(const StripedPointerRow<V>& k, const typename V::value_type* P,
                                           const typename V::value_type* qm, const typename V::value_type* qx,
                                           const typename V::value_type* qy, typename V::value_type* cm,
                                           typename V::value_type* cx, typename V::value_type* cy,
                                           std::uint8_t* rm, std::uint8_t* rx, std::uint8_t* ry,
                                           const StripedRealLanes<V>* real = nullptr, V* rmax = nullptr) {
    using T = typename V::value_type;
    using B = ByteLanes<V>;
    using Mask = typename V::Mask;
    constexpr int W = V::kLanes;
    const std::int64_t S = k.S;
    T* open = k.open;
    const T ninf = striped_ninf<T>();
    V rm_max = k.vninf;
    auto track = [&](std::int64_t s, V v) {
        if constexpr (Local) rm_max = max(select(real->at(s), v, k.vninf), rm_max);
    };
    // Pass 1: M and X with their bytes, and the open candidates.
    V dm = shift_in(V::load(qm + S * W), qm[0]);
    V dx = shift_in(V::load(qx + S * W), qx[0]);
    V dy = shift_in(V::load(qy + S * W), qy[0]);
    for (std::int64_t s = 0; s < S; ++s) {
        const std::int64_t o = W + s * W;
        const V um = V::load(qm + o), ux = V::load(qx + o), uy = V::load(qy + o);
        const V dmax = striped_best3(dm, dx, dy);
        V vmv = dmax + V::load(P + s * W);
        B code_m = striped_state_code_of(dm, dx, dmax);
        if (Local) {
            vmv = max(vmv, k.zero);
            code_m = select(le(vmv, k.zero), k.b3, code_m);
        }
        const V xm = Exact ? um - k.vopen_b : (um - k.vob) - k.veb, xx = ux - k.veb;
        const V xy = Exact ? uy - k.vopen_b : (uy - k.vob) - k.veb;
        const V vxv = striped_best3(xm, xx, xy);
        vmv.store(cm + o);
        vxv.store(cx + o);
        code_m.store(rm + o);
        striped_state_code_of(xm, xx, vxv).store(rx + o);
        const V mx = max(vxv, vmv);
        track(s, mx);
        (Exact ? mx - k.vopen_a : (mx - k.voa) - k.vea).store(open + s * W);
        dm = um;
        dx = ux;
        dy = uy;
    }
    // Pass 2: VY and its bytes within each lane. The opening op is the left
    // cell's (max(VX, VM) - open) - extend, the larger of its X and M
    // openings (rounding never reverses an order), so it comes from X exactly
    // where the M opening, formed from the left VM read back from the row,
    // falls below it. With exact values no opening rounds, and the raw
    // VX > VM decides the same without forming the M opening.
    auto source = [&](V vx, V vm, V op) {
        if constexpr (Exact) return select(gt(vx, vm), k.b1, k.b0);
        else return select(gt(op, (vm - k.voa) - k.vea), k.b1, k.b0);
    };
    {
        const V ext = k.vninf - k.vea;
        const V op = shift_in(V::load(open + (S - 1) * W), ((cx[0] > cm[0] ? cx[0] : cm[0]) - k.oa) - k.ea);
        const V y = max(ext, op);
        y.store(cy + W);
        track(0, y);
        const V lx = shift_in(V::load(cx + S * W), cx[0]), lm = shift_in(V::load(cm + S * W), cm[0]);
        select(le(ext, op), source(lx, lm, op), k.b2).store(ry + W);
    }
    const V y = striped_in_lane_pass<V>(open, S, k.vea, V::load(cy + W), [&](std::int64_t s, V f, V ext, V op) {
        f.store(cy + W + s * W);
        track(s, f);
        select(le(ext, op), source(V::load(cx + s * W), V::load(cm + s * W), op), k.b2).store(ry + W + s * W);
    });
    auto extend_bytes = [&](std::int64_t s, V nf, Mask up) {
        std::uint8_t* c = ry + W + s * W;
        select(up, k.b2, B::load(c)).store(c);
        track(s, nf);
    };
    if (Exact)
        striped_lazy_f_exact<V>(cy + W, S, k.ea, shift_in(y, ninf) - k.vea, extend_bytes);
    else
        striped_lazy_f<V>(cy + W, S, k.vea, shift_in(y, ninf) - k.vea, extend_bytes);
    if constexpr (Local) *rmax = rm_max;
}

template <class V, bool Local>
void striped_pointers_body(StripedFillArgs<typename V::value_type>* args) {
    using T = typename V::value_type;
    constexpr int W = V::kLanes;
    DpWorkspace<T>& ws = *args->ws;
    const std::int32_t m = args->len_a, n = args->len_b, K = args->alphabet_size;
    const StripedGeometry<V> g(n);
    const std::int64_t S = g.S, R = g.R;
    const std::uint64_t row = static_cast<std::uint64_t>(R);

    striped_grow(striped_open_buffer(ws), static_cast<std::uint64_t>(S) * W);
    striped_grow(striped_profile_buffer(ws), static_cast<std::uint64_t>(K) * S * W);
    const std::uint64_t plane = g.table_elements(m);
    striped_grow(ws.ptr_m, plane);
    striped_grow(ws.ptr_x, plane);
    striped_grow(ws.ptr_y, plane);
    striped_grow(ws.cur_m, row);
    striped_grow(ws.cur_x, row);
    striped_grow(ws.cur_y, row);
    striped_grow(ws.prev_m, row);
    striped_grow(ws.prev_x, row);
    striped_grow(ws.prev_y, row);
    T* prof = striped_profile_buffer(ws).data();
    if (K > 0 && n > 0) striped_build_profile<V>(prof, args->subst, K, args->seq_b, n, S);

    const T oa = args->gap_open_a, ea = args->gap_extend_a;
    const T ob = args->gap_open_b, eb = args->gap_extend_b;
    const T ninf = striped_ninf<T>();
    const StripedPointerRow<V> k(oa, ea, ob, eb, striped_open_buffer(ws).data(), S,
                                 exact_costs<T>(args->subst, K, m, n, oa, ea, ob, eb));

    // Row set B holds row 0 and the even rows, set A the odd rows.
    T *qm = ws.prev_m.data(), *qx = ws.prev_x.data(), *qy = ws.prev_y.data();
    T *cm = ws.cur_m.data(), *cx = ws.cur_x.data(), *cy = ws.cur_y.data();
    std::uint8_t* bm = ws.ptr_m.data();
    std::uint8_t* bx = ws.ptr_x.data();
    std::uint8_t* by = ws.ptr_y.data();

    striped_row0<V>(qm, qx, qy, g, n, Local, ea, oa);
    bm[0] = 3;
    bx[0] = 0;
    by[0] = 0;
    for (std::int64_t s = 0; s < S; ++s) {
        std::memset(bm + W + s * W, 3, W);
        std::memset(bx + W + s * W, 0, W);
        std::memset(by + W + s * W, 2, W);
    }
    if (S > 0) by[W] = 0;  // (0, 1): the first step of row 0 has no gap to extend

    StripedLocalEnd<T> end;
    // The real lanes of each segment, for the local row maxima (rows with
    // segments only read it).
    const StripedRealLanes<V> real_lanes(n, S > 0 ? S : 1);
    const StripedRealLanes<V>* real = &real_lanes;
    for (std::int32_t i = 1, poll = rows_until_poll(n); i <= m; ++i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(n);
        std::uint8_t* rm = bm + std::int64_t{i} * R;
        std::uint8_t* rx = bx + std::int64_t{i} * R;
        std::uint8_t* ry = by + std::int64_t{i} * R;
        cm[0] = Local ? T(0) : ninf;
        cx[0] = Local ? ninf : striped_border<T>(i, eb, ob);
        cy[0] = ninf;
        rm[0] = 3;
        rx[0] = i == 1 ? 0 : 1;
        ry[0] = 0;
        if (n != 0) {
            const T* P = prof + std::int64_t{args->seq_a[i - 1]} * S * W;
            V rmax = k.vninf;
            if (k.exact)
                striped_pointer_row<V, Local, true>(k, P, qm, qx, qy, cm, cx, cy, rm, rx, ry, real, &rmax);
            else
                striped_pointer_row<V, Local, false>(k, P, qm, qx, qy, cm, cx, cy, rm, rx, ry, real, &rmax);
            if constexpr (Local) striped_local_row_end_of<V>(rmax, cm + W, cx + W, cy + W, *real, S, i, end);
        }
        T* t;
        t = qm, qm = cm, cm = t;
        t = qx, qx = cx, cx = t;
        t = qy, qy = cy, cy = t;
    }

    double score = static_cast<double>(end.best);
    std::int32_t ei = end.i, ej = end.j, es = end.state;
    if (!Local) {
        striped_global_end<V>(qm, qx, qy, g, n, score, es);
        ei = m;
        ej = n;
    }
    striped_write_outputs<V>(args, g, score, ei, ej, es);
}

template <class V>
void striped_pointers(StripedFillArgs<typename V::value_type>* args) {
    if (args->local != 0)
        striped_pointers_body<V, true>(args);
    else
        striped_pointers_body<V, false>(args);
}
