// Characters per second typed through XTEST into the X test client, and
// whether every one arrived. Not a test:
//   cmake --build build --target typing_bench && build/tests/typing/typing_bench [runs [characters]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "desktop.hpp"
#include "support/xvfb.hpp"
#include "xkbtype/keyboard.hpp"

using namespace parlox::testing;
using namespace std::chrono_literals;

namespace {

// Letters of both cases, digits, punctuation and spaces; a line feed every 80.
std::string mixed_text(std::size_t count) {
    const std::string pool = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:!?'\"()-_/@#";
    // The fixed seed gives the same text on every run, so rates measured at different times
    // compare like with like.
    std::mt19937 random(7);
    std::string text;
    // Counting from 1 puts the line feeds at characters 80, 160 and so on, each after 79 drawn
    // from the pool.
    for (std::size_t i = 1; i <= count; ++i) text += i % 80 == 0 ? '\n' : pool[random() % pool.size()];
    // Overwrites the last character instead of appending, so the length stays at count. The
    // default 10000 is 125 lines of 80 and already ends in a line feed.
    if (text.back() != '\n') text.back() = '\n';
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    std::size_t count = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 10000;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Xvfb xvfb;
    std::map<std::string, std::string> env{{"DISPLAY", xvfb.display()}};
    // Set before the client and the keyboard connect, so both start out from the us layout.
    run_tool({"setxkbmap", "-layout", "us"}, env);
    XTestClient client(xvfb.display());
    auto keyboard = xkbtype::connect_xtest(desktop_host(env), 0ms);
    if (!keyboard) {
        std::fprintf(stderr, "%s\n", keyboard.error().full_text().c_str());
        return 1;
    }
    const auto text = mixed_text(count);
    for (auto delay : {0ms, 2ms}) {
        (*keyboard)->set_key_delay(delay);
        std::vector<double> rates;
        for (int run = 0; run < runs; ++run) {
            // The clock stops only after the client's text is in, so the rate covers the whole way
            // from typing to arrival.
            auto start = std::chrono::steady_clock::now();
            auto typed = (*keyboard)->type_text(text, {});
            auto arrived = client.read(text.size(), 60s);
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            rates.push_back(static_cast<double>(text.size()) / seconds);
            std::printf("delay %lld ms run %d: %.0f chars/s, %s\n", static_cast<long long>(delay.count()), run + 1,
                        rates.back(), typed && arrived == text ? "all arrived" : "LOST OR WRONG");
            // The four-iterator mismatch stops at the shorter text, so a pure cut-off reports the
            // arrived length: 9990 correct bytes of 10000 give a first difference at 9990.
            if (!typed || arrived != text)
                std::printf("  sent %zu bytes, %zu arrived; first difference at %zu\n", text.size(), arrived.size(),
                            static_cast<std::size_t>(std::mismatch(text.begin(), text.end(), arrived.begin(),
                                                                   arrived.end()).first - text.begin()));
        }
        std::sort(rates.begin(), rates.end());
        // With the default three runs this picks index 1, the middle one; an even number of runs
        // takes the upper of the two middle rates.
        std::printf("delay %lld ms median: %.0f chars/s\n", static_cast<long long>(delay.count()),
                    rates[rates.size() / 2]);
    }
}
