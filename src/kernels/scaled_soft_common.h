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
// <cfloat>, <cmath>, <cstring>, <limits>, <xmmintrin.h> and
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
        for (std::int32_t j = 0; j <= a->len_b; ++j) f0[j] = 1.0;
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
        for (std::int32_t j = 0; j <= a->len_b; ++j) M0[j] = 1.0;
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

// Posterior guide entry of a linear row: the first column where the most mass
// leaves the row, cur being the backward row before its rescaling and gs the
// scale of soft_guide_scale.
inline std::int32_t soft_guide_linear(std::int32_t lo, std::int32_t hi, const double* cur, const double* fc,
                                      double ea, double gs) {
    const std::int32_t jg = lo > 0 ? lo : 0;
    std::int32_t best = lo;
    if (hi >= jg) {
        double bv = -1.0;
        for (std::int32_t j = jg; j <= hi; ++j) {
            const double next = j < hi ? cur[j + 1] : 0.0;
            const double f = gs == 1.0 ? fc[j] : fc[j] * gs;
            const double pj = (cur[j] - ea * next) * f;
            if (pj > bv) {
                bv = pj;
                best = j;
            }
        }
    }
    return best;
}

// The same for an affine row: the cell's mass in its three states less the
// mass that continues horizontally to the next column.
inline std::int32_t soft_guide_affine(std::int32_t lo, std::int32_t hi, const double* Mc, const double* Xc,
                                      const double* Yc, const double* bm, const double* bx, const double* by,
                                      double gs) {
    const std::int32_t jg = lo > 0 ? lo : 0;
    std::int32_t best = lo;
    if (hi >= jg) {
        double bv = -1.0;
        for (std::int32_t j = jg; j <= hi; ++j) {
            double pj = 0.0;
            if (gs == 1.0) {
                pj = (Mc[j] * bm[j] + Xc[j] * bx[j]) + Yc[j] * by[j];
                if (j < hi) pj = pj - Yc[j + 1] * by[j + 1];
            } else {
                pj = ((Mc[j] * gs) * bm[j] + (Xc[j] * gs) * bx[j]) + (Yc[j] * gs) * by[j];
                if (j < hi) pj = pj - (Yc[j + 1] * gs) * by[j + 1];
            }
            if (pj > bv) {
                bv = pj;
                best = j;
            }
        }
    }
    return best;
}
