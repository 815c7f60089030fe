#include "mcp/session.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <string>

#include "mcp/transport.hpp"
#include "mcp/wire.hpp"
#include "runtime/pair.hpp"
#include "runtime/task_group.hpp"
#include "runtime/watch.hpp"
#include "util/json_reader.hpp"
#include "util/quoted.hpp"
#include "util/utf8.hpp"

namespace parlox::mcp {

namespace {

// Calls still running when the input ends get this long to answer.
constexpr std::chrono::seconds kDrainLimit{30};

enum class Phase { AwaitInitialize, AwaitInitialized, Serving };

std::string result_envelope(std::string_view id, std::string_view result) {
    std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
    out += id;
    out += ",\"result\":";
    out += result;
    out += '}';
    return out;
}

std::string error_envelope(std::string_view id, int code, std::string_view message) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) + ",\"error\":{\"code\":" + std::to_string(code) +
           ",\"message\":" + json_quoted(message) +
           "}}";
}

std::string envelope(std::string_view id, const RpcAnswer& a) {
    return a.code == 0 ? result_envelope(id, a.result) : error_envelope(id, a.code, a.message);
}

// One id for a request id however it is written, to match a cancellation.
std::string id_key(const json::Value& id) {
    switch (id.kind()) {
        case json::Kind::String: return "s" + id.as_string();
        case json::Kind::U64: return "n" + std::to_string(id.as_u64());
        case json::Kind::I64: return "n" + std::to_string(id.as_i64());
        case json::Kind::F64: return "f" + json::float_display(id.as_f64());
        default: return {};
    }
}

bool valid_id(const json::Value& id) { return id.is_string() || id.is_number(); }

struct Session {
    Session(std::shared_ptr<const McpServer> s, int in_fd, int out_fd, runtime::BlockingPool& p, const SessionLimits& l)
        : server(std::move(s)),
          pool(p),
          reader(in_fd, kMaxLineBytes, l.read_ahead),
          writer(out_fd, [this] { output_moved(); }, l.write_stall) {}

    // Nothing more is written once a write failed; the reading ends with it.
    void send(std::string_view message) { writer.send(message); }
    bool output_failed() const { return writer.error() != 0; }

    // Waits until `done` holds: asked again whenever the output moved or
    // failed and whenever a call ended.
    runtime::Task<void> until(std::function<bool()> done) {
        auto seen = changes.subscribe();
        while (!done()) {
            auto changed = seen.changed();
            co_await std::move(changed);
        }
    }

    std::shared_ptr<const McpServer> server;
    runtime::BlockingPool& pool;
    LineReader reader;
    runtime::Watch<int> changes{0};
    std::size_t calls_running = 0;
    // Calls running, by request id; a flag set when the client cancelled.
    std::map<std::string, std::shared_ptr<bool>> running;
    LineWriter writer;  // last: its thread calls back into the members above

private:
    // On the writer's thread.
    void output_moved() {
        if (writer.error() != 0) reader.stop();
        changes.send(0);
    }
};

// One running call, counted from its spawn to the end of its frame, however
// it ends (a call that never started included).
class CallSlot {
public:
    explicit CallSlot(std::shared_ptr<Session> s) : s_(std::move(s)) { ++s_->calls_running; }
    CallSlot(CallSlot&& o) noexcept : s_(std::move(o.s_)) {}
    CallSlot(const CallSlot&) = delete;
    CallSlot& operator=(const CallSlot&) = delete;
    CallSlot& operator=(CallSlot&&) = delete;
    ~CallSlot() {
        if (!s_) return;
        --s_->calls_running;
        s_->changes.send(0);
    }
    Session& session() const { return *s_; }

private:
    std::shared_ptr<Session> s_;
};

runtime::Task<void> run_call(CallSlot slot, json::Value message, std::string id, std::string key,
                             std::shared_ptr<bool> cancelled) {
    Session& s = slot.session();
    auto call = s.server->call_tool(message.find("params"), s.pool);
    const RpcAnswer answer = co_await std::move(call);
    if (auto it = s.running.find(key); it != s.running.end() && it->second == cancelled) s.running.erase(it);
    if (*cancelled) co_return;
    s.send(envelope(id, answer));
}

class Loop {
public:
    Loop(std::shared_ptr<Session> s, runtime::TaskGroup& calls) : s_(std::move(s)), calls_(calls) {}

    Phase phase() const { return phase_; }

    // Handles one line; an error when the handshake is refused.
    std::optional<Error> take(std::string line) {
        if (utf8::trim(line).empty()) return std::nullopt;
        auto parsed = json::parse(line);
        if (!parsed) {
            s_->send(error_envelope("null", rpc_code::kParseError, "Parse error: " + parsed.error().text()));
            return std::nullopt;
        }
        json::Value& m = *parsed;
        if (!m.is_object()) return invalid("null", "a message is a JSON object");
        const json::Value* id = m.find("id");
        const std::string id_text =
            id && valid_id(*id) ? line.substr(id->begin_offset(), id->end_offset() - id->begin_offset()) : "null";
        const json::Value* version = m.find("jsonrpc");
        if (!version || !version->is_string() || version->as_string() != "2.0") {
            return invalid(id_text, "\"jsonrpc\" must be \"2.0\"");
        }
        const json::Value* method = m.find("method");
        if (!method) {
            // The client's answer to a request of ours: this server sends none.
            if (id && (m.find("result") || m.find("error"))) return std::nullopt;
            return invalid(id_text, "a request has a \"method\"");
        }
        if (!method->is_string()) return invalid(id_text, "\"method\" must be a string");
        if (!id) {
            notification(method->as_string(), m.find("params"));
            return std::nullopt;
        }
        if (!valid_id(*id)) return invalid("null", "\"id\" must be a string or a number");
        std::string name = method->as_string();
        std::string key = id_key(*id);
        return request(name, std::move(m), id_text, std::move(key));
    }

private:
    std::optional<Error> invalid(std::string_view id, std::string_view why) {
        s_->send(error_envelope(id, rpc_code::kInvalidRequest, "Invalid Request: " + std::string(why)));
        return std::nullopt;
    }

    void notification(const std::string& method, const json::Value* params) {
        if (method == "notifications/initialized") {
            if (phase_ == Phase::AwaitInitialized) phase_ = Phase::Serving;
            return;
        }
        if (method == "notifications/cancelled" && params && params->is_object()) {
            const json::Value* id = params->find("requestId");
            if (!id || !valid_id(*id)) return;
            auto it = s_->running.find(id_key(*id));
            if (it == s_->running.end()) return;
            *it->second = true;
            s_->running.erase(it);
        }
        // Any other notification asks nothing of this server.
    }

    std::optional<Error> request(const std::string& method, json::Value message, const std::string& id_text,
                                 std::string key) {
        if (method == "ping") {
            s_->send(result_envelope(id_text, "{}"));
            return std::nullopt;
        }
        if (method == "initialize") {
            if (phase_ != Phase::AwaitInitialize) {
                s_->send(error_envelope(id_text, rpc_code::kInvalidRequest, "Invalid Request: the session is already initialized"));
                return std::nullopt;
            }
            const json::Value* params = message.find("params");
            const json::Value* asked = params && params->is_object() ? params->find("protocolVersion") : nullptr;
            s_->send(result_envelope(id_text, s_->server->initialize_result(asked && asked->is_string() ? asked->as_string() : "")));
            phase_ = Phase::AwaitInitialized;
            return std::nullopt;
        }
        if (phase_ == Phase::AwaitInitialize) {
            s_->send(error_envelope(id_text, rpc_code::kInvalidRequest,
                                    "Invalid Request: the session has not started; send \"initialize\" first"));
            return Error("the first request was " + quoted_form(method) + ", not \"initialize\"");
        }
        if (method == "tools/list") {
            s_->send(result_envelope(id_text, s_->server->tools_list_result()));
        } else if (method == "tools/call") {
            auto cancelled = std::make_shared<bool>(false);
            s_->running[key] = cancelled;
            calls_.spawn("tools/call", run_call(CallSlot(s_), std::move(message), id_text, key, cancelled));
        } else {
            s_->send(error_envelope(id_text, rpc_code::kMethodNotFound, "Method not found"));
        }
        return std::nullopt;
    }

    std::shared_ptr<Session> s_;
    runtime::TaskGroup& calls_;
    Phase phase_ = Phase::AwaitInitialize;
};

}  // namespace

runtime::Task<Status> serve_session(std::shared_ptr<const McpServer> server, int in_fd, int out_fd,
                                    runtime::BlockingPool& pool, SessionLimits limits) {
    auto s = std::make_shared<Session>(std::move(server), in_fd, out_fd, pool, limits);
    runtime::TaskGroup calls(co_await runtime::this_executor(), "mcp calls");
    Loop loop(s, calls);
    std::optional<Error> refused;
    std::optional<Error> read_error;
    // Read no further while the answers waiting to be written or the calls
    // running reach their limits: a client that writes faster than it reads
    // waits in its own pipe, not in our memory.
    const auto room_to_read = [&] {
        return s->output_failed() || (s->writer.unwritten() <= limits.unwritten && s->calls_running < limits.calls);
    };
    for (;;) {
        auto room = s->until(room_to_read);
        co_await std::move(room);
        if (s->output_failed()) break;
        auto next = s->reader.next();
        std::optional<InputLine> line = co_await std::move(next);
        if (!line || s->output_failed()) break;
        if (line->kind == InputLine::Kind::Failed) {
            read_error = Error::from_errno("failed to read standard input", line->error);
            break;
        }
        if (line->kind == InputLine::Kind::TooLong) {
            s->send(error_envelope("null", rpc_code::kParseError, "Parse error: the message is longer than 8 MiB"));
            continue;
        }
        refused = loop.take(std::move(line->text));
        if (refused) break;
    }
    s->reader.stop();
    calls.close();
    // A client that closed its input is done asking; one that takes nothing
    // now is shutting down, not reading slowly: half the limit from here.
    s->writer.set_stall_limit(limits.write_stall / 2);
    {
        // Calls still running get kDrainLimit to answer; once the output has
        // failed nobody hears them, so they are not waited for.
        auto joined = calls.join(std::chrono::steady_clock::now() + kDrainLimit);
        auto failed = s->until([&] { return s->output_failed(); });
        auto either = runtime::first_of(std::move(joined), std::move(failed));
        co_await std::move(either);
    }
    if (s->output_failed()) {
        calls.abort_all();
        auto ended = calls.join(std::chrono::steady_clock::now() + kDrainLimit);
        co_await std::move(ended);
    }
    // The answers still waiting go out, unless the output takes nothing for
    // the stall limit.
    auto written = s->until([&] { return s->output_failed() || s->writer.unwritten() == 0; });
    co_await std::move(written);

    const int write_error = s->writer.error();
    const auto output_error = [&] {
        if (write_error == ETIMEDOUT) return Error("standard output took nothing for too long: the client stopped reading");
        return Error::from_errno("failed to write to standard output", write_error);
    };
    const auto did_not_start = [](Error cause) {
        return std::unexpected(Error("the MCP session did not start").with_cause(std::move(cause)));
    };
    if (refused) co_return did_not_start(std::move(*refused));
    if (loop.phase() != Phase::Serving) {
        if (write_error != 0) co_return did_not_start(output_error());
        if (read_error) co_return did_not_start(std::move(*read_error));
        co_return did_not_start(Error(loop.phase() == Phase::AwaitInitialize
                                          ? "the input ended before the client sent \"initialize\""
                                          : "the input ended before the client sent \"notifications/initialized\""));
    }
    if (read_error) co_return std::unexpected(Error("the MCP server stopped").with_cause(std::move(*read_error)));
    co_return Status{};
}

runtime::Task<Status> run_mcp_server(std::optional<std::filesystem::path> root, runtime::BlockingPool& pool) {
    // A client that goes away makes writes fail, which ends the session; the
    // signal would end the process instead.
    std::signal(SIGPIPE, SIG_IGN);
    auto server = std::make_shared<const McpServer>(std::move(root));
    auto served = serve_session(std::move(server), STDIN_FILENO, STDOUT_FILENO, pool);
    Status status = co_await std::move(served);
    co_return status;
}

}  // namespace parlox::mcp
