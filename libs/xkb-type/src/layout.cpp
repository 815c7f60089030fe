/*
 * Finds out which keyboard layout is active and builds a table from characters to the key strokes
 * that produce them. detect_layout asks the desktop tools and then the environment for names;
 * these are compiled with xkbcommon, and TableBuilder collects the symbols of the keys. Characters
 * without a key of their own are then filled in from dead keys, as a dead stroke plus a second
 * one. keymap_from_names reads the shift levels directly, while keymap_for_group simulates key
 * presses in one chosen layout group.
 */
#include "xkbtype/layout.hpp"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "text.hpp"

namespace xkbtype {
namespace {

// Applies to each tool separately. detect_layout may run three in a row, so its worst case is
// about six seconds.
constexpr auto kToolLimit = std::chrono::milliseconds(2000);

// A missing runner, a failed run and an unsuccessful exit all give nullopt, so the caller simply
// moves on to its next source.
std::optional<std::string> tool_output(const Host& host, const std::string& program,
                                       std::vector<std::string> args) {
    if (!host.run) return std::nullopt;
    ProgramRun run;
    run.argv.push_back(program);
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.timeout = kToolLimit;
    auto result = host.run(run);
    if (!result || !result->success()) return std::nullopt;
    return std::move(result->out);
}

std::optional<LayoutNames> from_hyprctl(const Host& host) {
    auto out = tool_output(host, host.programs.hyprctl, {"devices", "-j"});
    if (!out) return std::nullopt;
    // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object test
    // below.
    auto doc = nlohmann::json::parse(*out, nullptr, false);
    if (!doc.is_object() || !doc.contains("keyboards") || !doc["keyboards"].is_array()) return std::nullopt;
    const auto& keyboards = doc["keyboards"];
    // contains comes before each [] because the const operator requires the key to exist.
    auto has_layout = [](const nlohmann::json& k) {
        return k.is_object() && k.contains("layout") && k["layout"].is_string() &&
               !k["layout"].get<std::string>().empty();
    };
    auto name_of = [](const nlohmann::json& k) {
        return k.contains("name") && k["name"].is_string() ? k["name"].get<std::string>() : std::string();
    };
    // Prefers the first keyboard whose name contains "translated" or "at-"; if none does, the
    // first one with a non-empty layout is taken. pick points into doc, so the names are copied
    // out before doc goes away.
    const nlohmann::json* pick = nullptr;
    for (const auto& k : keyboards) {
        if (!has_layout(k)) continue;
        auto name = name_of(k);
        if (name.find("translated") != std::string::npos || name.find("at-") != std::string::npos) {
            pick = &k;
            break;
        }
    }
    if (!pick)
        for (const auto& k : keyboards)
            if (has_layout(k)) {
                pick = &k;
                break;
            }
    if (!pick) return std::nullopt;
    LayoutNames names{(*pick)["layout"].get<std::string>(), ""};
    if (pick->contains("variant") && (*pick)["variant"].is_string()) names.variant = (*pick)["variant"];
    return names;
}

// "key: value" lines; a later line replaces an earlier one.
std::optional<LayoutNames> from_key_lines(const std::optional<std::string>& out, std::string_view layout_key,
                                          std::string_view variant_key) {
    if (!out || !valid_utf8(*out)) return std::nullopt;
    LayoutNames names;
    for (auto line : split_lines(*out)) {
        line = trim(line);
        // Splits at the first colon and trims both sides: "   X11 Layout: us" gives the key "X11
        // Layout" and the value "us". Keys must match exactly.
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto key = trim(line.substr(0, colon));
        auto value = trim(line.substr(colon + 1));
        if (key == layout_key) names.layout = std::string(value);
        if (key == variant_key) names.variant = std::string(value);
    }
    // An empty layout value counts as no answer, even if a variant was found.
    if (names.layout.empty()) return std::nullopt;
    return names;
}

struct ContextDeleter {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct KeymapDeleter {
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct StateDeleter {
    void operator()(xkb_state* s) const { xkb_state_unref(s); }
};
using KeymapPtr = std::unique_ptr<xkb_keymap, KeymapDeleter>;

// Returns null if the context or the keymap cannot be made; callers must check. The keymap holds
// its own reference to the context, so ctx may be released on return.
KeymapPtr compile(const char* rules, const std::string& model, const std::string& layout,
                  const std::string& variant, const std::string& options) {
    // The names come from detect_layout; the context must not read the
    // environment a second time.
    std::unique_ptr<xkb_context, ContextDeleter> ctx(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (!ctx) return nullptr;
    xkb_rule_names names{};
    names.rules = rules;
    names.model = model.c_str();
    names.layout = layout.c_str();
    names.variant = variant.c_str();
    names.options = options.empty() ? nullptr : options.c_str();
    return KeymapPtr(xkb_keymap_new_from_names(ctx.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

// Lists the same six keysyms as the constants below. A dead key added to the tables needs its
// value here too, or TableBuilder will not record it.
bool is_dead(xkb_keysym_t sym) {
    switch (sym) {
        case 0xfe50: case 0xfe51: case 0xfe52: case 0xfe53: case 0xfe57: case 0xfe5b: return true;
        default: return false;
    }
}

// How to build a character from a dead key followed by a base character.
struct DeadUse {
    char32_t character;
    char32_t base;  // 0: Space
    xkb_keysym_t dead;
};

constexpr xkb_keysym_t kTilde = 0xfe53, kAcute = 0xfe51, kCirc = 0xfe52, kGrave = 0xfe50, kDiaer = 0xfe57,
                       kCedilla = 0xfe5b;

// Accents typed on their own: the dead key, then Space.
constexpr DeadUse kSpacing[] = {
    {U'\'', 0, kAcute}, {U'"', 0, kDiaer}, {U'~', 0, kTilde}, {U'`', 0, kGrave}, {U'^', 0, kCirc},
};

// Each base here is a plain letter and never another entry's result, so the order of the rows does
// not matter.
constexpr DeadUse kComposed[] = {
    {U'ã', U'a', kTilde}, {U'õ', U'o', kTilde}, {U'ñ', U'n', kTilde}, {U'Ã', U'A', kTilde},
    {U'Õ', U'O', kTilde}, {U'Ñ', U'N', kTilde}, {U'á', U'a', kAcute}, {U'é', U'e', kAcute},
    {U'í', U'i', kAcute}, {U'ó', U'o', kAcute}, {U'ú', U'u', kAcute}, {U'ý', U'y', kAcute},
    {U'Á', U'A', kAcute}, {U'É', U'E', kAcute}, {U'Í', U'I', kAcute}, {U'Ó', U'O', kAcute},
    {U'Ú', U'U', kAcute}, {U'â', U'a', kCirc},  {U'ê', U'e', kCirc},  {U'î', U'i', kCirc},
    {U'ô', U'o', kCirc},  {U'û', U'u', kCirc},  {U'Â', U'A', kCirc},  {U'Ê', U'E', kCirc},
    {U'Ô', U'O', kCirc},  {U'à', U'a', kGrave}, {U'è', U'e', kGrave}, {U'ì', U'i', kGrave},
    {U'ò', U'o', kGrave}, {U'ù', U'u', kGrave}, {U'À', U'A', kGrave}, {U'ä', U'a', kDiaer},
    {U'ë', U'e', kDiaer}, {U'ï', U'i', kDiaer}, {U'ö', U'o', kDiaer}, {U'ü', U'u', kDiaer},
    {U'ç', U'c', kCedilla}, {U'Ç', U'C', kCedilla},
};

constexpr std::uint16_t kEnter = 28, kSpace = 57;

// Fills the character table; the first occurrence of a keysym wins.
class TableBuilder {
public:
    // Dead keys are kept apart because they give no character by themselves. try_emplace keeps the
    // earlier stroke, so the order in which callers walk keys and levels decides which one is
    // used.
    void add(xkb_keysym_t sym, const KeyStroke& stroke) {
        if (is_dead(sym)) {
            dead_.try_emplace(sym, stroke);
            return;
        }
        std::uint32_t cp = xkb_keysym_to_utf32(sym);
        // Drops keysyms without a character and values that are not valid code points, surrogates
        // included.
        if (cp == 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return;
        out_.chars.try_emplace(static_cast<char32_t>(cp), KeySequence{stroke, std::nullopt});
    }

    // Call once, after the last add: it needs the complete character and dead key maps, and it
    // moves the table out.
    LayoutKeymap finish(xkb_keymap* keymap, std::uint16_t level3_key) {
        // Assigned rather than emplaced, so Enter replaces any key the layout itself gives for a
        // line feed.
        out_.chars[U'\n'] = KeySequence{KeyStroke{kEnter, false, false}, std::nullopt};
        for (const auto& s : kSpacing) {
            auto dead = dead_.find(s.dead);
            // A direct key beats a dead key sequence, and a layout without the dead key leaves the
            // character out.
            if (out_.chars.contains(s.character) || dead == dead_.end()) continue;
            out_.chars[s.character] = KeySequence{dead->second, KeyStroke{kSpace, false, false}};
        }
        for (const auto& c : kComposed) {
            auto dead = dead_.find(c.dead);
            auto base = out_.chars.find(c.base);
            // A KeySequence holds two strokes at most, so the base must need only one. With dead
            // tilde and a on the layout but no ã, ã becomes the tilde stroke followed by the
            // stroke for a.
            if (out_.chars.contains(c.character) || dead == dead_.end() || base == out_.chars.end() ||
                base->second.second)
                continue;
            out_.chars[c.character] = KeySequence{dead->second, base->second.first};
        }
        for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap); kc <= xkb_keymap_max_keycode(keymap); ++kc) {
            if (kc < 8) continue;
            // Levels the key does not have stay 0. Where a level has several keysyms, only the
            // first is kept.
            std::array<std::uint32_t, 4> syms{};
            for (xkb_level_index_t level = 0; level < 4; ++level) {
                const xkb_keysym_t* list = nullptr;
                if (xkb_keymap_key_get_syms_by_level(keymap, kc, 0, level, &list) > 0) syms[level] = list[0];
            }
            out_.key_syms[evdev_code(kc)] = syms;
        }
        out_.level3_key = level3_key;
        return std::move(out_);
    }

    // Undoes the offset of 8 between XKB and evdev, so 38 becomes 30. Keycodes below 8 give 0
    // rather than wrapping, and large ones are capped to fit 16 bits.
    static std::uint16_t evdev_code(xkb_keycode_t kc) {
        return kc < 8 ? 0 : static_cast<std::uint16_t>(std::min<xkb_keycode_t>(kc - 8, 65535));
    }

private:
    LayoutKeymap out_;
    std::map<xkb_keysym_t, KeyStroke> dead_;
};

// The first keycode whose level 1 in the first layout gives ISO_Level3_Shift.
std::optional<xkb_keycode_t> level3_keycode(xkb_keymap* keymap) {
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap); kc <= xkb_keymap_max_keycode(keymap); ++kc) {
        const xkb_keysym_t* list = nullptr;
        int n = xkb_keymap_key_get_syms_by_level(keymap, kc, 0, 0, &list);
        // A level may carry several keysyms, so each of them is compared.
        for (int i = 0; i < n; ++i)
            if (list[i] == keysym::iso_level3_shift) return kc;
    }
    return std::nullopt;
}

}  // namespace

// The first source to give a layout wins: hyprctl, setxkbmap, localectl, then the XKB_DEFAULT
// variables. If none answers, default LayoutNames are returned, so this never reports an error.
LayoutNames detect_layout(const Host& host) {
    if (auto names = from_hyprctl(host)) return *names;
    // setxkbmap describes the X server, so it is asked only in a session with DISPLAY and without
    // WAYLAND_DISPLAY.
    if (host.has_var("DISPLAY") && !host.has_var("WAYLAND_DISPLAY"))
        if (auto names = from_key_lines(tool_output(host, host.programs.setxkbmap, {"-query"}), "layout", "variant"))
            return *names;
    if (auto names = from_key_lines(tool_output(host, host.programs.localectl, {"status"}), "X11 Layout",
                                    "X11 Variant"))
        return *names;
    if (auto layout = host.var("XKB_DEFAULT_LAYOUT"); layout && !layout->empty())
        return LayoutNames{*layout, host.var("XKB_DEFAULT_VARIANT").value_or("")};
    return {};
}

// Walks keys in rising keycode order, then groups, then levels. As the first occurrence wins, a
// character found on two keys gets the lower keycode, even if that key needs Shift.
Result<LayoutKeymap> keymap_from_names(const LayoutNames& names) {
    auto keymap = compile("", "", names.layout, names.variant, "");
    if (!keymap)
        return fail("failed to create XKB keymap for layout '" + names.layout + "' variant '" + names.variant + "'");
    TableBuilder table;
    xkb_keymap* km = keymap.get();
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(km); kc <= xkb_keymap_max_keycode(km); ++kc) {
        for (xkb_layout_index_t group = 0; group < xkb_keymap_num_layouts_for_key(km, kc); ++group) {
            // Only four levels can be reached with Shift and the level 3 key; higher ones are left
            // out.
            auto levels = std::min<xkb_level_index_t>(xkb_keymap_num_levels_for_key(km, kc, group), 4);
            for (xkb_level_index_t level = 0; level < levels; ++level) {
                const xkb_keysym_t* list = nullptr;
                int n = xkb_keymap_key_get_syms_by_level(km, kc, group, level, &list);
                // The level number is read as two bits, Shift and level 3: level 0 is the plain
                // key, 1 needs Shift, 2 the level 3 key and 3 both.
                KeyStroke stroke{TableBuilder::evdev_code(kc), (level & 1) != 0, (level & 2) != 0};
                for (int i = 0; i < n; ++i) table.add(list[i], stroke);
            }
        }
    }
    auto l3 = level3_keycode(km);
    // Without a level 3 key, evdev 100 is used, the same key as the XKB keycode 108 that
    // keymap_for_group falls back to.
    return table.finish(km, l3 ? TableBuilder::evdev_code(*l3) : 100);
}

// Builds the table for one layout group by asking an xkb_state what each key gives with Shift and
// level 3 held, so the result follows the keymap's own modifier rules instead of assumed level
// numbers.
Result<LayoutKeymap> keymap_for_group(const std::string& model, const std::string& layout,
                                      const std::string& variant, const std::string& options,
                                      std::uint32_t group) {
    auto keymap = compile("evdev", model, layout, variant, options);
    if (!keymap) return fail("cannot compile compositor keymap");
    xkb_keymap* km = keymap.get();
    // xkbcommon would wrap a group that is too large into range, and the table would describe
    // another layout.
    if (group >= xkb_keymap_num_layouts(km)) return fail("invalid compositor layout group");
    xkb_keycode_t l3 = level3_keycode(km).value_or(108);
    // An XKB keycode, so evdev 42 once the 8 is taken off.
    constexpr xkb_keycode_t kShiftL = 50;
    TableBuilder table;
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(km); kc <= xkb_keymap_max_keycode(km); ++kc) {
        // Leaves evdev codes 1 to 247, the same range the uinput keyboard registers.
        if (kc < 9 || kc > 255) continue;
        for (int combo = 0; combo < 4; ++combo) {
            bool shift = (combo & 1) != 0, level3 = (combo & 2) != 0;
            // A fresh state for each combination, so that no modifier from the previous one stays
            // pressed.
            std::unique_ptr<xkb_state, StateDeleter> state(xkb_state_new(km));
            if (!state) continue;
            // Locks the group with no modifiers set. This must precede the key presses, because
            // the mask update replaces the modifiers and would undo them.
            xkb_state_update_mask(state.get(), 0, 0, 0, 0, 0, group);
            if (shift) xkb_state_update_key(state.get(), kShiftL, XKB_KEY_DOWN);
            if (level3) xkb_state_update_key(state.get(), l3, XKB_KEY_DOWN);
            const xkb_keysym_t* list = nullptr;
            // Keys that give no keysym or several at once are skipped, since such a press does not
            // stand for a single character.
            if (xkb_state_key_get_syms(state.get(), kc, &list) == 1)
                table.add(list[0], KeyStroke{TableBuilder::evdev_code(kc), shift, level3});
        }
    }
    return table.finish(km, TableBuilder::evdev_code(l3));
}

// Different keysyms agree if they give the same character, as keypad 1 and the digit 1 do. The
// test against 0 keeps two unlike keys without a character, such as Shift and Control, from
// matching.
bool keysyms_agree(std::uint32_t a, std::uint32_t b) {
    if (a == b) return true;
    std::uint32_t ca = xkb_keysym_to_utf32(a);
    return ca != 0 && ca == xkb_keysym_to_utf32(b);
}

}  // namespace xkbtype
