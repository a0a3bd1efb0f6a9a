/*
 * Builds, walks and compares split tree nodes. The public constructor passes its fields through
 * `checked` before the private one fills the const members, so the recursive walks can rely on an
 * inner node having both children.
 */
#include "zembrel/backends/split_tree.hpp"

#include <cmath>

#include "zembrel/support/errors.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::backends::layouts {

namespace {

// Checks a node's fields before it exists, so an invalid node is never made.
SplitNode::Fields checked(SplitNode::Fields fields) {
    const bool has_role = fields.role.has_value();
    const bool has_children = fields.first && fields.second;
    // One child counts as no children: with a role the node passes as a leaf, without a role it is
    // refused.
    if (has_role == has_children) {
        throw InvalidValue("SplitNode must have either 'role' or both children, not both/neither");
    }
    // Written so that NaN fails as well.
    if (!(fields.ratio > 0.0 && fields.ratio < 1.0)) {
        throw InvalidValue("SplitNode.ratio must be in (0.0, 1.0), got " + pyfmt::float_repr(fields.ratio));
    }
    return fields;
}

void collect_roles(const SplitNode& node, std::set<std::string>& out) {
    // Must come before the children are followed, since a leaf's may be null.
    if (node.is_leaf()) {
        out.insert(*node.role);
        return;
    }
    collect_roles(*node.first, out);
    collect_roles(*node.second, out);
}

// Null equals only null. The same pointer on both sides answers at once, which spares a walk
// through shared subtrees.
bool same_child(const SplitNodePtr& a, const SplitNodePtr& b) {
    if (!a || !b) return a == b;
    return a == b || *a == *b;
}

}  // namespace

SplitNode::SplitNode(Fields fields) : SplitNode(checked(std::move(fields)), 0) {}

// The unnamed int only tells this overload from the public constructor.
SplitNode::SplitNode(Fields&& fields, int)
    : role(std::move(fields.role)),
      vertical(fields.vertical),
      ratio(fields.ratio),
      first(std::move(fields.first)),
      second(std::move(fields.second)) {}

std::set<std::string> SplitNode::roles() const {
    std::set<std::string> out;
    collect_roles(*this, out);
    return out;
}

// Ratios are compared exactly: 0.1 + 0.2 does not equal 0.3.
bool SplitNode::operator==(const SplitNode& other) const {
    return role == other.role && vertical == other.vertical && ratio == other.ratio &&
           same_child(first, other.first) && same_child(second, other.second);
}

}  // namespace zembrel::backends::layouts
