/*
 * Edits TOML text in place, so that comments and layout away from the edited spot keep their
 * bytes. Document holds the text and its parse as a pair. set, add_table and remove derive byte
 * offsets from that pair through an Index, then hand a range and its replacement to splice, which
 * parses the new text before it swaps both. Offsets, node pointers and the Index describe the
 * state before a splice and must not be used after it. The edits then look the path up in the new
 * parse, and a Rollback restores the old pair if that check throws.
 */
#include "zembrel/support/toml_edit.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace zembrel::toml_edit {

// A span of the text in byte offsets. Outside the anonymous namespace because Document::Index,
// which has this library's linkage, holds some.
struct Range {
    // Half-open: `end` is one past the last byte, so begin == end names a spot to insert at and
    // covers nothing.
    std::size_t begin = 0;
    std::size_t end = 0;
};

namespace {

constexpr std::size_t npos = std::string::npos;

// Also true when both paths are equal, so a section counts as part of its own family.
bool starts_with(const Path& path, const Path& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The keys from `from` up to but not including `to`, which is cut down to the path's length:
// slice({a, b, c}, 1) gives {b, c}. `from` must not exceed that length.
Path slice(const Path& path, std::size_t from, std::size_t to = npos) {
    to = std::min(to, path.size());
    return Path(path.begin() + static_cast<std::ptrdiff_t>(from), path.begin() + static_cast<std::ptrdiff_t>(to));
}

Path joined(Path head, const Path& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// How a path is shown in messages: its keys as given, joined by ".".
std::string display(const Path& path) {
    std::string out;
    for (const std::string& key : path) {
        if (!out.empty()) out += '.';
        out += key;
    }
    return out;
}

// An array written as `[[name]]` sections, as opposed to an array value.
bool is_section_array(const toml::node& node) {
    const toml::array* array = node.as_array();
    // `x = []` counts as a value, since a `[[x]]` header would have made at least one element.
    if (array == nullptr || array->empty()) return false;
    return std::all_of(array->begin(), array->end(), [](const toml::node& element) {
        const toml::table* table = element.as_table();
        // toml++ marks tables written in braces as inline, so `x = [{ a = 1 }]` is a value and
        // `[[x]]` is not.
        return table != nullptr && !table->is_inline();
    });
}

// Recursive comparison by type and content, used to check that a written value reads back as
// intended. Types must match, so 1 and 1.0 differ. Source positions play no part, which lets a
// value parsed on its own equal the one in the document.
bool nodes_equal(const toml::node& a, const toml::node& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case toml::node_type::table: {
            const toml::table& ta = *a.as_table();
            const toml::table& tb = *b.as_table();
            // Equal sizes, and each key of `ta` found in `tb`, mean equal key sets, so `tb` need
            // not be walked as well.
            if (ta.size() != tb.size()) return false;
            for (const auto& [key, value] : ta) {
                const toml::node* other = tb.get(key.str());
                if (other == nullptr || !nodes_equal(value, *other)) return false;
            }
            return true;
        }
        case toml::node_type::array: {
            const toml::array& aa = *a.as_array();
            const toml::array& ab = *b.as_array();
            if (aa.size() != ab.size()) return false;
            for (std::size_t i = 0; i < aa.size(); ++i) {
                if (!nodes_equal(aa[i], ab[i])) return false;
            }
            return true;
        }
        case toml::node_type::string: return a.as_string()->get() == b.as_string()->get();
        case toml::node_type::integer: return a.as_integer()->get() == b.as_integer()->get();
        case toml::node_type::floating_point: {
            const double x = a.as_floating_point()->get();
            const double y = b.as_floating_point()->get();
            // NaN does not equal itself; without the second half, setting a key to `nan` would be
            // refused after the edit.
            return x == y || (x != x && y != y);
        }
        case toml::node_type::boolean: return a.as_boolean()->get() == b.as_boolean()->get();
        case toml::node_type::date: return a.as_date()->get() == b.as_date()->get();
        case toml::node_type::time: return a.as_time()->get() == b.as_time()->get();
        case toml::node_type::date_time: return a.as_date_time()->get() == b.as_date_time()->get();
        case toml::node_type::none: return true;
    }
    return false;
}

// The node at `path`, walking tables only; nullptr when something on the way is missing or is
// not a table.
const toml::node* find(const toml::table& root, const Path& path) {
    // An empty path gives the root. The result points into the parse, so it is valid until the
    // next splice.
    const toml::node* node = &root;
    for (const std::string& key : path) {
        const toml::table* table = node->as_table();
        if (table == nullptr) return nullptr;
        node = table->get(key);
        if (node == nullptr) return nullptr;
    }
    return node;
}

// Line breaks do not count, so scans over blanks stop at the end of a line.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Where every table, key/value line and `[header]` section of the current text lies, in byte
// offsets. Built afresh from the parse before each edit.
struct Document::Index {
    // A key written with "=" and its value (which may be an inline table or an array).
    struct Leaf {
        // The full path from the root: `b.c = 1` below `[a]` has the path a, b, c.
        Path path;
        std::size_t key_begin = 0;  // the last key of the path, as written
        Range value;
        bool in_table_array = false;  // inside a `[[...]]` element: positions only
    };
    struct Table {
        Path path;
        // Points into the document's parse and is valid only until that table is replaced.
        const toml::table* node = nullptr;
        std::size_t key_begin = npos;  // npos for the root
    };
    struct Section {
        Path path;
        bool array = false;
        std::size_t begin = 0;        // start of the header line (0 for the root)
        std::size_t header_end = 0;   // just past the header line
        std::size_t content_end = 0;  // just past the last key/value line, else header_end
    };
    // How a table came to exist, which decides how a key is added to it: the document itself, a
    // table with its own `[path]` line, one implied by a longer header (`[a.b]` implies a), one
    // made by dotted keys (`a.b = 1`), or one inside braces.
    enum class Kind { root, header, implicit, dotted, in_inline };
    // Where new keys of a table go.
    struct Place {
        Kind kind = Kind::root;
        std::size_t section = 0;  // header and dotted tables
        Path prefix;              // dotted and inline: the table's path inside its section/inline table
        Range inline_region;      // in_inline: the enclosing inline table's `{...}`
    };

    // A reference to the document's text, not a copy: once a splice has changed that text, the
    // stored offsets no longer fit it.
    const std::string& text;
    std::vector<std::size_t> line_starts;
    std::size_t first_column_base = 0;  // a byte-order mark before line 1 is not counted
    std::vector<Leaf> leaves;
    std::vector<Table> tables;
    // Path and braces of the inline tables outside `[[...]]` elements, nested ones included.
    std::vector<std::pair<Path, Range>> inlines;
    std::vector<Section> sections;

    // The order matters: walk needs line_starts and the byte-order mark's length to compute
    // offsets, find_sections needs the leaves to tell headers from lines inside values, and the
    // last loop needs the sections to extend them.
    Index(const std::string& text_, const toml::table& root) : text(text_) {
        line_starts.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') line_starts.push_back(i + 1);
        }
        if (text.rfind("\xEF\xBB\xBF", 0) == 0) first_column_base = 3;
        tables.push_back({{}, &root, npos});
        walk(root, {}, false);
        find_sections();
        for (const Leaf& leaf : leaves) {
            // A key inside braces adds nothing: the leaf of the inline table itself already covers
            // its lines.
            if (inline_around(leaf.key_begin)) continue;
            Section& section = sections[section_of(leaf.key_begin)];
            // For "[a]\nx = 1\n\n[b]\n" section a gets header_end 4 and content_end 10. Blank
            // lines and comments after the last key stay outside, so a new key lands directly
            // below that key.
            section.content_end = std::max(section.content_end, line_end(leaf.value.end));
        }
    }

    // Byte offset of a parser position (1-based line, column counted in code points).
    std::size_t offset(const toml::source_position& at) const {
        // A position without a line, or past the last one, becomes the end of the text.
        if (at.line == 0 || at.line > line_starts.size()) return text.size();
        std::size_t pos = line_starts[at.line - 1] + (at.line == 1 ? first_column_base : 0);
        // Steps over whole code points: on a line starting with the two-byte é, column 2 is byte 2
        // of the line and column 3 is byte 3.
        for (std::size_t column = 1; column < at.column && pos < text.size(); ++column) {
            ++pos;
            while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
        }
        return pos;
    }

    Range region(const toml::node& node) const {
        return {offset(node.source().begin), offset(node.source().end)};
    }

    // Just past the line feed that ends the line holding `pos` (the text's end on the last line).
    std::size_t line_end(std::size_t pos) const {
        const std::size_t feed = text.find('\n', pos);
        return feed == npos ? text.size() : feed + 1;
    }

    std::size_t line_start(std::size_t pos) const {
        // The search starts before `pos`, because a line feed at `pos` ends this line rather than
        // the previous one. Position 0 is handled apart, as pos - 1 would wrap around.
        const std::size_t feed = pos == 0 ? npos : text.rfind('\n', pos - 1);
        return feed == npos ? 0 : feed + 1;
    }

    // Fills leaves, tables and inlines by walking the parse depth first. `in_table_array` is
    // passed down, so that whatever lies below a `[[...]]` element is recorded for its position
    // alone.
    void walk(const toml::table& table, const Path& path, bool in_table_array) {
        for (const auto& [key, value] : table) {
            Path child = path;
            child.emplace_back(key.str());
            const std::size_t key_begin = offset(key.source().begin);
            if (const toml::table* sub = value.as_table(); sub != nullptr && !sub->is_inline()) {
                // The elements of a `[[...]]` array share one path, so a path cannot tell their
                // tables apart. They are not recorded, and place_of refuses a path it finds no
                // table for.
                if (!in_table_array) tables.push_back({child, sub, key_begin});
                walk(*sub, child, in_table_array);
            } else if (is_section_array(value)) {
                for (const toml::node& element : *value.as_array()) walk(*element.as_table(), child, true);
            } else {
                leaves.push_back({child, key_begin, region(value), in_table_array});
                // An inline table plays three parts: a leaf that can be removed, a range of braces
                // that holds other keys, and a table that can take new keys.
                if (sub != nullptr) {
                    if (!in_table_array) {
                        inlines.emplace_back(child, region(value));
                        tables.push_back({child, sub, key_begin});
                    }
                    walk(*sub, child, in_table_array);
                }
            }
        }
    }

    // A line within a multi-line array or string can start with "[" too; this keeps find_sections
    // from taking it for a header.
    bool inside_value(std::size_t pos) const {
        return std::any_of(leaves.begin(), leaves.end(),
                           [pos](const Leaf& leaf) { return leaf.value.begin < pos && pos < leaf.value.end; });
    }

    // Every line that starts (after blanks) with "[" outside a value is a table header. A
    // byte-order mark before line 1 belongs to no section, so a header on line 1 is one too.
    void find_sections() {
        // Section 0 is the root, with an empty path and no header line. Loops that look for
        // headers therefore start at index 1.
        sections.push_back({{}, false, 0, first_column_base, first_column_base});
        for (std::size_t start : line_starts) {
            if (start == 0) start = first_column_base;
            if (start >= text.size() || inside_value(start)) continue;
            std::size_t pos = start;
            while (pos < text.size() && is_blank(text[pos])) ++pos;
            if (pos >= text.size() || text[pos] != '[') continue;
            const std::size_t end = line_end(start);
            Section section;
            section.begin = start;
            section.header_end = end;
            section.content_end = end;
            // Starts at the bracket and runs to the line's end, so a comment behind the header is
            // parsed along with it.
            header_path(std::string_view(text).substr(pos, end - pos), section);
            sections.push_back(std::move(section));
        }
    }

    // Reads the key path of one header line by parsing the line on its own.
    static void header_path(std::string_view line, Section& section) {
        toml::table parsed;
        try {
            parsed = toml::parse(line);
        } catch (const toml::parse_error&) {
            throw ShapeError("the file's layout cannot be edited in place");
        }
        const toml::table* table = &parsed;
        // A lone header parses to a chain of tables with one key each: `[a.b]` gives a holding b
        // holding nothing, so the path is a, b and the loop stops at the empty table. `[[a.b]]`
        // ends at an array instead.
        while (table != nullptr && table->size() == 1) {
            const auto entry = *table->cbegin();
            section.path.emplace_back(entry.first.str());
            if (entry.second.is_array()) {
                section.array = true;
                return;
            }
            table = entry.second.as_table();
        }
    }

    // Sections stand in file order, so the last one that begins at or before `pos` is the one
    // holding it. Text ahead of the first header belongs to section 0.
    std::size_t section_of(std::size_t pos) const {
        std::size_t found = 0;
        for (std::size_t i = 1; i < sections.size(); ++i) {
            if (sections[i].begin <= pos) found = i;
        }
        return found;
    }

    // The innermost inline table whose braces hold `pos`.
    const std::pair<Path, Range>* inline_around(std::size_t pos) const {
        const std::pair<Path, Range>* found = nullptr;
        for (const auto& entry : inlines) {
            if (entry.second.begin < pos && pos < entry.second.end) {
                // Braces around one position are nested, so the pair that opens last is the
                // innermost.
                if (found == nullptr || entry.second.begin > found->second.begin) found = &entry;
            }
        }
        return found;
    }

    const Table* table_at(const Path& path) const {
        for (const Table& table : tables) {
            if (table.path == path) return &table;
        }
        return nullptr;
    }

    // Classifies the table at `path` by how it is written. Braces are tested first, since keys
    // inside them must stay there; then comes a header of its own; the position of the table's key
    // separates the two remaining kinds. Throws ShapeError for a table that has no entry, such as
    // one in a `[[...]]` element.
    Place place_of(const Path& path) const {
        Place place;
        if (path.empty()) return place;
        const Table* table = table_at(path);
        if (table == nullptr) throw ShapeError("'" + display(path) + "' cannot be edited in place");
        if (table->node->is_inline()) {
            place.kind = Kind::in_inline;
            place.inline_region = region(*table->node);
            return place;
        }
        if (const auto* around = inline_around(table->key_begin)) {
            place.kind = Kind::in_inline;
            place.inline_region = around->second;
            // For a table a made by dotted keys inside `x = { a.b = 1 }`, the path x, a leaves the
            // prefix a, so a new key c is written as `a.c` within the braces.
            place.prefix = slice(path, around->first.size());
            return place;
        }
        for (std::size_t i = 1; i < sections.size(); ++i) {
            if (!sections[i].array && sections[i].path == path) {
                place.kind = Kind::header;
                place.section = i;
                return place;
            }
        }
        const std::size_t section = section_of(table->key_begin);
        // A key beyond the header line was written in a dotted key line. One within the header
        // line is part of a longer header, as a is in `[a.b]`. The root has no header line, so
        // keys ahead of the first header count as dotted.
        if (table->key_begin >= sections[section].header_end) {
            place.kind = Kind::dotted;
            place.section = section;
            // Below `[s]`, the line `a.b = 1` makes the table s, a; without the section's own path
            // the prefix is a, and a new key c becomes `a.c`.
            place.prefix = slice(path, sections[section].path.size());
            return place;
        }
        place.kind = Kind::implicit;
        return place;
    }

    // Just past the last line of the sections of `path` and of every table below it.
    std::size_t family_end(const Path& path) const {
        std::size_t end = 0;
        bool found = false;
        for (std::size_t i = 1; i < sections.size(); ++i) {
            if (starts_with(sections[i].path, path)) {
                // The maximum is taken over the whole file because the sections of a family need
                // not stand next to each other.
                end = std::max(end, sections[i].content_end);
                found = true;
            }
        }
        return found ? end : text.size();
    }

    // Just past the last line of the dotted keys under `path` in `section`.
    std::size_t dotted_end(const Path& path, std::size_t section) const {
        std::size_t end = sections[section].content_end;
        std::size_t best = 0;
        for (const Leaf& leaf : leaves) {
            if (leaf.in_table_array || !starts_with(leaf.path, path) || inline_around(leaf.key_begin)) continue;
            if (section_of(leaf.key_begin) == section) best = std::max(best, line_end(leaf.value.end));
        }
        // Zero means no matching line was found: a line that holds a leaf is not empty, so its end
        // is above zero.
        return best != 0 ? best : end;
    }
};

// Parses with toml++ and turns its error into a SyntaxError that carries line and column. splice
// relies on this type to recognise a replacement that does not parse.
toml::table parse(std::string_view text, std::string_view source) {
    try {
        return toml::parse(text, source);
    } catch (const toml::parse_error& error) {
        const toml::source_position& at = error.source().begin;
        throw SyntaxError(std::string(error.description()) + " (at line " + std::to_string(at.line) + ", column " +
                          std::to_string(at.column) + ")");
    }
}

std::string render_key(std::string_view key) {
    // An empty key has no bare form and is written as "". A key holding a dot must be quoted as
    // well, or a.b would be read as two keys.
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    return bare ? std::string(key) : render_string(key);
}

// Joins the rendered keys, so dots inside a key stay apart from the separators: {a, b.c} gives
// a."b.c".
std::string render_path(const Path& path) {
    std::string out;
    for (const std::string& key : path) {
        if (!out.empty()) out += '.';
        out += render_key(key);
    }
    return out;
}

std::string render_string(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                // Where char is signed, bytes from 0x80 up are negative; without the cast they
                // would pass for control characters.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string render_string_array(const std::vector<std::string>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += render_string(values[i]);
    }
    out += "]";
    return out;
}

// `table_` is parsed from `text_`, since the argument has been moved from by then. This needs
// `text_` declared ahead of `table_`. Text that does not parse throws SyntaxError, so no Document
// exists without a matching parse.
Document::Document(std::string text) : text_(std::move(text)), table_(parse(text_)) {}

namespace {

// Puts a document's text and parse back as they were when an edit is refused after it spliced:
// a refused edit leaves the document unchanged. The parse is made again from the saved text
// rather than copied, since a copied table loses the source positions every edit relies on.
class Rollback {
public:
    // Copies the text as it is at construction, so it must be created before the first splice of
    // an edit.
    Rollback(std::string& text, toml::table& table) : text_(text), table_(table), saved_text_(text) {}
    Rollback(const Rollback&) = delete;
    Rollback& operator=(const Rollback&) = delete;
    ~Rollback() {
        // splice replaces text and parse together, so unchanged text means that the parse still
        // fits and nothing has to be restored.
        if (armed_ && text_ != saved_text_) {
            // The parse comes first because the move below empties the saved text.
            table_ = parse(saved_text_);
            text_ = std::move(saved_text_);
        }
    }
    void keep() { armed_ = false; }

private:
    std::string& text_;
    toml::table& table_;
    std::string saved_text_;
    bool armed_ = true;
};

}  // namespace

// Replaces the bytes from `begin` up to `end`; the methods here change the document through it.
// The new text is parsed before anything is assigned, so a failure throws ShapeError and leaves
// both members as they were. On success the old nodes are gone, and pointers into them with them.
void Document::splice(std::size_t begin, std::size_t end, std::string_view with) {
    std::string next = text_.substr(0, begin);
    next += with;
    next += std::string_view(text_).substr(end);
    toml::table parsed;
    try {
        parsed = parse(next);
    } catch (const SyntaxError&) {
        throw ShapeError("the file's layout around it cannot be edited in place");
    }
    text_ = std::move(next);
    table_ = std::move(parsed);
}

namespace {

// The text that puts a new `[header]` section holding `entries` at `pos` of `text`, with one
// empty line before it and, when more text follows, after it.
std::string section_text(const std::string& text, std::size_t pos, const Path& path,
                         const std::vector<Entry>& entries) {
    std::string block;
    if (pos > 0) {
        // After "a = 1" without a final line feed, one feed ends that line and the next makes the
        // empty line. After "a = 1\n" just the second is added, and after "a = 1\n\n" neither.
        if (text[pos - 1] != '\n') block += '\n';
        const bool blank_before = pos >= 2 && text[pos - 1] == '\n' && text[pos - 2] == '\n';
        if (!blank_before && !(pos == 1 && text[0] == '\n')) block += '\n';
    }
    block += "[" + render_path(path) + "]\n";
    // Keys are quoted as needed, but values are inserted as they stand and must already be TOML
    // text.
    for (const auto& [key, value] : entries) block += render_key(key) + " = " + value + "\n";
    if (pos < text.size() && text[pos] != '\n') block += '\n';
    return block;
}

std::string inline_text(const std::vector<Entry>& entries) {
    if (entries.empty()) return "{}";
    std::string out = "{ ";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ", ";
        out += render_key(entries[i].first) + " = " + entries[i].second;
    }
    return out + " }";
}

// Puts `key = value` (key already rendered) into the inline table at `region`.
std::pair<Range, std::string> into_inline(const std::string& text, Range region, const std::string& entry) {
    // For "{ a = 1 }" at offset 0, `last` moves from the brace at 8 back to 7, just behind the 1;
    // inserting ", b = 2" there gives "{ a = 1, b = 2 }". Empty braces, or braces with blanks
    // alone, are replaced whole, since no comma may come first.
    std::size_t last = region.end - 1;  // the closing brace
    while (last > region.begin + 1 && is_blank(text[last - 1])) --last;
    if (last == region.begin + 1) return {region, "{ " + entry + " }"};
    return {{last, last}, ", " + entry};
}

// A line inserted at `pos`, which is a line start or the end of the text.
std::string line_at(const std::string& text, std::size_t pos, const std::string& line) {
    // The leading line feed is needed when the last line of the text has none; the entry would
    // otherwise continue that line.
    return (pos > 0 && text[pos - 1] != '\n' ? "\n" : "") + line + "\n";
}

}  // namespace

// Writes one value, by one of three ways: a missing parent table goes through add_table, an
// existing value has its bytes replaced, and a new key of an existing table is inserted where
// place_of says. `value_toml` is TOML text, not a raw string. Whichever way is taken, the result
// is read back before the change is kept.
void Document::set(const Path& path, std::string_view value_toml) {
    if (path.empty()) throw ShapeError("an empty key names the whole document");
    Rollback rollback(text_, table_);
    const toml::table* parent = &table_;
    std::size_t depth = 0;
    // Walks down to the parent of the last key and stops early at a missing table. For a, b, c
    // with only a present, `depth` stops at 1, and 1 + 1 < 3 tells that the parent is missing.
    for (; depth + 1 < path.size(); ++depth) {
        const toml::node* node = parent->get(path[depth]);
        if (node == nullptr) break;
        if (!node->is_table()) throw ShapeError("'" + display(slice(path, 0, depth + 1)) + "' holds a value, not a table");
        parent = node->as_table();
    }
    const Index index(text_, table_);
    if (depth + 1 < path.size()) {
        // add_table has its own Rollback, which is finished when it returns. The one in this
        // method still covers the whole edit if the check at the end fails.
        add_table(slice(path, 0, path.size() - 1), {{path.back(), std::string(value_toml)}});
    } else if (const toml::node* existing = parent->get(path.back())) {
        // Replacing a table, inline or not, would drop its keys, so this is refused.
        if (existing->is_table() || is_section_array(*existing)) {
            throw ShapeError(std::string(NAMES_A_TABLE));
        }
        const Range value = index.region(*existing);
        // Just the value's bytes are replaced; the key, the spacing and a comment behind the value
        // stay.
        splice(value.begin, value.end, value_toml);
    } else {
        const Path table_path = slice(path, 0, path.size() - 1);
        const Index::Place place = index.place_of(table_path);
        const std::string entry = render_path(joined(place.prefix, {path.back()})) + " = " + std::string(value_toml);
        switch (place.kind) {
            case Index::Kind::root: {
                const std::size_t end = index.sections[0].content_end;
                // The root has keys of its own, so the entry goes below the last of them. It must
                // stay ahead of the first header, or it would become part of that section.
                if (end > index.first_column_base) {
                    splice(end, end, line_at(text_, end, entry));
                } else if (index.sections.size() > 1) {
                    const std::size_t at = index.sections[1].begin;
                    // No root keys yet: the entry goes directly in front of the first header, with
                    // an empty line between them.
                    splice(at, at, entry + "\n\n");
                } else {
                    splice(text_.size(), text_.size(), line_at(text_, text_.size(), entry));
                }
                break;
            }
            case Index::Kind::header: {
                const std::size_t end = index.sections[place.section].content_end;
                splice(end, end, line_at(text_, end, entry));
                break;
            }
            case Index::Kind::dotted: {
                const std::size_t end = index.dotted_end(table_path, place.section);
                splice(end, end, line_at(text_, end, entry));
                break;
            }
            case Index::Kind::in_inline: {
                const auto [range, with] = into_inline(text_, place.inline_region, entry);
                splice(range.begin, range.end, with);
                break;
            }
            case Index::Kind::implicit: {
                const std::size_t end = index.family_end(table_path);
                // A table that is merely implied has no header to add the key to, so it gets one,
                // placed after its subtables. With `[a.b]` present, setting a.c adds `[a]` with c
                // below that section.
                splice(end, end, section_text(text_, end, table_path, {{path.back(), std::string(value_toml)}}));
                break;
            }
        }
    }
    // Parses the value on its own and compares it with what the document now holds at `path`. Text
    // that parses but puts something else there is refused, and the Rollback undoes the splice.
    const toml::table expected = parse("v = " + std::string(value_toml));
    const toml::node* written = find(table_, path);
    if (written == nullptr || !nodes_equal(*written, *expected.get("v"))) {
        throw ShapeError("the file's layout around it cannot be edited in place");
    }
    rollback.keep();
}

// Creates a table that must not exist yet, in the style of its deepest existing ancestor: a header
// section, dotted key lines or an entry inside braces. Entry values are TOML text; entry keys are
// raw and are quoted here as needed.
void Document::add_table(const Path& path, const std::vector<Entry>& entries) {
    if (path.empty()) throw ShapeError("an empty key names the whole document");
    Rollback rollback(text_, table_);
    // The deepest table on the way that exists already; the rest is created.
    const toml::table* parent = &table_;
    std::size_t depth = 0;
    for (; depth < path.size(); ++depth) {
        const toml::node* node = parent->get(path[depth]);
        if (node == nullptr) break;
        // Tested before the type, so a value at the full path is reported as existing too.
        if (depth + 1 == path.size()) throw ShapeError("'" + display(path) + "' exists already");
        if (!node->is_table()) throw ShapeError("'" + display(slice(path, 0, depth + 1)) + "' holds a value, not a table");
        parent = node->as_table();
    }
    // For the path a, b, c with only a present, `existing` is a and `missing` is b, c.
    const Path existing = slice(path, 0, depth);
    const Path missing = slice(path, depth);
    const Index index(text_, table_);
    const Index::Place place = index.place_of(existing);
    switch (place.kind) {
        case Index::Kind::root:
            // No ancestor exists, so the new section goes to the end of the text, where it cannot
            // split another section.
            splice(text_.size(), text_.size(), section_text(text_, text_.size(), path, entries));
            break;
        case Index::Kind::header:
        case Index::Kind::implicit: {
            // Goes after the ancestor's own section and its subtables, which keeps the family
            // together.
            const std::size_t end = index.family_end(existing);
            splice(end, end, section_text(text_, end, path, entries));
            break;
        }
        case Index::Kind::dotted: {
            std::string lines;
            // With the prefix a, the missing key b and an entry k, the line reads `a.b.k = value`,
            // in the manner of the dotted keys around it.
            const Path base = joined(place.prefix, missing);
            for (const auto& [key, value] : entries) lines += render_path(joined(base, {key})) + " = " + value + "\n";
            // Without entries there would be no line to make the table exist, so it is written as
            // an empty inline table.
            if (entries.empty()) lines = render_path(base) + " = {}\n";
            const std::size_t end = index.dotted_end(existing, place.section);
            splice(end, end, (end > 0 && text_[end - 1] != '\n' ? "\n" : "") + lines);
            break;
        }
        case Index::Kind::in_inline: {
            const std::string entry = render_path(joined(place.prefix, missing)) + " = " + inline_text(entries);
            const auto [range, with] = into_inline(text_, place.inline_region, entry);
            splice(range.begin, range.end, with);
            break;
        }
    }
    const toml::node* written = find(table_, path);
    // The size is compared as well, so that a table holding more or fewer keys than were given is
    // refused. Duplicate keys in `entries` already fail to parse in splice.
    if (written == nullptr || !written->is_table() || written->as_table()->size() != entries.size()) {
        throw ShapeError("the file's layout around it cannot be edited in place");
    }
    rollback.keep();
}

// Returns false, without touching the document, for an empty path or a key that is not there. If
// the key is there, it is either gone on return or a ShapeError is thrown and the old text is
// back.
bool Document::remove(const Path& path) {
    if (path.empty()) return false;
    const toml::node* node = find(table_, path);
    if (node == nullptr) return false;
    Rollback rollback(text_, table_);
    // `node` points into the parse that this call replaces, so it must not be used afterwards.
    remove_present(path, *node);
    // Success means the key is gone: lines taken out around a header the index did not see would
    // leave the table standing while the caller believes it removed.
    if (find(table_, path) != nullptr) throw ShapeError("'" + display(path) + "' cannot be removed in place");
    rollback.keep();
    return true;
}

// Cuts out a key that is known to exist. An entry inside braces goes together with a comma;
// anything else is removed as whole lines: its key lines, its sections and those of its subtables.
// `found` must belong to the current parse.
void Document::remove_present(const Path& path, const toml::node& found) {
    const toml::node* node = &found;
    const Index index(text_, table_);
    const toml::table* as_table = node->as_table();
    // Values, including inline tables and plain arrays, have one leaf at their exact path. Tables
    // made by headers or dotted keys, and `[[...]]` arrays, have none and are collected by prefix
    // further down.
    const bool written_with_equals = !is_section_array(*node) && (as_table == nullptr || as_table->is_inline());

    if (written_with_equals) {
        const Index::Leaf* leaf = nullptr;
        for (const Index::Leaf& candidate : index.leaves) {
            if (!candidate.in_table_array && candidate.path == path) leaf = &candidate;
        }
        if (leaf == nullptr) throw ShapeError("'" + display(path) + "' cannot be removed in place");
        if (const auto* around = index.inline_around(leaf->key_begin)) {
            // The leaf's position is that of its last key. For `x = { a.b = 1 }`, cutting from b
            // would leave `a.` behind, so dotted entries inside braces are refused.
            if (around->first.size() + 1 != path.size()) {
                throw ShapeError("'" + display(path) + "' cannot be removed from its inline table in place");
            }
            // Take the entry out together with one neighbouring comma.
            const Range braces = around->second;
            std::size_t begin = leaf->key_begin;
            std::size_t end = leaf->value.end;
            std::size_t after = end;
            while (after < braces.end && is_blank(text_[after])) ++after;
            // Removing a from "{ a = 1, b = 2 }" cuts offsets 2 to 9, the comma and its blank
            // included, and leaves "{ b = 2 }". Removing b finds no comma behind it, so the one in
            // front goes and "{ a = 1 }" is left.
            if (text_[after] == ',') {
                end = after + 1;
                while (end < braces.end && is_blank(text_[end])) ++end;
            } else {
                std::size_t before = begin;
                while (before > braces.begin + 1 && is_blank(text_[before - 1])) --before;
                if (text_[before - 1] == ',') {
                    begin = before - 1;
                } else {
                    begin = braces.begin;  // the only entry: leave an empty table
                    end = braces.end;
                    splice(begin, end, "{}");
                    return;
                }
            }
            splice(begin, end, "");
            return;
        }
    } else if (index.inline_around(index.region(*node).begin) != nullptr) {
        throw ShapeError("'" + display(path) + "' cannot be removed from its inline table in place");
    }

    // Whole lines: the key/value lines under the path and its `[header]` sections.
    std::vector<Range> ranges;
    for (const Index::Leaf& leaf : index.leaves) {
        // Leaves of `[[...]]` elements can be skipped, since their lines lie within the section
        // ranges collected next. Keys inside braces go with the line of their inline table.
        if (leaf.in_table_array || !starts_with(leaf.path, path) || index.inline_around(leaf.key_begin)) continue;
        // Starts at the line's beginning, not at the key, because the leading keys of a dotted
        // name stand ahead of key_begin.
        ranges.push_back({index.line_start(leaf.key_begin), index.line_end(leaf.value.end)});
    }
    for (std::size_t i = 1; i < index.sections.size(); ++i) {
        const Index::Section& section = index.sections[i];
        if (starts_with(section.path, path)) ranges.push_back({section.begin, section.content_end});
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    std::vector<Range> merged;
    for (const Range& range : ranges) {
        // A section's range already covers its key lines, so ranges overlap: 0-10, 4-8 and 10-15
        // become 0-15. Without merging, bytes would be erased twice and later offsets would be
        // wrong.
        if (!merged.empty() && range.begin <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
    std::string text = text_;
    // Works from the last range to the first, so the offsets of the ranges still to come stay
    // valid.
    for (auto it = merged.rbegin(); it != merged.rend(); ++it) {
        std::size_t begin = it->begin;
        std::size_t end = it->end;
        // Keep one empty line where the removed lines stood between two blocks, none at the ends
        // (a byte-order mark stays where it is, in front of everything).
        const bool blank_before = begin <= index.first_column_base ||
                                  (begin >= 2 && text[begin - 1] == '\n' && text[begin - 2] == '\n');
        // In "a = 1\n\n[b]\nx = 1\n\n[c]\n" section b covers 7 to 17. An empty line stands before
        // it, so the one behind it at 17 goes too, leaving "a = 1\n\n[c]\n".
        if (blank_before) {
            while (end < text.size() && text[end] == '\n') ++end;
        }
        // When the cut reaches the end of the text, the empty lines in front of it go as well: "a
        // = 1\n\n[b]\n" becomes "a = 1\n".
        if (end == text.size()) {
            while (begin >= 2 && text[begin - 1] == '\n' && text[begin - 2] == '\n') --begin;
        }
        text.erase(begin, end - begin);
    }
    // The cuts are made in a copy and handed over at once, so just the final text has to parse,
    // not the steps in between.
    splice(0, text_.size(), text);
}

}  // namespace zembrel::toml_edit
