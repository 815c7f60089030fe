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
    ServiceRestarter(std::filesystem::path socket, std::function<void()> shutdown_recording)
        : socket_(std::move(socket)), shutdown_recording_(std::move(shutdown_recording)) {}
    ~ServiceRestarter() override { join(); }

    void restart(Failed failed) override {
        std::lock_guard lk(m_);
        if (thread_.joinable()) thread_.join();
        try {
            thread_ = std::thread(
                [socket = socket_, shutdown = shutdown_recording_, failed] { attempt(socket, shutdown, failed); });
        } catch (const std::system_error& e) {
            failed({std::string("could not start the restart: ") + e.what(), false});
        }
    }

    void join() override {
        std::lock_guard lk(m_);
        if (thread_.joinable()) thread_.join();
    }

private:
    static void attempt(const std::filesystem::path& socket, const std::function<void()>& shutdown_recording,
                        const Failed& failed) {
        bool stopped = false;
        service::restart_via_service_manager(
            socket,
            [&] {
                // A stop through the service manager takes the signal's road instead.
                const RestartFailure f = restart_daemon(socket, shutdown_recording);
                stopped = f.stopped;
                return service::FallbackRestart{f.message, f.stopped};
            },
            [&](const std::string& text) { failed({text, stopped}); }, service::default_host(),
            // The failure report above already made the daemon end.
            [](int) {});
    }

    const std::filesystem::path socket_;
    const std::function<void()> shutdown_recording_;
    std::mutex m_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Restarter> make_service_restarter(std::filesystem::path socket,
                                                  std::function<void()> shutdown_recording) {
    return std::make_unique<ServiceRestarter>(std::move(socket), std::move(shutdown_recording));
}

}  // namespace parlox::daemon
