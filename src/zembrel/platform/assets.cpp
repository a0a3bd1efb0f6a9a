/*
 * Works out where the shipped assets lie, from the folder of the running executable, and where
 * rendered prompts go, from the home folder.
 */
#include "zembrel/platform/assets.hpp"

#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/process.hpp"

namespace zembrel::platform::assets {

std::string shipped_assets_dir() {
    const std::string dir = paths::dirname(process::current_executable());
    // An executable in "/opt/z/bin" gives "/opt/z/share/zembrel/assets".
    const std::string under_prefix = paths::normpath(paths::join(dir, "..", "share", "zembrel", "assets"));
    const std::string beside = paths::join(dir, "assets");
    if (files::is_dir(under_prefix)) return under_prefix;
    if (files::is_dir(beside)) return beside;
    return under_prefix;
}

std::string prompts_dest() { return paths::join(paths::home_dir(), ".ai", "prompts"); }

}  // namespace zembrel::platform::assets
