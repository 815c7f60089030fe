// The GNOME overlay object on a private session bus, watched the way the
// Shell extension watches it: a match on the name, path and interface.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "overlay/gnome.hpp"
#include "overlay/service.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "support/dbus_daemon.hpp"
#include "support/env_map.hpp"
#include "support/log_capture.hpp"

using namespace parlox;
using namespace parlox::overlay;
using namespace std::chrono_literals;
using ipc::ActivityState;
using parlox::testing::DbusDaemon;
using parlox::testing::LogCapture;
using Clock = std::chrono::steady_clock;

namespace {

// The rule names no member, so a signal of the object that a test does not expect is recorded too;
// that is what lets tests assert that nothing else was sent. The sender is a well-known name,
// which the bus matches against its current owner.
constexpr const char* kMatch =
    "type='signal',sender='org.parlox.Overlay',path='/org/parlox/Overlay',interface='org.parlox.Overlay'";

// What the extension hears, in order.
class Extension {
public:
    struct Signal {
        std::string member;
        // Stays empty for LevelChanged.
        std::string text;  // the string argument
        // The default lies outside the 0..1 range of real levels, so a signal without a level
        // cannot pass for one.
        double level = -1;  // LevelChanged's argument
        // Taken when the handler runs, so it is never earlier than the sending.
        Clock::time_point at;
    };

    // The match is added before the event loop starts, and the fixture builds this object before
    // any broadcaster, so the very first signals are recorded as well. The handler runs on the
    // connection's loop thread while the tests read from their own, hence the mutex around
    // signals_.
    explicit Extension(const std::string& address) : bus_(sdbus::createSessionBusConnectionWithAddress(address)) {
        match_ = bus_->addMatch(kMatch, [this](sdbus::Message& m) {
            Signal s{m.getMemberName(), {}, -1, Clock::now()};
            if (s.member == "LevelChanged") {
                m >> s.level;
            } else {
                // Every member except LevelChanged is read as one string; a signal with another
                // argument type needs its own branch, since reading the wrong type throws.
                m >> s.text;
            }
            std::lock_guard lk(mutex_);
            signals_.push_back(std::move(s));
            cv_.notify_all();
        });
        bus_->enterEventLoopAsync();
    }
    // Stops the loop and joins its thread first. The mutex, the condition variable and the list
    // are declared after bus_ and so are destroyed before it, while a running handler would still
    // use them.
    ~Extension() { bus_->leaveEventLoop(); }

    // Returns a copy, so a caller can index and iterate while more signals arrive. Two calls in a
    // row may differ in length.
    std::vector<Signal> signals() {
        std::lock_guard lk(mutex_);
        return signals_;
    }
    // Waits until `done` holds for what was heard, within the limit.
    bool wait(const std::function<bool(const std::vector<Signal>&)>& done, std::chrono::milliseconds limit = 10s) {
        // The predicate is tried before any waiting, so signals heard earlier count. It runs with
        // mutex_ held: `done` must look only at its argument, because calling signals() or only()
        // from it would lock the same mutex twice.
        std::unique_lock lk(mutex_);
        return cv_.wait_for(lk, limit, [&] { return done(signals_); });
    }
    std::vector<Signal> only(const std::string& member) {
        std::vector<Signal> out;
        for (auto& s : signals()) {
            if (s.member == member) out.push_back(s);
        }
        return out;
    }

    sdbus::IConnection& bus() { return *bus_; }

private:
    std::unique_ptr<sdbus::IConnection> bus_;
    // Owns the subscription, which ends when the slot is destroyed. Declared after bus_ so that it
    // goes before the connection.
    sdbus::Slot match_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Signal> signals_;
};

// For conditions that no signal announces. The condition is tested before the deadline, so it is
// tried at least once even with a limit of zero.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    for (const auto deadline = Clock::now() + limit; !done();) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::size_t count(const std::vector<Extension::Signal>& s, const std::string& member) {
    std::size_t n = 0;
    for (const auto& x : s) n += x.member == member ? 1 : 0;
    return n;
}

// Each test feeds the broadcaster through the three watches and reads the outcome from the
// Extension on the same private bus. The extension is connected in SetUp, the broadcaster only
// when a test calls start(), so a test can first set the watches, the log capture or the owner of
// the name.
class GnomeOverlay : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves out the test body but not TearDown, which therefore has to cope with
        // a task that was never started.
        if (!DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/install-deps)";
        bus_ = std::make_unique<DbusDaemon>();
        extension_ = std::make_unique<Extension>(bus_->address());
    }
    void TearDown() override {
        // The handle is valid only after start(). The join after the abort makes sure that the
        // broadcaster has ended before the watches and the bus are destroyed.
        if (task_.valid()) {
            task_.abort();
            rt_.block_on([](runtime::TaskHandle<void> t) -> runtime::Task<void> { (void)co_await t.join(); }(task_));
        }
    }

    void start(std::optional<OverlayBroadcastInput> overlay, std::optional<AgentBroadcastInput> agents) {
        // Returns once the task is spawned, not once the object is on the bus, so tests must wait
        // for a signal or a log line. The values are passed as parameters and not captured: a
        // coroutine keeps its parameters in its own frame, while captures live in the lambda
        // object, which is gone after this statement.
        task_ = rt_.block_on([](runtime::BlockingPool& pool, std::string address, std::optional<OverlayBroadcastInput> o,
                                std::optional<AgentBroadcastInput> a) -> runtime::Task<runtime::TaskHandle<void>> {
            auto ex = co_await runtime::this_executor();
            co_return runtime::spawn_task(ex, "broadcaster",
                                          gnome_overlay_broadcaster(ex, pool, BroadcasterOptions{.bus_address = address},
                                                                    std::move(o), std::move(a)));
        }(rt_.blocking(), bus_->address(), std::move(overlay), std::move(agents)));
    }
    OverlayBroadcastInput overlay_input(std::string theme = "carbon",
                                        config::OverlayPosition position = config::OverlayPosition::TopRight) {
        return {std::move(theme), position, indicator_.subscribe(), level_.subscribe()};
    }
    AgentBroadcastInput agent_input() {
        return {agents_.subscribe(), config::AgentOverlayStyle::Orb, config::AgentOverlayCorner::BottomRight};
    }
    bool finished() { return task_.is_finished(); }

    // Runs on its own thread, so the broadcaster goes on while the test thread blocks in a wait.
    // Declared first and therefore destroyed last, after the handle and the watches.
    runtime::Runtime rt_{runtime::Runtime::Options{.own_thread = true}};
    std::unique_ptr<DbusDaemon> bus_;
    std::unique_ptr<Extension> extension_;
    runtime::Watch<ActivityState> indicator_{ActivityState::Idle};
    // 0.25 is exact in binary, so it survives the conversion from float to the double on the bus
    // unchanged.
    runtime::Watch<float> level_{0.25f};
    runtime::Watch<AgentList> agents_{{}};
    runtime::TaskHandle<void> task_;
};

}  // namespace

TEST(GnomeOverlayPayload, CompactWithSortedKeys) {
    const auto now = AgentClock::now();
    // The fixed `now` makes the elapsed seconds predictable: 3500 ms is cut to 3, 42 s gives 42,
    // and a start 5 s in the future gives 0, not a negative number. The second time of "reviewer",
    // now + 2s, does not show up in the payload.
    AgentList items = {
        {"coder", std::nullopt, now - 3500ms, std::nullopt, agent::RowKind::Working},
        {"reviewer", "Finished in 0:42", now - 42s, now + 2s, agent::RowKind::Finished},
        {"early", "say \"hi\" \u00e9", now + 5s, std::nullopt, agent::RowKind::Waiting},
    };
    EXPECT_EQ(agents_payload({items[0]}, config::AgentOverlayStyle::Orb, config::AgentOverlayCorner::BottomRight, now),
              R"({"agents":[{"activity":null,"elapsed_s":3,"name":"coder","state":"working"}],)"
              R"("corner":"bottom-right","style":"orb"})");
    // The raw literal is interrupted for the é because escapes are not processed inside raw
    // strings. The quotes are expected escaped, the é as plain UTF-8.
    EXPECT_EQ(agents_payload(items, config::AgentOverlayStyle::Face, config::AgentOverlayCorner::TopLeft, now),
              R"({"agents":[{"activity":null,"elapsed_s":3,"name":"coder","state":"working"},)"
              R"({"activity":"Finished in 0:42","elapsed_s":42,"name":"reviewer","state":"done"},)"
              R"({"activity":"say \"hi\" )" "\u00e9" R"(","elapsed_s":0,"name":"early","state":"needs-you"}],)"
              R"("corner":"top-left","style":"face"})");
    EXPECT_EQ(agents_payload({}, config::AgentOverlayStyle::Orb, config::AgentOverlayCorner::TopRight, now),
              R"({"agents":[],"corner":"top-right","style":"orb"})");
    // The row kinds that the lists above do not cover.
    const std::pair<agent::RowKind, const char*> states[] = {
        {agent::RowKind::Recording, "listening"}, {agent::RowKind::Transcribing, "transcribing"},
        {agent::RowKind::Speaking, "speaking"},   {agent::RowKind::Failed, "error"},
    };
    for (const auto& [kind, name] : states) {
        const auto text = agents_payload({{"a", std::nullopt, now, std::nullopt, kind}},
                                         config::AgentOverlayStyle::Orb, config::AgentOverlayCorner::BottomLeft, now);
        EXPECT_NE(text.find(std::string("\"state\":\"") + name + "\""), std::string::npos) << text;
        EXPECT_NE(text.find("\"corner\":\"bottom-left\""), std::string::npos);
    }
}

TEST(GnomeOverlayPayload, ThemesOtherThanTheThreeAreSentAsEmber) {
    // Names are compared exactly: a capital letter or a leading space is enough to fall back to
    // ember.
    const std::pair<const char*, const char*> cases[] = {
        {"ember", "ember"}, {"carbon", "carbon"}, {"cyan", "cyan"},    {"custom", "ember"},
        {"Carbon", "ember"}, {"", "ember"},      {" cyan", "ember"}, {"nord", "ember"},
    };
    for (const auto& [theme, sent] : cases) EXPECT_EQ(broadcast_theme(theme), sent) << theme;
}

TEST_F(GnomeOverlay, PingStateThemePositionAndTheLevelTicks) {
    LogCapture logs("info");
    const auto started = Clock::now();
    start(overlay_input("custom", config::OverlayPosition::TopRight), std::nullopt);
    // Two levels mean that the opening sequence is complete: theme, position, state, the first
    // level and one tick.
    ASSERT_TRUE(extension_->wait([](const auto& s) { return count(s, "LevelChanged") >= 2; })) << logs.joined_messages();
    EXPECT_TRUE(logs.contains("INFO parlox::overlay::gnome: GNOME overlay D-Bus broadcaster started"));
    auto heard = extension_->signals();
    ASSERT_GE(heard.size(), 5u);
    const std::vector<std::string> first = {heard[0].member, heard[1].member, heard[2].member, heard[3].member,
                                            heard[4].member};
    EXPECT_EQ(first, (std::vector<std::string>{"ThemeChanged", "PositionChanged", "StateChanged", "LevelChanged",
                                               "LevelChanged"}));
    EXPECT_EQ(heard[0].text, "ember");
    EXPECT_EQ(heard[1].text, "top-right");
    EXPECT_EQ(heard[2].text, "idle");
    EXPECT_DOUBLE_EQ(heard[3].level, 0.25);

    auto proxy = sdbus::createProxy(extension_->bus(), "org.parlox.Overlay", "/org/parlox/Overlay");
    std::string pong;
    proxy->callMethod("Ping").onInterface("org.parlox.Overlay").storeResultsTo(pong);
    EXPECT_EQ(pong, "ok");

    // Each state change brings theme and position again.
    const std::size_t before = extension_->signals().size();
    // The idle StateChanged lies before index `before`, so the wait below can only be met by a new
    // one.
    indicator_.send(ActivityState::Synthesizing);
    ASSERT_TRUE(extension_->wait([&](const auto& s) {
        for (std::size_t i = before; i < s.size(); ++i) {
            if (s[i].member == "StateChanged") return true;
        }
        return false;
    }));
    std::vector<std::string> around;
    for (const auto& s : extension_->signals()) {
        // Levels are left out because ticks may fall anywhere between the others. StateChanged is
        // the last of its group of three, so having waited for it means theme and position are in
        // the list too.
        if (s.member != "LevelChanged") around.push_back(s.member + " " + s.text);
    }
    EXPECT_EQ(around, (std::vector<std::string>{"ThemeChanged ember", "PositionChanged top-right", "StateChanged idle",
                                                "ThemeChanged ember", "PositionChanged top-right",
                                                "StateChanged synthesizing"}));

    // The level is held to 0..1.
    for (const auto& [sent, heard_as] : {std::pair{1.7f, 1.0}, {-0.2f, 0.0}, {0.5f, 0.5}}) {
        // The values 0.25, 1.0, 0.0 and 0.5 follow one another, each different from the one
        // before, so a late tick with the old level cannot satisfy the wait. All are exact in
        // binary, which makes the comparison with == sound.
        level_.send(sent);
        EXPECT_TRUE(extension_->wait([&, want = heard_as](const auto& s) {
            return !s.empty() && s.back().member == "LevelChanged" && s.back().level == want;
        })) << sent;
    }

    // The ticks come whether or not anything changed, never more often than
    // every 33 ms (their rate is the benchmark's to measure). A signal is
    // heard after it was sent, however late the bus delivers it, so by the
    // time the last was heard at most the first level and one tick per 33 ms
    // since the start can have come; gaps between arrivals say nothing on a
    // busy machine.
    ASSERT_TRUE(extension_->wait([](const auto& s) { return count(s, "LevelChanged") >= 15; }));
    const auto levels = extension_->only("LevelChanged");
    // The division yields whole periods: if the last level is heard 480 ms after the start, 480 /
    // 33 gives 14 and the limit is 16, which is the first level, 14 ticks and one to spare.
    EXPECT_LE(levels.size(), static_cast<std::size_t>((levels.back().at - started) / 33ms) + 2);
}

TEST_F(GnomeOverlay, TheAgentsOnChangeAndEverySecondWhileAnyIsListed) {
    const auto now = AgentClock::now();
    // Sent before the start, so the first payload already holds the agent, with its 3 seconds
    // elapsed.
    agents_.send({{"coder", std::nullopt, now - 3s, std::nullopt, agent::RowKind::Working}});
    start(std::nullopt, agent_input());
    ASSERT_TRUE(extension_->wait([](const auto& s) { return count(s, "AgentsChanged") >= 3; }, 10s));
    auto payloads = extension_->only("AgentsChanged");
    EXPECT_TRUE(payloads[0].text.starts_with(R"({"agents":[{"activity":null,"elapsed_s":3,"name")")) << payloads[0].text;
    EXPECT_NE(payloads[0].text.find(R"("name":"coder","state":"working"}],"corner":"bottom-right","style":"orb"})"),
              std::string::npos)
        << payloads[0].text;
    // A second apart, and the seconds count on.
    EXPECT_GE(payloads[1].at - payloads[0].at, 900ms);
    // The limit is below the full second because a payload that is itself delivered late shortens
    // the gap to the next.
    EXPECT_GE(payloads[2].at - payloads[1].at, 900ms);
    EXPECT_NE(payloads[2].text, payloads[0].text);
    // Only the agents were configured: nothing else is sent.
    EXPECT_EQ(extension_->signals().size(), payloads.size());

    // An empty list: one payload, then nothing until the list changes.
    agents_.send({});
    ASSERT_TRUE(extension_->wait([](const auto& s) {
        return !s.empty() && s.back().text == R"({"agents":[],"corner":"bottom-right","style":"orb"})";
    }));
    // Counted only after the empty payload has arrived, so late ticks for the old list are already
    // included.
    const std::size_t quiet = extension_->signals().size();
    std::this_thread::sleep_for(1500ms);  // longer than the period: a tick would have come
    EXPECT_EQ(extension_->signals().size(), quiet);
    agents_.send({{"writer", "Reading the notes", now, std::nullopt, agent::RowKind::Recording}});
    EXPECT_TRUE(extension_->wait([&](const auto& s) { return s.size() > quiet; }));
    EXPECT_NE(extension_->signals().back().text.find(R"("activity":"Reading the notes")"), std::string::npos);
}

TEST_F(GnomeOverlay, IntrospectionListsPingAndNoSignalAndThereAreNoProperties) {
    start(overlay_input(), agent_input());
    ASSERT_TRUE(extension_->wait([](const auto& s) { return !s.empty(); }));
    auto proxy = sdbus::createProxy(extension_->bus(), "org.parlox.Overlay", "/org/parlox/Overlay");
    std::string xml;
    proxy->callMethod("Introspect").onInterface("org.freedesktop.DBus.Introspectable").storeResultsTo(xml);
    const auto at = xml.find("<interface name=\"org.parlox.Overlay\">");
    ASSERT_NE(at, std::string::npos) << xml;
    const auto end = xml.find("</interface>", at);
    // Only the section of our own interface is searched, since the standard Properties interface
    // describes a signal of its own, PropertiesChanged.
    const std::string ours = xml.substr(at, end - at);
    EXPECT_NE(ours.find("<method name=\"Ping\">\n   <arg type=\"s\" direction=\"out\"/>\n  </method>"), std::string::npos)
        << ours;
    // The signals are sent all the same; they are just not declared in the introspection data.
    EXPECT_EQ(ours.find("<signal"), std::string::npos) << ours;
    for (const char* standard : {"org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Introspectable",
                                 "org.freedesktop.DBus.Peer"}) {
        EXPECT_NE(xml.find(std::string("<interface name=\"") + standard + "\">"), std::string::npos) << standard;
    }
    std::map<std::string, sdbus::Variant> all;
    proxy->callMethod("GetAll").onInterface("org.freedesktop.DBus.Properties").withArguments("org.parlox.Overlay")
        .storeResultsTo(all);
    EXPECT_TRUE(all.empty());
    // A method that the interface does not have is answered with an error, which sdbus-c++ throws.
    auto quit = proxy->createMethodCall("org.parlox.Overlay", "Quit");
    EXPECT_THROW(proxy->callMethod(quit), sdbus::Error);
}

TEST_F(GnomeOverlay, ANameHeldElsewhereMeansNoObjectAndNoSignals) {
    auto holder = sdbus::createSessionBusConnectionWithAddress(bus_->address());
    // Taken before the broadcaster starts and kept until the test ends, as `holder` lives that
    // long.
    holder->requestName("org.parlox.Overlay");
    LogCapture logs("info");
    start(overlay_input(), agent_input());
    ASSERT_TRUE(logs.wait_for("WARN parlox::overlay::gnome: GNOME overlay D-Bus broadcaster unavailable: D-Bus error: ",
                              10s))
        << logs.joined_messages();
    // The checks for silence follow the end of the task; made earlier, they could pass merely
    // because nothing had been sent yet.
    EXPECT_TRUE(eventually([&] { return finished(); }));
    EXPECT_TRUE(extension_->signals().empty());
    EXPECT_FALSE(logs.contains("broadcaster started"));
}

TEST_F(GnomeOverlay, ClosedChannelsEndTheTaskAndReleaseTheName) {
    start(overlay_input(), agent_input());
    ASSERT_TRUE(extension_->wait([](const auto& s) { return count(s, "AgentsChanged") >= 1 && count(s, "LevelChanged") >= 1; }));
    // level_ stays open: closing the indicator and the agents is enough to end the task.
    indicator_.close();
    agents_.close();
    ASSERT_TRUE(eventually([&] { return finished(); }));
    auto dbus = sdbus::createProxy(extension_->bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // Starts as true so that the loop asks at least once, and so that a name still held at the
    // deadline fails the test.
    bool owned = true;
    for (const auto deadline = Clock::now() + 10s; owned && Clock::now() < deadline;) {
        dbus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments("org.parlox.Overlay")
            .storeResultsTo(owned);
    }
    EXPECT_FALSE(owned);
}

// Through the start-up, as the daemon starts it on GNOME: the configured
// texts parsed, and only what is configured broadcast.
TEST_F(GnomeOverlay, StartedOnGnomeWithTheConfiguredTexts) {
    // Here the bus address reaches the broadcaster through the environment, not through
    // BroadcasterOptions as in start().
    const parlox::testing::EnvMap env = {{"XDG_CURRENT_DESKTOP", "GNOME"},
                                         {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}};
    auto start_with = [&](std::optional<RecordingOverlaySetup> r, std::optional<AgentOverlaySetup> a) {
        return rt_.block_on([](OverlayStart s, std::optional<RecordingOverlaySetup> r,
                               std::optional<AgentOverlaySetup> a) -> runtime::Task<std::unique_ptr<Overlays>> {
            co_return start_overlays(std::move(s), std::move(r), std::move(a));
        }({rt_.executor(), &rt_.blocking(), parlox::testing::env_of(env)}, std::move(r), std::move(a)));
    };
    {
        config::OverlayConfig c;
        // Neither text is a known value: "Carbon" fails on its capital and becomes ember,
        // "sideways" becomes bottom-center.
        c.theme = "Carbon";
        c.position = "sideways";
        auto overlays = start_with(RecordingOverlaySetup{c, indicator_.subscribe(), level_.subscribe()}, std::nullopt);
        ASSERT_TRUE(extension_->wait([](const auto& s) { return count(s, "LevelChanged") >= 1; }));
        const auto heard = extension_->signals();
        EXPECT_EQ(heard[0].text, "ember");
        EXPECT_EQ(heard[1].text, "bottom-center");
        rt_.block_on(overlays->stop(Clock::now() + 10s));
    }
    auto dbus = sdbus::createProxy(extension_->bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // The name must be free before the second start, because a broadcaster that finds it taken
    // sends nothing.
    EXPECT_TRUE(eventually([&] {
        bool owned = true;
        dbus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments("org.parlox.Overlay")
            .storeResultsTo(owned);
        return !owned;
    }));
    // The extension still holds the signals of the first run, so the second run is judged from
    // this index on.
    const std::size_t before = extension_->signals().size();
    auto overlays = start_with(std::nullopt, AgentOverlaySetup{"face", "top-left", agents_.subscribe(), level_.subscribe()});
    ASSERT_TRUE(extension_->wait([&](const auto& s) { return s.size() > before; }));
    const auto heard = extension_->signals();
    EXPECT_EQ(heard[before].member, "AgentsChanged");
    EXPECT_EQ(heard[before].text, R"({"agents":[],"corner":"top-left","style":"face"})");
    rt_.block_on(overlays->stop(Clock::now() + 10s));
    // Exactly one more signal: the agent list is empty, so no payload repeats, and without a
    // recording setup no theme, position, state or level is sent, although a level channel was
    // handed over.
    EXPECT_EQ(extension_->signals().size(), before + 1);
}
