"""What the benchmark scripts share: their argument parser, building a C++
timing driver, random pairs, the driver's input format, timing of parasail's
functions and BLOSUM62."""
import argparse
import copy
import json
import os
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")


class _DefaultsHelpFormatter(argparse.ArgumentDefaultsHelpFormatter):
    """Shows the default of every option, also of those without a help text
    (the stock formatter only extends help texts that exist)."""

    def _format_action(self, action):
        if action.help is None and action.option_strings:
            action = copy.copy(action)
            action.help = "(default: %(default)s)"
        return super()._format_action(action)


def argument_parser(**kwargs):
    """An ArgumentParser whose --help shows each option's default."""
    return argparse.ArgumentParser(formatter_class=_DefaultsHelpFormatter, **kwargs)


def build_jobs():
    """Compile jobs of a driver build: ULMORA_JOBS, as for the test command, else the CPU count."""
    jobs = os.environ.get("ULMORA_JOBS", "")
    return jobs if jobs.isdigit() and int(jobs) > 0 else str(os.cpu_count() or 1)


def build_driver(target):
    """Builds a driver of bench/ with CMake into build/bench; returns its path."""
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    "-DULMORA_BUILD_MODULE=OFF", "-DULMORA_BUILD_BENCH=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", build_jobs(), "--target", target],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, target)


def random_pairs(length, count, alphabet, rng):
    return [("".join(rng.choice(alphabet) for _ in range(length)),
             "".join(rng.choice(alphabet) for _ in range(length))) for _ in range(count)]


def run_driver(cmd, alphabet, matrix, gaps, pairs, repeat):
    """Runs a driver on its stdin format (bench/bench_input.h); returns its JSON lines."""
    lines = [f"{alphabet} {len(alphabet)}"]
    lines += [" ".join(repr(v) for v in row) for row in matrix]
    lines.append(" ".join(repr(g) for g in gaps) + f" {repeat}")
    lines += [f"{a} {b}" for a, b in pairs]
    out = subprocess.run(cmd, input="\n".join(lines) + "\n", capture_output=True, text=True,
                         check=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def time_parasail(fn, pairs, open_, extend, matrix, repeat):
    """Best of `repeat` runs over the pairs: seconds, scores, whether any saturated."""
    best, scores, saturated = float("inf"), None, False
    for _ in range(repeat):
        t0 = time.perf_counter()
        results = [fn(b, a, open_, extend, matrix) for a, b in pairs]
        best = min(best, time.perf_counter() - t0)
        scores = [r.score for r in results]
        saturated = any(r.saturated for r in results)
    return best, scores, saturated


# BLOSUM62 in the order of AMINO.
AMINO = "ARNDCQEGHILKMFPSTWYV"
BLOSUM62_ROWS = """
 4 -1 -2 -2  0 -1 -1  0 -2 -1 -1 -1 -1 -2 -1  1  0 -3 -2  0
-1  5  0 -2 -3  1  0 -2  0 -3 -2  2 -1 -3 -2 -1 -1 -3 -2 -3
-2  0  6  1 -3  0  0  0  1 -3 -3  0 -2 -3 -2  1  0 -4 -2 -3
-2 -2  1  6 -3  0  2 -1 -1 -3 -4 -1 -3 -3 -1  0 -1 -4 -3 -3
 0 -3 -3 -3  9 -3 -4 -3 -3 -1 -1 -3 -1 -2 -3 -1 -1 -2 -2 -1
-1  1  0  0 -3  5  2 -2  0 -3 -2  1  0 -3 -1  0 -1 -2 -1 -2
-1  0  0  2 -4  2  5 -2  0 -3 -3  1 -2 -3 -1  0 -1 -3 -2 -2
 0 -2  0 -1 -3 -2 -2  6 -2 -4 -4 -2 -3 -3 -2  0 -2 -2 -3 -3
-2  0  1 -1 -3  0  0 -2  8 -3 -3 -1 -2 -1 -2 -1 -2 -2  2 -3
-1 -3 -3 -3 -1 -3 -3 -4 -3  4  2 -3  1  0 -3 -2 -1 -3 -1  3
-1 -2 -3 -4 -1 -2 -3 -4 -3  2  4 -2  2  0 -3 -2 -1 -2 -1  1
-1  2  0 -1 -3  1  1 -2 -1 -3 -2  5 -1 -3 -1  0 -1 -3 -2 -2
-1 -1 -2 -3 -1  0 -2 -3 -2  1  2 -1  5  0 -2 -1 -1 -1 -1  1
-2 -3 -3 -3 -2 -3 -3 -3 -1  0  0 -3  0  6 -4 -2 -2  1  3 -1
-1 -2 -2 -1 -3 -1 -1 -2 -2 -3 -3 -1 -2 -4  7 -1 -1 -4 -3 -2
 1 -1  1  0 -1  0  0  0 -1 -2 -2  0 -1 -2 -1  4  1 -3 -2 -2
 0 -1  0 -1 -1 -1 -1 -2 -2 -1 -1 -1 -1 -2 -1  1  5 -2 -2  0
-3 -3 -4 -4 -2 -2 -3 -2 -2 -3 -2 -3 -1  1 -4 -3 -2 11  2 -3
-2 -2 -2 -3 -2 -1 -2 -3  2 -1 -1 -2 -1  3 -3 -2 -2  2  7 -1
 0 -3 -3 -3 -1 -2 -2 -3 -3  3  1 -2  1 -1 -2 -2  0 -3 -1  4
"""


def blosum62_rows():
    """BLOSUM62 as a list of integer rows, in the order of AMINO."""
    return [[int(x) for x in line.split()] for line in BLOSUM62_ROWS.strip().splitlines()]
