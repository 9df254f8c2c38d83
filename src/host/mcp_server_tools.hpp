// The tools behind the JSON-RPC tool server: their descriptors, the argument checks, the
// decoder factory with its process-wide cache, time-budgeted decodes, and the start-up
// prewarm. Nothing here touches Python or the transport; mcp_server.cpp calls in.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velnor::mcp {

/// A tool's refusal. Its text goes to the client as the error message (code -32601 when it
/// starts with "Unknown tool", -32602 otherwise).
class ToolError : public std::runtime_error {
public:
    explicit ToolError(const std::string& m) : std::runtime_error(m) {}
};

/// {"tools": [...]} in the published order, every descriptor {name, description, inputSchema}.
nlohmann::json tool_list();

/// Runs the named tool on `arguments` (a non-object counts as an empty object). Throws
/// ToolError for every refusal the client is meant to read; anything else that escapes is an
/// internal failure.
nlohmann::json call_tool(std::string_view name, const nlohmann::json& arguments);

/// Builds and runs each warm-up decoder once on a three-qubit chain, records the latencies
/// and sets the prewarmed flag. Never throws.
void prewarm();

/// Number of cached decoders (for tests and diagnostics).
std::size_t decoder_cache_size();

/// Time-budgeted decode threads alive right now (running, or abandoned and still running).
std::size_t live_decode_threads();

/// At most this many time-budgeted decode threads run at once; a call that finds no free slot
/// within its budget fails with the time-budget text.
std::size_t decode_thread_cap();

}  // namespace velnor::mcp
