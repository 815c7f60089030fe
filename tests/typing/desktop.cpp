#include "desktop.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "build_paths.hpp"
#include "support/printed_text.hpp"
#include "typing/host.hpp"
#include "util/process.hpp"

extern char** environ;

namespace parlox::testing {

std::string run_tool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::optional<std::string>& input) {
    ProcessOptions options;
    options.argv = argv;
    options.stdin_data = input;
    options.timeout = std::chrono::seconds(10);
    options.output_cap = 16 << 20;
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    options.env = vars;
    // xclip -i serves the selection from a background child: do not wait for it.
    if (input) options.output = OutputMode::Discard;
    auto result = run_process(options);
    EXPECT_TRUE(result && result->success()) << argv.at(0) << (result ? " " + result->err : " did not start");
    return result ? result->out : std::string();
}

namespace {

// Whether `selection` gives `text` now, by one xclip -o.
bool selection_holds(const std::map<std::string, std::string>& env, const std::string& selection,
                     const std::string& text, const std::string& type) {
    ProcessOptions options;
    options.argv = {"xclip", "-selection", selection, "-o", "-t", type};
    options.env = std::vector<std::string>{"DISPLAY=" + env.at("DISPLAY")};
    options.timeout = std::chrono::seconds(5);
    options.output_cap = text.size() + 1;
    auto result = run_process(options);
    return result && result->success() && result->out == text;
}

bool copy_and_wait(const std::map<std::string, std::string>& env, const std::string& selection,
                   const std::string& text, const std::string& type) {
    run_tool({"xclip", "-selection", selection, "-t", type, "-i"}, env, text);
    // The earlier owner may still answer until the new xclip has taken
    // over, so wait for our own text, not for any owner.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (selection_holds(env, selection, text, type)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

void xclip_copy(const std::map<std::string, std::string>& env, const std::string& selection, const std::string& text,
                const std::string& type) {
    // An earlier owner with the same text would pass that wait before the
    // new xclip has the selection, and the new one would then take it from
    // whoever copies next: another text goes first.
    if (selection_holds(env, selection, text, type) && !copy_and_wait(env, selection, text + " (before)", type)) {
        ADD_FAILURE() << "xclip did not take the " << selection << " selection";
        return;
    }
    if (!copy_and_wait(env, selection, text, type)) ADD_FAILURE() << "xclip did not take the " << selection << " selection";
}

xkbtype::Host desktop_host(std::map<std::string, std::string> env) {
    return typing::make_typing_host([env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

XTestClient::XTestClient(const std::string& display, std::chrono::milliseconds slow_paste,
                         const std::optional<std::string>& selected) {
    std::vector<std::string> env = {"DISPLAY=" + display};
    if (slow_paste.count() > 0) env.emplace_back("X_TEST_CLIENT_SLOW_PASTE=" + std::to_string(slow_paste.count()));
    if (selected) env.emplace_back("X_TEST_CLIENT_SELECTION=" + *selected);
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {X_TEST_CLIENT_PATH},
        .extra_env = env,
        .capture_stdout = true,
    });
    auto ready = process_->read_line(std::chrono::seconds(10));
    if (ready != "READY") throw std::runtime_error("the X test client did not get ready");
}

std::string XTestClient::read(std::size_t expected, std::chrono::milliseconds limit) {
    return read_printed(*process_, expected, limit);
}

}  // namespace parlox::testing
