#include "host/mcp_server.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/mcp_server_test_hooks.hpp"
#include "host/mcp_server_tools.hpp"

namespace velnor::mcp {
namespace {

using json = nlohmann::json;

json reply(std::string_view line) {
    const auto r = handle_line(line);
    EXPECT_TRUE(r.has_value()) << line;
    return r ? json::parse(*r) : json();
}

TEST(McpLineHandler, EnvelopeKeepsItsMemberOrderAndEchoesTheId) {
    const auto r = handle_line(R"({"jsonrpc":"2.0","id":"abc","method":"ping"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, R"({"jsonrpc":"2.0","id":"abc","result":{}})");
    const auto e = handle_line(R"({"jsonrpc":"2.0","id":7,"method":"nope"})");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: nope"}})");
}

TEST(McpLineHandler, NotificationsGetNoReply) {
    // The initialized notification sent with an id anyway is not answered, busy or not.
    EXPECT_FALSE(handle_line(R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})"));
    EXPECT_FALSE(busy_response(R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})"));
    EXPECT_FALSE(handle_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    EXPECT_FALSE(handle_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})"));
    // Any request without an id is a notification, whatever its method, and so is a busy one.
    EXPECT_FALSE(handle_line(R"({"jsonrpc":"2.0","method":"tools/list"})"));
    EXPECT_FALSE(handle_line(R"({"method":"nope"})"));
    EXPECT_FALSE(busy_response(R"({"jsonrpc":"2.0","method":"tools/list"})"));
}

TEST(McpLineHandler, MalformedLinesAreParseErrorsWithNullId) {
    for (const std::string& line : {std::string("not json"), std::string("{\"id\":1,"), std::string("\"\xff\xfe\""),
                                   std::string("[1,2,3]"), std::string("1e400"), std::string(""), std::string(" \r")}) {
        const json r = reply(line);
        EXPECT_EQ(r["error"]["code"], -32700) << line;
        EXPECT_TRUE(r["id"].is_null()) << line;
        EXPECT_EQ(r["error"]["message"].get<std::string>().rfind("Parse error: ", 0), 0u) << line;
    }
}

TEST(McpLineHandler, DeepNestingIsRefusedWithoutBuildingIt) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const auto call_with = [](const std::string& checks) {
        return R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"decode_syndrome","arguments":{"check_to_qubits":)" +
               checks + "}}}";
    };
    // check_to_qubits sits at the fourth level: 125 more still parse and reach the tool's checks.
    const json shallow = reply(call_with(nested(125)));
    EXPECT_EQ(shallow["id"], 3);
    EXPECT_EQ(shallow["error"]["message"], "decode_syndrome: missing check_to_qubits");
    for (const std::string& line : {call_with(nested(126)), nested(200000), std::string(5000000, '[')}) {
        const json r = reply(line);
        EXPECT_TRUE(r["id"].is_null());
        EXPECT_EQ(r["error"], json::parse(R"({"code":-32700,"message":"Parse error: nesting deeper than 128 levels"})"));
    }
    // Refusing a request as busy builds nothing, so its depth does not matter: the id is read.
    EXPECT_EQ(json::parse(*busy_response(call_with(nested(200000))))["id"], 3);
    EXPECT_TRUE(json::parse(*busy_response(std::string(5000000, '[')))["id"].is_null());
}

TEST(McpLineHandler, IdsGoBackAsTheClientWroteThem) {
    // Integers beyond 64 bits parse as floats: only the request's own text gives them back.
    for (const std::string id : {"123456789012345678901234567890", "-123456789012345678901234567890", "18446744073709551615",
                                 "-9223372036854775808", "1.50", "1E+5", "0", "null", R"("x\"y")"}) {
        const std::string line = R"({"jsonrpc":"2.0","method":"ping","id":)" + id + "}";
        EXPECT_EQ(handle_line(line), R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
        EXPECT_EQ(busy_response(line),
                  R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32603,"message":"Server is busy; request queue is full"}})");
    }
    // The last of repeated ids counts, as in the parsed request; ids nested deeper are not it.
    EXPECT_EQ(json::parse(*handle_line(R"({"id":1,"method":"ping","id":2,"params":{"id":3}})"))["id"], 2);
    // A string id is written by its value (escapes normalised), booleans and containers are no id.
    EXPECT_EQ(json::parse(*handle_line(R"({"id":"\u00e9","method":"ping"})"))["id"], "\u00e9");
    for (const char* line : {R"({"id":true,"method":"ping"})", R"({"id":{"a":1},"method":"ping"})"})
        EXPECT_TRUE(json::parse(*handle_line(line))["id"].is_null()) << line;
}

TEST(McpLineHandler, ToolErrorsMapToTheirCodes) {
    const json unknown = reply(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"frobnicate"}})");
    EXPECT_EQ(unknown["error"]["code"], -32601);
    EXPECT_EQ(unknown["error"]["message"], "Unknown tool: frobnicate");
    const json bad = reply(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"decode_syndrome","arguments":{}}})");
    EXPECT_EQ(bad["error"]["code"], -32602);
    EXPECT_EQ(bad["error"]["message"], "decode_syndrome: missing check_to_qubits");
}

TEST(McpLineHandler, BusyReplyCarriesTheIdWhenReadable) {
    const auto busy = [](std::string_view line) {
        const auto r = busy_response(line);
        EXPECT_TRUE(r.has_value()) << line;
        return r ? json::parse(*r) : json();
    };
    EXPECT_EQ(busy(R"({"id":42,"method":"ping"})")["id"], 42);
    EXPECT_EQ(busy(R"({"id":"x"})")["id"], "x");
    EXPECT_TRUE(busy("garbage")["id"].is_null());
    EXPECT_TRUE(busy(R"({"id":[1]})")["id"].is_null());
    EXPECT_EQ(busy("{}")["error"]["message"], "Server is busy; request queue is full");
    EXPECT_FALSE(busy_response(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
}

TEST(McpLineHandler, ToolOutputIsIndentedSortedText) {
    const json r = reply(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"recommend_decoder","arguments":{"distance":7}}})");
    const std::string text = r["result"]["content"][0]["text"];
    EXPECT_EQ(r["result"]["content"][0]["type"], "text");
    EXPECT_EQ(text,
              "{\n  \"code_family\": \"surface\",\n  \"distance\": 7,\n  \"priority\": \"accuracy\",\n  \"reason\": "
              "\"Graphlike code optimized for selected distance and priority\",\n  \"recommended_decoder\": "
              "\"SparseBlossom\"\n}");
}

TEST(McpTools, EntryCountIsCheckedBeforeTheEntries) {
    // Ten million and one entries cannot arrive through a 10 MiB line, so the check is driven
    // here directly; the bad entry at the end shows the count is refused before it is read.
    json args = json::object();
    json checks = json::array();
    checks.push_back(json(std::vector<int>(5000001, 0)));
    std::vector<json> second(5000000, json(0));
    second.back() = "x";
    checks.push_back(json(std::move(second)));
    args["check_to_qubits"] = std::move(checks);
    try {
        call_tool("decode_syndrome", args);
        FAIL() << "accepted";
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "decode_syndrome: too many edges (10000001 > 10000000)");
    }
}

TEST(McpTools, DecoderThatFailedWhileLockedIsRefusedUntilCleared) {
    const json args = json::parse(R"({"check_to_qubits":[[0,1],[1,2]],"syndrome":[1,0],"decoder_type":"blossom","distance":31})");
    call_tool("clear_decoder_cache", json::object());
    detail::fail_next_cached_decode_for_tests();
    EXPECT_THROW(
        {
            try {
                call_tool("decode_syndrome", args);
            } catch (const ToolError&) {
                FAIL() << "a failing decode is an internal error, not a refusal";
            }
        },
        std::runtime_error);
    // The decoder may have been left half-updated: it is not used again.
    try {
        call_tool("decode_syndrome", args);
        FAIL() << "accepted";
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "decoder cache entry lock poisoned: injected decode failure");
    }
    EXPECT_EQ(call_tool("clear_decoder_cache", json::object())["entries_cleared"], 1);
    const json out = call_tool("decode_syndrome", args);
    EXPECT_EQ(out["correction"], json::parse("[1,0,0]"));
    EXPECT_FALSE(out["cache_hit"].get<bool>());
}

// serve() over pipes: requests taken before the input ends are all answered, and a reader that
// goes away ends the server through EPIPE instead of a signal (this binary keeps the default
// SIGPIPE disposition, which would kill it).
struct Pipe {
    int fd[2];
    Pipe() { EXPECT_EQ(::pipe(fd), 0); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void close_end(int i) {
        ::close(fd[i]);
        fd[i] = -1;
    }
};

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

TEST(McpServe, AnswersEveryTakenRequestBeforeReturning) {
    Pipe in, out;
    std::string requests;
    const std::size_t n = worker_count();  // within the queue's capacity: none is refused
    for (std::size_t i = 0; i < n; ++i)
        requests += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})" "\n";
    requests += R"({"jsonrpc":"2.0","method":"notifications/initialized"})";  // last line, no newline
    ASSERT_EQ(::write(in.fd[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
    in.close_end(1);
    std::thread server([&] { serve(in.fd[0], out.fd[1]); });
    server.join();
    out.close_end(1);
    const std::string text = read_all(out.fd[0]);
    std::vector<int> seen(n, 0);
    std::size_t lines = 0;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t nl = text.find('\n', start);
        ASSERT_NE(nl, std::string::npos);
        const json r = json::parse(text.substr(start, nl - start));
        ++seen.at(r["id"].get<std::size_t>());
        ++lines;
        start = nl + 1;
    }
    EXPECT_EQ(lines, n);
    for (int s : seen) EXPECT_EQ(s, 1);
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);  // restored
}

/// serve() on its own thread. A server that does not return by the deadline ends the test
/// binary with a message: the thread cannot be left behind, nor waited for.
struct ServeThread {
    std::promise<void> returned;
    std::shared_future<void> done = returned.get_future().share();
    std::thread thread;
    ServeThread(int in_fd, int out_fd, std::function<bool()> interrupted = nullptr)
        : thread([this, in_fd, out_fd, interrupted] {
              try {
                  serve(in_fd, out_fd, interrupted);
                  returned.set_value();
              } catch (...) {
                  returned.set_exception(std::current_exception());
              }
          }) {}
    ~ServeThread() {
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            std::fprintf(stderr, "serve() did not return within 60 s\n");
            std::abort();
        }
        thread.join();
    }
};

/// Bytes written to the pipe and not yet read from it.
int unread(int fd) {
    int n = -1;
    EXPECT_EQ(::ioctl(fd, FIONREAD, &n), 0);
    return n;
}

TEST(McpServe, ClosedOutputEndsTheServer) {
    Pipe in, out;
    out.close_end(0);  // nobody will read a reply
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
    ASSERT_EQ(::write(in.fd[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    {
        // The input stays open: only the failed write can end the server.
        ServeThread server(in.fd[0], out.fd[1]);
        server.done.get();  // returned, not thrown
    }
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(McpServe, InterruptStopsReadingAndAnswersWhatWasTaken) {
    Pipe in, out;
    const std::string ping = R"({"jsonrpc":"2.0","id":8,"method":"ping"})" "\n";
    ASSERT_EQ(::write(in.fd[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    // The input stays open; the hook says stop once the ping has been read, and never again.
    std::atomic<int> interruptions{0};
    {
        ServeThread server(in.fd[0], out.fd[1], [&] {
            if (interruptions > 0 || unread(in.fd[0]) != 0) return false;
            ++interruptions;
            return true;
        });
        server.done.get();
    }
    EXPECT_EQ(interruptions.load(), 1);
    out.close_end(1);
    EXPECT_EQ(read_all(out.fd[0]), R"({"jsonrpc":"2.0","id":8,"result":{}})" "\n");
}

TEST(McpServe, SecondInterruptGivesUpOnAClientThatDoesNotRead) {
    Pipe in, out;
    // A reply of ten thousand corrections (about 100 KB of text) is more than the output pipe
    // holds: the writer blocks in the middle of it, and nobody reads.
    const std::string requests =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"batch_decode","arguments":)"
        R"({"check_to_qubits":[[0,1]],"n_qubits":10000,"syndromes_flat":[1],"batch_size":1}}})" "\n";
    ASSERT_EQ(::write(in.fd[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
    std::atomic<int> interruptions{0};
    {
        ServeThread server(in.fd[0], out.fd[1], [&] {
            if (unread(in.fd[0]) != 0) return false;
            ++interruptions;
            return true;
        });
        server.done.get();
    }
    EXPECT_GE(interruptions.load(), 2);
    const int written = unread(out.fd[0]);
    EXPECT_GT(written, 0);
    EXPECT_LT(written, 100000);
}

}  // namespace
}  // namespace velnor::mcp
