"""The rules that the README and the docstrings state with an example: each
example computes as stated, on every form that the text says follows it.
The README's code blocks pair up and its Python blocks run, printing and
returning what their comments say; every figure its prose quotes is checked
here (FIGURES below), and a figure added without a check fails the test that
looks for them."""
import ast
import contextlib
import io
import json
import math
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ulmora_ext as u
from doc_texts import LOCAL_RULE

SUFFIXES = ["", "_double"]


def dna_params():
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    return u.AlignParams(m, "ACGT", 3.0, 1.0, 3.0, 1.0)


def gap_bonus(gap_model, scale):
    """A gap in A is a bonus of 1 (affine: open -1, extend 0; linear: extend -1)."""
    m = u.SubstMatrix(scale * np.eye(4), "ACGT")
    if gap_model == "affine":
        return u.AlignParams(m, gap_open_a=-1.0, gap_extend_a=0.0, gap_open_b=3.0, gap_extend_b=1.0)
    return u.AlignParams(m, gap_open_a=0.0, gap_extend_a=-1.0, gap_open_b=0.0, gap_extend_b=1.0)


NAMES = {"affine": ("nw_score_affine", "sw_score_affine", "sw_affine_grad", "sw_affine_soft_grad"),
         "linear": ("nw_score", "sw_score", "sw_grad", "sw_soft_grad")}
# (gap model, matrix scale, global score of "A" against "CA", local score, local
# path or None): "-A" / "CA" is the best global alignment, but no local one
# takes the gap along row 0 before the match.
BONUS_CASES = [
    ("affine", 1.0, 2.0, 1.0, None),  # the README's and the docstrings' example
    ("affine", 5.0, 6.0, 5.0, ("A", "A")),
    ("linear", 5.0, 6.0, 5.0, ("A", "A")),
]


@pytest.mark.parametrize("suffix", SUFFIXES)
@pytest.mark.parametrize("gap_model,scale,global_score,local_score,path", BONUS_CASES)
def test_a_gap_bonus_puts_the_local_score_below_the_global_one(gap_model, scale, global_score,
                                                               local_score, path, suffix):
    p = gap_bonus(gap_model, scale)
    glob, loc, grad, soft = (getattr(u, n + suffix) for n in NAMES[gap_model])
    assert glob("A", "CA", p) == global_score
    assert loc("A", "CA", p) == local_score
    assert grad("A", "CA", p)[0] == local_score
    # At a low temperature the soft score comes near the best local score.
    assert soft("A", "CA", p, temperature=0.01)[0] == pytest.approx(local_score, abs=0.02)
    cls = u.SeqPairBatch if suffix == "" else u.SeqPairBatchDouble
    batch = cls(1, gap_model=gap_model, mode="local", grad_mode="hard")
    batch.add_many(["A"], ["CA"], p)
    batch.score_and_grad(keep_paths=True)
    assert batch.scores().tolist() == [local_score]
    if path is not None:
        assert batch[0].aligned() == path


def test_every_local_docstring_states_the_rule():
    local = [n for n in dir(u) if n.startswith("sw_")]
    assert len(local) == 12
    for name in local:
        assert LOCAL_RULE in getattr(u, name).__doc__, name
    for name in (n for n in dir(u) if n.startswith("nw_")):
        assert LOCAL_RULE not in getattr(u, name).__doc__, name


@pytest.mark.parametrize("name", ["sw_score", "sw_score_affine", "sw_score_double",
                                  "sw_score_affine_double"])
@pytest.mark.parametrize("kernel", u.available_isa_levels())
def test_a_local_band_ends_its_last_row_at_the_guide(name, kernel):
    # The guide GT--- / G-TAA runs along the last row from column 1 to 4; the
    # local band's last row stops at guide_j[m] + band.
    f = getattr(u, name)
    p = dna_params()
    assert list(u.guide_j_from_aligned("GT---", "G-TAA")) == [0, 1, 1]
    around = dict(aligned_a="GT---", aligned_b="G-TAA", kernel=kernel)
    assert f("GT", "GTAA", p, band=0, **around) == 2.0
    assert f("GT", "GTAA", p, kernel=kernel) == 4.0
    # The remedy: a band of the run's length n - guide_j[m] (3); here 1 already reaches GT / GT.
    for band in (1, 3):
        assert f("GT", "GTAA", p, band=band, **around) == 4.0
    # Global mode runs the last row to n: its banded score is the full DP's.
    glob = getattr(u, name.replace("sw_", "nw_"))
    assert glob("GT", "GTAA", p, band=0, **around) == glob("GT", "GTAA", p, kernel=kernel)


def test_a_score_only_batch_with_kept_paths_scores_by_its_traceback():
    rows = [[1.1, -4.1, -0.1, -2.7], [0.30000000000000004, 6.3, 1.3, -0.8],
            [0.18351910656043102, -0.7, 1.1, -2.8], [1.3, 0.1, -1.9, 4.1]]
    p = u.AlignParams(np.array(rows), "ACGT", 0.3, 0.7961728762978402, 0.1, 0.3)
    a = "A" * 513
    b = "A" * 84 + "T" + "A" * 428

    def batch_score(keep_paths, **settings):
        bt = u.SeqPairBatch(1, gap_model="affine", mode="global", grad_mode="none", **settings)
        bt.add_many([a], [b], p)
        bt.score_and_grad(keep_paths=keep_paths)
        return bt.scores()[0]

    full = u.nw_score_affine(a, b, p)
    assert full == 561.7047729492188
    assert batch_score(False) == full
    streamer = u.SeqPairBatch(1, gap_model="affine", mode="global", grad_mode="none")
    assert streamer.align([a], [b], p).scores[0] == full
    # Above hb_cutoff the kept paths come from the float Hirschberg route.
    assert batch_score(True) == 561.7047119140625
    sp = u.SeqPair(a, b, p, grad_mode="none")
    sp.align_full()
    assert sp.traceback == "hirschberg_pmax" and sp.score == 561.7047119140625
    # Pointers keep the score function's bits together with the paths.
    assert batch_score(True, traceback="pointers") == full


README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def fenced_blocks(text):
    """The README's code blocks as (language, first line, lines); every fence
    line must be a fence alone ("```" or "```lang"), and every block must close."""
    blocks, open_at, lang, body = [], None, None, []
    for number, line in enumerate(text.splitlines(), 1):
        s = line.strip()
        if not s.startswith("```"):
            if open_at is not None:
                body.append(line)
            continue
        if open_at is None:
            assert re.fullmatch(r"```[A-Za-z0-9_+-]*", s), f"line {number}: an opening fence with text: {s!r}"
            open_at, lang, body = number, s[3:], []
        else:
            assert s == "```", f"line {number}: a closing fence must stand alone, got {s!r} (opened at {open_at})"
            blocks.append((lang, open_at, body))
            open_at = None
    assert open_at is None, f"line {open_at}: a code block that never closes"
    return blocks


def test_the_readme_fences_pair_up():
    blocks = fenced_blocks(README.read_text(encoding="utf-8"))
    assert blocks and all(lang in ("sh", "python") for lang, _, _ in blocks), blocks
    # No heading hides inside a block: a fence that closes nothing swallows them.
    for _, line, body in blocks:
        assert not any(b.startswith("## ") for b in body), f"block at line {line} holds a heading"


@pytest.mark.parametrize("text,problem", [
    ("```sh\nls\n``` trailing words\n", "closing fence must stand alone"),
    ("```sh\nls\n", "never closes"),
    ("```sh extra\nls\n```\n", "opening fence with text"),
])
def test_the_fence_check_finds_a_broken_fence(text, problem):
    with pytest.raises(AssertionError, match=problem):
        fenced_blocks(text)


# --------------------------------------------------------------------------
# The README's Python blocks run as written, in order, in one namespace


def expected_results(lines):
    """Per line number (1-based in the block): the literal its comment gives,
    and the output lines that comment-only lines after a print give."""
    literals, printed = {}, {}
    for k, line in enumerate(lines, 1):
        code, sep, comment = line.partition("  # ")
        if sep and code.strip() and not code.lstrip().startswith("#"):
            try:
                literals[k] = ast.literal_eval(comment.strip())
            except (ValueError, SyntaxError):
                pass
        if line.startswith("print("):
            out = []
            for after in lines[k:]:
                if not after.startswith("# "):
                    break
                out.append(after[2:])
            printed[k] = out
    return literals, printed


def test_the_readme_python_blocks_run_and_give_what_their_comments_say():
    blocks = [(line, body) for lang, line, body in fenced_blocks(README.read_text(encoding="utf-8"))
              if lang == "python"]
    assert len(blocks) >= 3
    namespace, checked = {}, 0
    try:
        for first, body in blocks:
            literals, printed = expected_results(body)
            tree = ast.parse("\n".join(body))
            for stmt in tree.body:
                code = compile(ast.Module([stmt], []), f"README.md:{first + stmt.lineno}", "exec")
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    if isinstance(stmt, ast.Expr):
                        value = eval(compile(ast.Expression(stmt.value), "README.md", "eval"), namespace)
                    else:
                        exec(code, namespace)
                want = literals.get(stmt.end_lineno)
                if isinstance(stmt, ast.Expr) and want is not None:
                    got = value.tolist() if hasattr(value, "tolist") else value
                    assert got == want, (first + stmt.lineno, got, want)
                    checked += 1
                if stmt.lineno in printed:
                    assert out.getvalue().splitlines() == printed[stmt.lineno], first + stmt.lineno
                    checked += 1
    finally:
        u.set_isa_level("auto")
    assert checked >= 3  # the encoded letters, a guide, a printed alignment


# --------------------------------------------------------------------------
# The figures the README's prose quotes


def usage_params():
    """The parameters `params` is first built with in the README's Usage."""
    return dna_params()


def check_hirschberg_float_score():
    m = np.full((4, 4), -0.7)
    np.fill_diagonal(m, 1.1)
    p = u.AlignParams(u.SubstMatrix(m, "ACGT"), gap_open_a=0.3, gap_extend_a=0.1, gap_open_b=0.3,
                      gap_extend_b=0.1)
    a, b = "ACGT" * 150, "ACGTT" * 120
    assert len(a) == len(b) == 600
    full = 507.0022888183594
    for level in u.available_isa_levels():
        assert u.nw_affine_grad(a, b, p, kernel=level)[0] == 507.0020446777344
        assert u.nw_score_affine(a, b, p, kernel=level) == full
    # Pointers keep the score function's bits; the exact carry of double agrees with it.
    assert u.SeqPair(a, b, p, traceback="pointers").score_and_grad()[0] == full
    assert u.nw_affine_grad_double(a, b, p)[0] == u.nw_score_affine_double(a, b, p)


def check_own_guide_band():
    for cls in (u.SeqPairBatch, u.SeqPairBatchDouble):
        batch = cls(1, gap_model="affine", mode="global", grad_mode="hard")
        batch.add_many(["AC"], ["ACGGG"], usage_params())
        assert batch.score_and_grad(keep_paths=True) == -2.0
        assert batch[0].aligned() == ("AC---", "ACGGG")
        assert batch.banded_grad(1) == -5.0
        grad = u.nw_affine_grad if cls is u.SeqPairBatch else u.nw_affine_grad_double
        assert grad("AC", "ACGGG", usage_params(), band=1, aligned_a="AC---", aligned_b="ACGGG")[0] == -2.0


BANDED_PEAK = textwrap.dedent("""
    import json, random, sys
    import numpy as np
    import ulmora_ext as u

    def kib(field):
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith(field + ":"))

    band, n = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(7)
    a = "".join(rng.choice("ACGT") for _ in range(n))
    b = "".join(rng.choice("ACGT") if rng.random() < 0.05 else c for c in a)
    m = np.full((4, 4), -1.0); np.fill_diagonal(m, 2.0)
    p = u.AlignParams(u.SubstMatrix(m, "ACGT"), 3.0, 1.0, 3.0, 1.0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = kib("VmRSS")
    u.nw_score_affine_double(a, b, p, band=band)
    print(json.dumps((kib("VmHWM") - before) / 1024))
""")


def banded_peak_mib(band, n):
    out = subprocess.run([sys.executable, "-c", BANDED_PEAK, str(band), str(n)], capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def check_banded_memory():
    # Each call's own peak, in a fresh interpreter: about the quoted figure.
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer's redzones and quarantine add to every peak")
    assert banded_peak_mib(16, 20000) == pytest.approx(17, rel=0.15)
    assert banded_peak_mib(8, 100000) == pytest.approx(50, rel=0.15)


SOFT_PEAK = textwrap.dedent("""
    import json, random, sys
    import numpy as np
    import ulmora_ext as u

    def kib(field):
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith(field + ":"))

    func, m, n, band, impl = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    temperature = float(sys.argv[6])
    rng = random.Random(7)
    a = "".join(rng.choice("ACGT") for _ in range(m))
    if m == n:
        b = "".join(rng.choice("ACGT") if rng.random() < 0.05 else c for c in a)
    else:
        b = "".join(rng.choice("ACGT") for _ in range(n))
    mat = np.full((4, 4), -1.0); np.fill_diagonal(mat, 2.0)
    p = u.AlignParams(u.SubstMatrix(mat, "ACGT"), 3.0, 1.0, 3.0, 1.0)
    kw = {"band": band} if band >= 0 else {}
    if "soft" in func:
        kw["soft_impl"] = impl
        kw["temperature"] = temperature
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = kib("VmRSS")
    try:
        getattr(u, func)(a, b, p, **kw)
    except ValueError as e:
        # The scaled pass refuses a pair's range after it ran.
        assert impl == "scaled" and "dynamic range" in str(e), e
    print(json.dumps((kib("VmHWM") - before) / 1024))
""")

# The soft routes' peaks the README quotes: MiB, function, m, n, band (-1:
# none), soft_impl, temperature.
SOFT_PEAKS = [
    (93, "nw_affine_soft_grad_double", 5000, 5000, -1, "scaled", 1.0),
    (1146, "nw_affine_soft_grad_double", 5000, 5000, -1, "log", 1.0),
    (17, "nw_affine_soft_grad_double", 20000, 20000, 16, "scaled", 1.0),
    (84, "nw_affine_soft_grad_double", 100000, 100000, 16, "scaled", 1.0),
    (87, "nw_affine_grad_double", 100000, 100000, 16, "scaled", 1.0),
    (94, "nw_affine_soft_grad_double", 200000, 200000, 8, "scaled", 1.0),
    (32, "nw_affine_soft_grad_double", 20000, 20000, 16, "log", 1.0),
    (159, "nw_affine_soft_grad_double", 100000, 100000, 16, "log", 1.0),
    (475, "sw_affine_soft_grad_double", 64, 8388608, 3, "log", 1.0),
    (241, "sw_affine_soft_grad_double", 64, 8388608, 3, "scaled", 0.02),
    (241, "sw_affine_soft_grad_double", 64, 8388608, 3, "scaled", 1.0),
    # Linear gaps: the log pass keeps the forward table alone.
    (69, "nw_soft_grad_double", 3000, 3000, -1, "log", 1.0),
    (76, "nw_soft_grad_double", 2 ** 18, 2 ** 18, 16, "log", 1.0),
]


def check_soft_route_memory():
    # Each call's own peak, in a fresh interpreter: about the quoted figure.
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer's redzones and quarantine add to every peak")
    for mib, func, m, n, band, impl, t in SOFT_PEAKS:
        out = subprocess.run([sys.executable, "-c", SOFT_PEAK, func, str(m), str(n), str(band), impl, str(t)],
                             capture_output=True, text=True, timeout=300)
        assert out.returncode == 0, out.stderr
        assert json.loads(out.stdout) == pytest.approx(mib, rel=0.15), (func, m, n, band, impl, t)


def check_route_estimates():
    # The bounds are those the C++ estimate tests hold every route to; the
    # peaks are each call's own, in a fresh interpreter.
    text = (README.parent / "tests" / "cpp" / "test_route_memory.cpp").read_text()
    assert "constexpr double kMargin = 16.0 * 1024 * 1024;" in text
    assert "constexpr double kSoftMargin = 24.0 * 1024 * 1024;" in text
    soft_text = (README.parent / "tests" / "cpp" / "test_soft_memory.cpp").read_text()
    assert "constexpr double kMargin = 24.0 * 1024 * 1024;" in soft_text
    assert "EXPECT_LE(estimate, 1.25 * peak + kMargin)" in text
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer's redzones and quarantine add to every peak")
    for mib, func in ((221, "nw_affine_grad_double"), (139, "nw_score_affine_double")):
        out = subprocess.run([sys.executable, "-c", SOFT_PEAK, func, "8", "2000000", "-1", "scaled", "1.0"],
                             capture_output=True, text=True, timeout=300)
        assert out.returncode == 0, out.stderr
        assert json.loads(out.stdout) == pytest.approx(mib, rel=0.15), func


PHYSICAL = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def check_longest_banded_need():
    if PHYSICAL >= 64 * 2 ** 30:
        pytest.skip("this machine could hold the 61 GiB the figure is about")
    with pytest.raises(MemoryError) as info:
        u.nw_score_affine_double("A" * (2 ** 30 - 1), "A", usage_params(), band=1)
    need = float(re.search(r"needs about ([\d.]+) GiB", str(info.value)).group(1))
    assert need == pytest.approx(61, abs=0.5)
    with pytest.raises(ValueError, match="too long|2\\^30|longer"):
        u.nw_score_affine_double("A" * 2 ** 30, "A", usage_params())


def check_band_offer():
    # A 300,000 x 300,000 global affine soft pair in double is refused for
    # its whole tables and offered the widest band within half the machine:
    # band 871, about 11.8 GiB, on a machine of 23.5 GiB.
    a, b = "A" * 300000, "AC" * 150000
    with pytest.raises(MemoryError) as info:
        u.nw_affine_soft_grad_double(a, b, usage_params())
    message = str(info.value)
    physical = re.search(r"more than this machine's physical memory \(([\d.]+) GiB\)", message).group(1)
    band, need = re.search(r"a band of at most (\d+) \(band=\1 of this function: about ([\d.]+) GiB\)",
                           message).groups()
    assert (float(need) - 0.05) * 2 ** 30 <= PHYSICAL / 2
    if physical != "23.5":
        pytest.skip(f"the figure is about a machine of 23.5 GiB; this one has {physical} GiB")
    # One band column of this pair is about 14 MiB: the machines that print
    # 23.5 GiB differ by a few columns.
    assert abs(int(band) - 871) <= 4 and float(need) == pytest.approx(11.8, abs=0.1), message


def check_parameter_limits():
    m = np.full((4, 4), -1.0)
    for suffix, limit, figure in (("", 3.96e28, "3.9614078895948927e+28"), ("_double", 2.09e298,
                                                                             "2.0927902484106781e+298")):
        score = getattr(u, "nw_score" + suffix)
        ok = u.AlignParams(u.SubstMatrix(m, "ACGT"), 0.0, limit * 0.999, 0.0, 1.0)
        assert math.isfinite(score("A", "A", ok))
        bad = u.AlignParams(u.SubstMatrix(m, "ACGT"), 0.0, limit * 1.002, 0.0, 1.0)
        with pytest.raises(ValueError, match=re.escape(figure)):
            score("A", "A", bad)


def check_soft_score_overflow():
    with pytest.raises(ValueError, match=r"at soft temperature 1e\+308: log Z is 8\.87947,"):
        u.nw_affine_soft_grad("GATTACA", "GATCA", usage_params(), temperature=1e308)
    score, _ = u.nw_affine_soft_grad("GATTACA", "GATCA", usage_params(), temperature=1e307)
    assert f"{score:.3e}" == "8.879e+307"


def check_labels_without_intercept():
    b = u.SeqPairBatchDouble(1, gap_model="affine", mode="global", grad_mode="hard")
    b.add_many(["ACGT", "AC", "GGT"], ["ACGT", "AG", "GT"], usage_params())
    b.score_and_grad()
    with pytest.raises(RuntimeError, match=re.escape(
            "ulmora.logistic.fit_alpha: could not bracket the root: the labels average 1.0033, "
            "outside (0, 1), so no finite intercept fits them")):
        u.logistic.step(b, np.array([1.0, 1.0, 1.01]), 0.0)


def check_intercepts_of_huge_scores():
    m = np.full((4, 4), -2e298)
    np.fill_diagonal(m, 2e298)
    b = u.SeqPairBatchDouble(1, gap_model="affine", mode="global", grad_mode="hard")
    b.add_many(["A", "C", "G"], ["A", "C", "T"], u.AlignParams(u.SubstMatrix(m, "ACGT"), 0.0, 2e298, 0.0, 2e298))
    b.score_and_grad()
    assert b.scores().tolist() == [2e298, 2e298, -2e298]
    labels = np.array([1.0, 0.0, 0.0])  # the root: -2e298, where 1 - 2 expit(alpha + 2e298) = 0
    for alpha0 in (0.0, 1e300, -1.7e308):
        assert u.logistic.step(b, labels, alpha0).alpha == pytest.approx(-2e298, rel=1e-12)
    with pytest.raises(RuntimeError, match="^" + re.escape(
            "ulmora.logistic.fit_alpha: could not bracket the root: it lies below alpha = "
            "-5.6295e+14, where the search ended after maxiter = 50 evaluations") + "$"):
        u.logistic.fit_alpha(np.array([1e30, 1e30, -1e30]), labels, 0.0, maxiter=50)


def check_soft_agreement():
    # The levels agree to 1e-9 relative; the interpair lanes with the per-pair pass to 1e-12.
    rng = np.random.default_rng(5)
    a = ["".join(rng.choice(list("ACGT"), size=int(k))) for k in rng.integers(5, 30, size=12)]
    b = ["".join(rng.choice(list("ACGT"), size=int(k))) for k in rng.integers(5, 30, size=12)]
    p = usage_params()
    want = [u.nw_affine_soft_grad_double(x, y, p, kernel="scalar_fallback")[0] for x, y in zip(a, b)]
    for level in u.available_isa_levels():
        got = [u.nw_affine_soft_grad_double(x, y, p, kernel=level)[0] for x, y in zip(a, b)]
        assert got == pytest.approx(want, rel=1e-9)
    scores = {}
    for fill in ("interpair", "striped"):
        bt = u.SeqPairBatchDouble(1, gap_model="affine", mode="global", grad_mode="soft")
        bt.fill = fill
        bt.add_many(a, b, p)
        bt.score_and_grad()
        scores[fill] = bt.scores()
    assert scores["interpair"] == pytest.approx(scores["striped"], rel=1e-12)


def check_lane_sizes():
    # Only a C++ test reaches the plan at a level this CPU may not run.
    text = (README.parent / "tests" / "cpp" / "test_inter_plan.cpp").read_text()
    test = text[text.index("TEST(InterPlanCache, TheLaneSizesTheReadmeQuotesAtAvx512)"):]
    assert "Case{GradMode::Hard, 81}, Case{GradMode::Soft, 39}" in test.split("\nTEST(")[0]


def check_query_column_budget():
    # The plan's rule, at lane counts this CPU may not run: a C++ test.
    text = (README.parent / "tests" / "cpp" / "test_inter_plan.cpp").read_text()
    test = text[text.index("TEST(InterPlanBuild, TheQueryLengthTheReadmeQuotesAtAvx512)"):].split("\nTEST(")[0]
    for line in ("EXPECT_EQ(kQueryColumnBudget, std::uint64_t{2} << 20);",
                 "EXPECT_TRUE(query_columns_fit(32, 16, 16383));", "EXPECT_FALSE(query_columns_fit(32, 16, 16384));"):
        assert line in test, line


def check_lane_profile_budget():
    # The rule holds at the levels that gather, which this CPU may not run: a C++ test.
    text = (README.parent / "tests" / "cpp" / "test_lane_profile.cpp").read_text()
    test = text[text.index("TEST(LaneProfile, LevelsThatGatherKeepAProfileOnlyWhereItPays)"):].split("\nTEST(")[0]
    for line in ("EXPECT_EQ(profile_base::kLaneProfileBudget, std::uint64_t{4} << 20);",
                 "EXPECT_EQ(profile_base::kLaneProfileReads, std::uint64_t{2});"):
        assert line in test, line


# Each check -> the figures of its example, as the prose prints them.
FIGURES_OF = {
    check_hirschberg_float_score: ("507.0020446777344", "507.0022888183594", "1.1", "-0.7", "0.3", "0.1"),
    check_own_guide_band: ("-2.0", "-5.0"),
    check_banded_memory: ("17 MiB", "50 MiB", "20,000 x 20,000", "100,000 x 100,000"),
    check_longest_banded_need: ("61 GiB",),
    check_band_offer: ("300,000 x 300,000", "23.5", "11.8"),
    check_route_estimates: ("1.25", "16 MiB", "24 MiB", "8 x 2,000,000", "221 MiB", "139 MiB"),
    check_soft_route_memory: ("93 MiB", "1,146", "17 MiB", "84 MiB", "87 MiB", "94 MiB", "32 MiB", "159 MiB",
                              "475 MiB", "241 MiB", "0.02", "5,000 x 5,000", "200,000 x 200,000", "64 x 8,388,608",
                              "69 MiB", "76 MiB", "3,000 x 3,000"),
    check_parameter_limits: ("3.96e28", "2.09e298"),
    check_soft_score_overflow: ("1e308", "8.87947", "1e307", "8.879e+307"),
    check_labels_without_intercept: ("1.0033", "1.01"),
    check_intercepts_of_huge_scores: ("2e298", "-5.6295e+14", "1e30"),
    check_soft_agreement: ("1e-9", "1e-12"),
    check_lane_sizes: ("81 x 81", "39 x 39"),
    check_query_column_budget: ("2 MiB", "16,383"),
    check_lane_profile_budget: ("4 MiB",),
    # Held by the tests of the examples above ("A" / "CA", "GT" / "GTAA", the
    # 513-letter pair), which run on their own.
    test_a_gap_bonus_puts_the_local_score_below_the_global_one: ("1.0", "5.0", "6.0"),
    test_a_local_band_ends_its_last_row_at_the_guide: ("2.0", "4.0"),
    test_a_score_only_batch_with_kept_paths_scores_by_its_traceback: ("561.7047119140625",
                                                                      "561.7047729492188"),
}
FIGURES = {figure: check for check, figures in FIGURES_OF.items() for figure in figures}
# Numbers of the prose that are no result of the module: the Python version,
# build and test times and the build tools' versions, measured by hand, the
# temperatures the benchmarks run at, and the timings of soft_guide
# "posterior" against "eager" (with the pair length they were taken at).
NOT_RESULTS = {"3.9", "1.5", "7.5", "2.5", "0.01", "0.65", "1.03", "0.84", "1.39", "1,000"}
# The section on the scaled soft pass's range states the limits of that pass
# (2^-45, 709, 2^1022, ...), which the soft-range tests hold.
OWN_SECTION = "## Soft gradients and the range of the scaled pass"
INT = r"\d{1,3}(?:,\d{3})+|\d+"
FIGURE = re.compile(rf"(?<![\w.^,])(?:(?:{INT}) x (?:{INT})|\d+ [KMG]iB|-?\d{{1,3}}(?:,\d{{3}})+|"
                    r"-?\d+\.\d+(?:e[-+]?\d+)?|\d+e[-+]?\d+)(?!\w|[.,]\d)")


def prose_figures():
    """The figures of the README outside its code blocks, inline code, the
    section named above and the benchmark list (whose peers are named, not
    measured here)."""
    text = README.read_text(encoding="utf-8")
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    start = text.index(OWN_SECTION)
    text = text[:start] + text[text.index("\n## ", start + 1):]
    text = re.sub(r"`[^`]*`", "", text)
    return set(FIGURE.findall(text))


def test_every_figure_of_the_readme_has_a_check():
    figures = prose_figures()
    assert {"17 MiB", "1.0033", "-5.0"} <= figures  # the scan sees them
    unchecked = figures - set(FIGURES) - NOT_RESULTS
    assert not unchecked, f"figures the README quotes without a check: {sorted(unchecked)}"
    # Neither list holds a figure the README no longer quotes.
    assert set(FIGURES) | NOT_RESULTS <= figures, sorted((set(FIGURES) | NOT_RESULTS) - figures)


FIGURE_CHECKS = {f.__name__: f for f in FIGURES.values() if f.__name__.startswith("check_")}


@pytest.mark.parametrize("name", sorted(FIGURE_CHECKS))
def test_the_readme_figures_hold(name):
    FIGURE_CHECKS[name]()
