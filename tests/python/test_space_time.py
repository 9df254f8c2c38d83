"""SpaceTimeDecoder: decoding repeated syndrome rounds.

The exact cases use the repetition code, where the matching each history needs is small
enough to state; codes with both check types check the Union-Find fallback; batches are
compared byte for byte with the round-by-round path. Agreement with exact matching on the
same graph is in test_space_time_oracle.py.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import velnor_decoder_v3 as vd
from conftest import parity_check_matrix, repetition_checks, rotated_surface_x_checks, rotated_surface_z_checks
from test_batch import progress_of_other_thread_during

REP = repetition_checks(5)  # 5 qubits, 4 checks
H_REP = parity_check_matrix(REP, 5)


def rep_decoder(n_rounds=4, types=(0, 0, 0, 0), p=0.1):
    return vd.SpaceTimeDecoder(REP, list(types), n_rounds, [p] * 5, [p] * 4)


def rounds_of(*rows):
    return [np.array(r, dtype=np.uint8) for r in rows]


def decode_fed(dec, rounds):
    for r in rounds:
        dec.update(r)
    out = dec.decode_history()
    return out, dec.used_fallback


def syn(*qubits):
    e = np.zeros(5, dtype=np.uint8)
    e[list(qubits)] = 1
    return (H_REP @ e % 2).astype(np.uint8)


Z = [0, 0, 0, 0]
M1 = [0, 1, 0, 0]  # check 1 misreads

# (rounds fed, expected correction, whether the fallback answered)
REPETITION_CASES = {
    "nothing buffered": ([], [0, 0, 0, 0, 0], False),
    "one zero round": ([Z], [0, 0, 0, 0, 0], False),
    "data error in every round": ([syn(2)] * 4, [0, 0, 1, 0, 0], False),
    "data error from round 2 on": ([Z, Z, syn(1), syn(1)], [0, 1, 0, 0, 0], False),
    "middle-round measurement flip": ([Z, M1, Z, Z], [0, 0, 0, 0, 0], False),
    "newest-round measurement flip, full buffer": ([Z, Z, Z, M1], [0, 0, 0, 0, 0], False),
    "two errors at the ends": ([syn(0, 4)] * 4, [1, 0, 0, 0, 1], False),
    # Only the newest four rounds count: the error seen in the first two has gone.
    "more rounds than the ring holds": ([syn(3), syn(3), Z, Z, Z, Z], [0, 0, 0, 0, 0], False),
}


@pytest.mark.parametrize("case", list(REPETITION_CASES))
def test_repetition_code_histories(case):
    rounds, want, fell_back = REPETITION_CASES[case]
    dec = rep_decoder()
    out, used = decode_fed(dec, rounds_of(*rounds))
    np.testing.assert_array_equal(out, want)
    assert out.dtype == np.uint8 and out.shape == (5,)
    assert used is fell_back
    # The history is read, not consumed.
    np.testing.assert_array_equal(dec.decode_history(), want)


def test_excluded_check_type_leaves_the_newest_round_to_the_fallback():
    # Check 2 is in neither lattice; its newest bit cannot be explained by the matching.
    dec = rep_decoder(types=(0, 0, 5, 0))
    newest = np.array([0, 0, 1, 1], dtype=np.uint8)
    out, used = decode_fed(dec, rounds_of(Z, newest))
    assert used is True and dec.fallback_count == 1
    # The code is graph-like, so the fallback is the plain Union-Find decoder.
    np.testing.assert_array_equal(out, vd.UnionFindDecoder(REP).decode(newest))
    np.testing.assert_array_equal(H_REP @ out % 2, newest)

    # The same rounds without the excluded check's bit: matched, no fallback.
    dec.reset()
    assert dec.fallback_count == 1  # reset() keeps the count
    out, used = decode_fed(dec, rounds_of(Z, [0, 0, 0, 1]))
    assert used is False and dec.fallback_count == 1
    # Without check 2, qubits 3 and 4 are both boundary edges of check 3: the first added wins.
    np.testing.assert_array_equal(out, [0, 0, 0, 1, 0])


def test_negative_check_type_and_huge_values_exclude_the_check():
    for t in (-1, 2, 2**70):
        dec = rep_decoder(types=(0, 0, t, 0))
        out, used = decode_fed(dec, rounds_of([0, 0, 1, 0]))
        assert used is True, t


def test_lattice_corrections_are_xored():
    # Qubit 0 is in one check of each type. With qubit 0 the likeliest error, both lattices
    # send their defect to the boundary through it, the flips cancel, the newest round is
    # unexplained and the fallback answers; with qubits 1 and 2 likelier, each lattice flips
    # its own qubit and the XOR of the two reproduces the round.
    checks, types, newest = [[0, 1], [0, 2]], [0, 1], np.array([1, 1], dtype=np.uint8)
    through_0 = vd.SpaceTimeDecoder(checks, types, 1, [0.3, 0.01, 0.01], [0.001, 0.001])
    out, used = decode_fed(through_0, [newest])
    assert used is True
    np.testing.assert_array_equal(out, vd.UnionFindDecoder(checks).decode(newest))
    apart = vd.SpaceTimeDecoder(checks, types, 1, [0.01, 0.3, 0.3], [0.001, 0.001])
    out, used = decode_fed(apart, [newest])
    assert used is False
    np.testing.assert_array_equal(out, [0, 1, 1])


def test_probabilities_at_the_edges_of_the_range():
    # Above one half the weights go negative: the searches must still end.
    for p in (0.9, 0.999):
        out, _ = decode_fed(rep_decoder(p=p), rounds_of(syn(1), syn(1), M1, Z))
        assert out.shape == (5,) and set(out.tolist()) <= {0, 1}
    # 0 weighs like 1e-9: all weights equal, as with any other common value.
    np.testing.assert_array_equal(decode_fed(rep_decoder(p=0.0), [syn(3)] * 4)[0], [0, 0, 0, 1, 0])


# ---------------------------------------------------------------------------------------
# Codes with both check types


def surface_both(d):
    z, x = rotated_surface_z_checks(d), rotated_surface_x_checks(d)
    return z + x, [0] * len(z) + [1] * len(x), d * d


def phenomenological(rng, checks, n, shots, t_rounds, p, last_perfect=True):
    """(shots, T, n_checks) rounds of accumulating data errors and noisy measurements, and
    the final data errors."""
    H = parity_check_matrix(checks, n)
    flips = rng.random((shots, t_rounds, n)) < p
    errors = np.cumsum(flips, axis=1) % 2
    rounds = (np.einsum("stq,cq->stc", errors, H) % 2).astype(np.uint8)
    meas = rng.random(rounds.shape) < p
    if last_perfect:
        meas[:, -1, :] = False
    return np.ascontiguousarray(rounds ^ meas.astype(np.uint8)), errors[:, -1, :].astype(np.uint8)


@pytest.mark.parametrize("d", [3, 5])
def test_both_check_types_construct_and_every_answer_reproduces_the_newest_round(d):
    checks, types, n = surface_both(d)
    with pytest.raises(ValueError, match="hyperedge"):
        vd.UnionFindDecoder(checks)  # the reject policy cannot take this code
    dec = vd.SpaceTimeDecoder(checks, types, d, [0.02] * n, [0.02] * len(checks))
    verified = vd.UnionFindDecoder(checks, hyperedge_policy="best_effort_verified")
    H = parity_check_matrix(checks, n)
    rounds, _ = phenomenological(np.random.default_rng(d), checks, n, 60, d, 0.02)
    answered = set()
    for shot in rounds:
        dec.reset()
        out, used = decode_fed(dec, shot)
        np.testing.assert_array_equal(H @ out % 2, shot[-1], err_msg="newest round not reproduced")
        if used:
            np.testing.assert_array_equal(out, verified.decode(shot[-1]))
        answered.add(used)
    assert answered == {True, False}  # both paths ran


# ---------------------------------------------------------------------------------------
# Batches

BATCH_CHILD = r"""
import json, sys
import numpy as np
import velnor_decoder_v3 as vd
spec = json.load(open(sys.argv[1]))
rounds = np.load(sys.argv[2])
dec = vd.SpaceTimeDecoder(spec["checks"], spec["types"], spec["n_rounds"], spec["pd"], spec["pm"])
batch = dec.decode_batch(rounds)
count = dec.fallback_count
one = vd.SpaceTimeDecoder(spec["checks"], spec["types"], spec["n_rounds"], spec["pd"], spec["pm"])
single, used = [], 0
for shot in rounds:
    one.reset()
    for r in shot:
        one.update(r)
    single.append(one.decode_history())
    used += one.used_fallback
np.savez(sys.argv[3], batch=batch, single=np.array(single), counts=np.array([count, used, one.fallback_count]))
"""


@pytest.mark.parametrize("t_rounds", [2, 4])
def test_batches_equal_round_by_round_decodes_on_one_and_two_threads(tmp_path, t_rounds):
    checks, types, n = surface_both(3)
    rng = np.random.default_rng(t_rounds)
    rounds, _ = phenomenological(rng, checks, n, 300, t_rounds, 0.04, last_perfect=False)
    spec = {"checks": checks, "types": types, "n_rounds": 4, "pd": list(rng.uniform(0.01, 0.1, n)),
            "pm": list(rng.uniform(0.01, 0.1, len(checks)))}
    (tmp_path / "spec.json").write_text(json.dumps(spec))
    np.save(tmp_path / "rounds.npy", rounds)
    results = {}
    for threads in ("1", "2"):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VELNOR_")}
        env["VELNOR_NUM_THREADS"] = threads
        out = tmp_path / f"out{threads}.npz"
        subprocess.run([sys.executable, "-c", BATCH_CHILD, str(tmp_path / "spec.json"), str(tmp_path / "rounds.npy"),
                        str(out)], env=env, check=True, timeout=300)
        with np.load(out) as f:
            results[threads] = {k: f[k] for k in f.files}
    for threads, r in results.items():
        np.testing.assert_array_equal(r["batch"], r["single"], err_msg=f"{threads} threads")
        batch_count, single_used, single_count = r["counts"]
        assert batch_count == single_used == single_count > 0
    np.testing.assert_array_equal(results["1"]["batch"], results["2"]["batch"])


def test_batch_leaves_the_ring_and_flag_alone_and_releases_the_interpreter_lock():
    dec = rep_decoder()
    out, _ = decode_fed(dec, rounds_of(Z, [0, 0, 1, 0]))
    flag, count = dec.used_fallback, dec.fallback_count
    checks, types, n = surface_both(5)
    big = vd.SpaceTimeDecoder(checks, types, 5, [0.03] * n, [0.03] * len(checks))
    rounds, _ = phenomenological(np.random.default_rng(1), checks, n, 20_000, 5, 0.03)
    progress, result = progress_of_other_thread_during(lambda: big.decode_batch(rounds))
    assert progress > 100
    assert result.shape == (20_000, n) and result.dtype == np.uint8
    assert big.fallback_count > 0 and big.used_fallback is False

    batch = dec.decode_batch(np.zeros((3, 2, 4), dtype=np.uint8))
    np.testing.assert_array_equal(batch, np.zeros((3, 5), dtype=np.uint8))
    np.testing.assert_array_equal(dec.decode_history(), out)
    assert (dec.used_fallback, dec.fallback_count) == (flag, count)
    assert dec.decode_batch(np.zeros((0, 1, 4), dtype=np.uint8)).shape == (0, 5)


# ---------------------------------------------------------------------------------------
# Bad input

GOOD = dict(check_to_qubits=REP, check_types=[0] * 4, n_rounds=3, p_data=[0.1] * 5, p_meas=[0.1] * 4)
NAN = float("nan")

CONSTRUCTION_ERRORS = [
    (dict(check_to_qubits=[], check_types=[], p_meas=[], n_rounds=0), "check_to_qubits must be non-empty"),
    (dict(check_types=[0] * 3, n_rounds=0), "check_types length 3 must match check_to_qubits length 4"),
    (dict(n_rounds=0, p_meas=[0.1]), "n_rounds must be > 0"),
    (dict(p_meas=[0.1], p_data=[0.1]), "p_meas length 1 must match check_to_qubits length 4"),
    (dict(p_data=[0.1] * 4), "p_data length 4 must match n_qubits 5"),
    (dict(p_data=[0.1] * 6, n_qubits=6), None),  # accepted: an idle sixth qubit
    (dict(p_data=[0.1, 0.1, 1.0, 0.1, 0.1], p_meas=[2.0] * 4), r"p_data[2] = 1 must be in [0.0, 1.0)"),
    (dict(p_data=[0.1, -0.5, 0.1, 0.1, 0.1]), r"p_data[1] = -0.5 must be in [0.0, 1.0)"),
    (dict(p_data=[0.1, 0.1, 0.1, NAN, 0.1]), r"p_data[3] = nan must be in [0.0, 1.0)"),
    # The position of the check among the checks of its type.
    (dict(check_types=[1, 0, 0, 1], p_meas=[0.1, 0.1, 0.1, 1.5]), r"p_meas[1] = 1.5 must be in [0.0, 1.0)"),
    (dict(check_types=[1, 0, 2, 1], p_meas=[1.0, 0.1, 1.0, 0.1]), r"p_meas[0] = 1 must be in [0.0, 1.0)"),
    # Values of an excluded check are never looked at.
    (dict(check_types=[0, 0, 7, 0], p_meas=[0.1, 0.1, 3.0, 0.1]), None),
    (dict(check_types=[2, 3, -1, 9], p_data=[5.0] * 5), "no non-empty check lattice could be built"),
    (dict(check_to_qubits=[[0, 1], []]), "All checks must be non-empty"),
    (dict(check_to_qubits=[[0, 1], [1, 2]], check_types=[0, 0], p_meas=[0.1, 0.1], p_data=[0.1] * 2, n_qubits=2),
     "Qubit index 2 >= n_qubits 2"),
]


@pytest.mark.parametrize("change,message", CONSTRUCTION_ERRORS)
def test_construction_errors_in_order(change, message):
    args = dict(GOOD, **change)
    if change.get("check_to_qubits") == [[0, 1], []]:
        args.update(check_types=[0, 0], p_meas=[0.1, 0.1], p_data=[0.1, 0.1])
    if message is None:
        vd.SpaceTimeDecoder(**args)
        return
    with pytest.raises(ValueError) as err:
        vd.SpaceTimeDecoder(**args)
    assert str(err.value) == message


def test_refused_calls_change_nothing():
    dec = rep_decoder(n_rounds=3)
    for r in rounds_of(Z, syn(1), syn(1)):
        dec.update(r)
    before = dec.decode_history()
    bad_updates = [
        (np.zeros(5, dtype=np.uint8), ValueError, "round_syndrome length 5 must match n_checks 4"),
        (np.zeros(3, dtype=np.uint8), ValueError, "round_syndrome length 3 must match n_checks 4"),
        (np.zeros(8, dtype=np.uint8)[::2], ValueError, "Invalid syndrome: The given array is not contiguous"),
        (np.zeros(4, dtype=np.int64), TypeError, None),
    ]
    for arr, kind, message in bad_updates:
        with pytest.raises(kind) as err:
            dec.update(arr)
        if message:
            assert str(err.value) == message
    # Any shape with n_checks values is a round.
    dec2 = rep_decoder(n_rounds=3)
    for r in rounds_of(Z, syn(1), syn(1)):
        dec2.update(r.reshape(2, 2))
    np.testing.assert_array_equal(dec2.decode_history(), before)

    shape_message = "rounds must have shape (shots, T, 4) with 1 <= T <= 3, got {}"
    bad_batches = [
        (np.zeros((2, 4), dtype=np.uint8), shape_message.format("[2, 4]")),
        (np.zeros((2, 0, 4), dtype=np.uint8), shape_message.format("[2, 0, 4]")),
        (np.zeros((2, 4, 4), dtype=np.uint8), shape_message.format("[2, 4, 4]")),
        (np.zeros((2, 2, 5), dtype=np.uint8), shape_message.format("[2, 2, 5]")),
        (np.zeros((2, 2, 8), dtype=np.uint8)[:, :, ::2],
         "Invalid rounds array (must be C-contiguous): The given array is not contiguous"),
    ]
    for arr, message in bad_batches:
        with pytest.raises(ValueError) as err:
            dec.decode_batch(arr)
        assert str(err.value) == message
    np.testing.assert_array_equal(dec.decode_history(), before)
    dec.update(np.zeros(4, dtype=np.uint8))  # the ring still held three rounds: this drops the oldest
    np.testing.assert_array_equal(decode_fed(rep_decoder(n_rounds=3), rounds_of(syn(1), syn(1), Z))[0],
                                  dec.decode_history())


def test_properties():
    dec = rep_decoder(n_rounds=7)
    assert (dec.n_qubits, dec.n_checks, dec.n_rounds, dec.fallback_count, dec.used_fallback) == (5, 4, 7, 0, False)
    with pytest.raises(AttributeError):
        dec.fallback_count = 3


# ---------------------------------------------------------------------------------------
# Random input

from hypothesis import HealthCheck, event, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from test_fuzz import layout, size, weights  # noqa: E402

ACCEPTED = (ValueError, TypeError, OverflowError)
types = st.one_of(st.lists(st.one_of(st.integers(-2, 3), st.sampled_from([2**70, -(2**70)])), max_size=7),
                  st.lists(st.one_of(st.floats(), st.text(max_size=1), st.none()), max_size=3), st.none(), st.text(max_size=2))
probabilities = st.one_of(weights, st.lists(st.floats(0.0, 0.5), min_size=1, max_size=10))


@st.composite
def arrays(draw, n):
    shape = draw(st.one_of(st.just((n,)), st.tuples(st.integers(0, 4), st.integers(0, 4), st.integers(0, n + 2)),
                           st.tuples(st.integers(0, 3), st.just(n)), st.tuples(st.integers(0, n + 2))))
    dtype = draw(st.sampled_from([np.uint8, np.uint8, np.uint8, np.int64, np.bool_]))
    a = np.asarray(draw(st.lists(st.integers(0, 255), min_size=int(np.prod(shape)), max_size=int(np.prod(shape)))),
                   dtype=np.int64).reshape(shape).astype(dtype)
    if draw(st.booleans()) and a.ndim >= 1 and a.shape[-1] > 1:
        a = a[..., ::2]
    return a


@st.composite
def buildable(draw):
    checks = draw(st.lists(st.lists(st.integers(0, 7), min_size=1, max_size=4), min_size=1, max_size=6))
    n = max(max(c) for c in checks) + 1 + draw(st.integers(0, 1))
    p = st.floats(0.0, 0.6)
    return (checks, draw(st.lists(st.integers(-1, 2), min_size=len(checks), max_size=len(checks))),
            draw(st.integers(1, 4)), draw(st.lists(p, min_size=n, max_size=n)),
            draw(st.lists(p, min_size=len(checks), max_size=len(checks))), draw(st.sampled_from([None, n])))


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(args=st.one_of(st.tuples(layout, types, size, probabilities, probabilities, size), buildable()), data=st.data())
def test_random_arguments_raise_plain_errors_or_decode(args, data):
    try:
        dec = vd.SpaceTimeDecoder(*args)
    except ACCEPTED:
        event("refused")
        return
    event("built")
    n, m = dec.n_qubits, dec.n_checks
    for _ in range(data.draw(st.integers(1, 6))):
        a = data.draw(arrays(m))
        call = data.draw(st.sampled_from(["update", "decode_batch", "decode_history", "reset"]))
        try:
            out = getattr(dec, call)(a) if call in ("update", "decode_batch") else getattr(dec, call)()
        except ACCEPTED:
            continue
        if call == "decode_history":
            assert out.shape == (n,) and set(np.unique(out)) <= {0, 1}
        elif call == "decode_batch":
            assert a.ndim == 3 and 1 <= a.shape[1] <= dec.n_rounds and a.shape[2] == m
            assert out.shape == (a.shape[0], n) and set(np.unique(out)) <= {0, 1}
