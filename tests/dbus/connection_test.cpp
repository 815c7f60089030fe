/*
 * Runs the loop-driven D-Bus connection against a private dbus-daemon and checks what peers on
 * that bus see. Most of the tests open the connection inside a coroutine under block_on, so
 * handlers, timers and the test body share the loop, while blocking clients run on the pool or on
 * a thread of their own. Objects to be served are built in the setup callback and handed to the
 * connection, which keeps them. The rest covers failure: calls without an answer, names already
 * taken, missing or silent sockets, and a bus that dies.
 */
#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "dbus/connection.hpp"
#include "runtime/blocking.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "runtime/timer.hpp"
#include "support/dbus_daemon.hpp"
#include "support/log_capture.hpp"
#include "support/silent_socket.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace std::chrono_literals;
using parlox::testing::DbusDaemon;
using parlox::testing::LogCapture;
using parlox::testing::SilentSocket;

namespace {

constexpr const char* kInterface = "org.parlox.Test";

// Bundles what must live as long as the connection serves it: dropping the object or the slot
// would take the methods or the signal match off the bus. The connection owns it once it is passed
// to keep().
struct Served : dbus::Registration {
    std::unique_ptr<sdbus::IObject> object;
    sdbus::Slot match;
};

// A client of its own on the test's side, with sdbus-c++'s own thread.
class SignalListener {
public:
    // The handler is in place before the event loop thread starts, so no tick can arrive without
    // one. It captures this, so the listener has to stay where it was built.
    SignalListener(const std::string& address, const std::string& sender) {
        connection_ = sdbus::createSessionBusConnectionWithAddress(address);
        proxy_ = sdbus::createProxy(*connection_, sender, "/test");
        proxy_->uponSignal("Tick").onInterface(kInterface).call([this](std::int32_t n) {
            std::lock_guard lk(m_);
            ticks_.push_back(n);
            cv_.notify_all();
        });
        proxy_->finishRegistration();
        connection_->enterEventLoopAsync();
    }
    // Leaving the loop joins its thread first. The mutex, the condition variable and the list are
    // declared after the connection and so are destroyed before it; a handler still running would
    // touch dead members.
    ~SignalListener() { connection_->leaveEventLoop(); }
    // Gives up after 10 s and returns a copy of whatever came, so a lost signal shows up as a
    // short list in the caller's comparison and not as a hang.
    std::vector<std::int32_t> wait_for(std::size_t n) {
        std::unique_lock lk(m_);
        cv_.wait_for(lk, 10s, [&] { return ticks_.size() >= n; });
        return ticks_;
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::int32_t> ticks_;
};

bool has_bus() { return DbusDaemon::available(); }

}  // namespace

TEST(LoopConnection, ServesOnTheLoopThreadAndKeepsUpWithBursts) {
    if (!has_bus()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
    DbusDaemon bus;
    runtime::Runtime rt;
    rt.block_on([&]() -> runtime::Task<void> {
        const auto loop_thread = std::this_thread::get_id();
        std::atomic<bool> served_elsewhere{false};
        // A plain int is enough as long as both handlers run on the loop thread: one raises it and
        // the other reads it. The atomic flag above records whether the Echo method ever ran
        // elsewhere.
        int pings = 0;
        dbus::ConnectOptions options{.address = bus.address(), .name = "org.parlox.Test"};
        // The handlers keep references to locals of this coroutine. Those are declared before the
        // connection, so they outlive it.
        options.setup = [&](dbus::LoopConnection& c) -> Status {
            auto s = std::make_unique<Served>();
            s->object = sdbus::createObject(c.bus(), "/test");
            s->object->registerMethod("Echo").onInterface(kInterface).implementedAs([&](const std::string& text) {
                if (std::this_thread::get_id() != loop_thread) served_elsewhere = true;
                return text + "!";
            });
            s->object->registerMethod("Count").onInterface(kInterface).implementedAs([&] { return pings; });
            s->object->finishRegistration();
            s->match = c.bus().addMatch("type='signal',interface='org.parlox.Test',member='Ping'",
                                        [&](sdbus::Message&) { ++pings; });
            c.keep(std::move(s));
            return {};
        };
        auto opening = dbus::LoopConnection::open(rt.executor(), rt.blocking(), std::move(options));
        auto connection = co_await std::move(opening);
        EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().full_text());
        if (!connection) co_return;

        // A client elsewhere: an echo, then a burst of 300 signals and a call
        // that is answered only after all of them were handled.
        auto client = runtime::run_blocking(rt.blocking(), [&] {
            // These calls block until answered. Made on the loop thread they would wait for a
            // reply that the same thread has to give, hence the pool.
            auto c = sdbus::createSessionBusConnectionWithAddress(bus.address());
            auto p = sdbus::createProxy(*c, "org.parlox.Test", "/test");
            std::string echoed;
            p->callMethod("Echo").onInterface(kInterface).withTimeout(10s).withArguments(std::string("hi")).storeResultsTo(echoed);
            auto sender = sdbus::createObject(*c, "/client");
            for (int i = 0; i < 300; ++i) sender->emitSignal(sender->createSignal(kInterface, "Ping"));
            int counted = 0;
            // D-Bus keeps the order of messages from one sender, and this call goes out on the
            // same connection as the signals. It therefore reaches the handler behind all 300, and
            // a lower count means that signals were lost.
            p->callMethod("Count").onInterface(kInterface).withTimeout(10s).storeResultsTo(counted);
            return std::make_pair(echoed, counted);
        });
        auto [echoed, counted] = co_await std::move(client);
        EXPECT_EQ(echoed, "hi!");
        EXPECT_EQ(counted, 300);
        EXPECT_FALSE(served_elsewhere.load());
    }());
}

TEST(LoopConnection, SignalsSentFromTheLoopArrive) {
    if (!has_bus()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
    DbusDaemon bus;
    // Subscribes before the ticker exists, because a bus does not store signals for those who come
    // later.
    SignalListener listener(bus.address(), "org.parlox.Ticker");
    runtime::Runtime rt;
    rt.block_on([&]() -> runtime::Task<void> {
        dbus::ConnectOptions options{.address = bus.address(), .name = "org.parlox.Ticker"};
        Served* served = nullptr;
        options.setup = [&](dbus::LoopConnection& c) -> Status {
            auto s = std::make_unique<Served>();
            s->object = sdbus::createObject(c.bus(), "/test");
            s->object->registerSignal("Tick").onInterface(kInterface).withParameters<std::int32_t>();
            s->object->finishRegistration();
            // keep() takes ownership and returns a reference, so this pointer is good only while
            // the connection lives.
            served = &c.keep(std::move(s));
            return {};
        };
        auto opening = dbus::LoopConnection::open(rt.executor(), rt.blocking(), std::move(options));
        auto connection = co_await std::move(opening);
        EXPECT_TRUE(connection.has_value());
        if (!connection) co_return;
        // The signals are emitted from the coroutine and not from a bus handler, and each one is
        // followed by sent() on the connection. The asynchronous call in the next test does the
        // same.
        for (std::int32_t n = 1; n <= 3; ++n) {
            served->object->emitSignal("Tick").onInterface(kInterface).withArguments(n);
            (*connection)->sent();
        }
        // The listener blocks on a condition variable for up to 10 s. Waiting on the pool leaves
        // the loop free to do its part in the sending.
        auto waiting = runtime::run_blocking(rt.blocking(), [&] { return listener.wait_for(3); });
        auto ticks = co_await std::move(waiting);
        EXPECT_EQ(ticks, (std::vector<std::int32_t>{1, 2, 3}));
    }());
}

// sd-bus ends a call that gets no answer only while someone processes the
// bus: the loop's timer does that here.
TEST(LoopConnection, AnAsynchronousCallWithoutAnswerTimesOutOnTheLoop) {
    if (!has_bus()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
    DbusDaemon bus;
    // Owns the name and never reads its messages.
    auto silent = sdbus::createSessionBusConnectionWithAddress(bus.address());
    // The name needs an owner. Without one the bus itself would answer at once with an error, and
    // nothing would be left to time out.
    silent->requestName("org.parlox.Silent");
    runtime::Runtime rt;
    rt.block_on([&]() -> runtime::Task<void> {
        auto opening = dbus::LoopConnection::open(rt.executor(), rt.blocking(), {.address = bus.address()});
        auto connection = co_await std::move(opening);
        EXPECT_TRUE(connection.has_value());
        if (!connection) co_return;
        auto proxy = sdbus::createProxy((*connection)->bus(), "org.parlox.Silent", "/silent");
        auto [tx, rx] = runtime::make_oneshot<std::string>();
        const auto sent_at = std::chrono::steady_clock::now();
        // The oneshot sender can only be moved, while a callback stored in a std::function must be
        // copyable, so the sender sits behind a shared_ptr. A null error pointer means that a
        // reply came.
        proxy->callMethodAsync("Anything")
            .onInterface(kInterface)
            .withTimeout(300ms)
            .uponReplyInvoke([tx = std::make_shared<decltype(tx)>(std::move(tx))](const sdbus::Error* e) {
                tx->send(e ? e->getName() : std::string("answered"));
            });
        (*connection)->sent();
        // The 20 s are only a guard against a hang, far above the call's own 300 ms. The result
        // has two layers: the outer one is empty if the guard ran out, the inner one if the sender
        // went away without sending.
        auto waiting = runtime::with_timeout(20s, rx.recv());
        auto outcome = co_await std::move(waiting);
        EXPECT_TRUE(outcome && *outcome);
        if (outcome && *outcome) {
            EXPECT_EQ(**outcome, "org.freedesktop.DBus.Error.NoReply");  // sd-bus: "Method call timed out"
        }
        // The clock was read before the call was made, so an error that came back sooner than 300
        // ms would not be the timeout.
        EXPECT_GE(std::chrono::steady_clock::now() - sent_at, 300ms);
    }());
}

TEST(LoopConnection, ConnectFailuresSayWhy) {
    if (!has_bus()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
    DbusDaemon bus;
    // Holds the name for the whole test, so that the first case finds it taken on a bus that
    // otherwise works.
    auto holder = sdbus::createSessionBusConnectionWithAddress(bus.address());
    holder->requestName("org.parlox.Taken");
    parlox::testing::TempDir empty;
    runtime::Runtime rt;
    // Goes before the runtime: closing it ends the attempts still waiting on
    // it, which the runtime's pool then need not wait out.
    SilentSocket hung;
    rt.block_on([&]() -> runtime::Task<void> {
        struct Case {
            std::string address;
            std::optional<std::string> name;
            std::string text;
            ErrorKind kind;
            bool bus_answers;
        };
        // The first case separates the two functions: open() fails because of the name, yet the
        // probe of the same address succeeds. The last one expects the 300 ms limit passed below
        // to appear in the message.
        const std::vector<Case> cases{
            {bus.address(), "org.parlox.Taken", "File exists", ErrorKind::Generic, true},
            {"unix:path=" + (empty.path() / "missing").string(), std::nullopt, "No such file or directory",
             ErrorKind::Generic, false},
            {hung.address(), std::nullopt, "the session bus timed out after 300 ms", ErrorKind::Timeout, false},
        };
        for (const auto& c : cases) {
            const auto began = std::chrono::steady_clock::now();
            auto opening = dbus::LoopConnection::open(rt.executor(), rt.blocking(),
                                                      {.address = c.address, .name = c.name, .limit = 300ms});
            auto connection = co_await std::move(opening);
            EXPECT_FALSE(connection.has_value()) << c.address;
            if (connection) continue;
            EXPECT_NE(connection.error().full_text().find(c.text), std::string::npos) << connection.error().full_text();
            EXPECT_EQ(connection.error().kind(), c.kind) << c.address;
            // The bound is loose for slow machines. It shows that the attempt ends near its limit
            // and does not wait for the silent peer.
            EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << c.address;

            auto probing = dbus::probe_session_bus(rt.blocking(), c.address, 300ms);
            auto probed = co_await std::move(probing);
            // The probe takes no name: only the bus itself counts.
            EXPECT_EQ(probed.has_value(), c.bus_answers) << c.address;
        }
        // The real bus must still answer after all the failed attempts, here with a wider limit.
        auto probing = dbus::probe_session_bus(rt.blocking(), bus.address(), 5s);
        auto probed = co_await std::move(probing);
        EXPECT_TRUE(probed.has_value());
    }());
}

// A missing socket is told without asking sd-bus, in its words; every other
// address, and a list with one that answers, still reaches sd-bus.
TEST(SessionBus, AMissingSocketSaysWhatSdBusSaysAndAListTriesEachAddress) {
    if (!has_bus()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
    DbusDaemon bus;
    parlox::testing::TempDir empty;
    const std::string missing = "unix:path=" + (empty.path() / "missing").string();
    // "unix:path=/x/bus,guid=..." as dbus-daemon prints it.
    const std::string real = bus.address().substr(0, bus.address().find(','));
    std::string escaped = "unix:path=";
    // Skips the 10 characters of "unix:path=" and escapes each slash, so "/x/bus" becomes
    // "%2fx%2fbus". D-Bus addresses allow such escapes, so this must lead to the same socket and
    // not count as a missing file.
    for (const char c : real.substr(10)) escaped += c == '/' ? std::string("%2f") : std::string(1, c);
    const std::string no_socket = "org.freedesktop.DBus.Error.FileNotFound: Failed to open bus (No such file or directory)";
    struct Case {
        std::string address;
        std::optional<std::string> error;  // none: connects
    };
    // A list fails only if none of its entries connects: two missing sockets give the same error
    // as one, while a missing one followed by the real bus connects. A guid after a missing path
    // does not change the error.
    const Case cases[] = {
        {missing, no_socket},
        {missing + ";" + missing + "-too", no_socket},
        {missing + ";" + bus.address(), std::nullopt},
        {bus.address(), std::nullopt},
        {real, std::nullopt},
        {escaped, std::nullopt},
        {"unix:path=" + empty.path().string() + "/missing,guid=0123", no_socket},
    };
    for (const auto& c : cases) {
        auto opened = dbus::open_session_bus(c.address);
        if (c.error) {
            EXPECT_FALSE(opened.has_value()) << c.address;
            if (!opened) {
                EXPECT_EQ(opened.error().full_text(), *c.error) << c.address;
            }
        } else {
            EXPECT_TRUE(opened.has_value()) << c.address << ": " << (opened ? "" : opened.error().full_text());
        }
    }
    // A missing file that is not a bus address sd-bus reads is sd-bus's to judge.
    auto opened = dbus::open_session_bus("tcp:host=127.0.0.1,port=1");
    // Only the failure is checked, as the wording is left to sd-bus.
    EXPECT_FALSE(opened.has_value());
}

TEST(LoopConnection, ABusThatGoesAwayIsNoticed) {
    if (!has_bus()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
    LogCapture log;
    // Held by pointer so that the test can end the daemon while the connection is still open.
    auto bus = std::make_unique<DbusDaemon>();
    runtime::Runtime rt;
    rt.block_on([&]() -> runtime::Task<void> {
        auto opening = dbus::LoopConnection::open(rt.executor(), rt.blocking(), {.address = bus->address()});
        auto connection = co_await std::move(opening);
        EXPECT_TRUE(connection.has_value());
        if (!connection) co_return;
        EXPECT_TRUE((*connection)->connected());
        bus.reset();
        // Each sleep hands the thread back to the loop, which has to run to notice the closed
        // socket. Up to 1000 rounds of 10 ms give it about 10 s, and the wait ends as soon as the
        // loss is seen.
        for (int i = 0; i < 1000 && (*connection)->connected(); ++i) co_await runtime::sleep_for(10ms);
        EXPECT_FALSE((*connection)->connected());
    }());
    EXPECT_TRUE(log.contains("session bus connection lost: "));
}
