// The screens' parts of the agent's view: a configuration form (the Config
// screen, a profile's editor, the Mic screen's device row, the wizard's
// form), and the Home, History and Profiles screens. Each reads the App and
// its screens and changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/tui/screens/config_rows.hpp"
#include "cli/tui/tree.hpp"

namespace parlox::cli::tui {

// Which form a configuration view shows.
namespace form_mode {
inline constexpr std::uint8_t Config = 0;
inline constexpr std::uint8_t Profile = 1;
inline constexpr std::uint8_t Mic = 2;
inline constexpr std::uint8_t Setup = 3;
}  // namespace form_mode

// The form's sections, rows, open input, capture and picker, and on the
// Config screen and a profile's editor its filter and buttons.
std::vector<ViewNode> view_config_nodes(const ViewContext& context, const ConfigScreen& form, std::uint8_t mode);
// The label and value an agent reads for one row: a fraction as a percentage,
// an API key as where it comes from (never the key), a running or finished
// key test after the separator.
std::pair<std::string, std::optional<std::string>> row_label_value(const ConfigScreen& form, const ConfigRowView& row,
                                                                   const GlyphSet& glyphs);

// A drawn text's pieces as one text.
std::string joined_pieces(const StyledText& pieces);
// An input the person is typing into: focused, and taking a value or Esc,
// while no dialog is open.
ViewNode typed_input_node(std::string id, std::string label, std::string value, std::string description,
                          bool no_dialog);

std::vector<ViewNode> home_view_nodes(const ViewContext& context);
std::vector<ViewNode> history_view_nodes(const ViewContext& context);
std::vector<ViewNode> profiles_view_nodes(const ViewContext& context);

}  // namespace parlox::cli::tui
