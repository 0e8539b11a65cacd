// The memory estimates of the per-pair routes and the refusal that names them.
#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include "dp/memory_need.h"

namespace ulmora {
namespace {

PairExtent affine_double(std::uint64_t m, std::uint64_t n) {
    PairExtent p;
    p.m = m;
    p.n = n;
    p.elem = 8;
    p.states = 3;
    return p;
}

TEST(MemoryNeed, BandedRowsOfALongPairAgainstOneLetter) {
    // Measured: about 61 bytes a row for band 1 against one letter (three
    // spans of two doubles, the row offset, the guide and the path's step).
    const PairExtent p = affine_double(std::uint64_t{1} << 24, 1);
    const double per_row = route_bytes(p, DpRoute::Band, 1) / static_cast<double>(p.m);
    EXPECT_NEAR(per_row, 61.0, 0.5);
    // Wider bands cost more, up to the full width of B.
    EXPECT_LT(route_bytes(p, DpRoute::Band, 0), route_bytes(p, DpRoute::Band, 1) + 1.0);
    EXPECT_EQ(route_bytes(p, DpRoute::Band, 5), route_bytes(p, DpRoute::Band, 1000));
}

TEST(MemoryNeed, FullTablesGrowWithTheCellsAndTheOthersWithTheLengths) {
    const PairExtent p = affine_double(1000000, 1000000);
    const double cells = 1000001.0 * 1000001.0;
    EXPECT_GE(route_bytes(p, DpRoute::ScoreTables), 24.0 * cells);
    EXPECT_GE(route_bytes(p, DpRoute::PointerPlanes), 3.0 * cells);
    EXPECT_GE(route_bytes(p, DpRoute::SoftFull), 24.0 * cells);
    EXPECT_LT(route_bytes(p, DpRoute::Hirschberg), 1e10);
    EXPECT_LT(route_bytes(p, DpRoute::ScoreOnly), 1e9);
    // The longest pairs overflow 64-bit products; the estimate stays finite.
    const PairExtent longest = affine_double((std::uint64_t{1} << 30) - 1, (std::uint64_t{1} << 30) - 1);
    EXPECT_TRUE(std::isfinite(route_bytes(longest, DpRoute::ScoreTables)));
    EXPECT_GT(route_bytes(longest, DpRoute::ScoreTables), 1.8e19);
}

TEST(MemoryNeed, AFittingNeedPassesAndALargerOneIsRefusedWithTheRoutesThatFit) {
    const PairExtent p = affine_double(1000000, 1000000);
    check_route_memory(p, DpRoute::ScoreOnly, route_bytes(p, DpRoute::ScoreOnly));
    try {
        check_route_memory(p, DpRoute::PointerPlanes, 2.0 * physical_memory_bytes() + 1.0);
        ADD_FAILURE() << "not refused";
    } catch (const std::bad_alloc& e) {
        const std::string m = e.what();
        EXPECT_EQ(m.rfind("ulmora: the pair (lengths 1000000 x 1000000) needs about ", 0), 0u) << m;
        EXPECT_NE(m.find(" for full-DP traceback pointers, more than this machine's physical memory ("),
                  std::string::npos) << m;
        EXPECT_NE(m.find("; routes that fit: "), std::string::npos) << m;
        EXPECT_NE(m.find("score-only (grad_mode=\"none\""), std::string::npos) << m;
    }
}

TEST(MemoryNeed, AnAllocationThatFailsAllTheSameIsNamedLikeARefusal) {
    const PairExtent p = affine_double(3000, 2000);
    bool ran = false;
    with_route_memory(p, DpRoute::ScoreTables, 0, [&] { ran = true; });
    EXPECT_TRUE(ran);
    try {
        with_route_memory(p, DpRoute::ScoreTables, 0, [] { throw std::bad_alloc(); });
        ADD_FAILURE() << "not raised";
    } catch (const PairMemoryError& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find("(lengths 3000 x 2000)"), std::string::npos) << m;
        EXPECT_NE(m.find("for full-DP score tables, and allocating them failed (physical memory: "),
                  std::string::npos) << m;
        // Routes that fit are those below what failed.
        EXPECT_NE(m.find("a Hirschberg traceback"), std::string::npos) << m;
    }
    // Other errors pass unchanged.
    EXPECT_THROW(with_route_memory(p, DpRoute::Band, 2, [] { throw std::invalid_argument("x"); }),
                 std::invalid_argument);
}

}  // namespace
}  // namespace ulmora
