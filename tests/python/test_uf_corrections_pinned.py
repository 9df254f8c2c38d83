"""Union-Find corrections pinned byte for byte on a large seeded sample (surface codes d=5..33
at three error rates, repetition, toric, random graph-like layouts, weighted growth and
expanded hyperedges): batch_decode on a one-thread pool and on the default pool, and decode
row by row, must reproduce the digests recorded in data/uf_corrections.json. Speed work on
the engine must not move a single correction; re-record (data/make_uf_corrections_fixture.py)
only for a reviewed change of the corrections themselves."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import velnor_decoder_v3 as vd

DATA = Path(__file__).resolve().parent / "data"
sys.path.insert(0, str(DATA))
import make_uf_corrections_fixture as fx  # noqa: E402

RECORDED = {c["name"]: c for c in json.loads(fx.FIXTURE.read_text())}
CASES = fx.CASES


def test_fixture_lists_every_case_with_its_sample():
    assert sorted(RECORDED) == sorted(c["name"] for c in CASES)
    for case in CASES:
        rec = RECORDED[case["name"]]
        assert {k: rec[k] for k in case} == case
        # A mismatch here means the sample changed, not the decoder.
        assert fx.digest(fx.syndromes_of_case(case)) == rec["syndromes_sha256"], case["name"]


@pytest.mark.parametrize("cls", [vd.FastUnionFindDecoder, vd.UnionFindDecoder], ids=lambda c: c.__name__)
def test_batch_on_default_pool_matches_recorded(cls):
    got = fx.batch_digests(cls)
    changed = [name for name, h in got.items() if h != RECORDED[name]["corrections_sha256"]]
    assert not changed


def test_batch_on_one_thread_matches_recorded():
    code = (f"import sys, json; sys.path.insert(0, {str(DATA)!r}); import make_uf_corrections_fixture as fx; "
            "import velnor_decoder_v3 as vd; print(json.dumps(fx.batch_digests(vd.FastUnionFindDecoder)))")
    env = dict(os.environ, VELNOR_NUM_THREADS="1")
    res = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stderr
    got = json.loads(res.stdout)
    changed = [name for name, h in got.items() if h != RECORDED[name]["corrections_sha256"]]
    assert not changed


def test_single_decodes_match_recorded():
    changed = []
    for case in CASES:
        syn = fx.syndromes_of_case(case)
        dec = fx.build(vd.FastUnionFindDecoder, case)
        rows = np.array([dec.decode(s) for s in syn], dtype=np.uint8).reshape(len(syn), dec.n_qubits)
        if fx.digest(rows) != RECORDED[case["name"]]["corrections_sha256"]:
            changed.append(case["name"])
    assert not changed
