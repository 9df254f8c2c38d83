"""The tool server driven end to end by a real agent client: the official MCP Python SDK starts
`run_mcp_server()` over stdio as a user's client would, initialises, lists the tools, calls
several of them and pings. Results are held to the module's own decoders."""

import asyncio
import json
import sys

import numpy as np
import pytest

import velnor_decoder_v3 as vd

mcp = pytest.importorskip("mcp")
from mcp.client.stdio import stdio_client  # noqa: E402

if not hasattr(vd, "run_mcp_server"):
    pytest.skip("this build has no tool server", allow_module_level=True)

TOOLS = {"decode_syndrome", "batch_decode", "decode_hyperedge", "decode_syndrome_blossom", "batch_decode_blossom",
         "decode_syndrome_cascade", "benchmark_decoder", "run_ler_benchmark", "get_decoder_info",
         "get_backend_health", "clear_decoder_cache", "get_server_env", "recommend_decoder"}

SERVE = ["-c", "import velnor_decoder_v3 as v; v.run_mcp_server()"]
REPETITION = [[i, i + 1] for i in range(8)]  # 9 qubits, 8 checks
# A small hypergraph code: every qubit in three checks.
HYPER = [[0, 1, 2, 3], [2, 3, 4, 5], [4, 5, 0, 1], [0, 2, 4], [1, 3, 5]]


def text_of(result):
    assert not result.is_error, result
    (content,) = result.content
    assert content.type == "text"
    return json.loads(content.text)


async def session_run():
    params = mcp.StdioServerParameters(command=sys.executable, args=SERVE)
    out = {}
    async with stdio_client(params) as (read, write):
        async with mcp.ClientSession(read, write) as s:
            init = await s.initialize()
            out["init"] = (init.protocol_version, init.server_info.name, init.server_info.version)
            out["tools"] = {t.name: t for t in (await s.list_tools()).tools}
            syndrome = [0, 0, 1, 0, 0, 1, 0, 0]
            out["single"] = text_of(await s.call_tool("decode_syndrome", {
                "check_to_qubits": REPETITION, "syndrome": syndrome, "decoder_type": "unionfind"}))
            rows = np.random.default_rng(5).integers(0, 2, size=(6, 8), dtype=np.uint8)
            out["rows"] = rows
            out["batch"] = text_of(await s.call_tool("batch_decode", {
                "check_to_qubits": REPETITION, "syndromes_flat": rows.ravel().tolist(), "batch_size": 6}))
            out["hyper"] = text_of(await s.call_tool("decode_hyperedge", {
                "check_to_qubits": HYPER, "syndrome": [1, 1, 0, 0, 0]}))
            out["recommend"] = text_of(await s.call_tool("recommend_decoder", {"distance": 7}))
            out["health"] = text_of(await s.call_tool("get_backend_health", {}))
            try:
                await s.call_tool("decode_syndrome", {"check_to_qubits": REPETITION, "syndrome": [2] * 8})
                out["bad"] = None
            except mcp.MCPError as e:
                out["bad"] = str(e)
            out["ping"] = await s.send_ping()
    return out


@pytest.fixture(scope="module")
def session():
    return asyncio.run(asyncio.wait_for(session_run(), timeout=120))


def parity(checks, n, correction):
    h = np.zeros((len(checks), n), dtype=np.int64)
    for c, row in enumerate(checks):
        h[c, row] = 1
    return h @ np.asarray(correction, dtype=np.int64) % 2


def test_handshake_and_tool_list(session):
    assert session["init"] == ("2024-11-05", "velnor-decoder-v3", "1.0.0")
    assert set(session["tools"]) == TOOLS
    for tool in session["tools"].values():
        assert tool.input_schema["type"] == "object"


def test_decodes_match_the_module(session):
    single = session["single"]
    want = vd.UnionFindDecoder(REPETITION).decode(np.array([0, 0, 1, 0, 0, 1, 0, 0], np.uint8))
    assert single["correction"] == want.tolist()
    assert single["faithful"] is True and single["decoder_used"] == "UnionFind"

    batch = session["batch"]
    want = vd.BlossomDecoder(REPETITION, None, None).batch_decode(session["rows"])
    assert batch["corrections_flat"] == want.ravel().tolist()
    assert batch["faithful"] is True and batch["batch_size"] == 6

    hyper = session["hyper"]
    assert hyper["decoder_used"] == "BPOSD" and hyper["faithful"] is True
    assert parity(HYPER, 6, hyper["correction"]).tolist() == [1, 1, 0, 0, 0]


def test_advice_health_errors_and_ping(session):
    assert session["recommend"]["recommended_decoder"] == "SparseBlossom"
    health = session["health"]
    assert [t["tier"] for t in health["tiers"]] == list(range(1, 8))
    assert health["active_tier"] == (1 if vd.cuda_is_available() else 6)
    # A refused call reaches the client as an error, with the server's text.
    assert "Invalid params: syndrome must be binary (0/1) — decode_syndrome: found value 2" in session["bad"]
    assert session["ping"] is not None


async def newer_client_run():
    params = mcp.StdioServerParameters(command=sys.executable, args=SERVE)
    async with stdio_client(params) as (read, write):
        async with mcp.ClientSession(read, write) as session:
            init = await session.initialize()
            assert init.protocol_version == "2024-11-05"
            assert init.server_info.name == "velnor-decoder-v3" and init.server_info.version == "1.0.0"
            await session.send_ping()

            tools = (await session.list_tools()).tools
            assert len(tools) == 13 and tools[0].name == "decode_syndrome"

            res = await session.call_tool("decode_syndrome", {"check_to_qubits": [[0, 1], [1, 2]], "syndrome": [1, 0]})
            assert not res.is_error
            out = json.loads(res.content[0].text)
            assert out["correction"] == [1, 0, 0] and out["faithful"] is True

            # Many calls in flight at once: each one ends, answered or refused as busy. A busy
            # reply that did not carry its request's id would leave its call waiting for ever.
            calls = [session.call_tool("recommend_decoder", {"distance": d}) for d in range(40)]
            results = await asyncio.gather(*calls, return_exceptions=True)
            for d, r in enumerate(results):
                if isinstance(r, mcp.MCPError):
                    assert str(r) == "Server is busy; request queue is full"
                else:
                    assert json.loads(r.content[0].text)["distance"] == d

            with pytest.raises(mcp.MCPError, match="Unknown tool: nope"):
                await session.call_tool("nope", {})
            with pytest.raises(mcp.MCPError, match="found value 3"):
                await session.call_tool("decode_syndrome", {"check_to_qubits": [[0, 1], [1, 2]], "syndrome": [3, 0]})


def test_official_client_session_end_to_end():
    # The SDK offers its newer protocol revision and validates the tool schemas it lists.
    asyncio.run(asyncio.wait_for(newer_client_run(), 60))
