"""Every script in bench/ starts: its imports resolve and its arguments parse.

The benchmarks run by hand, outside the test command, so a script that no
longer imports (a helper renamed in a module it shares) would otherwise go
unnoticed until someone tries to measure with it."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench"
SCRIPTS = sorted(BENCH.glob("*.py"))

# The peers a benchmark may compare with; none is required by the module.
OPTIONAL_PEERS = {"parasail", "pyopal", "Bio", "jax", "jaxlib"}


def test_the_bench_folder_is_found():
    assert len(SCRIPTS) >= 10, BENCH


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: p.name)
def test_bench_script_starts(script):
    out = subprocess.run([sys.executable, str(script), "--help"], capture_output=True, text=True,
                         timeout=120, cwd=BENCH)
    if out.returncode != 0:
        missing = re.search(r"ModuleNotFoundError: No module named '([^'.]+)", out.stderr)
        if missing and missing.group(1) in OPTIONAL_PEERS:
            pytest.skip(f"{script.name} imports the optional peer {missing.group(1)}, "
                        "which is not installed")
    assert out.returncode == 0, out.stderr



@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: p.name)
def test_bench_help_shows_the_defaults(script):
    text = script.read_text()
    if "= argument_parser(" not in text:  # bench_common defines it, others call it
        pytest.skip(f"{script.name} takes no options")
    out = subprocess.run([sys.executable, str(script), "--help"], capture_output=True, text=True,
                         timeout=120, cwd=BENCH)
    if out.returncode != 0:
        pytest.skip(f"{script.name} does not start here (see test_bench_script_starts)")
    assert "(default:" in out.stdout, out.stdout


@pytest.mark.parametrize("value, expected", [("3", "3"), ("", None), ("0", None), ("x", None)])
def test_driver_builds_follow_ulmora_jobs(monkeypatch, value, expected):
    sys.path.insert(0, str(BENCH))
    try:
        import bench_common
    finally:
        sys.path.remove(str(BENCH))
    monkeypatch.setenv("ULMORA_JOBS", value)
    # Unset, empty or not a positive count: every CPU, as the test command does.
    assert bench_common.build_jobs() == (expected or str(os.cpu_count() or 1))
