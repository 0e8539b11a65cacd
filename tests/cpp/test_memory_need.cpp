// The memory estimates of the per-pair routes and the refusal that names them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "dp/memory_need.h"
#include "module/options.h"
#include "memory_test_support.h"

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
    // spans of two doubles, the row offset, the guide and the path's step),
    // and the page tables that map them; a few huge-page tails add less
    // than a byte a row.
    const PairExtent p = affine_double(std::uint64_t{1} << 24, 1);
    const double per_row = route_bytes(p, DpRoute::Band, 1) / static_cast<double>(p.m);
    EXPECT_NEAR(per_row, 61.0 * (1.0 + 1.0 / 512.0), 1.0);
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

// The routes a soft pass's refusal names, per caller: each in that caller's
// own calls, none of them a Hirschberg traceback (no soft pass has one), and
// a band only where it is narrower than the one refused.
struct SoftCase {
    const char* what;
    RouteContext context;
    std::int64_t band;               // < 0: full DP
    std::vector<std::string> names;  // what the routes that fit say, in order
    std::vector<std::string> absent;
};

RouteContext context_of(SoftCaller caller, std::int32_t traceback, bool automatic, bool admissible) {
    RouteContext c;
    c.caller = caller;
    c.traceback = traceback;
    c.traceback_auto = automatic;
    c.gaps_admissible = admissible;
    return c;
}

std::string soft_refusal(const PairExtent& p, std::int64_t band, const RouteContext& c) {
    try {
        check_soft_memory(p, band, c);
    } catch (const PairMemoryError& e) {
        return e.what();
    }
    return "";
}

TEST(MemoryNeed, ASoftPassNamesOnlyTheRoutesThatFitItsCaller) {
    const PairExtent p = affine_double(1000000, 1000000);
    const std::string hard_own = "hard gradients (grad_mode=\"hard\" with this ";
    const std::string hard_hb = "hard gradients (grad_mode=\"hard\" with traceback=\"hirschberg\" of a batch or SeqPair";
    const std::string score_only = "score-only (grad_mode=\"none\", or a score function without band=: about ";
    const std::vector<SoftCase> cases = {
        {"function", context_of(SoftCaller::Function, Traceback::Hirschberg, true, true), -1,
         {" of this function: about ", "hard gradients (the hard-gradient form of this function", score_only},
         {"Hirschberg", "banded_grad", "realign_banded"}},
        {"function, banded", context_of(SoftCaller::Function, Traceback::Hirschberg, true, true), 1000000,
         {"a narrower band, at most ", "hard gradients (the hard-gradient form", score_only}, {"Hirschberg"}},
        {"pair, own Hirschberg traceback", context_of(SoftCaller::Pair, Traceback::Hirschberg, false, true), -1,
         {" of the soft module functions or of align(): about ", hard_own + "pair's traceback: about ", score_only},
         {"irschberg", "realign_banded"}},
        {"pair, banded", context_of(SoftCaller::Pair, Traceback::HirschbergPmax, true, true), 900000,
         {"a narrower band, at most ", "(realign_banded(", hard_own + "pair's traceback", score_only},
         {"irschberg"}},
        {"pair, pointers", context_of(SoftCaller::Pair, Traceback::Pointers, true, true), -1,
         {" of the soft module functions or of align()", hard_hb, score_only}, {"this pair's traceback"}},
        {"batch", context_of(SoftCaller::Batch, Traceback::HirschbergPmax, true, true), -1,
         {" of this batch's align() or of the soft module functions", hard_own + "batch's traceback", score_only},
         {"irschberg", "banded_grad"}},
        {"batch, banded", context_of(SoftCaller::Batch, Traceback::Hirschberg, false, true), 800000,
         {"a narrower band, at most ", "(banded_grad(", hard_own + "batch's traceback", score_only},
         {"irschberg"}},
        {"align", context_of(SoftCaller::Stream, Traceback::Hirschberg, false, true), -1,
         {" of align(): about ", hard_own + "batch's traceback", score_only}, {"irschberg", "module functions"}},
        // Negative gap costs: no Hirschberg route, and a terabyte pointer plane does not fit.
        {"align, a gap bonus", context_of(SoftCaller::Stream, Traceback::Hirschberg, true, false), -1,
         {" of align(): about ", score_only}, {"hard gradients"}},
        {"a solver's own check", RouteContext{}, -1,
         {"(band= of the module functions and align(): about ", score_only}, {"hard gradients", "irschberg"}},
    };
    for (const SoftCase& c : cases) {
        const std::string m = soft_refusal(p, c.band, c.context);
        ASSERT_FALSE(m.empty()) << c.what;
        const std::string route = c.band < 0 ? "soft forward-backward tables"
                                             : "banded soft tables (band " + std::to_string(c.band) + ")";
        EXPECT_NE(m.find(" for " + route + ", more than this machine's physical memory ("), std::string::npos)
            << c.what << ": " << m;
        const std::string fits = m.substr(m.find("; routes that fit: "));
        std::size_t at = 0;
        for (const std::string& name : c.names) {
            const std::size_t k = fits.find(name, at);
            EXPECT_NE(k, std::string::npos) << c.what << ": " << name << " in " << fits;
            if (k != std::string::npos) at = k;
        }
        for (const std::string& name : c.absent)
            EXPECT_EQ(fits.find(name), std::string::npos) << c.what << ": " << name << " in " << fits;
    }
}

// The band that the refusal of p's whole soft pass offers c's caller; -1
// where it offers none.
std::int64_t offered_band(const PairExtent& p, const RouteContext& c) {
    const std::string m = soft_refusal(p, -1, c);
    const std::size_t k = m.find("a band of at most ");
    EXPECT_NE(k, std::string::npos) << m;
    return k == std::string::npos ? -1 : std::stoll(m.substr(k + 18));
}

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

TEST(MemoryNeed, TheSoftBandOfferedIsTheWidestThatFitsAndANarrowerOneIsOfferedOnlyBelowTheBand) {
    const MachineScope machine(24.0 * kGiB, 12.0 * kGiB);
    const PairExtent p = affine_double(1000000, 1000000);
    const RouteContext c = context_of(SoftCaller::Batch, Traceback::Hirschberg, false, true);
    const std::int64_t w = offered_band(p, c);
    ASSERT_GE(w, 0);
    // The band offered (to align(), around the diagonal guide) fits the
    // soft pages and the banded Viterbi spans within a band's share; one
    // more does not.
    const PairExtent at = around_diagonal_guide(p, w), past = around_diagonal_guide(p, w + 1);
    EXPECT_LE(route_bytes(at, DpRoute::SoftBand, w), band_memory_bytes());
    EXPECT_LE(route_bytes(at, DpRoute::Band, w), band_memory_bytes());
    EXPECT_GT(std::max(route_bytes(past, DpRoute::SoftBand, w + 1), route_bytes(past, DpRoute::Band, w + 1)),
              band_memory_bytes());
    // Following it in align() is no refusal; one wider is, offering the same band again.
    const RouteContext stream = context_of(SoftCaller::Stream, Traceback::Hirschberg, false, true);
    EXPECT_EQ(soft_refusal(at, w, stream), "");
    const std::string wider = soft_refusal(past, w + 1, stream);
    EXPECT_NE(wider.find("a narrower band, at most " + std::to_string(w) + " (band=" + std::to_string(w) +
                         " of align(): about "),
              std::string::npos) << wider;
    EXPECT_NE(wider.find(", more than a band may take here (12.0 GiB; physical memory: 24.0 GiB); "),
              std::string::npos) << wider;
}

// A module function's band= call bands around the diagonal guide: the band
// its refusal offers is judged with that guide's spans, so the offered band
// passes that call's own check and one more does not (a short A against a
// long B, where the spans are long).
TEST(MemoryNeed, AFunctionIsOfferedTheWidestBandItsDiagonalGuideFits) {
    for (const auto& [m, n] : {std::pair<std::uint64_t, std::uint64_t>{1000000, 1000000}, {64, 20000000}}) {
        const PairExtent p = affine_double(m, n);
        const RouteContext c = context_of(SoftCaller::Function, Traceback::Hirschberg, false, true);
        const std::int64_t w = offered_band(p, c);
        ASSERT_GE(w, 0);
        auto banded = [&](std::int64_t b) {
            PairExtent q = p;
            q.soft_span = diagonal_widest_span(static_cast<std::int64_t>(m), static_cast<std::int64_t>(n), b);
            q.soft_span_band = b;
            return q;
        };
        EXPECT_EQ(soft_refusal(banded(w), w, c), "") << m << " x " << n;
        EXPECT_NE(soft_refusal(banded(w + 1), w + 1, c), "") << m << " x " << n;
    }
}

TEST(MemoryNeed, ASoftAllocationThatFailsNamesNoHirschbergTraceback) {
    const PairExtent p = affine_double(3000, 2000);
    try {
        with_route_memory(p, DpRoute::SoftFull, 0, [] { throw std::bad_alloc(); });
        ADD_FAILURE() << "not raised";
    } catch (const PairMemoryError& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find("for soft forward-backward tables, and allocating them failed"), std::string::npos) << m;
        EXPECT_EQ(m.find("irschberg"), std::string::npos) << m;
        EXPECT_NE(m.find("a band of at most "), std::string::npos) << m;
    }
}

// Soft tables within the physical memory whose allocation fails all the
// same (an address-space limit, say): the routes that fit are those below
// what failed, so a band is offered only narrower than the one that failed,
// never that band itself.
TEST(MemoryNeed, ABandedSoftAllocationThatFailsOffersOnlyANarrowerBand) {
    struct Pair {
        std::uint64_t m, n;
        std::int64_t band;
    };
    for (const Pair& q : {Pair{60000, 60000, 2000}, Pair{3000, 3000, 200}, Pair{3000, 2000, 1999}}) {
        const PairExtent p = affine_double(q.m, q.n);
        const std::string what = std::to_string(q.m) + " x " + std::to_string(q.n) + ", band " + std::to_string(q.band);
        const double need = route_bytes(p, DpRoute::SoftBand, q.band);
        try {
            with_route_memory(p, DpRoute::SoftBand, q.band, [] { throw std::bad_alloc(); });
            ADD_FAILURE() << what << ": not raised";
        } catch (const PairMemoryError& e) {
            const std::string m = e.what();
            const std::string route = " for banded soft tables (band " + std::to_string(q.band) + ")";
            if (need <= physical_memory_bytes()) {
                EXPECT_NE(m.find(route + ", and allocating them failed (physical memory: "), std::string::npos)
                    << what << ": " << m;
            }
            EXPECT_EQ(m.find("a band of at most "), std::string::npos) << what << ": " << m;
            const std::string narrower = "a narrower band, at most ";
            const std::size_t k = m.find(narrower);
            if (k != std::string::npos) {
                EXPECT_LT(std::stoll(m.substr(k + narrower.size())), q.band) << what << ": " << m;
            }
            EXPECT_EQ(m.find("irschberg"), std::string::npos) << what << ": " << m;
        }
    }
}

}  // namespace
}  // namespace ulmora
