// Per-pair scaled forward-backward (soft path), linear and affine gaps, over
// W double lanes. Rows and columns are visited in the scalar twin's order and
// every cell gets its formula: what runs W columns at a time are the
// element-wise passes (cells, totals and maxima, rescaling, the counts'
// products), the lane sums follow the lane rule with W partial sums, and at
// the FMA levels a product is fused (mul_add) wherever the twin has a mad.
// So every level gives the bits of the twin (dp/soft_twin.h) built with its
// lane count and rounding, the sse2 level those of scalar_fallback itself.
// The horizontal carry keeps its blocks of four at every level; from four
// lanes up a group of W columns evaluates its W/4 blocks in the lanes.
//
// Included inside a kernel unit's namespace after kernels/vec.h and
// kernels/scaled_soft_common.h (no include guard: one copy per level).

// a*b + c with level V's rounding, on vectors or on one double.
template <class V>
ULMORA_VEC_INLINE V soft_mad(V a, V b, V c) {
    return mul_add(a, b, c);
}
template <class V>
ULMORA_VEC_INLINE double soft_mad(double a, double b, double c) {
    return mul_add_1<V>(a, b, c);
}

// f(tag, j) over columns lo..hi: W columns at a time from lo (tag a V), then
// the remaining columns one at a time (tag a double).
template <class V, class F>
ULMORA_VEC_INLINE void soft_columns(std::int32_t lo, std::int32_t hi, F f) {
    std::int32_t j = lo;
    for (; hi - j + 1 >= V::kLanes; j += V::kLanes) f(V::set1(0.0), j);
    for (; j <= hi; ++j) f(0.0, j);
}

// The largest of init and f(j) over lo..hi, a value taken only when it
// compares greater (so a NaN never enters, and a NaN init stays).
template <class V, class F>
ULMORA_VEC_INLINE double soft_max_over(std::int32_t lo, std::int32_t hi, double init, F f) {
    constexpr int W = V::kLanes;
    V acc = V::set1(init);
    std::int32_t j = lo;
    for (; hi - j + 1 >= W; j += W) acc = max(f(V::set1(0.0), j), acc);
    double t[W];
    acc.store(t);
    double r = t[0];
    for (int l = 1; l < W; ++l) r = t[l] > r ? t[l] : r;
    for (; j <= hi; ++j) {
        const double x = f(0.0, j);
        r = x > r ? x : r;
    }
    return r;
}

// The lane rule: term(acc, j) adds the terms of columns j.. into acc (W of
// them into a vector, one into a double); lane k takes the columns
// first + k, first + k + W, ... of the complete groups, the rest goes into
// lane 0, and the lanes are added to init in lane order.
template <class V, class Term>
ULMORA_VEC_INLINE double soft_lane_sum(std::int32_t first, std::int32_t last, double init, Term term) {
    constexpr int W = V::kLanes;
    V acc = V::set1(0.0);
    std::int32_t j = first;
    for (; last - j + 1 >= W; j += W) acc = term(acc, j);
    double r[W];
    acc.store(r);
    for (; j <= last; ++j) r[0] = term(r[0], j);
    double s = init;
    for (int l = 0; l < W; ++l) s = s + r[l];
    return s;
}

// Running maximum of a double or lane by lane (a value taken only when it
// compares greater).
ULMORA_VEC_INLINE double soft_top(double x, double t) { return x > t ? x : t; }
template <class V>
ULMORA_VEC_INLINE V soft_top(V x, V t) {
    return max(x, t);
}

// N lane-rule sums and one running maximum taken in one pass over
// first..last: step(acc, j) updates acc.sum[0..N-1] and acc.top for the
// columns at j (a record of vectors for each group of W columns, then a
// record of doubles for the rest, whose sums continue lane 0 of the vector
// sums). Each sum is then ((init + lane 0) + lane 1) + ... + lane W-1.
template <class X, int N>
struct SoftAcc {
    X sum[N];
    X top;
};

template <int N>
struct SoftSums {
    double sum[N];
    double top;
};

template <class V, int N, class Step>
ULMORA_VEC_INLINE SoftSums<N> soft_fused(std::int32_t first, std::int32_t last, const double (&init)[N],
                                         double top, Step step) {
    constexpr int W = V::kLanes;
    SoftAcc<V, N> av;
    for (int k = 0; k < N; ++k) av.sum[k] = V::set1(0.0);
    av.top = V::set1(top);
    std::int32_t j = first;
    for (; last - j + 1 >= W; j += W) step(av, j);
    double lanes[N][W];
    double tops[W];
    SoftAcc<double, N> as;
    for (int k = 0; k < N; ++k) {
        av.sum[k].store(lanes[k]);
        as.sum[k] = lanes[k][0];
    }
    av.top.store(tops);
    as.top = tops[0];
    for (int l = 1; l < W; ++l) as.top = soft_top(tops[l], as.top);
    for (; j <= last; ++j) step(as, j);
    SoftSums<N> out;
    for (int k = 0; k < N; ++k) {
        double t = init[k] + as.sum[k];
        for (int l = 1; l < W; ++l) t = t + lanes[k][l];
        out.sum[k] = t;
    }
    out.top = as.top;
    return out;
}

// The horizontal carry of one group of W >= 4 columns in vector form: the
// group is W/4 of the carry's blocks of four, and each block's values are
// the block formulas (e_a*t + x0, e2*t + y1, e3*t + y2, e4*t + y3 with
// y1 = e_a*x0 + x1, ...) evaluated in the lanes. The in-block terms y are
// formed by three shifts within the blocks, so only the carry t itself (one
// e4*t + y3 per block) is a serial chain. Forward groups run left to right
// (a block's x0 in its lowest lane); backward groups right to left (x0 in
// its highest lane). The block edges must follow the carry's anchoring: from
// the range's first column forward, from its last column backward.
template <class V, bool Forward>
struct SoftGroupCarry {
    static constexpr int W = V::kLanes;
    static_assert(W % 4 == 0, "a group holds whole blocks");
    V e;
    V pw;                            // each lane's power of e in its block
    typename V::Mask head;           // the lanes holding a block's x0
    typename V::Mask block[W / 4];   // block k in carry order
    double e4;

    // The lowest lane of block k, and the lane of its y3.
    static constexpr int first_lane(int k) { return Forward ? 4 * k : W - 4 - 4 * k; }
    static constexpr int last_lane(int k) { return Forward ? 4 * k + 3 : W - 4 - 4 * k; }

    explicit SoftGroupCarry(double ea) {
        const double e2 = ea * ea;
        const double e3 = ea * e2;
        e4 = e2 * e2;
        const double pow4[4] = {ea, e2, e3, e4};
        double p[W];
        for (int l = 0; l < W; ++l) p[l] = pow4[Forward ? l % 4 : 3 - l % 4];
        pw = V::load(p);
        e = V::set1(ea);
        const V li = V::lane_index();
        head = eq(li, V::set1(Forward ? 0.0 : 3.0));
        for (int k = 0; k < W / 4; ++k) {
            const int first = first_lane(k);
            block[k] = ge(li, V::set1(first)) & lt(li, V::set1(first + 4));
            if (k > 0) head = head | eq(li, V::set1(Forward ? first : first + 3));
        }
    }

    ULMORA_VEC_INLINE V run(V x, double& t) const {
        const V zero = V::set1(0.0);
        V w = x;
        for (int r = 0; r < 3; ++r) {
            V up;
            if constexpr (Forward) up = shift_in(w, 0.0);
            else up = shift_down_in(w, 0.0);
            w = mul_add_where(!head, e, up, x);
        }
        double wl[W];
        w.store(wl);
        V T = zero;
        for (int k = 0; k < W / 4; ++k) {
            T = select(block[k], V::set1(t), T);
            t = mul_add_1<V>(e4, t, wl[last_lane(k)]);
        }
        return mul_add(pw, T, w);
    }
};

// Levels narrower than a block keep the carry one column at a time.
struct SoftNoGroupCarry {
    explicit SoftNoGroupCarry(double) {}
};
template <class V, bool Forward>
using SoftCarryOf = std::conditional_t<(V::kLanes >= 4), SoftGroupCarry<V, Forward>, SoftNoGroupCarry>;

// The horizontal carry of the bound (SoftDeficit) over one group of W >= 4
// columns, right to left: SoftGroupCarry's lanes with every product rounded
// before it is added, which are soft_carry_left's blocks of four with that
// rounding, bit for bit.
template <class V>
struct SoftPlainCarryBack {
    static constexpr int W = V::kLanes;
    SoftGroupCarry<V, false> g;  // the lanes' powers of e and the blocks' masks

    explicit SoftPlainCarryBack(double ea) : g(ea) {}

    ULMORA_VEC_INLINE V run(V x, double& t) const {
        V w = x;
        for (int r = 0; r < 3; ++r) w = select(g.head, x, g.e * shift_down_in(w, 0.0) + x);
        double wl[W];
        w.store(wl);
        V T = V::set1(0.0);
        for (int k = 0; k < W / 4; ++k) {
            T = select(g.block[k], V::set1(t), T);
            t = g.e4 * t + wl[g.last_lane(k)];
        }
        return g.pw * T + w;
    }
};

// The columns of the bound on what the backward pass loses at the levels of
// four lanes or more: groups of W columns, the same values as the scalar
// steps of soft_deficit_block (whose scans and last columns they share).
template <class V>
struct SoftDeficitColumns : SoftDeficitScalarColumns {
    static constexpr int kGroup = V::kLanes >= 4 ? V::kLanes : 0;
    SoftPlainCarryBack<V> carry;
    mutable V vtop = V::set1(0.0);
    mutable typename V::Mask fine = eq(V::set1(0.0), V::set1(0.0));

    explicit SoftDeficitColumns(double ea) : carry(ea) {}

    void begin() const {
        vtop = V::set1(0.0);
        fine = eq(vtop, vtop);
    }
    void finish(SoftDeficitTop& t) const {
        if (!all(fine)) t.bad = true;
        t.top = fold_max(vtop, t.top);
    }
    template <bool Linear>
    ULMORA_VEC_INLINE void group(const SoftDeficitRow& k, SoftDeficit& d, const double* bm, const double* bx,
                                 const double* by, std::int32_t j, double& t) const {
        const V limit = V::set1(DBL_MAX);
        const double right = t;
        V total;
        if constexpr (Linear) {
            const V y = carry.run(soft_deficit_below_linear<V>(k, d, j) + V::set1(k.lam2), t);
            total = soft_deficit_close_linear<V>(k, d, by, j, y);
        } else {
            V dx;
            const V dm = soft_deficit_below_m<V>(k, d, j, dx);
            const V y = carry.run(dm + V::set1(k.lam2), t);
            total = soft_deficit_close_affine<V>(k, d, bm, bx, by, j, dm, dx, y, shift_down_in(y, right));
        }
        fine = fine & le(total, limit);
        vtop = max(total, vtop);
    }
    template <class F>
    bool any(std::int32_t c0, std::int32_t c1, F f) const {
        constexpr int W = V::kLanes;
        std::int32_t j = c0;
        for (; c1 - j + 1 >= W; j += W)
            if (f(V::set1(0.0), j)) return true;
        return SoftDeficitScalarColumns::any(j, c1, f);
    }
};

template <class V>
using SoftDeficitColumnsOf = std::conditional_t<(V::kLanes >= 4), SoftDeficitColumns<V>, SoftDeficitScalarColumns>;

// Adds the diagonal masses of columns j.. (W of them, or one) into the sums
// by letter of B, in column order, as the count pass forms them.
ULMORA_VEC_INLINE void soft_letters(double* acc, const std::uint8_t* b, std::int32_t j, double d) {
    acc[b[j - 1]] = acc[b[j - 1]] + d;
}
template <class X>
ULMORA_VEC_INLINE void soft_letters(double* acc, const std::uint8_t* b, std::int32_t j, X d) {
    double dl[X::kLanes];
    d.store(dl);
    for (int l = 0; l < X::kLanes; ++l) {
        const std::uint8_t c = b[j - 1 + l];
        acc[c] = acc[c] + dl[l];
    }
}

// The letter sums of a row's diagonal masses D[1..n] from the columns of B
// by letter (ScaledSoftArgs::letter_cols): each lane's chain adds its
// letter's masses in column order, as the sums formed in column order do,
// and a lane past its letter's last column adds D[0] = +0, which leaves a
// sum of non-negative masses as it is. Letters not in B keep the 0 that
// soft_clear_letters gave them. Eight chains side by side, instead of a
// load, an add and a store per column into the letter's running sum.
ULMORA_VEC_INLINE void soft_letters_by_table(ScaledSoftArgs* a, const double* D) {
    const std::int32_t* cols = a->letter_cols;
    for (std::int32_t g = 0; g < a->letter_groups; ++g) {
        double s[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        for (std::int32_t t = 0; t < a->letter_steps[g]; ++t, cols += 8)
            for (int l = 0; l < 8; ++l) s[l] = s[l] + D[cols[l]];
        for (int l = 0; l < 8; ++l) {
            const std::int32_t c = a->letter_lanes[8 * g + l];
            if (c >= 0) a->letter_acc[c] = s[l];
        }
    }
}

template <class V>
ULMORA_VEC_INLINE void soft_scale_range(double* row, std::int32_t lo, std::int32_t hi, double sc) {
    soft_columns<V>(lo, hi, [&](auto x, std::int32_t j) {
        using X = decltype(x);
        soft_st(row + j, soft_ld<X>(row + j) * soft_set<X>(sc));
    });
}

// The forward maximum of row i over its span (from -inf), with the local
// row mass in the same pass when the mass range is the span (whole rows).
// f(tag, j) gives the row's value at column j (and may store it).
template <class V, class F>
ULMORA_VEC_INLINE SoftSums<1> soft_row_top(const ScaledSoftArgs* a, std::int32_t i, bool local, F f) {
    const std::int32_t lo = a->span_lo[i];
    const std::int32_t hi = a->span_hi[i];
    const double init[1] = {0.0};
    const double ninf = -std::numeric_limits<double>::infinity();
    if (local && lo == a->row_lo0[i] && hi == a->row_hi0[i])
        return soft_fused<V, 1>(lo, hi, init, ninf, [&](auto& acc, std::int32_t j) {
            const auto x = f(acc.top, j);
            acc.sum[0] = acc.sum[0] + x;
            acc.top = soft_top(x, acc.top);
        });
    SoftSums<1> r{{0.0}, 0.0};
    r.top = soft_max_over<V>(lo, hi, ninf, f);
    return r;
}

// Row i's local mass after its rescale decision: the fused sum when it was
// taken over the row's range of unscaled values, else a pass of its own.
template <class V>
ULMORA_VEC_INLINE double soft_row_mass(const ScaledSoftArgs* a, std::int32_t i, bool rescaled,
                                       const SoftSums<1>& fused, const double* row) {
    const std::int32_t lo = a->row_lo0[i];
    const std::int32_t hi = a->row_hi0[i];
    if (!rescaled && lo == a->span_lo[i] && hi == a->span_hi[i]) return fused.sum[0];
    return soft_lane_sum<V>(lo, hi, 0.0, [&](auto acc, std::int32_t j) { return acc + soft_ld<decltype(acc)>(row + j); });
}

// Where forward rows live. Large tables are not kept whole: every K-th row
// (and row m) is a checkpoint, the rows between them pass through K-1 block
// rows, and the backward pass recomputes each block from its checkpoint
// before it walks back through it. The recomputation replays the forward
// row exactly (same operations, the recorded rescale), so the values and
// every result are those of a pass that kept all rows, while the memory
// written and read per cell falls by about K. All of it lives in the first
// rows of the first table (so a fresh workspace faults in little): for each
// state in turn R = nck + K - 1 rows, its checkpoints then its block rows,
// and for three states after them the checkpoints' row totals. K = 1 keeps
// every row of every state in its own table.
struct SoftRowPlan {
    std::int32_t K;
    std::int32_t m;
    std::int32_t nck;

    std::int32_t slot(std::int32_t r) const {
        if (K == 1) return r;
        if (r == m) return nck - 1;
        if (r % K == 0) return r / K;
        return nck + r % K - 1;
    }
    // State t's row r: its table and the row within it.
    double* row(double* const* tables, int t, std::int32_t r, std::int64_t stride) const {
        if (K == 1) return tables[t] + static_cast<std::int64_t>(r) * stride;
        return tables[0] + (static_cast<std::int64_t>(t) * (nck + K - 1) + slot(r)) * stride;
    }
    // Where checkpoint c of three states keeps its row totals.
    double* totals_row(double* const* tables, std::int32_t c, std::int64_t stride) const {
        return tables[0] + (3 * static_cast<std::int64_t>(nck + K - 1) + c / K) * stride;
    }
    // First row of the block that backward row i >= 1 belongs to: (c, c + K].
    std::int32_t block_base(std::int32_t i) const { return ((i - 1) / K) * K; }
};

// Tables up to this size stay whole (they live in the outer caches anyway);
// larger ones keep block rows of about kSoftBlockBytes.
constexpr double kSoftKeepAllBytes = 1.5 * 1024 * 1024;
constexpr double kSoftBlockBytes = 768.0 * 1024;

// A band runs in windows (SoftWindows) and keeps its rows whole: they are
// short, and block rows would have to fit the widest of them.
inline SoftRowPlan soft_row_plan(const ScaledSoftArgs* a, int tables) {
    const std::int32_t m = a->len_a;
    const std::int32_t n = a->len_b;
    const SoftRowPlan all{1, m, m + 1};
    if (a->row_offset != nullptr) return all;
    const double row_bytes = 8.0 * (static_cast<double>(n) + 1.0) * tables;
    if (row_bytes * (static_cast<double>(m) + 1.0) <= kSoftKeepAllBytes) return all;
    double k = kSoftBlockBytes / row_bytes + 1.0;
    k = k < 2.0 ? 2.0 : (k > 64.0 ? 64.0 : k);
    const std::int32_t K = static_cast<std::int32_t>(k);
    const std::int32_t nck = m / K + 1 + (m % K != 0 ? 1 : 0);
    // Rows of the first table used: each state's checkpoints and block rows,
    // and for three states the totals.
    const std::int32_t used = tables * (nck + K - 1) + (tables == 3 ? nck : 0);
    if (used > m + 1) return all;
    return {K, m, nck};
}

// Where forward row i must start. In a local row whose start weight, and
// that of the row above, lie below the normal range (exponents from 1023),
// a start adds nothing that survives (every result below DBL_MIN is
// flushed, SoftFlushToZero), and in a global row whose column 0 and the
// previous row's are zero no boundary run enters: nothing then reaches a
// column before the previous row's first nonzero one, so every state there
// is zero, computed or not. Such a row starts at the last boundary of the
// groups of G columns (from lo; G a multiple of the lanes and of the
// carry's blocks of four) at or before that column and writes zeros before
// it: its values, sums and maxima are those of the whole row, bit for bit,
// since the skipped groups only ever added zeros. zero0: column 0 of this
// row and the previous one add nothing (always true in local mode with the
// exponents above). Whole rows only (a->full), and only where the record
// gives row_zero.
template <int W>
constexpr int kSoftZeroGroup = W >= 4 ? W : 4;

template <int G>
ULMORA_VEC_INLINE std::int32_t soft_zero_lead(const ScaledSoftArgs* a, std::int32_t i, std::int32_t lo,
                                              std::int32_t hi, bool local, bool zero0) {
    if (a->row_zero == nullptr || !a->full || i < 2 || lo > hi || !zero0) return lo;
    if (local && (a->row_exp[i - 1] < 1023 || a->row_exp[i - 2] < 1023)) return lo;
    std::int32_t w = a->row_zero[i - 1];
    if (w > hi + 1) w = hi + 1;
    return w > lo ? lo + (w - lo) / G * G : lo;
}

// The power of two at or above every entry of the profile rows (0 when none
// exceeds 1).
inline int soft_profile_lead(const ScaledSoftArgs* a) {
    double top = 1.0;
    for (std::int32_t c = 0; c < a->alphabet_size; ++c) {
        const double* row = a->profile + static_cast<std::int64_t>(c) * a->profile_stride;
        for (std::int32_t j = 1; j <= a->len_b; ++j) top = row[j] > top ? row[j] : top;
    }
    return top > 1.0 ? std::ilogb(top) + 1 : 0;
}

// The backward counterpart: in a local row whose end weight lies below the
// normal range (exponent Eb from 1023), or any global row, nothing reaches
// a column after the last one where the row below may be nonzero (last),
// so every state there is zero. The row is then computed up to hs, the
// last column before whole groups of G columns counted from hi (the
// carry's anchor) that lie past last; hi where nothing can be skipped.
// Whole rows only.
template <int G>
ULMORA_VEC_INLINE std::int32_t soft_zero_tail(const ScaledSoftArgs* a, std::int32_t hi, std::int32_t lo,
                                              std::int32_t last, bool local, std::int32_t Eb) {
    if (a->row_zero == nullptr || !a->full || (local && Eb < 1023)) return hi;
    if (last < lo - 1) last = lo - 1;
    return last >= hi ? hi : hi - (hi - last) / G * G;
}

// The last column of the sums' groups of W (counted from first) that holds
// every column up to hs; hi where that is the whole row.
template <int W>
ULMORA_VEC_INLINE std::int32_t soft_zero_groups_end(std::int32_t first, std::int32_t hs, std::int32_t hi) {
    if (hs >= hi) return hi;
    const std::int32_t end = hs < first ? first - 1 : first + ((hs - first) / W + 1) * W - 1;
    return end < hi ? end : hi;
}

// The first column in lo..hi where a row (or its totals) is nonzero, n + 1
// where none is.
ULMORA_VEC_INLINE std::int32_t soft_first_nonzero(const double* row, std::int32_t lo, std::int32_t hi,
                                                  std::int32_t n) {
    for (std::int32_t k = lo; k <= hi; ++k)
        if (row[k] != 0.0) return k;
    return n + 1;
}

// The last column in lo..hi where some state of a backward row is nonzero
// (lo - 1 where none is).
ULMORA_VEC_INLINE std::int32_t soft_last_nonzero(const double* bm, const double* bx, const double* by,
                                                 std::int32_t lo, std::int32_t hi) {
    std::int32_t k = hi;
    while (k >= lo && bm[k] == 0.0 && bx[k] == 0.0 && by[k] == 0.0) --k;
    return k;
}

template <class V>
void scaled_soft_linear(ScaledSoftArgs* a) {
    a->ok = 0;
    const SoftFlushToZero flush;
    const std::int32_t m = a->len_a;
    const std::int32_t n = a->len_b;
    const std::int64_t st = a->stride;
    const double ea = a->extend_factor_a;
    const double eb = a->extend_factor_b;
    const bool local = a->local != 0;
    const auto mad1 = [](double x, double y, double z) { return mul_add_1<V>(x, y, z); };
    const SoftRowPlan plan = soft_row_plan(a, 1);
    // The powers of two that a start of column 0 gains from the carry and
    // from the next row's diagonal (soft_zero_lead).
    const int lead_ea = ea > 1.0 ? std::ilogb(ea) + 1 : 0;
    const int lead_p = local && a->row_zero != nullptr ? soft_profile_lead(a) : 0;
    const SoftCarryOf<V, true> carry_a(ea);
    const SoftCarryOf<V, false> carry_back(ea);
    double* F = a->fwd_vm;
    std::int32_t* row_exp = a->row_exp;
    double* const tables[1] = {F};
    const SoftWindows win(a);
    auto frow = [&](std::int32_t i) { return win.on ? win.work(0, i) : plan.row(tables, 0, i, st); };
    auto prow = [&](std::int32_t i) { return soft_profile_row(a, i); };

    // Forward row i >= 1 from row i-1. In a replay the rescale is the one
    // recorded in row_exp; otherwise it is decided here. False when the row
    // overflowed.
    auto forward_row = [&](std::int32_t i, bool replay) {
        const double s = local ? std::ldexp(1.0, -row_exp[i - 1]) : 0.0;
        const double* fp = frow(i - 1);
        double* fc = frow(i);
        if (win.on) win.fill_profile(i);
        const double* p = prow(i);
        // Cells outside the computed ranges must read 0.
        if (!a->full) soft_clear(fc, a->span_lo[i], a->span_hi[i]);
        // Column 0 is read only in rows whose span reaches it; a write in
        // every row would make a page of every row of a banded table resident.
        if (a->full || a->span_lo[i] == 0) {
            if (local) fc[0] = s;
            else fc[0] = i <= a->col0_rows ? fp[0] * eb : 0.0;
        }
        const std::int32_t lo = a->row_lo[i];
        const std::int32_t hi = a->row_hi[i];
        auto cell = [=](auto x, std::int32_t j) {
            using X = decltype(x);
            const X d = soft_mad<V>(soft_ld<X>(fp + j - 1), soft_ld<X>(p + j), soft_ld<X>(fp + j) * soft_set<X>(eb));
            return d + soft_set<X>(s);
        };
        const auto value = [=](auto x, std::int32_t j) { return soft_ld<decltype(x)>(fc + j); };
        SoftSums<1> r{{0.0}, 0.0};
        // Column 0 enters the row unsummed (the carry, and the next row's
        // diagonal), so in local mode its start must stay below the normal
        // range times those factors for the leading zeros.
        // Whole rows only (soft_zero_lead): a band's window need not hold column 0.
        const bool zero0 =
            a->full && (local ? i >= 2 && row_exp[i - 1] >= 1023 + lead_ea && row_exp[i - 2] >= 1023 + lead_p
                              : fc[0] == 0.0 && fp[0] == 0.0);
        const std::int32_t js = soft_zero_lead<kSoftZeroGroup<V::kLanes>>(a, i, lo, hi, false, zero0);
        if (js > lo) soft_clear(fc, lo, js - 1);
        if constexpr (V::kLanes >= 4) {
            // Cells, carry and maximum in one pass of whole groups, then the
            // rest of the row one column at a time and the span around it.
            double top = -std::numeric_limits<double>::infinity();
            std::int32_t nz = n + 1;  // this row's first nonzero column
            std::int32_t j = js;
            if (lo <= hi) {
                const auto carry = carry_a;  // a local copy stays in registers
                double t = fc[js - 1];
                V vtop = V::set1(top);
                const V zero = V::set1(0.0);
                for (; hi - j + 1 >= V::kLanes; j += V::kLanes) {
                    const V f = carry.run(cell(V::set1(0.0), j), t);
                    f.store(fc + j);
                    vtop = max(f, vtop);
                    if (nz > n && any(gt(f, zero))) nz = j;
                }
                top = fold_max(vtop, top);
                for (std::int32_t k = j; k <= hi; ++k) fc[k] = cell(0.0, k);
                if (j <= hi) soft_carry_right(fc, fc, j, hi, ea, mad1);
                for (std::int32_t k = j; k <= hi && nz > n; ++k)
                    if (fc[k] > 0.0) nz = k;
                top = soft_max_over<V>(j, hi, top, value);
            }
            if (a->row_zero != nullptr) a->row_zero[i] = nz;
            if (!replay) {
                top = soft_max_over<V>(a->span_lo[i], (lo <= hi ? lo : a->span_hi[i] + 1) - 1, top, value);
                if (lo <= hi) top = soft_max_over<V>(hi + 1, a->span_hi[i], top, value);
            }
            r.top = top;
        } else {
            soft_columns<V>(js, hi, [=](auto x, std::int32_t j) { soft_st(fc + j, cell(x, j)); });
            if (js <= hi) soft_carry_right(fc, fc, js, hi, ea, mad1);
            if (a->row_zero != nullptr) a->row_zero[i] = soft_first_nonzero(fc, js, hi, n);
            if (!replay) r = soft_row_top<V>(a, i, local, value);
        }
        if (replay) {
            if (row_exp[i] != row_exp[i - 1])
                soft_scale_range<V>(fc, a->span_lo[i], a->span_hi[i], std::ldexp(1.0, row_exp[i - 1] - row_exp[i]));
            return true;
        }
        double sc = 1.0;
        bool rescale = false;
        if (!soft_forward_scale(a, i, r.top, sc, rescale)) return false;
        if (rescale) soft_scale_range<V>(fc, a->span_lo[i], a->span_hi[i], sc);
        if (local) a->row_mass[i] = soft_row_mass<V>(a, i, rescale || V::kLanes >= 4, r, fc);
        return true;
    };

    {
        double* f0 = frow(0);
        if (!a->full) soft_clear(f0, a->span_lo[0], a->span_hi[0]);
        else if (!local) soft_clear(f0, 0, n);
        soft_row0_linear(a, f0);
        row_exp[0] = 0;
        a->row_max[0] = soft_max_over<V>(a->span_lo[0], a->span_hi[0], 0.0,
                                         [&](auto x, std::int32_t j) { return soft_ld<decltype(x)>(f0 + j); });
        if (local) a->row_mass[0] = soft_row0_mass(a, f0);
        if (win.on) win.save(tables, 1, 0);
    }
    for (std::int32_t i = 1, poll = rows_until_poll(n); i <= m; ++i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(n);
        if (!forward_row(i, false)) return;
        if (win.on) win.save(tables, 1, i);
    }

    SoftTotal tot{};
    // A local band's last row need not reach column n, which no total reads.
    if (!soft_total(a, local ? 0.0 : frow(m)[n], tot)) return;
    SoftDeficit def;
    soft_deficit_begin(a, true, def);
    const SoftDeficitColumnsOf<V> dcols(ea);

    // Backward, two rows at a time, counts folded in row by row.
    // The buffers of the row being computed and of the row below it.
    double* cur_b = a->row_bufs[0];
    double* nxt_b = a->row_bufs[1];
    win.clear_bufs(2);
    SoftGapSums sums;
    double U = 0.0;
    std::int32_t Eb = 0;
    const double cu = soft_bound_unit(n);
    std::int32_t last_nz = n;  // the last column where the row below may be nonzero
    for (std::int32_t i = m, poll = rows_until_poll(n); i >= 0; --i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(n);
        // Entering a block below the one the forward pass left in place.
        if (plan.K > 1 && i >= 1 && i < m && i % plan.K == 0)
            for (std::int32_t r = plan.block_base(i) + 1; r < i; ++r) forward_row(r, true);
        const std::int32_t lo = a->row_lo0[i];
        const std::int32_t hi = a->row_hi0[i];
        const std::int32_t jstart = lo > 1 ? lo : 1;
        double* const cur = win.of(cur_b, i);
        const double* const nxt = i < m ? win.of(nxt_b, i + 1) : nxt_b;
        if (win.on && i >= 1) {
            win.load(tables, 1, i - 1);
            win.fill_profile(i);
        }
        // Cells outside row i's range must read 0; its range is written anyway.
        if (win.on) win.clear_around(cur, i, lo, hi);
        else if (i + 2 > m) soft_clear_outside(cur, 0, n, lo, hi);
        else soft_clear_outside(cur, a->row_lo0[i + 2], a->row_hi0[i + 2], lo, hi);
        const double g = local ? std::ldexp(1.0, -Eb) : 0.0;
        const std::int32_t hs = i < m ? soft_zero_tail<kSoftZeroGroup<V::kLanes>>(a, hi, lo, last_nz, local, Eb) : hi;
        const std::int32_t hz = soft_zero_groups_end<V::kLanes>(jstart, hs, hi);
        if (hs < hi) soft_clear(cur, hs + 1, hi);
        if (i < m) {
            const double* p1 = prow(i + 1);
            auto partial = [=](auto x, std::int32_t j) {
                using X = decltype(x);
                const X d = soft_mad<V>(soft_ld<X>(nxt + j + 1), soft_ld<X>(p1 + j + 1),
                                        soft_ld<X>(nxt + j) * soft_set<X>(eb));
                return d + soft_set<X>(g);
            };
            std::int32_t tail_hi = hs;
            if constexpr (V::kLanes >= 4) {
                // Whole groups from hs downward: partial values and carry at once.
                const auto carry = carry_back;  // a local copy stays in registers
                double t = cur[hs + 1];
                for (; tail_hi - lo + 1 >= V::kLanes; tail_hi -= V::kLanes) {
                    const std::int32_t j0 = tail_hi - V::kLanes + 1;
                    carry.run(partial(V::set1(0.0), j0), t).store(cur + j0);
                }
            }
            soft_columns<V>(lo, tail_hi, [=](auto x, std::int32_t j) { soft_st(cur + j, partial(x, j)); });
            if (lo <= tail_hi) soft_carry_left(cur, cur, lo, tail_hi, ea, mad1);
        } else {
            for (std::int32_t j = lo; j <= hi; ++j) cur[j] = g;
            if (!local && lo <= n && n <= hi) cur[n] = 1.0;
            if (lo <= hi) soft_carry_left(cur, cur, lo, hi, ea, mad1);
        }

        const double* fc = win.on ? win.kept(F, i) : frow(i);
        // Horizontal and vertical masses, diagonal terms and the row maximum
        // in one pass over jstart..hi.
        double Hi = 0.0;
        double Vi = 0.0;
        double bmax = 0.0;
        const double top0 = lo == 0 ? cur[0] : 0.0;
        if (i >= 1) {
            const double* fp = win.on ? win.above(0, i - 1) : frow(i - 1);
            const double* p = prow(i);
            const double init[2] = {0.0, (lo == 0 && !local) ? fp[0] * cur[0] + 0.0 : 0.0};
            soft_clear_letters(a);
            double* const letters = a->letter_acc;
            const std::uint8_t* const sb = a->seq_b;
            const SoftSums<2> r = soft_fused<V, 2>(jstart, hz, init, top0, [=](auto& acc, std::int32_t j) {
                using X = decltype(acc.top);
                const X c = soft_ld<X>(cur + j);
                const X up = soft_ld<X>(fp + j - 1);
                acc.sum[0] = soft_mad<V>(soft_ld<X>(fc + j - 1), c, acc.sum[0]);
                acc.sum[1] = soft_mad<V>(soft_ld<X>(fp + j), c, acc.sum[1]);
                soft_letters(letters, sb, j, (soft_ld<X>(p + j) * up) * c);
                acc.top = soft_top(c, acc.top);
            });
            Hi = r.sum[0];
            Vi = r.sum[1];
            bmax = r.top;
        } else {
            const double init[1] = {0.0};
            const SoftSums<1> r = soft_fused<V, 1>(jstart, hz, init, top0, [=](auto& acc, std::int32_t j) {
                using X = decltype(acc.top);
                const X c = soft_ld<X>(cur + j);
                acc.sum[0] = soft_mad<V>(soft_ld<X>(fc + j - 1), c, acc.sum[0]);
                acc.top = soft_top(c, acc.top);
            });
            Hi = r.sum[0];
            bmax = r.top;
        }
        last_nz = soft_last_nonzero(cur, cur, cur, lo, hz);

        if (a->guide)
            a->guide[i] = soft_guide_linear(a, i, Eb, tot, lo, hi, cur, fc, ea, soft_guide_scale(a->row_max[i], bmax));

        SoftBackRow r{};
        if (!soft_back_row(a, i, Eb, bmax, tot, cu, U, r)) return;
        if (r.rescale) soft_scale_range<V>(cur, lo, hz, r.scale);
        soft_deficit_step<true>(a, def, i, Eb, r, cu, U, nullptr, nullptr, cur, dcols);
        if (!soft_close_row(a, i, r, Eb, tot, U, jstart, hi, nullptr, true, 0.0, Vi, Hi, 0.0, sums)) return;
        Eb = Eb + r.bp;
        std::swap(cur_b, nxt_b);
    }
    soft_finish(a, true, sums);
}

template <class V>
void scaled_soft_affine(ScaledSoftArgs* a) {
    a->ok = 0;
    const SoftFlushToZero flush;
    const std::int32_t m = a->len_a;
    const std::int32_t n = a->len_b;
    const std::int64_t st = a->stride;
    const double ea = a->extend_factor_a;
    const double eb = a->extend_factor_b;
    const double oa = a->open_factor_a;
    const double ob = a->open_factor_b;
    const bool local = a->local != 0;
    const auto mad1 = [](double x, double y, double z) { return mul_add_1<V>(x, y, z); };
    const SoftRowPlan plan = soft_row_plan(a, 3);
    const SoftCarryOf<V, true> carry_a(ea);
    const SoftCarryOf<V, false> carry_back(ea);
    std::int32_t* row_exp = a->row_exp;
    double* const tables[3] = {a->fwd_vm, a->fwd_vx, a->fwd_vy};
    const SoftWindows win(a);
    // State t's (M 0, X 1, Y 2) row i.
    auto at = [&](int t, std::int32_t i) { return win.on ? win.work(t, i) : plan.row(tables, t, i, st); };
    auto prow = [&](std::int32_t i) { return soft_profile_row(a, i); };
    constexpr int TM = 0;
    constexpr int TX = 1;
    constexpr int TY = 2;

    // Column j's total of a row, stored into Fb and returned.
    const auto totals = [](const double* Mr, const double* Xr, const double* Yr, double* Fb) {
        return [=](auto x, std::int32_t j) {
            using X = decltype(x);
            const X t = (soft_ld<X>(Mr + j) + soft_ld<X>(Xr + j)) + soft_ld<X>(Yr + j);
            soft_st(Fb + j, t);
            return t;
        };
    };

    // Forward row i >= 1 from row i-1, whose totals Fb holds on entry (this
    // row's on return); u is scratch for the horizontal inputs. In a replay
    // the rescale is the one recorded in row_exp. False when the row
    // overflowed.
    auto forward_row = [&](std::int32_t i, double* Fb_b, double* u_b, bool replay) {
        // The previous row's totals and this row's, in one buffer: a row
        // reads the previous totals before it writes its own.
        const double* const Fp = win.of(Fb_b, i - 1);
        double* const Fb = win.of(Fb_b, i);
        double* const u = win.of(u_b, i);
        if (win.on) win.fill_profile(i);
        const double s = local ? std::ldexp(1.0, -row_exp[i - 1]) : 0.0;
        const double* Mp = at(TM, i - 1);
        const double* Xp = at(TX, i - 1);
        const double* Yp = at(TY, i - 1);
        double* Mc = at(TM, i);
        double* Xc = at(TX, i);
        double* Yc = at(TY, i);
        const double* p = prow(i);
        const std::int32_t sl = a->span_lo[i];
        const std::int32_t sh = a->span_hi[i];
        // Cells outside the computed ranges must read 0.
        if (!a->full) {
            soft_clear(Mc, sl, sh);
            soft_clear(Xc, sl, sh);
            soft_clear(Yc, sl, sh);
        }
        // Column 0 only where the span reaches it, as in the linear pass.
        if (a->full || sl == 0) {
            Mc[0] = s;
            Yc[0] = 0.0;
            if (local) Xc[0] = 0.0;
            else Xc[0] = i <= a->col0_rows ? soft_mad<V>(Mp[0] + Yp[0], ob, Xp[0] * eb) : 0.0;
        }
        const std::int32_t lo = a->row_lo[i];
        const std::int32_t hi = a->row_hi[i];
        // Column j's M and X from the previous row (fprev: its total at j-1).
        auto cells = [=](auto x, std::int32_t j, auto fprev, auto& mv, auto& xv) {
            using X = decltype(x);
            mv = soft_mad<V>(fprev, soft_ld<X>(p + j), soft_set<X>(s));
            xv = soft_mad<V>(soft_ld<X>(Mp + j) + soft_ld<X>(Yp + j), soft_set<X>(ob),
                             soft_ld<X>(Xp + j) * soft_set<X>(eb));
            soft_st(Mc + j, mv);
            soft_st(Xc + j, xv);
        };
        // Whole rows only (soft_zero_lead): a band's window need not hold column 0.
        const bool zero0 =
            a->full && (local || (Mc[0] == 0.0 && Xc[0] == 0.0 && Mp[0] == 0.0 && Xp[0] == 0.0 && Yp[0] == 0.0));
        const std::int32_t js = soft_zero_lead<kSoftZeroGroup<V::kLanes>>(a, i, lo, hi, local, zero0);
        if (js > lo) {
            soft_clear(Mc, lo, js - 1);
            soft_clear(Xc, lo, js - 1);
            soft_clear(Yc, lo, js - 1);
        }
        if constexpr (V::kLanes >= 4) {
            // The forward row of the levels of four lanes or more: cells,
            // carry, maximum (and, over whole local rows, the row mass) in one
            // pass of whole groups. The row totals are not stored: the next
            // row recomputes its view of them from the three states, bit for
            // bit the same values, except after a rescale, when Fb receives
            // the unscaled totals times the scale (as a pass that kept them
            // would hold) and the next row reads them from there.
            constexpr int W = V::kLanes;
            const bool prev_scaled = i >= 2 && row_exp[i - 1] != row_exp[i - 2];
            const auto fprev_at = [=](std::int32_t j) { return prev_scaled ? Fp[j] : (Mp[j] + Xp[j]) + Yp[j]; };
            const auto total_at = [=](auto x, std::int32_t j) {
                using X = decltype(x);
                return (soft_ld<X>(Mc + j) + soft_ld<X>(Xc + j)) + soft_ld<X>(Yc + j);
            };
            // Whole local rows: the row mass by the lane rule from column 0, in
            // this pass's lanes, which hold columns 1 + l, 1 + l + W, ...: rule
            // lane k is lane k - 1 (column 0, rule lane 0's first term, seeds
            // lane W - 1).
            const bool mass_here = local && !replay && sl == 0 && a->row_lo0[i] == 0 && sh == n &&
                                   a->row_hi0[i] == n && lo == 1 && hi == n;
            double top = -std::numeric_limits<double>::infinity();
            double lanes[W];
            for (double& x : lanes) x = 0.0;
            if (mass_here) lanes[W - 1] = (Mc[0] + Xc[0]) + Yc[0];
            std::int32_t nz = n + 1;  // this row's first nonzero column
            std::int32_t j = js;
            if (lo <= hi) {
                const auto carry = carry_a;  // a local copy stays in registers
                const V voa = V::set1(oa);
                double t = Yc[js - 1];
                V prev_f = V::set1(fprev_at(js - 1));
                V prev_u = V::set1((Mc[js - 1] + Xc[js - 1]) * oa);
                V vtop = V::set1(top);
                V vmass = V::load(lanes);
                const V zero = V::set1(0.0);
                for (; hi - j + 1 >= W; j += W) {
                    const V fcur = prev_scaled ? V::load(Fp + j)
                                               : (V::load(Mp + j) + V::load(Xp + j)) + V::load(Yp + j);
                    V mv, xv;
                    cells(fcur, j, shift_in_last(fcur, prev_f), mv, xv);
                    const V mx = mv + xv;
                    const V uv = mx * voa;
                    const V yv = carry.run(shift_in_last(uv, prev_u), t);
                    yv.store(Yc + j);
                    const V f = mx + yv;
                    vtop = max(f, vtop);
                    vmass = vmass + f;
                    prev_f = fcur;
                    prev_u = uv;
                    if (nz > n && any(gt(f, zero))) nz = j;
                }
                top = fold_max(vtop, top);
                vmass.store(lanes);
                if (j <= hi) {
                    double fprev = prev_f.lane(W - 1);
                    u[j] = prev_u.lane(W - 1);
                    for (std::int32_t k = j; k <= hi; ++k) {
                        double mv, xv;
                        cells(0.0, k, fprev, mv, xv);
                        fprev = fprev_at(k);
                        u[k + 1] = (mv + xv) * oa;
                    }
                    soft_carry_right(Yc, u, j, hi, ea, mad1);
                }
            }
            // The columns after the groups: maximum, and their place in the mass.
            const std::int32_t grouped = n + 1 - (n + 1) % W;  // columns 0.. in the rule's complete groups
            for (std::int32_t k = j; k <= hi; ++k) {
                const double f = total_at(0.0, k);
                top = f > top ? f : top;
                if (nz > n && f > 0.0) nz = k;
                if (mass_here) {
                    double& r = k < grouped ? lanes[(k - 1) % W] : lanes[W - 1];
                    r = r + f;
                }
            }
            // The span's columns around the range: column 0, and the cleared
            // cells of a band.
            top = soft_max_over<V>(sl, (lo <= hi ? lo : sh + 1) - 1, top, total_at);
            if (lo <= hi) top = soft_max_over<V>(hi + 1, sh, top, total_at);
            if (a->row_zero != nullptr) a->row_zero[i] = nz;
            double sc = 1.0;
            bool rescale = false;
            if (replay) {
                rescale = row_exp[i] != row_exp[i - 1];
                if (rescale) sc = std::ldexp(1.0, row_exp[i - 1] - row_exp[i]);
            } else if (!soft_forward_scale(a, i, top, sc, rescale)) {
                return false;
            }
            if (rescale) {
                soft_columns<V>(sl, sh, [=](auto x, std::int32_t k) {
                    using X = decltype(x);
                    soft_st(Fb + k, total_at(x, k) * soft_set<X>(sc));
                });
                soft_scale_range<V>(Mc, sl, sh, sc);
                soft_scale_range<V>(Xc, sl, sh, sc);
                soft_scale_range<V>(Yc, sl, sh, sc);
            }
            if (local && !replay) {
                const std::int32_t ml = a->row_lo0[i];
                const std::int32_t mh = a->row_hi0[i];
                if (mass_here && !rescale) {
                    double mass = 0.0;
                    for (int k = 0; k < W; ++k) mass = mass + lanes[(k + W - 1) % W];
                    a->row_mass[i] = mass;
                } else if (rescale) {
                    a->row_mass[i] = soft_lane_sum<V>(ml, mh, 0.0, [=](auto acc, std::int32_t k) {
                        return acc + soft_ld<decltype(acc)>(Fb + k);
                    });
                } else {
                    a->row_mass[i] = soft_lane_sum<V>(ml, mh, 0.0, [=](auto acc, std::int32_t k) {
                        return acc + total_at(acc, k);
                    });
                }
            }
            return true;
        } else {
            if (js <= hi) {
                u[js] = (Mc[js - 1] + Xc[js - 1]) * oa;
                soft_columns<V>(js, hi, [=](auto x, std::int32_t j) {
                    using X = decltype(x);
                    X mv, xv;
                    cells(x, j, soft_ld<X>(Fp + j - 1), mv, xv);
                    soft_st(u + j + 1, (mv + xv) * soft_set<X>(oa));
                });
                soft_carry_right(Yc, u, js, hi, ea, mad1);
            }
            double sc = 1.0;
            bool rescale = false;
            SoftSums<1> r{{0.0}, 0.0};
            if (replay) {
                soft_columns<V>(sl, sh, totals(Mc, Xc, Yc, Fb));
                rescale = row_exp[i] != row_exp[i - 1];
                if (rescale) sc = std::ldexp(1.0, row_exp[i - 1] - row_exp[i]);
            } else {
                r = soft_row_top<V>(a, i, local, totals(Mc, Xc, Yc, Fb));
                if (!soft_forward_scale(a, i, r.top, sc, rescale)) return false;
            }
            if (a->row_zero != nullptr) a->row_zero[i] = soft_first_nonzero(Fb, js, hi, n);
            if (rescale) {
                soft_scale_range<V>(Mc, sl, sh, sc);
                soft_scale_range<V>(Xc, sl, sh, sc);
                soft_scale_range<V>(Yc, sl, sh, sc);
                soft_scale_range<V>(Fb, sl, sh, sc);
            }
            if (local && !replay) a->row_mass[i] = soft_row_mass<V>(a, i, rescale, r, Fb);
            return true;
        }
    };

    double* const Fb_b = a->row_bufs[5];  // totals of the row last finished
    double* const u_b = a->row_bufs[4];   // horizontal inputs of the row being computed
    {
        double* const Fb = win.of(Fb_b, 0);
        double* M0 = at(TM, 0);
        double* X0 = at(TX, 0);
        double* Y0 = at(TY, 0);
        const std::int32_t lo = a->full ? 0 : a->span_lo[0];
        const std::int32_t hi = a->full ? n : a->span_hi[0];
        soft_clear(M0, lo, hi);
        soft_clear(X0, lo, hi);
        soft_clear(Y0, lo, hi);
        soft_row0_affine(a, M0, Y0);
        row_exp[0] = 0;
        a->row_max[0] = soft_max_over<V>(a->span_lo[0], a->span_hi[0], 0.0, totals(M0, X0, Y0, Fb));
        if (local) a->row_mass[0] = soft_row0_mass(a, Fb);
        if (win.on) win.save(tables, 3, 0);
    }
    for (std::int32_t i = 1, poll = rows_until_poll(n); i <= m; ++i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(n);
        if (!forward_row(i, Fb_b, u_b, false)) return;
        if (win.on) win.save(tables, 3, i);
        // A checkpoint's totals seed the replay of the block above it (the
        // wider levels recompute them from its states unless it rescaled).
        if (plan.K > 1 && i % plan.K == 0 && i + 1 < m && (V::kLanes < 4 || row_exp[i] != row_exp[i - 1]))
            std::memcpy(plan.totals_row(tables, i, st) + a->span_lo[i], Fb_b + a->span_lo[i],
                        static_cast<std::size_t>(a->span_hi[i] - a->span_lo[i] + 1) * sizeof(double));
    }

    SoftTotal tot{};
    // A local band's last row need not reach column n, which no total reads.
    if (!soft_total(a, local ? 0.0 : (at(TM, m)[n] + at(TX, m)[n]) + at(TY, m)[n], tot)) return;
    SoftDeficit def;
    soft_deficit_begin(a, false, def);
    const SoftDeficitColumnsOf<V> dcols(ea);

    const std::size_t row_bytes = (static_cast<std::size_t>(n) + 2) * sizeof(double);
    win.clear_bufs(5);
    // The buffers of the row being computed (c) and of the row below it (n).
    double* bmc_b = a->row_bufs[0];
    double* bmn_b = a->row_bufs[3];
    double* bxc_b = a->row_bufs[1];
    double* bxn_b = a->row_bufs[4];
    // A row's diagonal masses where they are summed by letter after its pass
    // (the forward totals' buffer has no use in the backward pass).
    double* const D = a->row_bufs[5];
    SoftGapSums sums;
    double U = 0.0;
    std::int32_t Eb = 0;
    const double cu = soft_bound_unit(n);
    std::int32_t last_nz = n;  // the last column where the row below may be nonzero
    for (std::int32_t i = m, poll = rows_until_poll(n); i >= 0; --i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(n);
        const std::int32_t lo = a->row_lo0[i];
        const std::int32_t hi = a->row_hi0[i];
        const std::int32_t jstart = lo > 1 ? lo : 1;
        double* const bmc = win.of(bmc_b, i);
        double* const bxc = win.of(bxc_b, i);
        double* const by = win.of(a->row_bufs[2], i);
        const double* const bmn = i < m ? win.of(bmn_b, i + 1) : bmn_b;
        const double* const bxn = i < m ? win.of(bxn_b, i + 1) : bxn_b;
        if (win.on && i >= 1) {
            win.load(tables, 3, i - 1);
            win.fill_profile(i);
        }
        if (plan.K > 1 && i >= 1 && i < m && i % plan.K == 0) {
            // Entering a block below the one the forward pass left in place:
            // replay it from its checkpoint, with this row's dead BM buffer
            // for the totals and BY for the horizontal inputs, then clear both.
            const std::int32_t c = plan.block_base(i);
            const std::int32_t sl = a->span_lo[c];
            const std::int32_t sh = a->span_hi[c];
            if (c == 0 && V::kLanes < 4)
                soft_columns<V>(sl, sh, totals(at(TM, 0), at(TX, 0), at(TY, 0), bmc));
            else if (c > 0 && (V::kLanes < 4 || row_exp[c] != row_exp[c - 1]))
                std::memcpy(bmc + sl, plan.totals_row(tables, c, st) + sl,
                            static_cast<std::size_t>(sh - sl + 1) * sizeof(double));
            for (std::int32_t r = c + 1; r < i; ++r) forward_row(r, bmc, by, true);
            std::memset(bmc, 0, row_bytes);
            std::memset(by, 0, row_bytes);
        }
        if (win.on) {
            win.clear_around(bmc, i, lo, hi);
            win.clear_around(bxc, i, lo, hi);
            win.clear_around(by, i, lo, hi);
        } else if (i + 2 > m) {
            soft_clear_outside(bmc, 0, n, lo, hi);
            soft_clear_outside(bxc, 0, n, lo, hi);
        } else {
            soft_clear_outside(bmc, a->row_lo0[i + 2], a->row_hi0[i + 2], lo, hi);
            soft_clear_outside(bxc, a->row_lo0[i + 2], a->row_hi0[i + 2], lo, hi);
        }
        if (!win.on) {
            if (i == m) soft_clear_outside(by, 0, n, lo, hi);
            else soft_clear_outside(by, a->row_lo0[i + 1], a->row_hi0[i + 1], lo, hi);
        }
        const double g = local ? std::ldexp(1.0, -Eb) : 0.0;
        // The columns from which on this row is zero, and the last column of
        // the sums' groups that holds them all (see soft_zero_tail).
        const std::int32_t hs = i < m ? soft_zero_tail<kSoftZeroGroup<V::kLanes>>(a, hi, lo, last_nz, local, Eb) : hi;
        const std::int32_t hz = soft_zero_groups_end<V::kLanes>(jstart, hs, hi);
        if (hs < hi) {
            soft_clear(bmc, hs + 1, hi);
            soft_clear(bxc, hs + 1, hi);
            soft_clear(by, hs + 1, hi);
        }
        if (i < m) {
            const double* p1 = prow(i + 1);
            // BM and BX before the openings into Y; the value qM also starts Y.
            auto partial = [=](auto x, std::int32_t j) {
                using X = decltype(x);
                const X bxv = soft_ld<X>(bxn + j);
                const X d = soft_mad<V>(soft_ld<X>(p1 + j + 1), soft_ld<X>(bmn + j + 1), soft_set<X>(g));
                const X qm = soft_mad<V>(soft_set<X>(ob), bxv, d);
                soft_st(bmc + j, qm);
                soft_st(bxc + j, soft_mad<V>(bxv, soft_set<X>(eb), d));
                return qm;
            };
            std::int32_t tail_hi = hs;
            if constexpr (V::kLanes >= 4) {
                // Whole groups from hs downward: partial values and carry at once.
                const auto carry = carry_back;  // a local copy stays in registers
                double t = by[hs + 1];
                for (; tail_hi - lo + 1 >= V::kLanes; tail_hi -= V::kLanes) {
                    const std::int32_t j0 = tail_hi - V::kLanes + 1;
                    carry.run(partial(V::set1(0.0), j0), t).store(by + j0);
                }
            }
            soft_columns<V>(lo, tail_hi, [=](auto x, std::int32_t j) { soft_st(by + j, partial(x, j)); });
            if (lo <= tail_hi) soft_carry_left(by, by, lo, tail_hi, ea, mad1);
        } else {
            for (std::int32_t j = lo; j <= hi; ++j) {
                bmc[j] = g;
                bxc[j] = g;
                by[j] = g;
            }
            if (!local && lo <= n && n <= hi) {
                bmc[n] = 1.0;
                bxc[n] = 1.0;
                by[n] = 1.0;
            }
            if (lo <= hi) soft_carry_left(by, by, lo, hi, ea, mad1);
        }
        // The openings into Y, the four gap masses, the diagonal masses and
        // the row maximum in one pass: column 0 first, then jstart..hi.
        if (lo == 0) {
            bmc[0] = soft_mad<V>(oa, by[1], bmc[0]);
            bxc[0] = soft_mad<V>(oa, by[1], bxc[0]);
        }
        const double* Mc = win.on ? win.kept(tables[TM], i) : at(TM, i);
        const double* Xc = win.on ? win.kept(tables[TX], i) : at(TX, i);
        const double* Yc = win.on ? win.kept(tables[TY], i) : at(TY, i);
        const double top0 = lo == 0 ? (bmc[0] + bxc[0]) + by[0] : 0.0;
        // Y's masses and the openings, shared by both row kinds.
        auto horizontal = [=](auto& acc, std::int32_t j, auto& bm, auto& bx) {
            using X = decltype(acc.top);
            const X open = soft_ld<X>(by + j + 1);
            const X byj = soft_ld<X>(by + j);
            bm = soft_mad<V>(soft_set<X>(oa), open, soft_ld<X>(bmc + j));
            bx = soft_mad<V>(soft_set<X>(oa), open, soft_ld<X>(bxc + j));
            soft_st(bmc + j, bm);
            soft_st(bxc + j, bx);
            acc.sum[0] = soft_mad<V>(soft_ld<X>(Yc + j), byj, acc.sum[0]);
            acc.sum[1] = soft_mad<V>(soft_ld<X>(Xc + j - 1) + soft_ld<X>(Mc + j - 1), byj, acc.sum[1]);
            acc.top = soft_top((bm + bx) + byj, acc.top);
        };
        double NY = 0.0;
        double OY = 0.0;
        double NX = 0.0;
        double OX = 0.0;
        double bmax = 0.0;
        if (i >= 1) {
            const double* Mp = win.on ? win.above(0, i - 1) : at(TM, i - 1);
            const double* Xp = win.on ? win.above(1, i - 1) : at(TX, i - 1);
            const double* Yp = win.on ? win.above(2, i - 1) : at(TY, i - 1);
            const double* p = prow(i);
            const double init[4] = {0.0, 0.0, lo == 0 ? Xc[0] * bxc[0] : 0.0,
                                    (lo == 0 && !local) ? (Mp[0] + Yp[0]) * bxc[0] : 0.0};
            soft_clear_letters(a);
            double* const letters = a->letter_acc;
            const std::uint8_t* const sb = a->seq_b;
            // Whole rows with the letters' columns at hand keep the diagonal
            // masses and sum them by letter after the pass; other rows sum
            // them as they form.
            const bool by_table = a->letter_cols != nullptr && jstart == 1 && hi == n;
            auto pass = [&](auto keep) {
                return soft_fused<V, 4>(jstart, hz, init, top0, [=](auto& acc, std::int32_t j) {
                    using X = decltype(acc.top);
                    X bm, bx;
                    horizontal(acc, j, bm, bx);
                    acc.sum[2] = soft_mad<V>(soft_ld<X>(Xc + j), bx, acc.sum[2]);
                    acc.sum[3] = soft_mad<V>(bx, soft_ld<X>(Yp + j) + soft_ld<X>(Mp + j), acc.sum[3]);
                    const X f = (soft_ld<X>(Xp + j - 1) + soft_ld<X>(Mp + j - 1)) + soft_ld<X>(Yp + j - 1);
                    const X d = (f * soft_ld<X>(p + j)) * bm;
                    if constexpr (decltype(keep)::value) soft_st(D + j, d);
                    else soft_letters(letters, sb, j, d);
                });
            };
            const SoftSums<4> r = by_table ? pass(std::true_type{}) : pass(std::false_type{});
            if (by_table) {
                D[0] = 0.0;
                if (hz < hi) soft_clear(D, hz + 1, hi);
                soft_letters_by_table(a, D);
            }
            NY = r.sum[0];
            OY = r.sum[1];
            NX = r.sum[2];
            OX = r.sum[3];
            bmax = r.top;
        } else {
            const double init[2] = {0.0, 0.0};
            const SoftSums<2> r = soft_fused<V, 2>(jstart, hz, init, top0, [=](auto& acc, std::int32_t j) {
                using X = decltype(acc.top);
                X bm, bx;
                horizontal(acc, j, bm, bx);
            });
            NY = r.sum[0];
            OY = r.sum[1];
            bmax = r.top;
        }
        last_nz = soft_last_nonzero(bmc, bxc, by, lo, hz);

        if (a->guide)
            a->guide[i] = soft_guide_affine(a, i, Eb, tot, lo, hi, Mc, Xc, Yc, bmc, bxc, by,
                                            soft_guide_scale(a->row_max[i], bmax));

        SoftBackRow r{};
        if (!soft_back_row(a, i, Eb, bmax, tot, cu, U, r)) return;
        if (r.rescale) {
            soft_scale_range<V>(bmc, lo, hz, r.scale);
            soft_scale_range<V>(bxc, lo, hz, r.scale);
            soft_scale_range<V>(by, lo, hz, r.scale);
        }
        soft_deficit_step<false>(a, def, i, Eb, r, cu, U, bmc, bxc, by, dcols);
        if (!soft_close_row(a, i, r, Eb, tot, U, jstart, hi, nullptr, false, NX, OX, NY, OY, sums)) return;
        Eb = Eb + r.bp;
        std::swap(bmc_b, bmn_b);
        std::swap(bxc_b, bxn_b);
    }
    soft_finish(a, false, sums);
}
