/*
 * Serves the keyboard object over D-Bus, with both methods going through one reply path. A call is
 * logged, then the responder decides between sending bytes and parking the reply handle. All this
 * happens on the connection's event loop thread, while the test reads the log from its own thread
 * under mutex_.
 */
#include "support/fake_gnome_shell.hpp"

#include <sdbus-c++/sdbus-c++.h>

namespace parlox::testing {
namespace {

constexpr char kInterface[] = "org.parlox.Keyboard";
using Bytes = std::vector<std::uint8_t>;

}  // namespace

// A call left unanswered: its reply handle lives until the fake goes, so the
// caller sees a time-out rather than a closed call.
struct FakeGnomeShell::Unanswered {
    sdbus::Result<Bytes> result;
};

FakeGnomeShell::FakeGnomeShell(const std::string& bus_address, Responder responder)
    : responder_(std::move(responder)) {
    connection_ = sdbus::createSessionBusConnectionWithAddress(bus_address);
    connection_->requestName("org.gnome.Shell");
    object_ = sdbus::createObject(*connection_, "/org/parlox/Keyboard");
    // Replies go through sdbus::Result so that one can be withheld.
    auto reply = [this](sdbus::Result<Bytes>&& result, Call call) {
        // The responder runs on the event loop thread, so a slow one also delays the calls behind
        // it.
        auto bytes = log_and_ask(std::move(call));
        if (bytes) {
            result.returnResults(Bytes(bytes->begin(), bytes->end()));
            return;
        }
        std::lock_guard g(mutex_);
        unanswered_.push_back(std::make_unique<Unanswered>(Unanswered{std::move(result)}));
    };
    object_->registerMethod("Snapshot")
        .onInterface(kInterface)
        .withOutputParamNames("config")
        .implementedAs([reply](sdbus::Result<Bytes>&& result) {
            reply(std::move(result), Call{"Snapshot", std::nullopt, std::chrono::steady_clock::now()});
        });
    object_->registerMethod("Select")
        .onInterface(kInterface)
        .withInputParamNames("id")
        .withOutputParamNames("config")
        .implementedAs([reply](sdbus::Result<Bytes>&& result, std::string id) {
            reply(std::move(result), Call{"Select", std::move(id), std::chrono::steady_clock::now()});
        });
    // The methods have to be registered before the event loop starts, so the first call handled
    // already finds them.
    object_->finishRegistration();
    connection_->enterEventLoopAsync();
}

FakeGnomeShell::~FakeGnomeShell() {
    // Stops the loop first, so no handler can still be using the members torn down below. The
    // parked replies are cleared by hand because connection_ is declared after unanswered_ and
    // would otherwise be destroyed before them.
    connection_->leaveEventLoop();
    object_.reset();
    unanswered_.clear();
}

std::optional<std::string> FakeGnomeShell::log_and_ask(Call call) {
    std::size_t index;
    {
        // Taking the index and appending under one lock keeps the number equal to the call's
        // position in calls().
        std::lock_guard g(mutex_);
        index = calls_.size();
        calls_.push_back(call);
    }
    // Asked outside the lock, so a responder may call calls() and finds its own call already
    // there.
    return responder_(call, index);
}

std::vector<FakeGnomeShell::Call> FakeGnomeShell::calls() {
    std::lock_guard g(mutex_);
    return calls_;
}

}  // namespace parlox::testing
