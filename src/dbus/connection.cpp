#include "dbus/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "log/log.hpp"
#include "runtime/asio.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/timeout.hpp"
#include "runtime/watch.hpp"
#include "util/url.hpp"

namespace parlox::dbus {

namespace asio = boost::asio;

namespace {

constexpr const char* kConnectionLog = "parlox::dbus";
// sdbus-c++ names its own failures so; the message alone says more.
constexpr const char* kLibraryErrorName = "org.sdbuscpp.Error";
// Requests handled in one go before other loop work gets its turn.
constexpr int kDispatchBatch = 64;

// Runs `job` on the pool and waits at most `limit` for its result. sd-bus
// cannot be interrupted while it connects, so a job past the limit is left
// to end on its own, and what it then returns is dropped on the pool.
template <typename T, typename Job>
runtime::Task<Result<T>> within_limit(runtime::BlockingPool& pool, std::chrono::steady_clock::duration limit, Job job) {
    auto [tx, rx] = runtime::make_oneshot<Result<T>>();
    pool.post([job = std::move(job), tx = std::move(tx)](std::stop_token) mutable { tx.send(job()); });
    auto waiting = runtime::with_timeout(limit, rx.recv());
    auto got = co_await std::move(waiting);
    if (!got) co_return std::unexpected(Error("the session bus " + runtime::timeout_message(limit), ErrorKind::Timeout));
    if (!*got) co_return fail("the daemon is shutting down");
    co_return std::move(**got);
}

}  // namespace

std::string error_text(const sdbus::Error& e) {
    if (e.getName() == kLibraryErrorName || e.getName().empty()) return e.getMessage();
    if (e.getMessage().empty()) return e.getName();
    return e.getName() + ": " + e.getMessage();
}

std::string exception_text(const std::exception& e) {
    if (const auto* bus = dynamic_cast<const sdbus::Error*>(&e)) return error_text(*bus);
    return e.what();
}

namespace {

// The socket file of a plain "unix:path=..." address (its %-escapes
// undone); none for any other kind of address.
std::optional<std::string> unix_socket_path(std::string_view address) {
    constexpr std::string_view kUnix = "unix:";
    if (!address.starts_with(kUnix)) return std::nullopt;
    address.remove_prefix(kUnix.size());
    std::optional<std::string> path;
    while (!address.empty()) {
        const auto comma = address.find(',');
        const std::string_view pair = address.substr(0, comma);
        address = comma == std::string_view::npos ? std::string_view() : address.substr(comma + 1);
        if (pair.starts_with("guid=")) continue;
        if (!pair.starts_with("path=") || path) return std::nullopt;
        const std::string_view raw = pair.substr(5);
        std::string value = percent_decode(raw);
        // Each good escape is two bytes shorter decoded; a bad one is sd-bus's to judge.
        if (raw.size() - value.size() != 2 * static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '%'))) {
            return std::nullopt;
        }
        path = std::move(value);
    }
    return path;
}

// What sd-bus would answer when the bus's socket file is not there, told
// without asking it: sdbus-c++ reports that by a throw, and without a
// session bus the tray asks again and again. None when sd-bus must try.
std::optional<std::string> missing_bus_socket(const std::optional<std::string>& address) {
    std::string chosen;
    if (address) {
        chosen = *address;
    } else if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        chosen = env;
    } else if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR")) {
        chosen = std::string("unix:path=") + runtime_dir + "/bus";
    } else {
        return std::nullopt;
    }
    // sd-bus tries each address of a list in turn; only all missing settles it.
    std::string_view rest = chosen;
    if (rest.empty()) return std::nullopt;
    while (!rest.empty()) {
        const auto semi = rest.find(';');
        const auto path = unix_socket_path(rest.substr(0, semi));
        if (!path || ::access(path->c_str(), F_OK) == 0 || errno != ENOENT) return std::nullopt;
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    }
    return std::string("org.freedesktop.DBus.Error.FileNotFound: Failed to open bus (") + std::strerror(ENOENT) + ")";
}

}  // namespace

Result<std::unique_ptr<sdbus::IConnection>> open_session_bus(const std::optional<std::string>& address) {
    if (auto missing = missing_bus_socket(address)) return fail(std::move(*missing));
    try {
        return address ? sdbus::createSessionBusConnectionWithAddress(*address) : sdbus::createSessionBusConnection();
    } catch (const std::exception& e) {
        return fail(exception_text(e));
    }
}

runtime::Task<Status> probe_session_bus(runtime::BlockingPool& pool, std::optional<std::string> address,
                                        std::chrono::steady_clock::duration limit) {
    auto probe = within_limit<std::monostate>(pool, limit, [address = std::move(address)]() -> Result<std::monostate> {
        // Dropped here, on the pool: closing flushes.
        auto bus = open_session_bus(address);
        if (!bus) return std::unexpected(bus.error());
        return std::monostate{};
    });
    auto outcome = co_await std::move(probe);
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return Status{};
}

// The loop side: a copy of the bus descriptor watched for what sd-bus asks
// (reading, writing) and a timer for its time limit. Everything here runs on
// the loop, so the flags need no lock.
struct LoopConnection::Impl : std::enable_shared_from_this<Impl> {
    Impl(runtime::Executor ex, std::unique_ptr<sdbus::IConnection> b) : executor(std::move(ex)), bus(std::move(b)) {}

    void start() {
        int fd = -1;
        try {
            fd = bus->getEventLoopPollData().fd;
        } catch (const std::exception& e) {
            lose(exception_text(e));
            return;
        }
        // A copy: sd-bus closes its own descriptor when the bus goes away,
        // and the watch must never act on a number reused meanwhile.
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            lose(std::string("cannot watch the connection: ") + std::strerror(errno));
            return;
        }
        watch.emplace(runtime::asio_executor(executor), copy);
        timer.emplace(runtime::asio_executor(executor));
        // Whatever arrived during the set-up is handled first.
        dispatch();
    }

    void dispatch() {
        if (closed || lost) return;
        bool more = false;
        dispatching = true;
        try {
            int handled = 0;
            while (bus->processPendingRequest()) {
                if (++handled == kDispatchBatch) {
                    more = true;
                    break;
                }
            }
        } catch (const std::exception& e) {
            dispatching = false;
            lose(exception_text(e));
            return;
        }
        dispatching = false;
        if (more) {
            // The rest soon, after what else waits on the loop.
            executor.post([self = shared_from_this()] { self->dispatch(); });
            return;
        }
        rearm();
    }

    // Reads what sd-bus waits for now and waits for exactly that.
    void rearm() {
        // Not driven yet (a send during the set-up): start() looks anyway.
        if (closed || lost || dispatching || !watch) return;
        sdbus::IConnection::PollData poll{};
        try {
            poll = bus->getEventLoopPollData();
        } catch (const std::exception& e) {
            lose(exception_text(e));
            return;
        }
        auto self = shared_from_this();
        if ((poll.events & POLLIN) && !reading) {
            reading = true;
            watch->async_wait(asio::posix::stream_descriptor::wait_read, [self](const boost::system::error_code& ec) {
                self->reading = false;
                if (!ec) self->dispatch();
            });
        }
        if ((poll.events & POLLOUT) && !writing) {
            writing = true;
            watch->async_wait(asio::posix::stream_descriptor::wait_write, [self](const boost::system::error_code& ec) {
                self->writing = false;
                if (!ec) self->dispatch();
            });
        }
        const std::uint64_t generation = ++timer_generation;
        if (const auto after = poll.getRelativeTimeout()) {
            timer->expires_after(*after);
            timer->async_wait([self, generation](const boost::system::error_code& ec) {
                if (!ec && generation == self->timer_generation) self->dispatch();
            });
        } else {
            timer->cancel();
        }
    }

    void lose(const std::string& why) {
        if (lost) return;
        lost = true;
        log::warn(kConnectionLog, "session bus connection lost: {}", why);
        stop_watching();
        gone.send(true);
    }

    void stop_watching() {
        if (timer) timer->cancel();
        if (watch) {
            boost::system::error_code ignored;
            watch->close(ignored);
        }
    }

    void shutdown() {
        closed = true;
        stop_watching();
        while (!kept.empty()) kept.pop_back();
        bus.reset();
        gone.close();
    }

    runtime::Executor executor;
    std::unique_ptr<sdbus::IConnection> bus;
    std::vector<std::unique_ptr<Registration>> kept;
    std::optional<asio::posix::stream_descriptor> watch;
    std::optional<asio::steady_timer> timer;
    bool reading = false;
    bool writing = false;
    bool dispatching = false;
    bool closed = false;
    bool lost = false;
    std::uint64_t timer_generation = 0;
    runtime::Watch<bool> gone{false};  // true once lost
};

// Connect, name and set-up, all on the pool.
struct ConnectJob {
    static Result<std::unique_ptr<LoopConnection>> run(const runtime::Executor& ex, const ConnectOptions& options) {
        try {
            auto bus = open_session_bus(options.address);
            if (!bus) return std::unexpected(bus.error());
            if (options.name) (*bus)->requestName(*options.name);
            std::unique_ptr<LoopConnection> connection(new LoopConnection(ex, std::move(*bus)));
            if (options.setup) {
                if (auto set_up = options.setup(*connection); !set_up) return std::unexpected(std::move(set_up.error()));
            }
            return connection;
        } catch (const std::exception& e) {
            return fail(exception_text(e));
        }
    }
    static void start(LoopConnection& connection) { connection.start(); }
};

LoopConnection::LoopConnection(runtime::Executor ex, std::unique_ptr<sdbus::IConnection> bus)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(bus))) {}

LoopConnection::~LoopConnection() { impl_->shutdown(); }

runtime::Task<Result<std::unique_ptr<LoopConnection>>> LoopConnection::open(runtime::Executor ex,
                                                                           runtime::BlockingPool& pool,
                                                                           ConnectOptions options) {
    const auto limit = options.limit;
    auto opening = within_limit<std::unique_ptr<LoopConnection>>(
        pool, limit, [ex, options = std::move(options)] { return ConnectJob::run(ex, options); });
    auto connection = co_await std::move(opening);
    if (connection) ConnectJob::start(**connection);
    co_return connection;
}

sdbus::IConnection& LoopConnection::bus() { return *impl_->bus; }

std::string LoopConnection::unique_name() const {
    try {
        return impl_->bus->getUniqueName();
    } catch (const std::exception&) {
        return {};
    }
}

void LoopConnection::keep_registration(std::unique_ptr<Registration> registration) {
    impl_->kept.push_back(std::move(registration));
}

void LoopConnection::start() { impl_->start(); }

void LoopConnection::sent() { impl_->rearm(); }

bool LoopConnection::connected() const { return !impl_->lost && !impl_->closed; }

runtime::Task<void> LoopConnection::wait_until_lost() const {
    auto gone = impl_->gone.subscribe();
    while (!gone.get() && !gone.is_closed()) {
        auto changed = gone.changed();
        co_await std::move(changed);
    }
}

}  // namespace parlox::dbus
