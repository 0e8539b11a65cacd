// Timing driver of bench/bench_interpair.py: the interpair fill (one pair per
// vector lane, full per-lane score tables) against the striped per-pair
// score-table fill on the same pairs, affine, at every runnable level, both
// precisions, global and local, one thread. Pairs are grouped as the lane
// planner does: sorted by length, W consecutive pairs per group, the last
// group's spare lanes repeating its last pair. Prints one JSON line per
// (fill, level, precision, mode) with the rate in real cells per second
// (the sum of len_a * len_b over the pairs), the padding ratio of the groups
// (cells the lanes compute over real cells) and the scores of local runs.
//
// Input (stdin): bench/bench_input.h's format.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "dp/dp_workspace.h"
#include "dp/isa.h"
#include "dp/kernel_table.h"
#include "kernels/kernel_args.h"
#include "bench_input.h"

using namespace ulmora;

namespace {

using bench::Input;

// One batch for the interpair kernel, one pair per lane. The a, b, la and lb vectors hold W
// entries in lane order, while pairs holds only the real ones and so can be shorter in the last
// group. The sequence pointers borrow from the Input, which must outlive the group and keep its
// vectors unchanged.
template <class T>
struct Group {
    std::vector<const std::uint8_t*> a, b;
    std::vector<std::int32_t> la, lb;
    std::vector<std::size_t> pairs;  // the real pairs, lane order
    std::int32_t ma = 0, nb = 0;
    // Set when some lane's B length differs from lane 0's, which is enough to detect any mix of
    // lengths.
    bool uneven_b = false;
};

// Cuts the sorted order into runs of W pairs. With 10 pairs and W = 4 the groups start at 0, 4 and
// 8; the last has real lanes 0 and 1, and lanes 2 and 3 repeat the tenth pair. An empty order
// gives no groups.
template <class T>
std::vector<Group<T>> make_groups(const Input& in, const std::vector<std::size_t>& order, int W) {
    std::vector<Group<T>> groups;
    for (std::size_t k = 0; k < order.size(); k += W) {
        Group<T> g;
        for (int l = 0; l < W; ++l) {
            // Clamping to the last index is what fills the spare lanes with valid sequences; the
            // check below keeps those lanes out of pairs.
            const std::size_t p = order[std::min(k + l, order.size() - 1)];
            if (k + l < order.size()) g.pairs.push_back(p);
            g.a.push_back(in.a[p].data());
            g.b.push_back(in.b[p].data());
            g.la.push_back(static_cast<std::int32_t>(in.a[p].size()));
            g.lb.push_back(static_cast<std::int32_t>(in.b[p].size()));
            g.ma = std::max(g.ma, g.la.back());
            g.nb = std::max(g.nb, g.lb.back());
            if (g.lb.back() != g.lb.front()) g.uneven_b = true;
        }
        groups.push_back(std::move(g));
    }
    return groups;
}

// Keeps the fastest run, the one least disturbed by other load. With repeat at 0 or less, fn never
// runs and the result is infinity, which emit turns into a rate of 0.
template <class Fn>
double best_of(int repeat, Fn fn) {
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        best = std::min(best, d.count());
    }
    return best;
}

void emit(const char* fill, const char* level, const char* type, bool local, double cells, double secs,
          double padding, const std::vector<double>& scores) {
    std::printf("{\"fill\": \"%s\", \"level\": \"%s\", \"type\": \"%s\", \"mode\": \"%s\", \"gcups\": %.4f, "
                "\"padding\": %.4f, \"scores\": [",
                fill, level, type, local ? "local" : "global", cells / secs * 1e-9, padding);
    // 17 significant digits let a reader recover each double exactly, so scores of different fills
    // can be compared bit for bit.
    for (std::size_t k = 0; k < scores.size(); ++k) std::printf("%s%.17g", k ? ", " : "", scores[k]);
    std::printf("]}\n");
    std::fflush(stdout);
}

template <class T>
void run_type(const Input& in, const char* type, double cells) {
    // Converted once per precision, outside the timed regions.
    std::vector<T> subst(in.subst.begin(), in.subst.end());
    const T oa = static_cast<T>(in.oa), ea = static_cast<T>(in.ea), ob = static_cast<T>(in.ob),
            eb = static_cast<T>(in.eb);
    // The planner's order: by A length, then B length.
    std::vector<std::size_t> order(in.a.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Similar lengths end up in the same group, which keeps padding low; ties stay in input order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return std::pair(in.a[x].size(), in.b[x].size()) < std::pair(in.a[y].size(), in.b[y].size());
    });
    for (int level : runnable_isa_levels()) {
        const KernelTable& kt = kernel_tables[level];
        const char* name = isa_level_name(level);
        void (*inter)(InterpairArgs<T>*);
        void (*striped)(StripedFillArgs<T>*);
        int W;
        if constexpr (std::is_same_v<T, double>) {
            inter = kt.interpair_fill_f64;
            striped = kt.striped_scores_f64;
            W = kt.lanes_f64;
        } else {
            inter = kt.interpair_fill_f32;
            striped = kt.striped_scores_f32;
            W = kt.lanes_f32;
        }
        // A level lacking either kernel for this precision is skipped, since the two are reported
        // side by side.
        if (inter == nullptr || striped == nullptr) continue;
        const std::vector<Group<T>> groups = make_groups<T>(in, order, W);
        double computed = 0;
        std::size_t biggest = 0;
        for (const auto& g : groups) {
            // Every lane is charged the group's longest A and B: W = 4, ma = 10, nb = 12 counts
            // 480 cells, against 400 real ones a padding of 1.2. The buffer size adds a border row
            // and column, here 4 * 11 * 13 = 572 entries.
            computed += static_cast<double>(W) * g.ma * g.nb;
            biggest = std::max(biggest, static_cast<std::size_t>(W) * (g.ma + 1) * (g.nb + 1));
        }
        const double padding = computed / cells;
        // The tables are sized for the largest group and reused by all of them, so no timed run
        // allocates them.
        DpWorkspace<T> tables, ws;
        tables.vm.resize(biggest);
        tables.vx.resize(biggest);
        tables.vy.resize(biggest);
        for (bool local : {false, true}) {
            std::vector<T> lane_scores(W);
            std::vector<std::int32_t> end_i(W), end_j(W);
            std::vector<double> scores(in.a.size());
            const double secs = best_of(in.repeat, [&] {
                for (const auto& g : groups) {
                    InterpairArgs<T> r;
                    // Fields not assigned below reach the kernel as zero or null.
                    std::memset(&r, 0, sizeof r);
                    r.seqs_a = g.a.data();
                    r.lens_a = g.la.data();
                    r.seqs_b = g.b.data();
                    r.max_len_b = g.nb;
                    r.max_len_a = g.ma;
                    r.subst = subst.data();
                    r.alphabet_size = static_cast<std::int32_t>(in.alphabet.size());
                    r.gap_open_a = oa;
                    r.gap_extend_a = ea;
                    r.gap_open_b = ob;
                    r.gap_extend_b = eb;
                    r.mode = local ? 1 : 0;
                    r.vm = tables.vm.data();
                    r.vx = tables.vx.data();
                    r.vy = tables.vy.data();
                    r.scores = lane_scores.data();
                    r.end_i = end_i.data();
                    r.end_j = end_j.data();
                    // Null when all lanes share one B length, which is then max_len_b.
                    r.lens_b = g.uneven_b ? g.lb.data() : nullptr;
                    inter(&r);
                    // Walks the real pairs only, so repeated lanes never write a score.
                    for (std::size_t l = 0; l < g.pairs.size(); ++l) {
                        double s = static_cast<double>(lane_scores[l]);
                        if (!local) {
                            // Lanes are interleaved within a cell, and rows are nb + 1 cells wide
                            // whatever the lane's own B length. With W = 4, nb = 5, la = 3, lb = 4
                            // and lane 2, the index is 4 * (3 * 6 + 4) + 2 = 90. The global score
                            // is the best of the three states there, and must be read before the
                            // next group overwrites the tables.
                            const std::size_t e =
                                static_cast<std::size_t>(W) * (std::size_t(g.la[l]) * (g.nb + 1) + g.lb[l]) + l;
                            s = static_cast<double>(std::max({tables.vm[e], tables.vx[e], tables.vy[e]}));
                        }
                        // Stored by input index, undoing the sort, so the list lines up with the
                        // striped one.
                        scores[g.pairs[l]] = s;
                    }
                }
            });
            emit("interpair", name, type, local, cells, secs, padding, scores);
            // Takes the pairs in input order, one call each, with ws reused throughout. The scores
            // vector is overwritten here, after the interpair line has been printed.
            const double ssecs = best_of(in.repeat, [&] {
                for (std::size_t p = 0; p < in.a.size(); ++p) {
                    StripedFillArgs<T> r;
                    std::memset(&r, 0, sizeof r);
                    r.seq_a = in.a[p].data();
                    r.len_a = static_cast<std::int32_t>(in.a[p].size());
                    r.seq_b = in.b[p].data();
                    r.len_b = static_cast<std::int32_t>(in.b[p].size());
                    r.subst = subst.data();
                    r.alphabet_size = static_cast<std::int32_t>(in.alphabet.size());
                    r.gap_open_a = oa;
                    r.gap_extend_a = ea;
                    r.gap_open_b = ob;
                    r.gap_extend_b = eb;
                    r.local = local ? 1 : 0;
                    r.ws = &ws;
                    striped(&r);
                    scores[p] = r.score;
                }
            });
            // No lanes are filled with repeats here, so the padding ratio is fixed at 1.
            emit("striped", name, type, local, cells, ssecs, 1.0, scores);
        }
    }
}

}  // namespace

int main() {
    const Input in = bench::read_input();
    double cells = 0;
    // Counts real cells only, without borders or padding, so both fills are rated on the same
    // work.
    for (std::size_t p = 0; p < in.a.size(); ++p) cells += static_cast<double>(in.a[p].size()) * in.b[p].size();
    run_type<float>(in, "f32", cells);
    run_type<double>(in, "f64", cells);
    return 0;
}
