// Session-bus connections. A LoopConnection is driven by the daemon's loop:
// the loop watches its descriptor and sd-bus's own timeout, so bus callbacks
// (method calls, property reads, replies, signals) run on the loop thread and
// may touch loop-owned state without a lock. No sdbus-c++ thread is started.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace sdbus {
class IConnection;
class Error;
}  // namespace sdbus

namespace parlox::dbus {

// Connecting can hang on a bus that accepts and never answers; nothing that
// connects waits longer than this unless told.
inline constexpr std::chrono::seconds kSetupLimit{5};

// "org.freedesktop.DBus.Error.ServiceUnknown: The name … was not provided";
// sdbus-c++'s own errors read as their message alone.
std::string error_text(const sdbus::Error& e);
// The same for whatever a bus call threw.
std::string exception_text(const std::exception& e);

// A blocking connection to the session bus at `address` (none: the
// environment's). For work that runs on the blocking pool anyway.
Result<std::unique_ptr<sdbus::IConnection>> open_session_bus(const std::optional<std::string>& address);

// Connects on the blocking pool and drops the connection again. An error of
// kind Timeout when the bus did not answer within `limit`; the attempt is
// then left to end on its own.
runtime::Task<Status> probe_session_bus(runtime::BlockingPool& pool, std::optional<std::string> address,
                                        std::chrono::steady_clock::duration limit = kSetupLimit);

// What a set-up registered on a connection: objects, proxies, match slots.
// Each goes before the connection does, the last kept first.
class Registration {
public:
    virtual ~Registration() = default;
};

class LoopConnection;

struct ConnectOptions {
    std::optional<std::string> address;  // none: the environment's session bus
    // Requested without replacement or queueing: a name held elsewhere fails
    // the connect.
    std::optional<std::string> name;
    // Connecting, the name and `setup` together; past it the result is an
    // error of kind Timeout and the attempt is dropped when it ends.
    std::chrono::steady_clock::duration limit = kSetupLimit;
    // Runs on the blocking pool once connected and named, before the loop
    // drives the connection: register objects, add matches (sd-bus adds them
    // with a blocking call), make the first calls. An error it returns, or
    // what it throws, fails the connect with its text.
    std::function<Status(LoopConnection&)> setup;
};

class LoopConnection {
public:
    // Connects and sets up on the blocking pool, then the loop of `ex` drives
    // the connection.
    static runtime::Task<Result<std::unique_ptr<LoopConnection>>> open(runtime::Executor ex,
                                                                      runtime::BlockingPool& pool,
                                                                      ConnectOptions options);

    // On the loop once driven: the registrations go, then the connection.
    ~LoopConnection();
    LoopConnection(const LoopConnection&) = delete;
    LoopConnection& operator=(const LoopConnection&) = delete;

    // For objects, proxies and signals; on the loop once driven (never a
    // blocking call there).
    sdbus::IConnection& bus();
    std::string unique_name() const;

    template <typename T>
    T& keep(std::unique_ptr<T> registration) {
        T& kept = *registration;
        keep_registration(std::move(registration));
        return kept;
    }

    // After a send that no bus callback made (a signal, an asynchronous
    // call): the loop then waits for whatever sd-bus needs now (writing the
    // rest, a reply's time limit).
    void sent();

    // False once the bus closed the connection or it failed; nothing is
    // delivered any more.
    bool connected() const;
    // Returns once the bus closed the connection or it failed (at once when
    // that has happened already), or the connection went.
    runtime::Task<void> wait_until_lost() const;

private:
    struct Impl;
    LoopConnection(runtime::Executor ex, std::unique_ptr<sdbus::IConnection> bus);
    void keep_registration(std::unique_ptr<Registration> registration);
    void start();
    friend struct ConnectJob;
    std::shared_ptr<Impl> impl_;
};

}  // namespace parlox::dbus
