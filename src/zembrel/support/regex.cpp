/*
 * Compiles patterns with PCRE2 and runs them over byte ranges of a text, handing results back as
 * self-contained Match values. The public searches are thin wrappers that differ in the start
 * position and flags they give `run`, which does the matching, retries with larger stacks and
 * copies the groups out. `finditer` chains calls of `run`, and both `sub` and `split` walk its
 * list while keeping `last`, the end of the text already emitted. Group names are read once after
 * compiling and shared by pointer with each Match, so a Match does not depend on its Regex staying
 * alive.
 */
#include "zembrel/support/regex.hpp"

#include <variant>

#include "zembrel/support/errors.hpp"

namespace zembrel::regex {

namespace {

// 1 GiB. It caps the JIT stack in bytes and, divided by 1024, the interpreter's heap, which PCRE2
// counts in KiB: 1048576.
constexpr std::size_t kLargeStackBytes = std::size_t{1} << 30;

std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    // A negative result means PCRE2 has no complete text for the code, so the bare number is
    // reported instead.
    if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(buffer);
}

// Rewrites `\Z` outside character classes as `\z`: the end of the text and nothing else.
std::string with_strict_end(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size());
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        // An escape is copied as a pair so that its second character is never examined alone: in
        // `\\Z` the Z stays a plain letter, and `\[` does not open a class. A lone backslash at
        // the end falls through unchanged for PCRE2 to judge.
        if (c == '\\' && i + 1 < pattern.size()) {
            out += c;
            out += (!in_class && pattern[i + 1] == 'Z') ? 'z' : pattern[i + 1];
            ++i;
            continue;
        }
        out += c;
        if (!in_class && c == '[') {
            in_class = true;
            // A ']' right after '[' or '[^' is a literal member, not the end of the class.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
        } else if (in_class && c == ']') {
            in_class = false;
        }
    }
    return out;
}

// Copies the name table out of the compiled pattern. Each entry has a fixed size: two bytes of
// group number, high byte first, then the name ending in a zero byte. Bytes 1 and 2, for example,
// give group 1 * 256 + 2 = 258. Should a name occur twice, `emplace` keeps the first entry.
GroupNames read_group_names(const pcre2_code* code) {
    GroupNames names;
    uint32_t count = 0;
    uint32_t entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
    pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
    for (uint32_t i = 0; i < count; ++i) {
        const PCRE2_SPTR entry = table + i * entry_size;
        const std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
        names.emplace(reinterpret_cast<const char*>(entry + 2), number);
    }
    return names;
}

// The character that `\c` stands for in a replacement, or 0 when it is not such an escape.
char control_escape(char c) {
    switch (c) {
        case 'n': return '\n';
        case 't': return '\t';
        case 'r': return '\r';
        case 'f': return '\f';
        case 'v': return '\v';
        case 'a': return '\a';
        case '\\': return '\\';
        default: return 0;
    }
}

// A replacement template, read once: literal pieces and group numbers in order.
using TemplatePart = std::variant<std::string, std::size_t>;

std::vector<TemplatePart> parse_template(std::string_view text, std::size_t group_count, const GroupNames& names) {
    std::vector<TemplatePart> parts;
    std::string literal;
    // Flushes the literal text gathered so far before adding the group, which keeps the parts in
    // template order. Checking the number here means that expanding the template later cannot ask
    // a Match for a group it lacks.
    auto add_group = [&](std::size_t n) {
        if (n > group_count) throw InvalidValue("invalid group reference " + std::to_string(n));
        if (!literal.empty()) parts.emplace_back(std::move(literal));
        literal.clear();
        parts.emplace_back(n);
    };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            literal += text[i];
            continue;
        }
        if (i + 1 == text.size()) throw InvalidValue("bad escape (end of pattern)");
        const char c = text[++i];
        if (c == 'g') {
            const std::size_t close = text.find('>', i);
            if (i + 1 >= text.size() || text[i + 1] != '<' || close == std::string_view::npos) {
                throw InvalidValue("missing group name");
            }
            // `i` stands on the 'g', so the name starts two further on. In `\g<ab>` 'g' is at 1
            // and '>' at 5, which leaves 5 - 1 - 2 = 2 characters.
            const std::string_view name = text.substr(i + 2, close - i - 2);
            // The empty name has to be excluded here: it contains no non-digit either and would
            // reach `stoul`. It goes to the name lookup instead and is refused there.
            if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
                add_group(std::stoul(std::string(name)));
            } else if (const auto found = names.find(name); found != names.end()) {
                add_group(found->second);
            } else {
                throw InvalidValue("unknown group name '" + std::string(name) + "'");
            }
            // The loop's own increment then steps past the '>'.
            i = close;
        } else if (c == '0') {
            // \0 and \0NN are octal character codes, as in string literals.
            int code = 0;
            // Takes at most two more octal digits: `\012` gives 1 * 8 + 2 = 10, a line feed, and
            // the largest value is 63. The whole match is therefore written `\g<0>`, not `\0`.
            for (int k = 0; k < 2 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7'; ++k) {
                code = code * 8 + (text[++i] - '0');
            }
            literal += static_cast<char>(code);
        } else if (is_digit(c)) {
            std::size_t n = static_cast<std::size_t>(c - '0');
            // A second digit is always taken, even if that group does not exist: with one group
            // `\12` is refused, and group 1 followed by a "2" has to be written `\g<1>2`. A third
            // digit is literal text.
            if (i + 1 < text.size() && is_digit(text[i + 1])) n = n * 10 + static_cast<std::size_t>(text[++i] - '0');
            add_group(n);
        } else if (const char escaped = control_escape(c)) {
            literal += escaped;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            throw InvalidValue(std::string("bad escape \\") + c);
        } else {
            literal += '\\';
            literal += c;
        }
    }
    if (!literal.empty()) parts.emplace_back(std::move(literal));
    return parts;
}

}  // namespace

// The reference points into this Match and must not be kept longer than it.
const std::optional<std::string>& Match::group(std::size_t n) const {
    if (n >= groups_.size()) throw InvalidValue("no such group");
    return groups_[n];
}

const std::optional<std::string>& Match::group(std::string_view name) const { return groups_[index(name)]; }

std::size_t Match::start(std::size_t n) const {
    // Called only for its range check, which has to come before the offsets are indexed. Group 2,
    // say, has its start at index 4 and its end at 5.
    group(n);
    return offsets_[2 * n];
}

std::size_t Match::end(std::size_t n) const {
    group(n);
    return offsets_[2 * n + 1];
}

std::size_t Match::index(std::string_view name) const {
    const auto found = names_->find(name);
    if (found == names_->end()) throw InvalidValue("no such group");
    return found->second;
}

Regex::Regex(std::string_view pattern, Options options) : pattern_(pattern) {
    uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (!options.ascii) flags |= PCRE2_UCP;
    if (options.ignore_case) flags |= PCRE2_CASELESS;
    if (options.multiline) flags |= PCRE2_MULTILINE;
    if (options.dotall) flags |= PCRE2_DOTALL;
    if (options.verbose) flags |= PCRE2_EXTENDED;
    // The rewrite swaps one letter for another and keeps the length, so an error offset into
    // `source` is also right for the caller's pattern. `pattern_` keeps the original spelling.
    const std::string source = with_strict_end(pattern);
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), flags, &error, &offset,
                              nullptr));
    if (!code_) throw InvalidValue(pcre2_message(error) + " at position " + std::to_string(offset));
    // JIT makes matching several times faster; without it the interpreter serves.
    pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
    names_ = std::make_shared<const GroupNames>(read_group_names(code_.get()));
}

std::size_t Regex::group_count() const {
    uint32_t count = 0;
    pcre2_pattern_info(code_.get(), PCRE2_INFO_CAPTURECOUNT, &count);
    return count;
}

std::optional<Match> Regex::run(std::string_view text, std::size_t pos, unsigned flags) const {
    // `pos` equal to the size is allowed, since an empty match can still be found at the end of
    // the text.
    if (pos > text.size()) return std::nullopt;
    // Sized from the pattern, so there is an offset pair for every group and a successful match
    // never returns 0 for lack of room.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr), &pcre2_match_data_free);
    if (!data) throw std::bad_alloc();
    // The whole text is passed along with `pos`, rather than a cut-off tail, so lookbehinds, `\b`
    // and `^` see what comes before: `^b` does not match "ab" from position 1.
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    int rc = pcre2_match(code_.get(), subject, text.size(), pos, flags, data.get(), nullptr);
    // The first code comes from JIT matching, the second from the interpreter; the retry raises
    // both limits because either may be in use.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_HEAPLIMIT) {
        // Deep backtracking over a long text (a repeated group on a line of a megabyte) outgrows
        // the default stacks. Retry once with room to spare rather than fail on large input.
        std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
            pcre2_match_context_create(nullptr), &pcre2_match_context_free);
        std::unique_ptr<pcre2_jit_stack, decltype(&pcre2_jit_stack_free)> stack(
            pcre2_jit_stack_create(64 * 1024, kLargeStackBytes, nullptr), &pcre2_jit_stack_free);
        if (!context || !stack) throw std::bad_alloc();
        // With no callback, the last argument is taken as the stack itself. It must stay alive
        // until the match below has returned.
        pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
        pcre2_set_heap_limit(context.get(), kLargeStackBytes / 1024);
        rc = pcre2_match(code_.get(), subject, text.size(), pos, flags, data.get(), context.get());
    }
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) throw Error("regular expression match failed: " + pcre2_message(rc));

    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const std::size_t groups = group_count() + 1;
    std::vector<std::optional<std::string>> texts(groups);
    std::vector<std::size_t> offsets(2 * groups, std::string::npos);
    // `rc` is one more than the highest group that was set. For `(a)|(b)` on "a" it is 2, so group
    // 2 keeps its initial none and npos; on "b" it is 3 and group 1 is skipped as unset.
    for (std::size_t i = 0; i < groups && i < static_cast<std::size_t>(rc); ++i) {
        const PCRE2_SIZE begin = ovector[2 * i];
        const PCRE2_SIZE end = ovector[2 * i + 1];
        if (begin == PCRE2_UNSET) continue;
        offsets[2 * i] = begin;
        offsets[2 * i + 1] = end;
        // `\K` in a lookahead can, where PCRE2 permits it, put the start after the end. The
        // unsigned difference would then wrap and take the rest of the text, so the group becomes
        // empty instead.
        texts[i] = std::string(text.substr(begin, end > begin ? end - begin : 0));
    }
    return Match(std::move(texts), std::move(offsets), names_);
}

std::optional<Match> Regex::search(std::string_view text, std::size_t pos) const { return run(text, pos, 0); }

std::optional<Match> Regex::match(std::string_view text, std::size_t pos) const {
    return run(text, pos, PCRE2_ANCHORED);
}

std::optional<Match> Regex::fullmatch(std::string_view text) const {
    // Anchoring the end inside the matcher makes it backtrack into longer alternatives: `a|ab`
    // covers "ab", though a plain match would stop after "a".
    return run(text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

// For `a*` on "baac" this yields the ranges 0-0, 1-3, 3-3 and 4-4: an empty match may directly
// follow a non-empty one. The scan ends when `run` finds nothing more.
std::vector<Match> Regex::finditer(std::string_view text) const {
    std::vector<Match> matches;
    std::size_t pos = 0;
    unsigned flags = 0;
    while (auto m = run(text, pos, flags)) {
        // After an empty match the next one may not be empty at the same place; it may be a
        // longer one starting there, or anything further on.
        flags = m->end() == m->start() ? PCRE2_NOTEMPTY_ATSTART : 0;
        // Has to be read before the Match is moved into the list.
        pos = m->end();
        matches.push_back(std::move(*m));
    }
    return matches;
}

std::string Regex::sub(std::string_view text, const std::function<std::string(const Match&)>& replace,
                       std::size_t count) const {
    std::string out;
    std::size_t last = 0;
    std::size_t done = 0;
    // All matches are found before the first call of `replace`, so `count` limits the replacements
    // but not the searching, and replaced text is not scanned again.
    for (const Match& m : finditer(text)) {
        if (count != 0 && done++ == count) break;
        out.append(text.substr(last, m.start() - last));
        out += replace(m);
        last = m.end();
    }
    out.append(text.substr(last));
    return out;
}

std::string Regex::sub(std::string_view text, std::string_view replacement, std::size_t count) const {
    // Parsed before any matching, so a malformed template throws even when the text has no match.
    const auto parts = parse_template(replacement, group_count(), *names_);
    return sub(
        text,
        [&](const Match& m) {
            std::string piece;
            for (const auto& part : parts) {
                if (const auto* literal = std::get_if<std::string>(&part)) piece += *literal;
                else piece += m.str(std::get<std::size_t>(part));
            }
            return piece;
        },
        count);
}

// `(\d)` on "a1b2" gives "a", "1", "b", "2" and "". The piece after the last match is added even
// when empty, so an empty text without a match gives one empty piece. Empty matches split too:
// `x*` on "ab" gives "", "a", "b", "".
std::vector<std::optional<std::string>> Regex::split(std::string_view text, std::size_t maxsplit) const {
    std::vector<std::optional<std::string>> pieces;
    std::size_t last = 0;
    std::size_t done = 0;
    for (const Match& m : finditer(text)) {
        if (maxsplit != 0 && done++ == maxsplit) break;
        pieces.emplace_back(std::string(text.substr(last, m.start() - last)));
        for (std::size_t g = 1; g < m.size(); ++g) pieces.push_back(m.group(g));
        last = m.end();
    }
    pieces.emplace_back(std::string(text.substr(last)));
    return pieces;
}

}  // namespace zembrel::regex
