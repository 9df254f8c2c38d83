"""The host form of the GPU BP-OSD kernel against a NumPy reference.

The kernel is reached through a test-only shared library built beside the test binary
(tests/c/kernels_host_capi.cpp); the reference (bp_osd_kernel_reference.py) is written from
the decoding rules. Every correction of a syndrome produced by an error must reproduce it.
"""

import ctypes
from ctypes import c_float, c_uint32, c_void_p
from pathlib import Path

import numpy as np
import pytest

from bp_osd_kernel_reference import CODES, ITERATIONS, reference

LIB_PATH = Path(__file__).resolve().parents[2] / "build" / "py" / "libvelnor_kernels_host_test.so"


@pytest.fixture(scope="module")
def kernel():
    if not LIB_PATH.exists():
        pytest.skip(f"{LIB_PATH} is built with the tests (make build)")
    lib = ctypes.CDLL(str(LIB_PATH))
    fn = lib.velnor_test_bp_osd_decode_batch_host
    fn.restype = None
    fn.argtypes = [c_void_p] * 7 + [c_float] + [c_uint32] * 5 + [c_void_p] * 8 + [c_uint32]
    return fn


def device_layout(checks, n):
    """Flat lists, offsets and twin positions as a decoder uploads them."""
    c2q = np.array([q for row in checks for q in row], dtype=np.uint32)
    c2q_off = np.cumsum([0] + [len(r) for r in checks]).astype(np.uint32)
    pairs = sorted((q, c, int(c2q_off[c]) + k) for c, row in enumerate(checks) for k, q in enumerate(row))
    q2c = np.array([c for _, c, _ in pairs], dtype=np.uint32)
    q2c_pos = np.array([j for _, _, j in pairs], dtype=np.uint32)
    q2c_off = np.searchsorted([q for q, _, _ in pairs], np.arange(n + 1)).astype(np.uint32)
    c2q_pos = np.zeros(len(c2q), dtype=np.uint32)
    c2q_pos[q2c_pos] = np.arange(len(q2c), dtype=np.uint32)
    h = np.zeros((len(checks), n), dtype=np.uint8)
    for c, row in enumerate(checks):
        h[c, row] = 1
    return c2q, c2q_off, q2c, q2c_off, c2q_pos, q2c_pos, h


def run_kernel(kernel, checks, n, syndromes, llr):
    c2q, c2q_off, q2c, q2c_off, c2q_pos, q2c_pos, h = device_layout(checks, n)
    b, m = syndromes.shape
    words = (n + 32) // 32
    syn = np.ascontiguousarray(syndromes, dtype=np.uint8)
    corr = np.full((b, n), 0xEE, dtype=np.uint8)
    beliefs = np.full((b, n), np.nan, dtype=np.float32)
    mc2q = np.zeros((b, len(c2q)), dtype=np.float32)
    mq2c = np.zeros((b, len(q2c)), dtype=np.float32)
    order = np.zeros((b, n), dtype=np.uint32)
    residual = np.zeros((b, m), dtype=np.uint8)
    osd = np.zeros((b, m * words), dtype=np.uint32)
    p = lambda a: a.ctypes.data  # noqa: E731
    kernel(p(syn), p(c2q), p(c2q_off), p(q2c), p(q2c_off), p(c2q_pos), p(q2c_pos), llr, n, m, len(c2q), len(q2c),
           ITERATIONS, p(corr), p(beliefs), p(mc2q), p(mq2c), p(order), p(h), p(residual), p(osd), b)
    return corr, beliefs, order


@pytest.mark.parametrize("name", sorted(CODES))
def test_matches_numpy_reference(kernel, name):
    checks, n, p = CODES[name]
    rng = np.random.default_rng(11)
    h = np.zeros((len(checks), n), dtype=np.uint8)
    for c, row in enumerate(checks):
        h[c, row] = 1
    errors = (rng.random((60, n)) < p).astype(np.uint8)
    syndromes = (h.astype(int) @ errors.T % 2).T.astype(np.uint8)
    consistent = np.arange(len(syndromes)) % 2 == 0
    syndromes[~consistent] = rng.random(((~consistent).sum(), len(checks))) < 0.3  # arbitrary
    syndromes |= (rng.random(syndromes.shape) < 0.5).astype(np.uint8) * 2  # bit 1 is no detection
    llr = float(np.log(np.float32(1 - p) / np.float32(p)))
    corr, beliefs, order = run_kernel(kernel, checks, n, syndromes, llr)
    osd_flips = 0
    for i, syn in enumerate(syndromes):
        want_corr, want_beliefs, want_order = reference(checks, n, syn, llr)
        np.testing.assert_array_equal(beliefs[i], want_beliefs, err_msg=f"shot {i}")
        np.testing.assert_array_equal(order[i], want_order, err_msg=f"shot {i}")
        np.testing.assert_array_equal(corr[i], want_corr, err_msg=f"shot {i}")
        osd_flips += int(np.any(want_corr != (want_beliefs < 0)))
        if consistent[i]:
            np.testing.assert_array_equal(h.astype(int) @ corr[i] % 2, syn & 1, err_msg=f"shot {i}")
    assert osd_flips > 0, "no shot needed OSD: its half of the comparison proved nothing"
