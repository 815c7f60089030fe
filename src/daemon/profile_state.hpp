#pragma once

#include <atomic>
#include <optional>
#include <string>

namespace parlox::daemon {

// The `profile` member of the daemon context: the profile the daemon runs
// with, why the remembered one was not applied, and whether a switch is under
// way. Only tasks on the loop touch it.
class ProfileState {
public:
    ProfileState(std::optional<std::string> active, std::optional<std::string> profile_error)
        : active_(std::move(active)), profile_error_(std::move(profile_error)) {}
    ProfileState(const ProfileState&) = delete;
    ProfileState& operator=(const ProfileState&) = delete;

    // Absent for the base configuration.
    const std::optional<std::string>& active() const { return active_; }

    const std::optional<std::string>& profile_error() const { return profile_error_; }
    void set_profile_error(std::optional<std::string> e) { profile_error_ = std::move(e); }

    // True from a validated switch until the daemon is replaced or the switch
    // fails. Atomic so that a test may read it from its own thread.
    std::atomic<bool> profile_switching{false};

private:
    std::optional<std::string> active_;
    std::optional<std::string> profile_error_;
};

}  // namespace parlox::daemon
