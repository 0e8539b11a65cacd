// The engine side of align(): the encoding of streamed sequences and its
// message, the checks that come before any worker (mixed guides, lengths),
// the stop flag of the per-problem pass, and the pass's results against one
// solver per pair run here by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_engine.h"
#include "dp/soft_grad.h"
#include "owned_problems.h"
#include "test_support.h"

namespace ulmora {
namespace {

using Engine = BatchEngine<double, GapModel::Affine, AlignMode::Global>;

AlignParams dna_params() {
    AlignParams p(Alphabet::get("ACGT"));
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) p.matrix[i * 4 + j] = i == j ? 2.0 : -1.0;
    p.gap_open_a = 3.0;
    p.gap_extend_a = 1.0;
    p.gap_open_b = 2.0;
    p.gap_extend_b = 1.0;
    return p;
}

BatchSettings threads(std::int32_t n) {
    BatchSettings s;
    s.n_threads = n;
    return s;
}

OwnedProblems problems_of(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    return {a, b};
}

TEST(EncodeInstance, CodesEveryByteAndReusesTheVector) {
    const Alphabet& acgt = *Alphabet::get("ACGT");
    std::vector<std::uint8_t> out = {9, 9, 9, 9, 9, 9};
    Engine::encode_instance_(acgt, "GATC", out, 0, 'a');
    EXPECT_EQ(out, (std::vector<std::uint8_t>{2, 0, 3, 1}));
    Engine::encode_instance_(acgt, "", out, 0, 'b');
    EXPECT_TRUE(out.empty());
}

TEST(EncodeInstance, NamesProblemSequenceByteAndPosition) {
    const Alphabet& acgt = *Alphabet::get("ACGT");
    std::vector<std::uint8_t> out;
    expect_error<std::invalid_argument>(
        [&] { Engine::encode_instance_(acgt, "ACGX", out, 3, 'b'); },
        "ulmora: pair 3, sequence b: character 'X' at position 3 is not in alphabet \"ACGT\"");
    // Bytes that would cut or break the text are shown escaped; the position
    // counts bytes, and a problem index past 32 bits prints whole.
    expect_error<std::invalid_argument>(
        [&] { Engine::encode_instance_(acgt, std::string_view("AC\0G", 4), out, 7, 'a'); },
        "ulmora: pair 7, sequence a: character '\\x00' at position 2 is not in alphabet \"ACGT\"");
    expect_error<std::invalid_argument>(
        [&] { Engine::encode_instance_(acgt, "A\xc3\xa9", out, std::size_t{1} << 40, 'a'); },
        "ulmora: pair 1099511627776, sequence a: character '\\xc3' at position 1 is not in "
        "alphabet \"ACGT\"");
    expect_error<std::invalid_argument>(
        [&] { Engine::encode_instance_(acgt, "a", out, 0, 'a'); },
        "ulmora: pair 0, sequence a: character 'a' at position 0 is not in alphabet \"ACGT\"");
}

TEST(AlignStream, MixedGuidesAtBandZeroAreRefusedBeforeAnyProblemRuns) {
    Engine e(static_cast<std::int32_t>(GradMode::Hard), threads(2));
    const AlignParams p = dna_params();
    // Problem 1 also holds a foreign letter: the mix is found first.
    OwnedProblems probs = problems_of({"ACGT", "AXGT"}, {"ACGT", "ACGT"});
    probs.guide(0, {0, 1, 2, 3, 4});
    expect_error<std::invalid_argument>(
        [&] { e.align_stream(probs, p, 0, IsaLevel::Auto); },
        "ulmora: mixed batch with band == 0 \u2014 some problems carry a guide_j and others "
        "don't. All problems in one align() call must either all supply a guide_j or none of "
        "them; split into separate align() calls, or set band > 0 so an unguided problem gets an "
        "automatic diagonal guide instead.");
    // With a band the mix is allowed: the unguided problem bands its diagonal.
    probs.a[1] = "ACGT";
    const BatchResult r = e.align_stream(probs, p, 1, IsaLevel::Auto);
    EXPECT_EQ(r.scores, (std::vector<double>{8.0, 8.0}));
}

TEST(AlignStream, TooLongASequenceIsRefusedBeforeAnyWorkerReadsIt) {
    Engine e(static_cast<std::int32_t>(GradMode::Hard), threads(4));
    const AlignParams p = dna_params();
    // Views of 2^30 and 2^32 + 1 bytes over a four-byte buffer: nothing may
    // read them, and the refusal names the 64-bit length whole.
    const char* buf = "ACGT";
    for (const std::uint64_t len : {std::uint64_t{1} << 30, (std::uint64_t{1} << 32) + 1}) {
        OwnedProblems probs = problems_of({"ACGT", "AXGT"}, {"ACGT", "ACGT"});
        probs.push_back("A", std::string_view(buf, len));
        expect_error<std::invalid_argument>(
            [&] { e.align_stream(probs, p, 0, IsaLevel::Auto); },
            "ulmora: sequence of " + std::to_string(len) +
                " symbols is too long (at most 1073741823)");
    }
}

TEST(AlignStream, AFailedProblemStopsTheOtherClaims) {
    Engine e(static_cast<std::int32_t>(GradMode::Hard), threads(1));
    const AlignParams p = dna_params();
    const OwnedProblems owned =
        problems_of({"ACGT", "AXGT", "ACGT", "ACGT"}, {"ACGT", "ACGT", "ACGT", "ACGT"});
    const StreamProblems probs = owned.view();
    StreamCursor cursor;
    std::mutex merge;
    BatchResult result(p.alphabet);
    result.scores.assign(probs.size(), 0.0);
    const StreamPass pass{probs, p, 0, IsaLevel::Auto, false, cursor, result, merge};
    // The runner keeps the refusal for the pass, which raises it after the join.
    e.align_stream_worker_(pass);
    EXPECT_EQ(cursor.refusals.lowest(), 1u);
    expect_error<std::invalid_argument>(
        [&] { cursor.refusals.rethrow_lowest(); },
        "ulmora: pair 1, sequence a: character 'X' at position 1 is not in alphabet \"ACGT\"");
    EXPECT_EQ(cursor.next.load(), 2u);  // problems 2 and 3 were never claimed
    EXPECT_EQ(result.scores, (std::vector<double>{8.0, 0.0, 0.0, 0.0}));
    // The failed runner's partial sum (problem 0) is not merged.
    EXPECT_EQ(result.grad.matrix, std::vector<double>(16, 0.0));
    // A runner that starts after the failure claims nothing at all.
    AlignParams grad(p.alphabet);
    e.align_stream_full_(probs, p, 0, IsaLevel::Auto, cursor, result, grad);
    EXPECT_EQ(cursor.next.load(), 2u);
    EXPECT_EQ(grad.matrix, std::vector<double>(16, 0.0));
}

TEST(AlignStream, EveryWorkerCountRaisesTheFailureAndReturnsNothing) {
    const AlignParams p = dna_params();
    std::vector<std::string_view> a(200, "GATTACA");
    std::vector<std::string_view> b(200, "GATCA");
    a[150] = "GATTxCA";
    for (const std::int32_t n : {1, 3, 8}) {
        Engine e(static_cast<std::int32_t>(GradMode::Hard), threads(n));
        expect_error<std::invalid_argument>(
            [&] { e.align_stream(problems_of(a, b), p, 0, IsaLevel::Auto); },
            "ulmora: pair 150, sequence a: character 'x' at position 4 is not in alphabet "
            "\"ACGT\"");
    }
}

// Each problem through its own solver, gradients added in problem order:
// what one worker computes.
BatchResult by_hand(const StreamProblems& probs, const AlignParams& p, std::int32_t band) {
    BatchResult out(p.alphabet);
    DpWorkspace<double> ws;
    for (std::uint64_t i = 0; i < probs.size(); ++i) {
        const ProblemInstance q = probs[i];
        std::vector<std::uint8_t> a;
        std::vector<std::uint8_t> b;
        encode_into(*p.alphabet, q.a, a);
        encode_into(*p.alphabet, q.b, b);
        BandedDp<double, GapModel::Affine, AlignMode::Global> s;
        s.set_problem(a.data(), a.size(), b.data(), b.size(), &p, band, q.guide_j);
        s.compute_forward_back(ws);
        out.scores.push_back(s.score());
        add_soft_grad(s, ws, out.grad);
    }
    return out;
}

TEST(AlignStream, OneWorkerSumsTheSoftGradientInProblemOrder) {
    Engine e(static_cast<std::int32_t>(GradMode::Soft), threads(1));
    const AlignParams p = dna_params();
    OwnedProblems probs = problems_of({"GATTACA", "", "ACGTTGCA", "TTT"}, {"GCATA", "AC", "ACGTGCA", ""});
    probs.guide(0, guide_j_from_aligned("GATTACA", "G-CATA-"));
    const BatchResult got = e.align_stream(probs, p, 2, IsaLevel::Auto);
    const BatchResult want = by_hand(probs, p, 2);
    EXPECT_EQ(got.scores, want.scores);
    EXPECT_EQ(got.grad.matrix, want.grad.matrix);
    EXPECT_EQ(got.grad.gap_open_a, want.grad.gap_open_a);
    EXPECT_EQ(got.grad.gap_extend_b, want.grad.gap_extend_b);
}

TEST(AlignStream, NoProblemsGiveZerosWithoutAnyCheck) {
    Engine e(static_cast<std::int32_t>(GradMode::Hard), threads(4));
    const AlignParams p = dna_params();
    const BatchResult r = e.align_stream(OwnedProblems{}, p, -1, IsaLevel::Auto);
    EXPECT_TRUE(r.scores.empty());
    EXPECT_EQ(r.grad.alphabet, p.alphabet);
    EXPECT_EQ(r.grad.matrix, std::vector<double>(16, 0.0));
}

}  // namespace
}  // namespace ulmora
