/*
 * Checks how the agent store goes to disk as JSON and comes back. The file tests share a fixture
 * that points the data directory into a temporary folder; a test saves a store or puts raw text at
 * the resolved path, loads it, and compares the store and the warning. A file that cannot be used
 * gives an empty store plus a warning, while a failed save returns an error and leaves the earlier
 * file alone. The last tests cover matching records and a user without a data directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/store.hpp"
#include "ipc/timestamp.hpp"
#include "support/env_map.hpp"
#include "support/temp_dir.hpp"
#include "support/unknown_user.hpp"

using namespace parlox;
using namespace parlox::agent;
using parlox::testing::env_of;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using parlox::testing::write_file;

namespace {

UtcTime at(const char* text) { return ipc::LocalTime::parse_rfc3339_fixed(text).value().time; }

// One record has all the optional fields set and the other has none of them, so the golden text
// shows both the filled and the null form of each. Tests also call this a second time to get the
// value that a reloaded store must equal.
AgentStore two_agents() {
    AgentStore store;
    // Inserted out of order: the file lists them by name.
    AgentRecord web = new_record("codex", "/srv/web", at("2025-03-04T05:06:09Z"));
    web.session_pending = true;
    store.agents.emplace("web", web);
    AgentRecord alpha = new_record("claude", "/home/u/app", at("2025-03-04T05:06:08Z"));
    alpha.session_id = "3f2c9a";
    alpha.bg_id = "bg-1";
    alpha.transcript_path = "/home/u/.claude/projects/app/3f2c9a.jsonl";
    alpha.turn_running = true;
    alpha.turn_started_at = at("2025-03-04T05:06:07.123456789Z");
    store.agents.emplace("alpha", alpha);
    return store;
}

// Compared byte for byte, so the key order, two-space indent, explicit nulls and the newline after
// the last brace are all part of the format. Whole seconds carry no fraction, as in updated_at.
constexpr const char* kGolden = R"({
  "version": 1,
  "agents": {
    "alpha": {
      "harness": "claude",
      "dir": "/home/u/app",
      "session_id": "3f2c9a",
      "bg_id": "bg-1",
      "transcript_path": "/home/u/.claude/projects/app/3f2c9a.jsonl",
      "session_pending": false,
      "turn_running": true,
      "turn_started_at": "2025-03-04T05:06:07.123456789Z",
      "updated_at": "2025-03-04T05:06:08Z"
    },
    "web": {
      "harness": "codex",
      "dir": "/srv/web",
      "session_id": null,
      "bg_id": null,
      "transcript_path": null,
      "session_pending": true,
      "turn_running": false,
      "turn_started_at": null,
      "updated_at": "2025-03-04T05:06:09Z"
    }
  }
}
)";

// env_ and file_ take their paths from dir_, and members are built in declaration order, so dir_
// must stay first. The data folder is not created here; a save or write() makes it.
class AgentStoreFile : public ::testing::Test {
protected:
    TempDir dir_;
    EnvLookup env_ = env_of({{"XDG_DATA_HOME", (dir_.path() / "data").string()}});
    std::filesystem::path file_ = dir_.path() / "data" / "parlox" / "agents.json";

    void write(const std::string& text) {
        std::filesystem::create_directories(file_.parent_path());
        write_file(file_, text);
    }
    LoadedStore load() { return load_agent_store(agents_json_path(env_)); }
};

TEST_F(AgentStoreFile, TheFileIsWrittenInItsExactFormatAndReadsBack) {
    ASSERT_EQ(agents_json_path(env_), file_);
    ASSERT_TRUE(save_agent_store(agents_json_path(env_), two_agents()));
    EXPECT_EQ(read_file(file_), kGolden);
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const LoadedStore back = load();
    // The warning is dereferenced only when the expectation fails, because the streamed part of a
    // gtest assertion is not evaluated on success.
    EXPECT_FALSE(back.warning) << *back.warning;
    EXPECT_EQ(back.store, two_agents());
}

TEST_F(AgentStoreFile, AnEmptyStoreHasAnEmptyAgentsObject) {
    ASSERT_TRUE(save_agent_store(file_, AgentStore{}));
    EXPECT_EQ(read_file(file_), "{\n  \"version\": 1,\n  \"agents\": {}\n}\n");
}

TEST_F(AgentStoreFile, ALeftoverTemporaryDoesNotBlockTheWrite) {
    std::filesystem::create_directories(file_.parent_path());
    // The name holds the process id, and the save runs in this same process, so this is exactly
    // the temporary it will want to use. Mode 0444 also keeps an ordinary user from simply opening
    // the leftover for writing; it has to be replaced.
    const auto tmp = file_.parent_path() / (".agents.json." + std::to_string(::getpid()) + ".tmp");
    write_file(tmp, "half a file");
    ::chmod(tmp.c_str(), 0444);
    ASSERT_TRUE(save_agent_store(file_, two_agents()));
    EXPECT_EQ(read_file(file_), kGolden);
    EXPECT_FALSE(std::filesystem::exists(tmp));

    // One planted as a link is not written through.
    const auto outside = dir_.path() / "outside";
    write_file(outside, "keep");
    // Saving must put a new file in place of the link. If it opened the name and wrote through it,
    // the text in outside would change from "keep" to JSON.
    std::filesystem::create_symlink(outside, tmp);
    ASSERT_TRUE(save_agent_store(file_, AgentStore{}));
    EXPECT_EQ(read_file(outside), "keep");
    EXPECT_EQ(load().store, AgentStore{});
}

TEST_F(AgentStoreFile, WhatReadingAccepts) {
    struct Case {
        const char* name;
        std::string text;
        AgentStore expected;
    };
    // The expected times are the inputs moved to UTC: 05:00:00.5 at +02:00 is 03:00:00.5, and
    // 10:36:07 at +05:30 is 05:06:07.
    AgentStore offsets;
    AgentRecord r = new_record("opencode", "/w", at("2025-03-04T05:06:07Z"));
    r.turn_running = true;
    r.turn_started_at = at("2025-03-04T03:00:00.5Z");
    offsets.agents.emplace("a", r);
    AgentStore kept_version;
    kept_version.version = 7;
    AgentStore bare;
    bare.agents.emplace("b", new_record("copilot", "/x", at("2025-01-01T00:00:00Z")));

    const std::vector<Case> cases = {
        {"offsets convert to UTC",
         R"({"version":1,"agents":{"a":{"harness":"opencode","dir":"/w","turn_running":true,
             "turn_started_at":"2025-03-04T05:00:00.5+02:00","updated_at":"2025-03-04T10:36:07+05:30"}}})",
         offsets},
        {"no agents key; an unknown version is kept", R"({"version":7})", kept_version},
        {"missing optional keys read as false or null; unknown keys are ignored",
         R"({"version":1,"extra":[1],"agents":{"b":{"harness":"copilot","dir":"/x","updated_at":"2025-01-01T00:00:00Z","colour":"red"}}})",
         bare},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        const LoadedStore loaded = load();
        EXPECT_FALSE(loaded.warning) << *loaded.warning;
        EXPECT_EQ(loaded.store, c.expected);
    }

    // Written back at offset zero, the version as it was read.
    write(cases[0].text);
    ASSERT_TRUE(save_agent_store(file_, load().store));
    const std::string text = read_file(file_);
    EXPECT_NE(text.find(R"("turn_started_at": "2025-03-04T03:00:00.500Z")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("updated_at": "2025-03-04T05:06:07Z")"), std::string::npos) << text;
    write(cases[1].text);
    ASSERT_TRUE(save_agent_store(file_, load().store));
    EXPECT_NE(read_file(file_).find(R"("version": 7)"), std::string::npos);
}

// A rejected text must do three things: give an empty store, give a warning with the exact
// position, and leave the bytes on disk untouched. Lines and columns count from 1.
TEST_F(AgentStoreFile, AnInvalidFileGivesAnEmptyStoreAndAWarningAndStaysAsItWas) {
    const std::string prefix = file_.string() + " is not valid, starting without saved sessions: ";
    const std::string record_end = R"("updated_at":"2025-01-01T00:00:00Z"}}})";
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // The column is where the parser stood when it noticed the problem. For a missing field that
    // is the object's closing brace: in the first case 28 characters lead up to the record's
    // contents, the dir entry takes 11 and the date entry 35, which makes 74, so the brace is
    // column 75. For a bad value it is that value's last character: 4294967296, one more than a
    // u32 holds, follows 11 characters and has ten digits, so it ends at column 21.
    const std::vector<Case> cases = {
        {"no harness", R"({"version":1,"agents":{"a":{"dir":"/x",)" + record_end,
         "missing field `harness` at line 1 column 75"},
        {"no dir", R"({"version":1,"agents":{"a":{"harness":"codex",)" + record_end,
         "missing field `dir` at line 1 column 82"},
        {"no updated_at", R"({"version":1,"agents":{"a":{"harness":"codex","dir":"/x"}}})",
         "missing field `updated_at` at line 1 column 57"},
        {"no version", R"({"agents":{}})", "missing field `version` at line 1 column 13"},
        {"bad JSON", "{\"version\":1,\n\"agents\":{", "EOF while parsing an object at line 2 column 10"},
        {"wrong type", R"({"version":1,"agents":{"a":{"harness":"codex","dir":"/x","turn_running":"yes",)" + record_end,
         "invalid type: string \"yes\", expected a boolean at line 1 column 77"},
        {"agents not a map", R"({"version":1,"agents":[]})", "invalid type: sequence, expected a map at line 1 column 24"},
        {"a date that is not one", R"({"version":1,"agents":{"a":{"harness":"codex","dir":"/x","updated_at":"yesterday"}}})",
         "input contains invalid characters at line 1 column 81"},
        {"version out of range", R"({"version":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        const LoadedStore loaded = load();
        EXPECT_EQ(loaded.store, AgentStore{});
        EXPECT_EQ(loaded.warning.value_or("(none)"), prefix + c.error);
        EXPECT_EQ(read_file(file_), c.text);
    }
}

TEST_F(AgentStoreFile, MissingAndUnreadableFiles) {
    LoadedStore missing = load();
    EXPECT_EQ(missing.store, AgentStore{});
    EXPECT_FALSE(missing.warning);

    std::filesystem::create_directories(file_);
    const LoadedStore in_the_way = load();
    EXPECT_EQ(in_the_way.store, AgentStore{});
    EXPECT_EQ(in_the_way.warning.value_or("(none)").rfind("cannot read " + file_.string() + ": Is a directory", 0), 0u)
        << in_the_way.warning.value_or("(none)");
    std::filesystem::remove(file_);

    write("{\"version\":1}\xff");
    EXPECT_EQ(load().warning.value_or("(none)"), "cannot read " + file_.string() + ": stream did not contain valid UTF-8");

    EXPECT_EQ(load_agent_store(std::nullopt).store, AgentStore{});
    EXPECT_FALSE(load_agent_store(std::nullopt).warning);
}

// Loading must refuse these without blocking or reading on and on: opening a FIFO with no writer
// would wait, /dev/zero has no end, and the large file would fill memory. Each refusal gives an
// empty store and a reason after the usual prefix.
TEST_F(AgentStoreFile, WhatIsNotTheDaemonsOwnFileIsNotReadAndTheStoreStartsEmpty) {
    const std::string golden_elsewhere = (dir_.path() / "elsewhere.json").string();
    // This target is a valid store with two agents, so an empty result shows that the link itself
    // was refused rather than its contents.
    write_file(golden_elsewhere, kGolden);
    struct Case {
        std::string what;
        std::function<void()> make;
        std::string reason;
    };
    const Case cases[] = {
        {"a FIFO nobody writes", [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); }, "not a regular file (a named pipe)"},
        {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file_); },
         "a symbolic link, which is not followed for this file"},
        // Written by renaming, the file is never a link of the daemon's making.
        {"a link to a good store", [&] { std::filesystem::create_symlink(golden_elsewhere, file_); },
         "a symbolic link, which is not followed for this file"},
        {"a sparse 300 MB file",
         [&] {
             write("");
             std::filesystem::resize_file(file_, 314572800);
         },
         "larger than 4 MiB (314572800 bytes)"},
    };
    std::filesystem::create_directories(file_.parent_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the case before left. For a symbolic link this deletes the link and not its
        // target, and on the first pass, when nothing is there, it just returns false.
        std::filesystem::remove(file_);
        c.make();
        const LoadedStore loaded = load();
        EXPECT_EQ(loaded.store, AgentStore{});
        EXPECT_EQ(loaded.warning.value_or("(none)"), "cannot read " + file_.string() + ": " + c.reason);
    }
}

// The length limit is applied on loading, not on saving: the oversized id is written out without
// an error and dropped when it is read back. The loss is reported in dropped_ids while warning
// stays empty, since the rest of the file is good.
TEST_F(AgentStoreFile, ASavedIdTooLongToUseLosesItsSessionAndSaysSo) {
    AgentStore saved = two_agents();
    auto& first = saved.agents.begin()->second;
    first.session_id = std::string(204800, 'a');
    first.transcript_path = "/home/u/.claude/projects/x.jsonl";
    first.session_pending = true;
    auto& second = std::next(saved.agents.begin())->second;
    second.bg_id = std::string(kMaxAgentIdBytes, 'b');  // at the bound: kept
    ASSERT_TRUE(save_agent_store(file_, saved));

    const LoadedStore loaded = load();
    EXPECT_FALSE(loaded.warning);
    const std::string& name = saved.agents.begin()->first;
    EXPECT_EQ(loaded.dropped_ids,
              std::vector<std::string>{"agent '" + name + "': its session id is 204800 bytes long in " + file_.string() +
                                       ", more than 4 KiB; it is not used, and the next turn starts a new session"});
    // The whole session goes, not just the long id: the transcript path and the pending flag, both
    // set above, are cleared too. The harness stays, so the agent itself is kept.
    EXPECT_EQ(record_session(loaded.store.agents.at(name)), AgentSession{});
    EXPECT_EQ(loaded.store.agents.at(name).harness, first.harness);
    EXPECT_EQ(std::next(loaded.store.agents.begin())->second, second);
}

// Text that cannot be put into JSON must be found before the old file is replaced, so after both
// bad stores the file still equals the golden text. The later cases fail on the path itself and
// concern other places.
TEST_F(AgentStoreFile, FailedSavesLeaveTheOldFile) {
    ASSERT_TRUE(save_agent_store(file_, two_agents()));

    AgentStore bad_path;
    bad_path.agents.emplace("a", new_record("codex", "/srv/\xff", at("2025-01-01T00:00:00Z")));
    auto r = save_agent_store(file_, bad_path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), "path contains invalid UTF-8 characters");

    AgentStore bad_text;
    AgentRecord rec = new_record("codex", "/srv", at("2025-01-01T00:00:00Z"));
    rec.session_id = "\xc3";
    bad_text.agents.emplace("a", rec);
    EXPECT_FALSE(save_agent_store(file_, bad_text));
    EXPECT_EQ(read_file(file_), kGolden);

    r = save_agent_store(std::filesystem::path("agents.json"), AgentStore{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), "agents.json has no parent directory");

    // A file where the folder should be.
    const auto blocked = dir_.path() / "blocked";
    write_file(blocked, "");
    r = save_agent_store(blocked / "parlox" / "agents.json", AgentStore{});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full_text().find("cannot create " + (blocked / "parlox").string()), std::string::npos)
        << r.error().full_text();
}

TEST(AgentRecords, MatchingAndSessions) {
    const AgentRecord r = new_record("claude", "/home/u/app", at("2025-01-01T00:00:00Z"));
    EXPECT_FALSE(r.session_pending || r.turn_running || r.session_id || r.bg_id || r.transcript_path ||
                 r.turn_started_at);
    struct Case {
        const char* harness;
        const char* dir;
        bool matches;
    };
    // Folders match by path and not by text: a trailing slash, a doubled slash and a "." step make
    // no difference, while a shortened path or a parent folder does not match. The harness is
    // compared case-sensitively.
    for (const Case& c : std::vector<Case>{{"claude", "/home/u/app", true},
                                           {"claude", "/home/u/app/", true},
                                           {"claude", "/home//u/app", true},
                                           {"claude", "/home/u/./app", true},
                                           {"claude", "/home/u/ap", false},
                                           {"claude", "/home/u", false},
                                           {"codex", "/home/u/app", false},
                                           {"Claude", "/home/u/app", false}}) {
        EXPECT_EQ(record_matches(r, c.harness, c.dir), c.matches) << c.harness << " " << c.dir;
    }

    AgentRecord changed = r;
    const AgentSession session{"s-1", "bg-2", "/t/x.jsonl", true};
    set_record_session(changed, session);
    EXPECT_EQ(record_session(changed), session);
    EXPECT_EQ(changed.updated_at, r.updated_at);
    EXPECT_TRUE(changed.session_pending);
    // Equal although the texts differ, because the transcript is compared as a path: /t//x.jsonl
    // and /t/x.jsonl have the same parts.
    EXPECT_EQ((AgentSession{"s-1", "bg-2", "/t//x.jsonl", true}), session);
    EXPECT_NE((AgentSession{"s-1", "bg-2", std::nullopt, true}), session);
    EXPECT_NE((AgentSession{"s-1", "bg-2", "/t/x.jsonl", false}), session);
}

// A user with no home anywhere: no XDG_DATA_HOME, no HOME and no entry in
// the user database. Nothing may land in a "~" folder under the working
// directory.
TEST(AgentStoreWithoutDataDirectory, SavingFailsAndLoadingIsEmpty) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a user id without a user database entry";
    TempDir cwd;
    // The lambda packs its three findings into one string for the comparison below. An empty
    // environment gives no path, which saving reports as an error and loading treats like a
    // missing file, without a warning.
    const std::string report = parlox::testing::run_as_unknown_user(cwd.path(), [] {
        const auto path = agents_json_path(env_of({}));
        auto saved = save_agent_store(path, two_agents());
        const LoadedStore loaded = load_agent_store(path);
        std::string out = path ? "a path" : "no path";
        out += "|" + (saved ? std::string("saved") : saved.error().full_text());
        out += loaded.store == AgentStore{} && !loaded.warning ? "|empty" : "|not empty";
        return out;
    });
    EXPECT_EQ(report, "no path|cannot find the data directory: set XDG_DATA_HOME or HOME|empty");
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

}  // namespace
