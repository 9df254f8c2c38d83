"""The tool server against the official MCP client SDK: the SDK's own session (initialize with
its newer protocol revision, the initialized notification, tool listing with schema
validation, calls and error replies) must work end to end over standard input and output."""

import asyncio
import json
import sys

import pytest

mcp = pytest.importorskip("mcp")
from mcp import ClientSession, StdioServerParameters  # noqa: E402
from mcp.client.stdio import stdio_client  # noqa: E402
from mcp.shared.exceptions import MCPError  # noqa: E402

SERVE = ["-c", "import velnor_decoder_v3 as v; v.run_mcp_server()"]


async def session_run():
    params = StdioServerParameters(command=sys.executable, args=SERVE)
    async with stdio_client(params) as (read, write):
        async with ClientSession(read, write) as session:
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
                if isinstance(r, MCPError):
                    assert str(r) == "Server is busy; request queue is full"
                else:
                    assert json.loads(r.content[0].text)["distance"] == d

            with pytest.raises(MCPError, match="Unknown tool: nope"):
                await session.call_tool("nope", {})
            with pytest.raises(MCPError, match="found value 3"):
                await session.call_tool("decode_syndrome", {"check_to_qubits": [[0, 1], [1, 2]], "syndrome": [3, 0]})


def test_official_client_session_end_to_end():
    asyncio.run(asyncio.wait_for(session_run(), 60))
