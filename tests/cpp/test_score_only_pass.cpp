// The score-only pass of grad_mode "none": scores equal to the Viterbi
// scores of a full pass, whole status bytes 0x0B, scored parameters recorded
// and the pool pruned, guides left alone; and the lane groups of a plan,
// through a stand-in score kernel placed in a kernel-table slot.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_engine.h"
#include "dp/kernel_table.h"
#include "test_support.h"

namespace ulmora {
namespace {

using Views = std::vector<std::string_view>;

AlignParams dna_params(double match, double open) {
    AlignParams p(Alphabet::get("ACGT"));
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) p.matrix[x * 4 + y] = x == y ? match : -0.75;
    p.gap_open_a = open;
    p.gap_extend_a = 0.5;
    p.gap_open_b = open + 0.25;
    p.gap_extend_b = 0.625;
    return p;
}

struct Pairs {
    std::vector<std::string> a, b;
    Views va() const { return Views(a.begin(), a.end()); }
    Views vb() const { return Views(b.begin(), b.end()); }
};

Pairs random_pairs(std::uint32_t seed, int count) {
    std::mt19937 rng(seed);
    Pairs p{{"", "", "ACGT"}, {"", "GAT", ""}};
    for (int k = 0; k < count; ++k) {
        std::string x(rng() % 40, 'A'), y(rng() % 40, 'A');
        for (char& c : x) c = "ACGT"[rng() % 4];
        for (char& c : y) c = "ACGT"[rng() % 4];
        p.a.push_back(x);
        p.b.push_back(y);
    }
    return p;
}

BatchSettings settings(std::int32_t threads, bool interpair) {
    BatchSettings s;
    s.n_threads = threads;
    s.fill_interpair = interpair ? 1 : 0;
    return s;
}

template <class C>
class ScoreOnlyPass : public ::testing::Test {};
TYPED_TEST_SUITE(ScoreOnlyPass, AllCombos);

TYPED_TEST(ScoreOnlyPass, ScoresOfTheViterbiPassAndExactlyPendingGuides) {
    using E = BatchEngine<typename TypeParam::T, TypeParam::G, TypeParam::M>;
    const Pairs pairs = random_pairs(7, 40);
    const AlignParams p = dna_params(1.5, 1.25);
    E full(0, settings(1, false));
    full.add_many(pairs.va(), pairs.vb(), p, IsaLevel::Auto);
    full.score_and_grad_with_dp(true);  // kept paths: the full Viterbi pass
    for (const bool interpair : {false, true})
        for (const std::int32_t threads : {1, 3, 8})
            for (const std::uint8_t before : {0x00, 0x09, 0x03, 0x0B, 0x23, 0x6F, 0x47}) {
                E e(0, settings(threads, interpair));
                e.add_many(pairs.va(), pairs.vb(), p, IsaLevel::Auto);
                e.score_and_grad_with_dp(true);
                for (auto& s : e.status_) s = before;
                for (auto& g : e.guides_) g = -7;
                const auto run_gen = e.run_gen_;
                e.score_and_grad_with_dp(false);
                EXPECT_EQ(plain(e.scores_), plain(full.scores_));
                EXPECT_EQ(plain(e.status_), std::vector<std::uint8_t>(e.pair_count(), 0x0B))
                    << int(before);
                EXPECT_EQ(plain(e.guides_), std::vector<std::int32_t>(e.guides_.size(), -7));
                EXPECT_TRUE(e.path_runs_.empty());
                EXPECT_EQ(e.run_gen_, run_gen + 1);
                EXPECT_EQ(e.segments_[0].scored_params, e.segments_[0].params);
                EXPECT_EQ(e.score_plan_.pairs_gen == e.pairs_gen_, interpair);
            }
}

TEST(ScoreOnlyPass, RecordsTheScoredParametersAndPrunesThePool) {
    using E = BatchEngine<double, GapModel::Affine, AlignMode::Global>;
    const AlignParams p1 = dna_params(1.5, 1.0), p2 = dna_params(2.0, 1.0), p3 = dna_params(2.5, 1.0);
    E e(0, settings(2, false));
    e.add_many(Views{"ACGTTA", "GA"}, Views{"ACTTA", "G"}, p1, IsaLevel::Auto);
    e.add_many(Views{"TTT"}, Views{"TAT"}, p2, IsaLevel::Auto);
    EXPECT_EQ(e.params_pool_.size(), 2u);
    e.score_and_grad_with_dp(false);
    EXPECT_EQ(e.segments_[0].scored_params, e.segments_[0].params);
    EXPECT_EQ(e.segments_[1].scored_params, e.segments_[1].params);
    EXPECT_EQ(e.params_pool_.size(), 2u);
    // set_params keeps what was scored alive; the next score-only pass lets it go.
    e.replace_params_(p3, "x");
    EXPECT_EQ(e.params_pool_.size(), 3u);
    e.replace_params_(p1, "x");
    EXPECT_EQ(e.params_pool_.size(), 2u);  // p1 (params and scored) and p2 (scored)
    e.score_and_grad_with_dp(false);
    ASSERT_EQ(e.params_pool_.size(), 1u);
    EXPECT_EQ(e.params_pool_[0].get(), e.segments_[1].scored_params);
    EXPECT_TRUE(params_bit_equal(*e.params_pool_[0], p1));
    EXPECT_EQ(plain(e.status_), std::vector<std::uint8_t>(3, 0x0B));
    // A pending guide is made under the parameters that were scored.
    e.replace_params_(p2, "x");
    E::Work w(e);
    e.ensure_guide_(0, w);
    E ref(0, settings(1, false));
    ref.add_many(Views{"ACGTTA"}, Views{"ACTTA"}, p1, IsaLevel::Auto);
    ref.score_and_grad_with_dp(true);
    EXPECT_EQ(std::vector<std::int32_t>(e.guides_.data(), e.guides_.data() + 7),
              std::vector<std::int32_t>(ref.guides_.data(), ref.guides_.data() + 7));
    EXPECT_EQ(e.status_[0], 0x01);
}

// What the stand-in kernel saw on its last call.
struct Seen {
    int calls = 0;
    std::vector<std::int32_t> lens_a, lens_b;
    std::vector<const std::uint8_t*> seqs_a;
    bool has_lens_b = false, rows_set = false;
    std::int32_t max_a = 0, max_b = 0, mode = -1, linear = -1, k = 0;
    std::vector<double> subst;
    double gaps[4] = {0, 0, 0, 0};
};
Seen seen;
int lanes_now = 0;

// Lane l scores 1000 * l + its A length + 0.5: where each stored score came
// from is readable from its value.
template <class T>
void stand_in_score(InterpairArgs<T>* a) {
    ++seen.calls;
    seen.lens_a.assign(a->lens_a, a->lens_a + lanes_now);
    seen.seqs_a.assign(a->seqs_a, a->seqs_a + lanes_now);
    seen.has_lens_b = a->lens_b != nullptr;
    seen.lens_b.clear();
    if (a->lens_b) seen.lens_b.assign(a->lens_b, a->lens_b + lanes_now);
    seen.rows_set = a->vm != nullptr && (a->linear ? a->vx == nullptr && a->vy == nullptr
                                                   : a->vx != nullptr && a->vy != nullptr);
    seen.max_a = a->max_len_a;
    seen.max_b = a->max_len_b;
    seen.mode = a->mode;
    seen.linear = a->linear;
    seen.k = a->alphabet_size;
    seen.subst.assign(a->subst, a->subst + a->alphabet_size * a->alphabet_size);
    seen.gaps[0] = a->gap_open_a;
    seen.gaps[1] = a->gap_extend_a;
    seen.gaps[2] = a->gap_open_b;
    seen.gaps[3] = a->gap_extend_b;
    EXPECT_EQ(a->end_i, nullptr);
    EXPECT_EQ(a->band_lo, nullptr);
    for (int l = 0; l < lanes_now; ++l) a->scores[l] = static_cast<T>(1000.0 * l + a->lens_a[l] + 0.5);
}
template <class T>
void stand_in_fill(InterpairArgs<T>*) {}

// Puts the stand-in kernels into the SSE2 row for one test.
struct StandInKernels {
    KernelTable saved = kernel_tables[IsaLevel::Sse2];
    StandInKernels(int lanes, bool with_fill) {
        lanes_now = lanes;
        KernelTable& t = kernel_tables[IsaLevel::Sse2];
        t.interpair_fill_f64 = with_fill ? &stand_in_fill<double> : nullptr;
        t.interpair_fill_f32 = with_fill ? &stand_in_fill<float> : nullptr;
        t.interpair_score_f64 = &stand_in_score<double>;
        t.interpair_score_f32 = &stand_in_score<float>;
        t.lanes_f64.value = lanes;
        t.lanes_f32.value = lanes;
        seen = Seen{};
    }
    ~StandInKernels() { kernel_tables[IsaLevel::Sse2] = saved; }
};

// A plan of the given groups (positions into order) at the SSE2 level.
template <class E>
void set_plan(E& e, std::vector<std::uint64_t> order, std::vector<LaneGroup> groups,
              std::vector<std::uint64_t> singles) {
    e.plan_score_only_();
    e.score_plan_.order = std::move(order);
    e.score_plan_.groups = std::move(groups);
    e.score_plan_.singles = std::move(singles);
    e.score_plan_.lane_level.assign(e.pair_count(), -1);
    for (const LaneGroup& g : e.score_plan_.groups)
        for (std::uint64_t k = g.begin; k < g.end; ++k)
            e.score_plan_.lane_level[e.score_plan_.order[k]] = IsaLevel::Sse2;
}

TEST(ScoreOnlyLaneGroups, EligibleGroupsRunOneKernelCallWithSpareLanesRepeatingTheLast) {
    using E = BatchEngine<double, GapModel::Affine, AlignMode::Global>;
    const AlignParams p = dna_params(1.5, 1.25), q = dna_params(2.0, 1.25);
    E e(0, settings(1, true));
    e.add_many(Views{"ACGTA", "AC"}, Views{"ACGA", "ACG"}, p, IsaLevel::Auto);  // pairs 0, 1
    e.add_many(Views{"GGGTA"}, Views{"GGTA"}, p, IsaLevel::Auto);               // 2: same record
    e.add_many(Views{"TTAC", "CA"}, Views{"TAC", "CAT"}, q, IsaLevel::Auto);     // 3, 4
    e.add_many(Views{"ACGTACG"}, Views{"ACG"}, p, IsaLevel::Auto);               // 5
    ASSERT_EQ(e.segments_[0].params, e.segments_[1].params);
    std::vector<double> real(6);
    {
        E::Work w(e);
        for (std::size_t i = 0; i < 6; ++i) {
            e.load_pair_(w.full, i);
            real[i] = w.full.score_only(w.ws);
        }
    }
    StandInKernels kernels(8, true);
    // {2, 0, 1}: shared record, three members in eight lanes; {3}: alone in
    // every lane; {4, 5}: mixed records, members run alone; pair 6 none.
    set_plan(e, {2, 0, 1, 3, 4, 5}, {{0, 3}, {3, 4}, {4, 6}}, {});
    for (auto& s : e.status_) s = 0x27;
    e.score_only_();
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(e.scores_[2], 0.0 + 5 + 0.5);
    EXPECT_EQ(e.scores_[0], 1000.0 + 5 + 0.5);
    EXPECT_EQ(e.scores_[1], 2000.0 + 2 + 0.5);
    EXPECT_EQ(e.scores_[3], 0.0 + 4 + 0.5);
    EXPECT_EQ(e.scores_[4], real[4]);
    EXPECT_EQ(e.scores_[5], real[5]);
    EXPECT_EQ(plain(e.status_), std::vector<std::uint8_t>(6, 0x0B));
    // The last call: pair 3 in all eight lanes, equal B lengths.
    EXPECT_EQ(seen.lens_a, std::vector<std::int32_t>(8, 4));
    EXPECT_FALSE(seen.has_lens_b);
    EXPECT_TRUE(seen.rows_set);
    EXPECT_EQ(seen.max_a, 4);
    EXPECT_EQ(seen.max_b, 3);
    EXPECT_EQ((std::vector<int>{seen.mode, seen.linear, seen.k}), (std::vector<int>{0, 0, 4}));
    EXPECT_EQ(seen.subst, q.matrix);
    EXPECT_EQ((std::vector<double>(seen.gaps, seen.gaps + 4)),
              (std::vector<double>{q.gap_open_a, q.gap_extend_a, q.gap_open_b, q.gap_extend_b}));

    // Run the first group again alone to see its lanes: B lengths 4, 4, 3 are
    // ragged; lanes 3 to 7 repeat pair 1.
    set_plan(e, {2, 0, 1, 3, 4, 5}, {{0, 3}}, {3, 4, 5});
    e.score_only_();
    EXPECT_EQ(seen.calls, 3);
    EXPECT_EQ(seen.lens_a, (std::vector<std::int32_t>{5, 5, 2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(seen.lens_b, (std::vector<std::int32_t>{4, 4, 3, 3, 3, 3, 3, 3}));
    EXPECT_EQ(seen.seqs_a[7], e.codes_a_.data() + e.off_a_[1]);
    EXPECT_EQ(seen.max_a, 5);
    EXPECT_EQ(seen.max_b, 4);
    EXPECT_EQ(e.scores_[3], real[3]);
}

TEST(ScoreOnlyLaneGroups, TheGateNeedsTheKernelsAndForLinearGlobalFourLanes) {
    using LG = BatchEngine<double, GapModel::Linear, AlignMode::Global>;
    using LL = BatchEngine<float, GapModel::Linear, AlignMode::Local>;
    struct Case {
        int lanes;
        bool fill;
        bool local;
        int calls;
    };
    for (const Case& c : std::vector<Case>{{2, true, false, 0},   // linear global: W >= 4
                                           {4, true, false, 1},
                                           {4, false, false, 0},  // no fill entry: W = 0
                                           {2, true, true, 1},    // local linear: any W
                                           {1, true, true, 1}}) {
        StandInKernels kernels(c.lanes, c.fill);
        const AlignParams p = dna_params(1.5, 0.0);
        auto run = [&](auto& e) {
            e.add_many(Views{"ACGT", "AGT"}, Views{"ACT", "AGGT"}, p, IsaLevel::Auto);
            set_plan(e, {0, 1}, {{0, std::min<std::uint64_t>(2, c.lanes)}},
                     c.lanes >= 2 ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{1});
            e.score_only_();
            EXPECT_EQ(seen.calls, c.calls) << c.lanes << c.fill << c.local;
            EXPECT_EQ(plain(e.status_), std::vector<std::uint8_t>(2, 0x0B));
            if (c.calls) {
                EXPECT_EQ(seen.linear, 1);
                EXPECT_EQ(seen.mode, c.local ? 1 : 0);
                EXPECT_TRUE(seen.rows_set);
                EXPECT_EQ(e.scores_[0], 0.5 + 4);
            }
        };
        if (c.local) {
            LL e(0, settings(2, true));
            run(e);
        } else {
            LG e(0, settings(2, true));
            run(e);
        }
    }
    // A linear global alphabet of nine letters never uses the group kernel.
    StandInKernels kernels(8, true);
    AlignParams p9(Alphabet::get("ACDEFGHIK"));
    for (double& v : p9.matrix) v = 1.0;
    p9.gap_extend_a = p9.gap_extend_b = 1.0;
    LG e(0, settings(1, true));
    e.add_many(Views{"ACD", "K"}, Views{"AC", "KK"}, p9, IsaLevel::Auto);
    set_plan(e, {0, 1}, {{0, 2}}, {});
    e.score_only_();
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(e.scores_[0], 2.0 - 1.0);
}

}  // namespace
}  // namespace ulmora
