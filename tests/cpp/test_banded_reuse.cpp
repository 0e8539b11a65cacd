// Banded solvers on one reused workspace: pairs of other shapes in between
// (whose tables leave stale cells behind), narrower and
// wider bands, a full-DP fill over the same tables. Every result must equal
// that of the same pair on a fresh workspace, bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/soft_grad.h"
#include "module/options.h"
#include "module/value_types.h"

namespace ulmora {
namespace {

struct Pair {
    std::vector<std::uint8_t> a, b;
};

// B is A with about 6% substitutions and a few single-letter indels, so the
// alignment stays near the diagonal guide.
Pair related_pair(std::size_t m, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Pair p;
    for (std::size_t k = 0; k < m; ++k) p.a.push_back(static_cast<std::uint8_t>(rng() % 4));
    for (std::uint8_t c : p.a) {
        const std::uint32_t r = rng() % 1000;
        if (r < 60) p.b.push_back(static_cast<std::uint8_t>(rng() % 4));
        else if (r < 63) continue;
        else if (r < 66) p.b.insert(p.b.end(), {c, static_cast<std::uint8_t>(rng() % 4)});
        else p.b.push_back(c);
    }
    return p;
}

AlignParams dna_params() {
    AlignParams p(Alphabet::get("ACGT"));
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) p.matrix[i * 4 + j] = i == j ? 2.0 : -1.25;
    p.gap_open_a = 3.0;
    p.gap_extend_a = 0.75;
    p.gap_open_b = 2.5;
    p.gap_extend_b = 1.0;
    return p;
}

// Everything a banded call yields: scores, the hard gradient and guide, and
// the soft gradient of the scaled and the log route, as raw bytes.
std::vector<unsigned char> outcome_bytes(std::vector<double> values, const std::vector<std::int32_t>& guide) {
    std::vector<unsigned char> out(values.size() * sizeof(double) + guide.size() * sizeof(std::int32_t));
    std::memcpy(out.data(), values.data(), values.size() * sizeof(double));
    if (!guide.empty())
        std::memcpy(out.data() + values.size() * sizeof(double), guide.data(), guide.size() * sizeof(std::int32_t));
    return out;
}

void append(std::vector<double>& v, const AlignParams& g) {
    v.insert(v.end(), g.matrix.begin(), g.matrix.end());
    v.insert(v.end(), {g.gap_open_a, g.gap_extend_a, g.gap_open_b, g.gap_extend_b});
}

template <class Solver, class T>
std::vector<unsigned char> run_banded(const Pair& p, const AlignParams& params, std::int32_t band,
                                      DpWorkspace<T>& ws) {
    Solver s;
    s.traceback = Traceback::Scores;
    s.set_problem(p.a.data(), p.a.size(), p.b.data(), p.b.size(), &params, band, {});
    std::vector<double> values;
    s.compute_viterbi(ws);
    values.push_back(s.viterbi_score);
    AlignParams hard(params.alphabet);
    s.add_hard_grad(ws, hard);
    append(values, hard);
    const std::vector<std::int32_t> guide = s.guide_from_path(ws);
    for (const std::int32_t impl : {SoftImpl::Scaled, SoftImpl::Log}) {
        s.soft_impl = impl;
        s.want_posterior_guide = 1;
        s.compute_forward_back(ws);
        values.push_back(s.log_z);
        AlignParams soft(params.alphabet);
        add_soft_grad(s, ws, soft);
        append(values, soft);
        for (const std::int32_t g : s.posterior_guide) values.push_back(static_cast<double>(g));
    }
    return outcome_bytes(std::move(values), guide);
}

template <class S>
struct Traits;
template <class T_, GapModel G_, AlignMode M_>
struct Traits<BandedDp<T_, G_, M_>> {
    using T = T_;
    using Full = FullDp<T_, G_, M_>;
};

template <class Solver>
class BandedReuse : public ::testing::Test {};

using BandedSolvers = ::testing::Types<
    BandedDp<float, GapModel::Linear, AlignMode::Global>, BandedDp<float, GapModel::Linear, AlignMode::Local>,
    BandedDp<float, GapModel::Affine, AlignMode::Global>, BandedDp<float, GapModel::Affine, AlignMode::Local>,
    BandedDp<double, GapModel::Linear, AlignMode::Global>, BandedDp<double, GapModel::Linear, AlignMode::Local>,
    BandedDp<double, GapModel::Affine, AlignMode::Global>, BandedDp<double, GapModel::Affine, AlignMode::Local>>;
TYPED_TEST_SUITE(BandedReuse, BandedSolvers);

TYPED_TEST(BandedReuse, ResultsDoNotDependOnWhatTheWorkspaceHeld) {
    using Solver = TypeParam;
    using T = typename Traits<Solver>::T;
    const AlignParams params = dna_params();
    // The long pairs' tables grow the blocks, the short ones fit in them and
    // run over the stale cells of other shapes.
    const Pair long1 = related_pair(4200, 1);
    const Pair long2 = related_pair(4100, 2);
    const Pair short1 = related_pair(300, 3);
    const Pair short2 = related_pair(280, 4);
    struct Step {
        const Pair* pair;
        std::int32_t band;
        bool full_before;  // a full-DP score-table fill on the same workspace first
    };
    // Two workspaces: one whose blocks grow large, one that only ever holds
    // small blocks.
    const Step steps[] = {
        {&long1, 16, false},  {&long2, 16, false}, {&long1, 16, false}, {&short1, 8, false},
        {&long1, 4, false},   {&long1, 40, false}, {&short1, 8, true},  {&long2, 16, true},
        {&short1, 12, false}, {&short2, 5, false}, {&short1, 3, false}, {&short2, 30, true},
    };
    DpWorkspace<T> shared;
    DpWorkspace<T> shared_small;
    for (std::size_t k = 0; k < std::size(steps); ++k) {
        const Step& st = steps[k];
        DpWorkspace<T>& ws = k < 8 ? shared : shared_small;
        if (st.full_before) {
            typename Traits<Solver>::Full full;
            full.traceback = Traceback::Scores;
            full.traceback_auto = 0;
            full.set_problem(short1.a.data(), short1.a.size(), short1.b.data(), short1.b.size(), &params, 0);
            full.compute_viterbi(ws);
        }
        DpWorkspace<T> fresh;
        const auto want = run_banded<Solver>(*st.pair, params, st.band, fresh);
        const auto got = run_banded<Solver>(*st.pair, params, st.band, ws);
        EXPECT_TRUE(got == want) << "step " << k;
    }
}

}  // namespace
}  // namespace ulmora
