"""Vector code of the AVX levels stays inside the kernel units.

The module runs on every x86-64 CPU, so an AVX instruction anywhere but in
code reached through the kernel table of a runnable level is a SIGILL waiting
for an older processor. The disassembly of the installed module is checked:
every function using ymm/zmm or mask registers, or a VEX/EVEX-encoded
instruction, must live in ulmora::kernels_avx2:: or ulmora::kernels_avx512::,
and the code that runs at load (the kernel units' initialisers above all) must
have none.
"""

import re
import shutil
import subprocess
from dataclasses import dataclass, field

import pytest

import ulmora_ext

KERNEL_NAMESPACES = ("ulmora::kernels_avx2::", "ulmora::kernels_avx512::")
INITIALISERS = [
    "ulmora::kernels_avx2::init_kernels_avx2()",
    "ulmora::kernels_avx512::init_kernels_avx512()",
]

# Mnemonics that begin with "v" but are legacy-encoded (VMX, SVM, segment checks).
LEGACY_V_MNEMONICS = {
    "verr", "verw", "vmcall", "vmlaunch", "vmresume", "vmxoff", "vmxon", "vmread",
    "vmwrite", "vmptrld", "vmptrst", "vmclear", "vmfunc", "vmrun", "vmload", "vmsave",
    "vmmcall", "vmgexit",
}
PREFIXES = {
    "rep", "repz", "repe", "repnz", "repne", "lock", "notrack", "bnd", "data16", "addr32",
    "cs", "ds", "es", "fs", "gs", "ss", "xacquire", "xrelease",
}
VECTOR_REGISTER = re.compile(r"%(?:[yz]mm\d+|k[0-7])\b")
LABEL = re.compile(r"^([0-9a-f]+) <(.*)>:$")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\t(.*)$")
FDE_RANGE = re.compile(r"\bFDE\b.*\bpc=([0-9a-f]+)\.\.([0-9a-f]+)")


def is_vector_instruction(text):
    """True for an instruction that needs AVX or later: VEX/EVEX encoded
    (mnemonic v*), a mask-register operation (k*), or any ymm, zmm or mask
    register operand. SSE code on xmm registers is x86-64 baseline."""
    tokens = text.replace(",", " ").split()
    while tokens and (tokens[0] in PREFIXES or tokens[0].startswith("rex")):
        tokens = tokens[1:]
    if not tokens:
        return False
    mnemonic = tokens[0]
    if mnemonic.startswith("{"):  # an explicit {vex}/{evex} pseudo-prefix
        return True
    if mnemonic.startswith("v") and mnemonic not in LEGACY_V_MNEMONICS:
        return True
    if mnemonic.startswith("k"):
        return True
    return bool(VECTOR_REGISTER.search(text))


def qualified_name(symbol):
    """The function's qualified name: no return type, parameters, clone suffix
    or symbol version (a dynamic symbol reads "name(args)@@Base")."""
    symbol = re.sub(r"@@?[A-Za-z_][\w.]*$", "", symbol)
    depth = 0
    end = len(symbol)
    start = 0
    for k, ch in enumerate(symbol):
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif depth == 0 and ch == "(":
            # "(anonymous namespace)" is part of the name, not its parameters.
            if symbol.startswith("(anonymous namespace)", k):
                continue
            end = k
            break
        elif depth == 0 and ch == " " and not symbol.startswith("namespace)", k + 1):
            start = k + 1
    return symbol[start:end]


def in_kernel_namespace(symbol):
    return symbol is not None and qualified_name(symbol).startswith(KERNEL_NAMESPACES)


@dataclass
class Function:
    start: int
    name: str  # None: no symbol names this function
    instructions: list = field(default_factory=list)

    def label(self):
        return self.name if self.name is not None else f"<unnamed function at {self.start:#x}>"

    def vector_instructions(self):
        return [(a, t) for a, t in self.instructions if is_vector_instruction(t)]


def split_functions(disassembly, extra_starts=()):
    """Functions of an `objdump -d` listing: a function begins at each symbol
    label and at each address of `extra_starts` (unwind-table starts for a
    module without a full symbol table)."""
    labels = {}
    lines = []
    for line in disassembly.splitlines():
        if m := LABEL.match(line):
            labels[int(m.group(1), 16)] = m.group(2)
        elif m := INSTRUCTION.match(line):
            lines.append((int(m.group(1), 16), m.group(2).strip()))
    starts = set(labels) | set(extra_starts)
    functions = []
    for address, text in lines:
        if address in starts or not functions:
            functions.append(Function(address, labels.get(address)))
        functions[-1].instructions.append((address, text))
    return functions


# ---------------------------------------------------------- the checker


def test_vector_instruction_classification():
    cases = {
        "vmovdqa %ymm0,(%rdi)": True,
        "vaddpd %xmm1,%xmm2,%xmm3": True,
        "vzeroupper": True,
        "vpxord %zmm16,%zmm16,%zmm16": True,
        "kmovw %k1,%eax": True,
        "kortestw %k0,%k0": True,
        "vmovq %xmm0,%rax": True,
        "{vex} vpdpbusd %xmm1,%xmm2,%xmm3": True,
        "movdqa %xmm0,(%rdi)": False,
        "addsd %xmm1,%xmm0": False,
        "pxor %xmm0,%xmm0": False,
        "rep stos %rax,%es:(%rdi)": False,
        "lock cmpxchg %rdx,(%rdi)": False,
        "vmcall": False,
        "verw (%rax)": False,
        "mov %rax,-0x8(%rbp)": False,
        "call 1234 <ulmora::kernels_avx2::f()>": False,
        "notrack jmp *%rax": False,
        "data16 cs nopw 0x0(%rax,%rax,1)": False,
    }
    for text, vector in cases.items():
        assert is_vector_instruction(text) == vector, text


def test_namespace_of_demangled_symbols():
    cases = {
        "ulmora::kernels_avx2::init_kernels_avx2()": True,
        "void ulmora::kernels_avx2::fill<float>(ulmora::StripedFillArgs<float>*)": True,
        "ulmora::kernels_avx512::(anonymous namespace)::row(int) [clone .cold]": True,
        "ulmora::kernels_avx512::f()::{lambda(int)#1}::operator()(int) const": True,
        "std::vector<int, std::allocator<int> > ulmora::kernels_avx2::g()": True,
        "ulmora::kernels_sse2::fill(ulmora::StripedFillArgs<double>*)": False,
        "ulmora::fill(ulmora::kernels_avx2::Args*)": False,
        "void std::vector<int>::_M_default_append(unsigned long)": False,
        "ulmora::kernels_avx2x::f()": False,
        "_GLOBAL__sub_I_kernels_avx2.cpp": False,
        "ulmora::kernels_avx2::h(double const*, int)@@Base": True,
        "ulmora::offender(double const*, int)@@Base": False,
        None: False,
    }
    for symbol, inside in cases.items():
        assert in_kernel_namespace(symbol) == inside, symbol


def test_functions_split_at_labels_and_extra_starts():
    listing = (
        "0000000000001000 <ulmora::kernels_avx2::k()>:\n"
        "    1000:\tvmovapd %ymm0,%ymm1\n"
        "    1004:\tret\n"
        "    1005:\tvaddpd %ymm0,%ymm0,%ymm0\n"
        "    1009:\tret\n"
        "0000000000001010 <ulmora::baseline()>:\n"
        "    1010:\tvmovq %xmm0,%rax\n"
    )
    functions = split_functions(listing, extra_starts=[0x1005])
    assert [(f.start, f.name) for f in functions] == [
        (0x1000, "ulmora::kernels_avx2::k()"),
        (0x1005, None),
        (0x1010, "ulmora::baseline()"),
    ]
    assert [len(f.vector_instructions()) for f in functions] == [1, 1, 1]


# ------------------------------------------------------------ the module

needs_objdump = pytest.mark.skipif(shutil.which("objdump") is None, reason="objdump not found")


def run_tool(*args):
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout


@pytest.fixture(scope="module")
def module_code():
    path = ulmora_ext.__file__
    symbols = run_tool("objdump", "-t", path)
    has_symtab = "no symbols" not in symbols and bool(re.search(r"^[0-9a-f]{16} ", symbols, re.M))
    extra_starts = set(load_time_constructors(path))
    if not has_symtab and shutil.which("readelf"):
        # Without .symtab objdump only knows the exported symbols; the unwind
        # table still marks where every function starts.
        frames = run_tool("readelf", "--debug-dump=frames", path)
        extra_starts |= {int(m.group(1), 16) for m in FDE_RANGE.finditer(frames)}
    disassembly = run_tool("objdump", "-d", "--no-show-raw-insn", "-C", path)
    return has_symtab, split_functions(disassembly, extra_starts)


def load_time_constructors(path):
    """Addresses in .init_array: the functions the loader runs on every CPU."""
    dump = run_tool("objdump", "-s", "-j", ".init_array", path)
    raw = bytearray()
    for line in dump.splitlines():
        # " ADDR WORD WORD WORD WORD  ASCII": the hex words end at the double blank.
        if not re.match(r"^ [0-9a-f]+ [0-9a-f]", line):
            continue
        words = line.split("  ")[0].split()[1:]
        raw += bytes.fromhex("".join(words))
    return [int.from_bytes(raw[k : k + 8], "little") for k in range(0, len(raw) - 7, 8)]


@needs_objdump
def test_vector_code_only_in_kernel_namespaces(module_code):
    has_symtab, functions = module_code
    offenders = [
        f"{f.label()}: {f.vector_instructions()[0][1]}"
        for f in functions
        if f.vector_instructions() and not in_kernel_namespace(f.name)
    ]
    hint = (
        ""
        if has_symtab
        else "\n(the module has no symbol table, so unnamed functions cannot be attributed; "
        "link it without stripping to see their names)"
    )
    assert not offenders, "vector code outside the AVX kernel units:\n" + "\n".join(offenders) + hint


@needs_objdump
def test_load_time_constructors_have_no_vector_code(module_code):
    path = ulmora_ext.__file__
    _, functions = module_code
    by_start = {f.start: f for f in functions}
    constructors = [a for a in load_time_constructors(path) if a in by_start]
    assert constructors, "no constructor of .init_array found in the disassembly"
    for address in constructors:
        f = by_start[address]
        assert not f.vector_instructions(), f"{f.label()} runs at load: {f.vector_instructions()[:3]}"


@needs_objdump
def test_kernel_initialisers_have_no_vector_code(module_code):
    has_symtab, functions = module_code
    if not has_symtab:
        pytest.skip(
            "the installed module is stripped, so the initialisers have no names here; "
            "they are covered as .init_array constructors"
        )
    by_name = {f.name: f for f in functions}
    for name in INITIALISERS:
        assert name in by_name, f"{name} not found"
        assert not by_name[name].vector_instructions(), by_name[name].vector_instructions()[:3]


@needs_objdump
@pytest.mark.parametrize("family", ["striped_", "hirschberg_", "rowwise_row", "scaled_soft", "interpair_rows",
                                    "bind_interpair_workspace"])
def test_the_check_sees_the_kernels(module_code, family):
    # The kernel units' vector code is where the checks above look: each
    # family's kernels must be present, in their own namespaces, and the SSE2
    # unit's copies must use no AVX encoding at all.
    has_symtab, functions = module_code
    if not has_symtab:
        pytest.skip("the installed module is stripped; kernel functions have no names here")
    for ns in ("ulmora::kernels_avx2::", "ulmora::kernels_avx512::"):
        kernels = [f for f in functions if f.name and qualified_name(f.name).startswith(ns + family)]
        assert kernels, f"no {family} kernel found in {ns}"
        assert any(f.vector_instructions() for f in kernels), ns
    sse2 = [f for f in functions if f.name and qualified_name(f.name).startswith("ulmora::kernels_sse2::" + family)]
    assert sse2, f"no {family} kernel found in ulmora::kernels_sse2::"
    assert not any(f.vector_instructions() for f in sse2)


@needs_objdump
def test_interpair_workspace_grows_in_baseline_code(module_code):
    # Each level's workspace binding grows its thread-local vectors by calling
    # the one baseline HugeVector::resize (no copy built for the unit's level),
    # and the thread-local storage itself belongs to the unit's namespace.
    has_symtab, functions = module_code
    if not has_symtab:
        pytest.skip("the installed module is stripped; kernel functions have no names here")
    by_name = {f.name: f for f in functions if f.name}
    for t in ("float", "double"):
        resize = [f for n, f in by_name.items() if qualified_name(n) == f"ulmora::HugeVector<{t}>::resize"]
        assert resize, f"HugeVector<{t}>::resize not found"
        assert not any(f.vector_instructions() for f in resize)
    for ns in ("ulmora::kernels_sse2::", "ulmora::kernels_avx2::", "ulmora::kernels_avx512::"):
        binds = [f for n, f in by_name.items() if qualified_name(n).startswith(ns + "bind_interpair_workspace")]
        assert len(binds) == 2, (ns, [f.name for f in binds])  # one per element type
        for f in binds:
            calls = [text for _, text in f.instructions if text.startswith("call") and "HugeVector" in text]
            # Every workspace vector operation is a call into the baseline
            # HugeVector members, growth included.
            assert any("::resize(" in c for c in calls), (f.name, calls)
            assert all("<ulmora::HugeVector<" in c for c in calls), (f.name, calls)
