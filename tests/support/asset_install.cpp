/*
 * Renders the shipped prompts into the prompts destination, copies the command files into each
 * command directory the Claude agent reports, then has that agent install its hooks. The sandbox
 * argument is not read: destinations come from the platform and agent helpers, so the sandbox's
 * environment must be in place before the call.
 */
#include "support/asset_install.hpp"

#include <filesystem>

#include "support/sandbox.hpp"
#include "zembrel/agents/claude.hpp"
#include "zembrel/platform/assets.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/tiers/prompt.hpp"

namespace zembrel::testing {

namespace {

std::string read_asset(const fs::path& path) {
    const std::optional<std::string> text = files::read_text(path.string());
    if (!text) throw OsError(ENOENT, "open", path.string());
    std::string lf;
    for (std::size_t i = 0; i < text->size(); ++i) {
        // Drops a CR only when an LF follows, so "a\r\nb\r" becomes "a\nb\r".
        if ((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n') continue;
        lf += (*text)[i];
    }
    return lf;
}

// Does not descend into subdirectories, and the order is unspecified; a directory that cannot be
// opened throws.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) found.push_back(entry.path());
    }
    return found;
}

}  // namespace

void install_assets_as_sync_would(const Sandbox&) {
    const fs::path assets = platform::assets::shipped_assets_dir();
    const std::string prompts = platform::assets::prompts_dest();
    for (const fs::path& prompt : files_in(assets / "prompts")) {
        files::make_dirs(prompts);
        files::write_text(paths::join(prompts, prompt.filename().string()), tiers::render_prompt(read_asset(prompt)));
    }
    const agents::ClaudeAgent claude;
    for (const std::string& dir : claude.command_dirs()) {
        files::make_dirs(dir);
        for (const fs::path& command : files_in(assets / "commands")) {
            files::write_text(paths::join(dir, command.filename().string()), read_asset(command));
        }
    }
    claude.install_hooks();
}

}  // namespace zembrel::testing
