// The nesting depth of a document as the TOML reader built it, to check the
// configuration reader's own depth count against.
#pragma once

#include <toml++/toml.h>

#include <algorithm>
#include <cstddef>

namespace wendlow::test {

// Each key and each array element slot is one level below its container;
// an empty array still counts the level of its elements.
inline size_t toml_tree_depth(const toml::node& node, size_t depth = 0) {
    size_t deepest = depth;
    if (auto* t = node.as_table()) {
        for (auto&& [key, child] : *t) deepest = std::max(deepest, toml_tree_depth(child, depth + 1));
    } else if (auto* a = node.as_array()) {
        deepest = depth + 1;
        for (auto& child : *a) deepest = std::max(deepest, toml_tree_depth(child, depth + 1));
    }
    return deepest;
}

}  // namespace wendlow::test
