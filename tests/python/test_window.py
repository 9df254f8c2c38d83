"""SlidingWindowDecoder and StreamingDecoder: the legacy accumulation rules against a NumPy
reference of those rules decoded by a fresh UnionFindDecoder, the space-time modes against a
SpaceTimeDecoder fed the same rounds, decode_rounds against the update calls it stands for,
detector histories, refused input that changes nothing, and the deprecation warning."""

import math
import warnings

import numpy as np
import pytest

import velnor_decoder_v3 as vd
from conftest import (
    HYPEREDGE_MESSAGE,
    repetition_checks,
    rotated_surface_x_checks,
    rotated_surface_z_checks,
    syndromes_of,
    parity_check_matrix,
)
from test_batch import progress_of_other_thread_during

SW_DEPRECATION = (
    "SlidingWindowDecoder without check_types/p_data/p_meas uses deprecated decay accumulation; pass them together "
    "(or use SpaceTimeDecoder) for fault-tolerant temporal decoding"
)
STREAM_DEPRECATION = (
    "StreamingDecoder without check_types/p_data/p_meas uses deprecated OR accumulation; pass them together "
    "(or use SpaceTimeDecoder) for fault-tolerant temporal decoding"
)
SW_TOGETHER = ("check_types, p_data and p_meas must be provided together (space-time mode) or all omitted "
               "(legacy decay mode)")
STREAM_TOGETHER = ("check_types, p_data and p_meas must be provided together (space-time mode) or all omitted "
                   "(legacy OR mode)")
NOT_CONTIGUOUS = "The given array is not contiguous"

SURFACE5 = rotated_surface_z_checks(5)  # 12 checks, 25 qubits, graph-like


def legacy_window(checks, **kwargs):
    with pytest.warns(DeprecationWarning):
        return vd.SlidingWindowDecoder(checks, **kwargs)


def legacy_stream(checks, **kwargs):
    with pytest.warns(DeprecationWarning):
        return vd.StreamingDecoder(checks, **kwargs)


def random_rounds(seed, t, m):
    """Rounds of bytes 0..3, so that only bit 0 may count."""
    return np.random.default_rng(seed).choice(np.array([0, 0, 0, 0, 0, 1, 2, 3], np.uint8), size=(t, m))


# ---------------------------------------------------------------------------------------
# Reference rules


def integer_power(x, n):
    """x to the integer power n by squaring and multiplying (Python's ** on floats calls the C
    library's pow, whose result can differ in the last bit)."""
    r = 1.0
    while True:
        if n & 1:
            r *= x
        n >>= 1
        if n == 0:
            return r
        x *= x


def decay_flags(rounds, window, decay):
    """Checks whose decayed detection sum over the newest `window` rounds reaches 0.5."""
    recent = np.asarray(rounds)[-window:] & 1
    sums = np.zeros(recent.shape[1])
    for n, r in enumerate(recent):  # oldest first
        sums = sums + r * integer_power(decay, len(recent) - 1 - n)
    return (sums >= 0.5).astype(np.uint8)


def or_flags(rounds, history):
    recent = np.asarray(rounds)[-history:] & 1
    return np.bitwise_or.reduce(recent, axis=0).astype(np.uint8) if len(recent) else None


def events(rounds):
    """Detection events: each round XOR the one before it, the first against zeros, bit 0."""
    r = np.asarray(rounds) & 1
    return [r[0]] + [r[t] ^ r[t - 1] for t in range(1, len(r))] if len(r) else []


def assert_history(got, rounds):
    expected = events(rounds)
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert g.dtype == np.uint8 and g.shape == e.shape
        assert np.array_equal(g, e)


# ---------------------------------------------------------------------------------------
# Legacy rules at their thresholds


def one_detection(m, check, at, total):
    rounds = np.zeros((total, m), np.uint8)
    rounds[at, check] = 1
    return rounds


# (decay, window, round of the single detection (of 8 rounds), flagged after the 8th)
DECAY_CASES = [
    (0.8, 10, 7, True),    # newest round
    (0.8, 10, 4, True),    # age 3: 0.512
    (0.8, 10, 3, False),   # age 4: 0.4096
    (0.5, 10, 6, True),    # age 1: exactly 0.5 counts
    (0.0, 10, 7, True),    # decay 0 counts the newest round only
    (0.0, 10, 6, False),
    (1.0, 8, 0, True),     # decay 1 counts any round of the window
    (1.0, 7, 0, False),    # ... but not one that slid out of it
]


@pytest.mark.parametrize("decay, window, at, flagged", DECAY_CASES)
def test_decay_rule_at_its_thresholds(decay, window, at, flagged):
    m = len(SURFACE5)
    rounds = one_detection(m, 4, at, 8)
    expected_flags = decay_flags(rounds, window, decay)
    assert expected_flags[4] == flagged and expected_flags.sum() == flagged
    dec = legacy_window(SURFACE5, window_size=window, decay_factor=decay)
    for r in rounds:
        got = dec.update(r)
    reference = vd.UnionFindDecoder(SURFACE5).decode(expected_flags)
    assert np.array_equal(got, reference)
    assert np.array_equal(dec.decode(), reference)
    assert got.any() == flagged


def test_decay_weights_are_integer_powers():
    # At age 24 this factor gives 0.4999999999999999 through pow but 0.5000000000000003 as an
    # integer power: the detection still counts.
    decay = float.fromhex("0x1.f16ca2748c5b4p-1")
    assert decay ** 24 < 0.5 <= integer_power(decay, 24)
    dec = legacy_window(SURFACE5, window_size=25, decay_factor=decay)
    for r in one_detection(len(SURFACE5), 4, 0, 25):
        got = dec.update(r)
    flags = np.zeros(len(SURFACE5), np.uint8)
    flags[4] = 1
    assert got.any() and np.array_equal(got, vd.UnionFindDecoder(SURFACE5).decode(flags))


def test_decayed_detections_of_one_check_add_up():
    # Ages 4 and 5 alone are below 0.5 (0.4096, 0.32768), together above it.
    m = len(SURFACE5)
    rounds = one_detection(m, 2, 1, 6)
    rounds[0, 2] = 1
    dec = legacy_window(SURFACE5)
    for r in rounds:
        got = dec.update(r)
    flags = decay_flags(rounds, 10, 0.8)
    assert flags[2] == 1
    assert np.array_equal(got, vd.UnionFindDecoder(SURFACE5).decode(flags))


@pytest.mark.parametrize("decay, window", [(0.8, 10), (0.8, 3), (0.3, 5), (0.0, 4), (1.0, 4), (0.7071, 6)])
def test_decay_window_follows_the_rule_round_by_round(decay, window):
    m = len(SURFACE5)
    uf = vd.UnionFindDecoder(SURFACE5)
    rounds = random_rounds(window, 25, m)
    dec = legacy_window(SURFACE5, window_size=window, decay_factor=decay)
    for t in range(len(rounds)):
        got = dec.update(rounds[t])
        assert np.array_equal(got, uf.decode(decay_flags(rounds[:t + 1], window, decay))), t


def test_or_rule_with_history_three():
    m = len(SURFACE5)
    rounds = one_detection(m, 5, 0, 4)
    dec = legacy_stream(SURFACE5, history_size=3)
    uf = vd.UnionFindDecoder(SURFACE5)
    flagged = uf.decode(rounds[0])
    assert flagged.any()
    got = [dec.update(r) for r in rounds]
    for t in range(3):
        assert np.array_equal(got[t], flagged), t
    assert not got[3].any()


@pytest.mark.parametrize("history", [1, 3, 10])
def test_or_history_follows_the_rule_round_by_round(history):
    m = len(SURFACE5)
    uf = vd.UnionFindDecoder(SURFACE5)
    rounds = random_rounds(history, 25, m)
    dec = legacy_stream(SURFACE5, history_size=history)
    for t in range(len(rounds)):
        assert np.array_equal(dec.update(rounds[t]), uf.decode(or_flags(rounds[:t + 1], history))), t


# ---------------------------------------------------------------------------------------
# decode_rounds, one-shot decodes and histories


def surface_both_types(d):
    """The full rotated surface code as one layout: Z-type checks (type 0), then X-type (type 1).
    Interior qubits lie in four checks."""
    z, x = rotated_surface_z_checks(d), rotated_surface_x_checks(d)
    return z + x, [0] * len(z) + [1] * len(x), d * d


def space_time_args(seed, checks, n_qubits, types=None):
    rng = np.random.default_rng(seed)
    return dict(check_types=list(types) if types is not None else [0] * len(checks),
                p_data=list(rng.uniform(0.01, 0.2, n_qubits)), p_meas=list(rng.uniform(0.01, 0.2, len(checks))))


def make_stream(mode, checks, history):
    if mode == "legacy":
        return legacy_stream(checks, history_size=history)
    return vd.StreamingDecoder(checks, history_size=history, **space_time_args(1, checks, 25))


@pytest.mark.parametrize("mode", ["legacy", "space-time"])
@pytest.mark.parametrize("t", [0, 1, 3, 4, 11])
def test_decode_rounds_equals_the_last_update(mode, t):
    m = len(SURFACE5)
    rounds = random_rounds(100 + t, t, m)
    stepped = make_stream(mode, SURFACE5, 4)
    whole = make_stream(mode, SURFACE5, 4)
    whole.update(random_rounds(7, 1, m)[0])  # decode_rounds starts from an empty history
    last = np.zeros(25, np.uint8)
    for r in rounds:
        last = stepped.update(r)
    got = whole.decode_rounds(np.ascontiguousarray(rounds))
    assert np.array_equal(got, last)
    if t == 0:
        assert not got.any() and whole.detector_history() == []
    # The state afterwards is that of the updates: same history, same next decodes.
    legacy_rounds = rounds[-4:] if mode == "legacy" else rounds[:0]
    assert_history(whole.detector_history(), legacy_rounds)
    follow = random_rounds(1, 3, m)
    for r in follow:
        assert np.array_equal(whole.update(r), stepped.update(r))
    if mode == "legacy":
        assert_history(whole.detector_history(), np.concatenate([rounds, follow])[-4:])
    else:
        assert whole.detector_history() == []


def test_one_shot_decodes_leave_the_window_alone():
    m = len(SURFACE5)
    uf = vd.UnionFindDecoder(SURFACE5)
    rounds = random_rounds(3, 5, m)
    window = legacy_window(SURFACE5, window_size=4)
    stream = legacy_stream(SURFACE5, history_size=4)
    for r in rounds:
        window.update(r)
        stream.update(r)
    before = (window.decode(), window.detector_history(), stream.detector_history())
    for s in random_rounds(4, 6, m):
        assert np.array_equal(window.decode(s), uf.decode(s))
        assert np.array_equal(stream.decode(s), uf.decode(s))
    assert np.array_equal(window.decode(), before[0])
    assert_history(window.detector_history(), rounds[-4:])
    assert_history(stream.detector_history(), rounds[-4:])
    assert np.array_equal(stream.update(rounds[0]), uf.decode(or_flags(np.vstack([rounds, rounds[:1]]), 4)))


@pytest.mark.parametrize("make", [lambda c: legacy_window(c, window_size=3),
                                  lambda c: legacy_stream(c, history_size=3)], ids=["window", "stream"])
def test_detector_history(make):
    m = len(SURFACE5)
    dec = make(SURFACE5)
    assert dec.detector_history() == []
    rounds = random_rounds(5, 5, m)
    for r in rounds:
        dec.update(r)
    history = dec.detector_history()
    assert len(history) == 3
    assert np.array_equal(history[0], rounds[2] & 1)  # differences start from zero
    assert_history(history, rounds[2:])
    dec.flush()
    assert dec.detector_history() == []
    assert not dec.update(np.zeros(m, np.uint8)).any()
    assert_history(dec.detector_history(), np.zeros((1, m), np.uint8))


def test_flush_forgets_the_rounds():
    m = len(SURFACE5)
    uf = vd.UnionFindDecoder(SURFACE5)
    rounds = random_rounds(8, 6, m)
    window, stream = legacy_window(SURFACE5), legacy_stream(SURFACE5)
    for r in rounds:
        window.update(r)
        stream.update(r)
    window.flush()
    stream.flush()
    assert not window.decode().any()
    assert np.array_equal(window.update(rounds[0]), uf.decode(rounds[0] & 1))
    assert np.array_equal(stream.update(rounds[0]), uf.decode(rounds[0] & 1))


def test_wide_codes_pack_every_check():
    # More than 64 checks: rounds span several words and a partial last word.
    checks = repetition_checks(150)
    m = len(checks)
    rounds = random_rounds(9, 7, m)
    uf = vd.UnionFindDecoder(checks)
    window = legacy_window(checks, window_size=3, decay_factor=1.0)
    stream = legacy_stream(checks, history_size=3)
    for t, r in enumerate(rounds):
        assert np.array_equal(window.update(r), uf.decode(decay_flags(rounds[:t + 1], 3, 1.0)))
        assert np.array_equal(stream.update(r), uf.decode(or_flags(rounds[:t + 1], 3)))
    assert_history(window.detector_history(), rounds[-3:])
    assert_history(stream.detector_history(), rounds[-3:])


def test_any_shape_with_n_checks_elements_is_a_round():
    m = len(SURFACE5)
    r = random_rounds(2, 1, m)[0]
    a, b = legacy_stream(SURFACE5), legacy_stream(SURFACE5)
    assert np.array_equal(a.update(r.reshape(3, 4)), b.update(r))
    assert np.array_equal(a.decode(r.reshape(2, 6)), b.decode(r))


# ---------------------------------------------------------------------------------------
# Space-time mode


def noisy_rounds(seed, checks, n_qubits, t, p=0.04, q=0.04):
    """Rounds of a memory experiment: data errors accumulate, each measurement misreads with q."""
    rng = np.random.default_rng(seed)
    H = parity_check_matrix(checks, n_qubits)
    error = np.zeros(n_qubits, np.uint8)
    out = []
    for _ in range(t):
        error ^= (rng.random(n_qubits) < p).astype(np.uint8)
        out.append(syndromes_of(H, error) ^ (rng.random(len(checks)) < q).astype(np.uint8))
    return out


SPACE_TIME_CODES = {
    "repetition": (repetition_checks(9), [0] * 8, 9),
    "surface both types": surface_both_types(3),
}


@pytest.mark.parametrize("code", list(SPACE_TIME_CODES))
@pytest.mark.parametrize("length", [1, 3])
def test_space_time_modes_follow_a_space_time_decoder(code, length):
    checks, types, n = SPACE_TIME_CODES[code]
    args = space_time_args(2, checks, n, types)
    reference = vd.SpaceTimeDecoder(checks, args["check_types"], length, args["p_data"], args["p_meas"])
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # space-time mode is not deprecated
        # decay_factor is accepted and ignored in space-time mode.
        window = vd.SlidingWindowDecoder(checks, window_size=length, decay_factor=1.5, **args)
        stream = vd.StreamingDecoder(checks, history_size=length, **args)
    for t, r in enumerate(noisy_rounds(3, checks, n, 3 * length + 4)):
        reference.update(r)
        want = reference.decode_history()
        assert np.array_equal(window.update(r), want), t
        assert np.array_equal(stream.update(r), want), t
        assert np.array_equal(window.decode(), want), t
    assert window.detector_history() == [] and stream.detector_history() == []
    window.flush()
    stream.flush()
    assert not window.decode().any()
    r = noisy_rounds(4, checks, n, 1)[0]
    reference.reset()
    reference.update(r)
    assert np.array_equal(window.update(r), reference.decode_history())
    assert np.array_equal(stream.update(r), reference.decode_history())


def test_space_time_one_shot_decodes_on_codes_with_both_check_types():
    # Every interior qubit lies in four checks: the reject-policy Union-Find decoder cannot be
    # built here, so one-shot decodes go through the best-effort verified one.
    checks, types, n = surface_both_types(5)
    with pytest.raises(ValueError) as info:
        vd.UnionFindDecoder(checks)
    assert str(info.value).startswith("UnionFindDecoder / FastUnionFindDecoder only support")
    args = space_time_args(5, checks, n, types)
    window = vd.SlidingWindowDecoder(checks, window_size=3, **args)
    stream = vd.StreamingDecoder(checks, history_size=3, **args)
    rounds = noisy_rounds(6, checks, n, 4)
    for r in rounds:
        window.update(r)
        stream.update(r)
    before = window.decode()
    reference = vd.UnionFindDecoder(checks, hyperedge_policy="best_effort_verified")
    H = parity_check_matrix(checks, n)
    rng = np.random.default_rng(7)
    errors = (rng.random((20, n)) < 0.06).astype(np.uint8)
    for s in list(syndromes_of(H, errors)) + list(random_rounds(8, 5, len(checks))):
        assert np.array_equal(window.decode(s), reference.decode(s))
        assert np.array_equal(stream.decode(s), reference.decode(s))
    assert np.array_equal(window.decode(), before)
    follow = noisy_rounds(9, checks, n, 1)[0]
    twin = vd.StreamingDecoder(checks, history_size=3, **args)
    for r in rounds + [follow]:
        want = twin.update(r)
    assert np.array_equal(stream.update(follow), want)


# ---------------------------------------------------------------------------------------
# Construction errors and the deprecation warning


HYPER = [[0, 1, 2], [0, 3], [0, 4]]  # qubit 0 in three checks


def hyper_message():
    return HYPEREDGE_MESSAGE.format(0, 3)


# (class, kwargs, message), in validation order: a case that breaks two rules gets the first one's message.
CONSTRUCTION_ERRORS = [
    ("window", dict(p_data=[0.1] * 3), SW_TOGETHER),
    ("window", dict(check_types=[0, 0], p_meas=[0.1] * 2), SW_TOGETHER),
    ("window", dict(check_types=[0, 0], window_size=0), SW_TOGETHER),
    ("window", dict(window_size=0), "window_size must be > 0"),
    ("window", dict(window_size=0, decay_factor=1.5), "window_size must be > 0"),
    ("window", dict(decay_factor=1.5), "decay_factors[0] must be in [0.0, 1.0]"),
    ("window", dict(decay_factor=-0.01), "decay_factors[0] must be in [0.0, 1.0]"),
    ("window", dict(decay_factor=math.nan), "decay_factors[0] must be in [0.0, 1.0]"),
    ("window", dict(checks=HYPER, window_size=0), None),  # Union-Find is built first
    ("window", dict(checks=[]), None),
    ("window", dict(window_size=0, check_types=[0, 0], p_data=[0.1] * 3, p_meas=[0.1] * 2),
     "window_size must be > 0"),
    ("stream", dict(check_types=[0, 0]), STREAM_TOGETHER),
    ("stream", dict(p_data=[0.1] * 3, p_meas=[0.1] * 2, history_size=0), STREAM_TOGETHER),
    ("stream", dict(history_size=0), "history_size must be > 0"),
    ("stream", dict(checks=HYPER, history_size=0), "history_size must be > 0"),
    ("stream", dict(checks=HYPER), None),
    ("stream", dict(history_size=0, check_types=[0, 0], p_data=[0.1] * 3, p_meas=[0.1] * 2),
     "history_size must be > 0"),
    # The space-time decoder's own errors, unchanged.
    ("window", dict(check_types=[0], p_data=[0.1] * 3, p_meas=[0.1] * 2), "space-time"),
    ("stream", dict(check_types=[0, 0], p_data=[0.1] * 2, p_meas=[0.1] * 2), "space-time"),
    ("window", dict(check_types=[0, 0], p_data=[0.1, 1.0, 0.1], p_meas=[0.1] * 2), "space-time"),
    ("stream", dict(check_types=[1, 0], p_data=[0.1] * 3, p_meas=[0.1, math.nan]), "space-time"),
    ("window", dict(check_types=[2, -1], p_data=[0.1] * 3, p_meas=[0.1] * 2), "space-time"),
    ("stream", dict(checks=[[0, 1], []], check_types=[0, 0], p_data=[0.1] * 2, p_meas=[0.1] * 2), "space-time"),
]


@pytest.mark.parametrize("cls, kwargs, message", CONSTRUCTION_ERRORS)
def test_construction_errors_in_order(cls, kwargs, message):
    kwargs = dict(kwargs)
    checks = kwargs.pop("checks", [[0, 1], [1, 2]])
    if message is None:
        # The Union-Find construction's own error, unchanged.
        with pytest.raises(ValueError) as reference:
            vd.UnionFindDecoder(checks)
        message = str(reference.value)
        if checks == HYPER:
            assert message == hyper_message()
    if message == "space-time":
        with pytest.raises(ValueError) as reference:
            vd.SpaceTimeDecoder(checks, kwargs["check_types"], 10, kwargs["p_data"], kwargs["p_meas"])
        message = str(reference.value)
    make = vd.SlidingWindowDecoder if cls == "window" else vd.StreamingDecoder
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(ValueError) as info:
            make(checks, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("make, text", [(vd.SlidingWindowDecoder, SW_DEPRECATION),
                                        (vd.StreamingDecoder, STREAM_DEPRECATION)])
def test_legacy_mode_warns_and_fails_when_warnings_are_errors(make, text):
    with pytest.warns(DeprecationWarning) as record:
        make([[0, 1], [1, 2]])
    assert [str(w.message) for w in record] == [text]
    assert record[0].filename == __file__  # default stack level: the caller's line
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning) as info:
            make([[0, 1], [1, 2]])
        assert str(info.value) == text
        # The mode check comes first: a partial set of space-time arguments is a ValueError.
        with pytest.raises(ValueError):
            make([[0, 1], [1, 2]], p_meas=[0.1, 0.1])


@pytest.mark.parametrize("make", [vd.SlidingWindowDecoder, vd.StreamingDecoder])
@pytest.mark.parametrize("kwargs", [
    dict(check_types=[0, "1"], p_data=[0.1] * 3, p_meas=[0.1] * 2),
    dict(check_types=[0, 1.0], p_data=[0.1] * 3, p_meas=[0.1] * 2),
    dict(check_types="01", p_data=[0.1] * 3, p_meas=[0.1] * 2),
    dict(check_types=[0, True], p_data=[0.1] * 3, p_meas=[0.1] * 2),
    dict(check_types=[0, 0], p_data=[0.1, "x", 0.1], p_meas=[0.1] * 2),
    dict(check_types=[0, 0], p_data=[0.1] * 3, p_meas=0.1),
    dict(n_qubits=-1),
])
def test_conversion_errors_come_before_everything(make, kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no warning is reached either
        with pytest.raises((TypeError, OverflowError)):
            make([[0, 1], [1, 2]], **kwargs)


# ---------------------------------------------------------------------------------------
# Refused calls change nothing


def _bad_arrays(m):
    strided = np.zeros(2 * m, np.uint8)[::2]
    return {
        "short": (np.zeros(m - 1, np.uint8), f"Expected syndrome length {m}, got {m - 1}"),
        "long": (np.zeros((2, m), np.uint8), f"Expected syndrome length {m}, got {2 * m}"),
        "empty": (np.zeros(0, np.uint8), f"Expected syndrome length {m}, got 0"),
        "strided": (strided, f"Invalid syndrome: {NOT_CONTIGUOUS}"),
    }


def _bad_rounds(m):
    return {
        "1-D": (np.zeros(m, np.uint8), f"rounds must have shape (n_rounds, {m}), got [{m}]"),
        "narrow": (np.zeros((3, m - 1), np.uint8), f"rounds must have shape (n_rounds, {m}), got [3, {m - 1}]"),
        "3-D": (np.zeros((1, 2, m), np.uint8), f"rounds must have shape (n_rounds, {m}), got [1, 2, {m}]"),
        "fortran": (np.asfortranarray(np.zeros((3, m), np.uint8)),
                    f"Invalid rounds array (must be C-contiguous): {NOT_CONTIGUOUS}"),
        "sliced": (np.zeros((3, 2 * m), np.uint8)[:, ::2],
                   f"Invalid rounds array (must be C-contiguous): {NOT_CONTIGUOUS}"),
    }


def _state(dec):
    history = [h.tolist() for h in dec.detector_history()]
    return history, (dec.decode().tolist() if isinstance(dec, vd.SlidingWindowDecoder) else None)


@pytest.mark.parametrize("bad", ["short", "long", "empty", "strided"])
@pytest.mark.parametrize("method", ["window.update", "window.decode", "stream.update", "stream.decode"])
def test_refused_syndromes_change_nothing(method, bad):
    m = len(SURFACE5)
    cls, name = method.split(".")
    dec = legacy_window(SURFACE5, window_size=3) if cls == "window" else legacy_stream(SURFACE5, history_size=3)
    for r in random_rounds(6, 4, m):
        dec.update(r)
    before = _state(dec)
    array, message = _bad_arrays(m)[bad]
    with pytest.raises(ValueError) as info:
        getattr(dec, name)(array)
    assert str(info.value) == message
    assert _state(dec) == before


@pytest.mark.parametrize("bad", ["1-D", "narrow", "3-D", "fortran", "sliced"])
def test_refused_rounds_change_nothing(bad):
    m = len(SURFACE5)
    dec = legacy_stream(SURFACE5, history_size=3)
    for r in random_rounds(6, 4, m):
        dec.update(r)
    before = _state(dec)
    array, message = _bad_rounds(m)[bad]
    with pytest.raises(ValueError) as info:
        dec.decode_rounds(array)
    assert str(info.value) == message
    assert _state(dec) == before


@pytest.mark.parametrize("method", ["update", "decode", "decode_rounds"])
def test_wrong_dtype_is_a_conversion_error(method):
    dec = legacy_stream(SURFACE5)
    m = len(SURFACE5)
    arg = np.zeros((1, m) if method == "decode_rounds" else m, np.int64)
    with pytest.raises(TypeError):
        getattr(dec, method)(arg)
    with pytest.raises(TypeError):
        getattr(dec, method)(arg.tolist())


# ---------------------------------------------------------------------------------------
# The interpreter lock


def test_decode_rounds_releases_the_interpreter_lock():
    checks = rotated_surface_z_checks(15)
    m = len(checks)
    rounds = (np.random.default_rng(5).random((200_000, m)) < 0.0005).astype(np.uint8)
    dec = legacy_stream(checks, history_size=len(rounds))
    progress, got = progress_of_other_thread_during(lambda: dec.decode_rounds(rounds))
    assert progress > 100
    assert np.array_equal(got, vd.UnionFindDecoder(checks).decode(or_flags(rounds, len(rounds))))
