// The records a layout speaks in: `SplitNode`, one node of a binary split tree that shares a
// window among the panes of its roles, and `PaneRect`, a pane's rectangle as fractions of the
// window. `RoleMap` keeps per-role values in the order the tree's leaves were visited.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zembrel::backends::layouts {

class SplitNode;
// Nodes never change once made, so trees may share subtrees freely.
using SplitNodePtr = std::shared_ptr<const SplitNode>;

// One node of a split tree. A leaf has a `role`; an inner node has no role and both children and
// divides its area between them: side by side (`vertical`, `first` on the left) or stacked
// (`first` on top), `ratio` of the width or height going to `first`.
class SplitNode {
public:
    struct Fields {
        std::optional<std::string> role{};
        bool vertical = true;
        double ratio = 0.5;
        SplitNodePtr first{};
        SplitNodePtr second{};
    };

    // Throws InvalidValue when the node has both a role and two children, or neither ("SplitNode
    // must have either 'role' or both children, not both/neither"), or when ratio is not strictly
    // between 0 and 1 ("SplitNode.ratio must be in (0.0, 1.0), got 1.0"), checked in that order.
    // A node with a role and a single child is a leaf; the child is ignored everywhere.
    explicit SplitNode(Fields fields);

    static SplitNodePtr make(Fields fields) { return std::make_shared<const SplitNode>(std::move(fields)); }
    static SplitNodePtr leaf(std::string role) { return make({.role = std::move(role)}); }

    const std::optional<std::string> role;
    const bool vertical;
    const double ratio;
    const SplitNodePtr first;
    const SplitNodePtr second;

    bool is_leaf() const { return role.has_value(); }
    // The roles of the tree's leaves, each once.
    std::set<std::string> roles() const;

    // Same shape, roles, orientations and ratios (children compared by value, not identity).
    bool operator==(const SplitNode& other) const;

private:
    SplitNode(Fields&& checked_fields, int);
};

// A pane's rectangle as fractions of the window; the origin is the top-left corner, y grows
// downwards, and the whole window is {0.0, 0.0, 1.0, 1.0}.
struct PaneRect {
    double x;
    double y;
    double width;
    double height;
    bool operator==(const PaneRect&) const = default;
};

// A mapping from role to value that keeps its entries in insertion order: a layout hands out
// panes and rectangles in depth-first leaf order (left before right, upper before lower). Putting
// a role again replaces its value in its first place.
template <class Value>
class RoleMap {
public:
    using Entry = std::pair<std::string, Value>;

    RoleMap() = default;
    RoleMap(std::initializer_list<Entry> entries) {
        for (const auto& [role, value] : entries) put(role, value);
    }

    void put(const std::string& role, Value value) {
        const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == role; });
        if (it != entries_.end()) {
            it->second = std::move(value);
        } else {
            entries_.emplace_back(role, std::move(value));
        }
    }
    // The role's value, or null when the role has none.
    const Value* find(const std::string& role) const {
        const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == role; });
        return it == entries_.end() ? nullptr : &it->second;
    }
    bool contains(const std::string& role) const { return find(role) != nullptr; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    std::vector<std::string> roles() const {
        std::vector<std::string> out;
        for (const auto& entry : entries_) out.push_back(entry.first);
        return out;
    }
    bool operator==(const RoleMap&) const = default;

private:
    std::vector<Entry> entries_;
};

}  // namespace zembrel::backends::layouts
