// What every interpair kernel (one pair per vector lane) shares: the calling
// thread's workspace of this level and element type, the per-call view of
// it, the binding step that every body runs first, and the per-row
// substitution source.
//
// Substitution scores: gathering W table entries per cell would dominate the
// column loop, so the binding encodes every B column once per call as bit
// planes of its W letters (lane l all-ones where bit k of lane l's letter is
// set), and each row builds up to eight letter vectors from its W A letters;
// a cell then picks each lane's score with at most three levels of lane
// selections. Alphabets of more than eight letters make one row of scores
// per row instead, from per-lane profiles of B made once per call
// (kernels/lane_profile.h): a few shuffles per column where a gather costs
// W table reads. Past the profile budget the levels that have a gather
// instruction gather each column instead. Every route yields the stored
// value subst[a * K + b] itself, so the choice never changes a result.
//
// Included inside a kernel unit's namespace after kernels/vec.h and
// kernels/lane_profile.h (no include guard: one copy per level, so each level
// has its own thread-local workspace).

// Lane vectors of the level, W values of T each, 64-byte aligned storage.
// Growth and release are HugeVector's, which is baseline code defined out of
// line, so nothing built for this unit's level can be merged into it.
template <class T>
struct InterpairWorkspace {
    HugeVector<T> planes;   // 3 lane vectors per column 0..max_len_b
    // Gathered lookup only, 3 lane vectors per column: two rows of scores
    // (the fills run rows in pairs), then, where the call keeps no profile,
    // the B letter codes of each column as W int32 (letter 0 past a lane's B
    // length) for the gathers.
    HugeVector<T> profile;
    // Score-only calls, gathered lookup: profile rows of single A letters,
    // K rows of max_len_b + 1 lane vectors, kept for rows in which every
    // lane reads the same A letter (one query against many targets).
    HugeVector<T> letter_rows;
};

// The calling thread's workspace of this level and element type: empty until
// its first use on the thread, which registers its release at thread exit.
template <class T>
InterpairWorkspace<T>& interpair_workspace() {
    static thread_local InterpairWorkspace<T> ws;
    return ws;
}

template <class V>
struct InterpairView {
    InterpairArgs<typename V::value_type>* args;
    std::int32_t lookup;
    HugeVector<typename V::value_type>* planes;
    HugeVector<typename V::value_type>* profile;
    HugeVector<typename V::value_type>* letter_rows = nullptr;  // score-only calls
    LaneProfile<typename V::value_type> lane_profile;           // gathered lookup; values null: gather
    V lens_b_lanes;  // lane l: (T) lens_b[l]; all 0 when lens_b is null
};

// The level's own copy of the lookup choice (a baseline inline function
// instantiated here could be merged into code that runs on any processor).
ULMORA_VEC_INLINE std::int32_t interpair_lookup_for(std::int32_t k) {
    if (k < 2) return SubstLookup::Planes0;
    if (k == 2) return SubstLookup::Planes1;
    if (k < 5) return SubstLookup::Planes2;
    if (k > 8) return SubstLookup::Gathered;
    return SubstLookup::Planes3;
}

// The fills' form of the gathered lookup in a call that keeps no profile:
// each cell gathers its own scores from the column's B codes (a row of
// scores stored first and read back would cost a store and a load more per
// cell). Only at the levels with a gather instruction.
inline constexpr std::int32_t kLookupCellGather = -2;

// Lane l's B length: lens_b[l], or max_len_b when every lane has that many.
// What every interpair kernel record must hold, as far as a debug build can
// see: an alphabet, lane lengths inside the group's maxima, the tables.
template <class V>
void interpair_check_lanes(const InterpairArgs<typename V::value_type>* a) {
#ifndef NDEBUG
    assert(a->alphabet_size >= 1);
    assert(a->max_len_a >= 0 && a->max_len_b >= 0);
    assert(a->vm != nullptr);
    assert(a->linear != 0 || (a->vx != nullptr && a->vy != nullptr));
    for (int l = 0; l < V::kLanes; ++l) {
        assert(a->lens_a[l] >= 0 && a->lens_a[l] <= a->max_len_a);
        assert(a->lens_b == nullptr || (a->lens_b[l] >= 0 && a->lens_b[l] <= a->max_len_b));
    }
#else
    (void)a;
#endif
}

template <class T>
ULMORA_VEC_INLINE std::int32_t interpair_len_b(const InterpairArgs<T>& a, int l) {
    return a.lens_b != nullptr ? a.lens_b[l] : a.max_len_b;
}

// Where the gathered lookup keeps the B letter codes: after the profile
// rows, W int32 per column (a lane vector of T holds at least that many bytes).
template <class T>
ULMORA_VEC_INLINE std::int32_t* interpair_codes(T* profile, std::int32_t max_len_b, int W) {
    static_assert(sizeof(T) >= sizeof(std::int32_t));
    T* base = profile + 2 * static_cast<std::int64_t>(W) * (std::int64_t{max_len_b} + 1);
    return reinterpret_cast<std::int32_t*>(base);
}

// Binds the thread's workspace to the call and writes the column bit planes,
// or for the gathered lookup the lanes' profiles of B (or, past their
// budget, the B codes to gather from).
// The only step of an interpair kernel that can fail: a workspace that cannot
// grow raises std::bad_alloc (or std::length_error) before any table or
// output is written, and the kernel call passes it on to its caller.
template <class V>
__attribute__((noinline)) void bind_interpair_workspace(InterpairView<V>& view,
                                                        InterpairArgs<typename V::value_type>* args) {
    using T = typename V::value_type;
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    constexpr int W = V::kLanes;
    view.args = args;
    InterpairWorkspace<T>& ws = interpair_workspace<T>();
    view.planes = &ws.planes;
    view.profile = &ws.profile;
    view.lens_b_lanes = V::set1(T(0));
    const std::int32_t lookup = interpair_lookup_for(args->alphabet_size);
    view.lookup = lookup;
    // The lanes' sequences are asked for all at once, so that their cache
    // misses overlap instead of following one another lane by lane.
    for (int l = 0; l < W; ++l) {
        __builtin_prefetch(args->seqs_a[l]);
        __builtin_prefetch(args->seqs_a[l] + 64);
        __builtin_prefetch(args->seqs_b[l]);
        __builtin_prefetch(args->seqs_b[l] + 64);
    }

    // Sizes in 64 bits: 3 * (max_len_b + 1) lane vectors.
    const std::uint64_t columns = static_cast<std::uint64_t>(std::int64_t{args->max_len_b} + 1);
    const std::uint64_t column_vectors = columns * static_cast<std::uint64_t>(W);
    if (lookup == SubstLookup::Gathered && ws.profile.size() < 3 * column_vectors)
        ws.profile.resize(static_cast<std::size_t>(3 * column_vectors));
    if (ws.planes.size() < 3 * column_vectors) ws.planes.resize(static_cast<std::size_t>(3 * column_vectors));
    if (lookup == SubstLookup::Gathered) {
        // The cells the call computes: a banded call only its rows' ranges.
        std::uint64_t reads = static_cast<std::uint64_t>(args->max_len_a) * static_cast<std::uint64_t>(args->max_len_b);
        if (args->band_lo != nullptr) {
            reads = 0;
            for (std::int32_t i = 1; i <= args->max_len_a; ++i)
                if (args->row_hi[i] >= args->row_lo[i])
                    reads += static_cast<std::uint64_t>(args->row_hi[i] - args->row_lo[i] + 1);
        }
        view.lane_profile = reserve_lane_profile<V>(args->seqs_a, args->lens_a, args->max_len_a, args->max_len_b,
                                                    args->alphabet_size, reads);
    }

    if (args->max_len_b > 0 && lookup > 0) {
        // Lane by lane, with the lane's sequence and length in locals (the
        // plane stores could alias the record's arrays otherwise), each
        // plane lane written as its integer bits.
        const std::int32_t nb = args->max_len_b;
        T* const planes = ws.planes.data();
        for (int l = 0; l < W; ++l) {
            const std::uint8_t* const b = args->seqs_b[l];
            const std::int32_t len = interpair_len_b(*args, l);
            const std::int32_t n = len < nb ? len : nb;
            T* const p = planes + l;
            for (std::int32_t j = 1; j <= nb; ++j) {
                const Bits code = j <= n ? b[j - 1] : 0;
                T* const q = p + 3 * W * std::int64_t{j};
                for (std::int32_t k = 0; k < lookup; ++k) {
                    const Bits bits = Bits{0} - ((code >> k) & Bits{1});
                    __builtin_memcpy(q + k * W, &bits, sizeof bits);
                }
            }
        }
    }
    if (lookup == SubstLookup::Gathered && view.lane_profile.values == nullptr) {
        const std::int32_t nb = args->max_len_b;
        std::int32_t* const codes = interpair_codes(ws.profile.data(), nb, W);
        for (int l = 0; l < W; ++l) {
            const std::int32_t n = interpair_len_b(*args, l);
            const std::uint8_t* const b = args->seqs_b[l];
            for (std::int32_t j = 1; j <= nb; ++j) codes[W * std::int64_t{j} + l] = j <= n ? b[j - 1] : 0;
        }
    } else if (lookup == SubstLookup::Gathered) {
        fill_lane_profile<V>(view.lane_profile, args->seqs_b, args->lens_b, args->subst);
    }
    if (args->lens_b != nullptr) {
        T t[W];
        for (int l = 0; l < W; ++l) t[l] = static_cast<T>(args->lens_b[l]);
        view.lens_b_lanes = V::load(t);
    }
}

// Letter vectors of row i: lane l of letters[c] = r_l[c] for c < K, r_l[0]
// beyond, where r_l is the subst row of lane l's A letter (letter code 0 in
// rows past the lane's A length). Only the 2^P vectors the lookup reads.
template <int P, class V>
ULMORA_VEC_INLINE void interpair_letter_vectors(const InterpairArgs<typename V::value_type>& a, std::int32_t i,
                                                V* letters) {
    using T = typename V::value_type;
    constexpr int W = V::kLanes;
    constexpr int kCount = 1 << P;
    alignas(64) T buf[kCount * W];
    const std::int32_t K = a.alphabet_size;
    for (int l = 0; l < W; ++l) {
        const std::int64_t code = i <= a.lens_a[l] ? a.seqs_a[l][i - 1] : 0;
        const T* r = a.subst + code * K;
        for (int c = 0; c < kCount; ++c) buf[c * W + l] = c < K ? r[c] : r[0];
    }
    for (int c = 0; c < kCount; ++c) letters[c] = V::load(buf + c * W);
}

// The gather offsets of row i at the levels that gather: lane l is the
// start of the subst row of lane l's A letter (letter code 0 past its A
// length); adding a column's B codes (interpair_codes) gives the indices of
// that column's scores.
template <class V>
ULMORA_VEC_INLINE typename V::Int interpair_gather_row(const InterpairArgs<typename V::value_type>& a,
                                                       std::int32_t i) {
    constexpr int W = V::kLanes;
    std::int32_t offsets[W];
    for (int l = 0; l < W; ++l) offsets[l] = (i <= a.lens_a[l] ? a.seqs_a[l][i - 1] : 0) * a.alphabet_size;
    return V::Int::load(offsets);
}

// The profile row of row i, columns lo..hi (by default 1..max_len_b): lane
// l of vector j is r_l[b_l(j)], where r_l is the subst row of lane l's A
// letter (letter code 0 in rows past the lane's A length, B letter code 0
// past its B length).
template <class V>
ULMORA_VEC_INLINE void interpair_profile_row(const InterpairView<V>& view, std::int32_t i,
                                             typename V::value_type* out, std::int32_t lo = 1,
                                             std::int32_t hi = -1) {
    using I = typename V::Int;
    constexpr int W = V::kLanes;
    const InterpairArgs<typename V::value_type>& a = *view.args;
    if (hi < 0) hi = a.max_len_b;
    std::int32_t letters[W];
    for (int l = 0; l < W; ++l) letters[l] = i <= a.lens_a[l] ? a.seqs_a[l][i - 1] : 0;
    if (view.lane_profile.values != nullptr) {
        lane_profile_row<V>(view.lane_profile, letters, out, lo, hi);
        return;
    }
    // No profile: one gather per column from the lanes' row offsets plus
    // the column's codes.
    const std::int32_t* const codes = interpair_codes(view.profile->data(), a.max_len_b, W);
    std::int32_t offsets[W];
    for (int l = 0; l < W; ++l) offsets[l] = letters[l] * a.alphabet_size;
    const I row = I::load(offsets);
    for (std::int32_t j = lo; j <= hi; ++j) {
        const std::int64_t cj = W * std::int64_t{j};
        gather(a.subst, row + I::load(codes + cj)).store(out + cj);
    }
}
