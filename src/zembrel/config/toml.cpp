/*
 * Parses TOML text into tables and turns toml++ nodes into the plain values the settings use.
 * read_toml parses the file on each call unless a SettingsSnapshot is alive; then it gives a copy
 * of the kept reading for as long as the file's stat data stays the same. The snapshots share one
 * mutex-guarded store, emptied when the last of them ends. The lookups take null and hand null on,
 * so they can be chained without checks in between. value_str and value_repr call each other to
 * print nested values, with in_file_order restoring the order of the source.
 */
#include "zembrel/config/toml.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <tuple>

#include "zembrel/config/config.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/toml_edit.hpp"

namespace zembrel::config {

namespace {

std::string two(int value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02d", value);
    return buffer;
}

std::string date_str(const toml::date& date) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", int{date.year}, int{date.month}, int{date.day});
    return buffer;
}

std::string time_str(const toml::time& time) {
    std::string out = two(time.hour) + ":" + two(time.minute) + ":" + two(time.second);
    // Fractions below a microsecond are dropped: 500000000 ns adds ".500000", while 999 ns adds
    // nothing.
    if (const unsigned micro = time.nanosecond / 1000; micro != 0) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, ".%06u", micro);
        out += buffer;
    }
    return out;
}

// Differs from value_str for text alone: within an array or table a text goes through pyfmt::repr,
// so the text "1" and the number 1 stay apart.
std::string value_repr(const toml::node& node) {
    if (const std::string* text = text_of(&node)) return pyfmt::repr(*text);
    return value_str(node);
}

}  // namespace

toml::table parse_toml(std::string_view text, const std::string& path) {
    try {
        return toml_edit::parse(text, path);
    } catch (const toml_edit::SyntaxError& error) {
        throw InvalidValue("Invalid TOML in '" + path + "': " + error.what());
    }
}

namespace {

std::optional<toml::table> read_fresh(const std::string& path) {
    const std::optional<std::string> text = files::read_text(path);
    if (!text) return std::nullopt;
    return parse_toml(*text, path);
}

// What tells one version of a file from another (device, inode, size, modification time in
// nanoseconds); none for a file that is not there.
using Version = std::optional<std::tuple<dev_t, ino_t, off_t, long long>>;

// The readings of the live settings snapshots, by path.
struct Readings {
    std::mutex mutex;
    int depth = 0;
    // A missing file is kept as well, with neither version nor table, so its absence is also
    // answered from here.
    std::map<std::string, std::pair<Version, std::optional<toml::table>>> files;
};

Readings& readings() {
    static Readings instance;
    return instance;
}

}  // namespace

SettingsSnapshot::SettingsSnapshot() {
    const std::lock_guard<std::mutex> lock(readings().mutex);
    ++readings().depth;
}

SettingsSnapshot::~SettingsSnapshot() {
    const std::lock_guard<std::mutex> lock(readings().mutex);
    // Snapshots may nest or overlap: with two alive, the end of one takes depth from 2 to 1 and
    // keeps the readings for the other.
    if (--readings().depth == 0) readings().files.clear();
}

std::optional<toml::table> read_toml(const std::string& path) {
    Readings& shared = readings();
    std::unique_lock<std::mutex> lock(shared.mutex);
    // With no snapshot alive nothing would ever clear the store, so it is left alone, and the lock
    // is released before the file is read.
    if (shared.depth == 0) {
        lock.unlock();
        return read_fresh(path);
    }
    struct stat info {};
    Version version;
    // The version is taken before the content is read. If the file changes in between, the new
    // content is stored under the old version, and the next call sees a difference and reads
    // again; the other way round, old content could pass for current.
    if (::stat(path.c_str(), &info) == 0) {
        version.emplace(info.st_dev, info.st_ino, info.st_size, files::modified_nanoseconds(info));
    } else if (errno != ENOENT) {
        lock.unlock();
        return read_fresh(path);  // which reports the failure
    }
    if (const auto found = shared.files.find(path); found != shared.files.end() && found->second.first == version) {
        // Returned by value, so a caller may change or move from its table without touching the
        // kept one.
        return found->second.second;
    }
    // A file that does not parse is not kept: its error is raised again at the next reading.
    std::optional<toml::table> doc = read_fresh(path);
    // The lock is held from the lookup to this point, so two threads asking for the same path do
    // not both parse it. An older version's entry is replaced.
    shared.files[path] = {version, doc};
    return doc;
}

toml::table _load_templates_dict(const std::optional<std::string>& path) {
    std::optional<toml::table> doc = read_toml(path.value_or(user_templates_path()));
    return doc ? std::move(*doc) : toml::table{};
}

const toml::table* table_at(const toml::table* table, std::initializer_list<std::string_view> keys) {
    for (const std::string_view key : keys) {
        // Covers a null start as well as a level that failed in the round before: for the keys a,
        // b, c where a.b is a text, as_table gives null and the next round returns it.
        if (table == nullptr) return nullptr;
        const toml::node* node = table->get(key);
        table = node == nullptr ? nullptr : node->as_table();
    }
    return table;
}

const toml::node* value_at(const toml::table* table, std::string_view key) {
    return table == nullptr ? nullptr : table->get(key);
}

// The pointer leads into the node, so it is valid only while the document lives and the node is
// unchanged.
const std::string* text_of(const toml::node* node) {
    if (node == nullptr || !node->is_string()) return nullptr;
    return &node->as_string()->get();
}

bool truthy(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::boolean: return node.as_boolean()->get();
        case toml::node_type::integer: return node.as_integer()->get() != 0;
        case toml::node_type::floating_point: return node.as_floating_point()->get() != 0.0;
        case toml::node_type::string: return !node.as_string()->get().empty();
        case toml::node_type::array: return !node.as_array()->empty();
        case toml::node_type::table: return !node.as_table()->empty();
        // Dates and times land here, so even midnight counts as true.
        default: return true;
    }
}

std::optional<long long> to_int(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::integer: return node.as_integer()->get();
        case toml::node_type::boolean: return node.as_boolean()->get() ? 1 : 0;
        case toml::node_type::floating_point: {
            const double value = node.as_floating_point()->get();
            // Converting a double outside the range of long long is undefined behaviour, so values
            // are cut off at 9.2e18, a little below the limit of about 9.223e18. In range, -2.7
            // becomes -2.
            if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return std::nullopt;
            return static_cast<long long>(std::trunc(value));
        }
        case toml::node_type::string: return pyfmt::parse_int(node.as_string()->get());
        default: return std::nullopt;
    }
}

std::string value_str(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return node.as_string()->get();
        case toml::node_type::boolean: return node.as_boolean()->get() ? "True" : "False";
        case toml::node_type::integer: return std::to_string(node.as_integer()->get());
        case toml::node_type::floating_point: return pyfmt::float_repr(node.as_floating_point()->get());
        case toml::node_type::date: return date_str(node.as_date()->get());
        case toml::node_type::time: return time_str(node.as_time()->get());
        case toml::node_type::date_time: {
            const toml::date_time& moment = node.as_date_time()->get();
            std::string out = date_str(moment.date) + " " + time_str(moment.time);
            if (moment.offset) {
                // The sign is taken off first because division and remainder would each carry it:
                // -90 minutes gives magnitude 90 and "-01:30", whereas -90 / 60 and -90 % 60 are
                // -1 and -30.
                const int minutes = moment.offset->minutes;
                const int magnitude = minutes < 0 ? -minutes : minutes;
                out += (minutes < 0 ? "-" : "+") + two(magnitude / 60) + ":" + two(magnitude % 60);
            }
            return out;
        }
        case toml::node_type::array: {
            std::string out = "[";
            for (const toml::node& element : *node.as_array()) {
                if (out.size() > 1) out += ", ";
                out += value_repr(element);
            }
            return out + "]";
        }
        case toml::node_type::table: {
            std::string out = "{";
            for (const auto& [key, value] : in_file_order(*node.as_table())) {
                if (out.size() > 1) out += ", ";
                out += pyfmt::repr(key) + ": " + value_repr(*value);
            }
            return out + "}";
        }
        case toml::node_type::none: break;
    }
    return "None";
}

// The result points to the nodes of `table`, which must outlive it.
std::vector<std::pair<std::string, const toml::node*>> in_file_order(const toml::table& table) {
    struct Keyed {
        std::string key;
        const toml::node* node;
        toml::source_position at;
    };
    std::vector<Keyed> entries;
    for (const auto& [key, value] : table) entries.push_back({std::string(key.str()), &value, key.source().begin});
    // Sorting goes by line, then by column, which decides within an inline table: { b = 1, a = 2 }
    // gives b, then a. Entries with equal positions keep the parser's order.
    std::stable_sort(entries.begin(), entries.end(), [](const Keyed& a, const Keyed& b) {
        return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
    });
    std::vector<std::pair<std::string, const toml::node*>> out;
    out.reserve(entries.size());
    for (Keyed& entry : entries) out.emplace_back(std::move(entry.key), entry.node);
    return out;
}

}  // namespace zembrel::config
