/*
 * Checks parsed TOML values against results obtained independently of the library, either from the
 * toml-test corpus or from Python's tomllib. python_parse_files hands the file paths to an
 * embedded script through run_child, and the script prints one JSON array with an entry per file,
 * in toml-test's tagged form. compare_tagged then walks a library value and such JSON side by side
 * and stops at the first difference, naming the path to it. Date and time texts go through a small
 * reader of their own, so an error in the library's reader cannot hide itself.
 */
#include "oracle.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

// POSIX leaves this declaration to the program. It is passed on when spawning, so the child gets
// the same environment as the test.
extern char** environ;

namespace tomldoc::testing {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<fs::path> corpus_dir() {
    fs::path dir = "/usr/share/gocode/src/github.com/BurntSushi/toml/internal/toml-test/tests";
    // With an error code, is_directory answers false for a path it cannot examine instead of
    // throwing. Both folders must exist, or the corpus counts as absent.
    std::error_code ec;
    if (fs::is_directory(dir / "valid", ec) && fs::is_directory(dir / "invalid", ec)) return dir;
    return std::nullopt;
}

// The extension is compared with its dot, as path::extension() returns it, so callers pass ".toml"
// and not "toml". A folder that cannot be opened throws.
std::vector<fs::path> files_with_extension(const fs::path& dir, const std::string& ext) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ext) out.push_back(e.path());
    // Directory iteration has no defined order. Sorting keeps test runs repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

// Binary mode keeps carriage returns and other bytes as they are. A file that cannot be opened
// reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

// ---- tagged JSON -------------------------------------------------------------

bool is_tagged(const json& j) {
    // The members must be strings, not merely present: a TOML table with keys named type and value
    // has objects or arrays there, so it is still taken as a table. contains() has to come first,
    // because [] on a const object requires the key to exist.
    return j.is_object() && j.size() == 2 && j.contains("type") && j.contains("value") && j["type"].is_string() &&
           j["value"].is_string();
}

// The flags record which parts the text had, and that is what tells the four TOML date and time
// types apart. The offset is in minutes, negative for a minus sign.
struct Stamp {
    bool has_date = false, has_time = false, has_offset = false;
    LocalDate date;
    LocalTime time;
    int offset = 0;
};

// RFC 3339 texts as toml-test and Python's isoformat() write them, read
// independently of the library under test.
std::optional<Stamp> read_stamp(const std::string& s) {
    Stamp st;
    std::size_t i = 0;
    // Reads exactly n digits and moves i only when all of them are there. With n = 2, "7:" gives
    // nothing and i stays.
    auto num = [&](std::size_t n) -> std::optional<int> {
        if (i + n > s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        i += n;
        return v;
    };
    auto lit = [&](char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    };
    // A dash at index 4 marks a date. In a bare time such as 07:32:00.5 that place holds a minute
    // digit, so the text falls through to the time part.
    if (s.size() >= 10 && s[4] == '-') {
        auto y = num(4);
        if (!y || !lit('-')) return std::nullopt;
        auto m = num(2);
        if (!m || !lit('-')) return std::nullopt;
        auto d = num(2);
        if (!d) return std::nullopt;
        st.has_date = true;
        st.date = {*y, *m, *d};
        // A date alone is a complete value. Anything after it must be a separator followed by a
        // full time.
        if (i == s.size()) return st;
        if (!(lit('T') || lit('t') || lit(' '))) return std::nullopt;
    }
    auto h = num(2);
    if (!h || !lit(':')) return std::nullopt;
    auto mi = num(2);
    if (!mi || !lit(':')) return std::nullopt;
    auto se = num(2);
    if (!se) return std::nullopt;
    st.has_time = true;
    st.time = {*h, *mi, *se, 0};
    if (lit('.')) {
        std::uint32_t ns = 0;
        int n = 0;
        // Every digit is consumed but only the first nine count. The loop after it fills up
        // shorter fractions, so ".5" becomes 500000000 nanoseconds.
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n)
            if (n < 9) ns = ns * 10 + static_cast<std::uint32_t>(s[i] - '0');
        for (; n < 9; ++n) ns *= 10;
        st.time.nanosecond = ns;
    }
    if (lit('Z') || lit('z')) {
        st.has_offset = true;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int sign = s[i] == '-' ? -1 : 1;
        ++i;
        auto oh = num(2);
        if (!oh || !lit(':')) return std::nullopt;
        auto om = num(2);
        if (!om) return std::nullopt;
        st.has_offset = true;
        // The sign covers hours and minutes together: "-07:30" gives -(7 * 60 + 30) = -450.
        st.offset = sign * (*oh * 60 + *om);
    }
    // Leftover characters make the whole text unreadable rather than being ignored.
    if (i != s.size()) return std::nullopt;
    return st;
}

// Integer division cuts off instead of rounding, so 123456789 and 123456000 both become 123456 and
// compare equal. The times are passed by value, so the caller's stay whole.
bool same_time(LocalTime a, LocalTime b, bool micro) {
    if (micro) {
        a.nanosecond /= 1000;
        b.nanosecond /= 1000;
    }
    return a == b;
}

std::string describe(const Value& v) {
    switch (v.kind()) {
        case ValueKind::String: return "string \"" + *v.as_string() + "\"";
        case ValueKind::Integer: return "integer " + std::to_string(*v.as_integer());
        case ValueKind::Float: {
            char buf[64];
            // 17 significant digits are enough to tell any two different doubles apart, so a
            // mismatch message does not show two equal-looking numbers.
            std::snprintf(buf, sizeof buf, "%.17g", *v.as_float());
            return std::string("float ") + buf;
        }
        case ValueKind::Boolean: return *v.as_boolean() ? "true" : "false";
        default: return std::string(kind_name(v.kind()));
    }
}

// Recursive: returns "" for a match, otherwise the first difference found. Each level extends the
// path, so a message may begin with "$.a[0].b: ".
std::string compare_at(const Value& actual, const json& expected, bool micro, const std::string& path) {
    auto differ = [&](const std::string& what) { return path + ": " + what; };
    if (expected.is_array()) {
        const Array* a = actual.as_array();
        if (!a) return differ("expected an array, found " + describe(actual));
        // The sizes must agree before the loop, which uses one index for both arrays.
        if (a->size() != expected.size())
            return differ("expected " + std::to_string(expected.size()) + " elements, found " +
                          std::to_string(a->size()));
        for (std::size_t i = 0; i < a->size(); ++i)
            if (auto d = compare_at((*a)[i], expected[i], micro, path + "[" + std::to_string(i) + "]"); !d.empty())
                return d;
        return "";
    }
    if (!expected.is_object()) return differ("unexpected JSON " + expected.dump());
    if (!is_tagged(expected)) {
        const Table* t = actual.as_table();
        if (!t) return differ("expected a table, found " + describe(actual));
        // Extra keys are looked for first, then missing ones and differing values. Both passes are
        // needed for the key sets to be equal.
        for (const auto& [k, v] : *t)
            if (!expected.contains(k)) return differ("unexpected key \"" + k + "\"");
        for (const auto& [k, v] : expected.items()) {
            auto it = t->find(k);
            if (it == t->end()) return differ("missing key \"" + k + "\"");
            if (auto d = compare_at(it->second, v, micro, path + "." + k); !d.empty()) return d;
        }
        return "";
    }
    const std::string type = expected["type"];
    const std::string text = expected["value"];
    auto mismatch = [&] { return differ("expected " + type + " " + text + ", found " + describe(actual)); };
    if (type == "string") {
        const std::string* s = actual.as_string();
        return s && *s == text ? "" : mismatch();
    }
    if (type == "integer") {
        const std::int64_t* i = actual.as_integer();
        // Compared as decimal text, so the expected number never passes through a JSON number
        // type. It must be spelled as std::to_string spells it: "+1" would not match 1.
        return i && std::to_string(*i) == text ? "" : mismatch();
    }
    if (type == "bool") {
        const bool* b = actual.as_boolean();
        return b && (*b ? "true" : "false") == text ? "" : mismatch();
    }
    if (type == "float") {
        const double* f = actual.as_float();
        if (!f) return mismatch();
        std::string t = text;
        // NaN is unequal even to itself, so it needs its own test, and its sign is not compared.
        if (t.find("nan") != std::string::npos) return std::isnan(*f) ? "" : mismatch();
        bool neg = !t.empty() && t[0] == '-';
        // std::from_chars accepts no leading plus sign, so the sign is taken off here, kept in neg
        // and applied again below.
        if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.erase(0, 1);
        double want;
        if (t == "inf") {
            want = HUGE_VAL;
        } else {
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), want);
            // The number must fill the whole text, so "1.5x" is reported as unreadable expected
            // data and not as a mismatch.
            if (ec != std::errc() || p != t.data() + t.size()) return differ("unreadable float " + text);
        }
        // For "-0" this gives -0.0, which == treats as equal to 0.0. That is why the return below
        // also looks at the sign bit.
        if (neg) want = -want;
        // toml-test writes -0.0 as "0"; a "-" in the expected text must match.
        return *f == want && (!neg || std::signbit(*f)) ? "" : mismatch();
    }
    // Whatever type is left is read as a date or time first. Each branch below then also requires
    // exactly the parts its type has, so a date-local text with a time in it is a mismatch.
    auto st = read_stamp(text);
    if (!st) return differ("unreadable date-time " + text);
    if (type == "datetime") {
        const OffsetDateTime* v = actual.as_offset_date_time();
        return v && st->has_date && st->has_offset && v->date == st->date && same_time(v->time, st->time, micro) &&
                       v->offset_minutes == st->offset
                   ? ""
                   : mismatch();
    }
    if (type == "datetime-local") {
        const LocalDateTime* v = actual.as_local_date_time();
        return v && st->has_date && st->has_time && !st->has_offset && v->date == st->date &&
                       same_time(v->time, st->time, micro)
                   ? ""
                   : mismatch();
    }
    if (type == "date-local") {
        const LocalDate* v = actual.as_local_date();
        return v && st->has_date && !st->has_time && *v == st->date ? "" : mismatch();
    }
    if (type == "time-local") {
        const LocalTime* v = actual.as_local_time();
        return v && !st->has_date && st->has_time && !st->has_offset && same_time(*v, st->time, micro) ? ""
                                                                                                       : mismatch();
    }
    return differ("unknown tagged type " + type);
}

// ---- child processes -----------------------------------------------------------

// Converts tomllib's result to toml-test's tagged form.
constexpr const char* python_script = R"PY(
import sys, json, math, datetime, tomllib
def tag(v):
    if isinstance(v, bool): return {"type": "bool", "value": "true" if v else "false"}
    if isinstance(v, int): return {"type": "integer", "value": str(v)}
    if isinstance(v, float):
        if math.isnan(v): s = "nan"
        elif math.isinf(v): s = "inf" if v > 0 else "-inf"
        else: s = repr(v)
        return {"type": "float", "value": s}
    if isinstance(v, str): return {"type": "string", "value": v}
    if isinstance(v, datetime.datetime):
        return {"type": "datetime" if v.tzinfo else "datetime-local", "value": v.isoformat()}
    if isinstance(v, datetime.date): return {"type": "date-local", "value": v.isoformat()}
    if isinstance(v, datetime.time): return {"type": "time-local", "value": v.isoformat()}
    if isinstance(v, list): return [tag(x) for x in v]
    if isinstance(v, dict): return {k: tag(x) for k, x in v.items()}
    raise TypeError(type(v))
out = []
for path in sys.argv[1:]:
    try:
        with open(path, "rb") as f:
            out.append({"ok": tag(tomllib.load(f))})
    except Exception as e:
        out.append({"error": type(e).__name__ + ": " + str(e)})
json.dump(out, sys.stdout)
)PY";

}  // namespace

// "$" stands for the root value in the reported paths.
std::string compare_tagged(const Value& actual, const json& expected, bool micro) {
    return compare_at(actual, expected, micro, "$");
}

// argv must hold at least the program name, which is looked up in PATH. If the pipes or the spawn
// fail, the result comes back with its initial exit_status of -1 and empty output.
ChildResult run_child(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    ChildResult result;
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the child. The copies that dup2 makes on
    // its stdout and stderr do not carry the flag and stay open.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    // A child that reads its input gets end of file at once instead of waiting on the test's own
    // stdin.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    // These pointers refer to the strings in argv, which outlive the spawn call. The cast is only
    // there because the interface asks for char*.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent's write ends are closed right after this, even if the spawn failed. A pipe
    // reports end of file only once all its write ends are closed, so an open one here would keep
    // the loop below waiting until the deadline.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return result;
    }

    // One deadline for all of the reading, on a clock that changes to the system time do not move.
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Both pipes are watched together. Reading one to its end first could block for good when the
    // child fills the other and waits for room.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    while (open_fds > 0) {
        // Worked out anew on each turn, so neither steady output nor an interrupted poll extends
        // the limit. Less than a whole millisecond left counts as zero.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive without POLLIN. Reading is still right then, since the 0 it
            // returns is what closes the pipe below.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips entries with a negative descriptor, and the clean-up after the loop
                // uses the same mark to avoid closing twice.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    // Pipes are still open here only when the loop was left early, by the time limit or a failed
    // poll.
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    // Collects the child also after a kill, so that it does not stay behind as a zombie. A signal
    // arriving in the meantime just repeats the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status, so -1 remains for it as well as for a timeout.
    if (!result.timed_out && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}

bool python_tomllib_available() {
    ChildResult r = run_child({"python3", "-c", "import tomllib"}, std::chrono::seconds(30));
    // A missing python3 and a failing import both give something other than 0, so the two cases
    // need no telling apart.
    return r.exit_status == 0;
}

std::optional<std::vector<json>> python_parse_files(const std::vector<fs::path>& files, std::string* failure) {
    // Arguments after the -c script reach it as sys.argv[1:], one per file, and it answers in that
    // order.
    std::vector<std::string> argv = {"python3", "-c", python_script};
    for (const fs::path& f : files) argv.push_back(f.string());
    ChildResult r = run_child(argv, std::chrono::seconds(120));
    // The script catches the exceptions of single files and reports them as "error" entries, so a
    // file tomllib rejects does not end up here. This is for a run that failed as a whole.
    if (r.exit_status != 0) {
        if (failure) *failure = r.timed_out ? "python3 timed out" : "python3 failed: " + r.err;
        return std::nullopt;
    }
    // The false turns off exceptions: malformed text gives a discarded value, which is no array
    // and so fails the next check.
    json all = json::parse(r.out, nullptr, false);
    // Callers match results to files by position, so the counts must agree. An empty file list
    // passes with an empty array.
    if (!all.is_array() || all.size() != files.size()) {
        if (failure) *failure = "python3 gave unexpected output";
        return std::nullopt;
    }
    return all.get<std::vector<json>>();
}

}  // namespace tomldoc::testing
