// Loading the model manifest: the shipped file, the user's override laid over it, and a memo
// keyed by the override's state, so that the many readers of `load()` cost one stat each. Across
// processes the merged document is kept in a cache file keyed by the state of both files, so a
// hook that prices a turn parses no TOML while neither file changed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zembrel/tiers/models.hpp"

namespace zembrel::tiers::models {

// The current manifest: the shipped file with the user's override laid over it, cached per
// override state. A bad override is ignored with a warning on "zembrel.models"; a bad shipped
// manifest throws.
ManifestPtr load();

// The manifest an operation works on: the one given, or the loaded one when none is given
// (kept alive for as long as this object lives).
class ManifestRef {
public:
    explicit ManifestRef(const Manifest* given) : held_(given ? nullptr : load()), manifest_(given ? given : held_.get()) {}
    const Manifest& operator*() const { return *manifest_; }
    const Manifest* operator->() const { return manifest_; }
    const Manifest* get() const { return manifest_; }

private:
    ManifestPtr held_;
    const Manifest* manifest_;
};

// Why the user's override is unusable (the error text), or none; never logs.
std::optional<std::string> user_override_error();

// The path of the shipped manifest, `models.toml` in the shipped asset directory.
std::string shipped_models_path();

// The override laid over the shipped document (see the loader for the rules); `base` is unchanged.
Document _merge(const Document& base, const Document& over);

// Loads manifests from one shipped file with an override laid over it, remembering the last 8
// results by (override path, override modification time and size). With a `cache_path`, a merged
// document that parsed without a warning is also stored there with the state (device, inode,
// size, modification and change times) of both files, and read back instead of both files while
// that state holds; a cache that is missing, unreadable, of another state or not provably whole
// (its end record, the count of its records, missing or wrong) is rebuilt. `load()`
// uses one of these per process, caching in the state home; tests build their own.
class Loader {
public:
    // `cache_path` is asked at each load that reads the files (the state home can move).
    explicit Loader(std::string shipped_path, std::function<std::string()> cache_path = {});
    ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    ManifestPtr load(const std::string& user_path);
    std::optional<std::string> user_override_error(const std::string& user_path) const;

private:
    struct Memo;
    ManifestPtr build(const std::string& user_path, bool user_exists);
    std::string shipped_path_;
    std::function<std::string()> cache_path_;
    std::unique_ptr<Memo> memo_;
};

}  // namespace zembrel::tiers::models
