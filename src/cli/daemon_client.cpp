#include "cli/daemon_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <variant>

#include "cli/process_end.hpp"
#include "ipc/asio_framing.hpp"
#include "ipc/framing.hpp"
#include "ipc/socket_path.hpp"
#include "util/json_reader.hpp"

namespace parlox::cli {
namespace {

using Stage = ExchangeFailure::Stage;
using stream = asio::local::stream_protocol;

std::unexpected<ExchangeFailure> failure(Stage stage, std::string text) {
    return std::unexpected(ExchangeFailure{stage, std::move(text)});
}

// A daemon of another user (or a socket planted by one) must not receive our
// requests, which may carry dictated text.
std::optional<std::string> foreign_peer(int fd, const std::filesystem::path& socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return "cannot tell who listens on " + socket.string() + ": " + std::strerror(errno) + "; nothing was sent";
    }
    const uid_t me = ::geteuid();
    if (cred.uid == me) return std::nullopt;
    return "the control socket " + socket.string() + " belongs to user id " + std::to_string(cred.uid) +
           ", not to you (" + std::to_string(me) + "); nothing was sent. Check XDG_RUNTIME_DIR";
}

nlohmann::ordered_json to_ordered(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::Null:
            return nullptr;
        case json::Kind::Bool:
            return v.as_bool();
        case json::Kind::U64:
            return v.as_u64();
        case json::Kind::I64:
            return v.as_i64();
        case json::Kind::F64:
            return v.as_f64();
        case json::Kind::String:
            return v.as_string();
        case json::Kind::Array: {
            auto out = nlohmann::ordered_json::array();
            for (const json::Value& item : v.items()) out.push_back(to_ordered(item));
            return out;
        }
        case json::Kind::Object: {
            auto out = nlohmann::ordered_json::object();
            // A repeated member keeps its first place and its last value.
            for (std::size_t i = 0; i < v.size(); ++i) out[v.key(i)] = to_ordered(v.item(i));
            return out;
        }
    }
    return nullptr;
}

}  // namespace

asio::awaitable<ExchangeResult> exchange(const std::filesystem::path& socket, const ipc::Command& command) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;

    stream::endpoint endpoint;
    try {
        endpoint = stream::endpoint(socket.string());
    } catch (const boost::system::system_error& e) {
        co_return failure(Stage::Connect, e.what());  // the path does not fit a socket address
    }
    // Opened by hand so the descriptor is close-on-exec.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return failure(Stage::Connect, std::strerror(errno));
    ipc::UnixSocket sock(ex);
    sock.assign(stream(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return failure(Stage::Connect, ec.message());
    }
    co_await sock.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failure(Stage::Connect, ec.message());

    if (auto refused = foreign_peer(sock.native_handle(), socket)) co_return failure(Stage::BeforeSend, *refused);

    auto body = ipc::encode_command_body(command);
    if (!body) co_return failure(Stage::BeforeSend, body.error().full_text());
    // The daemon would refuse it unread; say so here instead of sending it.
    if (body->size() > ipc::kMaxFrameBody) co_return failure(Stage::BeforeSend, ipc::message_too_large(body->size()));
    const std::string frame = ipc::make_frame(*body);
    if (auto written = co_await ipc::async_write_frame(sock, frame); !written) {
        co_return failure(Stage::BeforeSend, written.error().full_text());
    }

    auto reply = co_await ipc::async_read_frame(sock);
    if (!reply) co_return failure(Stage::AfterSend, reply.error().full_text());
    auto response = ipc::decode_response(*reply);
    if (!response) co_return failure(Stage::AfterSend, response.error().full_text());
    sock.close(ec);
    co_return std::move(*response);
}

bool may_be_unknown_to_older_daemon(const ipc::Command& command) {
    return std::visit(
        [](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, ipc::cmd::Recording>) {
                return c.action == ipc::RecordingAction::Delete;
            } else {
                return std::is_same_v<T, ipc::cmd::Info> || std::is_same_v<T, ipc::cmd::SpeakText> ||
                       std::is_same_v<T, ipc::cmd::Agent> || std::is_same_v<T, ipc::cmd::AgentEvent> ||
                       std::is_same_v<T, ipc::cmd::TranscribeRecovery> || std::is_same_v<T, ipc::cmd::SwitchProfile>;
            }
        },
        command);
}

std::string version_mismatch_text(std::string_view error) {
    return "parloxd closed the connection without answering (" + std::string(error) +
           "). It may be older than this parlox and not know this command: restart it (parlox restart).";
}

asio::awaitable<std::expected<ipc::Response, std::string>> send_command(ipc::Command command) {
    const bool maybe_unknown = may_be_unknown_to_older_daemon(command);
    auto result = co_await exchange(ipc::socket_path(), command);
    if (result) co_return std::move(*result);
    switch (result.error().stage) {
        case Stage::Connect:
            daemon_not_running_error();
        case Stage::AfterSend:
            if (maybe_unknown) exit_with_error(version_mismatch_text(result.error().text));
            break;
        case Stage::BeforeSend:
            break;
    }
    co_return std::unexpected(std::move(result.error().text));
}

std::string daemon_not_running_message(service::InitSystem init) {
    std::string text = "parloxd is not running. Start it with:\n\n  parloxd &";
    switch (init) {
        case service::InitSystem::Systemd:
            text += "\n\nOr enable the service:\n\n  systemctl --user enable --now parlox.service";
            break;
        case service::InitSystem::OpenRc:
            text += "\n\nOr enable the service:\n\n  rc-update --user add parlox default && rc-service --user parlox start";
            break;
        case service::InitSystem::None:
            break;
    }
    return text;
}

void daemon_not_running_error() {
    const std::string message = daemon_not_running_message(service::detect_init_system());
    std::string out;
    if (stdout_is_terminal()) {
        out = std::string(style::red) + message + std::string(style::reset) + "\n";
    } else {
        out = message + "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stderr);
    end_process(1);
}

asio::awaitable<std::expected<void, std::string>> forward_hook_event(CliRuntime& runtime,
                                                                     std::optional<std::string> socket) {
    // The agent may keep its end open: read on a pool thread, at most one frame's worth.
    std::string input = co_await run_on_pool(runtime.blocking, [] {
        std::string data;
        char buf[65536];
        while (data.size() < ipc::kMaxFrameBody) {
            const std::size_t want = std::min(sizeof buf, ipc::kMaxFrameBody - data.size());
            const ssize_t n = ::read(STDIN_FILENO, buf, want);
            if (n > 0) {
                data.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        return data;
    });

    auto value = json::parse(input);
    if (!value) co_return std::unexpected(value.error().text());
    const ipc::Command command = ipc::cmd::AgentEvent{to_ordered(*value)};

    const std::filesystem::path path = socket ? std::filesystem::path(*socket) : ipc::socket_path();
    auto result = co_await exchange(path, command);
    if (!result) co_return std::unexpected(std::move(result.error().text));
    co_return std::expected<void, std::string>{};
}

}  // namespace parlox::cli
