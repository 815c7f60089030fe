// The one modal question at a time, what follows an answer about unsaved
// edits, and the notice line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/tui/requests.hpp"
#include "cli/tui/widgets/mod.hpp"
#include "cli/tui/widgets/row.hpp"
#include "tuikit/text.hpp"
#include "util/text_mask.hpp"

namespace parlox::cli::tui {

// One line of text with its style kind: 1 info (drawn dim), 4 success,
// 5 warning, 6 error. It stays until another replaces it or an action clears it.
// A URL's password in it is never shown.
using Notice = StyledPiece;
inline Notice shown_notice(std::string_view text, Role role) { return Notice{mask_url_credentials(text), role}; }
inline Notice info_notice(std::string text) { return shown_notice(text, Role::Dim); }
inline Notice success_notice(std::string text) { return shown_notice(text, Role::Success); }
inline Notice warning_notice(std::string text) { return shown_notice(text, Role::Warning); }
inline Notice error_notice(std::string text) { return shown_notice(text, Role::Error); }

// What follows a successful write, or a discard, of an unsaved-changes dialog.
namespace after {
struct Quit {
    friend bool operator==(const Quit&, const Quit&) = default;
};
struct EditFile {
    friend bool operator==(const EditFile&, const EditFile&) = default;
};
struct OpenSetup {
    friend bool operator==(const OpenSetup&, const OpenSetup&) = default;
};
struct OpenProfile {
    std::string name;
    friend bool operator==(const OpenProfile&, const OpenProfile&) = default;
};
struct LeaveProfileEditor {
    friend bool operator==(const LeaveProfileEditor&, const LeaveProfileEditor&) = default;
};
}  // namespace after
using AfterWrite = std::variant<after::Quit, after::EditFile, after::OpenSetup, after::OpenProfile,
                                after::LeaveProfileEditor>;

namespace dialog {
struct UnsavedConfig {
    AfterWrite then;
    friend bool operator==(const UnsavedConfig&, const UnsavedConfig&) = default;
};
struct UnsavedProfile {
    AfterWrite then;
    std::string name;
    friend bool operator==(const UnsavedProfile&, const UnsavedProfile&) = default;
};
struct Keys {
    std::uint8_t page = 0;  // 0..8
    friend bool operator==(const Keys&, const Keys&) = default;
};
struct DeleteEntry {
    std::uint64_t index = 0;
    std::string label;
    friend bool operator==(const DeleteEntry&, const DeleteEntry&) = default;
};
struct RestartAnyway {
    friend bool operator==(const RestartAnyway&, const RestartAnyway&) = default;
};
struct ConfigChangedOnDisk {
    std::string path;
    friend bool operator==(const ConfigChangedOnDisk&, const ConfigChangedOnDisk&) = default;
};
struct DropSetupAnswers {
    bool quitting = false;
    friend bool operator==(const DropSetupAnswers&, const DropSetupAnswers&) = default;
};
struct AppendToFile {
    std::string text;
    std::string file;
    friend bool operator==(const AppendToFile&, const AppendToFile&) = default;
};
struct SetupChangedOnDisk {
    std::string path;
    friend bool operator==(const SetupChangedOnDisk&, const SetupChangedOnDisk&) = default;
};
struct DeviceChangedOnDisk {
    std::string path;
    friend bool operator==(const DeviceChangedOnDisk&, const DeviceChangedOnDisk&) = default;
};
struct DeleteRecording {
    RecordingRequest action;
    std::string prompt;
    friend bool operator==(const DeleteRecording&, const DeleteRecording&) = default;
};
struct RetryRecording {
    RecordingRequest action;
    std::vector<std::string> prompt;  // paragraphs
    friend bool operator==(const RetryRecording&, const RetryRecording&) = default;
};
struct ClearHistory {
    std::optional<std::size_t> count;  // none: the history is off
    friend bool operator==(const ClearHistory&, const ClearHistory&) = default;
};
struct DeleteProfile {
    std::string name;
    friend bool operator==(const DeleteProfile&, const DeleteProfile&) = default;
};
}  // namespace dialog

// The alternative's index is the dialog's tag; the App's slot holds none (14)
// when no dialog is open.
using Dialog = std::variant<dialog::UnsavedConfig, dialog::UnsavedProfile, dialog::Keys, dialog::DeleteEntry,
                            dialog::RestartAnyway, dialog::ConfigChangedOnDisk, dialog::DropSetupAnswers,
                            dialog::AppendToFile, dialog::SetupChangedOnDisk, dialog::DeviceChangedOnDisk,
                            dialog::DeleteRecording, dialog::RetryRecording, dialog::ClearHistory,
                            dialog::DeleteProfile>;
inline constexpr std::size_t kNoDialog = 14;

// One row of a key page: the key, what it does.
struct KeyPageRow {
    std::string_view key;
    std::string_view text;
};
struct KeyPage {
    std::string_view title;
    std::span<const KeyPageRow> rows;
};
inline constexpr std::uint8_t kKeyPageCount = 10;
const KeyPage& key_page(std::uint8_t page);

// The popup's title: the key page's for Keys, none for the others.
std::string_view dialog_title(const Dialog& dialog);

// The popup's content at inner width `width` (the screen's width less 4).
std::vector<tuikit::Line> dialog_lines(const Dialog& dialog, const DrawContext& context, std::uint16_t width);

// Key in the accent role, " " + label dim, pairs joined by the separator.
struct Choice {
    std::string_view key;
    std::string_view label;
};
tuikit::Line choice_line(const DrawContext& context, std::initializer_list<Choice> choices);

}  // namespace parlox::cli::tui
