// Where the shipped asset tree (prompts, agent commands, `models.toml`, tmux plugins) lies: for
// an install under a prefix, "<prefix>/share/zembrel/assets" beside its "bin"; in a build tree,
// the link "assets" beside each built executable.
#pragma once

#include <string>

namespace zembrel::platform::assets {

// The first of "<exe dir>/../share/zembrel/assets" and "<exe dir>/assets" that is a directory;
// the first of them when neither is (reading from it then fails with the path named). Throws
// OsError when the running executable cannot be found.
std::string shipped_assets_dir();

// The folder the asset sync renders the role prompt files into: "~/.ai/prompts" under the
// user's home folder. Only computed; nothing is created.
std::string prompts_dest();

}  // namespace zembrel::platform::assets
