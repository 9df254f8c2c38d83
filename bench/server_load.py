"""The tool server under load, over its pipes as a client sees it: round-trip latency of one
decode at a time (a cached decoder), throughput with the server's W workers kept busy by
pipelined requests, how many requests a flood gets refused as busy, and how many decode
threads a flood of calls that outlive their time budget leaves running.

Run:  .venv/bin/python bench/server_load.py [--quick]
The last measurement uses the server's test-only hooks (VELNOR_MCP_TEST_BUDGET_MS,
VELNOR_MCP_TEST_DECODE_DELAY_MS) to make every decode outlive a 50 ms budget.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import check_matrix, rotated_surface_checks, sample_errors, syndromes_of  # noqa: E402

SERVE = ["-c", "import velnor_decoder_v3 as v; v.run_mcp_server()"]
W = len(os.sched_getaffinity(0))


class Server:
    def __init__(self, **env):
        self.proc = subprocess.Popen([sys.executable] + SERVE, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=dict(os.environ, **env), bufsize=0)
        self.out = self.proc.stdout

    def send(self, lines):
        self.proc.stdin.write(b"".join(lines))

    def reply(self):
        return json.loads(self.out.readline())

    def threads(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def decode_line(i, checks, syndrome, decoder_type="unionfind"):
    return json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                       "params": {"name": "decode_syndrome",
                                  "arguments": {"check_to_qubits": checks, "syndrome": syndrome,
                                                "decoder_type": decoder_type}}}).encode() + b"\n"


def workload(d, shots):
    z_checks, _, n = rotated_surface_checks(d)
    syn = syndromes_of(check_matrix(z_checks, n), sample_errors(n, 0.05, shots, seed=d))
    return z_checks, [row.tolist() for row in syn]


def latency(server, checks, rows, decoder_type):
    server.send([decode_line(0, checks, rows[0], decoder_type)])
    server.reply()  # builds and caches the decoder
    times = []
    for i, row in enumerate(rows):
        t0 = time.perf_counter()
        server.send([decode_line(i, checks, row, decoder_type)])
        r = server.reply()
        times.append(time.perf_counter() - t0)
        assert "result" in r, r
    us = np.array(times) * 1e6
    return float(np.median(us)), float(np.percentile(us, 99))


def throughput(server, checks, rows, in_flight):
    """Requests per second with `in_flight` requests outstanding; and the busy refusals."""
    sent = done = busy = 0
    t0 = time.perf_counter()
    while done < len(rows):
        batch = []
        while sent < len(rows) and sent - done < in_flight:
            batch.append(decode_line(sent, checks, rows[sent]))
            sent += 1
        server.send(batch)
        r = server.reply()
        done += 1
        busy += "error" in r
    return len(rows) / (time.perf_counter() - t0), busy


def abandoned_threads(seconds):
    s = Server(VELNOR_MCP_TEST_BUDGET_MS="50", VELNOR_MCP_TEST_DECODE_DELAY_MS="4000")
    s.send([b'{"jsonrpc":"2.0","id":0,"method":"ping"}\n'])
    s.reply()
    base = peak = s.threads()
    calls = 0
    line = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": "decode_syndrome_blossom",
                                  "arguments": {"check_to_qubits": [[0, 1], [1, 2]], "syndrome": [1, 0]}}}).encode()
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        s.send([line + b"\n"] * W)
        for _ in range(W):
            s.reply()
        calls += W
        peak = max(peak, s.threads())
    s.proc.kill()
    s.proc.wait()
    return calls, base, peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer requests, for a smoke run")
    args = ap.parse_args()
    shots = 200 if args.quick else 2000
    print(f"tool server, W = {W} workers")
    s = Server()
    for d in (5, 11):
        checks, rows = workload(d, shots)
        for decoder_type in ("unionfind", "blossom"):
            p50, p99 = latency(s, checks, rows, decoder_type)
            print(f"d={d:2d} {decoder_type:9s} one at a time: round trip p50 {p50:8.1f} us  p99 {p99:8.1f} us")
        for in_flight in (W, 2 * W, 8 * W):
            rate, busy = throughput(s, checks, rows, in_flight)
            print(f"d={d:2d} unionfind {in_flight:3d} in flight: {rate:9.0f} requests/s, {busy} refused as busy")
    s.close()
    calls, base, peak = abandoned_threads(1.0 if args.quick else 3.0)
    print(f"flood of {calls} decodes outliving a 50 ms budget: threads {base} -> peak {peak} "
          f"(decode threads are capped at 4 W = {4 * W})")


if __name__ == "__main__":
    main()
