"""SpaceTimeDecoder against PyMatching on repeated noisy syndrome measurement: rotated surface
code Z checks, T = d rounds of phenomenological noise (every round each qubit flips with p and
every outcome with p, flips accumulate, the last round is read without error), the same sampled
histories for every decoder, one thread.

PyMatching decodes two graphs: the decoder's own space-time graph, rebuilt edge by edge in
common.space_time_matching (with a time boundary at round 0 and at the newest round), and its
own `from_check_matrix(H, repetitions=T)` graph (no time boundary). With one rate for every
qubit and check the first graph is full of equal-weight matchings, and which one is taken
decides whether a round-0 defect goes to the time boundary (an answer the newest round cannot
confirm): exact matching there has no single error rate. It is shown three ways: ties settled
towards the space boundary, PyMatching's own ties, ties settled towards the time boundary (a
1e-4 nudge on the time-boundary edges). Each applies the decoder's rule: an answer that does
not reproduce the newest round, after the newest measurements the matching took as faulty, is
replaced by Union-Find's decode of the newest round. Times are µs per decoded history: ours one history at a time (reset, T updates,
decode_history) and through decode_batch; PyMatching's decode (one call per history) and
decode_batch on its copy of our graph.

Run:  .venv/bin/python bench/temporal_vs_pymatching.py [--quick] [--shots N] [--single-shots N]
"""
from __future__ import annotations

import argparse
import os
import sys

os.environ["VELNOR_NUM_THREADS"] = "1"  # the worker pool reads this once, at first use

import numpy as np  # noqa: E402
import pymatching  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velnor_decoder_v3 as v  # noqa: E402
from common import (check_matrix, decode_space_time, detection_events, lattice_syndromes,  # noqa: E402
                    llr_weight, memory_failures, per_shot_seconds, rotated_surface_checks,
                    sample_memory, space_time_graphs, syndromes_of, wilson_interval, z_logical)

DISTANCES = (5, 7, 9)
# Added to (or taken from) PyMatching's time-boundary edges to settle its ties one way.
TIE_BREAK = 1e-4
PROBABILITIES = (0.005, 0.02)


def rate(failures: np.ndarray) -> str:
    lo, hi = wilson_interval(int(failures.sum()), len(failures))
    return f"{failures.mean():.4f} [{lo:.4f}, {hi:.4f}]"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer shots, for a smoke run")
    ap.add_argument("--shots", type=int, help="histories per point (default 150000, 2000 with --quick)")
    ap.add_argument("--single-shots", type=int,
                    help="histories decoded one call at a time (default 2000, 300 with --quick)")
    args = ap.parse_args()
    shots = args.shots or (2_000 if args.quick else 150_000)
    single_shots = min(shots, args.single_shots or (300 if args.quick else 2_000))

    print(f"rotated surface code, Z checks, T = d rounds, p_data = p_meas = p, last round exact; "
          f"one thread; {shots} histories per point, {single_shots} decoded one call at a time; "
          "µs per history; ratios ours / PyMatching (batch / batch, per-round path / decode)")
    print("| d | p | ours update+decode_history | ours decode_batch | PM decode | PM decode_batch "
          "| ratio batch | ratio single | LER ours | LER exact, space ties | LER exact, PM's ties "
          "| LER exact, time ties | LER PM repetitions | fallback ours | fallback exact (PM's ties) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    us = 1e6
    for d in DISTANCES:
        z_checks, _, n = rotated_surface_checks(d)
        m = len(z_checks)
        h = check_matrix(z_checks, n)
        logical = z_logical(d)
        types = [0] * m
        for p in PROBABILITIES:
            final, rounds = sample_memory(h, d, p, p, shots, seed=9000 + 100 * d + int(p * 1000))
            newest = np.ascontiguousarray(rounds[:, -1])

            ours = v.SpaceTimeDecoder(z_checks, types, d, [p] * n, [p] * m, n)

            def per_round():
                for s in rounds[:single_shots]:
                    ours.reset()
                    for r in s:
                        ours.update(r)
                    ours.decode_history()

            ours.decode_batch(rounds[:200])  # warm-up
            t_ours_single = per_shot_seconds(per_round, single_shots)
            t_ours_batch = per_shot_seconds(lambda: ours.decode_batch(rounds), shots)
            before = ours.fallback_count
            corr_ours = np.asarray(ours.decode_batch(rounds))
            fallback = (ours.fallback_count - before) / shots

            graphs = space_time_graphs(z_checks, types, d, [p] * n, [p] * m, n, newest_marks=True,
                                       time_boundary_bias=TIE_BREAK)
            (pm, checks), = graphs
            lattice = lattice_syndromes(rounds, checks, d)

            def pm_single():
                for z in lattice[:single_shots]:
                    pm.decode(z)

            pm.decode_batch(lattice[:200])  # warm-up
            t_pm_single = per_shot_seconds(pm_single, single_shots)
            t_pm_batch = per_shot_seconds(lambda: pm.decode_batch(lattice), shots)
            uf = np.asarray(v.UnionFindDecoder(z_checks, n).batch_decode(newest))

            def exact_with_fallback(bias):
                g = graphs if bias == TIE_BREAK else space_time_graphs(
                    z_checks, types, d, [p] * n, [p] * m, n, newest_marks=True, time_boundary_bias=bias)
                corr, marks = decode_space_time(g, rounds, d, n, m)
                faithful = (syndromes_of(h, corr) ^ marks == newest).all(axis=1)
                return np.where(faithful[:, None], corr, uf), 1 - faithful.mean()

            exact = {bias: exact_with_fallback(bias) for bias in (TIE_BREAK, 0.0, -TIE_BREAK)}

            rep = pymatching.Matching.from_check_matrix(h, weights=llr_weight(p), repetitions=d,
                                                        timelike_weights=llr_weight(p),
                                                        use_virtual_boundary_node=True)
            corr_rep = rep.decode_batch(detection_events(rounds).reshape(shots, d * m))

            def fails(c):
                return rate(memory_failures(h, logical, final, c))

            print(f"| {d} | {p} | {t_ours_single * us:.2f} | {t_ours_batch * us:.2f} | {t_pm_single * us:.2f} | "
                  f"{t_pm_batch * us:.2f} | {t_ours_batch / t_pm_batch:.2f} | {t_ours_single / t_pm_single:.2f} | "
                  f"{fails(corr_ours)} | {fails(exact[TIE_BREAK][0])} | {fails(exact[0.0][0])} | "
                  f"{fails(exact[-TIE_BREAK][0])} | {fails(corr_rep)} | {fallback:.2%} | {exact[0.0][1]:.2%} |",
                  flush=True)


if __name__ == "__main__":
    main()
