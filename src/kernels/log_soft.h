// The per-pair log-space forward-backward kernels (linear and affine gaps):
// log Z, the expected counts and, on request, the posterior guide of one
// pair under the installed parameters, over whole rows or a guide band.
//
// The recurrences, boundaries, cell sets and -inf rules are those of the
// scalar log pass they replace; the sums are regrouped:
// - a state fed by three terms takes one maximum and the other two terms'
//   exps (ls_add3), not two nested log-space additions;
// - the horizontal state of a row, y_j = x_j (+) (y_{j-1} - e), runs as an
//   online log-sum-exp: the running maximum M_j = max(x_j, M_{j-1} - e) and
//   the weight relative to it as its remainder R_j = Y_j - 1 =
//   R_{j-1} a_j + E_j (E_j the exp of the step between the two terms, a_j
//   1 or E_j as the carry or x_j leads), so that the sequential part is a
//   max and a multiply-add per column and every exp and log runs on whole
//   vectors; y_j = M_j + log1p R_j, with 0 <= R_j <= j. The remainder, not
//   1 + R_j, keeps the terms far below the leading one: a value whose
//   leading path scores about zero keeps its relative precision;
// - the backward pass gathers each cell from its successors (the push
//   form's order of terms: preset, diagonal, vertical, horizontal) over two
//   rows per table, and takes the row's counts and guide entry as soon as
//   the row is final, so no backward table is kept;
// - each sum of a row goes to eight partial sums (LsParts) and the rows'
//   totals are added in row order; local log Z is summed row by row from
//   the row's maximum.
// Every vector lane computes its own cell, the sequential parts are scalar
// and no product is fused with an addition, so the order of operations and
// every rounding are the same at every lane count: the members of every
// level and the one-lane scalar twins (the same bodies on VecScalar,
// dp/log_soft_fallback.cpp) give the same bits.
//
// Included inside a kernel unit's namespace after kernels/log_soft_math.h.

// The passes inline everything they call, so that no vector crosses a call;
// an AddressSanitizer build, whose every inlined access is instrumented,
// keeps the calls (the unit would take many minutes to compile).
#ifndef ULMORA_LOG_SOFT_FLATTEN
#if defined(__SANITIZE_ADDRESS__)
#define ULMORA_LOG_SOFT_FLATTEN
#else
#define ULMORA_LOG_SOFT_FLATTEN __attribute__((flatten))
#endif
#endif

template <class V>
struct LogSoftBody {
    static constexpr int W = V::kLanes;
    static constexpr double kInf = std::numeric_limits<double>::infinity();
    // Open terms this far below log Z cannot move a double count.
    static constexpr double kOpenCutoff = -700.0;

    LogSoftArgs* a;
    std::int32_t m, n;
    std::int64_t st;
    bool local;
    double L = 0.0;

    explicit LogSoftBody(LogSoftArgs* args)
        : a(args), m(args->len_a), n(args->len_b), st(args->stride), local(args->local != 0) {}

    double* row(double* t, std::int32_t i) const {
        return a->row_offset != nullptr ? t + a->row_offset[i] : t + static_cast<std::int64_t>(i) * st;
    }
    double* buf(int k) const { return a->rows + 8 + static_cast<std::int64_t>(k) * a->row_len; }
    // The first column of row i's span: every row buffer that holds row i,
    // and its profile row, keep column j at entry j - base(i), so a band's
    // buffers are as long as its widest span (whole rows: entry j).
    std::int32_t base(std::int32_t i) const { return a->full ? 0 : a->span_lo[i]; }
    // The profile row of row i >= 1, entries as its row buffers'. A band's
    // is laid out over the row's span (and the vectors read past its end)
    // into one of two rows, by the parity of i: a pass reads rows i and
    // i + 1 at once, never more.
    const double* prof(std::int32_t i) const {
        const std::int64_t c = a->seq_a[i - 1];
        if (a->full) return a->profile + c * a->profile_stride;
        double* p = a->prof_rows + 8 + static_cast<std::int64_t>(i & 1) * a->row_len;
        const double* srow = a->matrix + c * a->alphabet_size;
        const std::int32_t o = base(i);
        const std::int32_t last = a->span_hi[i] + W + 1;
        for (std::int32_t j = o; j <= last; ++j) p[j - o] = j >= 1 && j <= n ? srow[a->seq_b[j - 1]] : 0.0;
        return p;
    }
    // The work of a row between two looks: its widest span, each cell
    // kLogSoftCellWork cells of a fill.
    std::int64_t poll_work() const { return std::int64_t{a->row_width} * kLogSoftCellWork; }
    static V ninf() { return V::set1(-kInf); }
    // Loads from the forward tables read no cell past a range's end (the
    // last row ends the table) and none before column 0.
    static ULMORA_VEC_INLINE V tl(const double* p, std::int32_t cnt) {
        return cnt >= W ? V::load(p) : ls_load_first<V>(p, cnt);
    }
    static ULMORA_VEC_INLINE V tl_left(const double* r, std::int32_t j, std::int32_t cnt) {
        if (j > 0) return tl(r + j - 1, cnt);
        double t[W];
        t[0] = -kInf;
        for (int l = 1; l < W; ++l) t[l] = l < cnt ? r[l - 1] : -kInf;
        return V::load(t);
    }

    template <class F>
    static ULMORA_VEC_INLINE void each(std::int32_t first, std::int32_t last, F f) {
        for (std::int32_t j = first; j <= last; j += W) {
            const std::int32_t left = last - j + 1;
            f(j, left < W ? left : W);
        }
    }

    static void fill(double* p, std::int32_t first, std::int32_t last, double x) {
        for (std::int32_t j = first; j <= last; ++j) p[j] = x;
    }

    // A band runs in windows: a row's forward states (and its state sums)
    // are computed over its span in working rows, as long as the row
    // buffers, and only its own columns (LogSoftArgs::own_lo) are kept in
    // the tables, which is all that the backward pass reads of the row it
    // computes; the row above it, which it reads over its own band, comes
    // back into a working row, -inf around its own columns as it was.
    bool windows() const { return a->row_offset != nullptr; }
    // Working row k of row i (kLogSoftWorkRows of them).
    double* work(int k, std::int32_t i) const { return buf(kLogSoftRows + 2 + k) - base(i); }
    void save(double* t, const double* w, std::int32_t i) const {
        const std::int32_t lo = a->own_lo[i];
        std::memcpy(row(t, i) + lo, w + lo, static_cast<std::size_t>(a->own_hi[i] - lo + 1) * sizeof(double));
    }
    void load(double* t, double* w, std::int32_t i) const {
        const std::int32_t lo = a->own_lo[i];
        const std::int32_t hi = a->own_hi[i];
        fill(w, a->span_lo[i], lo - 1, -kInf);
        fill(w, hi + 1, a->span_hi[i], -kInf);
        std::memcpy(w + lo, row(t, i) + lo, static_cast<std::size_t>(hi - lo + 1) * sizeof(double));
    }

    // y_j = x_j (+) (y_{j-1} - e) over first..last (up) or last..first, from
    // t, the value before the first column: M and the remainders R (in Y) as
    // in the header, with D as scratch (its values then the factors a_j).
    static void chain(const double* x, std::int32_t first, std::int32_t last, bool up, double t, double e,
                      double* M, double* D, double* Y) {
        if (last < first) return;
        // Branch-free: which term leads changes from column to column.
        double mc = t;
        auto max_step = [&](std::int32_t j) {
            const double u = mc - e;
            const double xj = x[j];
            D[j] = u - xj;
            mc = xj > u ? xj : u;
            M[j] = mc;
        };
        const std::int32_t back = up ? -1 : 1;
        M[(up ? first : last) + back] = t;
        if (up) {
            for (std::int32_t j = first; j <= last; ++j) max_step(j);
        } else {
            for (std::int32_t j = last; j >= first; --j) max_step(j);
        }
        const V Ve = V::set1(e);
        each(first, last, [&](std::int32_t j, std::int32_t) {
            // A carry of -inf adds nothing, whatever x_j is.
            const V u = V::load(M + j + back) - Ve;
            const V d = select(eq(u, ninf()), ninf(), V::load(D + j));
            const V E = ls_exp(min(d, V::set1(0.0) - d));
            const auto kept = ge(d, V::set1(0.0));
            select(kept, V::set1(1.0), E).store(D + j);
            E.store(Y + j);
        });
        double r = 0.0;
        if (up) {
            for (std::int32_t j = first; j <= last; ++j) Y[j] = r = r * D[j] + Y[j];
        } else {
            for (std::int32_t j = last; j >= first; --j) Y[j] = r = r * D[j] + Y[j];
        }
    }

    // out[j] = M_j + log1p R_j over first..last; the lanes past last get -inf
    // in a row buffer (tables take only the lanes in range).
    static void chain_out(const double* M, const double* Y, std::int32_t first, std::int32_t last, double* out,
                          bool table) {
        each(first, last, [&](std::int32_t j, std::int32_t cnt) {
            const V y = V::load(M + j) + ls_log1p_wide(V::load(Y + j));
            if (table) ls_store_first(out + j, y, cnt);
            else select(ls_first_lanes<V>(cnt), y, ninf()).store(out + j);
        });
    }

    // Local log Z, summed row by row: each row's maximum c and its sum of
    // exp(v - c) over the band, the rows' sums brought to one maximum.
    double lz_max = -kInf;
    double lz_sum = 0.0;
    void add_row_mass(const double* v, std::int32_t lo, std::int32_t hi) {
        if (hi < lo) return;
        V cm = ninf();
        each(lo, hi, [&](std::int32_t j, std::int32_t cnt) {
            cm = max(select(ls_first_lanes<V>(cnt), tl(v + j, cnt), ninf()), cm);
        });
        const double c = ls_max_lanes(cm, -kInf);
        LsParts<V> s;
        const V cv = V::set1(c);
        each(lo, hi, [&](std::int32_t j, std::int32_t cnt) {
            s.add(select(ls_first_lanes<V>(cnt), ls_exp(tl(v + j, cnt) - cv), V::set1(0.0)));
        });
        const double sum = s.total();
        if (c > lz_max) {
            lz_sum = lz_sum * exp1(lz_max - c) + sum;
            lz_max = c;
        } else {
            lz_sum = sum * exp1(c - lz_max) + lz_sum;
        }
    }
    double local_log_z() const { return lz_max + ls_log(VecScalar<double>{lz_sum}).v; }

    static double exp1(double x) { return ls_exp(VecScalar<double>{x}).v; }

    // The diagonal counts of row i, left in D over first..last, into the
    // counts of letter a_i.
    void add_letters(std::int32_t i, const double* D, std::int32_t o, std::int32_t first, std::int32_t last) const {
        double* counts = a->subst_counts + static_cast<std::size_t>(a->seq_a[i - 1]) * a->alphabet_size;
        for (std::int32_t j = first; j <= last; ++j) {
            double& c = counts[a->seq_b[j - 1]];
            c = c + D[j - o];
        }
    }

    // Guide entry of row i from its cell values P and step values S (the
    // mass that continues to the next column), both over lo..hi; v as
    // scratch. The choice is the scaled passes' (SoftGuidePick): the first
    // column within kGuideTieKeep of the greatest mass, or -1 where that mass
    // is negligible against Z. All three hold column j at entry j - o.
    void guide_row(std::int32_t i, const double* P, const double* S, std::int32_t lo, std::int32_t hi,
                   double* v, std::int32_t o) const {
        V cm = ninf();
        each(lo, hi, [&](std::int32_t j, std::int32_t cnt) {
            cm = max(select(ls_first_lanes<V>(cnt), V::load(P + (j - o)), ninf()), cm);
        });
        const V c = V::set1(ls_max_lanes(cm, -kInf));
        each(lo, hi, [&](std::int32_t j, std::int32_t) {
            (ls_exp(V::load(P + (j - o)) - c) - ls_exp(V::load(S + (j - o)) - c)).store(v + (j - o));
        });
        double best = 0.0;
        std::int32_t arg = lo;
        for (std::int32_t j = hi; j >= lo; --j) {
            const double x = v[j - o] > 0.0 ? v[j - o] : 0.0;
            if (x > best) best = x;
            if (x >= best * kGuideTieKeep) arg = j;
        }
        a->guide[i] = best * exp1(c.lane(0) - L) >= kGuideNegligibleRow ? arg : -1;
    }

    // Lanes of columns j.. that lie in the range and at or after column 1.
    static ULMORA_VEC_INLINE auto inner_lanes(std::int32_t j, std::int32_t cnt) {
        return ls_first_lanes<V>(cnt) & ge(V::lane_index() + V::set1(static_cast<double>(j)), V::set1(1.0));
    }

    static ULMORA_VEC_INLINE V term(typename V::Mask keep, V x) { return select(keep, ls_exp(x), V::set1(0.0)); }
    static ULMORA_VEC_INLINE auto finite_of(V x) { return !eq(x, ninf()); }

    // ------------------------------------------------------------ linear

    ULMORA_LOG_SOFT_FLATTEN void run_linear() {
        const double ea = a->gap_extend_a;
        const double eb = a->gap_extend_b;
        const V Vea = V::set1(ea), Veb = V::set1(eb);
        double* F = a->fwd_m;
        double* cx = buf(0);
        double* cD = buf(1);
        double* cM = buf(2);
        double* cY = buf(3);
        const bool global = !local;

        const bool win = windows();
        auto frow = [&](std::int32_t i) { return win ? work(i & 1, i) : row(F, i); };
        // The cells no rule of the pass writes (-inf over a band's span; whole
        // rows write their row 0 and column 0 themselves), then the
        // boundary: row i's, in a band as the row is reached.
        auto boundary = [&](std::int32_t i) {
            double* f = frow(i);
            fill(f, a->span_lo[i], a->span_hi[i], -kInf);
            if (global) {
                if (i == 0) {
                    f[0] = 0.0;
                    for (std::int32_t j = 1; j <= a->row0_cols; ++j) f[j] = -(static_cast<double>(j) * ea);
                } else if (i <= a->col0_rows) {
                    f[0] = -(static_cast<double>(i) * eb);
                }
            } else {
                if (i < a->col0_span_rows) f[0] = 0.0;
                // A band's row 0 holds only its span, all that the rows below
                // read; a local guide's row 0 may start past column 0.
                if (i == 0) fill(f, a->span_lo[0], a->span_hi[0], 0.0);
            }
        };
        if (win) {
            boundary(0);
        } else if (global) {
            fill(F, 1, n, -kInf);
            F[0] = 0.0;
            for (std::int32_t i = 1; i <= a->col0_rows; ++i) row(F, i)[0] = -(static_cast<double>(i) * eb);
            for (std::int32_t j = 1; j <= a->row0_cols; ++j) F[j] = -(static_cast<double>(j) * ea);
        } else {
            for (std::int32_t i = 0; i < a->col0_span_rows; ++i) row(F, i)[0] = 0.0;
            fill(F, 0, n, 0.0);
        }
        if (local) add_row_mass(frow(0), a->row_lo[0], a->row_hi[0]);
        if (win) save(F, frow(0), 0);
        for (std::int32_t i = 1, poll = rows_until_poll(poll_work()); i <= m; ++i) {
            if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(poll_work());
            const double* P = prof(i);
            if (win) boundary(i);
            const double* fp = frow(i - 1);
            double* fc = frow(i);
            const std::int32_t j0 = a->row_lo[i] > 1 ? a->row_lo[i] : 1;
            const std::int32_t hi = a->row_hi[i];
            const std::int32_t o = base(i);
            each(j0, hi, [&](std::int32_t j, std::int32_t cnt) {
                const V d = tl(fp + j - 1, cnt) + V::load(P + (j - o));
                const V v = tl(fp + j, cnt) - Veb;
                (local ? ls_add3(d, v, V::set1(0.0)) : ls_add(d, v)).store(cx + (j - o));
            });
            chain(cx, j0 - o, hi - o, true, fc[j0 - 1], ea, cM, cD, cY);
            chain_out(cM, cY, j0 - o, hi - o, fc + o, true);
            if (local) add_row_mass(fc, a->row_lo[i], a->row_hi[i]);
            if (win) save(F, fc, i);
        }
        L = local ? local_log_z() : row(F, m)[n];
        a->log_z = L;
        if (a->forward_only != 0) return;

        // Backward: B rows i + 1 (next) and i (cur), -inf outside their bands.
        double* B[2] = {buf(4), buf(5)};
        double* cw = buf(6);
        double* cd = buf(7);
        double* cp = buf(8);
        double* cs = buf(9);
        fill(B[(m + 1) & 1], 0, a->row_width + W, -kInf);
        double subst = 0.0, h_steps = 0.0, v_steps = 0.0;
        const double* P = nullptr;  // the profile row of row i + 1, made by the row before
        for (std::int32_t i = m, poll = rows_until_poll(poll_work()); i >= 0; --i) {
            if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(poll_work());
            double* bc = B[i & 1];
            const double* bn = B[(i + 1) & 1];
            const std::int32_t lo = a->row_lo[i];
            const std::int32_t hi = a->row_hi[i];
            const std::int32_t o = base(i);
            const std::int32_t on = i < m ? base(i + 1) : 0;
            fill(bc, 0, a->span_hi[i] - a->span_lo[i] + W + 1, -kInf);
            const double* Pn = i < m ? P : nullptr;
            P = i >= 1 ? prof(i) : nullptr;
            if (hi < lo) continue;
            each(lo, hi, [&](std::int32_t j, std::int32_t) {
                V w = local ? V::set1(0.0) : ninf();
                if (Pn != nullptr) {
                    const V d = V::load(Pn + (j + 1 - on)) + V::load(bn + (j + 1 - on));
                    const V v = V::load(bn + (j - on)) - Veb;
                    w = local ? ls_add3(w, d, v) : ls_add(d, v);
                }
                w.store(cw + (j - o));
            });
            if (global && i == m && lo <= n && n <= hi) cw[n - o] = 0.0;
            chain(cw, lo - o, hi - o, false, -kInf, ea, cM, cD, cY);
            chain_out(cM, cY, lo - o, hi - o, bc, false);

            // Counts of the steps that end in row i.
            const double* fc = row(F, i);
            double* fp = i >= 1 ? row(F, i - 1) : nullptr;
            if (win && i >= 1) {
                fp = work(0, i - 1);
                load(F, fp, i - 1);
            }
            const V Lv = V::set1(L);
            LsParts<V> ds, vs, hs;
            each(lo, hi, [&](std::int32_t j, std::int32_t cnt) {
                const auto in = ls_first_lanes<V>(cnt);
                const auto inner = inner_lanes(j, cnt);
                const V bv = V::load(bc + (j - o));
                const auto bf = finite_of(bv);
                if (fp != nullptr) {
                    const V d = term(inner & bf, ((tl_left(fp, j, cnt) + V::load(P + (j - o))) + bv) - Lv);
                    d.store(cd + (j - o));
                    ds.add(d);
                    const V av = tl(fp + j, cnt);
                    vs.add(term((global ? in : inner) & bf & finite_of(av), ((av - Veb) + bv) - Lv));
                }
                if (global || i >= 1) {
                    const V ah = tl_left(fc, j, cnt);
                    hs.add(term(inner & bf & finite_of(ah), ((ah - Vea) + bv) - Lv));
                }
            });
            if (fp != nullptr) add_letters(i, cd, o, lo > 1 ? lo : 1, hi);
            subst = subst + ds.total();
            v_steps = v_steps + vs.total();
            h_steps = h_steps + hs.total();
            if (a->guide != nullptr) {
                each(lo, hi, [&](std::int32_t j, std::int32_t cnt) {
                    const V f = tl(fc + j, cnt);
                    (f + V::load(bc + (j - o))).store(cp + (j - o));
                    const auto step = ls_first_lanes<V>(hi - j);
                    select(step, (f - Vea) + V::load(bc + (j + 1 - o)), ninf()).store(cs + (j - o));
                });
                guide_row(i, cp, cs, lo, hi, cd, o);
            }
        }
        a->subst_total = subst;
        a->h_steps = h_steps;
        a->v_steps = v_steps;
        a->gap_events[0] = 0.0;
        a->gap_events[1] = h_steps;
        a->gap_events[2] = 0.0;
        a->gap_events[3] = v_steps;
    }

    // ------------------------------------------------------------ affine

    ULMORA_LOG_SOFT_FLATTEN void run_affine() {
        const double oa = a->gap_open_a, ea = a->gap_extend_a;
        const double ob = a->gap_open_b, eb = a->gap_extend_b;
        const V Voa = V::set1(oa), Vea = V::set1(ea), Vob = V::set1(ob), Veb = V::set1(eb);
        double* FM = a->fwd_m;
        double* FX = a->fwd_x;
        double* FY = a->fwd_y;
        double* sig[2] = {buf(0), buf(1)};
        double* cx = buf(2);
        double* cD = buf(3);
        double* cM = buf(4);
        double* cY = buf(5);
        const bool global = !local;

        const bool win = windows();
        // The states of row i where the forward pass reads and writes them
        // (working rows 0..5 by state and parity in a band), and its state
        // sums (working row 6).
        auto fm = [&](std::int32_t i) { return win ? work(i & 1, i) : row(FM, i); };
        auto fx = [&](std::int32_t i) { return win ? work(2 + (i & 1), i) : row(FX, i); };
        auto fy = [&](std::int32_t i) { return win ? work(4 + (i & 1), i) : row(FY, i); };
        double* KS = a->keep_sum;
        double* KX = a->keep_open_x;
        double* KY = a->keep_open_y;
        auto sums_row = [&](std::int32_t i) { return win ? work(6, i) : row(KS, i); };
        // In a band, row i's cells that no rule of the pass writes (-inf over
        // its span) and its boundary, as the row is reached; whole rows write
        // their row 0 and column 0 at once.
        auto boundary = [&](std::int32_t i) {
            double* xm = fm(i);
            fill(xm, a->span_lo[i], a->span_hi[i], -kInf);
            fill(fx(i), a->span_lo[i], a->span_hi[i], -kInf);
            fill(fy(i), a->span_lo[i], a->span_hi[i], -kInf);
            if (global) {
                if (i == 0) {
                    xm[0] = 0.0;
                    double* xy = fy(0);
                    for (std::int32_t j = 1; j <= a->row0_cols; ++j) xy[j] = -(static_cast<double>(j) * ea + oa);
                } else if (i <= a->col0_rows) {
                    fx(i)[0] = -(static_cast<double>(i) * eb + ob);
                }
            } else {
                if (i < a->col0_span_rows) xm[0] = 0.0;
                // A band's row 0 holds only its span, all that the rows below
                // read; a local guide's row 0 may start past column 0.
                if (i == 0) fill(xm, a->span_lo[0], a->span_hi[0], 0.0);
            }
        };
        auto save_row = [&](std::int32_t i) {
            save(FM, fm(i), i);
            save(FX, fx(i), i);
            save(FY, fy(i), i);
            save(KS, sums_row(i), i);
        };
        if (win) {
            boundary(0);
        } else {
            fill(FM, 0, n, local ? 0.0 : -kInf);
            fill(FX, 0, n, -kInf);
            fill(FY, 0, n, -kInf);
            for (std::int32_t i = 1; i <= m; ++i) {
                row(FM, i)[0] = local ? 0.0 : -kInf;
                row(FX, i)[0] = -kInf;
                row(FY, i)[0] = -kInf;
            }
            if (global) {
                FM[0] = 0.0;
                for (std::int32_t i = 1; i <= a->col0_rows; ++i)
                    row(FX, i)[0] = -(static_cast<double>(i) * eb + ob);
                for (std::int32_t j = 1; j <= a->row0_cols; ++j) FY[j] = -(static_cast<double>(j) * ea + oa);
            } else {
                for (std::int32_t i = 0; i < a->col0_span_rows; ++i) row(FM, i)[0] = 0.0;
                fill(FM, 0, n, 0.0);
            }
        }
        auto state_sums = [&](std::int32_t i, double* out) {
            const double* xm = fm(i);
            const double* xx = fx(i);
            const double* xy = fy(i);
            double* ks = sums_row(i);
            const std::int32_t o = base(i);
            each(a->span_lo[i], a->span_hi[i], [&](std::int32_t j, std::int32_t cnt) {
                const V v = ls_add3(tl(xm + j, cnt), tl(xx + j, cnt), tl(xy + j, cnt));
                v.store(out + (j - o));
                ls_store_first(ks + j, v, cnt);
            });
            if (local) add_row_mass(out, a->row_lo[i] - o, a->row_hi[i] - o);
        };
        // The open terms of row i: into X at (i, j) from (i - 1, j), into Y
        // at (i, j) from (i, j - 1), each with both costs subtracted.
        auto open_y = [&](std::int32_t i, std::int32_t first, std::int32_t last, double* out) {
            const double* xm = fm(i);
            const double* xx = fx(i);
            double* ky = row(KY, i);
            const std::int32_t o = base(i);
            each(first, last, [&](std::int32_t j, std::int32_t cnt) {
                const V y = ls_add((tl(xm + j - 1, cnt) - Voa) - Vea, (tl(xx + j - 1, cnt) - Voa) - Vea);
                if (out != nullptr) y.store(out + (j - o));
                ls_store_first(ky + j, y, cnt);
            });
        };
        state_sums(0, sig[0]);
        if (global) open_y(0, a->row_lo[0] > 1 ? a->row_lo[0] : 1, a->row_hi[0], nullptr);
        if (win) save_row(0);
        for (std::int32_t i = 1, poll = rows_until_poll(poll_work()); i <= m; ++i) {
            if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(poll_work());
            const double* P = prof(i);
            if (win) boundary(i);
            const double* pm = fm(i - 1);
            const double* px = fx(i - 1);
            const double* py = fy(i - 1);
            double* cm = fm(i);
            double* cxr = fx(i);
            double* cyr = fy(i);
            const double* sp = sig[(i - 1) & 1];
            const std::int32_t j0 = a->row_lo[i] > 1 ? a->row_lo[i] : 1;
            const std::int32_t hi = a->row_hi[i];
            const std::int32_t oc = base(i);
            const std::int32_t op = base(i - 1);
            double* kx = row(KX, i);
            // Column 0 opens X in global mode only (the leading gap run).
            if (global && a->row_lo[i] == 0) {
                const VecScalar<double> o = ls_add((VecScalar<double>{pm[0]} - VecScalar<double>{ob}) - VecScalar<double>{eb},
                                                   (VecScalar<double>{py[0]} - VecScalar<double>{ob}) - VecScalar<double>{eb});
                kx[0] = o.v;
            }
            each(j0, hi, [&](std::int32_t j, std::int32_t cnt) {
                const V h = V::load(sp + (j - 1 - op)) + V::load(P + (j - oc));
                ls_store_first(cm + j, local ? ls_add(h, V::set1(0.0)) : h, cnt);
                const V o = ls_add((tl(pm + j, cnt) - Vob) - Veb, (tl(py + j, cnt) - Vob) - Veb);
                ls_store_first(kx + j, o, cnt);
                ls_store_first(cxr + j, ls_add(o, tl(px + j, cnt) - Veb), cnt);
            });
            open_y(i, j0, hi, cx);
            chain(cx, j0 - oc, hi - oc, true, cyr[j0 - 1], ea, cM, cD, cY);
            chain_out(cM, cY, j0 - oc, hi - oc, cyr + oc, true);
            state_sums(i, sig[i & 1]);
            if (win) save_row(i);
        }
        L = local ? local_log_z() : sig[m & 1][n - base(m)];
        a->log_z = L;
        if (a->forward_only != 0) return;

        double* BM[2] = {buf(6), buf(7)};
        double* BX[2] = {buf(8), buf(9)};
        double* BY[2] = {buf(10), buf(11)};
        double* cw = buf(12);
        double* cwx = buf(13);
        double* cd = buf(14);
        double* cp = buf(15);
        for (double** t : {BM, BX, BY}) fill(t[(m + 1) & 1], 0, a->row_width + W, -kInf);
        double sums[5] = {0.0, 0.0, 0.0, 0.0, 0.0};  // subst, v steps, h steps, v opens, h opens
        const double* P = nullptr;  // the profile row of row i + 1, made by the row before
        for (std::int32_t i = m, poll = rows_until_poll(poll_work()); i >= 0; --i) {
            if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(poll_work());
            const int c = i & 1;
            const int x = (i + 1) & 1;
            const std::int32_t lo = a->row_lo[i];
            const std::int32_t hi = a->row_hi[i];
            const std::int32_t o = base(i);
            const std::int32_t on = i < m ? base(i + 1) : 0;
            for (double** t : {BM, BX, BY}) fill(t[c], 0, a->span_hi[i] - a->span_lo[i] + W + 1, -kInf);
            const double* Pn = i < m ? P : nullptr;
            P = i >= 1 ? prof(i) : nullptr;
            if (hi < lo) continue;
            each(lo, hi, [&](std::int32_t j, std::int32_t) {
                V w = local ? V::set1(0.0) : ninf();
                V wx = w;
                if (Pn != nullptr) {
                    const V u = V::load(Pn + (j + 1 - on)) + V::load(BM[x] + (j + 1 - on));
                    const V bx = V::load(BX[x] + (j - on));
                    const V vo = (bx - Vob) - Veb;
                    const V ve = bx - Veb;
                    w = local ? ls_add3(w, u, vo) : ls_add(u, vo);
                    wx = local ? ls_add3(wx, u, ve) : ls_add(u, ve);
                }
                w.store(cw + (j - o));
                wx.store(cwx + (j - o));
            });
            if (global && i == m && lo <= n && n <= hi) cw[n - o] = cwx[n - o] = 0.0;
            chain(cw, lo - o, hi - o, false, -kInf, ea, cM, cD, cY);
            chain_out(cM, cY, lo - o, hi - o, BY[c], false);
            each(lo, hi, [&](std::int32_t j, std::int32_t cnt) {
                const auto in = ls_first_lanes<V>(cnt);
                const V ho = (V::load(BY[c] + (j + 1 - o)) - Voa) - Vea;
                select(in, ls_add(V::load(cw + (j - o)), ho), ninf()).store(BM[c] + (j - o));
                select(in, ls_add(V::load(cwx + (j - o)), ho), ninf()).store(BX[c] + (j - o));
            });

            // Counts of the steps that end in row i.
            const double* am = row(FM, i);
            const double* ax = row(FX, i);
            const double* ay = row(FY, i);
            double* ps = i >= 1 ? row(KS, i - 1) : nullptr;
            if (win && i >= 1) {
                ps = work(6, i - 1);
                load(KS, ps, i - 1);
            }
            const double* kx = row(KX, i);
            const double* ky = row(KY, i);
            const V Lv = V::set1(L);
            const V cut = V::set1(kOpenCutoff);
            LsParts<V> part[5];
            each(lo, hi, [&](std::int32_t j, std::int32_t cnt) {
                const auto in = ls_first_lanes<V>(cnt);
                const auto inner = inner_lanes(j, cnt);
                const V bm = V::load(BM[c] + (j - o));
                const V bx = V::load(BX[c] + (j - o));
                const V by = V::load(BY[c] + (j - o));
                if (ps != nullptr) {
                    const V d = term(inner & finite_of(bm), ((tl_left(ps, j, cnt) + V::load(P + (j - o))) + bm) - Lv);
                    d.store(cd + (j - o));
                    part[0].add(d);
                    const V vx = tl(ax + j, cnt);
                    part[1].add(term(in & finite_of(vx) & finite_of(bx), (vx + bx) - Lv));
                    const V e = (tl(kx + j, cnt) + bx) - Lv;
                    part[3].add(term((global ? in : inner) & finite_of(bx) & gt(e, cut), e));
                }
                const V hy = tl(ay + j, cnt);
                part[2].add(term(inner & finite_of(hy) & finite_of(by), (hy + by) - Lv));
                if (global || i >= 1) {
                    const V e = (tl(ky + j, cnt) + by) - Lv;
                    part[4].add(term(inner & finite_of(by) & gt(e, cut), e));
                }
            });
            if (ps != nullptr) add_letters(i, cd, o, lo > 1 ? lo : 1, hi);
            for (int k = 0; k < 5; ++k) sums[k] = sums[k] + part[k].total();
            if (a->guide != nullptr) {
                each(lo, hi, [&](std::int32_t j, std::int32_t cnt) {
                    ls_add3(tl(am + j, cnt) + V::load(BM[c] + (j - o)), tl(ax + j, cnt) + V::load(BX[c] + (j - o)),
                            tl(ay + j, cnt) + V::load(BY[c] + (j - o)))
                        .store(cp + (j - o));
                    const std::int32_t steps = hi - j < W ? hi - j : W;
                    select(ls_first_lanes<V>(steps), tl(ay + j + 1, steps) + V::load(BY[c] + (j + 1 - o)), ninf())
                        .store(cw + (j - o));
                });
                guide_row(i, cp, cw, lo, hi, cd, o);
            }
        }
        a->subst_total = sums[0];
        a->v_steps = sums[1];
        a->h_steps = sums[2];
        a->gap_events[0] = sums[4];
        a->gap_events[1] = sums[2];
        a->gap_events[2] = sums[3];
        a->gap_events[3] = sums[1];
    }
};

template <class V>
void log_soft_linear(LogSoftArgs* args) {
    LogSoftBody<V>(args).run_linear();
}

template <class V>
void log_soft_affine(LogSoftArgs* args) {
    LogSoftBody<V>(args).run_affine();
}
