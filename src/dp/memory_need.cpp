#include "dp/memory_need.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "module/options.h"

namespace ulmora {

namespace {

constexpr double kUnlimited = std::numeric_limits<double>::infinity();

double read_physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return kUnlimited;
    return static_cast<double>(pages) * static_cast<double>(page);
}

// The limit that one cgroup file states: "max" (v2) or a value past 2^62
// (v1's "no limit" is 2^63 less a page) is none, and so is a file that
// cannot be read.
double cgroup_file_limit(const std::string& path) {
    std::ifstream f(path);
    std::string text;
    if (!(f >> text) || text.empty() || text[0] < '0' || text[0] > '9') return kUnlimited;
    const double v = std::strtod(text.c_str(), nullptr);
    return v > 0.0 && v < 4611686018427387904.0 ? v : kUnlimited;
}

// Whether a comma-separated controller list of /proc/self/cgroup holds `name`.
bool lists_controller(const std::string& list, const std::string& name) {
    std::size_t from = 0;
    while (from <= list.size()) {
        const std::size_t comma = std::min(list.find(',', from), list.size());
        if (list.compare(from, comma - from, name) == 0) return true;
        from = comma + 1;
    }
    return false;
}

// The share of the physical memory (or of the cgroup limit) that a band may take.
constexpr double kBandShare = 0.5;

// Columns of a row's span: the band on both sides of the guide, the guide
// column and one cell on each side (a guide's horizontal runs add at most
// 3(n+1) cells over all rows, counted apart).
double band_width(const PairExtent& p, std::int64_t band) {
    const double c = static_cast<double>(p.n) + 1.0;
    return std::min(c, 2.0 * static_cast<double>(std::max<std::int64_t>(band, 0)) + 3.0);
}

std::string bytes_text(double b) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    char buf[64];
    if (b < 1024.0) {
        std::snprintf(buf, sizeof buf, "%.0f bytes", b);
        return buf;
    }
    int u = 0;
    b /= 1024.0;
    while (b >= 1024.0 && u < 5) {
        b /= 1024.0;
        ++u;
    }
    std::snprintf(buf, sizeof buf, "%.1f %s", b, units[u]);
    return buf;
}

std::string route_text(DpRoute route, std::int64_t band) {
    switch (route) {
        case DpRoute::ScoreTables: return "full-DP score tables";
        case DpRoute::PointerPlanes: return "full-DP traceback pointers";
        case DpRoute::Hirschberg: return "a Hirschberg traceback";
        case DpRoute::ScoreOnly: return "score-only rows";
        case DpRoute::Band: return "banded tables (band " + std::to_string(band) + ")";
        case DpRoute::SoftFull: return "soft forward-backward tables";
        case DpRoute::SoftBand: return "banded soft tables (band " + std::to_string(band) + ")";
    }
    return "tables";
}

// The widest band (up to n) whose need(band) fits `limit`; -1 when not even
// band 0 does. need grows with the band.
template <class Need>
std::int64_t widest_band_by(const PairExtent& p, double limit, const Need& need) {
    if (need(0) > limit) return -1;
    std::int64_t lo = 0;
    std::int64_t hi = static_cast<std::int64_t>(p.n);
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo + 1) / 2;
        if (need(mid) <= limit) lo = mid;
        else hi = mid - 1;
    }
    return lo;
}

std::int64_t widest_band(const PairExtent& p, DpRoute banded, double limit) {
    return widest_band_by(p, limit, [&](std::int64_t b) { return route_bytes(p, banded, b); });
}

// A banded soft pass loads its pair into the banded solver, which holds the
// band's Viterbi spans as well: a band fits only where both do, and where
// the banded Viterbi pass runs first, only where their sum does.
double soft_band_bytes(const PairExtent& p, std::int64_t band, bool guided) {
    const double soft = route_bytes(p, DpRoute::SoftBand, band);
    const double hard = route_bytes(p, DpRoute::Band, band);
    return guided ? soft + hard : std::max(soft, hard);
}

// The hard route that the caller's own traceback takes for the pair, as
// compute_viterbi picks it: none when the traceback is unknown, or when it
// would refuse the gap costs instead.
bool own_hard_route(const PairExtent& p, const RouteContext& c, DpRoute& route) {
    if (c.traceback < 0) return false;
    if (c.traceback == Traceback::Scores) route = DpRoute::ScoreTables;
    else if (c.traceback == Traceback::Pointers || p.m <= p.hb_cutoff)
        route = c.rowwise_tables ? DpRoute::ScoreTables : DpRoute::PointerPlanes;
    else if (c.gaps_admissible) route = DpRoute::Hirschberg;
    // A Hirschberg traceback's fallback for a long A never takes the
    // row-wise fill.
    else if (c.traceback_auto) route = DpRoute::PointerPlanes;
    else return false;
    return true;
}

// What a guided caller's Viterbi pass of the whole pair holds while the
// soft pass runs: its own traceback's route, else pointer planes (the
// route an unknown traceback may take at most besides score tables).
double full_guide_bytes(const PairExtent& p, const RouteContext& c) {
    DpRoute own = DpRoute::PointerPlanes;
    if (!own_hard_route(p, c, own)) own = DpRoute::PointerPlanes;
    return route_bytes(p, own);
}

// What the first pass of a banded caller that computes the pair's guide
// holds beside its banded passes; 0 for other callers.
double pending_guide_of(const PairExtent& p, DpRoute route, const RouteContext& c) {
    return route == DpRoute::SoftBand && c.full_guide_first ? full_guide_bytes(p, c) : 0.0;
}

// What a guided caller holds beside the soft pass of `route`; 0 unguided.
double guide_of(const PairExtent& p, DpRoute route, std::int64_t band, const RouteContext& c) {
    const double pending = pending_guide_of(p, route, c);
    if (!c.guided) return pending;
    return (route == DpRoute::SoftBand ? route_bytes(p, DpRoute::Band, band) : full_guide_bytes(p, c)) + pending;
}

// How the caller asks for a band of w (narrower: it asked for a wider one).
std::string soft_band_call(SoftCaller caller, bool narrower, std::int64_t w) {
    const std::string b = "band=" + std::to_string(w);
    switch (caller) {
        case SoftCaller::Function: return narrower ? b : b + " of this function";
        case SoftCaller::Pair:
            return narrower ? "realign_banded(" + std::to_string(w) + ")"
                            : b + " of the soft module functions or of align()";
        // A pass over stored pairs bands them only around guides that a pass
        // has made (banded_grad() needs them); the batch's align() takes
        // the pair's sequences as they are.
        case SoftCaller::Batch:
            return narrower ? "banded_grad(" + std::to_string(w) + ")"
                            : b + " of this batch's align() or of the soft module functions";
        case SoftCaller::Stream: return b + " of align()";
        case SoftCaller::Any: break;
    }
    return narrower ? "" : "band= of the module functions and align()";
}

// How the caller gets hard gradients by its own traceback.
const char* own_hard_call(SoftCaller caller) {
    switch (caller) {
        case SoftCaller::Function: return "the hard-gradient form of this function, its name without \"_soft\"";
        case SoftCaller::Pair: return "grad_mode=\"hard\" with this pair's traceback";
        case SoftCaller::Batch:
        case SoftCaller::Stream: return "grad_mode=\"hard\" with this batch's traceback";
        case SoftCaller::Any: break;
    }
    return "grad_mode=\"hard\"";
}

// The routes that fit a soft pass refused for its memory, in the caller's
// terms: a band within band_limit, every other route within limit (a scaled
// pass of a banded refusal is banded too).
template <class Add>
void add_soft_routes(const PairExtent& p, DpRoute route, std::int64_t band, double limit, double band_limit,
                     const RouteContext& c, const Add& add) {
    const bool narrower = route == DpRoute::SoftBand;
    // A narrower band is the caller's own banded pass, guided as it is; a
    // band where there was none is asked of align() or of the module
    // functions, whose banded soft passes run no Viterbi pass first.
    const bool band_guided = narrower && c.guided;
    // A call asked for a band and no guide bands around the diagonal guide,
    // so the band offered where there was none is judged as such a call
    // judges it, whoever is refused: every caller is offered the same band
    // for the same pair. A narrower one is judged so where the refused call
    // had that guide, and for any guide where it brought its own.
    auto band_need = [&](std::int64_t b) {
        const bool diagonal = narrower ? p.diagonal_guide : p.soft_span < 0;
        const PairExtent q = diagonal ? around_diagonal_guide(p, b) : p;
        return soft_band_bytes(q, b, band_guided) + (narrower ? pending_guide_of(p, route, c) : 0.0);
    };
    const std::int64_t w = widest_band_by(p, band_limit, band_need);
    if (w >= 0 && (!narrower || w < band)) {
        const std::string call = soft_band_call(c.caller, narrower, w);
        add((narrower ? "a narrower band, at most " : "a band of at most ") + std::to_string(w) + " (" +
            call + (call.empty() ? "" : ": ") + "about " + bytes_text(band_need(w)) + ")");
    }
    // A stored batch's pass that runs the Viterbi pass beside the soft one
    // for its guide or its paths may run the soft pass alone.
    if (c.caller == SoftCaller::Batch && route == DpRoute::SoftFull && c.guided && (c.eager_guide || c.kept_paths)) {
        const double alone = route_bytes(p, route, band);
        if (alone <= limit)
            add(std::string("the soft pass alone (") + (c.kept_paths ? "keep_paths=False, with " : "") +
                "soft_guide=\"lazy\" or \"posterior\": about " + bytes_text(alone) + ")");
    }
    // The log pass needs more than the scaled pass (twice its tables with
    // affine gaps): where the scaled pass may still take the pair, it is a
    // route of its own.
    if (p.soft_tables > 1 && !c.scaled_failed) {
        PairExtent q = p;
        q.soft_tables = 1;
        const double scaled = route_bytes(q, route, band) + guide_of(p, route, band, c);
        if (scaled <= (narrower ? band_limit : limit))
            add("the scaled pass (soft_impl=\"scaled\", or \"scaled_or_log\" for pairs it takes: about " +
                bytes_text(scaled) + ")");
    }
    DpRoute own = DpRoute::PointerPlanes;
    const double hirschberg = route_bytes(p, DpRoute::Hirschberg);
    if (own_hard_route(p, c, own) && route_bytes(p, own) <= limit)
        add(std::string("hard gradients (") + own_hard_call(c.caller) + ": about " +
            bytes_text(route_bytes(p, own)) + ")");
    else if (c.gaps_admissible && p.m > p.hb_cutoff && hirschberg <= limit)
        // A module function's hard form takes no traceback argument: where
        // it keeps the full DP, the way out is another caller's, named as
        // such so that the function's own form is not mistaken for it.
        add(c.caller == SoftCaller::Function
                ? "hard gradients by a Hirschberg traceback, not by the hard-gradient form of this function, "
                  "which keeps the full DP (grad_mode=\"hard\" with traceback=\"hirschberg\" of a SeqPair or "
                  "batch: about " + bytes_text(hirschberg) + ")"
                : "hard gradients (grad_mode=\"hard\" with traceback=\"hirschberg\" of a batch or SeqPair: "
                  "about " + bytes_text(hirschberg) + ")");
}

}  // namespace

namespace {
std::atomic<double> memory_override{0.0};
}  // namespace

double physical_memory_bytes() {
    const double forced = memory_override.load(std::memory_order_relaxed);
    if (forced > 0.0) return forced;
    static const double bytes = read_physical_memory();
    return bytes;
}

void override_physical_memory(double bytes) { memory_override.store(bytes, std::memory_order_relaxed); }

double cgroup_memory_limit(const std::string& root) {
    std::ifstream self(root + "/proc/self/cgroup");
    double limit = kUnlimited;
    std::string line;
    // Lines "hierarchy:controllers:path"; v2's has no controllers.
    while (std::getline(self, line)) {
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        std::string base, file;
        if (controllers.empty()) {
            base = root + "/sys/fs/cgroup";
            file = "/memory.max";
        } else if (lists_controller(controllers, "memory")) {
            base = root + "/sys/fs/cgroup/memory";
            file = "/memory.limit_in_bytes";
        } else {
            continue;
        }
        // Every cgroup from the process's own up to the mount's root limits
        // it. A path that the mount does not show (a container that sees
        // its own cgroup as the root) is skipped, and its root still read.
        std::string path = line.substr(b + 1);
        while (!path.empty() && path.back() == '/') path.pop_back();
        for (;;) {
            limit = std::min(limit, cgroup_file_limit(base + path + file));
            if (path.empty()) break;
            path.erase(path.rfind('/'));
        }
    }
    return limit;
}

namespace {
std::atomic<double> band_override{0.0};
}  // namespace

double band_memory_bytes() {
    const double physical = physical_memory_bytes();
    const double forced = band_override.load(std::memory_order_relaxed);
    if (forced > 0.0) return std::min(forced, physical);
    if (memory_override.load(std::memory_order_relaxed) > 0.0) return kBandShare * physical;
    static const double cgroup = cgroup_memory_limit();
    return kBandShare * std::min(physical, cgroup);
}

void override_band_memory(double bytes) { band_override.store(bytes, std::memory_order_relaxed); }

double route_bytes(const PairExtent& p, DpRoute route, std::int64_t band) {
    const double r = static_cast<double>(p.m) + 1.0;
    const double c = static_cast<double>(p.n) + 1.0;
    const double s = p.elem;
    const double k = p.states;
    const double letters = static_cast<double>(p.alphabet);
    // Every traceback keeps the path (one step per letter of either
    // sequence) and the guide (one entry per row).
    const double trace = static_cast<double>(p.m) + static_cast<double>(p.n) + 4.0 * r;
    // A striped kernel lays each row out as a column-0 vector and whole
    // vectors of B (up to two vectors of 64 bytes more than the row's
    // cells), beside a profile row per letter and a row of openings.
    const double lanes = 64.0 / s;
    const double wide = c + 2.0 * lanes;
    const double profile = (letters + 1.0) * (c + lanes) * s;
    // What the pages cost the machine: the page tables that map them (8
    // bytes a 4 KiB page) and the huge page that the tail of each of the
    // route's blocks may make resident (only blocks of 2 MiB or more are
    // advised, so the tails never exceed what the route touches).
    auto resident = [](double touched, double blocks) {
        return touched * (1.0 + 1.0 / 512.0) + std::min(touched, blocks * static_cast<double>(2u << 20));
    };
    switch (route) {
        case DpRoute::ScoreTables: return resident(k * r * wide * s + profile + trace, k + 2.0);
        case DpRoute::PointerPlanes:
            // The planes, two rows of scores per state, the profile.
            return resident(k * r * wide + 2.0 * k * wide * s + profile + trace, k + 3.0);
        case DpRoute::Hirschberg: {
            // Halving A until a block has at most hb_cutoff rows (the lower
            // half takes the odd row): the largest leaf block has leaf rows.
            double leaf = static_cast<double>(p.m);
            const double cutoff = std::max(1.0, static_cast<double>(p.hb_cutoff));
            while (leaf > cutoff) leaf = std::ceil(leaf / 2.0);
            // Two rows per state, the forward and backward middle rows, a
            // ramp row, and the leaf's pointer planes.
            return resident((4.0 * k + 1.0) * wide * s + k * (leaf + 1.0) * wide + profile + trace, k + 4.0);
        }
        case DpRoute::ScoreOnly: return resident((2.0 * k + letters) * wide * s, 2.0);
        case DpRoute::Band:
            // Each row's span, plus its offset (8 bytes) next to the guide,
            // and the row kernel's profile row of B in double.
            return resident(k * s * (r * band_width(p, band) + 3.0 * c) + 8.0 * r + 8.0 * c + trace, k + 2.0);
        case DpRoute::SoftFull:
        case DpRoute::SoftBand: {
            // The log pass keeps a backward table beside each forward one
            // only with affine gaps; with linear gaps its backward pass reads
            // the forward table alone, as the scaled pass does.
            const double tables = p.states == 1 ? 1.0 : static_cast<double>(p.soft_tables) * k;
            // Whole rows start on a cache line (up to seven values more a
            // row).
            double cells = r * (c + 7.0) + 8.0;
            // The scaled pass keeps the rows of large whole tables as
            // checkpoints and block rows, all in the first table, and touches
            // no other row (the plan of kernels/scaled_soft.h, soft_row_plan).
            if (route == DpRoute::SoftFull && p.soft_tables == 1) {
                const double row_bytes = 8.0 * c * k;
                if (row_bytes * r > 1.5 * 1024 * 1024) {
                    const double K = std::floor(std::clamp(768.0 * 1024 / row_bytes + 1.0, 2.0, 64.0));
                    const double m = static_cast<double>(p.m);
                    const double nck = std::floor(m / K) + 1.0 + (std::fmod(m, K) != 0.0 ? 1.0 : 0.0);
                    const double used = k * (nck + K - 1.0) + (k == 3.0 ? nck : 0.0);
                    if (used <= r) cells = (used * (c + 7.0) + 8.0) / k;
                }
            }
            // Per column: the row buffers (twelve of the scaled pass, sixteen
            // of the log pass, which reuses the scaled pass's) and a profile
            // row per letter; per row: the ranges, scales, masses and offsets.
            const double rows_of_b = p.soft_tables > 1 ? 16.0 : 12.0;
            const double profile = 8.0 * (c + 48.0) * static_cast<double>(p.alphabet);
            double columns = 8.0 * (c + 48.0) * rows_of_b + profile;
            if (route == DpRoute::SoftBand) {
                // A band runs in windows (dp/soft.cpp, kernels/log_soft.h):
                // its tables keep each row's own columns (banded_own_offsets),
                // its band beside the guide's horizontal runs (B once), with
                // row 0's span and the reach to column 0 of the rows whose
                // span starts there (a span each at most), and every buffer
                // holds the widest span and a few vectors: eleven of the
                // scaled pass, and five for the bound on what a local
                // backward pass loses where a pair needs it, beside three
                // bytes per block of 64 columns of its flags; 25 of the
                // log pass (its row buffers, profile and working rows), which
                // after the scaled pass also finds that pass's in place.
                double width = c;
                if (p.soft_span >= 0) {
                    const double wider = 2.0 * static_cast<double>(std::max<std::int64_t>(band - p.soft_span_band, 0));
                    width = std::min(c, static_cast<double>(p.soft_span) + wider);
                }
                cells = std::min(r * c, c + r * band_width(p, band) + 2.0 * width) + 32.0;
                const double scaled = 8.0 * 16.0 * (width + 24.0) + 3.0 * (c / 64.0 + 8.0);
                if (p.soft_tables == 1) columns = scaled;
                else columns = 8.0 * 25.0 * (width + 48.0) + (p.after_scaled ? scaled : 0.0);
            }
            const double touched = 8.0 * tables * cells + columns + 64.0 * r;
            // The page tables that map what the pass touches (8 bytes a 4 KiB
            // page), and the huge page that the tail of each large block may
            // make resident.
            return touched * (1.0 + 1.0 / 512.0) + (tables + 2.0) * static_cast<double>(2u << 20);
        }
    }
    return 0.0;
}

namespace {

bool banded_route(DpRoute route) { return route == DpRoute::Band || route == DpRoute::SoftBand; }

// What the route may take: a band its share, every other route the machine.
double route_limit(DpRoute route) { return banded_route(route) ? band_memory_bytes() : physical_memory_bytes(); }

}  // namespace

void check_route_memory(const PairExtent& p, DpRoute route, double need, std::int64_t band) {
    if (need > route_limit(route)) raise_route_memory(p, route, need, band, false);
}

void check_soft_memory(const PairExtent& p, std::int64_t band, const RouteContext& context) {
    const DpRoute route = band < 0 ? DpRoute::SoftFull : DpRoute::SoftBand;
    // The band as the banded loader clamps it, to the width of B.
    const std::int64_t b = band < 0 ? 0 : std::min(band, static_cast<std::int64_t>(p.n));
    const double need = route_bytes(p, route, b) + guide_of(p, route, b, context);
    if (need > route_limit(route)) raise_route_memory(p, route, need, b, false, context);
}

void raise_route_memory(const PairExtent& p, DpRoute route, double need, std::int64_t band,
                        bool allocation_failed, const RouteContext& context) {
    const double phys = physical_memory_bytes();
    const double share = band_memory_bytes();
    // A route fits when it needs less than it may take, and less than what
    // just failed to allocate.
    const double limit = allocation_failed ? std::min(phys, need) : phys;
    const double band_limit = allocation_failed ? std::min(share, need) : share;
    char exact[48];
    std::snprintf(exact, sizeof exact, "%.0f", need);
    std::string msg = "ulmora: the pair (lengths " + std::to_string(p.m) + " x " +
                      std::to_string(p.n) + ") needs about " + bytes_text(need) + " (" + exact +
                      " bytes) for " + route_text(route, band);
    if (allocation_failed)
        msg += ", and allocating them failed (physical memory: " + bytes_text(phys) + ")";
    else if (need > phys)
        msg += ", more than this machine's physical memory (" + bytes_text(phys) + ")";
    else
        msg += ", more than a band may take here (" + bytes_text(share) + "; physical memory: " + bytes_text(phys) +
               ")";

    std::string fits;
    auto add = [&fits](const std::string& what) { fits += (fits.empty() ? "" : ", ") + what; };
    // A soft pass has no Hirschberg traceback: its routes are its own.
    if (route == DpRoute::SoftFull || route == DpRoute::SoftBand) {
        add_soft_routes(p, route, band, limit, band_limit, context, add);
    } else {
        if (route != DpRoute::Hirschberg && route != DpRoute::ScoreOnly) {
            const double h = route_bytes(p, DpRoute::Hirschberg);
            if (h <= limit)
                add("a Hirschberg traceback (traceback=\"hirschberg\" of a batch or SeqPair: about " +
                    bytes_text(h) + ")");
        }
        const std::int64_t w = widest_band(p, DpRoute::Band, band_limit);
        if (w >= 0 && (route == DpRoute::Band ? w < band : true))
            add("a band of at most " + std::to_string(w) +
                " (band= of the module functions and align(), banded_grad(bandwidth) of a batch: "
                "about " +
                bytes_text(route_bytes(p, DpRoute::Band, w)) + ")");
    }
    if (route != DpRoute::ScoreOnly) {
        const double so = route_bytes(p, DpRoute::ScoreOnly);
        if (so <= limit)
            add("score-only (grad_mode=\"none\", or a score function without band=: about " +
                bytes_text(so) + ")");
    }
    msg += fits.empty() ? "; no other route fits either" : "; routes that fit: " + fits;
    throw PairMemoryError(msg);
}

}  // namespace ulmora
