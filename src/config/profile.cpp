/*
 * Loads config.toml with a named profile laid over it. The profile is parsed, stripped of the keys
 * that only config.toml may set, merged into a copy of the base table, decoded and validated. A
 * fault in the profile does not fail the load: profile_fallback returns the base config with the
 * reason in `profile_error`. An error comes back only when config.toml itself cannot be read or
 * loaded. Along the way the names of stripped, set and unknown keys are gathered for the caller
 * and for the warnings.
 */
#include "config/profile.hpp"

#include <algorithm>
#include <utility>

#include <tomldoc/format.hpp>

#include "config/profile_names.hpp"
#include "config/round_trip.hpp"
#include "config/validate.hpp"

namespace parlox::config {
namespace {

std::string dotted(const std::vector<std::string>& path) {
    std::string out;
    for (const std::string& key : path) {
        if (!out.empty()) out += '.';
        out += key;
    }
    return out;
}

// Records the full name of each value that is not a table. Under `llm`, `{a = {b = 1, c = 2}}`
// gives "llm.a.b" and "llm.a.c". An array counts as one value, and an empty table records nothing.
void add_leaves(const tomldoc::Value& value, std::vector<std::string>& path, std::set<std::string>& set_keys) {
    const tomldoc::Table* table = value.as_table();
    if (!table) {
        set_keys.insert(dotted(path));
        return;
    }
    for (const auto& [key, inner] : *table) {
        path.push_back(key);
        add_leaves(inner, path, set_keys);
        path.pop_back();
    }
}

void merge_into(tomldoc::Table& base, const tomldoc::Table& profile, std::vector<std::string>& path,
                std::set<std::string>& set_keys) {
    for (const auto& [key, value] : profile) {
        path.push_back(key);
        auto existing = base.find(key);
        tomldoc::Table* base_inner = existing == base.end() ? nullptr : existing->second.as_table();
        const tomldoc::Table* profile_inner = value.as_table();
        // Only two tables are merged key by key; in every other case, arrays included, the
        // profile's value replaces the base's whole. With base `{model = "a", url = "u"}` and
        // profile `{model = "b"}`, `url` stays and only `model` is recorded as set.
        if (base_inner && profile_inner) {
            merge_into(*base_inner, *profile_inner, path, set_keys);
        } else {
            add_leaves(value, path, set_keys);
            base.insert_or_assign(key, value);
        }
        path.pop_back();
    }
}

void strip_into(tomldoc::Table& table, std::vector<std::string>& path, std::vector<std::string>& stripped) {
    // The loop has no step of its own because erase already returns the next entry; advancing as
    // well would skip one.
    for (auto it = table.begin(); it != table.end();) {
        path.push_back(it->first);
        bool remove = false;
        // Asked before looking inside, so a base-only table is removed whole and reported under
        // one name, not once per inner key.
        if (is_base_only_path(path)) {
            remove = true;
        } else if (tomldoc::Table* inner = it->second.as_table()) {
            strip_into(*inner, path, stripped);
        } else if (is_base_only_prefix(path)) {
            remove = true;  // a value where a table leading to a base-only key belongs
        }
        if (remove) {
            // `path` holds its own copy of the key, so it stays usable after the entry is erased.
            stripped.push_back(dotted(path));
            it = table.erase(it);
        } else {
            ++it;
        }
        path.pop_back();
    }
}

// Works on a copy, so the parsed profile stays whole and can be stripped again later.
tomldoc::Table stripped_copy(const tomldoc::Table& profile, std::vector<std::string>& stripped) {
    tomldoc::Table copy = profile;
    strip_base_only_keys(copy, {}, stripped);
    return copy;
}

// Whether an unknown key of the merged table came from the profile: every
// name found in it, or a non-table met on the way.
bool belongs_to_profile(const tomldoc::Table& profile, const KeyPath& path) {
    const tomldoc::Table* table = &profile;
    for (const KeySegment& segment : path) {
        const auto* key = std::get_if<std::string>(&segment);
        if (!key) return true;  // a position comes only after an array, which is no table
        auto it = table->find(*key);
        if (it == table->end()) return false;
        table = it->second.as_table();
        // The merge takes a non-table from the profile as a whole, so whatever lies below it is
        // the profile's too. For `agents`, 0, `foo` the walk ends here at the array `agents`.
        if (!table) return true;
    }
    return true;
}

// std::unique drops only neighbouring repeats, so the sort has to come first.
void sort_unique(std::vector<std::string>& texts) {
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

std::vector<std::string> stripped_warnings(std::string_view name, const std::vector<std::string>& stripped) {
    std::vector<std::string> out;
    out.reserve(stripped.size());
    for (const std::string& key : stripped) out.push_back(stripped_key_warning(name, key));
    return out;
}

}  // namespace

// `path` is where `table` sits in the whole configuration; the rules and the reported names use
// full paths, so a sub-table needs its prefix. The copy serves as the walk's stack.
void strip_base_only_keys(tomldoc::Table& table, const std::vector<std::string>& path,
                          std::vector<std::string>& stripped) {
    std::vector<std::string> walk = path;
    strip_into(table, walk, stripped);
}

void merge_profile_table(tomldoc::Table& base, const tomldoc::Table& profile, const std::vector<std::string>& path,
                         std::set<std::string>& set_keys) {
    std::vector<std::string> walk = path;
    merge_into(base, profile, walk, set_keys);
}

ProfileMerge merge_with_profile(const tomldoc::Table& base, const tomldoc::Table& profile) {
    ProfileMerge out;
    // Stripping comes before the merge so that a base-only key reaches neither `merged` nor
    // `set_keys`.
    const tomldoc::Table stripped = stripped_copy(profile, out.stripped);
    out.merged = base;
    merge_profile_table(out.merged, stripped, {}, out.set_keys);
    return out;
}

std::string stripped_key_warning(std::string_view name, std::string_view key) {
    const std::string head = profile_file_label(name) + ": " + std::string(key) + " is ignored";
    // A key is stripped for one of two reasons: it is base-only itself, or it is a plain value
    // where a table leading to such a key belongs. The second needs the longer text.
    if (is_base_only_key(key)) return head + " (" + kBaseOnlyExplanation + ")";
    return head + ": a section has to be a table (" + kBaseOnlyExplanation + ")";
}

// The result runs on config.toml alone. `merge` is null when the profile was missing or did not
// parse; otherwise its stripped and set keys are still reported, although none of its values are
// in effect.
ProfileLoad profile_fallback(const BaseLoad& base, std::string_view config_text, std::string_view name,
                             const ProfileMerge* merge, std::string reason) {
    ProfileLoad out;
    out.config = base.config;
    if (merge) {
        out.stripped = merge->stripped;
        out.set_keys = merge->set_keys;
    }
    out.warnings = stripped_warnings(name, out.stripped);
    out.base_unknown = unknown_config_keys(config_text);
    out.profile_error = std::move(reason);
    out.effective = base.table;
    return out;
}

std::expected<ProfileLoad, std::string> load_profile_config(std::string_view config_text, std::string_view name,
                                                            const std::optional<std::string>& profile_text,
                                                            bool lenient_keys, const EnvLookup& env) {
    auto base = load_base_table(config_text);
    if (!base) return std::unexpected(std::move(base.error()));
    const std::string label = profile_file_label(name);

    // The checks run from cheapest to latest: existence, syntax, decoding over the base,
    // validation. Each failing one names its own reason in the fallback.
    if (!profile_text) return profile_fallback(*base, config_text, name, nullptr, label + " does not exist");
    auto profile = canonical_section_name(*profile_text);
    if (!profile) {
        return profile_fallback(
            *base, config_text, name, nullptr,
            label + " " + toml_error_location("is not valid TOML", *profile_text, profile.error().offset));
    }

    ProfileMerge merge = merge_with_profile(base->table, *profile);
    std::vector<IgnoredValues> ignored;
    auto merged = decode_config_table(merge.merged, &ignored);
    if (!merged) {
        // config.toml read alone through the same reader: a value the
        // profile does not touch is never the profile's fault.
        if (auto alone = decode_config_table(base->table); !alone) {
            return profile_fallback(*base, config_text, name, &merge, "config.toml does not load: " + alone.error());
        }
        return profile_fallback(*base, config_text, name, &merge,
                                label + " does not load over config.toml: " + merged.error());
    }

    // A fault that config.toml has on its own is not the profile's: it is
    // reported by the start-up's validation, and the profile still applies.
    if (auto checked = validate_config(*merged, lenient_keys, env); !checked) {
        const std::string merged_error = checked.error().full_text();
        auto base_checked = validate_config(base->config, lenient_keys, env);
        // The profile is blamed when the base is valid alone or fails with a different text. With
        // the same text on both sides the fault is config.toml's, and loading goes on with the
        // profile applied.
        if (base_checked || base_checked.error().full_text() != merged_error) {
            return profile_fallback(*base, config_text, name, &merge,
                                    "the config with " + label + " is not valid: " + merged_error);
        }
    }

    ProfileLoad out;
    // Filled by the second stripping and then dropped; `merge.stripped` already holds these names.
    std::vector<std::string> stripped_again;
    const tomldoc::Table stripped_profile = stripped_copy(*profile, stripped_again);
    // A rendering that does not read back (a table with no TOML form) has no
    // round trip to search, and so no unknown keys.
    for (const KeyPath& path : unknown_key_paths(tomldoc::render_table(merge.merged))) {
        // The merged table is searched once and each unknown key goes to the side that wrote it,
        // judged by the stripped profile so that removed keys do not count.
        auto& owner = belongs_to_profile(stripped_profile, path) ? out.profile_unknown : out.base_unknown;
        owner.push_back(key_path_text(path));
    }
    // Has to precede the warning below, which expects sorted names without repeats.
    sort_unique(out.base_unknown);
    sort_unique(out.profile_unknown);

    out.warnings = stripped_warnings(name, merge.stripped);
    if (auto warning = warn_unknown_config_keys(label, out.profile_unknown)) out.warnings.push_back(std::move(*warning));
    // config.toml's own are the start-up's to name, from its own reading.
    for (const IgnoredValues& values : ignored) {
        if (belongs_to_profile(stripped_profile, values.path)) out.warnings.push_back(ignored_values_warning(label, values));
    }
    // The moves come last because the warnings and the ownership checks above still read `merge`
    // and the decoded config.
    out.config = std::move(*merged);
    out.stripped = std::move(merge.stripped);
    out.effective = std::move(merge.merged);
    out.set_keys = std::move(merge.set_keys);
    return out;
}

std::expected<ProfileLoad, std::string> load_config_for_profile(const ProfilePaths& paths, std::string_view name,
                                                                bool lenient_keys, const EnvLookup& env) {
    auto config_text = read_config_text(paths.config);
    if (!config_text) return std::unexpected(std::move(config_text.error()));

    auto file = profile_file_path(paths.profiles, name);
    if (!file) {
        // Passing no text produces the fallback on the base; its "does not exist" reason is then
        // replaced by the real one. If config.toml fails to load, that error is returned
        // unchanged.
        auto load = load_profile_config(*config_text, name, std::nullopt, lenient_keys, env);
        if (load) load->profile_error = std::move(file.error());
        return load;
    }
    auto profile_text = read_text_file(*file);
    // A missing file is a successful read without text, so it goes through here and keeps the
    // "does not exist" reason.
    if (profile_text) return load_profile_config(*config_text, name, *profile_text, lenient_keys, env);
    auto load = load_profile_config(*config_text, name, std::nullopt, lenient_keys, env);
    if (load) load->profile_error = profile_file_label(name) + " cannot be read: " + profile_text.error();
    return load;
}

std::expected<ProfileLoad, std::string> load_config_with_active_profile(const ProfilePaths& paths,
                                                                        std::string_view name, const EnvLookup& env) {
    return load_config_for_profile(paths, name, /*lenient_keys=*/false, env);
}

ActiveProfileLoader active_profile_loader(EnvLookup env) {
    // The loader owns its `env`, so it can be called after the caller's has gone. It passes on
    // four fields; the stripped and unknown profile keys reach the start-up only as warnings.
    return [env = std::move(env)](const ProfilePaths& paths,
                                  const std::string& name) -> std::expected<ProfileStartupLoad, std::string> {
        auto load = load_config_with_active_profile(paths, name, env);
        if (!load) return std::unexpected(std::move(load.error()));
        return ProfileStartupLoad{std::move(load->config), std::move(load->base_unknown), std::move(load->warnings),
                                  std::move(load->profile_error)};
    };
}

}  // namespace parlox::config
