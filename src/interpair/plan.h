// Lane groups of a batch: which pairs run together, one per vector lane, in
// one interpair kernel call, and which run alone.
#pragma once

#include <cstdint>
#include <vector>

namespace ulmora {

// Positions [begin, end) of a plan's order vector.
struct LaneGroup {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// Every pair of the batch is in exactly one group or among the singles. The
// members of a group stand consecutively in `order` and share one lane level
// (lane_level, per pair; -1 for a single) at which the interpair fill of the
// engine's precision exists; a group holds 1 to W members, W that level's
// lane count.
struct InterPlan {
    std::vector<std::uint64_t> order;
    std::vector<LaneGroup> groups;
    std::vector<std::uint64_t> singles;
    std::vector<std::int32_t> lane_level;
    // What the plan was built for: the batch's pair generation, the resolved
    // ISA level and hb_cutoff; built is false until the first planning.
    bool built = false;
    std::uint64_t pairs_gen = 0;
    std::int32_t isa_level = 0;
    std::int32_t hb_cutoff = 0;
};

}  // namespace ulmora
