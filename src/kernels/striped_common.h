// What the striped per-pair kernels share: the geometry of a striped row, the
// workspace buffers by role, buffer growth, the query profile, the lazy-F
// correction of the horizontal gap chain and the local best-cell search.
//
// Sequence B is striped over the W lanes: segment s, lane l holds column
// l * S + s + 1, with S = ceil(len_b / W) segments. Columns past len_b are
// padding, fed by -inf profile entries, and only ever feed later padding.
//
// Included inside a kernel unit's namespace after kernels/vec.h (no include
// guard: one copy per level).

// Every size and offset is 64-bit: (len_a + 1) * (S + 1) * W overflows 32 bits
// long before a pair stops fitting in memory.
template <class V>
struct StripedGeometry {
    std::int64_t S;  // segments per row
    std::int64_t R;  // elements of a row with its leading column-0 vector
    explicit StripedGeometry(std::int32_t len_b)
        : S((std::int64_t{len_b} + V::kLanes - 1) / V::kLanes), R((S + 1) * V::kLanes) {}
    // Elements of a table of len_a + 1 rows in the striped layout.
    std::uint64_t table_elements(std::int32_t len_a) const {
        return (static_cast<std::uint64_t>(len_a) + 1) * static_cast<std::uint64_t>(R);
    }
    // Offset of column j >= 1 inside a row whose segment 0 is at offset 0.
    std::int64_t segment_offset(std::int32_t j) const {
        const std::int64_t k = std::int64_t{j} - 1;
        return V::kLanes * (k % S) + k / S;
    }
};

template <class T>
ULMORA_VEC_INLINE T striped_ninf() {
    return -std::numeric_limits<T>::infinity();
}

// -((T)k * extend + open): a border gap run of k letters, one product and one sum.
template <class T>
ULMORA_VEC_INLINE T striped_border(std::int64_t k, T extend, T open) {
    return -(static_cast<T>(k) * extend + open);
}

// Workspace buffers by role. The workspace names them for the whole system;
// these are the striped kernels' uses of the three kernel scratch buffers.
template <class T>
ULMORA_VEC_INLINE HugeVector<T>& striped_open_buffer(DpWorkspace<T>& ws) {
    return ws.kernel_scratch[0];  // open candidates
}
template <class T>
ULMORA_VEC_INLINE HugeVector<T>& striped_profile_buffer(DpWorkspace<T>& ws) {
    return ws.kernel_scratch[1];
}
template <class T>
ULMORA_VEC_INLINE HugeVector<T>& striped_pad_mask_buffer(DpWorkspace<T>& ws) {
    return ws.kernel_scratch[2];  // 0 at real positions, -inf at padding
}

// Grows a buffer of the call's workspace when it holds fewer than n
// elements, looking for an interrupt while a large growth zeroes and copies
// (HugeVector's growth is baseline code, defined out of line).
template <class Buf>
ULMORA_VEC_INLINE void striped_grow(Buf& buf, std::uint64_t n) {
    if (buf.size() < n) buf.resize_with_looks(static_cast<std::size_t>(n));
}

// The query profile: for letter c, segment s, lane l, at (c * S + s) * W + l,
// subst[c * K + b(l * S + s)], or -inf at a padding position; b(t) is the
// letter of column t + 1.
template <class V, class Letter>
void striped_build_profile_of(typename V::value_type* prof, const typename V::value_type* subst,
                              std::int32_t K, Letter b, std::int32_t len_b, std::int64_t S) {
    using T = typename V::value_type;
    constexpr int W = V::kLanes;
    const T ninf = striped_ninf<T>();
    // Lanes below `full` are real in every segment, lane `full` below
    // segment `rem`, the rest is padding.
    const std::int64_t full = S > 0 ? std::int64_t{len_b} / S : 0;
    const std::int64_t rem = std::int64_t{len_b} - full * S;
    // The letters of a run of segments are looked up once for all K rows.
    constexpr std::int64_t kRun = 64;
    std::uint8_t letters[kRun * W];
    for (std::int64_t s0 = 0; s0 < S; s0 += kRun) {
        const std::int64_t s1 = s0 + kRun < S ? s0 + kRun : S;
        for (std::int64_t s = s0; s < s1; ++s) {
            const std::int64_t real = full + (s < rem ? 1 : 0);
            for (std::int64_t l = 0; l < real; ++l) letters[(s - s0) * W + l] = b(l * S + s);
        }
        if constexpr (requires { V::kTableSize; }) {
            // A level with a table lookup: W entries at once from row c
            // copied into a padded table (padding lanes look up letter 0 and
            // take -inf).
            if (K <= V::kTableSize) {
                for (std::int64_t s = s0; s < s1; ++s)
                    for (std::int64_t l = full + (s < rem ? 1 : 0); l < W; ++l) letters[(s - s0) * W + l] = 0;
                const V vninf = V::set1(ninf), li = V::lane_index();
                for (std::int64_t c = 0; c < K; ++c) {
                    T table[V::kTableSize] = {};
                    for (std::int64_t k = 0; k < K; ++k) table[k] = subst[c * K + k];
                    T* p = prof + c * S * W;
                    for (std::int64_t s = s0; s < s1; ++s) {
                        const V real = V::set1(static_cast<T>(full + (s < rem ? 1 : 0)));
                        select(lt(li, real), V::lookup(table, letters + (s - s0) * W), vninf).store(p + s * W);
                    }
                }
                continue;
            }
        }
        for (std::int64_t c = 0; c < K; ++c) {
            const T* row = subst + c * K;
            T* p = prof + c * S * W;
            for (std::int64_t s = s0; s < s1; ++s) {
                T* q = p + s * W;
                const std::uint8_t* lt = letters + (s - s0) * W;
                const std::int64_t real = full + (s < rem ? 1 : 0);
                for (std::int64_t l = 0; l < real; ++l) q[l] = row[lt[l]];
                for (std::int64_t l = real; l < W; ++l) q[l] = ninf;
            }
        }
    }
}

template <class V>
void striped_build_profile(typename V::value_type* prof, const typename V::value_type* subst,
                           std::int32_t K, const std::uint8_t* b, std::int32_t len_b, std::int64_t S) {
    striped_build_profile_of<V>(prof, subst, K, [b](std::int64_t t) { return b[t]; }, len_b, S);
}

// 0 at the real positions of a row of S segments, -inf at padding.
template <class V>
void striped_build_pad_mask(typename V::value_type* mask, std::int32_t len_b, std::int64_t S) {
    using T = typename V::value_type;
    constexpr int W = V::kLanes;
    for (std::int64_t s = 0; s < S; ++s)
        for (int l = 0; l < W; ++l)
            mask[s * W + l] = std::int64_t{l} * S + s < len_b ? T(0) : striped_ninf<T>();
}

// Calls f(offset, column) for every real column of a row, column order.
template <class V, class F>
ULMORA_VEC_INLINE void striped_for_each_column(std::int32_t len_b, std::int64_t S, F f) {
    for (int l = 0; l < V::kLanes; ++l)
        for (std::int64_t s = 0; s < S; ++s) {
            const std::int64_t j = std::int64_t{l} * S + s + 1;
            if (j > len_b) return;
            f(s * V::kLanes + l, j);
        }
}

// The state a maximum over (m, x, y) picks, as byte codes (0 when m >= x and
// m >= y, else 1 when x >= y, else 2: ties M, X, Y), from the maximum
// b = striped_best3(m, x, y) already at hand: m == b exactly when m >= x and
// m >= y, and otherwise x == b exactly when x >= y (for values without NaN;
// -0 and +0 compare equal either way).
template <class V>
ULMORA_VEC_INLINE ByteLanes<V> striped_state_code_of(V m, V x, V b) {
    using B = ByteLanes<V>;
    return select(eq(m, b), B::set1(0), select(eq(x, b), B::set1(1), B::set1(2)));
}

// Largest of three in the order M, X, Y: a later value wins only when it is
// strictly greater (the scalar fills' form). The scalar forms below repeat
// dp/viterbi.h's best3 and state3 on purpose: an inline function of the
// baseline code instantiated in an AVX unit could be merged by the linker
// into code that runs on any processor.
template <class V>
ULMORA_VEC_INLINE V striped_best3(V m, V x, V y) {
    return max(y, max(x, m));
}

template <class T>
ULMORA_VEC_INLINE T scalar_best3(T m, T x, T y) {
    const T t = x > m ? x : m;
    return y > t ? y : t;
}

template <class T>
ULMORA_VEC_INLINE std::int32_t scalar_state3(T m, T x, T y) {
    if (m >= x && m >= y) return 0;
    return x >= y ? 1 : 2;
}

// Lazy-F correction of one row's horizontal chain F (segment 0 at f_row):
// within a lane the chain is exact after the in-lane pass, but a run that
// leaves lane l at its last segment enters lane l + 1 at segment 0. Each pass
// carries such runs one lane further; W passes always suffice. A pass walks
// the segments with carry c: where F[s] < c (strict) F[s] becomes c, then
// c = F[s] - extend; it ends at the first segment where no lane has F < c.
// Only a pass that raised the last segment starts another: otherwise the
// next carry, the unchanged last segment shifted minus extend, is at most
// this pass's first carry (the body's first carry includes that term), which
// segment 0 now holds or exceeds in every lane, so the next pass would stop
// at its first segment having changed nothing.
//
// In a lane that rises, the next carry is the old carry minus extend; in a
// lane that does not, it is F[s] - extend, which the in-lane chain keeps at or
// below F[s+1]. So carrying the plain chain c - extend in every lane raises
// exactly the same lanes to exactly the same values (where F[s] >= c, F[s] -
// extend >= c - extend, and F[s+1] is not below either) and stops at the same
// segment, with one subtraction of latency per segment instead of a maximum
// and a subtraction.
// `raised(s, f, lanes)` sees each changed segment's new F (already stored)
// and the lanes that rose, for the caller's extra updates.
template <class V, class Raised>
ULMORA_VEC_INLINE void striped_lazy_f(typename V::value_type* f_row, std::int64_t S, V extend,
                                      V carry, Raised raised) {
    using T = typename V::value_type;
    constexpr int W = V::kLanes;
    for (int pass = 0; pass < W; ++pass) {
        std::int64_t s = 0;
        V f = V::load(f_row);
        typename V::Mask rising = lt(f, carry);
        while (any(rising)) {
            const V nf = select(rising, carry, f);
            nf.store(f_row + s * W);
            raised(s, nf, rising);
            if (++s == S) break;
            carry = carry - extend;
            f = V::load(f_row + s * W);
            rising = lt(f, carry);
        }
        if (s < S) return;
        carry = shift_in(V::load(f_row + (S - 1) * W), striped_ninf<T>()) - extend;
    }
}

// With exact values: the carry into each lane's segment 0 of a row of S
// segments once every run of the horizontal chain has crossed the lane
// boundaries, cin[l] = max(carry[l], cin[l-1] - S * extend), as a running
// maximum over the lanes in log2(W) shifted steps.
template <class V>
ULMORA_VEC_INLINE V striped_lane_carry(V carry, std::int64_t S, typename V::value_type extend) {
    using T = typename V::value_type;
    constexpr int W = V::kLanes;
    const T ninf = striped_ninf<T>();
    const T run = static_cast<T>(S) * extend;  // a whole lane of extensions
    if constexpr (W > 1) carry = max(carry, shift_up<1>(carry, ninf) - V::set1(run));
    if constexpr (W > 2) carry = max(carry, shift_up<2>(carry, ninf) - V::set1(T(2) * run));
    if constexpr (W > 4) carry = max(carry, shift_up<4>(carry, ninf) - V::set1(T(4) * run));
    if constexpr (W > 8) carry = max(carry, shift_up<8>(carry, ninf) - V::set1(T(8) * run));
    return carry;
}

// striped_lazy_f for a fill whose values are exact (exact_costs): the
// carry into each lane from striped_lane_carry, then one walk over the segments
// with carry cin - s * extend (each an exact product, off the chain) then
// raises the same lanes to the same values as the serial passes, and stops at
// the first segment where no lane rises (the in-lane chain keeps every later
// segment at or above the carry from there on).
template <class V, class Raised>
ULMORA_VEC_INLINE void striped_lazy_f_exact(typename V::value_type* f_row, std::int64_t S,
                                            typename V::value_type extend, V carry, Raised raised) {
    using T = typename V::value_type;
    constexpr int W = V::kLanes;
    carry = striped_lane_carry<V>(carry, S, extend);
    for (std::int64_t s = 0; s < S; ++s) {
        const V c = carry - V::set1(static_cast<T>(s) * extend);
        const V f = V::load(f_row + s * W);
        const typename V::Mask rising = lt(f, c);
        if (!any(rising)) return;
        const V nf = select(rising, c, f);
        nf.store(f_row + s * W);
        raised(s, nf, rising);
    }
}

// The in-lane pass of a row's horizontal chain over stored open candidates:
// F[s] = max(F[s-1] - extend, O[s-1]) for s = 1..S-1 from F[0] = f0 (the
// caller stores F[0]); emit(s, F[s], ext, op) gets each value with its two
// candidates ext = F[s-1] - extend and op = O[s-1]. Two segments per step:
// F[s+1] = max((F[s-1] - extend) - extend, max(O[s-1] - extend, O[s])) is the
// serial form regrouped (a maximum commutes exactly with subtracting one
// value), which leaves one maximum instead of two on the chain's path; the
// candidates handed to emit are the serial ones. Returns F[S-1].
template <class V, class Emit>
ULMORA_VEC_INLINE V striped_in_lane_pass(const typename V::value_type* open, std::int64_t S,
                                         V extend, V f0, Emit emit) {
    constexpr int W = V::kLanes;
    V f = f0;
    std::int64_t s = 1;
    for (; s + 1 < S; s += 2) {
        const V o0 = V::load(open + (s - 1) * W), o1 = V::load(open + s * W);
        const V t = f - extend;
        const V f1 = max(t, o0);
        f = max(t - extend, max(o0 - extend, o1));
        emit(s, f1, t, o0);
        emit(s + 1, f, f1 - extend, o1);
    }
    if (s < S) {
        const V o0 = V::load(open + (s - 1) * W);
        const V t = f - extend;
        f = max(t, o0);
        emit(s, f, t, o0);
    }
    return f;
}

// The end of a local alignment so far: the first cell in row-major order
// whose value is strictly greater than every earlier one; (0, 0) in state M
// with score 0 before any such cell.
template <class T>
struct StripedLocalEnd {
    T best = T(0);
    std::int32_t i = 0, j = 0, state = 0;
};

// The lanes of a row of S segments that hold real columns at segment s:
// every lane below `full`, and lane `full` below segment `rem`.
template <class V>
struct StripedRealLanes {
    using Mask = typename V::Mask;
    Mask lo, hi;
    std::int64_t rem;
    StripedRealLanes(std::int32_t len_b, std::int64_t S) {
        using T = typename V::value_type;
        const std::int64_t full = std::int64_t{len_b} / S;
        rem = std::int64_t{len_b} - full * S;
        const V li = V::lane_index();
        lo = lt(li, V::set1(static_cast<T>(full + 1)));
        hi = lt(li, V::set1(static_cast<T>(full)));
    }
    ULMORA_VEC_INLINE Mask at(std::int64_t s) const { return s < rem ? lo : hi; }
};

// Once a row's largest cell value `rmax` (per lane, over its real positions)
// is known: when it beats the best so far, the first column holding it
// (column order) becomes the end, the cell a scan in column order with strict
// improvement would end on. cell(s) gives the row's cell values at segment s
// and state(offset) the state of the cell at an offset.
template <class V, class Cell, class State>
ULMORA_VEC_INLINE void striped_row_end_of(V rmax, Cell cell, State state, const StripedRealLanes<V>& real,
                                          std::int64_t S, std::int32_t i,
                                          StripedLocalEnd<typename V::value_type>& end) {
    using T = typename V::value_type;
    using Mask = typename V::Mask;
    using Int = typename V::Int;
    constexpr int W = V::kLanes;
    const T row_best = fold_max(rmax, striped_ninf<T>());
    if (!(row_best > end.best)) return;
    // Lowest lane holding the value, then its first segment: the smallest column.
    const V target = V::set1(row_best);
    Mask found = lt(V::lane_index(), V::set1(striped_ninf<T>()));  // none
    Int first = Int::set1(0);
    for (std::int64_t s = 0; s < S; ++s) {
        const Mask hit = and_not(eq(cell(s), target) & real.at(s), found);
        if (any(hit)) {
            first = select(hit, Int::set1(static_cast<std::int32_t>(s)), first);
            found = found | hit;
            if (bits(found) & 1u) break;  // lane 0 holds the smallest columns
        }
    }
    const std::uint32_t lanes = bits(found);
    if (lanes == 0) return;  // unreachable: the row maximum is some real cell's value
    const int l = __builtin_ctz(lanes);
    const std::int64_t s = first.lane(l);
    end.best = row_best;
    end.i = i;
    end.j = static_cast<std::int32_t>(std::int64_t{l} * S + s + 1);
    end.state = state(s * W + l);
}

// After row i is final: the row's cell values max(VM, VX, VY) over its real
// columns. When the row's largest beats the best so far, the first column
// holding it (column order) becomes the end: the same cell a scan in column
// order with strict improvement would end on.
// With the row's largest cell value per lane already at hand (rmax).
template <class V>
void striped_local_row_end_of(V rmax, const typename V::value_type* vm, const typename V::value_type* vx,
                              const typename V::value_type* vy, const StripedRealLanes<V>& real, std::int64_t S,
                              std::int32_t i, StripedLocalEnd<typename V::value_type>& end) {
    constexpr int W = V::kLanes;
    auto cell = [&](std::int64_t s) {
        return striped_best3(V::load(vm + s * W), V::load(vx + s * W), V::load(vy + s * W));
    };
    striped_row_end_of<V>(rmax, cell, [&](std::int64_t off) { return scalar_state3(vm[off], vx[off], vy[off]); },
                          real, S, i, end);
}

template <class V>
void striped_local_row_end(const typename V::value_type* vm, const typename V::value_type* vx,
                           const typename V::value_type* vy, std::int32_t len_b, std::int64_t S,
                           std::int32_t i, StripedLocalEnd<typename V::value_type>& end) {
    constexpr int W = V::kLanes;
    const StripedRealLanes<V> real(len_b, S);
    const V vninf = V::set1(striped_ninf<typename V::value_type>());
    V rmax = vninf;
    for (std::int64_t s = 0; s < S; ++s)
        rmax = max(select(real.at(s), striped_best3(V::load(vm + s * W), V::load(vx + s * W), V::load(vy + s * W)),
                          vninf),
                   rmax);
    striped_local_row_end_of<V>(rmax, vm, vx, vy, real, S, i, end);
}
