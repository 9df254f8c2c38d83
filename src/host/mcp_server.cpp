// Transport of the tool server. Threads: one reader (admission control), W workers, one
// writer (the only thing that writes the output descriptor) and the prewarm thread.
#include "host/mcp_server.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <climits>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "host/mcp_server_tools.hpp"

namespace velnor::mcp {

namespace {

using json = nlohmann::json;

// Response strings may quote request text (a method name, the parser's view of a bad line):
// bytes that are not UTF-8 are replaced rather than failing the reply.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

/// A response's id as JSON text: the request's own text of it, so that an integer too large for
/// 64 bits goes back exactly as it came rather than as the float the parser made of it.
constexpr std::string_view kNullId = "null";

std::string envelope(std::string_view id, std::string_view member, const std::string& body) {
    std::string out = R"({"jsonrpc":"2.0","id":)";
    out += id;
    out += ",\"";
    out += member;
    out += "\":";
    out += body;
    out += '}';
    return out;
}

std::string result_response(std::string_view id, const json& result) { return envelope(id, "result", compact(result)); }

std::string error_response(std::string_view id, int code, const std::string& message) {
    json e = json::object();
    e["code"] = code;
    e["message"] = message;
    return envelope(id, "error", compact(e));
}

/// No request needs more than a handful of levels; a parse that went deeper would only spend
/// memory (a DOM node per level) on a line that is refused anyway. The busy path builds nothing
/// and so needs no limit.
constexpr std::size_t kMaxNesting = 128;

class NestingTooDeep : public std::runtime_error {
public:
    NestingTooDeep() : std::runtime_error(fmt::format("nesting deeper than {} levels", kMaxNesting)) {}
};

/// Reads, while the line is parsed, what the envelope needs to know about the top-level
/// object: whether it is one, its id (as text, when it is one JSON-RPC allows: number, string
/// or null), whether it has an id at all and whether `method` is a string. Builds nothing.
class RequestHead {
public:
    bool is_object() const { return object_; }
    bool has_id() const { return id_present_; }
    bool method_is_string() const { return method_string_; }
    /// A request the server never answers, not even to refuse it: no id, or the one
    /// notification clients send with one anyway.
    bool is_notification() const {
        return object_ && method_string_ && (!id_present_ || method_is_initialized_);
    }
    /// The id's JSON text, "null" when it is absent or not a number, string or null.
    std::string_view id() const { return id_ ? std::string_view(*id_) : kNullId; }

    bool null() { return value([] { return std::optional<std::string>(kNullId); }); }
    bool boolean(bool) { return value([] { return std::optional<std::string>(); }); }
    bool number_integer(json::number_integer_t v) { return value([v] { return std::optional(std::to_string(v)); }); }
    bool number_unsigned(json::number_unsigned_t v) { return value([v] { return std::optional(std::to_string(v)); }); }
    bool number_float(json::number_float_t, const json::string_t& text) {
        return value([&text] { return std::optional(client_spelling(text)); });
    }
    bool string(json::string_t& v) {
        if (depth_ == 1 && at_method_) method_is_initialized_ = v == "notifications/initialized";
        return value([&v] { return std::optional(compact(json(v))); }, true);
    }
    bool binary(json::binary_t&) { return value([] { return std::optional<std::string>(); }); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
        if (depth_ == 1) {
            at_id_ = k == "id";
            at_method_ = k == "method";
        }
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

protected:
    std::size_t depth() const { return depth_; }

private:
    /// The parser hands over a float's text with the C locale's decimal point in place of the
    /// client's '.', so that strtod reads it; the reply must carry the client's spelling.
    static std::string client_spelling(std::string text) {
        const char point = *std::localeconv()->decimal_point;
        if (point != '.' && point != '\0') std::replace(text.begin(), text.end(), point, '.');
        return text;
    }

    /// `text` makes the value's id text; it runs only for the id itself.
    template <class Text>
    bool value(Text&& text, bool is_string = false) {
        if (depth_ == 1) take(text, is_string);
        return true;
    }
    bool open(bool is_object) {
        if (depth_ == 0) object_ = is_object;
        if (depth_ == 1) take([] { return std::optional<std::string>(); }, false);  // no valid id
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    /// A member value of the top-level object; a repeated key counts as its last value, as in
    /// the parsed object.
    template <class Text>
    void take(const Text& text, bool is_string) {
        if (at_id_) {
            id_present_ = true;
            id_ = text();
        } else if (at_method_) {
            method_string_ = is_string;
        }
    }

    std::size_t depth_ = 0;
    bool object_ = false;
    bool at_id_ = false;
    bool at_method_ = false;
    bool id_present_ = false;
    bool method_string_ = false;
    bool method_is_initialized_ = false;
    std::optional<std::string> id_;
};

/// RequestHead that also builds the parsed request, by the parser's own DOM builder, and
/// refuses nesting deeper than kMaxNesting before building it.
class RequestReader : public RequestHead {
public:
    explicit RequestReader(json& out) : dom_(out, true) {}

    bool null() { return RequestHead::null() && dom_.null(); }
    bool boolean(bool v) { return RequestHead::boolean(v) && dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return RequestHead::number_integer(v) && dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) {
        return RequestHead::number_unsigned(v) && dom_.number_unsigned(v);
    }
    bool number_float(json::number_float_t v, const json::string_t& text) {
        return RequestHead::number_float(v, text) && dom_.number_float(v, text);
    }
    bool string(json::string_t& v) { return RequestHead::string(v) && dom_.string(v); }
    bool binary(json::binary_t& v) { return RequestHead::binary(v) && dom_.binary(v); }
    bool start_object(std::size_t n) { return RequestHead::start_object(n) && shallow() && dom_.start_object(n); }
    bool start_array(std::size_t n) { return RequestHead::start_array(n) && shallow() && dom_.start_array(n); }
    bool end_object() { return RequestHead::end_object() && dom_.end_object(); }
    bool end_array() { return RequestHead::end_array() && dom_.end_array(); }
    bool key(json::string_t& k) { return RequestHead::key(k) && dom_.key(k); }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
        return dom_.parse_error(position, token, e);  // throws the parser's own error
    }

private:
    bool shallow() const {
        if (depth() > kMaxNesting) throw NestingTooDeep();
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
};

json initialize_result() {
    return json{{"protocolVersion", "2024-11-05"},
                {"capabilities", {{"tools", json::object()}}},
                {"serverInfo", {{"name", "velnor-decoder-v3"}, {"version", "1.0.0"}}}};
}

std::string tools_call(std::string_view id, const json& params) {
    static const json kEmpty = json::object();
    const json* name = nullptr;
    const json* arguments = &kEmpty;
    if (params.is_object()) {
        if (const auto it = params.find("name"); it != params.end() && it->is_string()) name = &*it;
        if (const auto it = params.find("arguments"); it != params.end()) arguments = &*it;
    }
    if (name == nullptr) return error_response(id, -32602, "Invalid params: missing tool name");
    json output;
    try {
        output = call_tool(name->get_ref<const std::string&>(), *arguments);
    } catch (const ToolError& e) {
        const std::string message = e.what();
        return error_response(id, message.rfind("Unknown tool", 0) == 0 ? -32601 : -32602, message);
    } catch (const std::exception& e) {
        return error_response(id, -32603, fmt::format("Internal error: {}", e.what()));
    } catch (...) {
        return error_response(id, -32603, "Internal error: unknown exception");
    }
    std::string text;
    try {
        text = output.dump(2);
    } catch (const std::exception& e) {
        return error_response(id, -32603, fmt::format("Failed to serialize result: {}", e.what()));
    }
    json content = json::array();
    content.push_back(json{{"type", "text"}, {"text", std::move(text)}});
    return result_response(id, json{{"content", std::move(content)}});
}

std::optional<std::string> dispatch(std::string_view line) {
    json request;
    RequestReader reader(request);
    try {
        json::sax_parse(line, &reader);
    } catch (const std::exception& e) {
        return error_response(kNullId, -32700, fmt::format("Parse error: {}", e.what()));
    }
    if (!reader.is_object())
        return error_response(kNullId, -32700, "Parse error: a request must be a JSON object");
    const std::string_view id = reader.id();
    if (!reader.method_is_string()) return error_response(id, -32700, "Parse error: missing field `method`");
    const std::string& method = request["method"].get_ref<const std::string&>();
    // A notification (no id) is never answered: the client reads no reply to it. None of the
    // methods has an effect worth carrying out without one.
    if (reader.is_notification()) return std::nullopt;
    static const json kNoParams = json::object();
    const auto p = request.find("params");
    const json& params = p == request.end() ? kNoParams : *p;
    if (method == "initialize") return result_response(id, initialize_result());
    if (method == "ping") return result_response(id, json::object());
    if (method == "tools/list") return result_response(id, tool_list());
    if (method == "tools/call") return tools_call(id, params);
    return error_response(id, -32601, fmt::format("Method not found: {}", method));
}

// ---------------------------------------------------------------------------------------------
// Threads

/// Responses on their way to the writer. Bounded: when a client stops reading, the writer stops
/// writing, producers wait here, the reader stops reading, and the client's own pipe pushes back
/// instead of the server holding every reply in memory. Once the output is gone, replies are
/// dropped so that nobody waits on a dead client.
class Outbox {
public:
    /// A reply is taken while fewer than `max_lines` and `max_bytes` wait, so one reply larger
    /// than `max_bytes` still passes.
    Outbox(std::size_t max_lines, std::size_t max_bytes) : max_lines_(max_lines), max_bytes_(max_bytes) {}

    void push(std::string line) {
        std::unique_lock lock(m_);
        room_.wait(lock, [&] { return (lines_.size() < max_lines_ && bytes_ < max_bytes_) || dropping_; });
        if (dropping_) return;
        bytes_ += line.size();
        lines_.push_back(std::move(line));
        lock.unlock();
        ready_.notify_one();
    }
    void close() {
        {
            std::lock_guard lock(m_);
            closed_ = true;
        }
        ready_.notify_one();
    }
    /// The output is gone: forget what waits and take no more.
    void drop_all() {
        {
            std::lock_guard lock(m_);
            dropping_ = true;
            lines_.clear();
            bytes_ = 0;
        }
        room_.notify_all();
    }
    /// The next line, or nothing once closed and drained.
    std::optional<std::string> pop() {
        std::unique_lock lock(m_);
        ready_.wait(lock, [&] { return closed_ || !lines_.empty(); });
        if (lines_.empty()) return std::nullopt;
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        bytes_ -= line.size();
        lock.unlock();
        room_.notify_all();
        return line;
    }

private:
    std::mutex m_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
    const std::size_t max_lines_;
    const std::size_t max_bytes_;
    bool closed_ = false;
    bool dropping_ = false;
};

/// Admitted request lines. Shutdown is an empty slot, out of band, so no request line can
/// stop a worker.
class JobQueue {
public:
    explicit JobQueue(std::size_t capacity) : capacity_(capacity) {}
    /// False when `capacity` lines already wait.
    bool try_push(std::string&& line) {
        {
            std::lock_guard lock(m_);
            if (jobs_.size() >= capacity_) return false;
            jobs_.emplace_back(std::move(line));
        }
        cv_.notify_one();
        return true;
    }
    void push_shutdown() {
        {
            std::lock_guard lock(m_);
            jobs_.emplace_back(std::nullopt);
        }
        cv_.notify_one();
    }
    std::optional<std::string> pop() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        std::optional<std::string> job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::optional<std::string>> jobs_;
    std::size_t capacity_;
};

/// Writes all of `data`; false once the output is gone (closed pipe or any other hard error) or
/// `abandon` becomes readable. Waits for room before each write, and writes at most PIPE_BUF
/// bytes at a time, which a pipe with room takes at once: a blocked write could not be called
/// off.
bool write_all(int fd, const char* data, std::size_t size, int abandon) {
    while (size > 0) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {abandon, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (p[1].revents != 0) return false;
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        if (!(p[0].revents & POLLOUT)) continue;
        const ssize_t n = ::write(fd, data, std::min<std::size_t>(size, PIPE_BUF));
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return false;
    }
    return true;
}

class Server {
public:
    Server(int in_fd, int out_fd, std::function<bool()> interrupted)
        : in_fd_(in_fd), out_fd_(out_fd), interrupted_(std::move(interrupted)), workers_(worker_count()),
          queue_(workers_) {
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        if (::pipe2(abandon_, O_CLOEXEC) != 0) {
            const int e = errno;
            ::close(wake_[0]);
            ::close(wake_[1]);
            throw std::system_error(e, std::generic_category(), "pipe2");
        }
    }
    ~Server() {
        for (int fd : {wake_[0], wake_[1], abandon_[0], abandon_[1]}) ::close(fd);
    }

    void run() {
        std::thread reader;
        try {
            start_prewarm();
            writer_ = std::thread([this] { write_loop(); });
            for (std::size_t i = 0; i < workers_; ++i) pool_.emplace_back([this] { work_loop(); });
            reader = std::thread([this] {
                read_loop();
                set(reader_done_);
            });
        } catch (...) {
            // A thread that could not start: stop the ones that did before reporting it (a
            // joinable thread left behind would end the process).
            stop();
            throw;
        }
        // The reader ends at end of input; then the queued requests are answered and the
        // threads stopped, on a thread of their own so that this one can keep asking whether
        // it was interrupted.
        std::thread finisher;
        try {
            finisher = std::thread([this, &reader] {
                join(reader);
                stop();
                set(finished_);
            });
        } catch (const std::system_error&) {
            join(reader);
            stop();
            return;
        }
        supervise();
        join(finisher);
    }

private:
    /// Waits for the finisher. The first interruption while input is still read stops the
    /// reading (what was taken is still answered); any later one gives up on replies the
    /// client has not read, so that a client that stopped reading cannot hold the server.
    void supervise() {
        std::unique_lock lock(state_m_);
        if (!interrupted_) {
            state_cv_.wait(lock, [&] { return finished_; });
            return;
        }
        bool reading_stopped = false;
        while (!state_cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished_; })) {
            lock.unlock();
            bool stop_now = true;  // a hook that throws counts as an interruption
            try {
                stop_now = interrupted_();
            } catch (...) {
            }
            lock.lock();
            if (!stop_now) continue;
            if (!reading_stopped && !reader_done_) {
                reading_stopped = true;
                signal(wake_[1]);
            } else {
                signal(abandon_[1]);
                outbox_.drop_all();
            }
        }
    }

    void set(bool& flag) {
        {
            std::lock_guard lock(state_m_);
            flag = true;
        }
        state_cv_.notify_all();
    }

    static void signal(int fd) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
    }

    /// Ends the workers, then the writer once it has written everything, then the prewarm.
    void stop() {
        for (std::size_t i = 0; i < pool_.size(); ++i) queue_.push_shutdown();
        for (std::thread& t : pool_) join(t);
        outbox_.close();
        join(writer_);
        join(prewarm_);
    }

    static void join(std::thread& t) {
        if (!t.joinable()) return;
        try {
            t.join();
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "failed to join thread: %s\n", e.what());
        }
    }

    /// The first requests go faster once the common decoders have run once; wait a little for
    /// that, never long.
    void start_prewarm() {
        auto state = std::make_shared<PrewarmSignal>();
        prewarm_ = std::thread([state] {
            prewarm();
            {
                std::lock_guard lock(state->m);
                state->done = true;
            }
            state->cv.notify_all();
        });
        std::unique_lock lock(state->m);
        state->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state->done; });
    }

    void read_loop() {
        std::vector<char> buf(1 << 16);
        std::string line;
        bool oversized = false;
        pollfd fds[2] = {{in_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            fds[0].revents = fds[1].revents = 0;
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents != 0) return;  // the output is gone, or the server was interrupted
            const ssize_t n = ::read(in_fd_, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                break;
            }
            if (n == 0) break;
            std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
            while (!chunk.empty()) {
                const std::size_t nl = chunk.find('\n');
                const std::string_view part = chunk.substr(0, nl);
                if (!oversized) {
                    if (line.size() + part.size() > kMaxLineBytes) {
                        // Keep reading to the newline without holding the line.
                        oversized = true;
                        std::string().swap(line);
                    } else {
                        line.append(part);
                    }
                }
                if (nl == std::string_view::npos) break;
                finish_line(line, oversized);
                chunk.remove_prefix(nl + 1);
            }
        }
        if (!line.empty() || oversized) finish_line(line, oversized);
    }

    void finish_line(std::string& line, bool& oversized) {
        if (oversized) {
            outbox_.push(oversized_response());
        } else {
            std::string taken = std::move(line);
            if (!queue_.try_push(std::move(taken)))
                if (std::optional<std::string> busy = busy_response(taken)) outbox_.push(std::move(*busy));
        }
        line.clear();
        oversized = false;
    }

    void work_loop() {
        while (std::optional<std::string> job = queue_.pop()) {
            if (std::optional<std::string> response = handle_line(*job)) outbox_.push(std::move(*response));
        }
    }

    void write_loop() {
        while (std::optional<std::string> line = outbox_.pop()) {
            line->push_back('\n');
            if (!write_all(out_fd_, line->data(), line->size(), abandon_[0])) {
                outbox_.drop_all();  // so that no producer ever waits on a dead client
                signal(wake_[1]);
            }
        }
    }

    struct PrewarmSignal {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };

    int in_fd_;
    int out_fd_;
    std::function<bool()> interrupted_;
    int wake_[2] = {-1, -1};     // stops the reader: the output is gone, or an interruption
    int abandon_[2] = {-1, -1};  // stops the writer: replies are no longer wanted
    std::mutex state_m_;
    std::condition_variable state_cv_;
    bool reader_done_ = false;
    bool finished_ = false;
    std::size_t workers_;
    JobQueue queue_;
    Outbox outbox_{kMaxPendingReplies, kMaxPendingReplyBytes};
    std::thread writer_;
    std::thread prewarm_;
    std::vector<std::thread> pool_;
};

/// Ignores SIGPIPE for its lifetime: a client that goes away must end the server through
/// EPIPE, not kill the host process.
class SigpipeIgnored {
public:
    SigpipeIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &saved_);
    }
    ~SigpipeIgnored() { ::sigaction(SIGPIPE, &saved_, nullptr); }

private:
    struct sigaction saved_ {};
};

}  // namespace

std::size_t worker_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    const unsigned hc = std::thread::hardware_concurrency();
    return hc > 0 ? hc : 4;
}

std::optional<std::string> handle_line(std::string_view line) {
    try {
        return dispatch(line);
    } catch (const std::exception& e) {
        try {
            return error_response(kNullId, -32603, fmt::format("Internal error: {}", e.what()));
        } catch (...) {
        }
    } catch (...) {
    }
    return std::string(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error"}})");
}

std::optional<std::string> busy_response(std::string_view line) {
    // Runs on the reader, which must keep up exactly when the server is overloaded: the line is
    // only scanned for its id, never built into a document.
    RequestHead head;
    bool parsed = false;
    try {
        parsed = json::sax_parse(line, &head);
    } catch (...) {
    }
    if (!parsed) return error_response(kNullId, -32603, "Server is busy; request queue is full");
    // A notification is never answered, not even to say that it was dropped.
    if (head.is_notification()) return std::nullopt;
    return error_response(head.id(), -32603, "Server is busy; request queue is full");
}

std::string oversized_response() {
    return error_response(kNullId, -32600, fmt::format("Request exceeds max_content_length ({} bytes)", kMaxLineBytes));
}

void serve(int in_fd, int out_fd, std::function<bool()> interrupted) {
    SigpipeIgnored guard;
    Server server(in_fd, out_fd, std::move(interrupted));
    server.run();
}

}  // namespace velnor::mcp
