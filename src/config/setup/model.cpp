/*
 * Names, sizes and lists speech model files and downloads one of them over HTTP. A download enters
 * at model_download, which checks the name, creates the folder and fills a Fetch. Fetch::run
 * gathers the body in memory, writes it through a PartialFile and renames that file once the
 * length and content checks have passed. Its Outcome becomes the one final answer, while progress
 * goes from the coroutine straight to job.answer.
 */
#include "config/setup/model.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

#include "net/http_client.hpp"
#include "net/status_text.hpp"
#include "runtime/runtime.hpp"
#include "util/error.hpp"

namespace parlox::config::setup {

namespace fs = std::filesystem;

namespace {

constexpr std::array<WhisperModel, kModelCount> kModels{{
    {"tiny.en", "English, fastest, rough", 77'704'715},
    {"tiny", "multilingual, fastest, rough", 77'691'713},
    {"base.en", "English, good, real-time on most CPUs", 147'964'211},
    {"base", "multilingual, good", 147'951'465},
    {"small.en", "English, very good, slower", 487'614'201},
    {"small", "multilingual, very good, slower", 487'601'967},
    {"medium.en", "English, better still, slow on a CPU", 1'533'774'781},
    {"medium", "multilingual, slow on a CPU", 1'533'763'059},
    {"large-v3-turbo-q5_0", "multilingual, large-v3-turbo quantized", 574'041'195},
    {"large-v3-turbo-q8_0", "multilingual, large-v3-turbo at half the memory", 874'188'075},
    {"large-v3-turbo", "multilingual, near large-v3, much faster", 1'624'555'275},
    {"large-v3-q5_0", "multilingual, large-v3 at a third of the memory", 1'081'140'203},
    {"large-v3", "multilingual, most accurate, wants a GPU", 3'095'033'483},
}};

std::atomic<std::uint64_t> download_counter{0};

}  // namespace

std::span<const WhisperModel> speech_model_catalogue() { return kModels; }

// The match is exact, case included. A name outside the table gives nullopt, which model_download
// takes as a model of unknown size, not as an error.
std::optional<std::size_t> model_index(std::string_view name) {
    for (std::size_t i = 0; i < kModels.size(); ++i) {
        if (kModels[i].name == name) return i;
    }
    return std::nullopt;
}

std::string model_file_name(std::string_view model) { return "ggml-" + std::string(model) + ".bin"; }

fs::path model_file_path(const fs::path& folder, std::string_view model) { return folder / model_file_name(model); }

// Process id and number keep parallel downloads out of each other's files: process 4321 writes its
// download 2 of tiny to ggml-tiny.bin.4321-2.part. The file sits in the models folder itself, so
// the final rename stays within one directory.
fs::path partial_model_path(const fs::path& folder, std::string_view model, std::uint64_t number) {
    return folder / (model_file_name(model) + "." + std::to_string(::getpid()) + "-" + std::to_string(number) + ".part");
}

std::uint64_t next_download_number() { return download_counter.fetch_add(1) + 1; }

// The name becomes part of a path and of a URL. With no slash and no leading dot it cannot step
// out of the folder, and none of the allowed characters needs escaping.
bool is_model_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
}

std::string size_text(std::uint64_t bytes) {
    const double mb = static_cast<double>(bytes) / 1'000'000.0;
    char buffer[64];
    // The unit is picked before rounding: 999'999 bytes is still under 1 MB and reads "1000 kB",
    // while 1'533'774'781 bytes reads "1.5 GB".
    if (mb >= 1000.0) {
        std::snprintf(buffer, sizeof buffer, "%.1f GB", mb / 1000.0);
    } else if (mb >= 1.0) {
        std::snprintf(buffer, sizeof buffer, "%.0f MB", mb);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.0f kB", static_cast<double>(bytes) / 1000.0);
    }
    return buffer;
}

std::string model_base_url(const std::optional<std::string>& override_value) {
    if (override_value && !override_value->empty()) return *override_value;
    return std::string(kDefaultModelBase);
}

namespace {

std::string shown_folder(const fs::path& folder, const std::optional<fs::path>& home) {
    if (home && !home->empty()) {
        // Works on the path text alone. With home /home/u, /home/u/models gives "models" and is
        // shown as ~/models, home itself gives "." and is shown as ~, and /srv/m gives
        // ../../srv/m, whose first component ".." means it is shown in full.
        const auto rest = folder.lexically_relative(*home);
        if (!rest.empty() && *rest.begin() != "..") {
            return rest == "." ? std::string("~") : (fs::path("~") / rest).string();
        }
    }
    return folder.string();
}

}  // namespace

std::expected<std::vector<ModelFileEntry>, std::string> list_model_files(const fs::path& folder,
                                                                         const std::optional<fs::path>& home) {
    const std::string shown = shown_folder(folder, home);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec == std::errc::no_such_file_or_directory) {
        return std::unexpected("no models in " + shown + " yet: parlox setup downloads one");
    }
    if (ec) return std::unexpected("cannot read " + shown + ": " + os_error_text(ec.value()));
    std::vector<ModelFileEntry> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error part-way ends the walk, and the entries found so far still count.
        if (ec) break;
        const std::string name = it->path().filename().string();
        // The ending test also keeps partial files out, since their names end in ".part".
        if (name.size() < 5 || !name.starts_with("ggml-") || !name.ends_with(".bin")) continue;
        // Separate from ec, so that an entry that vanishes during the walk is skipped and does not
        // end it. is_regular_file follows links, hence the extra is_symlink test.
        std::error_code entry_ec;
        // Its own metadata: a link named like a model is not one.
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec) || entry_ec) continue;
        const auto size = it->file_size(entry_ec);
        if (entry_ec) continue;
        found.push_back({it->path(), size});
    }
    std::sort(found.begin(), found.end(), [](const ModelFileEntry& a, const ModelFileEntry& b) { return a.path < b.path; });
    if (found.empty()) return std::unexpected("no ggml-*.bin in " + shown + ": parlox setup downloads one");
    return found;
}

// ---- The download ----

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);
// A whisper.cpp model file begins with this number, little-endian.
constexpr char kGgmlMagic[4] = {0x6C, 0x6D, 0x67, 0x67};
constexpr const char* kNotAModel = "the download is not a whisper.cpp model file";

// The partial file: written in whole chunks, flushed, renamed or removed.
class PartialFile {
public:
    explicit PartialFile(fs::path path) : path_(std::move(path)) {}
    // Every early return of Fetch::run relies on this to remove the partial file; after a
    // successful rename it does nothing.
    ~PartialFile() { discard(); }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    std::optional<std::string> open() {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) return "failed to create " + path_.string() + ": " + os_error_text(errno);
        created_ = true;
        return std::nullopt;
    }
    std::optional<std::string> write(std::string_view bytes) {
        // A write may take fewer bytes than it was given, so the loop goes on with the rest, and a
        // call interrupted by a signal is repeated.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return "failed to write the model: " + os_error_text(errno);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }
    std::optional<std::string> flush() {
        // Must come before rename_to: the data has to be on disk before the final name points to
        // it, or a crash could leave a cut file under that name.
        if (::fsync(fd_) != 0) return "failed to write the model: " + os_error_text(errno);
        // fd_ is cleared before the result of close is known, so discard never closes the same
        // descriptor number twice.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return "failed to write the model: " + os_error_text(errno);
        return std::nullopt;
    }
    // Into place; the folder is synced so that the name survives a crash.
    std::optional<std::string> rename_to(const fs::path& final_path) {
        // Replaces an existing model of that name in one step.
        if (::rename(path_.c_str(), final_path.c_str()) != 0) {
            return "failed to save " + final_path.string() + ": " + os_error_text(errno);
        }
        renamed_ = true;
        const int dir = ::open(final_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
        return std::nullopt;
    }
    // A failed removal is ignored: nothing more can be done about it here.
    void discard() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
        // A file that open() could not create is left alone, and a renamed one is now the model.
        if (created_ && !renamed_) {
            std::error_code ignored;
            fs::remove(path_, ignored);
            created_ = false;
        }
    }

private:
    fs::path path_;
    int fd_ = -1;
    bool created_ = false;
    bool renamed_ = false;
};

struct Outcome {
    enum class Kind : std::uint8_t { Done, Cancelled, Failed } kind = Kind::Done;
    std::string message;
    static Outcome failed(std::string text) { return {Kind::Failed, std::move(text)}; }
};

// Holds the job by reference, so the job must outlive run(); model_download ensures this by
// blocking until it ends.
struct Fetch {
    const ModelDownloadJob& job;
    std::string url;
    fs::path final_path;
    fs::path partial_path;
    std::optional<std::uint64_t> expected;  // the catalogue's size

    bool cancelled() const { return job.cancel && job.cancel->load(); }

    runtime::Task<Outcome> run(net::HttpClient& client) {
        const Outcome cancel{Outcome::Kind::Cancelled, {}};
        net::Request request;
        request.url = url;
        // A large model on a slow line takes hours; a stall ends it in 10 s.
        request.limits = net::Limits{std::chrono::seconds(10), std::chrono::seconds(10), std::chrono::hours(6)};
        // The repository answers with a redirect to its file store.
        request.follow_redirects = true;
        auto opening = client.open(std::move(request));
        auto opened = co_await std::move(opening);
        if (!opened) co_return Outcome::failed("cannot reach " + url + ": " + opened.error().message());
        net::ResponseStream& stream = *opened;
        // Checked before the partial file exists, so an HTTP error creates no file.
        if (stream.status() < 200 || stream.status() > 299) {
            co_return Outcome::failed("download failed: HTTP " + net::status_text(stream.status()) + " from " + url);
        }
        std::optional<std::uint64_t> total;
        if (auto length = stream.headers().get("content-length")) {
            std::uint64_t value = 0;
            const auto parsed = std::from_chars(length->data(), length->data() + length->size(), value);
            // The whole header text must be a number: "123abc" or a value beyond 64 bits leaves
            // total empty, and the catalogue's size is used instead.
            if (parsed.ec == std::errc() && parsed.ptr == length->data() + length->size()) total = value;
        }

        PartialFile file(partial_path);
        if (auto failed = file.open()) co_return Outcome::failed(std::move(*failed));
        std::string buffer;
        buffer.reserve(kBufferBytes);
        std::uint64_t written = 0;
        std::optional<std::chrono::steady_clock::time_point> last_progress;
        bool magic_checked = false;
        const auto write_out = [&]() -> std::optional<std::string> {
            // An empty body passes through here unreported and is caught by the written == 0 test
            // below.
            if (buffer.empty()) return std::nullopt;
            if (!magic_checked) {
                // The first call comes with at least 64 KiB or at the end of the body, so fewer
                // than four bytes here means the whole body is that short. The check runs before
                // anything is written.
                if (buffer.size() < sizeof kGgmlMagic) return kNotAModel;
                if (!std::equal(std::begin(kGgmlMagic), std::end(kGgmlMagic), buffer.begin())) return kNotAModel;
                magic_checked = true;
            }
            if (auto failed = file.write(buffer)) return failed;
            written += buffer.size();
            buffer.clear();
            const auto now = std::chrono::steady_clock::now();
            // Limits the reports: writes at 0, 40 and 110 ms give reports at 0 and 110 only.
            if (!last_progress || now - *last_progress >= kProgressEvery) {
                last_progress = now;
                job.answer(download_answer::Progress{total, written});
            }
            return std::nullopt;
        };
        for (;;) {
            // Polled between chunks, so a cancel set while a chunk is awaited is seen only after
            // that wait returns.
            if (cancelled()) co_return cancel;
            auto next = stream.next_chunk();
            auto chunk = co_await std::move(next);
            if (!chunk) {
                // A body cut short of the length it announced.
                const auto* failure = chunk.error().find_detail<net::HttpFailure>();
                if (total && failure && failure->io == net::IoKind::UnexpectedEnd) {
                    // Bytes still in the buffer count too: 65'536 written and 1'000 waiting read
                    // as 66'536.
                    co_return Outcome::failed("download ended at " + std::to_string(written + buffer.size()) + " of " +
                                              std::to_string(*total) + " bytes");
                }
                co_return Outcome::failed("download interrupted: " + chunk.error().message());
            }
            if (!*chunk) break;
            buffer += **chunk;
            // Chunks are appended whole, so a write can exceed the threshold: 60'000 bytes held
            // plus a chunk of 16'384 go out as 76'384.
            if (buffer.size() >= kBufferBytes) {
                if (auto failed = write_out()) co_return Outcome::failed(std::move(*failed));
            }
        }
        if (auto failed = write_out()) co_return Outcome::failed(std::move(*failed));
        // Where a length was sent, it alone decides; a file whose size differs from the
        // catalogue's is accepted if it matches that length.
        if (total && written != *total) {
            co_return Outcome::failed("download ended at " + std::to_string(written) + " of " + std::to_string(*total) + " bytes");
        }
        if (written == 0) co_return Outcome::failed("the download was empty");
        // Decision: a body sent without a length must be the size the
        // catalogue knows, so that a cut transfer never becomes a model.
        if (!total && expected && written != *expected) co_return Outcome::failed(kNotAModel);
        if (auto failed = file.flush()) co_return Outcome::failed(std::move(*failed));
        // Decision: a cancel that came while the last bytes were written
        // still leaves nothing behind.
        if (cancelled()) co_return cancel;
        if (auto failed = file.rename_to(final_path)) co_return Outcome::failed(std::move(*failed));
        co_return Outcome{};
    }
};

}  // namespace

void model_download(const ModelDownloadJob& job) {
    bool ended = false;
    // Lets only the first final answer through, and unregisters before sending it, so that whoever
    // receives it finds the download already gone from the registry.
    const auto finish = [&](DownloadAnswer answer) {
        if (ended) return;
        ended = true;
        if (job.unregister) job.unregister();
        if (job.answer) job.answer(std::move(answer));
    };
    const auto fail = [&](std::string message) { finish(download_answer::Failed{std::move(message)}); };

    if (!is_model_name(job.name)) return fail(job.name + " is not a model name");
    std::error_code ec;
    fs::create_directories(job.folder, ec);
    if (ec) return fail("failed to create " + job.folder.string() + ": " + os_error_text(ec.value()));

    // Trailing slashes go, because the URL adds its own: "main//" becomes "main/ggml-tiny.bin".
    std::string base = job.base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    Fetch fetch{job, base + "/" + model_file_name(job.name), model_file_path(job.folder, job.name),
                partial_model_path(job.folder, job.name, job.number), std::nullopt};
    // Names outside the catalogue keep no expected size, so for them a body without a length is
    // accepted at whatever size it has.
    if (auto index = model_index(job.name)) fetch.expected = speech_model_catalogue()[*index].bytes;

    Outcome outcome;
    try {
        // Declared before the client, so the client is destroyed while the runtime still exists.
        runtime::Runtime rt;
        net::ClientOptions options;
        options.ca_file = job.ca_file;
        net::HttpClient client(std::move(options));
        outcome = rt.block_on(fetch.run(client));
    } catch (const std::exception& e) {
        outcome = Outcome::failed("failed to build an HTTP client: " + std::string(e.what()));
    }
    switch (outcome.kind) {
    case Outcome::Kind::Done: return finish(download_answer::Done{fetch.final_path.string()});
    // Goes past fail(), which would attach a message; a Failed without one means cancelled.
    case Outcome::Kind::Cancelled: return finish(download_answer::Failed{});
    case Outcome::Kind::Failed: return fail(std::move(outcome.message));
    }
}

}  // namespace parlox::config::setup
