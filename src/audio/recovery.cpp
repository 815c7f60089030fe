/*
 * Saves failed dictation audio as WAV files and finds, prunes and reads them back. Both writing
 * paths check and create the folder, fill a hidden temporary there, then rename it through
 * publish_recovery_file, so a recovery name appears once the content is complete.
 * write_recovery_file takes the samples in one piece, while RecoveryWriter streams them and
 * patches the header's sizes at the end. An open descriptor marks the writer as owner of its
 * temporary. Listing sorts by modification time, and both pruning and the choice of the newest
 * file rest on that order.
 */
#include "audio/recovery.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "util/atomic_file.hpp"
#include "util/file_bytes.hpp"
#include "util/utf8.hpp"
#include "util/xdg.hpp"

namespace parlox::audio {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecoveryLog = "parloxd::audio";
// Bounds the search for a free name in publish_recovery_file: the plain name and "-2" to "-1000"
// are tried, 1000 names in all.
constexpr int kMaxNameTries = 1000;

fs::path tmp_root() { return fs::path(fmt::format("/tmp/parlox-{}", static_cast<unsigned long>(::getuid()))); }

Error errno_error(std::string message, int err) { return Error::from_errno(std::move(message), err); }

// The /tmp fall-back is shared with every user: its folder must be ours and
// not a link another user planted.
Status check_tmp_root(const fs::path& dir) {
    // The comparison is by path text alone. For uid 1000, /tmp/parlox-1000/recovery gives
    // "recovery" and is checked further, while a folder under /home gives a path starting with
    // ".." and passes at once.
    const fs::path root = tmp_root();
    const auto rel = dir.lexically_normal().lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return {};
    struct stat st {};
    // lstat looks at the root entry itself; stat would follow a link and report its target, and
    // the link test below could never match.
    if (::lstat(root.c_str(), &st) != 0) {
        // A root that does not exist yet is fine, because make_private_dirs then creates it as
        // 0700 for this user.
        if (errno == ENOENT) return {};
        return std::unexpected(errno_error("cannot check " + root.string(), errno));
    }
    if (S_ISLNK(st.st_mode)) {
        return fail("refusing to use " + root.string() + ": it is a symbolic link; remove it or set XDG_CACHE_HOME");
    }
    if (st.st_uid != ::geteuid()) {
        return fail("refusing to use " + root.string() + ": it belongs to uid " + std::to_string(st.st_uid) +
                    "; remove it or set XDG_CACHE_HOME");
    }
    if (!S_ISDIR(st.st_mode)) return fail("refusing to use " + root.string() + ": it is not a folder");
    return {};
}

// Like create_directories, but every folder made here is 0700.
std::error_code make_private_dirs(const fs::path& dir) {
    fs::path at;
    // Walks from the first component down, so each parent exists before its child is made. Folders
    // that are already there answer EEXIST and keep the mode they have.
    for (const auto& part : dir) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
    }
    // EEXIST is also what mkdir answers for a plain file, so the end of the path is looked at once
    // more. stat follows links here, which lets a cache folder reached through a link work.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
    if (!S_ISDIR(st.st_mode)) return {ENOTDIR, std::generic_category()};
    return {};
}

// Local time to the second, with hyphens in place of colons in the time part. Two saves can get
// the same stamp, and publish_recovery_file numbers the later one.
std::string local_stamp(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
    return buf;
}

// The writer's pid in ".recovery-<pid>-<n>.tmp".
std::optional<pid_t> recovery_temp_owner(std::string_view name) {
    constexpr std::string_view kHead = ".recovery-";
    // Both ends are tested before parsing, so names of another form never yield a pid.
    if (!name.starts_with(kHead) || !name.ends_with(".tmp")) return std::nullopt;
    name.remove_prefix(kHead.size());
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The number must be followed by '-': ".recovery-412-3.tmp" gives 412, while
    // ".recovery-412.tmp" stops at the dot and gives none. from_chars accepts a minus sign, hence
    // the test for a pid below 1.
    if (ec != std::errc() || end == name.data() + name.size() || *end != '-' || pid < 1) return std::nullopt;
    return pid;
}

// The pid separates processes and the counter separates writers within one process. The form must
// stay in step with recovery_temp_owner, which reads the pid back, and the leading dot keeps the
// file out of is_recovery_file_name.
fs::path temp_name(const fs::path& dir) {
    static std::atomic<unsigned> counter{0};
    return dir / fmt::format(".recovery-{}-{}.tmp", static_cast<long>(::getpid()), counter.fetch_add(1));
}

// Makes the rename itself last through a crash, since syncing a file does not cover its directory
// entry. This is best effort: the audio is already in place under its name, so a failure is not
// reported.
void sync_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Gives the finished temporary file its recovery name: "-2", "-3" ... when
// that name is taken, never replacing a file. The temporary goes on failure.
Result<fs::path> publish_recovery_file(const fs::path& temp, const fs::path& dir,
                                       std::chrono::system_clock::time_point now) {
    const std::string stem = "recovery_" + local_stamp(now);
    fs::path path = dir / (stem + ".wav");
    // A second save in the same second (or after the clock went back) gets
    // a name of its own instead of replacing the first.
    for (int n = 2;; ++n) {
        // RENAME_NOREPLACE tests for the name and takes it in one step. A separate existence check
        // would leave room for another process to create the file in between.
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) break;
        // Kept at once, because the unlink below may overwrite errno.
        const int err = errno;
        if (err != EEXIST || n > kMaxNameTries) {
            ::unlink(temp.c_str());
            return std::unexpected(errno_error("failed to write recovery file: " + path.string(), err));
        }
        // With n starting at 2, the first clash leads to "-2", the next to "-3".
        path = dir / fmt::format("{}-{}.wav", stem, n);
    }
    sync_dir(dir);
    return path;
}

Status prepare_recovery_dir(const fs::path& dir) {
    // Must come before the folders are made: make_private_dirs accepts what already exists and
    // follows links, so it would not notice a foreign root.
    if (auto s = check_tmp_root(dir); !s) return s;
    if (auto ec = make_private_dirs(dir)) {
        return std::unexpected(errno_error("failed to create recovery directory: " + dir.string(), ec.value()));
    }
    return {};
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. A call
// interrupted by a signal before it wrote is simply repeated.
Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno("write failed", errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Status write_samples(int fd, std::span<const std::int16_t> samples) {
    // WAV samples are little-endian, and splitting them by hand gives the same bytes on every
    // host. For example -2 becomes 0xFFFE and is stored as FE FF.
    std::vector<std::uint8_t> bytes(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto v = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return write_all(fd, bytes.data(), bytes.size());
}

// The WAV header's RIFF size field must hold 36 + 2N.
constexpr std::uint64_t kMaxWavSamples = (std::uint64_t{0xFFFFFFFF} - 36) / 2;

// One directory entry with its sort key: the modification time in seconds and nanoseconds, then
// the name, then the path.
struct Listed {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    std::string name;
    fs::path path;
};

}  // namespace

fs::path recovery_dir(const EnvLookup& env) {
    // Without a cache directory: a folder of this user's own under /tmp, not
    // a /tmp/parlox that every user shares.
    const fs::path base = xdg::cache_home(env).value_or(fs::path());
    // This is the same root that check_tmp_root examines; if the two differed, the check would
    // pass without looking at the folder in use.
    if (base.empty()) return tmp_root() / "recovery";
    return base / "parlox" / "recovery";
}

bool is_recovery_file_name(std::string_view name) {
    // The shortest name that matches is "recovery_.wav", as prefix and suffix cannot overlap.
    // Temporaries fail on both ends, so listing and pruning leave them alone.
    return utf8::is_valid(name) && name.size() >= 9 && name.starts_with("recovery_") && name.ends_with(".wav");
}

std::string describe_wav_format(const WavFormat& f) {
    const std::string channels = f.channels == 1 ? "1 channel" : fmt::format("{} channels", f.channels);
    return fmt::format("{} Hz, {}, {}-bit {}", f.sample_rate, channels, f.bits_per_sample,
                       f.kind == SampleKind::Int ? "integer" : "float");
}

Result<fs::path> save_recovery_audio(const fs::path& dir, std::span<const std::int16_t> samples, std::size_t keep,
                                     std::chrono::system_clock::time_point now) {
    // Pruning follows a successful write only, so a failed save does not cost an older recording.
    // The new file counts towards keep.
    auto path = write_recovery_file(dir, samples, now);
    if (!path) return path;
    prune_recovery_files(dir, keep);
    return path;
}

Result<fs::path> write_recovery_file(const fs::path& dir, std::span<const std::int16_t> samples,
                                     std::chrono::system_clock::time_point now) {
    if (samples.empty()) return fail("no audio samples to save for recovery");
    if (auto s = prepare_recovery_dir(dir); !s) return std::unexpected(std::move(s.error()));
    // Encoding comes before the temporary is created, so a failure here leaves nothing to remove.
    auto wav = encode_wav(samples);
    if (!wav) return std::unexpected(Error("failed to encode recovery audio as WAV").with_cause(std::move(wav.error())));

    // Half-written audio of a daemon killed while it saved some.
    remove_stale_temporaries(dir, recovery_temp_owner);
    const fs::path temp = temp_name(dir);
    const std::string_view bytes(reinterpret_cast<const char*>(wav->data()), wav->size());
    if (auto w = write_private(temp, bytes); !w) {
        ::unlink(temp.c_str());
        // The message names the file the user would have looked for, not the hidden temporary.
        const fs::path named = dir / ("recovery_" + local_stamp(now) + ".wav");
        return std::unexpected(errno_error("failed to write recovery file: " + named.string(), w.error().value()));
    }
    auto path = publish_recovery_file(temp, dir, now);
    if (path) log::info(kRecoveryLog, "saved recovery audio to {} ({} bytes)", path->string(), wav->size());
    return path;
}

Result<RecoveryWriter> RecoveryWriter::open(const fs::path& dir) {
    if (auto s = prepare_recovery_dir(dir); !s) return std::unexpected(std::move(s.error()));
    fs::path temp = temp_name(dir);
    // O_EXCL demands a new file and O_NOFOLLOW refuses a link in its place. Mode 0600 keeps the
    // audio readable by its owner alone.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_error("failed to create a recovery file in " + dir.string(), errno));
    // From here the writer owns descriptor and file, so the error returns below clean up through
    // its destructor.
    RecoveryWriter writer(dir, std::move(temp), fd);
    // The sizes are written at the end.
    auto header = encode_wav({});
    if (!header) return std::unexpected(std::move(header.error()));
    // finish() relies on the layout of this header: 44 bytes, with sizes at offsets 4 and 40.
    if (auto w = write_all(fd, header->data(), header->size()); !w) {
        return std::unexpected(Error("failed to write a recovery file in " + dir.string()).with_cause(w.error()));
    }
    return writer;
}

RecoveryWriter::RecoveryWriter(fs::path dir, fs::path temp, int fd)
    : dir_(std::move(dir)), temp_(std::move(temp)), fd_(fd) {}

// The source is left with descriptor -1, which turns its destructor into a no-op; otherwise it
// would delete the file the new writer is filling.
RecoveryWriter::RecoveryWriter(RecoveryWriter&& other) noexcept
    : dir_(std::move(other.dir_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      samples_(std::exchange(other.samples_, 0)) {}

RecoveryWriter& RecoveryWriter::operator=(RecoveryWriter&& other) noexcept {
    // Without this test, assigning a writer to itself would discard its own file. For another
    // writer, the temporary held so far is closed and removed before the new one is taken over.
    if (this != &other) {
        discard();
        dir_ = std::move(other.dir_);
        temp_ = std::move(other.temp_);
        fd_ = std::exchange(other.fd_, -1);
        samples_ = std::exchange(other.samples_, 0);
    }
    return *this;
}

RecoveryWriter::~RecoveryWriter() { discard(); }

void RecoveryWriter::discard() {
    // A negative descriptor means finished, moved from or already discarded. In those cases the
    // temporary is no longer this object's to delete.
    if (fd_ < 0) return;
    ::close(std::exchange(fd_, -1));
    ::unlink(temp_.c_str());
}

Status RecoveryWriter::append(std::span<const std::int16_t> samples) {
    if (fd_ < 0) return fail("the recovery file is closed");
    // Checked before writing, so the file never outgrows its 32-bit size fields. The limit is
    // 2147483629 samples, which gives a RIFF size of 36 + 4294967258 = 4294967294.
    if (samples_ + samples.size() > kMaxWavSamples) return fail("the recovery audio would pass 4 GiB");
    if (auto w = write_samples(fd_, samples); !w) {
        return std::unexpected(Error("failed to write recovery audio to " + temp_.string()).with_cause(w.error()));
    }
    // Counted after the whole batch is written; finish() computes both header sizes from this
    // number.
    samples_ += samples.size();
    return {};
}

// An error before the descriptor is closed leaves the writer owning its temporary, and the
// destructor removes it. With no samples at all, a file holding just the header is still
// published.
Result<fs::path> RecoveryWriter::finish(std::span<const std::int16_t> tail, std::size_t keep,
                                        std::chrono::system_clock::time_point now) {
    if (auto a = append(tail); !a) return std::unexpected(std::move(a.error()));
    // The cast cannot lose bits, because append() keeps samples_ within kMaxWavSamples.
    const auto data_size = static_cast<std::uint32_t>(samples_ * 2);
    std::uint8_t riff[4];
    std::uint8_t data[4];
    // The RIFF size covers what follows its own field: 36 header bytes and the data. For 16000
    // samples the data size is 32000, the RIFF size 32036 and the file 32044 bytes.
    put_le32(riff, 36 + data_size);
    put_le32(data, data_size);
    // The sync comes before the rename, so that after a crash the recovery name does not stand for
    // data that never reached the disk.
    if (::pwrite(fd_, riff, 4, 4) != 4 || ::pwrite(fd_, data, 4, 40) != 4 || ::fsync(fd_) != 0) {
        return std::unexpected(errno_error("failed to write recovery audio to " + temp_.string(), errno));
    }
    ::close(std::exchange(fd_, -1));
    // The descriptor is already -1, so the destructor will not touch the file again; on failure
    // publish_recovery_file removes the temporary itself.
    auto path = publish_recovery_file(temp_, dir_, now);
    if (!path) return path;
    // The sum is made in 64 bits because 44 + data_size can pass the 32-bit range, although 36 +
    // data_size cannot.
    log::info(kRecoveryLog, "saved recovery audio to {} ({} bytes)", path->string(), 44 + std::uint64_t{data_size});
    prune_recovery_files(dir_, keep);
    return path;
}

std::expected<std::vector<fs::path>, std::error_code> list_recovery_files(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // An error is returned only when the folder cannot be opened. One that occurs while stepping
    // through it ends the walk, and the files found so far are returned.
    if (ec) return std::unexpected(ec);
    std::vector<Listed> found;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        const std::string name = p.filename().string();
        if (!is_recovery_file_name(name)) continue;
        struct stat st {};
        // lstat keeps links out of the list, even those leading to regular files. A file that
        // vanished since it was read from the directory is skipped too.
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        found.push_back(Listed{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, name, p});
    }
    std::sort(found.begin(), found.end(), [](const Listed& a, const Listed& b) {
        // Name and path settle equal times, so the result does not depend on the order in which
        // the directory yields its entries.
        return std::tie(a.sec, a.nsec, a.name, a.path.native()) < std::tie(b.sec, b.nsec, b.name, b.path.native());
    });
    std::vector<fs::path> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.path));
    return out;
}

void prune_recovery_files(const fs::path& dir, std::size_t keep) {
    auto listing = list_recovery_files(dir);
    if (!listing) {
        // A folder that does not exist has nothing to prune and is no cause for a warning.
        if (listing.error() != std::errc::no_such_file_or_directory) {
            log::warn(kRecoveryLog, "failed to read recovery directory {}: {}", dir.string(), listing.error().message());
        }
        return;
    }
    if (listing->size() <= keep) return;
    // Cannot wrap, thanks to the return above. With 12 files and keep 10 the excess is 2, and
    // entries 0 and 1, the oldest, are removed.
    const std::size_t excess = listing->size() - keep;
    for (std::size_t i = 0; i < excess; ++i) {
        const fs::path& p = (*listing)[i];
        std::error_code ec;
        // remove returns false without an error code when the file no longer exists, hence the
        // second wording below. One failure does not stop the rest.
        if (fs::remove(p, ec)) {
            log::info(kRecoveryLog, "removed old recovery file {}", p.string());
        } else {
            log::warn(kRecoveryLog, "failed to remove old recovery file {}: {}", p.string(),
                      ec ? ec.message() : std::string("it is gone"));
        }
    }
}

Result<fs::path> find_recovery_audio(const fs::path& dir, const std::optional<std::string>& name) {
    // The folder is checked for reading too, so audio is not picked from a /tmp root that belongs
    // to someone else.
    if (auto s = check_tmp_root(dir); !s) return std::unexpected(std::move(s.error()));
    if (!name) {
        auto listing = list_recovery_files(dir);
        if (!listing && listing.error() != std::errc::no_such_file_or_directory) {
            return std::unexpected(errno_error("failed to read " + dir.string(), listing.error().value()));
        }
        // A missing folder and an empty one give the user the same answer.
        if (!listing || listing->empty()) return fail("no recovery audio in " + dir.string());
        return listing->back();
    }
    // A slash makes the name a path of its own, relative to the working directory unless absolute;
    // a bare name is looked up in the recovery folder.
    const fs::path candidate = name->find('/') != std::string::npos ? fs::path(*name) : dir / *name;
    std::error_code ec;
    // Resolves links and ".." first, so the tests below judge the file that would really be read.
    const fs::path real = fs::canonical(candidate, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return fail("no recovery file " + *name + " in " + dir.string());
        return std::unexpected(errno_error("cannot open " + candidate.string(), ec.value()));
    }
    const std::string refused =
        "not a recovery file: " + candidate.string() + " (recovery audio lives in " + dir.string() + ")";
    // The folder is resolved as well; otherwise a cache directory reached through a link would
    // never equal the file's resolved parent.
    const fs::path real_dir = fs::canonical(dir, ec);
    if (ec) return fail(refused);
    const bool regular = fs::is_regular_file(real, ec);
    // The file must sit directly in the folder, so subfolders are refused, as is a link in the
    // folder that leads elsewhere.
    if (real.parent_path() != real_dir || !is_recovery_file_name(real.filename().string()) || !regular) {
        return fail(refused);
    }
    return real;
}

Result<std::vector<std::int16_t>> read_recovery_audio(const fs::path& path) {
    const std::string failed = "failed to read " + path.string();
    // What the writer makes is at most a WAV file's 4 GiB; a link is not one
    // of ours (the path given is already resolved).
    auto read = read_file_bytes(path, ReadLimit{kMaxWavSamples * 2 + 44, LinkRule::Refuse});
    if (!read) {
        // Codes of the generic category are errno values and are passed on as such; for others the
        // reason text becomes the cause.
        if (read.error().code.category() == std::generic_category()) {
            return std::unexpected(errno_error(failed, read.error().code.value()));
        }
        return std::unexpected(Error(failed, ErrorKind::Io).with_cause(read.error().reason));
    }
    // A view into the bytes held by read, which must stay alive until the samples have been
    // decoded.
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(read->data()), read->size());
    auto header = read_wav_header(bytes);
    if (!header) return std::unexpected(Error(failed).with_cause(std::move(header.error())));
    // Nothing is converted here: another rate, channel count or sample type is refused, with both
    // formats named.
    if (header->format != kDictationFormat) {
        return fail(path.string() + " is not recovery audio: expected " + describe_wav_format(kDictationFormat) +
                    ", found " + describe_wav_format(header->format));
    }
    auto samples = read_wav_i16(bytes, *header);
    if (!samples) return std::unexpected(Error(failed).with_cause(std::move(samples.error())));
    return samples;
}

}  // namespace parlox::audio
