// libFuzzer target: any bytes as one request line. The handler must not crash, whatever it
// answers must be one JSON-RPC response (an object whose members are jsonrpc "2.0", id, then
// result or error), and a request with an id gets exactly that reply, carrying its id.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "host/mcp_server.hpp"

namespace {

using json = nlohmann::ordered_json;

/// Levels of arrays and objects in `j`, the outermost counting 1.
std::size_t nesting(const json& j) {
    if (!j.is_structured()) return 0;
    std::size_t inner = 0;
    for (const auto& v : j) inner = std::max(inner, nesting(v));
    return inner + 1;
}

// No request needs more than a handful of levels; the handler may refuse a line nested deeper
// than this as unparsable, in which case it cannot know the id.
constexpr std::size_t kDeepestReadable = 128;

struct Expected {
    json id;
    bool may_be_unreadable;
};

/// What the reply to `line` must carry: nothing unless the line is a request with an id (an
/// object with a string method, outside the notifications, and an id member). An id that is
/// not a number, string or null cannot be echoed and comes back null.
std::optional<Expected> expected_reply(std::string_view line) {
    json request;
    try {
        request = json::parse(line);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (!request.is_object() || !request.contains("id")) return std::nullopt;
    const auto method = request.find("method");
    if (method == request.end() || !method->is_string() ||
        method->get_ref<const std::string&>().starts_with("notifications/"))
        return std::nullopt;
    const json& id = request.at("id");
    const bool readable = id.is_number() || id.is_string() || id.is_null();
    return Expected{readable ? id : json(nullptr), nesting(request) > kDeepestReadable};
}

/// Levels of nesting of `line`, 0 when it is not JSON.
std::size_t depth_of(std::string_view line) {
    try {
        return nesting(json::parse(line));
    } catch (const json::exception&) {
        return 0;
    }
}

/// The busy refusal reads the line without building it, and must agree with the handler: no
/// reply exactly for what the handler does not answer, and the same id whenever the handler
/// could read one. Only lines too deep for the handler to build may differ.
void check_busy_agrees(std::string_view line, const std::optional<std::string>& reply) {
    const auto busy = velnor::mcp::busy_response(line);
    if (depth_of(line) > kDeepestReadable) return;
    if (busy.has_value() != reply.has_value()) std::abort();
    if (!busy) return;
    const json b = json::parse(*busy);
    const json r = json::parse(*reply);
    if (b["error"]["code"] != -32603 || b["error"]["message"] != "Server is busy; request queue is full") std::abort();
    if (!r["id"].is_null() && b["id"] != r["id"]) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const std::optional<Expected> expected = expected_reply(line);
    const auto reply = velnor::mcp::handle_line(line);
    check_busy_agrees(line, reply);
    if (!reply) {
        if (expected) std::abort();  // a request with an id went unanswered
        return 0;
    }
    if (reply->find('\n') != std::string::npos) std::abort();  // one line per response
    const auto r = json::parse(*reply);
    if (!r.is_object() || r.size() != 3) std::abort();
    auto it = r.begin();
    if (it.key() != "jsonrpc" || *it != "2.0") std::abort();
    if ((++it).key() != "id") std::abort();
    // Parsed values compare equal whether the id went back as the parsed number or as its
    // own text (an integer beyond 64 bits parses to the same double on both sides).
    const json id = *it;
    const auto& last = *++it;
    if (it.key() == "error") {
        if (!last["code"].is_number_integer() || !last["message"].is_string()) std::abort();
    } else if (it.key() != "result") {
        std::abort();
    }
    if (expected && id != expected->id) {
        const bool refused_unread = expected->may_be_unreadable && id.is_null() && it.key() == "error" &&
                                    last["code"] == -32700;
        if (!refused_unread) std::abort();
    }
    return 0;
}
