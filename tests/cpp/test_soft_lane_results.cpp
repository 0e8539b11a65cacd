// BatchEngine::store_soft_lane_: an interpair soft lane's results stored as
// the pair's score, gradient row and posterior guide, the same as the per-pair
// soft pass stores them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_engine.h"
#include "dp/soft_grad.h"
#include "test_support.h"

namespace ulmora {
namespace {

using Views = std::vector<std::string_view>;
using Guide = std::vector<std::int32_t>;

AlignParams dna_params() {
    AlignParams p(Alphabet::get("ACGT"));
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) p.matrix[x * 4 + y] = x == y ? 1.75 : -0.5 - 0.25 * ((x + y) % 3);
    p.gap_open_a = 1.5;
    p.gap_extend_a = 0.5;
    p.gap_open_b = 1.25;
    p.gap_extend_b = 0.75;
    return p;
}

enum class SoftGuide { Eager, Lazy, Posterior };

BatchSettings soft_settings(SoftGuide guide, double temperature) {
    BatchSettings s;
    s.n_threads = 1;
    s.soft_temperature = temperature;
    s.soft_guide_lazy = guide == SoftGuide::Lazy;
    s.soft_guide_posterior = guide == SoftGuide::Posterior;
    return s;
}

template <class E>
std::vector<double> stored_row(E& e, std::size_t i) {
    const double* row = e.grad_row_(i);
    return {row, row + e.grad_row_size()};
}

template <class E>
Guide stored_guide(const E& e, std::size_t i) {
    const std::int32_t* g = e.guides_.data() + e.off_a_[i] + i;
    return {g, g + e.len_a(i) + 1};
}

// The lane's counts: K*K substitution entries and four gap entries.
struct LaneCounts {
    std::vector<double> subst = std::vector<double>(16);
    double gaps[4] = {-1.5, -4.25, -0.5, -2.0};
    LaneCounts() {
        for (std::size_t k = 0; k < subst.size(); ++k) subst[k] = 0.125 * static_cast<double>(k);
    }
    std::vector<double> row() const {
        std::vector<double> r = subst;
        r.insert(r.end(), gaps, gaps + 4);
        return r;
    }
};

template <class C>
class SoftLaneResults : public ::testing::Test {};
TYPED_TEST_SUITE(SoftLaneResults, AllCombos);

// Score = log Z times T, the row copied as it is, and under "posterior" the
// lane guide (read with its stride) clamped to [0, len_b] and made
// non-decreasing; no other soft_guide and no missing lane guide writes one.
TYPED_TEST(SoftLaneResults, StoresScoreRowAndPosteriorGuide) {
    using C = TypeParam;
    using E = BatchEngine<typename C::T, C::G, C::M>;
    struct Case {
        const char* what;
        SoftGuide guide;
        bool lane_guide;
        Guide want_guide;  // empty: the marker stays
    };
    const Case cases[] = {
        {"posterior", SoftGuide::Posterior, true, {2, 2, 6, 6}},
        {"posterior without a lane guide", SoftGuide::Posterior, false, {}},
        {"eager", SoftGuide::Eager, true, {}},
        {"lazy", SoftGuide::Lazy, true, {}},
    };
    const AlignParams p = dna_params();
    LaneCounts counts;
    if constexpr (C::G == GapModel::Linear) counts.gaps[0] = counts.gaps[2] = 0.0;
    // Pair 1 has len_a 3 and len_b 6; its lane's entries sit at even
    // positions, another lane's (which must not be read) at odd ones.
    const std::int32_t interleaved[] = {2, 100, -1, 100, 9, 100, 4, 100};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        E e(static_cast<std::int32_t>(GradMode::Soft), soft_settings(c.guide, 2.0));
        e.add_many(Views{"ACGTA", "ACG", "GG"}, Views{"ACTA", "AACGTT", "G"}, p, IsaLevel::Auto);
        for (std::size_t i = 0; i < e.pair_count(); ++i)
            for (std::uint64_t r = 0; r <= e.len_a(i); ++r) e.guides_[e.off_a_[i] + i + r] = -7;
        const std::vector<double> other_row = stored_row(e, 0);
        const std::uint8_t status = e.status_[1];
        e.store_soft_lane_(1, SoftLaneResult{3.5, counts.subst.data(), counts.gaps,
                                             c.lane_guide ? interleaved : nullptr, 2});
        EXPECT_EQ(e.scores_[1], 7.0);
        EXPECT_EQ(stored_row(e, 1), counts.row());
        if constexpr (C::G == GapModel::Linear) {
            EXPECT_EQ(stored_row(e, 1)[16], 0.0);
            EXPECT_EQ(stored_row(e, 1)[18], 0.0);
        }
        EXPECT_EQ(stored_guide(e, 1), c.want_guide.empty() ? Guide(4, -7) : c.want_guide);
        // Only pair 1's slots change, and no status bit.
        EXPECT_EQ(e.status_[1], status);
        EXPECT_EQ(e.scores_[0], 0.0);
        EXPECT_EQ(stored_row(e, 0), other_row);
        EXPECT_EQ(stored_guide(e, 0), Guide(6, -7));
        EXPECT_EQ(stored_guide(e, 2), Guide(3, -7));
    }
}

// A lane that carries the per-pair soft pass's own results stores what the
// per-pair posterior branch stores: score, gradient row and guide.
TYPED_TEST(SoftLaneResults, MatchesThePerPairPosteriorBranch) {
    using C = TypeParam;
    using E = BatchEngine<typename C::T, C::G, C::M>;
    const AlignParams p = dna_params();
    const Views a{"ACGTTGCAAC", "GATTACA", "A", "CCCCGGGG", "TTAGC"};
    const Views b{"ACGTGCAACT", "GATACCA", "TT", "CCGGGGAA", "TTAGC"};
    // Temperature 1, so that log Z / T * T is exactly the per-pair score.
    E per_pair(static_cast<std::int32_t>(GradMode::Soft), soft_settings(SoftGuide::Posterior, 1.0));
    E lanes(static_cast<std::int32_t>(GradMode::Soft), soft_settings(SoftGuide::Posterior, 1.0));
    per_pair.add_many(a, b, p, IsaLevel::Auto);
    lanes.add_many(a, b, p, IsaLevel::Auto);
    typename E::Work w1(per_pair);
    typename E::Work w2(lanes);
    for (std::size_t i = 0; i < per_pair.pair_count(); ++i) {
        SCOPED_TRACE(i);
        per_pair.score_and_grad_pair_(i, w1, false);
        auto& s = w2.full;
        lanes.load_pair_(s, i);
        s.want_posterior_guide = 1;
        s.compute_forward_back(w2.ws);
        s.want_posterior_guide = 0;
        ASSERT_TRUE(s.has_soft_counts);
        lanes.store_soft_lane_(i, SoftLaneResult{s.log_z, s.soft_counts.data(), s.soft_gap_counts,
                                                 s.posterior_guide.data(), 1});
        EXPECT_EQ(lanes.scores_[i], per_pair.scores_[i]);
        EXPECT_EQ(stored_row(lanes, i), stored_row(per_pair, i));
        EXPECT_EQ(stored_guide(lanes, i), stored_guide(per_pair, i));
    }
}

}  // namespace
}  // namespace ulmora
