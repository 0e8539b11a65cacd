// Timing driver of the interpair soft kernel against the per-pair scaled soft
// pass, on one thread: random protein pairs (lengths uniform in [lo, hi]),
// scored by a matrix with a strong diagonal at temperature 1, linear and
// affine gaps, global and local. The per-pair side is the solver's scaled
// pass (FullDp::forward_back_scaled_, which builds its profile and calls the
// level's per-pair kernel); the interpair side runs the pairs in groups of
// lanes_f64, sorted by length as a lane plan would group them, with
// make_soft_factors once per group and the buffers reused. Each figure is the
// best of `repeat` runs over all pairs. Prints one JSON line per (level, gap
// model, mode).
//
// Usage: ulmora_interpair_soft_bench [pairs lo hi repeat seed level sides]
// (level -1: every runnable level; sides 1 per-pair, 2 interpair, 3 both);
// pin it with taskset -c N for a one-thread figure.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/isa.h"
#include "dp/kernel_table.h"
#include "dp/soft_factors.h"
#include "kernels/interpair_soft_args.h"
#include "module/value_types.h"

using namespace ulmora;

namespace {

struct Pair {
    std::vector<std::uint8_t> a, b;
};

// Thread CPU time: the machine may be shared, and a pass preempted by
// another process must not count the other's share.
double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

template <GapModel G, AlignMode M>
double per_pair_pass(const std::vector<Pair>& pairs, const AlignParams& params, int level, double& check) {
    FullDp<double, G, M> s;
    DpWorkspace<double> ws;
    const double t0 = cpu_now();
    for (const Pair& p : pairs) {
        s.set_problem(p.a.data(), p.a.size(), p.b.data(), p.b.size(), &params, 0);
        s.isa_level = level;
        s.soft_impl = SoftImpl::Scaled;
        s.set_soft_temperature(1.0);
        if (s.forward_back_scaled_(ws)) check += s.log_z;
    }
    return cpu_now() - t0;
}

// Groups of W pairs in the given order (the last one padded with its last
// member); lens_b set when a group's B lengths differ.
double interpair_pass(const std::vector<Pair>& pairs, const std::vector<std::size_t>& order, const AlignParams& params,
                      bool linear, bool local, int level, double& check) {
    const KernelTable& t = kernel_tables[level];
    const int W = t.lanes_f64;
    const std::size_t K = static_cast<std::size_t>(params.alphabet->size());
    // A worker's buffers, grown and never shrunk, live across its groups.
    static std::vector<double> table, buf;
    static std::vector<std::int32_t> row_exp;
    std::vector<std::int32_t> la(static_cast<std::size_t>(W)), lb(static_cast<std::size_t>(W)),
        ok(static_cast<std::size_t>(W));
    std::vector<const std::uint8_t*> sa(static_cast<std::size_t>(W)), sb(static_cast<std::size_t>(W));
    std::vector<double> log_z(static_cast<std::size_t>(W)), subst(static_cast<std::size_t>(W) * K * K),
        gap(4 * static_cast<std::size_t>(W));
    const double t0 = cpu_now();
    for (std::size_t s = 0; s < order.size(); s += static_cast<std::size_t>(W)) {
        InterpairSoftArgs args{};
        if (!make_soft_factors(params, linear, table, args, 1.0)) std::abort();
        std::int32_t m = 0, n = 0;
        bool ragged = false;
        for (int l = 0; l < W; ++l) {
            const std::size_t k = std::min(s + static_cast<std::size_t>(l), order.size() - 1);
            const Pair& p = pairs[order[k]];
            sa[static_cast<std::size_t>(l)] = p.a.data();
            sb[static_cast<std::size_t>(l)] = p.b.data();
            la[static_cast<std::size_t>(l)] = static_cast<std::int32_t>(p.a.size());
            lb[static_cast<std::size_t>(l)] = static_cast<std::int32_t>(p.b.size());
            m = std::max(m, la[static_cast<std::size_t>(l)]);
            n = std::max(n, lb[static_cast<std::size_t>(l)]);
            ragged = ragged || lb[static_cast<std::size_t>(l)] != lb[0];
        }
        std::uint64_t need = 0;
        if (!interpair_soft_buf_doubles(W, m, n, need)) std::abort();
        // 64-byte alignment from an ordinary vector: 8 spare doubles.
        if (buf.size() < need + 8) buf.resize(need + 8);
        double* b = buf.data();
        while (reinterpret_cast<std::uintptr_t>(b) % 64 != 0) ++b;
        row_exp.resize(static_cast<std::size_t>(W) * (static_cast<std::size_t>(m) + 1));
        args.seqs_a = sa.data();
        args.lens_a = la.data();
        args.seqs_b = sb.data();
        args.max_len_b = n;
        args.max_len_a = m;
        args.lens_b = ragged ? lb.data() : nullptr;
        args.mode = local ? 1 : 0;
        args.buf = b;
        args.row_exp = row_exp.data();
        args.log_z = log_z.data();
        args.subst_grad = subst.data();
        args.gap_grad = gap.data();
        args.ok = ok.data();
        t.interpair_soft(&args);
        for (int l = 0; l < W && s + static_cast<std::size_t>(l) < order.size(); ++l)
            if (ok[static_cast<std::size_t>(l)]) check += log_z[static_cast<std::size_t>(l)];
    }
    return cpu_now() - t0;
}

// Which sides run: both, or (for a profile) only one.
int g_sides = 3;

template <GapModel G, AlignMode M>
void run(const std::vector<Pair>& pairs, const std::vector<std::size_t>& order, const AlignParams& params, int level,
         int repeat, double cells) {
    constexpr bool linear = G == GapModel::Linear;
    constexpr bool local = M == AlignMode::Local;
    double best_pp = 1e300, best_ip = 1e300, check_pp = 0.0, check_ip = 0.0;
    for (int r = 0; r < repeat; ++r) {
        check_pp = check_ip = 0.0;
        if (g_sides & 1) best_pp = std::min(best_pp, per_pair_pass<G, M>(pairs, params, level, check_pp));
        if (g_sides & 2) best_ip = std::min(best_ip, interpair_pass(pairs, order, params, linear, local, level, check_ip));
    }
    std::printf(
        "{\"level\": %d, \"lanes\": %d, \"gaps\": \"%s\", \"mode\": \"%s\", \"pairs\": %zu, "
        "\"per_pair_s\": %.6f, \"interpair_s\": %.6f, \"speedup\": %.3f, \"per_pair_mcells\": %.2f, "
        "\"interpair_mcells\": %.2f, \"log_z_sum_rel_diff\": %.3g}\n",
        level, static_cast<int>(kernel_tables[level].lanes_f64), linear ? "linear" : "affine", local ? "local" : "global",
        pairs.size(), best_pp, best_ip, best_pp / best_ip, cells / best_pp * 1e-6, cells / best_ip * 1e-6,
        std::fabs(check_ip - check_pp) / std::fabs(check_pp));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
    const int lo = argc > 2 ? std::atoi(argv[2]) : 30;
    const int hi = argc > 3 ? std::atoi(argv[3]) : 56;
    const int repeat = argc > 4 ? std::atoi(argv[4]) : 5;
    const unsigned seed = argc > 5 ? static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)) : 24;
    const int only_level = argc > 6 ? std::atoi(argv[6]) : -1;
    g_sides = argc > 7 ? std::atoi(argv[7]) : 3;

    const Alphabet* protein = Alphabet::get("ACDEFGHIKLMNPQRSTVWY");
    AlignParams params(protein);
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (int x = 0; x < 20; ++x)
        for (int y = 0; y < 20; ++y) params.matrix[static_cast<std::size_t>(x * 20 + y)] = x == y ? 4.0 + noise(rng) : noise(rng) - 1.0;
    params.gap_open_a = params.gap_open_b = 10.0;
    params.gap_extend_a = params.gap_extend_b = 1.0;

    std::uniform_int_distribution<int> len(lo, hi);
    std::uniform_int_distribution<int> letter(0, 19);
    std::vector<Pair> pairs(count);
    double cells = 0.0;
    for (Pair& p : pairs) {
        p.a.resize(static_cast<std::size_t>(len(rng)));
        for (auto& c : p.a) c = static_cast<std::uint8_t>(letter(rng));
        // B: A with a quarter of its letters changed and its length redrawn.
        p.b = p.a;
        p.b.resize(static_cast<std::size_t>(len(rng)), 0);
        for (auto& c : p.b)
            if (rng() % 4 == 0) c = static_cast<std::uint8_t>(letter(rng));
        cells += static_cast<double>(p.a.size() + 1) * static_cast<double>(p.b.size() + 1);
    }
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return pairs[x].b.size() != pairs[y].b.size() ? pairs[x].b.size() < pairs[y].b.size()
                                                      : pairs[x].a.size() < pairs[y].a.size();
    });

    for (int level : runnable_isa_levels()) {
        if (only_level >= 0 && level != only_level) continue;
        run<GapModel::Linear, AlignMode::Global>(pairs, order, params, level, repeat, cells);
        run<GapModel::Linear, AlignMode::Local>(pairs, order, params, level, repeat, cells);
        run<GapModel::Affine, AlignMode::Global>(pairs, order, params, level, repeat, cells);
        run<GapModel::Affine, AlignMode::Local>(pairs, order, params, level, repeat, cells);
    }
    return 0;
}
