// Device choice on the fake hosts: matching, lenient and strict resolution,
// the shared sound-server connection and its 30-s hold-off.
#include "audio/device.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/env_map.hpp"
#include "support/fake_audio_host.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlox::audio {
namespace {

using namespace std::chrono_literals;
using parlox::testing::FakeAudio;
using parlox::testing::FakeDevice;
using parlox::testing::EnvMap;
using parlox::testing::env_of;
using parlox::testing::LogCapture;
using parlox::testing::TempDir;
using parlox::testing::write_file;
namespace fs = std::filesystem;

// A description left empty is listed as the name, which is what the last test of these expects for
// "good".
FakeDevice device(std::string name, std::string description = "") {
    FakeDevice d;
    d.name = std::move(name);
    d.description = std::move(description);
    return d;
}

// A sound server with two sinks and their monitors, and an ALSA host with a
// listed `null`, an unlisted raw PCM and a default input.
void typical_machine(FakeAudio& fake) {
    // Monitors have to be added by hand because add_sink creates no source; the "lonely" sink
    // further down fails for exactly that reason. The order matters too: listings and error texts
    // are expected to give nullA.monitor before nullB.monitor.
    fake.add_source(device("nullA.monitor", "Monitor of FakeMic"));
    fake.add_source(device("nullB.monitor", "Monitor of Null Output"));
    fake.add_sink("nullA", "FakeMic");
    fake.add_sink("nullB", "Null Output");
    fake.set_default_sink("nullA");
    fake.add_alsa(device("null", "Discard all samples"));
    // The false flag keeps a device out of the listings while it can still be opened by name. That
    // is why "hw:7,0" resolves below, yet a listing of this machine's ALSA side gives just "null".
    fake.add_alsa(device("hw:7,0"), false);
    fake.add_alsa(device("default"), false);
    fake.set_alsa_default("default");
}

TEST(MatchInputName, PassesInOrderExactAndTrimmed) {
    // The last field is true for an ALSA device. Several texts occur twice so that the passes
    // compete: "Studio" is the description of index 2 and the name of index 3, and a plain
    // front-to-back search over both fields would return 2 instead of 3.
    const std::vector<InputDeviceInfo> devices = {
        {"alsa_input.usb", "USB Mic", false},
        {"nullA.monitor", "Monitor of FakeMic", false},
        {"x", "Studio", false},
        {"Studio", "Studio desk", false},
        {"hw:1,0", "USB Mic", true},
        {"Monitor of FakeMic", "Loop", true},
        {"plughw:2", "Headset", true},
    };
    struct Case {
        std::string wanted;
        // An index into the devices above, or nullopt when nothing matches.
        std::optional<std::size_t> index;
    };
    const std::vector<Case> cases = {
        {"nullA.monitor", 1},
        {"Studio", 3},              // a name beats an earlier description
        {"USB Mic", 0},             // a sound-server description beats an ALSA one
        {"Monitor of FakeMic", 1},  // ... and an ALSA name
        {"hw:1,0", 4},
        {"Loop", 5},
        {"  Headset \t", 6},
        {"headset", std::nullopt},  // case matters
        {"Head", std::nullopt},     // no prefix match
        {"nullA", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(match_input_name(c.wanted, devices), c.index) << c.wanted;
}

// The lenient resolver tries the configured text as the default, then as a device name or
// description, and falls back to the system default when nothing matches. Buffer and build limit
// depend on which host supplied the device: 800 and no limit for ALSA, 1600 and 3 s for the sound
// server.
TEST(ResolveInputDevice, NamesReachTheirSourceWithItsBufferAndLimit) {
    struct Case {
        std::string configured;
        std::string source;  // InputSource::display()
        std::string device;  // the device's name
        BufferSize buffer;
        // Nullopt means the stream may take as long as it likes to build; the sound-server cases
        // carry a limit.
        std::optional<Clock::duration> limit;
    };
    const auto alsa = BufferSize::fixed(800);
    // Surrounding blanks are cut and an empty setting means the default, but "Default" with a
    // capital is an ordinary name. It matches nothing, since case counts, so it reaches the same
    // device as a fallback and its display text says so.
    const std::vector<Case> cases = {
        {"default", "system default (ALSA)", "default", alsa, std::nullopt},
        {" default ", "system default (ALSA)", "default", alsa, std::nullopt},
        {"", "system default (ALSA)", "default", alsa, std::nullopt},
        {"Default", "system default (ALSA, fallback)", "default", alsa, std::nullopt},
        {"Monitor of FakeMic", "PulseAudio source nullA.monitor", "nullA.monitor", BufferSize::fixed(1600), 3s},
        {" nullB.monitor", "PulseAudio source nullB.monitor", "nullB.monitor", BufferSize::fixed(1600), 3s},
        {"Discard all samples", "ALSA device null", "null", alsa, std::nullopt},
        {"hw:7,0", "ALSA device hw:7,0", "hw:7,0", alsa, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new fake for each case keeps the connection fresh, which the reconnect_on_failure
        // check needs, and keeps a missing name remembered in one case from silencing the warning
        // in another.
        FakeAudio fake;
        typical_machine(fake);
        LogCapture logs("warn");
        // The second argument tells a listing (true) from a capture (false); it decides how
        // failures are logged and remembered.
        auto spec = fake.devices()->resolve_input_device(c.configured, false);
        ASSERT_TRUE(spec) << c.configured << ": " << spec.error().full_text();
        EXPECT_EQ(spec->source.display(), c.source) << c.configured;
        EXPECT_EQ(spec->device->name(), c.device) << c.configured;
        EXPECT_EQ(spec->buffer, c.buffer) << c.configured;
        EXPECT_EQ(spec->build_timeout, c.limit) << c.configured;
        EXPECT_FALSE(spec->reconnect_on_failure) << "a fresh connection: " << c.configured;
        // The warning has to appear exactly when the fallback was taken, so this one check covers
        // the warning for "Default" and the silence for the other names.
        EXPECT_EQ(logs.contains("not found"), c.source.ends_with("fallback)")) << c.configured << "\n"
                                                                               << logs.joined_messages();
    }
}

// A cached connection may have died since it was last used, so a source found through it is marked
// for one more try on a new connection. A source from a connection made in the same call gets no
// such mark.
TEST(ResolveInputDevice, ASourceFromTheCachedConnectionMayReconnect) {
    FakeAudio fake;
    typical_machine(fake);
    auto devices = fake.devices();
    // This call opens the connection and leaves it cached for the next one, even though it is made
    // as a listing.
    ASSERT_TRUE(devices->resolve_input_device("nullA.monitor", true));
    auto again = devices->resolve_input_device("nullA.monitor", false);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->reconnect_on_failure);
    // Still one attempt after two lookups, which shows that the second was answered by the cached
    // connection.
    EXPECT_EQ(fake.connect_attempts(), 1);
    // ALSA devices never reconnect.
    auto alsa = devices->resolve_input_device("null", false);
    ASSERT_TRUE(alsa);
    EXPECT_FALSE(alsa->reconnect_on_failure);
}

// The resolver remembers the last missing name that a capture warned about. The same name stays
// quiet until another name goes missing or the name is found, and then it warns again.
TEST(ResolveInputDevice, WarnsOncePerMissingName) {
    FakeAudio fake;
    fake.add_source(device("nullA.monitor", "Monitor of FakeMic"));
    fake.add_alsa(device("default"), false);
    fake.set_alsa_default("default");
    auto devices = fake.devices();
    LogCapture logs("warn");
    // Counts by quoted name, so a warning about "y" does not show up in the figures for "x".
    const auto warnings = [&](const std::string& name) {
        return logs.count("[audio] device \"" + name + "\" not found");
    };
    struct Step {
        std::function<void()> before;
        std::string name;
        bool listing;
        bool warns;
    };
    // The steps share one AudioDevices and build on each other, so their order is part of the
    // test. The remembered name goes from none to x at the second step, to y at the fifth, back to
    // x at the sixth, and is forgotten at the seventh when x is found.
    const std::vector<Step> steps = {
        {nullptr, "x", true, true},    // a listing warns and remembers nothing
        {nullptr, "x", false, true},   // the first capture warns
        {nullptr, "x", false, false},  // later captures do not
        {nullptr, "x", true, false},   // nor listings
        {nullptr, "y", false, true},
        {nullptr, "x", false, true},   // again after another name
        {[&] { fake.add_source(device("x")); }, "x", false, false},
        {[&] { fake.remove_device("x"); }, "x", false, true},  // found once, then gone
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        if (s.before) s.before();
        // Taken just before the lookup, so the difference is this step's own warning. For "x" the
        // running count goes 0, 1, 2, 2, then 3 after "y" and 4 once the device is gone again.
        const auto before = warnings(s.name);
        auto spec = devices->resolve_input_device(s.name, s.listing);
        ASSERT_TRUE(spec) << "step " << i;
        EXPECT_EQ(warnings(s.name) - before, s.warns ? 1u : 0u) << "step " << i << "\n" << logs.joined_messages();
    }
    // The unlisted "default" PCM is missing from the valid names; the one sound-server source is
    // all that gets offered.
    EXPECT_TRUE(logs.contains("WARN parloxd::audio: [audio] device \"x\" not found, using the system default. Valid names: "
                              "nullA.monitor (or an ALSA PCM name from `arecord -L`)"))
        << logs.joined_messages();
}

// After a failed capture connection no further attempt is made for 30 s, for captures and listings
// alike. A failed listing leaves the next caller free to try at once.
TEST(PulseHost, AFailedCaptureConnectionHoldsOffRetriesForThirtySeconds) {
    FakeAudio fake;
    fake.set_server_up(false);
    fake.add_alsa(device("default"), false);
    fake.set_alsa_default("default");
    auto now = Clock::now();
    // The devices read this variable as their clock, so the test moves time by adding to it and
    // needs no sleeping. It is captured by reference and therefore has to be declared before the
    // devices that use it.
    auto devices = fake.devices([&now] { return now; });
    LogCapture logs("warn");
    const std::string listing_warning =
        "PulseAudio host unavailable (Connection refused); listing ALSA devices only, recording will try again";
    const std::string capture_warning =
        "PulseAudio host unavailable (Connection refused); using ALSA devices only, retrying in 30 s";
    struct Step {
        Clock::duration advance;
        bool listing;
        int attempts;  // connection attempts so far
        std::string warning;
    };
    // The window opens with the failure at the third step. The following steps fall 10, 20 and 29
    // s after it and are held off; the last falls at exactly 30 s and is tried again, so the end
    // of the window counts as outside it.
    const std::vector<Step> steps = {
        {0s, true, 1, listing_warning},  // a listing's failure starts no window
        {0s, true, 2, listing_warning},
        {0s, false, 3, capture_warning},
        {10s, false, 3, ""},  // inside the window: not tried, not logged
        {10s, true, 3, ""},   // a listing does not retry either
        {9s, false, 3, ""},
        {1s, false, 4, capture_warning},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        now += s.advance;
        const auto warned = logs.count("PulseAudio host unavailable");
        // The outcome is the same whether the connection was refused or not tried at all; the
        // attempt count and the log tell the two apart.
        EXPECT_EQ(devices->pulse_host(s.listing).kind, PulseHostOutcome::Kind::Unavailable) << "step " << i;
        EXPECT_EQ(fake.connect_attempts(), s.attempts) << "step " << i;
        if (s.warning.empty()) {
            EXPECT_EQ(logs.count("PulseAudio host unavailable"), warned) << "step " << i;
        } else {
            EXPECT_EQ(logs.count("PulseAudio host unavailable"), warned + 1) << "step " << i;
            // Captured messages start with the padded level, hence the leading space before WARN.
            EXPECT_EQ(logs.messages().back(), " WARN parloxd::audio: " + s.warning) << "step " << i;
        }
    }
    // Once the server is back, the next try after the window connects and clears it.
    fake.set_server_up(true);
    // The last step failed and opened a second window, so another full 30 s must pass before a
    // connection is tried.
    now += 30s;
    EXPECT_EQ(devices->pulse_host(false).kind, PulseHostOutcome::Kind::Fresh);
    EXPECT_EQ(devices->pulse_host(false).kind, PulseHostOutcome::Kind::Cached);
}

TEST(PulseHost, WithoutASocketNothingIsTriedOrLogged) {
    FakeAudio fake;
    fake.set_socket_present(false);
    // Captured at debug level, so that even a debug line about the absent server would fail the
    // count below.
    LogCapture logs("debug");
    auto devices = fake.devices();
    EXPECT_EQ(devices->pulse_host(false).kind, PulseHostOutcome::Kind::Unavailable);
    EXPECT_TRUE(devices->list_pulse_inputs(true).inputs.empty());
    EXPECT_EQ(fake.connect_attempts(), 0);
    EXPECT_EQ(logs.lines().size(), 0u) << logs.joined_messages();
}

// An empty PULSE_SERVER counts as unset on both sides: whether a socket is
// tried, and the server the connection names (the session's socket, which
// libpulse would not find from the empty value).
TEST(PulseHost, AnEmptyServerVariableIsTheSessionsSocket) {
    TempDir dir;
    fs::create_directories(dir / "run" / "pulse");
    // An ordinary empty file is enough here, because the path merely has to exist for the
    // session's socket to count as present.
    write_file(dir / "run" / "pulse" / "native", "");
    const std::string run = (dir / "run").string();
    // This folder is not created, so a lookup beneath it finds no socket.
    const std::string empty = (dir / "empty").string();
    struct Case {
        const char* name;
        EnvMap env;
        bool tried;
        std::string server;
    };
    // The two answers are independent. A named server is tried without looking for a local socket,
    // and an empty variable with a runtime folder names that folder's socket path even when
    // nothing is there and no try would be made. An empty expected server means that none is
    // named.
    const Case cases[] = {
        {"a named server", {{"PULSE_SERVER", "tcp:host"}, {"XDG_RUNTIME_DIR", empty}}, true, "tcp:host"},
        {"unset, the session's socket there", {{"XDG_RUNTIME_DIR", run}}, true, ""},
        {"empty, the session's socket there", {{"PULSE_SERVER", ""}, {"XDG_RUNTIME_DIR", run}}, true,
         "unix:" + run + "/pulse/native"},
        {"empty, no socket", {{"PULSE_SERVER", ""}, {"XDG_RUNTIME_DIR", empty}}, false,
         "unix:" + empty + "/pulse/native"},
        {"empty, no runtime folder", {{"PULSE_SERVER", ""}}, false, ""},
        {"unset, no socket", {{"XDG_RUNTIME_DIR", empty}}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pulse_socket_can_be_tried(env_of(c.env)), c.tried);
        EXPECT_EQ(pulse_server_to_try(env_of(c.env)), c.server);
    }
}

// A connection that fails while cached is replaced inside the same call, so the caller gets a
// complete listing and sees the loss only in the debug log and the from_cached_connection flag.
TEST(PulseHost, ADroppedCachedConnectionIsReplacedByTheNextListing) {
    FakeAudio fake;
    typical_machine(fake);
    auto devices = fake.devices();
    LogCapture logs("debug");
    // The first listing has to connect and the second reuses that connection, which gives the drop
    // below something cached to break.
    EXPECT_FALSE(devices->list_pulse_inputs(true).from_cached_connection);
    EXPECT_TRUE(devices->list_pulse_inputs(true).from_cached_connection);
    fake.drop_connections();
    auto after = devices->list_pulse_inputs(true);
    EXPECT_TRUE(logs.contains("DEBUG parloxd::audio: cached PulseAudio connection failed (Connection terminated), reconnecting"))
        << logs.joined_messages();
    ASSERT_EQ(after.inputs.size(), 2u);
    EXPECT_EQ(after.inputs[0].info, (InputDeviceInfo{"nullA.monitor", "Monitor of FakeMic", false}));
    EXPECT_FALSE(after.from_cached_connection);
    // One attempt for the first listing and one for the replacement; the listing in between added
    // none.
    EXPECT_EQ(fake.connect_attempts(), 2);
}

TEST(PulseHost, AConnectionLostForGoodEmptiesTheListing) {
    FakeAudio fake;
    typical_machine(fake);
    auto devices = fake.devices();
    LogCapture logs("debug");
    // Passing false makes this a capture-side call, so a failed reconnect later on opens the 30-s
    // window.
    ASSERT_EQ(devices->list_pulse_inputs(false).inputs.size(), 2u);
    fake.set_server_up(false);  // the cached connection dies and reconnecting is refused
    // The cached connection fails, the reconnect is the second attempt and is refused as well, and
    // the caller gets an empty list instead of an error.
    EXPECT_TRUE(devices->list_pulse_inputs(false).inputs.empty());
    EXPECT_TRUE(logs.contains("cached PulseAudio connection failed (Connection terminated), reconnecting"));
    EXPECT_TRUE(logs.contains("using ALSA devices only, retrying in 30 s")) << logs.joined_messages();
    // The failed capture-side connection holds off the next one.
    EXPECT_TRUE(devices->list_pulse_inputs(false).inputs.empty());
    EXPECT_EQ(fake.connect_attempts(), 2);
}

// The strict resolver has no fallback: a name that matches nothing is an error that lists the
// alternatives. It takes the place of the lenient warning, so nothing about the device is logged.
TEST(ResolveInputDeviceStrict, AMissingNameIsAnErrorNamingTheChoices) {
    struct Case {
        std::string what;
        std::function<void(FakeAudio&)> setup;
        std::string error;
    };
    // When the server lists any sources, those alone are suggested, and so the listed ALSA "null"
    // is absent from the first text. ALSA names take over without a server, and with no listed
    // device at all the message points to `arecord -L`.
    const std::vector<Case> cases = {
        {"sound-server names only",
         [](FakeAudio& f) {
             typical_machine(f);
         },
         "audio device \"x\" not found. Valid names: nullA.monitor, nullB.monitor (or an ALSA PCM name from "
         "`arecord -L`)"},
        {"ALSA names without a server",
         [](FakeAudio& f) {
             f.set_socket_present(false);
             f.add_alsa(device("null"));
             f.add_alsa(device("pulse"));
         },
         "audio device \"x\" not found. Valid names: null, pulse (or an ALSA PCM name from `arecord -L`)"},
        {"nothing listed",
         [](FakeAudio& f) {
             f.set_socket_present(false);
             f.add_alsa(device("default"), false);
             f.set_alsa_default("default");
         },
         "audio device \"x\" not found. no input devices were listed; use an ALSA PCM name from `arecord -L`"},
    };
    for (const auto& c : cases) {
        FakeAudio fake;
        c.setup(fake);
        LogCapture logs("warn");
        // The blanks are trimmed before the lookup, and the error quotes the trimmed "x".
        auto spec = fake.devices()->resolve_input_device_strict("  x ");
        ASSERT_FALSE(spec) << c.what;
        EXPECT_EQ(spec.error().full_text(), c.error) << c.what;
        EXPECT_FALSE(logs.contains("[audio] device")) << c.what;
    }
}

TEST(ResolveInputDeviceStrict, TheSystemDefaultAndFoundNamesOpen) {
    FakeAudio fake;
    typical_machine(fake);
    auto devices = fake.devices();
    auto def = devices->resolve_input_device_strict("default");
    ASSERT_TRUE(def);
    EXPECT_EQ(def->source.display(), "system default (ALSA)");
    auto named = devices->resolve_input_device_strict("Monitor of FakeMic");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->source.display(), "PulseAudio source nullA.monitor");
}

// The system default is itself the last resort, so when it cannot be opened even the lenient
// resolver returns an error.
TEST(OpenDefaultInput, FailsWithoutALSAOrADefaultDevice) {
    struct Case {
        bool alsa;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{{false, "ALSA audio host unavailable: no ALSA here"},
                                           {true, "no default audio input device found"}}) {
        FakeAudio fake;
        // With true the host is there but no default was set on the fake, which leads to the
        // second error text.
        fake.set_alsa_available(c.alsa);
        auto spec = fake.devices()->resolve_input_device("default", true);
        ASSERT_FALSE(spec);
        EXPECT_EQ(spec.error().text(), c.error);
    }
}

TEST(SystemAudioSource, FollowsTheDefaultSinkToItsMonitor) {
    FakeAudio fake;
    typical_machine(fake);
    auto devices = fake.devices();
    EXPECT_EQ(devices->system_audio_source(true), "nullA.monitor");
    // The sink is changed without dropping the connection. The default has to be asked for anew on
    // each call; a remembered answer would still give nullA.monitor.
    fake.set_default_sink("nullB");
    EXPECT_EQ(devices->system_audio_source(false), "nullB.monitor");
}

// With reconnecting allowed, a missing default sink on a cached connection is checked once more on
// a new one before it is reported. On a fresh connection the answer is taken as final at once.
TEST(SystemAudioSource, ErrorsSayWhatIsMissing) {
    struct Case {
        std::string what;
        std::function<void(FakeAudio&, AudioDevices&)> setup;
        bool reconnect;
        std::string error;
        // Connection attempts in total, including the one made by a setup that calls pulse_host to
        // fill the cache. A value of 2 therefore means that the lookup reconnected.
        int attempts;
    };
    const std::vector<Case> cases = {
        {"no server", [](FakeAudio& f, AudioDevices&) { f.set_server_up(false); }, true,
         "no PulseAudio server reachable (PipeWire needs pipewire-pulse), so system audio cannot be recorded", 1},
        {"a sink without a monitor",
         [](FakeAudio& f, AudioDevices&) {
             // The sink is added without its "lonely.monitor" source, so the default is known but
             // there is nothing to record from.
             f.add_sink("lonely");
             f.set_default_sink("lonely");
         },
         true, "the default output device lonely has no monitor source (lonely.monitor not found)", 1},
        {"no default sink, fresh connection", [](FakeAudio& f, AudioDevices&) { f.set_default_sink(std::nullopt); }, true,
         "the PulseAudio server reports no default output device", 1},
        {"no default sink on the cached connection, reconnecting",
         [](FakeAudio& f, AudioDevices& d) {
             d.pulse_host(true);
             f.set_default_sink(std::nullopt);
         },
         true, "the PulseAudio server reports no default output device", 2},
        {"no default sink on the cached connection, not reconnecting",
         [](FakeAudio& f, AudioDevices& d) {
             d.pulse_host(true);
             f.set_default_sink(std::nullopt);
         },
         false, "the PulseAudio server reports no default output device", 1},
        {"the server went away while cached",
         [](FakeAudio& f, AudioDevices& d) {
             d.pulse_host(true);
             // This also ends the cached connection. Having had a server before changes the error:
             // it "went away", while the first case, which never connected, reports that none is
             // reachable.
             f.set_server_up(false);
         },
         true, "PulseAudio server went away", 2},
    };
    for (const auto& c : cases) {
        FakeAudio fake;
        typical_machine(fake);
        auto devices = fake.devices();
        c.setup(fake, *devices);
        LogCapture logs("debug");
        auto source = devices->system_audio_source(c.reconnect);
        ASSERT_FALSE(source) << c.what;
        EXPECT_EQ(source.error().text(), c.error) << c.what;
        EXPECT_EQ(fake.connect_attempts(), c.attempts) << c.what;
        // Logged in both cases that reconnect, the dead connection included: a connection that no
        // longer answers is handled like one that reports no default sink.
        EXPECT_EQ(logs.contains("no default sink on the cached PulseAudio connection, reconnecting"), c.attempts == 2)
            << c.what;
    }
}

TEST(SystemAudioSource, AReconnectFindsTheNewDefault) {
    FakeAudio fake;
    typical_machine(fake);
    auto devices = fake.devices();
    // Fills the cache first; without it the lookup would connect afresh and the reconnect would
    // not be exercised.
    devices->pulse_host(true);
    fake.drop_connections();  // the cached connection no longer answers
    fake.set_default_sink("nullB");
    // The dead connection gives no default, so the call reconnects and asks again, and the answer
    // is the sink set after the drop.
    EXPECT_EQ(devices->system_audio_source(true), "nullB.monitor");
}

TEST(ListInputDevices, TheDefaultListsALSAANameTheServerFirst) {
    struct Case {
        std::string configured;
        bool server;
        std::vector<std::string> names;
    };
    // The default belongs to ALSA, so it lists ALSA devices although the server is up, and its
    // leading blank is ignored. Any other name lists the server's sources alone, and ALSA's
    // devices when the server cannot be reached.
    const std::vector<Case> cases = {
        {" default", true, {"null"}},
        {"x", true, {"nullA.monitor", "nullB.monitor"}},
        {"x", false, {"null"}},
    };
    for (const auto& c : cases) {
        FakeAudio fake;
        typical_machine(fake);
        fake.set_server_up(c.server);
        LogCapture logs("warn");
        std::vector<std::string> names;
        for (const auto& d : fake.devices()->list_input_devices(c.configured)) names.push_back(d.name);
        EXPECT_EQ(names, c.names) << c.configured << " server " << c.server;
    }
}

TEST(ListInputDevices, DevicesWithoutAReadableNameAreLeftOut) {
    FakeAudio fake;
    fake.add_source(device("good"));
    auto bad = device("bad");
    bad.unreadable_name = true;
    fake.add_source(bad);
    auto listed = fake.devices()->list_input_devices("x");
    ASSERT_EQ(listed.size(), 1u);
    // Listing goes on past the unreadable device, and "good", which has no description, shows its
    // name in both fields.
    EXPECT_EQ(listed[0], (InputDeviceInfo{"good", "good", false}));
}

}  // namespace
}  // namespace parlox::audio
