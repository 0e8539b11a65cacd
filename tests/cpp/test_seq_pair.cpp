// Single pairs: the printed alignment, the private batch of a standalone
// pair, and the read-outs of a stored path written by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/seq_pair_batch.h"
#include "test_support.h"

namespace ulmora {
namespace {

using Pair = SeqPairT<double>;

AlignParams dna_params() {
    AlignParams p(Alphabet::get("ACGT"));
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) p.matrix[x * 4 + y] = x == y ? 2.0 : -1.0;
    p.gap_open_a = p.gap_open_b = 3.0;
    p.gap_extend_a = p.gap_extend_b = 1.0;
    return p;
}

TEST(Formatted, BlocksOfTheGivenWidth) {
    struct Case {
        const char *a, *b;
        std::int32_t width;
        const char* want;
    };
    for (const Case& c : std::vector<Case>{
             {"ACG-T", "ACCTT", 3, "ACG\n||.\nACC\n\n-T\n |\nTT"},
             {"ACG-T", "ACCTT", 0, "ACG-T\n||. |\nACCTT"},
             {"ACG-T", "ACCTT", -5, "ACG-T\n||. |\nACCTT"},
             {"ACG-T", "ACCTT", 5, "ACG-T\n||. |\nACCTT"},
             {"ACG-T", "ACCTT", 4, "ACG-\n||. \nACCT\n\nT\n|\nT"},
             {"A-", "-A", 1, "A\n \n-\n\n-\n \nA"},
             {"", "", 0, ""},
             {"", "", 7, ""}}) {
        EXPECT_EQ(Pair::formatted(c.a, c.b, c.width), c.want) << c.a << " " << c.width;
    }
}

TEST(StandalonePair, OwnsAOneThreadStripedBatchOfItsType) {
    Pair p = Pair::standalone("ACGT", "AGT", dna_params(), 0, 1, 2, IsaLevel::ScalarFallback,
                              Traceback::Scores);
    ASSERT_TRUE(p.owned_);
    EXPECT_EQ(p.batch_, p.owned_.get());
    EXPECT_FALSE(p.is_view());
    const BatchSettings& s = p.settings();
    const BatchSettings defaults;
    EXPECT_EQ(s.n_threads, 1);
    EXPECT_EQ(s.fill_rowwise, 0);
    EXPECT_EQ(s.fill_interpair, 0);
    EXPECT_EQ(s.traceback, Traceback::Scores);
    EXPECT_EQ(s.hb_cutoff, defaults.hb_cutoff);
    EXPECT_EQ(s.soft_temperature, defaults.soft_temperature);
    EXPECT_EQ(s.soft_guide_lazy + s.soft_guide_posterior + s.schedule_sorted + s.profile, 0);
    EXPECT_EQ(p.batch_->engine_.index(), 2u);  // linear local
    EXPECT_EQ(p.batch_->grad_mode_, 2);
    EXPECT_EQ(p.status(), 0);
    EXPECT_EQ(p.batch_->size(), 1u);
    EXPECT_EQ(std::get<2>(p.owned_->engine_).segments_[0].isa_level, IsaLevel::ScalarFallback);
    EXPECT_EQ(p.seq_a(), "ACGT");
    EXPECT_EQ(p.seq_b(), "AGT");

    // Moving hands the batch over; the source owns nothing afterwards.
    Pair q = std::move(p);
    EXPECT_FALSE(p.owned_);
    EXPECT_EQ(q.batch_, q.owned_.get());

    expect_error<std::invalid_argument>(
        [] { Pair::standalone("ACNT", "A", dna_params(), 1, 0, 1, IsaLevel::Auto, Traceback::Auto); },
        "ulmora: character 'N' (0x4e) at position 2 is not in alphabet \"ACGT\"");
}

// Worked examples on paths written by hand: a local run of three
// diagonal steps ending at (7, 5), and an empty path ending at (3, 2).
TEST(PairReadOuts, FollowTheStoredRunsFromTheStartCell) {
    SeqPairBatchT<double> batch(BatchSettings{}, 1, 1, 1);
    auto& e = std::get<4>(batch.engine_);
    e.add_many({"TTTTACGTT", "GGA"}, {"CCACGCC", "CT"}, dna_params(), IsaLevel::Auto);
    e.prepare_paths_(true, false);
    Pair v = Pair::view(batch, 0);
    Pair w = Pair::view(batch, 1);
    EXPECT_TRUE(v.is_view());

    // A view names the passes of its batch: the banded one once every pair has a guide.
    const char* not_aligned =
        "ulmora: alignment not computed; call score_and_grad(keep_paths=True) on the batch first";
    const char* dropped_unguided =
        "ulmora: DP tables have been dropped; call score_and_grad(keep_paths=True) on the batch first";
    const char* dropped =
        "ulmora: DP tables have been dropped; call score_and_grad(keep_paths=True) or "
        "banded_grad(bandwidth, keep_paths=True) on the batch first";
    expect_error<std::logic_error>([&] { v.aligned(); }, not_aligned);
    e.status_[0] = PairStatus::PathValid;
    expect_error<std::logic_error>([&] { v.coordinates(); }, dropped_unguided);
    e.status_[1] = PairStatus::PathValid;
    expect_error<std::logic_error>([&] { v.coordinates(); }, dropped);
    expect_error<std::logic_error>([&] { v.formatted(60); }, dropped);

    e.status_[0] = e.status_[1] = PairStatus::PathValid | PairStatus::DpValid;
    e.path_runs_[0] = {make_path_run(3, PathOp::Diag)};
    e.end_cells_[0] = {7, 5};
    EXPECT_EQ(v.coordinates(), (std::vector<std::int64_t>{4, 7, 2, 5}));
    EXPECT_EQ(v.aligned(), (std::pair<std::string, std::string>{"ACG", "ACG"}));
    e.path_runs_[0] = {make_path_run(1, PathOp::GapInA), make_path_run(2, PathOp::Diag),
                       make_path_run(2, PathOp::GapInB)};
    EXPECT_EQ(v.coordinates(), (std::vector<std::int64_t>{3, 3, 5, 7, 2, 3, 5, 5}));
    EXPECT_EQ(v.aligned(), (std::pair<std::string, std::string>{"-TACG", "ACG--"}));
    e.end_cells_[1] = {3, 2};
    EXPECT_EQ(w.coordinates(), (std::vector<std::int64_t>{3, 3, 2, 2}));
    EXPECT_EQ(w.aligned(), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(w.formatted(60), "");

    // drop_dp on one view: that pair's path and the shared scratch set go.
    e.scratch_work_();
    w.drop_dp();
    EXPECT_TRUE(e.path_runs_[1].empty());
    EXPECT_EQ(e.end_cells_[1], (std::pair<std::int32_t, std::int32_t>{3, 2}));
    EXPECT_EQ(e.status_[1], PairStatus::PathValid);
    EXPECT_EQ(e.status_[0], PairStatus::PathValid | PairStatus::DpValid);
    EXPECT_FALSE(e.scratch_);
    expect_error<std::logic_error>(
        [&] { w.set_params(dna_params()); },
        "ulmora: set_params of a pair in a batch is the batch's: set it on the batch "
        "(batch.set_params), which applies to every pair");
}

}  // namespace
}  // namespace ulmora
