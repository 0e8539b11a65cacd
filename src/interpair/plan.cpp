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

using U128 = unsigned __int128;

// The bits v takes: 0 for 0.
int width(std::uint64_t v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

// Where each field of a record stands in one key of at most 128 bits, each
// as wide as the largest value of its batch needs. From the top: the level
// (two bits), the query, the lane bits (two), tight, A's length class where
// the group is cut by both lengths, B's length, A's length, a tiebreak that
// orders as the pair does and that no two records share, and last the rows
// mark, which the tiebreak leaves no say in the order. Ascending keys are
// then the records in record_less order.
struct KeyLayout {
    int tie_at = 1, a_at, b_at, class_at, tight_at, bits_at, query_at, level_at, total;

    KeyLayout(std::uint64_t max_query, std::uint64_t max_a, std::uint64_t max_b, std::uint64_t max_tie) {
        a_at = tie_at + width(max_tie);
        b_at = a_at + width(max_a);
        class_at = b_at + width(max_b);
        tight_at = class_at + width(max_a);
        bits_at = tight_at + 1;
        query_at = bits_at + 2;
        level_at = query_at + width(max_query);
        total = level_at + 2;
    }

    // r's key (its fields within the widths of the layout, level 0 to 3,
    // narrow 0, 8 or 16), with `tie` as its tiebreak, in a Key of at least
    // `total` bits.
    template <class Key>
    Key pack(const InterPlanRecord& r, std::uint64_t tie) const {
        const Key bits = r.narrow == 0 ? 0 : r.narrow == 8 ? 1 : 2;
        return Key(static_cast<std::uint64_t>(r.level)) << level_at | Key(r.query) << query_at | bits << bits_at |
               Key(r.tight ? 1 : 0) << tight_at | Key(both_lengths(r) ? r.class_a : 0) << class_at |
               Key(r.len_b) << b_at | Key(r.len_a) << a_at | Key(tie) << tie_at | Key(r.rows ? 1 : 0);
    }

    // The record of a key, with its tiebreak as its pair (and class_a 0
    // where it takes no part in the order).
    template <class Key>
    InterPlanRecord unpack(Key key) const {
        const auto field = [&](int at, int end) {
            return static_cast<std::uint64_t>(key >> at & ((Key(1) << (end - at)) - 1));
        };
        InterPlanRecord r{};
        const std::uint64_t bits = field(bits_at, query_at);
        r.level = static_cast<std::int32_t>(field(level_at, total));
        r.query = field(query_at, level_at);
        r.narrow = static_cast<std::uint8_t>(bits == 0 ? 0 : bits == 1 ? 8 : 16);
        r.len_b = field(b_at, class_at);
        r.len_a = field(a_at, b_at);
        r.pair = field(tie_at, a_at);
        r.tight = field(tight_at, bits_at) != 0;
        r.rows = (key & 1) != 0;
        r.class_a = field(class_at, tight_at);
        return r;
    }
};

// Keys of one word where a layout takes at most 64 bits (a query against
// two million targets of up to 2,047 letters, say), else of two.
using NarrowKey = std::uint64_t;
using WideKey = U128;

// v resized to n elements; a buffer too small is let go before the larger
// one is taken, so the two never stand together and nothing is copied.
template <class V>
void size_to(V& v, std::size_t n) {
    if (v.capacity() < n) V().swap(v);
    v.resize(n);
}

// keys ascending, least significant byte first (of the `bits` the keys
// use), each pass stable. The keys are distinct, so any sort gives this
// order; this one takes linear time, and align() plans every call afresh, so
// the sort is part of every call's time. The bytes' counts come from one
// reading of the keys (a pass moves keys, not bytes), and a byte that every
// key shares (most of them: lengths are short, and one level and one query
// hold most records) takes no pass. Fewer than 2^32 keys.
template <class Key>
void sort_keys(std::vector<Key>& keys, std::vector<Key>& moved, std::vector<std::uint32_t>& counts, int bits) {
    const std::size_t n = keys.size();
    const int bytes = (bits + 7) / 8;
    const auto byte_of = [](Key key, int d) { return static_cast<std::size_t>(key >> (8 * d) & 0xff); };
    counts.assign(static_cast<std::size_t>(bytes) * 256, 0);
    for (const Key key : keys)
        for (int d = 0; d < bytes; ++d) ++counts[d * 256 + byte_of(key, d)];
    size_to(moved, n);
    for (int d = 0; d < bytes; ++d) {
        std::uint32_t* const c = counts.data() + d * 256;
        if (n == 0 || c[byte_of(keys[0], d)] == n) continue;
        std::uint32_t at = 0;
        for (int b = 0; b < 256; ++b) {
            const std::uint32_t here = c[b];
            c[b] = at;
            at += here;
        }
        for (const Key key : keys) moved[c[byte_of(key, d)]++] = key;
        keys.swap(moved);
    }
}

// The class of a pair that stands alone: its A letters came after 2^31 - 1
// distinct ones, more than the classes' table places, which only costs
// speed.
constexpr std::uint32_t kOwnClass = ~std::uint32_t{0};
constexpr std::uint64_t kMostClasses = (std::uint64_t{1} << 31) - 1;

// The buffers of one plan, kept by its thread for the next (up to
// kPlanScratchKept bytes). align() plans every call afresh, and there the
// first touch of fresh pages (a few microseconds each in a virtual
// machine) took longer than the plan's own work: 2.5 ms of a call over ten
// thousand short pairs, half of it at 16 threads. A plan holds no record
// per pair: at its peak a pair takes its class (4 bytes) and its key twice
// (the sort's two buffers, one word each where the layout fits), beside
// the plan's own order and lane level; a class of distinct A letters takes
// 12 bytes and two to four slots of the table (8 bytes each), and as many
// again in the spare table where the table grew.
struct PlanScratch {
    // Per pair, the class of its A letters (query_classes).
    std::vector<std::uint32_t> class_of;
    // Per class: its pairs (at most 2^32 - 1 counted), and its first pair,
    // which then becomes the query its pairs' records carry.
    std::vector<std::uint32_t> class_count;
    std::vector<std::uint64_t> class_query;
    std::uint64_t shared_classes = 0;  // the classes of two pairs or more
    // The classes by the hash of their letters, open-addressed: a slot
    // holds the upper half of the hash, which also places it, and its
    // class's number + 1 (0 for none).
    struct Slot {
        std::uint32_t tag;
        std::uint32_t klass;
    };
    std::vector<Slot> slots, spare_slots;
    std::vector<NarrowKey> keys, moved;
    std::vector<WideKey> wide_keys, wide_moved;
    std::vector<InterPlanRecord> records;
    std::vector<std::uint32_t> counts;
    std::vector<std::uint64_t> unpaid;

    std::size_t bytes() const {
        return (class_of.capacity() + class_count.capacity() + counts.capacity()) * sizeof(std::uint32_t) +
               (class_query.capacity() + unpaid.capacity()) * sizeof(std::uint64_t) +
               (slots.capacity() + spare_slots.capacity()) * sizeof(Slot) +
               (keys.capacity() + moved.capacity()) * sizeof(NarrowKey) +
               (wide_keys.capacity() + wide_moved.capacity()) * sizeof(WideKey) +
               records.capacity() * sizeof(InterPlanRecord);
    }
};
constexpr std::size_t kPlanScratchKept = std::size_t{16} << 20;

std::vector<NarrowKey>& key_buffer(PlanScratch& s, const NarrowKey*) { return s.keys; }
std::vector<NarrowKey>& moved_buffer(PlanScratch& s, const NarrowKey*) { return s.moved; }
std::vector<WideKey>& key_buffer(PlanScratch& s, const WideKey*) { return s.wide_keys; }
std::vector<WideKey>& moved_buffer(PlanScratch& s, const WideKey*) { return s.wide_moved; }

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

// records sorted by record_less through keys of type Key (records in pair
// order, their fields within the layout), the record's place as tiebreak.
template <class Key>
void sort_records_by(std::vector<InterPlanRecord>& records, const KeyLayout& layout) {
    std::vector<Key> keys, moved;
    std::vector<std::uint32_t> counts;
    keys.reserve(records.size());
    for (std::uint64_t k = 0; k < records.size(); ++k) keys.push_back(layout.pack<Key>(records[k], k));
    sort_keys(keys, moved, counts, layout.total);
    std::vector<InterPlanRecord> sorted;
    sorted.reserve(records.size());
    for (const Key key : keys) sorted.push_back(records[layout.unpack(key).pair]);
    records.swap(sorted);
}

}  // namespace

void sort_records(std::vector<InterPlanRecord>& records) {
    constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
    const std::uint64_t n = records.size();
    bool packs = n < k32;
    std::uint64_t max_query = 0, max_a = 0, max_b = 0;
    for (std::uint64_t k = 0; k < n && packs; ++k) {
        const InterPlanRecord& r = records[k];
        packs = r.level >= 0 && r.level < 4 && (r.narrow == 0 || r.narrow == 8 || r.narrow == 16) &&
                (k == 0 || records[k - 1].pair < r.pair);
        max_query = std::max(max_query, r.query);
        max_a = std::max({max_a, r.len_a, both_lengths(r) ? r.class_a : 0});
        max_b = std::max(max_b, r.len_b);
    }
    const KeyLayout layout(max_query, max_a, max_b, n == 0 ? 0 : n - 1);
    if (packs && layout.total <= 64)
        sort_records_by<NarrowKey>(records, layout);
    else if (packs && layout.total <= 128)
        sort_records_by<WideKey>(records, layout);
    else
        std::sort(records.begin(), records.end(), record_less);
}

namespace {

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

// Whether the members at(p)..at(q - 1) fill at least fill/256 of the cells
// of their group's w lanes. The budgets bound B, not A, so the products are
// taken in 128 bits.
template <class At>
bool group_pays(const At& at, std::uint64_t p, std::uint64_t q, std::uint64_t w, std::uint16_t fill) {
    U128 own = 0;
    std::uint64_t la = 0, lb = 0;
    for (std::uint64_t m = p; m < q; ++m) {
        const InterPlanRecord r = at(m);
        own += U128(r.len_a) * U128(r.len_b);
        la = std::max(la, r.len_a);
        lb = std::max(lb, r.len_b);
    }
    return own * 256 >= U128(fill) * U128(w) * U128(la) * U128(lb);
}

// Whether a plan groups pairs by their A letters (InterPlanRules::rows_only).
bool reads_queries(const PlanPairs& pairs, const InterPlanRules& r) {
    return r.rows_only && !r.global && r.alphabet_size > 8 &&
           (pairs.letters_a != nullptr || pairs.views_a != nullptr);
}

std::uint32_t segment(const PlanPairs& pairs, std::uint64_t i) {
    return pairs.segment_of != nullptr ? pairs.segment_of[i] : 0;
}

std::uint64_t len_a_of(const PlanPairs& pairs, std::uint64_t i) {
    return pairs.off_a != nullptr ? pairs.off_a[i + 1] - pairs.off_a[i] : pairs.views_a[i].size();
}

std::uint64_t len_b_of(const PlanPairs& pairs, std::uint64_t i) {
    return pairs.off_a != nullptr ? pairs.off_b[i + 1] - pairs.off_b[i] : pairs.views_b[i].size();
}

const std::uint8_t* letters_of_a(const PlanPairs& pairs, std::uint64_t i) {
    return pairs.off_a != nullptr ? pairs.letters_a + pairs.off_a[i]
                                  : reinterpret_cast<const std::uint8_t*>(pairs.views_a[i].data());
}

// A hash of len letters, eight at a time, whose upper half places them.
std::uint64_t hash_letters(const std::uint8_t* s, std::uint64_t len) {
    std::uint64_t h = len * 0x9E3779B97F4A7C15ull;
    std::uint64_t k = 0;
    for (; k + 8 <= len; k += 8) {
        std::uint64_t w;
        std::memcpy(&w, s + k, 8);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 29;
    }
    for (; k < len; ++k) h = (h ^ s[k]) * 0x100000001B3ull;
    return h;
}

// A slot's place in a table of cap slots (a power of two, at most 2^32).
std::uint64_t home_slot(std::uint32_t tag, std::uint64_t cap) { return tag & (cap - 1); }

// About how many distinct A letters the pairs hold, from a sample of at most
// kSampled pairs spread over the batch: the distinct letters of the sample
// times the pairs each sampled one stands for (all of them for a batch of
// at most kSampled pairs), at most the pairs and the classes the table
// places. The sample's letters are told apart by their hashes alone. A
// query's pairs give a few, distinct pairs about all: the table of classes
// starts at that size, so that it seldom grows (each doubling moves every
// class) yet holds no slot per pair where a few letters repeat.
std::uint64_t distinct_estimate(const PlanPairs& pairs) {
    constexpr std::uint64_t kSampled = 256, kSlots = 1024;
    const std::uint64_t n = pairs.count;
    const std::uint64_t stride = n <= kSampled ? 1 : (n + kSampled - 1) / kSampled;
    std::uint64_t seen[kSlots] = {};  // tag + 2^32, 0 for none
    std::uint64_t distinct = 0;
    for (std::uint64_t i = 0; i < n; i += stride) {
        const std::uint64_t mark =
            (hash_letters(letters_of_a(pairs, i), len_a_of(pairs, i)) >> 32) | (std::uint64_t{1} << 32);
        std::uint64_t slot = mark & (kSlots - 1);
        while (seen[slot] != 0 && seen[slot] != mark) slot = (slot + 1) & (kSlots - 1);
        if (seen[slot] == 0) {
            seen[slot] = mark;
            ++distinct;
        }
    }
    return std::min({n, distinct * stride, kMostClasses});
}

// Per pair, the class of its A letters: the pairs with the same letters
// share one, numbered in the order of their first pairs, and each class
// counts its pairs; a class of two pairs or more carries its rank among
// those as its query (1, 2, ... in the order of their first pairs), the
// others 0. The classes stand in an open-addressed table by the hash of
// their letters, at most half full (it starts from distinct_estimate and
// doubles as classes come), so the table follows the distinct A letters,
// not the pairs: a query against a million targets takes a few slots. A
// slot whose hash or letters differ sends the search on to the next.
// align() plans every call afresh, so a node per entry would cost more than
// hashing.
void query_classes(const PlanPairs& pairs, PlanScratch& s) {
    using Slot = PlanScratch::Slot;
    const std::uint64_t n = pairs.count;
    size_to(s.class_of, n);
    s.class_count.clear();
    s.class_query.clear();
    std::uint64_t cap = 16;
    while (cap < 2 * distinct_estimate(pairs)) cap <<= 1;
    s.slots.assign(cap, Slot{0, 0});
    // Into the other buffer, so that both keep their pages for the next plan.
    const auto grow = [&] {
        cap *= 2;
        s.spare_slots.assign(cap, Slot{0, 0});
        for (const Slot& e : s.slots) {
            if (e.klass == 0) continue;
            std::uint64_t slot = home_slot(e.tag, cap);
            while (s.spare_slots[slot].klass != 0) slot = (slot + 1) & (cap - 1);
            s.spare_slots[slot] = e;
        }
        s.slots.swap(s.spare_slots);
    };
    // The class of pair i's letters, new when none holds them yet.
    const auto class_of_letters = [&](std::uint64_t i, const std::uint8_t* letters, std::uint64_t len) {
        const auto tag = static_cast<std::uint32_t>(hash_letters(letters, len) >> 32);
        std::uint64_t slot = home_slot(tag, cap);
        for (; s.slots[slot].klass != 0; slot = (slot + 1) & (cap - 1)) {
            if (s.slots[slot].tag != tag) continue;
            const std::uint32_t k = s.slots[slot].klass - 1;
            const std::uint64_t f = s.class_query[k];
            if (len_a_of(pairs, f) == len && (len == 0 || std::memcmp(letters_of_a(pairs, f), letters, len) == 0))
                return k;
        }
        if (s.class_count.size() >= kMostClasses) return kOwnClass;
        const auto c = static_cast<std::uint32_t>(s.class_count.size());
        s.class_count.push_back(0);
        s.class_query.push_back(i);
        s.slots[slot] = Slot{tag, c + 1};
        if (2 * s.class_count.size() > cap) grow();
        return c;
    };
    // The letters may be the caller's strings, anywhere in memory: asked
    // for a few pairs ahead, their reads overlap. Where a pair's letters
    // are the pair before's in place (one string object for every pair of
    // a query, as in a caller's [query] * n), so is its class.
    constexpr std::uint64_t kAhead = 8;
    const std::uint8_t* last = nullptr;
    std::uint64_t last_len = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (i + kAhead < n) __builtin_prefetch(letters_of_a(pairs, i + kAhead));
        const std::uint8_t* const letters = letters_of_a(pairs, i);
        const std::uint64_t len = len_a_of(pairs, i);
        std::uint32_t c;
        if (i > 0 && letters == last && len == last_len) {
            c = s.class_of[i - 1];
        } else {
            c = class_of_letters(i, letters, len);
            last = letters;
            last_len = len;
        }
        s.class_of[i] = c;
        if (c != kOwnClass && s.class_count[c] != kOwnClass) ++s.class_count[c];
    }
    s.shared_classes = 0;
    for (std::uint64_t k = 0; k < s.class_count.size(); ++k)
        s.class_query[k] = s.class_count[k] >= 2 ? ++s.shared_classes : 0;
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
    return query_columns_fit(lanes_at(r.pair_lanes, level), 16, len_a_of(pairs, i));
}

// The level pair i runs its lane group at, or -1 when it runs alone;
// `sharing` counts the pairs of the batch with pair i's A letters (0 where
// the plan does not read them); by_rows says whether its rows admitted it.
std::int32_t admit(const PlanPairs& pairs, const InterPlanRules& r, std::uint64_t i, std::uint64_t sharing,
                   bool pair_lanes, bool& by_rows) {
    const std::uint64_t la = len_a_of(pairs, i);
    const std::uint64_t lb = len_b_of(pairs, i);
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
    const std::uint64_t la = len_a_of(pairs, i);
    if (fit >= 2 && query_columns_fit(lanes_at(r.byte_lanes, level), 8, la)) return 8;
    if (fit >= 1 && query_columns_fit(lanes_at(r.narrow_lanes, level), 16, la)) return 16;
    return 0;
}

// Every pair admitted or not, in pair order: the singles and lane levels
// into `out`, each admitted pair's record to emit(record).
template <class Emit>
void admit_pairs(const PlanPairs& pairs, const InterPlanRules& rules, const PlanScratch& s, bool queries,
                 InterPlan& out, Emit&& emit) {
    for (std::uint64_t i = 0; i < pairs.count; ++i) {
        std::uint64_t shared = 0, query = 0;
        if (queries) {
            const std::uint32_t c = s.class_of[i];
            shared = c == kOwnClass ? 1 : s.class_count[c];
            query = c == kOwnClass ? 0 : s.class_query[c];
        }
        const bool pair = pair_lanes_fit(pairs, rules, i, shared);
        bool by_rows = false;
        const std::int32_t level = admit(pairs, rules, i, shared, pair, by_rows);
        if (level < 0) {
            out.singles.push_back(i);
            continue;
        }
        out.lane_level[i] = level;
        // Distinct pairs group by both lengths, whatever A they share.
        const std::uint8_t narrow = pair ? 16 : narrow_query(pairs, rules, i, level, shared);
        const bool tight = rules.cut_both && rules.global && by_rows;
        const std::uint64_t la = len_a_of(pairs, i);
        emit(InterPlanRecord{level, shared >= 2 && !pair ? query : 0, narrow, len_b_of(pairs, i), la, i, tight,
                             by_rows, length_class(la)});
    }
}

// The groups of the sorted records at(0)..at(count - 1) into `out`; the
// members of groups that do not pay into `unpaid`.
template <class At>
void cut_groups(const At& at, std::uint64_t count, const InterPlanRules& rules, InterPlan& out,
                std::vector<std::uint64_t>& unpaid) {
    out.order.reserve(count);
    unpaid.clear();
    std::uint64_t p = 0;
    while (p < count) {
        const InterPlanRecord head = at(p);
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
        for (; k < wg && q < count; ++q, ++k) {
            const InterPlanRecord r = at(q);
            if (!(r.level == head.level && r.query == head.query && r.narrow == head.narrow &&
                  r.tight == head.tight && 4 * r.len_b <= 5 * head.len_b + 16 &&
                  (!both || (4 * r.len_a <= 5 * head.len_a + 16 && 4 * head.len_b <= 5 * r.len_b + 16))))
                break;
        }
        const std::uint16_t fill = !head.rows          ? 0
                                   : pair_group        ? lanes_at16(rules.pair_fill, head.level)
                                   : head.narrow != 0 ? lanes_at16(rules.query_fill, head.level)
                                                       : lanes_at16(rules.rows_fill, head.level);
        if (fill != 0 && !group_pays(at, p, q, static_cast<std::uint64_t>(wg), fill)) {
            for (std::uint64_t m = p; m < q; ++m) unpaid.push_back(at(m).pair);
        } else {
            for (std::uint64_t m = p; m < q; ++m) out.order.push_back(at(m).pair);
            const std::uint64_t end = out.order.size();
            out.groups.push_back({end - (q - p), end, head.narrow});
        }
        p = q;
    }
}

// The plan's records as keys of type Key in the layout, sorted, then cut.
template <class Key>
void plan_by_keys(const PlanPairs& pairs, const InterPlanRules& rules, PlanScratch& s, bool queries,
                  const KeyLayout& layout, InterPlan& out) {
    std::vector<Key>& keys = key_buffer(s, static_cast<const Key*>(nullptr));
    keys.clear();
    keys.reserve(pairs.count);
    admit_pairs(pairs, rules, s, queries, out,
                [&](const InterPlanRecord& r) { keys.push_back(layout.pack<Key>(r, r.pair)); });
    sort_keys(keys, moved_buffer(s, static_cast<const Key*>(nullptr)), s.counts, layout.total);
    cut_groups([&](std::uint64_t p) { return layout.unpack(keys[p]); }, keys.size(), rules, out, s.unpaid);
}

}  // namespace

void build_inter_plan(const PlanPairs& pairs, const InterPlanRules& rules, InterPlan& out) {
    const std::uint64_t n = pairs.count;
    PlanScratchLease lease;
    PlanScratch& s = lease.s;
    out.lane_level.assign(n, -1);
    const bool queries = reads_queries(pairs, rules);
    if (queries) query_classes(pairs, s);
    std::uint64_t max_a = 0, max_b = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        max_a = std::max(max_a, len_a_of(pairs, i));
        max_b = std::max(max_b, len_b_of(pairs, i));
    }
    const KeyLayout layout(queries ? s.shared_classes : 0, max_a, max_b, n == 0 ? 0 : n - 1);
    const bool counted = n < (std::uint64_t{1} << 32);
    if (counted && layout.total <= 64) {
        plan_by_keys<NarrowKey>(pairs, rules, s, queries, layout, out);
    } else if (counted && layout.total <= 128) {
        plan_by_keys<WideKey>(pairs, rules, s, queries, layout, out);
    } else {
        std::vector<InterPlanRecord>& records = s.records;
        records.clear();
        records.reserve(n);
        admit_pairs(pairs, rules, s, queries, out, [&](const InterPlanRecord& r) { records.push_back(r); });
        std::sort(records.begin(), records.end(), record_less);
        cut_groups([&](std::uint64_t p) { return records[p]; }, records.size(), rules, out, s.unpaid);
    }
    std::vector<std::uint64_t>& unpaid = s.unpaid;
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
