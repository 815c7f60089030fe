// The writers, by the bytes they leave on disk: config.toml from the edited
// document, chosen keys into the file as it is now, and a profile's changed
// keys as an edit of its own text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "cli/tui/screens/config.hpp"
#include "config_files.hpp"

namespace parlox::cli::tui {
namespace {

namespace fs = std::filesystem;
using parlox::testing::read_file;
using parlox::testing::write_file;
using testing::ConfigFolder;

// Sixty lines the way a person writes them: comments everywhere, sections in
// their own order, a key this version does not know.
const std::string kCommented = R"(# parlox configuration
# Written by hand; every comment here must survive a save.

[general]
# Which recogniser hears me.
backend = "groq"
language = "en"        # my main language
# Filler words go.
remove_filler_words = true
filler_words = ["um", "uh"]
history = true
# An old key this version no longer reads.
legacy_mode = "yes"

# ---------------------------------------------------------------
# Sound
# ---------------------------------------------------------------
[audio]
device = "default"     # the USB microphone later
vad = "earshot"

[input]
# Typing speed.
key_delay_ms = 2
paste = false

# Cloud keys come from the environment.
[groq]
model = "whisper-large-v3-turbo"

[openai]
model = "gpt-4o-transcribe"

# The local model, for when I am offline.
[local-whisper]
model_path = "/models/ggml-small.bin"

[llm]
# Clean-up model.
model = "llama-3.3-70b-versatile"

[tts]
enabled = false

[hotkeys]
toggle = "Super+D"     # dictation
cancel = "Super+Escape"

[overlay]
# Where the pill sits.
position = "bottom-center"

[[llm_commands]]
name = "fix"
instruction = "Fix the grammar."
hotkey = "Super+F"

[recording]
# Meetings go here.
dir = "/srv/meetings"
)";

// Replaces the first match only. A missing text fails the test through EXPECT_NE, since ASSERT
// cannot be used in a function that returns a value, and the text then comes back unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

using BaseWrite = ConfigFolder;

TEST_F(BaseWrite, OneChangedKeyChangesOneLineAndTheFileEndsPrivate) {
    // Guards the sample itself, so that an edit to it is noticed here.
    ASSERT_EQ(std::count(kCommented.begin(), kCommented.end(), '\n'), 60);
    write_config(kCommented);
    ::chmod(paths.config.c_str(), 0644);
    LoadedConfig loaded = load();
    // The call can fail or return false; value_or(false) makes both fail the assertion. Tests that
    // assert the bare result check only that it did not fail.
    ASSERT_TRUE(toml_set_path(loaded.document, "general.language", tomldoc::Value("de")).value_or(false));

    auto written = write_base_config(loaded.document, loaded.vocabulary, paths, std::nullopt, env);
    ASSERT_TRUE(written) << written.error().text;
    // The comment after the value and the spaces before it stay, as does the key the program does
    // not know.
    EXPECT_EQ(config_text(), replaced(kCommented, "language = \"en\"", "language = \"de\""));
    EXPECT_EQ(mode_of(paths.config), 0600u);
    EXPECT_EQ(written->path, paths.config.string());
    EXPECT_EQ(written->loaded.document.config().general.language, "de");
    // The returned state is ready for further editing: its document counts as unchanged and its
    // snapshot holds the bytes now on disk, so a later write compares against this save and not
    // the first load.
    EXPECT_FALSE(written->loaded.document.has_changes());
    EXPECT_EQ(written->loaded.snapshot.config_bytes, config_text());
    EXPECT_FALSE(written->outcome.vocabulary_written);
    // Stays empty here although config.toml was written; the KeyWrite test that keeps a copy finds
    // it set, with the path of the copy.
    EXPECT_FALSE(written->outcome.write_outcome);
    // The cloud key is left to the daemon's environment: a warning, no refusal.
    ASSERT_EQ(written->warnings.size(), 1u);
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // other message checks use the same form.
    EXPECT_EQ(written->warnings[0].rfind("no API key in config.toml: the daemon needs PARLOX_GROQ_API_KEY", 0), 0u);

    // Nothing changed: the text stays, only the mode is tightened.
    ::chmod(paths.config.c_str(), 0644);
    // Writes from the state the first save returned, so the document holds no edits.
    ASSERT_TRUE(write_base_config(written->loaded.document, written->loaded.vocabulary, paths, std::nullopt, env));
    EXPECT_EQ(config_text(), replaced(kCommented, "language = \"en\"", "language = \"de\""));
    EXPECT_EQ(mode_of(paths.config), 0600u);
}

TEST_F(BaseWrite, AConfigThatDoesNotValidateIsNotWritten) {
    write_config("[general]\n");
    LoadedConfig loaded = load();
    // Setting the value succeeds, because the document takes any string here; the write is what
    // validates the whole and refuses.
    ASSERT_TRUE(toml_set_path(loaded.document, "general.backend", tomldoc::Value("nonsense")));
    auto refused = write_base_config(loaded.document, loaded.vocabulary, paths, std::nullopt, env);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, WriteFailure::Kind::Refused);
    // The message has to fit on one line, whatever the validator's own text looks like.
    EXPECT_EQ(refused.error().text.find('\n'), std::string::npos);
    EXPECT_NE(refused.error().text.find("nonsense"), std::string::npos) << refused.error().text;
    EXPECT_EQ(config_text(), "[general]\n");
}

TEST_F(BaseWrite, TheEditorsWriteChecksBothFilesFirst) {
    write_config(kCommented);
    write_file(paths.vocabulary, "Loki\n");
    LoadedConfig loaded = load();
    ASSERT_TRUE(toml_set_path(loaded.document, "general.language", tomldoc::Value("de")));
    // Each call passes the same snapshot, taken before the files below change, so what is on disk
    // decides the result. The null pointer means that no profile is being edited.
    auto write = [&](bool force) {
        return write_config_edits(loaded.document, loaded.vocabulary, loaded.snapshot, nullptr, paths, force, env);
    };
    using Kind = WriteFailure::Kind;

    // The snapshot knows only Loki, so the added word counts as a change on disk even though the
    // edit concerns config.toml alone.
    write_file(paths.vocabulary, "Loki\nTempo\n");
    EXPECT_EQ(write(false).error(), (WriteFailure{Kind::ChangedOnDisk, "vocabulary.txt"}));
    // A file that has gone counts as changed too. Both files now differ from the snapshot, and the
    // error names config.toml.
    fs::remove(paths.config);
    EXPECT_EQ(write(false).error(), (WriteFailure{Kind::ChangedOnDisk, "config.toml"}));  // config.toml first
    // The refused write does not bring the deleted file back.
    EXPECT_FALSE(fs::exists(paths.config));
    EXPECT_EQ(read_file(paths.vocabulary), "Loki\nTempo\n");

    // config.toml matches the snapshot again but the vocabulary still has the extra word, so the
    // write needs force.
    write_config(kCommented);
    auto forced = write(true);
    ASSERT_TRUE(forced) << forced.error().text;
    // With no profile passed, the variant holds the result for config.toml.
    ASSERT_TRUE(std::holds_alternative<BaseWritten>(*forced));
    EXPECT_EQ(config_text(), replaced(kCommented, "language = \"en\"", "language = \"de\""));
}

// The screen's document and snapshot are taken once in SetUp. Each test then changes the disk as
// it needs and writes only the one key, so differences between the loaded and the present file
// come into play.
class KeyWrite : public ConfigFolder {
protected:
    const std::vector<std::string> device{"audio.device"};
    // The microphone screen's document: its device chosen.
    LoadedConfig screen;

    // Runs before each test; if an assertion fails here, GoogleTest skips the test body.
    void SetUp() override {
        write_config(kCommented);
        screen = load();
        ASSERT_TRUE(toml_set_path(screen.document, "audio.device", tomldoc::Value("alsa_input.usb")));
    }
    // key_values takes only the listed keys from the screen's document. Everything else in the
    // result comes from the file on disk, not from what the screen loaded.
    std::expected<BaseWritten, WriteFailure> write(bool keep_copy, bool force) {
        return write_config_key(key_values(screen.document, device), screen.snapshot, keep_copy, paths, force, env);
    }
};

TEST_F(KeyWrite, AFileChangedOnDiskIsNotOverwrittenUnlessForced) {
    // Stands for an edit made elsewhere while the screen was open. It touches another key than the
    // screen does, so the two can be told apart afterwards.
    const std::string edited = replaced(kCommented, "language = \"en\"", "language = \"fr\"");
    write_config(edited);
    EXPECT_EQ(write(false, false).error(), (WriteFailure{WriteFailure::Kind::ChangedOnDisk, "config.toml"}));
    EXPECT_EQ(config_text(), edited);

    // Forced: the device changes and the edit made on disk stays.
    auto forced = write(false, true);
    ASSERT_TRUE(forced) << forced.error().text;
    // The expected text starts from the edited file: "fr" stays and only the device line differs.
    EXPECT_EQ(config_text(), replaced(edited, "device = \"default\"", "device = \"alsa_input.usb\""));
    EXPECT_EQ(forced->loaded.document.config().general.language, "fr");
    EXPECT_FALSE(forced->backup);
}

TEST_F(KeyWrite, AChangedVocabularyFileStopsItToo) {
    // Written after the snapshot was taken, so config.toml still matches and the vocabulary alone
    // stops the write.
    write_file(paths.vocabulary, "Loki\n");
    EXPECT_EQ(write(false, false).error(), (WriteFailure{WriteFailure::Kind::ChangedOnDisk, "vocabulary.txt"}));
    EXPECT_EQ(config_text(), kCommented);
}

TEST_F(KeyWrite, WithNothingChangedOnlyTheKeyChanges) {
    auto written = write(false, false);
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(config_text(), replaced(kCommented, "device = \"default\"", "device = \"alsa_input.usb\""));
    // No copy was asked for, so none may appear.
    EXPECT_FALSE(fs::exists(config::config_backup_path(paths.config)));
}

TEST_F(KeyWrite, AFileThatNoLongerParsesIsKeptAsACopyAndTheKeyGoesOverTheDefaults) {
    // The missing bracket makes the file unreadable as TOML, so there is no text to edit the key
    // into.
    const std::string broken = "[general\nlanguage = \"en\"\n";
    write_config(broken);
    ::chmod(paths.config.c_str(), 0644);
    // Asks for a copy and forces the write. Force is needed because the broken text differs from
    // the snapshot.
    auto written = write(true, true);
    ASSERT_TRUE(written) << written.error().text;
    const fs::path bak = config::config_backup_path(paths.config);
    EXPECT_EQ(written->backup, bak);
    EXPECT_EQ(read_file(bak), broken);
    // The copy is private even though the file it was taken from had mode 0644.
    EXPECT_EQ(mode_of(bak), 0600u);
    // Nothing is rescued from the broken text, not even its language line; that survives only in
    // the copy.
    EXPECT_EQ(config_text(), "[audio]\ndevice = \"alsa_input.usb\"\n");
    EXPECT_EQ(mode_of(paths.config), 0600u);
    ASSERT_TRUE(written->outcome.write_outcome);
    EXPECT_EQ(written->outcome.write_outcome->backup_path, bak);
}

// Shows that the copy is first written under a temporary name: a writer that dies halfway harms
// neither the older copy nor config.toml.
TEST_F(KeyWrite, AWriterKilledDuringTheCopyLeavesTheOlderCopyWholeAndTheNextWriteClearsItsTemporary) {
    const fs::path bak = config::config_backup_path(paths.config);
    const std::string older = "# the copy kept last time\n";
    write_file(bak, older);
    // The kernel kills the writer inside its write once the file would pass
    // a few bytes (SIGXFSZ): the copy is the first thing written.
    const pid_t child = ::fork();
    // The limit applies to the child alone, so the parent can write normally afterwards. If the
    // child outlives its write, _exit ends it with status 0 without running the test program's
    // exit handlers, and the signal check below fails.
    if (child == 0) {
        // Soft and hard limit are both 16 bytes, far less than the sample config that is being
        // copied.
        const rlimit small{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &small);
        (void)write(true, false);
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    // Waits until the child is gone, so the files below are in their final state when they are
    // read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    EXPECT_EQ(read_file(bak), older);
    EXPECT_EQ(config_text(), kCommented);
    // The temporary's name carries the process id of its writer, which the parent knows from fork.
    const fs::path left = paths.config.parent_path() / (".config.toml.bak." + std::to_string(child) + ".tmp");
    ASSERT_TRUE(fs::exists(left));

    // This write runs in the parent, under another process id, and must still remove the file the
    // child left. It needs no force because config.toml never changed.
    auto written = write(true, false);
    ASSERT_TRUE(written) << written.error().text;
    // The older copy is replaced now that a complete new one exists.
    EXPECT_EQ(read_file(bak), kCommented);
    EXPECT_FALSE(fs::exists(left));
}

TEST_F(KeyWrite, RefusalsWriteNothing) {
    // A key the loaded file refuses names the key once.
    auto refused = write_config_key({{"general.language.x", tomldoc::Value("y")}}, screen.snapshot, false, paths,
                                    false, env);
    // general.language is a string, so no key can stand below it.
    EXPECT_EQ(refused.error(), (WriteFailure{WriteFailure::Kind::Refused, "general.language.x: not a table"}));
    EXPECT_EQ(config_text(), kCommented);

    // A backup that cannot be written stops the write.
    fs::create_directory(config::config_backup_path(paths.config));
    auto no_copy = write(true, false);
    ASSERT_FALSE(no_copy);
    EXPECT_EQ(no_copy.error().text, "cannot keep a copy at " + config::config_backup_path(paths.config).string() +
                                        ": Is a directory (os error 21)");
    // The copy comes before config.toml is touched, so its failure leaves the file as it was.
    EXPECT_EQ(config_text(), kCommented);
}

TEST_F(KeyWrite, ReadingAgainAddsTheValidationFindings) {
    auto reread = reread_config(paths, env);
    ASSERT_TRUE(reread) << reread.error();
    // back() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(reread->notices.empty());
    EXPECT_EQ(reread->notices.back().kind, StyleKind(Role::Warning));
    EXPECT_EQ(reread->notices.back().text.rfind("warning: no API key in config.toml", 0), 0u);

    fs::remove(paths.config);
    // A directory in the file's place exists but cannot be read as a file, which gives a read
    // error and not the case of a missing config.
    fs::create_directory(paths.config);
    EXPECT_EQ(reread_config(paths, env).error(),
              "cannot read config at " + paths.config.string() + ": Is a directory (os error 21)");
}

class ProfileWrite : public ConfigFolder {
protected:
    // Holds the document of config.toml with the profile laid over it, and beside it the profile's
    // own record of which keys it had, sets and unsets.
    ProfileEditorState state;

    // Writes both files anew and replaces the whole state, so a test can call it repeatedly
    // without keys left from the round before. The base language is "en", which lets a test see
    // whether a value came from the profile.
    void open(const std::string& profile) {
        write_config("[general]\nlanguage = \"en\"\n");
        write_profile("work", profile);
        auto opened = rebuild_config_state(paths, "work", env);
        ASSERT_TRUE(opened) << opened.error();
        state = std::move(*opened);
    }
    // An edit has two halves: the value goes into the document and the key's name into keys_set.
    // The document alone does not tell a profile's key from one of config.toml.
    void set(const std::string& key, FormItem value) {
        ASSERT_TRUE(toml_set_path(state.loaded.document, key, std::move(value)));
        state.profile.keys_set.insert(key);
    }
    std::expected<ProfileWritten, std::string> write() {
        return write_profile_edits(state.loaded.document, &state.profile, paths, env);
    }
};

TEST_F(ProfileWrite, AKeySetBackToTheFilesValueKeepsItsLineAndAnUnchangedTextIsNotWritten) {
    const std::string text = "# at work\n[general]\nlanguage = 'de'   # German\n";
    open(text);
    // Only keys that the profile's own text sets are listed, not those inherited from config.toml.
    EXPECT_EQ(state.profile.keys_at_load, (std::set<std::string>{"general.language"}));
    EXPECT_EQ(state.loaded.document.config().general.language, "de");
    set("general.language", tomldoc::Value("fr"));
    set("general.language", tomldoc::Value("de"));

    // The inode and the time of change are kept because equal text alone would not show that no
    // write took place: a file replaced by rename gets a new inode, one rewritten in place a new
    // time.
    struct stat before {};
    ASSERT_EQ(::stat((paths.profiles.profiles / "work.toml").c_str(), &before), 0);
    fs::create_directories(paths.profiles.state.parent_path());
    // The state file names the active profile, which is why the result below says active. The next
    // test writes no such file and gets false.
    parlox::testing::write_file(paths.profiles.state, "work\n");
    auto written = write();
    ASSERT_TRUE(written) << written.error();
    // The language went from "de" to "fr" and back, so the line keeps its single quotes and its
    // comment instead of being written afresh.
    EXPECT_EQ(profile_text("work"), text);
    struct stat after {};
    ASSERT_EQ(::stat((paths.profiles.profiles / "work.toml").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_TRUE(written->active);
    EXPECT_EQ(written->state.profile.name, "work");
    EXPECT_EQ(written->state.loaded.document.config().general.language, "de");
}

TEST_F(ProfileWrite, ChangedKeysAreEditedIntoTheText) {
    open("[general]\nlanguage = \"de\"   # German\n");
    set("general.language", tomldoc::Value("fr"));
    set("tts.enabled", tomldoc::Value(true));
    set("overlay.colors.ring", tomldoc::Value("#ff0000"));
    auto written = write();
    ASSERT_TRUE(written) << written.error();
    // The existing line is edited in place. New tables go to the end in sorted order, overlay
    // before tts, although tts was set first.
    EXPECT_EQ(profile_text("work"),
              "[general]\nlanguage = \"fr\"   # German\n\n[overlay.colors]\nring = \"#ff0000\"\n\n[tts]\nenabled = true\n");
    EXPECT_EQ(mode_of(paths.profiles.profiles / "work.toml"), 0600u);
    EXPECT_FALSE(written->active);
    // The returned state is read from the new text, so the added keys now count as the profile's
    // own.
    EXPECT_EQ(written->state.profile.keys_at_load,
              (std::set<std::string>{"general.language", "overlay.colors.ring", "tts.enabled"}));
}

// Each case removes a key that is the last in its table and compares the whole text left over.
TEST_F(ProfileWrite, EmptiedTablesGoUnlessACommentStandsAboveThem) {
    struct Case {
        std::string text;
        std::string after;
    };
    // In order: an emptied table goes together with the blank line before it; a comment above
    // keeps the header; a dotted key without a header leaves an empty file; a nested table goes
    // like a plain one.
    const std::vector<Case> cases = {
        {"[general]\nlanguage = \"de\"\n\n[tts]\nenabled = true\n", "[general]\nlanguage = \"de\"\n"},
        {"[general]\nlanguage = \"de\"\n\n# read aloud at work\n[tts]\nenabled = true\n",
         "[general]\nlanguage = \"de\"\n\n# read aloud at work\n[tts]\n"},
        {"tts.enabled = true\n", ""},
        {"[overlay.colors]\nring = \"#fff\"\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        open(c.text);
        const std::string key = c.text.find("ring") != std::string::npos ? "overlay.colors.ring" : "tts.enabled";
        // nullopt removes the key from the document; keys_unset below records that the profile's
        // text has to lose it too.
        ASSERT_TRUE(toml_set_path(state.loaded.document, key, std::nullopt));
        state.profile.keys_unset.insert(key);
        auto written = write();
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(profile_text("work"), c.after);
    }
}

TEST_F(ProfileWrite, AnAliasSectionStaysInUse) {
    open("[asr]\nurl = \"http://127.0.0.1:9000/asr\"\n");
    set("asr-sidecar.model", tomldoc::Value("whisper-1"));
    auto written = write();
    ASSERT_TRUE(written) << written.error();
    // The key was set under asr-sidecar but lands in the [asr] section the file already uses, so
    // no second section for the same settings appears.
    EXPECT_EQ(profile_text("work"), "[asr]\nurl = \"http://127.0.0.1:9000/asr\"\nmodel = \"whisper-1\"\n");
}

TEST_F(ProfileWrite, NothingIsWrittenThatWouldNotLoad) {
    open("[general]\nlanguage = \"de\"\n");
    set("general.language", tomldoc::Value("fr"));

    // Broken by hand since it was opened.
    write_profile("work", "[general\nlanguage = \"de\"\n");
    // The profile is read again at the time of writing, so damage done since it was opened is
    // found, and the user's text is left for them to mend.
    EXPECT_EQ(write().error(), "profiles/work.toml is not valid TOML any more: e opens it to fix it, then w");
    EXPECT_EQ(profile_text("work"), "[general\nlanguage = \"de\"\n");

    // A value that makes the configuration invalid.
    write_profile("work", "[general]\nlanguage = \"de\"\n");
    set("general.backend", tomldoc::Value("nonsense"));
    // The text on disk is valid again, but the edits are checked together with config.toml before
    // anything is written.
    auto refused = write();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("the config with profiles/work.toml is not valid: ", 0), 0u) << refused.error();
    EXPECT_EQ(refused.error().find('\n'), std::string::npos);
    // The valid change to "fr" was still pending and is held back as well: a write takes all the
    // edits or none.
    EXPECT_EQ(profile_text("work"), "[general]\nlanguage = \"de\"\n");

    // A key below a value of the file (the keys go in sorted order).
    write_profile("work", "general = 1\n");
    // keys_set holds general.backend and general.language. backend sorts first, so it is the one
    // named when general turns out to be a number.
    EXPECT_EQ(write().error(), "general.backend: a key on the way is not a table in the file");

    // Without a profile there is no file to edit, and the call says so instead of writing.
    EXPECT_EQ(write_profile_edits(state.loaded.document, nullptr, paths, env).error(), "not a profile");
}

TEST_F(ProfileWrite, OpeningAProfileThatDoesNotLoad) {
    write_config("[general]\n");
    write_profile("work", "[general\n");
    auto opened = rebuild_config_state(paths, "work", env);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().rfind("profiles/work.toml does not load: profiles/work.toml is not valid TOML", 0), 0u)
        << opened.error();
    // Both files are broken now, and the error names config.toml.
    write_config("[general\n");
    EXPECT_EQ(rebuild_config_state(paths, "work", env).error().rfind("config.toml does not load: cannot parse config", 0),
              0u);
}

TEST(OneLineText, JoinsLines) {
    // A carriage return with its newline becomes one space, not two.
    EXPECT_EQ(one_line_text("a\nb\r\nc"), "a b c");
    EXPECT_EQ(one_line_text("one"), "one");
    // A newline at the end becomes a space as well; the result is not trimmed.
    EXPECT_EQ(one_line_text("end\n"), "end ");
    EXPECT_EQ(cannot_write_message("profiles/w.toml", "Permission denied (os error 13)"),
              "cannot write profiles/w.toml: Permission denied (os error 13)");
}

}  // namespace
}  // namespace parlox::cli::tui
