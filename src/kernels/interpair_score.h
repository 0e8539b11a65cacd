// Interpair score-only kernels: up to W pairs at once, one pair per vector
// lane, returning each lane's best score and nothing else. Only rolling rows
// are kept (max_len_b + 1 lane vectors each), overwritten in place row by
// row, so a group's memory does not grow with its A lengths.
//
// Four bodies, picked by the entry from the gap model and the signs of the
// four gap values:
// - linear: one row of cell values;
// - affine, every gap value >= 0: one row of cell values max(Y, X, M) and
//   one of X; the horizontal state is carried along the row. Opening X from
//   the cell value (X included) cannot gain while the B opening is >= 0, and
//   no gap state can exceed the match it opened from, so the local best
//   runs over M alone;
// - affine, a negative extension: the same rows, the local best over the
//   cell value (a gap run may end above every match);
// - affine, a negative opening: three rows, every transition from the state
//   it names, so a gap never re-opens from itself.
//
// The horizontal state is a plain scan from column to column; a lane's
// values depend only on its own pair, whatever the other lanes hold or
// where the lane sits. Step costs enter the cells as 0 + value (a negative
// zero acts as +0); row 0 and column 0 use the raw values, as the per-pair
// score routine does. Maxima are a > b ? a : b with the operands in the
// order written, every operation rounded by itself.
//
// Rows run in pairs where no lane ends on the first of them: the second row
// follows one column behind the first, taking the first row's values in
// registers as they are made, so the two horizontal chains overlap and only
// the second row's values go to the rolling rows (the rows below read no
// others). Every cell is still computed from the same operands by the same
// operations.
//
// Included inside a kernel unit's namespace after kernels/interpair_workspace.h.

struct InterpairScoreBody {
    enum : int { Linear = 0, NonNegative = 1, NegativeExtend = 2, NegativeOpen = 3 };
};

// The class of an affine group's gap values: an open that is not >= 0
// (negative or NaN) first, then an extension that is not >= 0; -0.0 counts
// as non-negative.
template <class T>
ULMORA_VEC_INLINE std::int32_t interpair_gap_sign_class(const InterpairArgs<T>& a) {
    if (!(a.gap_open_a >= T(0)) || !(a.gap_open_b >= T(0))) return GapSignClass::NegativeOpen;
    if (!(a.gap_extend_a >= T(0)) || !(a.gap_extend_b >= T(0))) return GapSignClass::NegativeExtend;
    return GapSignClass::NonNegative;
}

// The body the entry runs for a record.
template <class T>
ULMORA_VEC_INLINE int interpair_score_body_for(const InterpairArgs<T>& a) {
    if (a.linear != 0) return InterpairScoreBody::Linear;
    switch (interpair_gap_sign_class(a)) {
        case GapSignClass::NegativeOpen: return InterpairScoreBody::NegativeOpen;
        case GapSignClass::NegativeExtend: return InterpairScoreBody::NegativeExtend;
        default: return InterpairScoreBody::NonNegative;
    }
}

// The running state of one row.
template <class V>
struct InterpairScoreRow {
    std::int32_t i;
    // Linear: h the left cell, d the diagonal. Folded affine: d the diagonal
    // cell value, y the horizontal state, v max(X, M), both of the left cell.
    V h, d, y, v;
    // Three-state affine: the diagonal and left triples.
    V dm, dx, dy, lm, lx, ly;
    V best;
    typename V::Mask active;  // local: i <= lens_a
    // Ragged local: the lanes whose B reaches the columns up to seg_end,
    // with the row's lanes, and the index of seg_end among the B lengths.
    typename V::Mask seg_active;
    std::int32_t seg_end;
    int seg;
    bool full;  // local: every lane active, so the candidate needs no mask
    V letters[8];
    typename V::value_type* profile;
    // Read in registers: lane l's profile of its row letter.
    const typename V::value_type* src[V::kLanes];
};

// Bytes of single-letter profile rows a score call may keep: the rows of a
// lane group that reads one A sequence in every lane are built once per
// letter instead of once per row.
inline constexpr std::uint64_t kLetterRowsBudget = 2u << 20;

// Whether a gathered call keeps single-letter rows: K rows of the call's
// columns within the budget (sizes in 64 bits).
template <class V>
ULMORA_VEC_INLINE bool interpair_keeps_letter_rows(const InterpairArgs<typename V::value_type>& a) {
    const std::uint64_t k = static_cast<std::uint64_t>(a.alphabet_size);
    const std::uint64_t columns = static_cast<std::uint64_t>(std::int64_t{a.max_len_b} + 1);
    const std::uint64_t row_bytes = columns * V::kLanes * sizeof(typename V::value_type);
    return a.max_len_a > a.alphabet_size && row_bytes <= kLetterRowsBudget / k;
}

template <class V, int kBody, bool kLocal, bool kRagged, int kLookup>
void interpair_score_rows(const InterpairView<V>& view) {
    using T = typename V::value_type;
    using I = typename V::Int;
    using Row = InterpairScoreRow<V>;
    constexpr int W = V::kLanes;
    constexpr bool kThree = kBody == InterpairScoreBody::NegativeOpen;
    constexpr bool kLinear = kBody == InterpairScoreBody::Linear;
    static_assert(!kRagged || kLocal, "a global lane reads its own column; only local needs the ragged body");
    const InterpairArgs<T>& a = *view.args;
    const std::int32_t ma = a.max_len_a, nb = a.max_len_b;
    const std::int64_t row = W * (std::int64_t{nb} + 1);

    const T ninf_t = -std::numeric_limits<T>::infinity();
    const V ninf = V::set1(ninf_t);
    const V zero = V::set1(T(0));
    const V oa = V::set1(T(0) + a.gap_open_a), ea = V::set1(T(0) + a.gap_extend_a);
    const V ob = V::set1(T(0) + a.gap_open_b), eb = V::set1(T(0) + a.gap_extend_b);
    const T raw_oa = a.gap_open_a, raw_ea = a.gap_extend_a, raw_ob = a.gap_open_b, raw_eb = a.gap_extend_b;
    T* const vm = a.vm;
    T* const vx = a.vx;
    T* const vy = a.vy;
    const T* const planes = view.planes->data();
    T* const profile = kLookup == SubstLookup::Gathered ? view.profile->data() : nullptr;
    [[maybe_unused]] constexpr int kPlanes = kLookup < 0 ? 0 : kLookup;
    const I lens_a = I::load(a.lens_a);
    T* const letter_rows = kLookup == SubstLookup::Gathered && !view.letter_rows->empty() &&
                                   interpair_keeps_letter_rows<V>(a)
                               ? view.letter_rows->data()
                               : nullptr;
    bool letter_built[128] = {};
    // With a profile, paired rows regroup their scores in registers a piece
    // at a time, as the cells take them: the shuffles then run beside the
    // additions and maxima, which hold the other pipes, instead of in a pass
    // of their own, and no row of scores is stored and read back. Lanes that
    // all read one A keep the single-letter rows, which need no regrouping;
    // rows that run alone, and the three-state body (a negative opening,
    // rare), regroup into memory, which keeps the code these bodies grow
    // to (and their build time) in bounds.
    const LaneProfile<T>& lane_profile = view.lane_profile;
    bool in_registers = false;
    if constexpr (kLookup == SubstLookup::Gathered && !kThree) {
        bool one_a = letter_rows != nullptr;
        for (int l = 1; l < W && one_a; ++l)
            one_a = a.lens_a[l] == a.lens_a[0] &&
                    (a.lens_a[0] <= 0 || a.seqs_a[l] == a.seqs_a[0] ||
                     std::memcmp(a.seqs_a[l], a.seqs_a[0], static_cast<std::size_t>(a.lens_a[0])) == 0);
        in_registers = lane_profile.values != nullptr && !one_a;
    }
    // Ragged local: the lanes' B lengths ascending, then one past every column.
    std::int32_t b_ends[W + 1];
    if constexpr (kRagged) {
        for (int l = 0; l < W; ++l) b_ends[l] = interpair_len_b(a, l);
        for (int l = 1; l < W; ++l)
            for (int k = l; k > 0 && b_ends[k - 1] > b_ends[k]; --k) {
                const std::int32_t t = b_ends[k];
                b_ends[k] = b_ends[k - 1];
                b_ends[k - 1] = t;
            }
        b_ends[W] = nb + 1;
    }

    // Global: the lanes whose A ends at row i take their last cell of that row.
    auto capture = [&](std::int32_t i) {
        if constexpr (!kLocal) {
            for (int l = 0; l < W; ++l) {
                if (a.lens_a[l] != i) continue;
                const std::int64_t at = W * std::int64_t{interpair_len_b(a, l)} + l;
                if constexpr (kThree) {
                    const T x = vx[at] > vm[at] ? vx[at] : vm[at];
                    a.scores[l] = vy[at] > x ? vy[at] : x;
                } else {
                    a.scores[l] = vm[at];
                }
            }
        } else {
            (void)i;
        }
    };

    // Row 0.
    for (std::int32_t j = 0; j <= nb; ++j) {
        const std::int64_t cj = W * std::int64_t{j};
        const T ramp_a = kLinear ? -(static_cast<T>(j) * raw_ea) : -(static_cast<T>(j) * raw_ea + raw_oa);
        if constexpr (kLinear) {
            (kLocal || j == 0 ? zero : V::set1(ramp_a)).store(vm + cj);
        } else if constexpr (!kThree) {
            (kLocal || j == 0 ? zero : V::set1(ramp_a)).store(vm + cj);
            ninf.store(vx + cj);
        } else {
            (kLocal || j == 0 ? zero : ninf).store(vm + cj);
            ninf.store(vx + cj);
            (kLocal || j == 0 ? ninf : V::set1(ramp_a)).store(vy + cj);
        }
    }
    capture(0);
    if (ma < 1) {
        if constexpr (kLocal) zero.store(a.scores);
        return;
    }

    V best = zero;

    // Row i from its column 0 on; `slot` picks one of the two profile rows.
    auto start_row = [&](Row& R, std::int32_t i, int slot, bool regroup_in_registers)
                         __attribute__((always_inline)) {
        R.i = i;
        if constexpr (kLookup == SubstLookup::Gathered) {
            std::int32_t letter = -1;
            if (regroup_in_registers) {
                for (int l = 0; l < W; ++l) {
                    const std::int32_t c = i <= a.lens_a[l] ? a.seqs_a[l][i - 1] : 0;
                    R.src[l] = lane_profile.values + lane_profile.slots[l * lane_profile.K + c] * lane_profile.cols;
                }
            } else if (letter_rows != nullptr) {
                letter = i <= a.lens_a[0] ? a.seqs_a[0][i - 1] : 0;
                for (int l = 1; l < W && letter >= 0; ++l)
                    if ((i <= a.lens_a[l] ? a.seqs_a[l][i - 1] : 0) != letter) letter = -1;
            }
            if (regroup_in_registers) {
                (void)slot;
            } else if (letter >= 0) {
                R.profile = letter_rows + letter * row;
                if (!letter_built[letter]) {
                    interpair_profile_row<V>(view, i, R.profile);
                    letter_built[letter] = true;
                }
            } else {
                R.profile = profile + slot * row;
                interpair_profile_row<V>(view, i, R.profile);
            }
        } else {
            (void)slot;
            (void)regroup_in_registers;
            interpair_letter_vectors<kPlanes>(a, i, R.letters);
        }
        if constexpr (kLinear) {
            R.d = V::load(vm);
            R.h = kLocal ? zero : V::set1(-(static_cast<T>(i) * raw_eb));
            R.h.store(vm);
        } else if constexpr (!kThree) {
            R.d = V::load(vm);
            R.y = ninf;
            if constexpr (kLocal) {
                zero.store(vm);
                ninf.store(vx);
                R.v = zero;
            } else {
                const V z = V::set1(-(static_cast<T>(i) * raw_eb + raw_ob));
                z.store(vm);
                z.store(vx);
                R.v = z;
            }
        } else {
            R.dm = V::load(vm);
            R.dx = V::load(vx);
            R.dy = V::load(vy);
            R.lm = kLocal ? zero : ninf;
            R.lx = kLocal ? ninf : V::set1(-(static_cast<T>(i) * raw_eb + raw_ob));
            R.ly = ninf;
            R.lm.store(vm);
            R.lx.store(vx);
            R.ly.store(vy);
        }
        if constexpr (kLocal) {
            R.active = le(I::set1(i), lens_a);
            R.seg_active = R.active;
            R.full = all(R.active);
            R.seg_end = 0;
            R.seg = 0;
            R.best = best;
        }
    };

    // A cell's values above it: read from the tables, or, for the second
    // row of a pair, handed over in registers by the first row, which then
    // keeps its values out of the tables (only the second row's are read
    // again, by the rows below; a row whose values a lane's score reads runs
    // alone). Flow::Alone loads and stores, Flow::Upper loads and hands
    // over, Flow::Lower takes over and stores.
    struct Above {
        V m, x, y;
    };
    enum Flow : int { Alone = 0, Upper = 1, Lower = 2 };

    // `given` is the cell's score where the caller regrouped it (a V), else
    // a nullptr.
    auto cell = [&](Row& R, std::int32_t j, Above& above, auto flow, auto given) __attribute__((always_inline)) {
        constexpr int kFlow = decltype(flow)::value;
        constexpr bool kLoad = kFlow != Lower;
        constexpr bool kStore = kFlow != Upper;
        const std::int64_t cj = W * std::int64_t{j};
        V s;
        if constexpr (std::is_same_v<decltype(given), V>) s = given;
        else if constexpr (kLookup == SubstLookup::Gathered) s = V::load(R.profile + cj);
        else s = select_letters<kPlanes>(planes + 3 * cj, R.letters);
        V value;
        if constexpr (kLinear) {
            const V u = kLoad ? V::load(vm + cj) : above.m;
            const V t1 = s + R.d;
            V t2 = u - eb;
            const V t3 = R.h - ea;
            t2 = max(t2, t1);
            V h = max(t3, t2);
            if constexpr (kLocal) h = max(zero, h);
            if constexpr (kStore) h.store(vm + cj);
            else above.m = h;
            R.d = u;
            R.h = h;
            value = h;
        } else if constexpr (!kThree) {
            V m = s + R.d;
            if constexpr (kLocal) m = max(zero, m);
            R.y = max(R.y - ea, (R.v - oa) - ea);
            const V cu = kLoad ? V::load(vm + cj) : above.m;
            const V x = max((kLoad ? V::load(vx + cj) : above.x) - eb, (cu - ob) - eb);
            R.v = max(x, m);
            const V c = max(R.y, R.v);
            R.d = cu;
            if constexpr (kStore) {
                c.store(vm + cj);
                x.store(vx + cj);
            } else {
                above.m = c;
                above.x = x;
            }
            value = kBody == InterpairScoreBody::NonNegative ? m : c;
        } else {
            V um, ux, uy;
            if constexpr (kLoad) {
                um = V::load(vm + cj);
                ux = V::load(vx + cj);
                uy = V::load(vy + cj);
            } else {
                um = above.m;
                ux = above.x;
                uy = above.y;
            }
            V m = max(R.dy, max(R.dx, R.dm)) + s;
            if constexpr (kLocal) m = max(zero, m);
            const V x = max((uy - ob) - eb, max(ux - eb, (um - ob) - eb));
            const V y = max(R.ly - ea, (max(R.lx, R.lm) - oa) - ea);
            if constexpr (kStore) {
                m.store(vm + cj);
                x.store(vx + cj);
                y.store(vy + cj);
            } else {
                above.m = m;
                above.x = x;
                above.y = y;
            }
            R.dm = um;
            R.dx = ux;
            R.dy = uy;
            R.lm = m;
            R.lx = x;
            R.ly = y;
            value = kLocal ? max(max(y, x), m) : zero;
        }
        if constexpr (kLocal) {
            if constexpr (kRagged) {
                // The column test (T)j + 0 <= lens_b changes only past a
                // lane's B length, so it is made once per run of columns.
                if (j > R.seg_end) {
                    while (b_ends[R.seg] < j) ++R.seg;
                    R.seg_end = b_ends[R.seg];
                    R.seg_active = R.active & le(V::set1(static_cast<T>(j)) + zero, view.lens_b_lanes);
                    R.full = all(R.seg_active);
                }
            }
            // An all-lanes mask would select the value itself.
            if (R.full) R.best = max(value, R.best);
            else R.best = max(select(kRagged ? R.seg_active : R.active, value, zero), R.best);
        } else {
            (void)value;
        }
    };

    auto finish_row = [&](const Row& R) __attribute__((always_inline)) {
        if constexpr (kLocal) best = max(R.best, best);
        capture(R.i);
    };

    // Whether some lane's A ends at row i (its score must be read before the
    // next row overwrites it).
    auto ends_at = [&](std::int32_t i) {
        if constexpr (kLocal) {
            (void)i;
            return false;
        } else {
            for (int l = 0; l < W; ++l)
                if (a.lens_a[l] == i) return true;
            return false;
        }
    };

    constexpr std::integral_constant<int, Alone> alone{};
    constexpr std::integral_constant<int, Upper> upper{};
    constexpr std::integral_constant<int, Lower> lower{};
    constexpr std::nullptr_t loaded = nullptr;
    Row r0{}, r1{};

    // Rows regrouped in registers: columns j0..j0 + C - 1 come from one
    // piece of each lane's profile row (slot index j - 1 holds column j;
    // pieces start at multiples of C, and a slot runs on to a multiple of W
    // columns, so no read passes its slot). The second row of a pair runs
    // one column behind and carries its last score into the next piece.
    // Whole pieces are unrolled, so their scores stay in registers; the
    // first piece (whose column 1 has no second-row cell) and the last,
    // short one take their columns in a loop.
    constexpr int C = kColumns<V>;
    auto whole_piece = [&](std::int32_t j0, Above& above, V& carry) __attribute__((always_inline)) {
        V p0[C], p1[C];
        load_columns(r0.src, j0 - 1, p0);
        load_columns(r1.src, j0 - 1, p1);
#pragma GCC unroll 4
        for (int c = 0; c < C; ++c) {
            Above left_above = above;
            cell(r0, j0 + c, above, upper, p0[c]);
            cell(r1, j0 + c - 1, left_above, lower, c == 0 ? carry : p1[c - 1]);
        }
        carry = p1[C - 1];
    };
    auto edge_piece = [&](std::int32_t j0, Above& above, V& carry, int count) __attribute__((always_inline)) {
        V p0[C], p1[C];
        load_columns(r0.src, j0 - 1, p0);
        load_columns(r1.src, j0 - 1, p1);
#pragma GCC unroll 1
        for (int c = 0; c < count; ++c) {
            if (j0 + c == 1) {
                cell(r0, 1, above, upper, p0[0]);
                continue;
            }
            Above left_above = above;
            cell(r0, j0 + c, above, upper, p0[c]);
            cell(r1, j0 + c - 1, left_above, lower, c == 0 ? carry : p1[c - 1]);
        }
        carry = p1[count - 1];
    };

    std::int32_t i = 1;
    while (i <= ma) {
        if (nb >= 1 && i + 1 <= ma && !ends_at(i)) {
            // `above` holds the first row's values of the column the second
            // row takes next.
            Above above;
            start_row(r0, i, 0, in_registers);
            if (in_registers) {
                start_row(r1, i + 1, 1, true);
                V carry = zero;
                edge_piece(1, above, carry, nb < C ? nb : C);
                std::int32_t j0 = 1 + C;
                for (; j0 + C - 1 <= nb; j0 += C) whole_piece(j0, above, carry);
                if (j0 <= nb) edge_piece(j0, above, carry, nb - j0 + 1);
                cell(r1, nb, above, lower, carry);
            } else {
                cell(r0, 1, above, upper, loaded);
                start_row(r1, i + 1, 1, false);
                for (std::int32_t j = 2; j <= nb; ++j) {
                    Above left_above = above;
                    cell(r0, j, above, upper, loaded);
                    cell(r1, j - 1, left_above, lower, loaded);
                }
                cell(r1, nb, above, lower, loaded);
            }
            finish_row(r0);
            finish_row(r1);
            i += 2;
        } else {
            Above unused;
            start_row(r0, i, 0, false);
            for (std::int32_t j = 1; j <= nb; ++j) cell(r0, j, unused, alone, loaded);
            finish_row(r0);
            i += 1;
        }
    }
    if constexpr (kLocal) best.store(a.scores);
}

// One score body: bind the workspace, then the rows for the call's mode and
// lookup. Global groups of uneven B lengths run the even rows: a global lane
// reads its own last column, which is all the ragged form changes there.
template <class V, int kBody, bool kRagged>
void interpair_score_body(InterpairArgs<typename V::value_type>* args) {
    InterpairView<V> view;
    bind_interpair_workspace(view, args);
    // The single-letter rows grow here, before any row or score is written.
    HugeVector<typename V::value_type>& letter_rows = interpair_workspace<typename V::value_type>().letter_rows;
    if (view.lookup == SubstLookup::Gathered && interpair_keeps_letter_rows<V>(*args)) {
        const std::uint64_t rows = static_cast<std::uint64_t>(args->alphabet_size) *
                                   static_cast<std::uint64_t>(std::int64_t{args->max_len_b} + 1) * V::kLanes;
        if (letter_rows.size() < rows) letter_rows.resize(static_cast<std::size_t>(rows));
    }
    view.letter_rows = &letter_rows;
    auto run = [&](auto local_tag) {
        constexpr bool kLocal = decltype(local_tag)::value;
        constexpr bool kR = kRagged && kLocal;
        switch (view.lookup) {
            case SubstLookup::Planes0: interpair_score_rows<V, kBody, kLocal, kR, 0>(view); break;
            case SubstLookup::Planes1: interpair_score_rows<V, kBody, kLocal, kR, 1>(view); break;
            case SubstLookup::Planes2: interpair_score_rows<V, kBody, kLocal, kR, 2>(view); break;
            case SubstLookup::Planes3: interpair_score_rows<V, kBody, kLocal, kR, 3>(view); break;
            default: interpair_score_rows<V, kBody, kLocal, kR, SubstLookup::Gathered>(view); break;
        }
    };
    if (args->mode == 1) run(std::true_type{});
    else run(std::false_type{});
}

template <class V, bool kRagged>
void interpair_score_linear(InterpairArgs<typename V::value_type>* args) {
    interpair_score_body<V, InterpairScoreBody::Linear, kRagged>(args);
}
template <class V, bool kRagged>
void interpair_score_nonneg(InterpairArgs<typename V::value_type>* args) {
    interpair_score_body<V, InterpairScoreBody::NonNegative, kRagged>(args);
}
template <class V, bool kRagged>
void interpair_score_neg_extend(InterpairArgs<typename V::value_type>* args) {
    interpair_score_body<V, InterpairScoreBody::NegativeExtend, kRagged>(args);
}
template <class V, bool kRagged>
void interpair_score_neg_open(InterpairArgs<typename V::value_type>* args) {
    interpair_score_body<V, InterpairScoreBody::NegativeOpen, kRagged>(args);
}

// The score record: the lanes, and the scores it always writes.
template <class V>
void interpair_score_check_record(const InterpairArgs<typename V::value_type>* a) {
    interpair_check_lanes<V>(a);
    assert(a->scores != nullptr);
    (void)a;
}

// The entry of the interpair_score slots: the body by gap model and sign
// class, its ragged form when the lanes carry their own B lengths.
template <class V>
void interpair_score(InterpairArgs<typename V::value_type>* args) {
    interpair_score_check_record<V>(args);
    const bool ragged = args->lens_b != nullptr;
    switch (interpair_score_body_for(*args)) {
        case InterpairScoreBody::Linear:
            if (ragged) interpair_score_linear<V, true>(args);
            else interpair_score_linear<V, false>(args);
            break;
        case InterpairScoreBody::NegativeOpen:
            if (ragged) interpair_score_neg_open<V, true>(args);
            else interpair_score_neg_open<V, false>(args);
            break;
        case InterpairScoreBody::NegativeExtend:
            if (ragged) interpair_score_neg_extend<V, true>(args);
            else interpair_score_neg_extend<V, false>(args);
            break;
        default:
            if (ragged) interpair_score_nonneg<V, true>(args);
            else interpair_score_nonneg<V, false>(args);
            break;
    }
}
