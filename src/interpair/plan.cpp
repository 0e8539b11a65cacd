#include "interpair/plan.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ulmora {

bool product_within(std::initializer_list<std::uint64_t> factors, std::uint64_t budget) {
    std::uint64_t p = 1;
    for (const std::uint64_t f : factors) {
        if (f == 0) return true;
        // p * f > budget exactly when p > floor(budget / f).
        if (p > budget / f) return false;
        p *= f;
    }
    return true;
}

namespace {

// A length without all but its five leading bits: classes of at most 1/16
// of their lengths.
std::uint64_t length_class(std::uint64_t len) {
    int bits = 0;
    for (std::uint64_t v = len; v != 0; v >>= 1) ++bits;
    const int drop = bits > 5 ? bits - 5 : 0;
    return len >> drop << drop;
}

// Whether a record's group is cut by both lengths: distinct pairs (narrow,
// no query) and the pairs of InterPlanRules::cut_both.
bool both_lengths(const InterPlanRecord& r) { return (r.narrow != 0 && r.query == 0) || r.tight; }

bool record_less(const InterPlanRecord& x, const InterPlanRecord& y) {
    if (x.level != y.level) return x.level < y.level;
    if (x.query != y.query) return x.query < y.query;
    if (x.narrow != y.narrow) return x.narrow < y.narrow;
    if (x.tight != y.tight) return x.tight < y.tight;
    // Groups cut by both lengths run to their longest A too: by A length
    // first, in classes of about 6 %, then by B.
    if (both_lengths(x) && x.class_a != y.class_a) return x.class_a < y.class_a;
    if (x.len_b != y.len_b) return x.len_b < y.len_b;
    if (x.len_a != y.len_a) return x.len_a < y.len_a;
    return x.pair < y.pair;
}

struct PlanKey {
    std::uint64_t first, second, third;
};

// The buffers of one plan, kept by its thread for the next (up to
// kPlanScratchKept bytes). align() plans every call afresh, and there the
// first touch of fresh pages (a few microseconds each in a virtual
// machine) took longer than the plan's own work: 2.5 ms of a call over ten
// thousand short pairs, half of it at 16 threads.
struct PlanScratch {
    std::vector<InterPlanRecord> records, sorted;
    std::vector<PlanKey> keys, moved;
    std::vector<std::uint32_t> counts;
    std::vector<std::uint64_t> first, sharing, hashes, owners, unpaid;

    std::size_t bytes() const {
        return (records.capacity() + sorted.capacity()) * sizeof(InterPlanRecord) +
               (keys.capacity() + moved.capacity()) * sizeof(PlanKey) + counts.capacity() * sizeof(std::uint32_t) +
               (first.capacity() + sharing.capacity() + hashes.capacity() + owners.capacity() + unpaid.capacity()) *
                   sizeof(std::uint64_t);
    }
};
constexpr std::size_t kPlanScratchKept = std::size_t{16} << 20;

PlanScratch& kept_plan_scratch() {
    thread_local PlanScratch kept;
    return kept;
}

// The thread's kept buffers, held for the length of one plan: Python code
// that plans meanwhile on this thread (a signal handler's call) finds none
// and makes its own. They go back once the plan is built, or thrown away.
struct PlanScratchLease {
    PlanScratch s = std::move(kept_plan_scratch());
    PlanScratchLease() = default;
    PlanScratchLease(const PlanScratchLease&) = delete;
    PlanScratchLease& operator=(const PlanScratchLease&) = delete;
    ~PlanScratchLease() {
        if (s.bytes() <= kPlanScratchKept) kept_plan_scratch() = std::move(s);
    }
};

void sort_records_with(std::vector<InterPlanRecord>& records, PlanScratch& scratch);

}  // namespace

void sort_records(std::vector<InterPlanRecord>& records) {
    PlanScratch scratch;
    sort_records_with(records, scratch);
}

namespace {

// records sorted by record_less. Where every field fits its share of three
// words and the records stand in pair order (as the plan makes them), they
// are sorted by those words instead, by bytes: level, query, lane bits and
// tight in the first, the A length class (where it counts) and B's length in
// the second, A's length and the record's place, which orders as its pair
// does, in the third. align() plans every call afresh, so the sort is part
// of every call's time, and a comparison sort of many pairs cost it more
// than hashing their letters.
void sort_records_with(std::vector<InterPlanRecord>& records, PlanScratch& scratch) {
    constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
    const std::uint64_t n = records.size();
    bool packs = n < k32;
    for (std::uint64_t k = 0; k < n && packs; ++k) {
        const InterPlanRecord& r = records[k];
        const std::uint64_t class_a = both_lengths(r) ? r.class_a : 0;
        packs = r.level >= 0 && r.level < 4 && r.query < (std::uint64_t{1} << 56) &&
                (r.narrow == 0 || r.narrow == 8 || r.narrow == 16) && class_a < k32 && r.len_b < k32 &&
                r.len_a < k32 && (k == 0 || records[k - 1].pair < r.pair);
    }
    if (!packs) {
        std::sort(records.begin(), records.end(), record_less);
        return;
    }
    using Key = PlanKey;
    std::vector<Key>& keys = scratch.keys;
    keys.resize(n);
    for (std::uint64_t k = 0; k < n; ++k) {
        const InterPlanRecord& r = records[k];
        const std::uint64_t bits = r.narrow == 0 ? 0 : r.narrow == 8 ? 1 : 2;
        keys[k] = {static_cast<std::uint64_t>(r.level) << 62 | r.query << 3 | bits << 1 | (r.tight ? 1 : 0),
                   (both_lengths(r) ? r.class_a : 0) << 32 | r.len_b, r.len_a << 32 | k};
    }
    // Least significant byte first, each pass stable: the 24 bytes' counts
    // come from one reading of the keys (a pass moves keys, not bytes), and
    // a byte that every key shares (most of them: lengths are short, and
    // one level and one query hold most records) takes no pass.
    constexpr int kBytes = 24;
    const auto byte_of = [](const Key& key, int d) {
        const std::uint64_t word = d < 8 ? key.third : d < 16 ? key.second : key.first;
        return static_cast<std::size_t>(word >> (8 * (d % 8)) & 0xff);
    };
    std::vector<std::uint32_t>& counts = scratch.counts;
    counts.assign(kBytes * 256, 0);
    for (const Key& key : keys)
        for (int d = 0; d < kBytes; ++d) ++counts[d * 256 + byte_of(key, d)];
    std::vector<Key>& moved = scratch.moved;
    moved.resize(n);
    for (int d = 0; d < kBytes; ++d) {
        std::uint32_t* const c = counts.data() + d * 256;
        if (n == 0 || c[byte_of(keys[0], d)] == n) continue;
        std::uint32_t at = 0;
        for (int b = 0; b < 256; ++b) {
            const std::uint32_t here = c[b];
            c[b] = at;
            at += here;
        }
        for (const Key& key : keys) moved[c[byte_of(key, d)]++] = key;
        keys.swap(moved);
    }
    std::vector<InterPlanRecord>& sorted = scratch.sorted;
    sorted.clear();
    for (std::uint64_t k = 0; k < n; ++k) sorted.push_back(records[keys[k].third & (k32 - 1)]);
    records.swap(sorted);
}

bool banded_record_less(const BandedPlanRecord& x, const BandedPlanRecord& y) {
    if (x.guide_mid != y.guide_mid) return x.guide_mid < y.guide_mid;
    if (x.len_a != y.len_a) return x.len_a < y.len_a;
    return x.pair < y.pair;
}

std::int32_t lanes_at(const std::int32_t* lanes, std::int32_t level) {
    return level >= 0 && level < kPlanLevels ? lanes[level] : 0;
}

std::uint16_t lanes_at16(const std::uint16_t* fill, std::int32_t level) {
    return level >= 0 && level < kPlanLevels ? fill[level] : 0;
}

// Whether the members records[p..q) fill at least fill/256 of the cells of
// their group's w lanes. The budgets bound B, not A, so the products are
// taken in 128 bits.
bool group_pays(const std::vector<InterPlanRecord>& records, std::uint64_t p, std::uint64_t q, std::uint64_t w,
                std::uint16_t fill) {
    using U = unsigned __int128;
    U own = 0;
    std::uint64_t la = 0, lb = 0;
    for (std::uint64_t m = p; m < q; ++m) {
        own += U(records[m].len_a) * U(records[m].len_b);
        la = std::max(la, records[m].len_a);
        lb = std::max(lb, records[m].len_b);
    }
    return own * 256 >= U(fill) * U(w) * U(la) * U(lb);
}

// Whether a plan groups pairs by their A letters (InterPlanRules::rows_only).
bool reads_queries(const PlanPairs& pairs, const InterPlanRules& r) {
    return r.rows_only && !r.global && r.alphabet_size > 8 && (pairs.letters_a != nullptr || pairs.a_starts != nullptr);
}

std::uint32_t segment(const PlanPairs& pairs, std::uint64_t i) {
    return pairs.segment_of != nullptr ? pairs.segment_of[i] : 0;
}

const std::uint8_t* letters_of_a(const PlanPairs& pairs, std::uint64_t i) {
    return pairs.letters_a != nullptr ? pairs.letters_a + pairs.off_a[i] : pairs.a_starts[i];
}

// Per pair, the lowest index of the pairs with the same A letters (the
// pair's own index when none before it has them). A hash of each A finds
// its candidate, whose letters are then compared; a pair whose hash meets
// other letters stays on its own, which only costs speed.
void query_classes(const PlanPairs& pairs, PlanScratch& scratch) {
    const std::uint64_t n = pairs.count;
    std::vector<std::uint64_t>& first = scratch.first;
    first.resize(n);
    // The first pair of each hash, in an open-addressed table at most half
    // full (slot value: that pair's index + 1, 0 for none). align() plans
    // every call afresh, so a node per entry would cost more than hashing.
    std::uint64_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    std::vector<std::uint64_t>& hashes = scratch.hashes;
    std::vector<std::uint64_t>& owners = scratch.owners;
    hashes.resize(cap);
    owners.assign(cap, 0);
    const auto find_or_add = [&](std::uint64_t h, std::uint64_t i) {
        std::uint64_t slot = (h ^ (h >> 32)) & (cap - 1);
        while (owners[slot] != 0 && hashes[slot] != h) slot = (slot + 1) & (cap - 1);
        if (owners[slot] == 0) {
            hashes[slot] = h;
            owners[slot] = i + 1;
            return std::pair<std::uint64_t, bool>{i, true};
        }
        return std::pair<std::uint64_t, bool>{owners[slot] - 1, false};
    };
    // The letters may be the caller's strings, anywhere in memory: asked
    // for a few pairs ahead, their reads overlap.
    constexpr std::uint64_t kAhead = 8;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (i + kAhead < n) __builtin_prefetch(letters_of_a(pairs, i + kAhead));
        const std::uint8_t* const s = letters_of_a(pairs, i);
        const std::uint64_t len = pairs.off_a[i + 1] - pairs.off_a[i];
        std::uint64_t h = len * 0x9E3779B97F4A7C15ull;
        std::uint64_t k = 0;
        for (; k + 8 <= len; k += 8) {
            std::uint64_t w;
            std::memcpy(&w, s + k, 8);
            h = (h ^ w) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 29;
        }
        for (; k < len; ++k) h = (h ^ s[k]) * 0x100000001B3ull;
        const auto [f, fresh] = find_or_add(h, i);
        const bool same = !fresh && pairs.off_a[f + 1] - pairs.off_a[f] == len &&
                          std::memcmp(letters_of_a(pairs, f), s, len) == 0;
        first[i] = same ? f : i;
    }
}

// The level pair i's segment names (a kernel table entry), or -1.
std::int32_t level_of(const PlanPairs& pairs, const InterPlanRules& r, std::uint64_t i) {
    std::int32_t level = pairs.segment_level[segment(pairs, i)];
    if (level == -2) level = r.process_level;
    return level >= 0 && level < kPlanLevels ? level : -1;
}

// Whether pair i, its A not shared by a query's W pairs, runs in a group of
// distinct pairs on the 16-bit lanes: its segment's costs fit them, its
// level has their kernel, and its A's index rows fit the column budget.
bool pair_lanes_fit(const PlanPairs& pairs, const InterPlanRules& r, std::uint64_t i, std::uint64_t sharing) {
    if (pairs.segment_narrow == nullptr || !reads_queries(pairs, r)) return false;
    if (pairs.segment_narrow[segment(pairs, i)] == 0) return false;
    const std::int32_t level = level_of(pairs, r, i);
    if (level < 0) return false;
    const std::int32_t w = lanes_at(r.lanes, level);
    if (w <= 0 || sharing >= static_cast<std::uint64_t>(w)) return false;
    return query_columns_fit(lanes_at(r.pair_lanes, level), 16, pairs.off_a[i + 1] - pairs.off_a[i]);
}

// The level pair i runs its lane group at, or -1 when it runs alone;
// `sharing` counts the pairs of the batch with pair i's A letters (0 where
// the plan does not read them); by_rows says whether its rows admitted it.
std::int32_t admit(const PlanPairs& pairs, const InterPlanRules& r, std::uint64_t i, std::uint64_t sharing,
                   bool pair_lanes, bool& by_rows) {
    const std::uint64_t la = pairs.off_a[i + 1] - pairs.off_a[i];
    const std::uint64_t lb = pairs.off_b[i + 1] - pairs.off_b[i];
    if (la == 0 || lb == 0) return -1;
    const std::int32_t level = level_of(pairs, r, i);
    if (level < 0) return -1;
    const std::int32_t w = r.lanes[level];
    if (w <= 0) return -1;
    const std::uint64_t rows = la + 1;
    const std::uint64_t cols = lb + 1;
    const bool exact = pairs.segment_exact != nullptr && pairs.segment_exact[segment(pairs, i)] != 0;
    by_rows = r.rows_only && (r.alphabet_size <= 8 || (r.global && !exact) || pair_lanes ||
                                         sharing >= static_cast<std::uint64_t>(w));
    if (!product_within({by_rows ? 1 : rows, cols, static_cast<std::uint64_t>(w), r.bytes_per_cell},
                        kLaneTableBudget))
        return -1;
    if (r.soft) {
        const std::int32_t ws = r.soft_lanes[level];
        if (ws > 0 && !product_within({rows, cols, static_cast<std::uint64_t>(ws),
                                       r.soft_bytes_per_cell},
                                      kLaneSoftBudget))
            return -1;
    } else if (r.linear_global) {
        // The linear global lanes pay off only from four lanes on, and their
        // substitution lookup holds at most eight letters.
        if (w < 4) return -1;
        if (r.alphabet_size > 8) return -1;
    }
    if (r.hirschberg && !r.rows_only && la > static_cast<std::uint64_t>(r.hb_cutoff)) return -1;
    return level;
}

// The lane bits of query pair i's group (admitted at `level`, its A shared
// by `sharing` pairs): 8 or 16 where its segment's costs fit those lanes
// and the call's columns fit their budget, else 0.
std::uint8_t narrow_query(const PlanPairs& pairs, const InterPlanRules& r, std::uint64_t i, std::int32_t level,
                          std::uint64_t sharing) {
    if (pairs.segment_narrow == nullptr || !reads_queries(pairs, r)) return 0;
    const std::int32_t w = lanes_at(r.lanes, level);
    if (w <= 0 || sharing < static_cast<std::uint64_t>(w)) return 0;
    const std::uint8_t fit = pairs.segment_narrow[segment(pairs, i)];
    const std::uint64_t la = pairs.off_a[i + 1] - pairs.off_a[i];
    if (fit >= 2 && query_columns_fit(lanes_at(r.byte_lanes, level), 8, la)) return 8;
    if (fit >= 1 && query_columns_fit(lanes_at(r.narrow_lanes, level), 16, la)) return 16;
    return 0;
}

}  // namespace

void build_inter_plan(const PlanPairs& pairs, const InterPlanRules& rules, InterPlan& out) {
    const std::uint64_t n = pairs.count;
    PlanScratchLease lease;
    PlanScratch& scratch = lease.s;
    std::vector<InterPlanRecord>& records = scratch.records;
    records.clear();
    records.reserve(n);
    out.lane_level.assign(n, -1);
    const bool queries = reads_queries(pairs, rules);
    std::vector<std::uint64_t>& first = scratch.first;
    std::vector<std::uint64_t>& sharing = scratch.sharing;
    if (queries) {
        query_classes(pairs, scratch);
        sharing.assign(n, 0);
        for (std::uint64_t i = 0; i < n; ++i) ++sharing[first[i]];
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t shared = queries ? sharing[first[i]] : 0;
        const bool pair = pair_lanes_fit(pairs, rules, i, shared);
        bool by_rows = false;
        const std::int32_t level = admit(pairs, rules, i, shared, pair, by_rows);
        if (level < 0) {
            out.singles.push_back(i);
            continue;
        }
        out.lane_level[i] = level;
        // Distinct pairs group by both lengths, whatever A they share.
        const std::uint64_t query = shared >= 2 && !pair ? first[i] + 1 : 0;
        const std::uint64_t lb = pairs.off_b[i + 1] - pairs.off_b[i];
        const std::uint8_t narrow = pair ? 16 : narrow_query(pairs, rules, i, level, shared);
        const bool tight = rules.cut_both && rules.global && by_rows;
        const std::uint64_t la = pairs.off_a[i + 1] - pairs.off_a[i];
        records.push_back({level, query, narrow, lb, la, i, tight, by_rows, length_class(la)});
    }
    sort_records_with(records, scratch);
    out.order.reserve(records.size());

    const std::uint64_t count = records.size();
    std::vector<std::uint64_t>& unpaid = scratch.unpaid;
    unpaid.clear();
    std::uint64_t p = 0;
    while (p < count) {
        const InterPlanRecord& head = records[p];
        const bool pair_group = head.narrow != 0 && head.query == 0;
        const bool both = both_lengths(head);
        const std::int64_t wg = lanes_at(pair_group           ? rules.pair_lanes
                                         : head.narrow == 8    ? rules.byte_lanes
                                         : head.narrow == 16 ? rules.narrow_lanes
                                                             : rules.lanes,
                                         head.level);
        std::uint64_t q = p + 1;
        std::int64_t k = 1;
        // Every member is measured against the first (shortest) B: all lanes
        // run to the group's longest B, at most 1.25 times the first plus 4.
        // A group of distinct pairs (sorted by A's class first) also keeps
        // its A lengths, and its B lengths downwards, within that reach.
        while (k < wg && q < count && records[q].level == head.level && records[q].query == head.query &&
               records[q].narrow == head.narrow && records[q].tight == head.tight &&
               4 * records[q].len_b <= 5 * head.len_b + 16 &&
               (!both || (4 * records[q].len_a <= 5 * head.len_a + 16 &&
                          4 * head.len_b <= 5 * records[q].len_b + 16))) {
            ++q;
            ++k;
        }
        const std::uint16_t fill = !head.rows          ? 0
                                   : pair_group        ? lanes_at16(rules.pair_fill, head.level)
                                   : head.narrow != 0 ? lanes_at16(rules.query_fill, head.level)
                                                       : lanes_at16(rules.rows_fill, head.level);
        if (fill != 0 && !group_pays(records, p, q, static_cast<std::uint64_t>(wg), fill)) {
            for (std::uint64_t m = p; m < q; ++m) unpaid.push_back(records[m].pair);
        } else {
            for (std::uint64_t m = p; m < q; ++m) out.order.push_back(records[m].pair);
            const std::uint64_t at = out.order.size();
            out.groups.push_back({at - (q - p), at, head.narrow});
        }
        p = q;
    }
    if (unpaid.empty()) return;
    // Members of groups that do not pay are singles, which stand in index order.
    for (const std::uint64_t i : unpaid) out.lane_level[i] = -1;
    const std::size_t before = out.singles.size();
    out.singles.insert(out.singles.end(), unpaid.begin(), unpaid.end());
    std::sort(out.singles.begin() + static_cast<std::ptrdiff_t>(before), out.singles.end());
    std::inplace_merge(out.singles.begin(), out.singles.begin() + static_cast<std::ptrdiff_t>(before),
                       out.singles.end());
}

void build_banded_plan(const InterPlan& inter, const PlanPairs& pairs, const std::int32_t* guides,
                       bool group, const std::int32_t* lanes, BandedInterPlan& out) {
    out.singles = inter.singles;
    if (!group) {
        out.singles.insert(out.singles.end(), inter.order.begin(), inter.order.end());
        std::sort(out.singles.begin(), out.singles.end());
        return;
    }
    std::sort(out.singles.begin(), out.singles.end());
    out.order = inter.order;
    const std::uint64_t count = out.order.size();
    std::vector<BandedPlanRecord> run;
    std::uint64_t p = 0;
    while (p < count) {
        const std::uint64_t first = out.order[p];
        const std::int32_t level = inter.lane_level[first];
        const std::uint64_t lb = pairs.off_b[first + 1] - pairs.off_b[first];
        std::uint64_t q = p + 1;
        while (q < count && inter.lane_level[out.order[q]] == level &&
               pairs.off_b[out.order[q] + 1] - pairs.off_b[out.order[q]] == lb)
            ++q;
        run.clear();
        for (std::uint64_t k = p; k < q; ++k) {
            const std::uint64_t i = out.order[k];
            const std::uint64_t la = pairs.off_a[i + 1] - pairs.off_a[i];
            const std::int32_t mid = guides[pairs.off_a[i] + i + la / 2];
            run.push_back({mid, static_cast<std::int32_t>(la), i});
        }
        std::sort(run.begin(), run.end(), banded_record_less);
        for (std::uint64_t k = p; k < q; ++k) out.order[k] = run[k - p].pair;
        const std::uint64_t w = static_cast<std::uint64_t>(std::max(lanes_at(lanes, level), 1));
        std::uint64_t g = p;
        while (g + w < q) {
            out.groups.push_back({g, g + w});
            g += w;
        }
        out.groups.push_back({g, q});
        p = q;
    }
}

}  // namespace ulmora
