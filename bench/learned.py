"""HybridDecoder against plain matching on the rotated surface code (Z checks), code-capacity
noise: the network is trained on BP-marginal labels for the code and the error rate at hand,
then every decoder sees the same sampled errors.

Per point: the training time (train_bp: six learning-rate trials over the samples), µs per shot
and logical error rate with 95% Wilson intervals for decode_hybrid (through batch_decode_hybrid),
decode_heuristic (one call per shot), decode_standard (batch_decode_standard), BlossomDecoder
and PyMatching (decode_batch, weights ln((1-p)/p)). Then the GNN forward pass alone, µs per graph,
for hidden sizes 16 and 64 with 3 layers, and one training step (GNNPredecoder.train, one graph
per call) at each size.

Run:  .venv/bin/python bench/learned.py [--quick] [--shots N] [--samples N] [--epochs N]
"""
from __future__ import annotations

import argparse
import os
import sys
import time

os.environ["VELNOR_NUM_THREADS"] = "1"  # the worker pool reads this once, at first use

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velnor_decoder_v3 as v  # noqa: E402
from common import (check_matrix, llr_weight, logical_failures, per_shot_seconds,  # noqa: E402
                    rotated_surface_checks, sample_errors, syndromes_of, wilson_interval, z_logical)

DISTANCES = (5, 7)
PROBABILITIES = (0.01, 0.03)
MAX_BP_ITER = 20


def rate(failures: np.ndarray) -> tuple[float, str]:
    lo, hi = wilson_interval(int(failures.sum()), len(failures))
    return failures.mean(), f"{failures.mean():.4f} [{lo:.4f}, {hi:.4f}]"


def forward_rows(graphs_by_d, reps):
    print("\nGNN forward pass alone (µs per graph, 3 layers, one syndrome graph per call) and one "
          "online training step (µs per graph)")
    print("| d | nodes | edges | hidden | forward µs | train step µs |")
    print("|---|---|---|---|---|---|")
    for d, graph in graphs_by_d:
        for hidden in (16, 64):
            gnn = v.GNNPredecoder(10, 8, hidden, 3)
            gnn.forward(graph)
            t_fwd = per_shot_seconds(lambda: [gnn.forward(graph) for _ in range(reps)], reps)
            targets = [[0.1] * graph.n_edges]
            gnn.learning_rate = 1e-4
            t_step = per_shot_seconds(lambda: [gnn.train([graph], targets, 1) for _ in range(reps // 4)], reps // 4)
            print(f"| {d} | {graph.n_nodes} | {graph.n_edges} | {hidden} | {t_fwd * 1e6:.1f} | {t_step * 1e6:.1f} |",
                  flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer shots and samples, for a smoke run")
    ap.add_argument("--shots", type=int, help="decoded shots per point (default 20000, 1000 with --quick)")
    ap.add_argument("--samples", type=int, help="training samples (default 400, 50 with --quick)")
    ap.add_argument("--epochs", type=int, help="epochs per learning-rate trial (default 3, 1 with --quick)")
    ap.add_argument("--hidden", type=int, default=None, help="HybridDecoder hidden size (default 64)")
    args = ap.parse_args()
    shots = args.shots or (1_000 if args.quick else 20_000)
    samples = args.samples or (50 if args.quick else 400)
    epochs = args.epochs or (1 if args.quick else 3)
    single = min(shots, 2_000)

    print(f"rotated surface code, Z checks, code-capacity noise; one thread; {shots} shots per point "
          f"({single} for the one-call-per-shot heuristic); HybridDecoder trained with train_bp({samples} samples, "
          f"{epochs} epochs, p, {MAX_BP_ITER} BP iterations)")
    print("| d | p | train s | hybrid µs | hybrid LER | heuristic µs | heuristic LER | standard µs | standard LER "
          "| Blossom µs | Blossom LER | PyMatching µs | PyMatching LER | hybrid / Blossom LER |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    try:
        import pymatching
    except ImportError:  # the table still shows ours
        pymatching = None
    graphs = []
    for d in DISTANCES:
        checks, _, n = rotated_surface_checks(d)
        h = check_matrix(checks, n)
        logical = z_logical(d)
        graphs.append((d, v.DetectorGraph(checks, [0] * len(checks))))
        for p in PROBABILITIES:
            errors = sample_errors(n, p, shots, seed=7000 + 10 * d + int(p * 1000))
            syn = syndromes_of(h, errors)
            hybrid = v.HybridDecoder(checks, n, gnn_hidden_size=args.hidden)
            t0 = time.perf_counter()
            hybrid.train_bp(samples, epochs, p, MAX_BP_ITER)
            t_train = time.perf_counter() - t0

            cells = []
            hybrid.batch_decode_hybrid(syn[:100])
            t = per_shot_seconds(lambda: hybrid.batch_decode_hybrid(syn), shots, repeats=1)
            ler_hybrid, text = rate(logical_failures(errors, hybrid.batch_decode_hybrid(syn), logical))
            cells += [f"{t * 1e6:.1f}", text]
            heur = np.zeros((single, n), np.uint8)

            def heuristic():
                for i in range(single):
                    heur[i] = hybrid.decode_heuristic(syn[i])

            t = per_shot_seconds(heuristic, single, repeats=1)
            cells += [f"{t * 1e6:.1f}", rate(logical_failures(errors[:single], heur, logical))[1]]
            t = per_shot_seconds(lambda: hybrid.batch_decode_standard(syn), shots)
            cells += [f"{t * 1e6:.2f}", rate(logical_failures(errors, hybrid.batch_decode_standard(syn), logical))[1]]
            blossom = v.BlossomDecoder(checks, n, None)
            t = per_shot_seconds(lambda: blossom.batch_decode(syn), shots)
            ler_blossom, text = rate(logical_failures(errors, blossom.batch_decode(syn), logical))
            cells += [f"{t * 1e6:.2f}", text]
            if pymatching is not None:
                pm = pymatching.Matching.from_check_matrix(h, weights=llr_weight(p))
                t = per_shot_seconds(lambda: pm.decode_batch(syn), shots)
                cells += [f"{t * 1e6:.2f}", rate(logical_failures(errors, pm.decode_batch(syn), logical))[1]]
            else:
                cells += ["—", "—"]
            ratio = ler_hybrid / ler_blossom if ler_blossom > 0 else float("nan")
            print(f"| {d} | {p} | {t_train:.1f} | " + " | ".join(cells) + f" | {ratio:.2f} |", flush=True)
    forward_rows(graphs, 400 if args.quick else 4_000)


if __name__ == "__main__":
    main()
