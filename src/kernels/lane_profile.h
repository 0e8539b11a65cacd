// Per-lane profiles of B, for the lane kernels of alphabets too large for
// letter bit planes: the substitution vectors of a row (lane l of column j
// is table[a_l(i) * K + b_l(j)]) without a gather per column.
//
// A vector gather is W table reads in one instruction at best, and at W
// scalar loads and inserts where the level has none; a row needs one per
// column. Instead, each lane gets, once per call, one profile of its B for
// every letter its A uses (table[c * K + b_l(j)] over j, contiguous), and a
// row takes from the W lanes' profiles of their row letters one 128-bit
// piece each and regroups them into the lane layout (load_columns), a few
// columns at a time. The build itself is the same regrouping: the rows of
// the transposed table, one per column of the lane's B, give the lane's
// profiles of kColumns<V> letters at a time. Every value is a table entry
// moved as bits, so the profile and the gather give the same vectors.
//
// Letter code 0 stands in past a lane's A length (rows) and past its B
// length (columns), as the gathered route reads it.
//
// Included inside a kernel unit's namespace after kernels/vec.h (no include
// guard: one copy, and one thread-local store, per level).

// Bytes of profile one call may keep at a level with a gather instruction:
// past them (long B, or most of a large alphabet in every lane) the
// profile's reads would come from far caches and the kernels gather instead.
// They gather too where the call reads fewer row vectors than
// kLaneProfileReads per profile value it would build (a narrow band, or
// short pairs over most of a large alphabet): there the build costs more
// than the gathers it saves. Without a gather instruction the profile is
// always built.
inline constexpr std::uint64_t kLaneProfileBudget = 4u << 20;
inline constexpr std::uint64_t kLaneProfileReads = 2;

// A profile: `slots` maps lane l and letter c (at l * K + c) to the slot
// whose `cols` values hold its columns 1..n at 0..n-1 (the rest of the slot
// repeats column values of letter code 0, never stored into a row), or to
// -1 for a letter the lane's rows do not read. `values` is null for a call
// that keeps no profile.
template <class T>
struct LaneProfile {
    T* values = nullptr;
    const std::int32_t* slots = nullptr;
    T* transposed = nullptr;  // K rows of kp values: row b holds table[c * K + b] over c
    std::int64_t cols = 0;
    std::int32_t K = 0;
    std::int32_t kp = 0;  // K rounded up to kColumns<V>
    std::int32_t n = 0;
    std::int32_t spare = 0;  // the slot after the last, written and never read
};

// The calling thread's profile storage of this level and element type: the
// values, then the transposed table, then the slot map in T cells (one
// int32 each).
template <class T>
HugeVector<T>& lane_profile_store() {
    static thread_local HugeVector<T> store;
    return store;
}

// The slot map and storage of a profile for W lanes: A of lens_a[l] letters
// at seqs_a[l], read over rows 1..rows; columns 1..n; K <= 127 letters;
// `reads` the row vectors of scores the call reads (its cells).
// Grows the store, and may raise std::bad_alloc (or std::length_error)
// while it does, before anything is written to it. At a level with a gather
// instruction a profile past the budget, or with fewer than
// kLaneProfileReads reads per lane and value, is not kept (values null).
// The values are written by fill_lane_profile.
template <class V>
__attribute__((noinline)) LaneProfile<typename V::value_type> reserve_lane_profile(
    const std::uint8_t* const* seqs_a, const std::int32_t* lens_a, std::int32_t rows, std::int32_t n, std::int32_t K,
    std::uint64_t reads) {
    using T = typename V::value_type;
    static_assert(sizeof(T) >= sizeof(std::int32_t));
    constexpr int W = V::kLanes;
    constexpr int C = kColumns<V>;
    const std::int64_t cols = (std::int64_t{n} + W - 1) / W * W;
    const std::int32_t kp = (K + C - 1) / C * C;

    // The letters each lane's rows read, numbered into slots lane by lane.
    std::int32_t map[W * 128];
    std::int32_t slot_count = 0;
    for (int l = 0; l < W; ++l) {
        std::int32_t* const lane = map + l * K;
        for (std::int32_t c = 0; c < K; ++c) lane[c] = -1;
        const std::int32_t len = lens_a[l] < rows ? lens_a[l] : rows;
        const std::uint8_t* const s = seqs_a[l];
        if (len < rows) lane[0] = 0;
        for (std::int32_t i = 0; i < len; ++i) lane[s[i]] = 0;
        for (std::int32_t c = 0; c < K; ++c)
            if (lane[c] == 0) lane[c] = slot_count++;
    }

    // Sizes in 64 bits: the values (and one slot more, which takes the
    // letters of a regrouped piece that a lane does not read), the
    // transposed table, the map.
    const std::uint64_t value_cells = static_cast<std::uint64_t>(slot_count) * static_cast<std::uint64_t>(cols);
    const std::uint64_t stored_cells = value_cells + static_cast<std::uint64_t>(cols);
    if (V::kHardwareGather && (value_cells * sizeof(T) > kLaneProfileBudget ||
                               reads * static_cast<std::uint64_t>(W) < kLaneProfileReads * value_cells))
        return {};
    const std::uint64_t table_cells = static_cast<std::uint64_t>(K) * static_cast<std::uint64_t>(kp);
    const std::uint64_t need = stored_cells + table_cells + static_cast<std::uint64_t>(W) * static_cast<std::uint64_t>(K);
    HugeVector<T>& store = lane_profile_store<T>();
    if (store.size() < need) store.resize(static_cast<std::size_t>(need));
    T* const values = store.data();
    std::int32_t* const slots = reinterpret_cast<std::int32_t*>(values + stored_cells + table_cells);
    for (std::int32_t x = 0; x < W * K; ++x) slots[x] = map[x];
    return {values, slots, values + stored_cells, cols, K, kp, n, slot_count};
}

// Writes the values of a reserved profile: B of lens_b[l] letters (n when
// lens_b is null) at seqs_b[l], table of K x K entries.
template <class V>
__attribute__((noinline)) void fill_lane_profile(const LaneProfile<typename V::value_type>& p,
                                                 const std::uint8_t* const* seqs_b, const std::int32_t* lens_b,
                                                 const typename V::value_type* table) {
    using T = typename V::value_type;
    constexpr int W = V::kLanes;
    constexpr int C = kColumns<V>;
    // Locals throughout: the stores below could alias the record's fields.
    const std::int32_t K = p.K, kp = p.kp;
    const std::int64_t cols = p.cols;
    const std::int32_t n = p.n;
    T* const values = p.values;
    T* const transposed = p.transposed;
    // Row b of the transposed table: table[c * K + b] over c, then padding
    // that load_columns reads and no slot stores.
    for (std::int32_t c = 0; c < K; ++c) {
        const T* const from = table + std::int64_t{c} * K;
        for (std::int32_t b = 0; b < K; ++b) transposed[std::int64_t{b} * kp + c] = from[b];
    }
    for (std::int32_t b = 0; b < K; ++b)
        for (std::int32_t c = K; c < kp; ++c) transposed[std::int64_t{b} * kp + c] = T(0);
    for (int l = 0; l < W; ++l) {
        // The lane's slots by chunk of C letters, and whether the lane reads
        // a letter of the chunk; a letter it does not read goes to the
        // spare slot, so the stores need no test.
        std::int32_t slot[128 + C];
        bool used[128 / C + 1];
        for (std::int32_t c0 = 0; c0 < kp; c0 += C) {
            bool u = false;
            for (int c = 0; c < C; ++c) {
                const std::int32_t at = c0 + c < K ? p.slots[l * K + c0 + c] : -1;
                u = u || at >= 0;
                slot[c0 + c] = at >= 0 ? at : p.spare;
            }
            used[c0 / C] = u;
        }
        const std::uint8_t* const b = seqs_b[l];
        const std::int32_t len = lens_b != nullptr && lens_b[l] < n ? lens_b[l] : n;
        for (std::int64_t j0 = 0; j0 < cols; j0 += W) {
            // Lane k of the regrouped vectors is column j0 + k of this lane's B.
            const T* src[W];
            for (int k = 0; k < W; ++k) src[k] = transposed + std::int64_t{j0 + k < len ? b[j0 + k] : 0} * kp;
            for (std::int32_t c0 = 0; c0 < kp; c0 += C) {
                if (!used[c0 / C]) continue;
                V piece[C];
                load_columns(src, c0, piece);
                for (int c = 0; c < C; ++c) piece[c].store(values + slot[c0 + c] * cols + j0);
            }
        }
    }
}

// Row vectors from a profile: out + W * j receives column j of the row in
// which lane l reads A letter letters[l], for columns lo..hi (1 <= lo,
// hi <= n; by default every column).
template <class V>
ULMORA_VEC_INLINE void lane_profile_row(const LaneProfile<typename V::value_type>& p, const std::int32_t* letters,
                                        typename V::value_type* out, std::int32_t lo = 1, std::int32_t hi = -1) {
    using T = typename V::value_type;
    constexpr int W = V::kLanes;
    constexpr int C = kColumns<V>;
    if (hi < 0) hi = p.n;
    const T* src[W];
    for (int l = 0; l < W; ++l) src[l] = p.values + p.slots[l * p.K + letters[l]] * p.cols;
    // Slot index j - 1 holds column j.
    std::int32_t j = lo;
    V piece[C];
    for (; j + C - 1 <= hi; j += C) {
        load_columns(src, j - 1, piece);
        T* const o = out + std::int64_t{W} * j;
        for (int c = 0; c < C; ++c) piece[c].store(o + std::int64_t{W} * c);
    }
    if (j <= hi) {
        // The slots run on to a multiple of W >= C columns past n.
        load_columns(src, j - 1, piece);
        T* const o = out + std::int64_t{W} * j;
        for (int c = 0; c <= hi - j; ++c) piece[c].store(o + std::int64_t{W} * c);
    }
}
