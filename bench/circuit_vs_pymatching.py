"""Circuit-level noise: stim's rotated surface-code memory experiments (d rounds, uniform
circuit noise p), decoded from their detector error models by PyMatching and by our matching
and Union-Find decoders on the same sampled shots, one thread.

Run:  .venv/bin/python bench/circuit_vs_pymatching.py [--quick] [--shots N] [--distances 5,9]

Every decoder sees the same detection events, in sinter's form: bit-packed events in,
bit-packed observable predictions out. PyMatching: Matching.from_detector_error_model and
decode_batch(bit_packed_shots=True, bit_packed_predictions=True). Ours: the sinter adapter,
sinter_decoders()[name].compile_decoder_for_dem(dem=...) on stim's decomposed model (its
DemCode, weights ln((1 - p) / p)), then decode_shots_bit_packed, which unpacks, decodes and
predicts the observables; the time covers all of it, as PyMatching's does. Logical error
rates carry 95% Wilson intervals; "in PM CI" says whether ours lies inside PyMatching's.

At d = 5 BP-OSD also runs, on the undecomposed model (stim's decompose_errors=False:
mechanisms kept whole as hyperedges, each with its own prior), through the sinter adapter:
sinter_decoders()["velnor_bposd"].compile_decoder_for_dem, the same way.
"""
from __future__ import annotations

import argparse
import os
import sys
import time

os.environ.setdefault("VELNOR_NUM_THREADS", "1")  # one thread: the pool is sized at first use

import numpy as np  # noqa: E402
import pymatching  # noqa: E402
import stim  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velnor_decoder_v3 as v  # noqa: E402
from common import wilson_interval  # noqa: E402

DISTANCES = (5, 9, 13, 17)
PROBABILITIES = (0.001, 0.005)


def circuit(d, p):
    return stim.Circuit.generated("surface_code:rotated_memory_z", distance=d, rounds=d,
                                  after_clifford_depolarization=p, before_round_data_depolarization=p,
                                  before_measure_flip_probability=p, after_reset_flip_probability=p)


def timed(fn, shots):
    t0 = time.perf_counter()
    out = fn()
    return out, (time.perf_counter() - t0) / shots * 1e6


BPOSD_DISTANCE = 5


def bposd_row(c, events, shots):
    undecomposed = c.detector_error_model(decompose_errors=False)
    compiled = v.sinter_decoders()["velnor_bposd"].compile_decoder_for_dem(dem=undecomposed)
    packed = np.packbits(events, axis=1, bitorder="little")
    compiled.decode_shots_bit_packed(bit_packed_detection_event_data=packed[:100])  # warm-up
    out, us = timed(lambda: compiled.decode_shots_bit_packed(bit_packed_detection_event_data=packed), shots)
    pred = np.unpackbits(out, axis=1, bitorder="little")[:, :undecomposed.num_observables]
    return ("BP-OSD (undecomposed)", pred, us)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="few shots, d = 5 and 9 only")
    ap.add_argument("--shots", type=int, default=None)
    ap.add_argument("--distances", default=None, help="comma-separated distances, e.g. 5")
    args = ap.parse_args()
    distances = DISTANCES[:2] if args.quick else DISTANCES
    if args.distances:
        distances = tuple(int(x) for x in args.distances.split(","))
    shots = args.shots or (2_000 if args.quick else 20_000)
    print(f"stim rotated memory (Z), d rounds, {shots} shots per point, one thread; µs per shot, "
          f"ratio = ours / PyMatching")
    print("| d | p | detectors | decoder | µs/shot | ratio | LER [95% CI] | in PM CI |")
    print("|---|---|---|---|---|---|---|---|")
    for d in distances:
        for p in PROBABILITIES:
            c = circuit(d, p)
            dem = c.detector_error_model(decompose_errors=True)
            events, obs = c.compile_detector_sampler(seed=1000 * d + int(p * 1e4)).sample(
                shots, separate_observables=True)
            events = events.astype(np.uint8)
            obs = obs.astype(np.uint8)

            packed = np.packbits(events, axis=1, bitorder="little")
            n_obs = dem.num_observables

            def unpack(out):
                return np.unpackbits(out, axis=1, bitorder="little")[:, :n_obs]

            # Everyone gets sinter's input: bit-packed events in, bit-packed predictions out.
            matching = pymatching.Matching.from_detector_error_model(dem)
            matching.decode_batch(packed[:100], bit_packed_shots=True, bit_packed_predictions=True)  # warm-up
            pm_out, pm_us = timed(lambda: matching.decode_batch(packed, bit_packed_shots=True,
                                                                bit_packed_predictions=True), shots)
            pm_pred = unpack(pm_out)
            rows = [("pymatching", pm_pred, pm_us)]

            for name, key in (("Blossom", "velnor_blossom"), ("SparseBlossom", "velnor_sparse_blossom"),
                              ("UnionFind", "velnor_uf")):
                compiled = v.sinter_decoders()[key].compile_decoder_for_dem(dem=dem)
                compiled.decode_shots_bit_packed(bit_packed_detection_event_data=packed[:100])  # warm-up
                out, us = timed(lambda: compiled.decode_shots_bit_packed(bit_packed_detection_event_data=packed),
                                shots)
                rows.append((name, unpack(out), us))
            if d == BPOSD_DISTANCE:
                rows.append(bposd_row(c, events, shots))

            pm_fail = int((pm_pred != obs).any(axis=1).sum())
            pm_ci = wilson_interval(pm_fail, shots)
            for name, pred, us in rows:
                fail = int((pred != obs).any(axis=1).sum())
                lo, hi = wilson_interval(fail, shots)
                inside = "—" if name == "pymatching" else ("yes" if pm_ci[0] <= fail / shots <= pm_ci[1] else "no")
                print(f"| {d} | {p} | {dem.num_detectors} | {name} | {us:.2f} | {us / pm_us:.2f} | "
                      f"{fail / shots:.5f} [{lo:.5f}, {hi:.5f}] | {inside} |", flush=True)


if __name__ == "__main__":
    main()
