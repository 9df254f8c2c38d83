"""Union-Find decoders against PyMatching on the rotated surface code (Z checks, code-capacity
noise): per-shot time of single-shot calls and of batches, and logical error rates with 95%
intervals, on the same sampled errors for every decoder.

Run:  .venv/bin/python bench/uf_vs_pymatching.py [--quick]
One-thread numbers come from a child process started with VELNOR_NUM_THREADS=1 (the worker
pool is sized once per process); everything else runs here on all threads.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

import numpy as np
import pymatching

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velnor_decoder_v3 as v  # noqa: E402
from common import (check_matrix, logical_failures, per_shot_seconds, rotated_surface_checks,  # noqa: E402
                    sample_errors, syndromes_of, wilson_interval, z_logical)

DISTANCES = (5, 11, 17, 25)
PROBABILITIES = (0.01, 0.05)


def point_data(d, p, shots, seed):
    z_checks, _, n = rotated_surface_checks(d)
    h = check_matrix(z_checks, n)
    errors = sample_errors(n, p, shots, seed)
    return z_checks, n, h, errors, syndromes_of(h, errors)


def measure_batch(args):
    """Child mode: batch time of FastUnionFindDecoder on this process's pool."""
    out = {}
    for d in DISTANCES:
        for p in PROBABILITIES:
            z_checks, n, _, _, syn = point_data(d, p, args.batch_shots, seed=1000 * d + int(p * 1000))
            dec = v.FastUnionFindDecoder(z_checks, n)
            dec.batch_decode(syn[:1000])  # warm-up: pool threads and their scratches
            out[f"{d},{p}"] = per_shot_seconds(lambda: dec.batch_decode(syn), len(syn))
    json.dump(out, sys.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer shots, for a smoke run")
    ap.add_argument("--child-batch", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.batch_shots = 10_000 if args.quick else 100_000
    args.single_shots = 2_000 if args.quick else 20_000
    if args.child_batch:
        measure_batch(args)
        return

    env = dict(os.environ, VELNOR_NUM_THREADS="1")
    cmd = [sys.executable, os.path.abspath(__file__), "--child-batch"] + (["--quick"] if args.quick else [])
    one_thread = json.loads(subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout)

    import velnor_decoder_v3  # noqa: F401  (pool of this process: all threads)
    threads = os.cpu_count()
    rows = []
    for d in DISTANCES:
        for p in PROBABILITIES:
            z_checks, n, h, errors, syn = point_data(d, p, args.batch_shots, seed=1000 * d + int(p * 1000))
            logical = z_logical(d)
            uf = v.UnionFindDecoder(z_checks, n)
            fast = v.FastUnionFindDecoder(z_checks, n)
            pm = pymatching.Matching(h)

            single = syn[: args.single_shots]

            def uf_single():
                for s in single:
                    uf.decode(s)

            def pm_single():
                for s in single:
                    pm.decode(s)

            uf_single_t = per_shot_seconds(uf_single, len(single))
            pm_single_t = per_shot_seconds(pm_single, len(single))
            fast.batch_decode(syn[:1000])
            uf_batch_all = per_shot_seconds(lambda: fast.batch_decode(syn), len(syn))
            pm.decode_batch(syn[:1000])
            pm_batch_t = per_shot_seconds(lambda: pm.decode_batch(syn), len(syn))

            uf_corr = fast.batch_decode(syn)
            pm_corr = pm.decode_batch(syn).astype(np.uint8)
            assert (syndromes_of(h, uf_corr) == syn).all(), "unfaithful Union-Find correction"
            uf_fail = int(logical_failures(errors, uf_corr, logical).sum())
            pm_fail = int(logical_failures(errors, pm_corr, logical).sum())
            rows.append(dict(d=d, p=p, uf_single=uf_single_t, pm_single=pm_single_t,
                             uf_batch_1=one_thread[f"{d},{p}"], uf_batch_all=uf_batch_all, pm_batch=pm_batch_t,
                             uf_ler=uf_fail / len(syn), uf_ci=wilson_interval(uf_fail, len(syn)),
                             pm_ler=pm_fail / len(syn), pm_ci=wilson_interval(pm_fail, len(syn))))

    us = 1e6
    print(f"rotated surface code, Z checks, code capacity; {args.batch_shots} shots per point "
          f"({args.single_shots} for single-shot calls); times in µs per shot; ratio = ours / PyMatching")
    print(f"| d | p | UF decode | PM decode | ratio | Fast batch 1 thr | Fast batch {threads} thr | PM decode_batch | "
          f"ratio 1 thr | speed-up {threads} thr | UF LER [95% CI] | PM LER [95% CI] |")
    print("|" + "---|" * 12)
    for r in rows:
        print(f"| {r['d']} | {r['p']} | {r['uf_single'] * us:.2f} | {r['pm_single'] * us:.2f} | "
              f"{r['uf_single'] / r['pm_single']:.2f} | {r['uf_batch_1'] * us:.2f} | {r['uf_batch_all'] * us:.2f} | "
              f"{r['pm_batch'] * us:.2f} | {r['uf_batch_1'] / r['pm_batch']:.2f} | "
              f"{r['uf_batch_1'] / r['uf_batch_all']:.2f} | "
              f"{r['uf_ler']:.4f} [{r['uf_ci'][0]:.4f}, {r['uf_ci'][1]:.4f}] | "
              f"{r['pm_ler']:.4f} [{r['pm_ci'][0]:.4f}, {r['pm_ci'][1]:.4f}] |")


if __name__ == "__main__":
    main()
