#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "xkbtype/host.hpp"

namespace parlox::testing {

// A program run to its end with extra environment; its stdout.
std::string run_tool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::optional<std::string>& input = std::nullopt);

// xclip puts `text` on `selection`; returns once its background child owns it.
void xclip_copy(const std::map<std::string, std::string>& env, const std::string& selection, const std::string& text,
                const std::string& type = "UTF8_STRING");

// The typing library's host over exactly `env`, with real programs.
xkbtype::Host desktop_host(std::map<std::string, std::string> env);

// The window that prints what arrived; focused and READY when constructed.
// `slow_paste` above zero: it asks for the clipboard of a Ctrl+V only once
// the chord's Control release has reached it and that long more has passed
// (a client on a busy machine). `selected`: the text it holds selected, which
// a Ctrl+C (or Ctrl+Shift+C) puts on the CLIPBOARD, as an editor does.
class XTestClient {
public:
    explicit XTestClient(const std::string& display, std::chrono::milliseconds slow_paste = {},
                         const std::optional<std::string>& selected = std::nullopt);
    // Everything printed until `expected` bytes arrived or the limit.
    std::string read(std::size_t expected, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace parlox::testing
