// The scalar steps of the per-pair scaled forward-backward that every build
// runs the same way: the rescale test, the assembly of log Z, the per-row
// posterior factors and the underflow bound, the horizontal carry in blocks
// of four columns, the posterior guide and the letter sums of the diagonal
// masses. The scalar twins in dp/ and the vector bodies of the kernel units
// both call these, so the constants and the order of every per-row operation
// are the same at every level; only the column loops differ.
//
// No include guard: included inside the namespace of its user (the scalar
// twins' own, or a kernel unit's), so each build has its own copy and the
// linker can never merge one built with AVX flags into baseline code. Needs
// <cfloat>, <cmath>, <cstring>, <limits>, <type_traits>, <utility>, <xmmintrin.h> and
// kernels/soft_args.h at file scope.

// Every pass runs with results below the normal double range flushed to zero
// (the flush-to-zero bit of MXCSR), at every level and in the scalar twins
// alike, so the levels still differ only as their lane counts and fused
// products make them. The underflow bound U already counts every value, and
// every product of the counts, below DBL_MIN as lost mass; gradual underflow
// would instead cost a microcode assist on each operation in the long low
// tails of the rows (twice the time at 1,000 columns). The caller's mode is put back on every return.
struct SoftFlushToZero {
    unsigned saved;
    SoftFlushToZero() : saved(_mm_getcsr()) { _mm_setcsr(saved | 0x8000u); }
    ~SoftFlushToZero() { _mm_setcsr(saved); }
    SoftFlushToZero(const SoftFlushToZero&) = delete;
    SoftFlushToZero& operator=(const SoftFlushToZero&) = delete;
};

// Rows are rescaled only when their maximum leaves [2^-256, 2^256].
constexpr double kSoftScaleHi = 0x1p256;
constexpr double kSoftScaleLo = 0x1p-256;
// Largest posterior mass that values below the normal range may have carried.
constexpr double kSoftUnderflowBound = 0x1p-45;
constexpr double kSoftLn2 = 0.6931471805599453;

inline bool soft_needs_rescale(double v) { return !(v == 0.0 || (v >= kSoftScaleLo && v <= kSoftScaleHi)); }

inline bool soft_usable(double f) { return f <= DBL_MAX; }

// The exponent b by which a row leaving the bounds is rescaled (its cells
// times 2^-b): ilogb of its maximum, except that 2^-1023 is no normal double
// (the flush-to-zero mode would turn the whole row into 0), so a maximum in
// [2^1023, 2^1024) is brought to [2, 4) instead of [1, 2).
inline int soft_rescale_exponent(double v) {
    const int b = std::ilogb(v);
    return b > 1022 ? 1022 : b;
}

// Where a pass is sure of its verdict. The per-pair pass of the baseline
// build judges every pair: its checks (a value above DBL_MAX, a total out of
// range, the underflow bound, a result that is not finite, the conservation
// of letters) decide whether the scaled pass admits the pair. Other builds
// and the soft lanes compute the same values with other roundings (fused
// products, other orders of addition), which at the very edge of a check
// could turn its verdict. They also note, in `unsure`, any value within
// these margins of a limit: a row maximum near a rescale bound or (when
// rescaled) near a power of two, where the two builds could store their
// rows on scales 2^256 or 2 apart; a value that could overflow on the other
// build; an underflow bound close to its limit; a total that could be
// flushed. A sure verdict of theirs is the baseline's; an unsure one is
// handed to the baseline pass. Real pairs come near these margins only at
// the range's edge, so the handing on costs nothing elsewhere.
constexpr double kSoftSureMax = 0x1p1016;
constexpr double kSoftSureMin = 0x1p-1014;
constexpr double kSoftSureBound = 0x1p-53;
constexpr double kSoftSureBand = 0x1p-20;

inline bool soft_near(double v, double limit) {
    return v >= limit * (1.0 - kSoftSureBand) && v <= limit * (1.0 + kSoftSureBand);
}

// A row maximum v (before any rescale) that another build could scale or
// store otherwise, or see overflow.
inline bool soft_scale_unsure(double v) {
    if (!(v <= kSoftSureMax)) return true;
    if (soft_near(v, kSoftScaleHi) || soft_near(v, kSoftScaleLo)) return true;
    if (!soft_needs_rescale(v)) return false;
    const double mant = std::ldexp(v, -std::ilogb(v));
    return mant < 1.0 + kSoftSureBand || mant > 2.0 - 2.0 * kSoftSureBand;
}

// A sum of products, or a product that a result is formed from: the
// baseline build sees it overflow when it is not finite; another build is
// unsure of it near the limit.
inline bool soft_sum_unsure(double x) { return !(x <= kSoftSureMax); }

// ldexp(x, k) with the library's result, bit for bit, without its call in
// the common case: a multiplication by 2^k is exact whenever 2^k and the
// result are normal (or the result overflows, to the same infinity); a
// subnormal or zero result, or a k outside the normal exponents, takes the
// library.
inline double soft_ldexp(double x, int k) {
    if (k >= -1022 && k <= 1023) {
        const std::uint64_t bits = static_cast<std::uint64_t>(k + 1023) << 52;
        double p;
        std::memcpy(&p, &bits, sizeof p);
        const double r = x * p;
        if (!(std::fabs(r) < DBL_MIN)) return r;
        if (x == 0.0) return r;
    }
    return std::ldexp(x, k);
}

// A posterior factor inv * 2^k (inv in (1/2, 1]) and what it weighs. When it
// lies below the normal range the factor itself cannot be formed (the
// flush-to-zero mode turns it into 0, and gradual underflow would drop its
// low bits), while the sums it weighs can be as large as 2^1023 and carry
// whole counts: such a sum is weighed as ldexp(x * inv, k), the product
// first and the power of two last. A normal factor keeps its one product,
// which gives the same value whenever the result is normal.
struct SoftFactor {
    double f;
    double inv;
    int k;
};

inline SoftFactor soft_factor(double inv, int k) { return SoftFactor{soft_ldexp(inv, k), inv, k}; }

inline double soft_weigh(double x, const SoftFactor& w) {
    if (w.f >= DBL_MIN) return x * w.f;
    return soft_ldexp(x * w.inv, w.k);
}

inline void soft_clear(double* row, std::int32_t lo, std::int32_t hi) {
    if (hi >= lo) std::memset(row + lo, 0, static_cast<std::size_t>(hi - lo + 1) * sizeof(double));
}

// The values of a row buffer: a row of B and the column after it, or in
// windows (a band) window_len.
inline std::size_t soft_buffer_len(const ScaledSoftArgs* a) {
    return a->row_offset != nullptr ? static_cast<std::size_t>(a->window_len) : static_cast<std::size_t>(a->len_b) + 2;
}

// Clears the cells of [olo, ohi] outside [lo, hi]: a backward row buffer
// that row i's pass is about to write over [lo, hi] needs only the rest of
// the range it held zeroed.
inline void soft_clear_outside(double* row, std::int32_t olo, std::int32_t ohi, std::int32_t lo, std::int32_t hi) {
    if (hi < lo) {
        soft_clear(row, olo, ohi);
        return;
    }
    soft_clear(row, olo, ohi < lo - 1 ? ohi : lo - 1);
    soft_clear(row, olo > hi + 1 ? olo : hi + 1, ohi);
}

// Horizontal carry left to right: out[j] = e*out[j-1] + in[j] for j = lo..hi,
// starting from out[lo-1]. Blocks of four columns depend only on the carry and
// their own inputs. `mad(a, b, c)` is a*b + c with the build's rounding.
template <class Mad>
inline void soft_carry_right(double* out, const double* in, std::int32_t lo, std::int32_t hi, double e,
                             Mad mad) {
    const double e2 = e * e;
    const double e3 = e * e2;
    const double e4 = e2 * e2;
    double t = out[lo - 1];
    std::int32_t j = lo;
    for (; hi - j + 1 >= 4; j += 4) {
        const double x0 = in[j];
        const double x1 = in[j + 1];
        const double x2 = in[j + 2];
        const double x3 = in[j + 3];
        const double y1 = mad(e, x0, x1);
        const double y2 = mad(e, y1, x2);
        const double y3 = mad(e, y2, x3);
        out[j] = mad(e, t, x0);
        out[j + 1] = mad(e2, t, y1);
        out[j + 2] = mad(e3, t, y2);
        t = mad(e4, t, y3);
        out[j + 3] = t;
    }
    for (; j <= hi; ++j) {
        t = mad(t, e, in[j]);
        out[j] = t;
    }
}

// The same carry right to left: out[j] = e*out[j+1] + in[j] for j = hi..lo.
template <class Mad>
inline void soft_carry_left(double* out, const double* in, std::int32_t lo, std::int32_t hi, double e,
                            Mad mad) {
    const double e2 = e * e;
    const double e3 = e * e2;
    const double e4 = e2 * e2;
    double t = out[hi + 1];
    std::int32_t j = hi;
    for (; j - lo + 1 >= 4; j -= 4) {
        const double x0 = in[j];
        const double x1 = in[j - 1];
        const double x2 = in[j - 2];
        const double x3 = in[j - 3];
        const double y1 = mad(e, x0, x1);
        const double y2 = mad(e, y1, x2);
        const double y3 = mad(e, y2, x3);
        out[j] = mad(e, t, x0);
        out[j - 1] = mad(e2, t, y1);
        out[j - 2] = mad(e3, t, y2);
        t = mad(e4, t, y3);
        out[j - 3] = t;
    }
    for (; j >= lo; --j) {
        t = mad(t, e, in[j]);
        out[j] = t;
    }
}

// The assembled total: log Z and the reciprocal mantissa that seeds every
// posterior factor. False when w is not a usable positive finite total.
struct SoftTotal {
    double inv;
    std::int32_t etot;
};

inline bool soft_assemble_total(ScaledSoftArgs* a, std::int32_t e, double w, SoftTotal& out) {
    if (!(w > 0.0 && w <= DBL_MAX)) return false;
    if (w > kSoftSureMax || w < kSoftSureMin) a->unsure = 1;
    const int b = std::ilogb(w);
    const double mant = std::ldexp(w, -b);
    out.etot = e + b;
    a->log_z = static_cast<double>(out.etot) * kSoftLn2 + std::log(mant);
    out.inv = 1.0 / mant;
    return true;
}

// Global mode with the end cell outside the last row's range: Z = 0 is a result.
inline bool soft_end_cell_outside(ScaledSoftArgs* a) {
    const std::int32_t m = a->len_a;
    const std::int32_t n = a->len_b;
    if (a->local || (n >= a->row_lo0[m] && n <= a->row_hi0[m])) return false;
    a->log_z = -std::numeric_limits<double>::infinity();
    a->grad_gap_open_a = 0.0;
    a->grad_gap_extend_a = 0.0;
    a->grad_gap_open_b = 0.0;
    a->grad_gap_extend_b = 0.0;
    a->ok = 1;
    return true;
}

// Local total: rows brought to the largest exponent and added in row order.
inline void soft_local_total(const ScaledSoftArgs* a, std::int32_t& e, double& w) {
    const std::int32_t m = a->len_a;
    e = a->row_exp[0];
    for (std::int32_t i = 1; i <= m; ++i)
        if (a->row_exp[i] > e) e = a->row_exp[i];
    w = 0.0;
    for (std::int32_t i = 0; i <= m; ++i) w = w + std::ldexp(a->row_mass[i], a->row_exp[i] - e);
}

// The total after the forward pass: true when the backward pass is to run,
// with tot set; false when the pass ends here (the minus-infinity result of
// an end cell outside the last row's range, written with ok = 1, or a total
// that is not a usable positive finite number, with ok still 0). global_end
// is the stored total of the end cell (m, n).
inline bool soft_total(ScaledSoftArgs* a, double global_end, SoftTotal& tot) {
    if (soft_end_cell_outside(a)) return false;
    std::int32_t e = 0;
    double w = 0.0;
    if (!a->local) {
        e = a->row_exp[a->len_a];
        w = global_end;
    } else {
        soft_local_total(a, e, w);
    }
    return soft_assemble_total(a, e, w, tot);
}

// Row 0's stored values: in global mode the leading horizontal run from the
// cell (0, 0), in local mode a start mass of 1 in every column.
inline void soft_row0_linear(const ScaledSoftArgs* a, double* f0) {
    const double ea = a->extend_factor_a;
    if (!a->local) {
        f0[0] = 1.0;
        for (std::int32_t j = 1; j <= a->row0_cols; ++j) f0[j] = f0[j - 1] * ea;
    } else {
        // A band's row 0 holds only its span, all that the rows below read.
        const std::int32_t lo = a->full ? 0 : a->span_lo[0];
        const std::int32_t hi = a->full ? a->len_b : a->span_hi[0];
        for (std::int32_t j = lo; j <= hi; ++j) f0[j] = 1.0;
    }
}

// The same for the three affine states (X and Y stay as cleared).
inline void soft_row0_affine(const ScaledSoftArgs* a, double* M0, double* Y0) {
    if (!a->local) {
        M0[0] = 1.0;
        if (a->row0_cols >= 1) {
            Y0[1] = a->open_factor_a;
            for (std::int32_t j = 2; j <= a->row0_cols; ++j) Y0[j] = Y0[j - 1] * a->extend_factor_a;
        }
    } else {
        // A band's row 0 holds only its span, all that the rows below read.
        const std::int32_t lo = a->full ? 0 : a->span_lo[0];
        const std::int32_t hi = a->full ? a->len_b : a->span_hi[0];
        for (std::int32_t j = lo; j <= hi; ++j) M0[j] = 1.0;
    }
}

// Row 0's local mass, always added one value at a time from the left.
inline double soft_row0_mass(const ScaledSoftArgs* a, const double* f0) {
    double mass = 0.0;
    for (std::int32_t j = a->row_lo0[0]; j <= a->row_hi0[0]; ++j) mass = mass + f0[j];
    return mass;
}

// Forward rescale decision of row i >= 1 from its maximum v (NaN cells kept
// out by the caller's comparisons): false when v overflowed, with row_exp[i]
// written; otherwise row_exp[i] is set and `scale` is the factor the row's
// span must be multiplied by (1.0 for none). row_max[i] is written last.
inline bool soft_forward_scale(ScaledSoftArgs* a, std::int32_t i, double v, double& scale, bool& rescale) {
    v = v > 0.0 ? v : 0.0;
    if (soft_scale_unsure(v)) a->unsure = 1;
    std::int32_t* row_exp = a->row_exp;
    rescale = false;
    scale = 1.0;
    if (v > DBL_MAX) {
        row_exp[i] = row_exp[i - 1];
        return false;
    }
    if (!soft_needs_rescale(v)) {
        row_exp[i] = row_exp[i - 1];
    } else {
        const int b = soft_rescale_exponent(v);
        scale = std::ldexp(1.0, -b);
        rescale = true;
        v = v * scale;
        row_exp[i] = row_exp[i - 1] + b;
    }
    a->row_max[i] = v;
    return true;
}

// f_diag(i): weighs products of forward row i-1 with backward row i as computed.
inline SoftFactor soft_diag_factor(const ScaledSoftArgs* a, std::int32_t i, std::int32_t Eb, const SoftTotal& tot) {
    return soft_factor(tot.inv, a->row_exp[i - 1] + Eb - tot.etot);
}

// The largest weight a step's factor adds to a product of the counts (1, or
// a gap factor above 1 from a negative gap cost). Linear gaps pass 0 for the
// open factors, which they never read.
inline double soft_step_weight(double open_a, double extend_a, double open_b, double extend_b) {
    double w = 1.0;
    const double f[4] = {open_a, extend_a, open_b, extend_b};
    for (double x : f) w = x > w ? x : w;
    return w;
}

// The underflow bound's weight of one unit of a row's maxima for a pair of
// n columns: at most 32 flushed values per column, each below DBL_MIN.
inline double soft_bound_unit(std::int32_t n) { return (static_cast<double>(n + 1) * 32.0) * DBL_MIN; }

// Backward row i's term of the underflow bound U at cu per unit. The forward
// row's maximum fmax and the backward row's maximum bmax (after its rescale
// by 2^-bp; ei and ep the forward exponents of rows i and i-1) are brought to
// a common scale and weighed by f_post. The counts multiply a stored forward
// by a stored backward value at the rows' own scales and only then apply
// f_pre or f_diag (0 in row 0). Where those factors are large (the forward
// and backward masses of a row peak far apart) such a product can fall below
// the normal range, and be flushed, while it still carries posterior mass;
// each lost product is below DBL_MIN, so at most 32 of them per column weigh
// cu times the step weight w (cuw = cu * w) times the factor. The per-pair
// scaled pass and the interpair soft lanes both form U here, so a lane is ok
// exactly where that pass's bound holds.
inline double soft_bound_row(double U, double cu, double cuw, std::int32_t i, int bp, std::int32_t ei,
                             std::int32_t ep, double fmax, double bmax, double f_pre, double f_post,
                             double f_diag) {
    if (bp < 0) fmax = fmax * std::ldexp(1.0, -bp);
    if (i >= 1 && ep > ei) bmax = bmax * std::ldexp(1.0, ep - ei);
    U = (cu * (fmax + bmax)) * f_post + U;
    return cuw * (f_pre + f_diag) + U;
}

// One backward row's scale bookkeeping once its maximum bmax is known: the
// rescale exponent b' (0 for none, with `scale` the factor for the row's
// cells), the posterior factors f_pre and f_post, and the row's term of the
// underflow bound U. False when bmax overflowed or is not a number.
struct SoftBackRow {
    int bp;
    bool rescale;
    double scale;
    double f_pre;
    double f_post;
    SoftFactor pre;
};

inline bool soft_back_row(ScaledSoftArgs* a, std::int32_t i, std::int32_t Eb, double bmax,
                          const SoftTotal& tot, double cu, double& U, SoftBackRow& r) {
    if (!(bmax <= DBL_MAX)) return false;
    const std::int32_t* row_exp = a->row_exp;
    // The row's diagonal masses, each a forward cell of row i before its
    // rescale (at most its maximum v) times a backward one: their letter
    // sums stay below (n + 1) v bmax.
    const double v = i >= 1 ? soft_ldexp(a->row_max[i], row_exp[i] - row_exp[i - 1]) : 0.0;
    if (soft_scale_unsure(bmax) || soft_sum_unsure(((static_cast<double>(a->len_b) + 1.0) * v) * bmax))
        a->unsure = 1;
    r.bp = 0;
    r.rescale = soft_needs_rescale(bmax);
    r.scale = 1.0;
    if (r.rescale) {
        r.bp = soft_rescale_exponent(bmax);
        r.scale = std::ldexp(1.0, -r.bp);
        bmax = bmax * r.scale;
    }
    const std::int32_t Ebp = Eb + r.bp;
    r.pre = soft_factor(tot.inv, row_exp[i] + Eb - tot.etot);
    r.f_pre = r.pre.f;
    r.f_post = std::ldexp(tot.inv, row_exp[i] + Ebp - tot.etot);
    const double f_diag = i >= 1 ? soft_diag_factor(a, i, Eb, tot).f : 0.0;
    if (soft_sum_unsure(r.f_pre) || soft_sum_unsure(r.f_post) || soft_sum_unsure(f_diag)) a->unsure = 1;
    const double w = soft_step_weight(a->open_factor_a, a->extend_factor_a, a->open_factor_b, a->extend_factor_b);
    U = soft_bound_row(U, cu, cu * w, i, r.bp, row_exp[i], i >= 1 ? row_exp[i - 1] : 0, a->row_max[i], bmax, r.f_pre,
                       r.f_post, f_diag);
    return true;
}

// The diagonal masses D[jstart..hi] of row i summed by letter of B in column
// order into letter_acc (cleared first), then weighed into row a_i of the
// substitution counts. Callers that sum the letters as they form the masses
// clear letter_acc with soft_clear_letters and pass D = nullptr.
inline void soft_clear_letters(ScaledSoftArgs* a) {
    for (std::int32_t k = 0; k < a->alphabet_size; ++k) a->letter_acc[k] = 0.0;
}

inline void soft_add_letter_counts(ScaledSoftArgs* a, std::int32_t i, std::int32_t jstart, std::int32_t hi,
                                   const double* D, const SoftFactor& f_diag) {
    const std::int32_t K = a->alphabet_size;
    double* acc = a->letter_acc;
    if (D != nullptr) {
        soft_clear_letters(a);
        const std::uint8_t* b = a->seq_b;
        for (std::int32_t j = jstart; j <= hi; ++j) {
            const std::uint8_t c = b[j - 1];
            acc[c] = acc[c] + D[j];
        }
    }
    double* sg = a->subst_grad + static_cast<std::size_t>(a->seq_a[i - 1]) * static_cast<std::size_t>(K);
    if (f_diag.f >= DBL_MIN) {
        const double f = f_diag.f;
        for (std::int32_t k = 0; k < K; ++k) sg[k] = acc[k] * f + sg[k];
    } else {
        for (std::int32_t k = 0; k < K; ++k) sg[k] = soft_weigh(acc[k], f_diag) + sg[k];
    }
}

// The checks that close backward row i: for i >= 1 every factor in range, and
// after row 0 also the underflow bound.
inline bool soft_row_checks(std::int32_t i, const SoftBackRow& r, double f_diag, double U) {
    if (i >= 1) return soft_usable(r.f_pre) && soft_usable(r.f_post) && soft_usable(f_diag);
    return soft_usable(r.f_pre) && soft_usable(r.f_post) && U <= kSoftUnderflowBound;
}

// The running gap sums of the backward pass. Affine: horizontal steps (EA)
// and openings (OA), vertical steps (EB) and openings (OB). Linear: the
// horizontal steps in EA and the vertical steps in OB.
struct SoftGapSums {
    double EA = 0.0;
    double OA = 0.0;
    double EB = 0.0;
    double OB = 0.0;
};

// Folds backward row i's sums into the running gap sums and its diagonal
// masses into the substitution counts, then runs the row's checks. The sums
// are weighed by f_pre (products with forward row i) or f_diag (with forward
// row i-1); a local row 0 holds only start masses, so its horizontal steps
// and openings do not exist. A linear row passes its horizontal mass as ny
// and its vertical mass as ox. A sum that overflowed leaves a count that is
// not finite, which the pass refuses at its end.

inline bool soft_close_row(ScaledSoftArgs* a, std::int32_t i, const SoftBackRow& r, std::int32_t Eb,
                           const SoftTotal& tot, double U, std::int32_t jstart, std::int32_t hi, const double* D,
                           bool linear, double nx, double ox, double ny, double oy, SoftGapSums& g) {
    const bool local = a->local != 0;
    bool unsure = false;
    const bool row0_starts = local && i == 0;
    if (linear) {
        const double h = ny * a->extend_factor_a;
        if (!row0_starts) {
            unsure = soft_sum_unsure(ny) || soft_sum_unsure(h);
            g.EA = soft_weigh(h, r.pre) + g.EA;
        }
    } else {
        const double o = oy * a->open_factor_a;
        unsure = soft_sum_unsure(nx) || soft_sum_unsure(ny);
        g.EB = soft_weigh(nx, r.pre) + g.EB;
        g.EA = soft_weigh(ny, r.pre) + g.EA;
        if (!row0_starts) {
            unsure = unsure || soft_sum_unsure(oy) || soft_sum_unsure(o);
            g.OA = soft_weigh(o, r.pre) + g.OA;
        }
    }
    SoftFactor f_diag{0.0, 0.0, 0};
    if (i >= 1) {
        f_diag = soft_diag_factor(a, i, Eb, tot);
        const double v = ox * (linear ? a->extend_factor_b : a->open_factor_b);
        unsure = unsure || soft_sum_unsure(ox) || soft_sum_unsure(v);
        g.OB = soft_weigh(v, f_diag) + g.OB;
        soft_add_letter_counts(a, i, jstart, hi, D, f_diag);
    }
    if (unsure || (i == 0 && !(U <= kSoftSureBound))) a->unsure = 1;
    return soft_row_checks(i, r, f_diag.f, U);
}

// The four gap terms (negated counts: an empty sum gives -0.0), then ok,
// unless a gap term is not finite: a product overflowed on the way to it,
// and the pair's range does not fit the pass. A substitution count that is
// not finite makes their sum infinite or NaN, which fails the conservation
// of letters that every caller checks.
inline void soft_finish(ScaledSoftArgs* a, bool linear, const SoftGapSums& g) {
    if (linear) {
        a->grad_gap_open_a = 0.0;
        a->grad_gap_extend_a = -g.EA;
        a->grad_gap_open_b = 0.0;
        a->grad_gap_extend_b = -g.OB;
    } else {
        a->grad_gap_open_a = -g.OA;
        a->grad_gap_extend_a = -g.EA;
        a->grad_gap_open_b = -g.OB;
        a->grad_gap_extend_b = -g.EB;
    }
    if (!(std::fabs(g.EA) <= DBL_MAX && std::fabs(g.OA) <= DBL_MAX && std::fabs(g.EB) <= DBL_MAX &&
          std::fabs(g.OB) <= DBL_MAX))
        return;
    a->ok = 1;
}

// ------------------------------------------------ paths that both passes lose

// In local mode every cell carries a start of weight 1 in the forward pass
// and an end of weight 1 in the backward pass, each stored on its row's
// scale. Once a row's values reach far beyond 1 (local log Z / T beyond
// about 650), a state whose value is near 1 (a fresh start or end away from
// the alignments that set the row's scale) falls below the normal range and
// is lost, with every path through it. U weighs what the forward pass may
// lose in a row by the backward row's maximum, which covers the paths whose
// rest the backward pass keeps. A path that starts where the forward pass
// drops it and ends where the backward pass drops it (a second alignment,
// after rows that an earlier one lifted and before rows that a later one
// lifts) is missing from that maximum too, so U alone does not see it.
//
// SoftDeficit bounds what the backward values lack: a backward pass of its
// own, on the backward pass's scales and with its recurrences, whose sources
// are the states that the backward row's arithmetic may have dropped
// outright. A state keeps all but a fraction 2^-gamma of its paths wherever
// its value is at least theta, 2^(gamma + 3) times what its row may have
// dropped (lam = 16 DBL_MIN per state before the rescale, DBL_MIN more in
// it); such a loss, and a bound below 2^-gamma of the state it belongs to,
// moves the result by no more than 2^-gamma per state along a path (they
// continue alike from there), which gamma keeps below 2^-62 in all. Every
// smaller state is a source of what it may have dropped, and every state the
// bound computes gets as much again for the bound's own arithmetic, so that
// what the bound holds never falls below what it bounds. U then weighs the
// forward losses of a row by the backward maximum plus the bound's.
//
// Where no forward state can be dropped outright (every row below `first`)
// and where no backward state can be yet (rows whose exponents stay at or
// below tau_b, until the bound holds something), nothing is computed: local
// pairs whose log Z / T stays below about 650, and most with one alignment
// below twice that, never run it. Elsewhere it runs in blocks of
// kSoftDeficitBlock columns, only where the row below holds a bound or the
// row has a source: next to an alignment the bound is negligible and is
// dropped, so it lives in the regions far from the alignments. Its
// arithmetic is plain (every product rounded before it is added) at every
// level, and every level visits the same blocks in the same order, so its
// values depend only on the backward rows it reads.
// (kSoftDeficitBlock: kernels/soft_args.h.)

struct SoftDeficit {
    double* m_cur = nullptr;  // linear gaps: the one state
    double* m_nxt = nullptr;
    double* x_cur = nullptr;
    double* x_nxt = nullptr;
    double* y = nullptr;
    // One byte per block for the two M/X slots and for Y: whether the
    // buffer may hold a nonzero value there.
    std::uint8_t* f_cur = nullptr;
    std::uint8_t* f_nxt = nullptr;
    std::uint8_t* f_y = nullptr;
    std::int32_t blocks = 0;
    std::int32_t first = 0;  // lowest row whose forward losses need the bound; past m: none
    std::int32_t tau_b = 0;
    int gamma = 0;
    bool live = false;     // the row below holds a nonzero bound
    bool missing = false;  // the bound is needed but the record gave no rows for it
};

// gamma for an m x n pair, and the exponents up to which no state is
// dropped outright: a backward state holds at least the end weight 1, a
// forward state at least 1 (M, the start) or an opening factor times a
// start (X and Y), on the absolute scale.
struct SoftDeficitLimits {
    int gamma;
    std::int32_t tau_f;
    std::int32_t tau_b;
};

inline SoftDeficitLimits soft_deficit_limits(std::int32_t m, std::int32_t n, bool linear, double open_a,
                                             double open_b) {
    int g = 64;
    for (std::int64_t t = static_cast<std::int64_t>(m) + n + 2; t > 1; t >>= 1) ++g;
    SoftDeficitLimits lim{g, 1015 - g, 1015 - g};
    if (!linear) {
        double fmin = 1.0;
        if (open_a > 0.0 && open_a < fmin) fmin = open_a;
        if (open_b > 0.0 && open_b < fmin) fmin = open_b;
        lim.tau_f += std::ilogb(fmin);
    }
    return lim;
}

// The lowest row i in 1..m where forward row i or the row above has an
// exponent (exp(i), exp(i - 1)) above tau_f: the first whose losses need the
// bound; m + 1 where none does.
template <class Exp>
inline std::int32_t soft_deficit_first_row(std::int32_t m, std::int32_t tau_f, Exp exp) {
    for (std::int32_t i = 1; i <= m; ++i) {
        const std::int32_t e0 = exp(i - 1);
        const std::int32_t e1 = exp(i);
        if ((e1 > e0 ? e1 : e0) > tau_f) return i;
    }
    return m + 1;
}

// Sets up the bound after the forward pass (row_exp written).
inline void soft_deficit_begin(const ScaledSoftArgs* a, bool linear, SoftDeficit& d) {
    const std::int32_t m = a->len_a;
    const std::int32_t n = a->len_b;
    d = SoftDeficit{};
    d.first = m + 1;
    if (!a->local) return;
    const SoftDeficitLimits lim = soft_deficit_limits(m, n, linear, a->open_factor_a, a->open_factor_b);
    d.gamma = lim.gamma;
    d.tau_b = lim.tau_b;
    const std::int32_t* e = a->row_exp;
    d.first = soft_deficit_first_row(m, lim.tau_f, [e](std::int32_t i) { return e[i]; });
    if (d.first > m) return;
    if (a->deficit_rows[0] == nullptr) {
        d.missing = true;
        return;
    }
    // In windows (a band) the rows are windows too.
    const std::size_t bytes = soft_buffer_len(a) * sizeof(double);
    for (int k = 0; k < (linear ? 2 : 5); ++k) std::memset(a->deficit_rows[k], 0, bytes);
    d.m_cur = a->deficit_rows[0];
    d.m_nxt = a->deficit_rows[1];
    if (!linear) {
        d.x_cur = a->deficit_rows[2];
        d.x_nxt = a->deficit_rows[3];
        d.y = a->deficit_rows[4];
    }
    d.blocks = n / kSoftDeficitBlock + 1;
    auto* flags = reinterpret_cast<std::uint8_t*>(a->deficit_rows[5]);
    std::memset(flags, 0, 3 * static_cast<std::size_t>(d.blocks));
    d.f_cur = flags;
    d.f_nxt = flags + d.blocks;
    d.f_y = flags + 2 * d.blocks;
}

// Whether backward row i (exponent Eb before its rescale by 2^-bp) needs the
// bound: true also where it is needed and the record gave no rows for it.
inline bool soft_deficit_wanted(const SoftDeficit& d, std::int32_t i, std::int32_t Eb, int bp) {
    if (i < d.first) return false;
    const std::int32_t e = bp > 0 ? Eb + bp : Eb;
    return d.live || e > d.tau_b;
}

// A value of X (double, or a vector type V) from memory or a constant, and
// back; on one double they are plain loads and stores.
template <class X>
inline __attribute__((always_inline)) X soft_ld(const double* p) {
    if constexpr (std::is_same_v<X, double>) return *p;
    else return X::load(p);
}
template <class X>
inline __attribute__((always_inline)) X soft_set(double x) {
    if constexpr (std::is_same_v<X, double>) return x;
    else return X::set1(x);
}
inline __attribute__((always_inline)) void soft_st(double* p, double x) { *p = x; }
template <class X>
inline __attribute__((always_inline)) void soft_st(double* p, X x) {
    x.store(p);
}

// b below theta (a NaN too), and m ? x : y, on doubles or on vectors.
inline bool soft_below(double b, double theta) { return !(b >= theta); }
template <class X>
inline auto soft_below(X b, X theta) {
    return !ge(b, theta);
}
inline bool soft_at_most(double x, double y) { return x <= y; }
template <class X>
inline auto soft_at_most(X x, X y) {
    return le(x, y);
}
inline double soft_pick(bool m, double x, double y) { return m ? x : y; }
template <class Mask, class X>
inline X soft_pick(Mask m, X x, X y) {
    return select(m, x, y);
}

// The profile row of row i >= 1 of A (ScaledSoftArgs::profile).
inline const double* soft_profile_row(const ScaledSoftArgs* a, std::int32_t i) {
    if (a->row_offset != nullptr) return a->profile_rows[i & 1] - a->span_lo[i];
    return a->profile + static_cast<std::int64_t>(a->seq_a[i - 1]) * a->profile_stride;
}

// Banded passes run in windows (ScaledSoftArgs::row_offset): a window holds
// a row's span, every cell a recurrence over the row's neighbourhood reads,
// so the recurrences read and write exactly the values they would in rows
// that held their spans in full, and only the own columns of each row (all
// of it that can be nonzero) are kept between the passes. Row i of a window
// buffer b is b - span_lo[i]; without windows b is the whole row itself.
struct SoftWindows {
    const ScaledSoftArgs* a;
    bool on;

    explicit SoftWindows(const ScaledSoftArgs* args) : a(args), on(args->row_offset != nullptr) {}

    double* of(double* b, std::int32_t i) const { return on ? b - a->span_lo[i] : b; }
    // State t's working row of row i: rows of one parity share a buffer.
    double* work(int t, std::int32_t i) const { return a->work_rows[2 * t + (i & 1)] - a->span_lo[i]; }
    // The values a row buffer (or working row) holds for row i: its span and
    // the column after it, which the backward passes read past a last column n.
    std::int32_t end(std::int32_t i) const { return a->span_hi[i] + 1; }
    // Keeps row i's own columns of its working rows in the tables.
    void save(double* const* tables, int states, std::int32_t i) const {
        const std::int32_t lo = a->own_lo[i];
        const std::size_t bytes = static_cast<std::size_t>(a->own_hi[i] - lo + 1) * sizeof(double);
        for (int t = 0; t < states; ++t) std::memcpy(kept(tables[t], i) + lo, work(t, i) + lo, bytes);
    }
    // Row i of a table where the backward pass reads it as the row it
    // computes (its own columns and the column before them, all it reads).
    double* kept(double* table, std::int32_t i) const { return table + a->row_offset[i]; }
    // State t's window of row i where the backward pass reads it as the
    // row above the one it computes, which load fills: the working rows of
    // even rows, since the odd ones give their buffers to the backward rows.
    double* above(int t, std::int32_t i) const { return a->work_rows[2 * t] - a->span_lo[i]; }
    // Row i from the tables into its windows as the row above, zero
    // elsewhere in them.
    void load(double* const* tables, int states, std::int32_t i) const {
        const std::int32_t lo = a->own_lo[i];
        const std::int32_t hi = a->own_hi[i];
        const std::size_t bytes = static_cast<std::size_t>(hi - lo + 1) * sizeof(double);
        for (int t = 0; t < states; ++t) {
            double* w = above(t, i);
            clear_around(w, i, lo, hi);
            std::memcpy(w + lo, kept(tables[t], i) + lo, bytes);
        }
    }
    // Row i's profile over its window: its letter's factors, 0 outside
    // columns 1..n.
    void fill_profile(std::int32_t i) const {
        double* p = a->profile_rows[i & 1] - a->span_lo[i];
        const double* ex = a->exp_subst + static_cast<std::int64_t>(a->seq_a[i - 1]) * a->alphabet_size;
        const std::int32_t n = a->len_b;
        const std::int32_t hi = end(i);
        for (std::int32_t j = a->span_lo[i]; j <= hi; ++j) p[j] = j >= 1 && j <= n ? ex[a->seq_b[j - 1]] : 0.0;
    }
    // Clears row i's window of a backward row buffer outside the columns
    // lo..hi that its pass writes: the buffer still holds a row below it,
    // at another offset.
    void clear_around(double* row, std::int32_t i, std::int32_t lo, std::int32_t hi) const {
        soft_clear_outside(row, a->span_lo[i], end(i), lo, hi);
    }
    // Zeroes the first `count` row buffers whole.
    void clear_bufs(int count) const {
        for (int k = 0; k < count; ++k) std::memset(a->row_bufs[k], 0, soft_buffer_len(a) * sizeof(double));
    }
};

// The constants of one backward row of the bound.
struct SoftDeficitRow {
    const double* p1;  // the profile row of the row below, or null
    double oa, ob, ea, eb;
    double lam2, lam_end, theta, eta, scale;
    bool rescale;
    bool below;  // the row below holds a bound

    SoftDeficitRow(const ScaledSoftArgs* a, const SoftDeficit& d, std::int32_t i, const SoftBackRow& r)
        : p1(i < a->len_a ? soft_profile_row(a, i + 1) : nullptr),
          oa(a->open_factor_a),
          ob(a->open_factor_b),
          ea(a->extend_factor_a),
          eb(a->extend_factor_b),
          lam2(32.0 * DBL_MIN),
          lam_end(2.0 * DBL_MIN),
          theta(std::ldexp(16.0 * DBL_MIN * (r.bp < 0 ? std::ldexp(1.0, -r.bp) : 1.0), d.gamma + 3)),
          eta(std::ldexp(1.0, -d.gamma)),
          scale(r.scale),
          rescale(r.rescale),
          below(d.live && i < a->len_a) {}

    // Whether a bound v (before the rescale) is dropped beside the backward
    // state b (after it): end_state's test, on one double.
    bool dropped(double v, double b) const {
        if (soft_below(b, theta)) return false;
        return v * scale + lam_end <= eta * b;
    }

    // A state's final bound from its value before the rescale (b the
    // backward state after it, small whether b is below theta): the
    // rescale's own drops, then the bound is dropped where it is negligible
    // beside a state that is not small. scale is 1 without a rescale.
    template <class X, class Mask>
    X end_state(X v, X b, Mask small) const {
        v = v * soft_set<X>(scale) + soft_set<X>(lam_end);
        return soft_pick(small, v, soft_pick(soft_at_most(v, soft_set<X>(eta) * b), soft_set<X>(0.0), v));
    }
};

// Every state the bound computes gets what its backward state's arithmetic
// may have dropped (a source, where the state is small) and what its own
// may have (a floor), 2 lam in all, whether the state is small or not: an
// upper bound either way, and the end drops it beside a state that is not
// small wherever that is all it holds.
//
// A block runs in one pass from its last column to its first, with the
// horizontal carry t of Y (the carried value one column to the right, before
// its end) in hand: per column, M and X from the row below, Y's part before
// the carry and the carry itself, the openings into Y (from Y's value one
// column to the right), then every state's end. The carry takes the blocks
// of four of soft_carry_left, anchored at the block's last column, with
// every product rounded: groups of four, or of a level's W lanes (W/4 such
// blocks), then the last columns one at a time.

// The row below's part of a column: M's and X's value before the openings
// (affine; linear: the one state before the carry). v is zero, or what the
// row below gives.
template <class X>
inline X soft_deficit_below_m(const SoftDeficitRow& k, const SoftDeficit& d, std::int32_t j, X& dx) {
    const X zero = soft_set<X>(0.0);
    if (!k.below) {
        dx = zero;
        return zero;
    }
    const X dxn = soft_ld<X>(d.x_nxt + j);
    const X dd = soft_ld<X>(k.p1 + j + 1) * soft_ld<X>(d.m_nxt + j + 1);
    dx = dxn * soft_set<X>(k.eb) + dd;
    return soft_set<X>(k.ob) * dxn + dd;
}
template <class X>
inline X soft_deficit_below_linear(const SoftDeficitRow& k, const SoftDeficit& d, std::int32_t j) {
    if (!k.below) return soft_set<X>(0.0);
    return soft_ld<X>(d.m_nxt + j + 1) * soft_ld<X>(k.p1 + j + 1) + soft_ld<X>(d.m_nxt + j) * soft_set<X>(k.eb);
}

// The ends of a column's states once the carry is known: y its carried Y,
// y_right the carried Y one column to the right; stores the final bounds and
// returns their total.
template <class X>
inline X soft_deficit_close_affine(const SoftDeficitRow& k, SoftDeficit& d, const double* bm, const double* bx,
                                   const double* by, std::int32_t j, X dm, X dx, X y, X y_right) {
    const X lam2 = soft_set<X>(k.lam2);
    const X theta = soft_set<X>(k.theta);
    const X oy = soft_set<X>(k.oa) * y_right;
    const X b_m = soft_ld<X>(bm + j);
    const X b_x = soft_ld<X>(bx + j);
    const X b_y = soft_ld<X>(by + j);
    const X vm = k.end_state((oy + dm) + lam2, b_m, soft_below(b_m, theta));
    const X vx = k.end_state((oy + dx) + lam2, b_x, soft_below(b_x, theta));
    const X vy = k.end_state(y, b_y, soft_below(b_y, theta));
    soft_st(d.m_cur + j, vm);
    soft_st(d.x_cur + j, vx);
    soft_st(d.y + j, vy);
    return (vm + vx) + vy;
}
template <class X>
inline X soft_deficit_close_linear(const SoftDeficitRow& k, SoftDeficit& d, const double* cur, std::int32_t j, X v) {
    const X b = soft_ld<X>(cur + j);
    const X out = k.end_state(v, b, soft_below(b, soft_set<X>(k.theta)));
    soft_st(d.m_cur + j, out);
    return out;
}

// The row's maximum of the bound's totals, and whether one was not finite.
struct SoftDeficitTop {
    double top = 0.0;
    bool bad = false;
    void add(double v) {
        if (!(v <= DBL_MAX)) bad = true;
        if (v > top) top = v;
    }
};

// The scalar steps of a block: four columns j..j+3 as one of the carry's
// blocks, and one column; t is the carry from the right, updated to the
// column's carried value.
template <bool Linear>
inline void soft_deficit_four(const SoftDeficitRow& k, SoftDeficit& d, const double* bm, const double* bx,
                              const double* by, std::int32_t j, double& t, SoftDeficitTop& top) {
    const double e = k.ea;
    const double e2 = e * e;
    const double e3 = e * e2;
    const double e4 = e2 * e2;
    double dm[4] = {0.0, 0.0, 0.0, 0.0};
    double dx[4] = {0.0, 0.0, 0.0, 0.0};
    double x[4];
    for (int c = 0; c < 4; ++c) {  // x[0] the block's last column, as soft_carry_left counts
        if constexpr (Linear) {
            x[c] = soft_deficit_below_linear<double>(k, d, j + 3 - c) + k.lam2;
        } else {
            dm[c] = soft_deficit_below_m<double>(k, d, j + 3 - c, dx[c]);
            x[c] = dm[c] + k.lam2;
        }
    }
    const double y1 = e * x[0] + x[1];
    const double y2 = e * y1 + x[2];
    const double y3 = e * y2 + x[3];
    double y[4];
    const double right = t;
    y[0] = e * t + x[0];
    y[1] = e2 * t + y1;
    y[2] = e3 * t + y2;
    t = e4 * t + y3;
    y[3] = t;
    for (int c = 0; c < 4; ++c) {
        const std::int32_t col = j + 3 - c;
        if constexpr (Linear) {
            top.add(soft_deficit_close_linear<double>(k, d, by, col, y[c]));
        } else {
            top.add(soft_deficit_close_affine<double>(k, d, bm, bx, by, col, dm[c], dx[c], y[c],
                                                       c == 0 ? right : y[c - 1]));
        }
    }
}

template <bool Linear>
inline void soft_deficit_one(const SoftDeficitRow& k, SoftDeficit& d, const double* bm, const double* bx,
                             const double* by, std::int32_t j, double& t, SoftDeficitTop& top) {
    double dx = 0.0;
    double dm = 0.0;
    double x = 0.0;
    if constexpr (Linear) x = soft_deficit_below_linear<double>(k, d, j) + k.lam2;
    else {
        dm = soft_deficit_below_m<double>(k, d, j, dx);
        x = dm + k.lam2;
    }
    const double right = t;
    t = t * k.ea + x;
    if constexpr (Linear) top.add(soft_deficit_close_linear<double>(k, d, by, j, t));
    else top.add(soft_deficit_close_affine<double>(k, d, bm, bx, by, j, dm, dx, t, right));
}

// The scalar columns of the bound (the twins', and the levels narrower than
// four lanes): no group step of their own.
struct SoftDeficitScalarColumns {
    static constexpr int kGroup = 0;
    SoftDeficitScalarColumns() = default;
    explicit SoftDeficitScalarColumns(double) {}
    template <bool Linear>
    void group(const SoftDeficitRow&, SoftDeficit&, const double*, const double*, const double*, std::int32_t,
               double&) const {}
    void begin() const {}
    void finish(SoftDeficitTop&) const {}
    template <class F>
    bool any(std::int32_t c0, std::int32_t c1, F f) const {
        for (std::int32_t j = c0; j <= c1; ++j)
            if (f(0.0, j)) return true;
        return false;
    }
};

// One block [c0, c1] of the bound, carry t from its right; returns the carry
// at c0 after the drop there (zero where the bound has become negligible).
template <bool Linear, class Columns>
inline double soft_deficit_block(const SoftDeficitRow& k, SoftDeficit& d, const double* bm, const double* bx,
                                 const double* by, std::int32_t c0, std::int32_t c1, double t, const Columns& cols,
                                 SoftDeficitTop& top) {
    std::int32_t hi = c1;
    if constexpr (Columns::kGroup >= 4) {
        cols.begin();
        for (; hi - c0 + 1 >= Columns::kGroup; hi -= Columns::kGroup)
            cols.template group<Linear>(k, d, bm, bx, by, hi - Columns::kGroup + 1, t);
        cols.finish(top);
    }
    for (; hi - c0 + 1 >= 4; hi -= 4) soft_deficit_four<Linear>(k, d, bm, bx, by, hi - 3, t, top);
    for (; hi >= c0; --hi) soft_deficit_one<Linear>(k, d, bm, bx, by, hi, t, top);
    if (k.dropped(t, by[c0])) t = 0.0;
    return t;
}

// Row i of the bound from row i+1 (B: backward row i's states after its
// rescale; linear gaps: by alone), block by block from the right; returns
// the bound's row maximum on that row's scale (+inf where a bound was not
// finite, or where the record gave no rows for it).
template <bool Linear, class Columns>
inline double soft_deficit_row(const ScaledSoftArgs* a, SoftDeficit& d, std::int32_t i, std::int32_t Eb,
                               const SoftBackRow& r, const double* bm, const double* bx, const double* by,
                               const Columns& cols) {
    if (d.missing) return std::numeric_limits<double>::infinity();
    const SoftDeficitRow k(a, d, i, r);
    const std::int32_t lo = a->row_lo0[i];
    const std::int32_t hi = a->row_hi0[i];
    const std::int32_t n = a->len_b;
    const bool sources = (r.bp > 0 ? Eb + r.bp : Eb) > d.tau_b;
    constexpr std::int32_t S = kSoftDeficitBlock;
    // What this row's slots still hold from two rows below (M, X) and from
    // the row below (Y), where it is not written again.
    auto clear = [&](std::int32_t b) {
        const std::int32_t c0 = b * S;
        const std::int32_t c1 = c0 + S - 1 < n ? c0 + S - 1 : n;
        if (d.f_cur[b] != 0) {
            soft_clear(d.m_cur, c0, c1);
            if (!Linear) soft_clear(d.x_cur, c0, c1);
            d.f_cur[b] = 0;
        }
        if (!Linear && d.f_y[b] != 0) {
            soft_clear(d.y, c0, c1);
            d.f_y[b] = 0;
        }
    };
    const double theta = k.theta;
    auto small_in = [&](std::int32_t c0, std::int32_t c1) {
        return cols.any(c0, c1, [&](auto x, std::int32_t j) {
            using X = decltype(x);
            const X t = soft_set<X>(theta);
            auto m = soft_below(soft_ld<X>(by + j), t);
            if constexpr (!Linear) m = (m | soft_below(soft_ld<X>(bm + j), t)) | soft_below(soft_ld<X>(bx + j), t);
            if constexpr (std::is_same_v<X, double>) return m;
            else return any(m);
        });
    };
    const std::int32_t b_lo = lo / S;
    const std::int32_t b_hi = hi >= lo ? hi / S : -1;
    // In windows (a band) the slots hold row i's window and the row below's,
    // at other offsets than what they still hold: the row's window starts
    // cleared, with no block flagged, and only the band's blocks are
    // visited (a block outside it would only be cleared, and the carry into
    // the band's last block is 0 as it would be after them).
    const bool win = a->row_offset != nullptr;
    const std::int64_t oc = win ? a->span_lo[i] : 0;
    const std::int64_t on = win && i < a->len_a ? a->span_lo[i + 1] : 0;
    auto shift = [&](std::int64_t sign) {
        d.m_cur += sign * oc;
        d.m_nxt += sign * on;
        if constexpr (!Linear) {
            d.x_cur += sign * oc;
            d.x_nxt += sign * on;
            d.y += sign * oc;
        }
    };
    if (win) {
        shift(-1);
        const std::int32_t sl = a->span_lo[i];
        const std::int32_t end = a->span_hi[i] + 1;
        soft_clear(d.m_cur, sl, end);
        std::memset(d.f_cur, 0, static_cast<std::size_t>(d.blocks));
        if constexpr (!Linear) {
            soft_clear(d.x_cur, sl, end);
            soft_clear(d.y, sl, end);
            std::memset(d.f_y, 0, static_cast<std::size_t>(d.blocks));
        }
    }
    SoftDeficitTop top;
    bool live = false;
    double t = 0.0;  // the carry into the block to the left
    for (std::int32_t b = win ? b_hi : d.blocks - 1; b >= (win ? b_lo : 0); --b) {
        if (b < b_lo || b > b_hi) {
            clear(b);
            continue;
        }
        const std::int32_t c0 = b * S > lo ? b * S : lo;
        const std::int32_t c1 = b * S + S - 1 < hi ? b * S + S - 1 : hi;
        const bool from_below = k.below && (d.f_nxt[b] != 0 || (b + 1 < d.blocks && d.f_nxt[b + 1] != 0));
        if (!from_below && t == 0.0 && !(sources && small_in(c0, c1))) {
            clear(b);
            continue;
        }
        // A block computed over all its columns needs no clearing first.
        if (c0 == b * S && c1 == (b * S + S - 1 < n ? b * S + S - 1 : n)) {
            d.f_cur[b] = 0;
            if (!Linear) d.f_y[b] = 0;
        } else {
            clear(b);
        }
        SoftDeficitTop bt;
        t = soft_deficit_block<Linear>(k, d, bm, bx, by, c0, c1, t, cols, bt);
        // A block whose bounds were all dropped holds zeros and needs no
        // clearing later.
        const bool nz = bt.bad || bt.top > 0.0;
        d.f_cur[b] = nz ? 1 : 0;
        if (!Linear) d.f_y[b] = nz ? 1 : 0;
        live = live || nz;
        top.bad = top.bad || bt.bad;
        if (bt.top > top.top) top.top = bt.top;
    }
    d.live = live;
    if (win) shift(1);
    std::swap(d.m_cur, d.m_nxt);
    std::swap(d.x_cur, d.x_nxt);
    std::swap(d.f_cur, d.f_nxt);
    return top.bad ? std::numeric_limits<double>::infinity() : top.top;
}

// Row i's term of U for the bound (dmax on the backward row's final scale):
// the forward losses of the row weighed by it as soft_bound_row weighs them
// by the backward maximum, twice over for the bound's own rounding.
inline double soft_deficit_weigh(double U, double cu, std::int32_t i, std::int32_t ei, std::int32_t ep, double dmax,
                                 double f_post) {
    if (dmax == 0.0) return U;
    if (i >= 1 && ep > ei) dmax = dmax * std::ldexp(1.0, ep - ei);
    return ((2.0 * cu) * dmax) * f_post + U;
}

// Backward row i's step of the bound, where the row needs it: the bound's
// row from the row below, weighed into U.
template <bool Linear, class Columns>
inline void soft_deficit_step(const ScaledSoftArgs* a, SoftDeficit& d, std::int32_t i, std::int32_t Eb,
                              const SoftBackRow& r, double cu, double& U, const double* bm, const double* bx,
                              const double* by, const Columns& cols) {
    if (!soft_deficit_wanted(d, i, Eb, r.bp)) return;
    const std::int32_t* e = a->row_exp;
    U = soft_deficit_weigh(U, cu, i, e[i], i >= 1 ? e[i - 1] : 0,
                           soft_deficit_row<Linear>(a, d, i, Eb, r, bm, bx, by, cols), r.f_post);
}

// The guide's products (a forward value of row i times a backward value as
// computed, three states at most) are bounded by 4 fmax bmax; near the top
// of the range the forward values are taken times the power of two this
// returns (1 elsewhere), which keeps every product finite and the row's
// choice unchanged, since it scales all of its columns alike.
inline double soft_guide_scale(double fmax, double bmax) {
    if ((4.0 * fmax) * bmax <= 0x1p1000 || !(bmax <= DBL_MAX)) return 1.0;
    const int k = std::ilogb(fmax) + std::ilogb(bmax) + 3 - 1000;
    return std::ldexp(1.0, k > 1022 ? -1022 : (k < 1 ? -1 : -k));
}

// The guide's choice in a row (kernels/soft_guide_rule.h): fed the columns'
// masses from the last column down, it keeps the greatest and the first
// column within kGuideTieKeep of it. Masses that rounding took below zero
// count as zero.
struct SoftGuidePick {
    double best = 0.0;
    std::int32_t col = 0;

    void take(double q, std::int32_t j) {
        const double x = q > 0.0 ? q : 0.0;
        if (x > best) best = x;
        if (x >= best * kGuideTieKeep) col = j;
    }
    // The column, or -1 where the row's greatest mass, pj / gs times the
    // posterior factor of row i's forward values with backward values at
    // exponent Eb, is negligible against Z.
    std::int32_t column(const ScaledSoftArgs* a, std::int32_t i, std::int32_t Eb, const SoftTotal& tot,
                        double gs) const {
        const double mass = std::ldexp(best * tot.inv, a->row_exp[i] + Eb - tot.etot) / gs;
        return mass >= kGuideNegligibleRow ? col : -1;
    }
};

// Posterior guide entry of a linear row: the masses that leave the row at
// each column, cur being the backward row before its rescaling (at exponent
// Eb) and gs the scale of soft_guide_scale.
inline std::int32_t soft_guide_linear(const ScaledSoftArgs* a, std::int32_t i, std::int32_t Eb,
                                      const SoftTotal& tot, std::int32_t lo, std::int32_t hi, const double* cur,
                                      const double* fc, double ea, double gs) {
    const std::int32_t jg = lo > 0 ? lo : 0;
    if (hi < jg) return -1;
    SoftGuidePick pick;
    for (std::int32_t j = hi; j >= jg; --j) {
        const double next = j < hi ? cur[j + 1] : 0.0;
        const double f = gs == 1.0 ? fc[j] : fc[j] * gs;
        pick.take((cur[j] - ea * next) * f, j);
    }
    return pick.column(a, i, Eb, tot, gs);
}

// The same for an affine row: the cell's mass in its three states less the
// mass that continues horizontally to the next column.
inline std::int32_t soft_guide_affine(const ScaledSoftArgs* a, std::int32_t i, std::int32_t Eb,
                                      const SoftTotal& tot, std::int32_t lo, std::int32_t hi, const double* Mc,
                                      const double* Xc, const double* Yc, const double* bm, const double* bx,
                                      const double* by, double gs) {
    const std::int32_t jg = lo > 0 ? lo : 0;
    if (hi < jg) return -1;
    SoftGuidePick pick;
    for (std::int32_t j = hi; j >= jg; --j) {
        double pj = 0.0;
        if (gs == 1.0) {
            pj = (Mc[j] * bm[j] + Xc[j] * bx[j]) + Yc[j] * by[j];
            if (j < hi) pj = pj - Yc[j + 1] * by[j + 1];
        } else {
            pj = ((Mc[j] * gs) * bm[j] + (Xc[j] * gs) * bx[j]) + (Yc[j] * gs) * by[j];
            if (j < hi) pj = pj - (Yc[j + 1] * gs) * by[j + 1];
        }
        pick.take(pj, j);
    }
    return pick.column(a, i, Eb, tot, gs);
}
