/*
 * Puts an object on the given bus that answers PlaybackStatus, Pause and Play as the options say.
 * Its handlers run on the connection's event loop thread, while the test reads the calls from its
 * own, so a mutex guards the list.
 */
#include "support/fake_mpris_player.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <thread>

namespace parlox::testing {

namespace {
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
}

FakeMprisPlayer::FakeMprisPlayer(const std::string& bus_address, const std::string& suffix, Options options)
    : name_("org.mpris.MediaPlayer2." + suffix), options_(std::move(options)) {
    connection_ = sdbus::createSessionBusConnectionWithAddress(bus_address);
    object_ = sdbus::createObject(*connection_, "/org/mpris/MediaPlayer2");
    object_->registerProperty("PlaybackStatus").onInterface(kPlayer).withGetter([this] {
        // Sleeps on the event loop thread, so other calls to this player wait as well.
        if (options_.status_delay.count() > 0) std::this_thread::sleep_for(options_.status_delay);
        return options_.status;
    });
    object_->registerMethod("Pause").onInterface(kPlayer).implementedAs([this] {
        if (options_.call_delay.count() > 0) std::this_thread::sleep_for(options_.call_delay);
        {
            std::lock_guard lk(m_);
            // Recorded before the refusal below, so a refused Pause still appears in calls().
            calls_.push_back("Pause");
        }
        if (options_.refuse_pause) throw sdbus::Error("org.mpris.MediaPlayer2.Player.Error", "cannot pause now");
    });
    object_->registerMethod("Play").onInterface(kPlayer).implementedAs([this] {
        if (options_.call_delay.count() > 0) std::this_thread::sleep_for(options_.call_delay);
        std::lock_guard lk(m_);
        calls_.push_back("Play");
    });
    object_->finishRegistration();
    // The name last: a scan finds the player only once it answers.
    connection_->requestName(name_);
    connection_->enterEventLoopAsync();
}

FakeMprisPlayer::~FakeMprisPlayer() {
    // Ends the loop thread first, so no handler runs while the object and the members it uses go
    // away.
    connection_->leaveEventLoop();
    object_.reset();
}

std::vector<std::string> FakeMprisPlayer::calls() {
    std::lock_guard lk(m_);
    return calls_;
}

}  // namespace parlox::testing
