"""The test scripts' GoogleTest step, on a machine faked around them: dpkg,
id, apt-get and every build tool are stand-ins that record their calls, so
the order of the steps shows without building anything.

Without root and without the package, the scripts stop at once (before pip
or CMake run) naming the package and the command that installs it; as root
they install it (CI's case); with the package there they touch nothing."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPTS = ["tools/run_tests.sh", "tools/run_sanitized.sh"]
# The tools the scripts call, each faked to log its name and arguments and succeed.
BUILD_TOOLS = ["python3", "pip", "cmake", "ctest", "gcc"]
HINT = "sudo apt-get install libgtest-dev"


def fake_machine(tmp_path, uid, have_gtest):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "calls.log"

    def tool(name, body):
        path = bin_dir / name
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(0o755)

    record = f'echo "$(basename "$0") $*" >> "{log}"'
    for name in BUILD_TOOLS + ["apt-get"]:
        tool(name, record + "\nexit 0")
    tool("dpkg", record + f"\nexit {0 if have_gtest else 1}")
    tool("id", f'if [ "$1" = "-u" ]; then echo {uid}; else exec /usr/bin/id "$@"; fi')
    env = {k: v for k, v in os.environ.items() if k not in ("ULMORA_JOBS",)}
    env["PATH"] = f"{bin_dir}:/usr/bin:/bin"
    return env, log


def calls(log):
    return log.read_text().splitlines() if log.exists() else []


@pytest.mark.parametrize("script", SCRIPTS)
def test_without_root_a_missing_gtest_stops_the_run_before_any_build(tmp_path, script):
    env, log = fake_machine(tmp_path, uid=1000, have_gtest=False)
    out = subprocess.run(["/bin/bash", str(ROOT / script)], capture_output=True, text=True,
                         env=env, timeout=60)
    assert out.returncode == 1, (out.stdout, out.stderr)
    assert "libgtest-dev" in out.stderr and HINT in out.stderr, out.stderr
    assert "needs root" in out.stderr, out.stderr
    # dpkg was asked, and nothing else ran: no install, no apt-get, no build.
    assert calls(log) == ["dpkg -s libgtest-dev"], calls(log)


def run_ensure(env):
    return subprocess.run(["/bin/bash", "-c", "set -euo pipefail; source tools/ensure_gtest.sh; echo after"],
                          capture_output=True, text=True, env=env, cwd=ROOT, timeout=60)


def test_as_root_a_missing_gtest_is_installed(tmp_path):
    env, log = fake_machine(tmp_path, uid=0, have_gtest=False)
    out = run_ensure(env)
    assert out.returncode == 0 and out.stdout == "after\n", (out.stdout, out.stderr)
    assert calls(log) == ["dpkg -s libgtest-dev", "apt-get update -qq",
                          "apt-get install -y -qq libgtest-dev"], calls(log)


@pytest.mark.parametrize("uid", [0, 1000])
def test_an_installed_gtest_needs_nothing(tmp_path, uid):
    env, log = fake_machine(tmp_path, uid=uid, have_gtest=True)
    out = run_ensure(env)
    assert out.returncode == 0 and out.stdout == "after\n" and out.stderr == "", (out.stdout, out.stderr)
    assert calls(log) == ["dpkg -s libgtest-dev"], calls(log)


def test_the_readme_gives_the_install_command():
    assert HINT in (ROOT / "README.md").read_text(encoding="utf-8")
