// The memory estimates of the hard, score-only and banded routes against
// what each route really takes, and the routes that a memory refusal names
// run on the refused pair: a refusal or an admission judged by an estimate
// is only as good as the estimate's bound on the call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/kernel_table.h"
#include "dp/memory_need.h"
#include "batch/seq_pair_batch.h"
#include "dp/soft_grad.h"
#include "module/options.h"
#include "module/value_types.h"
#include "memory_test_support.h"

namespace ulmora {
namespace {

// The allocator's and the process's own slack, and the huge page that the
// tail of a large block may make resident: an estimate lies within
// 1.25 x the measured peak plus this.
constexpr double kMargin = 16.0 * 1024 * 1024;
// The margin the soft estimates are held to (as in test_soft_memory.cpp).
constexpr double kSoftMargin = 24.0 * 1024 * 1024;

// A route as a caller runs it, with the gradient that follows its pass.
enum class Route { Scores, Pointers, Hirschberg, ScoreOnly, Band, SoftFull, SoftBand };

DpRoute estimate_route(Route r) {
    switch (r) {
        case Route::Scores: return DpRoute::ScoreTables;
        case Route::Pointers: return DpRoute::PointerPlanes;
        case Route::Hirschberg: return DpRoute::Hirschberg;
        case Route::ScoreOnly: return DpRoute::ScoreOnly;
        case Route::Band: return DpRoute::Band;
        case Route::SoftFull: return DpRoute::SoftFull;
        case Route::SoftBand: return DpRoute::SoftBand;
    }
    return DpRoute::ScoreOnly;
}

std::int32_t traceback_of(Route r) {
    return r == Route::Scores ? Traceback::Scores : r == Route::Hirschberg ? Traceback::Hirschberg : Traceback::Pointers;
}

// Runs route r on (a, b); true when it ran to its result.
template <class T, GapModel G>
bool run_route(Route r, const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
               const AlignParams& params, std::int32_t band, std::int32_t impl, DpWorkspace<T>& ws) {
    constexpr AlignMode M = AlignMode::Global;
    if (r == Route::Band || r == Route::SoftBand) {
        BandedDp<T, G, M> s;
        s.soft_impl = impl;
        s.set_problem(a.data(), a.size(), b.data(), b.size(), &params, band, {});
        AlignParams grad(params.alphabet);
        if (r == Route::Band) {
            s.compute_viterbi(ws);
            s.add_hard_grad(ws, grad);
            return s.viterbi_done != 0;
        }
        s.compute_forward_back(ws);
        add_soft_grad(s, ws, grad);
        return s.fb_done != 0;
    }
    FullDp<T, G, M> s;
    s.soft_impl = impl;
    s.traceback = traceback_of(r);
    s.traceback_auto = 0;
    s.set_problem(a.data(), a.size(), b.data(), b.size(), &params, 0);
    AlignParams grad(params.alphabet);
    if (r == Route::ScoreOnly) return s.score_only(ws) > -1e300;
    if (r == Route::SoftFull) {
        s.compute_forward_back(ws);
        add_soft_grad(s, ws, grad);
        return s.fb_done != 0;
    }
    s.compute_viterbi(ws);
    s.add_hard_grad(ws, grad);
    return s.viterbi_done != 0;
}

// The module's estimate of route r on an m x n pair.
template <class T, GapModel G>
double estimate_of(Route r, std::size_t m, std::size_t n, std::int32_t band, std::int32_t impl) {
    const PairExtent p = problem_extent<G, T>(m, n, 4, 512, impl);
    const std::int64_t w = std::min<std::int64_t>(band, static_cast<std::int64_t>(n));
    return route_bytes(p, estimate_route(r), r == Route::Band || r == Route::SoftBand ? w : 0);
}

// The peak of route r on (a, b) from a fresh workspace; < 0 where the peak
// cannot be measured.
template <class T, GapModel G>
double peak_of(Route r, const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
               const AlignParams& params, std::int32_t band, std::int32_t impl) {
    DpWorkspace<T> ws;
    PeakMeter meter;
    if (!meter.start()) return -1.0;
    const bool ran = run_route<T, G>(r, a, b, params, band, impl, ws);
    const double peak = meter.bytes();
    EXPECT_TRUE(ran);
    return peak;
}

bool under_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

// Restores the machine's memory however the test ends.
struct CapScope {
    explicit CapScope(double bytes) { override_physical_memory(bytes); }
    ~CapScope() { override_physical_memory(0.0); }
};

// ---------------------------------------------------------------- estimates

struct Shape {
    const char* name;
    Route run;
    std::size_t m, n;
    std::int32_t band = 0;
    bool affine = true;
    bool single = false;  // float scores
};

std::ostream& operator<<(std::ostream& os, const Shape& s) { return os << s.name; }

class RouteMemoryEstimate : public ::testing::TestWithParam<Shape> {};

template <class T, GapModel G>
void expect_estimate_bounds_peak(const Shape& c) {
    const std::vector<std::uint8_t> a = random_letters(c.m, 21);
    const std::vector<std::uint8_t> b = related(a, c.n, 22);
    const AlignParams params = dna_params();
    const double estimate = estimate_of<T, G>(c.run, c.m, c.n, c.band, SoftImpl::Scaled);
    const double peak = peak_of<T, G>(c.run, a, b, params, c.band, SoftImpl::Scaled);
    if (peak < 0) GTEST_SKIP() << "the peak resident set cannot be reset here";
    EXPECT_GE(estimate, peak) << c.name << ": estimate " << estimate << ", peak " << peak;
    EXPECT_LE(estimate, 1.25 * peak + kMargin) << c.name << ": estimate " << estimate << ", peak " << peak;
}

TEST_P(RouteMemoryEstimate, BoundsThePeakOfTheRoute) {
    if (under_address_sanitizer()) GTEST_SKIP() << "the address sanitizer's redzones and quarantine add to every peak";
    const Shape& c = GetParam();
    const auto run = [](const Shape& s) {
        if (s.affine && s.single) expect_estimate_bounds_peak<float, GapModel::Affine>(s);
        else if (s.affine) expect_estimate_bounds_peak<double, GapModel::Affine>(s);
        else if (s.single) expect_estimate_bounds_peak<float, GapModel::Linear>(s);
        else expect_estimate_bounds_peak<double, GapModel::Linear>(s);
    };
    measure_in_fresh_process([&] { run(small_shape_of(c)); }, [&] { run(c); });
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RouteMemoryEstimate,
    ::testing::Values(Shape{"scores_square", Route::Scores, 2000, 2000},
                      Shape{"scores_short_a_long_b", Route::Scores, 8, 1000000},
                      Shape{"scores_linear_float_square", Route::Scores, 4000, 4000, 0, false, true},
                      Shape{"pointers_square", Route::Pointers, 4000, 4000},
                      Shape{"pointers_square_float", Route::Pointers, 4000, 4000, 0, true, true},
                      Shape{"pointers_short_a_long_b", Route::Pointers, 8, 2000000},
                      Shape{"pointers_linear_square", Route::Pointers, 6000, 6000, 0, false},
                      Shape{"hirschberg_square", Route::Hirschberg, 6000, 6000},
                      Shape{"hirschberg_short_a_long_b", Route::Hirschberg, 600, 200000},
                      Shape{"score_only_square", Route::ScoreOnly, 3000, 3000},
                      Shape{"score_only_short_a_long_b", Route::ScoreOnly, 8, 2000000},
                      Shape{"score_only_short_a_long_b_float", Route::ScoreOnly, 8, 4000000, 0, true, true},
                      Shape{"banded", Route::Band, 100000, 100000, 16},
                      Shape{"banded_float", Route::Band, 100000, 100000, 64, true, true},
                      Shape{"banded_short_a_long_b", Route::Band, 64, 2000000, 3},
                      Shape{"banded_linear", Route::Band, 200000, 200000, 8, false}),
    [](const ::testing::TestParamInfo<Shape>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- batches
//
// A batch and align() admit each pair by its own route's estimate; each
// worker keeps one workspace, which grows to the largest route it ran, and
// no more pairs run at once than there are workers. So a batch's peak is
// bounded by the estimates of its n_threads largest pairs, whatever the
// fill, plus the batch's own per-pair records (in the margin here).

struct BatchCase {
    const char* name;
    std::int32_t threads;
    std::int32_t fill;  // 0 striped, 1 row-wise, 2 lanes
    std::int32_t band;  // > 0: banded_grad(band), < 0: align()
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    bool soft = false;  // grad_mode "soft", judged by the soft pass's estimate
    // soft_guide "lazy": the full pass leaves the guides pending, and the
    // banded pass computes each by a full Viterbi pass first.
    bool lazy = false;
};

std::ostream& operator<<(std::ostream& os, const BatchCase& b) { return os << b.name; }

std::string dna_text(const std::vector<std::uint8_t>& codes) {
    std::string t(codes.size(), 'A');
    for (std::size_t i = 0; i < codes.size(); ++i) t[i] = "ACGT"[codes[i]];
    return t;
}

// The bytes a memory refusal says the pair needs; 0 where it says none.
double stated_need(const std::string& what) {
    std::smatch bytes;
    if (!std::regex_search(what, bytes, std::regex(R"(\((\d+) bytes\) for )"))) return 0.0;
    return std::stod(bytes[1]);
}

class BatchMemoryEstimate : public ::testing::TestWithParam<BatchCase> {};

void expect_batch_estimate_bounds_peak(const BatchCase& c) {
    std::vector<std::string> a, b;
    std::vector<double> needs;
    for (std::size_t i = 0; i < c.pairs.size(); ++i) {
        const auto [m, n] = c.pairs[i];
        const std::vector<std::uint8_t> ca = random_letters(m, 41 + static_cast<std::uint32_t>(i));
        a.push_back(dna_text(ca));
        b.push_back(dna_text(related(ca, n, 51 + static_cast<std::uint32_t>(i))));
        // The row-wise fill keeps score tables under a pointer traceback.
        const Route run = c.band > 0 ? Route::Band : c.fill == 1 ? Route::Scores : Route::Pointers;
        needs.push_back(estimate_of<double, GapModel::Affine>(run, m, n, c.band, SoftImpl::Scaled));
    }
    const std::vector<std::string_view> va(a.begin(), a.end()), vb(b.begin(), b.end());
    const AlignParams params = dna_params();
    BatchSettings settings;
    settings.n_threads = c.threads;
    settings.traceback = Traceback::Pointers;
    settings.fill_rowwise = c.fill == 1;
    settings.fill_interpair = c.fill == 2;
    settings.soft_guide_lazy = c.lazy;
    const std::int32_t grad_mode = static_cast<std::int32_t>(c.soft ? GradMode::Soft : GradMode::Hard);
    if (c.soft) {
        // A soft batch judges each pair before any work (a pass that runs
        // its Viterbi guide first, that guide included): the need it
        // refuses the pair alone with, under a memory of one byte.
        for (std::size_t i = 0; i < a.size(); ++i) {
            SeqPairBatchT<double> one(settings, 1, 0, grad_mode);
            const CapScope tiny(1.0);
            needs[i] = 0.0;
            try {
                if (c.band < 0) {
                    one.align({a[i]}, {b[i]}, params, 0, {}, {}, "auto");
                } else if (c.lazy) {
                    // The banded pass's need, over the pending guide.
                    one.add_many({a[i]}, {b[i]}, params, 1, true, 0, true, grad_mode, true, IsaLevel::Auto);
                    override_physical_memory(0.0);
                    one.score_and_grad(false, false);
                    override_physical_memory(1.0);
                    one.banded_grad(c.band, false, false);
                } else {
                    one.add_many({a[i]}, {b[i]}, params, 1, true, 0, true, grad_mode, true, IsaLevel::Auto);
                    one.score_and_grad(false, false);
                }
            } catch (const PairMemoryError& e) {
                needs[i] = stated_need(e.what());
            }
            ASSERT_GT(needs[i], 0.0) << c.name << ": pair " << i << " not refused";
        }
    }
    // With the workers' largest pairs running at once, the peak reaches
    // their sum; the pairs' own order may let one worker run them one
    // after another on the same workspace, and the peak is then the largest
    // pair's (the lower bound that the estimate must stay close to).
    std::sort(needs.rbegin(), needs.rend());
    double estimate = 0.0;
    for (std::size_t i = 0; i < needs.size() && i < static_cast<std::size_t>(c.threads); ++i) estimate += needs[i];
    SeqPairBatchT<double> batch(settings, 1, 0, grad_mode);
    PeakMeter meter;
    if (!meter.start()) GTEST_SKIP() << "the peak resident set cannot be reset here";
    if (c.band < 0) {
        const BatchResult r = batch.align(va, vb, params, 0, {}, {}, "auto");
        EXPECT_EQ(r.scores.size(), va.size());
    } else {
        batch.add_many(va, vb, params, 1, true, 0, true, grad_mode, true, IsaLevel::Auto);
        // The banded pass runs on the guides of a full pass before it,
        // whose own workspaces end with it.
        if (c.band > 0) {
            if (!c.lazy) batch.settings_().traceback = Traceback::Hirschberg;
            batch.score_and_grad(false, false);
            meter.start();
            batch.banded_grad(c.band, false, false);
        } else {
            batch.score_and_grad(false, false);
        }
    }
    const double peak = meter.bytes();
    EXPECT_GE(estimate, peak) << c.name << ": estimate " << estimate << ", peak " << peak;
    // A soft pair's need is a soft estimate, held to the soft passes' own
    // margin; it counts the Viterbi guide's tables beside the soft tables,
    // and with a second worker idle the peak of a guided 3000 x 3000 pair
    // alone sits about 1 MiB under the hard routes' margin.
    const double margin = c.soft ? kSoftMargin : kMargin;
    EXPECT_LE(needs[0], 1.25 * peak + margin) << c.name << ": largest pair's " << needs[0] << ", peak " << peak;
}

TEST_P(BatchMemoryEstimate, TheLargestPairsOfTheWorkersBoundThePeak) {
    if (under_address_sanitizer()) GTEST_SKIP() << "the address sanitizer's redzones and quarantine add to every peak";
    const BatchCase& c = GetParam();
    BatchCase small = c;
    small.pairs = {{16, 24}, {10, 9}, {30, 28}};
    small.band = c.band > 0 ? 2 : c.band;
    measure_in_fresh_process([&] { expect_batch_estimate_bounds_peak(small); },
                             [&] { expect_batch_estimate_bounds_peak(c); });
}

// One long pair among short ones, and as many long pairs as workers.
const std::vector<std::pair<std::size_t, std::size_t>> kOneLong = {
    {3000, 3000}, {40, 50}, {300, 280}, {7, 9}, {120, 100}, {64, 64}, {1000, 900}, {50, 40}};
const std::vector<std::pair<std::size_t, std::size_t>> kTwoLong = {
    {2500, 2500}, {30, 30}, {2500, 2400}, {200, 220}, {10, 12}};
const std::vector<std::pair<std::size_t, std::size_t>> kShortALongB = {{8, 1000000}, {16, 20}, {30, 25}};

INSTANTIATE_TEST_SUITE_P(
    Mixes, BatchMemoryEstimate,
    ::testing::Values(BatchCase{"one_long_striped_1", 1, 0, 0, kOneLong},
                      BatchCase{"one_long_rowwise_2", 2, 1, 0, kOneLong},
                      BatchCase{"one_long_lanes_2", 2, 2, 0, kOneLong},
                      BatchCase{"two_long_striped_2", 2, 0, 0, kTwoLong},
                      BatchCase{"two_long_lanes_1", 1, 2, 0, kTwoLong},
                      BatchCase{"short_a_long_b_lanes_2", 2, 2, 0, kShortALongB},
                      BatchCase{"two_long_banded_2", 2, 2, 64, {{12000, 12000}, {300, 310}, {12000, 11800}}},
                      BatchCase{"two_long_banded_striped_1", 1, 0, 64, {{12000, 12000}, {300, 310}, {12000, 11800}}},
                      BatchCase{"one_long_align_2", 2, 2, -1, kOneLong},
                      BatchCase{"soft_one_long_striped_2", 2, 0, 0, kOneLong, true},
                      BatchCase{"soft_two_long_lanes_2", 2, 2, 0, kTwoLong, true},
                      BatchCase{"soft_two_long_align_2", 2, 2, -1, kTwoLong, true},
                      BatchCase{"soft_lazy_banded_striped_2", 2, 0, 32, {{2500, 2500}, {300, 310}, {2400, 2500}},
                                true, true},
                      BatchCase{"two_long_align_striped_2", 2, 0, -1, kTwoLong}),
    [](const ::testing::TestParamInfo<BatchCase>& i) { return std::string(i.param.name); });

// A pointer traceback whose fill keeps score tables is judged by them.
TEST(RouteMemoryRefusal, TheRowwiseFillIsJudgedByItsScoreTables) {
    const std::vector<std::uint8_t> a = random_letters(3000, 61);
    const std::vector<std::uint8_t> b = related(a, 3000, 62);
    const AlignParams params = dna_params();
    FullDp<double, GapModel::Affine, AlignMode::Global> s;
    s.rowwise = 1;
    s.traceback = Traceback::Pointers;
    s.traceback_auto = 0;
    s.set_problem(a.data(), a.size(), b.data(), b.size(), &params, 0);
    const PairExtent p = pair_extent<GapModel::Affine>(s);
    const KernelTable* kt = viterbi::kernel_table_for(s.isa_level);
    if (kt == nullptr || kt->rowwise_row_local == nullptr) GTEST_SKIP() << "no row-wise fill at this level";
    // Room for the pointer planes, not for the tables the fill keeps.
    const CapScope cap(2.0 * route_bytes(p, DpRoute::PointerPlanes));
    ASSERT_LT(2.0 * route_bytes(p, DpRoute::PointerPlanes), route_bytes(p, DpRoute::ScoreTables));
    DpWorkspace<double> ws;
    try {
        s.compute_viterbi(ws);
        ADD_FAILURE() << "not refused";
    } catch (const PairMemoryError& e) {
        EXPECT_NE(std::string(e.what()).find(" for full-DP score tables, "), std::string::npos) << e.what();
    }
}

// The log pass that a pair falls back to after its Viterbi pass on the same
// workspace (a batch pair's guide) is judged with that pass's tables: under
// room for the log tables alone it is refused, and the need it states
// bounds what the two passes take.
TEST(RouteMemoryRefusal, TheLogFallbackAfterAViterbiPassIsJudgedWithItsTables) {
    if (under_address_sanitizer()) GTEST_SKIP() << "the address sanitizer's redzones and quarantine add to every peak";
    const std::vector<std::uint8_t> a = random_letters(1500, 71);
    const std::vector<std::uint8_t> b = related(a, 1500, 72);
    // exp(800) overflows: the scaled pass fails the pair, the log pass takes it.
    AlignParams params = dna_params();
    params.matrix[0] = 800.0;
    using Solver = FullDp<double, GapModel::Affine, AlignMode::Global>;
    auto both = [&](Solver& s, DpWorkspace<double>& ws, double cap) {
        s.soft_impl = SoftImpl::ScaledOrLog;
        s.traceback = Traceback::Pointers;
        s.traceback_auto = 0;
        s.set_problem(a.data(), a.size(), b.data(), b.size(), &params, 0);
        s.compute_viterbi(ws);
        const CapScope room(cap);
        s.compute_forward_back(ws);
    };
    double need = 0.0;
    {
        Solver s;
        s.soft_impl = SoftImpl::ScaledOrLog;
        s.set_problem(a.data(), a.size(), b.data(), b.size(), &params, 0);
        PairExtent log = pair_extent<GapModel::Affine>(s);
        log.soft_tables = 2;
        log.after_scaled = true;
        DpWorkspace<double> ws;
        try {
            both(s, ws, route_bytes(log, DpRoute::SoftFull) + 1.0);
            ADD_FAILURE() << "not refused";
        } catch (const PairMemoryError& e) {
            const std::string what = e.what();
            ASSERT_NE(what.find(" bytes) for soft"), std::string::npos) << what;
            need = stated_need(what);
        }
    }
    measure_in_fresh_process([&] {}, [&] {
        Solver s;
        DpWorkspace<double> ws;
        PeakMeter meter;
        if (!meter.start()) return;
        both(s, ws, 0.0);
        EXPECT_NE(s.fb_done, 0);
        EXPECT_GE(need, meter.bytes());
    });
}

// ---------------------------------------------------------------- refusals
//
// Each case makes the machine's memory `cap_mib` for the checks, so that a
// pair this machine holds is refused as a larger one is on a smaller
// machine; every route the refusal names as fitting then runs on the same
// pair under the same cap, and must not be refused, nor take more than the
// need the message states for it.

struct Refusal {
    const char* name;
    Route refused;
    std::size_t m, n;
    std::int32_t band;       // the refused band (banded routes)
    std::int32_t impl;       // the soft pass's
    std::int32_t traceback;  // the caller's hard traceback (soft refusals)
    double cap_mib;
    const char* routes;      // the kinds of route it names, in order
};

std::ostream& operator<<(std::ostream& os, const Refusal& r) { return os << r.name; }

// One route of a refusal's list: what to run and the need it states.
struct NamedRoute {
    char kind;  // b(and), s(caled pass), h(ard by traceback), H(irschberg), o (score-only)
    Route run;
    std::int32_t band = 0;
    std::int32_t impl = SoftImpl::Scaled;
    double stated = 0.0;  // bytes, as printed (one decimal of its unit)
    double rounding = 0.0;
    std::string text;
};

std::vector<NamedRoute> routes_of(const std::string& message, const Refusal& c) {
    std::vector<NamedRoute> out;
    const std::string key = "; routes that fit: ";
    const std::size_t at = message.find(key);
    if (at == std::string::npos) return out;
    const std::string fits = message.substr(at + key.size());
    const std::regex need(R"(about ([0-9.]+) (bytes|KiB|MiB|GiB|TiB)\))");
    const bool soft = c.refused == Route::SoftFull || c.refused == Route::SoftBand;
    std::size_t from = 0;
    for (std::sregex_iterator it(fits.begin(), fits.end(), need), end; it != end; ++it) {
        NamedRoute r;
        const std::size_t stop = static_cast<std::size_t>(it->position(0) + it->length(0));
        r.text = fits.substr(from, stop - from);
        from = stop + 2;  // ", "
        const std::string unit = (*it)[2];
        const double scale = unit == "bytes" ? 1.0 : unit == "KiB" ? 1024.0 : unit == "MiB" ? 1048576.0
                             : unit == "GiB" ? 1073741824.0 : 1099511627776.0;
        r.stated = std::stod((*it)[1]) * scale;
        r.rounding = unit == "bytes" ? 0.5 : 0.05 * scale;
        std::smatch w;
        if (std::regex_search(r.text, w, std::regex(R"(^a (narrower )?band,? (of )?at most (\d+) )"))) {
            r.kind = 'b';
            r.run = soft ? Route::SoftBand : Route::Band;
            r.band = std::stoi(w[3]);
            r.impl = c.impl;
        } else if (r.text.rfind("the soft pass alone", 0) == 0) {
            r.kind = 'l';
            r.run = Route::SoftFull;
        } else if (r.text.rfind("the scaled pass", 0) == 0) {
            r.kind = 's';
            r.run = c.refused;
            r.band = c.band;
        } else if (r.text.rfind("a Hirschberg traceback", 0) == 0 ||
                   r.text.rfind("hard gradients by a Hirschberg traceback", 0) == 0) {
            r.kind = 'H';
            r.run = Route::Hirschberg;
        } else if (r.text.rfind("hard gradients (", 0) == 0) {
            const bool hb = r.text.find("hirschberg") != std::string::npos ||
                            (c.traceback == Traceback::Hirschberg && c.m > 512);
            r.kind = hb ? 'H' : 'h';
            r.run = hb ? Route::Hirschberg : c.traceback == Traceback::Scores ? Route::Scores : Route::Pointers;
        } else if (r.text.rfind("score-only", 0) == 0) {
            r.kind = 'o';
            r.run = Route::ScoreOnly;
        } else {
            r.kind = '?';
        }
        out.push_back(r);
    }
    return out;
}

// The refusal of case c's route, as its caller meets it.
template <class T, GapModel G>
std::string refusal_of(const Refusal& c, const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                       const AlignParams& params) {
    try {
        if (c.refused == Route::SoftFull || c.refused == Route::SoftBand) {
            const RouteContext context =
                soft_route_context<T, G, AlignMode::Global>(params, c.traceback, SoftCaller::Function);
            check_soft_memory(problem_extent<G, T>(c.m, c.n, 4, 512, c.impl),
                              c.refused == Route::SoftFull ? -1 : c.band, context);
        } else {
            DpWorkspace<T> ws;
            run_route<T, G>(c.refused, a, b, params, c.band, c.impl, ws);
        }
    } catch (const PairMemoryError& e) {
        return e.what();
    }
    return {};
}

class RefusedRoutes : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedRoutes, EachNamedRouteFitsItsStatedNeed) {
    if (under_address_sanitizer()) GTEST_SKIP() << "the address sanitizer's redzones and quarantine add to every peak";
    using T = double;
    constexpr GapModel G = GapModel::Affine;
    const Refusal& c = GetParam();
    const std::vector<std::uint8_t> a = random_letters(c.m, 31);
    const std::vector<std::uint8_t> b = related(a, c.n, 32);
    const AlignParams params = dna_params();
    const CapScope cap(c.cap_mib * 1048576.0);
    const std::string message = refusal_of<T, G>(c, a, b, params);
    ASSERT_FALSE(message.empty()) << c.name << ": not refused";
    const std::vector<NamedRoute> routes = routes_of(message, c);
    std::string kinds;
    for (const NamedRoute& r : routes) kinds += r.kind;
    ASSERT_EQ(kinds, c.routes) << message;
    for (const NamedRoute& r : routes) {
        double peak = -1.0;
        try {
            peak = peak_of<T, G>(r.run, a, b, params, r.band, r.impl);
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << r.text << " raised " << e.what();
            continue;
        }
        if (peak < 0) GTEST_SKIP() << "the peak resident set cannot be reset here";
        EXPECT_LE(peak, r.stated + r.rounding) << c.name << ": " << r.text << ", peak " << peak;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Caps, RefusedRoutes,
    ::testing::Values(
        Refusal{"pointers_square", Route::Pointers, 6000, 6000, 0, SoftImpl::Scaled, Traceback::Pointers, 64, "Hbo"},
        Refusal{"scores_short_a_long_b", Route::Scores, 300, 400000, 0, SoftImpl::Scaled, Traceback::Scores, 128, "bo"},
        Refusal{"banded", Route::Band, 20000, 20000, 2000, SoftImpl::Scaled, Traceback::Pointers, 128, "Hbo"},
        Refusal{"soft_square", Route::SoftFull, 8000, 8000, 0, SoftImpl::Scaled, Traceback::Pointers, 256, "bho"},
        Refusal{"soft_log_square", Route::SoftFull, 3000, 3000, 0, SoftImpl::Log, Traceback::Pointers, 256, "bsho"},
        Refusal{"soft_banded", Route::SoftBand, 20000, 20000, 3000, SoftImpl::Scaled, Traceback::Pointers, 128,
                "bHo"},
        Refusal{"soft_own_hirschberg", Route::SoftFull, 8000, 8000, 0, SoftImpl::Scaled, Traceback::Hirschberg, 128,
                "bHo"},
        Refusal{"soft_log_short_a_long_b", Route::SoftFull, 64, 1000000, 0, SoftImpl::Log, Traceback::Pointers, 512,
                "bho"}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- band offers
//
// The band that the refusal of a pair's whole soft pass offers is the same
// whoever is refused (a module function, a SeqPair, a stored batch under
// either guide, align()), and it fits what a band may take, which may be
// far less than the machine: the banded call it names is admitted at that
// band and refused one column wider, offering it again. No pass runs: each
// banded check is made under a memory of one byte, where it refuses with
// the need it judges by.

struct Offer {
    const char* name;
    std::size_t m, n;
    std::int32_t impl;
    double physical_mib, band_mib;  // band_mib 0: a band's own share
};

std::ostream& operator<<(std::ostream& os, const Offer& o) { return os << o.name; }

// The first band a refusal offers; -1 where it offers none.
std::int64_t first_band_of(const std::string& message) {
    std::smatch w;
    if (!std::regex_search(message, w, std::regex(R"(; routes that fit: a band of at most (\d+) )"))) return -1;
    return std::stoll(w[1]);
}

class BandOffers : public ::testing::TestWithParam<Offer> {};

TEST_P(BandOffers, EveryCallerIsOfferedTheSameBandWithinWhatABandMayTake) {
    using T = double;
    constexpr GapModel G = GapModel::Affine;
    constexpr AlignMode M = AlignMode::Global;
    const Offer& c = GetParam();
    const std::string a(c.m, 'A'), b = dna_text(random_letters(c.n, 91));
    const std::vector<std::string_view> va{a}, vb{b};
    const std::vector<std::uint8_t> ca(c.m, 0), cb = random_letters(c.n, 91);
    const AlignParams params = dna_params();
    const double physical = c.physical_mib * 1048576.0;
    const MachineScope machine(physical, c.band_mib * 1048576.0);
    const double share = band_memory_bytes();
    ASSERT_LE(share, physical);
    BatchSettings settings;
    settings.n_threads = 1;
    settings.fill_interpair = 0;
    settings.soft_impl = c.impl;
    const std::int32_t soft = static_cast<std::int32_t>(GradMode::Soft);
    auto batch = [&](bool lazy) {
        BatchSettings s = settings;
        s.soft_guide_lazy = lazy;
        auto out = std::make_unique<SeqPairBatchT<T>>(s, 1, 0, soft);
        out->add_many(va, vb, params, 1, true, 0, true, soft, true, IsaLevel::Auto);
        return out;
    };
    auto message_of = [](auto&& call) {
        try {
            call();
        } catch (const PairMemoryError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // The module function's check, as its frame makes it before the pass.
    auto function = [&] {
        const PairExtent p = problem_extent<G, T>(c.m, c.n, 4, 512, c.impl);
        check_soft_memory(p, -1, soft_route_context<T, G, M>(params, Traceback::Auto, SoftCaller::Function));
    };
    const std::vector<std::pair<const char*, std::string>> refusals = {
        {"function", message_of(function)},
        {"SeqPair", message_of([&] { SeqPairT<T>::view(*batch(false), 0).align_full(); })},
        {"batch", message_of([&] { batch(false)->score_and_grad(false, false); })},
        {"batch, lazy guide", message_of([&] { batch(true)->score_and_grad(false, false); })},
        {"batch, kept paths", message_of([&] { batch(true)->score_and_grad(true, false); })},
        {"align()", message_of([&] { batch(false)->align(va, vb, params, 0, {}, {}, "auto"); })}};
    const std::int64_t w = first_band_of(refusals[0].second);
    ASSERT_GE(w, 1) << refusals[0].second;
    for (const auto& [who, message] : refusals) {
        ASSERT_NE(message.find(" for soft forward-backward tables, more than this machine's physical memory ("),
                  std::string::npos) << who << ": " << message;
        EXPECT_EQ(first_band_of(message), w) << who << ": " << message;
    }
    // The need a banded call's first check judges it by.
    auto banded_need = [&](auto&& call) {
        override_physical_memory(1.0);
        const std::string m = message_of(call);
        override_physical_memory(physical);
        std::smatch bytes;
        EXPECT_TRUE(std::regex_search(m, bytes, std::regex(R"(\((\d+) bytes\) for banded soft tables)"))) << m;
        return m.empty() ? 0.0 : std::stod(bytes[1]);
    };
    auto stream = [&](std::int64_t band) {
        return std::function<void()>(
            [&, band] { batch(false)->align(va, vb, params, static_cast<std::int32_t>(band), {}, {}, "auto"); });
    };
    auto function_band = [&](std::int64_t band) {
        return std::function<void()>([&, band] {
            BandedDp<T, G, M> s;
            s.soft_impl = c.impl;
            s.soft_route = soft_route_context<T, G, M>(params, Traceback::Auto, SoftCaller::Function);
            s.set_problem(ca.data(), ca.size(), cb.data(), cb.size(), &params, static_cast<std::int32_t>(band), {});
        });
    };
    // At the band offered, the soft tables and the banded Viterbi tables
    // that the banded call's solver checks at its load fit; the function's
    // load admits it (align() would go on to run it).
    const PairExtent p = problem_extent<G, T>(c.m, c.n, 4, 512, c.impl);
    EXPECT_LE(banded_need(stream(w)), share);
    EXPECT_LE(banded_need(function_band(w)), share);
    EXPECT_LE(route_bytes(p, DpRoute::Band, w), share);
    EXPECT_EQ(message_of(function_band(w)), "");
    // One column wider is refused by either, before any pass, offering the band again.
    using Call = std::function<std::function<void()>(std::int64_t)>;
    const std::pair<const char*, Call> callers[] = {{"align()", stream}, {"function", function_band}};
    for (const auto& [who, at] : callers) {
        const std::string wider = message_of(at(w + 1));
        ASSERT_FALSE(wider.empty()) << who << " at band " << w + 1;
        const double need = stated_need(wider);
        EXPECT_GT(need, share) << who << ": " << wider;
        const char* beyond = need > physical ? ", more than this machine's physical memory ("
                                             : ", more than a band may take here (";
        EXPECT_NE(wider.find(beyond), std::string::npos) << who << ": " << wider;
        EXPECT_NE(wider.find(" at most " + std::to_string(w) + " ("), std::string::npos) << who << ": " << wider;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Machines, BandOffers,
    ::testing::Values(Offer{"square_quarter", 20000, 20000, SoftImpl::Scaled, 1024, 256},
                      Offer{"square_share", 20000, 20000, SoftImpl::Scaled, 1024, 0},
                      Offer{"square_log", 12000, 12000, SoftImpl::Log, 1024, 200},
                      // Room past the machine: a band takes the machine at most.
                      Offer{"square_past_the_machine", 20000, 20000, SoftImpl::Scaled, 512, 4096},
                      Offer{"short_a_long_b", 64, 4000000, SoftImpl::Scaled, 2048, 700}),
    [](const ::testing::TestParamInfo<Offer>& i) { return std::string(i.param.name); });

// The cgroup limits that bound a band's share, read from trees laid out as
// /proc and /sys show them: v2's memory.max and v1's memory.limit_in_bytes
// at the process's cgroup and every one above it, the lowest of them.
struct CgroupTree {
    const char* name;
    const char* self;  // /proc/self/cgroup
    std::vector<std::pair<const char*, const char*>> files;  // path under /sys/fs/cgroup, contents
    double limit;
};

std::ostream& operator<<(std::ostream& os, const CgroupTree& t) { return os << t.name; }

class CgroupLimits : public ::testing::TestWithParam<CgroupTree> {};

TEST_P(CgroupLimits, TheLowestLimitAboveTheProcessIsRead) {
    const CgroupTree& t = GetParam();
    char pattern[] = "/tmp/ulmora_cgroup_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root(pattern);
    auto put = [](const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    };
    if (t.self != nullptr) put(root / "proc/self/cgroup", t.self);
    for (const auto& [path, text] : t.files) put(root / "sys/fs/cgroup" / path, text);
    const double got = cgroup_memory_limit(root.string());
    std::filesystem::remove_all(root);
    EXPECT_EQ(got, t.limit);
}

constexpr double kNoLimit = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Trees, CgroupLimits,
    ::testing::Values(
        CgroupTree{"none", nullptr, {}, kNoLimit},
        CgroupTree{"v2_unlimited", "0::/user/job\n", {{"user/job/memory.max", "max\n"}}, kNoLimit},
        CgroupTree{"v2_own", "0::/user/job\n", {{"user/job/memory.max", "1073741824\n"}}, 1073741824.0},
        CgroupTree{"v2_above",
                   "0::/user/job\n",
                   {{"user/job/memory.max", "max\n"}, {"user/memory.max", "536870912\n"}, {"memory.max", "max\n"}},
                   536870912.0},
        CgroupTree{"v2_lowest_of_many",
                   "0::/a/b/c/\n",
                   {{"a/b/c/memory.max", "3221225472\n"}, {"a/b/memory.max", "2147483648\n"},
                    {"a/memory.max", "4294967296\n"}},
                   2147483648.0},
        // A container that sees its own cgroup as the mount's root.
        CgroupTree{"v2_path_not_mounted", "0::/host/slice/job\n", {{"memory.max", "805306368\n"}}, 805306368.0},
        CgroupTree{"v1_unlimited",
                   "4:memory:/job\n",
                   {{"memory/job/memory.limit_in_bytes", "9223372036854771712\n"},
                    {"memory/memory.limit_in_bytes", "9223372036854771712\n"}},
                   kNoLimit},
        CgroupTree{"v1_above",
                   "9:name=systemd:/\n4:memory:/api/job\n1:cpu:/\n",
                   {{"memory/api/job/memory.limit_in_bytes", "9223372036854771712\n"},
                    {"memory/api/memory.limit_in_bytes", "2147483648\n"}},
                   2147483648.0},
        CgroupTree{"v1_shared_hierarchy", "3:cpu,memory,pids:/job\n", {{"memory/job/memory.limit_in_bytes", "1048576\n"}},
                   1048576.0},
        // Another controller's limit file is not a memory limit.
        CgroupTree{"v1_other_controller", "4:pids:/job\n", {{"memory/job/memory.limit_in_bytes", "1048576\n"}},
                   kNoLimit},
        CgroupTree{"v1_and_v2",
                   "4:memory:/job\n0::/job\n",
                   {{"memory/job/memory.limit_in_bytes", "3145728\n"}, {"job/memory.max", "2097152\n"}},
                   2097152.0}),
    [](const ::testing::TestParamInfo<CgroupTree>& i) { return std::string(i.param.name); });

// A band's own share of the machine, and the room given to it.
TEST(BandMemory, ABandTakesHalfTheMachineOrTheRoomGivenItAndNeverMoreThanTheMachine) {
    {
        const MachineScope machine(1 << 30, 0.0);
        EXPECT_EQ(band_memory_bytes(), 0.5 * (1 << 30));
    }
    {
        const MachineScope machine(1 << 30, 1 << 20);
        EXPECT_EQ(band_memory_bytes(), 1 << 20);
    }
    {
        const MachineScope machine(1 << 30, 4.0 * (1 << 30));
        EXPECT_EQ(band_memory_bytes(), 1 << 30);
    }
    // The machine's own: half of it at most, and half of any cgroup limit.
    EXPECT_LE(band_memory_bytes(), 0.5 * physical_memory_bytes());
    EXPECT_LE(band_memory_bytes(), 0.5 * cgroup_memory_limit());
}

// The same for a stored soft batch's refusal of score_and_grad(): each route
// it names is taken, and must succeed within its stated need. The routes of
// the batch itself are taken by the very batch refused, in the state the
// refusal left: its align() with the band, the soft pass alone under
// soft_guide "lazy", its scaled pass; hard gradients and score-only by a
// batch of that grad_mode with this one's traceback, or a Hirschberg one.
struct BatchRefusal {
    const char* name;
    std::size_t n;  // the pair is n x n
    std::int32_t impl;
    bool rowwise;
    double cap_mib;
    const char* routes;
    bool keep_paths = false;
    double band_mib = 0.0;  // what a band may take; 0: the share of the cap
};

std::ostream& operator<<(std::ostream& os, const BatchRefusal& r) { return os << r.name; }

class BatchRefusedRoutes : public ::testing::TestWithParam<BatchRefusal> {};

TEST_P(BatchRefusedRoutes, EachNamedRouteIsTakenWithinItsStatedNeed) {
    if (under_address_sanitizer()) GTEST_SKIP() << "the address sanitizer's redzones and quarantine add to every peak";
    const BatchRefusal& c = GetParam();
    const std::vector<std::uint8_t> ca = random_letters(c.n, 71);
    // The long pair among short ones, as a stored batch holds it.
    const std::vector<std::string> a{"GATTACA", dna_text(ca), "ACGT"};
    const std::vector<std::string> b{"GATCA", dna_text(related(ca, c.n, 72)), "AGT"};
    const std::vector<std::string_view> va(a.begin(), a.end()), vb(b.begin(), b.end());
    const AlignParams params = dna_params();
    BatchSettings settings;
    settings.n_threads = 1;
    settings.traceback = Traceback::Pointers;
    settings.fill_rowwise = c.rowwise;
    settings.fill_interpair = 0;
    settings.soft_impl = c.impl;
    auto stored = [&](GradMode mode, const BatchSettings& s) {
        const std::int32_t g = static_cast<std::int32_t>(mode);
        auto batch = std::make_unique<SeqPairBatchT<double>>(s, 1, 0, g);
        batch->add_many(va, vb, params, 1, true, 0, true, g, true, IsaLevel::Auto);
        return batch;
    };
    const MachineScope machine(c.cap_mib * 1048576.0, c.band_mib * 1048576.0);
    // The stored batch refused, as it stands after its refusal.
    auto refused = [&](std::string* message) {
        auto batch = stored(GradMode::Soft, settings);
        try {
            batch->score_and_grad(c.keep_paths, false);
        } catch (const PairMemoryError& e) {
            if (message != nullptr) *message = e.what();
            return batch;
        }
        ADD_FAILURE() << c.name << ": not refused";
        return batch;
    };
    std::string message;
    refused(&message);
    ASSERT_FALSE(message.empty());
    Refusal as_pair{c.name, Route::SoftFull, c.n, c.n, 0, c.impl, Traceback::Pointers, c.cap_mib, c.routes};
    const std::vector<NamedRoute> routes = routes_of(message, as_pair);
    std::string kinds;
    for (const NamedRoute& r : routes) kinds += r.kind;
    ASSERT_EQ(kinds, c.routes) << message;
    ASSERT_NE(message.find(" (pair 1)"), std::string::npos) << message;
    for (const NamedRoute& r : routes) {
        SCOPED_TRACE(r.text);
        auto batch = refused(nullptr);
        // Only the pass a route names may change the state: the batch's
        // own routes take its pairs as they were when it was refused.
        if (r.kind == 'l') batch->settings_().soft_guide_lazy = 1;
        if (r.kind == 's') batch->settings_().soft_impl = SoftImpl::Scaled;
        std::unique_ptr<SeqPairBatchT<double>> other;
        if (r.kind == 'h' || r.kind == 'H' || r.kind == 'o') {
            BatchSettings s = settings;
            if (r.kind == 'H') s.traceback = Traceback::Hirschberg;
            other = stored(r.kind == 'o' ? GradMode::None : GradMode::Hard, s);
        }
        PeakMeter meter;
        if (!meter.start()) GTEST_SKIP() << "the peak resident set cannot be reset here";
        try {
            switch (r.kind) {
                case 'b': {
                    const BatchResult got = batch->align(va, vb, params, r.band, {}, {}, "auto");
                    EXPECT_TRUE(std::isfinite(got.scores[1]));
                    break;
                }
                case 'l': batch->score_and_grad(false, false); break;
                case 's': batch->score_and_grad(c.keep_paths, false); break;
                case 'h':
                case 'H':
                case 'o': other->score_and_grad(false, false); break;
                default: ADD_FAILURE() << "unknown route " << r.text;
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << r.text << " raised " << e.what();
            continue;
        }
        const double peak = meter.bytes();
        EXPECT_LE(peak, r.stated + r.rounding) << c.name << ": " << r.text << ", peak " << peak;
        if (r.kind == 'l' || r.kind == 's') {
            EXPECT_TRUE(std::isfinite(batch->scores()[1]));
        }
        if (r.kind == 'b') {
            EXPECT_LE(r.stated - r.rounding, band_memory_bytes());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Caps, BatchRefusedRoutes,
    ::testing::Values(BatchRefusal{"striped", 8000, SoftImpl::Scaled, false, 256, "bho"},
                      // Its pointer traceback fills score tables, more than
                      // the cap: the hard route it names is a Hirschberg one.
                      // The soft tables alone fit, under the lazy guide.
                      BatchRefusal{"rowwise", 4000, SoftImpl::Scaled, true, 256, "blHo"},
                      BatchRefusal{"log", 3000, SoftImpl::Log, false, 256, "bsho"},
                      // The soft tables fit beside no Viterbi pass, its own
                      // pointer planes beside no soft pass.
                      BatchRefusal{"eager_guide", 3000, SoftImpl::Scaled, false, 64, "blho"},
                      BatchRefusal{"kept_paths", 3000, SoftImpl::Scaled, false, 64, "blho", true},
                      // A band may take less than its share here.
                      BatchRefusal{"small_band_share", 3000, SoftImpl::Scaled, false, 64, "blho", false, 12}),
    [](const ::testing::TestParamInfo<BatchRefusal>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ulmora
