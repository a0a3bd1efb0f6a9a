/*
 * Builds the text sent to tmux and takes apart the listings it returns. A listing is requested
 * with field_format and must be parsed with the same field list, since values are matched to names
 * by position alone. The escaping helpers serve different readers, the configuration parser and
 * the format expander, so one cannot stand in for the other.
 */
#include "zembrel/backends/tmux/text.hpp"

#include <algorithm>
#include <cstdio>

namespace zembrel::backends::tmux::text {

namespace {

// The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and count as
// control characters.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20; }

}  // namespace

// The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        // After a trailing separator `start` equals the size, which substr still accepts, giving
        // the last empty piece.
        start = end + 1;
    }
}

std::string field_format(const std::vector<std::string>& fields) {
    std::string format;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) format += FIELD_SEPARATOR;
        format += "#{" + fields[i] + "}";
    }
    return format;
}

bool is_pane_id(std::string_view text) {
    return text.size() >= 2 && text.front() == '%' &&
           std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<Row> parse_pane_rows(std::string_view output, const std::vector<std::string>& fields) {
    std::vector<Row> rows;
    for (std::string_view line : split(output, '\n')) {
        if (line.empty()) continue;
        const std::vector<std::string_view> values = split(line, FIELD_SEPARATOR);
        // front() is valid here because split returns at least one piece.
        if (!is_pane_id(values.front())) continue;
        Row row;
        for (std::size_t i = 0; i < fields.size() && i < values.size(); ++i) {
            row.emplace(fields[i], std::string(values[i]));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string strip_control_chars(std::string_view value) {
    std::string clean;
    clean.reserve(value.size());
    for (char c : value) {
        if (!is_control(c)) clean += c;
    }
    return clean;
}

std::string config_string(std::string_view text) {
    const bool plain = std::none_of(text.begin(), text.end(), [](char c) { return c == '\'' || is_control(c); });
    if (plain) return "'" + std::string(text) + "'";
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"' || c == '$' || c == '~') {
            out += '\\';
            out += c;
        } else if (is_control(c)) {
            // Room for the backslash, three digits and the closing NUL: a line feed becomes \012.
            // The fixed width keeps a digit that follows out of the escape.
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
            out += octal;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string escape_format(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (std::size_t pos = 0; pos < text.size();) {
        if (text[pos] != '#') {
            out += text[pos++];
            continue;
        }
        // A run is handled whole because the character after it decides: "a#b#[c" becomes
        // "a##b#[c". A run that ends the text gives npos, which min turns into the size.
        const std::size_t run_end = std::min(text.find_first_not_of('#', pos), text.size());
        const std::string_view run = text.substr(pos, run_end - pos);
        // Doubling before "[" would not give the text back: tmux keeps "##[" as it stands.
        const bool style = run_end < text.size() && text[run_end] == '[';
        out += run;
        if (!style) out += run;
        pos = run_end;
    }
    return out;
}

}  // namespace zembrel::backends::tmux::text
