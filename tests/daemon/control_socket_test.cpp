/*
 * Checks how the daemon claims its control socket path: what it creates, when it takes the path
 * for one in use, what it replaces and what it refuses to touch. Each test first puts something at
 * a path in its own temporary folder, such as a listener, a leftover file or a link, then runs
 * prepare_control_socket or control_socket_served on the fixture's loop and looks at both the
 * result and what is left on disk.
 */
#include "daemon/control_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "context_fixture.hpp"
#include "support/temp_dir.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;

// Binds and listens with plain system calls, so the tests do not lean on the code they check. An
// empty descriptor means that bind or listen failed. Closing the result does not remove the socket
// file, which is how a stale one is made.
UniqueFd listen_at(const fs::path& p, int backlog) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed address and the bound of one byte less than the array keep the path terminated.
    std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    if (::listen(fd.get(), backlog) != 0) return {};
    return fd;
}

class ControlSocket : public ContextFixture {
protected:
    fs::path path() const { return dir_ / "parlox.sock"; }
    Result<UniqueFd> prepare(const fs::path& p) { return run(prepare_control_socket(p)); }
    parlox::testing::TempDir dir_;
};

TEST_F(ControlSocket, BindsInAMissingFolderWithMode0600WhateverTheUmask) {
    const fs::path p = dir_ / "a" / "b" / "parlox.sock";
    // With a umask of 0 nothing is masked off, so the 0600 below can only come from the code under
    // test. The umask belongs to the whole process and is put back right after the call.
    const mode_t old = ::umask(0);
    auto fd = prepare(p);
    ::umask(old);
    ASSERT_TRUE(fd.has_value()) << fd.error().full_text();
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
}

TEST_F(ControlSocket, ALiveOrStuckListenerMeansAnotherInstance) {
    // The kernel completes a connect as soon as the connection is queued, so a listener that never
    // accepts still looks alive.
    auto live = listen_at(path(), 16);  // listens, never accepts
    ASSERT_TRUE(live);
    auto r = prepare(path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full_text(), "another parloxd instance is already running");
    EXPECT_TRUE(fs::exists(path()));
}

// Connecting to it either fails with EAGAIN or hangs: neither is stale.
TEST_F(ControlSocket, AListenerWithAFullQueueCountsAsRunning) {
    auto stuck = listen_at(path(), 0);
    ASSERT_TRUE(stuck);
    // Fill the accept queue until connecting would block.
    std::vector<UniqueFd> fillers;
    // Stops at the first EAGAIN; 64 tries only bound the loop. The connected sockets stay in
    // fillers because closing them early would defeat the full queue.
    for (int i = 0; i < 64; ++i) {
        UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path().c_str(), sizeof(addr.sun_path) - 1);
        const int rc = ::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (rc != 0 && errno == EAGAIN) break;
        fillers.push_back(std::move(c));
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(control_socket_served(path(), 200ms)));
    // The probe has 200 ms; 3 s leaves room for a slow machine yet stays under the 5 s at which
    // run() throws.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(ControlSocket, StaleFilesAreRemovedAndReplaced) {
    struct Case {
        const char* what;
        bool socket_file;
    };
    for (const Case c : {Case{"socket nobody listens on", true}, Case{"regular file", false}}) {
        SCOPED_TRACE(c.what);
        if (c.socket_file) {
            listen_at(path(), 1);  // closed again at once: the file stays
        } else {
            std::ofstream(path()) << "x";
        }
        ASSERT_TRUE(fs::exists(path()));
        EXPECT_FALSE(run(control_socket_served(path())));
        auto fd = prepare(path());
        ASSERT_TRUE(fd.has_value()) << fd.error().full_text();
        EXPECT_TRUE(fs::is_socket(path()));
        // Clears the path for the next case: opening a socket file with ofstream fails, so the
        // regular file could not be written over it.
        fs::remove(path());
    }
}

TEST_F(ControlSocket, SymbolicLinksAndOtherUsersFilesAreLeftAlone) {
    const fs::path target = dir_ / "target";
    std::ofstream(target) << "keep me";
    fs::create_symlink(target, path());
    auto r = prepare(path());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("it is a symbolic link"), std::string::npos) << r.error().message();
    EXPECT_TRUE(fs::is_symlink(path()));
    EXPECT_EQ(parlox::testing::read_file(target), "keep me");
    // The link has to go before the next part, or writing to path() would follow it and overwrite
    // target.
    fs::remove(path());

    // The link checks above have already run by now, so an ordinary user skips just the ownership
    // part.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    std::ofstream(path()) << "theirs";
    // Root could delete this file, so a refusal has to come from the ownership check and not from
    // file permissions.
    ASSERT_EQ(::chown(path().c_str(), 65534, 65534), 0);
    r = prepare(path());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("belongs to uid 65534"), std::string::npos) << r.error().message();
    EXPECT_TRUE(fs::exists(path()));
}

TEST_F(ControlSocket, FailuresNameTheStepAndTheCause) {
    // A file where a folder on the way should be.
    std::ofstream(dir_ / "file") << "";
    auto r = prepare(dir_ / "file" / "run" / "parlox.sock");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "failed to create directory " + (dir_ / "file" / "run").string());
    ASSERT_TRUE(r.error().cause());

    // A path longer than a Unix socket address holds.
    const fs::path deep = dir_ / std::string(120, 'x');
    // A 120-character name is legal for a file, but sun_path holds 108 bytes on Linux, so the
    // address cannot be built whatever folder dir_ is in.
    auto b = bind_control_socket(deep);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(), "failed to bind Unix socket");
    EXPECT_TRUE(b.error().cause());
}

}  // namespace
}  // namespace parlox::daemon::testing
