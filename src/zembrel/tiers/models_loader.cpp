#include "zembrel/tiers/models_loader.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <utility>

#include "zembrel/platform/assets.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/toml_doc.hpp"

namespace zembrel::tiers::models {

namespace {

log::Logger logger() { return log::Logger("zembrel.models"); }

// The override's state: (modification time in nanoseconds, size); none when it cannot be read.
using Signature = std::optional<std::pair<long long, long long>>;

Signature _signature(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(files::modified_nanoseconds(st), static_cast<long long>(st.st_size));
}

// The text of a TOML file, parsed. Throws OsError when it cannot be read, toml_doc::SyntaxError
// when it is not UTF-8 or not TOML.
Document read_toml(const std::string& path) {
    const std::optional<std::string> text = files::read_text(path);
    if (!text) throw_os_error("open", path, ENOENT);
    if (!pyfmt::valid_utf8(*text)) throw toml_doc::SyntaxError("'" + path + "' is not valid UTF-8 text");
    return toml_doc::parse(*text, path);
}

// The user's override document, or an empty one when it is absent or unreadable.
Document _read_user(const std::string& path) {
    if (!files::is_file(path)) return Document::object();
    try {
        return read_toml(path);
    } catch (const Error& error) {
        logger().warning(pyfmt::format("Ignoring unreadable model manifest override '%s': %s", {path, error.what()}));
        return Document::object();
    }
}

// The errors that make a document an unusable manifest.
bool is_manifest_error(const std::exception& error) {
    return dynamic_cast<const MissingKey*>(&error) || dynamic_cast<const WrongType*>(&error) ||
           dynamic_cast<const InvalidValue*>(&error);
}

// `over`'s keys laid over a copy of `target` (a table entry merged key by key).
Document laid_over(const Document* target, const Document& over) {
    Document merged = target && target->is_object() ? *target : Document::object();
    for (const auto& [key, value] : over.items()) merged[key] = value;
    return merged;
}

}  // namespace

std::string shipped_models_path() { return paths::join(platform::assets::shipped_assets_dir(), "models.toml"); }

Document _merge(const Document& base, const Document& over) {
    Document merged = base.is_object() ? base : Document::object();
    for (const auto& [name, value] : over.items()) {
        if (!value.is_object()) continue;
        Document& target = merged[name];
        if (!target.is_object()) target = Document::object();
        if (name == "models" || name == "efforts") {
            for (const auto& [key, entry] : value.items()) {
                if (!entry.is_object()) continue;
                const auto it = target.find(key);
                target[key] = laid_over(it == target.end() ? nullptr : &*it, entry);
            }
        } else if (name == "budget") {
            for (const auto& [key, item] : value.items()) {
                const auto it = target.find(key);
                if (item.is_object() && it != target.end() && it->is_object()) {
                    target[key] = laid_over(&*it, item);
                } else {
                    target[key] = item;
                }
            }
        } else {
            for (const auto& [key, item] : value.items()) target[key] = item;
        }
    }
    return merged;
}

struct Loader::Memo {
    // Most recently used first; at most kCapacity entries.
    static constexpr std::size_t kCapacity = 8;
    std::mutex mutex;
    std::list<std::pair<std::pair<std::string, Signature>, ManifestPtr>> entries;
};

Loader::Loader(std::string shipped_path) : shipped_path_(std::move(shipped_path)), memo_(std::make_unique<Memo>()) {}

Loader::~Loader() = default;

ManifestPtr Loader::load(const std::string& user_path) {
    const std::pair<std::string, Signature> key{user_path, _signature(user_path)};
    const Signature& signature = key.second;
    const std::lock_guard<std::mutex> lock(memo_->mutex);
    auto& entries = memo_->entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->first == key) {
            entries.splice(entries.begin(), entries, it);
            return entries.front().second;
        }
    }

    const Document shipped = read_toml(shipped_path_);
    const Document over = signature ? _read_user(user_path) : Document::object();
    ManifestPtr manifest;
    try {
        manifest = std::make_shared<const Manifest>(_parse(_merge(shipped, over)));
    } catch (const Error& error) {
        if (!is_manifest_error(error) || over.empty()) throw;
        logger().warning(pyfmt::format("Ignoring invalid model manifest override '%s': %s", {user_path, error.what()}));
        manifest = std::make_shared<const Manifest>(_parse(shipped));
    }
    entries.emplace_front(key, manifest);
    if (entries.size() > Memo::kCapacity) entries.pop_back();
    return manifest;
}

std::optional<std::string> Loader::user_override_error(const std::string& user_path) const {
    if (!files::is_file(user_path)) return std::nullopt;
    Document over;
    try {
        over = read_toml(user_path);
    } catch (const Error& error) {
        return std::string(error.what());
    }
    try {
        _parse(_merge(read_toml(shipped_path_), over));
    } catch (const Error& error) {
        if (!is_manifest_error(error)) throw;
        return std::string(error.what());
    }
    return std::nullopt;
}

namespace {

Loader& process_loader() {
    // Built at the first load, so the asset directory is looked up only when needed.
    static Loader loader(shipped_models_path());
    return loader;
}

}  // namespace

ManifestPtr load() { return process_loader().load(user_models_path()); }

std::optional<std::string> user_override_error() { return process_loader().user_override_error(user_models_path()); }

}  // namespace zembrel::tiers::models
