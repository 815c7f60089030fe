#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace parlox::daemon {

// The `profile` member of the daemon context: the profile the daemon runs
// with, why the remembered one was not applied, and whether a switch is under
// way. The profile paths and the restart function join it with profile
// switching.
class ProfileState {
public:
    ProfileState(std::optional<std::string> active, std::optional<std::string> profile_error)
        : active_(std::move(active)), profile_error_(std::move(profile_error)) {}
    ProfileState(const ProfileState&) = delete;
    ProfileState& operator=(const ProfileState&) = delete;

    // Absent for the base configuration.
    const std::optional<std::string>& active() const { return active_; }

    std::optional<std::string> profile_error() const {
        std::lock_guard lk(error_mutex_);
        return profile_error_;
    }
    void set_profile_error(std::optional<std::string> e) {
        std::lock_guard lk(error_mutex_);
        profile_error_ = std::move(e);
    }

    // True from a validated switch until the daemon is replaced or the switch fails.
    std::atomic<bool> profile_switching{false};

private:
    std::optional<std::string> active_;
    mutable std::mutex error_mutex_;
    std::optional<std::string> profile_error_;
};

}  // namespace parlox::daemon
