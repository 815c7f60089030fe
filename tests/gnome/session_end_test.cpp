// The end of a session with the extension enabled: SIGTERM to the Shell, as
// a logout or a shutdown sends it, ends it with status 0 whether the pill is
// on screen or nothing is, and nothing of the extension is touched once the
// Shell tears down.
#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <memory>
#include <string>

#include "shell_fixture.hpp"
#include "support/eventually.hpp"

namespace parlox::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOverlay = "org.parlox.Overlay";

// What parloxd serves on GNOME, reduced to what opens the pill: the name,
// Ping's answer and the state signals.
class OverlayPeer {
public:
    explicit OverlayPeer(const std::string& bus_address) {
        connection_ = sdbus::createSessionBusConnectionWithAddress(bus_address);
        object_ = sdbus::createObject(*connection_, "/org/parlox/Overlay");
        object_->registerMethod("Ping").onInterface(kOverlay).implementedAs([] { return std::string("ok"); });
        object_->finishRegistration();
        connection_->requestName(kOverlay);
        connection_->enterEventLoopAsync();
    }
    ~OverlayPeer() { connection_->leaveEventLoop(); }

    void send_state(const std::string& state) {
        object_->emitSignal("ThemeChanged").onInterface(kOverlay).withArguments(std::string("carbon"));
        object_->emitSignal("PositionChanged").onInterface(kOverlay).withArguments(std::string("bottom-center"));
        object_->emitSignal("StateChanged").onInterface(kOverlay).withArguments(state);
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

struct SessionEnd {
    const char* name;
    bool pill;
};

class GnomeShellSessionEnd : public ShellWithExtension {
protected:
    void SetUp() override { start({}); }

    // Ping is asked once the name appears; a state sent before the answer
    // is kept for it. Sent again until the pill is up, as a dictation's
    // states would be.
    bool pill_shows(OverlayPeer& peer) {
        return eventually(
            [&] {
                peer.send_state("recording");
                return eval("imports.ui.main.layoutManager.uiGroup.get_children()"
                            ".some(a => a.name === 'parlox-pill' && a.mapped)") == true;
            },
            60s, 200ms);
    }
};

class GnomeShellSessionEnds : public GnomeShellSessionEnd, public ::testing::WithParamInterface<SessionEnd> {};

TEST_P(GnomeShellSessionEnds, EndsCleanlyOnSigterm) {
    ASSERT_EQ(extension_state(), "1");
    std::unique_ptr<OverlayPeer> peer;
    if (GetParam().pill) {
        peer = std::make_unique<OverlayPeer>(shell_->bus_address());
        ASSERT_TRUE(pill_shows(*peer)) << shell_->log();
    }
    EXPECT_TRUE(ends_cleanly());
}

// The stage's end destroys the pill's actor under the extension: from then
// on it is let go, never touched, and the next dictation gets a new one.
TEST_F(GnomeShellSessionEnd, LetsGoOfAnActorTheShellDestroyed) {
    ASSERT_EQ(extension_state(), "1");
    OverlayPeer peer(shell_->bus_address());
    ASSERT_TRUE(pill_shows(peer)) << shell_->log();
    const std::size_t before = shell_->log().size();
    ASSERT_EQ(eval("imports.ui.main.layoutManager.uiGroup.get_children()"
                   ".find(a => a.name === 'parlox-pill').destroy(); 'gone'"),
              "gone");
    peer.send_state("idle");
    EXPECT_TRUE(pill_shows(peer)) << shell_->log().substr(before);
    EXPECT_EQ(shell_->log().substr(before).find("disposed"), std::string::npos) << shell_->log().substr(before);
}

INSTANTIATE_TEST_SUITE_P(Cases, GnomeShellSessionEnds,
                         ::testing::Values(SessionEnd{"PillShown", true}, SessionEnd{"NothingShown", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parlox::testing
