// Score-only kernel of a query group on 16-bit lanes (QueryScoreArgs): one
// A against W B sequences, one per lane, local mode, gap values >= 0.
//
// Every value of such a fill is an integer in a small range, so a signed
// 16-bit lane holds it exactly and a vector carries two (float) or four
// (double) times the lanes of the element type. The caller vouches that no
// value reaches the top of the range; below, the only values that saturate
// are the -32768 that stand for -inf (a gap state not yet opened), and they
// lose every maximum they enter, as -inf does. So each lane ends with the
// exact integer the element type's lanes compute, whatever order the sums
// are formed in (an open and its extension are one subtraction here).
//
// The columns past a lane's B length read a score of 0 (entry K of every
// table row). With gap values >= 0 no value there exceeds a value of the
// lane's own columns or 0, so the local best needs no column mask: it runs
// over the match states (no gap state exceeds the match it opened from), or
// over the cell values with linear gaps.
//
// The loops run down the columns of B, so a call keeps two columns of A's
// length (cell values and horizontal states), which a query of a few hundred
// letters holds in the first-level cache, and builds each column's profile
// (one vector per letter of A, Short::lookup on the lanes' codes) as it
// reaches it. Columns run in pairs, the second one row behind the first, so
// the two vertical chains overlap.
//
// Included inside a kernel unit's namespace after kernels/vec.h.

// The constant vectors both kernels read from their record's gap values: 0,
// the -inf stand-in (the lane minimum), each extension, and each open plus
// its extension (one subtraction: the values are exact integers).
template <class S>
struct QueryGapVectors {
    using E = typename S::value_type;
    S zero, ninf, ea, eb, oea, oeb;
    template <class Args>
    explicit QueryGapVectors(const Args& a)
        : zero(S::set1(0)),
          ninf(S::set1(std::numeric_limits<E>::min())),
          ea(S::set1(static_cast<E>(a.gap_extend_a))),
          eb(S::set1(static_cast<E>(a.gap_extend_b))),
          oea(S::set1(static_cast<E>(a.gap_open_a + a.gap_extend_a))),
          oeb(S::set1(static_cast<E>(a.gap_open_b + a.gap_extend_b))) {}
};

// The calling thread's store of this level (codes, columns and profile).
inline HugeVector<std::uint8_t>& query_score_store() {
    static thread_local HugeVector<std::uint8_t> store;
    return store;
}

// The thread's store, held by one kernel call and given back at its end. The
// call looks for interrupts while it works, and a signal handler run there
// may make another score-only call on this thread: that one finds no store
// and grows its own, so nothing this call points into is moved or freed.
// (HugeVector's moves are baseline code, defined out of line.)
struct HeldQueryStore {
    HugeVector<std::uint8_t> v;
    HeldQueryStore() : v(static_cast<HugeVector<std::uint8_t>&&>(query_score_store())) {}
    ~HeldQueryStore() { query_score_store() = static_cast<HugeVector<std::uint8_t>&&>(v); }
    HeldQueryStore(const HeldQueryStore&) = delete;
    HeldQueryStore& operator=(const HeldQueryStore&) = delete;
};

// Bytes rounded up to whole cache lines: each part of the store on lines of
// its own.
inline std::uint64_t query_lines(std::uint64_t bytes) { return (bytes + 63) / 64 * 64; }

template <class S, bool kLinear>
void query_score_columns(const QueryScoreArgs& a) {
    using E = typename S::value_type;
    constexpr int W = S::kLanes;
    const std::int32_t ma = a.len_a, nb = a.max_len_b, K = a.alphabet_size;

    // The distinct letters of A, numbered in order of first use; row i reads
    // the profile vector of its letter at offset[i].
    std::int32_t slot[32];
    for (int c = 0; c < 32; ++c) slot[c] = -1;
    std::int32_t letters = 0;
    for (std::int32_t i = 0; i < ma; ++i)
        if (slot[a.query[i]] < 0) slot[a.query[i]] = letters++;

    // Sizes in bytes, each part on its own cache lines: the lanes' codes
    // (column by column), the row offsets, two profile columns, and the
    // column of cell values and of horizontal states (rows 0..len_a).
    const std::uint64_t rows = static_cast<std::uint64_t>(ma) + 1;
    const std::uint64_t vec = W * sizeof(E);
    const std::uint64_t codes_bytes = query_lines((static_cast<std::uint64_t>(nb) + 1) * W);
    const std::uint64_t offset_bytes = query_lines(rows * sizeof(std::int32_t));
    const std::uint64_t profile_bytes = query_lines(static_cast<std::uint64_t>(letters) * vec);
    const std::uint64_t column_bytes = query_lines(rows * vec);
    HeldQueryStore held;
    HugeVector<std::uint8_t>& store = held.v;
    const std::uint64_t need = codes_bytes + offset_bytes + 2 * profile_bytes + 2 * column_bytes;
    if (store.size() < need) store.resize(static_cast<std::size_t>(need));
    std::uint8_t* const codes = store.data();
    std::int32_t* const offset = reinterpret_cast<std::int32_t*>(codes + codes_bytes);
    E* const prof0 = reinterpret_cast<E*>(codes + codes_bytes + offset_bytes);
    E* const prof1 = prof0 + profile_bytes / sizeof(E);
    E* const cc = prof1 + profile_bytes / sizeof(E);
    E* const cy = cc + column_bytes / sizeof(E);

    // Lane l of column j: B letter j of lane l, or K past its length.
    for (int l = 0; l < W; ++l) {
        const std::uint8_t* const b = a.seqs_b[l];
        const std::int32_t len = a.lens_b[l];
        std::uint8_t* c = codes + W + l;
        for (std::int32_t j = 0; j < len; ++j, c += W) *c = b[j];
        for (std::int32_t j = len; j < nb; ++j, c += W) *c = static_cast<std::uint8_t>(K);
    }
    for (std::int32_t i = 1; i <= ma; ++i) offset[i] = slot[a.query[i - 1]] * W;
    // Column j's score vector of every letter of A.
    auto fill_profile = [&](E* prof, std::int64_t j) {
        const std::uint8_t* const cj = codes + W * j;
        for (std::int32_t c = 0; c < K; ++c)
            if (slot[c] >= 0) S::lookup(a.subst + 32 * c, cj).store(prof + slot[c] * W);
    };

    const QueryGapVectors<S> gv(a);
    const S zero = gv.zero, ninf = gv.ninf, ea = gv.ea, eb = gv.eb, oea = gv.oea, oeb = gv.oeb;

    // Column 0: every local cell 0, no horizontal state.
    for (std::uint64_t i = 0; i < rows; ++i) {
        zero.store(cc + W * i);
        if constexpr (!kLinear) ninf.store(cy + W * i);
    }

    // One column's walk down the rows: the cell above (c, and x, the
    // vertical state) and the diagonal d are carried; the column arrays hold
    // the left column's cell values and horizontal states until each row
    // overwrites its own.
    struct Column {
        const E* p;
        S d, c, x, best;
    };
    auto start = [&](Column& C, E* prof, std::int64_t j) {
        fill_profile(prof, j);
        C.p = prof;
        C.d = zero;  // row 0 of every local column is 0
        C.c = zero;
        C.x = ninf;
        C.best = zero;
    };
    // With gap values >= 0 the horizontal state may open from the cell value
    // (a state never gains by re-opening from itself), so the column keeps
    // cell values and horizontal states only.
    auto cell = [&](Column& C, std::int64_t i) __attribute__((always_inline)) {
        const std::int64_t ci = W * i;
        const S s = S::load(C.p + offset[i]);
        const S left = S::load(cc + ci);
        if constexpr (kLinear) {
            const S h = max(max(subs(left, ea), max(subs(C.c, eb), adds(s, C.d))), zero);
            h.store(cc + ci);
            C.c = h;
            C.best = max(h, C.best);
        } else {
            const S m = max(adds(s, C.d), zero);
            const S y = max(subs(S::load(cy + ci), ea), subs(left, oea));
            C.x = max(subs(C.x, eb), subs(C.c, oeb));
            C.c = max(y, max(C.x, m));
            C.c.store(cc + ci);
            y.store(cy + ci);
            C.best = max(m, C.best);
        }
        C.d = left;
    };

    S best = zero;
    Column c0, c1;
    std::int64_t j = 1;
    std::int32_t poll = rows_until_poll(static_cast<std::int64_t>(rows) * W);
    // Columns in pairs, the second one row behind the first: it reads the
    // first column's values of the row just stored.
    while (j <= nb) {
        if (--poll <= 0) poll = rows_until_poll(static_cast<std::int64_t>(rows) * W);
        if (ma >= 1 && j + 1 <= nb) {
            start(c0, prof0, j);
            start(c1, prof1, j + 1);
            cell(c0, 1);
            for (std::int64_t i = 2; i <= ma; ++i) {
                cell(c0, i);
                cell(c1, i - 1);
            }
            cell(c1, ma);
            best = max(max(c0.best, c1.best), best);
            j += 2;
        } else {
            start(c0, prof0, j);
            for (std::int64_t i = 1; i <= ma; ++i) cell(c0, i);
            best = max(c0.best, best);
            j += 1;
        }
    }
    // A lane whose best reached the top of the range may have saturated.
    for (int l = 0; l < W; ++l) {
        const E b = best.lane(l);
        a.scores[l] = b == std::numeric_limits<E>::max() ? -1 : b;
    }
}

// The lanes of distinct pairs (PairScoreArgs): rows of A against rolling
// rows of B, each row's scores gathered two columns at a time from the pair
// table (one gather per two columns, where a gather per column would bound
// the row). A lane's own A and B codes stand past their lengths as code K,
// whose scores are 0: as in the query kernel, with gap values >= 0 no value
// there exceeds a value of the lane's own cells or 0, so the local best
// needs no mask.
template <class S, bool kLinear>
void pair_score_rows(const PairScoreArgs& a) {
    using E = typename S::value_type;
    static_assert(sizeof(E) == 2, "the pair table holds 16-bit scores");
    constexpr int W = S::kLanes;
    constexpr int H = W > 1 ? W / 2 : 1;
    const std::int32_t ma = a.max_len_a, nb = a.max_len_b, K = a.alphabet_size;
    const std::int32_t K1 = K + 1;
    // Columns in pairs (1, 2), (3, 4), ...; an odd last column pairs with a
    // column of code K.
    const std::int64_t pairs = (std::int64_t{nb} + 1) / 2;
    const std::int64_t cols = 2 * pairs + 1;
    // Lane q of the index arrays sits at position (q % 2) * H + q / 2.
    auto pos = [](int q) { return W > 1 ? (q % 2) * H + q / 2 : 0; };

    const std::uint64_t base_bytes = query_lines(static_cast<std::uint64_t>(ma) * W * sizeof(std::int32_t));
    const std::uint64_t code_bytes = query_lines(static_cast<std::uint64_t>(pairs) * W * sizeof(std::int32_t));
    const std::uint64_t row_bytes = query_lines(static_cast<std::uint64_t>(cols) * W * sizeof(E));
    HeldQueryStore held;
    HugeVector<std::uint8_t>& store = held.v;
    const std::uint64_t need = base_bytes + code_bytes + 2 * row_bytes;
    if (store.size() < need) store.resize(static_cast<std::size_t>(need));
    std::int32_t* const base = reinterpret_cast<std::int32_t*>(store.data());
    std::int32_t* const codes = reinterpret_cast<std::int32_t*>(store.data() + base_bytes);
    E* const vm = reinterpret_cast<E*>(store.data() + base_bytes + code_bytes);
    E* const vx = vm + row_bytes / sizeof(E);

    for (int q = 0; q < W; ++q) {
        const int p = pos(q);
        const std::uint8_t* const sa = a.seqs_a[q];
        const std::int32_t la = a.lens_a[q];
        for (std::int32_t i = 0; i < ma; ++i) base[std::int64_t{W} * i + p] = (i < la ? sa[i] : K) * K1 * K1;
        const std::uint8_t* const sb = a.seqs_b[q];
        const std::int32_t lb = a.lens_b[q];
        for (std::int64_t t = 0; t < pairs; ++t) {
            const std::int64_t j = 2 * t;
            const std::int32_t b1 = j < lb ? sb[j] : K, b2 = j + 1 < lb ? sb[j + 1] : K;
            codes[W * t + p] = b1 * K1 + b2;
        }
    }

    const QueryGapVectors<S> gv(a);
    const S zero = gv.zero, ninf = gv.ninf, ea = gv.ea, eb = gv.eb, oea = gv.oea, oeb = gv.oeb;
    for (std::int64_t j = 0; j < cols; ++j) {
        zero.store(vm + W * j);
        if constexpr (!kLinear) ninf.store(vx + W * j);
    }

    S best = zero;
    std::int32_t poll = rows_until_poll(cols * W);
    for (std::int32_t i = 0; i < ma; ++i) {
        if (--poll <= 0) poll = rows_until_poll(cols * W);
        const std::int32_t* const row_base = base + std::int64_t{W} * i;
        // The left cell: its value (h), or its horizontal state and max(X, M).
        S d = zero, h = zero, y = ninf, v = zero;
        auto cell = [&](S s, std::int64_t j) __attribute__((always_inline)) {
            const std::int64_t cj = W * j;
            const S u = S::load(vm + cj);
            if constexpr (kLinear) {
                h = max(max(subs(h, ea), max(subs(u, eb), adds(s, d))), zero);
                h.store(vm + cj);
                best = max(h, best);
            } else {
                const S m = max(adds(s, d), zero);
                y = max(subs(y, ea), subs(v, oea));
                const S x = max(subs(S::load(vx + cj), eb), subs(u, oeb));
                v = max(x, m);
                max(y, v).store(vm + cj);
                x.store(vx + cj);
                best = max(m, best);
            }
            d = u;
        };
        for (std::int64_t t = 0; t < pairs; ++t) {
            S s1, s2;
            S::gather_pairs(a.pair_table, row_base, codes + W * t, s1, s2);
            cell(s1, 2 * t + 1);
            cell(s2, 2 * t + 2);
        }
    }
    for (int l = 0; l < W; ++l) a.scores[l] = best.lane(l);
}

template <class S>
void pair_score(PairScoreArgs* args) {
    assert(args->alphabet_size >= 1 && args->alphabet_size <= 31);
    if (args->linear != 0) pair_score_rows<S, true>(*args);
    else pair_score_rows<S, false>(*args);
}

template <class S>
void query_score(QueryScoreArgs* args) {
    assert(args->alphabet_size >= 1 && args->alphabet_size <= 31);
    if (args->linear != 0) query_score_columns<S, true>(*args);
    else query_score_columns<S, false>(*args);
}
