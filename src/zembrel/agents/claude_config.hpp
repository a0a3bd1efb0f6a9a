// The Claude configuration directories: where `claude` keeps its settings, command files and
// session transcripts. Hook installation, role settings, command directories and the transcript
// search all work on this one list.
#pragma once

#include <string>
#include <vector>

namespace zembrel::agents {

// DEFAULT_CONFIG_DIR: "~/.claude" under the user's home directory, taken once (agents/homes).
std::string default_claude_config_dir();

// The directories in order without duplicates, built afresh on every call:
// $ZEMBREL_CONFIG_DIRS (":"-separated, "~" expanded) alone when set and non-empty; otherwise
// $CLAUDE_CONFIG_DIR when set, then ~/.claude, then every other "~/.claude*" directory holding a
// "settings.json", by name. Duplicates are found by resolved path; paths are listed as given.
// Errors listing the home directory reach the caller.
std::vector<std::string> claude_config_dirs();

}  // namespace zembrel::agents
