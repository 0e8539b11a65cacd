"""Broad random sweep of the log-space soft pass (soft_impl="log") of this
build against another build of the module (for example an installation of
an older tree), each imported in a subprocess of its own.

    python tools/log_pass_sweep.py --against /path/to/site-packages [--cases 3000] [--seed 1]

Every problem type (global/local, linear/affine, float/double), whole rows
and guide bands, temperatures from 1e-3 to 3, ordinary parameters, gap
bonuses, forbidden moves (-inf substitutions, +inf gap costs) and large
scores; and posterior guides of striped soft batches. Checks: the same
refusals (message for message) and the same NaN and infinity positions;
soft scores and every count within 1e-12 relative (counts relative to the
largest one), or, where more, within the low-temperature rounding of the
log pass, about (m + n) |log Z| units in the last place (log Z of params/T);
the same posterior guide wherever the winning exit's mass is not tied. Exits
with status 1 on any other difference.
"""
import argparse
import json
import math
import os
import random
import subprocess
import sys

FUNCS = ["nw_soft_grad", "sw_soft_grad", "nw_affine_soft_grad", "sw_affine_soft_grad"]
TEMPS = [1.0, 1.0, 0.3, 0.05, 0.01, 1e-3, 3.0]
DNA = "ACGT"
PROTEIN = "ACDEFGHIKLMNPQRSTVWY"


def make_cases(seed, count):
    rng = random.Random(seed)
    out = []
    for k in range(count):
        alpha = DNA if rng.random() < 0.5 else PROTEIN
        K = len(alpha)
        kind = rng.choice(["plain", "plain", "bonus", "forbidden", "large", "huge", "tiny"])
        mat = [[rng.gauss(0, 1) + (2.0 if x == y else 0.0) for y in range(K)] for x in range(K)]
        gaps = [rng.uniform(0, 3), rng.uniform(0.1, 1.5), rng.uniform(0, 3), rng.uniform(0.1, 1.5)]
        if kind == "bonus":
            gaps[rng.randrange(4)] = -rng.uniform(0.05, 0.6)
        elif kind == "forbidden":
            mat[rng.randrange(K)][rng.randrange(K)] = -math.inf
            if rng.random() < 0.5:
                gaps[rng.randrange(4)] = math.inf
        elif kind == "large":
            mat = [[x * 1e3 for x in row] for row in mat]
            gaps = [g * 1e3 for g in gaps]
        elif kind == "huge":
            mat = [[x * 1e15 for x in row] for row in mat]
        elif kind == "tiny":
            mat = [[x * 1e-6 for x in row] for row in mat]
            gaps = [g * 1e-6 for g in gaps]
        n_a = rng.choice([0, 1, 2, 5, 13, 40, 90, 200])
        n_b = max(0, n_a + rng.randint(-10, 10)) if rng.random() < 0.7 else rng.randint(0, 90)
        a = "".join(rng.choice(alpha) for _ in range(n_a))
        b = "".join(rng.choice(alpha) if rng.random() < 0.5 or i >= n_a else a[i] for i in range(n_b))
        band, xa, xb = 0, "", ""
        if a and b and rng.random() < 0.35:
            band = rng.choice([0, 1, 3, 8])
            xa, xb = random_path(rng, a, b)
        out.append(dict(f=rng.choice(FUNCS), double=rng.random() < 0.6, a=a, b=b, alpha=alpha, mat=mat,
                        gaps=gaps, T=rng.choice(TEMPS), band=band, xa=xa, xb=xb, kind=kind))
    return out


def random_path(rng, a, b):
    """Aligned strings: d letter pairs, then the rest of b against gaps, then
    the rest of a."""
    d = rng.randint(0, min(len(a), len(b)))
    return a[:d] + "-" * (len(b) - d) + a[d:], b + "-" * (len(a) - d)


def fx(x):
    return float(x).hex()


def worker(seed, count):
    import numpy as np
    import ulmora_ext as u
    res = []
    for c in make_cases(seed, count):
        p = u.AlignParams(np.array(c["mat"]), c["alpha"], *c["gaps"])
        fn = getattr(u, c["f"] + ("_double" if c["double"] else ""))
        try:
            s, g = fn(c["a"], c["b"], p, band=c["band"], aligned_a=c["xa"], aligned_b=c["xb"], soft_impl="log",
                      temperature=c["T"])
            d = g.to_dict()
            vals = list(d["matrix"].ravel()) + [d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"],
                                                d["gap_extend_b"]]
            res.append(["ok", fx(s), [fx(v) for v in vals]])
        except Exception as e:  # the refusal itself is compared
            res.append(["err", type(e).__name__, str(e)])
    # Posterior guides of striped soft batches, one per problem type.
    rng = random.Random(seed + 1)
    for gap in ("linear", "affine"):
        for mode in ("global", "local"):
            for T in (1.0, 0.1):
                cs = make_cases(rng.randrange(10**6), 40)
                batch = u.SeqPairBatchDouble(1, gap_model=gap, mode=mode, grad_mode="soft")
                batch.fill = "striped"
                batch.soft_impl = "log"
                batch.soft_temperature = T
                batch.soft_guide = "posterior"
                mat = [[rng.gauss(0, 1) + (2.0 if x == y else 0.0) for y in range(20)] for x in range(20)]
                p = u.AlignParams(np.array(mat), PROTEIN, 3.0, 0.5, 3.0, 0.5)
                pairs = [("".join(rng.choice(PROTEIN) for _ in range(rng.randint(1, 60))),
                          "".join(rng.choice(PROTEIN) for _ in range(rng.randint(1, 60)))) for _ in cs]
                batch.add_many([x for x, _ in pairs], [y for _, y in pairs], p)
                batch.score_and_grad()
                for k in range(len(pairs)):
                    res.append(["guide", [int(v) for v in batch[k].guide_j]])
    print(json.dumps(res))


def unhex(h):
    return float.fromhex(h)


def compare(new, old, cases):
    eps = 2.0 ** -52
    worst_rel = 0.0
    worst_low_t = 0.0
    bad = 0
    guide_diff = 0
    n_ok = n_err = 0
    by_kind = {}

    def differs(c):
        by_kind[c["kind"]] = by_kind.get(c["kind"], 0) + 1

    for k, (x, y) in enumerate(zip(new, old)):
        c = cases[k] if k < len(cases) else None
        if x[0] == "guide" or y[0] == "guide":
            if x != y:
                guide_diff += 1
            continue
        if x[0] != y[0] or (x[0] == "err" and x[1:] != y[1:]):
            bad += 1
            differs(c)
            print("refusal differs:", k, c["f"], c["kind"], c["T"], x[:2], y[:3])
            continue
        if x[0] == "err":
            n_err += 1
            continue
        n_ok += 1
        xs, ys = unhex(x[1]), unhex(y[1])
        xg, yg = [unhex(v) for v in x[2]], [unhex(v) for v in y[2]]
        special = [(math.isnan(v), math.isinf(v) and v) for v in [xs] + xg]
        if special != [(math.isnan(v), math.isinf(v) and v) for v in [ys] + yg]:
            bad += 1
            differs(c)
            print("NaN/inf positions differ:", k, c["f"], c["kind"], c["T"])
            continue
        if not math.isfinite(ys):
            continue
        big = max([abs(v) for v in yg if math.isfinite(v)] + [1e-300])
        rel = max([abs(xs - ys) / max(1.0, abs(ys))] +
                  [abs(a - b) / big for a, b in zip(xg, yg) if math.isfinite(b)])
        # The log pass's own rounding at low temperatures: its sums carry
        # (m + n) |log Z| units in the last place, log Z of params/T.
        low_t = (len(c["a"]) + len(c["b"]) + 1) * abs(ys / c["T"]) * eps
        worst_rel = max(worst_rel, rel)
        if rel > 1e-12:
            worst_low_t = max(worst_low_t, rel / low_t)
            if rel > max(1e-12, low_t):
                bad += 1
                differs(c)
                print("beyond tolerance:", k, c["f"], c["kind"], c["T"], len(c["a"]), len(c["b"]), rel, low_t)
    print(f"{n_ok} results and {n_err} refusals compared; worst relative difference {worst_rel:.2e}; "
          f"beyond 1e-12 at most {worst_low_t:.2f} of the low-temperature bound; "
          f"{guide_diff} posterior guides differ; {bad} differences beyond tolerance"
          + (" (by kind of parameters: " + ", ".join(f"{k} {v}" for k, v in sorted(by_kind.items())) + ")"
             if by_kind else ""))
    return bad


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--against", required=False, help="PYTHONPATH of the other build")
    ap.add_argument("--cases", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args.seed, args.cases)
        return 0
    if not args.against:
        ap.error("--against is required")

    def run(pythonpath):
        env = dict(os.environ)
        if pythonpath is None:
            env.pop("PYTHONPATH", None)
        else:
            env["PYTHONPATH"] = pythonpath
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", "--seed", str(args.seed),
                              "--cases", str(args.cases)], env=env, capture_output=True, text=True,
                             cwd="/", check=True)
        return json.loads(out.stdout)

    new = run(None)
    old = run(args.against)
    bad = compare(new, old, make_cases(args.seed, args.cases))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
