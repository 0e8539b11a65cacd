/*
 * Checks the table that holds one entry of kernel pointers and lane counts per instruction set
 * level, by reading an entry as 33 raw 64-bit words. The x86 entries are examined as they stand
 * after load: constants, which slots are set, and that levels do not share kernels. The
 * registration functions are driven on the Neon entry with a distinct dummy per slot, and the
 * resulting words are compared with the expected ones. register_kernels has to run first, because
 * it clears slots 22 to 32 that the other registrations fill. kernel_tables is global state shared
 * by these tests, so a fixture saves and restores the entry they change.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "dp/isa.h"
#include "dp/kernel_table.h"

namespace ulmora {
namespace {

constexpr int kSlots = 33;
// Slots that hold a 32-bit count instead of a pointer: the row chunk (14) and the lane counts (16,
// 18, 29, 31). They need their own checks, since zero is a legal count, as for the 8-bit lanes of
// Sse2.
constexpr int kIntSlots[] = {14, 16, 18, 29, 31};

bool is_int_slot(int slot) {
    for (int s : kIntSlots)
        if (s == slot) return true;
    return false;
}

// The table as its 33 machine words, the form the kernel units rely on.
struct Words {
    std::uint64_t w[kSlots];
};

Words words_of(const KernelTable& t) {
    Words out;
    // The size comes from the table, so KernelTable has to be exactly 33 words: a larger one would
    // overrun out.w, a smaller one would leave the last words unset.
    std::memcpy(out.w, &t, sizeof t);
    return out;
}

// One distinct entry point per slot, so a value stored in the wrong slot shows.
volatile int dummy_sink = 0;
template <int Slot, class Fn>
struct Dummy;
// Takes a function pointer type apart so that fn gets exactly the signature its slot wants. Slots
// 0 and 2 share a type, and the Slot argument is what still gives them separate functions.
template <int Slot, class R, class... A>
struct Dummy<Slot, R (*)(A...)> {
    static R fn(A...) {
        // The volatile write of the slot number makes each body different, so functions with the
        // same signature cannot be folded into one address, which would hide a swap.
        dummy_sink = Slot;
        if constexpr (!std::is_void_v<R>) return R{};
    }
    // The address as it appears in a table word; this relies on pointers being 64 bits wide.
    static std::uint64_t word() { return reinterpret_cast<std::uint64_t>(&fn); }
};

// All five values differ, so two counts passed or stored in each other's place change a word and
// fail the comparison.
constexpr std::int32_t kChunk = 77, kLanes64 = 5, kLanes32 = 11, kLanes16 = 23, kLanes8 = 41;

void register_dummies(int level) {
    // Arguments go in slot order, with kChunk, kLanes64 and kLanes32 standing at 14, 16 and 18.
    // Many neighbours share a type, so the compiler would not notice a swap; the Slot numbers do.
    register_kernels(level, Dummy<0, StripedFillF64>::fn, Dummy<1, StripedFillF32>::fn,
                     Dummy<2, StripedFillF64>::fn, Dummy<3, StripedFillF32>::fn,
                     Dummy<4, RowwiseRowFn>::fn, Dummy<5, RowwiseRowFn>::fn,
                     Dummy<6, HirschbergHalfF64>::fn, Dummy<7, HirschbergHalfF32>::fn,
                     Dummy<8, HirschbergHalfF64>::fn, Dummy<9, HirschbergHalfF32>::fn,
                     Dummy<10, HirschbergLeafF64>::fn, Dummy<11, HirschbergLeafF32>::fn,
                     Dummy<12, BestCellF64>::fn, Dummy<13, BestCellF32>::fn, kChunk,
                     Dummy<15, InterpairF64>::fn, kLanes64, Dummy<17, InterpairF32>::fn, kLanes32,
                     Dummy<19, InterpairSoftFn>::fn, Dummy<20, ScaledSoftFn>::fn,
                     Dummy<21, ScaledSoftFn>::fn);
}

KernelTable& register_score_dummies(int level) {
    return register_score_kernels(level, Dummy<22, StripedScoreF64>::fn,
                                  Dummy<23, StripedScoreF32>::fn, Dummy<24, InterpairF64>::fn,
                                  Dummy<25, InterpairF32>::fn);
}

KernelTable& register_log_soft_dummies(int level) {
    return register_log_soft_kernels(level, Dummy<26, LogSoftFn>::fn, Dummy<27, LogSoftFn>::fn);
}

KernelTable& register_query_dummies(int level) {
    return register_query_kernels(level, Dummy<28, QueryScoreFn>::fn, kLanes16, Dummy<30, QueryScoreFn>::fn, kLanes8,
                                  Dummy<32, PairScoreFn>::fn);
}

// Expected words of a level after register_dummies (slots 0-21) and, when
// `with_score`, register_score_dummies (slots 22-25) and, when `with_log`,
// register_log_soft_dummies (slots 26-27) and, when `with_query`,
// register_query_dummies (slots 28-32).
Words expected_words(bool with_score, bool with_log = false, bool with_query = false) {
    // Counts are cast to unsigned 32 bits before widening, so the upper half of their word is
    // expected to be zero: slot 14 must read as exactly 77.
    const std::uint64_t fn[kSlots] = {
        Dummy<0, StripedFillF64>::word(),   Dummy<1, StripedFillF32>::word(),
        Dummy<2, StripedFillF64>::word(),   Dummy<3, StripedFillF32>::word(),
        Dummy<4, RowwiseRowFn>::word(),     Dummy<5, RowwiseRowFn>::word(),
        Dummy<6, HirschbergHalfF64>::word(), Dummy<7, HirschbergHalfF32>::word(),
        Dummy<8, HirschbergHalfF64>::word(), Dummy<9, HirschbergHalfF32>::word(),
        Dummy<10, HirschbergLeafF64>::word(), Dummy<11, HirschbergLeafF32>::word(),
        Dummy<12, BestCellF64>::word(),     Dummy<13, BestCellF32>::word(),
        static_cast<std::uint32_t>(kChunk), Dummy<15, InterpairF64>::word(),
        static_cast<std::uint32_t>(kLanes64), Dummy<17, InterpairF32>::word(),
        static_cast<std::uint32_t>(kLanes32), Dummy<19, InterpairSoftFn>::word(),
        Dummy<20, ScaledSoftFn>::word(),    Dummy<21, ScaledSoftFn>::word(),
        Dummy<22, StripedScoreF64>::word(), Dummy<23, StripedScoreF32>::word(),
        Dummy<24, InterpairF64>::word(),    Dummy<25, InterpairF32>::word(),
        Dummy<26, LogSoftFn>::word(),       Dummy<27, LogSoftFn>::word(),
        Dummy<28, QueryScoreFn>::word(),    static_cast<std::uint32_t>(kLanes16),
        Dummy<30, QueryScoreFn>::word(),    static_cast<std::uint32_t>(kLanes8),
        Dummy<32, PairScoreFn>::word(),
    };
    Words out;
    // A group that is not registered is expected as zero, not ignored. With with_score false, slot
    // 23 wants 0; with it true, the address of Dummy 23.
    for (int k = 0; k < kSlots; ++k)
        out.w[k] = (k < 22 || (k < 26 && with_score) || (k >= 26 && k < 28 && with_log) || (k >= 28 && with_query))
                      ? fn[k]
                      : 0;
    return out;
}

void expect_words(const Words& got, const Words& want, const char* what) {
    for (int k = 0; k < kSlots; ++k) EXPECT_EQ(got.w[k], want.w[k]) << what << ", slot " << k;
}

// Entry 3 (neon) is never registered on x86: the registration tests borrow it
// and put its all-zero state back whatever happens.
class NeonEntryScratch : public ::testing::Test {
protected:
    void SetUp() override { saved_ = kernel_tables[IsaLevel::Neon]; }
    // gtest calls this even after a fatal failure in the test body. NeonEntryIsNeverRegistered
    // depends on it when it runs after one of these tests, for instance in shuffled order.
    void TearDown() override { kernel_tables[IsaLevel::Neon] = saved_; }
    KernelTable saved_;
};

TEST(KernelTable, EveryX86LevelRegisteredAtLoadWithItsConstants) {
    struct Expect { int level, chunk, lanes64, lanes32, lanes16, lanes8; };
    // The nonzero lane counts are the vector width over the element width: Avx2 has 256 bits, so
    // 4, 8, 16 and 32 lanes of 64, 32, 16 and 8 bits.
    for (Expect e : {Expect{IsaLevel::Sse2, 256, 2, 4, 8, 0}, Expect{IsaLevel::Avx2, 64, 4, 8, 16, 32},
                     Expect{IsaLevel::Avx512, 64, 8, 16, 32, 64}}) {
        const KernelTable& t = kernel_tables[e.level];
        EXPECT_EQ(t.rowwise_chunk, e.chunk) << e.level;
        EXPECT_EQ(t.lanes_f64, e.lanes64) << e.level;
        EXPECT_EQ(t.lanes_f32, e.lanes32) << e.level;
        EXPECT_EQ(t.lanes_i16, e.lanes16) << e.level;
        EXPECT_EQ(t.lanes_i8, e.lanes8) << e.level;
        // The 8-bit kernel exactly where its lanes are; the pair kernel
        // where the level has a gather instruction.
        EXPECT_EQ(t.query_score_i8 != nullptr, e.lanes8 > 0) << e.level;
        EXPECT_EQ(t.pair_score != nullptr, e.level != IsaLevel::Sse2) << e.level;
        // The other half of the chunk's word must stay zero, or the word would no longer equal the
        // count.
        EXPECT_EQ(t.rowwise_chunk.zero_, 0);
    }
}

// Slots 0-3 (striped score tables and pointers), 4-13 (row-segment,
// Hirschberg half-pass, leaf and best-cell kernels), 15 and 17 (interpair
// fills), 19 (interpair soft), 20-21 (per-pair scaled soft), 22-23
// (striped score only), 24-25 (interpair score only) and 26-27 (per-pair
// log soft) and 28 (16-bit query score) hold each level's own kernels; 30
// and 32 (8-bit query and pair scores) are checked with the lane counts;
// every other kernel slot is still empty.
TEST(KernelTable, FilledSlotsPerLevelOthersNull) {
    constexpr int kFilled[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                               13, 15, 17, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};
    // Taken from the array, so a slot added to kFilled also joins the pairwise comparison at the
    // end.
    constexpr int kCount = sizeof kFilled / sizeof kFilled[0];
    auto filled = [&](int slot) {
        for (int s : kFilled)
            if (s == slot) return true;
        return false;
    };
    Words all[3];
    for (int level : {IsaLevel::Sse2, IsaLevel::Avx2, IsaLevel::Avx512}) {
        const Words got = words_of(kernel_tables[level]);
        // The level doubles as the index here, so the three x86 levels have to be 0, 1 and 2.
        all[level] = got;
        for (int k = 0; k < kSlots; ++k) {
            // Only the upper half is tested: a chunk of 64 reads as 64, while stray bits above the
            // count would push the word past 0xffffffff.
            if (is_int_slot(k))
                EXPECT_LE(got.w[k], 0xffffffffu) << "level " << level << ", slot " << k;
            else if (k == 30 || k == 32)
                continue;
            else if (filled(k))
                EXPECT_NE(got.w[k], 0u) << "level " << level << ", slot " << k;
            else
                EXPECT_EQ(got.w[k], 0u) << "level " << level << ", slot " << k;
        }
    }
    // An address shared by two levels would mean that both run the same code, although each should
    // have a kernel built for its own instructions.
    for (int k : kFilled) {
        EXPECT_NE(all[0].w[k], all[1].w[k]) << "slot " << k;
        EXPECT_NE(all[1].w[k], all[2].w[k]) << "slot " << k;
        EXPECT_NE(all[0].w[k], all[2].w[k]) << "slot " << k;
    }
    // One entry per element type and family.
    for (int level = 0; level < 3; ++level)
        for (int a = 0; a < kCount; ++a)
            for (int b = a + 1; b < kCount; ++b)
                EXPECT_NE(all[level].w[kFilled[a]], all[level].w[kFilled[b]]) << level;
}

TEST(KernelTable, NeonEntryIsNeverRegistered) {
    const Words got = words_of(kernel_tables[IsaLevel::Neon]);
    for (int k = 0; k < kSlots; ++k) EXPECT_EQ(got.w[k], 0u) << "slot " << k;
}

// All 33 words are compared after each step, so a registration that disturbs slots filled earlier
// fails as surely as one that misses its own. The returned references are compared by address,
// since a copy with equal contents would not be the live entry.
TEST_F(NeonEntryScratch, RegisterKernelsThenScoreKernelsFillsEverySlotInOrder) {
    register_dummies(IsaLevel::Neon);
    expect_words(words_of(kernel_tables[IsaLevel::Neon]), expected_words(false),
                 "after register_kernels");
    KernelTable& entry = register_score_dummies(IsaLevel::Neon);
    EXPECT_EQ(&entry, &kernel_tables[IsaLevel::Neon]);
    expect_words(words_of(kernel_tables[IsaLevel::Neon]), expected_words(true),
                 "after register_score_kernels");
    KernelTable& log_entry = register_log_soft_dummies(IsaLevel::Neon);
    EXPECT_EQ(&log_entry, &kernel_tables[IsaLevel::Neon]);
    expect_words(words_of(kernel_tables[IsaLevel::Neon]), expected_words(true, true),
                 "after register_log_soft_kernels");
    KernelTable& query_entry = register_query_dummies(IsaLevel::Neon);
    EXPECT_EQ(&query_entry, &kernel_tables[IsaLevel::Neon]);
    expect_words(words_of(kernel_tables[IsaLevel::Neon]), expected_words(true, true, true),
                 "after register_query_kernels");
}

// The second call must empty the log soft and query slots as well: expected_words(false) wants
// zero in all of 22 to 32.
TEST_F(NeonEntryScratch, RegisterKernelsClearsTheScoreSlots) {
    register_dummies(IsaLevel::Neon);
    register_score_dummies(IsaLevel::Neon);
    register_log_soft_dummies(IsaLevel::Neon);
    register_query_dummies(IsaLevel::Neon);
    register_dummies(IsaLevel::Neon);
    expect_words(words_of(kernel_tables[IsaLevel::Neon]), expected_words(false),
                 "after a second register_kernels");
}

// The order matters: whatever is registered before register_kernels is wiped by it.
TEST_F(NeonEntryScratch, ScoreKernelsRegisteredFirstAreLost) {
    register_score_dummies(IsaLevel::Neon);
    register_dummies(IsaLevel::Neon);
    expect_words(words_of(kernel_tables[IsaLevel::Neon]), expected_words(false),
                 "score kernels before register_kernels");
}

TEST_F(NeonEntryScratch, RegistrationTouchesNoOtherLevel) {
    Words before[3];
    // Copied before any registration, because the real kernels' addresses are not known here; each
    // x86 entry can only be compared with its own earlier state.
    for (int level = 0; level < 3; ++level) before[level] = words_of(kernel_tables[level]);
    register_dummies(IsaLevel::Neon);
    register_score_dummies(IsaLevel::Neon);
    register_log_soft_dummies(IsaLevel::Neon);
    for (int level = 0; level < 3; ++level)
        expect_words(words_of(kernel_tables[level]), before[level], "other level");
}

}  // namespace
}  // namespace ulmora
