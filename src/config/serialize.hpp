// Writing a Config as TOML, in two forms with the same content:
//  - the table form, a plain tomldoc::Table (keys in byte order) that can be
//    compared, walked and rendered;
//  - the document form, TOML text (and its lossless document) in emission
//    order: [general], [audio], [input], the optional sections in their
//    declared order, then the lists and maps, [recording] last.
// One generic writer walks the schema description; the write-back rules of
// each key decide what is left out. Names are always the canonical ones.
#pragma once

#include <string>

#include <tomldoc/document.hpp>
#include <tomldoc/value.hpp>

#include "config/types.hpp"
#include "util/error.hpp"

namespace parlox::config {

// The table form. Fails only for a value that TOML cannot hold (an unsigned
// 64-bit integer above the signed range).
Result<tomldoc::Table> serialize_config_table(const Config& config);

// The document form as text. A root value (only an empty `llm_commands`)
// comes before the first section header, as TOML requires; the sections
// follow in emission order.
Result<std::string> serialize_config_text(const Config& config);

// The document form, parsed back into the lossless document.
Result<tomldoc::Document> serialize_config_document(const Config& config);

// The table form for the rewriting of config.toml: a writer failure becomes
// "failed to serialize config" with the writer's error as its cause.
Result<tomldoc::Table> config_to_toml(const Config& config);

// The 32-bit float as the double of its shortest decimal form, so that 0.3f
// is written as 0.3, not as the longer decimal of its widened value.
double f32_as_written(float value);

}  // namespace parlox::config
