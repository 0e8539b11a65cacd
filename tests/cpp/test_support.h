// Helpers shared by the C++ test files.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "module/options.h"

namespace ulmora {

// f() must throw exactly E with exactly `message`.
template <class E, class F>
void expect_error(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception; expected: " << message;
    } catch (const std::exception& e) {
        EXPECT_EQ(typeid(e), typeid(E)) << e.what();
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// A per-pair array (or any range) as a plain vector, for comparisons.
template <class V>
std::vector<typename V::value_type> plain(const V& v) {
    return {v.begin(), v.end()};
}

// One problem type and precision, for typed test suites over all eight.
template <class T_, GapModel G_, AlignMode M_>
struct Combo {
    using T = T_;
    static constexpr GapModel G = G_;
    static constexpr AlignMode M = M_;
};

using AllCombos = ::testing::Types<
    Combo<float, GapModel::Linear, AlignMode::Global>, Combo<float, GapModel::Linear, AlignMode::Local>,
    Combo<float, GapModel::Affine, AlignMode::Global>, Combo<float, GapModel::Affine, AlignMode::Local>,
    Combo<double, GapModel::Linear, AlignMode::Global>, Combo<double, GapModel::Linear, AlignMode::Local>,
    Combo<double, GapModel::Affine, AlignMode::Global>, Combo<double, GapModel::Affine, AlignMode::Local>>;

}  // namespace ulmora
