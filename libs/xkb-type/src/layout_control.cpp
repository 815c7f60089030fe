/*
 * Types text that no single GNOME input source covers by splitting it into runs and switching the
 * desktop's source between them through gdbus. type_with_layout_switch takes a snapshot of the
 * sources and hands it to with_layout_switch, which plans the runs, tries the switches, types, and
 * puts the original source back. The snapshot's ids and keymaps are parallel vectors, and an index
 * into them stands for a source throughout. An empty optional means no key was sent and the caller
 * may type another way, while an error may come after part of the text went out.
 */
#include "xkbtype/layout_control.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "text.hpp"
#include "xkbtype/layout_control_json.hpp"

namespace xkbtype {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The frame gdbus prints around a byte array in a one-element tuple: ([byte 0x7b, 0x7d],) carries
// the two characters {}.
constexpr std::string_view kReplyOpen = "([byte ", kReplyClose = "],)";
// gdbus bounds the call with --timeout 2 but not its own bus connection; the
// runner's limit keeps a stuck gdbus from holding the keyboard for ever.
constexpr auto kGdbusLimit = 5s;
// Waited before each switch while typing and before the final restore. The preflight goes without
// it, as no key has been sent by then.
constexpr auto kSwitchPause = 20ms;

// The value is a colon-separated list, so each entry is compared on its own: "ubuntu:GNOME"
// matches at its second entry, while "gnome-classic" alone does not match.
bool is_gnome(const std::optional<std::string>& desktops) {
    if (!desktops) return false;
    std::string_view rest = *desktops;
    while (true) {
        auto colon = rest.find(':');
        if (to_lower_ascii(rest.substr(0, colon)) == "gnome") return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

// Turns one list entry such as " 0x7b" into 123. from_chars does not accept a 0x prefix, so it is
// cut off first. The check on the end pointer refuses trailing characters as in "0x7g", and
// "0x100" parses to 256, which no byte can hold.
std::optional<std::uint8_t> reply_byte(std::string_view piece) {
    piece = trim(piece);
    if (!piece.starts_with("0x") || piece.size() == 2) return std::nullopt;
    unsigned value = 0;
    auto digits = piece.substr(2);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 0xff) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

// Gives null both for a value that is not an object and for an absent name, so a reply of any
// shape can be looked into without throwing. The pointer refers into `object`, which has to
// outlive it.
const json* member(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool is_string(const json* value) { return value && value->is_string(); }

// A non-negative integer below 2^32; JSON fractions and negatives are not groups.
std::optional<std::uint32_t> group_of(const json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) {
        // Read at 64 bits and compared before narrowing; 4294967296 would otherwise turn into
        // group 0.
        auto n = value->get<std::uint64_t>();
        if (n <= 0xffffffffu) return static_cast<std::uint32_t>(n);
    }
    return std::nullopt;
}

// Each run's plan with offsets into the whole text, as run_segments and the
// stop check expect them.
std::vector<TypeSegment> plan_range(std::string_view text, const LayoutRun& run, const LayoutKeymap& keymap) {
    // plan_segments sees only the run's piece and counts from its start: in a run at bytes 5..9, a
    // step at offset 2 becomes 7.
    auto plan = plan_segments(text.substr(run.begin, run.end - run.begin), keymap);
    for (auto& segment : plan) {
        if (auto* type = std::get_if<TypeStep>(&segment)) {
            type->offset += run.begin;
        } else {
            auto& paste = std::get<PasteStep>(segment);
            paste.begin += run.begin;
            paste.end += run.begin;
        }
    }
    return plan;
}

// Compiling one keymap takes longer than the whole gdbus call, and every
// type_text takes a snapshot; the names of the sources rarely change, so each
// source's keymap is built once. Bounded: a desktop whose sources keep
// changing only compiles again.
Result<LayoutKeymap> source_keymap(const std::string& model, const std::string& layout, const std::string& variant,
                                   const std::string& options, std::uint32_t group) {
    using Key = std::tuple<std::string, std::string, std::string, std::string, std::uint32_t>;
    static std::mutex mutex;
    static std::map<Key, LayoutKeymap> built;
    Key key{model, layout, variant, options, group};
    {
        std::lock_guard g(mutex);
        if (auto it = built.find(key); it != built.end()) return it->second;
    }
    // The lock is not held while compiling, so two threads may build the same keymap at once;
    // emplace then keeps the entry that came first. A failure is not stored, so the next snapshot
    // tries again.
    auto keymap = keymap_for_group(model, layout, variant, options, group);
    if (!keymap) return keymap;
    std::lock_guard g(mutex);
    // Emptying the map before the insert keeps it at 16 entries or fewer. Callers get their keymap
    // by value, so none of them refers into the map.
    if (built.size() >= 16) built.clear();
    built.emplace(std::move(key), *keymap);
    return keymap;
}

bool has_char(const GnomeSources& sources, std::size_t source, char32_t c) {
    return sources.keymaps[source].chars.contains(c);
}

}  // namespace

std::string gvariant_string_literal(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        // An unescaped quote would end the literal early: it's has to go out as 'it\'s'. The
        // backslash is escaped too, or it would swallow the character after it.
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

Result<json> parse_gdbus_reply(std::string_view out) {
    if (!valid_utf8(out)) return fail("unexpected GNOME layout reply", Error("gdbus printed bytes that are not UTF-8"));
    out = trim(out);
    // Opening and closing together take 10 characters, so a shorter text cannot hold both, and the
    // subtraction below cannot wrap.
    if (out.size() < kReplyOpen.size() + kReplyClose.size() || !out.starts_with(kReplyOpen) ||
        !out.ends_with(kReplyClose))
        return fail("unexpected GNOME layout reply");
    auto list = out.substr(kReplyOpen.size(), out.size() - kReplyOpen.size() - kReplyClose.size());
    std::string bytes;
    while (true) {
        auto comma = list.find(',');
        // An empty list is an error too: "([byte ],)" leaves one empty piece here, which
        // reply_byte refuses.
        auto byte = reply_byte(list.substr(0, comma));
        if (!byte) return fail("invalid reply byte");
        bytes += static_cast<char>(*byte);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    // nlohmann takes a NUL for the end of its input and would ignore what
    // follows it.
    if (auto nul = bytes.find('\0'); nul != std::string::npos)
        return fail("GNOME layout reply is not JSON", Error("NUL byte at offset " + std::to_string(nul)));
    try {
        return json::parse(bytes);
    } catch (const json::parse_error& e) {
        return fail("GNOME layout reply is not JSON", Error(e.what()));
    }
}

Result<json> gdbus_call(const Host& host, const std::string& method, const std::optional<std::string>& argument) {
    ProgramRun run;
    run.argv = {host.programs.gdbus, "call", "--session", "--timeout", "2", "--dest", "org.gnome.Shell",
                "--object-path", "/org/parlox/Keyboard", "--method", "org.parlox.Keyboard." + method};
    // gdbus reads each argument as GVariant text of the introspected type, so a
    // bare id such as 'x' or "q" would arrive without its quotes; a quoted
    // literal arrives exactly as the extension reported it.
    if (argument) run.argv.push_back(gvariant_string_literal(*argument));
    run.timeout = kGdbusLimit;
    if (!host.run) return fail("cannot run gdbus layout control");
    auto result = host.run(run);
    if (!result) return fail("cannot run gdbus layout control", result.error());
    // Asked before success(), so that a run cut off by the limit is reported as a timeout and not
    // through its stderr text.
    if (result->timed_out) return fail("GNOME layout control: timed out after 5 s");
    if (!result->success()) return fail("GNOME layout control: " + std::string(trim(lossy_utf8(result->err))));
    return parse_gdbus_reply(result->out);
}

Result<GnomeSources> gnome_layout_snapshot(const Host& host) {
    // Both conditions need only the environment, so a session of another kind is turned away
    // before a gdbus process is started.
    if (!is_gnome(host.var("XDG_CURRENT_DESKTOP"))) return fail("not a GNOME session");
    if (!host.has_var("WAYLAND_DISPLAY")) return fail("not Wayland");
    auto reply = gdbus_call(host, "Snapshot");
    if (!reply) return std::unexpected(reply.error());
    const json* sources = member(*reply, "sources");
    if (!sources || !sources->is_array()) return fail("missing GNOME sources");
    GnomeSources out;
    // All or nothing: one source with an unusable field or a keymap that does not compile fails
    // the snapshot. On success ids and keymaps therefore have one entry for each reported source,
    // in the reported order.
    for (const auto& source : *sources) {
        const json* layouts = member(source, "layouts");
        const json* variants = member(source, "variants");
        const json* model = member(source, "model");
        const json* options = member(source, "options");
        if (!is_string(layouts) || !is_string(variants) || !is_string(model) || !is_string(options))
            return fail("missing XKB rule");
        auto group = group_of(member(source, "group"));
        if (!group) return fail("missing XKB group");
        auto keymap = source_keymap(model->get<std::string>(), layouts->get<std::string>(),
                                    variants->get<std::string>(), options->get<std::string>(), *group);
        if (!keymap) return std::unexpected(keymap.error());
        const json* id = member(source, "id");
        if (!is_string(id)) return fail("missing XKB rule");
        out.keymaps.push_back(std::move(*keymap));
        out.ids.push_back(id->get<std::string>());
    }
    const json* current = member(*reply, "current");
    // The first match wins if an id occurs twice. A "current" that is absent or no string matches
    // nothing, and neither does an empty source list, so `active` is a valid index whenever the
    // snapshot succeeds.
    auto active = std::find_if(out.ids.begin(), out.ids.end(), [&](const std::string& id) {
        return is_string(current) && current->get_ref<const std::string&>() == id;
    });
    if (active == out.ids.end()) return fail("unknown active GNOME source");
    out.active = static_cast<std::size_t>(active - out.ids.begin());
    // The whole array is kept so that select_source can tell whether the configuration is still
    // the one the keymaps were built from.
    out.sources_json = std::make_shared<const json>(*sources);
    return out;
}

// Succeeds only if the reply names the requested id as current and lists the same sources as the
// snapshot. The second condition can fail after the desktop has already switched, so a caller has
// to restore the original source after an error as well.
Status select_source(const Host& host, const GnomeSources& sources, const std::string& id) {
    auto reply = gdbus_call(host, "Select", id);
    if (!reply) return std::unexpected(reply.error());
    const json* current = member(*reply, "current");
    if (!is_string(current) || current->get_ref<const std::string&>() != id)
        return fail("GNOME did not select requested source");
    const json* now = member(*reply, "sources");
    // Compared as whole JSON values: a source added, removed, reordered or given another variant
    // counts as a change, because the keymaps and indices would no longer describe the desktop.
    if (!now || !sources.sources_json || *now != *sources.sources_json)
        return fail("GNOME keyboard configuration changed");
    return {};
}

// Stays with a source as long as it has the next character, which keeps switches few; otherwise
// the lowest-numbered source that has it takes over. With Latin active and Cyrillic second, "ab
// вг" gives bytes 0..3 for Latin, space included, and 3..7 for Cyrillic. A character no source has
// stays in the run at hand, so the runs cover the text without gaps.
std::vector<LayoutRun> split_runs(std::string_view text, const GnomeSources& sources) {
    std::vector<LayoutRun> runs;
    std::size_t source = sources.active;
    for (const auto& c : decode_utf8(text)) {
        if (!has_char(sources, source, c.cp))
            for (std::size_t i = 0; i < sources.keymaps.size(); ++i)
                if (has_char(sources, i, c.cp)) {
                    source = i;
                    break;
                }
        if (!runs.empty() && runs.back().source == source)
            runs.back().end = c.offset + c.length;
        else
            runs.push_back({source, c.offset, c.offset + c.length});
    }
    return runs;
}

std::optional<Result<TypeOutcome>> with_layout_switch(VirtualKeyboard& keyboard, const Host& host,
                                                      const GnomeSources& sources, std::string_view text,
                                                      const StopCheck& should_stop) {
    const auto runs = split_runs(text, sources);
    const std::string& active_id = sources.ids.at(sources.active);
    const LayoutKeymap& active_keymap = sources.keymaps[sources.active];

    // A set, so that the preflight tries each foreign source once, however many runs use it.
    std::set<std::size_t> others;
    for (const auto& run : runs)
        if (run.source != sources.active) others.insert(run.source);
    if (others.empty()) {
        auto typed = keyboard.run_segments(text, plan_segments(text, active_keymap), active_keymap.level3_key,
                                           should_stop);
        if (!typed) return fail("injection failed; part of the text may have been sent, no replay", typed.error());
        return typed;
    }

    // Every source the text needs is tried before the first key, so a
    // desktop that will not switch costs nothing but typing without switching.
    bool preflight_ok = true;
    for (auto source : others)
        if (!select_source(host, sources, sources.ids[source])) {
            preflight_ok = false;
            break;
        }
    // Run after a failed preflight as well, since an earlier source may have been selected before
    // the one that failed. If the original cannot be brought back, the caller gets an error and
    // not the empty optional, because typing on would use the wrong layout.
    if (auto restored = select_source(host, sources, active_id); !restored)
        return fail("failed to restore layout after preflight", restored.error());
    if (!preflight_ok) return std::nullopt;

    std::size_t current = sources.active;
    // From here on keys may have been sent, so no path below returns an empty optional; the caller
    // would otherwise type the text a second time.
    Result<TypeOutcome> typed = TypeOutcome::done();
    for (const auto& run : runs) {
        if (run.source != current) {
            host.pause(kSwitchPause);
            // Set before the select, not after: if the select fails, `current` already differs
            // from the active source and the restore below still runs.
            current = run.source;
            if (auto selected = select_source(host, sources, sources.ids[run.source]); !selected) {
                typed = fail("layout switch failed before byte " + std::to_string(run.begin) +
                                 "; prefix already sent, no replay",
                             selected.error());
                break;
            }
        }
        const LayoutKeymap& keymap = sources.keymaps[run.source];
        // The whole text goes in with each run; plan_range has moved the offsets to match it.
        typed = keyboard.run_segments(text, plan_range(text, run, keymap), keymap.level3_key, should_stop);
        if (!typed) {
            typed = fail("injection failed in bytes " + std::to_string(run.begin) + ".." + std::to_string(run.end) +
                             "; part of them may have been sent, no replay",
                         typed.error());
            break;
        }
        // A requested stop is no error, but it ends the loop like one and still passes through the
        // restore.
        if (!typed->completed) break;
    }

    // When the last run used the original source there is nothing to put back.
    if (current == sources.active) return typed;
    host.pause(kSwitchPause);
    auto restored = select_source(host, sources, active_id);
    if (restored) return typed;
    // If both the typing and the restore failed, the typing error becomes the cause and the
    // restore error goes into the message, so neither is lost.
    if (!typed)
        return fail("also failed to restore original layout: " + restored.error().full_text(), typed.error());
    return fail("text sent or stopped; failed to restore original layout; no replay", restored.error());
}

std::optional<Result<TypeOutcome>> type_with_layout_switch(VirtualKeyboard& keyboard, const Host& host,
                                                           std::string_view text, const StopCheck& should_stop) {
    auto sources = gnome_layout_snapshot(host);
    // The reason is dropped: not being on GNOME and a broken reply both mean typing without
    // switching.
    if (!sources) return std::nullopt;
    return with_layout_switch(keyboard, host, *sources, text, should_stop);
}

}  // namespace xkbtype
