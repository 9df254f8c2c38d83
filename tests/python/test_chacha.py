"""The ChaCha block function against the `cryptography` package's ChaCha20 keystream.

The block function is reached through a test-only shared library built beside the test binary
(tests/c/chacha_capi.cpp). Published 12-round vectors are checked in the C++ tests
(src/measure/chacha.test.cpp); here random keys, nonces and counters at 20 rounds are held to
an independent implementation.
"""

import ctypes
from ctypes import c_size_t, c_uint32, c_void_p
from pathlib import Path

import numpy as np
import pytest

LIB_PATH = Path(__file__).resolve().parents[2] / "build" / "py" / "libvelnor_chacha_test.so"


@pytest.fixture(scope="module")
def keystream():
    if not LIB_PATH.exists():
        pytest.skip(f"{LIB_PATH} is built with the tests (make build)")
    fn = ctypes.CDLL(str(LIB_PATH)).velnor_test_chacha_keystream
    fn.restype = None
    fn.argtypes = [c_void_p, c_uint32, c_void_p, ctypes.c_uint, c_void_p, c_size_t]

    def run(key, counter, nonce, rounds, n):
        out = ctypes.create_string_buffer(n)
        fn(key, counter, nonce, rounds, out, n)
        return out.raw

    return run


def reference_keystream(key, counter, nonce, n):
    algorithms = pytest.importorskip("cryptography.hazmat.primitives.ciphers.algorithms")
    ciphers = pytest.importorskip("cryptography.hazmat.primitives.ciphers")
    # The package takes the 32-bit block counter, little-endian, before the 96-bit nonce.
    full_nonce = counter.to_bytes(4, "little") + nonce
    enc = ciphers.Cipher(algorithms.ChaCha20(key, full_nonce), mode=None).encryptor()
    return enc.update(bytes(n))


def test_keystream_matches_cryptography_on_random_inputs(keystream):
    rng = np.random.default_rng(20260213)
    for trial in range(40):
        key = rng.bytes(32)
        nonce = rng.bytes(12)
        n = int(rng.integers(1, 400))
        # Counters anywhere in range, but not so close to the top that the 32-bit word wraps
        # (where implementations legitimately differ).
        counter = int(rng.integers(0, 2**32 - 8))
        assert keystream(key, counter, nonce, 20, n) == reference_keystream(key, counter, nonce, n), trial


def test_counter_selects_the_block(keystream):
    # Block k of a stream started at counter c is the first block of a stream started at c + k.
    key, nonce = bytes(range(32)), bytes(range(12))
    long = keystream(key, 5, nonce, 12, 256)
    for k in range(4):
        assert keystream(key, 5 + k, nonce, 12, 64) == long[64 * k:64 * (k + 1)]
