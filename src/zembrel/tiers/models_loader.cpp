#include "zembrel/tiers/models_loader.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <string_view>
#include <vector>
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

// The cache holds the manifest itself, one record per line with its fields separated by tabs, so
// that a hook reads it without building a JSON document and validating it again (most of a
// Stop's own work before). The first line is the format and the key (compact JSON); the last is
// the end record, "Z" and the count of the records before it, so that a cache cut short (a write
// that a machine crash left unfinished: it is not synced) is told from a whole one. A line that
// does not read back exactly, or a missing end, makes the whole cache a miss, and the load
// writes it again.
constexpr std::string_view CACHE_FORMAT = "zembrel-manifest 2";

void put_text(std::string& out, std::string_view text) {
    out += '\t';
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
}

void put_number(std::string& out, double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out += '\t';
    out.append(buffer, result.ptr);
}

void put_number(std::string& out, std::int64_t value) { put_text(out, std::to_string(value)); }

void put_optional(std::string& out, const std::optional<std::string>& value) {
    put_text(out, value ? "1" : "0");
    put_text(out, value.value_or(""));
}

void put_rung(std::string& out, std::string_view kind, const Rung& rung) {
    out += kind;
    put_text(out, rung.model);
    put_optional(out, rung.effort);
    out += '\n';
}

// The first line of a cache stored under `key`.
std::string cache_head(const Document& key) {
    std::string head(CACHE_FORMAT);
    head += '\t';
    head += json_out::dump(key, json_out::Style::compact);
    head += '\n';
    return head;
}

std::string manifest_records(const std::string& head, const Manifest& manifest) {
    std::string out = head;
    for (const auto& [id, model] : manifest.models) {
        out += 'M';
        put_text(out, id);
        put_text(out, model.id);
        put_number(out, model.price_in);
        put_number(out, model.price_out);
        put_number(out, model.context);
        put_number(out, model.swebench);
        put_optional(out, model.recommended_effort);
        put_text(out, model.notes);
        for (const std::string& effort : model.efforts) put_text(out, effort);
        out += '\n';
    }
    for (const auto& [name, effort] : manifest.efforts) {
        out += 'E';
        put_text(out, name);
        put_text(out, effort.name);
        put_number(out, effort.weight);
        put_number(out, effort.volume);
        put_number(out, effort.volume_min);
        put_number(out, effort.volume_max);
        put_text(out, effort.guidance);
        out += '\n';
    }
    for (const auto& [name, rung] : manifest.presets) {
        out += 'P';
        put_text(out, name);
        put_rung(out, "", rung);
    }
    const BudgetSeed& budget = manifest.budget;
    out += 'B';
    put_number(out, budget.min_history);
    put_number(out, budget.min_samples);
    put_number(out, budget.hop_tokens);
    put_number(out, budget.cache_read_multiplier);
    put_number(out, budget.cache_write_multiplier);
    out += '\n';
    for (const auto& [size, dollars] : budget.defaults) {
        out += 'D';
        put_text(out, size);
        put_number(out, dollars);
        out += '\n';
    }
    for (const auto& [token_class, share] : budget.mix) {
        out += 'X';
        put_text(out, token_class);
        put_number(out, share);
        out += '\n';
    }
    for (const Rung& rung : manifest._ladder) put_rung(out, "L", rung);
    for (const Rung& rung : manifest._full) put_rung(out, "F", rung);
    const auto records = std::count(out.begin() + static_cast<std::ptrdiff_t>(head.size()), out.end(), '\n');
    out += 'Z';
    put_number(out, static_cast<std::int64_t>(records));
    out += '\n';
    return out;
}

// The fields of one record line, unescaped; the first is the record's kind.
std::optional<std::vector<std::string>> record_fields(std::string_view line) {
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c != '\\') {
            fields.back() += c;
        } else if (++i < line.size() && (line[i] == '\\' || line[i] == 't' || line[i] == 'n' || line[i] == 'r')) {
            fields.back() += line[i] == 't' ? '\t' : line[i] == 'n' ? '\n' : line[i] == 'r' ? '\r' : '\\';
        } else {
            return std::nullopt;
        }
    }
    return fields;
}

template <typename Number>
Number number_field(const std::string& field) {
    Number value{};
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size()) throw std::invalid_argument("cache field");
    return value;
}

std::optional<std::string> optional_field(const std::vector<std::string>& fields, std::size_t at) {
    if (fields.at(at) == "1") return fields.at(at + 1);
    if (fields.at(at) != "0") throw std::invalid_argument("cache field");
    return std::nullopt;
}

Rung rung_fields(const std::vector<std::string>& fields, std::size_t at) {
    return Rung{fields.at(at), optional_field(fields, at + 1)};
}

// The manifest that the records after `head` in `text` hold; none when they do not read back whole.
std::optional<Manifest> manifest_from_records(std::string_view text, const std::string& head) {
    if (!text.starts_with(head) || !text.ends_with('\n')) return std::nullopt;
    Manifest manifest;
    bool budget_seen = false;
    bool end_seen = false;
    std::int64_t records = 0;
    try {
        std::string_view rest = text.substr(head.size());
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::optional<std::vector<std::string>> fields = record_fields(rest.substr(0, end));
            rest.remove_prefix(end + 1);
            if (!fields) return std::nullopt;
            const std::vector<std::string>& f = *fields;
            const std::string& kind = f.at(0);
            if (kind == "Z" && f.size() == 2) {
                // The end record: nothing after it, and the count of every record before it.
                if (!rest.empty() || number_field<std::int64_t>(f[1]) != records) return std::nullopt;
                end_seen = true;
                break;
            }
            ++records;
            if (kind == "M" && f.size() >= 10) {
                Model model{f[2], number_field<double>(f[3]), number_field<double>(f[4]), number_field<std::int64_t>(f[5]),
                            std::vector<std::string>(f.begin() + 10, f.end()), number_field<double>(f[6]),
                            optional_field(f, 7), f[9]};
                if (!manifest.models.emplace(f[1], std::move(model)).second) return std::nullopt;
            } else if (kind == "E" && f.size() == 8) {
                Effort effort{f[2], number_field<double>(f[3]), number_field<double>(f[4]), number_field<double>(f[5]),
                              number_field<double>(f[6]), f[7]};
                if (!manifest.efforts.emplace(f[1], std::move(effort)).second) return std::nullopt;
            } else if (kind == "P" && f.size() == 5) {
                if (!manifest.presets.emplace(f[1], rung_fields(f, 2)).second) return std::nullopt;
            } else if (kind == "B" && f.size() == 6 && !budget_seen) {
                budget_seen = true;
                manifest.budget.min_history = number_field<std::int64_t>(f[1]);
                manifest.budget.min_samples = number_field<std::int64_t>(f[2]);
                manifest.budget.hop_tokens = number_field<std::int64_t>(f[3]);
                manifest.budget.cache_read_multiplier = number_field<double>(f[4]);
                manifest.budget.cache_write_multiplier = number_field<double>(f[5]);
            } else if (kind == "D" && f.size() == 3) {
                if (!manifest.budget.defaults.emplace(f[1], number_field<double>(f[2])).second) return std::nullopt;
            } else if (kind == "X" && f.size() == 3) {
                if (!manifest.budget.mix.emplace(f[1], number_field<double>(f[2])).second) return std::nullopt;
            } else if (kind == "L" && f.size() == 4) {
                manifest._ladder.push_back(rung_fields(f, 1));
            } else if (kind == "F" && f.size() == 4) {
                manifest._full.push_back(rung_fields(f, 1));
            } else {
                return std::nullopt;
            }
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!budget_seen || !end_seen) return std::nullopt;
    return manifest;
}

// The manifest the cache holds under `key`; none when the cache is missing, unreadable, holds
// another key or does not read back whole.
std::optional<Manifest> cached_manifest(const std::string& cache_path, const Document& key) {
    std::optional<std::string> text;
    try {
        text = files::read_text(cache_path);
    } catch (const OsError&) {
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    return manifest_from_records(*text, cache_head(key));
}

// Stores `manifest` under `key` when its records read back equal (a value they cannot carry is
// never cached). A failure only costs the next load a parse of the files.
void store_manifest(const std::string& cache_path, const Document& key, const Manifest& manifest) {
    try {
        const std::string head = cache_head(key);
        const std::string text = manifest_records(head, manifest);
        const std::optional<Manifest> back = manifest_from_records(text, head);
        if (!back || !(*back == manifest)) return;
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
        if (std::optional<Manifest> cached = cached_manifest(cache_path, key)) {
            return std::make_shared<const Manifest>(std::move(*cached));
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
    if (cache_path_ && quiet) store_manifest(cache_path, key, *manifest);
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
    static Loader loader(shipped_models_path(), [] { return paths::join(state::state_home(), "models-cache.tsv"); });
    return loader;
}

}  // namespace

ManifestPtr load() { return process_loader().load(user_models_path()); }

std::optional<std::string> user_override_error() { return process_loader().user_override_error(user_models_path()); }

}  // namespace zembrel::tiers::models
