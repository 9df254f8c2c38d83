"""A first tour of velnor_decoder_v3: build codes, sample code-capacity noise with NumPy,
decode with the Union-Find and matching decoders one shot at a time and in batches, and compare;
then a quantum LDPC code with BP-OSD and the ambiguity-cluster decoder, the cascade, a
memory experiment decoded across rounds, matching with learned weights, and a circuit-level
memory experiment from stim decoded through the sinter adapter beside PyMatching.

    make demo        (or: .venv/bin/python examples/demo.py)

A code is a list of checks, each listing the data qubits it measures. A syndrome holds one
byte per check, a correction one byte per qubit; a correction is faithful when the checks it
flips reproduce the syndrome.
"""
import os
import sys
import time

import numpy as np

import velnor_decoder_v3 as v

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from common import (check_matrix, gf2_nullspace, memory_failures, rotated_surface_checks,  # noqa: E402
                    sample_memory, syndromes_of, z_logical)

SHOTS = 10_000
SINGLE_SHOTS = 1_000
rng = np.random.default_rng(2026)


def repetition_logical(n):
    # The repetition code's only non-trivial undetectable error flips every qubit; a residual
    # that overlaps qubit 0 is that error.
    logical = np.zeros(n, dtype=np.uint8)
    logical[0] = 1
    return logical


def codes():
    checks, n = v.py_generate_repetition_code_checks(9)
    yield "repetition d=9", checks, n, {}, repetition_logical(n)
    checks, n = v.py_generate_ring_code_checks(3)
    yield "ring of 9 qubits", checks, n, {}, np.ones(n, dtype=np.uint8)
    checks, n = v.py_generate_surface_code_checks(4)
    # Every qubit of this periodic layout sits in eight checks: the Union-Find decoders accept
    # it only when asked to expand hyperedges and verify every result.
    yield "periodic weight-4 layout d=4", checks, n, {"hyperedge_policy": "best_effort_verified"}, None
    for d in (5, 9):
        z_checks, _, n = rotated_surface_checks(d)
        yield f"rotated surface d={d} (Z checks)", z_checks, n, {}, z_logical(d)


def decoders(checks, n, options):
    """The decoders shown for one code: Union-Find always; matching where every qubit lies in at
    most two checks (the periodic layout's hyperedges are left to Union-Find); a full lookup
    table where the code is small enough to enumerate."""
    yield "UnionFindDecoder", v.UnionFindDecoder(checks, n, **options)
    yield "FastUnionFindDecoder", v.FastUnionFindDecoder(checks, n, **options)
    if options:
        return
    yield "BlossomDecoder", v.BlossomDecoder(checks, n, None)
    yield "SparseBlossomDecoder", v.SparseBlossomDecoder(checks, n)
    if n <= 12:
        table = v.LookupTableDecoder(checks, n)
        table.build_table(2**n)
        yield "LookupTableDecoder", table


def qldpc_rows():
    """The [[144,12,12]] bivariate-bicycle code: every qubit sits in three checks of each type,
    where matching does not apply. X errors are decoded from the Z checks; a shot fails when
    error XOR correction is not a product of X checks. Unscaled min-sum is the fast method and
    sum-product ("exact", the default) the accurate one."""
    x_checks, z_checks, n = v.py_generate_bivariate_bicycle_checks(
        12, 6, [(3, 0), (0, 1), (0, 2)], [(0, 3), (1, 0), (2, 0)])
    hx, hz = check_matrix(x_checks, n), check_matrix(z_checks, n)
    logical_z = gf2_nullspace(hx)  # every X residual that commutes with the Z checks and is no stabiliser
    p, shots = 0.02, 2_000
    errors = (rng.random((shots, n)) < p).astype(np.uint8)
    syndromes = syndromes_of(hz, errors)
    print(f"\nqLDPC: [[144,12,12]] bivariate-bicycle code, X errors at p={p}, {shots} shots")
    for label, decoder in (
            ("BPOSDDecoder exact OSD-0", v.BPOSDDecoder(z_checks, n, p)),
            ("BPOSDDecoder min-sum OSD-0", v.BPOSDDecoder(z_checks, n, p, bp_method="min_sum")),
            ("BPOSDDecoder min-sum OSD-4", v.BPOSDDecoder(z_checks, n, p, bp_method="min_sum", osd_order=4)),
            ("AmbiguityClusterDecoder", v.AmbiguityClusterDecoder(z_checks, n, error_rate=p))):
        t0 = time.perf_counter()
        batch = decoder.batch_decode(syndromes)
        batch_us = (time.perf_counter() - t0) / shots * 1e6
        residual = (errors ^ batch).astype(np.int64)
        failed = ((residual @ hz.T) % 2).any(axis=1) | ((residual @ logical_z.T) % 2).any(axis=1)
        faithful = (syndromes_of(hz, batch) == syndromes).all(axis=1).mean()
        print(f"{'bivariate bicycle [[144,12,12]]':<32} {label:<27} {'batch':<8} {failed.mean():>14.4f} "
              f"{batch_us:>9.2f} {faithful:>9.1%}")


def cascade_row():
    """HybridCascadeDecoder on the rotated surface code: Union-Find answers whatever it can
    answer faithfully and lightly; only the rest reaches Blossom."""
    d, p = 7, 0.05
    z_checks, _, n = rotated_surface_checks(d)
    h = check_matrix(z_checks, n)
    errors = (rng.random((SHOTS, n)) < p).astype(np.uint8)
    syndromes = syndromes_of(h, errors)
    cascade = v.HybridCascadeDecoder(z_checks, n)
    t0 = time.perf_counter()
    batch = cascade.batch_decode(syndromes)
    batch_us = (time.perf_counter() - t0) / SHOTS * 1e6
    residual = (errors ^ batch).astype(np.int32)
    ler = ((residual @ z_logical(d).astype(np.int32)) % 2).mean()
    print(f"\ncascade: rotated surface d={d} (Z checks), p={p}, {SHOTS} shots")
    print(f"{'HybridCascadeDecoder':<32} logical error rate {ler:.4f}, {batch_us:.2f} µs/shot (batch), "
          f"prefilter hit rate {cascade.prefilter_hit_rate:.1%} "
          f"({cascade.prefilter_hits} hits, {cascade.escalations} escalated to Blossom)")


def memory_row():
    """Repeated noisy measurement: d rounds in which every qubit may flip (flips accumulate) and
    every measured outcome may be wrong, then one exact round. SpaceTimeDecoder matches the
    changes between consecutive rounds on a checks x rounds graph, so it sees when each flip
    happened; Union-Find on the last round alone sees the accumulated error all at once. A shot
    fails when the final error XOR the correction leaves a syndrome or flips the logical."""
    d, p = 5, 0.02
    z_checks, _, n = rotated_surface_checks(d)
    m = len(z_checks)
    h = check_matrix(z_checks, n)
    logical = z_logical(d)
    final, rounds = sample_memory(h, d, p, p, SHOTS, seed=int(rng.integers(2**32)))
    print(f"\nmemory: rotated surface d={d} (Z checks), {d} rounds, data and measurement errors p={p}, "
          f"last round exact, {SHOTS} histories")
    decoder = v.SpaceTimeDecoder(z_checks, [0] * m, d, [p] * n, [p] * m, n)
    single = np.zeros((SINGLE_SHOTS, n), dtype=np.uint8)
    t0 = time.perf_counter()
    for i, history in enumerate(rounds[:SINGLE_SHOTS]):
        decoder.reset()
        for r in history:
            decoder.update(r)
        single[i] = decoder.decode_history()
    single_us = (time.perf_counter() - t0) / SINGLE_SHOTS * 1e6
    before = decoder.fallback_count
    t0 = time.perf_counter()
    batch = decoder.decode_batch(rounds)
    batch_us = (time.perf_counter() - t0) / SHOTS * 1e6
    fallbacks = decoder.fallback_count - before
    assert (batch[:SINGLE_SHOTS] == single).all(), "batch and round-by-round results differ"
    ler = memory_failures(h, logical, final, batch).mean()
    for mode, us in (("rounds", single_us), ("batch", batch_us)):
        print(f"{'SpaceTimeDecoder':<32} logical error rate {ler:.4f}, {us:.2f} µs/history ({mode})")
    print(f"{'':<32} fallback to Union-Find on the last round: {fallbacks / SHOTS:.1%} of histories")
    last = np.ascontiguousarray(rounds[:, -1])
    uf = v.UnionFindDecoder(z_checks, n)
    t0 = time.perf_counter()
    batch = uf.batch_decode(last)
    batch_us = (time.perf_counter() - t0) / SHOTS * 1e6
    ler = memory_failures(h, logical, final, batch).mean()
    print(f"{'UnionFindDecoder, last round':<32} logical error rate {ler:.4f}, {batch_us:.2f} µs/history (batch)")


def learned_row():
    """HybridDecoder: a graph neural network reads the code's detector graph for each syndrome
    and predicts a weight per qubit, which the sparse blossom matcher then uses. Trained here
    briefly on belief-propagation marginals for this code and error rate."""
    d, p = 5, 0.03
    z_checks, _, n = rotated_surface_checks(d)
    h = check_matrix(z_checks, n)
    errors = (rng.random((SHOTS, n)) < p).astype(np.uint8)
    syndromes = syndromes_of(h, errors)
    logical = z_logical(d).astype(np.int32)
    hybrid = v.HybridDecoder(z_checks, n, gnn_hidden_size=16, gnn_n_layers=2)
    t0 = time.perf_counter()
    loss = hybrid.train_bp(200, 2, p, 20)
    train_s = time.perf_counter() - t0
    print(f"\nlearned: rotated surface d={d} (Z checks), p={p}, {SHOTS} shots; HybridDecoder trained on "
          f"BP marginals in {train_s:.1f} s (loss {loss:.4f})")
    blossom = v.BlossomDecoder(z_checks, n, None)
    for label, run in (("HybridDecoder.decode_hybrid", hybrid.batch_decode_hybrid),
                       ("HybridDecoder.decode_standard", hybrid.batch_decode_standard),
                       ("BlossomDecoder", blossom.batch_decode)):
        t0 = time.perf_counter()
        corrections = run(syndromes)
        us = (time.perf_counter() - t0) / SHOTS * 1e6
        ler = (((errors ^ corrections).astype(np.int32) @ logical) % 2).mean()
        print(f"{label:<32} logical error rate {ler:.4f}, {us:.2f} µs/shot (batch)")


def circuit_row():
    """Circuit-level noise: stim's rotated memory experiment, its detector error model decoded
    through the sinter adapter (bit-packed detection events in, observable predictions out),
    beside PyMatching on the same shots. Skipped when stim or pymatching is missing."""
    try:
        import pymatching
        import stim
    except ImportError as e:
        print(f"\ncircuit-level: skipped ({e.name} is not installed)")
        return
    d, rounds, p, shots = 5, 5, 0.001, 100_000
    circuit = stim.Circuit.generated("surface_code:rotated_memory_z", distance=d, rounds=rounds,
                                     after_clifford_depolarization=p, before_round_data_depolarization=p,
                                     before_measure_flip_probability=p, after_reset_flip_probability=p)
    dem = circuit.detector_error_model(decompose_errors=True)
    events, observables = circuit.compile_detector_sampler(seed=2026).sample(shots, separate_observables=True,
                                                                             bit_packed=True)
    print(f"\ncircuit-level: stim rotated memory d={d}, {rounds} rounds, p={p}, {shots} shots "
          f"({dem.num_detectors} detectors, {dem.num_errors} error mechanisms)")
    adapters = v.sinter_decoders()
    for name in ("velnor_uf", "velnor_blossom"):
        compiled = adapters[name].compile_decoder_for_dem(dem=dem)
        t0 = time.perf_counter()
        predicted = compiled.decode_shots_bit_packed(bit_packed_detection_event_data=events)
        us = (time.perf_counter() - t0) / shots * 1e6
        ler = (predicted != observables).any(axis=1).mean()
        print(f"{name + ' (sinter adapter)':<32} logical error rate {ler:.5f}, {us:.2f} µs/shot")
    matching = pymatching.Matching.from_detector_error_model(dem)
    unpacked = np.unpackbits(events, axis=1, bitorder="little")[:, :dem.num_detectors]
    t0 = time.perf_counter()
    predicted = matching.decode_batch(unpacked)
    us = (time.perf_counter() - t0) / shots * 1e6
    truth = np.unpackbits(observables, axis=1, bitorder="little")[:, :dem.num_observables]
    ler = (predicted != truth).any(axis=1).mean()
    print(f"{'pymatching decode_batch':<32} logical error rate {ler:.5f}, {us:.2f} µs/shot")


def main():
    p = 0.05
    print(f"code-capacity noise p={p}, {SHOTS} shots per code (single-shot timing over {SINGLE_SHOTS})\n")
    header = (f"{'code':<32} {'decoder':<22} {'mode':<8} {'logical error rate':>19} "
              f"{'µs/shot':>9} {'faithful':>9}")
    print(header)
    print("-" * len(header))
    for name, checks, n, options, logical in codes():
        h = check_matrix(checks, n)
        errors = (rng.random((SHOTS, n)) < p).astype(np.uint8)
        syndromes = ((errors.astype(np.int32) @ h.T.astype(np.int32)) % 2).astype(np.uint8)
        for label, decoder in decoders(checks, n, options):
            t0 = time.perf_counter()
            single = np.stack([decoder.decode(s) for s in syndromes[:SINGLE_SHOTS]])
            single_us = (time.perf_counter() - t0) / SINGLE_SHOTS * 1e6
            t0 = time.perf_counter()
            batch = decoder.batch_decode(syndromes)
            batch_us = (time.perf_counter() - t0) / SHOTS * 1e6
            assert (batch[:SINGLE_SHOTS] == single).all(), "batch and single-shot results differ"
            faithful = (((batch.astype(np.int32) @ h.T.astype(np.int32)) % 2) == syndromes).all(axis=1).mean()
            if logical is None:
                ler = "—"
            else:
                residual = (errors ^ batch).astype(np.int32)
                ler = f"{((residual @ logical.astype(np.int32)) % 2).mean():.4f}"
            for mode, us in (("single", single_us), ("batch", batch_us)):
                print(f"{name:<32} {label:<22} {mode:<8} {ler:>19} {us:>9.2f} {faithful:>9.1%}")
    print("\nLookupTableDecoder.build_table enumerates patterns in integer order and keeps the first\n"
          "pattern per syndrome: faithful, but not the lightest one, hence its error rate.")
    qldpc_rows()
    cascade_row()
    memory_row()
    learned_row()
    circuit_row()
    q = v.get_latency_quantiles()
    print(f"\nrecorded per-shot decode latency (µs): p50={q[0]:.2f}  p90={q[1]:.2f}  p99={q[2]:.2f}")


if __name__ == "__main__":
    main()
