// The pairs of an align() call as a test holds them: views (of strings the
// test keeps alive) and guides, which the engine reads in place through a
// StreamProblems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "stream/align_stream.h"

namespace ulmora {

struct OwnedProblems {
    std::vector<std::string_view> a, b;
    std::vector<std::vector<std::int32_t>> guides;  // none, or one per pair

    OwnedProblems() = default;
    OwnedProblems(std::vector<std::string_view> as, std::vector<std::string_view> bs)
        : a(std::move(as)), b(std::move(bs)) {}

    std::size_t size() const { return a.size(); }
    void push_back(std::string_view x, std::string_view y) {
        a.push_back(x);
        b.push_back(y);
        if (!guides.empty()) guides.emplace_back();
    }
    // Pair i guided by g (the others keep theirs, or none).
    void guide(std::size_t i, std::vector<std::int32_t> g) {
        guides.resize(a.size());
        guides[i] = std::move(g);
    }
    StreamProblems view() const { return {a, b, guides}; }
    operator StreamProblems() const { return view(); }
};

}  // namespace ulmora
