#pragma once

// Appends to files that only ever grow by whole lines (history.jsonl): a
// reader never meets a line cut short by a full disk or a failed write,
// nor two lines run together.

#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace parlox {

// Appends `line` (without its line end) and a newline to `path`, created
// 0600 when missing. When the file does not end in a newline (a writer was
// killed midway), a newline goes first. A write that fails or falls short
// is cut back, so the file is as it was; the error names `path`. Appends of
// this process and others are taken one at a time (an advisory lock).
Status append_line(const std::filesystem::path& path, std::string_view line);

}  // namespace parlox
