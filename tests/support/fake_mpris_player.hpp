#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace parlox::testing {

// A media player on a private bus: org.mpris.MediaPlayer2.<suffix> with the
// player interface, recording the Pause and Play calls it gets.
class FakeMprisPlayer {
public:
    struct Options {
        std::string status = "Playing";  // PlaybackStatus
        bool refuse_pause = false;       // Pause answers with an error
        // How long reading PlaybackStatus takes.
        std::chrono::milliseconds status_delay{0};
        // How long Pause and Play take.
        std::chrono::milliseconds call_delay{0};
    };

    FakeMprisPlayer(const std::string& bus_address, const std::string& suffix, Options options);
    ~FakeMprisPlayer();

    const std::string& name() const { return name_; }
    // "Pause" and "Play", in the order they came.
    std::vector<std::string> calls();

private:
    std::string name_;
    Options options_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::mutex m_;
    std::vector<std::string> calls_;
};

}  // namespace parlox::testing
