// Timing driver of bench/bench_hirschberg.py: hard gradients (score,
// traceback and counts) of whole pairs through the per-pair solver, by route
// (Hirschberg with the exact or the prefix-max carry, pointer planes) at each
// ISA level, and the score-only pass of the same pairs, one thread.
//
//   ulmora_hirschberg_bench time [ROUTE LEVEL TYPE MODE] < input
//     Input (stdin): a line "alphabet K", K lines of K substitution scores, a
//     line "gap_open_a gap_extend_a gap_open_b gap_extend_b repeat", then one
//     pair per line: "a b". Output: one JSON line per (route, level,
//     precision, mode) with the cell rate, the scores and the gradients' sums;
//     the optional filter runs one of them only (for a profiler).
//   ulmora_hirschberg_bench rss ROUTE TYPE M N
//     One hard gradient of a random protein pair of M x N with BLOSUM62-like
//     integer scores at the best level; prints the process's peak resident
//     size (VmHWM). ROUTE is hirschberg, hirschberg_pmax or pointers; TYPE f32 or f64.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/isa.h"
#include "module/options.h"
#include "module/value_types.h"
#include "bench_input.h"

using namespace ulmora;

namespace {

using bench::Input;
using bench::read_input;

AlignParams make_params(const Input& in) {
    AlignParams p(Alphabet::get(in.alphabet));
    p.matrix = in.subst;
    p.gap_open_a = in.oa;
    p.gap_extend_a = in.ea;
    p.gap_open_b = in.ob;
    p.gap_extend_b = in.eb;
    return p;
}

// The optional filter of the time mode: route, level, type, mode.
const char* g_only[4] = {nullptr, nullptr, nullptr, nullptr};
bool wanted(const char* route, const char* level, const char* type, bool local) {
    const char* got[4] = {route, level, type, local ? "local" : "global"};
    for (int k = 0; k < 4; ++k)
        if (g_only[k] && std::strcmp(g_only[k], got[k]) != 0) return false;
    return true;
}

struct Result {
    double score;
    double grad_sum;  // a fingerprint of the counts
};

template <class T, AlignMode M>
Result hard_grad(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, const AlignParams& p,
                 std::int32_t traceback, int level, DpWorkspace<T>& ws) {
    FullDp<T, GapModel::Affine, M> s;
    s.isa_level = level;
    s.traceback = traceback;
    s.traceback_auto = 0;
    s.hb_cutoff = 512;
    s.set_problem(a.data(), a.size(), b.data(), b.size(), &p, 0);
    s.compute_viterbi(ws);
    AlignParams grad(p.alphabet);
    s.add_hard_grad(ws, grad);
    double sum = grad.gap_open_a + grad.gap_extend_a + grad.gap_open_b + grad.gap_extend_b;
    for (double v : grad.matrix) sum += v;
    return {s.score(), sum};
}

template <class T, AlignMode M>
double score_only(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, const AlignParams& p,
                  int level, DpWorkspace<T>& ws) {
    FullDp<T, GapModel::Affine, M> s;
    s.isa_level = level;
    s.set_problem(a.data(), a.size(), b.data(), b.size(), &p, 0);
    return s.score_only(ws);
}

template <class Fn>
double best_seconds(int repeat, std::size_t pairs, Fn fn) {
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t k = 0; k < pairs; ++k) fn(k);
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        best = std::min(best, d.count());
    }
    return best;
}

void emit(const char* route, const char* level, const char* type, bool local, double cells, double secs,
          const std::vector<Result>& res) {
    std::printf("{\"route\": \"%s\", \"level\": \"%s\", \"type\": \"%s\", \"mode\": \"%s\", \"gcups\": %.4f, "
                "\"scores\": [",
                route, level, type, local ? "local" : "global", cells / secs * 1e-9);
    for (std::size_t k = 0; k < res.size(); ++k) std::printf("%s%.17g", k ? ", " : "", res[k].score);
    std::printf("], \"grad_sums\": [");
    for (std::size_t k = 0; k < res.size(); ++k) std::printf("%s%.17g", k ? ", " : "", res[k].grad_sum);
    std::printf("]}\n");
    std::fflush(stdout);
}

template <class T, AlignMode M>
void run_mode(const Input& in, const AlignParams& p, const char* type, double cells) {
    constexpr bool local = M == AlignMode::Local;
    const std::pair<const char*, std::int32_t> routes[] = {{"hirschberg", Traceback::Hirschberg},
                                                           {"hirschberg_pmax", Traceback::HirschbergPmax},
                                                           {"pointers", Traceback::Pointers}};
    for (int level : runnable_isa_levels()) {
        const char* name = isa_level_name(level);
        DpWorkspace<T> ws;
        std::vector<Result> res(in.a.size());
        for (auto [route, tb] : routes) {
            if (!wanted(route, name, type, local)) continue;
            const double secs = best_seconds(in.repeat, in.a.size(), [&](std::size_t k) {
                res[k] = hard_grad<T, M>(in.a[k], in.b[k], p, tb, level, ws);
            });
            emit(route, name, type, local, cells, secs, res);
        }
        if (!wanted("score_only", name, type, local)) continue;
        const double secs = best_seconds(in.repeat, in.a.size(), [&](std::size_t k) {
            res[k] = {score_only<T, M>(in.a[k], in.b[k], p, level, ws), 0.0};
        });
        emit("score_only", name, type, local, cells, secs, res);
    }
}

int time_routes() {
    const Input in = read_input();
    const AlignParams p = make_params(in);
    double cells = 0;
    for (std::size_t k = 0; k < in.a.size(); ++k) cells += static_cast<double>(in.a[k].size()) * in.b[k].size();
    run_mode<float, AlignMode::Global>(in, p, "f32", cells);
    run_mode<float, AlignMode::Local>(in, p, "f32", cells);
    run_mode<double, AlignMode::Global>(in, p, "f64", cells);
    run_mode<double, AlignMode::Local>(in, p, "f64", cells);
    return 0;
}

// The process's peak resident size (VmHWM). getrusage's ru_maxrss is kept
// across exec, so a driver started from a large parent would report the
// parent's peak.
long peak_kib() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kib;
}

template <class T>
int rss_one(std::int32_t traceback, int m, int n) {
    const char* amino = "ARNDCQEGHILKMFPSTWYV";
    AlignParams p(Alphabet::get(amino));
    for (int x = 0; x < 20; ++x)
        for (int y = 0; y < 20; ++y) p.matrix[x * 20 + y] = x == y ? 5.0 : -1.0 - (x + y) % 3;
    p.gap_open_a = p.gap_open_b = 10.0;
    p.gap_extend_a = p.gap_extend_b = 1.0;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> c(0, 19);
    std::vector<std::uint8_t> a(static_cast<std::size_t>(m)), b(static_cast<std::size_t>(n));
    for (auto& x : a) x = static_cast<std::uint8_t>(c(rng));
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = rng() % 4 == 0 ? static_cast<std::uint8_t>(c(rng)) : a[k % a.size()];
    const long before = peak_kib();
    DpWorkspace<T> ws;
    const auto t0 = std::chrono::steady_clock::now();
    const Result r = hard_grad<T, AlignMode::Global>(a, b, p, traceback, runnable_isa_levels().back(), ws);
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    std::printf("{\"peak_rss_kib\": %ld, \"before_kib\": %ld, \"seconds\": %.3f, \"score\": %.17g}\n", peak_kib(),
                before, d.count(), r.score);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "time") == 0) {
        for (int k = 0; k < 4 && k + 2 < argc; ++k) g_only[k] = argv[k + 2];
        return time_routes();
    }
    if (argc == 6 && std::strcmp(argv[1], "rss") == 0) {
        const std::string route = argv[2], type = argv[3];
        const int m = std::atoi(argv[4]), n = std::atoi(argv[5]);
        const std::int32_t tb = route == "hirschberg" ? Traceback::Hirschberg
                                : route == "hirschberg_pmax" ? Traceback::HirschbergPmax
                                                             : Traceback::Pointers;
        return type == "f64" ? rss_one<double>(tb, m, n) : rss_one<float>(tb, m, n);
    }
    std::fprintf(stderr, "usage: %s time < input | rss ROUTE TYPE M N\n", argv[0]);
    return 2;
}
