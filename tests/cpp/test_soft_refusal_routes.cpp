// Every route that a soft pass's memory refusal names is admitted by that
// route's own memory check, for each module soft function and for each other
// caller, with a guide and without. The refusals are made under a fixed
// memory for pairs far past it, and each named route is then taken as its
// caller takes it. No pass runs: a check that admits goes on to the long
// pass, so each route is started under a memory of one byte, where its first
// check refuses with the need it judges by, and that need must fit the memory
// the refusal was made under; the checks a route makes after that one (the
// banded Viterbi tables of a banded soft call, a band's widest span) are put
// to the same memory apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "batch/seq_pair_batch.h"
#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/memory_need.h"
#include "dp/pair_status.h"
#include "dp/soft_bands.h"
#include "module/options.h"
#include "module/value_types.h"
#include "memory_test_support.h"

namespace ulmora {
namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// The memory every check judges by while it lives; the machine's after.
struct JudgedMemory {
    explicit JudgedMemory(double bytes) { override_physical_memory(bytes); }
    ~JudgedMemory() { override_physical_memory(0.0); }
};

// What a memory refusal says: the need it states and what for.
struct Refusal {
    bool raised = false;
    std::string what;
    double need = 0.0;
    std::string route;
};

template <class F>
Refusal refusal_of(F&& call) {
    Refusal r;
    try {
        call();
    } catch (const PairMemoryError& e) {
        r.raised = true;
        r.what = e.what();
        std::smatch m;
        if (std::regex_search(r.what, m, std::regex(R"(\((\d+) bytes\) for ([^,]+), )"))) {
            r.need = std::stod(m[1]);
            r.route = m[2];
        }
    }
    return r;
}

// The need of a route's first check: under one byte it refuses with it.
template <class F>
Refusal first_check(double memory, F&& call) {
    override_physical_memory(1.0);
    Refusal r = refusal_of(call);
    override_physical_memory(memory);
    EXPECT_TRUE(r.raised && r.need > 0.0) << "no memory check reached: " << r.what;
    return r;
}

// One route of a refusal's list, with the figure it states.
struct Named {
    std::string text;
    double stated = 0.0;
    double rounding = 0.0;  // half the last printed digit
    std::int64_t band = -1;
};

std::vector<Named> named_routes(const std::string& message) {
    std::vector<Named> out;
    const std::size_t at = message.find("; routes that fit: ");
    if (at == std::string::npos) return out;
    const std::string list = message.substr(at + 19);
    const std::regex item(R"((.*?)about ([0-9.]+) (bytes|KiB|MiB|GiB|TiB)\)(, |$| \(pair))");
    for (std::sregex_iterator it(list.begin(), list.end(), item), end; it != end; ++it) {
        Named r;
        r.text = (*it)[1];
        const std::string unit = (*it)[3];
        const double scale = unit == "bytes" ? 1.0 : unit == "KiB" ? 1024.0 : unit == "MiB" ? 1048576.0
                             : unit == "GiB" ? kGiB : 1024.0 * kGiB;
        r.stated = std::stod((*it)[2]) * scale;
        r.rounding = unit == "bytes" ? 0.5 : 0.05 * scale;
        std::smatch w;
        if (std::regex_search(r.text, w, std::regex(R"(^a (narrower )?band,? (of )?at most (\d+) )")))
            r.band = std::stoll(w[3]);
        out.push_back(r);
    }
    return out;
}

bool starts(const std::string& s, std::string_view with) { return s.rfind(with, 0) == 0; }

// Who asks for the soft pass.
enum class Caller {
    Function,        // a module soft function, full DP
    FunctionBanded,  // the same with band=
    Stream,          // align()
    StreamBanded,    // align(band=)
    Batch,           // score_and_grad() with the eager guide: the Viterbi pass first
    BatchLazy,       // score_and_grad() with the lazy guide: no Viterbi pass
    Pair,            // SeqPair.align_full()
    BatchBanded,     // banded_grad() around a guide
    BatchPending,    // banded_grad() over a guide still pending
    PairBanded,      // SeqPair.realign_banded()
};

struct Case {
    const char* name;
    Caller caller;
    std::size_t m, n;
    std::int32_t band;  // the refused band of a banded caller
    std::int32_t impl;
    double memory_gib;
    bool affine, local, single;
    // A batch with the row-wise fill and a pointer traceback, which fills
    // score tables; else the default fill and traceback.
    bool rowwise = false;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

template <class T, GapModel G, AlignMode M>
struct Routes {
    const Case& c;
    const double memory;
    const std::string sa, sb;  // the pair as text
    std::vector<std::uint8_t> a, b;
    const AlignParams params = dna_params();
    DpWorkspace<T> ws;

    explicit Routes(const Case& k)
        : c(k), memory(k.memory_gib * kGiB), sa(k.m, 'A'), sb(text_b(k.n)) {
        for (char x : sa) a.push_back(code(x));
        for (char x : sb) b.push_back(code(x));
    }
    static std::string text_b(std::size_t n) {
        std::string t(n, 'A');
        for (std::size_t j = 1; j < n; j += 2) t[j] = 'C';
        return t;
    }
    static std::uint8_t code(char x) { return x == 'A' ? 0 : 1; }
    static constexpr std::int32_t gap() { return static_cast<std::int32_t>(G); }
    static constexpr std::int32_t mode() { return static_cast<std::int32_t>(M); }

    // ------------------------------------------------ a module function's solvers
    // As the module functions' frame sets its solver up: the full solver
    // with the traceback that "auto" gives, the banded one with pointers.
    template <class Solver>
    void as_function(Solver& s, std::int32_t traceback, std::int32_t impl, bool soft) const {
        s.hb_cutoff = 512;
        s.traceback = traceback;
        s.traceback_auto = 1;
        s.seg_width = 1;
        s.soft_impl = impl;
        if (soft) s.soft_route = soft_route_context<T, G, M>(params, Traceback::Auto, SoftCaller::Function);
    }
    // The soft function's own checks: the full pass's before its work, a
    // band's at its load.
    void function_soft(std::int32_t band, std::int32_t impl) {
        if (band > 0) {
            BandedDp<T, G, M> s;
            as_function(s, Traceback::Pointers, impl, true);
            s.set_problem(a.data(), a.size(), b.data(), b.size(), &params, band, {});
            return;
        }
        FullDp<T, G, M> s;
        as_function(s, auto_traceback<T, G, M>(), impl, true);
        s.set_problem(a.data(), a.size(), b.data(), b.size(), &params, 0);
        check_soft_memory(pair_extent<G>(s), -1, *s.soft_route);
    }
    // The pass's own check, after the load (a band's with its guide's widest span).
    void function_soft_pass(std::int32_t band, std::int32_t impl) {
        if (band > 0) {
            BandedDp<T, G, M> s;
            as_function(s, Traceback::Pointers, impl, true);
            s.set_problem(a.data(), a.size(), b.data(), b.size(), &params, band, {});
            const Refusal r = first_check(memory, [&] { s.compute_forward_back(ws); });
            EXPECT_LE(r.need, memory) << r.what;
            return;
        }
        FullDp<T, G, M> s;
        as_function(s, auto_traceback<T, G, M>(), impl, true);
        s.set_problem(a.data(), a.size(), b.data(), b.size(), &params, 0);
        const Refusal r = first_check(memory, [&] { s.compute_forward_back(ws); });
        EXPECT_LE(r.need, memory) << r.what;
    }
    // The hard-gradient and score functions, as they run.
    Refusal function_hard() {
        FullDp<T, G, M> s;
        as_function(s, auto_traceback<T, G, M>(), SoftImpl::Scaled, false);
        s.set_problem(a.data(), a.size(), b.data(), b.size(), &params, 0);
        return first_check(memory, [&] { s.compute_viterbi(ws); });
    }
    Refusal function_score() {
        FullDp<T, G, M> s;
        as_function(s, auto_traceback<T, G, M>(), SoftImpl::Scaled, false);
        s.set_problem(a.data(), a.size(), b.data(), b.size(), &params, 0);
        return first_check(memory, [&] { s.score_only(ws); });
    }

    // ------------------------------------------------ batches, pairs, align()
    std::int32_t own_traceback() const { return c.rowwise ? Traceback::Pointers : Traceback::Auto; }
    BatchSettings settings(std::int32_t traceback, std::int32_t impl, bool lazy) const {
        BatchSettings s;
        s.n_threads = 1;
        s.fill_interpair = 0;
        s.fill_rowwise = c.rowwise;
        s.traceback = traceback;
        s.soft_impl = impl;
        s.soft_guide_lazy = lazy;
        return s;
    }
    std::unique_ptr<SeqPairBatchT<T>> batch(GradMode grad, std::int32_t traceback, std::int32_t impl, bool lazy,
                                            std::uint8_t status = 0) const {
        const std::int32_t g = static_cast<std::int32_t>(grad);
        auto out = std::make_unique<SeqPairBatchT<T>>(settings(traceback, impl, lazy), gap(), mode(), g);
        out->add_many({sa}, {sb}, params, gap(), true, mode(), true, g, true, IsaLevel::Auto);
        // A guide as a pass before would have left it; the checks read no more.
        if (status != 0) out->visit_engine_([&](auto& e) { e.status_[0] = status; });
        return out;
    }
    BatchResult stream(GradMode grad, std::int32_t traceback, std::int32_t impl, std::int32_t band) const {
        const std::vector<std::string_view> va{sa}, vb{sb};
        return batch(grad, traceback, impl, false)->align(va, vb, params, band, {}, {}, "auto");
    }
    std::uint8_t guide_status() const {
        return c.caller == Caller::BatchPending ? PairStatus::PathValid | PairStatus::GuidePending
                                                : PairStatus::PathValid;
    }
    // The guided callers' own check of a band, as banded_grad() and
    // realign_banded() make it before any pair runs.
    void guided_check(std::int32_t band, std::int32_t impl) const {
        const auto bt = batch(GradMode::Soft, own_traceback(), impl, false, guide_status());
        const SoftCaller who = c.caller == Caller::PairBanded ? SoftCaller::Pair : SoftCaller::Batch;
        bt->visit_engine_([&](auto& e) { e.check_soft_memory_(band, who, 0, 1, true); });
    }

    // The caller's soft call with its settings.
    void soft_call(std::int32_t impl) {
        switch (c.caller) {
            case Caller::Function: function_soft(-1, impl); break;
            case Caller::FunctionBanded: function_soft(c.band, impl); break;
            case Caller::Stream: stream(GradMode::Soft, own_traceback(), impl, 0); break;
            case Caller::StreamBanded: stream(GradMode::Soft, own_traceback(), impl, c.band); break;
            case Caller::Batch:
            case Caller::BatchLazy: {
                batch(GradMode::Soft, own_traceback(), impl, c.caller == Caller::BatchLazy)->score_and_grad(false, false);
                break;
            }
            case Caller::Pair: {
                const auto bt = batch(GradMode::Soft, own_traceback(), impl, false);
                SeqPairT<T>::view(*bt, 0).align_full();
                break;
            }
            case Caller::BatchBanded:
            case Caller::BatchPending: {
                batch(GradMode::Soft, own_traceback(), impl, false, guide_status())->banded_grad(c.band, false, false);
                break;
            }
            case Caller::PairBanded: {
                const auto bt = batch(GradMode::Soft, own_traceback(), impl, false, guide_status());
                SeqPairT<T>::view(*bt, 0).realign_banded(c.band);
                break;
            }
        }
    }
    bool function() const { return c.caller == Caller::Function || c.caller == Caller::FunctionBanded; }
    bool banded() const {
        return c.caller == Caller::FunctionBanded || c.caller == Caller::StreamBanded || c.caller == Caller::BatchBanded ||
               c.caller == Caller::BatchPending || c.caller == Caller::PairBanded;
    }
    bool guided_band() const {
        return c.caller == Caller::BatchBanded || c.caller == Caller::BatchPending || c.caller == Caller::PairBanded;
    }

    // The banded Viterbi tables that a banded soft call's solver checks
    // at its load, after the soft pass's own check.
    void expect_band_tables_fit(std::int64_t band) const {
        const PairExtent p = problem_extent<G, T>(c.m, c.n, 4, 512, c.impl);
        EXPECT_LE(route_bytes(p, DpRoute::Band, band), memory) << "band " << band;
    }

    // A band the refusal offers: its own call's checks admit it, and one
    // column more is refused by them, so it is the widest.
    void expect_band_admitted(const Named& r, const std::string& message) {
        const std::int32_t w = static_cast<std::int32_t>(r.band);
        const bool narrower = starts(r.text, "a narrower band");
        ASSERT_EQ(narrower, banded()) << message;
        expect_band_tables_fit(w);
        if (guided_band()) {
            // Its caller's check counts the soft tables and the banded
            // Viterbi spans together, and the pending guide's pass.
            EXPECT_NO_THROW(guided_check(w, c.impl)) << r.text;
            EXPECT_TRUE(refusal_of([&] { guided_check(w + 1, c.impl); }).raised) << r.text << ": not the widest";
            return;
        }
        if (function() || !narrower) {
            // A module function's banded call: both checks of its load, then the pass's.
            EXPECT_NO_THROW(function_soft(w, c.impl)) << r.text;
            function_soft_pass(w, c.impl);
            if (function()) {
                EXPECT_TRUE(refusal_of([&] { function_soft(w + 1, c.impl); }).raised) << r.text << ": not the widest";
            }
        }
        if (!function()) {
            // align(band=w).
            const Refusal s = first_check(memory, [&] { stream(GradMode::Soft, own_traceback(), c.impl, w); });
            EXPECT_LE(s.need, memory) << r.text << ": " << s.what;
            EXPECT_LE(s.need, r.stated + r.rounding) << r.text << ": " << s.what;
        }
    }

    // The caller's hard pass by its own traceback, or a Hirschberg one.
    Refusal caller_hard(std::int32_t traceback) {
        if (c.caller == Caller::Pair || c.caller == Caller::PairBanded) {
            const auto bt = batch(GradMode::Hard, traceback, SoftImpl::Scaled, false);
            return first_check(memory, [&] { SeqPairT<T>::view(*bt, 0).align_full(); });
        }
        if (c.caller == Caller::Stream || c.caller == Caller::StreamBanded)
            return first_check(memory, [&] { stream(GradMode::Hard, traceback, SoftImpl::Scaled, 0); });
        const auto bt = batch(GradMode::Hard, traceback, SoftImpl::Scaled, false);
        return first_check(memory, [&] { bt->score_and_grad(false, false); });
    }

    void run() {
        const JudgedMemory judged(memory);
        const Refusal refused = refusal_of([&] { soft_call(c.impl); });
        ASSERT_TRUE(refused.raised) << "not refused";
        const std::vector<Named> routes = named_routes(refused.what);
        ASSERT_FALSE(routes.empty()) << refused.what;
        if (c.caller == Caller::Function && c.m == (1u << 18)) {
            // The linear forms and sw_affine_grad_double keep the full DP,
            // 64-192 GiB here; the other hard forms take a Hirschberg
            // traceback, which fits.
            const bool full_dp = G == GapModel::Linear || (M == AlignMode::Local && !std::is_same_v<T, float>);
            EXPECT_EQ(refused.what.find("hard gradients (the hard-gradient form of this function") == std::string::npos,
                      full_dp) << refused.what;
            EXPECT_EQ(refused.what.find("hard gradients by a Hirschberg traceback") != std::string::npos, full_dp)
                << refused.what;
        }
        for (const Named& r : routes) {
            SCOPED_TRACE(r.text);
            EXPECT_LE(r.stated, memory);
            if (r.band >= 0) {
                expect_band_admitted(r, refused.what);
            } else if (starts(r.text, "the scaled pass (")) {
                ASSERT_EQ(c.impl, SoftImpl::Log);
                if (guided_band()) {
                    EXPECT_NO_THROW(guided_check(c.band, SoftImpl::Scaled));
                } else {
                    const Refusal s = first_check(memory, [&] { soft_call(SoftImpl::Scaled); });
                    EXPECT_LE(s.need, memory) << s.what;
                    EXPECT_LE(s.need, r.stated + r.rounding) << s.what;
                    if (function()) function_soft_pass(banded() ? c.band : -1, SoftImpl::Scaled);
                }
            } else if (starts(r.text, "hard gradients (the hard-gradient form of this function")) {
                ASSERT_TRUE(function()) << refused.what;
                const Refusal h = function_hard();
                EXPECT_LE(h.need, memory) << h.what;
                EXPECT_NEAR(h.need, r.stated, r.rounding) << h.what;
            } else if (starts(r.text, "hard gradients by a Hirschberg traceback, not by the hard-gradient form") ||
                       starts(r.text, "hard gradients (grad_mode=\"hard\" with traceback=\"hirschberg\"")) {
                // Only where the caller's own hard route does not fit.
                EXPECT_EQ(starts(r.text, "hard gradients by"), function()) << refused.what;
                if (function()) {
                    EXPECT_GT(function_hard().need, memory);
                }
                const Refusal h = caller_hard(Traceback::Hirschberg);
                EXPECT_EQ(h.route, "a Hirschberg traceback") << h.what;
                EXPECT_LE(h.need, memory) << h.what;
                EXPECT_NEAR(h.need, r.stated, r.rounding) << h.what;
            } else if (starts(r.text, "hard gradients (grad_mode=\"hard\" with this ")) {
                ASSERT_FALSE(function()) << refused.what;
                const Refusal h = caller_hard(own_traceback());
                EXPECT_LE(h.need, memory) << h.what;
                EXPECT_NEAR(h.need, r.stated, r.rounding) << h.what;
            } else if (starts(r.text, "score-only (")) {
                const Refusal s = function_score();
                EXPECT_LE(s.need, memory) << s.what;
                const auto bt = batch(GradMode::None, own_traceback(), SoftImpl::Scaled, false);
                const Refusal o = first_check(memory, [&] { bt->score_and_grad(false, false); });
                EXPECT_LE(o.need, memory) << o.what;
            } else {
                ADD_FAILURE() << "a route this test does not know: " << refused.what;
            }
        }
    }
};

class SoftRefusalRoutes : public ::testing::TestWithParam<Case> {};

TEST_P(SoftRefusalRoutes, EveryNamedRouteIsAdmittedByItsOwnCheck) {
    const Case& c = GetParam();
    auto run = [&]<class T, GapModel G>() {
        if (c.local) Routes<T, G, AlignMode::Local>(c).run();
        else Routes<T, G, AlignMode::Global>(c).run();
    };
    if (c.affine && c.single) run.template operator()<float, GapModel::Affine>();
    else if (c.affine) run.template operator()<double, GapModel::Affine>();
    else if (c.single) run.template operator()<float, GapModel::Linear>();
    else run.template operator()<double, GapModel::Linear>();
}

std::vector<Case> all_cases() {
    struct Form {
        const char* name;
        bool affine, local, single;
    };
    const Form forms[] = {{"nw_soft_grad", false, false, true},          {"sw_soft_grad", false, true, true},
                          {"nw_affine_soft_grad", true, false, true},    {"sw_affine_soft_grad", true, true, true},
                          {"nw_soft_grad_double", false, false, false},  {"sw_soft_grad_double", false, true, false},
                          {"nw_affine_soft_grad_double", true, false, false},
                          {"sw_affine_soft_grad_double", true, true, false}};
    struct Shape {
        const char* name;
        std::size_t m, n;
        std::int32_t band;
        double gib;
        bool guided_only = false, log_only = false, affine_only = false, rowwise = false;
    };
    // 2^18 x 2^18 on a 23.5 GiB machine: the full-DP hard forms need
    // 64-192 GiB, a Hirschberg traceback 150-440 MiB. 2^15 x 2^15 on
    // 2.5 GiB: the linear pointer planes fit there; on 4 GiB the linear
    // scaled pass fits where the log pass does not. 10^6 x 10^6: a guided
    // band of a few hundred columns, its soft tables and Viterbi spans
    // about as large; at band 300 the affine scaled pass fits where the
    // log pass does not.
    const Shape shapes[] = {{"long", 1u << 18, 1u << 18, 1 << 18, 23.5},
                            {"mid", 1u << 15, 1u << 15, 1 << 15, 2.5},
                            {"scaled_fits", 1u << 15, 1u << 15, 1 << 15, 4.0, false, true},
                            {"guided", 1000000, 1000000, 4096, 23.5, true},
                            {"scaled_band_fits", 1000000, 1000000, 300, 23.5, false, true, true},
                            // Pointer planes fit 8 GiB, the score tables that
                            // the row-wise fill keeps do not.
                            {"rowwise", 1u << 15, 1u << 15, 1 << 15, 8.0, false, false, true, true}};
    struct Who {
        const char* name;
        Caller caller;
    };
    const Who callers[] = {{"function", Caller::Function},      {"function_banded", Caller::FunctionBanded},
                           {"align", Caller::Stream},           {"align_banded", Caller::StreamBanded},
                           {"batch", Caller::Batch},            {"batch_lazy", Caller::BatchLazy},
                           {"pair", Caller::Pair},              {"banded_grad", Caller::BatchBanded},
                           {"banded_grad_pending", Caller::BatchPending},
                           {"realign_banded", Caller::PairBanded}};
    static std::vector<std::string> names;
    std::vector<Case> out;
    for (const Form& f : forms)
        for (const Shape& s : shapes)
            for (const Who& w : callers)
                for (std::int32_t impl : {SoftImpl::Scaled, SoftImpl::Log}) {
                    // The 10^6 pair is the guided callers' case.
                    const bool guided = w.caller == Caller::BatchBanded || w.caller == Caller::BatchPending ||
                                        w.caller == Caller::PairBanded;
                    // The row-wise fill serves double affine batches.
                    if ((s.guided_only && !guided) || (s.log_only && impl != SoftImpl::Log) ||
                        (s.affine_only && !f.affine) ||
                        (s.rowwise && (f.single || w.caller == Caller::Function || w.caller == Caller::FunctionBanded)))
                        continue;
                    names.push_back(std::string(f.name) + "_" + s.name + "_" + w.name +
                                    (impl == SoftImpl::Log ? "_log" : ""));
                    out.push_back(
                        Case{nullptr, w.caller, s.m, s.n, s.band, impl, s.gib, f.affine, f.local, f.single, s.rowwise});
                }
    for (std::size_t i = 0; i < out.size(); ++i) out[i].name = names[i].c_str();
    return out;
}

INSTANTIATE_TEST_SUITE_P(Callers, SoftRefusalRoutes, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The narrower band offered to banded_grad() after a refusal runs under the
// memory that refused the wider one, within the need the offer states: the
// pass holds the band's soft tables and its Viterbi spans at once.
TEST(SoftRefusalRoutes, TheBandOfferedToAGuidedCallerRunsWithinItsNeed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's redzones and quarantine add to every peak";
#endif
    measure_in_fresh_process([] {}, [] {
        const std::vector<std::uint8_t> ca = random_letters(3000, 81);
        std::string a(ca.size(), 'A'), b;
        for (std::size_t i = 0; i < ca.size(); ++i) a[i] = "ACGT"[ca[i]];
        for (std::uint8_t x : related(ca, 3000, 82)) b.push_back("ACGT"[x]);
        const AlignParams params = dna_params();
        BatchSettings settings;
        settings.n_threads = 1;
        settings.fill_interpair = 0;
        const std::int32_t soft = static_cast<std::int32_t>(GradMode::Soft);
        SeqPairBatchT<double> batch(settings, 1, 0, soft);
        batch.add_many({a}, {b}, params, 1, true, 0, true, soft, true, IsaLevel::Auto);
        batch.score_and_grad(false, false);  // the guides
        // Room for the band's soft tables alone at about 600 columns, not
        // for them and the Viterbi spans together.
        const PairExtent p = problem_extent<GapModel::Affine, double>(3000, 3000, 4, 512, SoftImpl::Scaled);
        const double memory = route_bytes(p, DpRoute::SoftBand, 600);
        ASSERT_GT(route_bytes(p, DpRoute::SoftBand, 600) + route_bytes(p, DpRoute::Band, 600), memory);
        const JudgedMemory judged(memory);
        const Refusal wide = refusal_of([&] { batch.banded_grad(3000, false, false); });
        ASSERT_TRUE(wide.raised);
        const std::vector<Named> routes = named_routes(wide.what);
        ASSERT_FALSE(routes.empty()) << wide.what;
        ASSERT_TRUE(starts(routes[0].text, "a narrower band, at most ")) << wide.what;
        const Named& offer = routes[0];
        ASSERT_GT(offer.band, 0) << wide.what;
        PeakMeter meter;
        if (!meter.start()) GTEST_SKIP() << "the peak resident set cannot be reset here";
        EXPECT_NO_THROW(batch.banded_grad(static_cast<std::int32_t>(offer.band), false, false)) << offer.text;
        EXPECT_LE(meter.bytes(), offer.stated + offer.rounding) << offer.text;
    });
}

}  // namespace
}  // namespace ulmora
