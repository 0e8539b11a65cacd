// A scalar stand-in for the interpair fill kernels, for the pass tests: it
// fills every lane of the record's tables in the interpair layout (element
// W*(i*(max_len_b+1)+j)+l) by running the per-pair scalar recurrence of that
// lane's pair, lane after lane, honouring the record's fields: lens_a and
// lens_b (letter code 0 past a lane's own lengths; a ragged local lane's
// best stays inside its own columns), the mode and gap model, and the band
// fields of a banded call (boundary reach, computed row ranges, masking to
// minus infinity outside a lane's band). Cells a real kernel leaves alone
// are set to NaN first, so that a traceback reading one shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "dp/kernel_table.h"
#include "dp/viterbi.h"

namespace ulmora {
namespace stand_in {

// The lane count of a call of the element type: the installing test says it.
template <class T>
int& lane_count() {
    static int w = 0;
    return w;
}
// Atomic: a pass with several workers calls the stand-in from each of them.
inline std::atomic<int>& calls() {
    static std::atomic<int> c{0};
    return c;
}
// The last record seen (copied), for tests that look at what the pass passed.
template <class T>
InterpairArgs<T>& last_args() {
    static InterpairArgs<T> a{};
    return a;
}

template <class T>
void fill(InterpairArgs<T>* a) {
    using namespace viterbi;
    ++calls();
    {
        static std::mutex m;
        const std::lock_guard<std::mutex> hold(m);
        last_args<T>() = *a;
    }
    const int W = lane_count<T>();
    const int A = a->max_len_a;
    const int B = a->max_len_b;
    const std::int64_t st = std::int64_t{B} + 1;
    const bool local = a->mode == 1;
    const bool linear = a->linear != 0;
    const bool banded = a->band_lo != nullptr;
    const T ninf = neg_inf<T>();
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T oa = a->gap_open_a, ea = a->gap_extend_a, ob = a->gap_open_b, eb = a->gap_extend_b;
    const int K = a->alphabet_size;
    const std::int64_t cells = st * (A + 1);
    for (std::int64_t c = 0; c < cells * W; ++c) {
        a->vm[c] = nan;
        if (!linear) {
            a->vx[c] = nan;
            a->vy[c] = nan;
        }
    }
    for (int l = 0; l < W; ++l) {
        auto at = [&](int i, int j) { return W * (i * st + j) + l; };
        T* vm = a->vm;
        T* vx = a->vx;
        T* vy = a->vy;
        const int la = a->lens_a[l];
        const int lb = a->lens_b != nullptr ? a->lens_b[l] : B;
        const int col0 = banded && !local ? a->col0_rows[l] : A;
        const int row0 = banded && !local ? a->row0_cols[l] : B;
        // Boundary: row 0 and column 0 of every lane.
        for (int j = 0; j <= B; ++j) {
            if (linear) {
                vm[at(0, j)] = local || j == 0 ? T(0) : (j <= row0 ? linear_border<T>(j, ea) : ninf);
            } else {
                vm[at(0, j)] = local || j == 0 ? T(0) : ninf;
                vx[at(0, j)] = ninf;
                vy[at(0, j)] = !local && j >= 1 && j <= row0 ? affine_border<T>(j, ea, oa) : ninf;
            }
        }
        for (int i = 1; i <= A; ++i) {
            if (linear) {
                vm[at(i, 0)] = local ? T(0) : (i <= col0 ? linear_border<T>(i, eb) : ninf);
            } else {
                vm[at(i, 0)] = local ? T(0) : ninf;
                vx[at(i, 0)] = !local && i <= col0 ? affine_border<T>(i, eb, ob) : ninf;
                vy[at(i, 0)] = ninf;
            }
        }
        T best = T(0);
        int bi = 0, bj = 0;
        for (int i = 1; i <= A; ++i) {
            const int lo = banded ? a->row_lo[i] : 1;
            const int hi = banded ? a->row_hi[i] : B;
            if (hi < lo) continue;
            const int blo = banded ? a->band_lo[i * W + l] : 1;
            const int bhi = banded ? a->band_hi[i * W + l] : B;
            const int ca = i <= la ? a->seqs_a[l][i - 1] : 0;
            // Left values: column 0 when the row starts at column 1.
            T lm = lo == 1 ? vm[at(i, 0)] : ninf;
            T lx = lo == 1 && !linear ? vx[at(i, 0)] : ninf;
            T ly = lo == 1 && !linear ? vy[at(i, 0)] : ninf;
            for (int j = lo; j <= hi; ++j) {
                const int cb = j <= lb ? a->seqs_b[l][j - 1] : 0;
                const T s = a->subst[ca * K + cb];
                const bool in = blo <= j && j <= bhi;
                if (linear) {
                    const T d = vm[at(i - 1, j - 1)] + s;
                    const T up = vm[at(i - 1, j)] - eb;
                    const T lf = lm - ea;
                    const T t = up > d ? up : d;
                    T v = lf > t ? lf : t;
                    if (local) v = floor0(v);
                    if (!in) v = ninf;
                    vm[at(i, j)] = v;
                    lm = v;
                    const bool own = i <= la && (a->lens_b == nullptr || banded || j <= lb);
                    if (local && own && v > best) {
                        best = v;
                        bi = i;
                        bj = j;
                    }
                } else {
                    T cm = best3(vm[at(i - 1, j - 1)], vx[at(i - 1, j - 1)], vy[at(i - 1, j - 1)]) + s;
                    if (local) cm = floor0(cm);
                    T xv = best3((vm[at(i - 1, j)] - ob) - eb, vx[at(i - 1, j)] - eb,
                                 (vy[at(i - 1, j)] - ob) - eb);
                    T yv = best3((lm - oa) - ea, (lx - oa) - ea, ly - ea);
                    if (!in) cm = xv = yv = ninf;
                    vm[at(i, j)] = cm;
                    vx[at(i, j)] = xv;
                    vy[at(i, j)] = yv;
                    lm = cm;
                    lx = xv;
                    ly = yv;
                    const bool own = i <= la && (a->lens_b == nullptr || banded || j <= lb);
                    const T c = best3(cm, xv, yv);
                    if (local && own && c > best) {
                        best = c;
                        bi = i;
                        bj = j;
                    }
                }
            }
        }
        if (local) {
            a->scores[l] = best;
            a->end_i[l] = bi;
            a->end_j[l] = bj;
        }
    }
}

// Installs the stand-in into the fill slots of one level for the lifetime of
// the object (with the given lane counts), and restores the entry after.
struct Installed {
    int level;
    KernelTable saved;
    Installed(int lvl, int lanes_f32, int lanes_f64) : level(lvl), saved(kernel_tables[lvl]) {
        KernelTable& t = kernel_tables[lvl];
        t.interpair_fill_f32 = &fill<float>;
        t.interpair_fill_f64 = &fill<double>;
        t.lanes_f32.value = lanes_f32;
        t.lanes_f64.value = lanes_f64;
        lane_count<float>() = lanes_f32;
        lane_count<double>() = lanes_f64;
        calls() = 0;
    }
    ~Installed() { kernel_tables[level] = saved; }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
};

}  // namespace stand_in
}  // namespace ulmora
