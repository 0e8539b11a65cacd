// The memory estimates of the hard, score-only and banded routes against
// what each route really takes, and the routes that a memory refusal names
// run on the refused pair: a refusal or an admission judged by an estimate
// is only as good as the estimate's bound on the call.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

// The same for a soft batch's refusal, its routes run as a batch's caller
// runs them: align() with the band, the batch's hard pass by its own
// traceback or by a Hirschberg one, its scaled pass, its score-only pass.
struct BatchRefusal {
    const char* name;
    std::size_t n;  // the pair is n x n
    std::int32_t impl;
    bool rowwise;
    double cap_mib;
    const char* routes;
};

std::ostream& operator<<(std::ostream& os, const BatchRefusal& r) { return os << r.name; }

class BatchRefusedRoutes : public ::testing::TestWithParam<BatchRefusal> {};

TEST_P(BatchRefusedRoutes, EachNamedRouteFitsItsStatedNeed) {
    if (under_address_sanitizer()) GTEST_SKIP() << "the address sanitizer's redzones and quarantine add to every peak";
    const BatchRefusal& c = GetParam();
    const std::vector<std::uint8_t> ca = random_letters(c.n, 71);
    const std::vector<std::string> a{dna_text(ca)}, b{dna_text(related(ca, c.n, 72))};
    const std::vector<std::string_view> va(a.begin(), a.end()), vb(b.begin(), b.end());
    const AlignParams params = dna_params();
    BatchSettings settings;
    settings.n_threads = 1;
    settings.traceback = Traceback::Pointers;
    settings.fill_rowwise = c.rowwise;
    settings.fill_interpair = 0;
    settings.soft_impl = c.impl;
    auto run = [&](GradMode mode, auto&& configure, std::int32_t band) {
        BatchSettings s = settings;
        configure(s);
        SeqPairBatchT<double> batch(s, 1, 0, static_cast<std::int32_t>(mode));
        if (band > 0) {
            batch.align(va, vb, params, band, {}, {}, "auto");
        } else {
            batch.add_many(va, vb, params, 1, true, 0, true, static_cast<std::int32_t>(mode), true, IsaLevel::Auto);
            batch.score_and_grad(false, false);
        }
    };
    const CapScope cap(c.cap_mib * 1048576.0);
    std::string message;
    try {
        run(GradMode::Soft, [](BatchSettings&) {}, 0);
    } catch (const PairMemoryError& e) {
        message = e.what();
    }
    ASSERT_FALSE(message.empty()) << c.name << ": not refused";
    Refusal as_pair{c.name, Route::SoftFull, c.n, c.n, 0, c.impl, Traceback::Pointers, c.cap_mib, c.routes};
    const std::vector<NamedRoute> routes = routes_of(message, as_pair);
    std::string kinds;
    for (const NamedRoute& r : routes) kinds += r.kind;
    ASSERT_EQ(kinds, c.routes) << message;
    for (const NamedRoute& r : routes) {
        PeakMeter meter;
        if (!meter.start()) GTEST_SKIP() << "the peak resident set cannot be reset here";
        try {
            switch (r.kind) {
                case 'b': run(GradMode::Soft, [](BatchSettings&) {}, r.band); break;
                case 's': run(GradMode::Soft, [](BatchSettings& s) { s.soft_impl = SoftImpl::Scaled; }, 0); break;
                case 'h': run(GradMode::Hard, [](BatchSettings&) {}, 0); break;
                case 'H': run(GradMode::Hard, [](BatchSettings& s) { s.traceback = Traceback::Hirschberg; }, 0); break;
                case 'o': run(GradMode::None, [](BatchSettings&) {}, 0); break;
                default: ADD_FAILURE() << "unknown route " << r.text;
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << r.text << " raised " << e.what();
            continue;
        }
        const double peak = meter.bytes();
        EXPECT_LE(peak, r.stated + r.rounding) << c.name << ": " << r.text << ", peak " << peak;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Caps, BatchRefusedRoutes,
    ::testing::Values(BatchRefusal{"striped", 8000, SoftImpl::Scaled, false, 256, "bho"},
                      // Its pointer traceback fills score tables, more than
                      // the cap: the hard route it names is a Hirschberg one.
                      BatchRefusal{"rowwise", 4000, SoftImpl::Scaled, true, 256, "bHo"},
                      BatchRefusal{"log", 3000, SoftImpl::Log, false, 256, "bsho"}),
    [](const ::testing::TestParamInfo<BatchRefusal>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ulmora
