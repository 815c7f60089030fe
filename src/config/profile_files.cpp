/*
 * Carries out the profile operations on disk for a caller that finds no daemon. Writing, creating
 * and deleting get their path through the same name check, and a refused name returns before the
 * file system is touched. The offline switch reads the folder listing and the active-profile file,
 * picks a target, confirms that it loads, writes the active-profile file and only then sets that
 * file's time back. The tree copy stands apart and shares no state with the rest.
 */
#include "config/profile_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "config/profile_names.hpp"
#include "config/profile_switch.hpp"
#include "util/atomic_file.hpp"
#include "util/utf8.hpp"

namespace parlox::config {
namespace {

namespace fs = std::filesystem;

Error io_error(const std::string& what, const std::error_code& ec) {
    return Error::from_errno(what, ec.value());
}

}  // namespace

std::expected<fs::path, std::string> profile_path(const ProfilePaths& paths, std::string_view name) {
    return profile_file_path(paths.profiles, name);
}

// Every failure carries ErrorKind::Io, a refused name included. For a system failure the message
// is just the error text, so a caller that wants the path shown has to add it.
Status write_profile_file(const ProfilePaths& paths, std::string_view name, std::string_view bytes) {
    auto path = profile_path(paths, name);
    if (!path) return fail(path.error(), ErrorKind::Io);
    std::error_code ec;
    fs::create_directories(paths.profiles, ec);
    if (ec) return fail(os_error_text(ec.value()), ErrorKind::Io);
    if (auto written = write_atomic(*path, bytes); !written) return fail(os_error_text(written.error().value()), ErrorKind::Io);
    return {};
}

std::expected<void, std::string> profile_write(const ProfilePaths& paths, std::string_view name) {
    const std::string label = profile_file_label(name);
    auto path = profile_path(paths, name);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fs::create_directories(paths.profiles, ec);
    if (ec) return std::unexpected("cannot make profiles/: " + os_error_text(ec.value()));
    // O_EXCL makes the existence test and the creation one step: a file that turns up in between
    // gives EEXIST and is never opened or truncated.
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Saved at once, since building the messages below may change errno.
        const int err = errno;
        if (err == EEXIST) return std::unexpected(label + " is there already");
        return std::unexpected("cannot make " + label + ": " + os_error_text(err));
    }
    ::close(fd);
    return {};
}

std::expected<void, std::string> profile_delete(const ProfilePaths& paths, std::string_view name) {
    auto path = profile_path(paths, name);
    if (!path) return std::unexpected(path.error());
    // A missing file is an error here too, and for a symbolic link the link itself goes, not its
    // target.
    if (::unlink(path->c_str()) != 0) {
        return std::unexpected("cannot delete " + profile_file_label(name) + ": " + os_error_text(errno));
    }
    return {};
}

namespace {

// Marks the active-profile file as written with no daemon about: its time is
// set back past the restart window. Should that fail, the next switch within
// the window only waits a little longer for a daemon that does not come.
void date_back_offline_write(const std::filesystem::path& state) {
    // The extra second puts the age beyond the window: with 5 seconds, the file is dated 6 seconds
    // back.
    const auto when = std::chrono::system_clock::now() - kProfileRestartWindow - std::chrono::seconds(1);
    // timespec takes whole seconds and a remainder, so 1,500,000,000 ns is split into 1 s and
    // 500,000,000 ns.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    // Index 0 is the access time, index 1 the modification time.
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    (void)::utimensat(AT_FDCWD, state.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

std::expected<std::string, std::string> profile_switch(const ProfilePaths& paths,
                                                       const std::optional<std::string>& target,
                                                       const EnvLookup& env) {
    auto listing = list_profiles(paths.profiles);
    if (!listing) {
        return std::unexpected("cannot read " + paths.profiles.string() + ": " + listing.error().innermost().text());
    }
    // An unreadable active-profile file counts as unknown, so the switch
    // writes it whatever the choice.
    auto active = read_active_profile(paths.state);
    // Base and an unreadable file both become none here; `active` still tells them apart further
    // down.
    const std::optional<std::string> current = active ? *active : std::nullopt;

    const std::string wanted(target ? utf8::trim(*target) : std::string_view("next"));
    std::optional<std::string> choice;
    std::vector<std::string> skipped;
    // "next" has to try whether candidates load and collect those passed over, while
    // choose_switch_target goes by names alone.
    if (wanted == "next") {
        auto next = next_loadable_profile(paths, listing->profiles, current, true, env);
        if (!next) return std::unexpected(next.error());
        choice = next->target;
        skipped = std::move(next->skipped);
    } else {
        auto chosen = choose_switch_target(listing->profiles, current, wanted);
        if (!chosen) return std::unexpected(chosen.error());
        choice = *chosen;
    }
    const std::string shown = choice.value_or("base");
    // Testing `active` first matters for base: with an unreadable file `current` and `choice` are
    // both none, yet the file must still be written.
    if (active && *active == choice) return "already on " + shown + " (parloxd is not running)";

    // Never make a profile active that parloxd could not start on.
    if (auto refusal = check_switch_target(paths, choice, true, env)) return std::unexpected(*refusal);
    if (auto written = write_active_profile(paths.state, choice); !written) {
        return std::unexpected("cannot write " + paths.state.string() + ": " + written.error().innermost().text());
    }
    // Has to follow the write, which gives the file a fresh time.
    date_back_offline_write(paths.state);
    return "parloxd is not running; " + shown + " applies when it starts" + skipped_profiles_note(skipped);
}

std::string key_count_label(std::size_t n) {
    if (n == 0) return "empty";
    if (n == 1) return "1 key";
    return std::to_string(n) + " keys";
}

// Merges into a destination that exists: files of the same name are overwritten, and entries the
// source lacks stay.
Status copy_dir_recursive(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return std::unexpected(io_error("cannot make " + destination.string(), ec));
    fs::directory_iterator it(source, ec);
    if (ec) return std::unexpected(io_error("cannot read " + source.string(), ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(io_error("cannot read " + source.string(), ec));
        const fs::path from = it->path();
        const fs::path to = destination / from.filename();
        // symlink_status describes the link itself; status would follow it, and a linked folder
        // would be descended into.
        const fs::file_status status = fs::symlink_status(from, ec);
        if (ec) return std::unexpected(io_error("cannot read " + from.string(), ec));
        if (fs::is_symlink(status)) {
            const fs::path link = fs::read_symlink(from, ec);
            if (ec) return std::unexpected(io_error("cannot read " + from.string(), ec));
            // The result is not checked because create_symlink resets `ec` and fails if something
            // is still in the way, such as a folder with entries.
            fs::remove(to, ec);  // an existing one is replaced, as files are
            fs::create_symlink(link, to, ec);
            if (ec) return std::unexpected(io_error("cannot make " + to.string(), ec));
        } else if (fs::is_directory(status)) {
            if (auto copied = copy_dir_recursive(from, to); !copied) return copied;
        } else {
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
            if (ec) return std::unexpected(io_error("cannot copy " + from.string() + " to " + to.string(), ec));
            fs::permissions(to, status.permissions(), ec);
            if (ec) return std::unexpected(io_error("cannot copy " + from.string() + " to " + to.string(), ec));
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the error
    // is seen only here.
    if (ec) return std::unexpected(io_error("cannot read " + source.string(), ec));
    return {};
}

}  // namespace parlox::config
