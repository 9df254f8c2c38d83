"""The tool server driven the way a client drives it: a child process running run_mcp_server()
over raw pipes, one JSON request per line in, one response per line out.

Two test-only environment variables (compiled in only when the build includes the tests) make
slow paths reachable without slow tests:
VELNOR_MCP_TEST_DECODE_DELAY_MS makes every time-budgeted decode sleep first (to hold the
workers busy) and VELNOR_MCP_TEST_BUDGET_MS replaces every family's time budget.
"""

from __future__ import annotations

import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

MAX_LINE = 10485760
SERVE = "import sys, velnor_decoder_v3 as v; r = v.run_mcp_server(); sys.stderr.write(f'returned {r!r}')"
W = len(os.sched_getaffinity(0))

CHAIN = [[0, 1], [1, 2], [2, 3], [3, 4]]  # repetition code, 5 qubits
HYPER = [[0, 1, 2], [1, 2, 3], [0, 2, 3], [0, 1, 3]]  # every qubit in three checks


class Server:
    def __init__(self, pump=True, code=SERVE, **env_extra):
        env = dict(os.environ, **{k: str(v) for k, v in env_extra.items()})
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, bufsize=0)
        self.lines: queue.Queue = queue.Queue()
        self.next_id = 1000
        if pump:
            threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def send_raw(self, data: bytes):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, method, params=None, id_=None):
        if id_ is None:
            self.next_id += 1
            id_ = self.next_id
        msg = {"jsonrpc": "2.0", "id": id_, "method": method}
        if params is not None:
            msg["params"] = params
        self.send_raw(json.dumps(msg).encode() + b"\n")
        return id_

    def line(self, timeout=20.0) -> bytes:
        line = self.lines.get(timeout=timeout)
        assert line is not None, "server output ended"
        return line

    def reply(self, timeout=20.0):
        return json.loads(self.line(timeout))

    def request(self, method, params=None):
        id_ = self.send(method, params)
        r = self.reply()
        assert r["id"] == id_
        return r

    def call(self, name, arguments=None):
        """The tool's output object, or the error object."""
        r = self.request("tools/call", {"name": name, "arguments": arguments or {}})
        if "error" in r:
            return r["error"]
        return json.loads(r["result"]["content"][0]["text"])

    def close(self, timeout=20.0):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        rc = self.proc.wait(timeout=timeout)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rc


@pytest.fixture(scope="module")
def server():
    s = Server()
    yield s
    assert s.close() == 0


def error(code, message):
    return {"code": code, "message": message}


# ---------------------------------------------------------------------------------------------
# Protocol


def test_initialize_answers_its_own_revision_whatever_the_client_offers(server):
    r = server.request("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                      "clientInfo": {"name": "t", "version": "0"}})
    assert r["result"] == {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                           "serverInfo": {"name": "velnor-decoder-v3", "version": "1.0.0"}}


def test_envelope_order_and_sorted_tool_text(server):
    id_ = server.send("tools/call", {"name": "get_server_env", "arguments": {}})
    raw = server.line()
    assert raw.startswith(b'{"jsonrpc":"2.0","id":%d,"result":' % id_)
    text = json.loads(raw)["result"]["content"][0]["text"]
    keys = list(json.loads(text))
    assert keys == sorted(keys)
    assert text.startswith('{\n  "')  # two-space indentation, one member per line


def test_notifications_have_no_reply_blank_lines_do_and_ping_is_empty(server):
    # A request without an id is a notification, whatever its method: nothing comes back before
    # the reply to the ping that follows it (a reply to it coming later would show up as a
    # stray line in the tests after this one).
    for line in (b'{"jsonrpc":"2.0","method":"notifications/initialized"}', b'{"jsonrpc":"2.0","method":"tools/list"}'):
        server.send_raw(line + b"\n")
        r = server.request("ping")
        assert r["result"] == {}
    # A blank line is not a request: a parse error with id null (replies may come in any order).
    server.send_raw(b"\n")
    ping = server.send("ping")
    replies = sorted((server.reply(), server.reply()), key=lambda r: r["id"] is None)
    assert replies[0] == {"jsonrpc": "2.0", "id": ping, "result": {}}
    assert replies[1]["id"] is None and replies[1]["error"]["code"] == -32700


def test_tools_list_order_descriptions_and_schemas(server):
    tools = server.request("tools/list")["result"]["tools"]
    assert [t["name"] for t in tools] == [
        "decode_syndrome", "batch_decode", "decode_hyperedge", "decode_syndrome_blossom", "batch_decode_blossom",
        "decode_syndrome_cascade", "benchmark_decoder", "run_ler_benchmark", "get_decoder_info",
        "get_backend_health", "clear_decoder_cache", "get_server_env", "recommend_decoder"]
    by_name = {t["name"]: t for t in tools}
    assert by_name["batch_decode"]["description"] == "Batch-decode multiple syndromes in parallel."
    assert by_name["get_backend_health"]["description"] == "Return 7-tier backend health status and latency estimates."
    assert by_name["decode_syndrome"]["inputSchema"]["required"] == ["check_to_qubits", "syndrome"]
    assert by_name["decode_syndrome"]["inputSchema"]["properties"]["check_to_qubits"] == {
        "type": "array", "items": {"type": "array", "items": {"type": "integer"}}}

    def arrays_have_items(node):
        if isinstance(node, dict):
            if node.get("type") == "array" and "items" not in node:
                return False
            return all(arrays_have_items(v) for v in node.values())
        if isinstance(node, list):
            return all(arrays_have_items(v) for v in node)
        return True

    for t in tools:
        assert t["inputSchema"]["type"] == "object"
        assert arrays_have_items(t["inputSchema"]), t["name"]
    jsonschema = pytest.importorskip("jsonschema")
    for t in tools:
        jsonschema.Draft7Validator.check_schema(t["inputSchema"])


def test_line_of_exactly_the_limit_is_taken_and_one_more_byte_refused(server):
    body = b'{"jsonrpc":"2.0","id":77,"method":"ping"}'
    server.send_raw(body + b" " * (MAX_LINE - len(body)) + b"\n")
    assert server.reply(60) == {"jsonrpc": "2.0", "id": 77, "result": {}}
    server.send_raw(body + b" " * (MAX_LINE + 1 - len(body)) + b"\n")
    assert server.reply(60) == {"jsonrpc": "2.0", "id": None,
                                "error": error(-32600, "Request exceeds max_content_length (10485760 bytes)")}
    assert server.request("ping")["result"] == {}


@pytest.mark.parametrize("line", [b"not json", b"\xff\xfe{}", b'{"id": 1,', b"[1, 2]", b"1e400", b"__POISON__"])
def test_unreadable_lines_get_parse_errors_and_the_server_keeps_reading(server, line):
    server.send_raw(line + b"\n")
    r = server.reply()
    assert r["id"] is None
    assert r["error"]["code"] == -32700
    assert r["error"]["message"].startswith("Parse error: ")
    assert server.request("ping")["result"] == {}


def test_unknown_method_and_unknown_tool(server):
    r = server.request("resources/list")
    assert r["error"] == error(-32601, "Method not found: resources/list")
    assert server.call("no_such_tool") == error(-32601, "Unknown tool: no_such_tool")


def test_many_concurrent_requests_give_whole_lines_one_per_id():
    s = Server()
    try:
        n = 200
        payload = b""
        for i in range(n):
            if i % 3 == 0:
                msg = {"jsonrpc": "2.0", "id": i, "method": "tools/list"}
            elif i % 3 == 1:
                msg = {"jsonrpc": "2.0", "id": i, "method": "tools/call",
                       "params": {"name": "decode_syndrome",
                                  "arguments": {"check_to_qubits": CHAIN, "syndrome": [1, 0, 0, 1]}}}
            else:
                msg = {"jsonrpc": "2.0", "id": i, "method": "ping"}
            payload += json.dumps(msg).encode() + b"\n"
        s.send_raw(payload)
        seen = {}
        for _ in range(n):
            r = json.loads(s.line())  # every line is one whole JSON document
            seen[r["id"]] = seen.get(r["id"], 0) + 1
            if "error" in r:
                assert r["error"] == error(-32603, "Server is busy; request queue is full")
        assert seen == {i: 1 for i in range(n)}
    finally:
        assert s.close() == 0


def test_full_queue_refuses_with_the_request_id_and_answers_everything_taken():
    # Each decode sleeps 1 s, so the W workers stay busy while the queue fills (decoders built
    # per call, so the decodes do not wait for each other).
    s = Server(VELNOR_MCP_TEST_DECODE_DELAY_MS=1000)
    try:
        def decode(i):
            return json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                               "params": {"name": "decode_syndrome_blossom",
                                          "arguments": {"check_to_qubits": CHAIN, "syndrome": [0, 1, 1, 0]}}}).encode() + b"\n"

        s.send_raw(b"".join(decode(i) for i in range(W)))
        time.sleep(0.3)  # the workers take these; the queue is empty again
        s.send_raw(b"".join(decode(i) for i in range(W, 2 * W + 3)))
        replies = [s.reply() for _ in range(2 * W + 3)]
        ids = sorted(r["id"] for r in replies)
        assert ids == list(range(2 * W + 3))
        busy = [r for r in replies if "error" in r]
        assert len(busy) >= 3
        for r in busy:
            assert r["error"] == error(-32603, "Server is busy; request queue is full")
            assert r["id"] >= W  # the first W were already with the workers
        for r in replies:
            if "result" in r:
                out = json.loads(r["result"]["content"][0]["text"])
                assert out["faithful"] and out["correction"] == [0, 0, 1, 0, 0]
    finally:
        assert s.close() == 0


def test_end_of_input_returns_none_after_answering():
    s = Server()
    s.send_raw(b'{"jsonrpc":"2.0","id":1,"method":"ping"}')  # no final newline
    s.proc.stdin.close()
    assert s.reply() == {"jsonrpc": "2.0", "id": 1, "result": {}}
    assert s.proc.wait(timeout=20) == 0
    assert s.proc.stderr.read() == b"returned None"
    assert s.lines.get(timeout=5) is None  # nothing more on stdout
    s.close()


def test_console_script_serves():
    script = Path(sys.executable).with_name("velnor-mcp")
    assert script.exists(), "the package did not install its velnor-mcp command"
    done = subprocess.run([str(script)], input=b'{"jsonrpc":"2.0","id":5,"method":"ping"}\n', capture_output=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == b'{"jsonrpc":"2.0","id":5,"result":{}}\n'


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM")


def test_deeply_nested_line_is_refused_without_building_it():
    s = Server()
    try:
        line = b'{"jsonrpc":"2.0","id":9,"method":"ping","params":' + b"[" * (MAX_LINE - 60) + b"\n"
        s.send_raw(line)
        assert s.reply(60) == {"jsonrpc": "2.0", "id": None,
                               "error": error(-32700, "Parse error: nesting deeper than 128 levels")}
        # A DOM of ten million levels would take hundreds of MiB; the refusal takes the line.
        assert peak_rss_mib(s.proc.pid) < 200
    finally:
        assert s.close() == 0


def test_a_client_that_stops_reading_is_pushed_back_and_loses_nothing():
    # The client writes requests and reads nothing until the server stops taking them. The
    # replies waiting for it are bounded, so the server stops reading and the pipe fills.
    s = Server(pump=False)
    try:
        os.set_blocking(s.proc.stdin.fileno(), False)
        request = b'{"jsonrpc":"2.0","id":%d,"method":"tools/list"}\n'
        sent, pending, stalled_since = 0, b"", None
        while sent < 200_000:
            if not pending:
                pending = request % sent
            try:
                n = os.write(s.proc.stdin.fileno(), pending)
            except BlockingIOError:
                n = 0
            if n:
                pending = pending[n:]
                if not pending:
                    sent += 1
                stalled_since = None
            elif stalled_since is None:
                stalled_since = time.monotonic()
            elif time.monotonic() - stalled_since > 3.0:
                break
            else:
                time.sleep(0.01)
        # Taken: the 4096 pending replies, the W jobs, and what the pipes and the reader's
        # buffer hold (64 KiB each at most, of 47 to 52-byte requests and 5 KiB replies).
        assert sent < 4096 + 3 * 1400 + 100, sent
        assert peak_rss_mib(s.proc.pid) < 200
        # Now read everything: each request taken got exactly one reply with its id.
        threading.Thread(target=s._pump, daemon=True).start()
        os.set_blocking(s.proc.stdin.fileno(), True)
        if pending:
            s.proc.stdin.write(pending)
            sent += 1
        s.proc.stdin.close()
        seen = {}
        for raw in iter(lambda: s.lines.get(timeout=60), None):
            r = json.loads(raw)
            seen[r["id"]] = seen.get(r["id"], 0) + 1
            assert "result" in r or r["error"] == error(-32603, "Server is busy; request queue is full")
        assert seen == {i: 1 for i in range(sent)}
    finally:
        assert s.close() == 0


def test_ctrl_c_stops_the_server_after_answering_what_it_took():
    # A process started in the background by a shell without job control inherits SIGINT as
    # ignored, and Python then leaves it so: the child takes the handler a terminal gives it.
    code = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler); " + SERVE
    s = Server(code=code, VELNOR_MCP_TEST_DECODE_DELAY_MS=800)
    try:
        decode = s.send("tools/call", {"name": "decode_syndrome_blossom",
                                       "arguments": {"check_to_qubits": CHAIN, "syndrome": [0, 1, 1, 0]}})
        ping = s.send("ping")
        replies = [s.reply()]
        while replies[-1]["id"] != ping:  # the ping's reply: the decode was read before it
            replies.append(s.reply())
        s.proc.send_signal(signal.SIGINT)
        assert s.proc.wait(timeout=20) != 0
        while (line := s.lines.get(timeout=20)) is not None:
            replies.append(json.loads(line))
        assert sorted(r["id"] for r in replies) == sorted([decode, ping])
        assert all("result" in r for r in replies)
        assert b"KeyboardInterrupt" in s.proc.stderr.read()
    finally:
        s.proc.kill()
        s.close()


def test_server_on_a_daemon_thread_lets_the_interpreter_exit():
    # The interpreter ends while the server still waits for input on its thread.
    code = ("import threading, time, velnor_decoder_v3 as v; "
            "threading.Thread(target=v.run_mcp_server, daemon=True).start(); time.sleep(0.5)")
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        _, err = proc.communicate(timeout=60)  # stdin stays open until the child is gone
    finally:
        proc.kill()
    assert proc.returncode == 0, err


def test_float_ids_keep_their_point_under_a_decimal_comma_locale(tmp_path):
    # The host process may run under a locale whose decimal point is a comma.
    localedef = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                               capture_output=True)
    if localedef.returncode not in (0, 1) or not (tmp_path / "de_DE.UTF-8").exists():
        pytest.skip(f"cannot build a de_DE locale here: {localedef.stderr[-200:]!r}")
    code = ("import locale, velnor_decoder_v3 as v; locale.setlocale(locale.LC_ALL, 'de_DE.UTF-8'); "
            "assert locale.localeconv()['decimal_point'] == ','; v.run_mcp_server()")
    done = subprocess.run([sys.executable, "-c", code], input=b'{"jsonrpc":"2.0","id":1.5,"method":"ping"}\n',
                          capture_output=True, timeout=60, env=dict(os.environ, LOCPATH=str(tmp_path)))
    assert done.returncode == 0, done.stderr
    assert done.stdout == b'{"jsonrpc":"2.0","id":1.5,"result":{}}\n'


def test_vanished_client_ends_the_server_cleanly():
    s = Server(pump=False)
    s.proc.stdout.close()  # the client stops reading; stdin stays open
    for _ in range(5):
        s.send_raw(b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n')
    rc = s.proc.wait(timeout=20)
    assert rc == 0
    assert s.proc.stderr.read() == b"returned None"
    s.proc.stdin.close()
    s.proc.stderr.close()


# ---------------------------------------------------------------------------------------------
# Argument checks, in their order

UNKNOWN_TYPE = ("Invalid params: Unknown decoder_type '{}'. Valid: [\"unionfind\", \"fastunionfind\", \"blossom\", "
                "\"sparseblossom\", \"bposd\", \"cascade\", \"hybrid\", \"lookuptable\", \"slidingwindow\", "
                "\"streaming\", \"auto\", \"batchdecoder\", \"cpubatchdecoder\", \"cudabatchdecoder\", "
                "\"openclbatchdecoder\", \"neuralpredecoder\", \"gnnpredecoder\", \"beliefmatching\"]")
UF_HYPER = ("Invalid params: {} does not support hyperedge / qLDPC codes (qubits participating in >2 checks). "
            "Use Blossom, BeliefMatching, or BPOSD instead.")

CASES = [
    ("decode_syndrome", {}, "decode_syndrome: missing check_to_qubits"),
    ("decode_syndrome", {"check_to_qubits": [["a"]], "syndrome": [0]}, "decode_syndrome: missing check_to_qubits"),
    ("decode_syndrome", {"check_to_qubits": [[0, -1]], "syndrome": [0]}, "decode_syndrome: missing check_to_qubits"),
    ("decode_syndrome", {"check_to_qubits": [[4294967296]], "syndrome": [0]}, "decode_syndrome: missing check_to_qubits"),
    ("decode_syndrome", {"check_to_qubits": [[0]] * 1000001}, "decode_syndrome: too many checks (1000001 > 1000000)"),
    ("decode_syndrome", {"check_to_qubits": [[0, 1]], "n_qubits": 1000001, "syndrome": [0]},
     "decode_syndrome: n_qubits too large (1000001 > 1000000)"),
    ("decode_syndrome", {"check_to_qubits": [[0, 1000000]], "syndrome": [0]},
     "decode_syndrome: n_qubits too large (1000001 > 1000000)"),
    ("decode_syndrome", {"check_to_qubits": CHAIN}, "decode_syndrome: missing or invalid syndrome"),
    ("decode_syndrome", {"check_to_qubits": CHAIN, "syndrome": [0, 0, 256, 0]}, "decode_syndrome: missing or invalid syndrome"),
    ("decode_syndrome", {"check_to_qubits": CHAIN, "syndrome": [0, 0, 1.0, 0]}, "decode_syndrome: missing or invalid syndrome"),
    ("decode_syndrome", {"check_to_qubits": CHAIN, "syndrome": [0, 0, "1", 0]}, "decode_syndrome: missing or invalid syndrome"),
    ("decode_syndrome", {"check_to_qubits": CHAIN, "syndrome": [0, 1]}, "Invalid params: syndrome length 2 != n_checks 4"),
    ("decode_syndrome", {"check_to_qubits": CHAIN, "syndrome": [3, 0, 7, 0], "decoder_type": "nope"},
     "Invalid params: syndrome must be binary (0/1) \u2014 decode_syndrome: found value 7"),
    ("decode_syndrome", {"check_to_qubits": CHAIN, "syndrome": [0] * 4, "decoder_type": "  "},
     "Invalid params: decoder_type cannot be empty"),
    ("decode_syndrome", {"check_to_qubits": CHAIN, "syndrome": [0] * 4, "decoder_type": " Magic "},
     UNKNOWN_TYPE.format(" Magic ")),
    ("decode_syndrome", {"check_to_qubits": CHAIN, "syndrome": [0] * 4, "decoder_type": "bposd", "bp_method": "relay"},
     "Invalid params: Unknown bp_method 'relay'. Valid: [\"exact\", \"min_sum\"]"),
    ("decode_syndrome", {"check_to_qubits": HYPER, "syndrome": [0] * 4}, UF_HYPER.format("UnionFind")),
    ("decode_syndrome", {"check_to_qubits": HYPER, "syndrome": [0] * 4, "decoder_type": "FastUnionFind"},
     UF_HYPER.format("FastUnionFind")),
    ("decode_syndrome", {"check_to_qubits": CHAIN, "syndrome": [0] * 4, "is_qldpc": True}, UF_HYPER.format("UnionFind")),
    ("decode_hyperedge", {"check_to_qubits": CHAIN, "syndrome": [2, 0, 0, 0]},
     "Invalid params: syndrome must be binary (0/1) \u2014 decode_hyperedge: found value 2"),
    ("decode_syndrome_blossom", {"check_to_qubits": CHAIN, "syndrome": [0]}, "Invalid params: syndrome length 1 != n_checks 4"),
    ("decode_syndrome_cascade", {"check_to_qubits": CHAIN}, "decode_syndrome_cascade: missing or invalid syndrome"),
    ("batch_decode", {"check_to_qubits": CHAIN, "batch_size": 1}, "Missing or invalid syndromes_flat"),
    ("batch_decode", {"check_to_qubits": CHAIN, "syndromes_flat": [0] * 4}, "batch_decode: missing batch_size"),
    ("batch_decode", {"check_to_qubits": CHAIN, "syndromes_flat": [0] * 4, "batch_size": -1}, "batch_decode: missing batch_size"),
    ("batch_decode", {"check_to_qubits": CHAIN, "syndromes_flat": [], "batch_size": 0},
     "batch_decode: batch_size must be in 1..=1000000"),
    ("batch_decode", {"check_to_qubits": CHAIN, "syndromes_flat": [0] * 4, "batch_size": 1000001},
     "batch_decode: batch_size must be in 1..=1000000"),
    ("batch_decode", {"check_to_qubits": CHAIN, "syndromes_flat": [0] * 5, "batch_size": 1},
     "Invalid params: syndromes_flat length 5 != batch_size 1 * n_checks 4"),
    ("batch_decode", {"check_to_qubits": CHAIN, "syndromes_flat": [0, 2, 5, 0], "batch_size": 1, "decoder_type": "x"},
     "Invalid params: syndromes_flat must be binary (0/1) \u2014 found value 5"),
    ("batch_decode", {"check_to_qubits": CHAIN, "syndromes_flat": [0] * 4, "batch_size": 1, "decoder_type": "auto"},
     "batch_decode is not supported for decoder_type 'auto'. Supported batch decoder types are: unionfind, "
     "fastunionfind, blossom, sparseblossom, bposd, beliefmatching, cascade, lookuptable."),
    ("batch_decode_blossom", {"check_to_qubits": CHAIN, "syndromes_flat": [0] * 3, "batch_size": 1},
     "Invalid params: syndromes_flat length 3 != batch_size 1 * n_checks 4"),
    # A few bytes per shot must not ask for a reply of terabytes; the values are checked after.
    ("batch_decode", {"check_to_qubits": [[0]], "n_qubits": 1000000, "syndromes_flat": [7] * 11, "batch_size": 11},
     "batch_decode: batch output too large (batch_size 11 * n_qubits 1000000 > 10000000)"),
    ("batch_decode_blossom", {"check_to_qubits": [[0]], "n_qubits": 1000000, "syndromes_flat": [0] * 11,
                              "batch_size": 11},
     "batch_decode_blossom: batch output too large (batch_size 11 * n_qubits 1000000 > 10000000)"),
    ("benchmark_decoder", {"check_to_qubits": CHAIN, "n_samples": 1000001},
     "benchmark_decoder: n_samples too large (1000001 > 1000000)"),
    ("benchmark_decoder", {"check_to_qubits": CHAIN, "decoder_type": ""}, "Invalid params: decoder_type cannot be empty"),
]


@pytest.mark.parametrize("tool,arguments,message", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_argument_checks(server, tool, arguments, message):
    assert server.call(tool, arguments) == error(-32602, message)


def test_batch_values_are_not_checked_by_the_blossom_batch(server):
    out = server.call("batch_decode_blossom", {"check_to_qubits": CHAIN, "syndromes_flat": [0, 2, 0, 0], "batch_size": 1})
    assert out["batch_size"] == 1 and out["decoder_used"] == "Blossom"


def test_huge_numbers_count_as_absent_or_invalid(server):
    # A float beyond every integer type is not an integer: n_qubits and distance fall back.
    out = server.call("decode_syndrome", {"check_to_qubits": CHAIN, "syndrome": [1, 0, 0, 0],
                                          "n_qubits": 1e300, "distance": 1e300})
    assert out["n_qubits"] == 5 and out["faithful"]
    assert server.call("decode_syndrome", {"check_to_qubits": CHAIN, "syndrome": [1, 0, 0, 10 ** 30]}) == error(
        -32602, "decode_syndrome: missing or invalid syndrome")


# ---------------------------------------------------------------------------------------------
# Decodes


def parity(checks, n_qubits):
    h = np.zeros((len(checks), n_qubits), dtype=np.uint8)
    for i, c in enumerate(checks):
        for q in c:
            h[i, q] ^= 1
    return h


def rng_syndromes(checks, n_qubits, rows, p, seed):
    rng = np.random.default_rng(seed)
    errors = (rng.random((rows, n_qubits)) < p).astype(np.uint8)
    return (errors @ parity(checks, n_qubits).T % 2).astype(np.uint8)


def surface3():
    # The distance-3 rotated surface code's X-type checks on 9 qubits as a graph-like layout
    # plus boundary checks is overkill here; a 3x3 toric-like ring of pairs keeps it graphlike.
    return [[0, 1], [1, 2], [2, 3], [3, 4], [4, 5], [5, 6], [6, 7], [7, 0]]


@pytest.mark.parametrize("decoder_type,display,tier", [
    ("unionfind", "UnionFind", 4), ("fast-union_find", "FastUnionFind", 4), ("blossom", "Blossom", 2),
    (" Sparse-Blossom ", "SparseBlossom", 2), ("bp_osd", "BPOSD", 1), ("beliefmatching", "BPOSD", 1),
    ("cascade", "Cascade", 3), ("hybrid", "Hybrid", 3), ("lookuptable", "LookupTable", 5), ("auto", "Auto", 5),
    ("gnnpredecoder", "UnionFind", 4), ("CUDABatchDecoder", "UnionFind", 4), ("slidingwindow", "SlidingWindow", 5),
    ("streaming", "Streaming", 5),
])
def test_every_family_decodes_faithfully(server, decoder_type, display, tier):
    checks = surface3()
    for row in rng_syndromes(checks, 8, 3, 0.2, seed=5):
        out = server.call("decode_syndrome", {"check_to_qubits": checks, "syndrome": row.tolist(),
                                              "decoder_type": decoder_type})
        assert "code" not in out, out
        assert out["decoder_used"] == display and out["backend_tier"] == tier
        c = np.array(out["correction"], dtype=np.uint8)
        assert len(c) == out["n_qubits"] == 8 and out["n_checks"] == 8
        recomputed = parity(checks, 8) @ c % 2
        assert out["faithful"] == bool((recomputed == row).all())
        assert out["faithful"], (decoder_type, row)
        assert out["correction_weight"] == int(c.sum()) and out["n_defects"] == int(row.sum())
        assert out["elapsed_ms"] >= 0
        if display in ("SlidingWindow", "Streaming"):
            assert out["cache_hit"] is False


def test_hyperedge_decode_with_bposd_is_faithful(server):
    rows = rng_syndromes(HYPER, 4, 6, 0.15, seed=2)
    for row in rows:
        out = server.call("decode_hyperedge", {"check_to_qubits": HYPER, "syndrome": row.tolist()})
        assert out["decoder_used"] == "BPOSD"
        c = np.array(out["correction"], dtype=np.uint8)
        assert out["faithful"] == bool(((parity(HYPER, 4) @ c % 2) == row).all())


def test_cascade_tool_reports_its_counters(server):
    out = server.call("decode_syndrome_cascade", {"check_to_qubits": CHAIN, "syndrome": [1, 0, 0, 1],
                                                  "max_accept_weight": 0})
    assert out["decoder_used"] == "HybridCascade" and out["backend_tier"] == 3 and out["cache_hit"] is False
    assert out["prefilter_hits"] + out["escalations"] == 1
    assert out["escalations"] == 1  # nothing heavier than 0 is accepted from the prefilter
    assert out["faithful"]


@pytest.mark.parametrize("decoder_type,display", [
    ("unionfind", "BatchDecoder"), ("fastunionfind", "BatchDecoder"), (None, "Blossom"),
    ("sparseblossom", "SparseBlossom"), ("bposd", "BPOSD"), ("cascade", "Cascade"), ("lookuptable", "LookupTable"),
])
def test_batch_decode_rows_match_their_syndromes(server, decoder_type, display):
    checks = surface3()
    rows = rng_syndromes(checks, 8, 5, 0.15, seed=9)
    args = {"check_to_qubits": checks, "syndromes_flat": rows.ravel().tolist(), "batch_size": 5}
    if decoder_type:
        args["decoder_type"] = decoder_type
    out = server.call("batch_decode", args)
    assert out["decoder_used"] == display and out["batch_size"] == 5 and out["n_qubits"] == 8
    c = np.array(out["corrections_flat"], dtype=np.uint8).reshape(5, 8)
    assert out["faithful"] == bool(((c @ parity(checks, 8).T % 2) == rows).all())
    assert out["faithful"]
    assert out["n_defects_total"] == int(rows.sum())


# ---------------------------------------------------------------------------------------------
# Decoder cache


def test_decoder_cache_hits_clears_and_keys():
    s = Server()
    try:
        base = {"check_to_qubits": CHAIN, "syndrome": [1, 0, 0, 0]}
        assert s.call("decode_syndrome", base)["cache_hit"] is False
        assert s.call("decode_syndrome", base)["cache_hit"] is True
        # Spelling of the name does not matter; the normalised name is what is keyed.
        assert s.call("decode_syndrome", dict(base, decoder_type=" Union-Find "))["cache_hit"] is True
        cleared = s.call("clear_decoder_cache")
        assert cleared == {"cleared": True, "entries_cleared": 1, "message": "Decoder factory cache successfully cleared."}
        assert s.call("decode_syndrome", base)["cache_hit"] is False
        # Distances above the code's estimate and noise rates each key their own decoder.
        assert s.call("decode_syndrome", dict(base, distance=20))["cache_hit"] is False
        assert s.call("decode_syndrome", dict(base, distance=21))["cache_hit"] is False
        assert s.call("decode_syndrome", dict(base, distance=20))["cache_hit"] is True
        bp = dict(base, decoder_type="bposd")
        assert s.call("decode_syndrome", dict(bp, noise_rate=0.01))["cache_hit"] is False
        assert s.call("decode_syndrome", dict(bp, noise_rate=0.2))["cache_hit"] is False
        assert s.call("decode_syndrome", dict(bp, noise_rate=0.2))["cache_hit"] is True
        assert s.call("decode_syndrome", dict(bp, noise_rate=0.2, osd_order=3))["cache_hit"] is False
        assert s.call("decode_syndrome", dict(bp, noise_rate=0.2, bp_method="min_sum"))["cache_hit"] is False
        assert s.call("decode_syndrome", dict(base, n_qubits=5))["cache_hit"] is False  # given vs inferred
        assert s.call("clear_decoder_cache")["entries_cleared"] == 8
    finally:
        assert s.close() == 0


def test_sixty_fifth_configuration_evicts_the_first_inserted_even_if_just_used():
    s = Server()
    try:
        def call(distance):
            return s.call("decode_syndrome", {"check_to_qubits": CHAIN, "syndrome": [0, 1, 0, 0], "distance": distance})

        assert call(100)["cache_hit"] is False
        for d in range(101, 164):  # 63 more: the cache is full
            assert call(d)["cache_hit"] is False
        # A configuration that fails to build leaves the full cache as it was.
        failing = {"check_to_qubits": [[0, 1], []], "syndrome": [0, 0], "distance": 100}
        assert s.call("decode_syndrome", failing) == error(-32602, "All checks must be non-empty")
        assert call(100)["cache_hit"] is True  # a hit does not refresh its age
        assert call(164)["cache_hit"] is False  # evicts distance 100
        assert call(101)["cache_hit"] is True
        assert call(100)["cache_hit"] is False  # rebuilt, evicting 101
        assert call(101)["cache_hit"] is False
        assert s.call("clear_decoder_cache")["entries_cleared"] == 64
    finally:
        assert s.close() == 0


# ---------------------------------------------------------------------------------------------
# Time budget


def test_decode_over_its_budget_fails_with_the_budget_text():
    s = Server(VELNOR_MCP_TEST_BUDGET_MS=100, VELNOR_MCP_TEST_DECODE_DELAY_MS=600)
    try:
        text = "Decode exceeded the tier timeout budget of 0.1s"
        assert s.call("decode_syndrome", {"check_to_qubits": CHAIN, "syndrome": [1, 0, 0, 0]}) == error(-32602, text)
        assert s.call("decode_syndrome_cascade", {"check_to_qubits": CHAIN, "syndrome": [1, 0, 0, 0]}) == error(-32602, text)
        assert s.call("decode_syndrome_blossom", {"check_to_qubits": CHAIN, "syndrome": [1, 0, 0, 0]}) == error(-32602, text)
        # Not budgeted: built and decoded on the worker.
        out = s.call("decode_syndrome", {"check_to_qubits": CHAIN, "syndrome": [1, 0, 0, 0], "decoder_type": "streaming"})
        assert out["decoder_used"] == "Streaming"
    finally:
        assert s.close() == 0


def test_abandoned_decode_threads_stay_bounded_under_a_flood():
    # Every decode outlives its 50 ms budget by far; without a bound each call would leave one
    # more sleeping thread behind.
    s = Server(VELNOR_MCP_TEST_BUDGET_MS=50, VELNOR_MCP_TEST_DECODE_DELAY_MS=4000)
    try:
        assert s.request("ping")["result"] == {}  # the server's own threads are up
        baseline = thread_count(s.proc.pid)
        for _ in range(12):
            for i in range(W):
                s.send("tools/call", {"name": "decode_syndrome_blossom",
                                      "arguments": {"check_to_qubits": CHAIN, "syndrome": [1, 0, 0, 0]}})
            for _ in range(W):
                r = s.reply()
                assert r["error"]["code"] in (-32602, -32603)
        assert thread_count(s.proc.pid) - baseline <= 4 * W
    finally:
        s.proc.kill()
        s.close()


def test_calls_queued_behind_a_slow_cached_decoder_release_their_threads_at_their_deadline():
    # Every cached decode holds its entry for 2 s; each call may wait 200 ms. The calls queued
    # behind the first one give up at their deadlines and their threads end then, instead of
    # each running a 2 s decode in turn (which would also hold every decode slot meanwhile).
    s = Server(VELNOR_MCP_TEST_BUDGET_MS=200, VELNOR_MCP_TEST_DECODE_DELAY_MS=2000)
    try:
        assert s.request("ping")["result"] == {}
        baseline = thread_count(s.proc.pid)
        for _ in range(4):
            for _ in range(W):
                s.send("tools/call", {"name": "decode_syndrome",
                                      "arguments": {"check_to_qubits": CHAIN, "syndrome": [1, 0, 0, 0]}})
            for _ in range(W):
                assert s.reply()["error"]["message"] == "Decode exceeded the tier timeout budget of 0.2s"
        time.sleep(0.4)
        # Only the first decode, still asleep on its entry, is left.
        assert thread_count(s.proc.pid) - baseline <= 1
    finally:
        s.proc.kill()
        s.close()


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count")


# ---------------------------------------------------------------------------------------------
# The other tools


@pytest.mark.parametrize("decoder_type,reported", [("Sparse-Blossom", "SparseBlossom"), ("bp_osd", "BPOSD"),
                                                   (None, "Blossom"), ("unionfind", "FastUnionFind")])
def test_benchmark_decoder_returns_the_suite_record(server, decoder_type, reported):
    arguments = {"check_to_qubits": surface3(), "n_samples": 30, "seed": 9, "phys_error": 0.05}
    if decoder_type is not None:
        arguments["decoder_type"] = decoder_type
    rec = server.call("benchmark_decoder", arguments)
    assert rec["decoder_type"] == reported and rec["n_samples"] == 30
    assert list(rec) == sorted(rec)  # tool outputs are sorted
    assert rec["n_unfaithful"] == 0 and rec["unfaithful_rate_wilson95"][0] == 0.0
    assert rec["latency_min_us"] <= rec["latency_p50_us"] <= rec["latency_p99_us"] <= rec["latency_max_us"]
    # The same seed draws the same samples.
    again = server.call("benchmark_decoder", arguments)
    assert again["n_defects_mean"] == rec["n_defects_mean"]


def test_benchmark_decoder_without_samples_and_with_a_bad_code(server):
    rec = server.call("benchmark_decoder", {"check_to_qubits": CHAIN, "n_samples": 0})
    assert rec["throughput"] == 0 and rec["unfaithful_rate_wilson95"] == [0.0, 1.0]
    # The decoder's own refusal comes back as the tool's error.
    bad = server.call("benchmark_decoder", {"check_to_qubits": [[0, 1], []], "decoder_type": "bposd", "n_samples": 1})
    assert bad == {"code": -32602, "message": "All checks must be non-empty"}


def test_run_ler_benchmark_returns_the_table():
    # The whole table: about half a minute on one thread.
    s = Server()
    try:
        id_ = s.send("tools/call", {"name": "run_ler_benchmark", "arguments": {}})
        r = s.reply(timeout=600)
        assert r["id"] == id_
        records = json.loads(r["result"]["content"][0]["text"])
    finally:
        assert s.close() == 0
    assert [r["name"] for r in records][:4] == ["Rotated Surface d=5, p=0.01", "Rotated Surface d=7, p=0.005",
                                                 "Rotated Surface d=9, p=0.003", "Empty syndrome (d=5)"]
    assert len(records) == 9 and all(len(r) == 9 for r in records)
    empty = records[3]
    assert (empty["velnor_errors"], empty["blossom_errors"], empty["velnor_ler"]) == (0, 0, 0.0)
    assert all(r["noise_model"] == "code_capacity" for r in records)


@pytest.mark.parametrize("arguments,decoder,family,priority,distance", [
    ({}, "Blossom", "surface", "accuracy", 5),
    ({"distance": 7}, "SparseBlossom", "surface", "accuracy", 7),
    ({"distance": 6, "priority": "speed"}, "FastUnionFind", "surface", "speed", 6),
    ({"priority": "latency"}, "FastUnionFind", "surface", "latency", 5),
    ({"priority": "Speed"}, "Blossom", "surface", "Speed", 5),
    ({"code_family": "QLDPC"}, "BPOSD", "QLDPC", "accuracy", 5),
    ({"code_family": "hyperedge", "distance": "x"}, "BPOSD", "hyperedge", "accuracy", 5),
])
def test_recommend_decoder(server, arguments, decoder, family, priority, distance):
    out = server.call("recommend_decoder", arguments)
    reason = ("Hyperedge/qLDPC code requires matrix-based BP-OSD" if decoder == "BPOSD"
              else "Graphlike code optimized for selected distance and priority")
    assert out == {"recommended_decoder": decoder, "code_family": family, "priority": priority, "distance": distance,
                   "reason": reason}


def test_backend_health_after_prewarm(server):
    import velnor_decoder_v3 as vd
    out = server.call("get_backend_health")
    gpu = vd.cuda_is_available()
    assert out["status"] == "healthy" and out["prewarmed"] is True and out["active_tier"] == (1 if gpu else 6)
    names = ["CUDA_BPOSD", "OPENCL_BATCH", "CPU_POOL_BATCH", "SPARSE_BLOSSOM", "EXACT_BLOSSOM", "FAST_UNION_FIND",
             "PURE_PYTHON_FALLBACK"]
    assert [(t["tier"], t["name"]) for t in out["tiers"]] == list(enumerate(names, 1))
    assert [t["available"] for t in out["tiers"]] == [gpu, False, True, True, True, True, True]
    for t in out["tiers"][3:6]:
        assert isinstance(t["warmup_latency_us"], int) and t["warmup_latency_us"] >= 0
    assert all(t["probed"] is True for t in out["tiers"][:3])
    assert set(out["tiers"][6]) == {"tier", "name", "available"}


def test_server_env_and_decoder_info():
    s = Server(VELNOR_DEBUG="1", VELNOR_BLOSSOM_K_MULT="3.5")
    try:
        env = s.call("get_server_env")
        assert env["VELNOR_DEBUG"] == "1" and env["VELNOR_BLOSSOM_K_MULT"] == "3.5"
        assert env["VELNOR_SILENT"] == os.environ.get("VELNOR_SILENT", "0")
        assert "1.0.0" in env.values() and len(env) == 4
        info = s.call("get_decoder_info")
        assert info["version"] == "1.0.0"
        assert info["decoder_types"][0] == "UnionFind" and len(info["decoder_types"]) == 13
        assert info["capabilities"][-1] == "opencl" and len(info["capabilities"]) == 10
    finally:
        assert s.close() == 0


# ---------------------------------------------------------------------------------------------
# Fuzz: whatever line arrives, the server answers it with at most one well-formed line (none
# for a notification) and keeps serving.

from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

json_value = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**70), 2**70) | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=6),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=6), inner, max_size=4),
    max_leaves=12)
tool_names = st.sampled_from(["decode_syndrome", "decode_hyperedge", "batch_decode", "decode_syndrome_blossom",
                              "batch_decode_blossom", "decode_syndrome_cascade", "recommend_decoder",
                              "get_decoder_info", "nope"])
small_checks = st.lists(st.lists(st.integers(0, 6), max_size=3), max_size=4)
arguments = st.fixed_dictionaries({}, optional={
    "check_to_qubits": st.one_of(small_checks, json_value),
    "syndrome": st.one_of(st.lists(st.integers(0, 2), max_size=5), json_value),
    "syndromes_flat": st.lists(st.integers(0, 1), max_size=8),
    "batch_size": st.one_of(st.integers(-1, 3), json_value),
    "n_qubits": st.one_of(st.integers(0, 8), json_value),
    "decoder_type": st.one_of(st.sampled_from(["unionfind", "Blossom", "bp-osd", "auto", "cascade", "hybrid",
                                               "streaming", "lookuptable", ""]), json_value),
    "bp_method": st.one_of(st.sampled_from(["exact", "min_sum"]), json_value),
    "osd_order": st.one_of(st.integers(0, 3), json_value),
})
requests = st.fixed_dictionaries(
    {"jsonrpc": st.just("2.0"),
     "method": st.sampled_from(["tools/call", "tools/list", "ping", "initialize", "nope", "notifications/x"])},
    optional={"id": st.one_of(st.integers(0, 10**6), st.text(max_size=5), st.none(), json_value),
              "params": st.one_of(st.fixed_dictionaries({"name": tool_names, "arguments": arguments}), json_value)})
lines = st.one_of(
    requests.map(lambda r: json.dumps(r).encode()),
    json_value.map(lambda v: json.dumps(v).encode()),
    st.binary(max_size=40).map(lambda b: b.replace(b"\n", b" ")),
)


@pytest.fixture(scope="module")
def fuzz_server():
    s = Server()
    yield s
    assert s.close() == 0


def expects_reply(line: bytes) -> bool:
    # JSON-RPC: every line gets a reply except a notification, a request object without an id
    # (and the initialized notification, which gets none either way).
    try:
        r = json.loads(line)
    except ValueError:
        return True
    if isinstance(r, dict) and isinstance(r.get("method"), str):
        return "id" in r and r["method"] != "notifications/initialized"
    return True


NO_ID = object()


def strict_json(raw):
    def refuse(constant):
        raise ValueError(constant)  # NaN and Infinity are not JSON
    return json.loads(raw, parse_constant=refuse)


def expected_id(line: bytes):
    """The id a reply to `line` must carry (a JSON-RPC id read back as the client wrote it), None
    for an id that is no valid one, NO_ID when the line has no readable id at all."""
    try:
        r = strict_json(line)
    except (ValueError, RecursionError):
        return NO_ID
    if not isinstance(r, dict) or "id" not in r or not isinstance(r.get("method"), str):
        return NO_ID
    i = r["id"]
    return i if i is None or (isinstance(i, (int, float, str)) and not isinstance(i, bool)) else None


def nesting(line: bytes) -> int:
    depth = deepest = 0
    in_string = escaped = False
    for c in line.decode("utf-8", "replace"):
        if in_string:
            escaped, in_string = (False, True) if escaped else (c == "\\", c != '"')
        elif c == '"':
            in_string = True
        elif c in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif c in "]}":
            depth -= 1
    return deepest


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(line=lines)
def test_fuzz_any_line_gets_at_most_one_well_formed_reply(fuzz_server, line):
    s = fuzz_server

    def well_formed(raw):
        r = json.loads(raw)
        assert list(r)[:2] == ["jsonrpc", "id"] and r["jsonrpc"] == "2.0"
        assert list(r)[2:] in (["result"], ["error"])
        if "error" in r:
            assert isinstance(r["error"]["code"], int) and isinstance(r["error"]["message"], str)
            assert r["error"]["code"] != -32603, r  # no internal failure, and one request at a time is never busy
        return r

    s.send_raw(line + b"\n")
    if expects_reply(line):
        r = well_formed(s.line())
        want = expected_id(line)
        if want is not NO_ID:
            assert r["id"] == want or (r["id"] is None and r["error"]["code"] == -32700 and nesting(line) > 128), r
    # Nothing further for this line: the next reply is the ping's.
    s.next_id += 1
    marker = f"fuzz-{s.next_id}"
    s.send_raw(json.dumps({"jsonrpc": "2.0", "id": marker, "method": "ping"}).encode() + b"\n")
    assert well_formed(s.line())["id"] == marker
