// Hard subgradient and guide_j of the current Viterbi alignment of a solver.
//
// One walk serves the gradient, the guide or both: it reports every step to a
// WalkSink, which counts parameters and/or records the column of each row the
// walk moves into. FullDp and BandedDp share every line of it.
#include "dp/hard_grad.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "dp/path.h"
#include "dp/poll_budget.h"
#include "module/errors.h"

namespace ulmora {

namespace {

// Steps of a walk between two looks for an interrupt: a step reads cells far
// apart in tables of gigabytes (a banded walk over millions of rows takes a
// second), so some sixty thousand of them take a few milliseconds.
constexpr std::int64_t kWalkStepsPerLook = std::int64_t{1} << 16;

// A walk from (i, j) takes at most i + j steps. One that may pass
// kWalkStepsPerLook counts its steps and looks that often; a shorter one
// (every ordinary pair's) runs the same loop without a count, so a batch of
// short pairs pays nothing per step. f(looks) runs the walk, calling
// looks.step() once a step.
template <bool kCounts>
struct WalkLooks {
    PollBudget budget{kWalkStepsPerLook};
    void step() {
        if constexpr (kCounts) budget.spend(1);
    }
};

template <class F>
void with_walk_looks(std::int32_t i, std::int32_t j, F f) {
    if (std::int64_t{i} + j > kWalkStepsPerLook) {
        WalkLooks<true> looks;
        f(looks);
    } else {
        WalkLooks<false> looks;
        f(looks);
    }
}

// Each event changes one double field by exactly 1.0 when it is met; a run of
// k residues is k separate subtractions, so the counts stay exact integers.
// The steps are inlined into the walks: a call per step would cost about as
// much as the step of a short pair's walk.
struct WalkSink {
    double* mat = nullptr;       // gradient matrix; set together with grad
    AlignParams* grad = nullptr;
    std::int32_t* guide = nullptr;
    const std::uint8_t* a = nullptr;
    const std::uint8_t* b = nullptr;
    std::int64_t k = 0;
    std::vector<std::uint8_t>* steps = nullptr;  // PathOps, last step first

    // Diagonal step into (i, j): a_i over b_j.
    [[gnu::always_inline]] void pair(std::int32_t i, std::int32_t j) const {
        if (grad) mat[std::int64_t{a[i - 1]} * k + b[j - 1]] += 1.0;
        if (guide) guide[i - 1] = j - 1;
        if (steps) steps->push_back(PathOp::Diag);
    }
    // Vertical step into (i, j) from (i-1, j): a_i over '-'.
    [[gnu::always_inline]] void gap_b(std::int32_t i, std::int32_t j, bool open) const {
        if (grad) {
            grad->gap_extend_b -= 1.0;
            if (open) grad->gap_open_b -= 1.0;
        }
        if (guide) guide[i - 1] = j;
        if (steps) steps->push_back(PathOp::GapInB);
    }
    // Horizontal step: '-' over b_j. It stays in its row, so no guide entry.
    [[gnu::always_inline]] void gap_a(bool open) const {
        if (grad) {
            grad->gap_extend_a -= 1.0;
            if (open) grad->gap_open_a -= 1.0;
        }
        if (steps) steps->push_back(PathOp::GapInA);
    }
    // The rest of a global affine path from (0, j) back to the origin.
    void row0_run(std::int32_t j) const {
        if (grad) {
            for (std::int32_t t = 0; t < j; ++t) grad->gap_extend_a -= 1.0;
            grad->gap_open_a -= 1.0;
        }
        if (steps) steps->insert(steps->end(), static_cast<std::size_t>(j), PathOp::GapInA);
    }
    // The rest of a global affine path from (i, 0) back to the origin.
    void col0_run(std::int32_t i) const {
        if (grad) {
            for (std::int32_t t = 0; t < i; ++t) grad->gap_extend_b -= 1.0;
            grad->gap_open_b -= 1.0;
        }
        if (guide)
            for (std::int32_t r = i - 1; r >= 0; --r) guide[r] = 0;
        if (steps) steps->insert(steps->end(), static_cast<std::size_t>(i), PathOp::GapInB);
    }
};

template <class S>
WalkSink make_sink(const S& s, double* mat, AlignParams* grad, std::int32_t* guide) {
    WalkSink sink;
    sink.mat = mat;
    sink.grad = mat ? grad : nullptr;
    sink.guide = guide;
    sink.a = s.a;
    sink.b = s.b;
    sink.k = s.alphabet_size;
    return sink;
}

template <class S>
double* checked_matrix(const S& s, AlignParams& grad) {
    // Only reachable from C++ before any load; the alphabet test needs params.
    S::require_problem_set(s.params != nullptr);
    const Alphabet* want = s.params->alphabet;
    if (grad.alphabet != want)
        throw std::invalid_argument("ulmora: gradient alphabet " + quoted(grad.alphabet->symbols()) +
                                    " does not match params alphabet " + quoted(want->symbols()));
    return grad.matrix.data();
}

// Forward over the path bytes from the start cell.
template <GapModel G, class S>
void walk_path_bytes(const S& s, double* mat, AlignParams& grad) {
    std::int32_t i = s.path_start_i;
    std::int32_t j = s.path_start_j;
    const std::int64_t k = s.alphabet_size;
    int prev = -1;
    for (const std::uint8_t op : s.path) {
        if (op == PathOp::Diag) {
            ++i;
            ++j;
            mat[std::int64_t{s.a[i - 1]} * k + s.b[j - 1]] += 1.0;
        } else if (op == PathOp::GapInB) {
            if constexpr (G == GapModel::Affine)
                if (prev != PathOp::GapInB) grad.gap_open_b -= 1.0;
            grad.gap_extend_b -= 1.0;
            ++i;
        } else {
            if constexpr (G == GapModel::Affine)
                if (prev != PathOp::GapInA) grad.gap_open_a -= 1.0;
            grad.gap_extend_a -= 1.0;
            ++j;
        }
        prev = op;
    }
}

// Entry i is the column where the path enters row i.
template <class S>
std::vector<std::int32_t> guide_from_path_bytes(const S& s) {
    std::vector<std::int32_t> g(static_cast<std::size_t>(s.rows) + 1, -1);
    g[0] = 0;
    std::int32_t r = s.path_start_i;
    std::int32_t c = s.path_start_j;
    g[r] = c;
    for (const std::uint8_t op : s.path) {
        if (op == PathOp::Diag) {
            ++r;
            ++c;
            g[r] = c;
        } else if (op == PathOp::GapInB) {
            ++r;
            g[r] = c;
        } else {
            ++c;
        }
    }
    g[s.rows] = s.cols;
    fill_guide_gaps(g.data(), g.data() + g.size());
    return g;
}

// Linear backward walks start at (m, n) in global mode: the global linear
// fills need not record their end cell.
template <AlignMode M, class S>
void linear_start(const S& s, std::int32_t& i, std::int32_t& j) {
    if constexpr (M == AlignMode::Global) {
        i = s.rows;
        j = s.cols;
    } else {
        i = s.end_i;
        j = s.end_j;
    }
}

template <AlignMode M, class S, class T>
void walk_linear_pointers(const S& s, const DpWorkspace<T>& ws, std::int32_t i, std::int32_t j,
                          const WalkSink& sink) {
    const std::uint8_t* plane = ws.ptr_m.data();
    with_walk_looks(i, j, [&](auto& looks) {
        while (i != 0 || j != 0) {
            looks.step();
            std::uint8_t p = s.pointer_cell(plane, i, j);
            if (p == PathOp::Stop) return;
            // A global plane points along its border and a local one holds Stop
            // there, so these tests change nothing for a well-formed plane; they
            // only keep a damaged byte from stepping off the table.
            if constexpr (M == AlignMode::Local) {
                if (i == 0 || j == 0) return;
            } else {
                if (i == 0) p = PathOp::GapInA;
                else if (j == 0) p = PathOp::GapInB;
            }
            if (p == PathOp::Diag) {
                sink.pair(i, j);
                --i;
                --j;
            } else if (p == PathOp::GapInB) {
                sink.gap_b(i, j, false);
                --i;
            } else {
                sink.gap_a(false);
                --j;
            }
        }
    });
}

template <AlignMode M, class S, class T>
void walk_linear_scores(const S& s, const DpWorkspace<T>& ws, std::int32_t i, std::int32_t j,
                        const WalkSink& sink) {
    const T* h = ws.h.data();
    const T* subst = s.subst;
    const std::int64_t k = s.alphabet_size;
    const T eb = static_cast<T>(s.params->gap_extend_b);
    with_walk_looks(i, j, [&](auto& looks) {
        while (i != 0 || j != 0) {
            looks.step();
            const T v = s.score_cell(h, i, j);
            if constexpr (M == AlignMode::Local) {
                if (v <= T(0)) return;
            }
            if (j == 0) {
                sink.gap_b(i, j, false);
                --i;
                continue;
            }
            if (i == 0) {
                sink.gap_a(false);
                --j;
                continue;
            }
            const T d = subst[std::int64_t{s.a[i - 1]} * k + s.b[j - 1]] + s.score_cell(h, i - 1, j - 1);
            if (d == v) {
                sink.pair(i, j);
                --i;
                --j;
                continue;
            }
            const T u = s.score_cell(h, i - 1, j) - eb;
            if (u == v) {
                sink.gap_b(i, j, false);
                --i;
            } else {
                sink.gap_a(false);
                --j;
            }
        }
    });
}

inline std::int32_t state_of_byte(std::uint8_t p) {
    return p == 1 ? DpState::X : (p == 2 ? DpState::Y : DpState::M);
}

// Border handling shared by both affine walks. Returns false when the walk
// ends here. A global path that reaches row 0 or column 0 is one gap run to
// the origin. A local walk meets the border only in state M, whose value is
// 0 there (the alignment starts); a gap state that got there anyway moves
// along the border instead of off the table.
template <AlignMode M>
bool affine_border(std::int32_t i, std::int32_t j, std::int32_t& state, const WalkSink& sink) {
    if constexpr (M == AlignMode::Global) {
        if (i == 0) {
            sink.row0_run(j);
            return false;
        }
        if (j == 0) {
            sink.col0_run(i);
            return false;
        }
    } else {
        if (i == 0 || j == 0) {
            if (state == DpState::M) return false;
            state = i == 0 ? DpState::Y : DpState::X;
        }
    }
    return true;
}

template <AlignMode M, class S, class T>
void walk_affine_pointers(const S& s, const DpWorkspace<T>& ws, const WalkSink& sink) {
    const std::uint8_t* pm = ws.ptr_m.data();
    const std::uint8_t* px = ws.ptr_x.data();
    const std::uint8_t* py = ws.ptr_y.data();
    std::int32_t i = s.end_i;
    std::int32_t j = s.end_j;
    std::int32_t state = s.end_state;
    with_walk_looks(i, j, [&](auto& looks) {
        while (i != 0 || j != 0) {
            looks.step();
            if constexpr (M == AlignMode::Local) {
                // The M plane decides before the border rule: a local walk ends
                // at Stop, which the fill writes all along row 0 and column 0.
                if (state == DpState::M && s.pointer_cell(pm, i, j) == PathOp::Stop) return;
            }
            if (!affine_border<M>(i, j, state, sink)) return;
            std::uint8_t p;
            if (state == DpState::M) {
                p = s.pointer_cell(pm, i, j);
                sink.pair(i, j);
                --i;
                --j;
            } else if (state == DpState::X) {
                p = s.pointer_cell(px, i, j);
                sink.gap_b(i, j, p != 1);
                --i;
            } else {
                p = s.pointer_cell(py, i, j);
                sink.gap_a(p != 2);
                --j;
            }
            state = state_of_byte(p);
        }
    });
}

// Re-derives each predecessor with the fill's own comparisons, in T, with the
// gap costs rounded to T once and every opening formed as (V - open) - extend.
template <AlignMode M, class S, class T>
void walk_affine_scores(const S& s, const DpWorkspace<T>& ws, const WalkSink& sink) {
    const T* vm = ws.vm.data();
    const T* vx = ws.vx.data();
    const T* vy = ws.vy.data();
    const T oa = static_cast<T>(s.params->gap_open_a);
    const T ea = static_cast<T>(s.params->gap_extend_a);
    const T ob = static_cast<T>(s.params->gap_open_b);
    const T eb = static_cast<T>(s.params->gap_extend_b);
    std::int32_t i = s.end_i;
    std::int32_t j = s.end_j;
    std::int32_t state = s.end_state;
    with_walk_looks(i, j, [&](auto& looks) {
        while (i != 0 || j != 0) {
            looks.step();
            if (!affine_border<M>(i, j, state, sink)) return;
            if (state == DpState::M) {
                if constexpr (M == AlignMode::Local) {
                    if (s.score_cell(vm, i, j) <= T(0)) return;
                }
                sink.pair(i, j);
                const T p = s.score_cell(vm, i - 1, j - 1);
                const T x = s.score_cell(vx, i - 1, j - 1);
                const T y = s.score_cell(vy, i - 1, j - 1);
                state = (p >= x && p >= y) ? DpState::M : (x >= y ? DpState::X : DpState::Y);
                --i;
                --j;
            } else if (state == DpState::X) {
                const T cm = (s.score_cell(vm, i - 1, j) - ob) - eb;
                const T cx = s.score_cell(vx, i - 1, j) - eb;
                const T cy = (s.score_cell(vy, i - 1, j) - ob) - eb;
                std::int32_t next;
                if (cm >= cx && cm >= cy) next = DpState::M;
                else if (cx >= cy) next = DpState::X;
                else next = DpState::Y;
                sink.gap_b(i, j, next != DpState::X);
                state = next;
                --i;
            } else {
                const T cm = (s.score_cell(vm, i, j - 1) - oa) - ea;
                const T cx = (s.score_cell(vx, i, j - 1) - oa) - ea;
                const T cy = s.score_cell(vy, i, j - 1) - ea;
                std::int32_t next;
                if (cm >= cx && cm >= cy) next = DpState::M;
                else if (cx >= cy) next = DpState::X;
                else next = DpState::Y;
                sink.gap_a(next != DpState::Y);
                state = next;
                --j;
            }
        }
    });
}

// Backward from the end cell over the pointer planes, else the score tables.
// Linear global walks start at (m, n): those fills need not record an end cell.
template <GapModel G, AlignMode M, class S, class T>
void walk_backward(const S& s, const DpWorkspace<T>& ws, const WalkSink& sink) {
    if constexpr (G == GapModel::Linear) {
        std::int32_t i = 0;
        std::int32_t j = 0;
        linear_start<M>(s, i, j);
        if (s.has_pointers) walk_linear_pointers<M>(s, ws, i, j, sink);
        else walk_linear_scores<M>(s, ws, i, j, sink);
    } else {
        if (s.has_pointers) walk_affine_pointers<M>(s, ws, sink);
        else walk_affine_scores<M>(s, ws, sink);
    }
}

// The traceback-rule guide: entry i is the column where the path leaves row i.
template <GapModel G, AlignMode M, class S, class T>
std::vector<std::int32_t> guide_from_traceback(const S& s, const DpWorkspace<T>& ws) {
    std::vector<std::int32_t> g(static_cast<std::size_t>(s.rows) + 1, -1);
    std::int32_t i = s.end_i;
    std::int32_t j = s.end_j;
    if constexpr (G == GapModel::Linear) linear_start<M>(s, i, j);
    g[0] = 0;
    g[s.rows] = s.cols;
    g[i] = j;
    walk_backward<G, M>(s, ws, make_sink(s, nullptr, nullptr, g.data()));
    fill_guide_gaps(g.data(), g.data() + g.size());
    return g;
}

template <GapModel G, AlignMode M, class S, class T>
void add_hard_grad_impl(const S& s, const DpWorkspace<T>& ws, AlignParams& grad) {
    double* mat = checked_matrix(s, grad);
    if (s.has_path) {
        walk_path_bytes<G>(s, mat, grad);
        return;
    }
    walk_backward<G, M>(s, ws, make_sink(s, mat, &grad, nullptr));
}

// The same walk as the gradient's, recorded as forward steps.
template <GapModel G, AlignMode M, class S, class T>
void alignment_steps_impl(const S& s, const DpWorkspace<T>& ws, std::vector<std::uint8_t>& steps) {
    steps.clear();
    if (s.has_path) {
        for (const std::uint8_t op : s.path) {
            const bool vertical_or_diag = op == PathOp::Diag || op == PathOp::GapInB;
            steps.push_back(vertical_or_diag ? op : static_cast<std::uint8_t>(PathOp::GapInA));
        }
        return;
    }
    WalkSink sink = make_sink(s, nullptr, nullptr, nullptr);
    sink.steps = &steps;
    walk_backward<G, M>(s, ws, sink);
    std::reverse(steps.begin(), steps.end());
}

template <GapModel G, AlignMode M, class S, class T>
std::vector<std::int32_t> guide_from_path_impl(const S& s, const DpWorkspace<T>& ws) {
    if (s.has_path) return guide_from_path_bytes(s);
    return guide_from_traceback<G, M>(s, ws);
}

// Presets of a guide written during an affine walk from the end cell.
template <class S>
std::int32_t* preset_guide(const S& s, std::vector<std::int32_t>* guide) {
    if (!guide) return nullptr;
    guide->assign(static_cast<std::size_t>(s.rows) + 1, -1);
    (*guide)[0] = 0;
    (*guide)[s.rows] = s.cols;
    (*guide)[s.end_i] = s.end_j;
    return guide->data();
}

inline void finish_guide(std::vector<std::int32_t>* guide) {
    if (guide) fill_guide_gaps(guide->data(), guide->data() + guide->size());
}

}  // namespace

// ---- FullDp ----

template <class T, GapModel G, AlignMode M>
double* FullDp<T, G, M>::checked_grad_matrix(AlignParams& grad) const {
    return checked_matrix(*this, grad);
}

template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::add_hard_grad(const DpWorkspace<T>& ws, AlignParams& grad) const {
    add_hard_grad_impl<G, M>(*this, ws, grad);
}

template <class T, GapModel G, AlignMode M>
std::vector<std::int32_t> FullDp<T, G, M>::guide_from_path(const DpWorkspace<T>& ws) const {
    return guide_from_path_impl<G, M>(*this, ws);
}

template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::alignment_steps(const DpWorkspace<T>& ws, std::vector<std::uint8_t>& steps) const {
    alignment_steps_impl<G, M>(*this, ws, steps);
}

template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::add_hard_grad_with_guide(const DpWorkspace<T>& ws, AlignParams& grad,
                                               std::vector<std::int32_t>* guide) const
    requires(G == GapModel::Affine)
{
    double* mat = checked_grad_matrix(grad);
    std::int32_t* g = preset_guide(*this, guide);
    if (this->has_pointers) walk_affine_pointers<M>(*this, ws, make_sink(*this, mat, &grad, g));
    else add_hard_grad_from_scores_(ws, ScoreWalk{mat, this, guide, &grad});
    finish_guide(guide);
}

template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::add_hard_grad_from_scores_(const DpWorkspace<T>& ws, const ScoreWalk& walk) const
    requires(G == GapModel::Affine)
{
    const auto& s = *walk.solver;
    walk_affine_scores<M>(s, ws, make_sink(s, walk.grad_matrix, walk.grad,
                                           walk.guide ? walk.guide->data() : nullptr));
}

// ---- BandedDp ----

template <class T, GapModel G, AlignMode M>
double* BandedDp<T, G, M>::checked_grad_matrix(AlignParams& grad) const {
    return checked_matrix(*this, grad);
}

template <class T, GapModel G, AlignMode M>
void BandedDp<T, G, M>::add_hard_grad(const DpWorkspace<T>& ws, AlignParams& grad) const {
    add_hard_grad_impl<G, M>(*this, ws, grad);
}

template <class T, GapModel G, AlignMode M>
std::vector<std::int32_t> BandedDp<T, G, M>::guide_from_path(const DpWorkspace<T>& ws) const {
    return guide_from_path_impl<G, M>(*this, ws);
}

template <class T, GapModel G, AlignMode M>
void BandedDp<T, G, M>::alignment_steps(const DpWorkspace<T>& ws, std::vector<std::uint8_t>& steps) const {
    alignment_steps_impl<G, M>(*this, ws, steps);
}

template <class T, GapModel G, AlignMode M>
void BandedDp<T, G, M>::add_hard_grad_with_guide(const DpWorkspace<T>& ws, AlignParams& grad,
                                                 std::vector<std::int32_t>* guide) const
    requires(G == GapModel::Affine)
{
    double* mat = checked_grad_matrix(grad);
    std::int32_t* g = preset_guide(*this, guide);
    if (this->has_pointers) walk_affine_pointers<M>(*this, ws, make_sink(*this, mat, &grad, g));
    else add_hard_grad_from_scores_(ws, ScoreWalk{mat, this, guide, &grad});
    finish_guide(guide);
}

template <class T, GapModel G, AlignMode M>
void BandedDp<T, G, M>::add_hard_grad_from_scores_(const DpWorkspace<T>& ws,
                                                   const ScoreWalk& walk) const
    requires(G == GapModel::Affine)
{
    const auto& s = *walk.solver;
    walk_affine_scores<M>(s, ws, make_sink(s, walk.grad_matrix, walk.grad,
                                           walk.guide ? walk.guide->data() : nullptr));
}

#define ULMORA_HARD_GRAD_MEMBERS(S, T, G, M)                                                      \
    template double* S<T, GapModel::G, AlignMode::M>::checked_grad_matrix(AlignParams&) const;    \
    template void S<T, GapModel::G, AlignMode::M>::add_hard_grad(const DpWorkspace<T>&,            \
                                                                 AlignParams&) const;            \
    template std::vector<std::int32_t> S<T, GapModel::G, AlignMode::M>::guide_from_path(          \
        const DpWorkspace<T>&) const;                                                             \
    template void S<T, GapModel::G, AlignMode::M>::alignment_steps(                               \
        const DpWorkspace<T>&, std::vector<std::uint8_t>&) const;

#define ULMORA_HARD_GRAD_AFFINE_MEMBERS(S, T, M)                                                  \
    template void S<T, GapModel::Affine, AlignMode::M>::add_hard_grad_with_guide(                 \
        const DpWorkspace<T>&, AlignParams&, std::vector<std::int32_t>*) const;                   \
    template void S<T, GapModel::Affine, AlignMode::M>::add_hard_grad_from_scores_(               \
        const DpWorkspace<T>&, const ScoreWalk&) const;

#define ULMORA_HARD_GRAD_ALL(T, G, M)            \
    ULMORA_HARD_GRAD_MEMBERS(FullDp, T, G, M)    \
    ULMORA_HARD_GRAD_MEMBERS(BandedDp, T, G, M)

ULMORA_HARD_GRAD_ALL(float, Linear, Global)
ULMORA_HARD_GRAD_ALL(float, Linear, Local)
ULMORA_HARD_GRAD_ALL(float, Affine, Global)
ULMORA_HARD_GRAD_ALL(float, Affine, Local)
ULMORA_HARD_GRAD_ALL(double, Linear, Global)
ULMORA_HARD_GRAD_ALL(double, Linear, Local)
ULMORA_HARD_GRAD_ALL(double, Affine, Global)
ULMORA_HARD_GRAD_ALL(double, Affine, Local)

ULMORA_HARD_GRAD_AFFINE_MEMBERS(FullDp, float, Global)
ULMORA_HARD_GRAD_AFFINE_MEMBERS(FullDp, float, Local)
ULMORA_HARD_GRAD_AFFINE_MEMBERS(FullDp, double, Global)
ULMORA_HARD_GRAD_AFFINE_MEMBERS(FullDp, double, Local)
ULMORA_HARD_GRAD_AFFINE_MEMBERS(BandedDp, float, Global)
ULMORA_HARD_GRAD_AFFINE_MEMBERS(BandedDp, float, Local)
ULMORA_HARD_GRAD_AFFINE_MEMBERS(BandedDp, double, Global)
ULMORA_HARD_GRAD_AFFINE_MEMBERS(BandedDp, double, Local)

}  // namespace ulmora
