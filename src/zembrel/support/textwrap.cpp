#include "zembrel/support/textwrap.hpp"

#include <pcre2.h>

#include <stdexcept>

#include "zembrel/support/pyfmt.hpp"

namespace zembrel::textwrap {

namespace {

using pyfmt::length;

constexpr int tab_size = 8;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offset of code point number `count` in `text` (or its size when shorter).
std::size_t byte_offset(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        if (is_continuation(text[i])) continue;
        if (count == 0) return i;
        --count;
    }
    return text.size();
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_blank(std::string_view chunk) {
    for (char c : chunk) {
        if (!is_ascii_space(c)) return false;
    }
    return true;
}

// Tabs to blanks at columns of eight, then every other whitespace character to one blank.
std::string munge_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t column = 0;
    for (char c : text) {
        if (c == '\t') {
            const std::size_t spaces = tab_size - column % tab_size;
            out.append(spaces, ' ');
            column += spaces;
            continue;
        }
        if (c == '\n' || c == '\r') column = 0;
        else if (!is_continuation(c)) ++column;
        out += is_ascii_space(c) ? ' ' : c;
    }
    return out;
}

// The word separator: runs of whitespace, em-dashes written as "--" between words, and words
// that may be split after the hyphen of a compound ("read-" "only") but not inside "-b" or "--x".
class WordSeparator {
public:
    WordSeparator() {
        static constexpr const char* pattern =
            R"(([\t\n\x0b\x0c\r ]+)"
            R"(|(?<=[\w!"'&.,?])-{2,}(?=\w))"
            R"(|[^\t\n\x0b\x0c\r ]+?(?:-(?:(?<=[^\d\W]{2}-)|(?<=[^\d\W]-[^\d\W]-))(?=[^\d\W]-?[^\d\W]))"
            R"(|(?=[\t\n\x0b\x0c\r ]|\z))"
            R"(|(?<=[\w!"'&.,?])(?=-{2,}\w))))";
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                              &error, &offset, nullptr);
        if (code_ == nullptr) throw std::logic_error("textwrap: word separator does not compile");
        data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }
    ~WordSeparator() {
        pcre2_match_data_free(data_);
        pcre2_code_free(code_);
    }
    WordSeparator(const WordSeparator&) = delete;
    WordSeparator& operator=(const WordSeparator&) = delete;

    // Python's re.split with the separator captured, empty pieces dropped. Only a word with a
    // hyphen needs the pattern: every other piece is a whitespace run or a word up to the next
    // one. The pattern looks no further than the word it is in (whitespace and either end of
    // the text read alike to each of its look-arounds), so it is matched against that word alone.
    std::vector<std::string> split(std::string_view text) const {
        std::vector<std::string> chunks;
        std::size_t start = 0;
        while (start < text.size()) {
            const bool blank = is_ascii_space(text[start]);
            std::size_t end = start + 1;
            while (end < text.size() && is_ascii_space(text[end]) == blank) ++end;
            const std::string_view piece = text.substr(start, end - start);
            if (blank || piece.find('-') == std::string_view::npos) {
                chunks.emplace_back(piece);
            } else {
                split_word(piece, chunks);
            }
            start = end;
        }
        return chunks;
    }

private:
    void split_word(std::string_view word, std::vector<std::string>& chunks) const {
        std::size_t done = 0;
        // The first match checks the word for valid UTF-8; the later ones need not again.
        uint32_t flags = 0;
        while (done < word.size()) {
            const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(word.data()), word.size(), done, flags,
                                       data_, nullptr);
            flags = PCRE2_NO_UTF_CHECK;
            if (rc < 0) break;  // no further separator (or text that is not UTF-8): the rest is one piece
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_);
            if (ovector[0] > done) chunks.emplace_back(word.substr(done, ovector[0] - done));
            chunks.emplace_back(word.substr(ovector[0], ovector[1] - ovector[0]));
            if (ovector[1] == ovector[0]) break;  // cannot happen: every alternative consumes
            done = ovector[1];
        }
        if (done < word.size()) chunks.emplace_back(word.substr(done));
    }

    pcre2_code* code_ = nullptr;
    pcre2_match_data* data_ = nullptr;
};

std::vector<std::string> split_chunks(std::string_view text) {
    // One compiled separator per thread: match data is not shareable between threads.
    thread_local const WordSeparator separator;
    return separator.split(munge_whitespace(text));
}

// A chunk longer than any line: put as much of it on the current line as fits, preferring to
// cut right after a hyphen.
void handle_long_word(std::string& chunk, std::vector<std::string>& line, std::size_t line_length, long width) {
    const std::size_t space_left = width < 1 ? 1 : static_cast<std::size_t>(width) - line_length;
    std::size_t end = space_left;
    if (length(chunk) > space_left) {
        const std::size_t limit = byte_offset(chunk, space_left);
        const std::size_t hyphen_byte = limit == 0 ? std::string::npos : chunk.rfind('-', limit - 1);
        if (hyphen_byte != std::string::npos && hyphen_byte > 0 &&
            chunk.find_first_not_of('-') < hyphen_byte) {
            end = length(std::string_view(chunk).substr(0, hyphen_byte)) + 1;
        }
    }
    const std::size_t cut = byte_offset(chunk, end);
    line.push_back(chunk.substr(0, cut));
    chunk.erase(0, cut);
}

}  // namespace

std::vector<std::string> wrap(std::string_view text, int width, const WrapOptions& options) {
    if (width <= 0) throw std::invalid_argument("invalid width " + std::to_string(width) + " (must be > 0)");
    std::vector<std::string> chunks = split_chunks(text);
    std::vector<std::string> lines;
    std::size_t next = 0;
    while (next < chunks.size()) {
        const std::string& indent = lines.empty() ? options.initial_indent : options.subsequent_indent;
        const long line_width = static_cast<long>(width) - static_cast<long>(length(indent));
        std::vector<std::string> line;
        std::size_t line_length = 0;

        // Whitespace that would open a line is dropped, except at the very start of the text.
        if (!lines.empty() && is_blank(chunks[next])) ++next;
        while (next < chunks.size()) {
            const std::size_t chunk_length = length(chunks[next]);
            if (static_cast<long>(line_length + chunk_length) > line_width) break;
            line.push_back(chunks[next++]);
            line_length += chunk_length;
        }
        if (next < chunks.size() && static_cast<long>(length(chunks[next])) > line_width) {
            handle_long_word(chunks[next], line, line_length, line_width);
        }
        if (!line.empty() && is_blank(line.back())) line.pop_back();
        if (!line.empty()) {
            std::string joined = indent;
            for (const std::string& piece : line) joined += piece;
            lines.push_back(std::move(joined));
        }
    }
    return lines;
}

std::string fill(std::string_view text, int width, const WrapOptions& options) {
    const std::vector<std::string> lines = wrap(text, width, options);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace zembrel::textwrap
