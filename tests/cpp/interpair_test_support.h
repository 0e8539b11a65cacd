// Lane groups for the interpair kernel harnesses: W pairs (one per lane) of
// one parameter set, the record of one kernel call over them, tables poisoned
// before the call, and the per-pair scalar fill of one lane's pair.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/isa.h"
#include "dp/kernel_table.h"
#include "kernels/kernel_args.h"
#include "module/value_types.h"
#include "kernel_test_support.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ulmora {
namespace interpair_test {

using kernel_test::same_bits;

template <class T>
using Fill = void (*)(InterpairArgs<T>*);

template <class T>
Fill<T> fill_slot(const KernelTable& t) {
    if constexpr (std::is_same_v<T, double>) return t.interpair_fill_f64;
    else return t.interpair_fill_f32;
}
template <class T>
int lanes_of(const KernelTable& t) {
    return std::is_same_v<T, double> ? t.lanes_f64 : t.lanes_f32;
}

// The levels this CPU runs whose table has the kernel that slot(table) reads.
template <class Slot>
std::vector<int> levels_with(Slot slot) {
    std::vector<int> out;
    for (int level : runnable_isa_levels())
        if (level >= 0 && level < kKernelTableCount && slot(kernel_tables[level]) != nullptr)
            out.push_back(level);
    return out;
}

// The levels this CPU runs whose table has the fill for T.
template <class T>
std::vector<int> fill_levels() {
    return levels_with([](const KernelTable& t) { return fill_slot<T>(t); });
}

#if defined(__SANITIZE_ADDRESS__)
#define ULMORA_SKIP_ADDRESS_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ULMORA_SKIP_ADDRESS_LIMIT 1
#endif
#endif

// Runs body() in a child process whose address space is capped a little
// above what it uses, so that a large growth fails for real; returns the
// child's exit code (body's result; 4 when the cap could not be set, -1 when
// the child did not exit).
template <class Body>
int exit_code_under_address_cap(Body body) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        long pages = 0;
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        const rlim_t cap =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
        const rlimit lim{cap, cap};
        if (pages == 0 || setrlimit(RLIMIT_AS, &lim) != 0) _exit(4);
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// An alphabet of the first K letters of a fixed symbol string (K <= 26).
inline const Alphabet* alphabet_of(int K) {
    static const char kSymbols[] = "ACGTDEFHIKLMNPQRSVWYBJOUXZ";
    return Alphabet::get(std::string_view(kSymbols, static_cast<std::size_t>(K)));
}

// A bit pattern that no fill writes: a NaN with a payload.
template <class T>
T poison() {
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    const Bits b = sizeof(T) == 8 ? Bits(0x7ff4dead0badf00dull) : Bits(0x7fa5f00du);
    T t;
    std::memcpy(&t, &b, sizeof t);
    return t;
}

// W lanes of pairs over one parameter set.
struct Group {
    AlignParams params;
    std::vector<std::vector<std::uint8_t>> a, b;  // W lanes
    explicit Group(AlignParams p) : params(std::move(p)) {}
    int width() const { return static_cast<int>(a.size()); }
    int max_a() const {
        int v = 0;
        for (const auto& x : a) v = std::max(v, static_cast<int>(x.size()));
        return v;
    }
    int max_b() const {
        int v = 0;
        for (const auto& x : b) v = std::max(v, static_cast<int>(x.size()));
        return v;
    }
    bool uneven_b() const {
        for (const auto& x : b)
            if (x.size() != b[0].size()) return true;
        return false;
    }
};

// Band fields of a banded call (rows of W entries, row 0 unused).
struct Bands {
    std::vector<std::int32_t> lo, hi, row_lo, row_hi, col0_rows, row0_cols;
};

// One kernel call's tables and outputs. The tables live in a DpWorkspace
// (h for linear, vm/vx/vy for affine), where the interpair passes keep them.
template <class T>
struct Call {
    int W = 0;
    int ma = 0, nb = 0;
    bool linear = false, local = false;
    DpWorkspace<T> ws;
    std::vector<T> scores;
    std::vector<std::int32_t> end_i, end_j;
    std::vector<const std::uint8_t*> pa, pb;
    std::vector<std::int32_t> la, lb;
    std::vector<T> subst;

    std::int64_t stride() const { return std::int64_t{nb} + 1; }
    std::size_t index(int i, int j, int l) const {
        return static_cast<std::size_t>(std::int64_t{W} * (i * stride() + j) + l);
    }
    const T* table(int k) const {
        if (linear) return ws.h.data();
        return k == 0 ? ws.vm.data() : (k == 1 ? ws.vx.data() : ws.vy.data());
    }
    int table_count() const { return linear ? 1 : 3; }
};

// Builds the record over the group (spare lanes and lens_b as the group
// says), poisons the tables (unless keep_tables) and outputs, and runs the
// level's fill.
// lens_b is passed when `with_lens_b` or the B lengths differ.
template <class T>
void run_fill(int level, const Group& g, bool linear, bool local, Call<T>& c, const Bands* bands = nullptr,
              bool with_lens_b = false, bool keep_tables = false) {
    const KernelTable& kt = kernel_tables[level];
    c.W = lanes_of<T>(kt);
    ASSERT_EQ(g.width(), c.W);
    c.linear = linear;
    c.local = local;
    c.ma = g.max_a();
    c.nb = g.max_b();
    const int K = g.params.alphabet->size();
    c.subst.assign(g.params.matrix.begin(), g.params.matrix.end());
    for (std::size_t k = 0; k < c.subst.size(); ++k) c.subst[k] = static_cast<T>(g.params.matrix[k]);
    c.pa.resize(c.W);
    c.pb.resize(c.W);
    c.la.resize(c.W);
    c.lb.resize(c.W);
    for (int l = 0; l < c.W; ++l) {
        c.pa[l] = g.a[l].data();
        c.pb[l] = g.b[l].data();
        c.la[l] = static_cast<std::int32_t>(g.a[l].size());
        c.lb[l] = static_cast<std::int32_t>(g.b[l].size());
    }
    const std::size_t cells = static_cast<std::size_t>(c.W) * (c.ma + 1) * (c.nb + 1);
    const T bad = poison<T>();
    if (keep_tables) {
        // The tables of the previous call on c stay as they are.
    } else if (linear) {
        c.ws.h.assign(cells, bad);
    } else {
        c.ws.vm.assign(cells, bad);
        c.ws.vx.assign(cells, bad);
        c.ws.vy.assign(cells, bad);
    }
    c.scores.assign(c.W, bad);
    c.end_i.assign(c.W, -7);
    c.end_j.assign(c.W, -7);

    InterpairArgs<T> r;
    std::memset(&r, 0, sizeof r);
    r.seqs_a = c.pa.data();
    r.lens_a = c.la.data();
    r.seqs_b = c.pb.data();
    r.max_len_b = c.nb;
    r.max_len_a = c.ma;
    r.subst = c.subst.data();
    r.alphabet_size = K;
    r.gap_open_a = static_cast<T>(g.params.gap_open_a);
    r.gap_extend_a = static_cast<T>(g.params.gap_extend_a);
    r.gap_open_b = static_cast<T>(g.params.gap_open_b);
    r.gap_extend_b = static_cast<T>(g.params.gap_extend_b);
    r.mode = local ? 1 : 0;
    r.linear = linear ? 1 : 0;
    if (linear) {
        r.vm = c.ws.h.data();
    } else {
        r.vm = c.ws.vm.data();
        r.vx = c.ws.vx.data();
        r.vy = c.ws.vy.data();
    }
    r.scores = c.scores.data();
    r.end_i = c.end_i.data();
    r.end_j = c.end_j.data();
    if (bands != nullptr) {
        r.band_lo = bands->lo.data();
        r.band_hi = bands->hi.data();
        r.row_lo = bands->row_lo.data();
        r.row_hi = bands->row_hi.data();
        r.col0_rows = local ? nullptr : bands->col0_rows.data();
        r.row0_cols = local ? nullptr : bands->row0_cols.data();
    }
    if (with_lens_b || g.uneven_b()) r.lens_b = c.lb.data();
    fill_slot<T>(kt)(&r);
}

// The per-pair scalar fill of one pair: score tables, row-major, stride n + 1.
template <class T, GapModel G, AlignMode M>
struct Scalar {
    DpWorkspace<T> ws;
    FullDp<T, G, M> s{IsaLevel::ScalarFallback};
    Scalar(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, const AlignParams& p) {
        s.traceback = Traceback::Scores;
        s.traceback_auto = 0;
        s.set_problem(a.data(), a.size(), b.data(), b.size(), &p, 0);
        s.compute_viterbi(ws);
    }
    const T* table(int k) const {
        if (G == GapModel::Linear) return ws.h.data();
        return k == 0 ? ws.vm.data() : (k == 1 ? ws.vx.data() : ws.vy.data());
    }
};

// Every cell of lane l's rectangle, in every table, against the per-pair
// fill; local outputs against its score and end cell. Returns the number of
// cells compared.
template <class T, GapModel G, AlignMode M>
std::size_t expect_lane_equals_scalar(const Call<T>& c, const Group& g, int l, const std::string& what) {
    const Scalar<T, G, M> ref(g.a[l], g.b[l], g.params);
    const int m = static_cast<int>(g.a[l].size()), n = static_cast<int>(g.b[l].size());
    std::size_t compared = 0;
    int failures = 0;
    for (int k = 0; k < c.table_count(); ++k)
        for (int i = 0; i <= m; ++i)
            for (int j = 0; j <= n; ++j) {
                const T got = c.table(k)[c.index(i, j, l)];
                const T want = ref.table(k)[static_cast<std::size_t>(i) * (n + 1) + j];
                ++compared;
                if (!same_bits(got, want) && failures++ < 5)
                    ADD_FAILURE() << what << " lane " << l << " table " << k << " cell (" << i << ", " << j
                                  << "): " << got << " vs " << want;
            }
    if (M == AlignMode::Local) {
        EXPECT_TRUE(same_bits(c.scores[l], static_cast<T>(ref.s.viterbi_score)))
            << what << " lane " << l << " score " << c.scores[l] << " vs " << ref.s.viterbi_score;
        EXPECT_EQ(c.end_i[l], ref.s.end_i) << what << " lane " << l;
        EXPECT_EQ(c.end_j[l], ref.s.end_j) << what << " lane " << l;
    } else {
        EXPECT_TRUE(same_bits(c.scores[l], poison<T>())) << what << ": global mode wrote a score";
        EXPECT_EQ(c.end_i[l], -7) << what;
        EXPECT_EQ(c.end_j[l], -7) << what;
    }
    return compared;
}

// Two calls over groups of one shape wrote the same bits: every table
// element, and in local mode every lane's score and end cell.
template <class T>
bool same_results(const Call<T>& x, const Call<T>& y) {
    if (x.W != y.W || x.ma != y.ma || x.nb != y.nb || x.table_count() != y.table_count()) return false;
    const std::size_t n = x.index(x.ma, x.nb, x.W - 1) + 1;
    for (int t = 0; t < x.table_count(); ++t)
        if (std::memcmp(x.table(t), y.table(t), sizeof(T) * n) != 0) return false;
    return !x.local || (std::memcmp(x.scores.data(), y.scores.data(), sizeof(T) * x.W) == 0 &&
                        x.end_i == y.end_i && x.end_j == y.end_j);
}

// Level names for messages.
inline std::string level_name(int level) { return isa_level_name(level); }

}  // namespace interpair_test
}  // namespace ulmora
