// Striped score-only fills of one affine pair: the best score and nothing
// else, in rolling rows of S segments (column 0 is carried as scalars).
//
// The entry picks one of seven bodies by the record's variant and the signs
// of the gap costs; every body returns the scalar two-row DP's score (a zero
// may differ in sign, NaN inputs promise nothing):
//  - two-state bodies (H = max of the states, X, and the row's Y), exact while
//    both opens are >= 0: global; local tracking the best M (all gap costs
//    >= 0); local tracking every state through the padding mask (an extend
//    below 0 lets a gap cell hold the best);
//  - three-state bodies (VM, VX, VY apart), exact for every sign: fused (Y
//    carried through the segment loop) and two-pass (open candidates stored,
//    then a short in-lane Y scan), each global and local.
//
// Included inside a kernel unit's namespace after kernels/striped_common.h.

// Column 0 of row i >= 1 in a global body: -(i * eb + ob), or -inf when that
// sum is not a finite number (overflow, NaN).
template <class T>
ULMORA_VEC_INLINE T striped_guarded_border(std::int64_t i, T eb, T ob) {
    const T u = static_cast<T>(i) * eb + ob;
    return u <= std::numeric_limits<T>::max() ? -u : striped_ninf<T>();
}

// Both bodies' answer for an empty B, before any buffer is touched.
template <class T>
ULMORA_VEC_INLINE double striped_empty_b_score(std::int32_t len_a, bool local, T eb, T ob) {
    if (local || len_a == 0) return 0.0;
    return static_cast<double>(striped_border<T>(len_a, eb, ob));
}

// Writes row 0 (all segments) of a rolling row of S segments: -inf, then the
// global VY border (into `gy`) or the local zeros (into `lm`) at real columns.
template <class V>
void striped_score_row0(typename V::value_type* lm, typename V::value_type* gy,
                        std::int32_t len_b, std::int64_t S, bool local, typename V::value_type ea,
                        typename V::value_type oa) {
    using T = typename V::value_type;
    striped_for_each_column<V>(len_b, S, [&](std::int64_t off, std::int64_t j) {
        if (local)
            lm[off] = T(0);
        else
            gy[off] = striped_border<T>(j, ea, oa);
    });
}

template <class T>
ULMORA_VEC_INLINE void striped_fill(T* p, std::int64_t n, T v) {
    for (std::int64_t k = 0; k < n; ++k) p[k] = v;
}

// The score at column len_b of a row of S segments.
template <class V>
ULMORA_VEC_INLINE std::int64_t striped_last_column(std::int32_t len_b, std::int64_t S) {
    const std::int64_t k = std::int64_t{len_b} - 1;
    return V::kLanes * (k % S) + k / S;
}

// Set-up shared by the bodies, after the empty-B test: seg_len, the buffers
// grown in the bodies' order (profile, current rows, previous rows, open row,
// padding mask), the profile and the mask. Returns S.
template <class V>
std::int64_t striped_score_setup(StripedScoreArgs<typename V::value_type>* args, bool three_state,
                                 bool open_row, bool pad_mask) {
    using T = typename V::value_type;
    DpWorkspace<T>& ws = *args->ws;
    const std::int32_t n = args->len_b, K = args->alphabet_size;
    const std::int64_t S = StripedGeometry<V>(n).S;
    const std::uint64_t len = static_cast<std::uint64_t>(S) * V::kLanes;
    striped_grow(striped_profile_buffer(ws), static_cast<std::uint64_t>(K) * len);
    striped_grow(ws.cur_m, len);
    striped_grow(ws.cur_x, len);
    striped_grow(ws.cur_y, len);
    striped_grow(ws.prev_m, len);
    striped_grow(ws.prev_x, len);
    if (three_state) striped_grow(ws.prev_y, len);
    if (open_row) striped_grow(striped_open_buffer(ws), len);
    if (pad_mask) striped_grow(striped_pad_mask_buffer(ws), len);
    if (K > 0)
        striped_build_profile<V>(striped_profile_buffer(ws).data(), args->subst, K, args->seq_b, n, S);
    if (pad_mask) striped_build_pad_mask<V>(striped_pad_mask_buffer(ws).data(), n, S);
    return S;
}

// Two-state bodies: H, X and one Y row. `AllStates` (local only) takes the
// best over H and every raised Y through the padding mask, else over M.
// `Exact` (exact_costs holds): an open and its first extension are
// one subtraction of their sum, and two steps of the horizontal chain
// subtract twice the extend at once, which leaves one subtraction and one
// maximum per two segments on the chain's path; exact values make every such
// regrouping give the serial values.
template <class V, bool Local, bool AllStates, bool Exact>
void striped_score_only_two_state(StripedScoreArgs<typename V::value_type>* args) {
    using T = typename V::value_type;
    constexpr int W = V::kLanes;
    const std::int32_t m = args->len_a, n = args->len_b;
    const T oa = args->gap_open_a, ea = args->gap_extend_a;
    const T ob = args->gap_open_b, eb = args->gap_extend_b;
    if (n == 0) {
        args->score = striped_empty_b_score<T>(m, Local, eb, ob);
        return;
    }
    DpWorkspace<T>& ws = *args->ws;
    const std::int64_t S = striped_score_setup<V>(args, false, false, AllStates);
    const T* prof = striped_profile_buffer(ws).data();
    const T* mask = striped_pad_mask_buffer(ws).data();

    const T ninf = striped_ninf<T>();
    const V voa = V::set1(oa), vea = V::set1(ea), vob = V::set1(ob), veb = V::set1(eb);
    const V zero = V::set1(T(0)), vninf = V::set1(ninf);
    const V vopen_a = V::set1(oa + ea), vopen_b = V::set1(ob + eb), vea2 = V::set1(ea + ea);  // Exact only
    T *hp = ws.prev_m.data(), *xp = ws.prev_x.data();
    T *hc = ws.cur_m.data(), *xc = ws.cur_x.data();
    T* fy = ws.cur_y.data();
    striped_fill(hp, S * W, ninf);
    striped_fill(xp, S * W, ninf);
    striped_score_row0<V>(hp, hp, n, S, Local, ea, oa);

    V best = zero;
    T col0_prev = T(0);  // H of cell (i-1, 0)
    // Exact: the previous row's H is stored before its lazy-F correction,
    // which is applied as the row is read, max(H, cin - s * ea) at segment s
    // (the carry raises F, and H with it, exactly where F is below it, and H
    // is never below F). No Y row and no correction pass.
    V cin = vninf;
    auto raised_up = [&](std::int64_t s) {
        return max(V::load(hp + s * W), cin - V::set1(static_cast<T>(s) * ea));
    };
    // The look for an interrupt is made between blocks of rows, so the row
    // loop itself holds no call and keeps its values in registers (a call
    // in it cost 8 % of the fill of long pairs).
    for (std::int32_t i = 1; i <= m;) {
        const std::int32_t rows = rows_until_poll(n);
        const std::int32_t stop = rows < m - i ? i - 1 + rows : m;
        for (; i <= stop; ++i) {
            const T col0 = Local ? T(0) : striped_guarded_border<T>(i, eb, ob);
            const T* P = prof + std::int64_t{args->seq_a[i - 1]} * S * W;
            V diag = shift_in(Exact ? raised_up(S - 1) : V::load(hp + (S - 1) * W), col0_prev);
            V y = shift_in(vninf, (col0 - oa) - ea);
            V o = vninf;
            V up_carry = cin;  // Exact: cin - s * ea at segment s
            // M and X of segment s, the max n of the two and its open candidate.
            auto cell = [&](std::int64_t s, V& mx, V& on) {
                V h_up = V::load(hp + s * W);
                if constexpr (Exact) {
                    h_up = max(h_up, up_carry);
                    if (AllStates) best = max(best, up_carry + V::load(mask + s * W));
                    up_carry = up_carry - vea;
                }
                V mv = diag + V::load(P + s * W);
                if (Local) mv = max(mv, zero);
                const V x = max(Exact ? h_up - vopen_b : (h_up - vob) - veb, V::load(xp + s * W) - veb);
                mx = max(mv, x);
                x.store(xc + s * W);
                on = Exact ? mx - vopen_a : (mx - voa) - vea;
                if (Local && !AllStates) best = max(best, mv);
                diag = h_up;
            };
            auto put = [&](std::int64_t s, V mx, V f) {
                const V h = max(mx, f);
                h.store(hc + s * W);
                if (!Exact) f.store(fy + s * W);
                if (AllStates) best = max(best, h + V::load(mask + s * W));
            };
            {
                V mx0;
                cell(0, mx0, o);
                put(0, mx0, y);
            }
            // Two segments per step: F[s+1] = max((F[s-1] - ea) - ea, max(o[s-1] -
            // ea, o[s])) is the serial max(F[s] - ea, o[s]) regrouped (a maximum
            // commutes exactly with subtracting one value), and leaves one
            // maximum instead of two on the chain's path.
            std::int64_t s = 1;
            for (; s + 1 < S; s += 2) {
                V mx1, o1, mx2, o2;
                cell(s, mx1, o1);
                cell(s + 1, mx2, o2);
                const V t = y - vea;
                const V f1 = max(t, o);
                y = max(Exact ? y - vea2 : t - vea, max(o - vea, o1));
                put(s, mx1, f1);
                put(s + 1, mx2, y);
                o = o2;
            }
            if (s < S) {
                V mx1, o1;
                cell(s, mx1, o1);
                y = max(y - vea, o);
                put(s, mx1, y);
                o = o1;
            }
            const V carry = max(shift_in(y, ninf) - vea, shift_in(o, ninf));
            if constexpr (Exact) {
                cin = striped_lane_carry<V>(carry, S, ea);
            } else {
                striped_lazy_f<V>(fy, S, vea, carry, [&](std::int64_t s, V nf, typename V::Mask) {
                    T* h = hc + s * W;
                    max(nf, V::load(h)).store(h);
                    if (AllStates) best = max(best, nf + V::load(mask + s * W));
                });
            }
            T* t;
            t = hp, hp = hc, hc = t;
            t = xp, xp = xc, xc = t;
            col0_prev = col0;
        }
    }
    if constexpr (Exact) {
        // The last row's correction, where the answer reads it.
        if (AllStates) {
            V c = cin;
            for (std::int64_t s = 0; s < S; ++s, c = c - vea) best = max(best, c + V::load(mask + s * W));
        }
        if (!Local) {
            const std::int64_t k = striped_last_column<V>(n, S);
            raised_up(k / W).store(hp + (k / W) * W);
        }
    }
    if (Local)
        args->score = static_cast<double>(fold_max(best, T(0)));
    else
        args->score = static_cast<double>(hp[striped_last_column<V>(n, S)]);
}

// Three-state bodies: VM, VX and VY kept apart in two row sets. `TwoPass`
// stores the open candidates and scans VY after the segment loop; otherwise
// VY is carried through the segment loop (fused). `Exact` (exact_costs
// holds): the lazy-F correction of VY is applied as the next row reads it, as
// in the two-state bodies.
template <class V, bool Local, bool TwoPass, bool Exact>
void striped_score_only_three_state(StripedScoreArgs<typename V::value_type>* args) {
    using T = typename V::value_type;
    constexpr int W = V::kLanes;
    const std::int32_t m = args->len_a, n = args->len_b;
    const T oa = args->gap_open_a, ea = args->gap_extend_a;
    const T ob = args->gap_open_b, eb = args->gap_extend_b;
    if (n == 0) {
        args->score = striped_empty_b_score<T>(m, Local, eb, ob);
        return;
    }
    DpWorkspace<T>& ws = *args->ws;
    const std::int64_t S = striped_score_setup<V>(args, true, TwoPass, Local);
    const T* prof = striped_profile_buffer(ws).data();
    T* open = striped_open_buffer(ws).data();
    const T* mask = striped_pad_mask_buffer(ws).data();

    const T ninf = striped_ninf<T>();
    const V voa = V::set1(oa), vea = V::set1(ea), vob = V::set1(ob), veb = V::set1(eb);
    const V zero = V::set1(T(0)), vninf = V::set1(ninf);
    const V ext0 = vninf - vea;  // the extension into column 1: no Y at column 0
    T *mp = ws.prev_m.data(), *xp = ws.prev_x.data(), *yp = ws.prev_y.data();
    T *mc = ws.cur_m.data(), *xc = ws.cur_x.data(), *yc = ws.cur_y.data();
    striped_fill(mp, S * W, ninf);
    striped_fill(xp, S * W, ninf);
    striped_fill(yp, S * W, ninf);
    striped_score_row0<V>(mp, yp, n, S, Local, ea, oa);

    V best = zero;
    // Column 0 of the previous row: VM and VX (VY is -inf there).
    T m0_prev = T(0), x0_prev = ninf;
    // Exact: the previous row's VY before its correction, read as max(VY, cin - s * ea).
    V cin = vninf;
    auto raised_up = [&](std::int64_t s) {
        return max(V::load(yp + s * W), cin - V::set1(static_cast<T>(s) * ea));
    };
    for (std::int32_t i = 1; i <= m;) {
        const std::int32_t rows = rows_until_poll(n);
        const std::int32_t stop = rows < m - i ? i - 1 + rows : m;
        for (; i <= stop; ++i) {
            const T m0 = Local ? T(0) : ninf;
            const T x0 = Local ? ninf : striped_border<T>(i, eb, ob);
            const T o0 = ((Local ? T(0) : striped_guarded_border<T>(i, eb, ob)) - oa) - ea;
            const T* P = prof + std::int64_t{args->seq_a[i - 1]} * S * W;
            V dm = shift_in(V::load(mp + (S - 1) * W), m0_prev);
            V dx = shift_in(V::load(xp + (S - 1) * W), x0_prev);
            V dy = shift_in(Exact ? raised_up(S - 1) : V::load(yp + (S - 1) * W), ninf);
            V y = max(ext0, shift_in(vninf, o0));
            V o = vninf;
            V up_carry = cin;  // Exact: cin - s * ea at segment s
            for (std::int64_t s = 0; s < S; ++s) {
                const V um = V::load(mp + s * W), ux = V::load(xp + s * W);
                V uy = V::load(yp + s * W);
                if constexpr (Exact) {
                    uy = max(uy, up_carry);
                    if (Local) best = max(best, up_carry + V::load(mask + s * W));
                    up_carry = up_carry - vea;
                }
                V vmv = max(max(dx, dm), dy) + V::load(P + s * W);
                if (Local) vmv = max(vmv, zero);
                const V vxv = max(max((um - vob) - veb, (uy - vob) - veb), ux - veb);
                const V mx = max(vxv, vmv);
                vmv.store(mc + s * W);
                vxv.store(xc + s * W);
                if (TwoPass) {
                    ((mx - voa) - vea).store(open + s * W);
                    if (Local) best = max(best, mx + V::load(mask + s * W));
                } else {
                    if (s > 0) y = max(y - vea, o);
                    y.store(yc + s * W);
                    if (Local) best = max(best, max(mx, y) + V::load(mask + s * W));
                    o = (mx - voa) - vea;
                }
                dm = um;
                dx = ux;
                dy = uy;
            }
            V carry;
            if (TwoPass) {
                y = max(shift_in(V::load(open + (S - 1) * W), o0), ext0);
                y.store(yc);
                if (Local) best = max(best, y + V::load(mask));
                y = striped_in_lane_pass<V>(open, S, vea, y, [&](std::int64_t s, V f, V, V) {
                    f.store(yc + s * W);
                    if (Local) best = max(best, f + V::load(mask + s * W));
                });
                carry = shift_in(y, ninf) - vea;
            } else {
                carry = max(shift_in(y, ninf) - vea, shift_in(o, ninf));
            }
            if constexpr (Exact) {
                cin = striped_lane_carry<V>(carry, S, ea);
            } else {
                striped_lazy_f<V>(yc, S, vea, carry, [&](std::int64_t s, V nf, typename V::Mask) {
                    if (Local) best = max(best, nf + V::load(mask + s * W));
                });
            }
            T* t;
            t = mp, mp = mc, mc = t;
            t = xp, xp = xc, xc = t;
            t = yp, yp = yc, yc = t;
            m0_prev = m0;
            x0_prev = x0;
        }
    }
    if constexpr (Exact) {
        // The last row's correction, where the answer reads it.
        if (Local) {
            V c = cin;
            for (std::int64_t s = 0; s < S; ++s, c = c - vea) best = max(best, c + V::load(mask + s * W));
        } else {
            const std::int64_t k = striped_last_column<V>(n, S);
            raised_up(k / W).store(yp + (k / W) * W);
        }
    }
    if (Local) {
        args->score = static_cast<double>(fold_max(best, T(0)));
    } else {
        const std::int64_t k = striped_last_column<V>(n, S);
        args->score = static_cast<double>(yp[k] > (xp[k] > mp[k] ? xp[k] : mp[k])
                                              ? yp[k]
                                              : (xp[k] > mp[k] ? xp[k] : mp[k]));
    }
}

// The two-state body for a local or global pair: local with the mask when an
// extend is negative or NaN.
template <class V, bool Exact>
void striped_score_only_two_state_of(StripedScoreArgs<typename V::value_type>* args, bool local) {
    using T = typename V::value_type;
    if (!local)
        striped_score_only_two_state<V, false, false, Exact>(args);
    else if (args->gap_extend_a >= T(0) && args->gap_extend_b >= T(0))
        striped_score_only_two_state<V, true, false, Exact>(args);
    else
        striped_score_only_two_state<V, true, true, Exact>(args);
}

// The three-state bodies with the exactness of the costs resolved.
template <class V, bool Local, bool TwoPass>
void striped_score_only_three_state_of(StripedScoreArgs<typename V::value_type>* args) {
    using T = typename V::value_type;
    if (exact_costs<T>(args->subst, args->alphabet_size, args->len_a, args->len_b, args->gap_open_a,
                               args->gap_extend_a, args->gap_open_b, args->gap_extend_b))
        striped_score_only_three_state<V, Local, TwoPass, true>(args);
    else
        striped_score_only_three_state<V, Local, TwoPass, false>(args);
}

// The slot's entry: TwoPass runs the two-pass bodies whatever the costs;
// Default with both opens >= 0 runs a two-state body (the local one with the
// mask when an extend is negative or NaN); anything else runs the fused
// bodies. A comparison with NaN is false, so a NaN cost counts as negative.
template <class V>
void striped_score_only(StripedScoreArgs<typename V::value_type>* args) {
    using T = typename V::value_type;
    const bool local = args->local != 0;
    if (args->variant == ScoreVariant::TwoPass) {
        if (local)
            striped_score_only_three_state_of<V, true, true>(args);
        else
            striped_score_only_three_state_of<V, false, true>(args);
        return;
    }
    if (args->variant == ScoreVariant::Default && args->gap_open_a >= T(0) &&
        args->gap_open_b >= T(0)) {
        if (exact_costs<T>(args->subst, args->alphabet_size, args->len_a, args->len_b, args->gap_open_a,
                                   args->gap_extend_a, args->gap_open_b, args->gap_extend_b))
            striped_score_only_two_state_of<V, true>(args, local);
        else
            striped_score_only_two_state_of<V, false>(args, local);
        return;
    }
    if (local)
        striped_score_only_three_state_of<V, true, false>(args);
    else
        striped_score_only_three_state_of<V, false, false>(args);
}
