// Timing driver of bench/bench_kernels.py: runs the striped kernels of every
// runnable level straight from kernel_tables on the pairs the script writes,
// and prints one JSON line per (family, level, precision, mode) with the cell
// rate and the scores. It also counts the lazy-F passes per row that the
// striped fills make at each lane count, by replaying the correction on the
// rows of a plain scalar fill (the kernels themselves keep no counters).
//
// Input (stdin): a line "alphabet K", K lines of K substitution scores, a line
// "gap_open_a gap_extend_a gap_open_b gap_extend_b repeat", then one pair per
// line: "a b". Output: JSON lines on stdout.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "dp/dp_workspace.h"
#include "dp/isa.h"
#include "dp/kernel_table.h"
#include "dp/score_only.h"
#include "kernels/kernel_args.h"
#include "bench_input.h"

using namespace ulmora;

namespace {

using bench::Input;
using bench::read_input;

template <class T>
struct Typed {
    std::vector<T> subst;
    T oa, ea, ob, eb;
    explicit Typed(const Input& in)
        : subst(in.subst.begin(), in.subst.end()),
          oa(static_cast<T>(in.oa)), ea(static_cast<T>(in.ea)), ob(static_cast<T>(in.ob)), eb(static_cast<T>(in.eb)) {}
};

template <class Args, class T>
void fill_head(Args& r, const Input& in, const Typed<T>& t, std::size_t p, bool local, DpWorkspace<T>* ws) {
    std::memset(&r, 0, sizeof r);
    r.seq_a = in.a[p].data();
    r.len_a = static_cast<std::int32_t>(in.a[p].size());
    r.seq_b = in.b[p].data();
    r.len_b = static_cast<std::int32_t>(in.b[p].size());
    r.subst = t.subst.data();
    r.alphabet_size = static_cast<std::int32_t>(in.alphabet.size());
    r.gap_open_a = t.oa;
    r.gap_extend_a = t.ea;
    r.gap_open_b = t.ob;
    r.gap_extend_b = t.eb;
    r.local = local ? 1 : 0;
    r.ws = ws;
}

// Best of `repeat` runs of fn over every pair; returns seconds, fills scores.
template <class Fn>
double timed(const Input& in, Fn fn, std::vector<double>& scores) {
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < in.repeat; ++r) {
        scores.clear();
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t p = 0; p < in.a.size(); ++p) scores.push_back(fn(p));
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        best = std::min(best, d.count());
    }
    return best;
}

void emit(const char* family, const char* level, const char* type, bool local, double cells, double secs,
          const std::vector<double>& scores) {
    std::printf("{\"family\": \"%s\", \"level\": \"%s\", \"type\": \"%s\", \"mode\": \"%s\", \"gcups\": %.4f, \"scores\": [",
                family, level, type, local ? "local" : "global", cells / secs * 1e-9);
    for (std::size_t k = 0; k < scores.size(); ++k) std::printf("%s%.17g", k ? ", " : "", scores[k]);
    std::printf("]}\n");
    std::fflush(stdout);
}

template <class T>
void run_type(const Input& in, const char* type, double cells) {
    const Typed<T> t(in);
    for (int level : runnable_isa_levels()) {
        const KernelTable& kt = kernel_tables[level];
        const char* name = isa_level_name(level);
        for (bool local : {false, true}) {
            DpWorkspace<T> ws;
            std::vector<double> scores;
            using Fill = void (*)(StripedFillArgs<T>*);
            using Score = void (*)(StripedScoreArgs<T>*);
            Fill tables, pointers;
            Score score_only;
            if constexpr (std::is_same_v<T, double>) {
                tables = kt.striped_scores_f64;
                pointers = kt.striped_pointers_f64;
                score_only = kt.striped_score_only_f64;
            } else {
                tables = kt.striped_scores_f32;
                pointers = kt.striped_pointers_f32;
                score_only = kt.striped_score_only_f32;
            }
            for (auto [family, fn] : {std::pair{"score_tables", tables}, std::pair{"pointers", pointers}}) {
                const double secs = timed(in, [&](std::size_t p) {
                    StripedFillArgs<T> r;
                    fill_head(r, in, t, p, local, &ws);
                    fn(&r);
                    return r.score;
                }, scores);
                emit(family, name, type, local, cells, secs, scores);
            }
            const std::pair<const char*, std::int32_t> variants[] = {
                {"score_only_default", ScoreVariant::Default},
                {"score_only_twopass", ScoreVariant::TwoPass},
                {"score_only_fused3", ScoreVariant::Fused3}};
            for (auto [family, variant] : variants) {
                const double secs = timed(in, [&](std::size_t p) {
                    StripedScoreArgs<T> r;
                    fill_head(r, in, t, p, local, &ws);
                    r.variant = variant;
                    score_only(&r);
                    return r.score;
                }, scores);
                emit(family, name, type, local, cells, secs, scores);
            }
        }
    }
}

// Lazy-F passes per row at lane count W: the rows of a scalar global fill,
// re-run through the striped VY scheme. `fused`: the first carry also brings
// the open candidates of each lane's last column (the fused and two-state
// bodies); otherwise they entered the in-lane pass already (table, pointer
// and two-pass fills).
double lazy_f_passes(const Input& in, int W, bool fused) {
    const double ninf = -std::numeric_limits<double>::infinity();
    const std::size_t K = in.alphabet.size();
    double passes = 0, rows = 0;
    for (std::size_t p = 0; p < in.a.size(); ++p) {
        const auto& a = in.a[p];
        const auto& b = in.b[p];
        const int m = static_cast<int>(a.size()), n = static_cast<int>(b.size());
        if (n == 0) continue;
        const int S = (n + W - 1) / W;
        const int cols = S * W;  // padding columns beyond n
        std::vector<double> pm(cols + 1, ninf), px(cols + 1, ninf), py(cols + 1, ninf);
        std::vector<double> cm(cols + 1), cx(cols + 1), cy(cols + 1), open(cols + 1);
        pm[0] = 0;
        for (int j = 1; j <= n; ++j) py[j] = -(j * in.ea + in.oa);
        for (int i = 1; i <= m; ++i) {
            cm[0] = ninf;
            cx[0] = -(i * in.eb + in.ob);
            cy[0] = ninf;
            for (int j = 1; j <= cols; ++j) {
                const double s = j <= n ? in.subst[a[i - 1] * K + b[j - 1]] : ninf;
                cm[j] = std::max({pm[j - 1], px[j - 1], py[j - 1]}) + s;
                cx[j] = std::max({(pm[j] - in.ob) - in.eb, px[j] - in.eb, (py[j] - in.ob) - in.eb});
            }
            for (int j = 0; j <= cols; ++j) open[j] = (std::max(cm[j], cx[j]) - in.oa) - in.ea;
            // Column of lane l, segment s.
            auto col = [&](int l, int s) { return l * S + s + 1; };
            for (int l = 0; l < W; ++l)
                for (int s = 0; s < S; ++s) {
                    const int j = col(l, s);
                    const bool lane_start = s == 0;
                    const double from_open = (lane_start && fused && l > 0) ? ninf : open[j - 1];
                    const double ext = lane_start ? ninf : cy[j - 1] - in.ea;
                    cy[j] = std::max(ext, from_open);
                }
            int pass = 0;
            for (; pass < W; ++pass) {
                std::vector<double> carry(W, ninf);
                for (int l = 1; l < W; ++l) {
                    const int last = col(l - 1, S - 1);
                    carry[l] = cy[last] - in.ea;
                    if (fused && pass == 0) carry[l] = std::max(carry[l], open[last]);
                }
                int s = 0;
                for (; s < S; ++s) {
                    bool any = false;
                    for (int l = 0; l < W; ++l) any = any || cy[col(l, s)] < carry[l];
                    if (!any) break;
                    for (int l = 0; l < W; ++l) {
                        double& y = cy[col(l, s)];
                        if (y < carry[l]) y = carry[l];
                        carry[l] = y - in.ea;
                    }
                }
                if (s < S) {  // the last segment unchanged: no further pass can raise anything
                    ++pass;
                    break;
                }
            }
            passes += pass;
            rows += 1;
            std::swap(pm, cm);
            std::swap(px, cx);
            std::swap(py, cy);
        }
    }
    return rows > 0 ? passes / rows : 0.0;
}

}  // namespace

int main() {
    const Input in = read_input();
    double cells = 0;
    for (std::size_t p = 0; p < in.a.size(); ++p) cells += static_cast<double>(in.a[p].size()) * in.b[p].size();
    for (int W : {2, 4, 8, 16})
        for (bool fused : {false, true})
            std::printf("{\"lazy_f\": %d, \"fused\": %s, \"passes_per_row\": %.4f}\n", W, fused ? "true" : "false",
                        lazy_f_passes(in, W, fused));
    run_type<float>(in, "f32", cells);
    run_type<double>(in, "f64", cells);
    return 0;
}
