// The batch pass: the full-DP and banded per-pair work items and its stored results
// (score, gradient row, guide, stored path, status byte), pending guides, the
// dynamic schedule and the blocked gradient sums.
//
// The oracles share nothing with the walks they check: a stored path is
// rescored and recounted step by step, and its guide is read off the path
// by the guide rules; sums are folded here in the specified order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_engine.h"
#include "batch/seq_pair_batch.h"
#include "dp/guide.h"
#include "dp/hard_grad.h"
#include "dp/path.h"
#include "dp/soft_grad.h"
#include "test_support.h"

namespace ulmora {
namespace {

using Views = std::vector<std::string_view>;
using Guide = std::vector<std::int32_t>;
using Vec = std::vector<double>;
using Runs = std::vector<PathRun>;

Vec vec(const AlignParams& g) {
    Vec v = g.matrix;
    v.insert(v.end(), {g.gap_open_a, g.gap_extend_a, g.gap_open_b, g.gap_extend_b});
    return v;
}

BatchSettings settings_with(std::int32_t threads) {
    BatchSettings s;
    s.n_threads = threads;
    return s;
}

// Integer-valued parameters: every score below is exact in float and double,
// so a rescored path must give the stored score bit for bit.
AlignParams int_params(std::mt19937& rng, bool nonnegative_gaps = true) {
    AlignParams p(Alphabet::get("ACGT"));
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y)
            p.matrix[x * 4 + y] = x == y ? 1.0 + double(rng() % 3) : -double(rng() % 3);
    const int lo = nonnegative_gaps ? 0 : -1;
    p.gap_open_a = lo + double(rng() % 3);
    p.gap_extend_a = 1 + double(rng() % 2);
    p.gap_open_b = lo + double(rng() % 3);
    p.gap_extend_b = 1 + double(rng() % 2);
    return p;
}

std::string random_dna(std::mt19937& rng, std::size_t n) {
    static const char letters[] = "ACGT";
    std::string s(n, 'A');
    for (char& c : s) c = letters[rng() % 4];
    return s;
}

// A pair of related sequences: b is a mutated copy of a (substitutions,
// insertions, deletions), so alignments have long diagonals and gap runs.
std::pair<std::string, std::string> related_pair(std::mt19937& rng, std::size_t n) {
    std::string a = random_dna(rng, n);
    std::string b;
    for (char c : a) {
        const unsigned r = rng() % 20;
        if (r == 0) continue;                         // deletion
        if (r == 1) b += random_dna(rng, 1 + rng() % 4);  // insertion
        b += r == 2 ? random_dna(rng, 1)[0] : c;
    }
    return {a, b};
}

struct Corpus {
    std::vector<std::string> a, b;
    Views va() const { return Views(a.begin(), a.end()); }
    Views vb() const { return Views(b.begin(), b.end()); }
};

// Empty sequences, short pairs and pairs longer than a small hb_cutoff, so
// the Hirschberg routes run where the traceback asks for them.
Corpus mixed_corpus(std::mt19937& rng, int pairs) {
    Corpus c;
    c.a = {"", "", "ACGT", ""};
    c.b = {"", "GATTACA", "", "A"};
    for (int k = 0; k < pairs; ++k) {
        auto [x, y] = related_pair(rng, (k % 3 == 0) ? 30 + rng() % 30 : 1 + rng() % 12);
        c.a.push_back(x);
        c.b.push_back(y);
    }
    return c;
}

// Steps of a stored path in forward order.
std::vector<std::uint8_t> steps_of(const Runs& runs) {
    std::vector<std::uint8_t> steps;
    for (const PathRun r : runs) steps.insert(steps.end(), path_run_count(r), path_run_op(r));
    return steps;
}

struct Walked {
    std::int32_t start_i, start_j;
    double score;  // in double, from the parameters
    Vec counts;
};

// Walks the steps forward from the start cell (end cell minus what the runs
// consume), scoring and counting each one.
template <GapModel G>
Walked walk(const std::vector<std::uint8_t>& steps, std::pair<std::int32_t, std::int32_t> end,
            const std::uint8_t* a, const std::uint8_t* b, const AlignParams& p) {
    std::int32_t di = 0, dj = 0;
    for (auto op : steps) {
        di += op != PathOp::GapInA;
        dj += op != PathOp::GapInB;
    }
    Walked w{end.first - di, end.second - dj, 0.0, Vec(20, 0.0)};
    std::int32_t i = w.start_i, j = w.start_j;
    int prev = -1;
    for (auto op : steps) {
        if (op == PathOp::Diag) {
            w.score += p.matrix[a[i] * 4 + b[j]];
            w.counts[a[i] * 4 + b[j]] += 1;
            ++i;
            ++j;
        } else if (op == PathOp::GapInB) {
            if (G == GapModel::Affine && prev != op) {
                w.score -= p.gap_open_b;
                w.counts[18] -= 1;
            }
            w.score -= p.gap_extend_b;
            w.counts[19] -= 1;
            ++i;
        } else {
            if (G == GapModel::Affine && prev != op) {
                w.score -= p.gap_open_a;
                w.counts[16] -= 1;
            }
            w.score -= p.gap_extend_a;
            w.counts[17] -= 1;
            ++j;
        }
        prev = op;
    }
    return w;
}

// The guide rules, read off a forward path: from path bytes each row holds
// the column where the path enters it and entry m is n; from a traceback the
// column where it leaves the row, entry m is n unless the path ends there.
Guide guide_of(const std::vector<std::uint8_t>& steps, std::int32_t i, std::int32_t j,
               std::int32_t m, std::int32_t n, bool enter_rule) {
    Guide g(static_cast<std::size_t>(m) + 1, -1);
    g[0] = 0;
    if (!enter_rule) g[m] = n;
    auto visit = [&](std::int32_t r, std::int32_t c) {
        if (!enter_rule || g[r] < 0 || (r == 0 && c == 0)) g[r] = c;
    };
    if (enter_rule) g[i] = j;
    else visit(i, j);
    for (auto op : steps) {
        if (op != PathOp::GapInA) ++i;
        if (op != PathOp::GapInB) ++j;
        if (enter_rule) {
            if (op != PathOp::GapInA) g[i] = j;
        } else {
            visit(i, j);
        }
    }
    if (enter_rule) g[m] = n;
    fill_guide_gaps(g.data(), g.data() + g.size());
    return g;
}

template <class E>
Guide stored_guide(const E& e, std::size_t i) {
    const auto* first = e.guides_.data() + e.off_a_[i] + i;
    return Guide(first, first + e.len_a(i) + 1);
}

template <class E>
Vec stored_row(const E& e, std::size_t i) {
    const double* r = e.grad_rows_.data() + i * e.grad_row_size();
    return Vec(r, r + e.grad_row_size());
}

// Everything a pass leaves per pair, for equality across runs.
struct Results {
    std::vector<double> scores;
    std::vector<std::uint8_t> status;
    std::vector<std::int32_t> guides;
    std::vector<double> rows;
    std::vector<Runs> paths;
    std::vector<std::pair<std::int32_t, std::int32_t>> ends;
    bool operator==(const Results&) const = default;
};

template <class E>
Results results_of(const E& e) {
    return {plain(e.scores_), plain(e.status_), plain(e.guides_), plain(e.grad_rows_),
            e.path_runs_, e.end_cells_};
}

// ---------------------------------------------------------------------------
// Run coding

TEST(PathRunCoder, MergesEqualNeighboursAndRefusesRunsTooLongToCount) {
    Runs runs;
    PathRunCoder coder(runs);
    for (std::uint8_t op : {PathOp::GapInB, PathOp::GapInB, PathOp::GapInA, PathOp::Diag,
                            PathOp::Diag})
        coder.add(op);
    coder.finish();
    EXPECT_EQ(runs, (Runs{2u | 1u << 30, 1u | 2u << 30, 2u}));
    coder.finish();  // nothing open: nothing appended
    EXPECT_EQ(runs.size(), 3u);

    Runs empty;
    PathRunCoder none(empty);
    none.finish();
    EXPECT_TRUE(empty.empty());

    // The largest count fits; one step more would spill into the op bits.
    Runs big;
    PathRunCoder longest(big);
    longest.add(PathOp::GapInA, kPathRunMaxCount);
    longest.add(PathOp::Diag, 3);
    longest.finish();
    EXPECT_EQ(big, (Runs{kPathRunMaxCount | 2u << 30, 3u}));
    EXPECT_EQ(path_run_count(big[0]), kPathRunMaxCount);
    EXPECT_EQ(path_run_op(big[0]), PathOp::GapInA);

    Runs refused;
    PathRunCoder coder2(refused);
    coder2.add(PathOp::Diag, 7);
    coder2.add(PathOp::GapInB, kPathRunMaxCount);
    expect_error<std::length_error>(
        [&] { coder2.add(PathOp::GapInB); },
        "ulmora: an alignment run of 1073741824 steps is too long for a stored path (at most "
        "1073741823)");
    EXPECT_EQ(refused, Runs{7u});  // the finished run only; the long one never written
    Runs refused2;
    PathRunCoder coder3(refused2);
    EXPECT_THROW(coder3.add(PathOp::GapInA, std::uint64_t{1} << 32), std::length_error);
    EXPECT_TRUE(refused2.empty());
}

TEST(MonotoneGuide, ClampsToTheRowAndNeverDecreases) {
    struct Case {
        Guide posterior;
        std::int32_t n;
        Guide want;
    };
    for (const Case& c : std::vector<Case>{{{3, 1, 7, 2}, 5, {3, 3, 5, 5}},
                                           {{2, -1, 9, 4}, 6, {2, 2, 6, 6}},
                                           {{-4}, 3, {0}},
                                           {{0, 1, 2}, 2, {0, 1, 2}}}) {
        Guide out(c.posterior.size());
        monotone_guide(c.posterior.data(), 1, static_cast<std::int32_t>(c.posterior.size()) - 1,
                       c.n, out.data());
        EXPECT_EQ(out, c.want);
    }
    // Strided: every other entry.
    const Guide lanes = {4, 99, 0, 99, 2, 99};
    Guide out(3);
    monotone_guide(lanes.data(), 2, 2, 3, out.data());
    EXPECT_EQ(out, (Guide{3, 3, 3}));
}

// ---------------------------------------------------------------------------
// The work item against its own solvers and against the path oracle

template <class C>
class FullDpWorkItem : public ::testing::Test {};
TYPED_TEST_SUITE(FullDpWorkItem, AllCombos);

TYPED_TEST(FullDpWorkItem, HardPairsStoreTheScoreRowGuideAndPathOfOneAlignment) {
    using T = typename TypeParam::T;
    constexpr GapModel G = TypeParam::G;
    constexpr AlignMode M = TypeParam::M;
    using E = BatchEngine<T, G, M>;
    std::mt19937 rng(5);
    for (std::int32_t tb : {static_cast<std::int32_t>(Traceback::Auto),
                            static_cast<std::int32_t>(Traceback::Pointers),
                            static_cast<std::int32_t>(Traceback::Scores),
                            static_cast<std::int32_t>(Traceback::Hirschberg)}) {
        BatchSettings s = settings_with(3);
        s.traceback = tb;
        s.hb_cutoff = 9;  // the 30-60 row pairs split under Hirschberg
        E e(static_cast<std::int32_t>(GradMode::Hard), s);
        const Corpus c = mixed_corpus(rng, 24);
        const AlignParams p = int_params(rng);
        e.add_many(c.va(), c.vb(), p, IsaLevel::Auto);
        const AlignParams q = int_params(rng);
        e.add_many(Views{c.a[6], c.a[7]}, Views{c.b[7], c.b[6]}, q, IsaLevel::ScalarFallback);
        e.status_[1] = 0x40;  // held from an earlier pass: not kept
        e.prepare_paths_(true, true);
        ++e.run_gen_;
        e.score_and_grad_dynamic_(true);

        bool saw_path_bytes = false, saw_traceback = false;
        for (std::size_t i = 0; i < e.pair_count(); ++i) {
            SCOPED_TRACE("traceback " + std::to_string(tb) + " pair " + std::to_string(i));
            EXPECT_EQ(e.status_[i], 0x27);
            const AlignParams& params = *e.segments_[e.segment_of_[i]].params;
            const std::uint8_t* a = e.codes_a_.data() + e.off_a_[i];
            const std::uint8_t* b = e.codes_b_.data() + e.off_b_[i];
            const auto m = static_cast<std::int32_t>(e.len_a(i));
            const auto n = static_cast<std::int32_t>(e.len_b(i));

            // The solver of a fresh working set: same score, same end cell.
            typename E::Work fresh(e);
            e.load_pair_(fresh.full, i);
            fresh.full.compute_viterbi(fresh.ws);
            EXPECT_EQ(e.scores_[i], fresh.full.score());
            const bool path_bytes = fresh.full.has_path;
            (path_bytes ? saw_path_bytes : saw_traceback) = true;

            const auto end = e.end_cells_[i];
            if (M == AlignMode::Global)
                EXPECT_EQ(end, (std::pair<std::int32_t, std::int32_t>{m, n}));
            else
                EXPECT_EQ(end, (std::pair<std::int32_t, std::int32_t>{fresh.full.end_i, fresh.full.end_j}));

            // The stored path is the alignment: its score is the stored score,
            // its counts the stored row, its guide the stored guide.
            const auto steps = steps_of(e.path_runs_[i]);
            for (std::size_t k = 1; k < e.path_runs_[i].size(); ++k)
                EXPECT_NE(path_run_op(e.path_runs_[i][k]), path_run_op(e.path_runs_[i][k - 1]));
            const Walked w = walk<G>(steps, end, a, b, params);
            if (M == AlignMode::Global) {
                EXPECT_EQ(w.start_i, 0);
                EXPECT_EQ(w.start_j, 0);
            } else {
                EXPECT_GE(w.start_i, 0);
                EXPECT_GE(w.start_j, 0);
            }
            EXPECT_EQ(w.score, e.scores_[i]);
            EXPECT_EQ(w.counts, stored_row(e, i));
            EXPECT_EQ(stored_guide(e, i), guide_of(steps, w.start_i, w.start_j, m, n, path_bytes));
            if (G == GapModel::Linear) {
                EXPECT_EQ(stored_row(e, i)[16], 0.0);
                EXPECT_EQ(stored_row(e, i)[18], 0.0);
            }
        }
        if (tb == Traceback::Hirschberg) {
            EXPECT_TRUE(saw_path_bytes);
        } else {
            EXPECT_TRUE(saw_traceback);
        }
    }
}

TYPED_TEST(FullDpWorkItem, ResultsDoNotDependOnTheThreadCountOrAnEarlierPass) {
    using T = typename TypeParam::T;
    using E = BatchEngine<T, TypeParam::G, TypeParam::M>;
    for (std::int32_t mode : {1, 2, 0}) {
        std::vector<Results> seen;
        for (std::int32_t threads : {1, 3, 8}) {
            std::mt19937 rng(9);  // the same corpus every time
            BatchSettings s = settings_with(threads);
            s.hb_cutoff = 10;
            s.soft_impl = SoftImpl::ScaledOrLog;
            E e(mode, s);
            const Corpus c = mixed_corpus(rng, 40);
            e.add_many(c.va(), c.vb(), int_params(rng), IsaLevel::Auto);
            // A first pass without paths, then the compared pass with them.
            e.score_and_grad_with_dp(false);
            e.score_and_grad_with_dp(true);
            EXPECT_EQ(e.run_gen_, 2u);
            seen.push_back(results_of(e));
        }
        EXPECT_TRUE(seen[0] == seen[1]) << "grad_mode " << mode;
        EXPECT_TRUE(seen[0] == seen[2]) << "grad_mode " << mode;
    }
}

// Soft pairs: the soft score and counts of the pair's own pass, and the guide
// its soft_guide setting asks for; the per-pair fill stores them bit for
// bit, the interpair soft lanes within 1e-12 (relative, floor 1), with the
// same guides and status bytes.
TYPED_TEST(FullDpWorkItem, SoftPairsFollowTheirGuideSetting) {
    using T = typename TypeParam::T;
    using E = BatchEngine<T, TypeParam::G, TypeParam::M>;
    std::mt19937 rng(13);
    const Corpus c = mixed_corpus(rng, 12);
    AlignParams p = int_params(rng);
    for (double& v : p.matrix) v *= 0.5;
    struct Case {
        const char* guide;
        bool keep;
        std::uint8_t status;
    };
    for (const bool interpair : {false, true})
    for (const Case& k : std::vector<Case>{{"eager", false, 0x07},
                                           {"eager", true, 0x27},
                                           {"lazy", false, 0x0F},
                                           {"lazy", true, 0x27},
                                           {"posterior", false, 0x07},
                                           {"posterior", true, 0x27}}) {
        SCOPED_TRACE(std::string(k.guide) + (k.keep ? " keep" : "") + (interpair ? " interpair" : ""));
        BatchSettings s = settings_with(4);
        s.fill_interpair = interpair ? 1 : 0;
        s.soft_temperature = 0.75;
        s.soft_guide_lazy = std::string(k.guide) == "lazy";
        s.soft_guide_posterior = std::string(k.guide) == "posterior";
        E e(static_cast<std::int32_t>(GradMode::Soft), s);
        e.add_many(c.va(), c.vb(), p, IsaLevel::Auto);
        for (std::size_t i = 0; i < e.pair_count(); ++i) e.guides_[e.off_a_[i] + i] = -7;  // marker
        e.score_and_grad_with_dp(k.keep);
        for (std::size_t i = 0; i < e.pair_count(); ++i) {
            EXPECT_EQ(e.status_[i], k.status) << i;
            typename E::Work w(e);
            e.load_pair_(w.full, i);
            w.full.want_posterior_guide = std::string(k.guide) == "posterior" && !k.keep;
            w.full.compute_forward_back(w.ws);
            AlignParams g(e.alphabet_);
            add_soft_grad(w.full, w.ws, g);
            if (interpair) {
                EXPECT_NEAR(e.scores_[i], w.full.log_z, 1e-12 * std::max(1.0, std::fabs(w.full.log_z))) << i;
                const std::vector<double> got = stored_row(e, i);
                const std::vector<double> want = vec(g);
                ASSERT_EQ(got.size(), want.size());
                for (std::size_t x = 0; x < got.size(); ++x)
                    EXPECT_NEAR(got[x], want[x], 1e-12 * std::max(1.0, std::fabs(want[x]))) << i << " " << x;
            } else {
                EXPECT_EQ(e.scores_[i], w.full.log_z) << i;
                EXPECT_EQ(stored_row(e, i), vec(g)) << i;
            }
            Guide want;
            if (w.full.want_posterior_guide) {
                want.resize(w.full.posterior_guide.size());
                monotone_guide(w.full.posterior_guide.data(), 1,
                               static_cast<std::int32_t>(want.size()) - 1, w.full.cols, want.data());
            } else if (std::string(k.guide) == "lazy" && !k.keep) {
                want = stored_guide(e, i);  // untouched: still the marker
                EXPECT_EQ(want[0], -7);
            } else {
                w.full.compute_viterbi(w.ws);
                want = w.full.guide_from_path(w.ws);
            }
            EXPECT_EQ(stored_guide(e, i), want) << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Status bytes

using Affine = BatchEngine<double, GapModel::Affine, AlignMode::Global>;

// ---------------------------------------------------------------------------
// The banded work item: a fresh banded solver around the guide the pair had,
// and the path oracle, as for the full item

template <class C>
class BandedWorkItem : public ::testing::Test {};
TYPED_TEST_SUITE(BandedWorkItem, AllCombos);

TYPED_TEST(BandedWorkItem, RealignsAroundTheStoredGuideUnderTheCurrentParameters) {
    using T = typename TypeParam::T;
    constexpr GapModel G = TypeParam::G;
    constexpr AlignMode M = TypeParam::M;
    using E = BatchEngine<T, G, M>;
    std::mt19937 rng(17);
    for (std::int32_t mode : {1, 0, 2}) {
        SCOPED_TRACE("grad_mode " + std::to_string(mode));
        BatchSettings s = settings_with(2);
        s.soft_impl = SoftImpl::ScaledOrLog;
        s.soft_guide_posterior = 1;  // plays no part in a banded item
        E e(mode, s);
        const Corpus c = mixed_corpus(rng, 16);
        e.add_many(c.va(), c.vb(), int_params(rng), IsaLevel::Auto);
        e.score_and_grad_with_dp(true);
        // New parameters: the band follows the guides found under the old ones.
        AlignParams q = int_params(rng);
        if (mode == 2)
            for (double& v : q.matrix) v *= 0.5;
        e.replace_params_(q, "x");
        typename E::Work w(e);
        for (std::int32_t bw : {0, 2, 1000}) {
            for (std::size_t i = 0; i < e.pair_count(); ++i) {
                SCOPED_TRACE("band " + std::to_string(bw) + " pair " + std::to_string(i));
                const bool keep = (i + bw) % 2 == 0;
                const Guide old = stored_guide(e, i);
                const Runs old_path = e.path_runs_[i];
                e.status_[i] = static_cast<std::uint8_t>(e.status_[i] | PairStatus::GradHeld);
                e.banded_grad_pair_(i, w, bw, keep);
                const std::uint8_t bits = mode == 0 ? 0x03 : 0x07;
                EXPECT_EQ(e.status_[i], keep ? bits | 0x20 : bits);
                if (!keep) {
                    EXPECT_EQ(e.path_runs_[i], old_path);
                }

                const std::uint8_t* a = e.codes_a_.data() + e.off_a_[i];
                const std::uint8_t* b = e.codes_b_.data() + e.off_b_[i];
                const auto m = static_cast<std::int32_t>(e.len_a(i));
                const auto n = static_cast<std::int32_t>(e.len_b(i));
                typename E::Work fresh(e);
                fresh.banded.set_problem(a, m, b, n, &q, bw, old);
                fresh.banded.compute_viterbi(fresh.ws);
                const double viterbi = fresh.banded.score();
                EXPECT_EQ(stored_guide(e, i), fresh.banded.guide_from_path(fresh.ws));
                if (bw == 1000) {  // the band covers every row: full DP
                    e.load_pair_(fresh.full, i);
                    fresh.full.compute_viterbi(fresh.ws);
                    EXPECT_EQ(viterbi, fresh.full.score());
                }
                if (keep) {
                    const auto steps = steps_of(e.path_runs_[i]);
                    const Walked wk = walk<G>(steps, e.end_cells_[i], a, b, q);
                    EXPECT_EQ(wk.score, viterbi);
                    EXPECT_EQ(stored_guide(e, i), guide_of(steps, wk.start_i, wk.start_j, m, n, false));
                    if (mode == 1) {
                        EXPECT_EQ(wk.counts, stored_row(e, i));
                    }
                }
                if (mode == 2) {
                    fresh.banded.compute_forward_back(fresh.ws);
                    EXPECT_EQ(e.scores_[i], fresh.banded.log_z);
                    AlignParams g(e.alphabet_);
                    add_soft_grad(fresh.banded, fresh.ws, g);
                    EXPECT_EQ(stored_row(e, i), vec(g));
                } else {
                    EXPECT_EQ(e.scores_[i], viterbi);
                }
            }
        }
        if (mode == 0) {
            EXPECT_TRUE(e.grad_rows_.empty());
        }
    }
}

TEST(BandedWorkItem, MakesAPendingGuideFirstAndRefusesANegativeBand) {
    std::mt19937 rng(23);
    BatchSettings s = settings_with(1);
    s.soft_guide_lazy = 1;
    Affine e(static_cast<std::int32_t>(GradMode::Soft), s);
    e.add_many(Views{"ACGTACGTAAGT", "GATTACA"}, Views{"ACGGTAAGT", "GTTACA"}, int_params(rng),
               IsaLevel::Auto);
    e.score_and_grad_with_dp(false);
    ASSERT_EQ(plain(e.status_), (std::vector<std::uint8_t>{0x0F, 0x0F}));
    Affine::Work w(e);

    // The guide is made by the full Viterbi, then the band follows it.
    Affine::Work fresh(e);
    e.load_pair_(fresh.full, 0);
    fresh.full.compute_viterbi(fresh.ws);
    fresh.banded.set_problem(e.codes_a_.data(), 12, e.codes_b_.data(), 9,
                             e.segments_[0].params, 3, fresh.full.guide_from_path(fresh.ws));
    fresh.banded.compute_viterbi(fresh.ws);
    e.banded_grad_pair_(0, w, 3, false);
    EXPECT_EQ(e.status_[0], 0x07);
    EXPECT_EQ(stored_guide(e, 0), fresh.banded.guide_from_path(fresh.ws));

    // A negative band: refused by the solver after DpValid was cleared; the
    // pending guide is made, everything else stays.
    const Vec row = stored_row(e, 1);
    const double score = e.scores_[1];
    e.status_[1] = 0x6F;
    expect_error<std::invalid_argument>([&] { e.banded_grad_pair_(1, w, -1, true); },
                                        "ulmora: band must be >= 0, got -1");
    EXPECT_EQ(e.status_[1], 0x47);
    EXPECT_EQ(e.scores_[1], score);
    EXPECT_EQ(stored_row(e, 1), row);
}


TEST(BatchPassStatus, EveryItemWritesAWholeNewByte) {
    struct Case {
        std::int32_t grad_mode;
        bool keep;
        std::uint8_t before, after;
    };
    for (const Case& c : std::vector<Case>{
             {1, false, 0x00, 0x07}, {1, true, 0x00, 0x27}, {1, false, 0x6F, 0x07},
             {1, true, 0x4B, 0x27}, {2, false, 0x2D, 0x07}, {2, true, 0x40, 0x27},
             {0, true, 0x07, 0x23}, {0, true, 0x4F, 0x23}}) {
        Affine e(c.grad_mode, settings_with(2));
        std::mt19937 rng(1);
        e.add_many(Views{"ACGTT", "", "GA"}, Views{"AGT", "C", ""}, int_params(rng), IsaLevel::Auto);
        for (auto& s : e.status_) s = c.before;
        e.score_and_grad_with_dp(c.keep);
        EXPECT_EQ(plain(e.status_), std::vector<std::uint8_t>(3, c.after))
            << "grad_mode " << c.grad_mode << " keep " << c.keep << " before " << int(c.before);
    }
}

TEST(BatchPassStatus, PathsArePreparedOrReleasedAndOnlyThePassAdvancesTheRunGeneration) {
    std::mt19937 rng(2);
    SeqPairBatchT<double> batch(settings_with(2), 1, 0, 1);
    Affine& e = std::get<3>(batch.engine_);
    // No pairs: 0.0, and nothing is touched, the run generation included.
    EXPECT_EQ(batch.score_and_grad(true, false), 0.0);
    EXPECT_EQ(e.run_gen_, 0u);
    EXPECT_TRUE(e.path_runs_.empty());
    e.add_many(Views{"ACGT", "GG"}, Views{"AGT", "G"}, int_params(rng), IsaLevel::Auto);
    EXPECT_EQ(batch.score_and_grad(true, false), e.scores_[0] + e.scores_[1]);
    EXPECT_EQ(e.path_runs_.size(), 2u);
    e.score_and_grad_with_dp(true);
    EXPECT_EQ(e.run_gen_, 2u);
    // New pairs are not covered until the next pass that keeps paths.
    e.add_many(Views{"T"}, Views{"T"}, int_params(rng), IsaLevel::Auto);
    EXPECT_EQ(e.path_runs_.size(), 2u);
    const Runs kept = e.path_runs_[0];
    e.prepare_paths_(true, true);
    EXPECT_EQ(e.path_runs_.size(), 3u);
    EXPECT_EQ(e.path_runs_[0], kept);
    EXPECT_TRUE(e.path_runs_[2].empty());
    e.prepare_paths_(false, false);  // nothing to release
    EXPECT_EQ(e.path_runs_.size(), 3u);
    EXPECT_EQ(e.status_[0], 0x27);
    e.score_and_grad_with_dp(false);
    EXPECT_TRUE(e.path_runs_.empty());
    EXPECT_TRUE(e.end_cells_.empty());
    EXPECT_EQ(plain(e.status_), std::vector<std::uint8_t>(3, 0x07));
    EXPECT_EQ(e.run_gen_, 3u);
    Affine::Work w(e);
    e.status_[0] = 0x0F;
    e.ensure_guide_(0, w);
    EXPECT_EQ(e.run_gen_, 3u);
}

// A failing item: DpValid cleared, what it wrote before the throw kept, its
// status byte never rewritten.
TEST(BatchPassStatus, AFailedItemKeepsItsEarlierResults) {
    std::mt19937 rng(3);
    AlignParams p = int_params(rng);
    // exp(700) still fits a double, but next to it the other paths of a pair
    // holding T over T underflow: the scaled pass refuses that pair only.
    p.matrix[3 * 4 + 3] = 700.0;
    const Views a = {"ACGA", "GATTACA", "CAG", "GGA"};
    const Views b = {"ACG", "GATACA", "CCA", "GA"};
    for (std::int32_t threads : {1, 4}) {
        BatchSettings s = settings_with(threads);
        // The dynamic schedule takes the pairs in index order (lane groups
        // of fill interpair would come first, in plan order).
        s.fill_interpair = 0;
        s.soft_impl = SoftImpl::ScaledOrLog;
        Affine e(static_cast<std::int32_t>(GradMode::Soft), s);
        e.add_many(a, b, p, IsaLevel::Auto);
        e.score_and_grad_with_dp(true);
        const Results before = results_of(e);
        e.settings_.soft_impl = SoftImpl::Scaled;
        for (auto& v : e.guides_) v = -1;  // eager soft pairs store their guide first
        for (auto& st : e.status_) st = 0x47;  // held by an earlier pass
        try {
            e.score_and_grad_with_dp(true);
            ADD_FAILURE() << "no exception";
        } catch (const std::domain_error& x) {
            EXPECT_EQ(std::string(x.what()).rfind("ulmora: soft path: this pair's dynamic range "
                                                  "does not fit the scaled probability-space "
                                                  "forward-backward (lengths 7 x 6",
                                                  0),
                      0u)
                << x.what();
        }
        // Pair 1 failed in its soft pass: its new Viterbi guide and path are
        // in place, its score, row and other status bits are the old ones.
        EXPECT_EQ(e.status_[1], 0x67);
        EXPECT_EQ(e.scores_[1], before.scores[1]);
        EXPECT_EQ(stored_row(e, 1), Vec(before.rows.begin() + 20, before.rows.begin() + 40));
        EXPECT_EQ(stored_guide(e, 1), Guide(before.guides.begin() + 5, before.guides.begin() + 13));
        EXPECT_EQ(e.status_[0], 0x27);
        // The pairs after it cannot change the error: one runner stops at
        // the failure, several may have taken some of them before it.
        for (std::size_t i : {2u, 3u}) {
            const bool processed = stored_guide(e, i)[0] != -1;
            if (threads == 1) {
                EXPECT_FALSE(processed) << i;
            }
            EXPECT_EQ(e.status_[i], processed ? 0x27 : 0x47) << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Pending guides

TEST(EnsureGuide, MakesAPendingGuideUnderTheScoredParametersOnce) {
    std::mt19937 rng(21);
    const AlignParams p1 = int_params(rng);
    AlignParams p2 = p1;  // matches cost, mismatches pay: another alignment
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) p2.matrix[x * 4 + y] = x == y ? -3.0 : 2.0;
    BatchSettings s = settings_with(2);
    s.soft_guide_lazy = 1;
    Affine e(static_cast<std::int32_t>(GradMode::Soft), s);
    e.add_many(Views{"ACGTACGTAAGT", ""}, Views{"ACGGTAAGT", "ACG"}, p1, IsaLevel::Auto);
    e.score_and_grad_with_dp(false);
    ASSERT_EQ(plain(e.status_), (std::vector<std::uint8_t>{0x0F, 0x0F}));

    auto viterbi_guide = [&](std::size_t i, const AlignParams& p) {
        FullDp<double, GapModel::Affine, AlignMode::Global> f;
        Affine::Work w(e);
        f = w.full;
        f.set_problem(e.codes_a_.data() + e.off_a_[i], e.len_a(i), e.codes_b_.data() + e.off_b_[i],
                      e.len_b(i), &p, 0);
        f.compute_viterbi(w.ws);
        return f.guide_from_path(w.ws);
    };
    ASSERT_NE(viterbi_guide(0, p1), viterbi_guide(0, p2));

    // Lazy soft pairs follow the parameters current when the guide is made.
    e.replace_params_(p2, "x");
    Affine::Work w(e);
    e.status_[0] |= PairStatus::DpValid;
    e.ensure_guide_(0, w);
    EXPECT_EQ(stored_guide(e, 0), viterbi_guide(0, p2));
    EXPECT_EQ(e.status_[0], 0x01);  // set_params cleared the results; GuidePending and DpValid go now
    EXPECT_EQ(stored_guide(e, 1), Guide{0});  // still pending: the stale slice
    e.ensure_guide_(1, w);
    EXPECT_EQ(stored_guide(e, 1), Guide{3});  // empty A: the single entry n
    // Not pending: nothing runs.
    w.full.problem_set = 0;
    e.ensure_guide_(0, w);
    EXPECT_FALSE(w.full.problem_set);

    // A score-only pass records what it scored with: the guide follows that.
    e.segments_[0].scored_params = e.segments_[0].params;  // p2
    e.replace_params_(p1, "x");
    e.status_[0] = 0x0B;
    e.ensure_guide_(0, w);
    EXPECT_EQ(stored_guide(e, 0), viterbi_guide(0, p2));
    EXPECT_EQ(e.status_[0], 0x03);

    // A refusal changes nothing: the guide stays pending.
    BatchSettings h = s;
    h.traceback = Traceback::Hirschberg;
    h.hb_cutoff = 2;
    Affine neg(static_cast<std::int32_t>(GradMode::Soft), h);
    AlignParams bad = p1;
    bad.gap_open_b = -1;
    neg.add_many(Views{"ACGTACGT"}, Views{"ACGT"}, bad, IsaLevel::Auto);
    neg.status_[0] = 0x0F;
    Affine::Work nw(neg);
    EXPECT_THROW(neg.ensure_guide_(0, nw), std::invalid_argument);
    EXPECT_EQ(neg.status_[0], 0x0F);
    EXPECT_EQ(stored_guide(neg, 0), Guide(9, 0));
}

// ---------------------------------------------------------------------------
// Writers that check their slots

TEST(BatchStores, RefuseToWriteOutsideTheirArrays) {
    std::mt19937 rng(1);
    Affine e(1, settings_with(1));
    e.add_many(Views{"ACG"}, Views{"AG"}, int_params(rng), IsaLevel::Auto);
    Affine::Work w(e);
    e.load_pair_(w.full, 0);
    w.full.compute_viterbi(w.ws);
    // No path slots prepared.
    expect_error<std::logic_error>([&] { e.store_path_(0, w.full, w.ws); },
                                   "ulmora: internal: no stored-path slot for pair 0");
    EXPECT_EQ(e.status_[0] & PairStatus::DpValid, 0);
    e.prepare_paths_(true, true);
    e.store_path_(0, w.full, w.ws);
    EXPECT_EQ(e.status_[0] & PairStatus::DpValid, PairStatus::DpValid);

    // The banded solver's form stores the banded alignment.
    e.path_runs_[0].clear();
    w.banded.set_problem(w.full.a, 3, w.full.b, 2, w.full.params, 1, {});
    w.banded.compute_viterbi(w.ws);
    e.store_path_(0, w.banded, w.ws);
    EXPECT_FALSE(e.path_runs_[0].empty());

    const AlignParams g = int_params(rng);
    expect_error<std::logic_error>([&] { e.store_grad_row_(1, g); },
                                   "ulmora: internal: pair 1 has no gradient row");
    AlignParams other(Alphabet::get("ACGU"));
    other.matrix.resize(9);
    expect_error<std::logic_error>([&] { e.store_grad_row_(0, other); },
                                   "ulmora: internal: gradient of the wrong size");
    EXPECT_EQ(stored_row(e, 0), Vec(20, 0.0));
    Affine none(0, settings_with(1));
    none.add_many(Views{"A"}, Views{"A"}, g, IsaLevel::Auto);
    expect_error<std::logic_error>([&] { none.store_grad_row_(0, g); },
                                   "ulmora: internal: pair 0 has no gradient row");
}

// ---------------------------------------------------------------------------
// Blocked sums

// Folds the rows in the specified order: pair order inside blocks of 4096
// from +0.0, then the blocks in order from +0.0.
Vec fold(const std::vector<Vec>& rows, const Vec* weights) {
    const std::size_t r = rows.empty() ? 0 : rows[0].size();
    Vec total(r, 0.0);
    for (std::size_t first = 0; first < rows.size(); first += 4096) {
        Vec block(r, 0.0);
        for (std::size_t i = first; i < std::min(rows.size(), first + 4096); ++i)
            for (std::size_t j = 0; j < r; ++j) {
                const double x = weights ? rows[i][j] * (*weights)[i] : rows[i][j];
                block[j] = block[j] + x;
            }
        for (std::size_t j = 0; j < r; ++j) total[j] = total[j] + block[j];
    }
    return total;
}

TEST(BlockedSum, FixedBlocksWhateverTheThreadCount) {
    for (std::size_t n : {1u, 4096u, 4097u, 9000u}) {
        std::mt19937_64 rng(n);
        std::uniform_real_distribution<double> u(-1e3, 1e3);
        Affine e(1, settings_with(1));
        std::vector<std::string> a(n, "A");
        std::mt19937 prng(3);
        e.add_many(Views(a.begin(), a.end()), Views(a.begin(), a.end()), int_params(prng),
                   IsaLevel::Auto);
        std::vector<Vec> rows(n, Vec(20));
        Vec weights(n);
        for (std::size_t i = 0; i < n; ++i) {
            for (double& x : rows[i]) x = u(rng) * (rng() % 7 == 0 ? 1e-12 : 1.0);
            std::copy(rows[i].begin(), rows[i].end(), e.grad_rows_.begin() + i * 20);
            weights[i] = u(rng);
            e.status_[i] = 0x07;
        }
        const Vec want = fold(rows, nullptr);
        const Vec want_w = fold(rows, &weights);
        for (std::int32_t threads : {1, 2, 3, 64}) {
            e.settings_.n_threads = threads;
            EXPECT_EQ(vec(e.blocked_sum_(*e.alphabet_, nullptr)), want) << n << " " << threads;
            EXPECT_EQ(vec(e.weighted_grad(weights.data(), n)), want_w) << n << " " << threads;
            const Vec ones(n, 1.0);
            EXPECT_EQ(vec(e.weighted_grad(ones.data(), n)), want);
        }
    }
}

TEST(BlockedSum, SpecialValuesAndChecks) {
    std::mt19937 rng(4);
    Affine e(1, settings_with(2));
    e.add_many(Views{"A", "C"}, Views{"A", "C"}, int_params(rng), IsaLevel::Auto);
    // A lone -0.0 comes out as +0.0; a zero weight on an infinite entry is NaN.
    std::fill(e.grad_rows_.begin(), e.grad_rows_.end(), -0.0);
    e.grad_rows_[3] = std::numeric_limits<double>::infinity();
    const Vec w = {0.0, -2.0};
    e.status_[0] = e.status_[1] = 0x07;
    const Vec g = vec(e.blocked_sum_(*e.alphabet_, w.data()));
    EXPECT_TRUE(std::isnan(g[3]));
    EXPECT_FALSE(std::signbit(g[0]));
    EXPECT_FALSE(std::signbit(vec(e.blocked_sum_(*e.alphabet_, nullptr))[5]));
    // The checked sum returns no entry that is not finite, and refuses a
    // weight that is not, whatever the rows.
    // (A std::invalid_argument that carries the field for logistic.step.)
    expect_error<WeightedSumOverflow>([&] { (void)e.weighted_grad(w.data(), 2); },
                                      "ulmora: weighted_grad(): the weighted sum of matrix entry "
                                      "'A','T' overflows a double; scale the weights down");
    try {
        (void)e.weighted_grad(w.data(), 2);
    } catch (const WeightedSumOverflow& overflow) {
        EXPECT_EQ(overflow.field, "matrix entry 'A','T'");
    }
    const Vec nan_w = {1.0, std::nan("")};
    expect_error<std::invalid_argument>([&] { (void)e.weighted_grad(nan_w.data(), 2); },
                                        "ulmora: weighted_grad(): weights[1] is NaN; every weight "
                                        "must be finite");

    // Checks in order: weight count, then every pair released, then the weights.
    expect_error<std::invalid_argument>(
        [&] { (void)e.weighted_grad(w.data(), 3); },
        "ulmora: weighted_grad() needs one weight per pair (got 3 weights for 2 pairs)");
    e.status_[1] = 0x43;  // held: not computed as far as sums go
    expect_error<std::logic_error>([&] { (void)e.weighted_grad(w.data(), 2); },
                                   "ulmora: gradient not computed; call compute_grad() first");
    expect_error<std::logic_error>([&] { (void)e.weighted_grad(nan_w.data(), 2); },
                                   "ulmora: gradient not computed; call compute_grad() first");
    expect_error<std::invalid_argument>([&] { (void)e.weighted_grad(nullptr, 0); },
                                        "ulmora: weighted_grad() needs one weight per pair (got 0 "
                                        "weights for 2 pairs)");
    Affine empty(1, settings_with(2));
    expect_error<std::logic_error>([&] { (void)empty.weighted_grad(nullptr, 5); },
                                   "ulmora: empty batch has no alphabet");
    EXPECT_EQ(vec(empty.blocked_sum_(*e.alphabet_, nullptr)), Vec(20, 0.0));
}

TEST(ReleaseGrad, ReleasesHeldRowsOrSaysWhyItCannot) {
    // The banded pass is named only where the pair (the batch's only one) has a guide.
    const char* call_first = "ulmora: score not valid; call score_and_grad() first";
    const char* call_either =
        "ulmora: score not valid; call score_and_grad() or banded_grad(bandwidth) first";
    const char* no_grads =
        "ulmora: grad_mode is \"none\": this batch computes no gradients; construct the batch with "
        "grad_mode=\"hard\" or \"soft\"";
    const char* dropped =
        "ulmora: DP tables have been dropped; call score_and_grad() or banded_grad(bandwidth) again";
    struct Case {
        std::int32_t grad_mode;
        std::uint8_t before;
        const char* error;  // null: released
        std::uint8_t after;
    };
    for (const Case& c : std::vector<Case>{{1, 0x07, nullptr, 0x07},
                                           {1, 0x00, call_first, 0x00},
                                           {1, 0x41, call_either, 0x41},
                                           {1, 0x40, call_first, 0x40},
                                           {1, 0x43, nullptr, 0x07},
                                           {2, 0x6B, nullptr, 0x2F},
                                           {0, 0x43, no_grads, 0x43},
                                           {0, 0x23, no_grads, 0x23},
                                           {0, 0x03, no_grads, 0x03},
                                           {0, 0x00, no_grads, 0x00},
                                           {1, 0x03, dropped, 0x03},
                                           {1, 0x23, dropped, 0x23}}) {
        std::mt19937 rng(1);
        Affine e(c.grad_mode, settings_with(1));
        e.add_many(Views{"A"}, Views{"A"}, int_params(rng), IsaLevel::Auto);
        e.status_[0] = c.before;
        if (c.error)
            expect_error<std::logic_error>([&] { e.release_grad_(0, Asker::Batch); }, c.error);
        else
            e.release_grad_(0, Asker::Batch);
        EXPECT_EQ(e.status_[0], c.after) << int(c.before);
    }
}

}  // namespace
}  // namespace ulmora
