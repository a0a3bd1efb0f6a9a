#include "zembrel/state/json_state.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "zembrel/state/store.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::state::json_state {

std::optional<Json> read(const std::string& path) {
    const std::optional<std::string> text = files::read_text(path);
    if (!text) return std::nullopt;
    if (!pyfmt::valid_utf8(*text)) throw InvalidValue("'" + path + "' is not valid UTF-8 text");
    Json value = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

void set_member(const std::string& path, const std::string& key, const Json& value, const SetOptions& options) {
    // The lock file goes beside the target: a target the write would refuse gets none either.
    files::check_replaceable(path, /*follow_symlink=*/false);
    make_state_dirs(paths::dirname(path));
    const std::optional<files::FileLock> lock = files::FileLock::acquire(path + ".lock");
    std::optional<Json> current;
    try {
        // A link at the path is replaced, not followed: what it names is neither read nor merged
        // (a fifo there would never answer).
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) current = read(path);
    } catch (const InvalidValue&) {
        if (!options.invalid_text_as_empty) throw;
    }
    Json object = current && current->is_object() ? std::move(*current) : Json::object();
    object[key] = value;
    write_state_file(path, json_out::dump(object, json_out::Style::spaced), options.durable);
}

}  // namespace zembrel::state::json_state
