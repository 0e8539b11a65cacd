#include "dp/memory_need.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace ulmora {

namespace {

double read_physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return std::numeric_limits<double>::infinity();
    return static_cast<double>(pages) * static_cast<double>(page);
}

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

// The widest band (up to n) whose route fits `limit`; -1 when not even band 0 does.
std::int64_t widest_band(const PairExtent& p, DpRoute banded, double limit) {
    if (route_bytes(p, banded, 0) > limit) return -1;
    std::int64_t lo = 0;
    std::int64_t hi = static_cast<std::int64_t>(p.n);
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo + 1) / 2;
        if (route_bytes(p, banded, mid) <= limit) lo = mid;
        else hi = mid - 1;
    }
    return lo;
}

}  // namespace

double physical_memory_bytes() {
    static const double bytes = read_physical_memory();
    return bytes;
}

double route_bytes(const PairExtent& p, DpRoute route, std::int64_t band) {
    const double r = static_cast<double>(p.m) + 1.0;
    const double c = static_cast<double>(p.n) + 1.0;
    const double s = p.elem;
    const double k = p.states;
    // Every traceback keeps the path (one step per letter of either
    // sequence) and the guide (one entry per row).
    const double trace = static_cast<double>(p.m) + static_cast<double>(p.n) + 4.0 * r;
    switch (route) {
        case DpRoute::ScoreTables: return k * r * c * s + trace;
        case DpRoute::PointerPlanes: return k * r * c + 2.0 * k * c * s + trace;
        case DpRoute::Hirschberg:
            return 4.0 * k * c * s + k * (static_cast<double>(p.hb_cutoff) + 1.0) * c + trace;
        case DpRoute::ScoreOnly: return (2.0 * k + static_cast<double>(p.alphabet)) * c * s;
        case DpRoute::Band:
            // Each row's span, plus its offset (8 bytes) next to the guide.
            return k * s * (r * band_width(p, band) + 3.0 * c) + 8.0 * r + trace;
        case DpRoute::SoftFull:
            return static_cast<double>(p.soft_tables) * k * r * c * 8.0 + 12.0 * r;
        case DpRoute::SoftBand: {
            // A band touches at least one page of every row of a table.
            const double row = std::min(8.0 * c, 8.0 * band_width(p, band) + 4096.0);
            return static_cast<double>(p.soft_tables) * k * r * row + 12.0 * r;
        }
    }
    return 0.0;
}

void check_route_memory(const PairExtent& p, DpRoute route, double need, std::int64_t band) {
    if (need > physical_memory_bytes()) raise_route_memory(p, route, need, band, false);
}

void raise_route_memory(const PairExtent& p, DpRoute route, double need, std::int64_t band,
                        bool allocation_failed) {
    const double phys = physical_memory_bytes();
    // A route fits when it needs less than the machine has, and less than
    // what just failed to allocate.
    const double limit = allocation_failed ? std::min(phys, need) : phys;
    char exact[48];
    std::snprintf(exact, sizeof exact, "%.0f", need);
    std::string msg = "ulmora: the pair (lengths " + std::to_string(p.m) + " x " +
                      std::to_string(p.n) + ") needs about " + bytes_text(need) + " (" + exact +
                      " bytes) for " + route_text(route, band);
    if (allocation_failed)
        msg += ", and allocating them failed (physical memory: " + bytes_text(phys) + ")";
    else
        msg += ", more than this machine's physical memory (" + bytes_text(phys) + ")";

    std::string fits;
    auto add = [&fits](const std::string& what) { fits += (fits.empty() ? "" : ", ") + what; };
    const bool soft = route == DpRoute::SoftFull || route == DpRoute::SoftBand;
    if (route != DpRoute::Hirschberg && route != DpRoute::ScoreOnly) {
        const double h = route_bytes(p, DpRoute::Hirschberg);
        if (h <= limit)
            add("a Hirschberg traceback (traceback=\"hirschberg\" of a batch or SeqPair: about " +
                bytes_text(h) + ")");
    }
    const DpRoute banded = soft ? DpRoute::SoftBand : DpRoute::Band;
    const std::int64_t w = widest_band(p, banded, limit);
    if (w >= 0 && (route == banded ? w < band : true))
        add("a band of at most " + std::to_string(w) +
            " (band= of the module functions and align(), banded_grad(bandwidth) of a batch: "
            "about " +
            bytes_text(route_bytes(p, banded, w)) + ")");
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
