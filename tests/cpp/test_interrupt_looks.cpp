// Looks for interrupts outside the fills' row loops, counted by a hook that
// never raises: each route that can run for seconds without rows to count
// by looks as often as a fill does, whatever the machine's speed. And the
// hook's own calls: what a signal handler runs is a call of its own, with
// its own stop flag and ISA level.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "batch/batch_engine.h"
#include "batch/seq_pair_batch.h"
#include "batch/workers.h"
#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/isa.h"
#include "dp/path.h"
#include "dp/poll_budget.h"
#include "dp/soft_bands.h"
#include "dp/soft_log_floor.h"
#include "kernels/kernel_args.h"
#include "kernels/log_soft_args.h"
#include "module/options.h"
#include "module/param_checks.h"
#include "test_support.h"

namespace ulmora {
namespace {

using Views = std::vector<std::string_view>;

// Counts the looks of the calling thread while installed, those for which
// counts() holds if it is set.
struct CountingHook {
    static inline std::atomic<std::int64_t> looks{0};
    static inline std::function<bool()> counts;
    static void hook() {
        if (!counts || counts()) looks.fetch_add(1, std::memory_order_relaxed);
    }

    explicit CountingHook(std::function<bool()> only = nullptr) {
        looks = 0;
        counts = std::move(only);
        set_interrupt_hook(&hook);
    }
    ~CountingHook() {
        set_interrupt_hook(nullptr);
        counts = nullptr;
    }
    CountingHook(const CountingHook&) = delete;
    CountingHook& operator=(const CountingHook&) = delete;
};

// The looks of f() alone (those for which only() holds).
std::int64_t looks_of(const std::function<void()>& f, std::function<bool()> only = nullptr) {
    const CountingHook counting(std::move(only));
    f();
    return CountingHook::looks.load();
}

AlignParams params_over(const char* letters) {
    AlignParams p(Alphabet::get(letters));
    const std::size_t k = p.alphabet->size();
    for (std::size_t x = 0; x < k; ++x)
        for (std::size_t y = 0; y < k; ++y) p.matrix[x * k + y] = x == y ? 2.0 : -1.0;
    p.gap_open_a = p.gap_open_b = 3.0;
    p.gap_extend_a = p.gap_extend_b = 1.0;
    return p;
}

BatchSettings one_thread() {
    BatchSettings s;
    s.n_threads = 1;
    return s;
}

// The looks a route makes at the least over n elements at one look every
// kCellsPerPoll of them: one fewer than it has blocks (a route that looks
// between blocks), or whole periods spent (one that looks after each).
std::int64_t looks_over(std::uint64_t n) {
    const auto period = static_cast<std::uint64_t>(kCellsPerPoll);
    return static_cast<std::int64_t>((n + period - 1) / period) - 1;
}

// A route, run once, and how many looks it must make at the least.
struct Route {
    std::string name;
    std::function<void(std::int64_t& looks, std::int64_t& at_least)> run;
};

using Codes = std::vector<std::uint8_t>;

// The looks of the hard-gradient walk over a filled solver's traceback
// source: pointer planes or score tables, never path bytes.
template <class S>
std::int64_t walk_looks(S& s, const AlignParams& p, bool pointers) {
    DpWorkspace<double> ws;
    s.compute_viterbi(ws);
    EXPECT_EQ(s.has_pointers != 0, pointers);
    EXPECT_FALSE(s.has_path);
    AlignParams g(p.alphabet);
    return looks_of([&] { s.add_hard_grad(ws, g); });
}

template <GapModel G>
std::int64_t pointer_walk_looks(const AlignParams& p, const Codes& a, const Codes& b) {
    FullDp<double, G, AlignMode::Global> s(IsaLevel::ScalarFallback);
    s.traceback_auto = 0;
    s.traceback = Traceback::Pointers;
    s.set_problem(a.data(), a.size(), b.data(), b.size(), &p, 0);
    return walk_looks(s, p, true);
}

template <GapModel G>
std::int64_t banded_walk_looks(const AlignParams& p, const Codes& a, const Codes& b) {
    BandedDp<double, G, AlignMode::Global> s;
    s.set_problem(a.data(), a.size(), b.data(), b.size(), &p, 1, {});
    return walk_looks(s, p, false);
}

// The looks of a second log pass on a grown workspace: those of its row
// loops alone.
template <GapModel G, AlignMode M>
std::int64_t log_pass_looks(int level, const Codes& a, const Codes& b) {
    const AlignParams p = params_over("ACGT");
    FullDp<double, G, M> s;
    s.isa_level = level;
    s.soft_impl = SoftImpl::Log;
    s.set_problem(a.data(), a.size(), b.data(), b.size(), &p, 0);
    DpWorkspace<double> ws;
    s.compute_forward_back(ws);
    return looks_of([&] { s.compute_forward_back(ws); });
}

// A view of pair 0 of an affine global batch of one pair of a and b, its
// letters encoded and its guide zero.
struct OnePairBatch {
    SeqPairBatchT<double> batch{one_thread(), 1, 0, static_cast<std::int32_t>(GradMode::Hard)};
    BatchEngine<double, GapModel::Affine, AlignMode::Global>& e = std::get<3>(batch.engine_);

    OnePairBatch(std::string_view a, std::string_view b) {
        e.add_many(Views{a}, Views{b}, params_over("ACGT"), IsaLevel::Auto);
        e.prepare_paths_(true, false);
    }
    // A stored path of these runs, ending at (rows, cols).
    SeqPairT<double> with_path(std::vector<PathRun> runs, std::int32_t rows, std::int32_t cols) {
        e.status_[0] = PairStatus::PathValid | PairStatus::DpValid;
        e.path_runs_[0] = std::move(runs);
        e.end_cells_[0] = {rows, cols};
        return SeqPairT<double>::view(batch, 0);
    }
};

std::vector<Route> routes() {
    std::vector<Route> r;
    const std::uint64_t period = static_cast<std::uint64_t>(kCellsPerPoll);

    // Banded set-up: the first touch of the tables' pages, as slow as a fill.
    r.push_back({"banded preset", [](std::int64_t& looks, std::int64_t& at_least) {
                     const AlignParams p = params_over("ACGT");
                     const std::vector<std::uint8_t> a(std::size_t{1} << 19, 0);
                     BandedDp<float, GapModel::Affine, AlignMode::Global> s;
                     s.set_problem(a.data(), a.size(), a.data(), a.size(), &p, 16, {});
                     const std::size_t need = s.band_layout_();
                     std::vector<float> table(need);
                     looks = looks_of([&] { s.preset_band_(table.data()); });
                     // The first touch of pages, counted by its bytes.
                     at_least = looks_over(need * sizeof(float));
                 }});

    // The band's layout: a row's span a row, each counted as kRowWork cells.
    r.push_back({"banded layout", [](std::int64_t& looks, std::int64_t& at_least) {
                     const AlignParams p = params_over("ACGT");
                     const std::vector<std::uint8_t> a(std::size_t{1} << 19, 0);
                     BandedDp<float, GapModel::Affine, AlignMode::Global> s;
                     s.set_problem(a.data(), a.size(), a.data(), a.size(), &p, 16, {});
                     looks = looks_of([&] { s.band_layout_(); });
                     at_least = looks_over((a.size() + 1) * kRowWork);
                 }});

    // A band's guide: the diagonal one made, or a given one checked, a row
    // a unit.
    for (const bool given : {false, true})
        r.push_back({given ? "banded set-up, guide checked" : "banded set-up, diagonal guide",
                     [given, period](std::int64_t& looks, std::int64_t& at_least) {
                         const AlignParams p = params_over("ACGT");
                         const std::uint64_t rows = 2 * period;
                         const Codes a(rows, 0);
                         std::vector<std::int32_t> guide;
                         if (given)
                             for (std::uint64_t i = 0; i <= rows; ++i) guide.push_back(static_cast<std::int32_t>(i));
                         BandedDp<float, GapModel::Linear, AlignMode::Global> s;
                         looks = looks_of([&] {
                             s.set_problem(a.data(), a.size(), a.data(), a.size(), &p, 1, std::move(guide));
                         });
                         at_least = static_cast<std::int64_t>((rows + 1) / period);
                     }});

    // A row loop of rows narrower than kRowWork cells (a band of width one)
    // counts each row as that many.
    r.push_back({"row loop of one-cell rows", [](std::int64_t& looks, std::int64_t& at_least) {
                     const std::int32_t rows = 1 << 20;
                     looks = looks_of([&] {
                         for (std::int32_t i = 1, poll = rows_until_poll(1); i <= rows; ++i)
                             if (--poll == 0) poll = rows_until_poll(1);
                     });
                     at_least = looks_over(static_cast<std::uint64_t>(rows) * kRowWork);
                 }});

    // The budget of a walk or a loop of steps: a look when a whole period is
    // spent, its last unit included.
    r.push_back({"look budget, whole periods", [period](std::int64_t& looks, std::int64_t& at_least) {
                     looks = looks_of([&] {
                         PollBudget budget;
                         for (std::uint64_t k = 0; k < 4 * period; ++k) budget.spend(1);
                     });
                     at_least = 4;
                 }});

    // A workspace buffer growing from nothing (zeroing) and then past its
    // capacity (a copy of the old contents, then the zeroing of the rest),
    // counted by its bytes.
    for (const bool from_empty : {true, false}) {
        const std::string name = from_empty ? "workspace growth, zeroing" : "workspace growth, copy and zeroing";
        r.push_back({name + ", bytes", [from_empty, period](std::int64_t& looks, std::int64_t& at_least) {
                         HugeVector<std::uint8_t> v;
                         const std::uint64_t old = from_empty ? 0 : 8 * period;
                         v.resize(old);
                         const std::uint64_t n = old + 8 * period;
                         looks = looks_of([&] { v.resize_with_looks(n); });
                         at_least = from_empty ? looks_over(n) : looks_over(old) + looks_over(n - old);
                     }});
        r.push_back({name + ", doubles", [from_empty, period](std::int64_t& looks, std::int64_t& at_least) {
                         HugeVector<double> v;
                         const std::uint64_t old = from_empty ? 0 : period / 2;
                         v.resize(old);
                         const std::uint64_t n = old + period / 2;
                         looks = looks_of([&] { v.resize_with_looks(n); });
                         at_least = from_empty ? looks_over(8 * n) : looks_over(8 * old) + looks_over(8 * (n - old));
                     }});
    }

    // A Hirschberg leaf on a fresh workspace: its pointer planes are zeroed
    // as they grow, then filled row by row. Every level the machine runs.
    std::vector<int> levels = runnable_isa_levels();
    levels.insert(levels.begin(), IsaLevel::ScalarFallback);
    for (const int level : levels)
        r.push_back({std::string("hirschberg leaf, ") + isa_level_name(level),
                     [level](std::int64_t& looks, std::int64_t& at_least) {
                         const AlignParams p = params_over("ACGT");
                         const int rows = 1024, cols = 8192;
                         std::vector<std::uint8_t> a(rows), b(cols);
                         for (int k = 0; k < rows; ++k) a[k] = static_cast<std::uint8_t>(k * 7 % 4);
                         for (int k = 0; k < cols; ++k) b[k] = static_cast<std::uint8_t>(k * 5 % 4);
                         FullDp<double, GapModel::Affine, AlignMode::Global> s;
                         s.traceback_auto = 0;
                         s.isa_level = level;
                         s.set_problem(a.data(), a.size(), b.data(), b.size(), &p, 0);
                         DpWorkspace<double> ws;
                         looks = looks_of([&] { s.hirschberg_leaf_(ws, 0, rows, 0, cols, false, false); });
                         // Three planes of a byte a cell, zeroed as one buffer,
                         // then the cells.
                         const std::uint64_t cells = std::uint64_t{rows + 1} * (cols + 1);
                         at_least = looks_over(3 * cells) + looks_over(cells);
                     }});

    // add_many of one long pair: its letters are encoded, and the guide of
    // a long A cleared, in blocks.
    for (const bool long_a : {false, true})
        r.push_back({long_a ? "add_many, encoding and guide of a long A" : "add_many, encoding a long B",
                     [long_a, period](std::int64_t& looks, std::int64_t& at_least) {
                         const AlignParams p = params_over("ACGT");
                         const std::string seq(4 * period, 'G');
                         const std::string_view a = long_a ? std::string_view(seq) : "ACGT";
                         const std::string_view b = long_a ? "ACGT" : std::string_view(seq);
                         BatchEngine<double, GapModel::Affine, AlignMode::Global> e(1, one_thread());
                         looks = looks_of([&] { e.add_many(Views{a}, Views{b}, p, IsaLevel::Auto); });
                         at_least = looks_over(seq.size()) + (long_a ? looks_over(seq.size() + 1) : 0);
                     }});

    // add_many of many short pairs: the checks and the offsets before any
    // encoding, a block of pairs a look. The encoding looks between pairs
    // anyway; the looks counted here are those made before every offset is
    // in.
    r.push_back({"add_many, checks and offsets of many pairs", [](std::int64_t& looks, std::int64_t& at_least) {
                     const AlignParams p = params_over("ACGT");
                     const std::uint64_t n = std::uint64_t{1} << 19;
                     const Views seqs(n, "AC");
                     BatchEngine<double, GapModel::Affine, AlignMode::Global> e(1, one_thread());
                     looks = looks_of([&] { e.add_many(seqs, seqs, p, IsaLevel::Auto); },
                                      [&] { return e.off_a_.size() < n + 1; });
                     at_least = 2 * (static_cast<std::int64_t>(n / 4096) - 1);
                 }});

    // The memory check of a soft pass reads every pair's lengths first.
    r.push_back({"soft memory check", [](std::int64_t& looks, std::int64_t& at_least) {
                     const AlignParams p = params_over("ACGT");
                     const std::uint64_t n = std::uint64_t{1} << 19;
                     const Views seqs(n, "AC");
                     BatchEngine<double, GapModel::Affine, AlignMode::Global> e(
                         static_cast<std::int32_t>(GradMode::Soft), one_thread());
                     e.add_many(seqs, seqs, p, IsaLevel::Auto);
                     looks = looks_of([&] { e.check_soft_memory_(-1, SoftCaller::Batch, 0, n, false); });
                     at_least = static_cast<std::int64_t>(n / 4096) - 1;
                 }});

    // grads(): every pair's gradient row copied out (a matrix each).
    r.push_back({"grads() copy", [](std::int64_t& looks, std::int64_t& at_least) {
                     const char* protein = "ACDEFGHIKLMNPQRSTVWY";
                     const AlignParams p = params_over(protein);
                     const std::uint64_t n = std::uint64_t{1} << 15;
                     const Views seqs(n, "AC");
                     SeqPairBatchT<double> b(one_thread(), 1, 0, static_cast<std::int32_t>(GradMode::Hard));
                     b.add_many(seqs, seqs, p, 1, true, 0, true, 1, true, IsaLevel::Auto);
                     b.score_and_grad(false, false);
                     const std::uint64_t row = 400 + 4;
                     std::vector<double> matrices(n * 400), gaps(n * 4);
                     looks = looks_of([&] { b.copy_grads_(matrices.data(), gaps.data()); });
                     at_least = looks_over(n * row);
                 }});

    // Traceback walks: a step a cell of the path, a look every 2^16 steps;
    // the fill is done before the count starts. The pointer walks take a
    // short B against the head of a long A, whose tail of letters B lacks
    // is one gap at the end of the path, away from the border; the banded
    // walks a pair along its diagonal.
    struct Walk {
        const char* name;
        bool banded;
        std::int64_t (*looks)(const AlignParams&, const Codes&, const Codes&);
    };
    for (const Walk& w : {Walk{"affine pointer walk", false, &pointer_walk_looks<GapModel::Affine>},
                          Walk{"linear pointer walk", false, &pointer_walk_looks<GapModel::Linear>},
                          Walk{"affine banded score walk", true, &banded_walk_looks<GapModel::Affine>},
                          Walk{"linear banded score walk", true, &banded_walk_looks<GapModel::Linear>}})
        r.push_back({w.name, [w](std::int64_t& looks, std::int64_t& at_least) {
                         const AlignParams p = params_over("ACGT");
                         const std::size_t rows = std::size_t{1} << 18;
                         // Codes 1..3 for B and A's head, 0 for A's tail.
                         Codes a(rows, 0);
                         for (std::size_t k = 0; k < (w.banded ? rows : 64); ++k)
                             a[k] = static_cast<std::uint8_t>(1 + k * 7 % 3);
                         const Codes b(a.begin(), a.begin() + (w.banded ? rows : 64));
                         looks = w.looks(p, a, b);
                         // A step a row, rows steps in all: a look at each
                         // 2^16-th, the last step's included.
                         at_least = static_cast<std::int64_t>(rows >> 16);
                     }});
    // No letter of A in B and a mismatch dearer than two gaps: the path
    // from (2^16, 2^16) takes gaps alone, 2^17 steps, where neither length
    // alone passes a period of steps.
    r.push_back({"linear banded score walk of gaps alone", [](std::int64_t& looks, std::int64_t& at_least) {
                     AlignParams p = params_over("ACGT");
                     for (std::size_t k = 0; k < p.matrix.size(); ++k)
                         if (k % 5 != 0) p.matrix[k] = -100.0;
                     const std::size_t n = std::size_t{1} << 16;
                     looks = banded_walk_looks<GapModel::Linear>(p, Codes(n, 0), Codes(n, 1));
                     at_least = 2;
                 }});

    // The log pass's row loops, by its own work: a cell counts as
    // kLogSoftCellWork cells of a fill. A global pass runs its forward loop
    // twice (once for log Z alone), a local one once, and each its backward
    // loop once. Every level the machine runs and the scalar twin.
    for (const int level : levels)
        for (const bool global : {true, false})
            r.push_back({std::string(global ? "log pass, affine global, " : "log pass, linear local, ") +
                             isa_level_name(level),
                         [level, global](std::int64_t& looks, std::int64_t& at_least) {
                             const int rows = 256, cols = 2048;
                             Codes a(rows), b(cols);
                             for (int k = 0; k < rows; ++k) a[k] = static_cast<std::uint8_t>(k * 7 % 4);
                             for (int k = 0; k < cols; ++k) b[k] = static_cast<std::uint8_t>(k * 5 % 4);
                             looks = global ? log_pass_looks<GapModel::Affine, AlignMode::Global>(level, a, b)
                                            : log_pass_looks<GapModel::Linear, AlignMode::Local>(level, a, b);
                             const std::uint64_t work = std::uint64_t{rows} * (cols + 1) * kLogSoftCellWork;
                             at_least = (global ? 3 : 2) * looks_over(work);
                         }});

    // The search for a local pair's best score that the log pass's floor
    // makes at a low temperature: a scalar fill of the pair, its cells
    // counted as kLocalSearchCellWork cells of a fill.
    r.push_back({"log floor's local search", [](std::int64_t& looks, std::int64_t& at_least) {
                     const AlignParams p = params_over("ACGT");
                     const int rows = 1024, cols = 4096;
                     Codes a(rows), b(cols);
                     for (int k = 0; k < rows; ++k) a[k] = static_cast<std::uint8_t>(k * 7 % 4);
                     for (int k = 0; k < cols; ++k) b[k] = static_cast<std::uint8_t>(k * 5 % 4);
                     FullDp<double, GapModel::Affine, AlignMode::Local> s;
                     s.set_problem(a.data(), a.size(), b.data(), b.size(), &p, 0);
                     const SoftBands<AlignMode::Local> bands = bands_of<AlignMode::Local>(s, false);
                     looks = looks_of([&] { local_best_score<GapModel::Affine>(s, bands); });
                     at_least = looks_over(std::uint64_t{rows} * cols * kLocalSearchCellWork);
                 }});

    // Read-outs of one long pair: its letters decoded, its guide copied (by
    // bytes), its path as aligned strings and as coordinates (a run a
    // unit).
    r.push_back({"pair letters decoded", [period](std::int64_t& looks, std::int64_t& at_least) {
                     const std::string a(4 * period, 'G');
                     const SeqPairT<double> pair = SeqPairT<double>::standalone(
                         a, "ACGT", params_over("ACGT"), 1, 0, 1, IsaLevel::Auto, Traceback::Auto);
                     looks = looks_of([&] { EXPECT_EQ(pair.seq_a(), a); });
                     at_least = looks_over(a.size());
                 }});
    r.push_back({"pair guide copied", [period](std::int64_t& looks, std::int64_t& at_least) {
                     OnePairBatch one(std::string(period, 'G'), "ACGT");
                     one.e.status_[0] = PairStatus::PathValid;
                     SeqPairT<double> v = SeqPairT<double>::view(one.batch, 0);
                     looks = looks_of([&] { EXPECT_EQ(v.guide_j()->size(), period + 1); });
                     at_least = looks_over(4 * (period + 1));
                 }});
    r.push_back({"pair path as aligned strings", [period](std::int64_t& looks, std::int64_t& at_least) {
                     const std::uint64_t n = 4 * period;
                     OnePairBatch one(std::string(n, 'G'), std::string(n, 'G'));
                     const auto count = static_cast<std::uint32_t>(n);
                     const auto cells = static_cast<std::int32_t>(n);
                     SeqPairT<double> v = one.with_path({make_path_run(count, PathOp::Diag)}, cells, cells);
                     looks = looks_of([&] { EXPECT_EQ(v.aligned().first.size(), n); });
                     at_least = 4;
                 }});
    r.push_back({"pair path as coordinates", [period](std::int64_t& looks, std::int64_t& at_least) {
                     // A run a column: a diagonal step, then a gap in A.
                     OnePairBatch one(std::string(period / 2, 'G'), std::string(period, 'G'));
                     std::vector<PathRun> runs;
                     for (std::uint64_t k = 0; k < period / 2; ++k) {
                         runs.push_back(make_path_run(1, PathOp::Diag));
                         runs.push_back(make_path_run(1, PathOp::GapInA));
                     }
                     SeqPairT<double> v = one.with_path(std::move(runs), static_cast<std::int32_t>(period / 2),
                                                        static_cast<std::int32_t>(period));
                     looks = looks_of([&] { EXPECT_EQ(v.coordinates().size(), 2 * period + 2); });
                     // The start cell's runs, then the coordinates'.
                     at_least = 2;
                 }});
    for (const std::int32_t width : {60, 0})
        r.push_back({"formatted alignment, width " + std::to_string(width),
                     [width, period](std::int64_t& looks, std::int64_t& at_least) {
                         const std::string a(2 * period, 'G');
                         looks = looks_of([&] { SeqPairT<double>::formatted(a, a, width); });
                         // The marks, then the three lines' letters, a line
                         // at a time (a look may come up to a line late).
                         const std::uint64_t late = width > 0 ? static_cast<std::uint64_t>(width) - 1 : 0;
                         at_least = looks_over(a.size()) + static_cast<std::int64_t>(3 * a.size() / (period + late));
                     }});

    // A guide from aligned strings, a column a unit.
    r.push_back({"guide from aligned strings", [period](std::int64_t& looks, std::int64_t& at_least) {
                     const std::string a(2 * period, 'G');
                     looks = looks_of([&] { guide_j_from_aligned(a, a); });
                     at_least = 2;
                 }});

    // The finiteness check of a long array (weights, scores, labels).
    r.push_back({"finiteness check", [period](std::int64_t& looks, std::int64_t& at_least) {
                     const std::vector<double> values(3 * period, 1.0);
                     looks = looks_of([&] { EXPECT_EQ(first_non_finite(values.data(), values.size()), values.size()); });
                     at_least = looks_over(values.size());
                 }});
    return r;
}

TEST(InterruptLooks, EveryLongRouteLooksAsOftenAsAFill) {
    for (const Route& route : routes()) {
        std::int64_t looks = 0;
        std::int64_t at_least = 0;
        route.run(looks, at_least);
        // Each case is a few look periods long at the least, so a route
        // without its looks shows.
        EXPECT_GE(at_least, 2) << route.name;
        EXPECT_GE(looks, at_least) << route.name;
    }
}

// ---- What the hook runs is a call of its own ----

// The hook of one test: f() at the hook's depth-th call on the stack (0 for
// the outermost).
struct NestingHook {
    static inline std::function<void(int depth)> f;
    static inline int depth = 0;
    static void hook() {
        const int d = depth++;
        try {
            f(d);
        } catch (...) {
            --depth;
            throw;
        }
        --depth;
    }
    explicit NestingHook(std::function<void(int)> fn) {
        f = std::move(fn);
        depth = 0;
        set_interrupt_hook(&hook);
    }
    ~NestingHook() {
        set_interrupt_hook(nullptr);
        f = nullptr;
    }
    NestingHook(const NestingHook&) = delete;
    NestingHook& operator=(const NestingHook&) = delete;
};

TEST(HookCalls, AnInterruptOfANestedCallStopsThatCallAlone) {
    // Outside a pass and inside one of several threads: the outer call's
    // first look runs a call whose own look is interrupted; the outer hook
    // catches that and returns, so the outer call does all its work.
    for (const int threads : {0, 1, 4}) {
        std::int64_t nested_stopped = 0;
        std::atomic<bool> hook_ran{false};
        const NestingHook installed([&](int depth) {
            if (depth == 1) throw Interrupted();
            if (depth == 0 && !hook_ran.load()) {
                try {
                    // A call of the handler's, first alone, then as a pass.
                    interruption_point();
                } catch (const Interrupted&) {
                    ++nested_stopped;
                }
                try {
                    run_workers_guarded(2, [] { interruption_point(); });
                } catch (const Interrupted&) {
                    ++nested_stopped;
                }
                hook_ran = true;
            }
        });
        constexpr std::uint64_t n = 1000;
        std::atomic<std::uint64_t> next{0};
        std::atomic<std::uint64_t> done{0};
        auto work = [&] {
            // The calling thread looks (and runs the hook) first; every
            // runner takes items once it has.
            interruption_point();
            while (!hook_ran.load()) std::this_thread::yield();
            for (std::uint64_t k; (k = next.fetch_add(1)) < n;) {
                interruption_point();
                done.fetch_add(1);
            }
        };
        if (threads == 0)
            EXPECT_NO_THROW(work()) << threads;
        else
            EXPECT_NO_THROW(run_workers_guarded(threads, work)) << threads;
        EXPECT_EQ(nested_stopped, 2) << threads;
        EXPECT_EQ(done.load(), n) << threads;
    }
}

// Restores the process-wide level a test changes.
struct SavedIsaLevel {
    int level = current_isa_level();
    ~SavedIsaLevel() { set_isa_level(level < 0 ? "scalar_fallback" : isa_level_name(level)); }
};

TEST(HookCalls, ALevelSetDuringAPassAppliesAfterIt) {
    const std::vector<int> levels = runnable_isa_levels();
    ASSERT_GE(levels.size(), 2u);
    const SavedIsaLevel saved;
    set_isa_level(isa_level_name(levels.back()));
    const int start = current_isa_level();
    for (const int threads : {1, 3}) {
        set_isa_level(isa_level_name(levels.back()));
        std::atomic<bool> hook_ran{false};
        int in_hook_pin = 0;
        int in_hook_level = 0;
        const NestingHook installed([&](int) {
            if (hook_ran.load()) return;
            // The handler's calls see no pin of the pass, and the level it
            // sets is theirs at once.
            in_hook_pin = isa_level_pin();
            set_isa_level("scalar_fallback");
            in_hook_level = current_isa_level();
            hook_ran = true;
        });
        std::vector<int> seen(static_cast<std::size_t>(threads), -100);
        std::atomic<int> slot{0};
        run_workers_guarded(threads, [&] {
            const int me = slot.fetch_add(1);
            // The calling thread looks (and runs the hook) first; the others
            // read their level once it has.
            interruption_point();
            while (!hook_ran.load()) std::this_thread::yield();
            seen[static_cast<std::size_t>(me)] = current_isa_level();
        });
        EXPECT_EQ(in_hook_pin, kNoIsaPin) << threads;
        EXPECT_EQ(in_hook_level, IsaLevel::ScalarFallback) << threads;
        for (const int level : seen) EXPECT_EQ(level, start) << threads;
        EXPECT_EQ(isa_level_pin(), kNoIsaPin) << threads;
        EXPECT_EQ(current_isa_level(), IsaLevel::ScalarFallback) << threads;
    }
}

}  // namespace
}  // namespace ulmora
