"""Load on the tool server as a user runs it: `run_mcp_server()` in its own process, driven over
its stdin/stdout by one client keeping a fixed number of `decode_syndrome` requests in flight.

For the rotated surface code at d = 5 and d = 11 (Z checks, Union-Find, decoder cache warm)
it reports requests per second, p50/p99 round-trip latency, the share of busy replies and the
server's peak resident memory, at 1, W and 4W requests in flight (W = the server's worker
count, one per available processor). It then reports the benchmark_decoder latencies of each
decoder family on the d = 11 code, and how many threads a flood of decodes that outlive their
time budget leaves running (through the server's test-only settings that shorten the budget
and slow every decode).

    .venv/bin/python bench/server_load.py [--requests N] [--samples N]
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import check_matrix, rotated_surface_checks  # noqa: E402

FAMILIES = ["unionfind", "blossom", "sparseblossom", "cascade", "lookuptable", "bposd"]


class Server:
    """The server process and a reader thread that timestamps every reply by id."""

    def __init__(self, **env):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", "import velnor_decoder_v3 as v; v.run_mcp_server()"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=dict(os.environ, **env))
        # Buffered: an unbuffered pipe makes readline read one byte per system call, which
        # would cost more than the server's whole round trip.
        self.replies = {}
        self.cv = threading.Condition()
        self.next_id = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            now = time.perf_counter()
            msg = json.loads(line)
            with self.cv:
                self.replies[msg.get("id")] = (now, msg)
                self.cv.notify_all()

    def send(self, method, params=None):
        self.next_id += 1
        req = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            req["params"] = params
        self.proc.stdin.write((json.dumps(req, separators=(",", ":")) + "\n").encode())
        self.proc.stdin.flush()
        return self.next_id

    def wait(self, rid, timeout=600):
        with self.cv:
            if not self.cv.wait_for(lambda: rid in self.replies, timeout):
                raise TimeoutError(f"no reply to request {rid}")
            return self.replies.pop(rid)

    def call(self, method, params=None):
        return self.wait(self.send(method, params))[1]

    def threads(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))

    def peak_rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def tool(name, arguments):
    return {"name": name, "arguments": arguments}


def load(server, checks, syndromes, in_flight):
    """Sends every syndrome with at most `in_flight` requests outstanding; returns the round
    trips of the answered requests (s), the number of busy replies and the wall time."""
    sent_at, trips, busy = {}, [], 0
    outstanding = []
    start = time.perf_counter()

    def settle(rid):
        nonlocal busy
        got_at, msg = server.wait(rid)
        if "error" in msg:
            assert msg["error"]["code"] == -32603, msg
            busy += 1
        else:
            trips.append(got_at - sent_at[rid])

    for s in syndromes:
        while len(outstanding) >= in_flight:
            settle(outstanding.pop(0))
        t = time.perf_counter()
        rid = server.send("tools/call", tool("decode_syndrome", {"check_to_qubits": checks, "syndrome": s}))
        sent_at[rid] = t
        outstanding.append(rid)
    for rid in outstanding:
        settle(rid)
    return np.array(trips), busy, time.perf_counter() - start


def abandoned_threads(seconds, workers):
    """Threads of a server flooded for `seconds` with decodes that outlive their budget (test-only
    settings: a 50 ms budget, every decode delayed 4 s): (calls, threads before, peak)."""
    s = Server(VELNOR_MCP_TEST_BUDGET_MS="50", VELNOR_MCP_TEST_DECODE_DELAY_MS="4000")
    s.call("ping")
    base = peak = s.threads()
    calls = 0
    args = tool("decode_syndrome_blossom", {"check_to_qubits": [[0, 1], [1, 2]], "syndrome": [1, 0]})
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        for rid in [s.send("tools/call", args) for _ in range(workers)]:
            s.wait(rid)
        calls += workers
        peak = max(peak, s.threads())
    s.proc.kill()
    s.proc.wait()
    return calls, base, peak


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--requests", type=int, default=4000, help="requests per row")
    ap.add_argument("--samples", type=int, default=2000, help="benchmark_decoder samples per family")
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    workers = len(os.sched_getaffinity(0)) or 4
    rng = np.random.default_rng(args.seed)

    server = Server()
    try:
        init = server.call("initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                                          "clientInfo": {"name": "server_load", "version": "1"}})
        assert init["result"]["protocolVersion"] == "2024-11-05", init
        print(f"server workers W = {workers}; {args.requests} decode_syndrome requests per row")
        print("| d | in flight | requests/s | p50 µs | p99 µs | busy share | answered | server peak RSS MiB |")
        print("|---|---|---|---|---|---|---|---|")
        for d in (5, 11):
            z, _, n = rotated_surface_checks(d)
            h = check_matrix(z, n)
            errors = (rng.random((args.requests, n)) < 0.01).astype(np.int64)
            syndromes = ((errors @ h.T) % 2).astype(int).tolist()
            warm = server.call("tools/call", tool("decode_syndrome", {"check_to_qubits": z, "syndrome": syndromes[0]}))
            assert "result" in warm, warm
            for in_flight in (1, workers, 4 * workers):
                trips, busy, wall = load(server, z, syndromes, in_flight)
                answered = len(trips)
                assert answered + busy == len(syndromes), "a request got no reply"
                p50, p99 = (np.percentile(trips, [50, 99]) * 1e6) if answered else (float("nan"),) * 2
                print(f"| {d} | {in_flight} | {answered / wall:,.0f} | {p50:.0f} | {p99:.0f} | "
                      f"{busy / len(syndromes):.1%} | {answered} | {server.peak_rss_kib() / 1024:.1f} |")

        z, _, n = rotated_surface_checks(11)
        print(f"\nbenchmark_decoder on the d = 11 surface code (Z checks), {args.samples} samples, p = 0.01")
        print("| decoder_type | decoder | mean µs | p50 µs | p99 µs | unfaithful |")
        print("|---|---|---|---|---|---|")
        for fam in FAMILIES:
            msg = server.call("tools/call", tool("benchmark_decoder", {
                "check_to_qubits": z, "n_samples": args.samples, "seed": args.seed, "phys_error": 0.01,
                "decoder_type": fam}))
            rec = json.loads(msg["result"]["content"][0]["text"])
            print(f"| {fam} | {rec['decoder_type']} | {rec['latency_mean_us']:.2f} | {rec['latency_p50_us']:.2f} | "
                  f"{rec['latency_p99_us']:.2f} | {rec['n_unfaithful']} |")
    finally:
        server.close()

    calls, base, peak = abandoned_threads(3.0, workers)
    print(f"\nflood of {calls} decodes outliving a 50 ms budget: threads {base} -> peak {peak} "
          f"(budgeted decode threads are capped at 4 W = {4 * workers})")


if __name__ == "__main__":
    main()
