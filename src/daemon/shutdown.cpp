#include "daemon/shutdown.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "log/log.hpp"
#include "util/process_end.hpp"

namespace parlox::daemon {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "parloxd::shutdown";

// Stops the meeting recorder's worker, saves a running recording and gives
// interrupted work back for the next start; the recording subsystem fills
// this in. Nothing records before it exists.
runtime::Task<void> shutdown_recording(DaemonContext&) { co_return; }
}  // namespace

struct TerminationSignals::Impl {
    explicit Impl(const runtime::Executor& ex) : sigterm(ex), sigint(ex) {}
    asio::signal_set sigterm;
    asio::signal_set sigint;
};

TerminationSignals::~TerminationSignals() = default;

Result<std::unique_ptr<TerminationSignals>> install_termination_handlers(const runtime::Executor& ex) {
    auto signals = std::make_unique<TerminationSignals>();
    signals->impl = std::make_unique<TerminationSignals::Impl>(ex);
    boost::system::error_code ec;
    signals->impl->sigterm.add(SIGTERM, ec);
    if (ec) return std::unexpected(Error("failed to install SIGTERM handler").with_cause(ec.message()));
    signals->impl->sigint.add(SIGINT, ec);
    if (ec) return std::unexpected(Error("failed to install SIGINT handler").with_cause(ec.message()));
    return signals;
}

void ShutdownPlan::set_context(SharedContext ctx) {
    std::lock_guard lk(m_);
    ctx_ = std::move(ctx);
}

Result<UniqueFd> ShutdownPlan::bind_socket(const std::filesystem::path& path,
                                          const std::function<Result<UniqueFd>(const std::filesystem::path&)>& bind) {
    std::lock_guard lk(m_);
    if (shutting_down_) return fail("shutting down");
    auto fd = bind(path);
    if (fd) socket_ = path;
    return fd;
}

SharedContext ShutdownPlan::context() const {
    std::lock_guard lk(m_);
    return ctx_;
}

bool ShutdownPlan::stopping() const {
    std::lock_guard lk(m_);
    return shutting_down_;
}

std::optional<std::filesystem::path> ShutdownPlan::begin_shutdown() {
    std::lock_guard lk(m_);
    shutting_down_ = true;
    return socket_;
}

runtime::Task<void> signal_shutdown_task(std::unique_ptr<TerminationSignals> signals,
                                         std::shared_ptr<ShutdownPlan> plan) {
    using namespace asio::experimental::awaitable_operators;
    auto& s = *signals->impl;
    // Both waits stay installed afterwards, so a second signal is only queued.
    auto which = co_await (s.sigterm.async_wait(asio::use_awaitable) || s.sigint.async_wait(asio::use_awaitable));
    log::info(kTarget, "received {}, shutting down", which.index() == 0 ? "SIGTERM" : "SIGINT");
    const auto socket = plan->begin_shutdown();
    if (auto ctx = plan->context()) co_await shutdown_recording(*ctx);
    if (socket) {
        std::error_code ignored;
        std::filesystem::remove(*socket, ignored);
    }
    end_process(0);
}

}  // namespace parlox::daemon
