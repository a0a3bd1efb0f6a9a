#include "zembrel/tiers/models_loader.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <utility>

#include "zembrel/platform/assets.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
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

// What the disk cache is keyed by for one file: [device, inode, size, modification ns, change ns]
// (the change time moves with a change of permissions, which can make a file unreadable); null
// when it cannot be read.
Document file_state(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return nullptr;
#ifdef __APPLE__
    const long long changed = static_cast<long long>(st.st_ctimespec.tv_sec) * 1000000000LL + st.st_ctimespec.tv_nsec;
#else
    const long long changed = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
#endif
    return Document::array({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                            static_cast<long long>(st.st_size), files::modified_nanoseconds(st), changed});
}

// The cache's key: both paths and their states.
Document cache_key(const std::string& shipped_path, const std::string& user_path) {
    return Document::array({shipped_path, file_state(shipped_path), user_path, file_state(user_path)});
}

// The cached document stored under `key`; none when the cache is missing, unreadable or holds
// another key.
std::optional<Document> cached_document(const std::string& cache_path, const Document& key) {
    std::optional<std::string> text;
    try {
        text = files::read_text(cache_path);
    } catch (const OsError&) {
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    Document cache = Document::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (cache.is_discarded() || !cache.is_object()) return std::nullopt;
    const auto stored_key = cache.find("key");
    const auto document = cache.find("document");
    if (stored_key == cache.end() || *stored_key != key || document == cache.end() || !document->is_object()) {
        return std::nullopt;
    }
    return std::move(*document);
}

// Stores `document` under `key` when it reads back the same from JSON (a value TOML has and JSON
// lacks, such as an infinite float, is never cached). A failure only costs the next load a parse.
void store_document(const std::string& cache_path, const Document& key, const Document& document) {
    try {
        const std::string text = json_out::dump(Document{{"key", key}, {"document", document}}, json_out::Style::compact);
        const Document back = Document::parse(text, nullptr, /*allow_exceptions=*/false);
        if (back.is_discarded() || back.value("document", Document()) != document) return;
        state::make_state_dirs(paths::dirname(cache_path));
        files::atomic_write(cache_path, text,
                            {.keep_mode = false, .mode = state::STATE_FILE_MODE, .follow_symlink = false, .durable = false});
    } catch (const std::exception&) {
    }
}

// The text of a TOML file, parsed. Throws OsError when it cannot be read, toml_doc::SyntaxError
// when it is not UTF-8 or not TOML.
Document read_toml(const std::string& path) {
    const std::optional<std::string> text = files::read_text(path);
    if (!text) throw_os_error("open", path, ENOENT);
    if (!pyfmt::valid_utf8(*text)) throw toml_doc::SyntaxError("'" + path + "' is not valid UTF-8 text");
    return toml_doc::parse(*text, path);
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

Loader::Loader(std::string shipped_path, std::function<std::string()> cache_path)
    : shipped_path_(std::move(shipped_path)), cache_path_(std::move(cache_path)), memo_(std::make_unique<Memo>()) {}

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

    ManifestPtr manifest = build(user_path, signature.has_value());
    entries.emplace_front(key, manifest);
    if (entries.size() > Memo::kCapacity) entries.pop_back();
    return manifest;
}

ManifestPtr Loader::build(const std::string& user_path, bool user_exists) {
    // The key is taken before the files are read: a file changed meanwhile is cached under its
    // older state, which the next load no longer finds.
    Document key;
    std::string cache_path;
    if (cache_path_) {
        cache_path = cache_path_();
        key = cache_key(shipped_path_, user_path);
        if (std::optional<Document> cached = cached_document(cache_path, key)) {
            try {
                return std::make_shared<const Manifest>(_parse(*cached));
            } catch (const Error&) {
                // Not what was stored: read the files.
            }
        }
    }
    const Document shipped = read_toml(shipped_path_);
    Document over = Document::object();
    // Only a load that warned of nothing is cached, so a warning is given wherever it applies.
    bool quiet = true;
    if (user_exists && files::is_file(user_path)) {
        try {
            over = read_toml(user_path);
        } catch (const Error& error) {
            logger().warning(pyfmt::format("Ignoring unreadable model manifest override '%s': %s", {user_path, error.what()}));
            quiet = false;
        }
    }
    Document merged = _merge(shipped, over);
    ManifestPtr manifest;
    try {
        manifest = std::make_shared<const Manifest>(_parse(merged));
    } catch (const Error& error) {
        if (!is_manifest_error(error) || over.empty()) throw;
        logger().warning(pyfmt::format("Ignoring invalid model manifest override '%s': %s", {user_path, error.what()}));
        manifest = std::make_shared<const Manifest>(_parse(shipped));
        quiet = false;
    }
    if (cache_path_ && quiet) store_document(cache_path, key, merged);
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
    static Loader loader(shipped_models_path(), [] { return paths::join(state::state_home(), "models-cache.json"); });
    return loader;
}

}  // namespace

ManifestPtr load() { return process_loader().load(user_models_path()); }

std::optional<std::string> user_override_error() { return process_loader().user_override_error(user_models_path()); }

}  // namespace zembrel::tiers::models
