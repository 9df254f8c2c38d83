"""Batch decoding on worker pools of one and of two threads: the same corrections byte for
byte, equal to row-by-row decoding, and faithful.

The pool size is read from VELNOR_NUM_THREADS once, when the pool is first used, so every
setting runs in a fresh interpreter; a time limit turns a deadlock into a failure."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import velnor_decoder_v3 as vd
from conftest import Code, assert_faithful, repetition_code, sample_errors, surface_code, syndromes_of

# Decodes every case of a spec file with batch_decode and with decode row by row, and saves
# both. Constructors are called as users call them.
CHILD = r"""
import json, sys
import numpy as np
import velnor_decoder_v3 as vd

spec = json.load(open(sys.argv[1]))
inputs = np.load(sys.argv[2])
build = {
    "BlossomDecoder": lambda c, n: vd.BlossomDecoder(c, n, None),
    "SparseBlossomDecoder": lambda c, n: vd.SparseBlossomDecoder(c, n),
    "UnionFindDecoder": lambda c, n: vd.UnionFindDecoder(c, n_qubits=n),
}
out = {}
for case in spec:
    dec = build[case["decoder"]](case["checks"], case["n_qubits"])
    s = inputs[case["name"]]
    out[case["name"] + "/batch"] = dec.batch_decode(s)
    out[case["name"] + "/rows"] = np.array([dec.decode(row) for row in s], dtype=np.uint8)
np.savez(sys.argv[3], **out)
"""

# Without stored paths (more checks than the path table allows), so Blossom searches the
# graph; more than 62 checks also turns on its parallel neighbour search.
LARGE = surface_code(33)


def rows_of(code: Code, seed: int, rates) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return np.concatenate([syndromes_of(code.H, sample_errors(rng, 8, code.n_qubits, p)) for p in rates])


def cases():
    """(name, decoder class name, code, syndromes)."""
    large_rows = rows_of(LARGE, 1, (0.003, 0.01, 0.03, 0.06))
    small = surface_code(9)
    rep = repetition_code(31)
    return [
        ("blossom_large", "BlossomDecoder", LARGE, large_rows),
        ("blossom_stored_paths", "BlossomDecoder", small, rows_of(small, 2, (0.02, 0.1, 0.25))),
        ("sparse_repetition", "SparseBlossomDecoder", rep, rows_of(rep, 3, (0.05, 0.15, 0.3))),
        ("sparse_surface", "SparseBlossomDecoder", surface_code(7), rows_of(surface_code(7), 4, (0.03, 0.1, 0.2))),
        ("union_find_large", "UnionFindDecoder", LARGE, large_rows),
    ]


def run_child(tmp_path, tag: str, env_extra: dict) -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELNOR_")}
    env.update(env_extra)
    out = tmp_path / f"out_{tag}.npz"
    subprocess.run(
        [sys.executable, "-c", CHILD, str(tmp_path / "spec.json"), str(tmp_path / "in.npz"), str(out)],
        env=env, check=True, timeout=120,
    )
    with np.load(out) as f:
        return {k: f[k] for k in f.files}


@pytest.fixture(scope="module")
def inputs():
    return cases()


@pytest.mark.parametrize(
    "blossom_env",
    [{}, {"VELNOR_BLOSSOM_INTRA_PAR": "1"}, {"VELNOR_BLOSSOM_INTRA_THREADS": "2"}],
    ids=["default", "intra_par", "intra_pool"],
)
def test_one_and_two_pool_threads_give_identical_faithful_corrections(tmp_path, inputs, blossom_env):
    counts = (inputs[0][3] == 1).sum(axis=1)
    # Rows on both sides of 40 defects: the exact matcher with parallel or serial searches,
    # and the large-set solver, all inside pool tasks of the batch.
    assert (counts > 40).any() and ((counts >= 4) & (counts <= 40)).any()
    (tmp_path / "spec.json").write_text(json.dumps(
        [{"name": n, "decoder": cls, "checks": code.checks, "n_qubits": code.n_qubits} for n, cls, code, _ in inputs]))
    np.savez(tmp_path / "in.npz", **{n: s for n, _, _, s in inputs})

    runs = {t: run_child(tmp_path, t, dict(blossom_env, VELNOR_NUM_THREADS=t)) for t in ("1", "2")}

    for name, cls, code, s in inputs:
        one = runs["1"][name + "/batch"]
        assert one.shape == (len(s), code.n_qubits)
        assert_faithful(code.H, s, one)
        for t, out in runs.items():
            np.testing.assert_array_equal(out[name + "/batch"], one, err_msg=f"{name}: batch on {t} threads")
            np.testing.assert_array_equal(out[name + "/rows"], one, err_msg=f"{name}: rows on {t} threads")

    # A repetition code's odd syndromes need a boundary match, which sparse blossom never
    # turns into a path itself: those rows are its embedded Blossom decoder's answers, so the
    # batches above ran that fallback inside pool tasks.
    _, _, rep, s = next(c for c in inputs if c[0] == "sparse_repetition")
    odd = (s == 1).sum(axis=1) % 2 == 1
    assert odd.sum() >= 3
    np.testing.assert_array_equal(runs["1"]["sparse_repetition/batch"][odd],
                                  vd.BlossomDecoder(rep.checks, rep.n_qubits, None).batch_decode(s[odd]))

