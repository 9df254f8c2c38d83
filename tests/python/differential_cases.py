"""Differential cases: a fixed, seeded sample of calls over the whole public surface of
velnor_decoder_v3 (Python classes, module functions and the C interface), with a recorder
that stores what each call produced and a replayer that compares another build against it.

The recording is made once from a known-good build and kept in
tests/python/data/differential_baseline.json.gz; test_differential.py replays every case
against whichever build is importable and demands identical results. It is meant for
changes that must not change behaviour (restructuring, new binding layers): any difference
in a correction byte, a shape, a returned value or an error message shows up as a failing
case id.

Every input comes from numpy.random.default_rng streams seeded per group of cases (a
group's seed is derived from its name), so adding or removing one group leaves the inputs
of the others alone. Each case also records a digest of its own inputs, so that a change
of the generator (or of NumPy's generator streams) is reported as such instead of as a
behaviour change.

Cases stay small (the whole replay takes seconds) and avoid inputs that are known to crash,
hang or exhaust memory: no sizes near 2**32 or 2**64, no huge n_qubits, no huge tables.

A difference that is intended (a reworded docstring, say) is not fixed by re-recording from
the build under test: list the differences with --check, confirm each is the intended one,
and only then re-record from a build that carries nothing else.

Usage:
    python tests/python/differential_cases.py --record PATH   # from the reference build
    python tests/python/differential_cases.py --check PATH    # replay and print mismatches
    python tests/python/differential_cases.py --count         # cases per family and area
"""

from __future__ import annotations

import argparse
import ctypes
import dataclasses
import gzip
import hashlib
import io
import json
import math
import os
import sys
import time
from typing import Any, Callable

import numpy as np

FORMAT = 1
DATA_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "differential_baseline.json.gz")
# Settings read by BlossomDecoder at construction. The recording is made without them, so
# they are cleared before any case runs.
ENV_SETTINGS = ("VELNOR_BLOSSOM_K_MULT", "VELNOR_BLOSSOM_INTRA_PAR", "VELNOR_BLOSSOM_INTRA_THREADS", "VELNOR_BLOSSOM_FLOOD")
U32_MAX = 2**32 - 1

FAMILIES = (
    "union_find",  # UnionFindDecoder, FastUnionFindDecoder
    "batch",  # BatchDecoder, CPUBatchDecoder
    "blossom",
    "sparse_blossom",
    "lookup_table",
    "functions",  # module functions
    "c_interface",
    "conversion",  # argument conversion refusals of the binding layer, all classes
    "api_surface",  # names, signatures, docstrings
)


@dataclasses.dataclass
class Case:
    id: str
    family: str
    fn: Callable[..., Any]
    args: dict


# ---------------------------------------------------------------------------------------
# Canonical text of results and inputs


class Raised:
    """An exception captured inside a case, kept so that later steps still run."""

    def __init__(self, exc: BaseException):
        self.type = type(exc).__name__
        self.message = str(exc)


def capture(thunk):
    try:
        return thunk()
    except Exception as exc:  # every exception type is part of the recorded behaviour
        return Raised(exc)


def _sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def canon(x) -> str:
    """Deterministic text for a result: arrays by dtype, shape, layout and SHA-256 of their
    bytes; containers item by item, keeping list/tuple/dict distinct; scalars with their type."""
    if isinstance(x, Raised):
        return f"!{x.type}: {x.message}"
    if isinstance(x, np.ndarray):
        flags = ("C" if x.flags.c_contiguous else "-") + ("W" if x.flags.writeable else "R")
        body = _sha(np.ascontiguousarray(x).tobytes())
        return f"nd<{x.dtype.str},{tuple(x.shape)},{tuple(x.strides)},{flags},{body}>"
    if x is None or isinstance(x, (bool, str)):
        return repr(x)
    if type(x) is int or type(x) is float:
        return repr(x)
    if isinstance(x, np.generic):
        return f"{type(x).__name__}:{x.item()!r}"
    if isinstance(x, (bytes, bytearray)):
        return f"{type(x).__name__}:{bytes(x).hex()}"
    if isinstance(x, list):
        return "[" + ",".join(canon(v) for v in x) + "]"
    if isinstance(x, tuple):
        return "(" + ",".join(canon(v) for v in x) + ",)"
    if isinstance(x, dict):
        return "{" + ",".join(f"{canon(k)}:{canon(v)}" for k, v in x.items()) + "}"
    return f"<{type(x).__module__}.{type(x).__qualname__}>"


def digest_result(value) -> str:
    """What is stored per case: the canonical text itself when short (so reports show it),
    else its SHA-256."""
    text = canon(value)
    if len(text) <= 600:
        return text
    return "sha256:" + _sha(text.encode())


def digest_inputs(args: dict) -> str:
    return _sha(canon(args).encode())[:16]


# ---------------------------------------------------------------------------------------
# Layouts (written out here so the inputs cannot drift with other test helpers)


def repetition(d):
    return [[i, i + 1] for i in range(d - 1)]


def ring(d):
    return [[i, (i + 1) % d] for i in range(d)]


def _rotated_faces(d, z_type):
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


def surface_z(d):
    return _rotated_faces(d, True)


def surface_x(d):
    return _rotated_faces(d, False)


def torus(d):
    return [
        [r * d + c, r * d + (c + 1) % d, ((r + 1) % d) * d + c, ((r + 1) % d) * d + (c + 1) % d]
        for r in range(d)
        for c in range(d)
    ]


def random_graphlike(rng, m, n, p_single=0.25):
    """Every qubit in one or two checks, every check non-empty (checks left empty get a
    fresh boundary qubit)."""
    checks = [[] for _ in range(m)]
    for q in range(n):
        k = 1 if rng.random() < p_single else 2
        for c in rng.choice(m, size=k, replace=False):
            checks[int(c)].append(q)
    for row in checks:
        if not row:
            row.append(n)
            n += 1
    for row in checks:
        rng.shuffle(row)
    return [[int(q) for q in row] for row in checks], n


def random_hyper(rng, m, n, max_degree=5):
    checks = [[] for _ in range(m)]
    for q in range(n):
        for c in rng.choice(m, size=int(rng.integers(1, max_degree + 1)), replace=False):
            checks[int(c)].append(q)
    return [row or [0] for row in checks], n


@dataclasses.dataclass
class Layout:
    name: str
    checks: list
    n_qubits: int  # columns of H (all listed indices are below it)
    n_arg: int | None  # what is passed as n_qubits (None: derived by the decoder)


def graphlike_layouts():
    rng = stream("layouts/graphlike")
    out = [
        Layout("rep2", repetition(2), 2, None),
        Layout("rep3", repetition(3), 3, None),
        Layout("rep8", repetition(8), 8, None),
        Layout("rep16", repetition(16), 16, 16),
        Layout("ring3", ring(3), 3, None),
        Layout("ring8", ring(8), 8, None),
        Layout("surfz3", surface_z(3), 9, None),
        Layout("surfz5", surface_z(5), 25, 25),
        Layout("surfz7", surface_z(7), 49, None),
        Layout("rep5_idle", repetition(5), 12, 12),  # seven trailing qubits in no check
        Layout("single", [[0]], 1, None),
        Layout("one_qubit_two_checks", [[0], [0]], 1, None),
        Layout("one_check", [[0, 1, 2]], 3, None),
        Layout("self_loop", [[0, 0, 1], [1, 2]], 3, None),
        Layout("listed_twice", [[0, 1], [1, 2, 2, 3], [3, 4, 4, 5]], 6, None),
        Layout("chain_far_boundary", [[0]] + [[i - 1, i] for i in range(1, 9)], 9, None),
        Layout("triangle", [[0, 1], [1, 2], [2, 0]], 3, None),
    ]
    for i, (m, n, idle) in enumerate([(12, 20, 0), (30, 45, 0), (40, 40, 0), (25, 50, 3), (9, 14, 5)]):
        checks, nn = random_graphlike(rng, m, n)
        out.append(Layout(f"rand{i}_{m}x{nn + idle}", checks, nn + idle, nn + idle if idle else None))
    return out


# Layouts that get the less common variants too.
FEATURED = ("rep8", "ring8", "surfz5", "rep5_idle", "self_loop", "rand1_30x46", "rand3_25x54")


def hyper_layouts():
    rng = stream("layouts/hyper")
    rh, nh = random_hyper(rng, 14, 10)
    rh2, nh2 = random_hyper(rng, 8, 16, 3)
    return [
        Layout("torus3", torus(3), 9, None),
        Layout("torus4", torus(4), 16, None),
        Layout("surfxz3", surface_x(3) + surface_z(3), 9, None),
        Layout("rand_hyper0", rh, nh, None),
        Layout("rand_hyper1", rh2, nh2 + 2, nh2 + 2),
        Layout("hamming", [[q for q in range(7) if (q + 1) >> j & 1] for j in range(3)], 7, None),
    ]


def parity(checks, n):
    """H with a qubit listed twice in one check cancelling, indices >= n ignored."""
    H = np.zeros((len(checks), n), dtype=np.int64)
    for i, row in enumerate(checks):
        for q in row:
            if q < n:
                H[i, q] ^= 1
    return H


# ---------------------------------------------------------------------------------------
# Seeded inputs


def stream(name: str) -> np.random.Generator:
    seed = int.from_bytes(hashlib.sha256(name.encode()).digest()[:8], "little")
    return np.random.default_rng(seed)


def syndromes(rng, H, rows, kind):
    m, n = H.shape
    if kind == "err":
        p = float(rng.choice([0.03, 0.1, 0.25]))
        e = (rng.random((rows, n)) < p).astype(np.int64)
        s = (e @ H.T) % 2
    elif kind == "bits":
        s = rng.integers(0, 2, size=(rows, m))
    elif kind == "bytes":  # bytes other than 0 and 1 as well
        s = rng.choice(np.array([0, 1, 1, 2, 3, 254, 255]), size=(rows, m))
    elif kind == "bin":  # syndromes of errors, then arbitrary 0/1 rows (some unsolvable)
        half = rows // 2
        return np.concatenate([syndromes(rng, H, rows - half, "err"), syndromes(rng, H, half, "bits")])
    else:
        raise AssertionError(kind)
    return np.ascontiguousarray(s, dtype=np.uint8)


def weights_for(rng, kind, n):
    if kind == "none":
        return None
    if kind == "uniform":
        return [1.0] * n
    if kind == "random":
        return [float(x) for x in rng.uniform(0.3, 9.0, size=n)]
    if kind == "mixed":  # zeros and negatives beside positive weights
        w = rng.uniform(0.2, 6.0, size=n)
        w[rng.random(n) < 0.2] = 0.0
        w[rng.random(n) < 0.15] = -2.5
        w[0] = 1.5
        return [float(x) for x in w]
    if kind == "array":  # a NumPy array rather than a list
        return rng.uniform(0.5, 4.0, size=n)
    raise AssertionError(kind)


# ---------------------------------------------------------------------------------------
# Calls shared by the case families


def make(vd, cls, checks, n_qubits="omit", policy="omit", weights="omit"):
    kw = {}
    if n_qubits != "omit":
        kw["n_qubits"] = n_qubits
    if policy != "omit":
        kw["hyperedge_policy"] = policy
    if weights != "omit":
        kw["edge_weights"] = weights
    return getattr(vd, cls)(checks, **kw)


def decode_rows(dec, syn, method="decode"):
    f = getattr(dec, method)
    rows = [f(s) for s in syn]
    return np.stack(rows) if rows else np.zeros((0, 0), np.uint8)


def props(dec, names=("n_qubits", "n_checks", "is_weighted")):
    return tuple(capture(lambda n=n: getattr(dec, n)) for n in names if hasattr(type(dec), n))


# ---------------------------------------------------------------------------------------
# Union-Find family: UnionFindDecoder and FastUnionFindDecoder

UF_CLASSES = ("UnionFindDecoder", "FastUnionFindDecoder")


def uf_run(vd, cls, checks, n_qubits, policy, weights, method, syn, stride=None, pad=None, new_weights=None):
    dec = make(vd, cls, checks, n_qubits, policy, weights)
    n, m = dec.n_qubits, dec.n_checks
    if method == "properties":
        return props(dec)
    if method == "decode":
        return decode_rows(dec, syn)
    if method == "decode_into":
        out = np.full((len(syn), n), 0xCC, dtype=np.uint8)
        rets = [dec.decode_into(s, out[i]) for i, s in enumerate(syn)]
        return rets, out
    if method == "batch_decode":
        return dec.batch_decode(syn)
    if method == "set_edge_weights":
        before = dec.batch_decode(syn)
        r = capture(lambda: dec.set_edge_weights(new_weights))
        return r, dec.is_weighted, before, dec.batch_decode(syn), decode_rows(dec, syn[:4])
    shots = len(syn)
    flat = np.full((shots, stride), pad, dtype=np.uint8)
    flat[:, :m] = syn
    if method == "decode_batch_flat":
        return dec.decode_batch_flat(flat.ravel(), shots, stride)
    if method == "decode_batch_into_flat":
        out = np.full(shots * n, 0xA5, dtype=np.uint8)
        return dec.decode_batch_into_flat(flat.ravel(), shots, stride, out), out
    raise AssertionError(method)


def uf_cases():
    cases = []
    for lay in graphlike_layouts():
        H = parity(lay.checks, lay.n_qubits)
        m = H.shape[0]
        for cls in UF_CLASSES:
            for wkind in ("none", "random", "mixed") + (("uniform",) if lay.name in FEATURED else ()):
                g = f"union_find/{cls}/{lay.name}/w={wkind}"
                rng = stream(g)
                w = weights_for(rng, wkind, lay.n_qubits)
                base = dict(cls=cls, checks=lay.checks, n_qubits=lay.n_arg, policy="omit",
                            weights=w if w is not None else "omit")

                def add(name, **kw):
                    cases.append(Case(f"{g}/{name}", "union_find", uf_run, {**base, **kw}))

                add("properties", method="properties", syn=None)
                for kind in ("bin", "bytes"):
                    add(f"decode/{kind}", method="decode", syn=syndromes(rng, H, 8, kind))
                    add(f"batch_decode/{kind}", method="batch_decode", syn=syndromes(rng, H, 40, kind))
                if cls == "UnionFindDecoder":
                    add("decode_into", method="decode_into", syn=syndromes(rng, H, 8, "bytes"))
                for stride_extra, pad in ((0, 0), (5, 0xFF), (64, 1)):
                    add(f"decode_batch_flat/+{stride_extra}", method="decode_batch_flat",
                        syn=syndromes(rng, H, 12, "bin"), stride=m + stride_extra, pad=pad)
                add("decode_batch_into_flat", method="decode_batch_into_flat",
                    syn=syndromes(rng, H, 12, "bytes"), stride=m + 3, pad=0xFF)
                for nk in ("random", "mixed"):
                    add(f"set_edge_weights/{nk}", method="set_edge_weights", syn=syndromes(rng, H, 16, "err"),
                        new_weights=weights_for(rng, nk, lay.n_qubits))
                if wkind == "none":
                    add("decode_batch_flat/empty", method="decode_batch_flat", syn=np.zeros((0, m), np.uint8),
                        stride=m, pad=0)
                    add("decode_batch_into_flat/empty", method="decode_batch_into_flat",
                        syn=np.zeros((0, m), np.uint8), stride=m + 1, pad=0)
                    add("batch_decode/empty", method="batch_decode", syn=np.zeros((0, m), np.uint8))
                    for nk in ("uniform", "array"):
                        add(f"set_edge_weights/{nk}", method="set_edge_weights", syn=syndromes(rng, H, 8, "err"),
                            new_weights=weights_for(rng, nk, lay.n_qubits))
    # Both policies on graph-like layouts, and an explicit None.
        for cls in UF_CLASSES:
            for policy in ("reject", "best_effort_verified", None):
                g = f"union_find/{cls}/{lay.name}/policy={policy}"
                rng = stream(g)
                cases.append(Case(f"{g}/batch_decode", "union_find", uf_run, dict(
                    cls=cls, checks=lay.checks, n_qubits=lay.n_arg, policy=policy, weights=None,
                    method="batch_decode", syn=syndromes(rng, H, 16, "bytes"))))

    for lay in hyper_layouts():
        H = parity(lay.checks, lay.n_qubits)
        for cls in UF_CLASSES:
            for policy in ("omit", "reject"):
                cases.append(Case(f"union_find/{cls}/{lay.name}/policy={policy}/construct", "union_find", uf_run,
                                  dict(cls=cls, checks=lay.checks, n_qubits=lay.n_arg, policy=policy,
                                       weights="omit", method="properties", syn=None)))
            for wkind in ("none", "random", "mixed"):
                g = f"union_find/{cls}/{lay.name}/best_effort_verified/w={wkind}"
                rng = stream(g)
                w = weights_for(rng, wkind, lay.n_qubits)
                base = dict(cls=cls, checks=lay.checks, n_qubits=lay.n_arg, policy="best_effort_verified",
                            weights=w if w is not None else "omit")
                cases.append(Case(f"{g}/properties", "union_find", uf_run,
                                  {**base, "method": "properties", "syn": None}))
                for kind in ("err", "bits", "bytes"):
                    cases.append(Case(f"{g}/batch_decode/{kind}", "union_find", uf_run,
                                      {**base, "method": "batch_decode", "syn": syndromes(rng, H, 40, kind)}))
                    cases.append(Case(f"{g}/decode/{kind}", "union_find", uf_run,
                                      {**base, "method": "decode", "syn": syndromes(rng, H, 8, kind)}))
                cases.append(Case(f"{g}/decode_batch_flat", "union_find", uf_run,
                                  {**base, "method": "decode_batch_flat", "syn": syndromes(rng, H, 10, "bits"),
                                   "stride": H.shape[0] + 2, "pad": 1}))
                if cls == "UnionFindDecoder":
                    cases.append(Case(f"{g}/decode_into", "union_find", uf_run,
                                      {**base, "method": "decode_into", "syn": syndromes(rng, H, 6, "err")}))
                cases.append(Case(f"{g}/set_edge_weights", "union_find", uf_run,
                                  {**base, "method": "set_edge_weights", "syn": syndromes(rng, H, 8, "err"),
                                   "new_weights": weights_for(rng, "random", lay.n_qubits)}))

    cases += uf_error_cases()
    return cases


# Construction refusals, in the order they are checked.
BUILD_ERRORS = [
    ("empty", [], None, None),
    ("empty_n0_w", [], 0, [1.0]),
    ("empty_check", [[0], []], None, None),
    ("u32max_in_empty", [[U32_MAX], []], None, None),
    ("u32max", [[0, U32_MAX]], 2, None),
    ("index_ge_n", [[0, 7], [9, 3]], 5, None),
    ("index_ge_n0", [[0, 1]], 0, None),
    ("index_eq_n", [[0, 1], [1, 2]], 2, None),
    ("hyperedge_with_w", [[0, 1], [0, 2], [0, 3]], None, [1.0]),
    ("hyperedge", [[0, 1], [0, 2], [0, 3]], None, None),
    ("twice_plus_once", [[0, 0], [0, 1]], None, None),
    ("w_short", [[0, 1], [1, 2]], None, [1.0, 2.0]),
    ("w_long", [[0, 1], [1, 2]], None, [1.0, 2.0, 3.0, 4.0]),
    ("w_empty", [[0, 1], [1, 2]], None, []),
    ("w_inf", [[0, 1], [1, 2]], None, [1.0, math.inf, math.nan]),
    ("w_nan", [[0, 1], [1, 2]], None, [1.0, 1.0, math.nan]),
    ("w_minus_inf", [[0, 1], [1, 2]], None, [-math.inf, 1.0, 1.0]),
    ("w_nonpositive", [[0, 1], [1, 2]], None, [0.0, -3.0, 0.0]),
    ("w_all_zero", [[0, 1], [1, 2]], 4, [0.0, 0.0, 0.0, 0.0]),
    ("w_only_idle_positive", [[0, 1], [1, 2]], 4, [0.0, 0.0, 0.0, 5.0]),
    ("w_huge_ratio", [[0, 1], [1, 2]], None, [1e-300, 1e300, 1.0]),
    ("w_tiny", [[0, 1], [1, 2]], None, [5e-324, 5e-324, 5e-324]),
]

WEIGHT_UPDATES = [
    ("short", [1.0, 2.0, 3.0]),
    ("long_nan", [math.nan] * 5),
    ("inf", [1.0, math.inf, math.nan, 1.0]),
    ("minus_inf", [1.0, 1.0, -math.inf, 1.0]),
    ("nan", [1.0, math.nan, 1.0, 1.0]),
    ("nonpositive", [0.0, -1.0, 0.0, 5.0]),
    ("ok", [1.0, 50.0, 1.0, 1.0]),
    ("ok_neg_zero", [-0.0, 3.0, 1.0, 1.0]),
    ("empty", []),
]

# A code of 5 checks and 8 qubits, so the two counts cannot be confused in messages.
SMALL = [[0, 1], [1, 2], [2, 3], [3, 4], [4, 5]]


def _uf_err(vd, cls, method, build):
    dec = make(vd, cls, SMALL, 8)
    args = build()
    outs = [a for a in args[1:] if isinstance(a, np.ndarray)]
    for o in outs:
        o[...] = 7
    return capture(lambda: getattr(dec, method)(*args)), outs


def _z(*shape, order="C", dtype=np.uint8):
    return np.zeros(shape, dtype=dtype, order=order)


def _s(n):  # non-contiguous 1-D
    return np.zeros(2 * n, np.uint8)[::2]


UF_CALL_ERRORS = {
    # name: (method, builder of arguments)
    "decode_strided_short": ("decode", lambda: (_s(4),)),
    "decode_strided_ok_len": ("decode", lambda: (_s(5),)),
    "decode_reversed": ("decode", lambda: (np.zeros(5, np.uint8)[::-1],)),
    "decode_short": ("decode", lambda: (_z(4),)),
    "decode_long": ("decode", lambda: (_z(6),)),
    "decode_empty": ("decode", lambda: (_z(0),)),
    "decode_into_syn_strided": ("decode_into", lambda: (_s(6), _s(3))),
    "decode_into_syn_long": ("decode_into", lambda: (_z(6), _s(3))),
    "decode_into_out_strided": ("decode_into", lambda: (_z(5), _s(8))),
    "decode_into_out_short": ("decode_into", lambda: (_z(5), _z(7))),
    "decode_into_out_long": ("decode_into", lambda: (_z(5), _z(9))),
    "batch_strided_wide": ("batch_decode", lambda: (_z(3, 12)[:, ::2],)),
    "batch_fortran": ("batch_decode", lambda: (_z(3, 5, order="F"),)),
    "batch_fortran_1row": ("batch_decode", lambda: (_z(1, 5, order="F"),)),
    "batch_wide": ("batch_decode", lambda: (_z(3, 6),)),
    "batch_narrow": ("batch_decode", lambda: (_z(3, 4),)),
    "batch_narrow_empty": ("batch_decode", lambda: (_z(0, 4),)),
    "flat_strided_short": ("decode_batch_flat", lambda: (_s(14), 3, 5)),
    "flat_short": ("decode_batch_flat", lambda: (_z(14), 3, 5)),
    "flat_long": ("decode_batch_flat", lambda: (_z(16), 3, 5)),
    "flat_stride0": ("decode_batch_flat", lambda: (_z(0), 3, 0)),
    "flat_stride1": ("decode_batch_flat", lambda: (_z(3), 3, 1)),
    "flat_stride4": ("decode_batch_flat", lambda: (_z(12), 3, 4)),
    "flat_zero_shots_stride0": ("decode_batch_flat", lambda: (_z(0), 0, 0)),
    "flat_zero_shots_stride64": ("decode_batch_flat", lambda: (_z(0), 0, 64)),
    "flat_zero_shots_bytes": ("decode_batch_flat", lambda: (_z(10), 0, 5)),
    "into_flat_syn_short": ("decode_batch_into_flat", lambda: (_z(20), 3, 7, _s(5))),
    "into_flat_out_strided": ("decode_batch_into_flat", lambda: (_z(21), 3, 7, _s(23))),
    "into_flat_out_short": ("decode_batch_into_flat", lambda: (_z(21), 3, 7, _z(23))),
    "into_flat_out_long": ("decode_batch_into_flat", lambda: (_z(21), 3, 7, _z(25))),
    "into_flat_stride4": ("decode_batch_into_flat", lambda: (_z(12), 3, 4, _z(24))),
    "into_flat_zero_shots": ("decode_batch_into_flat", lambda: (_z(0), 0, 9, _z(0))),
}


def uf_weight_update(vd, cls, start, new):
    dec = make(vd, cls, [[0, 1], [1, 2]], 4, "omit", start)
    syn = np.array([[1, 0], [0, 1], [1, 1]], np.uint8)
    before = dec.batch_decode(syn)
    r = capture(lambda: dec.set_edge_weights(new))
    return r, dec.is_weighted, before, dec.batch_decode(syn)


def uf_error_cases():
    cases = []
    for cls in UF_CLASSES + ("BatchDecoder", "CPUBatchDecoder"):
        fam = "union_find" if cls in UF_CLASSES else "batch"
        for name, checks, n, w in BUILD_ERRORS:
            cases.append(Case(f"{fam}/{cls}/build/{name}", fam, uf_run, dict(
                cls=cls, checks=checks, n_qubits=n, policy="omit", weights=w, method="properties", syn=None)))
    for cls in UF_CLASSES:
        for policy in ("Reject", "best-effort-verified", "", "BEST_EFFORT_VERIFIED", "none"):
            for checks in ([], [[0, 1]]):
                cases.append(Case(f"union_find/{cls}/policy/{policy!r}/{len(checks)}", "union_find", uf_run, dict(
                    cls=cls, checks=checks, n_qubits="omit", policy=policy, weights="omit", method="properties",
                    syn=None)))
        for name, (method, build) in UF_CALL_ERRORS.items():
            if method == "decode_into" and cls != "UnionFindDecoder":
                continue
            cases.append(Case(f"union_find/{cls}/call/{name}", "union_find",
                              lambda vd, cls, method, name: _uf_err(vd, cls, method, UF_CALL_ERRORS[name][1]),
                              dict(cls=cls, method=method, name=name)))
        for start_name, start in (("unweighted", "omit"), ("weighted", [1.0, 50.0, 1.0, 1.0])):
            for name, new in WEIGHT_UPDATES:
                cases.append(Case(f"union_find/{cls}/set_edge_weights/{start_name}/{name}", "union_find",
                                  uf_weight_update, dict(cls=cls, start=start, new=new)))
    return cases


# ---------------------------------------------------------------------------------------
# BatchDecoder and CPUBatchDecoder


def batch_run(vd, cls, checks, n_qubits, weights, method, syn):
    dec = make(vd, cls, checks, n_qubits, "omit", weights)
    if method == "properties":
        return props(dec, ("n_qubits", "n_checks"))
    if method == "parallel_batch_decode_into":
        out = np.full((len(syn), dec.n_qubits), 0x3C, dtype=np.uint8)
        return dec.parallel_batch_decode_into(syn, out), out
    if method == "decode":
        return decode_rows(dec, syn)
    return getattr(dec, method)(syn)


BATCH_METHODS = {
    # method: batch sizes, on both sides of the pool threshold (32) and of the rotation over
    # 64 scratches
    "BatchDecoder": {"parallel_batch_decode": (1, 31, 32, 70), "batch_decode": (33,),
                     "parallel_batch_decode_into": (1, 70)},
    "CPUBatchDecoder": {"decode": (8,), "batch_decode_par": (1, 70), "batch_decode_pooled": (1, 64, 65, 130),
                        "batch_decode_simd": (1, 70)},
}


def batch_cases():
    cases = []
    for lay in graphlike_layouts():
        H = parity(lay.checks, lay.n_qubits)
        for cls, methods in BATCH_METHODS.items():
            for wkind in ("none", "random") + (("mixed",) if lay.name in FEATURED else ()):
                g = f"batch/{cls}/{lay.name}/w={wkind}"
                rng = stream(g)
                w = weights_for(rng, wkind, lay.n_qubits)
                base = dict(cls=cls, checks=lay.checks, n_qubits=lay.n_arg, weights=w if w is not None else "omit")
                cases.append(Case(f"{g}/properties", "batch", batch_run, {**base, "method": "properties", "syn": None}))
                for method, sizes in methods.items():
                    for i, rows in enumerate(sizes):
                        kind = ("bin", "bytes")[(i + len(sizes)) % 2]
                        cases.append(Case(f"{g}/{method}/{rows}", "batch", batch_run,
                                          {**base, "method": method, "syn": syndromes(rng, H, rows, kind)}))
                    if method != "decode" and wkind == "none":
                        cases.append(Case(f"{g}/{method}/empty", "batch", batch_run,
                                          {**base, "method": method, "syn": np.zeros((0, H.shape[0]), np.uint8)}))
    for lay in hyper_layouts()[:3]:
        for cls in BATCH_METHODS:
            cases.append(Case(f"batch/{cls}/{lay.name}/construct", "batch", batch_run, dict(
                cls=cls, checks=lay.checks, n_qubits=lay.n_arg, weights="omit", method="properties", syn=None)))
    # Validation messages.
    bad_batches = {
        "strided_wide": lambda: _z(3, 12)[:, ::2],
        "fortran": lambda: _z(3, 5, order="F"),
        "wide": lambda: _z(3, 6),
        "narrow_empty": lambda: _z(0, 4),
        "narrow": lambda: _z(2, 4),
    }
    for cls, methods in BATCH_METHODS.items():
        for method in methods:
            if method in ("decode", "parallel_batch_decode_into"):
                continue
            for name in bad_batches:
                cases.append(Case(f"batch/{cls}/call/{method}/{name}", "batch",
                                  lambda vd, cls, method, name: _uf_err(vd, cls, method,
                                                                        lambda: (bad_batches[name](),)),
                                  dict(cls=cls, method=method, name=name)))
    into_errors = {
        "syn_wide": lambda: (_z(3, 6), _z(3, 9)),
        "out_wide": lambda: (_z(3, 10)[:, ::2], _z(3, 9)),
        "out_few_rows": lambda: (_z(3, 5), _z(2, 8)),
        "out_many_rows": lambda: (_z(3, 5), _z(4, 8)),
        "syn_strided": lambda: (_z(3, 10)[:, ::2], _z(3, 16)[:, ::2]),
        "out_fortran": lambda: (_z(3, 5), _z(3, 8, order="F")),
        "out_strided": lambda: (_z(3, 5), _z(3, 16)[:, ::2]),
        "empty_ok": lambda: (_z(0, 5), _z(0, 8)),
        "empty_narrow": lambda: (_z(0, 4), _z(0, 8)),
    }
    for name in into_errors:
        cases.append(Case(f"batch/BatchDecoder/call/parallel_batch_decode_into/{name}", "batch",
                          lambda vd, name: _uf_err(vd, "BatchDecoder", "parallel_batch_decode_into", into_errors[name]),
                          dict(name=name)))
    for name, build in {"strided_short": lambda: (_s(4),), "strided": lambda: (_s(6),), "short": lambda: (_z(4),),
                        "long": lambda: (_z(6),), "empty": lambda: (_z(0),)}.items():
        cases.append(Case(f"batch/CPUBatchDecoder/call/decode/{name}", "batch",
                          lambda vd, build: _uf_err(vd, "CPUBatchDecoder", "decode", build), dict(build=build)))
    return cases


# ---------------------------------------------------------------------------------------
# BlossomDecoder


def blossom_run(vd, checks, n_qubits, weights, method, syn=None, new_weights=None, row_weights=None):
    dec = vd.BlossomDecoder(checks, n_qubits, weights)
    if method == "decode":
        return decode_rows(dec, syn)
    if method == "batch_decode":
        return dec.batch_decode(syn)
    if method == "set_edge_weights":
        before = dec.batch_decode(syn)
        r = capture(lambda: dec.set_edge_weights(new_weights))
        return r, before, dec.batch_decode(syn), decode_rows(dec, syn[:3])
    if method == "batch_decode_weighted":
        before = dec.batch_decode(syn)
        r = dec.batch_decode_weighted(syn, row_weights)
        return r, before, dec.batch_decode(syn)
    raise AssertionError(method)


def blossom_weights(rng, kind, n):
    if kind == "short":  # padded with 1.0
        return [float(x) for x in rng.uniform(0.5, 3.0, size=max(1, n // 2))]
    if kind == "long":  # extra entries never read
        return [float(x) for x in rng.uniform(0.5, 3.0, size=n)] + [-7.0, math.nan]
    if kind == "zeros":
        w = rng.uniform(0.5, 3.0, size=n)
        w[rng.random(n) < 0.3] = 0.0
        return [float(x) for x in w]
    return weights_for(rng, kind, n)


def blossom_cases():
    cases = []
    extra = [
        Layout("beyond_n", [[0, 1, 9], [1, 2, 4], [2, 3]], 4, 4),
        Layout("u32max_beyond_n", [[0, 1], [1, 2], [2, 3, U32_MAX]], 4, 4),
        Layout("empty_checks", [[], [0, 1], [1, 2], []], 3, None),
        Layout("empty_checks_n", [[], []], 3, 3),
        Layout("empty_layout", [], 1, None),
        Layout("heavy_two_boundaries", [[0, 1, 2], [2, 3]], 4, 4),
    ]
    layouts = graphlike_layouts() + hyper_layouts() + extra
    for lay in layouts:
        H = parity(lay.checks, lay.n_qubits)
        m, n = H.shape
        for wkind in ("none", "uniform", "random", "zeros", "short", "long", "array"):
            if wkind in ("short", "long", "array") and lay.name not in FEATURED + ("torus4", "beyond_n", "surfxz3"):
                continue
            g = f"blossom/{lay.name}/w={wkind}"
            rng = stream(g)
            w = blossom_weights(rng, wkind, n)
            base = dict(checks=lay.checks, n_qubits=lay.n_arg, weights=w)
            for kind in ("bin", "bytes"):
                cases.append(Case(f"{g}/decode/{kind}", "blossom", blossom_run,
                                  {**base, "method": "decode", "syn": syndromes(rng, H, 6, kind)}))
                cases.append(Case(f"{g}/batch_decode/{kind}", "blossom", blossom_run,
                                  {**base, "method": "batch_decode", "syn": syndromes(rng, H, 24, kind)}))
            cases.append(Case(f"{g}/set_edge_weights", "blossom", blossom_run,
                              {**base, "method": "set_edge_weights", "syn": syndromes(rng, H, 8, "err"),
                               "new_weights": [float(x) for x in rng.uniform(0.1, 5.0, n)]}))
            rw = rng.uniform(0.1, 5.0, size=(6, n))
            rw[1] = 1.0
            rw[2] = 0.0
            rw[3, ::2] = 0.0
            cases.append(Case(f"{g}/batch_decode_weighted", "blossom", blossom_run,
                              {**base, "method": "batch_decode_weighted", "syn": syndromes(rng, H, 6, "err"),
                               "row_weights": rw}))
    # Negative construction weights are accepted; decoding must still end in a correction.
    for i, w in enumerate(([1.0, -1.0, 1.0], [1.0, -math.inf, 1.0], [-2.0, 1.0, -2.0], [math.nan, 1.0, math.inf])):
        cases.append(Case(f"blossom/negative_weights/{i}", "blossom", blossom_run, dict(
            checks=[[0, 1], [1, 2]], n_qubits=3, weights=w, method="batch_decode",
            syn=np.array([[1, 0], [0, 1], [1, 1], [0, 0]], np.uint8))))
    # Defect sets beyond the exact matcher's limit (the large-set solver) and across it.
    for d, rows, p in ((11, 6, 0.75), (13, 4, 0.6), (9, 10, 0.35)):
        lay_checks = surface_z(d)
        H = parity(lay_checks, d * d)
        rng = stream(f"blossom/large/{d}")
        s = np.ascontiguousarray((rng.random((rows, H.shape[0])) < p).astype(np.uint8))
        for wkind in ("none", "random"):
            w = weights_for(rng, wkind, d * d)
            cases.append(Case(f"blossom/large/surfz{d}/w={wkind}/batch_decode", "blossom", blossom_run,
                              dict(checks=lay_checks, n_qubits=None, weights=w, method="batch_decode", syn=s)))
            cases.append(Case(f"blossom/large/surfz{d}/w={wkind}/weighted", "blossom", blossom_run,
                              dict(checks=lay_checks, n_qubits=None, weights=w, method="batch_decode_weighted",
                                   syn=s[:3], row_weights=rng.uniform(0.5, 2.0, (3, d * d)))))
    cases += blossom_error_cases()
    return cases


def _fortran(shape, dtype=np.uint8):
    return np.asfortranarray(np.zeros(shape, dtype))


BLOSSOM_CALL_ERRORS = {
    "decode_strided": ("decode", lambda: [np.zeros(6, np.uint8)[::2]]),
    "decode_short": ("decode", lambda: [_z(4)]),
    "decode_empty": ("decode", lambda: [_z(0)]),
    "batch_fortran": ("batch_decode", lambda: [_fortran((2, 3))]),
    "batch_strided": ("batch_decode", lambda: [_z(2, 6)[:, ::2]]),
    "batch_1d": ("batch_decode", lambda: [_z(3)]),
    "batch_wide": ("batch_decode", lambda: [_z(2, 4)]),
    "batch_3d": ("batch_decode", lambda: [_z(2, 3, 1)]),
    "batch_empty_narrow": ("batch_decode", lambda: [_z(0, 2)]),
    "set_short": ("set_edge_weights", lambda: [[1.0] * 3]),
    "set_empty": ("set_edge_weights", lambda: [[]]),
    "set_long": ("set_edge_weights", lambda: [[1.0] * 5]),
    "set_nan": ("set_edge_weights", lambda: [[1.0, math.nan, -1.0, 1.0]]),
    "set_inf": ("set_edge_weights", lambda: [[1.0, 1.0, math.inf, 1.0]]),
    "set_minus_inf": ("set_edge_weights", lambda: [[1.0, 1.0, 1.0, -math.inf]]),
    "set_neg": ("set_edge_weights", lambda: [[-1.0, 1.0, 1.0, 1.0]]),
    "set_neg_frac": ("set_edge_weights", lambda: [[0.0, -2.5, 1.0, 1.0]]),
    "set_tiny_neg": ("set_edge_weights", lambda: [[0.0, -1e-300, 1.0, 1.0]]),
    "set_neg_zero": ("set_edge_weights", lambda: [[-0.0, 1.0, 1.0, 1.0]]),
    "set_array": ("set_edge_weights", lambda: [np.array([2.0, 1.0, 1.0, 3.0])]),
    "w_both_fortran": ("batch_decode_weighted", lambda: [_fortran((2, 3)), _fortran((2, 5), np.float64)]),
    "w_weights_fortran": ("batch_decode_weighted", lambda: [_z(2, 4), _fortran((2, 5), np.float64)]),
    "w_syn_shape": ("batch_decode_weighted", lambda: [_z(2, 4), np.zeros((3, 5))]),
    "w_syn_1d": ("batch_decode_weighted", lambda: [_z(3), np.zeros((1, 4))]),
    "w_rows": ("batch_decode_weighted", lambda: [_z(2, 3), np.full((3, 4), math.nan)]),
    "w_cols": ("batch_decode_weighted", lambda: [_z(2, 3), np.zeros((2, 5))]),
    "w_1d": ("batch_decode_weighted", lambda: [_z(2, 3), np.zeros(8)]),
    "w_3d": ("batch_decode_weighted", lambda: [_z(2, 3), np.zeros((2, 4, 1))]),
    "w_neg": ("batch_decode_weighted", lambda: [_z(2, 3), np.array([[1, 1, 1, 1], [1, 1, -1, math.nan]], float)]),
    "w_nan": ("batch_decode_weighted", lambda: [_z(2, 3), np.array([[1, 1, 1, 1], [1, 1, 1, math.nan]], float)]),
    "w_inf": ("batch_decode_weighted", lambda: [_z(2, 3), np.array([[1, math.inf, 1, 1], [1, 1, 1, 1]], float)]),
    "w_strided": ("batch_decode_weighted", lambda: [_z(2, 3), np.zeros((2, 8))[:, ::2]]),
    "w_empty": ("batch_decode_weighted", lambda: [_z(0, 3), np.zeros((0, 4))]),
}


def blossom_error(vd, name):
    method, build = BLOSSOM_CALL_ERRORS[name]
    dec = vd.BlossomDecoder([[0, 1], [1, 2], [2, 3]], None, None)
    s = np.array([[1, 0, 0], [0, 1, 1]], np.uint8)
    before = dec.batch_decode(s)
    r = capture(lambda: getattr(dec, method)(*build()))
    return r, before, dec.batch_decode(s)


def blossom_error_cases():
    return [Case(f"blossom/call/{name}", "blossom", blossom_error, dict(name=name)) for name in BLOSSOM_CALL_ERRORS]


# ---------------------------------------------------------------------------------------
# SparseBlossomDecoder


def sb_run(vd, checks, n_qubits, weights, steps):
    """Runs a sequence of (method, args) on one instance, so that state carried between
    calls (scale, per-call weights being undone) is part of what is compared."""
    kw = {}
    if n_qubits != "omit":
        kw["n_qubits"] = n_qubits
    if weights != "omit":
        kw["edge_weights"] = weights
    dec = vd.SparseBlossomDecoder(checks, **kw)
    out = []
    for method, args in steps:
        if method == "decode_rows":
            out.append(capture(lambda: decode_rows(dec, args[0])))
        elif method == "decode_with_weights_rows":
            syn, pairs = args
            out.append(capture(lambda: np.stack([dec.decode_with_weights(s, pairs) for s in syn])))
        else:
            out.append(capture(lambda: getattr(dec, method)(*args)))
    return out


def sb_cases():
    cases = []
    layouts = graphlike_layouts() + hyper_layouts()[:3] + [
        Layout("beyond_n", ring(7), 6, 6),  # qubit 6 listed but beyond n_qubits
        Layout("beyond_n2", [[0, 1, 9], [1, 2, 4], [2, 3]], 4, 4),
    ]
    for lay in layouts:
        H = parity(lay.checks, lay.n_qubits)
        m, n = H.shape
        for wkind in ("none", "random", "odd"):
            g = f"sparse_blossom/{lay.name}/w={wkind}"
            rng = stream(g)
            if wkind == "odd":  # zero, negative, tiny, huge and non-finite weights
                w = [float(x) for x in rng.choice([0.0, -2.0, 0.5, 2.0, 37.0, 1e9, math.inf, math.nan], size=n)]
            else:
                w = weights_for(rng, wkind, n)
            base = dict(checks=lay.checks, n_qubits=lay.n_arg if lay.n_arg is not None else "omit",
                        weights=w if w is not None else "omit")

            def add(name, steps):
                cases.append(Case(f"{g}/{name}", "sparse_blossom", sb_run, {**base, "steps": steps}))

            for kind in ("bin", "bytes"):
                add(f"decode/{kind}", [("decode_rows", (syndromes(rng, H, 6, kind),))])
                add(f"batch_decode/{kind}", [("batch_decode", (syndromes(rng, H, 24, kind),))])
            if wkind == "none":
                add("batch_decode/empty", [("batch_decode", (np.zeros((0, m), np.uint8),))])
            s = syndromes(rng, H, 4, "err")
            qs = rng.integers(0, n + 3, size=5)
            pairs = [(int(q), float(v)) for q, v in zip(qs, rng.choice([0.0, -1.0, 0.5, 2.0, 40.0, 1e-9, math.nan], 5))]
            add("decode_with_weights", [("decode_with_weights_rows", (s, pairs)), ("decode_rows", (s,)),
                                        ("decode_with_weights_rows", (s, [])), ("decode_rows", (s,))])
            scale = float(rng.choice([500.0, 1500.0, 2000.0, 1e12, -1.0, 0.0, math.inf, math.nan]))
            add("scale_then_decode", [("set_weight_scale", (scale,)), ("decode_rows", (s,)),
                                      ("decode_with_weights_rows", (s, pairs[:2])), ("batch_decode", (s,))])
            defects = sorted(int(x) for x in rng.choice(m, size=min(m, int(rng.integers(0, 7))), replace=False))
            add("k_nearest", [("k_nearest_via_radix", (defects, k)) for k in (0, 1, 3, 100)])
            add("k_nearest/scaled", [("set_weight_scale", (scale,)), ("k_nearest_via_radix", (defects, 2)),
                                     ("decode_with_weights_rows", (s[:1], pairs)),
                                     ("k_nearest_via_radix", (defects, 2))])
            if m >= 2:
                add("k_nearest/repeated", [("k_nearest_via_radix", ([0, 0, 1], 2))])
    # Long chains: observable masks past bit 63.
    add_chain = dict(checks=repetition(70), n_qubits="omit", weights="omit")
    cases.append(Case("sparse_blossom/rep70/k_nearest", "sparse_blossom", sb_run, {
        **add_chain, "steps": [("k_nearest_via_radix", ([60, 68], 1)), ("k_nearest_via_radix", ([0, 30, 65, 68], 3))]}))
    s = np.zeros((3, 69), np.uint8)
    s[0, [3, 60]] = 1
    s[1, [0, 68]] = 1
    s[2, ::7] = 1
    cases.append(Case("sparse_blossom/rep70/decode", "sparse_blossom", sb_run, {
        **add_chain, "steps": [("batch_decode", (s,)), ("decode_rows", (s,))]}))
    # Validation and failures on a line of 5 checks and 6 qubits.
    line = repetition(6)
    sb_errors = {
        "decode_strided": [("decode", (np.zeros(10, np.uint8)[::2],))],
        "decode_short": [("decode", (_z(4),))],
        "decode_long": [("decode", (_z(6),))],
        "dww_strided": [("decode_with_weights", (np.zeros(10, np.uint8)[::2], []))],
        "dww_short": [("decode_with_weights", (_z(3), []))],
        "dww_qubit_far": [("decode_with_weights", (np.array([1, 0, 0, 0, 1], np.uint8), [(6, 0.0), (10**6, 1.0)]))],
        "k_out_of_range": [("k_nearest_via_radix", ([0, 5], 1))],
        "k_empty": [("k_nearest_via_radix", ([], 3))],
        "k_single": [("k_nearest_via_radix", ([2], 3))],
        "k_unsorted": [("k_nearest_via_radix", ([4, 0, 2], 2))],
        "batch_strided": [("batch_decode", (_z(3, 10)[:, ::2],))],
        "batch_wide": [("batch_decode", (_z(2, 4),))],
        "batch_fortran": [("batch_decode", (_z(2, 5, order="F"),))],
        "scale_then_ok": [("set_weight_scale", (0.0,)), ("set_weight_scale", (-5.0,)),
                          ("k_nearest_via_radix", ([0, 4], 1))],
    }
    for name, steps in sb_errors.items():
        cases.append(Case(f"sparse_blossom/call/{name}", "sparse_blossom", sb_run,
                          dict(checks=line, n_qubits="omit", weights=[2.0] * 6, steps=steps)))
    # Costs through the scale and the cap, seen through radix distances.
    for i, (w, scales) in enumerate([
        (None, [1e12]), ([2.0] * 6, [500.0]), ([2.0] * 6, [1500]), ([0.5] * 6, []), ([1e9] * 6, []),
        ([1.0] * 6, [1e12]), ([4.0, 4.0, 8.0], []), ([1.0, 2.0, 0.0, 4.0, 16.0, 1.0, 99.0], []),
        ([-3.0] * 6, []), ([math.inf] * 6, []), ([2.0] * 6, [0.0, 500.0]),
    ]):
        steps = [("set_weight_scale", (s,)) for s in scales] + [("k_nearest_via_radix", ([0, 4], 1)),
                                                                  ("k_nearest_via_radix", ([0, 2, 4], 2))]
        cases.append(Case(f"sparse_blossom/costs/{i}", "sparse_blossom", sb_run,
                          dict(checks=line, n_qubits="omit", weights=w if w is not None else "omit", steps=steps)))
    return cases


# ---------------------------------------------------------------------------------------
# LookupTableDecoder


def lookup_run(vd, checks, n_qubits, builds, syn):
    dec = vd.LookupTableDecoder(checks, n_qubits)
    rets = [capture(lambda b=b: dec.build_table(b)) for b in builds]
    probe = np.where(syn == 1, 1, 3).astype(np.uint8)  # bytes other than 1 hit the table only as 0
    return rets, dec.batch_decode(syn), decode_rows(dec, syn[:6]), dec.batch_decode(probe)


def lookup_cases():
    cases = []
    layouts = [lay for lay in graphlike_layouts() if lay.n_qubits <= 50] + [
        Layout("rep71", repetition(71), 71, None),  # more than 64 checks: keyed by bytes
        Layout("rep21", repetition(21), 21, None),  # just above the integer-order limit
        Layout("rep20", repetition(20), 20, None),
        Layout("ring6_n9", ring(6), 9, 9),
    ]
    for lay in layouts:
        H = parity(lay.checks, lay.n_qubits)
        n = lay.n_qubits
        budgets = [[], [0], [5], [1, 40], [2**min(n, 12)], [300, 300, 5000]]
        for i, builds in enumerate(budgets):
            g = f"lookup_table/{lay.name}/build={i}"
            rng = stream(g)
            kind = ("err", "bits", "bytes")[i % 3]
            cases.append(Case(f"{g}", "lookup_table", lookup_run, dict(
                checks=lay.checks, n_qubits=lay.n_arg, builds=builds, syn=syndromes(rng, H, 20, kind))))
    for name, checks, n in [("empty", [], None), ("empty_check", [[0, 1], []], None), ("u32max", [[0, U32_MAX]], None),
                            ("index_ge_n", [[0, 5], [1, 2]], 3), ("index_ge_n0", [[1]], 0),
                            ("hyperedge", [[0, 1], [0, 2], [0, 3]], None), ("torus3", torus(3), None)]:
        cases.append(Case(f"lookup_table/build/{name}", "lookup_table", lookup_run,
                          dict(checks=checks, n_qubits=n, builds=[], syn=np.zeros((1, max(1, len(checks))), np.uint8))))

    def lookup_err(vd, build):
        dec = vd.LookupTableDecoder(SMALL, 8)
        dec.build_table(50)
        method, arg = build()
        return capture(lambda: getattr(dec, method)(arg))

    for name, build in {
        "decode_strided_short": lambda: ("decode", _s(4)),
        "decode_strided": lambda: ("decode", _s(5)),
        "decode_short": lambda: ("decode", _z(4)),
        "decode_long": lambda: ("decode", _z(6)),
        "batch_strided": lambda: ("batch_decode", _z(3, 12)[:, ::2]),
        "batch_fortran": lambda: ("batch_decode", _z(3, 5, order="F")),
        "batch_wide": lambda: ("batch_decode", _z(3, 6)),
        "batch_empty_narrow": lambda: ("batch_decode", _z(0, 4)),
        "batch_empty": lambda: ("batch_decode", _z(0, 5)),
    }.items():
        cases.append(Case(f"lookup_table/call/{name}", "lookup_table", lookup_err, dict(build=build)))
    return cases


# ---------------------------------------------------------------------------------------
# Module functions


def call_fn(vd, fn, args, kwargs=None):
    return getattr(vd, fn)(*args, **(kwargs or {}))


def geometry_run(vd, offset, length, step=1):
    # The first byte's address is up to the allocator: start from a 64-byte boundary found
    # in the buffer so that the reported alignment depends only on the offset.
    buf = vd.aligned_syndrome_buffer(1, 256)[0]
    base = (-buf.ctypes.data) % 64
    view = buf[base + offset: base + offset + length * step: step]
    return vd.syndrome_buffer_geometry(view)


def aligned_run(vd, shots, n_checks):
    a = vd.aligned_syndrome_buffer(shots, n_checks)
    return a, type(a).__name__


def latency_run(vd):
    vd.UnionFindDecoder([[0, 1]]).decode(np.zeros(1, np.uint8))
    q = vd.get_latency_quantiles()
    # Latencies are timings: only their shape and order are stable.
    return type(q).__name__, len(q), [type(x).__name__ for x in q], list(q) == sorted(q), all(x >= 0 for x in q)


def function_cases():
    cases = []

    def add(name, fn, *args, **kwargs):
        cases.append(Case(f"functions/{fn}/{name}", "functions", call_fn, dict(fn=fn, args=list(args), kwargs=kwargs)))

    for d in range(0, 9):
        add(f"{d}", "py_generate_repetition_code_checks", d)
        add(f"{d}", "py_generate_ring_code_checks", d)
        add(f"{d}", "py_generate_toy_code_checks", d)
        add(f"{d}", "py_generate_surface_code_checks", d)
    for d in range(0, 14):
        add(f"{d}", "py_generate_triangular_color_code_4_8_8_checks", d)
    for d in range(0, 5):
        for r in range(0, 4):
            add(f"{d}x{r}", "py_generate_space_time_surface_code_checks", d, r)
    for n in (0, 3, 4, 5, 6, 7, 9, 12, 13, 20):
        for g in (0, 1, 2, 3, 4, 7, 30):
            add(f"{n}x{g}", "py_generate_biconnected_qldpc_checks", n, g)
    add("kw", "py_generate_biconnected_qldpc_checks", n_qubits=8, degree=3)
    add("kw", "py_generate_space_time_surface_code_checks", distance=3, rounds=2)
    for bad in (-1, 2.0, [3], "3", 1.5):
        add(f"bad={bad!r}", "py_generate_repetition_code_checks", bad)
        add(f"bad={bad!r}", "py_generate_surface_code_checks", bad)
        add(f"bad_rounds={bad!r}", "py_generate_space_time_surface_code_checks", 3, bad)
        add(f"bad_degree={bad!r}", "py_generate_biconnected_qldpc_checks", 8, bad)
        add(f"bad_n={bad!r}", "py_generate_biconnected_qldpc_checks", bad, 3)
        add(f"bad={bad!r}", "py_generate_triangular_color_code_4_8_8_checks", bad)
        add(f"bad={bad!r}", "py_generate_ring_code_checks", bad)
        add(f"bad={bad!r}", "py_generate_toy_code_checks", bad)

    layouts = graphlike_layouts() + hyper_layouts()
    small = [
        ("empty", []), ("empty_checks", [[], []]), ("one", [[4, 1, 7], [2]]), ("twice", [[0, 0, 2]]),
        ("u32max", [[0, U32_MAX]]), ("gaps", [[0, 10], [5, 20], [10, 30], [20, 40], [30, 45]]),
        ("tuples", ((0, 1), (1, 2))), ("numpy_rows", [np.array([0, 1]), np.array([1, 2], np.uint32)]),
        ("numpy_2d", np.array([[0, 1], [1, 2], [2, 3]], np.int64)),
    ]
    for lay in layouts:
        add(lay.name, "py_check_to_edges", lay.checks)
        add(lay.name, "py_generate_parity_check_matrix", lay.checks)
        add(f"{lay.name}/n", "py_generate_parity_check_matrix", lay.checks, lay.n_qubits)
        add(f"{lay.name}/n_small", "py_generate_parity_check_matrix", lay.checks, max(0, lay.n_qubits - 3))
        add(lay.name, "py_estimate_distance", lay.checks)
        add(f"{lay.name}/n", "py_estimate_distance", lay.checks, lay.n_qubits)
        add(f"{lay.name}/n_small", "py_estimate_distance", lay.checks, max(0, lay.n_qubits - 3))
        add(f"{lay.name}/n_large", "py_estimate_distance", lay.checks, lay.n_qubits + 40)
    for name, checks in small:
        add(name, "py_check_to_edges", checks)
        if name != "u32max":  # the derived width would be 2**32 columns
            add(name, "py_generate_parity_check_matrix", checks)
            add(name, "py_estimate_distance", checks)
        add(f"{name}/n5", "py_generate_parity_check_matrix", checks, 5)
        add(f"{name}/n5", "py_estimate_distance", checks, 5)
        add(f"{name}/n0", "py_estimate_distance", checks, 0)
        add(f"{name}/n0", "py_generate_parity_check_matrix", checks, 0)
    for d in (3, 4, 5, 8, 10):
        add(f"chain{d}", "py_estimate_distance", repetition(d))
        add(f"rotated{d}", "py_estimate_distance", surface_z(d), d * d)
    rng = stream("functions/estimate_distance")
    for i in range(12):
        m = int(rng.integers(1, 12))
        n = int(rng.integers(2, 40))
        checks = [sorted(int(q) for q in rng.choice(n, size=int(rng.integers(1, 4)), replace=False)) for _ in range(m)]
        add(f"random{i}", "py_estimate_distance", checks)
        add(f"random{i}/n", "py_estimate_distance", checks, n + int(rng.integers(0, 30)))
        add(f"random{i}", "py_check_to_edges", checks)
        add(f"random{i}", "py_generate_parity_check_matrix", checks, n)
    for bad_name, bad in [("str", "0101"), ("set_row", [{0, 1}]), ("neg", [[0, -1]]), ("float", [[0, 1.0]]),
                          ("none_row", [None]), ("int", 5), ("big", [[2**40]])]:
        for fn in ("py_check_to_edges", "py_generate_parity_check_matrix", "py_estimate_distance"):
            add(f"bad_{bad_name}", fn, bad)
    add("bad_n", "py_generate_parity_check_matrix", [[0, 1]], -1)
    add("bad_n", "py_estimate_distance", [[0, 1]], 1.5)

    # Detection events.
    rng = stream("functions/detector_differences")
    fixed = [
        [], [[]], [[], [1, 1]], [[3], [2], [255]], [[1, 1], [1, 1, 7], [1]], [[0, 1], [], [0, 1]],
        [[1, 0, 1], [1, 1, 1], [0, 1]],
    ]
    for i, h in enumerate(fixed):
        add(f"fixed{i}", "py_compute_detector_differences", h)
    for i in range(40):
        rounds = int(rng.integers(1, 8))
        width = int(rng.integers(0, 20))
        hist = []
        for _ in range(rounds):
            w = max(0, width + int(rng.integers(-3, 4)))
            hist.append([int(x) for x in rng.integers(0, 256 if i % 2 else 2, size=w)])
        add(f"random{i}", "py_compute_detector_differences", hist)
    add("mixed_types", "py_compute_detector_differences",
        (b"\x01\x00", bytearray(b"\x01\x01"), np.array([0, 1], np.uint8), (1, 0), np.array([3, 2, 1], np.int64)))
    for i, bad in enumerate([[[1, 256]], [[-1]], [[1.0]], [["a"]], ["01"], [5], b"\x01\x00", "01", 3]):
        add(f"bad{i}", "py_compute_detector_differences", bad)

    for shots, n_checks in [(3, 65), (3, 64), (3, 1), (1, 129), (0, 5), (4, 0), (0, 0), (2, 200), (5, 63)]:
        cases.append(Case(f"functions/aligned_syndrome_buffer/{shots}x{n_checks}", "functions", aligned_run,
                          dict(shots=shots, n_checks=n_checks)))
    for bad in (-1, 1.5, "3"):
        add(f"bad={bad!r}", "aligned_syndrome_buffer", bad, 3)
        add(f"bad_checks={bad!r}", "aligned_syndrome_buffer", 3, bad)
    # No empty views: NumPy gives an empty slice its base's address, which the allocator picks.
    for offset in range(0, 70, 3):
        for length in (1, 100):
            cases.append(Case(f"functions/syndrome_buffer_geometry/{offset}+{length}", "functions", geometry_run,
                              dict(offset=offset, length=length)))
    for step in (2, 3):
        cases.append(Case(f"functions/syndrome_buffer_geometry/step{step}", "functions", geometry_run,
                          dict(offset=5, length=20, step=step)))
    for i, bad in enumerate([np.zeros(8, np.int64), np.zeros((2, 4), np.uint8), np.zeros(8, np.int8), [0, 1, 0]]):
        add(f"bad{i}", "syndrome_buffer_geometry", bad)
    add("reversed", "syndrome_buffer_geometry", np.zeros(10, np.uint8)[::-1])
    add("column", "syndrome_buffer_geometry", np.zeros((4, 4), np.uint8)[:, 1])
    for addr in ((), ("127.0.0.1:9090",), ("0.0.0.0:0",), ("not an address",)):
        add(f"{addr!r}", "start_metrics_server", *addr)
    cases.append(Case("functions/get_latency_quantiles/shape", "functions", latency_run, {}))
    return cases


# ---------------------------------------------------------------------------------------
# The C interface, through ctypes on the module's own shared object

_LIBS: dict = {}
C_SIGS = {
    "velnor_fast_decoder_create": (ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t,
                                                     ctypes.c_size_t]),
    "velnor_fast_decoder_create_ex": (ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t,
                                                        ctypes.c_size_t, ctypes.c_int32]),
    "velnor_fast_decoder_free": (None, [ctypes.c_void_p]),
    "velnor_create_scratch": (ctypes.c_void_p, []),
    "velnor_free_scratch": (None, [ctypes.c_void_p]),
    "velnor_decode_fast": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                            ctypes.c_size_t]),
    "velnor_decode_fast_batch": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]),
    "velnor_decode_fast_handle": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                                   ctypes.c_void_p]),
    "velnor_last_error_message": (ctypes.c_char_p, []),
}


def c_lib(vd):
    lib = _LIBS.get(vd.__file__)
    if lib is None:
        lib = ctypes.CDLL(vd.__file__)
        for name, (res, argtypes) in C_SIGS.items():
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = res, argtypes
        _LIBS[vd.__file__] = lib
    return lib


def _last(lib):
    m = lib.velnor_last_error_message()
    return None if m is None else m.decode("utf-8", "replace")


def _ptr(a):
    return None if a is None else a.ctypes.data


def _set_known_error(lib):
    """Leaves this thread's last error at a fixed message, so what a call does to it shows."""
    lib.velnor_decode_fast(None, None, 0, None, 0)


def c_run(vd, rows, n_checks, weight, n_qubits, policy, null_matrix, syn, ops):
    """Creates a decoder (create or create_ex), then runs ops, each ('single'|'handle'|
    'batch', arguments) into sentinel-filled buffers; records status codes, last errors and
    buffers. Handles are recorded as null or not, never by address."""
    lib = c_lib(vd)
    mat = None if null_matrix else rows
    _set_known_error(lib)
    if policy is None:
        h = lib.velnor_fast_decoder_create(_ptr(mat), n_checks, weight, n_qubits)
    else:
        h = lib.velnor_fast_decoder_create_ex(_ptr(mat), n_checks, weight, n_qubits, policy)
    log = [("created", bool(h), _last(lib))]
    scratch = lib.velnor_create_scratch()
    log.append(("scratch", bool(scratch)))
    try:
        for op in ops:
            kind = op[0]
            if kind == "single":
                _, null_dec, null_syn, null_out, syn_len, out_len, shot = op
                out = np.full(n_qubits + 8, 0xEE, np.uint8)
                rc = lib.velnor_decode_fast(None if null_dec else h, None if null_syn else _ptr(syn[shot]), syn_len,
                                            None if null_out else _ptr(out), out_len)
                log.append(("single", rc, _last(lib), out))
            elif kind == "handle":
                _, null_dec, null_scratch, shot = op
                out = np.full(n_qubits + 8, 0xEE, np.uint8)
                rc = lib.velnor_decode_fast_handle(None if null_dec else h, _ptr(syn[shot]), n_checks,
                                                   None if null_scratch else scratch, _ptr(out))
                log.append(("handle", rc, _last(lib), out))
            elif kind == "batch":
                _, null_dec, null_syn, null_out, batch = op
                out = np.full(batch * n_qubits + 8, 0xEE, np.uint8)
                rc = lib.velnor_decode_fast_batch(None if null_dec else h, None if null_syn else _ptr(syn), batch,
                                                  None if null_out else _ptr(out))
                log.append(("batch", rc, _last(lib), out))
            elif kind == "known_error":
                _set_known_error(lib)
                log.append(("known_error", _last(lib)))
            else:
                raise AssertionError(kind)
    finally:
        if h:
            lib.velnor_fast_decoder_free(h)
        lib.velnor_free_scratch(scratch)
    return log


def _c_rows(checks):
    return np.ascontiguousarray(np.array(checks, dtype=np.uint32))


def c_cases():
    cases = []
    toric = lambda L: [[r * L + c, r * L + (c - 1) % L, L * L + r * L + c, L * L + ((r - 1) % L) * L + c]
                       for r in range(L) for c in range(L)]
    codes = [
        ("rep2", repetition(2), 2), ("rep9", repetition(9), 9), ("rep21", repetition(21), 21), ("ring14", ring(14), 14),
        ("ring3", ring(3), 3), ("toric3", toric(3), 18), ("toric4", toric(4), 32),
        ("hamming", [[q for q in range(7) if (q + 1) >> j & 1] for j in range(3)], 7),
        ("torus3", torus(3), 9), ("surfz3_bulk", [f for f in surface_z(5) if len(f) == 4], 25),
        ("rep9_idle", repetition(9), 14), ("single", [[0]], 1), ("pairs_twice", [[0, 0], [0, 1]], 2),
        ("self_loop", [[0, 0], [0, 1], [1, 2]], 3),
    ]
    for name, checks, n in codes:
        rows = _c_rows(checks)
        m, k = rows.shape
        H = parity(checks, n)
        for policy in (None, 0, 1, 2, -1):
            g = f"c_interface/{name}/policy={policy}"
            rng = stream(g)
            syn = np.concatenate([syndromes(rng, H, 6, "err"), syndromes(rng, H, 3, "bits"),
                                  syndromes(rng, H, 3, "bytes")])
            ops = [("single", False, False, False, m, n, i) for i in range(len(syn))]
            ops += [("handle", False, False, i) for i in range(0, len(syn), 2)]
            ops += [("batch", False, False, False, len(syn)), ("known_error",), ("batch", False, False, False, 0),
                    ("batch", False, False, False, 5)]
            cases.append(Case(g, "c_interface", c_run, dict(
                rows=rows, n_checks=m, weight=k, n_qubits=n, policy=policy, null_matrix=False, syn=syn, ops=ops)))
    # Creation refusals.
    rows = _c_rows(repetition(9))
    for what, m, k, n, null in [("null_matrix", 8, 2, 9, True), ("weight0", 8, 0, 9, False),
                                ("no_checks", 0, 2, 9, False), ("index_eq_n", 8, 2, 8, False), ("n0", 8, 2, 0, False),
                                ("fewer_rows", 4, 2, 9, False), ("weight1", 16, 1, 9, False),
                                ("n_larger", 8, 2, 40, False)]:
        for policy in (None, 0, 1):
            cases.append(Case(f"c_interface/create/{what}/policy={policy}", "c_interface", c_run, dict(
                rows=rows, n_checks=m, weight=k, n_qubits=n, policy=policy, null_matrix=null,
                syn=np.zeros((1, max(m, 1)), np.uint8), ops=[("batch", False, False, False, 1)])))
    u = _c_rows([[0, 1], [1, U32_MAX]])
    for policy in (None, 1):
        cases.append(Case(f"c_interface/create/u32max/policy={policy}", "c_interface", c_run, dict(
            rows=u, n_checks=2, weight=2, n_qubits=3, policy=policy, null_matrix=False,
            syn=np.zeros((1, 2), np.uint8), ops=[])))
    # Null pointers and length mismatches on a working decoder (9 checks, 10 qubits).
    rows = _c_rows(repetition(10))
    rng = stream("c_interface/failures")
    syn = syndromes(rng, parity(repetition(10), 10), 4, "err")
    ops = []
    for mask in range(1, 8):
        nd, ns, nc = (bool(mask & b) for b in (1, 2, 4))
        ops += [("single", nd, ns, nc, 9, 10, 0), ("batch", nd, ns, nc, 4), ("handle", nd, False, 1)]
    ops += [("handle", False, True, 1), ("known_error",), ("handle", False, True, 1)]
    for sl, cl in [(8, 10), (9, 11), (9, 9), (10, 10), (0, 0), (9, 10)]:
        ops += [("single", False, False, False, sl, cl, 2), ("known_error",)]
    cases.append(Case("c_interface/failures", "c_interface", c_run, dict(
        rows=rows, n_checks=9, weight=2, n_qubits=10, policy=1, null_matrix=False, syn=syn, ops=ops)))
    return cases


# ---------------------------------------------------------------------------------------
# Argument conversion: wrong dtypes, ranks, kinds, read-only or aliased outputs


def conv_run(vd, cls, ctor, method, build):
    dec = getattr(vd, cls)(*ctor) if cls else vd
    args = build()
    outs = [a for a in args if isinstance(a, np.ndarray) and a.flags.writeable]
    snap = [a.copy() for a in outs]
    r = capture(lambda: getattr(dec, method)(*args))
    return r, [bool((a == b).all()) for a, b in zip(outs, snap)]


def ctor_run(vd, cls, build):
    return capture(lambda: props(getattr(vd, cls)(*build[0](), **build[1])))


def _ro(shape):
    a = np.full(shape, 7, dtype=np.uint8)
    a.flags.writeable = False
    return a


def conversion_cases():
    cases = []
    ctor_uf = (SMALL, 8)
    dtypes = (np.int64, np.int8, np.bool_, np.float64, np.uint16)
    per_class = {
        "UnionFindDecoder": ctor_uf, "FastUnionFindDecoder": ctor_uf, "BatchDecoder": ctor_uf,
        "CPUBatchDecoder": ctor_uf, "LookupTableDecoder": ctor_uf, "SparseBlossomDecoder": (SMALL, 8),
        "BlossomDecoder": (SMALL, 8, None),
    }
    methods = {
        "UnionFindDecoder": {
            "decode": lambda dt: (np.zeros(4, dt),),
            "decode_into": lambda dt: (np.zeros(4, dt), np.zeros(8, np.uint8)),
            "batch_decode": lambda dt: (np.zeros((2, 4), dt),),
            "decode_batch_flat": lambda dt: (np.zeros(9, dt), 2, 5),
            "decode_batch_into_flat": lambda dt: (np.zeros(9, dt), 2, 5, np.zeros(16, np.uint8)),
        },
        "FastUnionFindDecoder": {
            "decode": lambda dt: (np.zeros(4, dt),),
            "batch_decode": lambda dt: (np.zeros((2, 4), dt),),
            "decode_batch_flat": lambda dt: (np.zeros(9, dt), 2, 5),
            "decode_batch_into_flat": lambda dt: (np.zeros(9, dt), 2, 5, np.zeros(16, np.uint8)),
        },
        "BatchDecoder": {
            "parallel_batch_decode": lambda dt: (np.zeros((2, 4), dt),),
            "batch_decode": lambda dt: (np.zeros((2, 4), dt),),
            "parallel_batch_decode_into": lambda dt: (np.zeros((2, 4), dt), np.zeros((2, 8), np.uint8)),
        },
        "CPUBatchDecoder": {
            "decode": lambda dt: (np.zeros(4, dt),),
            "batch_decode_par": lambda dt: (np.zeros((2, 4), dt),),
            "batch_decode_pooled": lambda dt: (np.zeros((2, 4), dt),),
            "batch_decode_simd": lambda dt: (np.zeros((2, 4), dt),),
        },
        "LookupTableDecoder": {
            "decode": lambda dt: (np.zeros(4, dt),),
            "batch_decode": lambda dt: (np.zeros((2, 4), dt),),
        },
        "SparseBlossomDecoder": {
            "decode": lambda dt: (np.zeros(4, dt),),
            "decode_with_weights": lambda dt: (np.zeros(4, dt), []),
            "batch_decode": lambda dt: (np.zeros((2, 4), dt),),
        },
        "BlossomDecoder": {
            "decode": lambda dt: (np.zeros(4, dt),),
            "batch_decode": lambda dt: (np.zeros((2, 4), dt),),
            "batch_decode_weighted": lambda dt: (np.zeros((2, 4), dt), np.zeros((2, 8))),
        },
    }
    for cls, ms in methods.items():
        for method, make_args in ms.items():
            for dt in dtypes:
                cases.append(Case(f"conversion/{cls}/{method}/dtype={np.dtype(dt).name}", "conversion", conv_run,
                                  dict(cls=cls, ctor=per_class[cls], method=method,
                                       build=lambda make_args=make_args, dt=dt: make_args(dt))))
            # Wrong rank and plain lists.
            # Fresh arrays on every call: nothing is shared between replays.
            ok = lambda m=make_args: m(np.uint8)  # noqa: E731
            if ok()[0].ndim == 1:
                wrong = [("rank2", lambda ok=ok: (ok()[0][None].copy(),) + ok()[1:]),
                         ("rank0", lambda ok=ok: (np.zeros((), np.uint8),) + ok()[1:]),
                         ("list", lambda ok=ok: (ok()[0].tolist(),) + ok()[1:])]
            else:
                wrong = [("rank1", lambda ok=ok: (ok()[0].ravel().copy(),) + ok()[1:]),
                         ("rank3", lambda ok=ok: (ok()[0][None].copy(),) + ok()[1:]),
                         ("list", lambda ok=ok: (ok()[0].tolist(),) + ok()[1:])]
            for wname, build in wrong:
                cases.append(Case(f"conversion/{cls}/{method}/{wname}", "conversion", conv_run,
                                  dict(cls=cls, ctor=per_class[cls], method=method, build=build)))
    # Read-only and aliased outputs.
    out_calls = {
        "UnionFindDecoder.decode_into": ("UnionFindDecoder", "decode_into", lambda: (np.zeros(5, np.uint8), _ro(8))),
        "UnionFindDecoder.decode_batch_into_flat": ("UnionFindDecoder", "decode_batch_into_flat",
                                                    lambda: (np.zeros(10, np.uint8), 2, 5, _ro(16))),
        "FastUnionFindDecoder.decode_batch_into_flat": ("FastUnionFindDecoder", "decode_batch_into_flat",
                                                        lambda: (np.zeros(10, np.uint8), 2, 5, _ro(16))),
        "BatchDecoder.parallel_batch_decode_into": ("BatchDecoder", "parallel_batch_decode_into",
                                                    lambda: (np.zeros((2, 5), np.uint8), _ro((2, 8)))),
        "UnionFindDecoder.decode_into.out_2d": ("UnionFindDecoder", "decode_into",
                                                lambda: (np.zeros(5, np.uint8), np.zeros((1, 8), np.uint8))),
        "BatchDecoder.parallel_batch_decode_into.out_1d": ("BatchDecoder", "parallel_batch_decode_into",
                                                           lambda: (np.zeros((1, 5), np.uint8), np.zeros(8, np.uint8))),
        "UnionFindDecoder.decode_into.out_int64": ("UnionFindDecoder", "decode_into",
                                                   lambda: (np.zeros(5, np.uint8), np.zeros(8, np.int64))),
    }
    for name, (cls, method, build) in out_calls.items():
        cases.append(Case(f"conversion/output/{name}", "conversion", conv_run,
                          dict(cls=cls, ctor=ctor_uf, method=method, build=build)))

    def alias(cls, method, make):
        def build():
            buf = np.zeros(32, dtype=np.uint8)
            buf[:16:3] = 1
            return make(buf) + (buf,)  # the whole buffer comes back, to show it was not written
        return cls, method, build

    alias_calls = {
        "UnionFindDecoder.decode_into": alias("UnionFindDecoder", "decode_into", lambda b: (b[:5], b[2:10])),
        "UnionFindDecoder.decode_into.same": alias("UnionFindDecoder", "decode_into", lambda b: (b[:5], b[:8])),
        "UnionFindDecoder.decode_batch_into_flat": alias("UnionFindDecoder", "decode_batch_into_flat",
                                                         lambda b: (b[:10], 2, 5, b[:16])),
        "FastUnionFindDecoder.decode_batch_into_flat": alias("FastUnionFindDecoder", "decode_batch_into_flat",
                                                             lambda b: (b[6:16], 2, 5, b[:16])),
        "BatchDecoder.parallel_batch_decode_into": alias(
            "BatchDecoder", "parallel_batch_decode_into", lambda b: (b[:10].reshape(2, 5), b[4:20].reshape(2, 8))),
        "UnionFindDecoder.decode_into.disjoint": alias("UnionFindDecoder", "decode_into", lambda b: (b[:5], b[16:24])),
    }

    def alias_run(vd, name):
        cls, method, build = alias_calls[name]
        dec = getattr(vd, cls)(*ctor_uf)
        args = build()
        buf = args[-1]
        r = capture(lambda: getattr(dec, method)(*args[:-1]))
        return r, buf

    for name in alias_calls:
        cases.append(Case(f"conversion/alias/{name}", "conversion", alias_run, dict(name=name)))

    # Constructor argument conversion.
    bad_layouts = {
        "str": "0101", "set_row": [{0, 1}], "set_of_rows": ({0, 1},), "mixed_set": [[0, 1], {1, 2}],
        "generator": "GEN", "neg_index": [[0, -1]], "float_index": [[0, 1.5]], "none_row": [None],
        "int": 5, "big_index": [[0, 2**40]], "numpy_2d": np.array([[0, 1], [1, 2]]), "tuple_rows": ((0, 1), (1, 2)),
        "numpy_rows": [np.array([0, 1], np.int64), np.array([1, 2], np.uint8)], "bool_index": [[True, False]],
    }
    for cls in ("UnionFindDecoder", "FastUnionFindDecoder", "BatchDecoder", "CPUBatchDecoder", "LookupTableDecoder",
                "SparseBlossomDecoder", "BlossomDecoder"):
        extra = (None,) if cls == "LookupTableDecoder" else (None, None) if cls == "BlossomDecoder" else ()
        for name, layout in bad_layouts.items():
            def build(layout=layout, extra=extra):
                lay = (x for x in [[0, 1]]) if isinstance(layout, str) and layout == "GEN" else layout
                return (lay,) + extra
            cases.append(Case(f"conversion/ctor/{cls}/layout={name}", "conversion", ctor_run,
                              dict(cls=cls, build=(build, {}))))
        for name, n in {"neg": -1, "float": 8.0, "str": "8", "numpy": np.int64(8), "bool": True}.items():
            args = (SMALL, n) + ((None,) if cls == "BlossomDecoder" else ())
            cases.append(Case(f"conversion/ctor/{cls}/n_qubits={name}", "conversion", ctor_run,
                              dict(cls=cls, build=(lambda args=args: args, {}))))
        if cls != "LookupTableDecoder":
            for name, w in {"str": "w", "str_item": [1.0, "x"] + [1.0] * 6, "none": [None] * 8,
                            "ints": [1] * 8, "numpy_f32": np.ones(8, np.float32), "numpy_2d": np.ones((2, 4)),
                            "tuple": (1.0,) * 8, "complex": [1j] * 8}.items():
                if cls == "BlossomDecoder":
                    b = (lambda w=w: (SMALL, 8, w), {})
                else:
                    b = (lambda w=w: (SMALL,), {"n_qubits": 8, "edge_weights": w})
                cases.append(Case(f"conversion/ctor/{cls}/weights={name}", "conversion", ctor_run,
                                  dict(cls=cls, build=b)))
    for cls in ("UnionFindDecoder", "FastUnionFindDecoder"):
        for name, pol in {"int": 1, "bytes": b"reject", "none": None}.items():
            cases.append(Case(f"conversion/ctor/{cls}/policy={name}", "conversion", ctor_run,
                              dict(cls=cls, build=(lambda: (SMALL,), {"hyperedge_policy": pol}))))
    for name, call in {
        "BlossomDecoder/keywords": ("BlossomDecoder", lambda: (), {"check_to_qubits": [[0, 1]], "n_qubits": 3,
                                                                    "edge_weights": None}),
        "SparseBlossomDecoder/keywords": ("SparseBlossomDecoder", lambda: (), {"check_to_qubits": SMALL,
                                                                               "n_qubits": 8, "edge_weights": None}),
    }.items():
        cls, args, kwargs = call
        cases.append(Case(f"conversion/ctor/{name}", "conversion", ctor_run, dict(cls=cls, build=(args, kwargs))))

    # Scalar and sequence arguments of methods.
    sb_ctor = (repetition(6),)
    scalar_calls = {
        "UnionFindDecoder.set_edge_weights/str": ("UnionFindDecoder", ctor_uf, "set_edge_weights", lambda: ("w",)),
        "UnionFindDecoder.set_edge_weights/str_item": ("UnionFindDecoder", ctor_uf, "set_edge_weights",
                                                       lambda: ([1.0] * 7 + ["x"],)),
        "FastUnionFindDecoder.set_edge_weights/2d": ("FastUnionFindDecoder", ctor_uf, "set_edge_weights",
                                                     lambda: (np.ones((2, 4)),)),
        "UnionFindDecoder.flat/neg_shots": ("UnionFindDecoder", ctor_uf, "decode_batch_flat",
                                            lambda: (np.zeros(10, np.uint8), -1, 5)),
        "UnionFindDecoder.flat/float_stride": ("UnionFindDecoder", ctor_uf, "decode_batch_flat",
                                               lambda: (np.zeros(10, np.uint8), 2, 5.0)),
        "UnionFindDecoder.flat/numpy_ints": ("UnionFindDecoder", ctor_uf, "decode_batch_flat",
                                             lambda: (np.zeros(10, np.uint8), np.int64(2), np.uint8(5))),
        "BlossomDecoder.set_edge_weights/str": ("BlossomDecoder", (SMALL, 8, None), "set_edge_weights", lambda: ("w",)),
        "BlossomDecoder.set_edge_weights/array": ("BlossomDecoder", (SMALL, 8, None), "set_edge_weights",
                                                  lambda: (np.ones(8),)),
        "BlossomDecoder.weighted/f32": ("BlossomDecoder", (SMALL, 8, None), "batch_decode_weighted",
                                        lambda: (np.zeros((2, 5), np.uint8), np.zeros((2, 8), np.float32))),
        "BlossomDecoder.weighted/list": ("BlossomDecoder", (SMALL, 8, None), "batch_decode_weighted",
                                         lambda: (np.zeros((2, 5), np.uint8), [[1.0] * 8] * 2)),
        "LookupTableDecoder.build_table/neg": ("LookupTableDecoder", ctor_uf, "build_table", lambda: (-1,)),
        "LookupTableDecoder.build_table/float": ("LookupTableDecoder", ctor_uf, "build_table", lambda: (3.0,)),
        "LookupTableDecoder.build_table/numpy": ("LookupTableDecoder", ctor_uf, "build_table", lambda: (np.int32(7),)),
        "SparseBlossomDecoder.dww/str": ("SparseBlossomDecoder", sb_ctor, "decode_with_weights",
                                         lambda: (np.zeros(5, np.uint8), "ab")),
        "SparseBlossomDecoder.dww/short_pair": ("SparseBlossomDecoder", sb_ctor, "decode_with_weights",
                                                lambda: (np.zeros(5, np.uint8), [(1,)])),
        "SparseBlossomDecoder.dww/long_pair": ("SparseBlossomDecoder", sb_ctor, "decode_with_weights",
                                               lambda: (np.zeros(5, np.uint8), [(1, 2.0, 3.0)])),
        "SparseBlossomDecoder.dww/float_item": ("SparseBlossomDecoder", sb_ctor, "decode_with_weights",
                                                lambda: (np.zeros(5, np.uint8), [1.0])),
        "SparseBlossomDecoder.dww/str_weight": ("SparseBlossomDecoder", sb_ctor, "decode_with_weights",
                                                lambda: (np.zeros(5, np.uint8), [(1, "2")])),
        "SparseBlossomDecoder.dww/none_weight": ("SparseBlossomDecoder", sb_ctor, "decode_with_weights",
                                                 lambda: (np.zeros(5, np.uint8), [(1, None)])),
        "SparseBlossomDecoder.dww/float_qubit": ("SparseBlossomDecoder", sb_ctor, "decode_with_weights",
                                                 lambda: (np.zeros(5, np.uint8), [(1.0, 2.0)])),
        "SparseBlossomDecoder.dww/neg_qubit": ("SparseBlossomDecoder", sb_ctor, "decode_with_weights",
                                               lambda: (np.zeros(5, np.uint8), [(-1, 2.0)])),
        "SparseBlossomDecoder.dww/set": ("SparseBlossomDecoder", sb_ctor, "decode_with_weights",
                                         lambda: (np.zeros(5, np.uint8), {(1, 2.0)})),
        "SparseBlossomDecoder.dww/numpy": ("SparseBlossomDecoder", sb_ctor, "decode_with_weights",
                                           lambda: (np.array([1, 0, 0, 0, 1], np.uint8),
                                                    ([np.int64(1), np.float32(-1)], (2, 0.5)))),
        "SparseBlossomDecoder.scale/str": ("SparseBlossomDecoder", sb_ctor, "set_weight_scale", lambda: ("1.0",)),
        "SparseBlossomDecoder.scale/int": ("SparseBlossomDecoder", sb_ctor, "set_weight_scale", lambda: (7,)),
        "SparseBlossomDecoder.k/str": ("SparseBlossomDecoder", sb_ctor, "k_nearest_via_radix", lambda: ("01", 1)),
        "SparseBlossomDecoder.k/neg_defect": ("SparseBlossomDecoder", sb_ctor, "k_nearest_via_radix",
                                              lambda: ([0, -1], 1)),
        "SparseBlossomDecoder.k/neg_k": ("SparseBlossomDecoder", sb_ctor, "k_nearest_via_radix", lambda: ([0, 1], -1)),
        "SparseBlossomDecoder.k/float_k": ("SparseBlossomDecoder", sb_ctor, "k_nearest_via_radix",
                                           lambda: ([0, 1], 1.5)),
        "SparseBlossomDecoder.k/numpy": ("SparseBlossomDecoder", sb_ctor, "k_nearest_via_radix",
                                         lambda: (np.array([0, 1, 3]), np.int32(1))),
        "UnionFindDecoder.decode/bytes": ("UnionFindDecoder", ctor_uf, "decode", lambda: (b"\x00" * 5,)),
        "UnionFindDecoder.decode/memoryview": ("UnionFindDecoder", ctor_uf, "decode",
                                               lambda: (memoryview(bytearray(5)),)),
        "UnionFindDecoder.decode/readonly_input": ("UnionFindDecoder", ctor_uf, "decode",
                                                   lambda: (_ro(5) & np.uint8(1),)),
    }
    for name, (cls, ctor, method, build) in scalar_calls.items():
        cases.append(Case(f"conversion/args/{name}", "conversion", conv_run,
                          dict(cls=cls, ctor=ctor, method=method, build=build)))

    def readonly_run(vd, cls, method):
        syn = np.zeros((3, 5), np.uint8)
        syn[1, 2] = syn[2, 0] = 1
        syn.flags.writeable = False
        dec = getattr(vd, cls)(*ctor_uf)
        if method == "decode":
            return decode_rows(dec, syn)
        return getattr(dec, method)(syn)

    for cls, method in [("UnionFindDecoder", "batch_decode"), ("BatchDecoder", "batch_decode"),
                        ("CPUBatchDecoder", "batch_decode_simd"), ("FastUnionFindDecoder", "decode"),
                        ("LookupTableDecoder", "batch_decode"), ("SparseBlossomDecoder", "batch_decode")]:
        cases.append(Case(f"conversion/readonly_input/{cls}.{method}", "conversion", readonly_run,
                          dict(cls=cls, method=method)))
    return cases


# ---------------------------------------------------------------------------------------
# API surface: names, signatures and docstrings


def surface_run(vd, what):
    import inspect

    if what == "names":
        return sorted(n for n in dir(vd) if not n.startswith("_")), vd.__version__
    if what == "order":
        return [n for n in vd.__dict__ if not n.startswith("_")]
    obj = vd
    for part in what.split("."):
        obj = getattr(obj, part)
    try:
        sig = str(inspect.signature(obj))
    except (TypeError, ValueError) as exc:
        sig = f"!{type(exc).__name__}"
    return sig, obj.__doc__, type(obj).__name__


# Calls refused by the binding layer's overload resolution (a missing, surplus or None
# argument where none is accepted): their messages quote the registered signatures, so they
# belong with them.
OVERLOAD_CALLS = {
    "py_generate_repetition_code_checks(None)": lambda vd: vd.py_generate_repetition_code_checks(None),
    "py_generate_ring_code_checks(None)": lambda vd: vd.py_generate_ring_code_checks(None),
    "py_generate_toy_code_checks(None)": lambda vd: vd.py_generate_toy_code_checks(None),
    "py_generate_surface_code_checks(None)": lambda vd: vd.py_generate_surface_code_checks(None),
    "py_generate_space_time_surface_code_checks(3,None)": lambda vd: vd.py_generate_space_time_surface_code_checks(
        3, None),
    "py_generate_triangular_color_code_4_8_8_checks(None)":
        lambda vd: vd.py_generate_triangular_color_code_4_8_8_checks(None),
    "py_generate_biconnected_qldpc_checks(8,None)": lambda vd: vd.py_generate_biconnected_qldpc_checks(8, None),
    "py_generate_biconnected_qldpc_checks(None,3)": lambda vd: vd.py_generate_biconnected_qldpc_checks(None, 3),
    "py_compute_detector_differences(None)": lambda vd: vd.py_compute_detector_differences(None),
    "aligned_syndrome_buffer(None,3)": lambda vd: vd.aligned_syndrome_buffer(None, 3),
    "aligned_syndrome_buffer(3,None)": lambda vd: vd.aligned_syndrome_buffer(3, None),
    "syndrome_buffer_geometry(None)": lambda vd: vd.syndrome_buffer_geometry(None),
    "start_metrics_server(5)": lambda vd: vd.start_metrics_server(5),
    "py_estimate_distance()": lambda vd: vd.py_estimate_distance(),
    "BlossomDecoder(checks)": lambda vd: vd.BlossomDecoder([[0, 1]]),
    "BlossomDecoder(checks,None)": lambda vd: vd.BlossomDecoder([[0, 1]], None),
    "LookupTableDecoder(checks)": lambda vd: vd.LookupTableDecoder(SMALL),
    "UnionFindDecoder(weights=)": lambda vd: vd.UnionFindDecoder(SMALL, weights=[1.0] * 8),
    "UnionFindDecoder(5 args)": lambda vd: vd.UnionFindDecoder(SMALL, 8, None, None, None),
    "UnionFindDecoder.set_edge_weights(None)": lambda vd: vd.UnionFindDecoder(SMALL, 8).set_edge_weights(None),
    "FastUnionFindDecoder.decode_batch_flat(a,None,5)":
        lambda vd: vd.FastUnionFindDecoder(SMALL, 8).decode_batch_flat(np.zeros(10, np.uint8), None, 5),
    "LookupTableDecoder.build_table(None)": lambda vd: vd.LookupTableDecoder(SMALL, 8).build_table(None),
    "SparseBlossomDecoder.set_weight_scale(None)":
        lambda vd: vd.SparseBlossomDecoder(SMALL).set_weight_scale(None),
    "UnionFindDecoder.decode(a,3)": lambda vd: vd.UnionFindDecoder(SMALL, 8).decode(np.zeros(5, np.uint8), 3),
    "BatchDecoder.batch_decode()": lambda vd: vd.BatchDecoder(SMALL, 8).batch_decode(),
    "CPUBatchDecoder.decode(syndrome=)": lambda vd: vd.CPUBatchDecoder(SMALL, 8).decode(syndrome=np.zeros(5, np.uint8)),
    "BlossomDecoder.batch_decode_weighted(a)":
        lambda vd: vd.BlossomDecoder(SMALL, 8, None).batch_decode_weighted(np.zeros((1, 5), np.uint8)),
    "SparseBlossomDecoder.k_nearest_via_radix([0])": lambda vd: vd.SparseBlossomDecoder(SMALL).k_nearest_via_radix([0]),
}


def surface_cases():
    cases = [Case(f"api_surface/overload/{name}", "api_surface", lambda vd, name: OVERLOAD_CALLS[name](vd),
                  dict(name=name)) for name in OVERLOAD_CALLS]
    cases += [Case("api_surface/names", "api_surface", surface_run, dict(what="names")),
             Case("api_surface/order", "api_surface", surface_run, dict(what="order"))]
    members = {
        "UnionFindDecoder": ("decode", "decode_into", "batch_decode", "decode_batch_flat", "decode_batch_into_flat",
                             "set_edge_weights", "n_qubits", "n_checks", "is_weighted"),
        "FastUnionFindDecoder": ("decode", "batch_decode", "decode_batch_flat", "decode_batch_into_flat",
                                 "set_edge_weights", "n_qubits", "n_checks", "is_weighted"),
        "BatchDecoder": ("parallel_batch_decode", "batch_decode", "parallel_batch_decode_into", "n_qubits", "n_checks"),
        "CPUBatchDecoder": ("decode", "batch_decode_par", "batch_decode_pooled", "batch_decode_simd", "n_qubits",
                            "n_checks"),
        "BlossomDecoder": ("decode", "batch_decode", "set_edge_weights", "batch_decode_weighted"),
        "SparseBlossomDecoder": ("decode", "decode_with_weights", "set_weight_scale", "k_nearest_via_radix",
                                 "batch_decode"),
        "LookupTableDecoder": ("build_table", "decode", "batch_decode"),
        # Constructing one needs a GPU runtime; its surface is recorded without an instance.
        "CUDABatchDecoder": ("batch_decode", "reset", "is_available", "n_qubits", "n_checks", "device_name",
                             "compute_capability", "consecutive_failures", "total_failures", "gpu_recoveries",
                             "is_degraded"),
    }
    for cls, ms in members.items():
        cases.append(Case(f"api_surface/{cls}", "api_surface", surface_run, dict(what=cls)))
        for m in ms:
            cases.append(Case(f"api_surface/{cls}.{m}", "api_surface", surface_run, dict(what=f"{cls}.{m}")))
    for fn in ("py_check_to_edges", "py_generate_parity_check_matrix", "py_generate_ring_code_checks",
               "py_generate_surface_code_checks", "py_generate_toy_code_checks", "py_generate_repetition_code_checks",
               "py_compute_detector_differences", "py_generate_space_time_surface_code_checks",
               "py_generate_triangular_color_code_4_8_8_checks", "py_generate_biconnected_qldpc_checks",
               "py_estimate_distance", "syndrome_buffer_geometry", "aligned_syndrome_buffer", "start_metrics_server",
               "get_latency_quantiles", "cuda_is_available"):
        cases.append(Case(f"api_surface/{fn}", "api_surface", surface_run, dict(what=fn)))
    return cases


# ---------------------------------------------------------------------------------------
# Building, running, recording


def build_cases() -> list[Case]:
    cases = (uf_cases() + batch_cases() + blossom_cases() + sb_cases() + lookup_cases() + function_cases()
             + c_cases() + conversion_cases() + surface_cases())
    seen = set()
    for c in cases:
        assert c.family in FAMILIES, c.id
        assert c.id not in seen, f"duplicate case id {c.id}"
        seen.add(c.id)
    return cases


def prepare_environment():
    for key in ENV_SETTINGS:
        os.environ.pop(key, None)


def run_case(vd, case: Case) -> tuple[str, str]:
    """(input digest, result digest) of one case."""
    inputs = digest_inputs(case.args)
    result = capture(lambda: case.fn(vd, **case.args))
    return inputs, digest_result(result)


def run_all(vd, cases, progress=False):
    out = {}
    for i, case in enumerate(cases):
        if progress:
            print(f"[{i}] {case.id}", file=sys.stderr, flush=True)
        out[case.id] = run_case(vd, case)
    return out


def write_record(path, cases, results):
    header = {
        "format": FORMAT,
        "note": "differential baseline: one case per line (id, family, input digest, result); "
                "regenerate only from the reference build",
        "numpy": np.__version__,
    }
    lines = [json.dumps([c.id, c.family, *results[c.id]], ensure_ascii=False) for c in cases]
    text = json.dumps(header, ensure_ascii=False)[:-1] + ',\n"cases":[\n' + ",\n".join(lines) + "\n]}\n"
    buf = io.BytesIO()
    # Fixed header fields (no timestamp, no file name) keep the file byte-identical between runs.
    with gzip.GzipFile(filename="", mode="wb", fileobj=buf, mtime=0, compresslevel=9) as f:
        f.write(text.encode())
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "wb") as f:
        f.write(buf.getvalue())


def load_record(path=DATA_PATH) -> dict:
    with gzip.open(path, "rb") as f:
        doc = json.loads(f.read().decode())
    assert doc["format"] == FORMAT, doc["format"]
    return {cid: (family, inputs, result) for cid, family, inputs, result in doc["cases"]}


def compare(vd, cases, recorded):
    """Mismatches as (case id, kind, expected, actual), kind 'inputs' or 'result'."""
    problems = []
    for case in cases:
        _, want_in, want_out = recorded[case.id]
        got_in, got_out = run_case(vd, case)
        if got_in != want_in:
            problems.append((case.id, "inputs", want_in, got_in))
        elif got_out != want_out:
            problems.append((case.id, "result", want_out, got_out))
    return problems


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    g = ap.add_mutually_exclusive_group(required=True)
    g.add_argument("--record", metavar="PATH", help="run every case and write the digests to PATH")
    g.add_argument("--check", metavar="PATH", help="replay every case against the digests in PATH")
    g.add_argument("--count", action="store_true", help="print the number of cases per family and class")
    ap.add_argument("--progress", action="store_true", help="print each case id before running it")
    a = ap.parse_args(argv)

    prepare_environment()
    cases = build_cases()
    if a.count:
        from collections import Counter

        fam = Counter(c.family for c in cases)
        area = Counter("/".join(c.id.split("/")[:2]) for c in cases)
        for k, v in fam.items():
            print(f"{k:16s} {v}")
        print(f"{'total':16s} {len(cases)}")
        for k, v in sorted(area.items()):
            print(f"  {k:40s} {v}")
        return 0

    import velnor_decoder_v3 as vd

    print(f"module: {vd.__file__}", file=sys.stderr)
    t0 = time.perf_counter()
    if a.record:
        results = run_all(vd, cases, a.progress)
        write_record(a.record, cases, results)
        print(f"recorded {len(cases)} cases in {time.perf_counter() - t0:.1f} s to {a.record}", file=sys.stderr)
        return 0
    recorded = load_record(a.check)
    missing = [c.id for c in cases if c.id not in recorded]
    extra = sorted(set(recorded) - {c.id for c in cases})
    problems = compare(vd, [c for c in cases if c.id in recorded], recorded)
    for cid, kind, want, got in problems[:20]:
        print(f"{cid}: {kind}\n  expected {want}\n  actual   {got}")
    print(f"{len(cases)} cases, {len(problems)} mismatches, {len(missing)} not recorded, {len(extra)} recorded but "
          f"not generated, {time.perf_counter() - t0:.1f} s", file=sys.stderr)
    return 1 if problems or missing or extra else 0


if __name__ == "__main__":
    sys.exit(main())
