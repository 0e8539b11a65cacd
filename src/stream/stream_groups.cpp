#include "stream/stream_groups.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <limits>

namespace ulmora {

bool stream_lane_candidate(std::uint64_t len_a, std::uint64_t len_b, const StreamLaneRules& r) {
    if (len_a == 0 || len_b == 0) return false;
    if (r.hirschberg && len_a > r.hb_cutoff) return false;
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    if (len_a == top || len_b == top) return false;
    const std::uint64_t rows = len_a + 1;
    const std::uint64_t cols = len_b + 1;
    if (r.fill_lanes > 0 &&
        !product_within({r.fill_lanes, rows, cols, r.bytes_per_cell}, kLaneTableBudget))
        return false;
    if (r.soft && !product_within({r.soft_lanes, rows, cols, r.soft_bytes_per_cell},
                                  kLaneSoftBudget))
        return false;
    return true;
}

void order_stream_problems(const StreamProblems& problems,
                           const StreamLaneRules& rules, StreamGroups& out) {
    const std::uint64_t n = problems.size();
    auto candidate = [&](std::uint64_t i) {
        return stream_lane_candidate(problems[i].a.size(), problems[i].b.size(), rules);
    };
    auto len_a = [&](std::uint64_t i) -> std::uint64_t { return problems[i].a.size(); };
    auto len_b = [&](std::uint64_t i) -> std::uint64_t { return problems[i].b.size(); };
    std::uint64_t count = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!candidate(i)) continue;
        ++count;
        out.max_len_a = std::max(out.max_len_a, len_a(i));
        out.max_len_b = std::max(out.max_len_b, len_b(i));
    }
    // The ragged kernels compare columns in the lane type, float included:
    // exact below 2^24, far above what the table budget lets into a lane.
    assert(out.max_len_b < (std::uint64_t{1} << 24));
    out.singles.reserve(n - count);
    out.order.resize(count);

    // By len_b, input order within a length: start[k] is the next position
    // for length k.
    std::vector<std::uint64_t> start(out.max_len_b + 2, 0);
    for (std::uint64_t i = 0; i < n; ++i)
        if (candidate(i)) ++start[len_b(i) + 1];
    for (std::uint64_t k = 1; k <= out.max_len_b + 1; ++k) start[k] += start[k - 1];
    for (std::uint64_t i = 0; i < n; ++i) {
        if (candidate(i))
            out.order[start[len_b(i)]++] = i;
        else
            out.singles.push_back(i);
    }
    start = {};

    // Within each B length by len_a, stably. The budgets bound len_a times
    // len_b, so the histograms over each length's A range add up to little.
    std::vector<std::uint64_t> sorted;
    std::vector<std::uint64_t> at;
    std::uint64_t begin = 0;
    while (begin < count) {
        const std::uint64_t lb = len_b(out.order[begin]);
        std::uint64_t lo = len_a(out.order[begin]);
        std::uint64_t hi = lo;
        std::uint64_t end = begin + 1;
        for (; end < count && len_b(out.order[end]) == lb; ++end) {
            lo = std::min(lo, len_a(out.order[end]));
            hi = std::max(hi, len_a(out.order[end]));
        }
        if (lo < hi) {
            at.assign(hi - lo + 2, 0);
            for (std::uint64_t k = begin; k < end; ++k) ++at[len_a(out.order[k]) - lo + 1];
            for (std::uint64_t k = 1; k <= hi - lo + 1; ++k) at[k] += at[k - 1];
            sorted.resize(end - begin);
            for (std::uint64_t k = begin; k < end; ++k)
                sorted[at[len_a(out.order[k]) - lo]++] = out.order[k];
            std::copy(sorted.begin(), sorted.end(),
                      out.order.begin() + static_cast<std::ptrdiff_t>(begin));
        }
        begin = end;
    }
}

void cut_stream_groups(const StreamProblems& problems, std::int32_t lanes,
                       StreamGroups& out) {
    const std::uint64_t n = out.order.size();
    const std::uint64_t w = lanes > 1 ? static_cast<std::uint64_t>(lanes) : 1;
    // Every member is measured against the first (shortest) B: all lanes run
    // to the group's longest B, at most 1.25 times the first plus 4.
    auto group_end = [&](std::uint64_t start) {
        const std::uint64_t first = problems[out.order[start]].b.size();
        std::uint64_t end = start + 1;
        while (end < n && end - start < w && 4 * problems[out.order[end]].b.size() <= 5 * first + 16)
            ++end;
        return end;
    };
    // Counted first, so the vector holds exactly the groups: it lives as
    // long as the pass, beside one index per candidate.
    std::uint64_t count = 0;
    for (std::uint64_t start = 0; start < n; start = group_end(start)) ++count;
    out.groups.reserve(count);
    for (std::uint64_t start = 0; start < n;) {
        const std::uint64_t end = group_end(start);
        out.groups.push_back({start, end});
        start = end;
    }
}

void size_stream_groups(const StreamProblems& problems, std::int32_t lanes,
                        StreamGroups& out) {
    const std::uint64_t w = lanes > 1 ? static_cast<std::uint64_t>(lanes) : 1;
    for (const LaneGroup& g : out.groups) {
        std::uint64_t ga = 0;
        std::uint64_t gb = 0;
        for (std::uint64_t k = g.begin; k < g.end; ++k) {
            ga = std::max<std::uint64_t>(ga, problems[out.order[k]].a.size());
            gb = std::max<std::uint64_t>(gb, problems[out.order[k]].b.size());
        }
        // Admission bounds every factor, so none of these wraps.
        out.table_elements = std::max(out.table_elements, w * (ga + 1) * (gb + 1));
        out.row_elements = std::max(out.row_elements, w * (gb + 1));
        out.soft_elements =
            std::max(out.soft_elements, w * ((ga + 1) * (4 * gb + 7) + 18 * (gb + 2)));
    }
}

void plan_stream_groups(const StreamProblems& problems,
                        const StreamLaneRules& rules, std::int32_t lanes, StreamGroups& out) {
    order_stream_problems(problems, rules, out);
    cut_stream_groups(problems, lanes, out);
    size_stream_groups(problems, lanes, out);
}

}  // namespace ulmora
