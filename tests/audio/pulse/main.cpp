// The server starts, and its variables are set, before any thread and before
// ALSA reads its configuration: ALSA's `default` reaches the server only when
// it was running at that moment.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "pulse_main.hpp"

namespace parlox::testing {
namespace {
std::unique_ptr<PulseServer> g_server;
}

PulseServer* test_pulse_server() { return g_server && g_server->ready() ? g_server.get() : nullptr; }

double rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t n) {
    double sum = 0;
    for (std::size_t i = from; i < from + n && i < s.size(); ++i) sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(n));
}

double loudest_tenth(const std::vector<std::int16_t>& s) {
    double loudest = 0;
    for (std::size_t at = 0; at + 1600 <= s.size(); at += 1600) loudest = std::max(loudest, rms(s, at, 1600));
    return loudest;
}

}  // namespace parlox::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    using parlox::testing::PulseServer;
    if (!GTEST_FLAG_GET(list_tests) && PulseServer::available()) {
        parlox::testing::g_server = std::make_unique<PulseServer>();
        if (parlox::testing::g_server->ready()) parlox::testing::g_server->export_to_process();
    }
    const int rc = RUN_ALL_TESTS();
    parlox::testing::g_server.reset();
    return rc;
}
