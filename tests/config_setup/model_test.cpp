// The whisper model catalogue, its names and sizes, and the download job
// against loopback fakes into a temporary models folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "config/setup/model.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"

namespace parlox::config::setup {
namespace {

namespace fs = std::filesystem;
namespace da = download_answer;
using parlox::testing::FakeHttpServer;
using parlox::testing::RawHttpServer;
using parlox::testing::TempDir;
using namespace std::chrono_literals;

TEST(ModelCatalogue, NamesSizesAndOrder) {
    const auto models = speech_model_catalogue();
    ASSERT_EQ(models.size(), 13u);
    EXPECT_EQ(models[0].name, "tiny.en");
    EXPECT_EQ(models[kDefaultModelIndex].name, "base.en");
    EXPECT_EQ(models[kDefaultModelIndex].description, "English, good, real-time on most CPUs");
    EXPECT_EQ(models[12].name, "large-v3");
    EXPECT_EQ(models[12].bytes, 3'095'033'483u);
    // The lookup is by exact name, so "Base.en" with a capital finds nothing and gives no index.
    EXPECT_EQ(model_index("large-v3-turbo-q8_0"), 9u);
    EXPECT_EQ(model_index("Base.en"), std::nullopt);
    EXPECT_EQ(model_file_name("base.en"), "ggml-base.en.bin");
    EXPECT_EQ(model_file_path("/data/models", "small"), fs::path("/data/models/ggml-small.bin"));
    // The process id keeps two running programs apart, and the number keeps two downloads within
    // one program apart. Without both, two jobs could write into one partial file.
    const fs::path first = partial_model_path("/m", "tiny", 7);
    EXPECT_EQ(first, fs::path("/m/ggml-tiny.bin." + std::to_string(::getpid()) + "-7.part"));
    EXPECT_NE(first, partial_model_path("/m", "tiny", 8));
    // Each call must give a larger number than the one before, as the partial file names rely on
    // it.
    const std::uint64_t one = next_download_number();
    EXPECT_LT(one, next_download_number());
}

TEST(ModelCatalogue, SizeTexts) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // The unit is chosen from the exact byte count and the number is rounded afterwards. So
    // 999,999 bytes stay in kB and round up to "1000 kB", while one byte more gives "1 MB". Only
    // GB has a decimal: 1,533,774,781 bytes become "1.5 GB".
    for (const Case c : {Case{999'999, "1000 kB"}, Case{1'000'000, "1 MB"}, Case{999'999'999, "1000 MB"},
                         Case{1'000'000'000, "1.0 GB"}, Case{77'704'715, "78 MB"}, Case{1'533'774'781, "1.5 GB"},
                         Case{3'095'033'483, "3.1 GB"}, Case{0, "0 kB"}}) {
        EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
    }
}

TEST(ModelCatalogue, ModelNames) {
    for (const char* good : {"base.en", "large-v3-turbo-q5_0", "x"}) EXPECT_TRUE(is_model_name(good)) << good;
    // The name becomes part of a file name and of an address, so slashes, a leading dot, spaces,
    // letters outside ASCII and the empty name are all refused. Dots further in are fine, as in
    // "base.en".
    for (const char* bad : {"", ".x", "../x", "a/b", "a b", "é", ".."}) EXPECT_FALSE(is_model_name(bad)) << bad;
    EXPECT_EQ(model_base_url(std::nullopt), kDefaultModelBase);
    // An empty setting counts as none and gives the default address. Any other text is taken as it
    // is.
    EXPECT_EQ(model_base_url(std::string()), kDefaultModelBase);
    EXPECT_EQ(model_base_url(std::string("http://127.0.0.1:9/m")), "http://127.0.0.1:9/m");
}

// ---- The download ----

// A model-looking body: the ggml magic, then filler.
std::string model_bytes(std::size_t size) {
    // The size must be at least 4, since the magic is copied in without a check.
    std::string body(size, '\0');
    const char magic[4] = {0x6C, 0x6D, 0x67, 0x67};
    std::copy(std::begin(magic), std::end(magic), body.begin());
    // The pattern repeats every 251 bytes: byte 4 is 124, byte 9 is 279 % 251 = 28. A buffer of
    // 65536 bytes is no multiple of 251 (the remainder is 25), so a buffer lost, doubled or
    // swapped changes the body and the comparison catches it.
    for (std::size_t i = 4; i < size; ++i) body[i] = static_cast<char>(i * 31 % 251);
    return body;
}

// Filled by the job's callbacks and read by the test, which may be on different threads. The mutex
// guards the list, and the counter is atomic so that it can be read without the lock.
struct Answers {
    std::mutex mutex;
    std::vector<std::pair<std::chrono::steady_clock::time_point, DownloadAnswer>> seen;
    std::atomic<int> unregistered{0};
    std::atomic<bool> answered_after_unregister{false};

    // Returns a copy made under the lock, so the caller can look through it while the job goes on
    // adding answers.
    std::vector<DownloadAnswer> all() {
        const std::lock_guard lock(mutex);
        std::vector<DownloadAnswer> out;
        for (auto& [when, a] : seen) out.push_back(a);
        return out;
    }
    std::size_t count() {
        const std::lock_guard lock(mutex);
        return seen.size();
    }
};

// Holds all that a job needs, with callbacks that point back into this object. It must therefore
// stay in place and outlive the job; tests that use a thread join it before the object goes away.
struct Download {
    TempDir dir;
    // Initialized from dir, so it has to be declared after it. The folder is only named here and
    // not created, which lets a test see whether the job made it.
    fs::path folder = dir / "models";
    Answers answers;
    // Shared with the job, so the test can set the flag while the download runs on another thread.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

    ModelDownloadJob job(std::string base, std::string name, std::uint64_t number = 1) {
        ModelDownloadJob j;
        j.base = std::move(base);
        j.name = std::move(name);
        j.folder = folder;
        j.number = number;
        j.cancel = cancel;
        // The time is taken on arrival and under the lock, so the list is in time order and the
        // gaps between progress answers can be measured.
        j.answer = [this](DownloadAnswer a) {
            const std::lock_guard lock(answers.mutex);
            answers.seen.emplace_back(std::chrono::steady_clock::now(), std::move(a));
        };
        j.unregister = [this] { ++answers.unregistered; };
        return j;
    }
    DownloadAnswer last() {
        auto all = answers.all();
        // With no answer at all, a stand-out failure text is returned, so a comparison fails with
        // a readable message instead of reading an empty list.
        return all.empty() ? DownloadAnswer(da::Failed{"no answer"}) : all.back();
    }
    // Every file left in the models folder.
    std::vector<std::string> left() const {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code, a folder that was never created gives an empty list and no
        // exception. The names are sorted because a directory is read in no fixed order.
        for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A body sent in `count` pieces of `piece` bytes, `interval` apart, with no
// length.
FakeHttpServer::Reply trickle(const std::string& body, std::size_t piece, std::chrono::milliseconds interval) {
    FakeHttpServer::Reply reply{.content_type = "application/octet-stream"};
    // The last piece may be shorter, as substr stops at the end of the body.
    for (std::size_t at = 0; at < body.size(); at += piece) reply.chunks.push_back(body.substr(at, piece));
    reply.chunk_interval = interval;
    return reply;
}

std::string raw_answer(std::string_view head, std::string_view body) {
    // The head is passed without its closing line break. The first break added here ends the last
    // header, the second makes the blank line before the body.
    return std::string(head) + "\r\n\r\n" + std::string(body);
}

std::string failure_text(const DownloadAnswer& a) {
    const auto* failed = std::get_if<da::Failed>(&a);
    if (!failed) return "(not failed)";
    // A failure without a message is how a cancelled download is reported, so it gets its own
    // text.
    return failed->message.value_or("(cancelled)");
}

TEST(ModelDownload, ABodyWithItsLengthBecomesTheModel) {
    // Three buffers and a bit, so that several writes happen.
    const std::string body = model_bytes(3 * 65536 + 123);
    FakeHttpServer server;
    server.reply_with({.content_type = "application/octet-stream", .body = body});
    Download d;
    // The trailing slashes of the address do not count.
    model_download(d.job(server.url("/repo//"), "test-model"));

    const fs::path final_path = d.folder / "ggml-test-model.bin";
    // The last answer is Done and carries the path of the finished file, not of the partial one.
    ASSERT_EQ(d.last(), DownloadAnswer(da::Done{final_path.string()}));
    EXPECT_EQ(testing::read_file(final_path), body);
    // The finished model is the only file, so the partial file has gone.
    EXPECT_EQ(d.left(), std::vector<std::string>{"ggml-test-model.bin"});
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/repo/ggml-test-model.bin");
    EXPECT_EQ(server.requests()[0].header("User-Agent"), "parlox");
    EXPECT_EQ(d.answers.unregistered.load(), 1);
    // Progress: the first at once, then at least 100 ms apart; the total known.
    const std::lock_guard lock(d.answers.mutex);
    std::optional<std::chrono::steady_clock::time_point> previous;
    // Stops one short of the end, because the last answer is Done and not a progress. The first
    // one has nothing before it, so its gap is not checked.
    for (std::size_t i = 0; i + 1 < d.answers.seen.size(); ++i) {
        const auto& [when, a] = d.answers.seen[i];
        const auto* progress = std::get_if<da::Progress>(&a);
        ASSERT_NE(progress, nullptr);
        EXPECT_EQ(progress->total, body.size());
        if (previous) {
            EXPECT_GE(when - *previous, 100ms);
        }
        previous = when;
    }
}

TEST(ModelDownload, ProgressIsSentAtMostEveryTenthOfASecond) {
    // A trickle without a length: 40 pieces 20 ms apart, one buffer each.
    FakeHttpServer server;
    // The pieces take about 0.8 seconds to send, long enough for several progress answers and far
    // more pieces than may be reported.
    server.reply_with(trickle(model_bytes(40 * 65536), 65536, 20ms));
    Download d;
    // The name matters: the size of a catalogue model is known and checked, while here nothing
    // gives a total, so each progress must come without one.
    model_download(d.job(server.url("/"), "not-in-catalogue"));
    ASSERT_TRUE(std::holds_alternative<da::Done>(d.last())) << failure_text(d.last());
    const std::lock_guard lock(d.answers.mutex);
    // At least two progress answers and the final Done, or the loop below would compare nothing.
    ASSERT_GE(d.answers.seen.size(), 3u);
    for (std::size_t i = 1; i + 1 < d.answers.seen.size(); ++i) {
        EXPECT_GE(d.answers.seen[i].first - d.answers.seen[i - 1].first, 100ms);
        EXPECT_EQ(std::get<da::Progress>(d.answers.seen[i].second).total, std::nullopt);
    }
}

TEST(ModelDownload, FailuresLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::string answer;  // the raw server's whole reply
        std::string model;
        std::string message;  // "{url}" stands for the address
    };
    // Eight bytes that begin like a real model. In the first case 92 more make the 100 of 1000
    // bytes in the message. In the last case the start is right, and only the catalogue's size for
    // tiny.en shows that the file is not whole.
    const std::string magic = model_bytes(8);
    const std::vector<Case> cases = {
        {"a length, then an early close",
         raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close", magic + std::string(92, 'x')),
         "test-model", "download ended at 100 of 1000 bytes"},
        {"no length and no bytes", raw_answer("HTTP/1.1 200 OK\r\nConnection: close", ""), "test-model",
         "the download was empty"},
        {"not found", raw_answer("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close", "not found"),
         "test-model", "download failed: HTTP 404 Not Found from {url}"},
        {"a portal's page",
         raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close", "<html>hi</html>"), "test-model",
         "the download is not a whisper.cpp model file"},
        {"fewer bytes than the magic",
         raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close", "lm"), "test-model",
         "the download is not a whisper.cpp model file"},
        {"no length, short of the catalogue's size", raw_answer("HTTP/1.1 200 OK\r\nConnection: close", magic),
         "tiny.en", "the download is not a whisper.cpp model file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server({.answer = c.answer});
        Download d;
        model_download(d.job(server.url("/m"), c.model));
        std::string expected = c.message;
        // The server's port is known only once it runs, so the address is put into the message
        // here. The 5 is the length of "{url}".
        if (auto at = expected.find("{url}"); at != std::string::npos) {
            expected.replace(at, 5, server.url("/m/ggml-" + c.model + ".bin"));
        }
        EXPECT_EQ(failure_text(d.last()), expected);
        // The text after << is evaluated only if the check fails, so front() is never called on an
        // empty list.
        EXPECT_TRUE(d.left().empty()) << d.left().front();
        // A failed job unregisters exactly once too, just as a successful one does.
        EXPECT_EQ(d.answers.unregistered.load(), 1);
    }
}

TEST(ModelDownload, RedirectsAreFollowedToTheFileStore) {
    // More than one buffer of 65536 bytes, so the body also arrives whole across several writes
    // after a redirect.
    const std::string body = model_bytes(70'000);
    FakeHttpServer store;
    store.reply_with({.content_type = "application/octet-stream", .body = body});
    FakeHttpServer repository;
    repository.reply_with({.status = 302, .headers = {{"Location", store.url("/blob/1")}}, .content_type = "text/plain"});
    Download d;
    model_download(d.job(repository.url("/resolve/main"), "test-model"));
    ASSERT_TRUE(std::holds_alternative<da::Done>(d.last())) << failure_text(d.last());
    EXPECT_EQ(testing::read_file(d.folder / "ggml-test-model.bin"), body);

    // One hop too many fails, and leaves nothing.
    std::vector<std::unique_ptr<FakeHttpServer>> hops;
    std::string next = store.url("/blob/1");
    // Built from the end: the first server points to the store, and each later one to the server
    // made before it. The download starts at the last one and would need six redirects to reach
    // the file.
    for (int i = 0; i < 6; ++i) {
        auto hop = std::make_unique<FakeHttpServer>();
        hop->reply_with({.status = 302, .headers = {{"Location", next}}});
        next = hop->url("/hop");
        // The servers are kept in the list so that they still answer while the download runs.
        hops.push_back(std::move(hop));
    }
    Download far;
    model_download(far.job(next, "test-model"));
    // Only the start is compared, since the rest of the message differs with the ports of each
    // run.
    EXPECT_TRUE(failure_text(far.last()).starts_with("cannot reach ")) << failure_text(far.last());
    EXPECT_TRUE(far.left().empty());
}

TEST(ModelDownload, ACancelDuringATrickleRemovesThePartialFile) {
    FakeHttpServer server;
    // 400 pieces at 10 ms take about four seconds, which leaves plenty of time to cancel in the
    // middle.
    server.reply_with(trickle(model_bytes(400 * 4096), 4096, 10ms));
    Download d;
    std::thread job([&] { model_download(d.job(server.url("/"), "test-model", 5)); });
    // Cancelled once the partial file holds bytes.
    const fs::path partial = partial_model_path(d.folder, "test-model", 5);
    // The first progress answer shows that the transfer is under way. These checks are EXPECT on
    // purpose: an ASSERT would return with the thread still joinable, and destroying such a thread
    // ends the whole program.
    EXPECT_TRUE(parlox::testing::eventually([&] { return d.answers.count() > 0; }));
    std::error_code ec;
    EXPECT_TRUE(fs::exists(partial, ec));
    d.cancel->store(true);
    // Only after the join is the answer final and the folder settled, so the checks come below it.
    job.join();
    EXPECT_EQ(d.last(), DownloadAnswer(da::Failed{}));
    EXPECT_TRUE(d.left().empty());
}

TEST(ModelDownload, BadNamesAreRefusedBeforeAnyFolderOrRequest) {
    RawHttpServer server({});
    // For the empty name the message starts with the space before "is", as there is nothing to put
    // in front of it.
    for (const char* name : {"../x", ".x", "a/b", ""}) {
        SCOPED_TRACE(name);
        Download d;
        model_download(d.job(server.url("/"), name));
        EXPECT_EQ(failure_text(d.last()), std::string(name) + " is not a model name");
        EXPECT_FALSE(fs::exists(d.folder));
    }
    // Asked after all the names, so one check covers that none of them led to a request.
    EXPECT_TRUE(server.captured().empty());
}

TEST(ModelDownload, TwoDownloadsOfOneModelUseTwoPartialFiles) {
    // Both held after their first piece, so that both partial files exist.
    FakeHttpServer server;
    const std::string body = model_bytes(4 * 65536);
    FakeHttpServer::Reply reply = trickle(body, 65536, 0ms);
    reply.hold_after = 2;
    server.reply_with(reply);
    Download d;
    std::thread first([&] { model_download(d.job(server.url("/"), "test-model", 1)); });
    std::thread second([&] { model_download(d.job(server.url("/"), "test-model", 2)); });
    // Listed in the order that left() sorts them: the same model and process id, then 1 before 2.
    const auto both = std::vector<std::string>{
        partial_model_path(d.folder, "test-model", 1).filename().string(),
        partial_model_path(d.folder, "test-model", 2).filename().string(),
    };
    // Waits until both partial files are there at the same moment, which the held replies make
    // certain to last. Only then are the replies released, or one download could finish before the
    // other began.
    EXPECT_TRUE(parlox::testing::eventually([&] { return d.left() == both; })) << d.left().size();
    server.release();
    first.join();
    second.join();
    // Both downloads end at the same final name. Whichever comes second must cope with the file
    // already there, and neither partial file may remain.
    EXPECT_EQ(d.left(), std::vector<std::string>{"ggml-test-model.bin"});
    EXPECT_EQ(testing::read_file(d.folder / "ggml-test-model.bin"), body);
}

TEST(ModelFiles, ListingRules) {
    TempDir home;
    const fs::path folder = home / ".local/share/parlox/models";
    // The folder does not exist yet. With a home directory given, the path in the message is
    // shortened to "~".
    EXPECT_EQ(list_model_files(folder, home.path()).error(),
              "no models in ~/.local/share/parlox/models yet: parlox setup downloads one");
    fs::create_directories(folder);
    // Now the folder exists but is empty, which has its own message. Without a home directory the
    // path is shown in full.
    EXPECT_EQ(list_model_files(folder, std::nullopt).error(),
              "no ggml-*.bin in " + folder.string() + ": parlox setup downloads one");
    testing::write_file(folder / "ggml-tiny.bin", "abc");
    testing::write_file(folder / "ggml-base.en.bin", "abcd");
    testing::write_file(folder / "ggml-base.en.bin.part", "ab");
    // The link has a fitting name and points to a real model, yet it must not be listed. The
    // ".part" file is left out because its name does not end in ".bin".
    fs::create_symlink(folder / "ggml-tiny.bin", folder / "ggml-link.bin");
    auto listed = list_model_files(folder, home.path());
    ASSERT_TRUE(listed);
    // base.en comes first although tiny was written first, so the result does not follow the order
    // of creation. The numbers are the file sizes in bytes: four for "abcd", three for "abc".
    EXPECT_EQ(*listed, (std::vector<ModelFileEntry>{{folder / "ggml-base.en.bin", 4}, {folder / "ggml-tiny.bin", 3}}));
}

}  // namespace
}  // namespace parlox::config::setup
