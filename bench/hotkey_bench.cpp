// From a key record written to an event node (a FIFO here) to the bound
// command on the hotkey channel: the listener's read, decode and match.
#include <fcntl.h>
#include <linux/input.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "hotkey/evdev_device.hpp"
#include "hotkey/keyboard_listener.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"

namespace {

namespace fs = std::filesystem;
using namespace parlox;

std::string record(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event ev{};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    return std::string(reinterpret_cast<const char*>(&ev), sizeof ev);
}

void put(int fd, const std::string& bytes) {
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
}

void BM_RecordToChannel(benchmark::State& state) {
    std::string tmpl = (fs::temp_directory_path() / "parlox-hotkey-bench-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    const fs::path node = dir / "event0";
    ::mkfifo(node.c_str(), 0600);
    UniqueFd writer(::open(node.c_str(), O_RDWR | O_CLOEXEC));

    runtime::Runtime rt({.blocking_threads = 1, .own_thread = true});
    auto [tx, rx] = runtime::make_channel<ipc::Command>(16);
    auto device = hotkey::open_evdev_device(node);
    if (!device) std::abort();
    std::vector<hotkey::HotkeyBinding> bindings = {{{{125}, 32}, ipc::cmd::Toggle{}}};
    runtime::TaskGroup tasks(rt.executor(), "bench");
    tasks.spawn("listener", hotkey::keyboard_listener(std::move(*device), "bench", bindings, tx));

    const std::string syn = record(EV_SYN, SYN_REPORT, 0);
    put(writer.get(), record(EV_KEY, 125, 1) + syn);
    const std::string press = record(EV_KEY, 32, 1) + syn;
    const std::string release = record(EV_KEY, 32, 0) + syn;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        put(writer.get(), press);
        auto got = rx.recv_for(std::chrono::seconds(5));
        const auto end = std::chrono::steady_clock::now();
        if (!got) std::abort();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        put(writer.get(), release);
    }
    tasks.abort_all();
    rt.block_on(tasks.join(std::chrono::steady_clock::now() + std::chrono::seconds(2)));
    fs::remove_all(dir);
}
BENCHMARK(BM_RecordToChannel)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
