/*
 * Runs a real Bridge on a Unix socket in a temporary folder and talks to it as a peer would. The
 * placement tests check where the socket goes and which folders or existing files are refused. The
 * session tests then publish trees, send requests, answer them and compare the messages that come
 * back. The bridge works on its own thread, so tests wait on its descriptor or poll its counters
 * with a time limit instead of assuming that something has already happened. Message order matters
 * throughout: a peer reads the hello first, then a snapshot if a tree was published.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_bridge_client.hpp"
#include "agentbridge/bridge.hpp"
#include "agentbridge/wire.hpp"

namespace agentbridge {
namespace {

namespace fs = std::filesystem;
using parlox::testing::AgentBridgeClient;
using namespace std::chrono_literals;

struct TempFolder {
    fs::path path;
    TempFolder() {
        // mkdtemp replaces the X's in place, so it needs a writable string and not a temporary
        // path's buffer.
        std::string pattern = (fs::temp_directory_path() / "agent-bridge-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        // The owner's rights are restored first, so that a folder whose mode a test changed can
        // still be emptied. Errors go into a code because a destructor must not throw.
        fs::permissions(path, fs::perms::owner_all, ignored);
        fs::remove_all(path, ignored);
    }
};

// The tests' reading of the peer's lines; the program has its own strict one.
Decoded test_decoder(std::string_view line) {
    // With exceptions off, bad text yields a discarded value, which the is_object check below then
    // rejects.
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object() || json.value("type", "") != "input" || !json.contains("id") ||
        !json["id"].is_number_unsigned() || !json.contains("input")) {
        return Unreadable{};
    }
    const auto& in = json["input"];
    const std::string kind = in.value("kind", "");
    // Starts as Other, carrying the kind's name, and the two known kinds replace it. An unknown
    // kind is therefore a decoded request with an id that can be answered, not an unreadable line.
    DecodedInput out{json["id"].get<std::uint64_t>(), request::Other{kind}};
    if (kind == "key") out.request = request::Key{in.value("key", "")};
    if (kind == "text") out.request = request::Text{in.value("text", "")};
    return out;
}

Options options_at(const fs::path& socket) {
    Options options;
    options.placement.label = "parlox";
    options.placement.path_variable = "PARLOX_AGENT_SOCKET";
    // The path is captured by value, because the options outlive this call. No other variable is
    // reported as set, so the real environment has no influence.
    options.placement.env = [socket](std::string_view name) -> std::optional<std::string> {
        if (name == "PARLOX_AGENT_SOCKET") return socket.string();
        return std::nullopt;
    };
    options.decode = test_decoder;
    return options;
}

bool readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    // poll also reports a hangup or an error, so true means that something can be learned from the
    // descriptor, not that bytes are waiting. A timeout gives false.
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Takes inputs until `count` came or ten seconds passed.
std::vector<Input> take(Bridge& bridge, std::size_t count) {
    std::vector<Input> all;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
        // Waits in short slices so that the deadline is looked at again even when nothing arrives.
        if (!readable(bridge.fd(), 100ms)) continue;
        // A whole batch is taken at once, so the result can hold more than count; after a timeout
        // it holds fewer. Callers therefore check the size before indexing.
        for (Input& i : bridge.take_inputs()) all.push_back(std::move(i));
    }
    return all;
}

// The label is the only thing that varies, so two trees from here are equal exactly when their
// labels are.
std::vector<ViewNode> nodes_named(std::string label) {
    return {ViewNode("screen", NodeRole::Pane).with_label(std::move(label))};
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero. It
// is called repeatedly and should have no side effects.
template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(BridgePlacement, PathsAndRefusals) {
    TempFolder tmp;
    const auto env_of = [](std::map<std::string, std::string> vars) {
        // The returned function owns a copy of the map, so it stays usable after this call ends.
        return [vars](std::string_view name) -> std::optional<std::string> {
            const auto it = vars.find(std::string(name));
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    };
    Placement p{"parlox", "PARLOX_AGENT_SOCKET", env_of({{"XDG_RUNTIME_DIR", "/run/user/7"}}), tmp.path};
    EXPECT_EQ(socket_path(p).value(), fs::path("/run/user/7/parlox-agent/parlox.sock"));
    // With both variables set, the explicit socket path wins over the runtime folder.
    p.env = env_of({{"XDG_RUNTIME_DIR", "/run/user/7"}, {"PARLOX_AGENT_SOCKET", "/x/y.sock"}});
    EXPECT_EQ(socket_path(p).value(), fs::path("/x/y.sock"));
    // An empty variable counts as unset. With no runtime folder either, the path falls back to the
    // temporary root, where the uid in the folder's name keeps users apart.
    p.env = env_of({{"PARLOX_AGENT_SOCKET", ""}});
    EXPECT_EQ(socket_path(p).value(), tmp.path / ("parlox-agent-" + std::to_string(::getuid())) / "parlox.sock");
    // Each of these would name no file, a folder, or a path of two components instead of one file
    // name.
    for (const char* bad : {"", ".", "..", "a/b"}) {
        p.label = bad;
        ASSERT_FALSE(socket_path(p)) << bad;
        EXPECT_NE(socket_path(p).error().find("is not a file name; it must be a single path component"),
                  std::string::npos);
    }
}

TEST(BridgePlacement, PerUserFolderIsMade0700) {
    TempFolder tmp;
    Options options = options_at("");
    // With no variable set, the bridge has to use the folder under tmp_root, which does not exist
    // yet and which it must create itself.
    options.placement.env = [](std::string_view) { return std::nullopt; };
    options.placement.tmp_root = tmp.path;
    auto bridge = Bridge::start(std::move(options));
    ASSERT_TRUE(bridge) << bridge.error();
    const fs::path dir = tmp.path / ("parlox-agent-" + std::to_string(::getuid()));
    EXPECT_EQ((*bridge)->path(), dir / "parlox.sock");
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask removes the file type but keeps the setuid, setgid and sticky bits, so the folder
    // must have exactly mode 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_socket((*bridge)->path()));
    (*bridge)->close();
    // Closing takes the socket file away as well.
    EXPECT_FALSE(fs::exists(dir / "parlox.sock"));
}

TEST(BridgePlacement, RefusedFolders) {
    TempFolder tmp;
    fs::create_directory(tmp.path / "real", tmp.path);
    // The link's target has the required mode, so the link itself is the only reason left for a
    // refusal.
    fs::permissions(tmp.path / "real", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory_symlink(tmp.path / "real", tmp.path / "link");
    fs::create_directory(tmp.path / "open");
    // Owner rights plus read and execute for the group make 0750, the mode the expected message
    // quotes.
    fs::permissions(tmp.path / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    // The 120 letters alone exceed the 107 bytes that fit in a Linux socket address beside the
    // final zero. The folder is never created, so the test also needs the length to be reported
    // ahead of a missing folder.
    const std::string long_dir = (tmp.path / std::string(120, 'd')).string();
    struct Case {
        fs::path socket;
        std::string dir;
        std::string reason;
    };
    const Case cases[] = {
        {tmp.path / "link" / "parlox.sock", (tmp.path / "link").string(), "is a symbolic link"},
        {tmp.path / "open" / "parlox.sock", (tmp.path / "open").string(), "(mode 0750); it must be 0700"},
        {fs::path(long_dir) / "p.sock", long_dir, "is longer than 107 bytes: point PARLOX_AGENT_SOCKET at a shorter path"},
    };
    for (const Case& c : cases) {
        auto bridge = Bridge::start(options_at(c.socket));
        ASSERT_FALSE(bridge) << c.socket;
        EXPECT_NE(bridge.error().find(c.dir), std::string::npos) << bridge.error();
        EXPECT_NE(bridge.error().find(c.reason), std::string::npos) << bridge.error();
    }
}

TEST(BridgePlacement, WhatIsAtThePath) {
    TempFolder tmp;
    const fs::path socket = tmp.path / "parlox.sock";
    fs::permissions(tmp.path, fs::perms::owner_all, fs::perm_options::replace);

    // A regular file is never deleted.
    std::ofstream(socket) << "mine";
    auto refused = Bridge::start(options_at(socket));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("exists and is not a socket"), std::string::npos) << refused.error();
    EXPECT_TRUE(fs::is_regular_file(socket));
    fs::remove(socket);

    // A stale socket, left by a crashed interface, is removed and bound.
    {
        // Binding creates the socket file and closing the descriptor does not remove it. What
        // remains is a socket file that nobody listens on, as after a crash.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    ASSERT_TRUE(fs::is_socket(socket));
    auto first = Bridge::start(options_at(socket));
    ASSERT_TRUE(first) << first.error();

    // A live one is another interface's: not taken over.
    auto second = Bridge::start(options_at(socket));
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("another interface serves " + socket.string()), std::string::npos) << second.error();
    auto client = AgentBridgeClient::connect(socket);
    ASSERT_TRUE(client);
    // The hello shows that the first bridge still serves after the second was turned away.
    EXPECT_TRUE(client->read_message());
}

// Gives each test its own folder with mode 0700 and a socket path inside it. The bridge is a local
// of the test body, so it is destroyed before the folder is removed.
class BridgeSession : public ::testing::Test {
protected:
    void SetUp() override {
        fs::permissions(tmp.path, fs::perms::owner_all, fs::perm_options::replace);
        socket = tmp.path / "parlox.sock";
    }
    std::unique_ptr<Bridge> start(Options options) {
        auto made = Bridge::start(std::move(options));
        // ASSERT cannot be used in a function that returns a value, so a failed start is recorded
        // here and the test receives null.
        EXPECT_TRUE(made) << made.error();
        return made ? std::move(*made) : nullptr;
    }
    TempFolder tmp;
    fs::path socket;
};

TEST_F(BridgeSession, HelloSnapshotsAndAnswers) {
    auto bridge = start(options_at(socket));
    ASSERT_TRUE(bridge);
    bridge->publish(nodes_named("Config"), "Config");
    auto client = AgentBridgeClient::connect(socket);
    ASSERT_TRUE(client);
    auto hello = client->read_message();
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, nlohmann::json::parse(R"({"type":"hello","app_label":"parlox","protocol_version":1,"stamps":true})"));
    // The tree published before the peer came, with no after_input.
    auto first = client->read_message();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["type"], "snapshot");
    // No request has been answered yet, so there is nothing for the tree to come after.
    EXPECT_FALSE(first->contains("after_input"));
    EXPECT_EQ((*first)["root"]["id"], "app");
    EXPECT_EQ((*first)["root"]["label"], "parlox");
    EXPECT_EQ((*first)["root"]["children"][0]["label"], "Config");
    const std::uint64_t seq = (*first)["seq"];

    const std::uint64_t key = client->send_key("?");
    // The decoder does not know this kind; the request still reaches the program as Other, and the
    // bridge adds it to the unreadable count checked at the end.
    const std::uint64_t other = client->send_request({{"kind", "dance"}});
    auto inputs = take(*bridge, 2);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].id, key);
    EXPECT_EQ(std::get<request::Key>(inputs[0].request).spec, "?");
    EXPECT_EQ(std::get<request::Other>(inputs[1].request).kind, "dance");
    // A delivered request gets no ack of its own. The next message is the ack for the other
    // request, and this id comes back as after_input in the following snapshot.
    bridge->answer(inputs[0], Outcome::Delivered);
    bridge->answer(inputs[1], Outcome::Ignored);
    bridge->publish(nodes_named("Keys"), "Keys");
    auto ack = client->read_message();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, nlohmann::json({{"type", "ack"}, {"id", other}, {"status", "ignored"}}));
    auto after = client->read_message();
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["after_input"], key);
    EXPECT_EQ((*after)["seq"], seq + 1);
    EXPECT_EQ((*after)["root"]["children"][0]["label"], "Keys");
    // The same tree with the same after_input is not sent again.
    bridge->publish(nodes_named("Keys"), "Keys");
    bridge->publish(nodes_named("Home"), "Home");
    auto next = client->read_message();
    ASSERT_TRUE(next);
    // Two, not three: the repeated tree in between used up no sequence number.
    EXPECT_EQ((*next)["seq"], seq + 2);
    EXPECT_EQ((*next)["root"]["children"][0]["label"], "Home");
    EXPECT_EQ(bridge->counters().unreadable, 1u);
}

// A program that builds its tree only while a peer reads it: what it
// published before it stopped doing so is out of date by the time a peer
// comes, even when the next tree is the same.
TEST_F(BridgeSession, APeerAfterSkippedTreesGetsTheNextOneNotTheOld) {
    auto bridge = start(options_at(socket));
    ASSERT_TRUE(bridge);
    bridge->publish(nodes_named("Config"), "Config");
    EXPECT_FALSE(bridge->wants_tree());  // nobody reads: the program moves on without publishing
    auto client = AgentBridgeClient::connect(socket);
    ASSERT_TRUE(client);
    auto hello = client->read_message();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["type"], "hello");
    // The loop is woken for a tree, with no request waiting.
    pollfd woken{bridge->fd(), POLLIN, 0};
    // The descriptor becomes readable although no request was sent, which is how a program that
    // sleeps on it learns that a peer wants a tree.
    ASSERT_EQ(::poll(&woken, 1, 10'000), 1);
    EXPECT_TRUE(bridge->take_inputs().empty());
    EXPECT_TRUE(bridge->wants_tree());
    // Equal to the tree published before the peer came. It must be sent all the same, because
    // wants_tree had returned false in between and the stored tree no longer counts as current.
    bridge->publish(nodes_named("Config"), "Config");
    auto first = client->read_message();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["type"], "snapshot");
    EXPECT_EQ((*first)["root"]["children"][0]["label"], "Config");
    // Served, trees are sent as before: only when they change.
    bridge->publish(nodes_named("Config"), "Config");
    bridge->publish(nodes_named("Keys"), "Keys");
    auto next = client->read_message();
    ASSERT_TRUE(next);
    // One step further only, so the unchanged tree published in between was not sent.
    EXPECT_EQ((*next)["seq"], (*first)["seq"].get<std::uint64_t>() + 1);
    EXPECT_EQ((*next)["root"]["children"][0]["label"], "Keys");
}

TEST_F(BridgeSession, UnreadableLinesAreCountedAndSkipped) {
    auto bridge = start(options_at(socket));
    auto client = AgentBridgeClient::connect(socket);
    // No tree has been published, so the hello is the only message to read here.
    ASSERT_TRUE(client && client->read_message());
    // Two complete lines in one write: the first is not JSON, the second is JSON but has no id and
    // no input. Each counts once, and the key sent afterwards must still get through.
    client->send_raw("not json\n{\"type\":\"input\"}\n");
    const std::uint64_t id = client->send_key("a");
    auto inputs = take(*bridge, 1);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].id, id);
    EXPECT_EQ(bridge->counters().unreadable, 2u);
}

TEST_F(BridgeSession, NewPeerReplacesTheOld) {
    auto bridge = start(options_at(socket));
    bridge->publish(nodes_named("Home"), "Home");
    auto first = AgentBridgeClient::connect(socket);
    ASSERT_TRUE(first && first->read_message());
    first->send_key("a");
    first->send_key("b");
    // Both requests are in before the second peer comes; one still in the
    // socket when it comes would be neither left nor discarded.
    ASSERT_TRUE(eventually([&] { return bridge->waiting() == 2; })) << bridge->waiting();
    ASSERT_EQ(bridge->counters().unreadable, 0u);
    auto second = AgentBridgeClient::connect(socket);
    ASSERT_TRUE(second);
    auto hello = second->read_message();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["type"], "hello");
    auto snapshot = second->read_message();
    ASSERT_TRUE(snapshot);
    // The requests of the first peer must not show up in what the second one is told.
    EXPECT_FALSE(snapshot->contains("after_input"));
    EXPECT_TRUE(first->closed_within(10s));
    const auto left = bridge->take_inputs();
    // Whatever of the first peer still waited went with it.
    EXPECT_EQ(left.size() + bridge->counters().discarded, 2u);
    EXPECT_TRUE(left.empty() || left.size() == 2u);
    // An answer to the gone connection goes nowhere.
    for (const Input& i : left) bridge->answer(i, Outcome::Ignored);
    const std::uint64_t id = second->send_key("c");
    auto inputs = take(*bridge, 1);
    ASSERT_EQ(inputs.size(), 1u);
    bridge->answer(inputs[0], Outcome::Ignored);
    // The first message after the snapshot must be this ack; an answer to the first peer that went
    // to the wrong connection would be read here instead.
    auto ack = second->read_message();
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["id"], id);
}

// The queue holds 1024 requests, so 1100 push out the first 1100 - 1024 = 76 and leave ids 77 to
// 1100.
TEST_F(BridgeSession, FullQueueDropsTheOldest) {
    auto bridge = start(options_at(socket));
    auto client = AgentBridgeClient::connect(socket);
    ASSERT_TRUE(client && client->read_message());
    std::string burst;
    for (int i = 1; i <= 1100; ++i) {
        burst += nlohmann::json({{"type", "input"}, {"id", i}, {"input", {{"kind", "key"}, {"key", "a"}}}}).dump() + "\n";
    }
    client->send_raw(burst);
    // The 76th drop is caused by request 1100 itself, so once the counter shows 76 the whole burst
    // has arrived and the queue can be taken.
    ASSERT_TRUE(eventually([&] { return bridge->counters().dropped == 76; })) << bridge->counters().dropped;
    const auto inputs = bridge->take_inputs();
    ASSERT_EQ(inputs.size(), 1024u);
    EXPECT_EQ(inputs.front().id, 77u);
    EXPECT_EQ(inputs.back().id, 1100u);
    // Each dropped request is answered so, oldest first: the peer waits for none of them.
    for (std::uint64_t id = 1; id <= 76; ++id) {
        auto ack = client->read_message();
        ASSERT_TRUE(ack) << id;
        EXPECT_EQ((*ack)["type"], "ack");
        EXPECT_EQ((*ack)["id"], id);
        EXPECT_EQ((*ack)["status"], "dropped");
    }
}

TEST_F(BridgeSession, OverlongLineEndsTheConnection) {
    auto bridge = start(options_at(socket));
    auto client = AgentBridgeClient::connect(socket);
    ASSERT_TRUE(client && client->read_message());
    // One byte more than 1 MiB, with no newline. It is sent from a second thread because the write
    // can block while this thread waits for the bridge to hang up.
    std::thread writer([&] { client->send_raw(std::string(1'048'577, 'x')); });
    EXPECT_TRUE(client->closed_within(10s));
    writer.join();
    // The bridge serves the next peer.
    auto next = AgentBridgeClient::connect(socket);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->read_message());
}

TEST_F(BridgeSession, PeerThatDoesNotReadIsLetGoAfterTheWriteLimit) {
    Options options = options_at(socket);
    // Short, so that the test does not have to wait for the default limit.
    options.write_limit = 300ms;
    auto bridge = start(std::move(options));
    auto client = AgentBridgeClient::connect(socket);
    ASSERT_TRUE(client);
    // A snapshot larger than the socket's buffer, and a peer that reads nothing.
    bridge->publish({ViewNode("big", NodeRole::Text).with_value(std::string(900'000, 'a'))}, "big");
    EXPECT_TRUE(eventually([&] {
        // Watches only for the hangup and reads nothing, since reading would make room in the
        // buffer and let the bridge's write go on. POLLRDHUP reports the closed end even while
        // unread bytes remain.
        pollfd p{client->fd(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP));
    }));
}

TEST_F(BridgeSession, EarlyBytesOverTheLimitAreRefused) {
    auto bridge = start(options_at(socket));
    // Connect and write before the bridge has accepted: what was there first is
    // discarded, and more than 1 MiB of it ends the connection.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    // A Unix stream connection succeeds as soon as the listener has queued it, so the bytes sent
    // next can be there before the bridge accepts.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string early = nlohmann::json({{"type", "input"}, {"id", 1}, {"input", {{"kind", "key"}, {"key", "a"}}}}).dump() + "\n";
    ASSERT_EQ(::send(fd, early.data(), early.size(), MSG_NOSIGNAL), static_cast<ssize_t>(early.size()));
    ::close(fd);
    auto client = AgentBridgeClient::connect(socket);
    ASSERT_TRUE(client && client->read_message());
    const std::uint64_t id = client->send_key("b");
    auto inputs = take(*bridge, 1);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].id, id);
}

// What another uid gets from a socket whose folder was opened to others:
// 0 when the bridge closed it unheard, 1 when it was sent something, 2 when
// it could not connect, 3 when nothing happened within the limit.
int foreign_peer_outcome(const fs::path& socket, uid_t uid) {
    const pid_t child = ::fork();
    // Groups are changed before the user, because a process that has given up root may no longer
    // change its groups.
    if (child == 0) {
        // Only async-signal-safe calls: the bridge's thread runs in the parent.
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket.c_str());
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
        // A constant made at compile time, so the child needs no allocation; sizeof counts the
        // final zero, which is left out when sending.
        static const char request[] = "{\"type\":\"input\",\"id\":7,\"input\":{\"kind\":\"key\",\"key\":\"?\"}}\n";
        (void)::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        // _exit ends the child at once, without running the exit handlers and flushing the buffers
        // it copied from the test program.
        if (::poll(&p, 1, 10'000) != 1) ::_exit(3);
        // An end of file, or a reset (our request went unread): nothing came.
        char byte = 0;
        ::_exit(::read(fd, &byte, 1) > 0 ? 1 : 0);
    }
    int status = 0;
    // -1 covers a failed fork and a child ended by a signal. It equals none of the listed
    // outcomes, so a broken run cannot pass for a refusal.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(BridgeSession, AnotherUidIsClosedUnheardAndTheOwnersPeerStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another uid needs root to change uid";
    auto bridge = start(options_at(socket));
    ASSERT_TRUE(bridge);
    bridge->publish(nodes_named("Config"), "Config");
    auto owner = AgentBridgeClient::connect(socket);
    // Takes both the hello and the snapshot off the connection, so that the next message the owner
    // reads is the ack.
    ASSERT_TRUE(owner && owner->read_message() && owner->read_message());
    // Opened up after the start, as a person's chmod would.
    fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::replace);
    // Connecting needs search permission on the folder and write permission on the socket. With
    // both open, the file system no longer stops the other user and the bridge's own check of the
    // peer is what gets tested.
    fs::permissions(socket, fs::perms::all, fs::perm_options::replace);

    EXPECT_EQ(foreign_peer_outcome(socket, 65534), 0);
    // The child did send a request, and none of it may reach the queue.
    EXPECT_EQ(bridge->waiting(), 0u);
    EXPECT_EQ(bridge->counters().refused, 1u);
    EXPECT_EQ(bridge->counters().last_refused, "uid 65534");
    // The owner's connection was not replaced by the refused one.
    const std::uint64_t id = owner->send_key("a");
    auto inputs = take(*bridge, 1);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].id, id);
    bridge->answer(inputs[0], Outcome::Ignored);
    auto ack = owner->read_message();
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["id"], id);
}

TEST_F(BridgeSession, TreeCountersNameTheLastTree) {
    auto bridge = start(options_at(socket));
    ViewNode chain("leaf", NodeRole::Text);
    // Each turn wraps the chain in a new parent, which gives 41 levels, or 42 with the root the
    // bridge adds; both are over the limit of 32.
    for (int i = 0; i < 40; ++i) chain = ViewNode("n" + std::to_string(i), NodeRole::Pane).with_child(std::move(chain));
    bridge->publish({chain}, "Deep");
    bridge->publish({chain}, "Deep");  // unchanged: not counted again
    std::vector<ViewNode> big;
    // Three values of a million bytes make the tree too large, while its few levels leave the
    // depth counter alone.
    for (int i = 0; i < 3; ++i) big.push_back(ViewNode("t" + std::to_string(i), NodeRole::Text).with_value(std::string(1'000'000, 'x')));
    bridge->publish(big, "History");
    const Counters c = bridge->counters();
    EXPECT_EQ(c.depth_cut, 1u);
    EXPECT_EQ(c.last_depth_cut, "Deep");
    // The deep tree is small in bytes, so only the large one counts as trimmed; the two counters
    // are separate.
    EXPECT_EQ(c.trimmed, 1u);
    EXPECT_EQ(c.last_trimmed, "History");
    auto client = AgentBridgeClient::connect(socket);
    ASSERT_TRUE(client && client->read_message());
    auto line = client->read_line();
    ASSERT_TRUE(line);
    // The raw line is measured, not the parsed message, with one byte added for the newline that
    // ends it on the wire.
    EXPECT_LT(line->size() + 1, kMaxLine);

    // The deep tree as the peer reads it: 32 levels, the root counting one.
    bridge->publish({chain}, "Deep");
    auto deep = client->read_message();
    ASSERT_TRUE(deep);
    std::size_t levels = 0;
    // Follows the first child from the root down and counts each node, stopping at the first
    // without children. The encoder leaves that member out of a childless node, so its absence
    // marks the bottom.
    for (const nlohmann::json* n = &(*deep)["root"]; n; ++levels) {
        n = n->contains("children") ? &(*n)["children"][0] : nullptr;
    }
    EXPECT_EQ(levels, 32u);
}

}  // namespace
}  // namespace agentbridge
