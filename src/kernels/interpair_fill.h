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

// The rows of one fill, with the lookup of the call fixed at compile time
// (kLookup: SubstLookup::Planes0..Planes3 or Gathered).
template <class V, bool kAffine, bool kLocal, int kFill, int kLookup>
void interpair_rows(const InterpairView<V>& view) {
    using T = typename V::value_type;
    using I = typename V::Int;
    using Mask = typename V::Mask;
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
    T* const profile = kLookup == SubstLookup::Gathered ? view.profile->data() : nullptr;
    constexpr int kPlanes = kLookup < 0 ? 0 : kLookup;

    V best = zero, end_i = zero, end_j = zero;
    I lens_a = I::set1(0);
    if constexpr (kLocal) lens_a = I::load(a.lens_a);
    V letters[8];

    for (std::int32_t i = 1; i <= ma; ++i) {
        std::int32_t lo = 1, hi = nb;
        if constexpr (kBanded) {
            lo = a.row_lo[i];
            hi = a.row_hi[i];
        }
        if (hi < lo) continue;
        if constexpr (kLookup == SubstLookup::Gathered) interpair_gather_row<V>(a, i, profile);
        else interpair_letter_vectors<kPlanes>(a, i, letters);

        const std::int64_t r = i * row;
        const std::int64_t u = r - row;
        V band_lo = zero, band_hi = zero;
        if constexpr (kBanded) {
            band_lo = V::from_int(I::load(a.band_lo + std::int64_t{i} * W));
            band_hi = V::from_int(I::load(a.band_hi + std::int64_t{i} * W));
        }
        // Left values: column 0 as the border wrote it, or -inf when the
        // row's range starts further right.
        V lm = ninf, lx = ninf, ly = ninf;
        if (lo == 1) {
            lm = V::load(vm + r);
            if constexpr (kAffine) {
                lx = V::load(vx + r);
                ly = V::load(vy + r);
            }
        }
        const std::int64_t d0 = u + W * (std::int64_t{lo} - 1);
        V dm = V::load(vm + d0), dx = ninf, dy = ninf;
        if constexpr (kAffine) {
            dx = V::load(vx + d0);
            dy = V::load(vy + d0);
        }
        V col = V::set1(static_cast<T>(lo)) + zero;
        V row_best = ninf, row_col = zero;
        for (std::int32_t j = lo; j <= hi; ++j) {
            const std::int64_t cj = W * std::int64_t{j};
            V s;
            if constexpr (kLookup == SubstLookup::Gathered) s = V::load(profile + cj);
            else s = select_letters<kPlanes>(planes + 3 * cj, letters);
            V cell = zero;
            if constexpr (kAffine) {
                const V um = V::load(vm + u + cj), ux = V::load(vx + u + cj), uy = V::load(vy + u + cj);
                V nm = max(dy, max(dx, dm)) + s;
                if constexpr (kLocal) nm = max(zero, nm);
                V nx = max((uy - ob) - eb, max(ux - eb, (um - ob) - eb));
                V ny = max(ly - ea, (max(lx, lm) - oa) - ea);
                if constexpr (kBanded) {
                    const Mask inside = ge(col, band_lo) & le(col, band_hi);
                    nm = select(inside, nm, ninf);
                    nx = select(inside, nx, ninf);
                    ny = select(inside, ny, ninf);
                }
                nm.store(vm + r + cj);
                nx.store(vx + r + cj);
                ny.store(vy + r + cj);
                dm = um;
                dx = ux;
                dy = uy;
                lm = nm;
                lx = nx;
                ly = ny;
                if constexpr (kLocal) cell = max(max(ny, nx), nm);
            } else {
                const V uh = V::load(vm + u + cj);
                V h = max(lm - ea, max(uh - eb, dm + s));
                if constexpr (kLocal) h = max(zero, h);
                if constexpr (kBanded) h = select(ge(col, band_lo) & le(col, band_hi), h, ninf);
                h.store(vm + r + cj);
                dm = uh;
                lm = h;
                cell = h;
            }
            if constexpr (kLocal) {
                Mask take = gt(cell, row_best);
                if constexpr (kRagged) take = take & le(col, view.lens_b_lanes);
                row_best = select(take, cell, row_best);
                row_col = select(take, col, row_col);
            }
            col = col + one;
        }
        if constexpr (kLocal) {
            const Mask take = lt(best, row_best) & le(I::set1(i), lens_a);
            best = select(take, row_best, best);
            end_i = select(take, V::set1(static_cast<T>(i)) + zero, end_i);
            end_j = select(take, row_col, end_j);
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
            default: interpair_rows<V, kAffine, kLocal, kFill, SubstLookup::Gathered>(view); break;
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

// The record's preconditions that a debug build can see: an alphabet, lane
// lengths inside the group's maxima, tables and outputs where the call writes.
template <class V>
void interpair_check_record(const InterpairArgs<typename V::value_type>* a) {
#ifndef NDEBUG
    assert(a->alphabet_size >= 1);
    assert(a->max_len_a >= 0 && a->max_len_b >= 0);
    assert(a->vm != nullptr);
    assert(a->linear != 0 || (a->vx != nullptr && a->vy != nullptr));
    assert(a->mode != 1 || (a->scores != nullptr && a->end_i != nullptr && a->end_j != nullptr));
    for (int l = 0; l < V::kLanes; ++l) {
        assert(a->lens_a[l] >= 0 && a->lens_a[l] <= a->max_len_a);
        assert(a->lens_b == nullptr || (a->lens_b[l] >= 0 && a->lens_b[l] <= a->max_len_b));
    }
#else
    (void)a;
#endif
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
