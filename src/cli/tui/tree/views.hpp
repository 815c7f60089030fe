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
ViewNode text_node(std::string id, std::string label, std::string value, bool relayed = false);
// The first entry of a list's window of `rows` that keeps the cursor in view.
std::size_t window_start(std::size_t total, std::size_t rows, std::size_t cursor);
// An input the person is typing into: focused, and taking a value or Esc,
// while no dialog is open.
ViewNode typed_input_node(std::string id, std::string label, std::string value, std::string description,
                          bool no_dialog);

std::vector<ViewNode> home_view_nodes(const ViewContext& context);
std::vector<ViewNode> history_view_nodes(const ViewContext& context);
std::vector<ViewNode> profiles_view_nodes(const ViewContext& context);
// The Recordings screen: its message, the open recording, the list window,
// the filter and the speaker being named.
std::vector<ViewNode> view_recordings_nodes(const ViewContext& context);
// The wizard: its step and place in the run, the step's own nodes, its form,
// the microphone on its microphone step, its picker, test and buttons.
std::vector<ViewNode> view_setup_nodes(const ViewContext& context, const SetupScreen& wizard);

// The microphone test (none: no meter runs yet): format, level, quality.
std::vector<ViewNode> view_mic_nodes(const MicScreen* mic);
// "under the gate at -50 dBFS, peak -12 dBFS".
std::string mic_level_text(float level_dbfs, std::optional<float> peak_dbfs);
// The level to a multiple of 5 (halves away from zero), within -60..0.
double mic_level_now(float level_dbfs);
// "no speech yet" or "speech -20 dBFS", then the noise and the SNR measured.
std::string mic_quality_text(std::optional<float> speech_dbfs, std::optional<float> noise_dbfs,
                             std::optional<float> snr_db);

}  // namespace parlox::cli::tui
