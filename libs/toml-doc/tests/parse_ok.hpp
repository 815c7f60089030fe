#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "tomldoc/tomldoc.hpp"

namespace tomldoc {

// A document the test expects to parse; a failure is reported and an empty
// document stands in, so the test goes on to say what else is wrong.
inline Document parse_ok(std::string_view text) {
    auto doc = parse_document(text);
    if (!doc) {
        ADD_FAILURE() << doc.error().message << " at " << doc.error().offset;
        return Document();
    }
    return std::move(*doc);
}

}  // namespace tomldoc
