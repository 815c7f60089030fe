// A base.en-sized model (148 MB) downloaded from a loopback server into a
// temporary models folder, fsync included: the time to Done and the rate of
// progress answers, median of five runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "config/setup/model.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
namespace da = config::setup::download_answer;

// Builds one body as long as the catalogue's default model entry, serves it from a fake HTTP
// server and runs the same download job five times. The job's callback counts Progress answers and
// notes Done; a run without Done ends the program with status 1. Times and rates are sorted
// separately, so the two medians may come from different runs.
int main() {
    const std::uint64_t size = config::setup::speech_model_catalogue()[config::setup::kDefaultModelIndex].bytes;
    std::string body(size, '\x5a');
    const char magic[4] = {0x6C, 0x6D, 0x67, 0x67};
    // Overwrites the first four bytes in place, so the body keeps the catalogue's length.
    std::copy(std::begin(magic), std::end(magic), body.begin());
    testing::FakeHttpServer server;
    server.reply_with({.content_type = "application/octet-stream", .body = std::move(body)});

    std::vector<double> seconds;
    std::vector<double> rates;
    for (int run = 0; run < 5; ++run) {
        testing::TempDir dir;
        std::size_t progress = 0;
        bool done = false;
        config::setup::ModelDownloadJob job;
        job.base = server.url("/");
        job.name = "base.en";
        job.folder = dir / "models";
        job.number = static_cast<std::uint64_t>(run + 1);
        job.cancel = std::make_shared<std::atomic<bool>>(false);
        job.answer = [&](config::setup::DownloadAnswer a) {
            if (std::holds_alternative<da::Progress>(a)) ++progress;
            if (std::holds_alternative<da::Done>(a)) done = true;
        };
        // The clock covers the download call alone. The done flag is read right after it, so the
        // answers must have arrived by the time it returns.
        const auto start = std::chrono::steady_clock::now();
        config::setup::model_download(job);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!done) {
            std::fprintf(stderr, "run %d did not finish\n", run);
            return 1;
        }
        seconds.push_back(s);
        rates.push_back(static_cast<double>(progress) / s);
    }
    std::sort(seconds.begin(), seconds.end());
    std::sort(rates.begin(), rates.end());
    // Index 2 is the middle of five sorted values; another number of runs needs another index.
    std::printf("148 MB to Done: median %.3f s (goal 1.5 s); progress answers: median %.1f per second (goal at most 11)\n",
                seconds[2], rates[2]);
    return 0;
}
