// Which problems of one streamed align() call share interpair kernel calls:
// admission (a lane candidate, or a single that runs alone), the run order of
// the candidates and their cut into lane groups. Pure functions of the
// problems' lengths and a few constants of the call, on the calling thread,
// before any worker starts.
#pragma once

#include <cstdint>
#include <vector>

#include "interpair/plan.h"
#include "stream/align_stream.h"

namespace ulmora {

// What admission reads besides the lengths. Every count is 64-bit, and every
// product is tested factor by factor, so no length makes one wrap.
struct StreamLaneRules {
    // Lanes of the fill kernel of the engine's precision (0: no fill kernel,
    // the table budget is not applied) and the bytes one cell of a lane's
    // score tables takes (sizeof(T) per table kept).
    std::uint64_t fill_lanes = 0;
    std::uint64_t bytes_per_cell = 0;
    // grad_mode soft: the double lanes and the soft pass's bytes per cell.
    bool soft = false;
    std::uint64_t soft_lanes = 0;
    std::uint64_t soft_bytes_per_cell = 0;
    // A Hirschberg traceback would run (full DP, grad modes none and hard):
    // problems of more than hb_cutoff rows stay out of the lanes.
    bool hirschberg = false;
    std::uint64_t hb_cutoff = 0;
};

// The items of one streaming pass: groups (positions in order) first, then
// the singles in input order.
struct StreamGroups {
    std::vector<std::uint64_t> order;
    std::vector<std::uint64_t> singles;
    std::vector<LaneGroup> groups;
    std::uint64_t max_len_a = 0;
    std::uint64_t max_len_b = 0;
    // The largest buffers any group of the pass needs (set by the pass, in
    // elements): full tables, rolling rows, soft scratch. A runner takes
    // each once, so it never regrows through a run of larger groups.
    std::uint64_t table_elements = 0;
    std::uint64_t row_elements = 0;
    std::uint64_t soft_elements = 0;

    std::uint64_t items() const { return groups.size() + singles.size(); }
};

// A problem of these lengths runs in a lane group (else alone).
bool stream_lane_candidate(std::uint64_t len_a, std::uint64_t len_b, const StreamLaneRules& rules);

// Each problem into out.singles (input order) or out.order, which ends in
// run order: ascending len_b, then len_a, then input order. Two stable
// counting sorts, the second within each B length, so that the call keeps
// one index per candidate (no second vector of them) and its time stays
// linear in the candidates plus the lengths the budgets admit.
void order_stream_problems(const StreamProblems& problems,
                           const StreamLaneRules& rules, StreamGroups& out);

// out.groups from the ordered candidates, greedily from the front: at most
// `lanes` members (at least one), each with 4 len_b <= 5 len_b(first) + 16.
void cut_stream_groups(const StreamProblems& problems, std::int32_t lanes,
                       StreamGroups& out);

// table_elements, row_elements and soft_elements for `lanes` lanes.
void size_stream_groups(const StreamProblems& problems, std::int32_t lanes,
                        StreamGroups& out);

// The steps above.
void plan_stream_groups(const StreamProblems& problems,
                        const StreamLaneRules& rules, std::int32_t lanes, StreamGroups& out);

}  // namespace ulmora
