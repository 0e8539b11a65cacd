"""ISA levels: what the CPU can run, ULMORA_ISA, and set_isa_level.

Expectations are derived from available_isa_levels(), so the tests hold on any
x86-64 CPU, with or without AVX2 or AVX-512.
"""

import os
import subprocess
import sys

import pytest

import ulmora_ext as u

EM_DASH = "\u2014"
SIMD_LEVELS = ["sse2", "avx2", "avx512"]
LEVELS = u.available_isa_levels()
RUNNABLE = LEVELS[1:]
BEST = LEVELS[-1]
# Known level names this CPU cannot run; "neon" never runs on x86.
UNRUNNABLE = [name for name in SIMD_LEVELS if name not in RUNNABLE] + ["neon"]
UNKNOWN = ["bogus", "AVX2", "Auto", " sse2", "sse2 ", "", "scalar", "avx"]


def not_available(name):
    return (
        f'ulmora: backend "{name}" is not available on this CPU {EM_DASH} expected '
        '"scalar_fallback", "auto", or a simd level this CPU runs (see available_isa_levels())'
    )


def unknown_backend(name):
    return (
        f'ulmora: unknown backend "{name}" {EM_DASH} expected "auto", "scalar_fallback", '
        '"sse2", "avx2", "avx512" or "neon"'
    )


def run_child(code, isa=None):
    """Runs `code` in a fresh interpreter (the level is resolved once per
    process) with ULMORA_ISA set to `isa`, or unset for None; returns stdout."""
    env = dict(os.environ)
    env.pop("ULMORA_ISA", None)
    if isa is not None:
        env["ULMORA_ISA"] = isa
    # The same module as this process, whatever the working directory.
    module_dir = os.path.dirname(u.__file__)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    result = subprocess.run(
        [sys.executable, "-c", "import ulmora_ext as u\n" + code],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


@pytest.fixture
def restore_level():
    saved = u.get_isa_level()
    yield
    u.set_isa_level(saved)


# ------------------------------------------------------------ levels


def test_available_levels_are_weakest_first_and_start_with_the_fallback():
    assert LEVELS[0] == "scalar_fallback"
    assert RUNNABLE[0] == "sse2"
    assert RUNNABLE == [name for name in SIMD_LEVELS if name in RUNNABLE]
    assert len(set(LEVELS)) == len(LEVELS)


def test_available_levels_is_a_fresh_list():
    first = u.available_isa_levels()
    first.append("neon")
    assert u.available_isa_levels() == LEVELS


def test_get_isa_level_and_simd_isa_agree(restore_level):
    for name in LEVELS:
        u.set_isa_level(name)
        assert u.get_isa_level() == name
        assert u.simd_isa() == name


# ---------------------------------------------------------- ULMORA_ISA

ENV_CASES = (
    [(None, BEST), ("auto", BEST), ("scalar_fallback", "scalar_fallback")]
    + [(name, name) for name in RUNNABLE]
    + [(name, BEST) for name in UNRUNNABLE]
    + [(name, BEST) for name in UNKNOWN]
)


@pytest.mark.parametrize("value,expected", ENV_CASES, ids=lambda v: repr(v))
def test_environment_forces_the_level_at_first_use(value, expected):
    assert run_child("print(u.get_isa_level(), u.simd_isa())", value) == [expected, expected]


def test_level_is_resolved_at_first_use_not_at_import():
    code = "import os\nos.environ['ULMORA_ISA'] = 'scalar_fallback'\nprint(u.get_isa_level())"
    assert run_child(code) == ["scalar_fallback"]


def test_environment_is_read_only_once():
    code = "print(u.get_isa_level())\nimport os\nos.environ['ULMORA_ISA'] = 'sse2'\nprint(u.get_isa_level())"
    assert run_child(code, "scalar_fallback") == ["scalar_fallback", "scalar_fallback"]


@pytest.mark.parametrize("first", ["auto", "sse2", "scalar_fallback"])
def test_set_isa_level_first_means_the_environment_is_never_consulted(first):
    # ULMORA_ISA names a level that differs from what the call stores.
    stored = BEST if first == "auto" else first
    other = "scalar_fallback" if stored != "scalar_fallback" else "sse2"
    code = f"u.set_isa_level({first!r})\nprint(u.get_isa_level())"
    assert run_child(code, other) == [stored]


# -------------------------------------------------------- set_isa_level


@pytest.mark.parametrize("name", LEVELS)
def test_set_isa_level_stores_a_runnable_level(restore_level, name):
    assert u.set_isa_level(name) is None
    assert u.get_isa_level() == name


def test_set_isa_level_auto_stores_the_best_level(restore_level):
    u.set_isa_level("scalar_fallback")
    u.set_isa_level("auto")
    assert u.get_isa_level() == BEST


@pytest.mark.parametrize(
    "name,message",
    [(name, not_available(name)) for name in UNRUNNABLE]
    + [(name, unknown_backend(name)) for name in UNKNOWN],
    ids=repr,
)
def test_set_isa_level_refusals_change_nothing(restore_level, name, message):
    for before in ("scalar_fallback", RUNNABLE[0], BEST):
        u.set_isa_level(before)
        with pytest.raises(ValueError) as info:
            u.set_isa_level(name)
        assert str(info.value) == message
        assert u.get_isa_level() == before


@pytest.mark.parametrize("name", ["neon", "bogus"])
def test_messages_carry_an_em_dash_before_expected(name):
    with pytest.raises(ValueError) as info:
        u.set_isa_level(name)
    text = str(info.value)
    after_name = text.index(f'"{name}"') + len(name) + 2
    assert EM_DASH in text[after_name : text.index("expected")]


@pytest.mark.parametrize("arg", [1, None, b"sse2", 2.0, ["sse2"]], ids=repr)
def test_set_isa_level_takes_only_a_str(restore_level, arg):
    before = u.get_isa_level()
    with pytest.raises(TypeError):
        u.set_isa_level(arg)
    assert u.get_isa_level() == before


# ------------------------------------------------------------ docstrings

DOCSTRINGS = {
    "available_isa_levels": (
        'The ISA levels this CPU can actually run, weakest first (e.g. ["scalar_fallback", '
        '"sse2", "avx2"]).'
    ),
    "get_isa_level": "The ISA level the striped affine kernel is currently dispatched to.",
    "simd_isa": (
        "Which instruction set the simd Viterbi kernels are dispatched to on this\n"
        'CPU: "sse2" | "avx2" | "avx512", the x86 levels this build has.  An\n'
        "alias for get_isa_level().\n"
        "\n"
        "Worth checking before you conclude the simd kernel did not help.  This\n"
        'build carries every level and picks one at load; "sse2" (two doubles per\n'
        'vector) is the fallback for CPUs without AVX2.  A modern CPU should report "avx2" or better.\n'
        "\n"
        'Plain "avx" is never selected: it is a measured regression on Bulldozer/\n'
        "Piledriver, whose FP unit splits every 256-bit operation into two 128-bit\n"
        "halves, so AVX-only CPUs run the sse2 level.  Set ULMORA_ISA, or call\n"
        "set_isa_level(), to force a level (one the CPU cannot run falls back)."
    ),
    "set_isa_level": (
        "Force the striped kernel's ISA level (for testing).  You may force any\n"
        f'level the CPU supports {EM_DASH} forcing *down* (e.g. "sse2" on an AVX2 box)\n'
        "is how a level's bit-exactness is checked on capable hardware.  Forcing a\n"
        "level the CPU cannot run raises ValueError (it would SIGILL).  NOT\n"
        f"thread-safe to change while work is in flight {EM_DASH} set it before dispatching.\n"
        "ULMORA_ISA=<level> does the same before the module loads."
    ),
}


def own_docstring(func):
    """The docstring without the signature line the binding library puts first."""
    doc = func.__doc__
    if doc.startswith(func.__name__ + "("):
        doc = doc.split("\n\n", 1)[1] if "\n\n" in doc else ""
    return doc


@pytest.mark.parametrize("name", sorted(DOCSTRINGS))
def test_docstrings(name):
    assert own_docstring(getattr(u, name)).startswith(DOCSTRINGS[name])
