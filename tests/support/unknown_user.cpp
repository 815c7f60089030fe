/*
 * Forks a child that changes directory and user, runs the callback there and sends its string back
 * through a pipe, so the calling process keeps its own identity.
 */
#include "support/unknown_user.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace parlox::testing {

std::string run_as_unknown_user(const std::filesystem::path& cwd, const std::function<std::string()>& body) {
    int out[2];
    if (::pipe(out) != 0) return "could not make a pipe";
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return "could not fork";
    }
    if (child == 0) {
        ::close(out[0]);
        std::string report;
        // The group goes first: once setuid has given up root, setgid would be refused.
        if (::chdir(cwd.c_str()) != 0 || ::setgid(kUnknownUid) != 0 || ::setuid(kUnknownUid) != 0) {
            report = "could not become the user";
        } else {
            report = body();
        }
        (void)!::write(out[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string report;
    char buf[512];
    // Drains the pipe before waitpid, because a report larger than the pipe's capacity blocks the
    // child until it is read.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return report;
}

}  // namespace parlox::testing
