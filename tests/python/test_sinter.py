"""Our decoders in sinter's loop: SinterDecoder / sinter_decoders() compiled for stim's detector
error models, bit-packed detection events in and observable predictions out, and a real
sinter.collect run with spawned worker processes, held to PyMatching's logical error rates."""

from __future__ import annotations

import pickle
import subprocess
import sys

import numpy as np
import pytest

import velnor_decoder_v3 as v

stim = pytest.importorskip("stim")

NAMES = {"velnor_uf": "unionfind", "velnor_blossom": "blossom", "velnor_sparse_blossom": "sparseblossom",
         "velnor_cascade": "cascade", "velnor_bposd": "bposd"}


def surface_circuit(d=3, rounds=3, p=0.01):
    return stim.Circuit.generated("surface_code:rotated_memory_z", distance=d, rounds=rounds,
                                  after_clifford_depolarization=p, before_measure_flip_probability=p)


def test_the_module_needs_neither_sinter_nor_stim():
    code = ("import sys; sys.modules['sinter'] = None; sys.modules['stim'] = None; "
            "import velnor_decoder_v3 as v; print(sorted(v.sinter_decoders()))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(sorted(NAMES))


def test_decoders_pickle_and_name_their_family():
    decoders = v.sinter_decoders()
    assert {k: d.decoder_type for k, d in decoders.items()} == NAMES
    for d in decoders.values():
        back = pickle.loads(pickle.dumps(d))
        assert isinstance(back, v.SinterDecoder) and back.decoder_type == d.decoder_type
    assert v.SinterDecoder(" Sparse-Blossom ").decoder_type == "sparseblossom"
    assert v.SinterDecoder("BP_OSD").decoder_type == "bposd"
    with pytest.raises(ValueError, match="Unknown decoder_type 'osd'. Valid: unionfind, blossom, sparseblossom, "
                                         "cascade, bposd"):
        v.SinterDecoder("osd")


@pytest.mark.parametrize("name", sorted(NAMES))
def test_packed_predictions_are_the_decoder_on_the_unpacked_events(name):
    # 2 500 shots cross the adapter's 1 024-shot rounds; the unrotated layout's 36 detectors
    # leave padding bits in each row's last byte.
    circuit = stim.Circuit.generated("surface_code:unrotated_memory_z", distance=3, rounds=3,
                                     after_clifford_depolarization=0.01, before_measure_flip_probability=0.01)
    dem = circuit.detector_error_model(decompose_errors=True)
    assert dem.num_detectors % 8 != 0
    code = v.DemCode.from_dem(dem)
    dets = dem.compile_sampler(seed=7).sample(2500, bit_packed=True)[0]
    dets[:, -1] |= 0x80  # padding bits beyond the last detector are ignored
    compiled = v.sinter_decoders()[name].compile_decoder_for_dem(dem=dem)
    assert (compiled.n_detectors, compiled.n_observables) == (dem.num_detectors, dem.num_observables)
    got = compiled.decode_shots_bit_packed(bit_packed_detection_event_data=dets)
    assert got.shape == (2500, 1) and got.dtype == np.uint8

    unpacked = np.unpackbits(dets, axis=1, bitorder="little")[:, :dem.num_detectors]
    cls = {"unionfind": v.FastUnionFindDecoder, "blossom": v.BlossomDecoder,
           "sparseblossom": v.SparseBlossomDecoder}.get(NAMES[name])
    if cls is not None:
        corrections = cls(code.check_to_qubits, n_qubits=code.n_qubits, edge_weights=code.weights.tolist()) \
            .batch_decode(np.ascontiguousarray(unpacked))
        assert np.array_equal(got, code.predict_observables(corrections, bit_packed=True))
    # Whatever the family, the prediction is one of a correction that explains the events: it
    # agrees with PyMatching's on nearly every shot.
    pymatching = pytest.importorskip("pymatching")
    pm = pymatching.Matching.from_detector_error_model(dem).decode_batch(unpacked)
    agree = (np.unpackbits(got, axis=1, bitorder="little")[:, :1] == pm).all(axis=1).mean()
    assert agree > 0.95, agree


def test_bad_inputs_are_refused():
    dem = surface_circuit().detector_error_model(decompose_errors=True)
    compiled = v.SinterDecoder("blossom").compile_decoder_for_dem(dem=dem)
    row = (dem.num_detectors + 7) // 8
    for bad in (np.zeros((4, row + 1), np.uint8), np.zeros(row, np.uint8), np.zeros((4, row), np.int32)):
        with pytest.raises((ValueError, TypeError)):
            compiled.decode_shots_bit_packed(bit_packed_detection_event_data=bad)
    assert compiled.decode_shots_bit_packed(bit_packed_detection_event_data=np.zeros((0, row), np.uint8)).shape == (0, 1)
    # A mechanism left whole (more than two detectors) cannot be a graph edge; BP-OSD takes it.
    whole = surface_circuit().detector_error_model(decompose_errors=False)
    with pytest.raises(ValueError, match=r"line \d+ .*a component flips 3 detectors"):
        v.SinterDecoder("unionfind").compile_decoder_for_dem(dem=whole)
    assert v.SinterDecoder("bposd").compile_decoder_for_dem(dem=whole).n_detectors == whole.num_detectors
    with pytest.raises(TypeError):
        v.SinterDecoder("blossom").compile_decoder_for_dem(dem=42)


def test_sinter_collect_with_spawned_workers_agrees_with_pymatching():
    sinter = pytest.importorskip("sinter")
    pytest.importorskip("pymatching")
    task = sinter.Task(circuit=surface_circuit(p=0.008), json_metadata={"d": 3})
    stats = sinter.collect(num_workers=2, tasks=[task], decoders=sorted(NAMES) + ["pymatching"],
                           custom_decoders=v.sinter_decoders(), max_shots=6000)
    by = {s.decoder: s for s in stats}
    assert set(by) == set(NAMES) | {"pymatching"}

    def interval(s):
        fit = sinter.fit_binomial(num_shots=s.shots, num_hits=s.errors, max_likelihood_factor=1000)
        return fit.low, fit.high

    pm_low, pm_high = interval(by["pymatching"])
    assert by["pymatching"].errors > 20  # enough failures for the comparison to mean something
    for name in NAMES:
        s = by[name]
        assert s.shots == 6000
        low, high = interval(s)
        assert low <= pm_high and pm_low <= high, (name, s.errors, by["pymatching"].errors)


def one_observable_per_mechanism(rng, n_detectors, n_columns):
    """A random model whose mechanism j flips 1 to 3 detectors and observable j alone, so that
    a prediction is the correction itself. Returns the text, H and the probabilities."""
    H = np.zeros((n_detectors, n_columns), np.uint8)
    p = 10.0 ** rng.uniform(-3.0, -0.7, n_columns)
    lines = []
    for j in range(n_columns):
        dets = rng.choice(n_detectors, size=rng.integers(1, 4), replace=False)
        H[dets, j] = 1
        lines.append(f"error({p[j]:.17g}) " + " ".join(f"D{d}" for d in sorted(dets)) + f" L{j}")
    return "\n".join(lines) + "\n", H, p


def bposd_corrections(text, H, syndromes):
    compiled = v.SinterDecoder("bposd").compile_decoder_for_dem(dem=text)
    packed = np.packbits(syndromes, axis=1, bitorder="little")
    out = compiled.decode_shots_bit_packed(bit_packed_detection_event_data=packed)
    return np.unpackbits(out, axis=1, bitorder="little")[:, :H.shape[1]]


def test_bposd_is_never_costlier_than_ldpc_osd0_with_per_mechanism_priors():
    # ldpc's BpOsdDecoder with the same channel probabilities, min-sum scaled by 0.625, up to
    # 20 iterations, flooding schedule and OSD-0 is an independent implementation of our BP and
    # OSD-0; our sweep only ever replaces OSD-0's correction by one of smaller total
    # ln((1 - p) / p). So every correction explains its syndrome, costs no more than ldpc's, and
    # most are ldpc's. A decoder that gave every mechanism one shared prior pays more than
    # ldpc on some shots here, and disagrees on about one in eight.
    ldpc = pytest.importorskip("ldpc")
    rng = np.random.default_rng(5)
    agree = []
    for _ in range(3):
        text, H, p = one_observable_per_mechanism(rng, 24, 40)
        errors = (rng.random((300, H.shape[1])) < p).astype(np.uint8)
        syndromes = (errors @ H.T % 2).astype(np.uint8)
        ours = bposd_corrections(text, H, syndromes)
        assert np.array_equal(ours @ H.T % 2, syndromes)
        decoder = ldpc.BpOsdDecoder(H, error_channel=list(p), max_iter=20, bp_method="minimum_sum",
                                    ms_scaling_factor=0.625, schedule="parallel", osd_method="osd0", osd_order=0)
        theirs = np.array([decoder.decode(s) for s in syndromes], np.uint8)
        weights = np.log((1 - p) / p)
        assert (ours @ weights <= theirs @ weights + 1e-9).all()
        agree.append((theirs == ours).all(axis=1))
    assert np.concatenate(agree).mean() >= 0.95


def test_bposd_explains_every_syndrome_and_leaves_out_unflipped_detectors():
    # Detector 5 is declared but no mechanism flips it: it is not one of BP-OSD's checks, and
    # its bit changes nothing. Every other syndrome in the column space is explained.
    rng = np.random.default_rng(11)
    text, H, _ = one_observable_per_mechanism(rng, 5, 9)
    text += "detector D5\n"
    H = np.vstack([H, np.zeros((1, H.shape[1]), np.uint8)])
    errors = np.array([[(e >> j) & 1 for j in range(9)] for e in range(512)], np.uint8)
    syndromes = (errors @ H.T % 2).astype(np.uint8)
    ours = bposd_corrections(text, H, syndromes)
    assert np.array_equal(ours @ H.T % 2, syndromes)
    syndromes[:, 5] = 1
    assert np.array_equal(bposd_corrections(text, H, syndromes), ours)


# Small models with a mechanism likelier than not (p > 1/2: a negative weight ln((1-p)/p)).
# The lightest explanation of each syndrome is found by trying every set of mechanisms.
LIKELY_MODELS = [
    [(0.95, [0], [0]), (0.2, [0], []), (0.1, [0, 1], []), (0.1, [1], [])],
    [(0.7, [0, 1], [0]), (0.05, [1, 2], []), (0.15, [2], [1]), (0.02, [0], []), (0.3, [1], [1]),
     (0.6, [2, 3], [0, 1]), (0.04, [3], [])],
]


def lightest_explanation(model, n_detectors, n_observables):
    best = {}
    weights = [np.log((1 - p) / p) for p, _, _ in model]
    for chosen in range(1 << len(model)):
        syndrome = observables = 0
        weight = 0.0
        for k, (_, dets, obs) in enumerate(model):
            if chosen >> k & 1:
                weight += weights[k]
                for d in dets:
                    syndrome ^= 1 << d
                for o in obs:
                    observables ^= 1 << o
        if syndrome not in best or weight < best[syndrome][0] - 1e-9:
            best[syndrome] = (weight, observables)
    return {s: o for s, (_, o) in best.items()}


@pytest.mark.parametrize("model", LIKELY_MODELS)
def test_mechanisms_likelier_than_not_are_decoded_as_happened(model):
    text = "\n".join(f"error({p}) " + " ".join([f"D{d}" for d in dets] + [f"L{o}" for o in obs])
                     for p, dets, obs in model)
    n_detectors = 1 + max(d for _, dets, _ in model for d in dets)
    n_observables = 1 + max(o for _, _, obs in model for o in obs)
    expected = lightest_explanation(model, n_detectors, n_observables)
    events = np.arange(1 << n_detectors, dtype=np.uint8).reshape(-1, 1)
    for name in ("velnor_blossom", "velnor_sparse_blossom", "velnor_bposd"):
        got = v.sinter_decoders()[name].compile_decoder_for_dem(dem=text) \
            .decode_shots_bit_packed(bit_packed_detection_event_data=events)
        assert [int(r[0]) for r in got] == [expected[s] for s in range(1 << n_detectors)], name
    # No events: the likeliest explanation is the likely mechanisms alone, whatever the family.
    for name in ("velnor_uf", "velnor_cascade"):
        got = v.sinter_decoders()[name].compile_decoder_for_dem(dem=text) \
            .decode_shots_bit_packed(bit_packed_detection_event_data=events[:1])
        assert int(got[0, 0]) == expected[0], name


@pytest.mark.parametrize("name", sorted(NAMES))
def test_detectors_no_mechanism_flips_are_accepted_and_ignored(name):
    # D2 is declared and D3 flipped only by a mechanism of probability 0: no family may refuse
    # the model, and events there cannot change what the others say.
    text = "error(0.1) D0 D1\nerror(0.1) D1\nerror(0.1) D0 L0\ndetector D2\nerror(0) D3 L0"
    compiled = v.sinter_decoders()[name].compile_decoder_for_dem(dem=text)
    assert compiled.n_detectors == 4
    events = np.arange(16, dtype=np.uint8).reshape(-1, 1)
    got = compiled.decode_shots_bit_packed(bit_packed_detection_event_data=events)[:, 0]
    # D0 alone: D0 L0; D1 alone: D1; both: D0 D1 (weights all equal, one mechanism each).
    assert got.tolist() == [[0, 1, 0, 0][s & 3] for s in range(16)]
    # No mechanism at all: nothing to decode, no observable ever predicted.
    empty = v.sinter_decoders()[name].compile_decoder_for_dem(dem="detector D0\nlogical_observable L0")
    assert empty.decode_shots_bit_packed(bit_packed_detection_event_data=np.array([[0], [1]], np.uint8)).tolist() == [[0], [0]]
