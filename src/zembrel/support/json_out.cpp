/*
 * Turns a JSON value into ASCII text by a recursive walk that appends to one string. Both dump
 * overloads share the same template, and keys, string values and quote share one escaping routine.
 * The styles differ only in the separators and line breaks put around members. Recursion goes
 * deeper with each nested container, so stack use grows with the nesting of the value.
 */
#include "zembrel/support/json_out.hpp"

#include <nlohmann/json.hpp>
#include <cmath>

#include "zembrel/support/errors.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::json_out {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, char32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

void append_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            out += static_cast<char>(byte);  // the common case, without decoding
            ++pos;
            continue;
        }
        // This call moves `pos` past what it decoded; the loop header has no step of its own.
        const char32_t c = pyfmt::next_code_point(text, pos);
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\b': out += "\\b"; break;
            case U'\f': out += "\\f"; break;
            default:
                if (c >= 0xD800 && c <= 0xDFFF) {
                    // Only an ill-formed byte decodes to a surrogate; a lone surrogate in the
                    // file would make it unreadable, so write the replacement character.
                    append_u_escape(out, 0xFFFD);
                } else if (c > 0xFFFF) {
                    // For U+1F600, v is 0xF600: its upper ten bits 0x3D give D83D and its lower
                    // ten bits 0x200 give DE00.
                    const char32_t v = c - 0x10000;
                    append_u_escape(out, 0xD800 + (v >> 10));
                    append_u_escape(out, 0xDC00 + (v & 0x3FF));
                } else {
                    append_u_escape(out, c);
                }
        }
    }
    out += '"';
}

void append_float(std::string& out, double x) {
    // JSON's grammar has no such numbers; these are the words json_scan::number_value reads back.
    if (std::isnan(x)) {
        out += "NaN";
    } else if (std::isinf(x)) {
        out += x > 0 ? "Infinity" : "-Infinity";
    } else {
        out += pyfmt::float_repr(x);
    }
}

// Holds a reference to the caller's string, which must outlive the writer. It is a template
// because the ordered and the sorted JSON classes are distinct types, though they share the same
// value_t.
template <class Json>
class Writer {
public:
    Writer(std::string& out, Style style) : out_(out), style_(style) {}

    // `depth` is the number of containers around `value`; it affects indentation only and sets no
    // limit.
    void write(const Json& value, int depth) {
        switch (value.type()) {
            case nlohmann::json::value_t::null: out_ += "null"; break;
            case nlohmann::json::value_t::boolean:
                out_ += value.template get<bool>() ? "true" : "false";
                break;
            case nlohmann::json::value_t::number_integer:
                out_ += std::to_string(value.template get<std::int64_t>());
                break;
            // Kept apart from the signed case because values from 2^63 up do not fit in int64_t.
            case nlohmann::json::value_t::number_unsigned:
                out_ += std::to_string(value.template get<std::uint64_t>());
                break;
            case nlohmann::json::value_t::number_float:
                append_float(out_, value.template get<double>());
                break;
            case nlohmann::json::value_t::string:
                append_string(out_, value.template get_ref<const std::string&>());
                break;
            case nlohmann::json::value_t::array:
                write_container(value, depth, '[', ']', [&](const auto& item) { write(item, depth + 1); });
                break;
            case nlohmann::json::value_t::object:
                // items() gives access to the keys, which plain iteration over an object would
                // not. Members come in the container's own order: insertion order for
                // ordered_json, sorted by key for json.
                write_container(value.items(), depth, '{', '}', [&](const auto& member) {
                    append_string(out_, member.key());
                    out_ += style_ == Style::compact ? ":" : ": ";
                    write(member.value(), depth + 1);
                });
                break;
            case nlohmann::json::value_t::binary:
                throw InvalidValue("Object of type bytes is not JSON serializable");
            case nlohmann::json::value_t::discarded:
                throw InvalidValue("a discarded value cannot be written");
        }
    }

private:
    // Handles brackets, separators and line breaks, while `write_one` writes just the element, so
    // arrays and objects share one layout.
    template <class Range, class WriteOne>
    void write_container(const Range& range, int depth, char open, char close, WriteOne&& write_one) {
        out_ += open;
        bool first = true;
        for (const auto& element : range) {
            // In indent2 the comma stands alone because a line break follows, which avoids a
            // trailing space.
            if (!first) out_ += style_ == Style::spaced ? ", " : ",";
            first = false;
            newline(depth + 1);
            write_one(element);
        }
        // An empty container never clears `first`, so it stays "[]" or "{}" on one line even in
        // indent2. Otherwise the closing bracket goes back to the indentation of the line that
        // opened it.
        if (!first) newline(depth);
        out_ += close;
    }

    void newline(int depth) {
        // Callers need not check the style, as this does nothing for compact and spaced.
        if (style_ != Style::indent2) return;
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    }

    std::string& out_;
    Style style_;
};

template <class Json>
std::string dump_any(const Json& value, Style style) {
    std::string out;
    // If write throws, the partial text in `out` is discarded with it and the caller gets only the
    // exception.
    Writer<Json>(out, style).write(value, 0);
    return out;
}

}  // namespace

std::string dump(const nlohmann::ordered_json& value, Style style) { return dump_any(value, style); }

std::string dump(const nlohmann::json& value, Style style) { return dump_any(value, style); }

std::string quote(std::string_view text) {
    std::string out;
    append_string(out, text);
    return out;
}

}  // namespace zembrel::json_out
