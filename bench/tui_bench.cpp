// The terminal toolkit's frame work and the probe's key-to-frame latency:
//   one full 200x60 frame, text in every cell and a style change every 8
//   cells, built, diffed and encoded (its bytes in the report);
//   the cursor of a 60-row list moved by one row (bytes, and their share of
//   the full repaint);
//   a key written to a pty running tui_probe until the last byte of the
//   frame that shows it (median and p99).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "pty_frames.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tuikit/renderer.hpp"

namespace {

using bench::read_frame;

using namespace tuikit;

// build_full_frame picks from this table modulo 5 and draw_list uses fixed indices up to 4, so a
// change of length or order has to be matched in both.
const Style styles[] = {
    Style{}.with_fg(Color::named(Named::Yellow)),
    Style{}.with_fg(Color::rgb(249, 115, 22)).add_modifier(Modifier::Bold),
    Style{}.add_modifier(Modifier::Dim),
    Style{}.with_fg(Color::named(Named::DarkGray)).with_bg(Color::rgb(14, 14, 16)),
    Style{}.add_modifier(Modifier::Reversed),
};

// The 25 chunks of 8 cells fill all 200 columns, and adding the column, row and seed gives
// neighbouring chunks different styles. With x = 16, y = 3 and seed = 1 the index is (2 + 3 + 1) %
// 5 = 1. The seed must not be negative, or the remainder could index before the table.
void build_full_frame(Buffer& b, int seed) {
    b.reset();
    const std::string chunk = "abcdefgh";
    for (std::uint16_t y = 0; y < 60; ++y) {
        for (std::uint16_t x = 0; x < 200; x += 8) {
            b.set_string(x, y, chunk, styles[(x / 8 + y + seed) % 5]);
        }
    }
}

void BM_FullFrame(benchmark::State& state) {
    Buffer frame(Rect{0, 0, 200, 60});
    Renderer renderer;
    std::string out;
    int seed = 0;
    for (auto _ : state) {
        out.clear();
        build_full_frame(frame, ++seed);
        // With null as the shown frame there is nothing to diff against, so the whole frame is
        // encoded each time.
        renderer.render(nullptr, frame, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_FullFrame)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

// A row uses columns 0 to 189: the marker, the label from 2 and 160 dots from 30. Moving the
// selection changes the row it leaves and the row it enters.
void draw_list(Buffer& b, std::uint16_t selected) {
    b.reset();
    for (std::uint16_t y = 0; y < 60; ++y) {
        const bool sel = y == selected;
        b.set_string(0, y, sel ? "▌ " : "  ", styles[1]);
        b.set_string(2, y, "setting " + std::to_string(y), sel ? styles[1] : styles[2]);
        b.set_string(30, y, std::string(160, '.'), sel ? styles[4] : styles[0]);
    }
}

void BM_ListCursorStep(benchmark::State& state) {
    Buffer a(Rect{0, 0, 200, 60});
    Buffer b(Rect{0, 0, 200, 60});
    Renderer renderer;
    std::string out;
    draw_list(a, 10);
    renderer.render(nullptr, a, out);
    // Taken before the loop, which clears and reuses the same string for the steps.
    const double full = static_cast<double>(out.size());
    std::uint16_t selected = 10;
    for (auto _ : state) {
        out.clear();
        draw_list(b, static_cast<std::uint16_t>(selected + 1));
        renderer.render(&a, b, out);
        // The frame just rendered becomes the shown one for the next diff; without the swap, every
        // step would be compared with row 10 selected.
        std::swap(a, b);
        // At 57 the step draws row 58 and wraps to 0, so the next one draws row 1 and the
        // selection stays inside the 60 rows.
        selected = static_cast<std::uint16_t>((selected + 1) % 58);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
    state.counters["share_of_full"] = static_cast<double>(out.size()) / full;
}
BENCHMARK(BM_ListCursorStep)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_ProbeKeyToFrame(benchmark::State& state) {
    int master = -1;
    winsize ws{};
    ws.ws_col = 200;
    ws.ws_row = 60;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        ::setenv("LANG", "C.UTF-8", 1);
        ::execl(TUI_PROBE_PATH, TUI_PROBE_PATH, "--mode", "1", "--mark-frames", nullptr);
        ::_exit(127);
    }
    std::string pending;
    // The probe's first frame is read here, before timing starts, so that it isn't taken for the
    // answer to the first key.
    if (pid < 0 || !read_frame(master, pending)) {
        state.SkipWithError("the probe did not start");
        return;
    }
    std::vector<double> samples;
    const char keys[] = "abcdefghijklmnoprstuvwxyz";  // never q
    std::size_t i = 0;
    for (auto _ : state) {
        // The subtraction leaves out the terminating NUL: 25 letters, so i = 25 starts again at a.
        const char key = keys[i++ % (sizeof keys - 1)];
        const auto start = std::chrono::steady_clock::now();
        if (::write(master, &key, 1) != 1 || !read_frame(master, pending)) {
            state.SkipWithError("no frame for the key");
            // Leaves by break, not return, so the child is still stopped and reaped below.
            break;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1e6);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    bench::report_latency(state, std::move(samples));
}
BENCHMARK(BM_ProbeKeyToFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
