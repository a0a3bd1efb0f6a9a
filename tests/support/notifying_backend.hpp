// A RecordingBackend that also records the operations whose defaults reach outside (notify) or
// answer "cannot" (interrupt, reset, retune, relaunch), for tests of the hand-off engine. Each
// call is a line in `calls` as well; the answers are settable.
#pragma once

#include <string>
#include <vector>

#include "support/recording_backend.hpp"

namespace zembrel::testing {

class NotifyingBackend : public RecordingBackend {
public:
    std::vector<backends::NotifyArgs> notifications;
    bool interrupted = true;
    bool input_reset = false;
    bool retuned = false;
    bool relaunched = false;

    void notify(const backends::NotifyArgs& args) override {
        calls.push_back("notify " + args.title);
        notifications.push_back(args);
    }
    bool interrupt_pane(const backends::PanePtr& pane, const backends::AgentName&) override {
        calls.push_back("interrupt_pane " + id_of(pane));
        return interrupted;
    }
    bool reset_input(const backends::PanePtr& pane, const backends::AgentName&) override {
        calls.push_back("reset_input " + id_of(pane));
        return input_reset;
    }
    bool retune_role(const std::string& role, const backends::PanePtr& pane, const backends::RetuneRoleArgs& args) override {
        calls.push_back("retune_role " + role + " " + id_of(pane) + " " + args.model.value_or("-") + "/" +
                        args.effort.value_or("-"));
        return retuned;
    }
    bool relaunch_role(const std::string& role, const backends::PanePtr& pane, const backends::RelaunchRoleArgs&) override {
        calls.push_back("relaunch_role " + role + " " + id_of(pane));
        return relaunched;
    }

    // The calls that start with `prefix`, in order.
    std::vector<std::string> calls_starting(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const std::string& call : calls) {
            if (call.rfind(prefix, 0) == 0) found.push_back(call);
        }
        return found;
    }
};

}  // namespace zembrel::testing
