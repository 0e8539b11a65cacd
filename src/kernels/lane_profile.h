// Per-lane profiles of B, for the lane kernels of alphabets too large for
// letter bit planes: the substitution vectors of a row (lane l of column j
// is table[a_l(i) * K + b_l(j)]) without a gather per column.
//
// Where the level has no gather instruction a vector gather costs W scalar
// loads and inserts, and a row needs one per column. Instead, each lane gets, once per call, one profile of its B
// for every letter its A uses (table[c * K + b_l(j)] over j, contiguous), and
// a row is assembled W columns at a time: the W lanes' profiles of their row
// letters are loaded as W vectors along j and transposed into the lane
// layout (one vector per column). The build reads each of those values once
// per call, where the gathers read them once per row, and every value is a
// table entry moved as bits, so both routes give the same vectors. (At AVX2
// and AVX-512 the gather instruction measured faster on short pairs than the
// build and the transposes, so the kernels keep it there.)
//
// Letter code 0 stands in past a lane's A length (rows) and past its B
// length (columns), as the gathered route read it.
//
// Included inside a kernel unit's namespace after kernels/vec.h (no include
// guard: one copy, and one thread-local store, per level).

// A built profile: `slots` maps lane l and letter c (at l * K + c) to the
// slot whose `cols` values hold its columns 1..n at 0..n-1 (the rest of the
// slot repeats column values of letter code 0, never stored into a row).
template <class T>
struct LaneProfile {
    const T* values = nullptr;
    const std::int32_t* slots = nullptr;
    std::int64_t cols = 0;
    std::int32_t K = 0;
    std::int32_t n = 0;
};

// The calling thread's profile storage of this level and element type (the
// slot map sits after the values, as int32).
template <class T>
HugeVector<T>& lane_profile_store() {
    static thread_local HugeVector<T> store;
    return store;
}

// Builds the profile of W lanes: A of lens_a[l] letters at seqs_a[l], read
// over rows 1..rows, B of lens_b[l] letters (max_len_b when lens_b is null)
// at seqs_b[l], columns 1..n; table of K x K entries, K <= 127 (the largest
// alphabet). May raise std::bad_alloc (or std::length_error) while the store
// grows, before anything is written to it.
//
// Slot of lane l and letter c: value j = table[c * K + b_l(j + 1)], scalar
// on purpose: the compiler must not turn the loops into vector gathers, the
// cost the profile exists to avoid.
template <class V>
__attribute__((noinline, optimize("no-tree-vectorize"))) LaneProfile<typename V::value_type> build_lane_profile(
    const std::uint8_t* const* seqs_a, const std::int32_t* lens_a, std::int32_t rows,
    const std::uint8_t* const* seqs_b, const std::int32_t* lens_b, std::int32_t n, const typename V::value_type* table,
    std::int32_t K) {
    using T = typename V::value_type;
    static_assert(sizeof(T) >= sizeof(std::int32_t));
    constexpr int W = V::kLanes;
    const std::int64_t cols = (std::int64_t{n} + W - 1) / W * W;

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

    // Sizes in 64 bits: the values, then the map in T cells (one int32 each).
    HugeVector<T>& store = lane_profile_store<T>();
    const std::uint64_t value_cells = static_cast<std::uint64_t>(slot_count) * static_cast<std::uint64_t>(cols);
    const std::uint64_t need = value_cells + static_cast<std::uint64_t>(W) * static_cast<std::uint64_t>(K);
    if (store.size() < need) store.resize(static_cast<std::size_t>(need));
    T* const values = store.data();
    std::int32_t* const slots = reinterpret_cast<std::int32_t*>(values + value_cells);
    for (std::int32_t x = 0; x < W * K; ++x) slots[x] = map[x];

    std::int32_t lens[W];
    for (int l = 0; l < W; ++l) lens[l] = lens_b != nullptr && lens_b[l] < n ? lens_b[l] : n;
    for (std::int32_t c = 0; c < K; ++c) {
        const T* const row = table + std::int64_t{c} * K;
        for (int l = 0; l < W; ++l) {
            const std::int32_t slot = map[l * K + c];
            if (slot < 0) continue;
            T* const dst = values + slot * cols;
            const std::uint8_t* const b = seqs_b[l];
            const std::int32_t len = lens[l];
            for (std::int32_t j = 0; j < len; ++j) dst[j] = row[b[j]];
            for (std::int64_t k = len; k < cols; ++k) dst[k] = row[0];
        }
    }
    return {values, slots, cols, K, n};
}

// Row vectors from a profile: out + W * j receives column j (1..n) of the
// row in which lane l reads A letter letters[l].
template <class V>
ULMORA_VEC_INLINE void lane_profile_row(const LaneProfile<typename V::value_type>& p, const std::int32_t* letters,
                                        typename V::value_type* out) {
    using T = typename V::value_type;
    constexpr int W = V::kLanes;
    const T* src[W];
    for (int l = 0; l < W; ++l) src[l] = p.values + p.slots[l * p.K + letters[l]] * p.cols;
    const std::int32_t n = p.n;
    std::int32_t j0 = 0;
    V blk[W];
    for (; j0 + W <= n; j0 += W) {
        for (int l = 0; l < W; ++l) blk[l] = V::load(src[l] + j0);
        transpose(blk);
        T* const o = out + std::int64_t{W} * (j0 + 1);
        for (int k = 0; k < W; ++k) blk[k].store(o + std::int64_t{W} * k);
    }
    if (j0 < n) {
        for (int l = 0; l < W; ++l) blk[l] = V::load(src[l] + j0);
        transpose(blk);
        T* const o = out + std::int64_t{W} * (j0 + 1);
        for (int k = 0; k < n - j0; ++k) blk[k].store(o + std::int64_t{W} * k);
    }
}
