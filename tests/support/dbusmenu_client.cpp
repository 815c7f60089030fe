/*
 * Reads and clicks D-Bus menus by running a Python client as a child process, once per request.
 * Requests go through run_client, which points the child at the given bus and turns both a failed
 * launch and an unsuccessful exit into an error. A layout comes back as JSON on stdout and is
 * converted recursively into DbusmenuNode trees, which menu_outline flattens for comparison.
 */
#include "support/dbusmenu_client.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include "build_paths.hpp"
#include "util/process.hpp"

extern char** environ;

namespace parlox::testing {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::vector<std::string> env_with_bus(const std::string& bus_address) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        // Drops the inherited address, since with two entries of one name it would be up to the
        // child which one counts.
        if (std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
        env.emplace_back(*e);
    }
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
    return env;
}

Result<std::string> run_client(const std::string& bus_address, std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {kPython, PARLOX_DBUSMENU_CLIENT};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env_with_bus(bus_address);
    o.timeout = std::chrono::seconds(30);
    auto r = run_process(o);
    if (!r) return std::unexpected(r.error());
    if (!r->success()) return fail("dbusmenu client " + r->describe() + ": " + r->err);
    return r->out;
}

// Throws when a key is absent or has the wrong type, so even a leaf needs a "children" array.
// dbusmenu_layout catches this.
DbusmenuNode node_of(const nlohmann::json& j) {
    DbusmenuNode n;
    n.label = j.at("label").get<std::string>();
    n.type = j.at("type").get<std::string>();
    n.enabled = j.at("enabled").get<bool>();
    n.toggle_type = j.at("toggle-type").get<std::string>();
    n.toggle_state = j.at("toggle-state").get<int>();
    for (const auto& c : j.at("children")) n.children.push_back(node_of(c));
    return n;
}

}  // namespace

bool dbusmenu_client_available() {
    if (::access(kPython, X_OK) != 0) return false;
    ProcessOptions o;
    // require_version raises when the bindings are not installed, so the exit status alone gives
    // the answer.
    o.argv = {kPython, "-c", "import gi; gi.require_version('Dbusmenu', '0.4'); from gi.repository import Dbusmenu"};
    auto r = run_process(o);
    return r && r->success();
}

Result<std::vector<DbusmenuNode>> dbusmenu_layout(const std::string& bus_address, const std::string& name) {
    auto out = run_client(bus_address, {name, "layout"});
    if (!out) return std::unexpected(out.error());
    std::vector<DbusmenuNode> nodes;
    try {
        // Malformed JSON and entries of the wrong shape both end in the catch below, which
        // discards the nodes read so far and quotes the raw output.
        for (const auto& j : nlohmann::json::parse(*out)) nodes.push_back(node_of(j));
    } catch (const std::exception& e) {
        return fail(std::string("unreadable layout: ") + e.what() + ": " + *out);
    }
    return nodes;
}

Status dbusmenu_click(const std::string& bus_address, const std::string& name, const std::vector<std::string>& labels) {
    std::vector<std::string> args{name, "click"};
    args.insert(args.end(), labels.begin(), labels.end());
    auto out = run_client(bus_address, args);
    if (!out) return std::unexpected(out.error());
    return Status{};
}

// Siblings are joined by "|" at every depth. A "Profile" entry holding a selected radio "work" and
// an unselected "home", followed by a disabled "Quit", gives "Profile(work*|home)|Quit~".
std::string menu_outline(const std::vector<DbusmenuNode>& nodes) {
    std::string out;
    for (const auto& n : nodes) {
        if (!out.empty()) out += "|";
        if (n.type == "separator") {
            out += "---";
            continue;
        }
        out += n.label;
        if (!n.enabled) out += "~";
        if (n.toggle_type == "radio" && n.toggle_state == 1) out += "*";
        if (!n.children.empty()) out += "(" + menu_outline(n.children) + ")";
    }
    return out;
}

}  // namespace parlox::testing
