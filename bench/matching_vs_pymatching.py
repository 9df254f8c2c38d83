"""Matching decoders against PyMatching on the rotated surface code (Z checks, code-capacity
noise): per-shot time of single-shot calls and of batches, and logical error rates with 95%
intervals, on the same sampled errors for every decoder. Single-threaded throughout.

Run:  .venv/bin/python bench/matching_vs_pymatching.py [--quick]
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
from common import (check_matrix, logical_failures, per_shot_seconds, rotated_surface_checks,  # noqa: E402
                    sample_errors, syndromes_of, wilson_interval, z_logical)

DISTANCES = (5, 9, 13, 17)
PROBABILITIES = (0.01, 0.05)


def measure(name, decode, decode_batch, syn, errors, logical, h, single_shots, repeats=3):
    single = syn[:single_shots]

    def loop():
        for s in single:
            decode(s)

    decode_batch(syn[:min(len(syn), 200)])  # warm-up
    t_single = per_shot_seconds(loop, len(single), repeats=repeats)
    t_batch = per_shot_seconds(lambda: decode_batch(syn), len(syn), repeats=repeats)
    corr = np.asarray(decode_batch(syn), dtype=np.uint8)
    faithful = float((syndromes_of(h, corr) == syn).all(axis=1).mean())
    fails = int(logical_failures(errors, corr, logical).sum())
    return dict(name=name, single=t_single, batch=t_batch, ler=fails / len(syn),
                ci=wilson_interval(fails, len(syn)), faithful=faithful, shots=len(syn))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer shots, for a smoke run")
    args = ap.parse_args()
    shots = 4_000 if args.quick else 20_000
    single_shots = 500 if args.quick else 2_000

    print(f"rotated surface code, Z checks, code capacity, one thread; {shots} shots per point, "
          f"{single_shots} single-shot calls; times in µs per shot; ratio = ours / PyMatching; "
          "SparseBlossomDecoder timed once (pairwise searches: far slower per shot)")
    print("| d | p | decoder | single | ratio | batch | ratio | LER [95% CI] | in PM CI | faithful |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    us = 1e6
    for d in DISTANCES:
        for p in PROBABILITIES:
            z_checks, _, n = rotated_surface_checks(d)
            h = check_matrix(z_checks, n)
            logical = z_logical(d)
            errors = sample_errors(n, p, shots, seed=7000 + 100 * d + int(p * 1000))
            syn = syndromes_of(h, errors)
            pm = pymatching.Matching(h)
            rows = [measure("pymatching.Matching", pm.decode, pm.decode_batch, syn, errors, logical, h, single_shots)]
            bd = v.BlossomDecoder(z_checks, n, None)
            rows.append(measure("BlossomDecoder", bd.decode, bd.batch_decode, syn, errors, logical, h, single_shots))
            if hasattr(v, "SparseBlossomDecoder"):
                sb = v.SparseBlossomDecoder(z_checks, n)
                rows.append(measure("SparseBlossomDecoder", sb.decode, sb.batch_decode, syn, errors, logical, h,
                                    single_shots, repeats=1))
            ref = rows[0]
            for r in rows:
                print(f"| {d} | {p} | {r['name']} | {r['single'] * us:.2f} | {r['single'] / ref['single']:.2f} | "
                      f"{r['batch'] * us:.2f} | {r['batch'] / ref['batch']:.2f} | "
                      f"{r['ler']:.4f} [{r['ci'][0]:.4f}, {r['ci'][1]:.4f}] | "
                      f"{'yes' if ref['ci'][0] <= r['ler'] <= ref['ci'][1] else 'NO'} | {r['faithful']:.1%} |")


if __name__ == "__main__":
    main()
