// Row-segment kernels of the row-wise and guide-banded fills: one row i of
// the affine tables over columns first..last, in double precision, from row
// i - 1 and the row's column first - 1. Plain column-indexed rows; nothing is
// allocated.
//
// The columns go in chunks: first VM and VX of every column of the chunk (they
// need only row i - 1, so whole vectors, then the columns left over one at a
// time), then VY left to right, while the chunk is still in the first-level
// cache. Each cell is the scalar fill's, in its operation order: VM =
// max(M, X, Y of the diagonal) + S (local: a negative sum becomes +0, -0 and
// NaN pass), VX = best of the three vertical candidates, VY = the extension
// when strictly greater than the opening ((max(VX, VM) - open) - extend).
//
// Included inside a kernel unit's namespace after kernels/striped_common.h.

// Columns [j, j + U::kLanes) of VM and VX.
template <class U, bool Local>
ULMORA_VEC_INLINE void rowwise_cells(std::int64_t j, double* vm, double* vx, const double* pm, const double* px,
                                     const double* py, U vob, U veb, const double* prof) {
    U v = striped_best3(U::load(pm + j - 1), U::load(px + j - 1), U::load(py + j - 1)) + U::load(prof + j);
    if (Local) v = select(lt(v, U::set1(0.0)), U::set1(0.0), v);
    v.store(vm + j);
    striped_best3((U::load(pm + j) - vob) - veb, U::load(px + j) - veb, (U::load(py + j) - vob) - veb).store(vx + j);
}

template <class V, bool Local>
double rowwise_row(double* vm, double* vx, double* vy, const double* pm, const double* px, const double* py,
                   double oa, double ea, double ob, double eb, const double* prof, std::int32_t first,
                   std::int32_t last, std::int32_t chunk) {
    using One = VecScalar<double>;
    constexpr int W = V::kLanes;
    const double ninf = striped_ninf<double>();
    if (last < first) return ninf;
    // A chunk below 1 would never advance.
    const std::int64_t step = chunk < 1 ? 1 : chunk;
    const V vob = V::set1(ob), veb = V::set1(eb);
    const One sob = One::set1(ob), seb = One::set1(eb);
    for (std::int64_t c0 = first; c0 <= last; c0 += step) {
        const std::int64_t c1 = c0 + step - 1 < last ? c0 + step - 1 : std::int64_t{last};
        std::int64_t j = c0;
        for (; j + W - 1 <= c1; j += W) rowwise_cells<V, Local>(j, vm, vx, pm, px, py, vob, veb, prof);
        for (; j <= c1; ++j) rowwise_cells<One, Local>(j, vm, vx, pm, px, py, sob, seb, prof);
        double lm = vm[c0 - 1], lx = vx[c0 - 1], ly = vy[c0 - 1];
        for (j = c0; j <= c1; ++j) {
            const double op = ((lx > lm ? lx : lm) - oa) - ea;
            const double ext = ly - ea;
            ly = ext > op ? ext : op;
            vy[j] = ly;
            lm = vm[j];
            lx = vx[j];
        }
    }
    if (!Local) return ninf;
    // The row's largest cell value; a NaN one is passed over.
    double best = ninf;
    for (std::int64_t j = first; j <= last; ++j) {
        const double t = vy[j] > vx[j] ? vy[j] : vx[j];
        const double c = t > vm[j] ? t : vm[j];
        best = c > best ? c : best;
    }
    return best;
}
