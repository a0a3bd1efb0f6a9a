// A Console for tests of the main command's questions: output collected in `output`, answers
// taken in order from `answers` (none stands for end of input), prompts recorded in `prompts`.
#pragma once

#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "zembrel/cli/console.hpp"

namespace zembrel::testing {

class ScriptedConsole : public cli::Console {
public:
    bool terminal = false;
    std::deque<std::optional<std::string>> answers;
    std::vector<std::string> prompts;
    std::ostringstream output;

    std::ostream& out() override { return output; }
    bool stdin_is_terminal() override { return terminal; }
    std::optional<std::string> read_line(std::string_view prompt) override {
        prompts.emplace_back(prompt);
        output << prompt;
        std::optional<std::string> answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        if (!answer) output << "\n";
        return answer;
    }
};

}  // namespace zembrel::testing
