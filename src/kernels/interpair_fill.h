// Interpair Viterbi fills: up to W pairs at once, one pair per vector lane,
// keeping each lane's full score tables (linear: VM only; affine: VM, VX,
// VY) for a per-lane traceback. Lane l of cell (i, j) is element
// W * (i * (max_len_b + 1) + j) + l of each table.
//
// A lane computes exactly the scalar per-pair fill's recurrence, whatever
// the costs: no value crosses lanes, so there is no lazy-F correction and no
// exact-cost shortcut to lose. Every lane runs the same rows and columns;
// its own lengths act through masks only (letter code 0 past them), and a
// cell reads only cells above and to its left, so each lane's rectangle
// holds the values of its pair aligned alone. The operation order is the
// scalar fills' (dp/viterbi.cpp): diagonal max(M, X, Y) + S, openings
// (v - open) - extend, maxima that keep the earlier candidate unless a later
// one is strictly greater, the raw gap values in the recurrences and the
// borders alike.
//
// Three fills, each linear and affine: plain (any global group, local groups
// of one B length), ragged-local (local groups of uneven B lengths, whose
// best cell is limited to each lane's own columns) and banded (a column band
// per row and lane, every value outside it negative infinity).
//
// Included inside a kernel unit's namespace after kernels/interpair_workspace.h.

struct InterpairFill {
    enum : int { Plain = 0, RaggedLocal = 1, Banded = 2 };
};

template <class T>
ULMORA_VEC_INLINE T interpair_ninf() {
    return -std::numeric_limits<T>::infinity();
}

// Row 0 and column 0. Linear global: the gap ramps -((T)k * extend) in VM;
// affine global: -((T)k * extend + open) in VY along row 0 and VX down column
// 0, negative infinity in the other border cells; local: +0.0 in VM, VX and
// VY negative infinity. A banded fill keeps each lane's global ramps to its
// band's reach (col0_rows, row0_cols) and puts negative infinity beyond.
template <class V, bool kAffine, bool kLocal, bool kBanded>
void interpair_border(const InterpairArgs<typename V::value_type>& a) {
    using T = typename V::value_type;
    using I = typename V::Int;
    constexpr int W = V::kLanes;
    const std::int32_t ma = a.max_len_a, nb = a.max_len_b;
    const std::int64_t row = W * (std::int64_t{nb} + 1);
    const V ninf = V::set1(interpair_ninf<T>());
    const V zero = V::set1(T(0));
    V row0_reach = zero, col0_reach = zero;
    if constexpr (kBanded && !kLocal) {
        row0_reach = V::from_int(I::load(a.row0_cols));
        col0_reach = V::from_int(I::load(a.col0_rows));
    }
    // The ramp value in the lanes whose reach covers step k, -inf elsewhere.
    auto reach = [&](V value, std::int64_t k, V lanes_reach) {
        if constexpr (kBanded && !kLocal) return select(le(V::set1(static_cast<T>(k)), lanes_reach), value, ninf);
        else return value;
    };
    T* vm = a.vm;
    if constexpr (!kAffine) {
        const T ea = a.gap_extend_a, eb = a.gap_extend_b;
        zero.store(vm);
        for (std::int32_t j = 1; j <= nb; ++j) {
            const V v = kLocal ? zero : reach(V::set1(-(static_cast<T>(j) * ea)), j, row0_reach);
            v.store(vm + W * std::int64_t{j});
        }
        for (std::int32_t i = 1; i <= ma; ++i) {
            const V v = kLocal ? zero : reach(V::set1(-(static_cast<T>(i) * eb)), i, col0_reach);
            v.store(vm + i * row);
        }
    } else {
        T* vx = a.vx;
        T* vy = a.vy;
        const T oa = a.gap_open_a, ea = a.gap_extend_a, ob = a.gap_open_b, eb = a.gap_extend_b;
        for (std::int32_t j = 0; j <= nb; ++j) {
            const std::int64_t off = W * std::int64_t{j};
            V m = ninf, y = ninf;
            if (kLocal) m = zero;
            else if (j == 0) m = zero;
            else y = reach(V::set1(-(static_cast<T>(j) * ea + oa)), j, row0_reach);
            m.store(vm + off);
            ninf.store(vx + off);
            y.store(vy + off);
        }
        for (std::int32_t i = 1; i <= ma; ++i) {
            const std::int64_t off = i * row;
            const V x = kLocal ? ninf : reach(V::set1(-(static_cast<T>(i) * eb + ob)), i, col0_reach);
            (kLocal ? zero : ninf).store(vm + off);
            x.store(vx + off);
            ninf.store(vy + off);
        }
    }
}

// The running state of one row: its left values (the cell just computed, or
// column 0), its diagonal values (the row above, one column back), its
// substitution source and, in local mode, its best cell so far.
template <class V>
struct InterpairRow {
    std::int32_t i;
    std::int64_t r, u;  // offsets of this row and the row above
    V lm, lx, ly;
    V dm, dx, dy;
    V band_lo, band_hi;
    V col;
    V row_best, row_col;
    V letters[8];
    typename V::value_type* profile;
    typename V::Int gather_row;
};

// The rows of one fill, with the lookup of the call fixed at compile time
// (kLookup: SubstLookup::Planes0..Planes3, Gathered or kLookupCellGather).
//
// Along a row the horizontal chain Y(i, j) = max(Y(i, j - 1) - e, ...) is a
// dependency of one subtraction and one maximum per column. The plain and
// ragged fills therefore run two rows at once, the second one column behind
// the first (its cells read the first row's cells of this and the previous
// column, already stored), so the two chains overlap; every cell is still
// computed by the same operations from the same operands. The banded fill,
// whose rows have ranges of their own, runs one row at a time.
template <class V, bool kAffine, bool kLocal, int kFill, int kLookup>
void interpair_rows(const InterpairView<V>& view) {
    using T = typename V::value_type;
    using I = typename V::Int;
    using Mask = typename V::Mask;
    using Row = InterpairRow<V>;
    constexpr int W = V::kLanes;
    constexpr bool kBanded = kFill == InterpairFill::Banded;
    constexpr bool kRagged = kFill == InterpairFill::RaggedLocal;
    static_assert(!kRagged || kLocal, "the ragged fill is local only");
    const InterpairArgs<T>& a = *view.args;
    const std::int32_t ma = a.max_len_a, nb = a.max_len_b;
    const std::int64_t row = W * (std::int64_t{nb} + 1);

    interpair_border<V, kAffine, kLocal, kBanded>(a);

    const V ninf = V::set1(interpair_ninf<T>());
    const V zero = V::set1(T(0));
    const V one = V::set1(T(1));
    const V oa = V::set1(a.gap_open_a), ea = V::set1(a.gap_extend_a);
    const V ob = V::set1(a.gap_open_b), eb = V::set1(a.gap_extend_b);
    T* const vm = a.vm;
    T* const vx = a.vx;
    T* const vy = a.vy;
    const T* const planes = view.planes->data();
    // kLookupCellGather: the call keeps no profile, and each cell gathers
    // its own scores from the column's B codes.
    constexpr bool kCellGather = kLookup == kLookupCellGather;
    static_assert(!kCellGather || V::kHardwareGather);
    T* const profile = kLookup < 0 ? view.profile->data() : nullptr;
    [[maybe_unused]] const std::int32_t* const codes = kCellGather ? interpair_codes(profile, nb, W) : nullptr;
    [[maybe_unused]] constexpr int kPlanes = kLookup < 0 ? 0 : kLookup;

    V best = zero, end_i = zero, end_j = zero;
    I lens_a = I::set1(0);
    if constexpr (kLocal) lens_a = I::load(a.lens_a);

    // Row i over columns lo..hi; `slot` picks one of the two profile rows.
    auto start_row = [&](Row& R, std::int32_t i, std::int32_t lo, std::int32_t hi, int slot) __attribute__((always_inline)) {
        R.i = i;
        R.r = i * row;
        R.u = R.r - row;
        if constexpr (kCellGather) {
            (void)slot;
            R.gather_row = interpair_gather_row<V>(a, i);
        } else if constexpr (kLookup == SubstLookup::Gathered) {
            R.profile = profile + slot * row;
            interpair_profile_row<V>(view, i, R.profile, lo, hi);
        } else {
            (void)slot;
            interpair_letter_vectors<kPlanes>(a, i, R.letters);
        }
        (void)hi;
        if constexpr (kBanded) {
            R.band_lo = V::from_int(I::load(a.band_lo + std::int64_t{i} * W));
            R.band_hi = V::from_int(I::load(a.band_hi + std::int64_t{i} * W));
        }
        // Left values: column 0 as the border wrote it, or -inf when the
        // row's range starts further right.
        R.lm = R.lx = R.ly = ninf;
        if (lo == 1) {
            R.lm = V::load(vm + R.r);
            if constexpr (kAffine) {
                R.lx = V::load(vx + R.r);
                R.ly = V::load(vy + R.r);
            }
        }
        const std::int64_t d0 = R.u + W * (std::int64_t{lo} - 1);
        R.dm = V::load(vm + d0);
        R.dx = R.dy = ninf;
        if constexpr (kAffine) {
            R.dx = V::load(vx + d0);
            R.dy = V::load(vy + d0);
        }
        R.col = V::set1(static_cast<T>(lo)) + zero;
        R.row_best = ninf;
        R.row_col = zero;
    };

    auto cell = [&](Row& R, std::int32_t j) __attribute__((always_inline)) {
        const std::int64_t cj = W * std::int64_t{j};
        V s;
        if constexpr (kCellGather) s = gather(a.subst, R.gather_row + I::load(codes + cj));
        else if constexpr (kLookup == SubstLookup::Gathered) s = V::load(R.profile + cj);
        else s = select_letters<kPlanes>(planes + 3 * cj, R.letters);
        V value = zero;
        if constexpr (kAffine) {
            const V um = V::load(vm + R.u + cj), ux = V::load(vx + R.u + cj), uy = V::load(vy + R.u + cj);
            V nm = max(R.dy, max(R.dx, R.dm)) + s;
            if constexpr (kLocal) nm = max(zero, nm);
            V nx = max((uy - ob) - eb, max(ux - eb, (um - ob) - eb));
            V ny = max(R.ly - ea, (max(R.lx, R.lm) - oa) - ea);
            if constexpr (kBanded) {
                const Mask inside = ge(R.col, R.band_lo) & le(R.col, R.band_hi);
                nm = select(inside, nm, ninf);
                nx = select(inside, nx, ninf);
                ny = select(inside, ny, ninf);
            }
            nm.store(vm + R.r + cj);
            nx.store(vx + R.r + cj);
            ny.store(vy + R.r + cj);
            R.dm = um;
            R.dx = ux;
            R.dy = uy;
            R.lm = nm;
            R.lx = nx;
            R.ly = ny;
            if constexpr (kLocal) value = max(max(ny, nx), nm);
        } else {
            const V uh = V::load(vm + R.u + cj);
            V h = max(R.lm - ea, max(uh - eb, R.dm + s));
            if constexpr (kLocal) h = max(zero, h);
            if constexpr (kBanded) h = select(ge(R.col, R.band_lo) & le(R.col, R.band_hi), h, ninf);
            h.store(vm + R.r + cj);
            R.dm = uh;
            R.lm = h;
            value = h;
        }
        if constexpr (kLocal) {
            Mask take = gt(value, R.row_best);
            if constexpr (kRagged) take = take & le(R.col, view.lens_b_lanes);
            R.row_best = select(take, value, R.row_best);
            R.row_col = select(take, R.col, R.row_col);
        }
        R.col = R.col + one;
    };

    // After row i: a lane takes the row's best when it is strictly greater
    // than its best so far and the row lies within the lane's A length.
    auto finish_row = [&](const Row& R) __attribute__((always_inline)) {
        if constexpr (kLocal) {
            const Mask take = lt(best, R.row_best) & le(I::set1(R.i), lens_a);
            best = select(take, R.row_best, best);
            end_i = select(take, V::set1(static_cast<T>(R.i)) + zero, end_i);
            end_j = select(take, R.row_col, end_j);
        } else {
            (void)R;
        }
    };

    Row r0, r1;
    if constexpr (kBanded) {
        for (std::int32_t i = 1; i <= ma; ++i) {
            const std::int32_t lo = a.row_lo[i], hi = a.row_hi[i];
            if (hi < lo) continue;
            start_row(r0, i, lo, hi, 0);
            for (std::int32_t j = lo; j <= hi; ++j) cell(r0, j);
            finish_row(r0);
        }
    } else if (nb >= 1) {
        std::int32_t i = 1;
        for (; i + 1 <= ma; i += 2) {
            start_row(r0, i, 1, nb, 0);
            cell(r0, 1);
            start_row(r1, i + 1, 1, nb, 1);
            for (std::int32_t j = 2; j <= nb; ++j) {
                cell(r0, j);
                cell(r1, j - 1);
            }
            cell(r1, nb);
            finish_row(r0);
            finish_row(r1);
        }
        if (i <= ma) {
            start_row(r0, i, 1, nb, 0);
            for (std::int32_t j = 1; j <= nb; ++j) cell(r0, j);
            finish_row(r0);
        }
    }
    if constexpr (kLocal) {
        T b[W], ei[W], ej[W];
        best.store(b);
        end_i.store(ei);
        end_j.store(ej);
        for (int l = 0; l < W; ++l) {
            a.scores[l] = b[l];
            a.end_i[l] = static_cast<std::int32_t>(ei[l]);
            a.end_j[l] = static_cast<std::int32_t>(ej[l]);
        }
    }
}

// One fill body: bind the workspace, then the rows for the call's mode and lookup.
template <class V, bool kAffine, int kFill>
void interpair_fill_body(InterpairArgs<typename V::value_type>* args) {
    InterpairView<V> view;
    bind_interpair_workspace(view, args);
    const bool local = args->mode == 1;
    auto run = [&](auto local_tag) {
        constexpr bool kLocal = decltype(local_tag)::value;
        switch (view.lookup) {
            case SubstLookup::Planes0: interpair_rows<V, kAffine, kLocal, kFill, 0>(view); break;
            case SubstLookup::Planes1: interpair_rows<V, kAffine, kLocal, kFill, 1>(view); break;
            case SubstLookup::Planes2: interpair_rows<V, kAffine, kLocal, kFill, 2>(view); break;
            case SubstLookup::Planes3: interpair_rows<V, kAffine, kLocal, kFill, 3>(view); break;
            default:
                if constexpr (V::kHardwareGather) {
                    if (view.lane_profile.values == nullptr) {
                        interpair_rows<V, kAffine, kLocal, kFill, kLookupCellGather>(view);
                        break;
                    }
                }
                interpair_rows<V, kAffine, kLocal, kFill, SubstLookup::Gathered>(view);
                break;
        }
    };
    if constexpr (kFill == InterpairFill::RaggedLocal) {
        run(std::true_type{});
    } else {
        if (local) run(std::true_type{});
        else run(std::false_type{});
    }
}

template <class V>
void interpair_fill_plain_linear(InterpairArgs<typename V::value_type>* args) {
    interpair_fill_body<V, false, InterpairFill::Plain>(args);
}
template <class V>
void interpair_fill_plain_affine(InterpairArgs<typename V::value_type>* args) {
    interpair_fill_body<V, true, InterpairFill::Plain>(args);
}
template <class V>
void interpair_fill_ragged_local_linear(InterpairArgs<typename V::value_type>* args) {
    interpair_fill_body<V, false, InterpairFill::RaggedLocal>(args);
}
template <class V>
void interpair_fill_ragged_local_affine(InterpairArgs<typename V::value_type>* args) {
    interpair_fill_body<V, true, InterpairFill::RaggedLocal>(args);
}
template <class V>
void interpair_fill_banded_linear(InterpairArgs<typename V::value_type>* args) {
    interpair_fill_body<V, false, InterpairFill::Banded>(args);
}
template <class V>
void interpair_fill_banded_affine(InterpairArgs<typename V::value_type>* args) {
    interpair_fill_body<V, true, InterpairFill::Banded>(args);
}

// The fill's record: the lanes, and in local mode the outputs it writes.
template <class V>
void interpair_check_record(const InterpairArgs<typename V::value_type>* a) {
    interpair_check_lanes<V>(a);
    assert(a->mode != 1 || (a->scores != nullptr && a->end_i != nullptr && a->end_j != nullptr));
    (void)a;
}

// The entry of the interpair_fill slots. A band wins; uneven B lengths in
// local mode take the ragged-local fill; everything else the plain fill
// (a global caller reads each lane's own end cell, so uneven B lengths need
// nothing more there).
template <class V>
void interpair_fill(InterpairArgs<typename V::value_type>* args) {
    interpair_check_record<V>(args);
    const bool linear = args->linear != 0;
    if (args->band_lo != nullptr) {
        if (linear) interpair_fill_banded_linear<V>(args);
        else interpair_fill_banded_affine<V>(args);
    } else if (args->lens_b != nullptr && args->mode == 1) {
        if (linear) interpair_fill_ragged_local_linear<V>(args);
        else interpair_fill_ragged_local_affine<V>(args);
    } else {
        if (linear) interpair_fill_plain_linear<V>(args);
        else interpair_fill_plain_affine<V>(args);
    }
}
