// Batch pair storage: add_many and its rollback, interning, loading pairs into
// a thread's working set, the status sweeps and the scratch working set.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "batch/batch_engine.h"
#include "batch/seq_pair_batch.h"
#include "dp/hard_grad.h"
#include "dp/soft_grad.h"
#include "test_support.h"

namespace ulmora {
namespace {

using Views = std::vector<std::string_view>;

using Guide = std::vector<std::int32_t>;

// Match scores are 2 + shift and mismatches -1 + shift, stored row by row, so shift 5 gives
// matrix[0] = 7. Different shifts thus produce different parameter records over the same alphabet.
// The four gap costs all differ, so a swapped field shows up in a comparison.
AlignParams dna_params(double shift = 0.0) {
    AlignParams p(Alphabet::get("ACGT"));
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) p.matrix[x * 4 + y] = (x == y ? 2.0 : -1.0) + shift;
    p.gap_open_a = 1.5;
    p.gap_extend_a = 0.5;
    p.gap_open_b = 1.25;
    p.gap_extend_b = 0.75;
    return p;
}

// Zero threads is a legal request: the constructor of the engine or typed batch replaces it with a
// real count, so later code can rely on n_threads being at least 1.
BatchSettings settings_with(std::int32_t threads) {
    BatchSettings s;
    s.n_threads = threads;
    return s;
}

using Engine = BatchEngine<double, GapModel::Affine, AlignMode::Global>;

// Letters come from the raw generator modulo 4 rather than from a distribution object. The
// standard fixes the output of mt19937 but not that of its distributions, so a seed yields the
// same sequences on each standard library.
std::string random_dna(std::mt19937& rng, std::size_t n) {
    static const char letters[] = "ACGT";
    std::string s(n, 'A');
    for (char& c : s) c = letters[rng() % 4];
    return s;
}

// Every array add_many may touch, for "nothing changed" comparisons.
struct Snapshot {
    std::vector<std::uint8_t> codes_a, codes_b, status;
    std::vector<std::uint64_t> off_a, off_b;
    std::vector<std::int32_t> guides;
    std::vector<double> scores, grad_rows;
    std::vector<std::uint32_t> segment_of;
    // Only the sizes of the segment list and the parameter pool are kept. A segment that merely
    // switches to another record is not noticed here, so tests that care compare the params
    // pointers separately.
    std::size_t segments, pool;
    // Compared by address, which works because engines given the same symbols hold the same
    // Alphabet object.
    const Alphabet* alphabet;
    std::uint64_t matrix_cells, pairs_gen;

    // A template, so an engine of any score type, gap model or mode can be captured. The arrays
    // are copied, which keeps the snapshot independent of what the engine does next.
    template <class E>
    explicit Snapshot(const E& e)
        : codes_a(plain(e.codes_a_)), codes_b(plain(e.codes_b_)), status(plain(e.status_)),
          off_a(e.off_a_), off_b(e.off_b_), guides(plain(e.guides_)), scores(plain(e.scores_)),
          grad_rows(plain(e.grad_rows_)), segment_of(plain(e.segment_of_)),
          segments(e.segments_.size()), pool(e.params_pool_.size()),
          alphabet(e.alphabet_), matrix_cells(e.matrix_cells_), pairs_gen(e.pairs_gen_) {}

    // Scores and gradient rows compare with the ordinary double equality: a NaN would make a
    // snapshot differ from itself, and 0.0 equals -0.0. The tests using it store neither NaN
    // scores nor NaN gradients.
    bool operator==(const Snapshot&) const = default;
};

TEST(BatchEngine, FreshEngineIsEmpty) {
    Engine e(1, settings_with(0));
    EXPECT_EQ(e.pair_count(), 0u);
    // The offset arrays hold one entry more than there are pairs, so even an empty engine has the
    // leading 0. Pair i then spans off[i] to off[i + 1] with no special case for the first or last
    // pair.
    EXPECT_EQ(e.off_a_, std::vector<std::uint64_t>{0});
    EXPECT_EQ(e.off_b_, std::vector<std::uint64_t>{0});
    EXPECT_GE(e.settings_.n_threads, 1);
    EXPECT_EQ(e.settings_.n_threads, default_thread_count());
    expect_error<std::logic_error>([&] { (void)e.alphabet(); },
                                   "ulmora: empty batch has no alphabet");
    // A working set needs the batch's alphabet to size its gradient matrix, so it cannot be built
    // before the first pair is added.
    expect_error<std::logic_error>([&] { Engine::Work w(e); },
                                   "ulmora: empty batch has no alphabet");
}

// Builds an engine on default settings and reads back the traceback it settled on. The resolved
// value lives in traceback_, apart from the requested one in settings_.
template <class T, GapModel G, AlignMode M>
std::int32_t resolved_auto() {
    BatchEngine<T, G, M> e(1, BatchSettings{});
    return e.traceback_;
}

// Linear gaps resolve to Pointers whatever the score type and mode. With affine gaps, float takes
// HirschbergPmax in both modes, while double takes Hirschberg for global and Pointers for local.
// An explicit request, as in the last check, passes through unchanged.
TEST(BatchEngine, AutoTracebackPerProblemType) {
    using GM = GapModel;
    using AM = AlignMode;
    EXPECT_EQ((resolved_auto<float, GM::Linear, AM::Global>()), Traceback::Pointers);
    EXPECT_EQ((resolved_auto<float, GM::Linear, AM::Local>()), Traceback::Pointers);
    EXPECT_EQ((resolved_auto<float, GM::Affine, AM::Global>()), Traceback::HirschbergPmax);
    EXPECT_EQ((resolved_auto<float, GM::Affine, AM::Local>()), Traceback::HirschbergPmax);
    EXPECT_EQ((resolved_auto<double, GM::Linear, AM::Global>()), Traceback::Pointers);
    EXPECT_EQ((resolved_auto<double, GM::Linear, AM::Local>()), Traceback::Pointers);
    EXPECT_EQ((resolved_auto<double, GM::Affine, AM::Global>()), Traceback::Hirschberg);
    EXPECT_EQ((resolved_auto<double, GM::Affine, AM::Local>()), Traceback::Pointers);
    BatchSettings s;
    s.traceback = Traceback::Scores;
    EXPECT_EQ((BatchEngine<float, GM::Affine, AM::Global>(1, s).traceback_), Traceback::Scores);
}

TEST(BatchEngine, AddManyLaysOutCodesOffsetsGuidesAndRows) {
    Engine e(1, settings_with(3));
    const AlignParams p = dna_params();
    // Lengths 3, 5, 0, 7 in A and 1, 0, 2, 1 in B put an empty sequence on either side. Running
    // sums give offsets 0, 3, 8, 8, 15 for A and 0, 1, 1, 3, 4 for B; two equal neighbours mark an
    // empty sequence.
    const std::vector<std::string> a = {"ACG", "TTACG", "", "GATTACA"};
    const std::vector<std::string> b = {"A", "", "CC", "G"};
    e.add_many(Views(a.begin(), a.end()), Views(b.begin(), b.end()), p, IsaLevel::ScalarFallback);
    ASSERT_EQ(e.pair_count(), 4u);
    EXPECT_EQ(e.off_a_, (std::vector<std::uint64_t>{0, 3, 8, 8, 15}));
    EXPECT_EQ(e.off_b_, (std::vector<std::uint64_t>{0, 1, 1, 3, 4}));
    // Codes against a plain re-encoding through the symbol string.
    std::vector<std::uint8_t> want_a, want_b;
    // The expected code is the letter's index in the symbol string, so A, C, G, T become 0, 1, 2,
    // 3. Sequences are joined without separators; only the offsets tell where one ends.
    for (const auto& s : a)
        for (char c : s) want_a.push_back(static_cast<std::uint8_t>(std::string("ACGT").find(c)));
    for (const auto& s : b)
        for (char c : s) want_b.push_back(static_cast<std::uint8_t>(std::string("ACGT").find(c)));
    EXPECT_EQ(plain(e.codes_a_), want_a);
    EXPECT_EQ(plain(e.codes_b_), want_b);
    // len_a + 1 guide entries per pair, tiling the buffer: pair 1 starts at 4.
    EXPECT_EQ(e.guides_.size(), 15u + 4u);
    // Each earlier pair contributes one guide entry beyond its length, so the guide of pair i
    // starts at off_a_[i] + i. For pair 1 that is 3 + 1 = 4.
    EXPECT_EQ(e.off_a_[1] + 1, 4u);
    // A gradient row holds the 4 x 4 matrix followed by the four gap values, 20 doubles per pair.
    // The engine at the end of this test, built with 0 as its first argument, allocates no rows at
    // all.
    EXPECT_EQ(e.grad_rows_.size(), 4u * (16 + 4));
    EXPECT_EQ(plain(e.status_), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(plain(e.scores_), (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(plain(e.segment_of_), (std::vector<std::uint32_t>{0, 0, 0, 0}));
    ASSERT_EQ(e.segments_.size(), 1u);
    EXPECT_EQ(e.segments_[0].isa_level, IsaLevel::ScalarFallback);
    EXPECT_EQ(e.segments_[0].first_pair, 0u);
    // Null means that no score-only pass has recorded which parameters its scores belong to.
    EXPECT_EQ(e.segments_[0].scored_params, nullptr);
    EXPECT_EQ(e.alphabet_, p.alphabet);
    EXPECT_EQ(e.matrix_cells_, 16u);
    EXPECT_EQ(e.pairs_gen_, 1u);

    // A second call is a second segment; the earlier pairs' results survive.
    e.scores_[1] = 7.5;
    // Made-up results, planted so that the next call has something to lose when it grows the
    // arrays.
    e.status_[1] = 0x07;
    e.add_many(Views{"AC"}, Views{"T"}, p, IsaLevel::Auto);
    EXPECT_EQ(e.pair_count(), 5u);
    EXPECT_EQ(e.scores_[1], 7.5);
    EXPECT_EQ(e.status_[1], 0x07);
    // Segments are numbered in call order and first_pair is the pair count before the call, here
    // 4. A pair finds its parameters and instruction set through segment_of_, so both numbers must
    // agree with the arrays.
    EXPECT_EQ(e.segment_of_.back(), 1u);
    EXPECT_EQ(e.segments_[1].first_pair, 4u);
    EXPECT_EQ(e.segments_[1].isa_level, IsaLevel::Auto);
    EXPECT_EQ(e.pairs_gen_, 2u);

    // An empty call changes nothing, not even the generation.
    e.add_many(Views{}, Views{}, p, IsaLevel::Auto);
    EXPECT_EQ(e.pairs_gen_, 2u);
    EXPECT_EQ(e.segments_.size(), 2u);

    BatchEngine<float, GapModel::Linear, AlignMode::Local> none(0, settings_with(2));
    none.add_many(Views{"ACGT"}, Views{"A"}, p, IsaLevel::Auto);
    EXPECT_TRUE(none.grad_rows_.empty());
}

// Lengths run from 0 to 59, so empty sequences occur among the 3000 pairs. Encoding on several
// threads is only correct if each pair writes to the place its offsets give it, which the
// comparison with the single-threaded engine checks byte for byte.
TEST(BatchEngine, EncodingDoesNotDependOnTheThreadCount) {
    std::mt19937 rng(5);
    std::vector<std::string> a, b;
    for (int k = 0; k < 3000; ++k) {
        a.push_back(random_dna(rng, rng() % 60));
        b.push_back(random_dna(rng, rng() % 60));
    }
    const AlignParams p = dna_params();
    Engine one(1, settings_with(1));
    Engine many(1, settings_with(8));
    one.add_many(Views(a.begin(), a.end()), Views(b.begin(), b.end()), p, IsaLevel::Auto);
    many.add_many(Views(a.begin(), a.end()), Views(b.begin(), b.end()), p, IsaLevel::Auto);
    EXPECT_TRUE(Snapshot(one) == Snapshot(many));
}

// A range of `size` readable bytes that costs no memory: the length checks
// refuse it before any byte is read.
struct HugeView {
    std::size_t size;
    void* base;
    explicit HugeView(std::size_t n) : size(n) {
        // The mapping is private, anonymous and without reserved swap, so pages take up memory
        // only once touched. A failed mapping leaves MAP_FAILED in base; the test asserts against
        // it, and the destructor must not unmap it.
        base = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    ~HugeView() {
        if (base != MAP_FAILED) munmap(base, size);
    }
    // The view borrows the mapping, so the HugeView has to outlive each view taken from it.
    std::string_view view() const { return {static_cast<const char*>(base), size}; }
};

TEST(BatchEngine, EveryRefusedAddManyLeavesTheEngineAsItWas) {
    const AlignParams p = dna_params();
    const AlignParams rna = [] {
        AlignParams r(Alphabet::get("ACGU"));
        r.gap_extend_a = 1.0;
        return r;
    }();
    // 2^30 = 1073741824 symbols, exactly one more than the longest accepted sequence.
    const HugeView too_long(std::size_t{1} << 30);
    ASSERT_NE(too_long.base, MAP_FAILED);

    std::mt19937 rng(9);
    std::vector<std::string> big_a, big_b;
    for (int k = 0; k < 5000; ++k) {
        big_a.push_back(random_dna(rng, 10 + rng() % 30));
        big_b.push_back(random_dna(rng, 10 + rng() % 30));
    }
    // Random lengths here are 10 to 39, so position 7 exists in each sequence. The views in the
    // case table point at these strings, which must therefore stay alive and unmoved until the
    // loop is done.
    big_a[4321][7] = 'x';

    struct Case {
        const char* name;
        Views a, b;
        const AlignParams* params;
        const char* type;
        std::string message;
    };
    // The rows also pin the order of checks. A wrong alphabet is refused even with empty lists, so
    // that check precedes the early return for no pairs. Within a pair, A is reported before B.
    // Positions count bytes: a two-byte UTF-8 letter is refused at its first byte. Matching is
    // case-sensitive, so 'a' is not 'A'.
    const std::vector<Case> cases = {
        {"lengths", Views{"A", "C"}, Views{"A"}, &p, "invalid_argument",
         "ulmora: add_many() needs seqs_a and seqs_b of equal length (got 2 and 1)"},
        {"alphabet", Views{"A"}, Views{"A"}, &rna, "invalid_argument",
         "ulmora: SeqPair over alphabet \"ACGU\" cannot join a batch over alphabet \"ACGT\""},
        {"alphabet, empty lists", Views{}, Views{}, &rna, "invalid_argument",
         "ulmora: SeqPair over alphabet \"ACGU\" cannot join a batch over alphabet \"ACGT\""},
        {"byte in B", Views{"ACGT", "AC"}, Views{"A", "AaC"}, &p, "invalid_argument",
         "ulmora: pair 1, sequence b: character 'a' (0x61) at position 1 is not in alphabet \"ACGT\""},
        {"A before B", Views{"ACG-T"}, Views{"N"}, &p, "invalid_argument",
         "ulmora: pair 0, sequence a: character '-' (0x2d) at position 3 is not in alphabet \"ACGT\""},
        {"non-ASCII", Views{"AC\xc3\xa9"}, Views{"A"}, &p, "invalid_argument",
         "ulmora: pair 0, sequence a: character '\\xc3' (0xc3) at position 2 is not in alphabet \"ACGT\""},
        {"deep in a large list", Views(big_a.begin(), big_a.end()),
         Views(big_b.begin(), big_b.end()), &p, "invalid_argument",
         "ulmora: pair 4321, sequence a: character 'x' (0x78) at position 7 is not in alphabet \"ACGT\""},
        {"too long", Views{"A", too_long.view()}, Views{"A", "C"}, &p, "invalid_argument",
         "ulmora: sequence of 1073741824 symbols is too long (at most 1073741823)"},
    };
    // One thread and eight threads both have to roll back, since with eight a failure can arrive
    // while other pairs are still being encoded.
    for (int threads : {1, 8}) {
        Engine e(1, settings_with(threads));
        // The engine starts with two pairs and invented results, so that a rollback has existing
        // data to preserve and not just an empty state to return to.
        e.add_many(Views{"ACGT", "GG"}, Views{"A", "TTT"}, p, IsaLevel::Auto);
        e.scores_[0] = 3.0;
        e.status_[0] = 0x27;
        for (const Case& c : cases) {
            // Taken anew for each case, so a failure is blamed on the case that caused it and not
            // on an earlier one.
            const Snapshot before(e);
            try {
                e.add_many(c.a, c.b, *c.params, IsaLevel::Auto);
                ADD_FAILURE() << c.name << ": no exception";
            } catch (const std::invalid_argument& err) {
                EXPECT_EQ(std::string(err.what()), c.message) << c.name;
            }
            EXPECT_TRUE(Snapshot(e) == before) << c.name << " on " << threads << " threads";
        }
        // A good call after the failed ones works and lands where it should.
        e.add_many(Views{"CA"}, Views{"G"}, p, IsaLevel::Auto);
        EXPECT_EQ(e.pair_count(), 3u);
        // The new pair starts at 6, right after the lengths 4 and 2 of the surviving pairs.
        // Leftovers of a refused call in the offsets or codes would push it further along.
        EXPECT_EQ(e.off_a_, (std::vector<std::uint64_t>{0, 4, 6, 8}));
        EXPECT_EQ(e.codes_a_.back(), 0);
        EXPECT_EQ(e.scores_[0], 3.0);
        EXPECT_EQ(e.status_[0], 0x27);
    }
}

TEST(BatchEngine, TheLowestBadPairIsReportedOnAnyThreadCount) {
    std::mt19937 rng(3);
    std::vector<std::string> a, b;
    for (int k = 0; k < 4000; ++k) {
        a.push_back(random_dna(rng, 20));
        b.push_back(random_dna(rng, 20));
    }
    // Bad bytes sit in pairs 3900, 2500 and 1700, the last in both of its sequences. Whichever
    // thread fails first, the report must name pair 1700, so a failure elsewhere may not stop the
    // search among lower pairs.
    a[3900][2] = 'z';
    b[2500][11] = 'y';
    // The lowest bad pair reaches its bad byte last: on several threads the
    // others fail first in time.
    a[1700] = std::string(3000000, 'C') + "q";
    b[1700][0] = 'w';  // A is encoded first
    for (int threads : {1, 2, 8}) {
        // Thread timing varies from run to run, so each thread count is tried several times on a
        // new engine.
        for (int rep = 0; rep < 5; ++rep) {
            Engine e(1, settings_with(threads));
            expect_error<std::invalid_argument>(
                [&] {
                    e.add_many(Views(a.begin(), a.end()), Views(b.begin(), b.end()), dna_params(),
                               IsaLevel::Auto);
                },
                "ulmora: pair 1700, sequence a: character 'q' (0x71) at position 3000000 is not in alphabet \"ACGT\"");
            EXPECT_EQ(e.pair_count(), 0u);
        }
    }
}

TEST(BatchEngine, EqualParametersShareOneRecord) {
    Engine e(1, settings_with(1));
    const AlignParams p = dna_params();
    e.add_many(Views{"A"}, Views{"C"}, p, IsaLevel::Auto);
    // Built separately but bit for bit equal to p, so the lookup has to go by content and not by
    // address. The instruction set belongs to the segment and does not split the record.
    e.add_many(Views{"G"}, Views{"T"}, dna_params(), IsaLevel::Sse2);
    ASSERT_EQ(e.segments_.size(), 2u);
    EXPECT_EQ(e.segments_[0].params, e.segments_[1].params);
    EXPECT_NE(e.segments_[0].params, &p);  // a copy, not the caller's object
    EXPECT_EQ(e.params_pool_.size(), 1u);

    // Records are told apart by bits, not by double equality. 0.0 and -0.0 compare equal yet need
    // two records; a NaN compares unequal to itself yet must find its own record again, or the
    // pool would grow on each call.
    AlignParams signed_zero = dna_params();
    signed_zero.matrix[5] = 0.0;
    AlignParams minus_zero = signed_zero;
    minus_zero.matrix[5] = -0.0;
    AlignParams gap = dna_params();
    // The next double above 0.75, so a difference in the last bit of one gap cost is enough for a
    // new record.
    gap.gap_extend_b = 0.7500000000000001;
    const AlignParams* r1 = e.intern_params_(signed_zero);
    const AlignParams* r2 = e.intern_params_(minus_zero);
    const AlignParams* r3 = e.intern_params_(gap);
    EXPECT_NE(r1, r2);
    EXPECT_NE(r1, r3);
    EXPECT_EQ(e.intern_params_(minus_zero), r2);
    AlignParams nan = dna_params();
    nan.gap_open_a = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(e.intern_params_(nan), e.intern_params_(nan));
    // Same numbers over another alphabet: one hash, two records.
    AlignParams rna = dna_params();
    rna.alphabet = Alphabet::get("ACGU");
    // The hash covers the numbers but not the alphabet, so equal hashes do not prove equal
    // parameters. The lookup must compare the alphabet as well, or the two would share one record.
    EXPECT_EQ(params_hash(rna), params_hash(dna_params()));
    EXPECT_NE(e.intern_params_(rna), e.segments_[0].params);

    // The prune keeps what segments name, and what their scored_params name.
    e.segments_[1].scored_params = r3;
    // Six records shrink to two: the one both segments use and r3, held only through
    // scored_params. The pointers r1 and r2 are dangling from here on and may not be used.
    e.prune_params_();
    EXPECT_EQ(e.params_pool_.size(), 2u);
    // The index has to shrink with the pool; an entry left behind would lead a later lookup to a
    // freed record.
    EXPECT_EQ(e.params_index_.size(), 2u);
    EXPECT_EQ(e.intern_params_(gap), r3);
    EXPECT_EQ(e.params_pool_.size(), 2u);
}

TEST(BatchEngine, ReplaceParamsInternsPrunesAndClearsResults) {
    Engine e(1, settings_with(1));
    e.add_many(Views{"A", "C"}, Views{"C", "A"}, dna_params(0.0), IsaLevel::Auto);
    e.add_many(Views{"G"}, Views{"T"}, dna_params(1.0), IsaLevel::Auto);
    e.add_many(Views{"T"}, Views{"T"}, dna_params(2.0), IsaLevel::Auto);
    EXPECT_EQ(e.params_pool_.size(), 3u);
    // One value for each of the four pairs, with differing bits set, so that the sweep shows which
    // bits it keeps.
    e.status_ = {0x27, 0x4B, 0x0F, 0xFF};
    e.replace_params_(dna_params(5.0), "construct new pairs instead");
    for (const ParamsSegment& s : e.segments_) EXPECT_EQ(s.params, e.segments_[0].params);
    EXPECT_EQ(e.params_pool_.size(), 1u);
    EXPECT_EQ(e.params_index_.size(), 1u);
    EXPECT_EQ(e.segments_[0].params->matrix[0], 7.0);
    // The results equal the old status with only the bits of 0x99 kept: 0x27 becomes 0x01, 0x4B
    // and 0x0F become 0x09, and 0xFF becomes 0x99.
    EXPECT_EQ(plain(e.status_), (std::vector<std::uint8_t>{0x01, 0x09, 0x09, 0x99}));
    // Bit-identical again: the same record, and the results are cleared anyway.
    const AlignParams* before = e.segments_[0].params;
    e.status_[0] = 0x07;
    e.replace_params_(dna_params(5.0), "construct new pairs instead");
    EXPECT_EQ(e.segments_[0].params, before);
    EXPECT_EQ(e.status_[0], 0x01);

    AlignParams rna(Alphabet::get("ACGU"));
    // The alphabet check has to come before anything is interned, pruned or cleared, so a refusal
    // leaves statuses, pool size and record pointers as they were.
    const Snapshot snap(e);
    expect_error<std::invalid_argument>(
        [&] { e.replace_params_(rna, "construct new pairs instead"); },
        "ulmora: set_params() cannot change the alphabet (\"ACGT\" -> \"ACGU\"); construct new "
        "pairs instead");
    EXPECT_TRUE(Snapshot(e) == snap);
    EXPECT_EQ(e.segments_[0].params, before);

    // Without pairs nothing is checked or stored.
    Engine empty(1, settings_with(1));
    empty.replace_params_(rna, "construct new pairs instead");
    EXPECT_TRUE(empty.params_pool_.empty());
}

TEST(BatchEngine, ScoredParamsOutliveSetParams) {
    Engine e(0, settings_with(1));
    e.add_many(Views{"A"}, Views{"C"}, dna_params(0.0), IsaLevel::Auto);
    const AlignParams* a = e.segments_[0].params;
    e.segments_[0].scored_params = a;  // as a score-only pass leaves it
    e.replace_params_(dna_params(1.0), "construct new pairs instead");
    // Two records remain: the new one for future passes and the old one, because scored_params
    // still names it. Were it pruned, the pointer to the parameters behind the existing scores
    // would dangle.
    EXPECT_EQ(e.params_pool_.size(), 2u);
    EXPECT_EQ(e.segments_[0].scored_params, a);
    EXPECT_EQ(a->matrix[0], 2.0);
}

TEST(BatchEngine, WorkChecksItsSettingsInOrder) {
    Engine e(1, settings_with(1));
    e.add_many(Views{"A"}, Views{"C"}, dna_params(), IsaLevel::Auto);
    // Both settings are bad at once, and the cutoff message wins because it is checked first.
    // Fixing the cutoff then brings the temperature message out.
    e.settings_.hb_cutoff = 0;
    e.settings_.soft_temperature = 0.0;
    expect_error<std::invalid_argument>([&] { Engine::Work w(e); },
                                        "ulmora: hb_cutoff must be >= 1");
    e.settings_.hb_cutoff = 1;
    expect_error<std::invalid_argument>([&] { Engine::Work w(e); },
                                        "ulmora: soft temperature must be finite and > 0, got 0.000000");
    // NaN needs care because each ordered comparison with it is false: a test written only as "at
    // most 0" would accept it.
    e.settings_.soft_temperature = std::numeric_limits<double>::quiet_NaN();
    expect_error<std::invalid_argument>([&] { Engine::Work w(e); },
                                        "ulmora: soft temperature must be finite and > 0, got NaN");
    e.settings_.soft_temperature = -2.5;
    expect_error<std::invalid_argument>([&] { Engine::Work w(e); },
                                        "ulmora: soft temperature must be finite and > 0, got -2.500000");
    e.settings_.soft_temperature = 0.25;
    e.settings_.fill_rowwise = 1;
    e.settings_.soft_impl = SoftImpl::Log;
    e.settings_.traceback = Traceback::Scores;
    // The working set takes its own copy of the settings. The full solver gets all of them, while
    // the banded one gets only the traceback and the soft settings and stays at a cutoff of 512
    // and rowwise 0.
    Engine::Work w(e);
    EXPECT_EQ(w.full.traceback, Traceback::Scores);
    EXPECT_EQ(w.full.traceback_auto, 0);
    EXPECT_EQ(w.full.hb_cutoff, 1);
    EXPECT_EQ(w.full.rowwise, 1);
    EXPECT_EQ(w.full.soft_impl, SoftImpl::Log);
    EXPECT_EQ(w.full.soft_temperature, 0.25);
    // Still Auto because the instruction set comes from a pair's segment and is filled in when a
    // pair is loaded.
    EXPECT_EQ(w.full.isa_level, IsaLevel::Auto);
    EXPECT_EQ(w.banded.traceback, Traceback::Scores);
    EXPECT_EQ(w.banded.traceback_auto, 0);
    EXPECT_EQ(w.banded.soft_impl, SoftImpl::Log);
    EXPECT_EQ(w.banded.soft_temperature, 0.25);
    EXPECT_EQ(w.banded.hb_cutoff, 512);
    EXPECT_EQ(w.banded.rowwise, 0);
    EXPECT_EQ(w.grad.alphabet, e.alphabet_);
    // Gradients are added into this buffer, so it has to start at zero.
    EXPECT_EQ(w.grad.matrix, std::vector<double>(16, 0.0));
    EXPECT_TRUE(w.guide.empty());

    // Auto is replaced by the choice for this problem type, here Hirschberg, and the flag records
    // that the engine chose it and not the caller.
    e.settings_.traceback = Traceback::Auto;
    Engine::Work automatic(e);
    EXPECT_EQ(automatic.full.traceback, Traceback::Hirschberg);
    EXPECT_EQ(automatic.full.traceback_auto, 1);
}

TEST(BatchEngine, ScratchWorkIsRefreshedNotRebuilt) {
    Engine e(1, settings_with(1));
    e.add_many(Views{"ACGT"}, Views{"AGT"}, dna_params(), IsaLevel::Auto);
    // The reference stays valid over later calls, since the same object is handed out each time
    // and only its settings are brought up to date. Settings changed on the engine reach it at the
    // next call.
    Engine::Work& w = e.scratch_work_();
    EXPECT_EQ(w.full.hb_cutoff, 512);
    e.settings_.hb_cutoff = 7;
    e.settings_.soft_impl = SoftImpl::ScaledOrLog;
    EXPECT_EQ(&e.scratch_work_(), &w);
    EXPECT_EQ(w.full.hb_cutoff, 7);
    EXPECT_EQ(w.banded.soft_impl, SoftImpl::ScaledOrLog);
    // A refused refresh keeps the steps before the refusal and the Work usable.
    e.settings_.traceback = Traceback::Pointers;
    e.settings_.hb_cutoff = -1;
    // The traceback is copied before the cutoff is checked, so it is already Pointers when the
    // call throws, while the cutoff keeps the 7 of the last good refresh.
    EXPECT_THROW(e.scratch_work_(), std::invalid_argument);
    EXPECT_EQ(w.full.traceback, Traceback::Pointers);
    EXPECT_EQ(w.full.hb_cutoff, 7);
    e.settings_.hb_cutoff = 9;
    EXPECT_EQ(&e.scratch_work_(), &w);
    EXPECT_EQ(w.full.hb_cutoff, 9);
}

TEST(BatchEngine, LoadPairPointsIntoTheEngine) {
    BatchEngine<float, GapModel::Affine, AlignMode::Local> f(1, settings_with(1));
    AlignParams p = dna_params();
    // 0.1 has no exact binary form, so its float and double values differ. That makes the
    // conversion of the matrix to the score type visible below.
    p.matrix[1] = 0.1;
    f.add_many(Views{"ACG", ""}, Views{"TT", ""}, p, IsaLevel::Auto);
    f.add_many(Views{"G"}, Views{"GA"}, dna_params(3.0), IsaLevel::ScalarFallback);
    decltype(f)::Work w(f);
    f.load_pair_(w.full, 0);
    EXPECT_EQ(w.full.a, f.codes_a_.data());
    EXPECT_EQ(w.full.b, f.codes_b_.data());
    EXPECT_EQ(w.full.m, 3u);
    EXPECT_EQ(w.full.n, 2u);
    EXPECT_EQ(w.full.subst[1], 0.1f);
    EXPECT_EQ(w.full.params, f.segments_[0].params);
    EXPECT_EQ(w.full.isa_level, IsaLevel::Auto);
    // Cells count the border row and column too: (3 + 1) x (2 + 1) = 12. The pair of two empty
    // sequences still has one cell.
    EXPECT_EQ(w.full.cells, 12u);
    EXPECT_EQ(w.full.band, 0);
    EXPECT_TRUE(w.full.problem_set);
    f.load_pair_(w.full, 1);
    EXPECT_EQ(w.full.cells, 1u);
    f.load_pair_(w.full, 2);
    // Pairs 0 and 1 hold 3 and 0 symbols of A, so pair 2 starts at 3. It lies in the second
    // segment, and loading it also has to switch the instruction set and the matrix, whose first
    // entry is 2 + 3 = 5.
    EXPECT_EQ(w.full.a, f.codes_a_.data() + 3);
    EXPECT_EQ(w.full.isa_level, IsaLevel::ScalarFallback);
    EXPECT_EQ(w.full.subst[0], 5.0f);
    // Loading only sets up the problem; asking for a score before a pass has run is refused.
    EXPECT_THROW((void)w.full.score(), std::logic_error);

    Engine d(1, settings_with(1));
    d.add_many(Views{"AC"}, Views{"G"}, p, IsaLevel::Auto);
    Engine::Work dw(d);
    d.load_pair_(dw.full, 0);
    // At double the solver reads the record's matrix in place, so it depends on that record
    // staying in the pool.
    EXPECT_EQ(dw.full.subst, d.segments_[0].params->matrix.data());  // no copy at double
}

TEST(BatchEngine, StoresWriteOnlyTheirPair) {
    Engine e(1, settings_with(1));
    e.add_many(Views{"ACG", "ACGTA"}, Views{"A", "A"}, dna_params(), IsaLevel::Auto);
    // Pair 1 has five symbols in A and thus six guide entries, which land at 3 + 1 = 4 and after.
    // The four entries of pair 0 must stay zero.
    const Guide g1 = {0, 1, 1, 1, 1, 1};
    e.store_guide_(1, g1.data(), g1.data() + g1.size());
    EXPECT_EQ(plain(e.guides_), (Guide{0, 0, 0, 0, 0, 1, 1, 1, 1, 1}));
    // One entry too few and one too many. The length is checked before copying, because a longer
    // guide would run past the pair's slot and a shorter one would leave old entries in it.
    for (std::size_t len : {5, 7}) {
        const Guide bad(len, 9);
        expect_error<std::logic_error>([&] { e.store_guide_(1, bad.data(), bad.data() + len); },
                                       "ulmora: internal: guide of the wrong length");
    }
    EXPECT_EQ(plain(e.guides_), (Guide{0, 0, 0, 0, 0, 1, 1, 1, 1, 1}));
    AlignParams g = dna_params();
    e.store_grad_row_(1, g);
    // Rows are 20 doubles long, so the row of pair 1 begins at index 20. It holds the matrix, then
    // open and extend for A, then open and extend for B.
    std::vector<double> row(e.grad_rows_.begin() + 20, e.grad_rows_.end());
    std::vector<double> want = g.matrix;
    want.insert(want.end(), {1.5, 0.5, 1.25, 0.75});
    EXPECT_EQ(row, want);
    EXPECT_EQ(std::vector<double>(e.grad_rows_.begin(), e.grad_rows_.begin() + 20),
              std::vector<double>(20, 0.0));
}

TEST(BatchEngine, StatusSweeps) {
    Engine e(1, settings_with(1));
    e.add_many(Views{"A", "C", "G", "T"}, Views{"A", "C", "G", "T"}, dna_params(), IsaLevel::Auto);
    e.scores_ = {1.0, 1e16, -1e16, 0.0};
    e.status_ = {0x07, 0x03, 0x43, 0x27};
    // From left to right, 1 + 1e16 rounds to 1e16, and taking 1e16 away leaves 0. Adding the two
    // large values first would give 1, so the result fixes the order of summation.
    EXPECT_EQ(e.hold_grads_and_sum_(false), 0.0);  // left to right
    EXPECT_EQ(plain(e.status_), (std::vector<std::uint8_t>{0x07, 0x03, 0x43, 0x27}));
    EXPECT_EQ(e.hold_grads_and_sum_(true), 0.0);
    // Where bit 0x04 is set it is cleared and 0x40 is set instead: 0x07 becomes 0x43 and 0x27
    // becomes 0x63. Statuses without 0x04 stay as they are, and passing false leaves them all
    // alone.
    EXPECT_EQ(plain(e.status_), (std::vector<std::uint8_t>{0x43, 0x03, 0x43, 0x63}));
    e.status_[0] = 0x03;
    // The same change for a single pair. It returns the new status and also stores it, as the
    // later check on pair 0 shows.
    EXPECT_EQ(e.hold_grad_(0), 0x03);
    e.status_[0] = 0x2F;
    EXPECT_EQ(e.hold_grad_(0), 0x6B);

    e.path_runs_.assign(4, std::vector<std::uint32_t>{5});
    e.end_cells_.assign(4, {1, 1});
    e.drop_paths_(false);
    EXPECT_EQ(e.path_runs_.size(), 4u);
    EXPECT_EQ(e.status_[3], 0x63);
    // Dropping the paths empties both per-pair lists and clears bit 0x20, so 0x6B becomes 0x4B and
    // 0x63 becomes 0x43. With false nothing happens.
    e.drop_paths_(true);
    EXPECT_TRUE(e.path_runs_.empty());
    EXPECT_TRUE(e.end_cells_.empty());
    EXPECT_EQ(plain(e.status_), (std::vector<std::uint8_t>{0x4B, 0x03, 0x43, 0x43}));

    Engine one(1, settings_with(1));
    one.add_many(Views{"A"}, Views{"A"}, dna_params(), IsaLevel::Auto);
    one.scores_[0] = -0.0;
    // The sum starts from +0.0, and +0.0 + -0.0 is +0.0, so a lone negative zero does not pass its
    // sign on to the total.
    EXPECT_FALSE(std::signbit(one.hold_grads_and_sum_(false)));
    Engine none(1, settings_with(1));
    EXPECT_EQ(none.hold_grads_and_sum_(true), 0.0);
}

TEST(BatchEngine, ScratchSolversForgetStorageThatMayMove) {
    Engine e(1, settings_with(1));
    e.add_many(Views{"ACGT"}, Views{"AGT"}, dna_params(), IsaLevel::Auto);
    Engine::Work& w = e.scratch_work_();
    e.load_pair_(w.full, 0);
    // Leaves a finished result in the scratch solver, so the checks below show that the score is
    // withdrawn together with the pointers.
    w.full.compute_viterbi(w.ws);
    ASSERT_TRUE(w.full.problem_set);
    // 2000 pairs of 50 symbols are far more than the first pair's arrays held, so storage has to
    // grow. The solver keeps raw pointers into it and must be detached, after which it throws
    // until a pair is loaded again.
    std::vector<std::string> more(2000, std::string(50, 'G'));
    e.add_many(Views(more.begin(), more.end()), Views(more.begin(), more.end()), dna_params(),
               IsaLevel::Auto);
    EXPECT_EQ(w.full.a, nullptr);
    EXPECT_EQ(w.full.params, nullptr);
    EXPECT_FALSE(w.full.problem_set);
    EXPECT_THROW((void)w.full.score(), std::logic_error);
    EXPECT_THROW(w.full.compute_viterbi(w.ws), std::logic_error);

    e.load_pair_(w.full, 0);
    w.full.compute_viterbi(w.ws);
    e.replace_params_(dna_params(1.0), "construct new pairs instead");  // frees the old record
    EXPECT_EQ(w.full.params, nullptr);
    EXPECT_FALSE(w.full.viterbi_done);

    // A failed add_many may have moved arrays too.
    e.load_pair_(w.full, 0);
    EXPECT_THROW(e.add_many(Views{"x"}, Views{"A"}, dna_params(1.0), IsaLevel::Auto),
                 std::invalid_argument);
    EXPECT_EQ(w.full.a, nullptr);
}

TEST(BatchEngine, SolverRefusesANonPositiveHbCutoff) {
    Engine e(1, settings_with(1));
    e.add_many(Views{"ACGTACGT"}, Views{"AGT"}, dna_params(), IsaLevel::Auto);
    Engine::Work w(e);
    e.load_pair_(w.full, 0);
    for (std::int32_t h : {0, -4}) {
        // Written straight into the solver, bypassing the check made when a working set is built,
        // so the solver has to check for itself. It refuses before marking any result as done.
        w.full.hb_cutoff = h;
        expect_error<std::invalid_argument>([&] { w.full.compute_viterbi(w.ws); },
                                            "ulmora: hb_cutoff must be >= 1");
        EXPECT_FALSE(w.full.viterbi_done);
    }
    w.full.hb_cutoff = 1;  // one row per block: the smallest split still ends
    w.full.compute_viterbi(w.ws);
    EXPECT_TRUE(w.full.viterbi_done);
}

TEST(BatchSettings, SettersRefuseAndKeepTheOldValue) {
    BatchSettings s;
    expect_error<std::invalid_argument>([&] { s.set_hb_cutoff(0); }, "ulmora: hb_cutoff must be >= 1");
    EXPECT_EQ(s.hb_cutoff, 512);
    s.set_hb_cutoff(1);
    EXPECT_EQ(s.hb_cutoff, 1);
    expect_error<std::invalid_argument>(
        [&] { s.set_soft_temperature(-std::numeric_limits<double>::infinity()); },
        "ulmora: soft temperature must be finite and > 0, got -inf");
    EXPECT_EQ(s.soft_temperature, 1.0);
    // Only zero, negative and non-finite values are refused; there is no smallest allowed
    // temperature beyond being above 0.
    s.set_soft_temperature(1e-300);
    EXPECT_EQ(s.soft_temperature, 1e-300);
}

// ---------------------------------------------------------------------------
// One working set reused across pairs in the orders the passes use gives what
// a fresh one gives, bit for bit.

template <class C>
class WorkReuse : public ::testing::Test {};
// Runs the suite once for each entry of AllCombos, which supplies the score type, gap model and
// mode.
TYPED_TEST_SUITE(WorkReuse, AllCombos);

enum class Step { Viterbi, Soft, Banded };

// What a pass leaves for its caller. Fields a step does not produce keep their zero values, so
// comparing two outcomes of the same step stays meaningful.
struct Outcome {
    double score;
    std::int32_t end_i, end_j;
    std::vector<double> grad;
    Guide guide;
    bool path, pointers;
    bool operator==(const Outcome&) const = default;
};

// Runs one pass on pair i with the given working set and collects the outcome. The same steps
// serve the fresh and the reused set, so a difference can only come from state left over in the
// latter.
template <class E>
Outcome run_step(E& e, typename E::Work& w, std::size_t i, Step step) {
    // The gradient functions add to what is there, so the buffer is cleared first, as otherwise
    // the previous pair's gradient would be counted again.
    std::fill(w.grad.matrix.begin(), w.grad.matrix.end(), 0.0);
    w.grad.gap_open_a = w.grad.gap_extend_a = w.grad.gap_open_b = w.grad.gap_extend_b = 0.0;
    Outcome o{};
    if (step == Step::Banded) {
        // Around the guide of the pair's own full alignment, as a banded pass does.
        e.load_pair_(w.full, i);
        w.full.compute_viterbi(w.ws);
        // Taken as a copy before the banded solver runs, because both solvers work in the same
        // w.ws and the next pass may overwrite the path this is read from.
        const Guide g = w.full.guide_from_path(w.ws);
        const auto& s = *e.segments_[e.segment_of_[i]].params;
        // The banded solver is not set up through load_pair_, so the segment's instruction set and
        // parameters are passed by hand. The band argument is 3, around the guide just computed.
        w.banded.isa_level = e.segments_[e.segment_of_[i]].isa_level;
        w.banded.set_problem(e.codes_a_.data() + e.off_a_[i], e.len_a(i),
                             e.codes_b_.data() + e.off_b_[i], e.len_b(i), &s, 3, g);
        w.banded.compute_viterbi(w.ws);
        w.banded.add_hard_grad(w.ws, w.grad);
        o.score = w.banded.score();
        o.guide = w.banded.guide_from_path(w.ws);
        o.end_i = w.banded.end_i;
        o.end_j = w.banded.end_j;
    } else {
        e.load_pair_(w.full, i);
        if (step == Step::Viterbi) {
            w.full.compute_viterbi(w.ws);
            w.full.add_hard_grad(w.ws, w.grad);
            o.guide = w.full.guide_from_path(w.ws);
            o.end_i = w.full.end_i;
            o.end_j = w.full.end_j;
            o.path = w.full.has_path;
            o.pointers = w.full.has_pointers;
        } else {
            // The soft pass gives a score and a gradient but no single path, so end cell, guide
            // and path flags stay at their defaults.
            w.full.compute_forward_back(w.ws);
            add_soft_grad(w.full, w.ws, w.grad);
        }
        o.score = w.full.score();
    }
    o.grad = w.grad.matrix;
    o.grad.insert(o.grad.end(), {w.grad.gap_open_a, w.grad.gap_extend_a, w.grad.gap_open_b,
                                 w.grad.gap_extend_b});
    return o;
}

TYPED_TEST(WorkReuse, EveryOrderMatchesAFreshWorkingSet) {
    using T = typename TypeParam::T;
    using E = BatchEngine<T, TypeParam::G, TypeParam::M>;
    std::mt19937 rng(17);
    for (std::int32_t tb : {static_cast<std::int32_t>(Traceback::Auto),
                            static_cast<std::int32_t>(Traceback::Hirschberg),
                            static_cast<std::int32_t>(Traceback::Scores)}) {
        for (std::int32_t impl : {static_cast<std::int32_t>(SoftImpl::Scaled),
                                  static_cast<std::int32_t>(SoftImpl::Log)}) {
            BatchSettings s = settings_with(1);
            s.traceback = tb;
            s.hb_cutoff = 6;  // so that a 40-row pair splits
            s.soft_impl = impl;
            E e(1, s);
            // Pairs 0, 2: long (Hirschberg where the mode asks for it);
            // 1, 3: short (pointers); 4: empty A.
            std::vector<std::string> a = {random_dna(rng, 40), random_dna(rng, 5),
                                          random_dna(rng, 33), random_dna(rng, 3), ""};
            std::vector<std::string> b = {random_dna(rng, 36), random_dna(rng, 7),
                                          random_dna(rng, 41), random_dna(rng, 3),
                                          random_dna(rng, 4)};
            e.add_many(Views(a.begin(), a.begin() + 3), Views(b.begin(), b.begin() + 3),
                       dna_params(), IsaLevel::Auto);
            // The second segment differs in matrix, gap cost and instruction set, so moving
            // between pairs 0 to 2 and 3 to 4 forces the reused set to replace all of these.
            AlignParams q = dna_params(0.25);
            q.gap_open_b = 0.5;
            e.add_many(Views(a.begin() + 3, a.end()), Views(b.begin() + 3, b.end()), q,
                       IsaLevel::ScalarFallback);
            // The order moves from long to short pairs and back, from soft to Viterbi, from banded
            // to full on the same pair, and through the empty A. Buffers sized or filled by one
            // step are thus met by a step with other needs.
            const std::vector<std::pair<std::size_t, Step>> order = {
                {0, Step::Viterbi}, {1, Step::Viterbi}, {0, Step::Soft},   {3, Step::Viterbi},
                {2, Step::Banded},  {2, Step::Viterbi}, {4, Step::Viterbi}, {1, Step::Soft},
                {0, Step::Viterbi}, {4, Step::Soft},    {3, Step::Banded},  {1, Step::Viterbi}};
            typename E::Work reused(e);
            for (const auto& [i, step] : order) {
                // Built anew at each step, while the reused one lives through the whole order and
                // gathers whatever the earlier steps left behind.
                typename E::Work fresh(e);
                const Outcome want = run_step(e, fresh, i, step);
                const Outcome got = run_step(e, reused, i, step);
                EXPECT_TRUE(got == want) << "pair " << i << " step " << int(step) << " traceback "
                                         << tb << " soft_impl " << impl;
            }
        }
    }
}

// The typed batch: untyped until pairs arrive, typed for good afterwards.
TEST(SeqPairBatch, TypingFollowsTheFirstAddManyThatAddsPairs) {
    SeqPairBatchT<double> b(settings_with(0));
    EXPECT_FALSE(b.typed());
    EXPECT_EQ(b.size(), 0u);
    EXPECT_GE(b.settings_().n_threads, 1);
    // size() answers 0 on an untyped batch, but pair_count_() needs an engine and refuses.
    expect_error<std::logic_error>(
        [&] { (void)b.pair_count_(); },
        "ulmora: this batch has no problem type yet (no pairs); construct it with gap_model, mode "
        "and grad_mode");
    // Each of gap model, mode and grad mode is followed by a flag saying whether the caller named
    // it. The mode is not named here, so the problem type is incomplete and the call is refused.
    expect_error<std::invalid_argument>(
        [&] { b.add_many(Views{"A"}, Views{"A"}, dna_params(), 1, true, 0, false, 1, true, -2); },
        "ulmora: this batch has no problem type yet; construct it with gap_model, mode and "
        "grad_mode (or pass all three to its first add_many())");
    // Settings changed before the batch has a type wait here and are carried into the engine once
    // it is created; the 77 reappears below.
    b.pending_settings_.hb_cutoff = 77;
    // Empty, then failing: still untyped.
    b.add_many(Views{}, Views{}, dna_params(), 0, true, 1, true, 2, true, -2);
    EXPECT_FALSE(b.typed());
    // The type is only fixed once pairs have really been added. A failed first call leaves the
    // batch free to take another type later.
    EXPECT_THROW(b.add_many(Views{"Z"}, Views{"A"}, dna_params(), 0, true, 1, true, 2, true, -2),
                 std::invalid_argument);
    EXPECT_FALSE(b.typed());
    b.add_many(Views{"AC"}, Views{"A"}, dna_params(), 0, true, 1, true, 2, true, -2);
    ASSERT_EQ(b.engine_.index(), 2u);  // linear local
    EXPECT_EQ(b.size(), 1u);
    EXPECT_EQ(b.settings_().hb_cutoff, 77);
    EXPECT_EQ(b.grad_mode_, 2);
    // Only the mode is named with a value that conflicts with the batch. The message names that
    // argument, and the pair is not added.
    expect_error<std::invalid_argument>(
        [&] { b.add_many(Views{"A"}, Views{"A"}, dna_params(), 0, true, 0, true, 1, true, -2); },
        "ulmora: this batch holds linear local soft pairs; add_many(mode=\"global\") cannot add "
        "global ones to it (have \"local\").  One batch holds one problem type: use a separate "
        "batch.");
    EXPECT_EQ(b.size(), 1u);
    // All flags are false, so the values beside them are ignored and the batch's own type applies.
    // Read as requests, mode 0 would be refused just as in the call above.
    b.add_many(Views{"G"}, Views{"T"}, dna_params(), 0, false, 0, false, 0, false, -2);
    EXPECT_EQ(b.size(), 2u);
    // A view of pair 0 that refers to the batch by pointer. The batch stores codes, so the letters
    // it returns are translated back through the alphabet.
    SeqPairT<double> view{nullptr, &b, 0};
    EXPECT_EQ(view.seq_a(), "AC");
    EXPECT_EQ(view.seq_b(), "A");
}

}  // namespace
}  // namespace ulmora
