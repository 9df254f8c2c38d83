"""DemCode: detector error models read into columns, checks and observable masks.

stim is the oracle for reading: its own flattened view of each model, merged here by the
independent-probability rule, must give our columns. predict_observables is held to a NumPy
product, and Blossom corrections of sampled detection events to PyMatching's predictions."""

from __future__ import annotations

import math
from collections import Counter

import numpy as np
import pytest

import velnor_decoder_v3 as vd

stim = pytest.importorskip("stim")


def reference(dem, decompose):
    """Columns of a stim model from its flattened instructions: (detectors, observables) keys in
    order of first appearance, merged probabilities, and whether a component flips more than two
    detectors. Mechanisms of probability 0 are dropped."""
    index, cols, probs, too_wide = {}, [], [], False
    for inst in dem.flattened():
        if inst.type != "error":
            continue
        p = inst.args_copy()[0]
        parts = [[]]
        for t in inst.targets_copy():
            if t.is_separator():
                if decompose:
                    parts.append([])
            else:
                parts[-1].append(("D" if t.is_relative_detector_id() else "L", t.val))
        for part in parts:
            odd = sorted(k for k, n in Counter(part).items() if n % 2)
            key = (tuple(v for s, v in odd if s == "D"), tuple(v for s, v in odd if s == "L"))
            too_wide |= decompose and len(key[0]) > 2
            if p == 0:
                continue
            if key in index:
                q = probs[index[key]]
                probs[index[key]] = q * (1 - p) + p * (1 - q)
            else:
                index[key] = len(cols)
                cols.append(key)
                probs.append(p)
    return cols, np.array(probs), too_wide


def observable_matrix(cols, n_observables):
    m = np.zeros((n_observables, len(cols)), dtype=np.uint8)
    for q, (_, obs) in enumerate(cols):
        m[list(obs), q] = 1
    return m


def assert_matches_stim(code, dem, decompose):
    cols, probs, _ = reference(dem, decompose)
    assert code.n_detectors == dem.num_detectors
    assert code.n_observables == dem.num_observables
    assert code.n_qubits == len(cols)
    expected_checks = [[] for _ in range(dem.num_detectors)]
    for q, (dets, _) in enumerate(cols):
        for d in dets:
            expected_checks[d].append(q)
    assert code.check_to_qubits == expected_checks
    np.testing.assert_allclose(code.probabilities, probs, rtol=1e-12, atol=0)
    np.testing.assert_allclose(code.weights, np.log((1 - probs) / probs), rtol=1e-9)
    np.testing.assert_array_equal(code.observables, observable_matrix(cols, dem.num_observables))


NOISE = {"after_clifford_depolarization": 0.004, "before_round_data_depolarization": 0.002,
         "before_measure_flip_probability": 0.003, "after_reset_flip_probability": 0.001}
CIRCUITS = [
    ("repetition_code:memory", 3, 2, {"before_round_data_depolarization": 0.01}),
    ("repetition_code:memory", 5, 4, NOISE),
    ("surface_code:rotated_memory_z", 3, 3, NOISE),
    ("surface_code:rotated_memory_x", 3, 2, {"after_clifford_depolarization": 0.01}),
    ("surface_code:rotated_memory_z", 5, 5, NOISE),
]


@pytest.mark.parametrize("task,distance,rounds,noise", CIRCUITS)
@pytest.mark.parametrize("stim_decomposed", [True, False])
@pytest.mark.parametrize("decompose", [True, False])
def test_generated_models_read_as_stim_sees_them(task, distance, rounds, noise, stim_decomposed, decompose):
    circuit = stim.Circuit.generated(task, distance=distance, rounds=rounds, **noise)
    dem = circuit.detector_error_model(decompose_errors=stim_decomposed)
    _, _, too_wide = reference(dem, decompose)
    if too_wide:
        # Hyperedges in a model read for matching: refused, naming a line of the model.
        with pytest.raises(ValueError, match=r"line \d+ \('error\("):
            vd.DemCode.from_dem(dem, decompose=decompose)
        return
    code = vd.DemCode.from_dem(dem, decompose=decompose)
    assert code.decompose == decompose
    assert_matches_stim(code, dem, decompose)


HAND_WRITTEN = """\
# nested blocks, shifts with coordinates, declarations, a tag and parallel mechanisms
error(0.125) D0 D1 ^ D2 L1
detector(0, 0, 0) D0
repeat 3 {
    error(0.01) D0 D2 L0   # a comment after an instruction
    error(0.02) D0 ^ D1 D1 L2
    repeat 2 {
        error[noisy](0.03) D1 D3
        shift_detectors(0, 0, 1) 1
    }
    detector(1, 2, 3) D6
    logical_observable L9
    error(0) D2
}

shift_detectors 4
error(0.25) D0 D1 L0 L0
error(0.25) D1 D0
ERROR(0.5) d2
"""


@pytest.mark.parametrize("decompose", [True, False])
def test_hand_written_model_reads_as_stim_flattens_it(decompose):
    dem = stim.DetectorErrorModel(HAND_WRITTEN)
    code = vd.DemCode(HAND_WRITTEN, decompose=decompose)
    assert_matches_stim(code, dem, decompose)
    # The text and stim's own object read alike.
    again = vd.DemCode.from_dem(dem, decompose=decompose)
    assert again.check_to_qubits == code.check_to_qubits
    np.testing.assert_array_equal(again.probabilities, code.probabilities)


@pytest.mark.parametrize("text,line,decompose", [
    ("error(1.5) D0", 1, True),
    ("error(-0.1) D0", 1, True),
    ("error(nan) D0", 1, True),
    ("error D0", 1, True),
    ("error(0.1, 0.2) D0", 1, True),
    ("error(0.1 D0", 1, True),
    ("# header\n\nerror(0.1) D0\nerror(0.1) D0 X3", 4, True),
    ("error(0.1) D", 1, True),
    ("error(0.1) D-1", 1, True),
    ("error(0.1) D99999999999999999999", 1, True),
    ("error(0.1) D0 ^", 1, True),
    ("error(0.1) ^ D0", 1, True),
    ("error(0.1) D0 ^ ^ D1", 1, True),
    ("error(0.1)D0", 1, True),
    ("error(0.1) 7", 1, True),
    ("flip(0.1) D0", 1, True),
    ("detector(1, 2) L0", 1, True),
    ("detector D0 D1", 1, True),
    ("logical_observable(1) L0", 1, True),
    ("shift_detectors D3", 1, True),
    ("error(0.1) D0\nrepeat 2 {\n  error(0.1) D0", 2, True),
    ("error(0.1) D0\n}", 2, True),
    ("repeat 2\nerror(0.1) D0\n}", 1, True),
    ("repeat 2 { error(0.1) D0 }", 1, True),
    ("repeat 99999999999 {\nerror(0.1) D0\n}", 1, True),
    ("repeat 3 {\nrepeat 4000000000 {\nshift_detectors 1\n}\n}", 2, True),
    ("shift_detectors 4294967295\nerror(0.1) D0", 2, True),
    ("error(0.1) L4294967295", 1, True),
    ("error(0.1) D0 D1\nerror(0.1) D0 D1 D2", 2, True),
    ("repeat 1 {\n" * 1001 + "}\n" * 1001, 1001, True),
    ("error(0.1) D0 D1 ^ D2 D3 D4", 1, True),
])
def test_malformed_models_name_the_line(text, line, decompose):
    bad_line = text.split("\n")[line - 1]
    with pytest.raises(ValueError) as info:
        vd.DemCode(text, decompose=decompose)
    message = str(info.value)
    assert f"line {line} (" in message, message
    assert bad_line.strip() in message, message


def test_hyperedges_are_kept_whole_when_not_decomposing():
    code = vd.DemCode("error(0.1) D0 D1 ^ D2 D3 D4", decompose=False)
    assert code.check_to_qubits == [[0]] * 5


def test_rejects_other_types():
    with pytest.raises(TypeError, match="dem"):
        vd.DemCode(b"error(0.1) D0")


def random_model(rng, n_detectors, n_observables, n_mechanisms):
    lines = [f"logical_observable L{n_observables - 1}"]
    for _ in range(n_mechanisms):
        dets = rng.choice(n_detectors, size=rng.integers(1, 3), replace=False)
        obs = rng.choice(n_observables, size=rng.integers(0, min(4, n_observables + 1)), replace=False)
        lines.append(f"error({rng.uniform(0.001, 0.2):.6f}) " + " ".join([f"D{d}" for d in dets] + [f"L{o}" for o in obs]))
    return "\n".join(lines)


@pytest.mark.parametrize("n_observables", [1, 8, 11])
def test_predict_observables_is_the_product_with_the_observable_matrix(n_observables):
    rng = np.random.default_rng(n_observables)
    text = random_model(rng, 12, n_observables, 60)
    code = vd.DemCode(text)
    cols, _, _ = reference(stim.DetectorErrorModel(text), True)
    obs = observable_matrix(cols, n_observables)
    # 13 shots: not a whole number of bytes of rows; bytes 2 and 3 test that only the low bit counts.
    corrections = rng.integers(0, 4, size=(13, code.n_qubits), dtype=np.uint8)
    expected = (corrections.astype(np.int64) @ obs.T.astype(np.int64)) % 2
    got = code.predict_observables(corrections)
    assert got.dtype == np.uint8 and got.shape == (13, n_observables)
    np.testing.assert_array_equal(got, expected)
    packed = code.predict_observables(corrections, bit_packed=True)
    np.testing.assert_array_equal(packed, np.packbits(expected.astype(np.uint8), axis=1, bitorder="little"))
    np.testing.assert_array_equal(code.predict_observables(corrections[5]), expected[5])
    np.testing.assert_array_equal(code.predict_observables(corrections[5], bit_packed=True), packed[5])


@pytest.mark.parametrize("make,error", [
    (lambda n: np.zeros((4, n + 1), np.uint8), ValueError),
    (lambda n: np.zeros((2, 2, n), np.uint8), ValueError),
    (lambda n: np.zeros((4, 2 * n), np.uint8)[:, ::2], ValueError),
    (lambda n: np.zeros((4, n), np.float64), TypeError),
])
def test_predict_observables_refuses_bad_arrays(make, error):
    code = vd.DemCode("error(0.1) D0 L0\nerror(0.1) D0 D1 L1\nerror(0.1) D1")
    with pytest.raises(error):
        code.predict_observables(make(code.n_qubits))


def parity_matrix(code):
    h = np.zeros((code.n_detectors, code.n_qubits), dtype=np.uint8)
    for d, qs in enumerate(code.check_to_qubits):
        h[d, qs] = 1
    return h


@pytest.mark.parametrize("distance", [3, 5])
def test_blossom_on_a_sampled_surface_code_agrees_with_pymatching(distance):
    pymatching = pytest.importorskip("pymatching")
    circuit = stim.Circuit.generated("surface_code:rotated_memory_z", distance=distance, rounds=distance,
                                     after_clifford_depolarization=0.004, before_measure_flip_probability=0.004,
                                     after_reset_flip_probability=0.004)
    dem = circuit.detector_error_model(decompose_errors=True)
    code = vd.DemCode.from_dem(dem)
    dets, _, _ = dem.compile_sampler(seed=distance).sample(400)
    dets = dets.astype(np.uint8)
    decoder = vd.BlossomDecoder(code.check_to_qubits, code.n_qubits, code.weights)
    corrections = decoder.batch_decode(dets)
    np.testing.assert_array_equal((corrections.astype(np.int64) @ parity_matrix(code).T.astype(np.int64)) % 2, dets)

    ours = code.predict_observables(corrections)
    our_weight = corrections.astype(np.float64) @ code.weights
    theirs, their_weight = pymatching.Matching.from_detector_error_model(dem).decode_batch(dets, return_weights=True)
    same = np.isclose(our_weight, their_weight, rtol=1e-6, atol=1e-6)
    # Equal-weight matchings may differ, but they must flip the same observables almost always;
    # where the weights agree, the predictions must too.
    assert same.sum() >= 0.9 * len(dets), (same.sum(), len(dets))
    np.testing.assert_array_equal(ours[same], theirs[same])


# (distance, rounds, p, beyond): the models up to distance 5 keep every shortest path stored;
# distance 9 with 12 rounds has too many detectors for that, so its defects search the graph.
# `beyond` marks samples that must hold shots with more defects than the exact matcher takes.
@pytest.mark.parametrize("distance,rounds,p,beyond", [(3, 5, 0.01, False), (5, 5, 0.012, False), (5, 9, 0.015, True),
                                                      (9, 12, 0.001, True), (9, 12, 0.003, True),
                                                      (9, 12, 0.008, True)])
@pytest.mark.parametrize("family", ["BlossomDecoder", "SparseBlossomDecoder"])
def test_matching_corrections_weigh_what_pymatchings_do(family, distance, rounds, p, beyond):
    pymatching = pytest.importorskip("pymatching")
    circuit = stim.Circuit.generated("surface_code:rotated_memory_z", distance=distance, rounds=rounds,
                                     after_clifford_depolarization=p, before_round_data_depolarization=p,
                                     before_measure_flip_probability=p, after_reset_flip_probability=p)
    dem = circuit.detector_error_model(decompose_errors=True)
    code = vd.DemCode.from_dem(dem)
    dets, _, _ = dem.compile_sampler(seed=distance * 100 + rounds).sample(250)
    dets = dets.astype(np.uint8)
    cls = getattr(vd, family)
    decoder = cls(code.check_to_qubits, n_qubits=code.n_qubits, edge_weights=code.weights.tolist())
    corrections = decoder.batch_decode(dets)
    np.testing.assert_array_equal((corrections.astype(np.int64) @ parity_matrix(code).T.astype(np.int64)) % 2, dets)
    defects = dets.sum(axis=1)
    assert (defects.max() > 40) == beyond, defects.max()
    if family == "SparseBlossomDecoder":
        # It keeps its own matching when that pairs every defect without the boundary, on
        # integer costs: faithful, not always the lightest.
        return
    our_weight = corrections.astype(np.float64) @ code.weights
    _, their_weight = pymatching.Matching.from_detector_error_model(dem).decode_batch(dets, return_weights=True)
    # PyMatching matches on rounded weights, so it may be a hair heavier than the optimum, never
    # lighter; a minimum-weight correction is never heavier than its.
    heavier = our_weight > their_weight * (1 + 1e-6) + 1e-6
    assert not heavier.any(), (np.flatnonzero(heavier), our_weight[heavier], their_weight[heavier])
