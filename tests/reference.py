"""Plain Python dynamic programming with the module's recurrences, operation
order, tie rules and boundaries, in numpy float32 or float64 scalars: the
bit-exact expectation for small pairs. Also an enumeration of every alignment
of tiny pairs, the independent check of the DP itself.
"""
import itertools
import math

import numpy as np

INF = math.inf


class Problem:
    """A pair in codes plus parameters converted once to the element type T."""

    def __init__(self, a, b, params, T):
        d = params.to_dict()
        alphabet = d["alphabet"]
        self.T = T
        self.a = [alphabet.index(c) for c in a]
        self.b = [alphabet.index(c) for c in b]
        self.m, self.n = len(self.a), len(self.b)
        self.S = d["matrix"].astype(T)
        self.oa, self.ea = T(d["gap_open_a"]), T(d["gap_extend_a"])
        self.ob, self.eb = T(d["gap_open_b"]), T(d["gap_extend_b"])
        self.neg = T(-INF)

    def s(self, i, j):
        return self.S[self.a[i - 1], self.b[j - 1]]


def _pick3(p, x, y):
    t = x if x > p else p
    return y if y > t else t


def _state3(vm, vx, vy):
    if vm >= vx and vm >= vy:
        return 0
    return 1 if vx >= vy else 2


def diagonal_guide(m, n):
    if m <= 0:
        return [0]
    out = []
    for i in range(m + 1):
        q = (float(n) * float(i)) / float(m)
        f = math.floor(q)
        out.append(int(f + 1 if q - f >= 0.5 else f))
    return out


class Band:
    """Which cells a banded fill computes, presets and uses as boundary."""

    def __init__(self, m, n, band, guide):
        self.m, self.n, self.w, self.g = m, n, min(band, n), guide

    def lo(self, i):
        return max(0, self.g[i] - self.w)

    def hi(self, i):
        if i == self.m:
            return self.n
        return min(self.n, self.w + max(self.g[i], self.g[i + 1] - 1))

    def span(self, i):
        rows = [k for k in (i - 1, i, i + 1) if 0 <= k <= self.m]
        return (max(0, min(self.lo(k) for k in rows) - 1),
                min(self.n, max(self.hi(k) for k in rows) + 1))

    def computed(self, i, local):
        first = max(1, self.g[i] - self.w)
        last = self.hi(i)
        if i == self.m and local:
            last = min(self.n, self.g[self.m] + self.w)
        return range(first, last + 1)


def viterbi(a, b, params, T, affine, local, band=None, guide=None, keep_tables=False):
    """Score (as a Python float), end cell and end state of the Viterbi fill.

    band=None is the full-DP fill; otherwise the guide-banded fill around
    `guide` (the diagonal guide when None). keep_tables=True appends the filled
    tables (a list of one or three tables of rows; NaN marks an unset cell).
    """
    P = Problem(a, b, params, T)
    m, n, neg = P.m, P.n, P.neg
    zero = T(0)
    nan = T(math.nan)  # cells a fill must never read
    banded = band is not None
    if banded:
        g = guide if guide is not None else diagonal_guide(m, n)
        B = Band(m, n, band, g)
    tables = 3 if affine else 1
    V = [[[nan] * (n + 1) for _ in range(m + 1)] for _ in range(tables)]

    # Presets and boundaries.
    if banded:
        for i in range(m + 1):
            lo, hi = B.span(i)
            for t in range(tables):
                for j in range(lo, hi + 1):
                    V[t][i][j] = neg
        row0 = range(1, B.hi(0) + 1)
        col0 = []
        for i in range(1, m + 1):
            if g[i] > B.w:
                break
            col0.append(i)
    else:
        for t in range(tables):
            for i in range(m + 1):
                for j in range(n + 1):
                    if i == 0 or j == 0:
                        V[t][i][j] = neg
        row0, col0 = range(1, n + 1), range(1, m + 1)
    if local:
        for i in range(m + 1):
            V[0][i][0] = zero
        for j in range(n + 1):
            V[0][0][j] = zero
    else:
        V[0][0][0] = zero
        for j in row0:
            if affine:
                V[2][0][j] = -(T(j) * P.ea + P.oa)
            else:
                V[0][0][j] = -(T(j) * P.ea)
        for i in col0:
            if affine:
                V[1][i][0] = -(T(i) * P.eb + P.ob)
            else:
                V[0][i][0] = -(T(i) * P.eb)

    best, end, end_state = 0.0, (0, 0), 0
    for i in range(1, m + 1):
        cols = B.computed(i, local) if banded else range(1, n + 1)
        for j in cols:
            if affine:
                VM, VX, VY = V
                for v in (VM[i - 1][j - 1], VX[i - 1][j - 1], VY[i - 1][j - 1], VM[i - 1][j],
                          VX[i - 1][j], VY[i - 1][j], VM[i][j - 1], VX[i][j - 1], VY[i][j - 1]):
                    assert not np.isnan(v), ("read an unset cell", i, j)
                vm = _pick3(VM[i - 1][j - 1], VX[i - 1][j - 1], VY[i - 1][j - 1]) + P.s(i, j)
                if local and vm < 0:
                    vm = zero
                vx = _pick3((VM[i - 1][j] - P.ob) - P.eb, VX[i - 1][j] - P.eb,
                            (VY[i - 1][j] - P.ob) - P.eb)
                vy = _pick3((VM[i][j - 1] - P.oa) - P.ea, (VX[i][j - 1] - P.oa) - P.ea,
                            VY[i][j - 1] - P.ea)
                VM[i][j], VX[i][j], VY[i][j] = vm, vx, vy
                value = _pick3(vm, vx, vy)
                state = _state3(vm, vx, vy)
            else:
                H = V[0]
                for v in (H[i - 1][j - 1], H[i - 1][j], H[i][j - 1]):
                    assert not np.isnan(v), ("read an unset cell", i, j)
                d = H[i - 1][j - 1] + P.s(i, j)
                u = H[i - 1][j] - P.eb
                left = H[i][j - 1] - P.ea
                t = u if u > d else d
                h = left if left > t else t
                if local and h < 0:
                    h = zero
                H[i][j] = h
                value, state = h, 0
            if local and float(value) > best:
                best, end, end_state = float(value), (i, j), state
    extra = (V,) if keep_tables else ()
    if local:
        return (best, end, end_state) + extra
    if affine:
        vm, vx, vy = V[0][m][n], V[1][m][n], V[2][m][n]
        for v in (vm, vx, vy):
            assert not np.isnan(v)
        return (float(_pick3(vm, vx, vy)), (m, n), _state3(vm, vx, vy)) + extra
    return (float(V[0][m][n]), (m, n), 0) + extra


def score_walk(a, b, params, T, affine, local, band=None, guide=None):
    """The traceback steps (a string over D, B, A, forward) and start cell
    of the score-table walk from the fill's end cell, with the tie rules of
    the module's walks: linear diagonal, up, left; affine M, X, Y. A cell no
    fill wrote reads as minus infinity, so where no alignment in the band
    has a finite score the walk follows those rules through minus-infinity
    cells, also beyond the band."""
    P = Problem(a, b, params, T)
    _, (i, j), state, V = viterbi(a, b, params, T, affine, local, band, guide, keep_tables=True)

    def cell(t, r, c):
        v = V[t][r][c]
        return P.neg if np.isnan(v) else v

    steps = []
    while i != 0 or j != 0:
        if not affine:
            h = cell(0, i, j)
            if local and h <= 0:
                break
            if j == 0:
                step = "B"
            elif i == 0:
                step = "A"
            elif P.s(i, j) + cell(0, i - 1, j - 1) == h:
                step = "D"
            elif cell(0, i - 1, j) - P.eb == h:
                step = "B"
            else:
                step = "A"
        else:
            if not local and (i == 0 or j == 0):
                steps += ["A"] * j + ["B"] * i
                i = j = 0
                break
            if local and (i == 0 or j == 0):
                if state == 0:
                    break
                state = 2 if i == 0 else 1
            if state == 0:
                if local and cell(0, i, j) <= 0:
                    break
                step = "D"
                state = _state3(cell(0, i - 1, j - 1), cell(1, i - 1, j - 1), cell(2, i - 1, j - 1))
            elif state == 1:
                step = "B"
                state = _state3((cell(0, i - 1, j) - P.ob) - P.eb, cell(1, i - 1, j) - P.eb,
                                (cell(2, i - 1, j) - P.ob) - P.eb)
            else:
                step = "A"
                state = _state3((cell(0, i, j - 1) - P.oa) - P.ea, (cell(1, i, j - 1) - P.oa) - P.ea,
                                cell(2, i, j - 1) - P.ea)
        steps.append(step)
        i -= step != "A"
        j -= step != "B"
    return "".join(reversed(steps)), (i, j)


# ---------------------------------------------------------------------------
# Enumeration: every alignment of a tiny pair, scored in double.

def alignments(m, n):
    """All global alignments of lengths m and n as step strings over D, B, A
    (diagonal, gap in B = vertical, gap in A = horizontal)."""
    def rec(i, j):
        if i == m and j == n:
            yield ""
            return
        if i < m and j < n:
            for rest in rec(i + 1, j + 1):
                yield "D" + rest
        if i < m:
            for rest in rec(i + 1, j):
                yield "B" + rest
        if j < n:
            for rest in rec(i, j + 1):
                yield "A" + rest
    return list(rec(0, 0))


def counts(a, b, steps, params, affine, i0=0, j0=0):
    """The hard-gradient vector of one alignment: +1 per aligned pair, -1 per
    gap residue on the extend field and, affine, -1 per gap run on the open
    field. Returned as (matrix counts dict, [go_a, ge_a, go_b, ge_b])."""
    d = params.to_dict()
    alphabet = d["alphabet"]
    K = len(alphabet)
    mat = np.zeros((K, K))
    gaps = [0.0, 0.0, 0.0, 0.0]
    i, j, prev = i0, j0, "D"
    for s in steps:
        if s == "D":
            mat[alphabet.index(a[i]), alphabet.index(b[j])] += 1
            i, j = i + 1, j + 1
        elif s == "B":
            gaps[3] -= 1
            if affine and prev != "B":
                gaps[2] -= 1
            i += 1
        else:
            gaps[1] -= 1
            if affine and prev != "A":
                gaps[0] -= 1
            j += 1
        prev = s
    return mat, gaps


def alignment_score(a, b, steps, params, affine, i0=0, j0=0):
    """Only the moves the alignment makes count: a forbidden move (an infinite
    cost) that it does not make adds +0.0 instead of 0 * inf = NaN. The terms
    are added in the same order either way."""
    d = params.to_dict()
    mat, gaps = counts(a, b, steps, params, affine, i0, j0)
    with np.errstate(invalid="ignore"):
        total = np.where(mat != 0, mat * d["matrix"], 0.0).sum()
    for g, f in zip(gaps, ("gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b")):
        total = total + (g * d[f] if g else 0.0)
    return float(total)


def enumerate_best(a, b, params, affine, local):
    """Best score over every alignment (local: over every pair of substrings,
    at least 0 for the empty alignment)."""
    if not local:
        return max(alignment_score(a, b, s, params, affine) for s in alignments(len(a), len(b)))
    best = 0.0
    for i0, i1 in itertools.combinations_with_replacement(range(len(a) + 1), 2):
        for j0, j1 in itertools.combinations_with_replacement(range(len(b) + 1), 2):
            sa, sb = a[i0:i1], b[j0:j1]
            if not sa and not sb:
                continue
            for s in alignments(len(sa), len(sb)):
                # A local alignment starts at a cell in state M: it may open
                # a gap at once, and it may end in any state.
                best = max(best, alignment_score(sa, sb, s, params, affine))
    return best


# ---------------------------------------------------------------------------
# Results of the module's calls.

def grad_vector(grad):
    """An AlignParams gradient as one float64 array: the matrix entries in
    row-major order, then gap_open_a, gap_extend_a, gap_open_b, gap_extend_b."""
    d = grad.to_dict()
    return np.concatenate([np.asarray(d["matrix"]).ravel(),
                           [d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"], d["gap_extend_b"]]])


def outcome(call):
    """What call() returns, or the message of the ValueError it raises."""
    try:
        return call()
    except ValueError as e:
        return str(e)


def exact_soft_score(a, b, params, T, affine, local, prec=50):
    """T log Z(params/T) of a small pair by a forward pass in decimal
    arithmetic of `prec` digits: every weight exp(s/T) and sum kept far beyond
    a double's precision and range, so that a factor below the double range
    weighs what it should. The recurrences are the module's: a gap step
    after a step of the other kind opens a new run, and in local mode every
    cell starts and ends paths (with weight 1) and no gap step ends in row 0
    or column 0."""
    import decimal

    d = params.to_dict()
    alphabet = d["alphabet"]
    ca, cb = [alphabet.index(c) for c in a], [alphabet.index(c) for c in b]
    m, n = len(ca), len(cb)
    with decimal.localcontext() as ctx:
        ctx.prec = prec
        D = decimal.Decimal
        t = D(T)

        def w(cost):
            # The weight exp(-cost/T) of a step of this cost (inf: forbidden).
            return D(0) if cost == INF else (-(D(cost)) / t).exp()

        sub = [[(D(d["matrix"][x, y]) / t).exp() if d["matrix"][x, y] > -INF else D(0) for y in range(len(alphabet))]
               for x in range(len(alphabet))]
        run = lambda o, e: (w(o + e) if affine else w(e), w(e))
        open_h, ext_h = run(d["gap_open_a"], d["gap_extend_a"])
        open_v, ext_v = run(d["gap_open_b"], d["gap_extend_b"])
        zero = D(0)
        M = [[zero] * (n + 1) for _ in range(m + 1)]
        X = [[zero] * (n + 1) for _ in range(m + 1)]  # last step vertical
        Y = [[zero] * (n + 1) for _ in range(m + 1)]  # last step horizontal
        total = zero
        for i in range(m + 1):
            for j in range(n + 1):
                start = D(1) if local or (i, j) == (0, 0) else zero
                mm = start
                if i and j:
                    mm += sub[ca[i - 1]][cb[j - 1]] * (M[i - 1][j - 1] + X[i - 1][j - 1] + Y[i - 1][j - 1])
                x = y = zero
                if i and (j or not local):
                    x = (M[i - 1][j] + Y[i - 1][j]) * open_v + X[i - 1][j] * ext_v
                if j and (i or not local):
                    y = (M[i][j - 1] + X[i][j - 1]) * open_h + Y[i][j - 1] * ext_h
                M[i][j], X[i][j], Y[i][j] = mm, x, y
                if local:
                    total += mm + x + y
        if not local:
            total = M[m][n] + X[m][n] + Y[m][n]
        return float(t * total.ln()) if total > 0 else -INF
