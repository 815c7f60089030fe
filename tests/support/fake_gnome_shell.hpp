#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace parlox::testing {

// org.gnome.Shell on a private bus serving the extension's keyboard object
// (org.parlox.Keyboard at /org/parlox/Keyboard): Snapshot() and Select(s),
// each answering a byte array. Every call is logged with the time it arrived.
class FakeGnomeShell {
public:
    struct Call {
        std::string method;                   // "Snapshot" or "Select"
        std::optional<std::string> argument;  // Select's id as it arrived
        std::chrono::steady_clock::time_point at;
    };
    // The reply's bytes for the call numbered `index` (from 0), or none to
    // leave it unanswered.
    using Responder = std::function<std::optional<std::string>(const Call& call, std::size_t index)>;

    FakeGnomeShell(const std::string& bus_address, Responder responder);
    ~FakeGnomeShell();

    std::vector<Call> calls();

private:
    struct Unanswered;
    // Logs `call` and returns what the responder answers.
    std::optional<std::string> log_and_ask(Call call);

    Responder responder_;
    std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<std::unique_ptr<Unanswered>> unanswered_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

}  // namespace parlox::testing
