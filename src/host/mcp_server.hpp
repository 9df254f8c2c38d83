// The JSON-RPC tool server: one request per line in, one response per line out. A reader
// thread admits lines into a bounded queue (refusing at once when it is full), W workers turn
// lines into responses, and a single writer owns the output, so response lines never
// interleave. The tools themselves are in mcp_server_tools.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velnor::mcp {

/// Longest request line taken, newline excluded.
inline constexpr std::size_t kMaxLineBytes = 10485760;

/// Replies waiting for a slow reader, in lines and in bytes, beyond which the server stops
/// producing and reading until the client reads again.
inline constexpr std::size_t kMaxPendingReplies = 4096;
inline constexpr std::size_t kMaxPendingReplyBytes = std::size_t{32} << 20;

/// Worker threads (and queue capacity): the processors available to this process, 4 when
/// that cannot be told.
std::size_t worker_count();

/// The response line (without its newline) to one request line, or nothing for a
/// notification. Never throws.
std::optional<std::string> handle_line(std::string_view line);

/// The reply to a request the server is too busy to take: carries the request's id when the
/// line is a JSON object with a readable id, null otherwise; nothing for a notification.
std::optional<std::string> busy_response(std::string_view line);

/// The reply to a line longer than kMaxLineBytes.
std::string oversized_response();

/// Serves requests read from `in_fd` until it ends (or `out_fd` is closed by the reader on
/// the other side), answering every request taken before returning. `interrupted`, when given,
/// is called every 100 ms on the calling thread; once it returns true the server reads no more
/// and returns as at end of input. SIGPIPE is ignored while serving and restored afterwards.
/// Throws std::system_error when a thread cannot start.
void serve(int in_fd, int out_fd, std::function<bool()> interrupted = nullptr);

}  // namespace velnor::mcp
