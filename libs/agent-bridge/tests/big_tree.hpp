// A list of 3,000 rows of 1,000 bytes each: a tree of over 3 MB, for the
// trimming test and its benchmark.
#pragma once

#include <string>

#include "agentbridge/node.hpp"

namespace agentbridge::testing {

inline ViewNode big_list() {
    ViewNode list("list", NodeRole::List);
    for (int i = 0; i < 3000; ++i) {
        list.children.push_back(ViewNode("row-" + std::to_string(i), NodeRole::ListItem)
                                    .with_label("row " + std::to_string(i))
                                    .with_value(std::string(1000, 'x'))
                                    .with_child(ViewNode("said-" + std::to_string(i), NodeRole::Text).with_value("words")));
    }
    return list;
}

}  // namespace agentbridge::testing
