#include <mutex>
#include <thread>

#include "daemon/restarter.hpp"
#include "service/service_manager.hpp"

namespace parlox::daemon {
namespace {

// One attempt at a time, each on a thread of its own: the service manager's
// restart and the re-execution both block, and the loop must keep serving
// meanwhile. The thread is joined before the next attempt and at the stop.
class ServiceRestarter final : public Restarter {
public:
    explicit ServiceRestarter(std::filesystem::path socket) : socket_(std::move(socket)) {}
    ~ServiceRestarter() override { join(); }

    void restart(Failed failed) override {
        std::lock_guard lk(m_);
        if (thread_.joinable()) thread_.join();
        try {
            thread_ = std::thread([socket = socket_, failed] { attempt(socket, failed); });
        } catch (const std::system_error& e) {
            failed({std::string("could not start the restart: ") + e.what(), false});
        }
    }

    void join() override {
        std::lock_guard lk(m_);
        if (thread_.joinable()) thread_.join();
    }

private:
    static void attempt(const std::filesystem::path& socket, const Failed& failed) {
        bool stopped = false;
        service::restart_via_service_manager(
            socket,
            [&] {
                // No meeting recorder runs in this build, so its shutdown has nothing to stop.
                const RestartFailure f = restart_daemon(socket, [] {});
                stopped = f.stopped;
                return service::FallbackRestart{f.message, f.stopped};
            },
            [&](const std::string& text) { failed({text, stopped}); }, service::default_host(),
            // The failure report above already made the daemon end.
            [](int) {});
    }

    const std::filesystem::path socket_;
    std::mutex m_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Restarter> make_service_restarter(std::filesystem::path socket) {
    return std::make_unique<ServiceRestarter>(std::move(socket));
}

}  // namespace parlox::daemon
