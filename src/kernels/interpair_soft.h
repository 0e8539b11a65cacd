// Interpair scaled forward-backward (soft path): W pairs per call, one per
// double lane of V, linear and affine gaps, B lengths equal (uniform bodies)
// or per lane (ragged bodies). Every table and row is an array of lane
// vectors, so one vector operation advances all W pairs by one cell and the
// lanes never mix: a pair gets the same bits in any lane position. Only the
// exponent bookkeeping between rows (rescale decisions, log Z, the posterior
// factors, the bound, the counts by letter) runs lane by lane.
//
// Rounding: wherever a product is followed by an addition the bodies write
// mul_add, which fuses at the FMA levels and rounds the product first at
// sse2 and in the one-lane twin, so sse2 and the twin give the same bits.
// The per-lane steps are plain scalar code and never fuse.
//
// Included inside a kernel unit's namespace after kernels/vec.h and
// kernels/scaled_soft_common.h (no include guard: one copy per level); the
// tests build the one-lane twin from it the same way.

#include "kernels/soft_conservation.h"

// Lane vector k of a region of lane vectors.
template <class V>
ULMORA_VEC_INLINE V ip_ld(const double* base, std::int64_t k) {
    return V::load(base + k * V::kLanes);
}
template <class V>
ULMORA_VEC_INLINE void ip_st(double* base, std::int64_t k, V v) {
    v.store(base + k * V::kLanes);
}
template <class V>
ULMORA_VEC_INLINE typename V::Mask ip_mask(const double* base, std::int64_t k) {
    return V::mask_of(ip_ld<V>(base, k));
}

inline void ip_set_mask_lane(double* p, bool on) {
    const std::uint64_t b = on ? ~std::uint64_t{0} : std::uint64_t{0};
    std::memcpy(p, &b, sizeof b);
}

template <class V>
ULMORA_VEC_INLINE V ip_from_lanes(const double (&t)[V::kLanes]) {
    return V::load(t);
}

// The int32 view of the letter-mask region, which holds B's letters when
// the alphabet has more than 8.
inline std::int32_t* ip_codes(double* letters) { return reinterpret_cast<std::int32_t*>(letters); }
inline const std::int32_t* ip_codes(const double* letters) { return reinterpret_cast<const std::int32_t*>(letters); }

// Lane l of the result is base[rows[l] + codes[l]]: one gather where the
// level has one, else lane by lane (the same values either way).
template <class V>
ULMORA_VEC_INLINE V ip_gather(const double* base, const std::int32_t* rows, const std::int32_t* codes) {
#if defined(__AVX512F__)
    if constexpr (V::kLanes == 8) {
        const __m256i i = _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes)));
        return V{_mm512_i32gather_pd(i, base, 8)};
    }
#endif
#if defined(__AVX2__)
    if constexpr (V::kLanes == 4) {
        const __m128i i = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)));
        return V{_mm256_i32gather_pd(base, i, 8)};
    }
#endif
    double t[V::kLanes];
    for (int l = 0; l < V::kLanes; ++l) t[l] = base[rows[l] + codes[l]];
    return V::load(t);
}

// Letter masks (K <= 8: lane l of the mask of column j and letter c is set
// when b_j = c, and in a ragged call only when j <= lens_b[l]); ragged calls
// also get the valid masks (j <= lens_b[l]) and end masks (j == lens_b[l])
// of columns 0..n+1.
template <class V, bool Ragged>
void ip_build_masks(const InterpairSoftArgs* a, double* letters, double* valid, double* endm) {
    constexpr int W = V::kLanes;
    const std::int32_t n = a->max_len_b;
    const std::int32_t K = a->alphabet_size;
    if (K <= 8) {
        for (std::int32_t j = 1; j <= n; ++j)
            for (std::int32_t c = 0; c < K; ++c)
                for (int l = 0; l < W; ++l) {
                    const bool in = !Ragged || j <= a->lens_b[l];
                    ip_set_mask_lane(letters + (static_cast<std::int64_t>(j) * K + c) * W + l,
                                     in && a->seqs_b[l][j - 1] == c);
                }
    } else {
        // Above 8 letters the region holds the lanes' B letters instead, as
        // int32 column by column (0 past a ragged lane's end), for the
        // per-lane reads of the factor rows.
        std::int32_t* codes = ip_codes(letters);
        for (std::int32_t j = 1; j <= n; ++j)
            for (int l = 0; l < W; ++l)
                codes[static_cast<std::int64_t>(j) * W + l] =
                    !Ragged || j <= a->lens_b[l] ? a->seqs_b[l][j - 1] : 0;
    }
    if constexpr (Ragged) {
        for (std::int32_t j = 0; j <= n + 1; ++j)
            for (int l = 0; l < W; ++l) {
                ip_set_mask_lane(valid + static_cast<std::int64_t>(j) * W + l, j <= a->lens_b[l]);
                ip_set_mask_lane(endm + static_cast<std::int64_t>(j) * W + l, j == a->lens_b[l]);
            }
    }
}

// Row i's substitution factors E[i][1..n], columns 0 and n+1 zero; a lane
// past its A length reads letter 0, a ragged lane gets 0 past its B length.
template <class V, bool Ragged>
void ip_factor_row(const InterpairSoftArgs* a, std::int32_t i, const double* letters, const double* valid,
                   double* row) {
    constexpr int W = V::kLanes;
    const std::int32_t n = a->max_len_b;
    const std::int32_t K = a->alphabet_size;
    const double* ex = a->exp_subst;
    std::int64_t arow[W];
    for (int l = 0; l < W; ++l)
        arow[l] = static_cast<std::int64_t>(i <= a->lens_a[l] ? a->seqs_a[l][i - 1] : 0) * K;
    const V zero = V::set1(0.0);
    ip_st<V>(row, 0, zero);
    ip_st<V>(row, n + 1, zero);
    if (K <= 8) {
        V ec[8];
        for (std::int32_t c = 0; c < K; ++c) {
            double t[W];
            for (int l = 0; l < W; ++l) t[l] = ex[arow[l] + c];
            ec[c] = ip_from_lanes<V>(t);
        }
        for (std::int32_t j = 1; j <= n; ++j) {
            V e = zero;
            for (std::int32_t c = 0; c < K; ++c)
                e = select(ip_mask<V>(letters, static_cast<std::int64_t>(j) * K + c), ec[c], e);
            ip_st<V>(row, j, e);
        }
        return;
    }
    std::int32_t rows[W];
    for (int l = 0; l < W; ++l) rows[l] = static_cast<std::int32_t>(arow[l]);
    const std::int32_t* codes = ip_codes(letters);
    for (std::int32_t j = 1; j <= n; ++j) {
        V e = ip_gather<V>(ex, rows, codes + static_cast<std::int64_t>(j) * W);
        if constexpr (Ragged) e = select(ip_mask<V>(valid, j), e, zero);
        ip_st<V>(row, j, e);
    }
}

// The rescale test of one row's maximum, lane by lane: a maximum above
// DBL_MAX (or NaN) fails the lane and keeps exponent 0; one above 0 and
// outside [2^-256, 2^256] takes e = soft_rescale_exponent(v). `scale` gets
// ldexp(1, -e) in every lane; true when some lane has e != 0. A lane fails
// too where the per-pair pass could scale or store the row otherwise, or
// overflow (soft_scale_unsure): it then takes the per-pair route, whose
// verdict is the pair's on every route.
template <class V>
bool ip_rescale_test(V top, std::int32_t* fail, std::int32_t* e, V& scale) {
    constexpr int W = V::kLanes;
    // Most rows need nothing: every maximum 0 or well within the bounds.
    const typename V::Mask kept =
        eq(top, V::set1(0.0)) | (ge(top, V::set1(kSoftScaleLo * (1.0 + kSoftSureBand))) &
                                 le(top, V::set1(kSoftScaleHi * (1.0 - kSoftSureBand))));
    if (all(kept)) {
        for (int l = 0; l < W; ++l) e[l] = 0;
        scale = V::set1(1.0);
        return false;
    }
    double t[W];
    double s[W];
    top.store(t);
    bool any = false;
    for (int l = 0; l < W; ++l) {
        const double v = t[l];
        e[l] = 0;
        if (soft_scale_unsure(v)) fail[l] = 1;
        if (!(v <= DBL_MAX)) fail[l] = 1;
        else if (v > 0.0 && (v > kSoftScaleHi || v < kSoftScaleLo)) e[l] = soft_rescale_exponent(v);
        s[l] = soft_ldexp(1.0, -e[l]);
        any = any || e[l] != 0;
    }
    scale = ip_from_lanes<V>(s);
    return any;
}

// A forward row's sum after its rescale: ldexp per lane that moved.
template <class V>
V ip_scaled_sum(V sum, const std::int32_t* e) {
    constexpr int W = V::kLanes;
    double t[W];
    sum.store(t);
    for (int l = 0; l < W; ++l)
        if (e[l] != 0) t[l] = soft_ldexp(t[l], -e[l]);
    return ip_from_lanes<V>(t);
}

// The local end weight of a backward row: 1 on the scale of the row below
// (exponents bexp) in the lanes that are `live`, 0 in the others.
template <class V>
V ip_end_weights(const std::int32_t* bexp, const bool* live) {
    constexpr int W = V::kLanes;
    double t[W];
    for (int l = 0; l < W; ++l) t[l] = live[l] ? soft_ldexp(1.0, -bexp[l]) : 0.0;
    return ip_from_lanes<V>(t);
}

// The local start weight of row i: 1 on the scale of row i-1 (exponents ep).
template <class V>
V ip_start_weights(const std::int32_t* ep) {
    constexpr int W = V::kLanes;
    double t[W];
    for (int l = 0; l < W; ++l) t[l] = soft_ldexp(1.0, -ep[l]);
    return ip_from_lanes<V>(t);
}

// Row 0 is never rescaled: exponent 0, and its sum and maximum as formed.
template <class V>
void ip_close_row0(std::int32_t* rexp, double* rsum, double* rmax, V sum, V top) {
    for (int l = 0; l < V::kLanes; ++l) rexp[l] = 0;
    ip_st<V>(rsum, 0, sum);
    ip_st<V>(rmax, 0, top);
}

// The local total of lane l: rows 0..L brought to their largest exponent and
// added in row order from 0.
template <int W>
void ip_local_total(const double* rsum, const std::int32_t* rexp, int l, std::int32_t L, std::int32_t& emax,
                    double& d) {
    emax = rexp[l];
    for (std::int32_t r = 1; r <= L; ++r)
        if (rexp[static_cast<std::int64_t>(r) * W + l] > emax) emax = rexp[static_cast<std::int64_t>(r) * W + l];
    d = 0.0;
    for (std::int32_t r = 0; r <= L; ++r) {
        const std::int64_t k = static_cast<std::int64_t>(r) * W + l;
        d = d + soft_ldexp(rsum[k], rexp[k] - emax);
    }
}

// log Z of one lane from its total d on the scale 2^emax; a total outside
// (0, DBL_MAX] fails the lane and is taken as 1.
inline double ip_log_z(std::int32_t emax, double d, std::int32_t& fail, std::int32_t& etot, double& inv) {
    if (!(d > 0.0 && d <= DBL_MAX)) {
        fail = 1;
        d = 1.0;
    }
    if (d > kSoftSureMax || d < kSoftSureMin) fail = 1;
    const int e = std::ilogb(d);
    const double mant = soft_ldexp(d, -e);
    etot = emax + e;
    inv = 1.0 / mant;
    return static_cast<double>(etot) * kSoftLn2 + std::log(mant);
}

// Per-lane constants of one call.
template <int W>
struct IpLanes {
    std::int32_t la[W];
    std::int32_t lb[W];
    std::int32_t fail[W];
    std::int32_t etot[W];
    double inv[W];
    std::int32_t bexp[W];
    double unit[W];    // the underflow bound's unit at the lane's own B length
    double unit_w[W];  // unit times the step weight
    // Local lanes: from this row up, a backward row whose exponents pass
    // deficit_tau_b would make the per-pair pass bound what both passes
    // lose (SoftDeficit), which the lanes do not; the lane then takes the
    // per-pair route. Both limits sit two below the per-pair pass's own,
    // so that the lanes' rounding never keeps a pair that pass would bound.
    std::int32_t deficit_first[W];
    std::int32_t deficit_tau_b[W];
};

template <class V>
V ip_lane_lengths(const std::int32_t* la) {
    constexpr int W = V::kLanes;
    double t[W];
    for (int l = 0; l < W; ++l) t[l] = static_cast<double>(la[l]);
    return ip_from_lanes<V>(t);
}

// The substitution counts of backward row i: lane l adds its letter sums
// (K <= 8, accumulators al[c][l]) weighed by w at once, or (K >= 9) joins
// the row's scatter of column terms, weighed by w as well, which run() adds
// column by column, each lane's terms in increasing j. The lanes' blocks of
// subst_grad are disjoint, so taking the lanes inside the column loop keeps
// every entry's order of additions.
template <int W>
struct IpCountRow {
    double* sg[W];
    const std::uint8_t* b[W];
    SoftFactor w[W];
    std::int32_t lb[W];
    int lane[W];
    int count = 0;
    std::int32_t longest = 0;
    bool all_normal = true;

    void add(const InterpairSoftArgs* a, int l, std::int32_t i, std::int32_t len_b, const double (*al)[W],
             const SoftFactor& f) {
        const std::int32_t K = a->alphabet_size;
        const std::size_t kk = static_cast<std::size_t>(K) * static_cast<std::size_t>(K);
        double* row = a->subst_grad + static_cast<std::size_t>(l) * kk +
                      static_cast<std::size_t>(a->seqs_a[l][i - 1]) * static_cast<std::size_t>(K);
        if (K <= 8) {
            for (std::int32_t c = 0; c < K; ++c) row[c] = soft_weigh(al[c][l], f) + row[c];
            return;
        }
        sg[count] = row;
        b[count] = a->seqs_b[l];
        w[count] = f;
        all_normal = all_normal && f.f >= DBL_MIN;
        lb[count] = len_b;
        lane[count] = l;
        longest = len_b > longest ? len_b : longest;
        ++count;
    }

    // Factors below the normal range are rare (the edge of the range): the
    // common loop keeps its one product per term, the other one lies apart.
    void run(const double* colt) const {
        if (all_normal)
            scatter<false>(colt);
        else
            scatter_low(colt);
    }

    template <bool Low>
    void scatter(const double* colt) const {
        for (std::int32_t j = 1; j <= longest; ++j) {
            const double* terms = colt + static_cast<std::int64_t>(j) * W;
            for (int k = 0; k < count; ++k) {
                if (j > lb[k]) continue;
                const std::uint8_t c = b[k][j - 1];
                const double t = terms[lane[k]];
                sg[k][c] = (Low ? soft_weigh(t, w[k]) : t * w[k].f) + sg[k][c];
            }
        }
    }

    [[gnu::noinline, gnu::cold]] void scatter_low(const double* colt) const { scatter<true>(colt); }
};

// What the precision rule asks of lane l's log Z: m + n steps, each with a
// factor rounded by the bound.
template <int W>
double ip_lane_precision_need(const InterpairSoftArgs* a, const IpLanes<W>& ln, int l) {
    const double steps = static_cast<double>(ln.la[l]) + static_cast<double>(ln.lb[l]);
    return soft_precision_need(steps, steps * a->factor_rounding, steps, a->factor_rounding);
}

// The closing writes of lane l: the four gap terms (negated counts; the
// linear bodies write 0.0 for the opens) and ok, which also needs log Z and
// the gap terms finite and the counts to conserve letters, the latter with
// a margin under the per-pair tolerance, and log Z clear of zero by a margin
// over the per-pair pass's rule, so that an ok lane is one that the per-pair
// pass admits. A lane whose log Z lies nearer zero leaves the verdict to the
// per-pair pass, which also weighs the pair's cost scale against T.
template <int W, bool Local, bool Linear>
void ip_finish_lane(InterpairSoftArgs* a, const IpLanes<W>& ln, int l, double open_a, double ext_a, double open_b,
                    double ext_b) {
    const std::size_t kk = static_cast<std::size_t>(a->alphabet_size) * static_cast<std::size_t>(a->alphabet_size);
    const double* sg = a->subst_grad + static_cast<std::size_t>(l) * kk;
    double subst = 0.0;
    for (std::size_t k = 0; k < kk; ++k) subst = subst + sg[k];
    double* g = a->gap_grad + 4 * l;
    g[0] = Linear ? 0.0 : -open_a;
    g[1] = -ext_a;
    g[2] = Linear ? 0.0 : -open_b;
    g[3] = -ext_b;
    // A count that is not finite fails the conservation through its sum.
    bool finite = std::fabs(a->log_z[l]) <= DBL_MAX;
    for (int k = 0; k < 4; ++k) finite = finite && std::fabs(g[k]) <= DBL_MAX;
    a->ok[l] = ln.fail[l] == 0 && finite &&
                       soft_letters_conserved(ln.la[l], ln.lb[l], Local, subst, ext_a, ext_b,
                                              kScaledConservationTolerance / 4.0) &&
                       soft_log_z_clear(a->log_z[l], 1.0 + 0x1p-20, ip_lane_precision_need(a, ln, l))
                   ? 1
                   : 0;
}

// The per-lane start of a call: lengths, clear fail flags and exponents, the
// underflow bound's units at the step weight w.
template <int W, bool Ragged>
void ip_init_lanes(const InterpairSoftArgs* a, double w, IpLanes<W>& ln) {
    for (int l = 0; l < W; ++l) {
        ln.la[l] = a->lens_a[l];
        ln.lb[l] = Ragged ? a->lens_b[l] : a->max_len_b;
        ln.fail[l] = 0;
        ln.bexp[l] = 0;
        ln.unit[l] = soft_bound_unit(ln.lb[l]);
        ln.unit_w[l] = ln.unit[l] * w;
        ln.deficit_first[l] = std::numeric_limits<std::int32_t>::max();
        ln.deficit_tau_b[l] = 0;
    }
}

// Closes forward row i >= 1 once its cells, sum and maximum are known: the
// rescale of its `count` tables' rows (columns 0..n), its exponents, and its
// stored sum and maximum.
template <class V>
void ip_close_forward_row(std::int32_t i, std::int32_t n, double* const* rows, int count, V sum, V top,
                          std::int32_t* rexp, double* rsum, double* rmax, std::int32_t* fail) {
    constexpr int W = V::kLanes;
    std::int32_t e[W];
    V scale;
    if (ip_rescale_test<V>(top, fail, e, scale)) {
        for (int t = 0; t < count; ++t)
            for (std::int32_t j = 0; j <= n; ++j) ip_st<V>(rows[t], j, ip_ld<V>(rows[t], j) * scale);
        top = top * scale;
        sum = ip_scaled_sum<V>(sum, e);
    }
    const std::int32_t* ep = rexp + static_cast<std::int64_t>(i - 1) * W;
    for (int l = 0; l < W; ++l) rexp[static_cast<std::int64_t>(i) * W + l] = ep[l] + e[l];
    ip_st<V>(rsum, i, sum);
    ip_st<V>(rmax, i, top);
}

// log Z of every lane, global (end_total(l): the lane's stored total at its
// end cell) or local (its row sums), before the first backward row.
template <int W, bool Local, class EndTotal>
void ip_all_log_z(InterpairSoftArgs* a, IpLanes<W>& ln, const double* rsum, EndTotal end_total) {
    const std::int32_t* rexp = a->row_exp;
    for (int l = 0; l < W; ++l) {
        const std::int32_t L = ln.la[l];
        std::int32_t emax = 0;
        double d = 0.0;
        if (!Local) {
            emax = rexp[static_cast<std::int64_t>(L) * W + l];
            d = end_total(l);
        } else {
            ip_local_total<W>(rsum, rexp, l, L, emax, d);
            // Where the per-pair pass would start its bound, on this lane's rows.
            const SoftDeficitLimits lim =
                soft_deficit_limits(L, ln.lb[l], a->linear != 0, a->open_factor_a, a->open_factor_b);
            const std::int32_t first = soft_deficit_first_row(
                L, lim.tau_f - 2, [=](std::int32_t i) { return rexp[static_cast<std::int64_t>(i) * W + l]; });
            if (first <= L) ln.deficit_first[l] = first;
            ln.deficit_tau_b[l] = lim.tau_b - 2;
        }
        a->log_z[l] = ip_log_z(emax, d, ln.fail[l], ln.etot[l], ln.inv[l]);
    }
}

inline void ip_clear_counts(InterpairSoftArgs* a, int lanes) {
    const std::size_t kk = static_cast<std::size_t>(a->alphabet_size) * static_cast<std::size_t>(a->alphabet_size);
    if (kk != 0) std::memset(a->subst_grad, 0, static_cast<std::size_t>(lanes) * kk * sizeof(double));
}

// Backward row i's sums before its rescale, as the per-pair pass forms them:
// acc[0..n_acc) the sums of products (those at index `stepped` and above
// also taken times a step factor, w the largest), and the products behind
// the guide and, with more than 8 letters, the letter sums, which the lanes
// do not keep, bounded by the rows' maxima (the forward row's before its
// rescale). A lane fails where the per-pair pass could see one of them
// overflow (soft_sum_unsure); its pair then takes the per-pair route.
template <class V>
void ip_sure_sums(const V* acc, int n_acc, int stepped, double w, V top, std::int32_t i, std::int32_t n, bool guide,
                  bool letters_bounded, const double* rmax, const std::int32_t* rexp, const bool* live,
                  std::int32_t* fail) {
    constexpr int W = V::kLanes;
    V worst = V::set1(0.0);
    const V vw = V::set1(w);
    for (int k = 0; k < n_acc; ++k) worst = max(k >= stepped ? acc[k] * vw : acc[k], worst);
    // Most rows: no lane near the top of the range, and (with more than 8
    // letters) no forward rescale in row i, whose maximum is then rmax's.
    const V fm = ip_ld<V>(rmax, i);
    V bound = worst;
    if (guide) bound = max((V::set1(4.0) * fm) * top, bound);
    const bool kept_exp =
        !letters_bounded || i == 0 ||
        std::memcmp(rexp + static_cast<std::int64_t>(i) * W, rexp + static_cast<std::int64_t>(i - 1) * W,
                    sizeof(std::int32_t) * W) == 0;
    if (letters_bounded && kept_exp) bound = max((V::set1(static_cast<double>(n) + 1.0) * fm) * top, bound);
    if (kept_exp && all(le(bound, V::set1(kSoftSureMax)))) return;
    double wl[W], tl[W];
    worst.store(wl);
    top.store(tl);
    for (int l = 0; l < W; ++l) {
        if (!live[l]) continue;
        const double fmax = rmax[static_cast<std::int64_t>(i) * W + l];
        bool unsure = soft_sum_unsure(wl[l]) || (guide && soft_sum_unsure((4.0 * fmax) * tl[l]));
        if (letters_bounded && i >= 1) {
            const std::int64_t k = static_cast<std::int64_t>(i) * W + l;
            const std::int32_t up = rexp[k] - rexp[k - W];
            const double vmax = soft_ldexp(fmax, up);
            unsure = unsure || soft_sum_unsure(((static_cast<double>(n) + 1.0) * vmax) * tl[l]);
        }
        if (unsure) fail[l] = 1;
    }
}

// The backward rescale of row i: `count` rows (columns 0..n) and the row
// maximum take the lanes' factors; e gets the exponents. The row's sums keep
// the scale they were formed on, as in the per-pair pass: scaled down with
// the row, a sum far below the row's maximum could be flushed while it
// still carries the row's posterior mass (where the forward and backward
// masses peak far apart).
template <class V>
void ip_rescale_backward_row(std::int32_t n, double* const* rows, int count, V& top, std::int32_t* fail,
                             std::int32_t* e) {
    V scale;
    if (!ip_rescale_test<V>(top, fail, e, scale)) return;
    for (int t = 0; t < count; ++t)
        for (std::int32_t j = 0; j <= n; ++j) ip_st<V>(rows[t], j, ip_ld<V>(rows[t], j) * scale);
    top = top * scale;
}

// Posterior factors of backward row i of active lane l, for the row's sums
// as formed, before its rescale by 2^-e (bexp then advances by e): `same`
// for products with forward row i, `cross` with forward row i-1 (i >= 1).
// The lane then runs the per-pair scaled pass's own checks of the row, on
// that pass's factors and its underflow bound (`bound`; fmax and bmax the
// row's forward and backward maxima, bmax after the rescale), and fails
// where they fail, so that it takes the per-pair route wherever that pass
// would refuse or fall back.
struct IpRowWeights {
    SoftFactor same;
    SoftFactor cross;
};

template <int W>
ULMORA_VEC_INLINE IpRowWeights ip_row_weights(IpLanes<W>& ln, int l, std::int32_t i, std::int32_t e,
                                              const std::int32_t* rexp, double fmax, double bmax, double& bound) {
    const std::int32_t ei = rexp[static_cast<std::int64_t>(i) * W + l];
    const std::int32_t ep = i >= 1 ? rexp[static_cast<std::int64_t>(i - 1) * W + l] : 0;
    const std::int32_t bold = ln.bexp[l];
    const std::int32_t bnew = bold + e;
    if (i >= ln.deficit_first[l] && (bnew > bold ? bnew : bold) > ln.deficit_tau_b[l]) ln.fail[l] = 1;
    IpRowWeights rw;
    rw.same = soft_factor(ln.inv[l], ei + bold - ln.etot[l]);
    rw.cross = i >= 1 ? soft_factor(ln.inv[l], ep + bold - ln.etot[l]) : SoftFactor{0.0, 0.0, 0};
    // Without a rescale (most rows) the factor after it is the same.
    SoftBackRow r{};
    r.bp = e;
    r.f_pre = rw.same.f;
    r.f_post = e != 0 ? soft_ldexp(ln.inv[l], ei + bnew - ln.etot[l]) : rw.same.f;
    const double f_diag = rw.cross.f;
    bound = soft_bound_row(bound, ln.unit[l], ln.unit_w[l], i, e, ei, ep, fmax, bmax, r.f_pre, r.f_post, f_diag);
    // The margins of soft_sum_unsure and kSoftSureBound lie inside those of
    // soft_row_checks, so this one test fails the lane wherever that one would.
    if (soft_sum_unsure(r.f_pre) || soft_sum_unsure(r.f_post) || soft_sum_unsure(f_diag) ||
        (i == 0 && !(bound <= kSoftSureBound)))
        ln.fail[l] = 1;
    ln.bexp[l] = bnew;
    return rw;
}

// The per-pair pass's guide choice (SoftGuidePick) on every lane: column j's
// mass q taken from the last column down.
template <class V>
ULMORA_VEC_INLINE void ip_guide_take(V q, std::int32_t j, V& best, V& col) {
    const V x = max(q, V::set1(0.0));
    best = max(x, best);
    col = select(ge(x, best * V::set1(kGuideTieKeep)), V::set1(static_cast<double>(j)), col);
}

// Row i's guide entries: each lane's column, or -1 where its greatest mass,
// weighed by the posterior factor of the row's forward values with the
// backward values at the lane's exponent before this row's rescale, is
// negligible against Z.
template <class V>
void ip_guide_row(const IpLanes<V::kLanes>& ln, const std::int32_t* rexp, std::int32_t i, V best, V col,
                  std::int32_t* guide) {
    constexpr int W = V::kLanes;
    for (int l = 0; l < W; ++l) {
        const std::int32_t ei = rexp[static_cast<std::int64_t>(i) * W + l];
        const double mass = std::ldexp(best.lane(l) * ln.inv[l], ei + ln.bexp[l] - ln.etot[l]);
        guide[static_cast<std::int64_t>(i) * W + l] =
            mass >= kGuideNegligibleRow ? static_cast<std::int32_t>(col.lane(l)) : -1;
    }
}

// ---------------------------------------------------------------- linear

template <class V, bool Local, bool Ragged>
void ip_soft_linear(InterpairSoftArgs* a) {
    constexpr int W = V::kLanes;
    using Mask = typename V::Mask;
    const SoftFlushToZero flush;
    const std::int32_t m = a->max_len_a;
    const std::int32_t n = a->max_len_b;
    const std::int32_t K = a->alphabet_size;
    const bool small = K <= 8;
    const double ea = 0.0 + a->extend_factor_a;
    const double eb = 0.0 + a->extend_factor_b;
    const std::int64_t R = static_cast<std::int64_t>(n) + 2;
    const std::int64_t C = static_cast<std::int64_t>(n) + 1;
    const std::int64_t rows = static_cast<std::int64_t>(m) + 1;
    double* F = a->buf;
    double* E = F + rows * C * W;
    double* bk0 = E + rows * R * W;
    double* bk1 = bk0 + R * W;
    double* rsum = bk1 + R * W;
    double* rmax = rsum + rows * W;
    double* letters = rmax + rows * W;
    double* valid = letters + 8 * R * W;
    double* endm = valid + R * W;
    double* colt = endm + R * W;
    std::int32_t* rexp = a->row_exp;
    auto frow = [&](std::int64_t i) { return F + i * C * W; };
    auto erow = [&](std::int64_t i) { return E + i * R * W; };

    IpLanes<W> ln;
    ip_init_lanes<W, Ragged>(a, soft_step_weight(0.0, ea, 0.0, eb), ln);
    ip_build_masks<V, Ragged>(a, letters, valid, endm);
    const V zero = V::set1(0.0);
    const V one = V::set1(1.0);
    const V vea = V::set1(ea);
    const V veb = V::set1(eb);

    // Forward row 0: never tested or rescaled.
    {
        double* f0 = frow(0);
        V sum = zero;
        V top = zero;
        V x = one;
        for (std::int32_t j = 0; j <= n; ++j) {
            if (!Local && j > 0) x = x * vea;
            if constexpr (Ragged) x = select(ip_mask<V>(valid, j), x, zero);
            ip_st<V>(f0, j, x);
            sum = sum + x;
            top = max(x, top);
        }
        ip_close_row0<V>(rexp, rsum, rmax, sum, top);
    }
    for (std::int32_t i = 1; i <= m; ++i) {
        double* ei = erow(i);
        ip_factor_row<V, Ragged>(a, i, letters, valid, ei);
        const double* fp = frow(i - 1);
        double* fc = frow(i);
        const std::int32_t* ep = rexp + static_cast<std::int64_t>(i - 1) * W;
        const V s = Local ? ip_start_weights<V>(ep) : zero;
        V left = Local ? s : ip_ld<V>(fp, 0) * veb;
        ip_st<V>(fc, 0, left);
        V sum = zero + left;
        V top = left;
        V dsrc = ip_ld<V>(fp, 0);
        for (std::int32_t j = 1; j <= n; ++j) {
            const V up = ip_ld<V>(fp, j);
            V x = mul_add(vea, left, mul_add(dsrc, ip_ld<V>(ei, j), veb * up) + s);
            if constexpr (Ragged) x = select(ip_mask<V>(valid, j), x, zero);
            ip_st<V>(fc, j, x);
            sum = sum + x;
            top = max(x, top);
            left = x;
            dsrc = up;
        }
        double* const rows_i[1] = {fc};
        ip_close_forward_row<V>(i, n, rows_i, 1, sum, top, rexp, rsum, rmax, ln.fail);
    }

    ip_all_log_z<W, Local>(a, ln, rsum,
                           [&](int l) { return F[(static_cast<std::int64_t>(ln.la[l]) * C + ln.lb[l]) * W + l]; });

    // Backward.
    std::memset(bk0, 0, static_cast<std::size_t>(2 * R * W) * sizeof(double));
    ip_clear_counts(a, W);
    double hcnt[W], vcnt[W], bound[W];
    for (int l = 0; l < W; ++l) hcnt[l] = vcnt[l] = bound[l] = 0.0;
    const V vla = ip_lane_lengths<V>(ln.la);
    std::int32_t* guide = a->guide;
    double* bn = bk1;
    double* bc = bk0;
    for (std::int32_t i = m; i >= 0; --i) {
        const double* fc = frow(i);
        const double* fp = i >= 1 ? frow(i - 1) : nullptr;
        const double* ei = i >= 1 ? erow(i) : nullptr;
        const double* en = i < m ? erow(i + 1) : nullptr;
        bool live[W];
        for (int l = 0; l < W; ++l) live[l] = i <= ln.la[l];
        const V t = Local ? ip_end_weights<V>(ln.bexp, live) : zero;
        const Mask endrow = eq(vla, V::set1(static_cast<double>(i)));
        V hacc = zero;
        V vacc = zero;
        V acc[10];
        for (V& x : acc) x = zero;
        V best = zero;
        V col = zero;
        V top = zero;
        for (std::int32_t j = n; j >= 0; --j) {
            const V diag = en != nullptr ? ip_ld<V>(en, j + 1) * ip_ld<V>(bn, j + 1) : zero;
            const V h = vea * ip_ld<V>(bc, j + 1);
            V b = (mul_add(veb, ip_ld<V>(bn, j), diag) + t) + h;
            if constexpr (!Local) {
                if constexpr (Ragged) b = select(endrow & ip_mask<V>(endm, j), one, b);
                else if (j == n) b = select(endrow, one, b);
            }
            if constexpr (Ragged) b = select(ip_mask<V>(valid, j), b, zero);
            ip_st<V>(bc, j, b);
            top = max(b, top);
            if (guide != nullptr) {
                ip_guide_take<V>((b - h) * ip_ld<V>(fc, j), j, best, col);
            }
            if (j == 0) break;
            hacc = mul_add(ip_ld<V>(fc, j - 1), b, hacc);
            if (i >= 1) {
                vacc = mul_add(ip_ld<V>(fp, j), b, vacc);
                const V sub = (ip_ld<V>(fp, j - 1) * ip_ld<V>(ei, j)) * b;
                if (small) {
                    for (std::int32_t c = 0; c < K; ++c)
                        acc[c] = acc[c] + select(ip_mask<V>(letters, static_cast<std::int64_t>(j) * K + c), sub, zero);
                } else {
                    ip_st<V>(colt, j, sub);
                }
            }
        }
        if (!Local && i >= 1) vacc = mul_add(ip_ld<V>(bc, 0), ip_ld<V>(fp, 0), vacc);
        if (guide != nullptr) ip_guide_row<V>(ln, rexp, i, best, col, guide);
        // The letter accumulators follow the two gap ones in acc.
        acc[8] = hacc;
        acc[9] = vacc;
        ip_sure_sums<V>(acc, 10, 8, soft_step_weight(0.0, ea, 0.0, eb), top, i, n, guide != nullptr, !small, rmax,
                        rexp, live, ln.fail);
        std::int32_t e[W];
        double* const rows_i[1] = {bc};
        ip_rescale_backward_row<V>(n, rows_i, 1, top, ln.fail, e);
        double hl[W], vl[W], tl[W], fm[W];
        double al[8][W];
        acc[8].store(hl);
        acc[9].store(vl);
        top.store(tl);
        ip_ld<V>(rmax, i).store(fm);
        for (std::int32_t c = 0; c < (small ? K : 0); ++c) acc[c].store(al[c]);
        IpCountRow<W> counts;
        for (int l = 0; l < W; ++l) {
            if (!live[l]) {
                ln.bexp[l] = 0;
                continue;
            }
            const IpRowWeights w = ip_row_weights<W>(ln, l, i, e[l], rexp, fm[l], tl[l], bound[l]);
            if (!Local || i >= 1) hcnt[l] = soft_weigh(hl[l] * ea, w.same) + hcnt[l];
            if (i >= 1) {
                vcnt[l] = soft_weigh(vl[l] * eb, w.cross) + vcnt[l];
                counts.add(a, l, i, ln.lb[l], al, w.cross);
            }
        }
        counts.run(colt);
        double* tmp = bn;
        bn = bc;
        bc = tmp;
    }
    for (int l = 0; l < W; ++l) ip_finish_lane<W, Local, true>(a, ln, l, 0.0, hcnt[l], 0.0, vcnt[l]);
}

// ---------------------------------------------------------------- affine

template <class V, bool Local, bool Ragged>
void ip_soft_affine(InterpairSoftArgs* a) {
    constexpr int W = V::kLanes;
    using Mask = typename V::Mask;
    const SoftFlushToZero flush;
    const std::int32_t m = a->max_len_a;
    const std::int32_t n = a->max_len_b;
    const std::int32_t K = a->alphabet_size;
    const bool small = K <= 8;
    const double oa = 0.0 + a->open_factor_a;
    const double ea = 0.0 + a->extend_factor_a;
    const double ob = 0.0 + a->open_factor_b;
    const double eb = 0.0 + a->extend_factor_b;
    const std::int64_t R = static_cast<std::int64_t>(n) + 2;
    const std::int64_t C1 = static_cast<std::int64_t>(n) + 1;
    const std::int64_t rows = static_cast<std::int64_t>(m) + 1;
    const std::int64_t C = rows * C1;
    double* Mt = a->buf;
    double* Xt = Mt + C * W;
    double* Yt = Xt + C * W;
    double* E = Yt + C * W;
    double* back = E + rows * R * W;  // bM twice, bX twice, bY
    double* tot = back + 5 * R * W;   // two rows of forward totals
    double* rsum = tot + 2 * R * W;
    double* rmax = rsum + rows * W;
    double* letters = rmax + rows * W;
    double* valid = letters + 8 * R * W;
    double* endm = valid + R * W;
    double* colt = endm + R * W;
    std::int32_t* rexp = a->row_exp;
    auto trow = [&](double* t, std::int64_t i) { return t + i * C1 * W; };
    auto erow = [&](std::int64_t i) { return E + i * R * W; };

    IpLanes<W> ln;
    ip_init_lanes<W, Ragged>(a, soft_step_weight(oa, ea, ob, eb), ln);
    ip_build_masks<V, Ragged>(a, letters, valid, endm);
    const V zero = V::set1(0.0);
    const V one = V::set1(1.0);
    const V voa = V::set1(oa);
    const V vea = V::set1(ea);
    const V vob = V::set1(ob);
    const V veb = V::set1(eb);

    // Forward row 0: M from the start, Y along the row in global mode.
    double* sp = tot;
    double* sc = tot + R * W;
    {
        V sum = zero;
        V top = zero;
        V y = zero;
        for (std::int32_t j = 0; j <= n; ++j) {
            V mv = Local || j == 0 ? one : zero;
            if (!Local && j >= 1) y = j == 1 ? voa : y * vea;
            if constexpr (Ragged) {
                const Mask in = ip_mask<V>(valid, j);
                mv = select(in, mv, zero);
                y = select(in, y, zero);
            }
            ip_st<V>(Mt, j, mv);
            ip_st<V>(Xt, j, zero);
            ip_st<V>(Yt, j, y);
            const V s = (mv + zero) + y;
            ip_st<V>(sp, j, s);
            sum = sum + s;
            top = max(s, top);
        }
        ip_close_row0<V>(rexp, rsum, rmax, sum, top);
    }
    for (std::int32_t i = 1; i <= m; ++i) {
        double* ei = erow(i);
        ip_factor_row<V, Ragged>(a, i, letters, valid, ei);
        const double* mp = trow(Mt, i - 1);
        const double* xp = trow(Xt, i - 1);
        const double* yp = trow(Yt, i - 1);
        double* mc = trow(Mt, i);
        double* xc = trow(Xt, i);
        double* yc = trow(Yt, i);
        const std::int32_t* ep = rexp + static_cast<std::int64_t>(i - 1) * W;
        const V s = Local ? ip_start_weights<V>(ep) : zero;
        V ml = s;
        V xl = Local ? zero : mul_add(ip_ld<V>(mp, 0) + ip_ld<V>(yp, 0), vob, ip_ld<V>(xp, 0) * veb);
        V yl = zero;
        ip_st<V>(mc, 0, ml);
        ip_st<V>(xc, 0, xl);
        ip_st<V>(yc, 0, yl);
        const V s0 = (ml + xl) + yl;
        ip_st<V>(sc, 0, s0);
        V sum = zero + s0;
        V top = s0;
        for (std::int32_t j = 1; j <= n; ++j) {
            V mv = mul_add(ip_ld<V>(sp, j - 1), ip_ld<V>(ei, j), s);
            V xv = mul_add(ip_ld<V>(mp, j) + ip_ld<V>(yp, j), vob, ip_ld<V>(xp, j) * veb);
            V yv = mul_add(ml + xl, voa, yl * vea);
            if constexpr (Ragged) {
                const Mask in = ip_mask<V>(valid, j);
                mv = select(in, mv, zero);
                xv = select(in, xv, zero);
                yv = select(in, yv, zero);
            }
            ip_st<V>(mc, j, mv);
            ip_st<V>(xc, j, xv);
            ip_st<V>(yc, j, yv);
            const V st = (mv + xv) + yv;
            ip_st<V>(sc, j, st);
            sum = sum + st;
            top = max(st, top);
            ml = mv;
            xl = xv;
            yl = yv;
        }
        double* const rows_i[4] = {mc, xc, yc, sc};
        ip_close_forward_row<V>(i, n, rows_i, 4, sum, top, rexp, rsum, rmax, ln.fail);
        double* t = sp;
        sp = sc;
        sc = t;
    }

    ip_all_log_z<W, Local>(a, ln, rsum, [&](int l) {
        const std::int64_t k = (static_cast<std::int64_t>(ln.la[l]) * C1 + ln.lb[l]) * W + l;
        return (Mt[k] + Xt[k]) + Yt[k];
    });

    // Backward.
    std::memset(back, 0, static_cast<std::size_t>(5 * R * W) * sizeof(double));
    ip_clear_counts(a, W);
    double xcells[W], ycells[W], xopen[W], yopen[W], bound[W];
    for (int l = 0; l < W; ++l) xcells[l] = ycells[l] = xopen[l] = yopen[l] = bound[l] = 0.0;
    const V vla = ip_lane_lengths<V>(ln.la);
    std::int32_t* guide = a->guide;
    double* bm_n = back;
    double* bm_c = back + R * W;
    double* bx_n = back + 2 * R * W;
    double* bx_c = back + 3 * R * W;
    double* by = back + 4 * R * W;
    for (std::int32_t i = m; i >= 0; --i) {
        const double* mc = trow(Mt, i);
        const double* xc = trow(Xt, i);
        const double* yc = trow(Yt, i);
        const double* mp = i >= 1 ? trow(Mt, i - 1) : nullptr;
        const double* xp = i >= 1 ? trow(Xt, i - 1) : nullptr;
        const double* yp = i >= 1 ? trow(Yt, i - 1) : nullptr;
        const double* ei = i >= 1 ? erow(i) : nullptr;
        const double* en = i < m ? erow(i + 1) : nullptr;
        bool live[W];
        for (int l = 0; l < W; ++l) live[l] = i <= ln.la[l];
        const V w = Local ? ip_end_weights<V>(ln.bexp, live) : zero;
        const Mask endrow = eq(vla, V::set1(static_cast<double>(i)));
        V rx = zero, ry = zero, ryo = zero, rxo = zero;
        V acc[12];
        for (V& x : acc) x = zero;
        V best = zero;
        V col = zero;
        V top = zero;
        V hv = zero;      // bY(i, j+1)
        V ybnext = zero;  // (Y bY)(i, j+1)
        // The forward cells of column j, carried from the column after it.
        V mv = ip_ld<V>(mc, n);
        V xv = ip_ld<V>(xc, n);
        V yv = ip_ld<V>(yc, n);
        V mpv = i >= 1 ? ip_ld<V>(mp, n) : zero;
        V ypv = i >= 1 ? ip_ld<V>(yp, n) : zero;
        for (std::int32_t j = n; j >= 0; --j) {
            const V vv = ip_ld<V>(bx_n, j);
            const V d = en != nullptr ? mul_add(ip_ld<V>(en, j + 1), ip_ld<V>(bm_n, j + 1), w) : zero + w;
            V t1 = mul_add(vob, vv, d);
            V t2 = mul_add(veb, vv, d);
            if constexpr (!Local) {
                Mask endc;
                bool any_end = true;
                if constexpr (Ragged) endc = endrow & ip_mask<V>(endm, j);
                else {
                    endc = endrow;
                    any_end = j == n;
                }
                if (any_end) {
                    t1 = select(endc, one, t1);
                    t2 = select(endc, one, t2);
                }
            }
            V bmv = mul_add(voa, hv, t1);
            V bxv = mul_add(voa, hv, t2);
            V byv = mul_add(vea, hv, t1);
            if constexpr (Ragged) {
                if (j >= 1) {
                    const Mask in = ip_mask<V>(valid, j);
                    bmv = select(in, bmv, zero);
                    bxv = select(in, bxv, zero);
                    byv = select(in, byv, zero);
                }
            }
            ip_st<V>(bm_c, j, bmv);
            ip_st<V>(bx_c, j, bxv);
            ip_st<V>(by, j, byv);
            top = max((bmv + bxv) + byv, top);
            if (i >= 1) rx = mul_add(xv, bxv, rx);
            V ml = zero, xl = zero, yl = zero, mpl = zero, ypl = zero;
            if (j >= 1) {
                ml = ip_ld<V>(mc, j - 1);
                xl = ip_ld<V>(xc, j - 1);
                yl = ip_ld<V>(yc, j - 1);
                ry = mul_add(yv, byv, ry);
                if (!(Local && i == 0)) ryo = mul_add(ml + xl, byv, ryo);
                if (i >= 1) {
                    mpl = ip_ld<V>(mp, j - 1);
                    ypl = ip_ld<V>(yp, j - 1);
                    rxo = mul_add(mpv + ypv, bxv, rxo);
                    const V s_prev = (mpl + ip_ld<V>(xp, j - 1)) + ypl;
                    const V p = bmv * (s_prev * ip_ld<V>(ei, j));
                    if (small) {
                        for (std::int32_t c = 0; c < K; ++c)
                            acc[c] = acc[c] + select(ip_mask<V>(letters, static_cast<std::int64_t>(j) * K + c), p, zero);
                    } else {
                        ip_st<V>(colt, j, p);
                    }
                }
            } else if (!Local && i >= 1) {
                rxo = mul_add(mpv + ypv, bxv, rxo);
            }
            if (guide != nullptr) {
                const V yb = yv * byv;
                ip_guide_take<V>(((mv * bmv + xv * bxv) + yb) - ybnext, j, best, col);
                ybnext = yb;
            }
            hv = byv;
            mv = ml;
            xv = xl;
            yv = yl;
            mpv = mpl;
            ypv = ypl;
        }
        if (guide != nullptr) ip_guide_row<V>(ln, rexp, i, best, col, guide);
        acc[8] = rx;
        acc[9] = ry;
        acc[10] = ryo;
        acc[11] = rxo;
        ip_sure_sums<V>(acc, 12, 8, soft_step_weight(oa, ea, ob, eb), top, i, n, guide != nullptr, !small, rmax, rexp,
                        live, ln.fail);
        std::int32_t e[W];
        double* const rows_i[3] = {bm_c, bx_c, by};
        ip_rescale_backward_row<V>(n, rows_i, 3, top, ln.fail, e);
        double rxl[W], ryl[W], ryol[W], rxol[W], tl[W], fm[W];
        double al[8][W];
        acc[8].store(rxl);
        acc[9].store(ryl);
        acc[10].store(ryol);
        acc[11].store(rxol);
        top.store(tl);
        ip_ld<V>(rmax, i).store(fm);
        for (std::int32_t c = 0; c < (small ? K : 0); ++c) acc[c].store(al[c]);
        IpCountRow<W> counts;
        for (int l = 0; l < W; ++l) {
            if (!live[l]) {
                ln.bexp[l] = 0;
                continue;
            }
            const IpRowWeights w = ip_row_weights<W>(ln, l, i, e[l], rexp, fm[l], tl[l], bound[l]);
            xcells[l] = soft_weigh(rxl[l], w.same) + xcells[l];
            ycells[l] = soft_weigh(ryl[l], w.same) + ycells[l];
            yopen[l] = soft_weigh(ryol[l] * oa, w.same) + yopen[l];
            if (i >= 1) {
                xopen[l] = soft_weigh(rxol[l] * ob, w.cross) + xopen[l];
                counts.add(a, l, i, ln.lb[l], al, w.cross);
            }
        }
        counts.run(colt);
        double* t = bm_n;
        bm_n = bm_c;
        bm_c = t;
        t = bx_n;
        bx_n = bx_c;
        bx_c = t;
    }
    for (int l = 0; l < W; ++l)
        ip_finish_lane<W, Local, false>(a, ln, l, yopen[l], ycells[l], xopen[l], xcells[l]);
}

// ------------------------------------------------------------------ entry

template <class V>
void interpair_soft_linear(InterpairSoftArgs* a) {
    if (a->mode == 1) ip_soft_linear<V, true, false>(a);
    else ip_soft_linear<V, false, false>(a);
}
template <class V>
void interpair_soft_linear_ragged(InterpairSoftArgs* a) {
    if (a->mode == 1) ip_soft_linear<V, true, true>(a);
    else ip_soft_linear<V, false, true>(a);
}
template <class V>
void interpair_soft_affine(InterpairSoftArgs* a) {
    if (a->mode == 1) ip_soft_affine<V, true, false>(a);
    else ip_soft_affine<V, false, false>(a);
}
template <class V>
void interpair_soft_affine_ragged(InterpairSoftArgs* a) {
    if (a->mode == 1) ip_soft_affine<V, true, true>(a);
    else ip_soft_affine<V, false, true>(a);
}

// The level's slot: one body by gap model and by whether B lengths differ.
// The AVX levels return with the vector registers' upper halves clean: the
// compiler's own clean-up misses a path out of some bodies (their helpers
// take whole vectors in registers), and the caller's SSE code (exp, the next
// group's factors) then pays a transition on every instruction, several
// times the kernel's own time on short pairs.
template <class V>
void interpair_soft(InterpairSoftArgs* a) {
    if (a->linear != 0) {
        if (a->lens_b != nullptr) interpair_soft_linear_ragged<V>(a);
        else interpair_soft_linear<V>(a);
    } else {
        if (a->lens_b != nullptr) interpair_soft_affine_ragged<V>(a);
        else interpair_soft_affine<V>(a);
    }
#if defined(__AVX__)
    _mm256_zeroupper();
#endif
}
