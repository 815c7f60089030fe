// Command mode and the named llm commands in process: the dispatcher's
// start, refusals and manual stop, the sessions over a fake microphone, back
// end, chat server, window tracker and injector, and set-llm-instruction
// with its config.toml write.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <vector>

#include "context_fixture.hpp"
#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/dictation/neighbours.hpp"
#include "daemon/dispatcher.hpp"
#include "daemon/injection/fakes.hpp"
#include "daemon/injection/injection_front.hpp"
#include "daemon/llm_commands.hpp"
#include "daemon/selection.hpp"
#include "daemon/state_publisher.hpp"
#include "fixtures.hpp"
#include "history/history.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/eventually.hpp"
#include "support/env_map.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_notifier.hpp"
#include "support/fake_transcription_backend.hpp"
#include "support/fake_window_tracker.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace parlox::daemon;
using namespace std::chrono_literals;
using parlox::testing::FakeAudio;
using parlox::testing::FakeDevice;
using parlox::testing::FakeHttpServer;
using parlox::testing::FakeNotifier;
using parlox::testing::FakeTranscriptionBackend;
using parlox::testing::FakeWindowTracker;
using parlox::testing::LogCapture;
namespace inj = parlox::daemon::injection;
namespace fx = silencegate::fixtures;
namespace cmd = ipc::cmd;

namespace {

using parlox::daemon::testing::error_text;
using parlox::daemon::testing::state_of;

using Samples = std::vector<std::int16_t>;
// The configuration, the fake device and the pushed samples share this name. If they differed,
// speak would feed a device the daemon did not open.
constexpr const char* kCommandMic = "mic";

// The selection the user made: the primary selection, counted.
class SelectionClipboard final : public xkbtype::Clipboard {
public:
    // Differs from the primary text, so a read from the wrong source would show in the request to
    // the chat server.
    xkbtype::Result<std::string> get_text() override { return std::string("clipboard"); }
    xkbtype::Status set_text(const std::string&) override { return {}; }
    xkbtype::Result<std::string> get_primary_text() override {
        // The hook is copied under the lock and called without it. It may block for as long as a
        // test likes, and the test can replace on_read meanwhile without touching the copy that
        // runs.
        std::function<void()> hook;
        {
            std::lock_guard lk(m);
            ++reads;
            hook = on_read;
        }
        if (hook) hook();
        // The text is read after the hook has returned, so a change the hook makes to primary is
        // what the caller gets.
        std::lock_guard lk(m);
        return primary;
    }
    std::mutex m;
    std::string primary = "hello there";
    int reads = 0;
    std::function<void()> on_read;
};

// Wraps the content as a chat completion with one choice that ended normally. Just line breaks are
// escaped, so the content must hold no quote or backslash, which would break the JSON.
FakeHttpServer::Reply chat(std::string content) {
    FakeHttpServer::Reply r;
    std::string escaped;
    // A line break becomes a backslash and an n: the 8 characters of "Dear\nSir" take 9 in the
    // body, and the JSON parser turns them back into 8.
    for (char ch : content) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    r.body = R"({"choices":[{"message":{"content":")" + escaped + R"("},"finish_reason":"stop"}]})";
    return r;
}

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened reads
// as empty text.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text has left its buffer
    // before a command reads the file.
    std::ofstream(p, std::ios::binary) << text;
}

// A daemon context in the test process with fakes at its edges. Tests drive it through send and
// speak, wait with settles, and then read the journal, notices, history, tones and logs. Each rig
// has its own directory and state, so table rows do not affect one another.
class CommandRig {
public:
    // The hook runs after the defaults are set and before the context is built from cfg, so a test
    // can still change or remove any setting.
    explicit CommandRig(const std::function<void(config::Config&)>& configure = {}) {
        config::Config cfg;
        cfg.audio.device = kCommandMic;
        cfg.general.audio_feedback = true;
        config::LlmConfig llm;
        llm.api_key = "sk-test-4242";
        llm.api_url = server.url("/v1/chat/completions");
        cfg.llm = llm;
        // Two entries share a name on purpose. The first must win; the text of the second would
        // show up in the request to the chat server.
        cfg.llm_commands = {{.name = "formal", .hotkey = "", .instruction = "Make it formal"},
                            {.name = "formal", .hotkey = "", .instruction = "the second entry"}};
        if (configure) configure(cfg);
        FakeDevice mic;
        mic.name = kCommandMic;
        mic.description = "Fake Mic";
        audio.add_source(mic);

        ctx = std::make_shared<DaemonContext>(cfg, std::nullopt, std::nullopt, 1, rt.executor(), rt.blocking());
        auto n = std::make_unique<FakeNotifier>();
        // The plain pointer is taken before ownership moves to the context. It stays good while
        // the context keeps this notifier.
        notices = n.get();
        ctx->notifier = std::move(n);
        ctx->audio_devices = audio.devices();
        ctx->backend = backend;
        ctx->window_tracker = tracker;
        // Every path lies in the rig's temporary directory, so the history and config.toml of
        // whoever runs the tests are neither read nor written.
        ctx->env = parlox::testing::env_of({{"XDG_DATA_HOME", (home / "data").string()},
                                            {"XDG_CACHE_HOME", (home / "cache").string()},
                                            {"XDG_CONFIG_HOME", (home / "config").string()},
                                            {"HOME", (home / "home").string()}});
        // Tones may come from a session's task while the test thread reads the list, hence the
        // lock here and in played.
        ctx->play_tone = [this](FeedbackTone tone, float) {
            std::lock_guard lk(m);
            tones.push_back(tone);
        };
        auto sources = std::make_shared<SelectionSources>();
        sources->clipboard = [c = selection] { return c; };
        // A null sink means that no copy shortcut can be pressed, so the selected text has to come
        // from the primary selection.
        sources->uinput = [] { return std::unique_ptr<xkbtype::UinputSink>(); };
        ctx->selection = sources;

        inj::InjectionFrontOptions options;
        options.openers = inj::testing::fake_openers(journal);
        options.probe = std::make_shared<inj::testing::FakeProbe>(std::vector<bool>{false});
        options.clipboard = [c = clipboard] { return c; };
        // Accepts the job without running it, so nothing changes the clipboard later, behind a
        // test's back.
        options.start_restore = [](std::function<void()>) -> Status { return {}; };
        ctx->injection = std::make_shared<inj::InjectionFront>(std::move(options));
        server.reply_with(chat("Dear Sir"));
    }

    // Runs one command to its end on the calling thread. A command that hangs ends in an exception
    // after 15 seconds, so it cannot pass for a reply.
    ipc::Response send(ipc::Command c) {
        auto r = rt.block_on(runtime::with_timeout(15s, handle_command(std::move(c), state, ctx)));
        if (!r) throw std::runtime_error("command timed out");
        return *r;
    }
    // Feeds the clip in blocks of 1600 samples, with a shorter last one: 4000 samples go out as
    // 1600, 1600 and 800.
    void speak(const Samples& clip) {
        for (std::size_t at = 0; at < clip.size(); at += 1600) {
            const auto end = std::min(clip.size(), at + 1600);
            audio.push(kCommandMic, Samples(clip.begin() + static_cast<std::ptrdiff_t>(at),
                                     clip.begin() + static_cast<std::ptrdiff_t>(end)));
        }
    }
    template <typename F>
    void edit_state(F&& f) {
        // The lock can be awaited only in a coroutine, so a small task fetches it and hands it
        // out. It is held until f returns; f must therefore not call current or edit_state, which
        // want the same lock.
        auto locked =
            rt.block_on([](SharedState s) -> runtime::Task<StateLock::Ref> { co_return co_await s->lock(); }(state));
        f(*locked);
    }
    ActivityState current() {
        ActivityState s{};
        edit_state([&](DaemonState& st) { s = st.state; });
        return s;
    }
    // The session ends on its own task: waits for idle.
    bool settles() {
        // Both the guarded state and the published one must be idle. After a wait for one of them,
        // a test could still see the other change.
        return parlox::testing::eventually(
            [&] { return current() == ActivityState::Idle && current_state(ctx->publisher) == ActivityState::Idle; });
    }
    std::vector<ipc::HistoryEntry> history() {
        // A history that cannot be read counts as empty, so tests compare the size before they
        // look at an entry.
        auto h = parlox::history::read_history(parlox::history::kNoLimit, ctx->env);
        return h ? *h : std::vector<ipc::HistoryEntry>{};
    }
    std::vector<FeedbackTone> played() {
        std::lock_guard lk(m);
        return tones;
    }
    // Has to match the XDG_CONFIG_HOME set in the constructor, or the tests would prepare a file
    // the daemon does not look at.
    std::filesystem::path config_file() const { return home / "config" / "parlox" / "config.toml"; }
    // The instruction the chat server got last.
    std::string last_request() {
        // Returns the whole JSON body of the latest request, or empty text when none came.
        auto requests = server.requests();
        return requests.empty() ? std::string() : requests.back().body;
    }

    // Declared first, so it is there before the other members are built and outlives them. Level
    // debug is needed because some expected lines are logged at that level.
    LogCapture logs{"debug"};
    parlox::testing::TempDir home;
    FakeAudio audio;
    FakeHttpServer server;
    runtime::Runtime rt{{.blocking_threads = 3, .own_thread = true}};
    // The fixed transcript. In command mode it serves as the instruction; for a named command it
    // is the text to be rewritten.
    std::shared_ptr<FakeTranscriptionBackend> backend =
        std::make_shared<FakeTranscriptionBackend>(std::string("make it formal"));
    std::shared_ptr<FakeWindowTracker> tracker = std::make_shared<FakeWindowTracker>();
    std::shared_ptr<inj::testing::Journal> journal = std::make_shared<inj::testing::Journal>();
    // Holds "earlier" until something is put on it, so a changed text shows that the daemon fell
    // back to the clipboard.
    std::shared_ptr<inj::testing::FakeClipboard> clipboard = std::make_shared<inj::testing::FakeClipboard>("earlier");
    std::shared_ptr<SelectionClipboard> selection = std::make_shared<SelectionClipboard>();
    // Declared after the runtime and the fakes, so the rig lets go of the context before they are
    // destroyed.
    SharedContext ctx;
    SharedState state = make_shared_state();
    // Not owned: it points into ctx->notifier.
    FakeNotifier* notices = nullptr;
    // Guards tones.
    std::mutex m;
    std::vector<FeedbackTone> tones;
};

class VoiceCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto utterance = fx::load("espeak_en_us_0");
        // Without the speech fixture the tests are skipped, not failed. A skip in SetUp keeps the
        // test body from running.
        if (!utterance) GTEST_SKIP() << fx::missing_reason();
        const Samples pad = fx::silence(8000);
        // 8000 samples are half a second at 16000 a second, so the speech has silence on both
        // sides.
        clip_ = fx::concat({&pad, &*utterance, &pad});
    }
    // Start, speak, stop by the same request, wait for the end.
    // `focus_moves_to`: the window the user turns to while speaking.
    void record(CommandRig& rig, const ipc::Command& c, std::optional<std::string> focus_moves_to = std::nullopt) {
        // The status query after << is sent just when the check fails, to put the daemon's own
        // words into the message.
        ASSERT_EQ(state_of(rig.send(c)), ActivityState::Recording) << error_text(rig.send(ipc::cmd::Status{}));
        // The move comes after the start, so the session has already noted the window that had the
        // focus.
        if (focus_moves_to) rig.tracker->set_focused(*focus_moves_to);
        rig.speak(clip_);
        // The same request again means stop. The reply still says Recording, because the session
        // leaves that state later, on its own task.
        EXPECT_EQ(state_of(rig.send(c)), ActivityState::Recording);
        ASSERT_TRUE(rig.settles());
    }
    Samples clip_;
};

// A front whose keyboard cannot type, as on a desktop without /dev/uinput.
void untypeable(CommandRig& r) {
    // Replaces the front the constructor made but keeps the rig's journal and clipboard, so the
    // usual checks still apply. Call it before the command is sent.
    inj::InjectionFrontOptions options;
    options.openers = inj::testing::fake_openers(r.journal, {.typing_fails = true});
    options.probe = std::make_shared<inj::testing::FakeProbe>(std::vector<bool>{false});
    options.clipboard = [c = r.clipboard] { return c; };
    r.ctx->injection = std::make_shared<inj::InjectionFront>(std::move(options));
}
const std::string kNotTyped = "Could not type the text: it is on the clipboard. To type next time, run parlox "
                              "setup for /dev/uinput (or: sudo usermod -aG input $USER, then log in again).";

// The notice names the instruction that was heard, not the text that was typed.
const std::string kApplied = "Command applied: make it formal";
const std::string kCommandStarted = "Command mode: speak your instruction... (press again to stop)";
const std::string kProcessing = "Processing command...";

}  // namespace

TEST_F(VoiceCommands, CommandModeTypesTheRewriteOfTheSelection) {
    // The defaults describe a run that succeeds; a row states just what differs from it.
    struct Case {
        const char* name;
        std::function<void(CommandRig&)> setup = {};
        std::string reply = "Dear Sir";
        std::vector<std::string> typed = {"type Dear Sir"};
        std::vector<std::string> notices = {kCommandStarted, kProcessing, kApplied};
        std::vector<std::string> logs = {};
        std::size_t history = 0;
        // This text and the label below it are compared only in rows that expect a history entry.
        std::string history_text = "Dear\nSir";
        std::string history_label = "command";
        std::vector<FeedbackTone> tones = {FeedbackTone::Start, FeedbackTone::Stop, FeedbackTone::Done};
        bool keyless = false;  // no [llm] section and no key anywhere
        std::string clipboard = "earlier";
    };
    const std::string refused_notice = "Result spans multiple lines and the target is a terminal \u2014 not typed. "
                                       "Recover it with 'parlox log'.";
    // The counts in the logs follow from the texts: "hello there" has 11 characters and "Dear Sir"
    // has 8. "Dear\nSir" has 8 as well, since the line break counts as one. For a terminal, the
    // two chords must come before the typed text.
    const std::vector<Case> cases = {
        {.name = "the reply is typed",
         .logs = {"command mode: getting selected text", "command mode: got 11 chars of selected text",
                  "command mode: manual stop", "DEBUG parloxd::command: command mode: instruction = make it formal",
                  "command mode: injecting 8 chars"}},
        {.name = "a terminal's shell line is cleared first",
         .setup = [](CommandRig& r) { r.tracker->set_class(std::string("kitty")); },
         .typed = {"chord 29+30", "chord 29+37", "type Dear Sir"}},
        {.name = "a multi-line reply for a terminal goes to the history only",
         .setup = [](CommandRig& r) { r.tracker->set_class(std::string("kitty")); },
         .reply = "Dear\nSir",
         .typed = {},
         .notices = {kCommandStarted, kProcessing, refused_notice},
         .logs = {"WARN parloxd::command: command mode: refusing to inject 8 chars of multi-line text into a terminal"},
         .history = 1,
         .tones = {FeedbackTone::Start, FeedbackTone::Stop}},
        {.name = "an empty reply is reported",
         .reply = "",
         .typed = {},
         .notices = {kCommandStarted, kProcessing, "Command mode: LLM returned empty text"},
         .logs = {"WARN parloxd::command: command mode: LLM returned no usable text"},
         .tones = {FeedbackTone::Start, FeedbackTone::Stop}},
        {.name = "a reply that cannot be typed goes to the clipboard, with the fix and without \"applied\"",
         .setup = untypeable,
         .typed = {},
         .notices = {kCommandStarted, kProcessing, kNotTyped},
         .logs = {"WARN parloxd::command: command mode: failed to inject text: failed to type text: the device went "
                  "away",
                  "INFO parloxd::command: put the text that could not be typed on the clipboard"},
         .clipboard = "Dear Sir"},
        {.name = "that notice comes with notices off too",
         .setup = [&](CommandRig& r) {
             // With notify off, the start and processing notices vanish. The one about the
             // clipboard still comes, as the user could not tell otherwise where the text went.
             untypeable(r);
             r.ctx->notify = false;
         },
         .typed = {},
         .notices = {kNotTyped},
         .clipboard = "Dear Sir"},
        {.name = "no [llm] section still starts, then fails for want of a key; what was said is kept",
         .typed = {},
         .history = 1,
         .history_text = "make it formal",
         .history_label = "command (not applied)",
         .tones = {FeedbackTone::Start, FeedbackTone::Stop},
         .keyless = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool keyless = c.keyless;
        // The section has to go before the context is built, so this is done in the constructor's
        // hook and not in setup.
        CommandRig rig([&](config::Config& cfg) {
            if (keyless) cfg.llm.reset();
        });
        // Takes the place of the "Dear Sir" the constructor set.
        rig.server.reply_with(chat(c.reply));
        if (c.setup) c.setup(rig);
        record(rig, cmd::CommandMode{});
        EXPECT_EQ(rig.journal->snapshot(), c.typed);
        // The missing key must be noticed before anything is sent, so the server sees no request.
        // The reason after "Command failed: " is left open.
        if (keyless) {
            EXPECT_TRUE(rig.server.requests().empty());
            auto bodies = rig.notices->bodies();
            ASSERT_EQ(bodies.size(), 3u);
            EXPECT_EQ(bodies[0], kCommandStarted);
            EXPECT_TRUE(bodies[2].starts_with("Command failed: ")) << bodies[2];
        } else {
            // The doubled backslash stands for the two characters that JSON writes for a line
            // break, because the raw body is searched.
            EXPECT_NE(rig.last_request().find("Selected text:\\nhello there\\n\\nInstruction: make it formal"),
                      std::string::npos)
                << rig.last_request();
            EXPECT_EQ(rig.notices->bodies(), c.notices);
        }
        for (const auto& line : c.logs) EXPECT_TRUE(rig.logs.contains(line)) << line;
        auto history = rig.history();
        ASSERT_EQ(history.size(), c.history);
        if (c.history) {
            EXPECT_EQ(history[0].text, c.history_text);
            EXPECT_EQ(history[0].backend, c.history_label);
        }
        // Done sounds for a reply that was typed and also for one that ended on the clipboard. A
        // refused, empty or failed reply ends with Stop.
        EXPECT_EQ(rig.played(), c.tones);
        EXPECT_EQ(rig.clipboard->text(), c.clipboard);
        // A finished session must leave neither its selection nor its capture behind in the shared
        // state.
        rig.edit_state([](DaemonState& st) {
            EXPECT_FALSE(st.pending_command_mode);
            EXPECT_FALSE(st.capture);
        });
    }
}

TEST_F(VoiceCommands, RequestsAreRefusedByWhatTheDaemonIsDoing) {
    struct Case {
        const char* name;
        // Puts the daemon into a state directly, without the commands that would normally lead
        // there.
        std::function<void(DaemonState&)> state;
        ipc::Command command;
        std::string refusal;
    };
    // Recording alone stands for a dictation. With pending_command_mode set as well, it is a
    // command mode session; the refusals depend on that difference.
    const auto recording = [](DaemonState& st) { st.state = ActivityState::Recording; };
    const auto command_recording = [](DaemonState& st) {
        st.state = ActivityState::Recording;
        st.pending_command_mode = PendingCommandMode{"text", {}};
    };
    // Synthesizing and Speaking share one wording for the commands that record, while
    // set-llm-instruction names the state itself. The rows with an unknown name run while idle, so
    // that the name is what gets refused.
    const std::vector<Case> cases = {
        {"command while transcribing", [](DaemonState& st) { st.state = ActivityState::Transcribing; },
         cmd::CommandMode{}, "cannot start command mode while transcribing"},
        {"command while reading aloud", [](DaemonState& st) { st.state = ActivityState::Speaking; },
         cmd::CommandMode{}, "cannot start command mode while reading aloud \u2014 cancel read-aloud first"},
        {"command while a dictation records", recording, cmd::CommandMode{},
         "a dictation is active but not in command mode: use toggle or cancel"},
        {"llm-command while transcribing", [](DaemonState& st) { st.state = ActivityState::Transcribing; },
         cmd::LlmCommand{"formal"}, "cannot start llm-command while transcribing"},
        {"llm-command while synthesizing", [](DaemonState& st) { st.state = ActivityState::Synthesizing; },
         cmd::LlmCommand{"formal"}, "cannot start llm-command while reading aloud \u2014 cancel read-aloud first"},
        {"llm-command while command mode records", command_recording, cmd::LlmCommand{"formal"},
         "a dictation is active but not for an llm-command: use toggle, command, or cancel"},
        {"set-llm-instruction while recording", recording, cmd::SetLlmInstruction{"formal"},
         "cannot set an instruction while recording \u2014 finish or cancel first"},
        {"set-llm-instruction while speaking", [](DaemonState& st) { st.state = ActivityState::Speaking; },
         cmd::SetLlmInstruction{"formal"}, "cannot set an instruction while speaking \u2014 finish or cancel first"},
        {"llm-command of an unknown name", [](DaemonState&) {}, cmd::LlmCommand{"nope"},
         "no llm_commands entry named 'nope' \u2014 check config.toml"},
        {"set-llm-instruction of an unknown name", [](DaemonState&) {}, cmd::SetLlmInstruction{"nope"},
         "no llm_commands entry named 'nope' \u2014 check config.toml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandRig rig;
        rig.edit_state(c.state);
        // Taken after the edit, to show that a refusal leaves the state as it found it.
        const ActivityState before = rig.current();
        EXPECT_EQ(error_text(rig.send(c.command)), c.refusal);
        EXPECT_EQ(rig.current(), before);
        // Refused before any selection or capture.
        EXPECT_EQ(rig.selection->reads, 0);
        EXPECT_EQ(rig.audio.live_streams(kCommandMic), 0u);
        EXPECT_TRUE(rig.notices->bodies().empty());
    }

    // While a meeting records: the notice names the feature in its own form,
    // the log in its own, under the recording's target.
    const std::vector<std::tuple<ipc::Command, std::string, std::string>> recording_runs = {
        {cmd::CommandMode{}, "A recording is in progress. Command mode is off until you stop it.",
         "command mode not started: a recording is in progress"},
        {cmd::LlmCommand{"formal"}, "A recording is in progress. 'formal' is off until you stop it.",
         "llm-command 'formal' not started: a recording is in progress"},
    };
    for (const auto& [command, refusal, log_line] : recording_runs) {
        SCOPED_TRACE(refusal);
        CommandRig busy;
        // The daemon is otherwise idle, so the refusal can come only from this flag.
        busy.ctx->meeting_recording = true;
        EXPECT_EQ(error_text(busy.send(command)), refusal);
        // Unlike the refusals above, this one is shown to the user as well as returned to the
        // caller.
        EXPECT_EQ(busy.notices->bodies(), std::vector<std::string>{refusal});
        EXPECT_TRUE(busy.logs.contains("INFO parloxd::recording: " + log_line)) << busy.logs.joined_messages();
        EXPECT_EQ(busy.selection->reads, 0);
    }

    CommandRig nothing_selected;
    nothing_selected.selection->primary = "";
    nothing_selected.ctx->selection = nullptr;
    // New sources that cost no time: no modifier is held, sleep returns at once and the timings
    // are zero. The keyboard is still missing, and that is the error expected below.
    auto sources = std::make_shared<SelectionSources>();
    sources->clipboard = [c = nothing_selected.clipboard] { return c; };
    sources->uinput = [] { return std::unique_ptr<xkbtype::UinputSink>(); };
    sources->modifiers = {.modifier_held = [] { return false; }, .clock = inj::WaitClock::system()};
    sources->sleep = [](std::chrono::nanoseconds) {};
    sources->timings = {0ms, 0ms, 0ms, 0ms};
    nothing_selected.ctx->selection = sources;
    EXPECT_EQ(error_text(nothing_selected.send(cmd::CommandMode{})), "failed to copy selection: failed to create VirtualDeviceBuilder");
    // A selection that cannot be fetched ends the command before it reaches Recording.
    EXPECT_EQ(nothing_selected.current(), ActivityState::Idle);
}

TEST_F(VoiceCommands, AStateChangedDuringTheSelectionDropsTheNewCapture) {
    CommandRig rig;
    // Two signals hold the race in place: entered says that the selection is being read, release
    // lets the read go on. The future is shared because std::function needs a hook that can be
    // copied.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    rig.selection->on_read = [&entered, released] {
        entered.set_value();
        released.wait();
    };
    // The command blocks in the hook until release, so it runs on another thread. The edit below
    // can go through only if the daemon does not hold the state lock while it reads the selection.
    auto starting = std::async(std::launch::async, [&rig] { return rig.send(cmd::CommandMode{}); });
    entered.get_future().wait();
    // The running hook is a copy and is not affected. A second read must not call it again, since
    // setting entered twice would throw.
    rig.selection->on_read = nullptr;
    // A dictation started and stopped meanwhile.
    rig.edit_state([](DaemonState& st) { st.state = ActivityState::Transcribing; });
    release.set_value();
    // The start is checked against the state as it is after the selection, not as it was when the
    // command came in. Transcribing allows no start, and the message calls the step "toggle".
    EXPECT_EQ(error_text(starting.get()), "state transition failed: invalid state transition from transcribing on toggle");
    rig.edit_state([](DaemonState& st) {
        EXPECT_EQ(st.state, ActivityState::Transcribing);
        EXPECT_FALSE(st.capture);
        EXPECT_FALSE(st.pending_command_mode);
    });
    // The microphone opened for the refused start may close a little after the reply, hence the
    // wait.
    EXPECT_TRUE(parlox::testing::eventually([&] { return rig.audio.live_streams(kCommandMic) == 0; }));
}

TEST_F(VoiceCommands, ACancelWhileRecordingDiscardsTheSessionQuietly) {
    CommandRig rig;
    ASSERT_EQ(state_of(rig.send(cmd::CommandMode{})), ActivityState::Recording);
    rig.speak(clip_);
    EXPECT_EQ(state_of(rig.send(cmd::Cancel{})), ActivityState::Idle);
    // The cancel is answered at once, but the session learns of it on its own task. Without this
    // wait, the checks for no calls below could pass before the session had a chance to make one.
    ASSERT_TRUE(rig.logs.wait_for("command mode: session cancelled \u2014 discarding recording"));
    EXPECT_EQ(rig.notices->bodies(), (std::vector<std::string>{kCommandStarted, "Dictation cancelled"}));
    EXPECT_TRUE(rig.backend->calls().empty());
    EXPECT_TRUE(rig.server.requests().empty());
    EXPECT_EQ(rig.current(), ActivityState::Idle);
}

TEST_F(VoiceCommands, AModelThatNeverAnswersEndsAtTheLimitOrOnCancel) {
    FakeHttpServer::Reply silent = chat("Dear Sir");
    // Longer than anything the test waits for, so no answer arrives in time.
    silent.silence = 60s;
    // Both kinds of command are run against both endings, the time limit and a cancel.
    struct Case {
        const char* name;
        ipc::Command command;
        bool cancel;
        std::string notice;  // the last one
        std::string label;   // of the history entry
        std::string log;
    };
    const std::vector<Case> cases = {
        {"command mode at the limit", cmd::CommandMode{}, false,
         "Command failed: the LLM did not answer within 300ms", "command (not applied)",
         "ERROR parloxd::command: command mode: the LLM did not answer within 300ms"},
        {"command mode cancelled", cmd::CommandMode{}, true, "Command cancelled", "command (not applied)",
         "command mode: cancelled while waiting for the LLM"},
        {"a named command at the limit", cmd::LlmCommand{"formal"}, false,
         "'formal' failed: the LLM did not answer within 300ms", "llm:formal (not applied)",
         "ERROR parloxd::llm_command: llm-command 'formal': the LLM did not answer within 300ms"},
        {"a named command cancelled", cmd::LlmCommand{"formal"}, true, "'formal' cancelled", "llm:formal (not applied)",
         "llm-command 'formal': cancelled while waiting for the LLM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandRig rig;
        rig.server.reply_with(silent);
        // The limit a cancel must not wait for.
        rig.ctx->voice_command_model_limit = c.cancel ? std::chrono::nanoseconds(60s) : std::chrono::nanoseconds(300ms);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(state_of(rig.send(c.command)), ActivityState::Recording);
        rig.speak(clip_);
        EXPECT_EQ(state_of(rig.send(c.command)), ActivityState::Recording);
        // The cancel has to arrive while the model is being waited for; before the request is out
        // there would be no wait to stop.
        ASSERT_TRUE(rig.server.wait_for_requests(1, 10s));
        if (c.cancel) {
            // The cancel stops just the wait. The reply still says Transcribing, and the session
            // goes to idle by itself afterwards.
            EXPECT_EQ(state_of(rig.send(cmd::Cancel{})), ActivityState::Transcribing);
            EXPECT_TRUE(rig.logs.contains("cancel: stopped waiting for the language model"));
        }
        ASSERT_TRUE(rig.settles());
        // Well below the 60 seconds of silence and the 60 second limit of the cancel rows, so
        // waiting out either one fails the test.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        EXPECT_TRUE(rig.logs.contains(c.log)) << rig.logs.joined_messages();
        EXPECT_EQ(rig.notices->bodies().back(), c.notice);
        const auto history = rig.history();
        ASSERT_EQ(history.size(), 1u);
        // The speech is not lost with the model's answer: the transcript is kept, and its label
        // says that it was not applied.
        EXPECT_EQ(history[0].text, "make it formal");
        EXPECT_EQ(history[0].backend, c.label);
        EXPECT_TRUE(rig.journal->snapshot().empty());
        rig.edit_state([](DaemonState& st) { EXPECT_FALSE(st.model_call); });
        // Idle again: the next cancel has nothing to stop.
        EXPECT_EQ(error_text(rig.send(cmd::Cancel{})), "invalid state transition from idle on cancel");
    }
}

TEST_F(VoiceCommands, AToggleWhileACommandRecordsFinishesTheSpeechAsADictation) {
    struct Case {
        const char* name;
        ipc::Command command;
        // The toggle logs this line itself, so it is there once the reply is. session_end comes
        // from the command's own task, which finds its session gone, and has to be waited for.
        std::string discarded;
        std::string session_end;
    };
    const std::vector<Case> cases = {
        {"command mode", cmd::CommandMode{}, "toggle-stop: discarded command mode session",
         "command mode: session cancelled \u2014 discarding recording"},
        {"a named command", cmd::LlmCommand{"formal"}, "toggle-stop: discarded llm-command 'formal' session",
         "llm-command: session cancelled \u2014 discarding recording"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandRig rig;
        ASSERT_EQ(state_of(rig.send(c.command)), ActivityState::Recording);
        rig.speak(clip_);
        // Toggle answers Idle, where a second request of the command's own kind answers Recording.
        // The dictation is complete by then, so its results can be read without settles.
        EXPECT_EQ(state_of(rig.send(cmd::Toggle{})), ActivityState::Idle);
        EXPECT_TRUE(rig.logs.contains(c.discarded));
        ASSERT_TRUE(rig.logs.wait_for(c.session_end, 3s));
        // The whole recording went to the back end as a dictation; the model got nothing.
        ASSERT_EQ(rig.backend->clips().size(), 1u);
        // Equal sizes show that no samples were lost when the recording changed hands.
        EXPECT_EQ(rig.backend->clips()[0].size(), clip_.size());
        // The transcript is typed as it was heard, not the "Dear Sir" the model would have given.
        EXPECT_EQ(rig.journal->snapshot(), std::vector<std::string>{"type make it formal"});
        EXPECT_TRUE(rig.server.requests().empty());
        const auto history = rig.history();
        ASSERT_EQ(history.size(), 1u);
        // The entry carries the configured back end's name, as for a dictation, and not a command
        // label.
        EXPECT_EQ(history[0].backend, rig.ctx->config.general.backend);
        EXPECT_FALSE(rig.logs.contains("no audio samples captured"));
        EXPECT_EQ(rig.current(), ActivityState::Idle);
    }

    // A tenth of a second: the skip is the last notice, no "Done: " for nothing.
    CommandRig short_one;
    ASSERT_EQ(state_of(short_one.send(cmd::CommandMode{})), ActivityState::Recording);
    // 1600 samples at 16000 a second are the 0.1 s named in the notice below.
    short_one.speak(Samples(clip_.begin(), clip_.begin() + 1600));
    EXPECT_EQ(state_of(short_one.send(cmd::Toggle{})), ActivityState::Idle);
    const std::vector<std::string> shown = short_one.notices->bodies();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "Skipped: the audio was too short (0.1 s)");
    for (const std::string& body : shown) EXPECT_FALSE(body.starts_with("Done:")) << body;
}

TEST_F(VoiceCommands, NamedCommandsRewriteTheDictationAndTakeANewInstruction) {
    CommandRig rig;
    // The comments, the blank lines and the second entry of the same name are there to show that
    // an update changes one value and nothing else.
    const std::string original = "# my settings\n[general]\nnotify = true\n\n[[llm_commands]]\nname = \"formal\"\n"
                                 "hotkey = \"\"\ninstruction = \"Make it formal\" # the tone\n\n[[llm_commands]]\n"
                                 "name = \"formal\"\nhotkey = \"\"\ninstruction = \"the second entry\"\n";
    write_file(rig.config_file(), original);

    // The user turns to window "7" while speaking; the check for focus_window 1 further down shows
    // that the rewrite goes back to where the command began.
    record(rig, cmd::LlmCommand{"formal"}, "7");
    // The roles differ from command mode: the speech stands in the place of the selected text, and
    // the instruction comes from the configuration. The capital M tells the two apart.
    EXPECT_NE(rig.last_request().find("Selected text:\\nmake it formal\\n\\nInstruction: Make it formal"),
              std::string::npos)
        << rig.last_request();
    EXPECT_EQ(rig.journal->snapshot(), std::vector<std::string>{"type Dear Sir"});
    EXPECT_EQ(rig.notices->bodies(),
              (std::vector<std::string>{"Listening for 'formal'... (press again to stop)", "Processing 'formal'...",
                                        "'formal' done: Dear Sir"}));
    // A named command that succeeds leaves a history entry, where a typed command mode reply
    // leaves none.
    auto history = rig.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].backend, "llm:formal");
    EXPECT_TRUE(rig.logs.contains("llm-command 'formal': manual stop"));
    // "make it formal" has 14 characters.
    EXPECT_TRUE(rig.logs.contains("llm-command 'formal': transcribed 14 chars"));
    // The window focused at the start gets the focus back.
    bool refocused = false;
    // Other calls to the tracker are allowed, so the whole list is searched for this one.
    for (const auto& call : rig.tracker->calls()) refocused = refocused || call.op == "focus_window 1";
    EXPECT_TRUE(refocused);

    // The white space around the selection is cut off, which leaves the 19 characters the log line
    // reports.
    rig.selection->primary = "  Translate to German \n";
    EXPECT_EQ(state_of(rig.send(cmd::SetLlmInstruction{"formal"})), ActivityState::Idle);
    std::string expected = original;
    // 16 is the length of the old value with its quotes, 14 + 2. find stops at the first match, so
    // the entry named first is the one expected to change.
    expected.replace(expected.find("\"Make it formal\""), 16, "\"Translate to German\"");
    EXPECT_EQ(read_file(rig.config_file()), expected);
    struct stat st {};
    ASSERT_EQ(::stat(rig.config_file().c_str(), &st), 0);
    // Just the owner may read or write the result, as the configuration can hold an API key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(rig.logs.contains("llm-command 'formal': instruction reprogrammed (19 chars)"));
    EXPECT_EQ(rig.notices->bodies().back(), "'formal' set to: Translate to German");

    // The new instruction is used by the next run in the same context, without a restart.
    record(rig, cmd::LlmCommand{"formal"});
    EXPECT_NE(rig.last_request().find("Instruction: Translate to German"), std::string::npos) << rig.last_request();
}

// A rewrite that cannot be typed ends on the clipboard with the fix, never
// with "done" as if it had been typed.
TEST_F(VoiceCommands, ANamedCommandsRewriteThatCannotBeTypedIsNotDone) {
    CommandRig rig;
    write_file(rig.config_file(), "[general]\nnotify = true\n\n[[llm_commands]]\nname = \"formal\"\nhotkey = \"\"\n"
                                  "instruction = \"Make it formal\"\n");
    untypeable(rig);
    record(rig, cmd::LlmCommand{"formal"});
    EXPECT_TRUE(rig.journal->snapshot().empty());
    EXPECT_EQ(rig.clipboard->text(), "Dear Sir");
    // The first two notices are those of a normal run; the last takes the place of "'formal' done:
    // ".
    EXPECT_EQ(rig.notices->bodies(), (std::vector<std::string>{"Listening for 'formal'... (press again to stop)",
                                                               "Processing 'formal'...", kNotTyped}));
}

TEST_F(VoiceCommands, AnInstructionThatCannotBeWrittenStillApplies) {
    CommandRig rig;
    // The bracket is not closed, so this is not TOML and there is no entry that could be updated.
    const std::string broken = "[general\nnotify = true\n";
    write_file(rig.config_file(), broken);
    rig.selection->primary = "Shorter";
    // The request still succeeds, because the instruction is in force in memory; the failed write
    // is a warning in the log.
    EXPECT_EQ(state_of(rig.send(cmd::SetLlmInstruction{"formal"})), ActivityState::Idle);
    EXPECT_TRUE(rig.logs.contains(
        "WARN parloxd::llm_command: llm-command 'formal': failed to persist new instruction to config: failed to parse "
        "config for instruction update"));
    // A file the daemon cannot parse must keep its exact bytes, with no backup beside it.
    EXPECT_EQ(read_file(rig.config_file()), broken);
    EXPECT_FALSE(std::filesystem::exists(rig.config_file().string() + ".bak"));
    record(rig, cmd::LlmCommand{"formal"});
    EXPECT_NE(rig.last_request().find("Instruction: Shorter"), std::string::npos) << rig.last_request();

    // Only white space selected: nothing changes.
    rig.selection->primary = "   ";
    // This is no error for the caller either; the user learns of it from the notice alone.
    EXPECT_EQ(state_of(rig.send(cmd::SetLlmInstruction{"formal"})), ActivityState::Idle);
    EXPECT_EQ(rig.notices->bodies().back(), "'formal': select the instruction text first");
    // The earlier instruction stays in force and is not replaced by empty text.
    rig.edit_state([](DaemonState& st) { EXPECT_EQ(st.instruction_overrides.at("formal"), "Shorter"); });
}

TEST(PersistLlmInstruction, FailuresLeaveTheFileAlone) {
    parlox::testing::TempDir dir;
    const auto path = dir / "config.toml";
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no entry of that name", "[[llm_commands]]\nname = \"other\"\nhotkey = \"\"\ninstruction = \"x\"\n",
         "entry 'formal' not present in config file"},
        {"no file at all", std::nullopt, "entry 'formal' not present in config file"},
        {"not TOML", "[[llm_commands]\n", "failed to parse config for instruction update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the row before left behind. Removing a file that is not there is no error,
        // so the first row needs no special case.
        std::filesystem::remove(path);
        if (c.text) write_file(path, *c.text);
        Status s = persist_llm_instruction("formal", "new", path);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.error);
        // The row without a file also checks that a failed update does not create one.
        EXPECT_EQ(std::filesystem::exists(path), c.text.has_value());
        if (c.text) {
            EXPECT_EQ(read_file(path), *c.text);
        }
    }
    // Of two bad values the first in the file is named, with its place.
    const std::string two_bad = "[input]\nkey_delay_ms = \"slow\"\n[general]\nnotify = 1\n";
    write_file(path, two_bad);
    Status bad = persist_llm_instruction("formal", "new", path);
    ASSERT_FALSE(bad);
    // full_text adds the cause after the outer message, which is all that message() returned in
    // the rows above.
    EXPECT_EQ(bad.error().full_text(),
              "failed to parse config for instruction update: config.toml does not load: invalid type: string "
              "\"slow\", expected u64 (line 2, column 16)");
    EXPECT_EQ(read_file(path), two_bad);

    // A directory in the file's place exists but cannot be read. That is a read error, unlike a
    // missing file, which counts as one without the entry.
    std::filesystem::create_directories(dir / "dir.toml");
    Status s = persist_llm_instruction("formal", "new", dir / "dir.toml");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "failed to read config at " + (dir / "dir.toml").string());
}
