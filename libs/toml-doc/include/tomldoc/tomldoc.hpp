// tomldoc: the project's one TOML library.
//
// Written by hand because no TOML library in Debian keeps a document's
// formatting and the byte positions of its keys and values, and rewriting
// config.toml must keep the user's comments, layout and unknown keys.
//
//   parse.hpp     parse_document / parse_table, ParseError, nesting limit
//   document.hpp  the lossless document: items, spans, decoration, render()
//   value.hpp     the plain view: Value, Array, Table (keys in byte order)
//   format.hpp    canonical TOML text: render_table, format_* helpers
//   location.hpp  Span, line_column, render_excerpt
//   edit.hpp      changing a document in place: remove, set, rename, copy
//   overlay.hpp   prune to a selection, lay one document onto another
#pragma once

#include "tomldoc/document.hpp"
#include "tomldoc/edit.hpp"
#include "tomldoc/format.hpp"
#include "tomldoc/location.hpp"
#include "tomldoc/overlay.hpp"
#include "tomldoc/parse.hpp"
#include "tomldoc/value.hpp"
