// parlox config in a real terminal under a private tmux server, on temporary
// HOME and XDG folders: filtering and picking, a refused typed value, a typed
// hotkey that clashes, a secret that never shows, a key test against a
// loopback sidecar, and a file changed outside before w (written only once
// confirmed).
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace parlox::testing {
namespace {

namespace fs = std::filesystem;

// Tests compare the saved file with this text byte for byte, so its comments and blank lines
// matter as much as its keys. The agent's hotkey is the one the clash test types again.
const std::string kScreenConfig = R"(# my settings
[general]
# the language I speak
language = "en"
backend = "groq"

# my agent
[[agents]]
name = "coder"
hotkey = "Super+Alt+W"
)";

// Each test gets its own folder. Members are destroyed in reverse order, so the tmux server goes
// before the folder its program works in.
class ConfigTmux : public ::testing::Test {
protected:
    TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path config = home / ".config" / "parlox" / "config.toml";
    // Null until start() has run; the other helpers dereference it, so a test calls start() first.
    std::unique_ptr<TmuxServer> tmux;

    // Returns once the first screen is drawn, so keys sent afterwards reach a running program. It
    // returns void because ASSERT_TRUE needs that.
    void start(const std::string& text = kScreenConfig) {
        fs::create_directories(config.parent_path());
        write_file(config, text);
        fs::create_directories(home / "run");
        TmuxServer::Options o;
        o.width = 100;
        o.height = 34;
        o.env = private_home_env(home);
        // Both key variables are set here explicitly, so values exported in the shell that runs
        // the tests do not decide the result.
        o.env.insert(o.env.end(), {"PARLOX_GROQ_API_KEY=", "PARLOX_ASR_SIDECAR_API_KEY="});
        // tmux closes a pane when its command ends. The sleep keeps the pane open after the
        // program exits, so a failing test can still capture its last output.
        o.command = std::string(PARLOX_PATH) + " config; echo RUN-DONE; exec sleep 3600";
        tmux = std::make_unique<TmuxServer>(o);
        ASSERT_TRUE(tmux->wait_for_text("Backend & keys")) << tmux->last_capture();
    }
    // Joins the lines with newlines, so one find covers the whole screen but does not match text
    // broken across two lines.
    std::string screen() {
        std::string out;
        for (const std::string& line : tmux->lines()) out += line + "\n";
        return out;
    }
    std::string file() const { return read_file(config); }
    // Typed one key at a time, so that the loop sees each.
    void type(const std::string& text) { tmux->send_text(text); }
    // The first Enter accepts the filter and the second moves into the rows. Waiting for the
    // heading between them, "config /lang" for "lang", keeps the second from arriving before the
    // filter is applied.
    void filter_to(const std::string& text) {
        tmux->send_keys({"/"});
        type(text);
        tmux->send_keys({"Enter"});
        ASSERT_TRUE(tmux->wait_for_text("config /" + text)) << tmux->last_capture();
        tmux->send_keys({"Enter"});  // into the rows
    }
};

TEST_F(ConfigTmux, FilterPickAndWriteKeepsEveryComment) {
    start();
    filter_to("lang");
    tmux->send_keys({"Enter"});
    ASSERT_TRUE(tmux->wait_for_text("detect the language")) << tmux->last_capture();
    // Typing narrows the picker to the language wanted, and Enter takes it.
    type("de");
    tmux->send_keys({"Enter"});
    ASSERT_TRUE(tmux->wait_for_line([](const std::string& l) { return l.find("language  ◂ de ▸") != std::string::npos; }))
        << tmux->last_capture();
    tmux->send_keys({"w"});
    // The program writes in its own process some time after the key is sent, so the file is polled
    // instead of read once.
    ASSERT_TRUE(eventually([&] { return file().find("language = \"de\"") != std::string::npos; })) << tmux->last_capture();
    std::string expected = kScreenConfig;
    // The 15 is the length of language = "en": 8 letters, 3 characters for the spaced equals sign
    // and 4 for the quoted code.
    expected.replace(expected.find("language = \"en\""), 15, "language = \"de\"");
    EXPECT_EQ(file(), expected);
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTmux, ATypedValueOutOfRangeIsRefused) {
    start();
    filter_to("overlay");
    // general.overlay, then the theme, position and width rows.
    tmux->send_keys({"j", "j", "j", "Enter"});
    // Clears the value already in the field; otherwise 80 would be added to it.
    tmux->send_keys({"C-u"});
    type("80");
    tmux->send_keys({"Enter"});
    ASSERT_TRUE(tmux->wait_for_text("width: use 90 to 120")) << tmux->last_capture();
    // Esc alone first: Esc and w together read as Alt+w.
    tmux->send_keys({"Escape"});
    // The row hints are back, so the edit has closed and w will be read as the save key.
    ASSERT_TRUE(tmux->wait_for_text("enter type")) << tmux->last_capture();
    tmux->send_keys({"w"});
    // The refused 80 left no pending edit behind, so there is nothing to write.
    ASSERT_TRUE(tmux->wait_for_text("no changes to save")) << tmux->last_capture();
    EXPECT_EQ(file(), kScreenConfig);
}

TEST_F(ConfigTmux, ATypedHotkeyThatClashesIsWarnedAboutAndKept) {
    start();
    filter_to("toggle");
    tmux->send_keys({"Enter"});
    // The capture's t types the combination instead.
    ASSERT_TRUE(tmux->wait_for_text("type it")) << tmux->last_capture();
    tmux->send_keys({"t"});
    tmux->send_keys({"C-u"});
    type("Super+Alt+W");
    tmux->send_keys({"Enter"});
    // A clash gives a warning, not a refusal: the value stays in the row and the w below still
    // saves it.
    ASSERT_TRUE(tmux->wait_for_text("Super+Alt+W is also agent coder hotkey")) << tmux->last_capture();
    tmux->send_keys({"w"});
    ASSERT_TRUE(eventually([&] { return file().find("toggle = \"Super+Alt+W\"") != std::string::npos; }))
        << tmux->last_capture() << file();
}

TEST_F(ConfigTmux, ATypedKeyNeverShows) {
    start();
    filter_to("groq");
    ASSERT_TRUE(tmux->wait_for_text("groq api_key")) << tmux->last_capture();
    tmux->send_keys({"Enter"});
    const std::string secret = "gsk-very-secret-9876";
    // The screen is searched after each key, so a brief echo is caught too. The searched part is
    // complete with the 15th character, the last t of "gsk-very-secret".
    for (const char c : secret) {
        type(std::string(1, c));
        EXPECT_EQ(screen().find("very-secret"), std::string::npos);
    }
    tmux->send_keys({"Enter"});
    // Only the last four characters are shown once the key is accepted.
    ASSERT_TRUE(tmux->wait_for_text("set ****9876")) << tmux->last_capture();
    EXPECT_EQ(screen().find("very-secret"), std::string::npos);
    tmux->send_keys({"w"});
    ASSERT_TRUE(eventually([&] { return file().find(secret) != std::string::npos; })) << tmux->last_capture();
    EXPECT_EQ(screen().find("very-secret"), std::string::npos);
}

TEST_F(ConfigTmux, TheSidecarKeyIsTestedWithOneUpload) {
    FakeHttpServer sidecar;
    // The server's address is known only once it runs, so it is created before the config that
    // names it.
    start(kScreenConfig + "\n[asr-sidecar]\nurl = \"" + sidecar.url("/v1/audio/transcriptions") +
          "\"\napi_key = \"side-key-1234\"\n");
    filter_to("asr-sidecar.api");
    tmux->send_keys({"t"});
    ASSERT_TRUE(sidecar.wait_for_requests(1, std::chrono::seconds(20))) << tmux->last_capture();
    const auto requests = sidecar.requests();
    // The wait above is met by the first request; the exact count shows that no second one had
    // arrived. The parts are checked for emptiness before the first is read.
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_FALSE(requests[0].parts.empty());
    EXPECT_EQ(requests[0].parts[0].file_name, "audio.wav");
    ASSERT_TRUE(tmux->wait_for_line([](const std::string& l) {
        return l.find("sidecar api_key  set ****1234 · valid") != std::string::npos;
    })) << tmux->last_capture();
}

TEST_F(ConfigTmux, AFileChangedOutsideIsNotOverwrittenUnasked) {
    start();
    filter_to("notif");
    tmux->send_keys({"Space"});
    ASSERT_TRUE(tmux->wait_for_line([](const std::string& l) { return l.find("notifications  off") != std::string::npos; }))
        << tmux->last_capture();
    const std::string outside = kScreenConfig + "\n# added outside\n";
    // The file changes after the program has loaded it and while an edit is pending, which is the
    // case w has to notice.
    write_file(config, outside);
    tmux->send_keys({"w"});
    ASSERT_TRUE(tmux->wait_for_text("changed on disk")) << tmux->last_capture();
    // The question alone writes nothing; the file changes only after the o below.
    EXPECT_EQ(file(), outside);
    tmux->send_keys({"o"});
    ASSERT_TRUE(eventually([&] { return file().find("notify = false") != std::string::npos; })) << tmux->last_capture();
}

TEST_F(ConfigTmux, TheWhisperModelPickerSaysWhereItLooked) {
    // The popup cuts the advice's tail; the folder comes first.
    const std::string models_text = "no models in ~/data/parlox/models yet: parlox setup";
    const std::string none_text = "no ggml-*.bin in ~/data/parlox/models: parlox setup";
    // The round without the folder has to come first: both rounds share one home, and the folder
    // stays once it is made.
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "an empty models folder" : "no models folder");
        if (folder) fs::create_directories(home / "data" / "parlox" / "models");
        start(kScreenConfig + "\n[local-whisper]\n");
        filter_to("local-whisper.model");
        tmux->send_keys({"Enter"});
        const std::string& expected = folder ? none_text : models_text;
        ASSERT_TRUE(tmux->wait_for_line([&](const std::string& l) { return l.find("! " + expected) != std::string::npos; }))
            << tmux->last_capture();
        // Ends this server before the next round. Assigning a new one in start() would build it
        // while the old one still ran.
        tmux.reset();
    }
}

}  // namespace
}  // namespace parlox::testing
