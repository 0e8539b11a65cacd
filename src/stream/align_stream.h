// The streamed problems of SeqPairBatch.align and what the workers of one
// streaming pass share. A streamed problem is never stored in the batch: its
// sequences are views of the caller's strings, encoded on the worker that
// takes it, and only its score outlives the pass.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "batch/workers.h"
#include "module/value_types.h"

namespace ulmora {

// One pair of an align() call as the passes read it: views of the caller's
// strings and its guide (empty for an unguided problem).
struct ProblemInstance {
    std::string_view a;
    std::string_view b;
    const std::vector<std::int32_t>& guide_j;
};

// The pairs of one align() call, read in place: the views borrow the UTF-8
// buffers of the caller's string objects, which the binding keeps
// referenced until the call returns, and `guides` holds one guide per pair
// (none: no pair is guided). Nothing is copied per pair, so a call over
// millions of short targets holds their views once.
class StreamProblems {
public:
    // a and b of one length, guides empty or of that length; each outlives
    // this view of them.
    StreamProblems(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                   const std::vector<std::vector<std::int32_t>>& guides)
        : a_(&a), b_(&b), guides_(&guides) {}

    std::uint64_t size() const { return a_->size(); }
    ProblemInstance operator[](std::uint64_t i) const {
        return {(*a_)[i], (*b_)[i], guides_->empty() ? kNoGuide : (*guides_)[i]};
    }
    ProblemInstance front() const { return (*this)[0]; }
    // Pair i's A is views_a()[i], its B views_b()[i].
    const std::string_view* views_a() const { return a_->data(); }
    const std::string_view* views_b() const { return b_->data(); }

private:
    static inline const std::vector<std::int32_t> kNoGuide{};
    const std::vector<std::string_view>* a_;
    const std::vector<std::string_view>* b_;
    const std::vector<std::vector<std::int32_t>>* guides_;
};

// The pass's next-item counter and the refusals of its problems. The call
// raises the refusal of the lowest refused problem; problems above the
// lowest refusal so far are left out, so a bad pair early in a long call
// need not wait for the rest.
struct StreamCursor {
    std::atomic<std::uint64_t> next{0};
    PairRefusals refusals;
};

// What every worker of one per-problem pass reads (and, for the cursor, the
// score slots and the merged gradient, writes).
struct StreamPass {
    const StreamProblems& problems;
    const AlignParams& params;
    std::int32_t band;
    std::int32_t isa_level;
    bool banded;
    StreamCursor& cursor;
    BatchResult& result;
    std::mutex& grad_merge_mutex;
};

// The single place where align() validates its parameter record, after the
// alphabet check and before any problem runs. Non-empty calls only.
void check_stream_params(const AlignParams& params, const char* double_forms);

// The refusal of a streamed byte outside the alphabet: std::invalid_argument
// naming the problem, the sequence ('a' or 'b'), the byte (escaped when not
// printable) and its byte offset.
[[noreturn]] void raise_stream_byte(const Alphabet& alphabet, std::uint64_t problem, char letter,
                                    unsigned char c, std::uint64_t position);

}  // namespace ulmora
