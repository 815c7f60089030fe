// The settings schema: the whole table against its golden dump, the lookups,
// the entries' hotkeys on the Hotkeys page, and the value checks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "build_paths.hpp"
#include "cli/tui/schema.hpp"
#include "config/whisper_languages.hpp"

namespace parlox::cli::tui {
namespace {

// The quotes make an empty text or outer spaces visible in the dump. Nothing is escaped, so a
// quote inside the text appears as it is.
std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Two pairs come out as `a` "first"; `b` "second". Testing out for emptiness is enough to place
// the separator, since each pair adds at least its backticks and quotes, even when both of its
// texts are empty.
std::string pairs(std::span<const ChoicePair> list) {
    std::string out;
    for (const ChoicePair& p : list) {
        if (!out.empty()) out += "; ";
        out += "`" + std::string(p.value) + "` " + quoted(p.description);
    }
    return out;
}

// The switch has no default case, so a compiler with switch warnings can point at an enumerator
// added later. The "?" after it catches a value that no case names.
std::string_view source_name(OptionSource s) {
    switch (s) {
        case OptionSource::Languages: return "languages";
        case OptionSource::TtsModels: return "TTS models";
        case OptionSource::TtsVoices: return "TTS voices";
        case OptionSource::SidecarModels: return "sidecar models";
        case OptionSource::LlmModels: return "LLM models";
        case OptionSource::InputDevices: return "input devices";
        case OptionSource::SystemSources: return "system audio sources";
        case OptionSource::ModelFiles: return "model files";
        case OptionSource::Own: return "own";
        case OptionSource::None: return "none";
    }
    return "?";
}

// The words carry their own leading comma, so the caller can append them straight after the kind,
// and Check::None adds nothing at all.
std::string check_words(Check c) {
    switch (c) {
        case Check::Language: return ", language check";
        case Check::LanguageStrict: return ", strict language check";
        case Check::Url: return ", URL check";
        case Check::None: return "";
    }
    return "?";
}

// A missing text and an empty one stay apart: nullopt adds nothing, while an empty string adds `,
// unset ""`.
std::string unset_words(const std::optional<std::string_view>& unset) {
    return unset ? ", unset " + quoted(*unset) : "";
}

// The kind written out in words, with every payload field that the words
// can show; the rest is checked apart below.
std::string describe(const RowKind& kind) {
    using namespace row_kind;
    // Kinds without a payload to print need just the type test; the others fetch a pointer to
    // their payload. A variant holds one alternative at a time, so the order of these tests does
    // not matter. A new alternative falls through to "?" until it gets a branch here.
    if (std::holds_alternative<Toggle>(kind)) return "toggle";
    if (auto* k = std::get_if<OptionalToggle>(&kind)) return "toggle or unset (" + quoted(k->unset) + ")";
    if (auto* k = std::get_if<Choice>(&kind)) return "choice: " + pairs(k->choices);
    if (auto* k = std::get_if<OptionalChoice>(&kind)) {
        return "choice or unset (" + quoted(k->unset) + "): " + pairs(k->choices);
    }
    if (auto* k = std::get_if<Number>(&kind)) {
        // The unit brings its own space, so a row without one leaves no gap. With range 0 to 10,
        // unit "s" and steps 1 and 5, this gives "whole number 0..10 s, step 1, big step 5".
        std::string out = fmt::format("whole number {}..{}{}, step {}, big step {}", k->min, k->max,
                                      k->unit.empty() ? "" : " " + std::string(k->unit), k->step, k->big_step);
        for (std::size_t i = 0; i < k->words.size(); ++i) {
            out += (i == 0 ? "; shown as: " : ", ") + fmt::format("{} {}", k->words[i].value, quoted(k->words[i].text));
        }
        return out;
    }
    if (auto* k = std::get_if<Fraction>(&kind)) {
        // The payload's flag is left out here, so a change to it does not alter the dump;
        // WhatTheDumpDoesNotShow pins it instead.
        return fmt::format("fraction {}..{}, step {}, big step {}", k->min, k->max, k->step, k->big_step);
    }
    if (auto* k = std::get_if<Text>(&kind)) return "text" + check_words(k->check) + unset_words(k->unset);
    if (auto* k = std::get_if<Value>(&kind)) {
        std::string out = "value" + unset_words(k->unset) + check_words(k->check);
        // With source Own neither the list nor offers_auto is printed, so a change to offers_auto
        // on such a row would not show. OptionSource::None is still written out, as "list: none".
        if (k->source != OptionSource::Own) {
            out += ", list: " + std::string(source_name(k->source)) + (k->offers_auto ? " (with `auto`)" : "");
        }
        if (!k->suggestions.empty()) out += ", suggestions: " + pairs(k->suggestions);
        return out;
    }
    if (auto* k = std::get_if<Path>(&kind)) {
        // The path's source is not printed; the test after the golden one checks it row by row.
        return std::string("path, a ") + (k->folder ? "folder" : "file") + unset_words(k->unset);
    }
    if (std::holds_alternative<Colour>(kind)) return "colour";
    if (auto* k = std::get_if<Hotkey>(&kind)) return "hotkey" + unset_words(k->unset);
    if (std::holds_alternative<ApiKey>(kind)) return "API key";
    if (auto* k = std::get_if<WordList>(&kind)) {
        std::string out = "word list, empty " + quoted(k->empty);
        if (k->items != OptionSource::None) out += ", items: " + std::string(source_name(k->items));
        // An item check other than LanguageStrict adds no words, so the dump does not tell it
        // apart from none.
        if (k->item_check == Check::LanguageStrict) out += ", each item: strict language check";
        return out;
    }
    return "?";
}

// Keys "name" and "dir" give "[name, dir]"; no keys give "[]".
std::string list_words(std::span<const std::string_view> keys) {
    std::string out = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + std::string(keys[i]);
    return out + "]";
}

// Builds one header line per page, followed by that page's content in table order. The text is
// compared with the golden file character by character, so any change to the wording or spacing
// here or in the helpers above needs the same change there.
std::string dump_schema() {
    std::ostringstream out;
    const auto rows = [&](std::span<const SettingRow> list) {
        for (const SettingRow& r : list) {
            // The tag is written as a number, so a changed numbering shows up as a difference even
            // where the names stay the same.
            out << r.key << " | " << quoted(r.label) << " | " << describe(r.kind) << " | " << int(r.tag) << " | "
                << quoted(r.help) << "\n";
        }
    };
    const auto pages = settings_pages();
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const SettingsPage& p = pages[i];
        // The index is part of the header, so moving a page changes the lines of the pages it
        // shifts as well.
        out << "== " << i << " " << quoted(p.title) << " kind " << int(p.kind) << " tag " << int(p.tag);
        if (p.kind == PageKind::Rows) out << " rows " << p.rows.size();
        if (p.entry_hotkeys) out << " + entry hotkeys";
        out << "\n";
        if (p.kind == PageKind::Replacements) {
            const ReplacementsPage& r = replacements_page();
            out << r.section << " columns " << quoted(r.phrase_column) << " " << quoted(r.replacement_column)
                << " help " << quoted(r.help) << "\n";
        } else if (p.kind == PageKind::Entries) {
            // An Entries page must have its entries pointer set, as it is dereferenced without a
            // test. Its rows come from that list and not from p.rows.
            const EntryList& e = *p.entries;
            out << "entries " << e.section << " noun " << quoted(e.noun) << " rows " << e.rows.size() << " new "
                << list_words(e.new_entry_keys) << " second " << list_words(e.second_keys) << "\n";
            rows(e.rows);
        } else {
            rows(p.rows);
        }
    }
    return out.str();
}

std::string read_golden() {
    // The macro must expand to a string literal, because it is joined with the file name at
    // compile time. If the file cannot be opened, nothing is copied and the result is an empty
    // string.
    std::ifstream in(PARLOX_TUI_TEST_DATA "/settings_schema.txt");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SettingsSchema, TheWholeTableAsItsGoldenDump) {
    const std::string golden = read_golden();
    // Stops here when the golden file is missing or empty, before the comparison reports every
    // line as different.
    ASSERT_FALSE(golden.empty());
    const std::string dump = dump_schema();
    const auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };
    const auto got = lines(dump);
    const auto want = lines(golden);
    // Runs to the longer of the two, with "(end)" standing in for the side that ran out. ASSERT
    // stops at the first difference, so one inserted row does not produce a failure for each line
    // after it.
    for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        ASSERT_EQ(i < got.size() ? got[i] : "(end)", i < want.size() ? want[i] : "(end)") << "line " << i + 1;
    }
    // Catches what splitting into lines hides: "a\nb" and "a\nb\n" both split into two lines, yet
    // differ in the final newline.
    EXPECT_EQ(dump, golden);
}

TEST(SettingsSchema, WhatTheDumpDoesNotShow) {
    // Only the model file path offers a list; folders are typed.
    for (const SettingsPage& page : settings_pages()) {
        for (const SettingRow& row : page.rows) {
            if (const auto* path = std::get_if<row_kind::Path>(&row.kind)) {
                EXPECT_EQ(path->source, row.key == "local-whisper.model_path" ? OptionSource::ModelFiles
                                                                               : OptionSource::None)
                    << row.key;
            }
            if (const auto* fraction = std::get_if<row_kind::Fraction>(&row.kind)) {
                // Ties the flag to a single key, so a second fraction row on these pages fails
                // here until its own flag is considered.
                EXPECT_EQ(row.key, "general.audio_feedback_volume");
                EXPECT_EQ(fraction->flag, 1);
            }
        }
    }
    // This row belongs to an entry list, so it is looked up by section and key. std::get throws if
    // the row is no longer a path.
    EXPECT_EQ(std::get<row_kind::Path>(entry_row("agents", "dir").kind).source, OptionSource::None);
    // Tags are the variant's indices.
    EXPECT_EQ(setting_row("general.notify").kind.index(), 0u);
    // An alternative inserted ahead of this one shifts its index and fails here, while one added
    // at the end does not.
    EXPECT_EQ(setting_row("openai.languages").kind.index(), 12u);
}

TEST(SettingsSchema, Lookups) {
    // A miss gives a null pointer. Keys of entry rows are not found this way, and the match is
    // case-sensitive.
    EXPECT_EQ(setting_hint("agents.name"), nullptr);
    EXPECT_EQ(setting_hint("General.language"), nullptr);
    EXPECT_EQ(setting_hint("general.language")->label, "language");
    EXPECT_EQ(entry_row("agents", "name").help, "Used by parlox agent <name>: a-z, 0-9, _ and -.");
    EXPECT_EQ(entry_row("llm_commands", "name").help, "Used by parlox llm-command <name>.");
    // Comparing addresses shows that both lookups lead to the same row in the table, not to equal
    // copies.
    EXPECT_EQ(&setting_row("overlay.width"), setting_hint("overlay.width"));

    // Returns the message of a std::logic_error, or "no fault" when the call returns normally. An
    // exception of another type escapes and fails the test.
    const auto fault = [](auto&& call) {
        try {
            call();
        } catch (const std::logic_error& e) {
            return std::string(e.what());
        }
        return std::string("no fault");
    };
    EXPECT_EQ(fault([] { setting_row("agents.name"); }), "no row agents.name");
    EXPECT_EQ(fault([] { entry_row("agents", "instruction"); }), "no agents row instruction");
    // "general.language" exists as a setting, but entry_row searches entry lists, so this section
    // and key are refused.
    EXPECT_EQ(fault([] { entry_row("general", "language"); }), "no general row language");

    EXPECT_EQ(unset_text(setting_row("tts.model")), "backend default");
    // "none" is a text to show for an unset value. A row that has no such text gives nullopt, as
    // in the last two checks.
    EXPECT_EQ(unset_text(setting_row("openai.languages")), "none");
    EXPECT_EQ(unset_text(setting_row("agent_overlay.enabled")), "follows overlay");
    EXPECT_EQ(unset_text(setting_row("general.notify")), std::nullopt);
    EXPECT_EQ(unset_text(setting_row("general.language")), std::nullopt);
}

TEST(SettingsSchema, TheEntriesHotkeysOnTheHotkeysPage) {
    tomldoc::Table agent;
    agent["name"] = "helper";
    tomldoc::Table command;
    command["name"] = "fix";
    tomldoc::Table document;
    // Both agents have the same name on purpose: their rows can be told apart by position alone,
    // as in "agents.0.hotkey" and "agents.1.hotkey".
    document["agents"] = tomldoc::Array{agent, agent};
    document["llm_commands"] = tomldoc::Array{command};

    const auto keys = [&](std::string_view filter) {
        std::vector<std::string> out;
        for (const EntryHotkeyRow& r : entry_hotkey_rows(document, filter)) out.push_back(r.key);
        return out;
    };
    // The order is part of the contract: agents before commands, entries in document order, and
    // each entry's hotkey before its second one.
    const std::vector<std::string> all = {"agents.0.hotkey",       "agents.0.new_session_hotkey",
                                          "agents.1.hotkey",       "agents.1.new_session_hotkey",
                                          "llm_commands.0.hotkey", "llm_commands.0.set_hotkey"};
    EXPECT_EQ(keys(""), all);
    // No key contains "hotkeys" in the plural, so the filter must look at more than the key. The
    // next check shows that case is ignored.
    EXPECT_EQ(keys("hotkeys"), all);
    EXPECT_EQ(keys("HOT"), all);
    EXPECT_EQ(keys("new session"), (std::vector<std::string>{"agents.0.new_session_hotkey",
                                                             "agents.1.new_session_hotkey"}));
    // The two words need not stand side by side, but both must match: "llm" alone would also fit
    // llm_commands.0.hotkey.
    EXPECT_EQ(keys("llm set"), (std::vector<std::string>{"llm_commands.0.set_hotkey"}));
    // Positions count from zero, so "1" picks the second agent and leaves out the sole command,
    // which is at 0.
    EXPECT_EQ(keys("1"), (std::vector<std::string>{"agents.1.hotkey", "agents.1.new_session_hotkey"}));
    EXPECT_TRUE(keys("overlay").empty());

    const auto rows = entry_hotkey_rows(document);
    // Without a filter all six rows come back, and each points at the schema's own row, so the
    // addresses are equal.
    EXPECT_EQ(rows[1].row, &entry_row("agents", "new_session_hotkey"));
    EXPECT_EQ(rows[5].row, &entry_row("llm_commands", "set_hotkey"));

    // The page's own six rows stand before them.
    const SettingsPage& hotkeys = settings_pages()[6];
    // Guards the fixed index above: if the pages are reordered, the test stops here before it
    // compares another page's keys.
    ASSERT_TRUE(hotkeys.entry_hotkeys);
    std::vector<std::string_view> own;
    for (const SettingRow& r : hotkeys.rows) own.push_back(r.key);
    EXPECT_EQ(own, (std::vector<std::string_view>{"hotkeys.toggle", "hotkeys.cancel", "hotkeys.command",
                                                  "hotkeys.speak", "hotkeys.recording", "hotkeys.next_profile"}));

    tomldoc::Table odd;
    // A value of the wrong type counts as having no entries instead of raising an error, and so
    // does a missing key.
    odd["agents"] = "not a list";
    EXPECT_TRUE(entry_hotkey_rows(odd).empty());
    EXPECT_TRUE(entry_hotkey_rows({}).empty());
}

TEST(SettingsSchema, ValueChecks) {
    // The message starts with the code after its case is normalised: "XX-gb" is reported as
    // "xx-GB".
    const std::string pick = " is not a language parlox knows: pick one from the list (e edits the file for anything else)";
    // Opens with the quote that closes the one before the refused text. "e" fails on its form,
    // before the list of known languages matters, so it gets this message and not the one above.
    const std::string refused_language =
        "': use an ISO 639 code like 'en', optionally with a region ('en-US'), or 'auto'";
    const struct {
        Check check;
        std::string text;
        CheckResult result;
    } cases[] = {
        {Check::Language, "EN-us", "en-US"},
        {Check::Language, "de", "de"},
        {Check::Language, "yue", "yue"},
        {Check::Language, " Auto ", "auto"},
        {Check::Language, "multi", "multi"},
        {Check::Language, "xx", std::unexpected("xx" + pick)},
        {Check::Language, "XX-gb", std::unexpected("xx-GB" + pick)},
        {Check::Language, "e", std::unexpected("invalid language 'e" + refused_language)},
        {Check::LanguageStrict, "EN-us", "en-US"},
        {Check::LanguageStrict, "auto", std::unexpected("auto is no language: list the ones you expect, or none")},
        {Check::LanguageStrict, "Multi", std::unexpected("Multi is no language: list the ones you expect, or none")},
        {Check::LanguageStrict, "xx", std::unexpected("xx" + pick)},
        {Check::Url, "ftp://x", std::unexpected("use http:// or https://, not ftp://")},
        {Check::Url, "FTP://x", std::unexpected("use http:// or https://, not ftp://")},
        {Check::Url, "example", std::unexpected("not a URL: relative URL without a base")},
        {Check::Url, "http://", std::unexpected("not a URL: empty host")},
        {Check::Url, " https://openrouter.ai/api/v1 ", "https://openrouter.ai/api/v1"},
        {Check::Url, "HTTP://127.0.0.1:8770/diarize", "HTTP://127.0.0.1:8770/diarize"},
        {Check::None, " as typed ", " as typed "},
    };
    for (const auto& c : cases) {
        // EXPECT lets the remaining cases run after a failure, and the printed input tells which
        // one failed.
        EXPECT_EQ(run_check(c.check, c.text), c.result) << c.text;
    }
    // The named functions must agree with run_check, here on one accepted and one refused input.
    EXPECT_EQ(check_language("fr"), run_check(Check::Language, "fr"));
    EXPECT_EQ(check_url("ftp://x"), run_check(Check::Url, "ftp://x"));
}

TEST(WhisperLanguages, TheirPublishedOrder) {
    const auto list = config::whisper_languages();
    // The size has to hold before the checks below index into the list.
    ASSERT_EQ(list.size(), 100u);
    EXPECT_EQ(list.front(), (config::LanguageName{"en", "English"}));
    EXPECT_EQ(list.back(), (config::LanguageName{"yue", "Cantonese"}));
    EXPECT_EQ(list[80], (config::LanguageName{"ht", "Haitian Creole"}));
    std::set<std::string_view> codes;
    // insert returns false in second for a code already in the set, so a duplicate fails and is
    // named.
    for (const auto& l : list) EXPECT_TRUE(codes.insert(l.code).second) << l.code;
    EXPECT_EQ(config::find_by_code(list, "haw")->name, "Hawaiian");
    // The lookup is exact, so a caller has to lower the case first.
    EXPECT_EQ(config::find_by_code(list, "EN"), std::nullopt);
}

}  // namespace
}  // namespace parlox::cli::tui
