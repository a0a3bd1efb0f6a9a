// The asset sync's result for tests that need it before the sync itself runs in them: the shipped
// role prompts rendered into ~/.ai/prompts (tier tokens expanded, CRLF read as LF), the role
// commands copied into every Claude configuration directory's "commands", and the tool's hooks in
// each of their "settings.json". The one place a test puts the assets; swap its body for the real
// sync once that exists.
#pragma once

namespace zembrel::testing {

class Sandbox;

// Writes into the sandbox's home (HOME and the Claude configuration directories as the
// environment names them). Throws on a missing asset or a failed write.
void install_assets_as_sync_would(const Sandbox& sandbox);

}  // namespace zembrel::testing
