// libFuzzer target: any bytes as one request line. The handler must not crash, and whatever it
// answers must be one JSON-RPC response: an object whose members are jsonrpc "2.0", id, then
// result or error.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/mcp_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto reply = velnor::mcp::handle_line(line);
    if (!reply) return 0;
    if (reply->find('\n') != std::string::npos) std::abort();  // one line per response
    const auto r = nlohmann::ordered_json::parse(*reply);
    if (!r.is_object() || r.size() != 3) std::abort();
    auto it = r.begin();
    if (it.key() != "jsonrpc" || *it != "2.0") std::abort();
    if ((++it).key() != "id") std::abort();
    const auto& last = *++it;
    if (it.key() == "error") {
        if (!last["code"].is_number_integer() || !last["message"].is_string()) std::abort();
    } else if (it.key() != "result") {
        std::abort();
    }
    return 0;
}
