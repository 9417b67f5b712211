"""The public interface as tools see it: signatures inspect can read, typed
signatures in the docstrings, and stubs that cover and match the runtime and
that mypy --strict accepts."""

import ast
import inspect
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import kalibro
from kalibro import _kalibro

PACKAGE_DIR = os.path.dirname(kalibro.__file__)
STUB = os.path.join(PACKAGE_DIR, "_kalibro.pyi")


def stub_tree():
    with open(STUB, encoding="utf-8") as f:
        return ast.parse(f.read())


def stub_names():
    names = {}
    for node in stub_tree().body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
    return names


def test_every_public_name_has_a_stub_and_every_stub_a_runtime_name():
    stubs = stub_names()
    for name in kalibro.__all__:
        module = getattr(kalibro, name).__module__ if not isinstance(getattr(kalibro, name), dict) else None
        if module in (None, "kalibro._kalibro"):
            assert name in stubs, f"{name} has no stub in _kalibro.pyi"
        else:
            # Pure Python: typed at its source.
            assert inspect.getsourcefile(getattr(kalibro, name)).endswith(".py"), name
    public = {n for n in stubs if not n.startswith("_")}
    assert public <= set(dir(_kalibro)), public - set(dir(_kalibro))
    assert os.path.exists(os.path.join(PACKAGE_DIR, "py.typed"))


def stub_parameters(func):
    """(name, kind, default) of a stub's FunctionDef, as inspect spells them."""
    a = func.args
    out = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + a.defaults
    for arg, default in zip(positional, defaults):
        out.append((arg.arg, "POSITIONAL_OR_KEYWORD", ast.literal_eval(default) if default else inspect.Parameter.empty))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, "KEYWORD_ONLY", ast.literal_eval(default) if default else inspect.Parameter.empty))
    return out


def runtime_parameters(obj):
    return [(p.name, p.kind.name, p.default) for p in inspect.signature(obj).parameters.values()]


def stubbed_callables():
    for name, node in stub_names().items():
        if isinstance(node, ast.FunctionDef):
            yield name, getattr(_kalibro, name), node
        elif isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and not any(
                        isinstance(d, ast.Name) and d.id == "property" for d in member.decorator_list):
                    yield f"{name}.{member.name}", getattr(getattr(_kalibro, name), member.name), member


@pytest.mark.parametrize("name,obj,node", list(stubbed_callables()), ids=lambda v: v if isinstance(v, str) else "")
def test_inspect_reads_each_signature_and_it_matches_the_stub(name, obj, node):
    assert runtime_parameters(obj) == stub_parameters(node)


def test_signatures_show_types_and_defaults_as_written():
    assert str(inspect.signature(kalibro.Ifmr)) == ("(num_bits=8, with_offset=True, start_ratio=0.7, end_ratio=1.3, "
                                                    "step=0.01, max_percentile=0.999999, min_percentile=0.999999)")
    assert inspect.signature(kalibro.dmq_balance).parameters["migration_strength"].default == 0.5
    assert str(inspect.signature(kalibro.Ifmr().observe)) == "(batch)"
    first = kalibro.arq.__doc__.splitlines()[0]
    assert first == ("arq(weights: numpy.ndarray, num_bits: int = 8, *, channel_wise: bool = True, "
                     "with_offset: bool = False, layout: str = 'CO_CI_KH_KW', inplace: bool = False) "
                     "-> tuple[numpy.ndarray, numpy.ndarray, numpy.ndarray]")
    assert kalibro.Hfmg.observe.__doc__.splitlines()[0] == "observe(self, batch: numpy.ndarray) -> None"
    assert kalibro.get_rank.__doc__.splitlines()[0].endswith("kernel: tuple[int, int] = (1, 1)) -> int")


EXAMPLE = """
    import numpy as np
    from numpy.typing import NDArray

    import kalibro

    w: NDArray[np.float32] = np.ones((4, 8), np.float32)
    q, scale, offset = kalibro.arq(w, 8, with_offset=True)
    codes = kalibro.arq_codes(w, scale, offset, num_bits=12)
    ifmr = kalibro.Ifmr(8, start_ratio=0.8)
    ifmr.observe(w)
    factors: tuple[float, int] = (ifmr.scale, ifmr.offset)
    search = kalibro.ShiftBitSearch(scale, layout="NHWC")
    bits: NDArray[np.int32] = search.shift_bits
    records: dict[str, dict[str, object]] = kalibro.read_records("record.txt")
    rank: int = kalibro.get_rank(np.ones(4), (4, 4))
    try:
        kalibro.write_shift_bits("record.txt", "fc1", bits)
    except kalibro.KalibroError as error:
        print(error.status, q.shape, codes.dtype, factors, records, rank)
"""

WRONG = """
    import numpy as np
    import kalibro

    kalibro.arq(np.ones(4, np.float32), num_bits="8")
    scale: str = kalibro.Hfmg().scale
    kalibro.Ifmr().observe(np.ones(2), inplace=True)
"""


def run_mypy(tmp_path, source):
    # The package's Python files and stubs, without the extension, on MYPYPATH.
    copy = tmp_path / "typed" / "kalibro"
    copy.mkdir(parents=True, exist_ok=True)
    for f in os.listdir(PACKAGE_DIR):
        if f.endswith((".py", ".pyi")) or f == "py.typed":
            shutil.copy(os.path.join(PACKAGE_DIR, f), copy / f)
    (tmp_path / "mypy.ini").write_text("[mypy]\n[mypy-kalibro._errors]\nignore_errors = True\n")
    (tmp_path / "example.py").write_text(textwrap.dedent(source))
    env = dict(os.environ, MYPYPATH=str(tmp_path / "typed"))
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--config-file",
                           str(tmp_path / "mypy.ini"), "--cache-dir", str(tmp_path / "cache"), "example.py"],
                          cwd=tmp_path, env=env, capture_output=True, text=True)


def test_mypy_strict_accepts_an_example_and_catches_misuse(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed for this interpreter (pip install .[test])")
    good = run_mypy(tmp_path, EXAMPLE)
    assert good.returncode == 0, good.stdout + good.stderr
    bad = run_mypy(tmp_path, WRONG)
    assert bad.returncode == 1
    assert 'Argument "num_bits" to "arq" has incompatible type "str"; expected "int"' in bad.stdout
    assert 'Incompatible types in assignment (expression has type "float", variable has type "str")' in bad.stdout
    assert 'Unexpected keyword argument "inplace" for "observe" of "Ifmr"' in bad.stdout
