// Loading the model manifest: the shipped file, the user's override laid over it, and a memo
// keyed by the override's state, so that the many readers of `load()` cost one stat each.
#pragma once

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
// results by (override path, override modification time and size). `load()` uses one of these per
// process; tests build their own.
class Loader {
public:
    explicit Loader(std::string shipped_path);
    ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    ManifestPtr load(const std::string& user_path);
    std::optional<std::string> user_override_error(const std::string& user_path) const;

private:
    struct Memo;
    std::string shipped_path_;
    std::unique_ptr<Memo> memo_;
};

}  // namespace zembrel::tiers::models
