"""Shared code layouts and GF(2) helpers for the Python tests.

Layouts are built here rather than taken from the module's generators so that a fault in a
generator cannot hide a fault in a decoder (and the other way round). Every syndrome the
tests feed to a decoder is computed from an error through a dense parity-check matrix in
NumPy, and every correction is checked against that matrix.
"""

from __future__ import annotations

import ast
import dataclasses
import inspect
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import velnor_decoder_v3 as vd

UF_CLASSES = (vd.UnionFindDecoder, vd.FastUnionFindDecoder)

# The check-graph refusal of a qubit in more than two checks (reject policy).
HYPEREDGE_MESSAGE = (
    "UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight ≤ 2.\n"
    "Qubit {} participates in {} checks (hyperedge).\n"
    "Use BlossomDecoder, SparseBlossomDecoder, or BPOSDDecoder instead, or opt into "
    "HyperedgePolicy::BestEffortVerified.\n"
    "(Codes from generate_surface_code_checks() contain weight-4 checks)"
)


@dataclasses.dataclass(frozen=True)
class Code:
    name: str
    checks: list
    n_qubits: int
    # Support of an operator that anticommutes with the code's logical bit flip and commutes
    # with every bit-flip stabilizer; None where the layout has no logical we use.
    logical: np.ndarray | None = None

    @property
    def n_checks(self) -> int:
        return len(self.checks)

    @property
    def H(self) -> np.ndarray:
        return parity_check_matrix(self.checks, self.n_qubits)

    def __repr__(self) -> str:  # keeps parametrised test ids short
        return self.name


# ---------------------------------------------------------------------------------------
# Layouts


def repetition_checks(d: int) -> list:
    """d qubits in a line; check i compares qubits i and i+1 (the end qubits are in one check)."""
    return [[i, i + 1] for i in range(d - 1)]


def ring_checks(d: int) -> list:
    """d qubits on a cycle: every qubit is in two checks, there is no boundary."""
    return [[i, (i + 1) % d] for i in range(d)]


def _rotated_faces(d: int, z_type: bool) -> list:
    # Faces sit at the corners (i, j), 0 <= i, j <= d, of a d x d grid of qubits
    # (qubit (r, c) has index r*d + c). A face covers the up to four qubits around its
    # corner. Bulk faces alternate Z/X like a chessboard; the weight-2 faces on the top and
    # bottom edges are Z-type, those on the left and right edges X-type.
    faces = []
    for i in range(d + 1):
        for j in range(d + 1):
            if ((i + j) % 2 == 0) != z_type:
                continue
            bulk = 1 <= i <= d - 1 and 1 <= j <= d - 1
            edge = (i in (0, d) and 1 <= j <= d - 1) if z_type else (j in (0, d) and 1 <= i <= d - 1)
            if bulk or edge:
                faces.append([r * d + c for r in (i - 1, i) for c in (j - 1, j) if 0 <= r < d and 0 <= c < d])
    return faces


def rotated_surface_z_checks(d: int) -> list:
    """The (d*d - 1)/2 Z-type checks of the distance-d rotated surface code (they detect bit flips)."""
    return _rotated_faces(d, z_type=True)


def rotated_surface_x_checks(d: int) -> list:
    return _rotated_faces(d, z_type=False)


def rotated_surface_logical(d: int) -> np.ndarray:
    """A column of the grid: a Z logical, so it counts bit-flip residuals modulo stabilizers."""
    L = np.zeros(d * d, dtype=np.uint8)
    L[[r * d for r in range(d)]] = 1
    return L


def torus_plaquette_checks(d: int) -> list:
    """Weight-4 checks on a periodic d x d grid: every qubit lies in four checks."""
    return [
        [r * d + c, r * d + (c + 1) % d, ((r + 1) % d) * d + c, ((r + 1) % d) * d + (c + 1) % d]
        for r in range(d)
        for c in range(d)
    ]


def random_graphlike_checks(rng: np.random.Generator, n_checks: int, n_qubits: int, p_single: float = 0.25) -> tuple:
    """Random layout in which every qubit is in one or two checks, every check is non-empty
    and every connected component has a boundary qubit, so every syndrome produced by an
    error can be paired. Returns (checks, n_qubits)."""
    checks = [[] for _ in range(n_checks)]
    for q in range(n_qubits):
        k = 1 if rng.random() < p_single else 2
        for c in rng.choice(n_checks, size=k, replace=False):
            checks[int(c)].append(q)
    n = n_qubits
    for c in range(n_checks):
        if not checks[c]:
            checks[c].append(n)
            n += 1
    # Components over checks; a component whose qubits are all in two checks gets one more
    # qubit to the boundary.
    parent = list(range(n_checks))

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    where = [[] for _ in range(n)]
    for c, row in enumerate(checks):
        for qq in row:
            where[qq].append(c)
    for cs in where:
        if len(cs) == 2:
            parent[find(cs[0])] = find(cs[1])
    has_boundary = {find(cs[0]) for cs in where if len(cs) == 1}
    for c in range(n_checks):
        r = find(c)
        if r not in has_boundary:
            checks[c].append(n)
            n += 1
            has_boundary.add(r)
    for row in checks:
        rng.shuffle(row)
    return [[int(x) for x in row] for row in checks], n


def random_code(seed: int, n_checks: int, n_qubits: int, idle: int = 0) -> Code:
    checks, n = random_graphlike_checks(np.random.default_rng(seed), n_checks, n_qubits)
    return Code(f"random{seed}_{n_checks}x{n + idle}", checks, n + idle)


def surface_code(d: int) -> Code:
    return Code(f"surface{d}", rotated_surface_z_checks(d), d * d, rotated_surface_logical(d))


def repetition_code(d: int) -> Code:
    L = np.zeros(d, dtype=np.uint8)
    L[0] = 1  # no bit-flip stabilizers: any single qubit meets the all-ones logical once
    return Code(f"repetition{d}", repetition_checks(d), d, L)


GRAPHLIKE_CODES = [
    repetition_code(7),
    Code("ring8", ring_checks(8), 8),
    surface_code(3),
    surface_code(5),
    surface_code(7),
    random_code(1, 12, 20),
    random_code(2, 30, 45),
    random_code(3, 40, 40),
    random_code(4, 25, 50, idle=3),  # three trailing qubits that no check lists
]


@pytest.fixture(params=GRAPHLIKE_CODES, ids=repr)
def graphlike_code(request) -> Code:
    return request.param


# ---------------------------------------------------------------------------------------
# GF(2) helpers


def parity_check_matrix(checks, n_qubits: int) -> np.ndarray:
    H = np.zeros((len(checks), n_qubits), dtype=np.uint8)
    for i, row in enumerate(checks):
        for q in row:
            H[i, q] ^= 1  # a qubit listed twice in one check cancels
    return H


def syndromes_of(H: np.ndarray, errors: np.ndarray) -> np.ndarray:
    """H·e mod 2 for one error (1-D) or a batch of errors (rows)."""
    # float32 products are exact here (sums stay far below 2**24) and use BLAS.
    return (np.asarray(errors, dtype=np.float32) @ H.T.astype(np.float32) % 2).astype(np.uint8)


def sample_errors(rng: np.random.Generator, shots: int, n_qubits: int, p: float) -> np.ndarray:
    """Each qubit of each shot flips independently with probability p."""
    return (rng.random((shots, n_qubits), dtype=np.float32) < np.float32(p)).astype(np.uint8)


def random_syndromes(code: Code, shots: int, p: float, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    H = code.H
    chunks = [syndromes_of(H, sample_errors(rng, min(20_000, shots - i), code.n_qubits, p))
              for i in range(0, shots, 20_000)]
    return np.concatenate(chunks) if chunks else np.zeros((0, code.n_checks), dtype=np.uint8)


def gf2_rank(M: np.ndarray) -> int:
    A = (np.array(M, dtype=np.uint8) & 1).copy()
    rows, cols = A.shape
    rank = 0
    for col in range(cols):
        pivot = next((r for r in range(rank, rows) if A[r, col]), None)
        if pivot is None:
            continue
        A[[rank, pivot]] = A[[pivot, rank]]
        below = np.nonzero(A[:, col])[0]
        below = below[below != rank]
        A[below] ^= A[rank]
        rank += 1
        if rank == rows:
            break
    return rank


def in_column_space(H: np.ndarray, s: np.ndarray) -> bool:
    return gf2_rank(np.column_stack([H, s])) == gf2_rank(H)


def assert_faithful(H: np.ndarray, syndromes: np.ndarray, corrections: np.ndarray) -> None:
    assert corrections.dtype == np.uint8
    assert corrections.shape[-1] == H.shape[1]
    assert np.isin(corrections, (0, 1)).all()
    bad = np.nonzero((syndromes_of(H, corrections) != (syndromes & 1)).reshape(-1, H.shape[0]).any(axis=1))[0]
    assert bad.size == 0, f"{bad.size} unfaithful corrections, first at shot {bad[:5]}"


def logical_flips(L: np.ndarray, errors: np.ndarray, corrections: np.ndarray) -> np.ndarray:
    return syndromes_of(L[None, :], errors ^ corrections)[..., 0].astype(bool)


# ---------------------------------------------------------------------------------------
# Fresh interpreters (the latency window is process-wide)


def run_fresh(code: str) -> str:
    """Runs `code` in a new interpreter that imports the module as `vd` and numpy as `np`;
    returns its standard output."""
    prelude = "import numpy as np\nimport velnor_decoder_v3 as vd\n"
    proc = subprocess.run(
        [sys.executable, "-c", prelude + code],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


# ---------------------------------------------------------------------------------------
# Signatures


# The type stub as checked in; the build generates it afresh from the bindings.
CHECKED_IN_STUB = Path(__file__).resolve().parents[2] / "src" / "velnor_decoder_v3.pyi"


def plain_signature(obj) -> str:
    """inspect.signature without annotations: the parameter list as a caller writes it."""
    sig = inspect.signature(obj)
    params = [p.replace(annotation=inspect.Parameter.empty) for p in sig.parameters.values()]
    return str(sig.replace(parameters=params, return_annotation=inspect.Signature.empty))


def _annotation(text) -> str | None:
    if text is None or text is inspect.Parameter.empty:
        return None
    # The stub imports collections.abc names unqualified; compare the canonical form.
    return ast.unparse(ast.parse(str(text).replace("collections.abc.", ""), mode="eval"))


def signature_shape(obj) -> list:
    """(name, kind, default, annotation) per parameter, then the return annotation."""
    sig = inspect.signature(obj)
    rows = [(p.name, p.kind.name, None if p.default is p.empty else repr(p.default), _annotation(p.annotation))
            for p in sig.parameters.values()]
    return rows + [_annotation(sig.return_annotation)]


def _is_static(fn: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in fn.decorator_list)


def stub_static_methods(stub_text: str) -> set:
    """Dotted names of the stub's static methods."""
    return {f"{node.name}.{item.name}" for node in ast.parse(stub_text).body if isinstance(node, ast.ClassDef)
            for item in node.body if isinstance(item, ast.FunctionDef) and _is_static(item)}


def stub_signature_shapes(stub_text: str) -> dict:
    """signature_shape of every function and method of a stub, by dotted name; methods
    without self, as inspect shows them on an instance (static methods have none)."""
    shapes = {}

    def shape(fn: ast.FunctionDef, bound: bool) -> list:
        a = fn.args
        positional = a.posonlyargs + a.args
        defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
        rows = []
        for arg, default in zip(positional, defaults):
            kind = "POSITIONAL_ONLY" if arg in a.posonlyargs else "POSITIONAL_OR_KEYWORD"
            rows.append((arg.arg, kind, None if default is None else repr(ast.literal_eval(default)),
                         _annotation(ast.unparse(arg.annotation) if arg.annotation else None)))
        kw_defaults = [None if d is None else repr(ast.literal_eval(d)) for d in a.kw_defaults]
        for arg, default in zip(a.kwonlyargs, kw_defaults):
            rows.append((arg.arg, "KEYWORD_ONLY", default,
                         _annotation(ast.unparse(arg.annotation) if arg.annotation else None)))
        if bound:
            rows = rows[1:]
        return rows + [_annotation(ast.unparse(fn.returns) if fn.returns else None)]

    for node in ast.parse(stub_text).body:
        if isinstance(node, ast.FunctionDef):
            shapes[node.name] = shape(node, False)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                # Properties (their getters and setters) are attributes, not callables.
                if isinstance(item, ast.FunctionDef) and not any(
                        (isinstance(d, ast.Name) and d.id == "property")
                        or (isinstance(d, ast.Attribute) and d.attr in ("setter", "getter"))
                        for d in item.decorator_list):
                    shapes[f"{node.name}.{item.name}"] = shape(item, not _is_static(item))
    return shapes
