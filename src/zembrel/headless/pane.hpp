// The pane handle that stands for a role without a pane of its own in a hub workspace: the hub
// backend hands it out wherever the terminal backend contract hands out a pane, and recognises it
// by its type when it comes back. It carries no worker state; the worker is found by its fields.
#pragma once

#include <string>
#include <tuple>

#include "zembrel/backends/base.hpp"

namespace zembrel::headless {

struct HeadlessPane : backends::Pane {
    HeadlessPane(std::string role_, std::string root_, std::string instance_ = {})
        : role(std::move(role_)), root(std::move(root_)), instance(std::move(instance_)) {}
    std::string role;
    std::string root;
    std::string instance;  // "" for the session without an instance name
    bool operator==(const HeadlessPane& other) const {
        return role == other.role && root == other.root && instance == other.instance;
    }
    bool operator<(const HeadlessPane& other) const {
        return std::tie(role, root, instance) < std::tie(other.role, other.root, other.instance);
    }
};

// The pane as a HeadlessPane, or null for any other pane (the inner backend's own).
inline const HeadlessPane* as_headless(const backends::PanePtr& pane) {
    return dynamic_cast<const HeadlessPane*>(pane.get());
}

}  // namespace zembrel::headless
