// Claude's session transcript: JSON Lines under <config dir>/projects/<project>/<session>.jsonl.
#pragma once

#include <string>

#include "turn_plan.hpp"

namespace fake_agent {

std::string new_uuid();

// The transcript of `session_id` for a session started in `cwd`, under $CLAUDE_CONFIG_DIR (else
// ~/.claude). Claude names the project directory after the working directory.
std::string transcript_path(const std::string& cwd, const std::string& session_id);

class Transcript {
public:
    Transcript(std::string path, std::string session_id, std::string cwd);

    const std::string& path() const { return path_; }
    bool exists() const;

    void user(const std::string& text) const;
    // An assistant reply as Claude streams it: two lines of one message id, the second carrying
    // the final counts, so readers must keep the last line of a call.
    void assistant(const std::string& message_id, const std::string& model, const std::string& reply,
                   const Tokens& tokens) const;

private:
    void append(const std::string& line) const;
    std::string path_;
    std::string session_id_;
    std::string cwd_;
};

}  // namespace fake_agent
