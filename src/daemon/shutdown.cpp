/*
 * Turns SIGTERM and SIGINT into an exit request and keeps track of the socket a shutdown has to
 * remove. install_termination_handlers registers both signals, then watch_termination waits on the
 * pair and sends the exit status. ShutdownPlan works apart from the signals: once begin_shutdown
 * has handed out the path, bind_socket refuses to bind another.
 */
#include "daemon/shutdown.hpp"

#include <signal.h>

#include <boost/asio/signal_set.hpp>

#include "log/log.hpp"
#include "runtime/asio.hpp"
#include "runtime/pair.hpp"

namespace parlox::daemon {

namespace asio = boost::asio;

// Each signal has its own set, so the race in watch_termination can tell them apart by index: 0 is
// SIGTERM, 1 is SIGINT.
struct TerminationSignals::Impl {
    explicit Impl(const runtime::Executor& ex) : sigterm(runtime::asio_executor(ex)), sigint(runtime::asio_executor(ex)) {}
    asio::signal_set sigterm;
    asio::signal_set sigint;
};

TerminationSignals::~TerminationSignals() = default;

Result<std::unique_ptr<TerminationSignals>> install_termination_handlers(const runtime::Executor& ex) {
    auto signals = std::make_unique<TerminationSignals>();
    signals->impl = std::make_unique<TerminationSignals::Impl>(ex);
    boost::system::error_code ec;
    // An early return destroys both sets, which takes back a registration already made.
    signals->impl->sigterm.add(SIGTERM, ec);
    if (ec) return std::unexpected(Error("failed to install SIGTERM handler").with_cause(ec.message()));
    signals->impl->sigint.add(SIGINT, ec);
    if (ec) return std::unexpected(Error("failed to install SIGINT handler").with_cause(ec.message()));
    return signals;
}

namespace {
runtime::Task<void> delivery(asio::signal_set& set) { co_await set.async_wait(runtime::use_task); }
}  // namespace

runtime::Task<void> watch_termination(TerminationSignals& signals, runtime::Sender<DaemonExit> exit) {
    auto& s = *signals.impl;
    auto racing = runtime::race(delivery(s.sigterm), delivery(s.sigint));
    auto which = co_await std::move(racing);
    log::info("parloxd::shutdown", "received {}, shutting down", which.index() == 0 ? "SIGTERM" : "SIGINT");
    exit.try_send(DaemonExit{.status = 0});
}

Result<UniqueFd> ShutdownPlan::bind_socket(const std::filesystem::path& path,
                                          const std::function<Result<UniqueFd>(const std::filesystem::path&)>& bind) {
    if (shutting_down_) return fail("shutting down");
    auto fd = bind(path);
    // A failed bind leaves socket_ as it was, so begin_shutdown returns only a path that was bound
    // here.
    if (fd) socket_ = path;
    return fd;
}

std::optional<std::filesystem::path> ShutdownPlan::begin_shutdown() {
    shutting_down_ = true;
    return socket_;
}

}  // namespace parlox::daemon
