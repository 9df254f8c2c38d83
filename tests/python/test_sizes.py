"""Extreme sizes at every constructor and sizing argument: qubit counts, table budgets, shot
counts, strides, buffer shapes, generator sizes and qubits listed tens of thousands of times.

Each case runs in a child interpreter, so that a crash (a signal, an abort, the out-of-memory
killer) fails the case that caused it instead of the whole test run. The children run under
an address-space limit: an allocation that gets past the library's own checks fails quickly
with MemoryError instead of filling the shared machine. A case passes when it returns, or
raises one of the accepted exception types with a message; where a case names a type, only
that type passes."""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

ACCEPTED = ("ValueError", "MemoryError", "OverflowError", "TypeError")
# Address space a child may take beyond what it holds after importing the module.
HEADROOM = 1 << 30
CHILD_TIMEOUT = 300

CHILD = r"""
import ctypes, json, resource, sys
import numpy as np
import velnor_decoder_v3 as vd

with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + HEADROOM, vm + HEADROOM))

lib = ctypes.CDLL(vd.__file__)
lib.velnor_fast_decoder_create_ex.restype = ctypes.c_void_p
lib.velnor_fast_decoder_create_ex.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t,
                                              ctypes.c_size_t, ctypes.c_int32]
lib.velnor_fast_decoder_free.argtypes = [ctypes.c_void_p]

def create_ex(rows, n_checks, weight, n_qubits, policy):
    # Handle or None; a handle is freed at once (the case is about creation).
    rows = np.ascontiguousarray(rows, dtype=np.uint32)
    h = lib.velnor_fast_decoder_create_ex(rows.ctypes.data, n_checks, weight, n_qubits, policy)
    lib.velnor_fast_decoder_free(h)
    return h

def z(*shape):
    return np.zeros(shape, np.uint8)

env = {"vd": vd, "np": np, "z": z, "create_ex": create_ex, "R": [[0, 1], [1, 2]]}
for line in sys.stdin:
    name, make, call = json.loads(line)
    print(json.dumps({"start": name}), flush=True)
    try:
        obj = eval(make, env)
        if call:
            exec(call, dict(env, obj=obj))
        out = {"name": name, "raised": None, "message": ""}
    except Exception as e:
        out = {"name": name, "raised": type(e).__name__, "message": str(e)}
    print(json.dumps(out), flush=True)
""".replace("HEADROOM", str(HEADROOM))

R = [[0, 1], [1, 2]]  # a two-check repetition code on three qubits
UF = ("UnionFindDecoder", "FastUnionFindDecoder", "BatchDecoder", "CPUBatchDecoder")
N_QUBITS = (0, 1, 3, 2**31, 2**32 - 1, 2**32, 2**62, 2**63, 2**64 - 1)

# (name, constructor call, method call or None, required exception type or None)
CASES = [
    # Qubits listed tens of thousands of times: pairs of checks per qubit, counted in 64 bits.
    ("sparse-one-check-65537-listings", "vd.SparseBlossomDecoder([[0] * 65537])", None, "ValueError"),
    ("sparse-65537-checks-one-qubit", "vd.SparseBlossomDecoder([[0]] * 65537)", None, "ValueError"),
    ("sparse-65536-checks-one-qubit", "vd.SparseBlossomDecoder([[0]] * 65536)", None, "MemoryError"),
    ("sparse-one-check-65536-listings", "vd.SparseBlossomDecoder([[0] * 65536])", None, "MemoryError"),
    ("sparse-65535-checks-one-qubit", "vd.SparseBlossomDecoder([[0]] * 65535)", None, "MemoryError"),
    ("blossom-65537-checks-one-qubit", "vd.BlossomDecoder([[0]] * 65537, None, None)", None, "ValueError"),
    ("blossom-65536-checks-one-qubit", "vd.BlossomDecoder([[0]] * 65536, None, None)", None, "MemoryError"),
    ("blossom-one-check-65537-listings", "vd.BlossomDecoder([[0] * 65537], None, None)",
     "obj.decode(z(1))", None),
    ("uf-65537-listings-reject", "vd.UnionFindDecoder([[0]] * 65537)", None, "ValueError"),
    ("uf-65537-checks-best-effort", "vd.UnionFindDecoder([[0]] * 65537, None, 'best_effort_verified')", None,
     "ValueError"),
    ("uf-65536-checks-best-effort", "vd.FastUnionFindDecoder([[0]] * 65536, None, 'best_effort_verified')",
     None, "MemoryError"),
    ("uf-one-check-65537-listings-best-effort",
     "vd.UnionFindDecoder([[0] * 65537], None, 'best_effort_verified')", None, "ValueError"),
    # The largest qubit index sizes the incidence of every code model.
    *[(f"{cls}-index-4294967294", f"vd.{cls}([[4294967294]])", None, "MemoryError")
      for cls in ("UnionFindDecoder", "SparseBlossomDecoder", "CPUBatchDecoder")],
    ("blossom-index-4294967294", "vd.BlossomDecoder([[4294967294]], None, None)", None, "MemoryError"),
    ("lookup-index-4294967294", "vd.LookupTableDecoder([[4294967294]], None)", None, "MemoryError"),
    # Lookup tables: packed row width and syndrome columns.
    ("lookup-row-width-wraps", "vd.LookupTableDecoder([[0, 1]], 2**64 - 1)", "obj.build_table(0)", "ValueError"),
    ("lookup-columns-wrap", "vd.LookupTableDecoder([[i, i + 1] for i in range(65)], 2**63)",
     "obj.build_table(2**64 - 1)", "ValueError"),
    ("lookup-row-too-large", "vd.LookupTableDecoder([[0, 1]], 2**62)", "obj.build_table(0)", "MemoryError"),
    ("lookup-wide-rows", "vd.LookupTableDecoder([[0, 1]], 2**30)", "obj.build_table(3)", None),
    ("lookup-integer-order-budget", "vd.LookupTableDecoder(R, None)",
     "obj.build_table(2**64 - 1); assert (obj.decode(np.array([1, 0], np.uint8)) == [1, 0, 0]).all()", None),
    ("lookup-budget-too-large", "vd.LookupTableDecoder(R, None)", "obj.build_table(2**64)", "OverflowError"),
    ("lookup-budget-negative", "vd.LookupTableDecoder(R, None)", "obj.build_table(-1)", "OverflowError"),
    # n_qubits of every class, then a decode sized by it.
    *[(f"{cls}-n_qubits-{n}", f"vd.{cls}(R, {n})",
       "obj.decode(z(2))" if cls in ("UnionFindDecoder", "FastUnionFindDecoder", "CPUBatchDecoder")
       else "obj.batch_decode(z(1, 2))", None)
      for cls in UF for n in N_QUBITS],
    *[(f"BlossomDecoder-n_qubits-{n}", f"vd.BlossomDecoder(R, {n}, None)", "obj.decode(z(2))", None)
      for n in N_QUBITS],
    *[(f"SparseBlossomDecoder-n_qubits-{n}", f"vd.SparseBlossomDecoder(R, {n})", "obj.decode(z(2))", None)
      for n in N_QUBITS],
    *[(f"LookupTableDecoder-n_qubits-{n}", f"vd.LookupTableDecoder(R, {n})",
       "obj.build_table(4); obj.decode(z(2))", None) for n in N_QUBITS],
    ("blossom-n_qubits-2**64-1", "vd.BlossomDecoder(R, 2**64 - 1, None)", None, "ValueError"),
    ("blossom-n_qubits-2**62", "vd.BlossomDecoder(R, 2**62, None)", None, "ValueError"),
    ("sparse-n_qubits-2**64-1", "vd.SparseBlossomDecoder(R, 2**64 - 1)", None, "ValueError"),
    ("uf-n_qubits-2**64", "vd.UnionFindDecoder(R, 2**64)", None, "OverflowError"),
    ("uf-n_qubits-0", "vd.UnionFindDecoder(R, 0)", None, "ValueError"),
    # Shot counts, strides and batch shapes.
    ("flat-stride-max", "vd.UnionFindDecoder(R)", "obj.decode_batch_flat(z(4), 1, 2**64 - 1)", "ValueError"),
    ("flat-shots-times-stride-wraps", "vd.UnionFindDecoder(R)", "obj.decode_batch_flat(z(4), 2**63, 2)",
     "ValueError"),
    ("flat-shots-times-qubits-wraps", "vd.UnionFindDecoder(R, 2**63)", "obj.decode_batch_flat(z(4), 2, 2)",
     "ValueError"),
    ("flat-zero-shots-huge-qubits", "vd.FastUnionFindDecoder(R, 2**64 - 1)",
     "assert obj.decode_batch_flat(z(0), 0, 2**64 - 1).size == 0", None),
    ("flat-into-wraps", "vd.UnionFindDecoder(R, 2**63)", "obj.decode_batch_into_flat(z(4), 2, 2, z(2))",
     "ValueError"),
    ("flat-into-stride-wraps", "vd.FastUnionFindDecoder(R)", "obj.decode_batch_into_flat(z(4), 2**63, 2, z(6))",
     "ValueError"),
    ("batch-empty-wide", "vd.BlossomDecoder(R, 2**20, None)", "obj.batch_decode(z(0, 2))", None),
    ("batch-huge-qubits", "vd.BatchDecoder(R, 2**63)", "obj.batch_decode(z(0, 2))", "ValueError"),
    # Generators and buffer helpers.
    ("ring-65535", "vd.py_generate_ring_code_checks(65535)", None, "MemoryError"),
    ("ring-65536", "vd.py_generate_ring_code_checks(65536)", None, "ValueError"),
    ("ring-2**32", "vd.py_generate_ring_code_checks(2**32)", None, "OverflowError"),
    ("repetition-2**32-1", "vd.py_generate_repetition_code_checks(2**32 - 1)", None, "MemoryError"),
    ("surface-65535", "vd.py_generate_surface_code_checks(65535)", None, "MemoryError"),
    ("toy-65535", "vd.py_generate_toy_code_checks(65535)", None, "MemoryError"),
    ("space-time-65535", "vd.py_generate_space_time_surface_code_checks(65535, 1)", None, "MemoryError"),
    ("space-time-rounds-max", "vd.py_generate_space_time_surface_code_checks(2, 2**32 - 1)", None, "ValueError"),
    ("color-92681", "vd.py_generate_triangular_color_code_4_8_8_checks(92681)", None, "MemoryError"),
    ("color-2**32-1", "vd.py_generate_triangular_color_code_4_8_8_checks(2**32 - 1)", None, "ValueError"),
    ("qldpc-max", "vd.py_generate_biconnected_qldpc_checks(2**32 - 1, 2**32 - 1)", None, "ValueError"),
    ("qldpc-max-degree-2", "vd.py_generate_biconnected_qldpc_checks(2**32 - 1, 2)", None, "MemoryError"),
    ("parity-matrix-not-addressable", "vd.py_generate_parity_check_matrix([[0]], 2**63)", None, "ValueError"),
    ("parity-matrix-too-large", "vd.py_generate_parity_check_matrix([[0]], 2**62)", None, "MemoryError"),
    ("parity-matrix-rows-times-cols", "vd.py_generate_parity_check_matrix([[0]] * 65537, 2**48)", None,
     "ValueError"),
    ("aligned-max", "vd.aligned_syndrome_buffer(2**64 - 1, 2**64 - 1)", None, "ValueError"),
    ("aligned-2**32-squared", "vd.aligned_syndrome_buffer(2**32, 2**32)", None, "ValueError"),
    ("aligned-too-large", "vd.aligned_syndrome_buffer(2**31, 64)", None, "MemoryError"),
    ("aligned-empty-wide", "vd.aligned_syndrome_buffer(0, 2**63)", None, "ValueError"),
    ("distance-huge-n", "vd.py_estimate_distance(R, 2**64 - 1)", None, None),
    # The C interface: sizes refused before the check matrix is copied or expanded.
    ("c-create-65537-best-effort", "create_ex(np.zeros(65537), 65537, 1, 1, 1)", "assert obj is None", None),
    ("c-create-checks-beyond-32-bit", "create_ex(np.zeros(1), 2**32 - 1, 1, 1, 0)", "assert obj is None", None),
    ("c-create-listings-beyond-32-bit", "create_ex(np.zeros(1), 2**31, 2, 1, 0)", "assert obj is None", None),
    ("c-create-still-builds", "create_ex(np.array(R), 2, 2, 3, 0)", "assert obj is not None", None),
]


def run_cases(cases):
    """Runs (name, make, call) cases in children, restarting after a child dies; returns
    {name: outcome} where outcome is the child's report or {"died": how, "stderr": tail}."""
    results = {}
    pending = list(cases)
    while pending:
        stdin = "".join(json.dumps(c) + "\n" for c in pending)
        try:
            proc = subprocess.run([sys.executable, "-c", CHILD], input=stdin, capture_output=True, text=True,
                                  timeout=CHILD_TIMEOUT)
            out, err, code = proc.stdout, proc.stderr, proc.returncode
            died = None if code == 0 else f"signal {-code}" if code < 0 else f"exit status {code}"
        except subprocess.TimeoutExpired as e:
            out, err = (e.stdout or b"").decode(), (e.stderr or b"").decode()
            died = f"no answer within {CHILD_TIMEOUT} s"
        running = None
        for line in out.splitlines():
            msg = json.loads(line)
            if "start" in msg:
                running = msg["start"]
            else:
                results[msg["name"]] = msg
                running = None
        if died is None:
            assert all(c[0] in results for c in pending), err
            break
        # The case that was running when the child died is the culprit; the rest run again.
        results[running or pending[0][0]] = {"died": died, "stderr": err[-2000:]}
        pending = [c for c in pending if c[0] not in results]
    return results


@pytest.fixture(scope="module")
def outcomes():
    return run_cases([(name, make, call) for name, make, call, _ in CASES])


@pytest.mark.parametrize("name, make, call, required", CASES, ids=[c[0] for c in CASES])
def test_extreme_size_is_refused_cleanly(outcomes, name, make, call, required):
    got = outcomes[name]
    assert "died" not in got, f"{make}; {call}: child died ({got['died']})\n{got.get('stderr', '')}"
    if got["raised"] is not None:
        assert got["raised"] in ACCEPTED, f"{make}; {call}: {got['raised']}: {got['message']}"
        assert got["message"].strip(), f"{make}; {call}: {got['raised']} without a message"
    if required is not None:
        assert got["raised"] == required, f"{make}; {call}: expected {required}, got {got['raised']}: {got['message']}"


def test_the_harness_names_a_crashing_case():
    # A case that kills its child is reported as died, and the cases after it still run.
    cases = [("before", "1", None), ("crash", "__import__('os').abort()", None), ("after", "2", None)]
    got = run_cases(cases)
    assert got["before"]["raised"] is None and got["after"]["raised"] is None
    assert got["crash"]["died"] == "signal 6"
