"""Cell rates of the gradient functions against the score functions on the
same pairs, and peak memory of long pairs by route.

    python bench/bench_grads.py [--length 1000] [--pairs 4] [--long 20000] [--soft-long 5000]

Rates: score, hard gradient, soft gradient "scaled" and "log" (global and
local affine, double and float). Memory: the call's own peak, in a fresh
process that makes one long pair, resets its resident high-water mark
(/proc/self/clear_refs) and then aligns the pair: the high-water mark after
the call less the resident size before it. nw_affine_grad_double
(Hirschberg route) against sw_affine_grad_double (pointer route) on the same
pair, and one soft pair.
"""
import subprocess
import sys
import textwrap
import time

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from bench_common import argument_parser  # noqa: E402
from bench_scores import make_pairs  # noqa: E402

import numpy as np  # noqa: E402

import ulmora_ext as u  # noqa: E402


def params():
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    return u.AlignParams(u.SubstMatrix(m, "ACGT"), 3.0, 1.0, 3.0, 1.0)


def rate(fn, pairs):
    cells = sum(len(a) * len(b) for a, b in pairs)
    t0 = time.perf_counter()
    for a, b in pairs:
        fn(a, b)
    return cells / (time.perf_counter() - t0) / 1e9


# The peak of the process since its start (ru_maxrss) would hide every call
# whose peak stays below the import's: the high-water mark is reset first.
PEAK = """
import random, numpy as np, ulmora_ext as u
def status_kib(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))
m = np.full((4, 4), -1.0); np.fill_diagonal(m, 2.0)
p = u.AlignParams(u.SubstMatrix(m, "ACGT"), 3.0, 1.0, 3.0, 1.0)
rng = random.Random(1)
a = "".join(rng.choice("ACGT") for _ in range({n}))
b = "".join(rng.choice("ACGT") for _ in range({n}))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status_kib("VmRSS")
{call}
print(status_kib("VmHWM") - base)
"""


def peak_mib(n, call):
    code = textwrap.dedent(PEAK.format(n=n, call=call))
    t0 = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(out.stdout.strip()) / 1024.0, time.perf_counter() - t0


def main():
    ap = argument_parser()
    ap.add_argument("--length", type=int, default=1000)
    ap.add_argument("--pairs", type=int, default=4)
    ap.add_argument("--long", type=int, default=20000)
    ap.add_argument("--soft-long", type=int, default=5000)
    args = ap.parse_args()
    p = params()
    pairs = make_pairs(args.length, args.pairs)
    print(f"{len(pairs)} pairs of about {args.length} x {args.length}; ISA level "
          f"{u.get_isa_level()}; GCUPS")
    print(f"{'function':32s} {'score':>8s} {'hard':>8s} {'soft':>8s} {'soft log':>8s}")
    for prefix in ("nw", "sw"):
        for suffix in ("", "_double"):
            score = getattr(u, f"{prefix}_score_affine{suffix}")
            hard = getattr(u, f"{prefix}_affine_grad{suffix}")
            soft = getattr(u, f"{prefix}_affine_soft_grad{suffix}")
            r = [rate(lambda a, b: score(a, b, p), pairs),
                 rate(lambda a, b: hard(a, b, p), pairs),
                 rate(lambda a, b: soft(a, b, p), pairs),
                 rate(lambda a, b: soft(a, b, p, soft_impl="log"), pairs[:1])]
            print(f"{prefix + '_affine' + suffix:32s} " + " ".join(f"{x:8.3f}" for x in r))

    n = args.long
    print(f"\npeak memory above import, one random pair of {n} x {n} "
          f"({n * n / 1e6:.0f} M cells):")
    for label, call in (("nw_affine_grad_double (Hirschberg)", "u.nw_affine_grad_double(a, b, p)"),
                        ("sw_affine_grad_double (pointers)", "u.sw_affine_grad_double(a, b, p)")):
        mib, secs = peak_mib(n, call)
        print(f"  {label:40s} {mib:10.1f} MiB  ({secs:.1f} s)")
    n = args.soft_long
    mib, secs = peak_mib(n, "u.nw_affine_soft_grad_double(a, b, p)")
    print(f"  {'nw_affine_soft_grad_double ' + str(n) + ' x ' + str(n):40s} {mib:10.1f} MiB  "
          f"({secs:.1f} s)")


if __name__ == "__main__":
    main()
