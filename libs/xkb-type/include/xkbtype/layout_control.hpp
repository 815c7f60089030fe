#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xkbtype/error.hpp"
#include "xkbtype/host.hpp"
#include "xkbtype/keyboard.hpp"
#include "xkbtype/layout.hpp"

// Typing under several GNOME input sources: the system's GNOME Shell extension
// serves org.parlox.Keyboard at /org/parlox/Keyboard, reached through gdbus.
namespace xkbtype {

// The desktop's input sources when one type_text call began.
struct GnomeSources {
    std::vector<LayoutKeymap> keymaps;  // one per source, for its layout group
    std::vector<std::string> ids;       // each source's "id" as the extension reports it
    std::shared_ptr<const nlohmann::json> sources_json;  // the "sources" array, for comparison
    std::size_t active = 0;             // the source that was active
};

// One stretch of text typed under one source: bytes [begin, end).
struct LayoutRun {
    std::size_t source;
    std::size_t begin;
    std::size_t end;
    bool operator==(const LayoutRun&) const = default;
};

// Each character keeps the previous character's source while that source has
// it, else takes the first source that has it; one that no source has stays
// with the previous source (at first the active one).
std::vector<LayoutRun> split_runs(std::string_view text, const GnomeSources& sources);

// The sources of a GNOME Wayland session; the error says why switching does
// not apply ("not a GNOME session", "not Wayland", a failed call, a bad reply).
Result<GnomeSources> gnome_layout_snapshot(const Host& host);

// Makes `id` the active source; fails when GNOME reports another source or
// other sources than the snapshot's.
Status select_source(const Host& host, const GnomeSources& sources, const std::string& id);

// Types `text`, switching sources between runs and restoring the active one at
// the end. None: switching does not apply (a trial selection failed before any
// key was sent) and the caller types with its own layout.
std::optional<Result<TypeOutcome>> with_layout_switch(VirtualKeyboard& keyboard, const Host& host,
                                                      const GnomeSources& sources, std::string_view text,
                                                      const StopCheck& should_stop);

// A fresh snapshot, then with_layout_switch; none when either does not apply.
std::optional<Result<TypeOutcome>> type_with_layout_switch(VirtualKeyboard& keyboard, const Host& host,
                                                           std::string_view text, const StopCheck& should_stop);

}  // namespace xkbtype
