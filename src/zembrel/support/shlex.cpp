/*
 * Turns argument vectors into shell command text and such text back into words. join runs each
 * word through quote, and split undoes both, so splitting a joined line gives the same words back,
 * empty ones included. split reads its input once, left to right, and throws on unfinished quoting
 * instead of returning the words found so far.
 */
#include "zembrel/support/shlex.hpp"

#include "zembrel/support/errors.hpp"

namespace zembrel::shlex {

namespace {

bool is_safe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string quote(std::string_view text) {
    if (text.empty()) return "''";
    bool safe = true;
    for (char c : text) safe = safe && is_safe(c);
    if (safe) return std::string(text);
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // Closes the quoted part, adds ' between double quotes and opens a new part: a'b
            // becomes 'a'"'"'b', three neighbours that a shell reads as one word.
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ' ';
        out += quote(words[i]);
    }
    return out;
}

std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // a word has started, even if it is still empty ('' or "")
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos++];
        if (is_blank(c)) {
            if (in_word) words.push_back(std::move(word));
            // The move leaves `word` in an unspecified state, so it is cleared before reuse.
            word.clear();
            in_word = false;
        } else if (c == '\\') {
            if (pos >= text.size()) throw InvalidValue("No escaped character");
            word += text[pos++];
            in_word = true;
        } else if (c == '\'' || c == '"') {
            // Quotes do not end a word: a"b c"d is the single word ab cd.
            in_word = true;
            for (;;) {
                if (pos >= text.size()) throw InvalidValue("No closing quotation");
                const char q = text[pos++];
                if (q == c) break;
                if (c == '"' && q == '\\') {
                    if (pos >= text.size()) throw InvalidValue("No escaped character");
                    const char escaped = text[pos++];
                    if (escaped != '"' && escaped != '\\') word += '\\';
                    word += escaped;
                } else {
                    word += q;
                }
            }
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

}  // namespace zembrel::shlex
