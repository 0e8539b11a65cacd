// The bound on what the backward rows of a local pair drop (SoftDeficit in
// kernels/scaled_soft_common.h) on its own: where it starts, one row of it
// over several blocks of columns against a plain loop over the columns, and
// one row's term of U. Its values move a result only when a pair's U lies
// near its limit, so faults here hide from every test of results; every
// level shares these steps, and the scalar twin's copy speaks for them.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dp/soft_twin.h"

namespace ulmora {
namespace {

using namespace soft_twin;

TEST(SoftDeficit, TheFirstRowIsTheFirstWhoseExponentOrTheOneAboveIsPastTheLimit) {
    const std::int32_t tau = 900;
    struct Row {
        std::vector<std::int32_t> exp;
        std::int32_t first;
    };
    const std::vector<Row> rows = {
        {{901, 900, 0, 0}, 1},       // only the row above row 1 is past it
        {{0, 0, 901, 0}, 2},         // row 2 itself
        {{0, 0, 0, 901}, 3},         // the last row
        {{0, 900, 900, 900}, 4},     // at the limit is not past it: none
        {{0, 1200, 1300, 200}, 1},
    };
    for (const Row& r : rows) {
        const std::int32_t m = static_cast<std::int32_t>(r.exp.size()) - 1;
        const std::int32_t got = soft_deficit_first_row(m, tau, [&](std::int32_t i) { return r.exp[i]; });
        EXPECT_EQ(got, r.first) << r.exp[0] << " " << r.exp[1] << " " << r.exp[2] << " " << r.exp[3];
    }
}

// A local record of m rows and n columns with the bound's rows, one letter
// in A (every profile entry `p`), and exponents past every limit from row 1,
// so that soft_deficit_begin sets the bound up.
struct Record {
    ScaledSoftArgs a{};
    std::vector<std::int32_t> row_exp, lo0, hi0;
    std::vector<std::uint8_t> seq_a;
    std::vector<double> profile;
    std::vector<std::vector<double>> rows;

    Record(std::int32_t m, std::int32_t n, std::vector<std::int32_t> exps, double p)
        : row_exp(std::move(exps)),
          lo0(static_cast<std::size_t>(m) + 1, 0),
          hi0(static_cast<std::size_t>(m) + 1, n),
          seq_a(static_cast<std::size_t>(m), 0),
          profile(static_cast<std::size_t>(n) + 2, p),
          rows(6, std::vector<double>(static_cast<std::size_t>(n) + 2, 0.0)) {
        a.len_a = m;
        a.len_b = n;
        a.alphabet_size = 1;
        a.local = 1;
        a.full = 1;
        a.seq_a = seq_a.data();
        a.profile = profile.data();
        a.profile_stride = n + 2;
        a.open_factor_a = 0.25;
        a.extend_factor_a = 0.5;
        a.open_factor_b = 0.125;
        a.extend_factor_b = 0.75;
        a.row_exp = row_exp.data();
        a.row_lo0 = lo0.data();
        a.row_hi0 = hi0.data();
        for (int k = 0; k < 6; ++k) a.deficit_rows[k] = rows[static_cast<std::size_t>(k)].data();
    }
};

// One row of the bound as its recurrences read, column by column from the
// right with one carry, every state computed: what the blocks give, given
// that a block they skip would only hold bounds that its end drops, and that
// the carry is dropped only where a block begins.
struct PlainRow {
    std::vector<double> m, x, y;
    double top = 0.0;
};

PlainRow plain_row(const ScaledSoftArgs& a, bool linear, const double* p1,
                   const std::vector<double>& below_m, const std::vector<double>& below_x, const double* bm,
                   const double* bx, const double* by, double theta, double eta) {
    const std::int32_t n = a.len_b;
    const double lam2 = 32.0 * DBL_MIN;
    const double lam_end = 2.0 * DBL_MIN;
    auto end = [&](double v, double b) {
        v = v + lam_end;  // no rescale: its scale is 1
        if (!(b >= theta)) return v;
        return v <= eta * b ? 0.0 : v;
    };
    PlainRow out;
    out.m.assign(static_cast<std::size_t>(n) + 1, 0.0);
    out.x = out.y = out.m;
    double t = 0.0;
    for (std::int32_t j = n; j >= 0; --j) {
        const double right = t;
        double col = 0.0;
        if (linear) {
            const double v = below_m[j + 1] * p1[j + 1] + below_m[j] * a.extend_factor_b;
            t = t * a.extend_factor_a + (v + lam2);
            out.m[j] = end(t, by[j]);
            col = out.m[j];
        } else {
            const double diag = p1[j + 1] * below_m[j + 1];
            const double dm = a.open_factor_b * below_x[j] + diag;
            const double dx = below_x[j] * a.extend_factor_b + diag;
            t = a.extend_factor_a * t + (dm + lam2);
            const double open = a.open_factor_a * right;
            out.m[j] = end((open + dm) + lam2, bm[j]);
            out.x[j] = end((open + dx) + lam2, bx[j]);
            out.y[j] = end(t, by[j]);
            col = (out.m[j] + out.x[j]) + out.y[j];
        }
        out.top = col > out.top ? col : out.top;
        if (j % kSoftDeficitBlock == 0 && by[j] >= theta && t + lam_end <= eta * by[j]) t = 0.0;
    }
    return out;
}

bool near(double got, double want) {
    if (want == 0.0) return got == 0.0;
    return std::fabs(got - want) <= 1e-13 * want;
}

// Three blocks of 64 columns. The row below holds bounds only in the last
// block, and at the first column of the middle one: that column's diagonal
// reaches the last column of the first block, which nothing else reaches
// (the carry has decayed and is dropped where the middle block begins). A
// small backward state where the last block begins keeps the carry out of
// it, which then runs on through the middle block.
TEST(SoftDeficit, ARowOverSeveralBlocksIsTheRowOfOnePlainLoop) {
    const SoftFlushToZero flush;
    const std::int32_t m = 2;
    const std::int32_t n = 3 * kSoftDeficitBlock - 1;
    for (bool linear : {true, false}) {
        const std::string what = linear ? "linear" : "affine";
        Record rec(m, n, {0, 2000, 2000}, 1.5);
        SoftDeficit d;
        soft_deficit_begin(&rec.a, linear, d);
        ASSERT_EQ(d.first, 1) << what;
        ASSERT_FALSE(d.missing) << what;
        ASSERT_EQ(d.blocks, 3) << what;
        // The row below (row 2): its M (linear: its one state) and X.
        std::vector<double> below_m(static_cast<std::size_t>(n) + 2, 0.0), below_x = below_m;
        below_m[64] = 1e-10;
        for (std::int32_t j = 130; j <= 140; ++j) below_m[j] = 1e-12 * (j - 129);
        if (!linear) below_x[135] = 3e-11;
        for (std::int32_t j = 0; j <= n + 1; ++j) {
            d.m_nxt[j] = below_m[j];
            if (!linear) d.x_nxt[j] = below_x[j];
        }
        d.f_nxt[0] = 0;
        d.f_nxt[1] = 1;
        d.f_nxt[2] = 1;
        d.live = true;
        // Backward row 1: large everywhere but where the last block begins
        // (Y; linear: the one state) and at one M state of the middle block;
        // so large where the middle one begins that the carry is dropped
        // there, bound and all.
        std::vector<double> bm(static_cast<std::size_t>(n) + 2, 1.0), bx = bm, by = bm;
        by[128] = 0.0;
        by[64] = 1e20;
        bm[100] = 1e-300;
        SoftBackRow r{};
        r.scale = 1.0;
        const SoftDeficitRow k(&rec.a, d, 1, r);
        const PlainRow want = plain_row(rec.a, linear, rec.profile.data(), below_m, below_x, bm.data(),
                                        bx.data(), by.data(), k.theta, k.eta);
        // The cases the blocks must see: the diagonal into column 63, the
        // carry past column 128, and a first block the carry does not reach.
        ASSERT_GT(want.m[63], 1e-11) << what;
        ASSERT_GT(linear ? want.m[127] : want.y[127], 1e-20) << what;
        ASSERT_EQ(linear ? want.m[64] : want.y[64], 0.0) << what;
        const double top = linear ? soft_deficit_row<true>(&rec.a, d, 1, 2000, r, nullptr, nullptr, by.data(),
                                                           SoftDeficitScalarColumns{})
                                  : soft_deficit_row<false>(&rec.a, d, 1, 2000, r, bm.data(), bx.data(), by.data(),
                                                            SoftDeficitScalarColumns{});
        EXPECT_TRUE(near(top, want.top)) << what << ": " << top << " vs " << want.top;
        // The row just computed is now the row below.
        for (std::int32_t j = 0; j <= n; ++j) {
            EXPECT_TRUE(near(d.m_nxt[j], want.m[j])) << what << ", M at " << j << ": " << d.m_nxt[j] << " vs "
                                                     << want.m[j];
            if (linear) continue;
            EXPECT_TRUE(near(d.x_nxt[j], want.x[j])) << what << ", X at " << j << ": " << d.x_nxt[j] << " vs "
                                                     << want.x[j];
            EXPECT_TRUE(near(d.y[j], want.y[j])) << what << ", Y at " << j << ": " << d.y[j] << " vs " << want.y[j];
        }
        EXPECT_TRUE(d.live) << what;
    }
}

// The last row of a two-row record whose exponents fall (1300 above, 1200
// in it), one column, every backward state zero (small), the backward row
// rescaled by 2^-3: each state's bound is its floor lam2 = 32 DBL_MIN on
// the new scale plus the end floor lam_end = 2 DBL_MIN, so 6 DBL_MIN; the
// row's maximum 18 DBL_MIN (linear: one state, 6 DBL_MIN) is brought to
// the forward row's scale by 2^(1300 - 1200) and weighed twice by cu and
// once by the posterior factor: U + 2 cu dmax 2^100 f_post, exactly.
TEST(SoftDeficit, TheRowTermOfUAndTheEndFloorFollowTheirFormulas) {
    const SoftFlushToZero flush;
    for (bool linear : {true, false}) {
        const std::string what = linear ? "linear" : "affine";
        Record rec(1, 0, {1300, 1200}, 1.5);
        SoftDeficit d;
        soft_deficit_begin(&rec.a, linear, d);
        ASSERT_EQ(d.first, 1) << what;
        ASSERT_TRUE(soft_deficit_wanted(d, 1, 2000, 3)) << what;
        SoftBackRow r{};
        r.bp = 3;
        r.rescale = true;
        r.scale = 0.125;
        r.f_post = 0x1p-10;
        const double cu = 0.75;
        const double U0 = 0x1p-900;  // near enough for the term to show in it exactly
        double U = U0;
        std::vector<double> zero(2, 0.0);
        if (linear)
            soft_deficit_step<true>(&rec.a, d, 1, 2000, r, cu, U, nullptr, nullptr, zero.data(),
                                    SoftDeficitScalarColumns{});
        else
            soft_deficit_step<false>(&rec.a, d, 1, 2000, r, cu, U, zero.data(), zero.data(), zero.data(),
                                     SoftDeficitScalarColumns{});
        const double state = 32.0 * DBL_MIN * 0.125 + 2.0 * DBL_MIN;
        EXPECT_EQ(state, 6.0 * DBL_MIN);
        EXPECT_EQ(d.m_nxt[0], state) << what;
        if (!linear) {
            EXPECT_EQ(d.x_nxt[0], state) << what;
            EXPECT_EQ(d.y[0], state) << what;
        }
        const double dmax = (linear ? 1.0 : 3.0) * state;
        EXPECT_EQ(U, ((2.0 * cu) * (dmax * 0x1p100)) * r.f_post + U0) << what << ": " << U;
        EXPECT_EQ(U, (linear ? 9.0 : 27.0) * 0x1p-932 + U0) << what;
    }
}

}  // namespace
}  // namespace ulmora
