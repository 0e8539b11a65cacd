// The memory that the DP of one pair takes by route, and the refusal of a
// route that this machine cannot hold. Every admitted length fits the
// indices, but not every one fits the machine: a route whose tables exceed
// the physical memory would grow until the operating system ends the
// process, so it is refused before anything is allocated, with the routes
// that would fit. A band is the one route whose size the caller picks to
// fit, so it is held to a share of the machine that leaves the rest to
// whatever else runs, and the band a refusal offers is the widest within
// that share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace ulmora {

// std::bad_alloc (Python MemoryError) with the module's message.
class PairMemoryError : public std::bad_alloc {
public:
    explicit PairMemoryError(std::string message)
        : message_(std::make_shared<const std::string>(std::move(message))) {}
    const char* what() const noexcept override { return message_->c_str(); }

    // The same refusal, its text followed by " (pair <index>)", for an owner
    // of many pairs.
    PairMemoryError for_pair(std::uint64_t index) const {
        return PairMemoryError(*message_ + " (pair " + std::to_string(index) + ")");
    }

private:
    // Shared, so that copying the exception (as exception_ptr does) cannot throw.
    std::shared_ptr<const std::string> message_;
};

// The machine's physical memory in bytes, read once per process; +inf when
// the system does not say.
double physical_memory_bytes();

// Makes every check and refusal judge by `bytes` instead of the machine's
// memory (bytes <= 0 restores it), so that a refusal of a pair too large
// for some machine can be made, and its routes run, on pairs that this one
// holds. Set only while no call runs.
void override_physical_memory(double bytes);

// The lowest memory limit of the cgroups that hold this process (the
// process's own and each one above it, cgroup v2's memory.max and v1's
// memory.limit_in_bytes), with /proc and /sys read under `root` ("" for
// the machine's own); +inf where none is set or none can be read.
double cgroup_memory_limit(const std::string& root = "");

// What a banded route may take: half of the physical memory, or of the
// cgroup limit where that is lower (read once per process), so that a band
// taken from a refusal still fits a machine where other work holds up to
// half; never more than the physical memory. A banded route above it is
// refused and the bands offered fit it. A fixed share rather than the
// memory free at the moment: a band one column wider than the one offered
// must be refused on every try, whatever else the machine does meanwhile.
double band_memory_bytes();

// Makes the banded checks and the bands offered judge by `bytes` (bytes <= 0
// restores the share above, taken of the physical memory that
// override_physical_memory may have set, without a cgroup limit). Set only
// while no call runs.
void override_band_memory(double bytes);

// The routes whose memory is estimated.
enum class DpRoute : std::uint8_t {
    ScoreTables,    // full DP, (m+1)(n+1) score cells per state
    PointerPlanes,  // full DP, one pointer byte per cell and state
    Hirschberg,     // rows of B and a leaf block, plus the path
    ScoreOnly,      // rolling rows of B
    Band,           // the banded Viterbi tables around a guide
    SoftFull,       // forward (and backward) tables over the whole lattice
    SoftBand,       // the spans of those tables that a band covers, row by row
};

// One pair's problem as the estimates see it.
struct PairExtent {
    std::uint64_t m = 0;           // length of A
    std::uint64_t n = 0;           // length of B
    std::uint32_t elem = 8;        // bytes of a Viterbi score (4 in float calls)
    std::uint32_t states = 1;      // 3 for affine gaps
    std::uint32_t alphabet = 4;    // letters, for the score-only profile
    std::uint32_t hb_cutoff = 512; // rows of a Hirschberg leaf block
    std::uint32_t soft_tables = 1; // 1 scaled pass, 2 log pass (a second table per state with affine gaps)
    // The columns of the widest row span of a banded soft pass's guide at
    // band soft_span_band (a wider band widens it by twice the difference),
    // or -1 where the guide is not known: every span is then taken as wide
    // as B. The log pass's row buffers are as long as that span.
    std::int64_t soft_span = -1;
    std::int64_t soft_span_band = 0;
    // soft_span is the diagonal guide's (diagonal_widest_span), which a
    // call at another band keeps: its span there follows from the lengths.
    bool diagonal_guide = false;
    // A log pass that a pair falls back to from the scaled pass, whose row
    // buffers and profile it finds in place.
    bool after_scaled = false;
};

// At least the widest row span (dp/soft_bands.h) of the diagonal guide of an
// m x n pair (m >= 1): its runs of three rows reach at most ceil(3n / m) + 1
// columns, and a span adds the band on each side and a column beyond it.
inline std::int64_t diagonal_widest_span(std::int64_t m, std::int64_t n, std::int64_t band) {
    return std::min(n + 1, (3 * n + m - 1) / m + 2 * band + 4);
}

// The extent of a pair banded at `band` (at most n) around its diagonal
// guide, the guide of every banded call given none: its spans are known
// before the guide is made. A pair without rows has no spans to bound.
inline PairExtent around_diagonal_guide(PairExtent p, std::int64_t band) {
    if (p.m < 1) return p;
    p.soft_span = diagonal_widest_span(static_cast<std::int64_t>(p.m), static_cast<std::int64_t>(p.n), band);
    p.soft_span_band = band;
    p.diagonal_guide = true;
    return p;
}

// Bytes the route takes for the pair, in double (the products overflow 64
// bits for the longest pairs); band: columns on each side of the guide.
double route_bytes(const PairExtent& p, DpRoute route, std::int64_t band = 0);

// Who asks for a soft pass, for the routes its memory refusal names: each
// caller has its own way to a band (band= of a function or of align(),
// banded_grad(), realign_banded()) and its own hard traceback.
enum class SoftCaller : std::uint8_t {
    Any,       // unknown: a solver's own check
    Function,  // a soft module function
    Pair,      // SeqPair.align_full(), score_and_grad(), realign_banded()
    Batch,     // a batch's score_and_grad() or banded_grad()
    Stream,    // align()
};

// What the routes of a soft refusal depend on besides the pair's extent.
struct RouteContext {
    SoftCaller caller = SoftCaller::Any;
    // The caller's hard traceback (a Traceback value, Auto resolved), or -1
    // when unknown; traceback_auto: it was resolved from "auto".
    std::int32_t traceback = -1;
    bool traceback_auto = false;
    // No gap cost is negative, so a Hirschberg traceback may run.
    bool gaps_admissible = false;
    // The scaled pass has already failed this pair's range: a refusal of
    // the log pass it falls back to does not offer it.
    bool scaled_failed = false;
    // The caller runs the pair's hard Viterbi pass (its traceback's route,
    // or the band's for a banded pass) on the same workspace just before
    // the soft pass, so the soft tables come on top of that pass's.
    bool guided = false;
    // A banded caller first computes the pair's guide by a full Viterbi
    // pass (its traceback's route) on the same workspace: a pair whose
    // guide a soft pass left pending.
    bool full_guide_first = false;
    // The caller's hard pass fills score tables for a pointer traceback
    // (the row-wise fill), so its hard route needs those tables.
    bool rowwise_tables = false;
    // A stored batch's pass runs the Viterbi pass beside the soft one only
    // for the eager guide or for the paths it keeps (kept_paths): under
    // soft_guide "lazy" or "posterior" and without kept paths the soft pass
    // runs alone, a route of the same batch.
    bool eager_guide = false;
    bool kept_paths = false;
};

// Raises PairMemoryError, before anything is allocated or aligned, when the
// soft pass of the pair (full DP for band < 0, else the pages the band
// touches, a band wider than B taken as B's width) needs more than the
// physical memory, or a banded one more than band_memory_bytes(); the
// routes it names are the ones that fit the caller (a band, or a narrower
// one, in the caller's own calls; hard gradients; score-only), never a
// route that would refuse the same way.
void check_soft_memory(const PairExtent& p, std::int64_t band, const RouteContext& context);

// Raises PairMemoryError when `need` bytes exceed the physical memory (for
// a banded route, band_memory_bytes()), naming the pair's lengths, the
// need, the route and the routes that fit. A comparison and nothing else
// unless it raises.
void check_route_memory(const PairExtent& p, DpRoute route, double need, std::int64_t band = 0);

// Runs f, which allocates the route's tables, after check_route_memory; an
// allocation that fails all the same raises the same message.
template <class F>
void with_route_memory(const PairExtent& p, DpRoute route, std::int64_t band, F&& f);

// The message of a route that does not fit, for an allocation that failed
// (allocation_failed) or for a need above what the route may take; the
// context decides the routes named for a soft pass.
[[noreturn]] void raise_route_memory(const PairExtent& p, DpRoute route, double need,
                                     std::int64_t band, bool allocation_failed,
                                     const RouteContext& context = {});

template <class F>
void with_route_memory(const PairExtent& p, DpRoute route, std::int64_t band, F&& f) {
    const double need = route_bytes(p, route, band);
    check_route_memory(p, route, need, band);
    try {
        f();
    } catch (const PairMemoryError&) {
        throw;
    } catch (const std::bad_alloc&) {
        raise_route_memory(p, route, need, band, true);
    }
}

}  // namespace ulmora
