"""The per-shot latency window behind get_latency_quantiles.

The window is process-wide, so every statement about its exact content runs in a fresh
interpreter (run_fresh) and does not depend on which tests ran before."""

import json
import math
import threading

import numpy as np
import pytest

import velnor_decoder_v3 as vd
from conftest import run_fresh

SETUP = """
checks = [[0, 1], [1, 2], [2, 3], [3, 4]]
m, n = 4, 5
s = np.array([1, 0, 0, 1], dtype=np.uint8)
batch = np.tile(s, (100, 1))
uf = vd.UnionFindDecoder(checks)
fast = vd.FastUnionFindDecoder(checks)
out1 = np.zeros(n, dtype=np.uint8)
outb = np.zeros(100 * n, dtype=np.uint8)
out2 = np.zeros((100, n), dtype=np.uint8)
"""

REPORTING = {
    "UnionFindDecoder.decode": "uf.decode(s)",
    "UnionFindDecoder.decode_into": "uf.decode_into(s, out1)",
    "UnionFindDecoder.batch_decode": "uf.batch_decode(batch)",
    "UnionFindDecoder.decode_batch_flat": "uf.decode_batch_flat(batch.ravel(), 100, m)",
    "UnionFindDecoder.decode_batch_into_flat": "uf.decode_batch_into_flat(batch.ravel(), 100, m, outb)",
    "FastUnionFindDecoder.decode": "fast.decode(s)",
    "FastUnionFindDecoder.batch_decode": "fast.batch_decode(batch)",
    "FastUnionFindDecoder.decode_batch_flat": "fast.decode_batch_flat(batch.ravel(), 100, m)",
    "FastUnionFindDecoder.decode_batch_into_flat": "fast.decode_batch_into_flat(batch.ravel(), 100, m, outb)",
}

SILENT = {
    "BatchDecoder": "b = vd.BatchDecoder(checks); b.parallel_batch_decode(batch); b.batch_decode(batch); "
                    "b.parallel_batch_decode_into(batch, out2)",
    "CPUBatchDecoder": "c = vd.CPUBatchDecoder(checks); c.decode(s); c.batch_decode_par(batch); "
                       "c.batch_decode_pooled(batch); c.batch_decode_simd(batch)",
    "construction_and_weights": "vd.UnionFindDecoder(checks, edge_weights=[1.0] * n).set_edge_weights([2.0] * n)",
    "failed_decodes": """
for call in (lambda: uf.decode(s[:3]), lambda: fast.batch_decode(batch[:, :3]),
             lambda: uf.decode_batch_flat(batch.ravel(), 100, 3), lambda: uf.decode_into(s, out1[:4])):
    try:
        call()
    except ValueError:
        pass
    else:
        raise AssertionError("expected a validation failure")
""",
}


def quantiles_after(statements: str):
    """Quantiles before anything and after `statements`, in a fresh interpreter."""
    code = SETUP + (
        "import json\n"
        "before = vd.get_latency_quantiles()\n"
        f"{statements}\n"
        "print(json.dumps([before, vd.get_latency_quantiles()]))\n"
    )
    before, after = json.loads(run_fresh(code).strip().splitlines()[-1])
    assert before is None
    return after


@pytest.mark.parametrize("entry", list(REPORTING))
def test_each_reporting_entry_point_adds_one_sample(entry):
    q = quantiles_after(REPORTING[entry])
    assert q is not None and len(q) == 3
    # One report is one sample (a batch of 100 shots too): all three quantiles are that sample.
    assert q[0] == q[1] == q[2]
    assert math.isfinite(q[0]) and q[0] >= 0


@pytest.mark.parametrize("what", list(SILENT))
def test_calls_that_do_not_report_leave_the_window_empty(what):
    assert quantiles_after(SILENT[what]) is None


def test_two_samples_report_the_larger_one_for_every_quantile():
    code = SETUP + (
        "import json\n"
        "uf.decode(s)\n"
        "one = vd.get_latency_quantiles()\n"
        "uf.batch_decode(batch)\n"
        "print(json.dumps([one, vd.get_latency_quantiles()]))\n"
    )
    one, two = json.loads(run_fresh(code).strip().splitlines()[-1])
    assert one[0] == one[1] == one[2]
    # With two samples the median index round(0.5) is 1: p50 is already the larger sample.
    assert two[0] == two[1] == two[2] >= one[0]


def test_quantiles_after_many_decodes_are_ordered():
    dec = vd.UnionFindDecoder([[0, 1], [1, 2], [2, 3]])
    rng = np.random.default_rng(0)
    for s in (rng.random((50, 3)) < 0.5).astype(np.uint8):
        dec.decode(s)
    dec.batch_decode(np.zeros((10, 3), dtype=np.uint8))
    q = vd.get_latency_quantiles()
    assert isinstance(q, tuple) and len(q) == 3
    assert all(isinstance(x, float) and math.isfinite(x) and x >= 0 for x in q)
    assert q[0] <= q[1] <= q[2]
    # Without new reports the answer does not change.
    assert vd.get_latency_quantiles() == q


def test_concurrent_reports_past_the_window_size_keep_quantiles_ordered():
    # Batches report from other threads while single shots report from this one, and the
    # total passes the 8192 samples the window holds.
    dec = vd.FastUnionFindDecoder([[0, 1], [1, 2], [2, 3]])

    def batches():
        for _ in range(200):
            dec.batch_decode(np.ones((40, 3), dtype=np.uint8))

    threads = [threading.Thread(target=batches) for _ in range(2)]
    for t in threads:
        t.start()
    for _ in range(9000):
        dec.decode(np.array([1, 1, 0], dtype=np.uint8))
    for t in threads:
        t.join()
    q = vd.get_latency_quantiles()
    assert q[0] <= q[1] <= q[2] and all(math.isfinite(x) for x in q)
